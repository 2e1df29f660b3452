/*
 * Runs WhisperEngine against a tiny generated model, so that loading, chunking, prompts,
 * cancelling and live sessions go through real whisper.cpp calls. The fixture writes the model
 * files first, then builds a registry whose catalogue describes them, then the engine over that
 * registry. File transcriptions report to a Recorder, while live sessions are judged by their
 * return values, captured log lines and thread counts. What the model hears has no meaning, so the
 * tests check timing, counts, states and errors instead of text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "client/base/log_capture.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/kernel/temp_dir.hpp"
#include "tiny_model.hpp"

// whisper.cpp keeps the buffers of a model whose file fails to load
// half-way (the truncated model below): a fault of the library, not ours.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its exact unmangled name, hence extern "C". Each line names a
  // function; a leak with that function in its allocation stack is not reported.
  return "leak:ggml_init\nleak:ggml_aligned_malloc\nleak:ggml_backend_buffer_init\n";
}

namespace nolvi::features::voice::transcribe::engine {
namespace {

namespace stdfs = std::filesystem;
namespace download = kernel::net::download;
using test_support::TempDir;

// Records what the engine reports; asks to cancel once the overall
// progress has passed `cancel_past`.
struct Recorder final : TranscribeObserver {
  std::vector<std::uint32_t> progress_seen;
  std::vector<TranscriptSegment> previews;
  int cancel_checks = 0;
  // The comparison is strict: with 60, a report of exactly 60 does not cancel but the next higher
  // one does. Progress ends at 100, so 100 can't be passed.
  std::uint32_t cancel_past = 100;  // 100: never
  bool cancelled = false;
  void progress(std::uint32_t done, std::uint32_t total) override {
    EXPECT_EQ(total, 100u);
    progress_seen.push_back(done);
    // Only sets a flag. The engine learns of it at its next is_cancelled call, which is what the
    // cancelling test measures.
    if (done > cancel_past) cancelled = true;
  }
  bool is_cancelled() override {
    ++cancel_checks;
    return cancelled;
  }
  void segments(std::vector<TranscriptSegment> heard) override {
    // Appends, so a Recorder used for several runs holds the previews of all of them.
    for (auto& s : heard) previews.push_back(std::move(s));
  }
};

// An engine over a models folder holding the generated model as "tiny"
// and "small-q5_1" (its catalogue digest is the file's).
class WhisperEngineTest : public ::testing::Test {
 protected:
  // The files must exist before the catalogue is built, because the digest and size it lists are
  // taken from the generated file.
  void SetUp() override {
    test_support::write_tiny_model(dir_ / "tiny.bin");
    const std::string digest = *download::sha256_file(dir_ / "tiny.bin");
    const auto size = stdfs::file_size(dir_ / "tiny.bin");
    // The same bytes under a second name: one digest and size serve both entries, yet the engine
    // has to treat them as different models.
    stdfs::copy_file(dir_ / "tiny.bin", dir_ / "other.bin");
    // The third entry is the detector. Its file is not in the folder and its digest is all zeros,
    // so it begins as missing.
    std::vector<models::ModelSpec> catalogue = {
        {"tiny", "tiny.bin", digest, "http://127.0.0.1:9/", size, false},
        {"other", "other.bin", digest, "http://127.0.0.1:9/", size, false},
        {"silero-v5.1.2", "vad.bin", std::string(64, '0'), "http://127.0.0.1:9/", 10, true},
    };
    registry_ = models::ModelRegistry::create(dir_.path(), catalogue,
                                              {download::http_agent(0, std::nullopt)});
    engine_ = std::make_unique<WhisperEngine>(registry_, 2);
  }

  static TranscribeRequest request(std::size_t samples, std::string model = "tiny") {
    TranscribeRequest r;
    r.samples.assign(samples, 0);
    // A repeating ramp from 0 to 199: the same on each run, and not plain silence. The samples are
    // at 48 kHz, so 24'000 make half a second.
    for (std::size_t i = 0; i < samples; ++i) r.samples[i] = static_cast<std::int16_t>(i % 200);
    r.language = "en";
    r.model = std::move(model);
    return r;
  }

  // Members are destroyed in reverse order, so the engine goes before its registry and the folder
  // goes last. Keep this order, or the files would vanish under objects that still use them.
  TempDir dir_;
  std::shared_ptr<models::ModelRegistry> registry_;
  std::unique_ptr<WhisperEngine> engine_;
};

TEST_F(WhisperEngineTest, NormalizesLanguagesThroughWhisper) {
  struct Case {
    std::string tag;
    std::optional<std::string> code;
  };
  // Case and surrounding spaces are ignored, and a region after "-" or "_" is dropped. Only codes
  // are accepted: the three-letter "haw" is one, while the full name "english" gives nothing.
  const Case cases[] = {{"en-US", "en"},           {"EN_gb", "en"},     {"  en ", "en"},
                        {"pt_BR", "pt"},           {"haw", "haw"},      {"zz", std::nullopt},
                        {"english", std::nullopt}, {"e", std::nullopt}, {"en1", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(engine_->normalize_language(c.tag), c.code) << c.tag;
  auto languages = engine_->languages();
  EXPECT_TRUE(std::is_sorted(languages.begin(), languages.end()));
  EXPECT_NE(std::find(languages.begin(), languages.end(), "haw"), languages.end());
}

TEST_F(WhisperEngineTest, ReadinessChecksTheLanguageFirstAndKnowsOnlyRecognitionModels) {
  using Kind = SpeechReadiness::Kind;
  // Both arguments are wrong here, so the answer shows which check comes first.
  EXPECT_EQ(engine_->readiness("zz", "nope").kind, Kind::UnsupportedLanguage);
  EXPECT_EQ(engine_->readiness("en", "tiny").kind, Kind::Ready);
  // The detector is in the catalogue, yet asking for it as a speech model gives the same answer as
  // a name that is not there at all.
  for (std::string name : {"nope", "silero-v5.1.2"}) {
    auto r = engine_->readiness("en", name);
    EXPECT_EQ(r.kind, Kind::ModelNotReady);
    EXPECT_EQ(r.text, name);
    EXPECT_EQ(r.state, models::ModelState::failed(VoiceReasonSpec::unknown_model(name)));
  }
  EXPECT_FALSE(engine_->model_digest("silero-v5.1.2"));
  // Two of the catalogue's three entries; the detector is left out.
  EXPECT_EQ(engine_->models().size(), 2u);
  // The window is 30 s, 30 x 48'000 = 1'440'000 samples, and a recording of exactly that length
  // still fits.
  EXPECT_FALSE(engine_->exceeds_window(1'440'000));
  EXPECT_TRUE(engine_->exceeds_window(1'440'001));
}

TEST_F(WhisperEngineTest, NoSamplesGiveNoSegmentsWithoutLoading) {
  Recorder observer;
  auto r = engine_->transcribe(request(0), observer);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  // The opening 0 is reported even for empty input, but no closing 100 follows.
  EXPECT_EQ(observer.progress_seen, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(engine_->loads(), 0u);
}

TEST_F(WhisperEngineTest, AMissingModelIsUnavailable) {
  Recorder observer;
  // The registry was created while the file was still there, so the engine must notice its absence
  // at the time of the call.
  stdfs::remove(dir_ / "tiny.bin");
  auto r = engine_->transcribe(request(100), observer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SpeechError::unavailable(VoiceReasonSpec::model_not_downloaded()));
}

TEST_F(WhisperEngineTest, HalfASecondDecodesOneChunkAndTheModelLoadsOnce) {
  Recorder observer;
  auto r = engine_->transcribe(request(24'000), observer);  // 0.5 s
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_GE(observer.progress_seen.size(), 2u);
  EXPECT_EQ(observer.progress_seen.front(), 0u);
  EXPECT_EQ(observer.progress_seen.back(), 100u);
  EXPECT_EQ(observer.cancel_checks, 1);  // one chunk
  // Only the final segments carry a no-speech value; previews are sent without one.
  for (const auto& s : *r) EXPECT_TRUE(s.no_speech.has_value());
  for (const auto& s : observer.previews) EXPECT_FALSE(s.no_speech.has_value());

  Recorder again;
  ASSERT_TRUE(engine_->transcribe(request(24'000), again).has_value());
  // The second run with the same model reuses the loaded one.
  EXPECT_EQ(engine_->loads(), 1u);
  ASSERT_TRUE(engine_->transcribe(request(24'000, "other"), again).has_value());
  ASSERT_TRUE(engine_->transcribe(request(24'000), again).has_value());
  // "other" was the second load, and going back to "tiny" the third: loading one model displaces
  // the other, so switching back costs a new load.
  EXPECT_EQ(engine_->loads(), 3u);
}

TEST_F(WhisperEngineTest, AModelFileThatIsNotWholeDoesNotLoadAndShowsAsFailed) {
  // The generated model's tensors begin after its header (48 bytes), mel
  // filters (8 + 80 x 201 x 4) and 256 one-byte tokens (4 + 256 x 5).
  constexpr std::uintmax_t kFirstTensor = 65'660;
  const auto whole_size = stdfs::file_size(dir_ / "tiny.bin");
  struct Case {
    const char* name;
    std::uintmax_t cut;  // the file's new length
    bool zeros_after;    // the cut part comes back as zeros, so the length holds
  };
  // The last tensor takes 116 bytes: 16 of header, 36 of name and 64 of values, so cutting 100
  // leaves its header alone. A tensor's header opens with three 4-byte numbers, so 6 bytes end
  // inside the second. Taking 300 bytes off before the first tensor loses the last 60 tokens of 5
  // bytes each.
  const Case cases[] = {
      {"zeros in place of its second half", whole_size / 2, true},
      {"cut inside its last tensor", whole_size - 100, false},
      {"cut inside a tensor's header", kFirstTensor + 6, false},
      {"cut before its first tensor", kFirstTensor, false},
      {"cut inside its vocabulary", kFirstTensor - 300, false},
  };
  // A copy, taken before the entry is edited, so that the true digest and size can be put back at
  // the end.
  const models::ModelSpec whole = *registry_->find("tiny");
  // The registry hands out its own entry as const. The test changes that entry in place, so the
  // registry itself sees the new digest and size.
  auto& entry = const_cast<models::ModelSpec&>(*registry_->find("tiny"));
  std::atomic<int> changes = 0;
  registry_->set_listeners({[&] { ++changes; }, [] {}});
  const VoiceReasonSpec refused =
      VoiceReasonSpec::model_load_failed("Failed to create a new whisper context.");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_tiny_model(dir_ / "tiny.bin");
    stdfs::resize_file(dir_ / "tiny.bin", c.cut);
    // Growing a file with resize_file fills the new part with zeros, which brings back the full
    // length but not the weights.
    if (c.zeros_after) stdfs::resize_file(dir_ / "tiny.bin", whole_size);
    // The catalogue names this very file, so only loading can tell.
    entry.sha256 = *download::sha256_file(dir_ / "tiny.bin");
    entry.size = stdfs::file_size(dir_ / "tiny.bin");
    // Ready before the load rules out the digest or size check as the source of the refusal that
    // follows.
    ASSERT_EQ(registry_->model_state(entry), models::ModelState::ready());
    // Taken after the file and entry have changed, so that only the failed load can add to the
    // count.
    const int before = changes;

    Recorder observer;
    auto r = engine_->transcribe(request(24'000), observer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SpeechError::failed(refused));
    EXPECT_TRUE(observer.previews.empty());
    // The models list shows the failure, and was told of it.
    EXPECT_EQ(registry_->model_state(entry), models::ModelState::failed(refused));
    // Exactly one notice per failure, so listeners are neither left out nor told twice.
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(engine_->readiness("en", "tiny").kind, SpeechReadiness::Kind::ModelNotReady);
  }
  // The whole file again: ready, and it loads.
  test_support::write_tiny_model(dir_ / "tiny.bin");
  // With the entry restored to match the rewritten file, the earlier failure no longer counts
  // against the model.
  entry = whole;
  EXPECT_EQ(registry_->model_state(entry), models::ModelState::ready());
  Recorder observer;
  EXPECT_TRUE(engine_->transcribe(request(24'000), observer).has_value());
}

TEST_F(WhisperEngineTest, ThePromptKeepsTheLongestRunOfTermsWithin160Tokens) {
  Recorder observer;
  // Three samples are enough to make the engine load its model, whose vocabulary the prompt is
  // counted with.
  ASSERT_TRUE(engine_->transcribe(request(3), observer).has_value());  // loads the model
  // Every character is one token: " abcd" is 5, each further ", abcd" 6.
  std::vector<std::string> terms(33, "abcd");  // 197 tokens
  auto tokens = engine_->prompt_tokens(terms);
  ASSERT_TRUE(tokens.has_value());
  // 26 terms take 5 + 25 x 6 = 155 tokens; a 27th would make 161, over the limit of 160.
  EXPECT_EQ(tokens->size(), 155u);  // 26 terms

  // Control characters are dropped; a term of nothing else is skipped.
  std::vector<std::string> dirty = {"a\x01", "\x02\x03", "b\xC2\x85"};
  auto cleaned = engine_->prompt_tokens(dirty);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->size(), 5u);  // " a, b"

  // A term that is too long by itself is left out whole, not cut to fit; the result is an empty
  // prompt, not an error.
  std::vector<std::string> huge = {std::string(170, 'x')};
  auto none = engine_->prompt_tokens(huge);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(WhisperEngineTest, CancellingIsNoticedOnlyBeforeTheNextChunk) {
  // 15 minutes of evenly loud sound: chunks cut at 270.05, 540.1 and
  // 810.15 s, ending at 30, 60, 90 and 100 per cent.
  struct Case {
    const char* when;
    std::uint32_t cancel_past;
    bool cancelled;
  };
  // Past 60, the flag is set while the third chunk runs and the check before the fourth sees it.
  // Past 90, it is set after the last check, so the result is kept.
  const Case cases[] = {
      {"during the third chunk", 60, true},
      {"during the last chunk", 90, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    Recorder observer;
    observer.cancel_past = c.cancel_past;
    auto r = engine_->transcribe(request(48'000 * 60 * 15), observer);
    // The chunk that was running when the cancel came ran to its end.
    EXPECT_EQ(observer.cancel_checks, 4);
    if (c.cancelled) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), SpeechError::cancelled());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(observer.progress_seen.back(), 100u);
    }
  }
}

TEST_F(WhisperEngineTest, ARelayThreadThatCannotStartFailsItsChunk) {
  int starts = 0;
  // Takes the place of the engine's way of starting a thread: it counts the attempt and reports
  // failure, without running the function it was given.
  WhisperEngine engine(registry_, 2, [&](std::function<void()>) {
    ++starts;
    return std::expected<base::diagnostics::JoinHandle, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again)));
  });
  Recorder observer;
  auto r = engine.transcribe(request(24'000), observer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            SpeechError::failed(VoiceReasonSpec::engine_failed(
                "the relay thread did not start: " +
                std::make_error_code(std::errc::resource_unavailable_try_again).message())));
  // The start is not tried again.
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(observer.previews.empty());
}

TEST(WhisperFailures, ResultCodesHaveTheirTexts) {
  EXPECT_EQ(full_failure_detail(-1), "Failed to calculate the spectrogram for some reason.");
  EXPECT_EQ(full_failure_detail(7), "Failed to run the encoder.");
  EXPECT_EQ(full_failure_detail(8), "Failed to run the decoder.");
  // A code without a text of its own falls back to a general one that ends with the number.
  EXPECT_EQ(full_failure_detail(3),
            "Generic whisper error. Varies depending on the function. Error code: 3");
  EXPECT_GE(physical_core_threads(), 1u);
}

// ------------------------------------------------------------ live sessions

namespace live_sessions {

// Discards all that a live session reports; these tests read the session's result and the log
// instead.
struct QuietSink final : live::DraftSink {
  void heard_segments(std::vector<TranscriptSegment>) override {}
  void volatile_text(std::string) override {}
  void live_failed(VoiceReasonSpec) override {}
  void busy(bool) override {}
};

// Linux lists each thread of the process under this folder, with its name in `comm`. The kernel
// keeps at most 15 characters of a name, so a longer one would never match. A thread that ends
// during the walk fails to read and is not counted.
std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

}  // namespace live_sessions

TEST_F(WhisperEngineTest, ALiveSessionWithoutItsModelIsUnavailableAndStartsNoThread) {
  stdfs::remove(dir_ / "tiny.bin");
  // Compared with an earlier count and not with zero, so a thread that was already running does
  // not upset the test.
  const std::size_t before = live_sessions::threads_named("voice-whisper");
  auto opened = engine_->open("en", "tiny", {}, std::make_shared<live_sessions::QuietSink>());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), SpeechError::unavailable(VoiceReasonSpec::model_not_downloaded()));
  EXPECT_EQ(live_sessions::threads_named("voice-whisper"), before);
  // The engine serves as its own live engine; there is no separate object to keep alive.
  EXPECT_EQ(engine_->live(), engine_.get());
  EXPECT_EQ(engine_->streams(), live::LiveStreams::PerUtterance);
  EXPECT_FALSE(engine_->open_before_recording());
}

TEST_F(WhisperEngineTest, ALiveSessionAskingForAMissingDetectorHearsByLoudnessAndFetchesIt) {
  log::CaptureLog capture;
  auto opened = engine_->open("en", "tiny", {{}, /*detector=*/true},
                              std::make_shared<live_sessions::QuietSink>());
  ASSERT_TRUE(opened) << opened.error().display();
  (*opened)->stop();
  const auto* detector = registry_->detector();
  // Waits for the fetch to end, so that the state read next is not one from the middle of a
  // download.
  ASSERT_TRUE(registry_->wait_idle(*detector, std::chrono::seconds(30)));
  // The fetch cannot yield a valid file here, so the test asks only that the state has moved on
  // from Missing, which shows that a fetch was tried.
  EXPECT_NE(registry_->model_state(*detector).kind, models::ModelState::Kind::Missing);
  auto opened_log = capture.with_message("a whisper live session opened");
  ASSERT_EQ(opened_log.size(), 1u);
  EXPECT_EQ(opened_log[0].field("hears_with"), "Room");
  EXPECT_EQ(opened_log[0].field("prompt_tokens"), "0");
}

TEST_F(WhisperEngineTest, AnUtteranceCutAt12Point3SecondsIsTimedFromThere) {
  log::CaptureLog capture;
  auto opened = engine_->open("en", "tiny", {}, std::make_shared<live_sessions::QuietSink>());
  ASSERT_TRUE(opened) << opened.error().display();
  auto& hearing = **opened;
  // 4'800 samples are a tenth of a second, so this is 12.6 s of silence, followed by one second of
  // a 440 Hz tone.
  hearing.feed(std::vector<std::int16_t>(126 * 4'800, 0));
  std::vector<std::int16_t> tone(10 * 4'800);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / 48'000.0));
  hearing.feed(tone);
  // No silence follows the tone, so the utterance is still open and finish has to close and decode
  // it.
  auto heard = hearing.finish();
  ASSERT_TRUE(heard) << heard.error().display();
  for (const auto& s : *heard) EXPECT_GE(s.start_ms, 12'300u);
  auto decoded = capture.with_message("whisper heard a live utterance");
  ASSERT_EQ(decoded.size(), 1u);
  // The utterance starts 0.3 s before the tone, 12.6 - 0.3 = 12.3 s, so its length is 0.3 + 1.0 =
  // 1.3 s. Segment times count from the start of the recording, not of the utterance.
  EXPECT_EQ(decoded[0].field("offset_ms"), "12300");
  EXPECT_EQ(decoded[0].field("length_ms"), "1300");
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe::engine

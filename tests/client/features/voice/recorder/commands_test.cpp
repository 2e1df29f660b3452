/*
 * Runs whole recordings through the app's commands, with a fake microphone, a temporary vault and
 * a trash folder under the test's own directory. A recording is opened, which reserves a hidden
 * staging file and may embed it in the journal, then started, fed samples, and either stopped,
 * which claims the final name, or cancelled, which trashes the file. The tests compare the
 * command's reply, the events, the files and the notes after each step. The later fixtures add a
 * transcription runner, then a live job that takes over a finished recording in place of the
 * queue.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/features/voice/transcribe/scripted_engine.hpp"
#include "client/support/fake_capture.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::voice::recorder {
namespace {

namespace stdfs = std::filesystem;
using platform::shell::Json;

// A missing file reads as an empty string, so checks that some text is absent also hold when there
// is no file.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces an existing file, which the tests use to play another program or the user changing the
// vault.
void write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// 2025-03-01 08:15:00 UTC.
std::chrono::system_clock::time_point opening_time() {
  // A fixed time makes the file name and the journal day predictable; kName and kJournal below are
  // derived from it.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'740'816'900));
}

// Recorder and test share `fake`, so a test can change the device in the middle of a recording.
// `recorder` is built from it and must stay declared after it.
struct Recordings : files::test::PageFixture {
  // The trash follows XDG_DATA_HOME, so pointing it into the temporary directory keeps trashed
  // recordings out of the user's own trash.
  test::ScopedEnv env{{"XDG_DATA_HOME", (tmp() / "xdg").c_str()}};
  std::shared_ptr<test::FakeCapture> fake = std::make_shared<test::FakeCapture>();
  std::shared_ptr<VoiceRecorder> recorder =
      std::make_shared<VoiceRecorder>(std::make_unique<MicrophoneAccess>(), Microphone(fake));
  // Events can arrive from the recorder's own thread as well as from the test's, so each access to
  // the list takes this lock.
  std::mutex lock;
  std::vector<Json> events;
  stdfs::path trash = tmp() / "xdg" / "Trash" / "files";
  stdfs::path assets = vault() / "assets";

  Recordings() {
    app().states().manage(recorder);
    app().events().listen("voice://recording", [this](const Json& payload) {
      std::lock_guard hold(lock);
      events.push_back(payload);
    });
  }

  // Calls the function below the command layer, because the opening time has to be passed in.
  // Starting, stopping and cancelling go through commands.
  Result<OpenedRecording> open(Placement placement = {Placement::Kind::Journal, {}}) {
    return open_recording(*recorder, writes(), "v1", vault(), placement, recording_emitter(app()),
                          opening_time);
  }
  Reply command(std::string_view name, Json args = Json::object()) {
    return call(commands(), name, std::move(args));
  }
  // Samples through the fake microphone: one sample more than wanted, since
  // capture holds each back until its neighbour arrives.
  void capture(std::size_t samples, std::int16_t value) {
    fake->deliver(std::vector<std::int16_t>(samples + 1, value));
  }
  // Hands the events over and empties the list, so the next call returns just what came after this
  // one.
  std::vector<Json> taken_events() {
    std::lock_guard hold(lock);
    return std::exchange(events, {});
  }
};

constexpr std::string_view kName = "voice-20250301-081500.ogg";
constexpr std::string_view kJournal = "journal/2025-03-01.md";

TEST_F(Recordings, AJournalOpenReservesTheNameWritesTheHeadersAndEmbedsOnce) {
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->asset_path, "assets/voice-20250301-081500.ogg");
  EXPECT_EQ(opened->journal_rel_path, std::string(kJournal));
  // Audio is written under this hidden name first. The plain name stays unused until the stop
  // claims it, so an unfinished recording does not appear as a finished one.
  const stdfs::path staging = assets / ".nolvi-voice-20250301-081500.ogg";
  // The two header pages and no audio; later tests use the same 96 bytes to tell an empty
  // recording from one with sound.
  EXPECT_EQ(stdfs::file_size(staging), 96u);
  EXPECT_FALSE(stdfs::exists(assets / kName));
  const std::string note = read(vault() / kJournal);
  // The reply carries the note exactly as written, with its hash, so a caller need not read it
  // back.
  EXPECT_EQ(opened->journal->content, note);
  EXPECT_EQ(opened->journal->content_hash, files::content_hash(note));
  EXPECT_NE(note.find("![[assets/voice-20250301-081500.ogg]]"), std::string::npos);
  auto events = taken_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(),
            R"({"state":{"phase":"opened","assetPath":"assets/voice-20250301-081500.ogg"},)"
            R"("stopped":null})");

  // The same embed is not placed twice.
  auto held = writes().lock->lock();
  ASSERT_TRUE(held);
  auto again =
      place_recording_embed(writes(), "v1", "2025-03-01", opened->asset_path, held->second);
  ASSERT_TRUE(again);
  EXPECT_EQ(read(vault() / kJournal), note);
}

// With a caret placement no embed is written to disk, and the reply leaves both journal fields
// null. The refused second open shows that a recording counts as in progress from its opening, not
// from its start.
TEST_F(Recordings, ACaretOpenTouchesNoNoteAndASecondOpenIsRefused) {
  write(vault() / "a.md", "text\n");
  auto opened = open({Placement::Kind::Caret, "a.md"});
  ASSERT_TRUE(opened);
  EXPECT_EQ(
      opened->to_json().dump(),
      R"({"assetPath":"assets/voice-20250301-081500.ogg","journalRelPath":null,"journal":null})");
  EXPECT_FALSE(stdfs::exists(vault() / "journal"));
  EXPECT_EQ(read(vault() / "a.md"), "text\n");
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a recording is already in progress");
}

TEST_F(Recordings, ATakenNameOrALeftoverStagingFileMovesToTheNextNumber) {
  // Either name blocks the number: the first stands for a finished recording, the second for one
  // that was interrupted before its stop.
  for (std::string_view taken : {"voice-20250301-081500.ogg", ".nolvi-voice-20250301-081500.ogg"}) {
    // Each round begins with an empty folder and an idle recorder; the recording opened in the
    // round before would otherwise refuse this one.
    stdfs::remove_all(assets);
    *recorder->lock() = VoiceRecorder::Inner{Idle{}, Microphone(fake), kSizeLimitBytes, 0};
    write(assets / taken, "x");
    auto opened = open({Placement::Kind::Caret, "a.md"});
    ASSERT_TRUE(opened) << taken;
    EXPECT_EQ(opened->asset_path, "assets/voice-20250301-081500-1.ogg") << taken;
    // The file that held the name keeps its content.
    EXPECT_EQ(read(assets / taken), "x");
  }
}

// The microphone is checked before anything is written, so no folder, note or staging file needs
// cleaning up, and the generation does not move.
TEST_F(Recordings, WithoutAMicrophoneTheOpenFailsAndLeavesNothing) {
  fake->present = false;
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "no microphone is available");
  EXPECT_FALSE(stdfs::exists(assets));
  EXPECT_EQ(recorder->lock()->generation, 0u);
}

TEST_F(Recordings, StartNeedsAnOpenedRecordingAndAMicrophone) {
  auto nothing = command("voice_record_start");
  EXPECT_EQ(nothing.message(), "no recording is in progress");
  EXPECT_TRUE(taken_events().empty());
  ASSERT_TRUE(open());
  taken_events();
  fake->present = false;
  EXPECT_EQ(command("voice_record_start").message(), "no microphone is available");
  // A failed start goes back to the opened phase, so the user can plug in a microphone and try
  // again with the same file, as the next lines do.
  EXPECT_TRUE(std::holds_alternative<Opened>(recorder->lock()->phase));
  fake->present = true;
  auto started = command("voice_record_start");
  ASSERT_TRUE(started.ok) << started.message();
  auto events = taken_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0].dump(),
      R"({"state":{"phase":"recording","assetPath":"assets/voice-20250301-081500.ogg",)"
      R"("elapsedMs":0,"level":0.0,"remainingMs":null,"confirmCancel":false},"stopped":null})");
  EXPECT_EQ(command("voice_record_start").message(), "a recording is already in progress");
  auto state = command("voice_record_state");
  EXPECT_EQ(state.value["phase"], "recording");
  // Ends the running recording before the fixture is torn down; with the flag set to true the note
  // is left as it is.
  ASSERT_TRUE(command("voice_record_cancel", {{"embedRemoved", true}}).ok);
}

TEST_F(Recordings, AStopClaimsASecondOfSoundAndReportsIt) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(command("voice_record_start").ok);
  // 48,001 samples go in, the last is held back, and the 48,000 that reach the file make the 1,000
  // ms below.
  capture(48'000, 3000);
  auto stopped = command("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.message();
  EXPECT_EQ(stopped.value["outcome"], "claimed");
  EXPECT_EQ(stopped.value["durationMs"], 1000);
  EXPECT_EQ(stopped.value["assetPath"], "assets/voice-20250301-081500.ogg");
  EXPECT_TRUE(stopped.value["journal"].is_null());
  // More than the 96 bytes of headers means that audio was written.
  EXPECT_GT(stdfs::file_size(assets / kName), 96u);
  EXPECT_FALSE(stdfs::exists(assets / ".nolvi-voice-20250301-081500.ogg"));
  auto events = taken_events();
  // At least recording, stopping and idle, on top of the opened event. Progress events may add
  // more, so the exact number is left open.
  ASSERT_GE(events.size(), 3u);
  // Progress of the thread may still arrive after the stopping event.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Json& e) { return e["state"]["phase"] == "stopping"; }),
            1);
  EXPECT_EQ(events.back()["state"].dump(), R"({"phase":"idle"})");
  // The last event repeats the command's reply, so a listener that did not ask for the stop learns
  // the same result.
  EXPECT_EQ(events.back()["stopped"], stopped.value);
  EXPECT_EQ(command("voice_record_stop").message(), "no recording is in progress");
}

TEST_F(Recordings, SilenceIsNoSoundAndATakenNameRewritesTheEmbed) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(command("voice_record_start").ok);
  // All zeros, which the stop reports as "no-sound" while still keeping the file. 100 samples are
  // 2.08 ms, rounded up to 3.
  capture(100, 0);
  // Another file takes the plain name after it was reserved. The stop must not overwrite it, so it
  // claims the next number and changes the embed to match; `openedPath` keeps the old name so that
  // a caller can find what it showed before.
  write(assets / kName, "someone else's");
  auto stopped = command("voice_record_stop");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value["outcome"], "no-sound");
  EXPECT_EQ(stopped.value["durationMs"], 3);
  EXPECT_EQ(stopped.value["openedPath"], "assets/voice-20250301-081500.ogg");
  EXPECT_EQ(stopped.value["assetPath"], "assets/voice-20250301-081500-1.ogg");
  const std::string note = read(vault() / kJournal);
  EXPECT_NE(note.find("![[assets/voice-20250301-081500-1.ogg]]"), std::string::npos);
  EXPECT_EQ(note.find("![[assets/voice-20250301-081500.ogg]]"), std::string::npos);
  EXPECT_EQ(stopped.value["journal"]["content"], note);
  EXPECT_EQ(read(assets / kName), "someone else's");
}

// A file with headers and no audio is not worth keeping. It goes to the trash under its staging
// name, and the embed written at the opening is taken out again, so the note does not point at
// nothing.
TEST_F(Recordings, StoppingANeverStartedRecordingTrashesItAndRemovesTheEmbed) {
  ASSERT_TRUE(open());
  auto stopped = command("voice_record_stop");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value["outcome"], "headers-only");
  EXPECT_EQ(stopped.value["durationMs"], 0);
  EXPECT_EQ(stdfs::file_size(trash / ".nolvi-voice-20250301-081500.ogg"), 96u);
  const std::string note = read(vault() / kJournal);
  EXPECT_EQ(note.find("![["), std::string::npos);
  EXPECT_EQ(stopped.value["journal"]["content"], note);
}

TEST_F(Recordings, AnEmbedTheUserDeletedIsLoggedAsAlreadyGone) {
  ASSERT_TRUE(open());
  // Overwrites the whole note, as a user would by deleting the embed during the recording. The
  // stop still succeeds and reports no changed journal.
  write(vault() / kJournal, "nothing here\n");
  log::CaptureLog capture;
  auto stopped = command("voice_record_stop");
  ASSERT_TRUE(stopped.ok);
  EXPECT_TRUE(stopped.value["journal"].is_null());
  auto gone = capture.with_message("a stopped recording's embed was already gone");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].field("journal"), std::string(kJournal));
}

// A self-stop carries the generation of the recording it was meant for. One that arrives late must
// not end a newer recording, so a mismatch returns an empty value, not an error, and sends no
// events.
TEST_F(Recordings, ASelfStopOfAnotherGenerationChangesNothing) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(command("voice_record_start").ok);
  taken_events();
  // The open moved the generation on from 0, so this plays a stop left over from before it.
  auto stale = stop_recording(app(), 0);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->has_value());
  EXPECT_TRUE(std::holds_alternative<Recording>(recorder->lock()->phase));
  EXPECT_TRUE(taken_events().empty());
  // The microphone going away ends it by itself, settled by the self-stop.
  capture(960, 800);
  // From here nobody calls a command: the fault travels over the control channel and the recorder
  // stops itself, with the 960 samples, or 20 ms, it had.
  fake->fault(platform::audio::FaultKind::DeviceNotAvailable, "unplugged");
  // Waits up to ten seconds. The lock taken in the condition is released before each sleep, which
  // lets the stopping thread change the phase.
  for (int i = 0; i < 500 && !std::holds_alternative<Idle>(recorder->lock()->phase); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto events = taken_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["stopped"]["outcome"], "claimed");
  EXPECT_EQ(events.back()["stopped"]["durationMs"], 20);
  EXPECT_EQ(command("voice_record_stop").message(), "no recording is in progress");
}

// The flag tells whether the caller already took the embed out. With false the cancel edits the
// note on disk; with true it must not touch it, even when the embed is still there.
TEST_F(Recordings, CancelTrashesTheFileAndTakesTheEmbedOutUnlessItIsGone) {
  EXPECT_EQ(command("voice_record_cancel", {{"embedRemoved", false}}).message(),
            "no recording is in progress");
  // A caret embed is removed on disk, but not reported.
  write(vault() / "a.md", "before\n\n![[assets/voice-20250301-081500.ogg]]\n");
  ASSERT_TRUE(open({Placement::Kind::Caret, "a.md"}));
  ASSERT_TRUE(command("voice_record_start").ok);
  capture(4'800, 100);
  auto cancelled = command("voice_record_cancel", {{"embedRemoved", false}});
  ASSERT_TRUE(cancelled.ok) << cancelled.message();
  // The note did change, but `journal` stays null because the recording was not placed in a
  // journal.
  EXPECT_EQ(cancelled.value.dump(), R"({"vaultId":"v1","journal":null})");
  EXPECT_EQ(read(vault() / "a.md").find("![["), std::string::npos);
  EXPECT_TRUE(stdfs::exists(trash / ".nolvi-voice-20250301-081500.ogg"));
  EXPECT_FALSE(stdfs::exists(assets / kName));

  // "embedRemoved" true leaves the note alone.
  stdfs::remove_all(trash.parent_path());
  write(vault() / "a.md", "keep ![[x]]\n\n![[assets/voice-20250301-081500.ogg]]\n");
  ASSERT_TRUE(open({Placement::Kind::Caret, "a.md"}));
  ASSERT_TRUE(command("voice_record_cancel", {{"embedRemoved", true}}).ok);
  EXPECT_EQ(read(vault() / "a.md"), "keep ![[x]]\n\n![[assets/voice-20250301-081500.ogg]]\n");
  EXPECT_EQ(command("voice_record_state").value.dump(), R"({"phase":"idle"})");
}

// The search starts at the number in the wanted name and goes up: 2 and 3 are taken, so 4 is used,
// although the plain name and number 1 are free.
TEST_F(Recordings, PlacedAudioTakesTheFirstFreeNumberFromItsOwn) {
  write(assets / "voice-20250101-120000-2.ogg", "2");
  write(assets / "voice-20250101-120000-3.ogg", "3");
  write(tmp() / "source.ogg", "audio");
  auto placed =
      inbox::place_audio(vault(), tmp() / "source.ogg", "assets/voice-20250101-120000-2.ogg");
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(*placed, "assets/voice-20250101-120000-4.ogg");
  EXPECT_EQ(read(assets / "voice-20250101-120000-4.ogg"), "audio");
  EXPECT_EQ(current_recording_path(*recorder), std::nullopt);
}

TEST(RecordingNames, ParseIntoStemAndCollisionNumber) {
  struct Case {
    std::string_view name;
    std::string_view stem;
    std::uint32_t number;
  };
  // A last part counts as the number when it reads as a 32-bit integer, with a leading plus
  // allowed. The time of day in a plain name is not mistaken for one, and 4294967296, one more
  // than 32 bits hold, stays part of the stem with number 0.
  for (const Case& c :
       {Case{"voice-20250301-081500.ogg", "voice-20250301-081500", 0},
        Case{"voice-20250301-081500-12.ogg", "voice-20250301-081500", 12},
        Case{"voice-20250301-081500-+7.ogg", "voice-20250301-081500", 7},
        Case{"memo-a.ogg", "memo-a", 0},
        Case{"voice-20250301-081500-x.ogg", "voice-20250301-081500-x", 0},
        Case{"voice-20250301-081500-4294967296.ogg", "voice-20250301-081500-4294967296", 0}}) {
    auto [stem, number] = parse_recording_name(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(number, c.number) << c.name;
  }
}

// An id has 1 to 64 characters; capitals and hyphens are refused. The hyphen in a timestamp thus
// keeps the recorder's own staging files, which share the prefix, from being taken for inbox
// audio.
TEST(InboxNames, AudioIdsAndRawCaptures) {
  EXPECT_EQ(inbox::audio_id_of_name(".nolvi-voice-abc123.ogg"), "abc123");
  for (std::string_view name : {".nolvi-voice-20250101-120000.ogg", ".nolvi-voice-.ogg",
                                ".nolvi-voice-ABC.ogg", "nolvi-voice-abc.ogg"}) {
    EXPECT_EQ(inbox::audio_id_of_name(name), std::nullopt) << name;
  }
  EXPECT_EQ(inbox::audio_id_of_name(".nolvi-voice-" + std::string(65, 'a') + ".ogg"), std::nullopt);
  EXPECT_TRUE(inbox::audio_id_of_name(".nolvi-voice-" + std::string(64, 'a') + ".ogg"));
  EXPECT_TRUE(inbox::is_raw_capture_name(".nolvi-voice-abc.pcm"));
  EXPECT_FALSE(inbox::is_raw_capture_name(".nolvi-voice-abc.ogg"));
  EXPECT_FALSE(inbox::is_raw_capture_name("voice-abc.pcm"));
  EXPECT_EQ(inbox::record_path("/in", "abc"), stdfs::path("/in/abc.json"));
  EXPECT_EQ(inbox::audio_path("/in", "abc"), stdfs::path("/in/.nolvi-voice-abc.ogg"));
}

// The stop hands a claimed recording to the transcription runner, here
// over an engine whose model is missing: the job waits, its row pending.
struct StopsWithRunner : Recordings {
  std::shared_ptr<transcribe::test_support::ScriptedEngine> engine =
      std::make_shared<transcribe::test_support::ScriptedEngine>();
  std::shared_ptr<transcribe::runner::Transcriber> runner =
      std::make_shared<transcribe::runner::Transcriber>(engine);
  std::vector<Json> transcript_events;

  StopsWithRunner() {
    engine->answer.kind = transcribe::engine::SpeechReadiness::Kind::ModelNotReady;
    engine->answer.state = transcribe::engine::models::ModelState::missing();
    // Registered under the type SpeechEngine instead of the scripted one, so that code asking for
    // the general engine finds it.
    app().states().manage(std::static_pointer_cast<transcribe::engine::SpeechEngine>(engine));
    app().states().manage(runner);
    app().events().listen(std::string(transcribe::kTranscriptEvent), [this](const Json& p) {
      std::lock_guard hold(lock);
      transcript_events.push_back(p);
    });
  }
  // Gives the runner's worker up to 30 seconds to finish before the engine and the event list it
  // may still use are destroyed.
  ~StopsWithRunner() override {
    auto held = runner->lock();
    runner->changed.wait_for(held, std::chrono::seconds(30), [&] {
      return !runner->inner().worker_running && !runner->inner().running;
    });
  }
  // An empty value means there is no row for this path; a database error fails the test instead.
  std::optional<kernel::cache_db::TranscriptJob> row(std::string_view path) {
    auto r = app().states().try_get<kernel::cache_db::CacheDb>()->transcript_job("v1", path);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
};

TEST_F(StopsWithRunner, AClaimedRecordingIsQueuedAndANoSoundOneIsNot) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(command("voice_record_start").ok);
  capture(48'000, 3000);
  auto stopped = command("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.message();
  const std::string asset = stopped.value["assetPath"];
  // The row exists as soon as the stop returns. It stays pending because the engine says its model
  // is missing, and `captured_here` marks audio recorded on this device.
  auto job = row(asset);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase, kernel::cache_db::TranscriptPhase::Pending);
  EXPECT_TRUE(job->captured_here);
  EXPECT_FALSE(job->guard_off);
  EXPECT_EQ(transcribe::runner::runner_operation_id(*runner, "v1", asset), "transcribe-1");
  {
    std::lock_guard hold(lock);
    ASSERT_FALSE(transcript_events.empty());
    EXPECT_EQ(transcript_events.front().dump(),
              R"({"vaultId":"v1","relPath":"assets/voice-20250301-081500.ogg"})");
    transcript_events.clear();
  }

  // Silence is kept as a recording, never transcribed.
  *recorder->lock() = VoiceRecorder::Inner{Idle{}, Microphone(fake), kSizeLimitBytes, 1};
  ASSERT_TRUE(open({Placement::Kind::Caret, "a.md"}));
  ASSERT_TRUE(command("voice_record_start").ok);
  capture(100, 0);
  auto quiet = command("voice_record_stop");
  ASSERT_TRUE(quiet.ok);
  EXPECT_EQ(quiet.value["outcome"], "no-sound");
  // No row and, below, no event: the quiet file reaches neither the database nor a listener.
  EXPECT_EQ(row(quiet.value["assetPath"].get<std::string>()), std::nullopt);
  std::lock_guard hold(lock);
  EXPECT_TRUE(transcript_events.empty());
}

// Live transcription at the start: wanted only with [voice] live set and
// the runner free; the stop hands a claimed file to it, or queues the file
// when its thread is gone.
struct LiveSessionsStub final : transcribe::engine::LiveEngine {
  transcribe::live::LiveStreams streams() const override {
    return transcribe::live::LiveStreams::PerUtterance;
  }
  bool open_before_recording() const override { return false; }
  std::expected<std::unique_ptr<transcribe::engine::LiveHearing>, transcribe::engine::SpeechError>
  open(std::string_view, std::string_view, transcribe::engine::LiveOptions,
       std::shared_ptr<transcribe::live::DraftSink>) override {
    struct Deaf final : transcribe::engine::LiveHearing {
      void feed(std::span<const std::int16_t>) override {}
      transcribe::engine::TranscribeResult finish() override {
        return std::vector<transcribe::TranscriptSegment>{};
      }
      void stop() override {}
    };
    return std::make_unique<Deaf>();
  }
};

// The engine gets a plain pointer to `sessions`, which the fixture owns. The destructor therefore
// waits for the live slot to empty before `sessions` goes away; the base class then waits for the
// worker.
struct StartsLive : StopsWithRunner {
  LiveSessionsStub sessions;
  StartsLive() { engine->live_sessions = &sessions; }
  ~StartsLive() override {
    auto held = runner->lock();
    runner->changed.wait_for(held, std::chrono::seconds(30), [&] { return !runner->inner().live; });
  }
  // Copies the id out under the runner's lock, so the result stays valid after the slot changes.
  std::optional<std::string> live_id() {
    auto held = runner->lock();
    const auto& live = runner->inner().live;
    if (!live) return std::nullopt;
    return live->operation_id;
  }
  // A live job in the slot whose hand-off keeps what is sent to it.
  std::shared_ptr<transcribe::live::LiveHandoff> hold_slot(std::string path, bool deliver,
                                                           std::vector<std::string>& claimed) {
    // `deliver` becomes the answer to each message: true plays a live thread that accepts it,
    // false one that has ended. The callback keeps a reference to `claimed`, which therefore has
    // to outlive the hand-off.
    auto handoff = std::make_shared<transcribe::live::LiveHandoff>(
        [&claimed, deliver](transcribe::live::LiveMessage m) {
          if (m.kind == transcribe::live::LiveMessage::Kind::Claimed) claimed.push_back(m.path);
          return deliver;
        });
    transcribe::runner::LiveJob job;
    job.vault_id = "v1";
    job.path = std::move(path);
    job.handoff = handoff;
    // Needs a free slot: a second live job would be refused and the expectation would fail.
    EXPECT_TRUE(transcribe::runner::begin_live_job(*runner, job));
    return handoff;
  }
};

TEST_F(StartsLive, WithLiveUnsetNoLiveThreadStarts) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(command("voice_record_start").ok);
  EXPECT_EQ(live_id(), std::nullopt);
  ASSERT_TRUE(command("voice_record_cancel", {{"embedRemoved", true}}).ok);
}

TEST_F(StartsLive, WithLiveSetTheJobIsListenNAndACancelStopsIt) {
  // The setting is read when a recording starts, so it is written beforehand.
  configure("[voice]\nlive = true\n");
  ASSERT_TRUE(open());
  ASSERT_TRUE(command("voice_record_start").ok);
  std::shared_ptr<transcribe::live::LiveHandoff> handoff;
  {
    auto held = runner->lock();
    ASSERT_TRUE(runner->inner().live);
    EXPECT_EQ(runner->inner().live->operation_id, "listen-1");
    // The hand-off is copied out because the cancel empties the slot, and the test still needs it
    // to see the thread end.
    handoff = runner->inner().live->handoff;
  }
  ASSERT_TRUE(command("voice_record_cancel", {{"embedRemoved", true}}).ok);
  EXPECT_EQ(live_id(), std::nullopt);
  // The thread ends once it gave the slot back; then sends to it fail.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Sending doubles as the check: as long as the thread lives the message is accepted, and the
  // first refusal ends the loop. The deadline keeps a stuck thread from hanging the test.
  while (handoff->control({transcribe::live::LiveMessage::Kind::Abandon, {}, {}}) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(StartsLive, ABusyRunnerGivesNoLiveTranscriptionAndNoLog) {
  configure("[voice]\nlive = true\n");
  std::vector<std::string> claimed;
  // Another recording holds the one live slot, so this start goes ahead without live
  // transcription.
  auto other = hold_slot("assets/other.ogg", true, claimed);
  log::CaptureLog capture;
  ASSERT_TRUE(open());
  ASSERT_TRUE(command("voice_record_start").ok);
  EXPECT_EQ(live_id(), "listen-1");  // still the other recording's
  // A busy runner is an ordinary case, so it must not show up as a warning or an error.
  for (const auto& e : capture.events()) {
    EXPECT_NE(e.level, log::Level::Warn) << e.message;
    EXPECT_NE(e.level, log::Level::Error) << e.message;
  }
  ASSERT_TRUE(command("voice_record_cancel", {{"embedRemoved", true}}).ok);
  // The cancel compares the recording, not just the slot: the other recording's job is left in
  // place.
  EXPECT_EQ(live_id(), "listen-1");
  auto held = runner->lock();
  // hold_slot started no thread that would clear these, so the test does. Otherwise both fixture
  // destructors would wait out their 30 seconds.
  runner->inner().live.reset();
  runner->inner().worker_running = false;
}

TEST_F(StartsLive, AStopWithLiveWritesTheRunningRowAndSendsClaimed) {
  std::vector<std::string> claimed;
  ASSERT_TRUE(open());
  // The slot is filled for this recording's own path, as if its live thread had started along with
  // it.
  auto handoff = hold_slot("assets/voice-20250301-081500.ogg", true, claimed);
  ASSERT_TRUE(command("voice_record_start").ok);
  capture(48'000, 3000);
  auto stopped = command("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.message();
  const std::string asset = stopped.value["assetPath"];
  EXPECT_EQ(claimed, std::vector<std::string>{asset});
  // Running, not pending: the live job already heard the audio, so the file must not be queued and
  // transcribed a second time.
  EXPECT_EQ(row(asset)->phase, kernel::cache_db::TranscriptPhase::Running);
  auto held = runner->lock();
  EXPECT_FALSE(transcribe::runner::queued_job_matches(runner->inner(), "v1", asset));
  ASSERT_TRUE(runner->inner().live);
  // Marks that the job took the finished file over, which separates it from one still listening.
  EXPECT_TRUE(runner->inner().live->claimed_live);
  runner->inner().live.reset();
  runner->inner().worker_running = false;
}

TEST_F(StartsLive, WhenTheLiveThreadIsGoneTheFileIsQueued) {
  std::vector<std::string> claimed;
  ASSERT_TRUE(open());
  // With false the claimed message is refused, as when the live thread ended before the stop.
  auto handoff = hold_slot("assets/voice-20250301-081500.ogg", false, claimed);
  ASSERT_TRUE(command("voice_record_start").ok);
  capture(48'000, 3000);
  auto stopped = command("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.message();
  const std::string asset = stopped.value["assetPath"];
  // The stop frees the slot itself, since no thread is left to do it, and the recording falls back
  // to the ordinary queue.
  EXPECT_EQ(live_id(), std::nullopt);
  EXPECT_EQ(row(asset)->phase, kernel::cache_db::TranscriptPhase::Pending);
  // Live and queued jobs share one counter: the live job was listen-1, so this one gets 2.
  EXPECT_EQ(transcribe::runner::runner_operation_id(*runner, "v1", asset), "transcribe-2");
}

}  // namespace
}  // namespace nolvi::features::voice::recorder

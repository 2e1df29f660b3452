/*
 * Checks the snapshot that `transcript_state` builds for one recording: its phase, its segments
 * and which actions are offered. The answer is drawn from several places at once, namely the
 * settings, the runner's live job, the cache row, the sidecar, the note and the engine's probe,
 * and the large table fixes which of them wins. Tests lay these sources down directly and then ask
 * for the state, so no transcription has to run. The remaining tests cover the pure helpers behind
 * the snapshot: paragraph numbering, the time in a recording's name and the search for the
 * transcript under its embed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/features/voice/transcribe/scripted_engine.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "markdown/parse.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

using kernel::cache_db::TranscriptJob;
using CachePhase = kernel::cache_db::TranscriptPhase;
using engine::SpeechReadiness;
using engine::models::ModelState;
using platform::shell::Json;
using test_support::RunnerFixture;

TranscriptJob job_row(CachePhase phase, std::optional<VoiceReasonSpec> reason = std::nullopt) {
  TranscriptJob row;
  row.phase = phase;
  row.reason = std::move(reason);
  row.captured_here = true;
  return row;
}

TranscriptHeader header() {
  TranscriptHeader h;
  h.engine = "whisper.cpp";
  h.model = "tiny";
  h.captured_here = true;
  return h;
}

// The mark on the third segment opens the second paragraph, so the segments are numbered 0, 0, 1.
// The table test counts on there being three of them, and the note tests on their exact words.
std::vector<TranscriptSegment> two_paragraphs() {
  return {
      {"First paragraph here.", std::nullopt, 0.9F, 0, 1'000, false},
      {"Still the first.", std::nullopt, 0.9F, 1'000, 2'000, false},
      {"Second paragraph now.", std::nullopt, 0.8F, 2'000, 3'000, true},
  };
}

SpeechReadiness ready() { return {}; }
// The reason slot of the readiness stays empty; where a model has failed, the reason travels
// inside `state`, and the snapshot has to find it there.
SpeechReadiness model_state(ModelState state) {
  return {SpeechReadiness::Kind::ModelNotReady, std::nullopt, "tiny", std::move(state)};
}

// None of these helpers enqueues a job. A phase therefore comes from what a test has put in place.
class TranscriptStateTest : public RunnerFixture {
 protected:
  // Cuts at the last dot, so "assets/r.ogg" gives "assets/r.vtt".
  static std::string sidecar_of(std::string_view recording) {
    std::string path(recording);
    return path.substr(0, path.rfind('.')) + ".vtt";
  }
  // Writes the file itself and leaves the cache alone, so a sidecar and a row can be combined
  // freely, including pairs such as a failed row with a transcript.
  void write_sidecar(std::string_view recording,
                     const std::vector<TranscriptSegment>& segments = two_paragraphs()) {
    put(sidecar_of(recording), sidecar_text(header(), segments));
  }
  // A failed call is recorded as a test failure and yields a null Json. Tests that expect the call
  // to fail use `transcript_state` directly.
  Json state_of(std::string_view recording, std::string_view note = "notes/a.md") {
    auto state = transcript_state(app(), "v1", recording, note);
    EXPECT_TRUE(state) << state.error().message();
    return state ? state->to_json() : Json();
  }
};

// The order the cases establish: with voice off, only the sidecar counts, giving ready or none
// with no action offered. With voice on, a live job beats both row and sidecar, and a pending row
// beats a sidecar. A sidecar in turn beats a failed row. With neither live job nor sidecar, the
// row speaks, and without a row the engine's probe and the recording's bytes decide.
TEST_F(TranscriptStateTest, PhasesFollowTheSwitchTheRunnerTheRowTheSidecarAndTheProbe) {
  struct Case {
    const char* name;
    bool voice_on;
    bool live;
    std::optional<TranscriptJob> row;
    bool sidecar;
    std::optional<std::string> file;  // the recording's bytes
    SpeechReadiness answer;
    Json phase;
    const char* operation;  // the id's prefix; null for none (the runner holds no job here)
    bool can_transcribe;
    bool can_insert;
    bool auto_commit;
  };
  const auto ogg = std::optional<std::string>("OggS\x00\x02rest");
  // `canInsert` needs a ready transcript and voice switched on; `autoCommit` needs the
  // AwaitingCommit row as well, so a failed row beside a sidecar can be inserted by hand only.
  // `canTranscribe` is offered again after a failure or when no speech was heard, and also while
  // the model is merely missing, since it can be fetched. An unknown model rules it out, as does a
  // file that does not begin with OggS. A failed row without a reason has nothing to show and
  // falls back to none.
  const Case cases[] = {
      {"voice off with a sidecar",
       false,
       false,
       job_row(CachePhase::AwaitingCommit),
       true,
       ogg,
       ready(),
       {{"phase", "ready"}},
       nullptr,
       false,
       false,
       false},
      {"voice off without one",
       false,
       false,
       std::nullopt,
       false,
       ogg,
       ready(),
       {{"phase", "none"}},
       nullptr,
       false,
       false,
       false},
      {"heard live",
       true,
       true,
       job_row(CachePhase::Failed),
       true,
       ogg,
       ready(),
       {{"phase", "listening"},
        {"heard", Json::array({"Heard so far."})},
        {"volatile", "and th"},
        {"pending", true}},
       "listen-",
       false,
       false,
       false},
      {"a pending row with a sidecar",
       true,
       false,
       job_row(CachePhase::Pending),
       true,
       ogg,
       ready(),
       {{"phase", "pending"}, {"awaiting_model", false}},
       nullptr,
       false,
       false,
       false},
      {"a pending row whose model is on its way",
       true,
       false,
       job_row(CachePhase::Pending),
       false,
       ogg,
       model_state(ModelState::downloading(1, 2)),
       {{"phase", "pending"}, {"awaiting_model", true}},
       nullptr,
       false,
       false,
       false},
      {"waiting for its commit",
       true,
       false,
       job_row(CachePhase::AwaitingCommit),
       true,
       ogg,
       ready(),
       {{"phase", "ready"}},
       nullptr,
       false,
       true,
       true},
      {"a failed row with a sidecar",
       true,
       false,
       job_row(CachePhase::Failed, VoiceReasonSpec::no_engine()),
       true,
       ogg,
       ready(),
       {{"phase", "ready"}},
       nullptr,
       false,
       true,
       false},
      {"a failed row without a reason",
       true,
       false,
       job_row(CachePhase::Failed),
       false,
       ogg,
       ready(),
       {{"phase", "none"}},
       nullptr,
       true,
       false,
       false},
      {"a failed row with its reason",
       true,
       false,
       job_row(CachePhase::Failed, VoiceReasonSpec::engine_failed("boom")),
       false,
       ogg,
       ready(),
       {{"phase", "failed"},
        {"reason_spec", {{"kind", "engine_failed"}, {"detail", "boom"}, {"failure", true}}}},
       nullptr,
       true,
       false,
       false},
      {"an unavailable row without a reason takes the probe's",
       true,
       false,
       job_row(CachePhase::Unavailable),
       false,
       ogg,
       model_state(ModelState::failed(VoiceReasonSpec::unknown_model("tiny"))),
       {{"phase", "unavailable"},
        {"reason_spec", {{"kind", "unknown_model"}, {"model", "tiny"}, {"failure", false}}}},
       nullptr,
       false,
       false,
       false},
      {"no speech heard",
       true,
       false,
       job_row(CachePhase::NoSpeech),
       false,
       ogg,
       ready(),
       {{"phase", "no-speech"}},
       nullptr,
       true,
       false,
       false},
      {"an Ogg file with an unknown model",
       true,
       false,
       std::nullopt,
       false,
       ogg,
       model_state(ModelState::failed(VoiceReasonSpec::unknown_model("tiny"))),
       {{"phase", "unavailable"},
        {"reason_spec", {{"kind", "unknown_model"}, {"model", "tiny"}, {"failure", false}}}},
       nullptr,
       false,
       false,
       false},
      {"an Ogg file whose model can be fetched",
       true,
       false,
       std::nullopt,
       false,
       ogg,
       model_state(ModelState::missing()),
       {{"phase", "none"}},
       nullptr,
       true,
       false,
       false},
      {"no OggS",
       true,
       false,
       std::nullopt,
       false,
       std::string("RIFF\x00\x00WAVE"),
       ready(),
       {{"phase", "none"}},
       nullptr,
       false,
       false,
       false},
      {"shorter than OggS",
       true,
       false,
       std::nullopt,
       false,
       std::string("Ogg"),
       ready(),
       {{"phase", "none"}},
       nullptr,
       false,
       false,
       false},
      {"no recording at all",
       true,
       false,
       std::nullopt,
       false,
       std::nullopt,
       ready(),
       {{"phase", "none"}},
       nullptr,
       false,
       false,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs for each case, also with empty settings, because the cases share one application and a
    // switched-off voice module would otherwise carry over into the next.
    configure(c.voice_on ? "" : "[modules]\nvoice = false\n");
    // A path of its own keeps each case clear of the rows, sidecars and files left by earlier
    // ones.
    const std::string recording = "assets/case-" + std::to_string(n++) + ".ogg";
    if (c.file) put(recording, *c.file);
    if (c.row) put_row(recording, *c.row);
    if (c.sidecar) write_sidecar(recording);
    engine->answer = c.answer;
    std::optional<std::uint64_t> generation;
    if (c.live) {
      // The draft's lines come out as `heard`, the unfinished text as `volatile` and `busy` as
      // `pending`. The row put in place is Failed, so a listening phase can only come from this
      // job.
      runner::LiveJob job;
      job.vault_id = "v1";
      job.path = recording;
      job.draft.lines = {"Heard so far."};
      job.volatile_text = "and th";
      job.busy = true;
      generation = runner::begin_live_job(*runner, std::move(job));
      ASSERT_TRUE(generation);
    }

    const Json state = state_of(recording);
    // The state has been read while the job was live. The worker is woken before any check,
    // because a failing ASSERT below leaves the test at once and would skip this call.
    if (generation) runner::wake_worker(app(), *generation);
    EXPECT_EQ(state["phase"], c.phase);
    if (c.operation == nullptr) {
      EXPECT_TRUE(state["operationId"].is_null()) << state.dump();
    } else {
      ASSERT_TRUE(state["operationId"].is_string()) << state.dump();
      EXPECT_TRUE(state["operationId"].get<std::string>().starts_with(c.operation));
    }
    EXPECT_EQ(state["canTranscribe"], c.can_transcribe);
    EXPECT_EQ(state["canInsert"], c.can_insert);
    EXPECT_EQ(state["autoCommit"], c.auto_commit);
    // A sidecar on disk is not enough for its text to be shown: the live and pending cases have
    // one too, and still must give no segments and a null provenance.
    const bool shows_transcript = c.phase["phase"] == "ready" || c.phase["phase"] == "done";
    EXPECT_EQ(state["segments"].size(), shows_transcript ? 3u : 0u);
    EXPECT_EQ(state["provenance"].is_null(), !shows_transcript);
  }
}

// Comparing the dumped string pins the order of the keys and the spelling, which is snake_case
// inside phase and segments but camelCase around them. It also shows that an absent operation is
// written as null instead of being left out. The recording time comes from the name:
// 20250301-081500 read as UTC is 1740816900000 ms, and the trailing -2 plays no part.
TEST_F(TranscriptStateTest, TheSnapshotKeepsItsKeysInOrder) {
  const std::string recording = "assets/voice-20250301-081500-2.ogg";
  write_sidecar(recording);
  put_row(recording, job_row(CachePhase::AwaitingCommit));
  EXPECT_EQ(
      state_of(recording).dump(),
      R"({"phase":{"phase":"ready"},"segments":[)"
      R"({"text":"First paragraph here.","start_ms":0,"end_ms":1000,"doubtful":false,"paragraph":0},)"
      R"({"text":"Still the first.","start_ms":1000,"end_ms":2000,"doubtful":false,"paragraph":0},)"
      R"({"text":"Second paragraph now.","start_ms":2000,"end_ms":3000,"doubtful":false,"paragraph":1}],)"
      R"("provenance":{"engine":"whisper.cpp","model":"tiny","capturedHere":true},)"
      R"("recordedAtMs":1740816900000,"operationId":null,)"
      R"("canTranscribe":false,"canInsert":true,"autoCommit":true})");
}

// The row still awaits its commit, so the setting alone turns `autoCommit` off. Inserting by hand
// stays possible.
TEST_F(TranscriptStateTest, AutoCommitNeedsTranscriptionOnRecord) {
  configure("[voice]\ntranscribe_on_record = false\n");
  write_sidecar("assets/r.ogg");
  put_row("assets/r.ogg", job_row(CachePhase::AwaitingCommit));
  const Json state = state_of("assets/r.ogg");
  EXPECT_EQ(state["canInsert"], true);
  EXPECT_EQ(state["autoCommit"], false);
}

// A model given as a number makes the whole call fail; the state does not fall back to default
// settings.
TEST_F(TranscriptStateTest, AnUnknownVaultOrUnreadableSettingsFailTheCall) {
  EXPECT_FALSE(transcript_state(app(), "nope", "assets/r.ogg", "notes/a.md"));
  configure("[voice]\nmodel = 3\n");
  EXPECT_FALSE(transcript_state(app(), "v1", "assets/r.ogg", "notes/a.md"));
}

// The runner holds no job here, so the row alone yields the running phase and its progress. The
// elapsed time is null and the draft empty, as the row supplies neither.
TEST_F(TranscriptStateTest, ARunningJobShowsItsRowsProgress) {
  TranscriptJob row = job_row(CachePhase::Running);
  row.progress = 35;
  put_row("assets/r.ogg", row);
  const Json state = state_of("assets/r.ogg");
  EXPECT_EQ(state["phase"], Json({{"phase", "running"},
                                  {"progress", 35},
                                  {"elapsed_ms", nullptr},
                                  {"draft", Json::array()}}));
}

// A confidence below 0.5 marks a segment as doubtful. Exactly 0.5 does not, and neither does a
// missing score, which must not be treated as zero.
TEST(DisplaySegments, DoubtAndParagraphNumbers) {
  const std::vector<TranscriptSegment> segments = {
      {"Opening words.", std::nullopt, 0.49F, 0, 10, true},  // a first mark opens 0 anyway
      {"Quite sure.", std::nullopt, 0.5F, 10, 20, false},
      {"No score.", std::nullopt, std::nullopt, 20, 30, false},
      {"\x01\x02", std::nullopt, 0.9F, 30, 40, true},  // dropped; its mark moves on
      {"Next one.", std::nullopt, 0.9F, 40, 50, false},
      {"And another.", std::nullopt, 0.9F, 50, 60, true},
  };
  // Numbering starts at 0, and a mark on the first segment does not raise it. The segment of
  // control characters has no text left and disappears, but its mark passes to "Next one.", which
  // becomes 1; were the mark lost, two paragraphs would run together. The next mark then gives
  // "And another." the number 2.
  const std::vector<SegmentView> want = {
      {"Opening words.", 0, 10, true, 0}, {"Quite sure.", 10, 20, false, 0},
      {"No score.", 20, 30, false, 0},    {"Next one.", 40, 50, false, 1},
      {"And another.", 50, 60, false, 2},
  };
  EXPECT_EQ(display_segments(segments), want);
}

// The name has to match in full: an optional counter may follow the time, but a stray letter, a
// shifted dash or another extension, even .OGG, gives nothing. Date and time must exist too, so
// hour 24 with minute 60 is refused. Zero is a real answer, for the name at the epoch, so callers
// have to test the optional and not the number.
TEST(RecordedAt, ReadsTheRecordersNamesOnly) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"assets/voice-20250301-081500-2.ogg", 1'740'816'900'000},
      {"assets/voice-20250301-081500.ogg", 1'740'816'900'000},
      {"voice-19700101-000000.ogg", 0},
      {"assets/memo.ogg", std::nullopt},
      {"assets/voice-20250301-081500.OGG", std::nullopt},
      {"assets/voice-20250301-081500.opus", std::nullopt},
      {"assets/voice-20250230-081500.ogg", std::nullopt},  // no 30 February
      {"assets/voice-20250301-246000.ogg", std::nullopt},
      {"assets/voice-20250301-081500x.ogg", std::nullopt},
      {"assets/voice-2025030-1081500.ogg", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(recorded_at_ms(path), want) << path;
}

// Nothing but the sidecar and the note is in place, so "done" is worked out afresh from the note's
// text and is not remembered. Segments of one paragraph are joined by a space before they are
// compared, which is why the first bullet holds two of them. After the edit "Second paragraph." no
// longer matches "Second paragraph now.", and the state returns to ready.
TEST_F(TranscriptStateTest, ParagraphsUnderABulletEmbedAreDoneUntilEditedAway) {
  const std::string recording = "assets/r.ogg";
  write_sidecar(recording);
  put("notes/a.md",
      "- ![[assets/r.ogg]]\n"
      "  - First paragraph here. Still the first.\n"
      "  - Second paragraph now.\n");
  EXPECT_EQ(state_of(recording)["phase"]["phase"], "done");
  put("notes/a.md",
      "- ![[assets/r.ogg]]\n"
      "  - Something I wrote instead.\n"
      "  - Second paragraph.\n");
  EXPECT_EQ(state_of(recording)["phase"]["phase"], "ready");
}

// Where the transcript counts as present under an embed.
TEST(TranscriptFollowsEmbed, WhereTheTranscriptIsLookedFor) {
  // Two paragraphs, one long and one very short. Finding either is enough, as no note below holds
  // both.
  const std::vector<SegmentView> segments = {
      {"First paragraph here.", 0, 1, false, 0},
      {"Ok.", 1, 2, false, 1},
  };
  struct Case {
    const char* note;
    bool present;
  };
  // A long paragraph may sit inside a longer text, while "Ok." has to be the whole of a bullet,
  // since so short a text could turn up by chance. The search covers the embed's child bullets,
  // not just the first, and also what directly follows the embed at the same level. A blank line
  // after the embed ends it, and a quote nested deeper than the embed's own is not entered.
  const Case cases[] = {
      {"- ![[assets/r.ogg]]\n  - First paragraph here.\n", true},
      {"- ![[assets/r.ogg]]\n  - I said: First paragraph here. Twice.\n", true},
      {"- ![[assets/r.ogg]]\n  - other\n  - Ok. more\n", false},  // too short to be contained
      {"- ![[assets/r.ogg]]\n  - other\n  - Ok.\n", true},
      {"- ![[assets/r.ogg]]\n- First paragraph here.\n", true},  // moved out of the item
      {"![[assets/r.ogg]]\nFirst paragraph here.\n", true},
      {"![[assets/r.ogg]]\n\nFirst paragraph here.\n", false},  // a blank line holds the place
      {"![[assets/r.ogg]]\n\n- First paragraph here.\n", false},
      {"> ![[assets/r.ogg]]\n> First paragraph here.\n", true},
      {"> ![[assets/r.ogg]]\n> > First paragraph here.\n", false},
  };
  for (const Case& c : cases) {
    const auto page = markdown::parse::parse_page(c.note);
    // The embed is located in the same block list that is then searched, so `page` has to stay
    // alive for both calls.
    const auto embed = commit::find_audio_embed(page.blocks, "assets/r.ogg");
    ASSERT_TRUE(embed) << c.note;
    EXPECT_EQ(transcript_follows_embed(page.blocks, *embed, segments), c.present) << c.note;
  }
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe

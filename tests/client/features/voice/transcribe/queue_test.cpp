/*
 * Drives the transcription runner end to end with a scripted engine in place of a real one. A
 * typical test writes a recording into the vault, enqueues a row for it, waits for the runner to
 * go idle and then compares the row, the sidecar, the notices and the activity entry. The worker
 * runs on its own thread, so tests read the runner's inner state under its lock and set the
 * engine's script before the job starts. To look at a job midway they hold the engine, wait for
 * the held call and release it before waiting for idle. The last two tests exercise the draft
 * helpers without the fixture.
 */
#include <gtest/gtest.h>

#include <thread>

#include "client/base/diagnostics.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/updates/install.hpp"
#include "client/features/voice/player/ogg_fixture.hpp"
#include "client/features/voice/transcribe/scripted_engine.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

namespace stdfs = std::filesystem;
using kernel::cache_db::TranscriptJob;
using kernel::cache_db::TranscriptPhase;
using platform::shell::Json;
using test_support::RunnerFixture;

// Samples per second, so 48 samples make one millisecond. The literal sample positions in the
// tests below are counted at this rate.
constexpr std::size_t kRate = 48'000;

// Builds the row a test expects to find. Fields not set here, progress among them, keep their
// defaults, so comparing whole rows also shows a value left over from an earlier phase.
TranscriptJob job_row(TranscriptPhase phase, std::optional<VoiceReasonSpec> reason = std::nullopt,
                      bool captured_here = true, bool guard_off = false) {
  TranscriptJob row;
  row.phase = phase;
  row.reason = std::move(reason);
  row.captured_here = captured_here;
  row.guard_off = guard_off;
  return row;
}

// Tests vary the text and the times in milliseconds; the remaining values are the same for all
// scripted segments.
TranscriptSegment segment(std::string text, std::uint64_t start_ms, std::uint64_t end_ms) {
  return {std::move(text), 0.01f, 0.9f, start_ms, end_ms, false};
}

class Runner : public RunnerFixture {
 protected:
  // A recording of `seconds` whose samples [tone_from, tone_to) are a tone
  // and the rest silence.
  std::string record(std::string_view name, double seconds, std::size_t tone_from = 0,
                     std::optional<std::size_t> tone_to = std::nullopt) {
    const auto n = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> pcm = test::tone(n, 1);
    // The tone range is half open, so tone_to = 0 silences the whole recording, while leaving
    // tone_to out keeps the tone up to the end.
    for (std::size_t i = 0; i < n; ++i) {
      if (i < tone_from || i >= tone_to.value_or(n)) pcm[i] = 0.0f;
    }
    // The path relative to the vault is the form that rows, notices and commands use; the vault
    // root is added just for writing the file.
    const std::string rel = "assets/" + std::string(name);
    test::make_ogg(vault() / rel, pcm);
    return rel;
  }
  // The (phase, progress) of every notice of `path`, "-" for no row.
  std::vector<std::string> phases(std::string_view path) { return sequence(taken(), path); }
  // Works on a list already taken, because taking the notices empties them. A test that follows
  // two recordings must take once and filter that list twice.
  static std::vector<std::string> sequence(const std::vector<Seen>& seen, std::string_view path) {
    std::vector<std::string> out;
    for (const auto& s : seen) {
      if (s.path != path) continue;
      if (!s.row) {
        out.emplace_back("-");
      } else {
        // The number is added just when the row carries one, so "running" and "running 0" are
        // different states.
        out.push_back(std::string(s.row->phase.token()) +
                      (s.row->progress ? " " + std::to_string(*s.row->progress) : ""));
      }
    }
    return out;
  }
  // Finds the entry by bare file name, without "assets/". If several entries carry the same name,
  // the last one in the log's order wins.
  std::optional<activity::ActivityEntry> activity_of(std::string_view file) {
    std::optional<activity::ActivityEntry> found;
    for (const auto& e : activity::log_entries()) {
      if (auto* t = std::get_if<activity::label::Transcribing>(&e.label); t && t->name == file) {
        found = e;
      }
    }
    return found;
  }
};

// The two jobs differ in captured_here, the first flag of pending_row, and that flag decides how a
// successful job ends: a keeps a row, b loses it. The second flag is guard_off.
TEST_F(Runner, TwoJobsRunInOrderOnOneWorkerAndRecordTheirOutcome) {
  const std::string a = record("a.ogg", 1.0);
  const std::string b = record("b.ogg", 1.0);
  engine->result = std::vector{segment("Hello there.", 0, 900)};
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, false)));
  ASSERT_TRUE(enqueue(b, runner::pending_row(false, false)));
  ASSERT_TRUE(wait_idle());

  ASSERT_EQ(engine->requests.size(), 2u);
  EXPECT_EQ(engine->requests[0].recording, vault() / a);
  EXPECT_EQ(engine->requests[1].recording, vault() / b);
  EXPECT_EQ(engine->requests[0].language, "en");
  EXPECT_EQ(engine->requests[0].model, "small-q5_1");
  // Made here: waits for its commit. Made elsewhere: nothing left to do.
  EXPECT_EQ(row(a), job_row(TranscriptPhase::AwaitingCommit));
  EXPECT_EQ(row(b), std::nullopt);
  auto sidecar = read_transcript_sidecar(vault(), b);
  // The result has two layers, and both must hold a value before the sidecar can be read through
  // them.
  ASSERT_TRUE(sidecar && *sidecar);
  EXPECT_EQ((*sidecar)->segments.size(), 1u);
  EXPECT_EQ((*sidecar)->header->engine, "fake");
  EXPECT_FALSE((*sidecar)->header->captured_here);
  // Taken once for both recordings, since a second call would find the list empty.
  const auto seen = taken();
  EXPECT_EQ(sequence(seen, a), (std::vector<std::string>{"pending", "running", "awaiting_commit"}));
  EXPECT_EQ(sequence(seen, b), (std::vector<std::string>{"pending", "running", "-"}));
  auto entry = activity_of("a.ogg");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->outcome, activity::Outcome::Done);
  EXPECT_EQ(entry->source, activity::ActivitySource::Transcribe);
}

TEST_F(Runner, QueueingARecordingTheRunnerHoldsChangesNothing) {
  const std::string a = record("a.ogg", 1.0);
  // Holding the engine keeps a running for the whole check, so that b stays behind it in the
  // queue.
  engine->hold = true;
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, false)));
  ASSERT_TRUE(engine->wait_holding(0));
  // A finished row does not stop a recording from being queued; what counts is whether the runner
  // holds it.
  put_row("assets/b.ogg", job_row(TranscriptPhase::Failed));
  ASSERT_TRUE(enqueue("assets/b.ogg", runner::pending_row(true, false)));
  runner::LiveJob live;
  live.vault_id = "v1";
  live.path = "assets/c.ogg";
  {
    // The live slot, as live transcription would hold it.
    auto held = runner->lock();
    runner->inner().live = live;
  }
  // Drops the notices of the setup, so that the emptiness check after the loop speaks of the loop
  // alone.
  taken();

  for (std::string_view held :
       {std::string_view(a), std::string_view("assets/b.ogg"), std::string_view("assets/c.ogg")}) {
    const auto before = row(held);
    // The offered row differs from the held jobs in captured_here and guard_off, so an overwrite
    // would show in the comparison. For c there is no row before, and there must be none
    // afterwards.
    ASSERT_TRUE(enqueue(held, job_row(TranscriptPhase::Pending, std::nullopt, false, true)));
    EXPECT_EQ(row(held), before) << held;
  }
  EXPECT_TRUE(taken().empty());
  {
    auto held = runner->lock();
    runner->inner().live.reset();
  }
  // Must come before waiting for idle: the worker cannot finish while the engine holds its call.
  engine->release();
  ASSERT_TRUE(wait_idle());
}

TEST_F(Runner, OperationIdsOfBothKindsComeFromOneCounter) {
  // With its model missing, the first job waits and no worker runs.
  engine->answer.kind = engine::SpeechReadiness::Kind::ModelNotReady;
  engine->answer.state = engine::models::ModelState::missing();
  const std::string a = record("a.ogg", 1.0);
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, false)));
  {
    auto held = runner->lock();
    // The wait gives the lock up while it sleeps, which lets the worker take it, record its end
    // and signal the change.
    ASSERT_TRUE(runner->changed.wait_for(held, std::chrono::seconds(20),
                                         [&] { return !runner->inner().worker_running; }));
  }
  runner::LiveJob live;
  live.vault_id = "v1";
  live.path = "assets/live.ogg";
  auto generation = runner::begin_live_job(*runner, live);
  // The queued job took number 1, so the live job gets 2. The refused second attempt uses no
  // number up, which is why the next queued job below is 3.
  ASSERT_EQ(generation, 2u);
  // A second live job finds the slot taken.
  EXPECT_FALSE(runner::begin_live_job(*runner, live));
  ASSERT_TRUE(enqueue("assets/b.ogg", runner::pending_row(true, false)));
  // The prefix tells the kind of job and the number comes from the shared counter, so two ids
  // cannot clash even without the prefix.
  EXPECT_EQ(runner::runner_operation_id(*runner, "v1", a), "transcribe-1");
  EXPECT_EQ(runner::runner_operation_id(*runner, "v1", "assets/live.ogg"), "listen-2");
  EXPECT_EQ(runner::runner_operation_id(*runner, "v1", "assets/b.ogg"), "transcribe-3");
  // The vault is part of the lookup: the same path in another vault has no operation.
  EXPECT_EQ(runner::runner_operation_id(*runner, "v2", "assets/b.ogg"), std::nullopt);

  // A generation that does not match the live slot gets nothing back and leaves the slot as it is.
  // The matching one empties the slot and returns the job, with the operation id it was given on
  // entry.
  EXPECT_FALSE(runner::wake_worker(app(), 7));
  auto back = runner::wake_worker(app(), 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->operation_id, "listen-2");
  // The worker started again, and the model is still missing.
  {
    auto held = runner->lock();
    ASSERT_TRUE(runner->changed.wait_for(held, std::chrono::seconds(20), [&] {
      return !runner->inner().worker_running && !runner->inner().running;
    }));
    // Both a and b are still queued: a worker that finds no model ends without dropping its job.
    EXPECT_EQ(runner->inner().queue.size(), 2u);
  }
}

TEST_F(Runner, AMissingModelIsFetchedAndTheJobRunsWhenItArrivesOrFails) {
  engine->answer.kind = engine::SpeechReadiness::Kind::ModelNotReady;
  engine->answer.state = engine::models::ModelState::downloading(1, 10);
  const std::string a = record("a.ogg", 1.0);
  const std::string b = record("b.ogg", 1.0);
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, false)));
  // Waits for a state that differs from idle: the worker has ended, yet the job is still in the
  // queue. Checking the worker alone could not tell a waiting job from a finished one.
  auto parked = [&] {
    auto held = runner->lock();
    return runner->changed.wait_for(held, std::chrono::seconds(20), [&] {
      return !runner->inner().worker_running && runner->inner().queue.size() == 1;
    });
  };
  ASSERT_TRUE(parked());
  // The row stays pending without a reason while the download goes on, and the model has been
  // asked for once.
  EXPECT_EQ(row(a), job_row(TranscriptPhase::Pending));
  EXPECT_EQ(engine->prepared, std::vector<std::string>{"small-q5_1"});
  EXPECT_TRUE(engine->requests.empty());

  // Every models notice restarts the worker; the model is here now.
  engine->answer = {};
  // The engine's answer has to change before this notice goes out, because the restarted worker
  // asks for it at once.
  ASSERT_TRUE(app().emit(engine::kModelsEvent, nullptr));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(engine->requests.size(), 1u);
  // The recording is a tone, so it passes the check for quiet audio. It ends as no speech because
  // the scripted engine returns no segments.
  EXPECT_EQ(row(a), job_row(TranscriptPhase::NoSpeech));

  // A download that failed leaves the job unavailable with its reason.
  engine->answer.kind = engine::SpeechReadiness::Kind::ModelNotReady;
  // Unlike a running download, a failed one does not keep the job waiting: it leaves the queue,
  // and the download's own reason is copied into the row.
  engine->answer.state = engine::models::ModelState::failed(VoiceReasonSpec::download_status(503));
  ASSERT_TRUE(enqueue(b, runner::pending_row(true, false)));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(row(b), job_row(TranscriptPhase::Unavailable, VoiceReasonSpec::download_status(503)));
}

TEST_F(Runner, TheSpeechRangeSkipsQuietEndsAndShiftsTheTimes) {
  // Speech from 2.0 to 5.0 s of ten; the tone stays 50 ms inside the
  // range so that no codec spill reaches the windows around it.
  const std::string a = record("a.ogg", 10.0, 98'400, 237'600);
  // The engine times the last cue into the padding past the end; a cue
  // after the end is not in the recording at all.
  engine->result = std::vector{segment("one", 0, 1'000), segment("two", 1'000, 3'000),
                               segment("three", 3'000, 29'240), segment("four", 8'000, 8'500)};
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, false)));
  ASSERT_TRUE(wait_idle());
  // The tone runs from 98'400 / 48'000 = 2.05 s to 237'600 / 48'000 = 4.95 s. The range found is
  // 2.0 to 5.0 s, so the engine gets 3 s, which is 144'000 samples.
  ASSERT_EQ(engine->sample_counts, std::vector<std::size_t>{144'000});
  auto sidecar = read_transcript_sidecar(vault(), a);
  ASSERT_TRUE(sidecar && *sidecar);
  // Two seconds are added to the engine's times, as its input began 2.0 s into the recording.
  // "four" would then start at 8'000 + 2'000 = 10'000 ms, exactly the end, and is dropped.
  ASSERT_EQ((*sidecar)->segments.size(), 3u);
  EXPECT_EQ((*sidecar)->segments[0].start_ms, 2'000u);
  EXPECT_EQ((*sidecar)->segments[0].end_ms, 3'000u);
  EXPECT_EQ((*sidecar)->segments[1].end_ms, 5'000u);
  EXPECT_EQ((*sidecar)->segments[2].start_ms, 5'000u);
  // 29'240 + 2'000 = 31'240 ms lies past the end, so the cue is cut to the recording's 10'000 ms.
  EXPECT_EQ((*sidecar)->segments[2].end_ms, 10'000u);
}

TEST_F(Runner, QuietAudioHasNoSpeechWithoutTheEngineUnlessTheGuardIsOff) {
  // An empty tone range, [0, 0), makes both seconds silent.
  const std::string a = record("a.ogg", 2.0, 0, 0);
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, false)));
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(engine->requests.empty());
  EXPECT_EQ(row(a), job_row(TranscriptPhase::NoSpeech));

  // Retried without the guard, the engine hears it whole.
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, true)));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(engine->sample_counts, std::vector<std::size_t>{2 * kRate});
}

TEST_F(Runner, FailuresBecomeTheRowsReason) {
  // Each case uses a file name of its own, so that its row and its activity entry cannot be
  // confused with those of another case.
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> make;
    engine::TranscribeResult result;
    TranscriptJob expected;
  };
  // Audible audio, half a second long, for the cases that have to get as far as the engine.
  auto tone = [&](const stdfs::path& p) { test::make_ogg(p, test::tone(kRate / 2, 1)); };
  // The first three cases fail while the recording is being read, the last two inside the engine.
  // The long one holds 30 s of audio but claims 6'553'601 ms in its last granule, at 48 units a
  // millisecond. That is a little over 109 minutes, the number in the expected reason.
  const std::vector<Case> cases = {
      {"missing.ogg", [](const stdfs::path&) {}, std::vector<TranscriptSegment>{},
       job_row(TranscriptPhase::Failed, VoiceReasonSpec::recording_not_here())},
      {"text.ogg", [](const stdfs::path& p) { test::write_bytes(p, "not a recording"); },
       std::vector<TranscriptSegment>{},
       job_row(TranscriptPhase::Failed, VoiceReasonSpec::not_ogg_opus())},
      {"long.ogg",
       [](const stdfs::path& p) {
         // Enough bytes for a reader to believe the length it claims.
         test::make_ogg(p, test::tone(30 * kRate, 1), {.last_granule = 312 + 6'553'601ull * 48});
       },
       std::vector<TranscriptSegment>{},
       job_row(TranscriptPhase::Failed, VoiceReasonSpec::too_long(109))},
      {"engine.ogg", tone,
       std::unexpected(engine::SpeechError::failed(VoiceReasonSpec::engine_failed("boom"))),
       job_row(TranscriptPhase::Failed, VoiceReasonSpec::engine_failed("boom"))},
      {"nomodel.ogg", tone,
       std::unexpected(engine::SpeechError::unavailable(VoiceReasonSpec::model_not_downloaded())),
       job_row(TranscriptPhase::Unavailable, VoiceReasonSpec::model_not_downloaded())},
  };
  for (const Case& c : cases) {
    const std::string rel = "assets/" + c.name;
    c.make(vault() / rel);
    engine->result = c.result;
    ASSERT_TRUE(enqueue(rel, runner::pending_row(true, false)));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(row(rel), c.expected) << c.name;
    auto entry = activity_of(c.name);
    ASSERT_TRUE(entry) << c.name;
    // The row tells failed from unavailable, but the activity log shows both as failed.
    EXPECT_EQ(entry->outcome, activity::Outcome::Failed) << c.name;
  }
  // The too-long recording was never handed to the engine.
  EXPECT_EQ(engine->requests.size(), 2u);
}

TEST_F(Runner, ALongRangeShowsItsProgressInStepsOfFive) {
  const std::string a = record("long.ogg", 120.0);
  // The reports 3 and 7 lie within steps already shown, so they add no notice to the sequence
  // below.
  engine->progress_steps = {0, 3, 5, 7, 10, 100};
  engine->result = std::vector{segment("Long.", 0, 1'000)};
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, false)));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(phases(a), (std::vector<std::string>{"pending", "running", "running 0", "running 5",
                                                 "running 10", "running 100", "awaiting_commit"}));

  // Twenty seconds fit one window: no progress at all.
  const std::string b = record("short.ogg", 20.0);
  // The scripted progress steps are still set, so their absence from the notices comes from the
  // recording's length.
  ASSERT_TRUE(enqueue(b, runner::pending_row(true, false)));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(phases(b), (std::vector<std::string>{"pending", "running", "awaiting_commit"}));
}

TEST_F(Runner, CancellingEndsTheJobWithoutARow) {
  const std::string a = record("a.ogg", 1.0);
  engine->hold = true;
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, false)));
  // Cancelling before the engine has the job would test removal from the queue instead.
  ASSERT_TRUE(engine->wait_holding(0));
  const auto id = runner::runner_operation_id(*runner, "v1", a);
  ASSERT_TRUE(id);
  auto reply = call(commands(), "voice_transcribe_cancel", {{"operationId", *id}});
  ASSERT_TRUE(reply.ok) << reply.message();
  EXPECT_TRUE(reply.value.is_null());
  // The engine is not released here: the cancel itself has to end the held call, or the runner
  // would not become idle.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(row(a), std::nullopt);
  auto entry = activity_of("a.ogg");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->outcome, activity::Outcome::Cancelled);
  // Neither a row nor a transcript stays behind, so the recording looks as if it had not been
  // queued.
  EXPECT_FALSE(stdfs::exists(vault() / "assets/a.vtt"));
}

TEST_F(Runner, AnExistingSidecarDeletesTheRowAndStays) {
  const std::string a = record("a.ogg", 1.0);
  // The file is there before the job starts, and the engine has a different text ready, so an
  // overwrite would change the bytes compared at the end.
  test::write_bytes(vault() / "assets/a.vtt", "WEBVTT\n");
  engine->result = std::vector{segment("Hello.", 0, 900)};
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, false)));
  ASSERT_TRUE(wait_idle());
  // This recording was made here and would otherwise await its commit; with a sidecar already
  // present there is nothing to commit.
  EXPECT_EQ(row(a), std::nullopt);
  EXPECT_EQ(test::read_bytes(vault() / "assets/a.vtt"), "WEBVTT\n");
}

TEST_F(Runner, HeardSegmentsGrowTheRunningJobsDraft) {
  const std::string a = record("a.ogg", 1.0);
  // The annotation "[Music]" is kept out of the draft. In the second segment "new paragraph" is
  // taken as a spoken command, which leaves "hello", capitalised as the start of a line.
  engine->previews = {segment("[Music]", 0, 100), segment("new paragraph hello", 100, 900)};
  std::vector<std::string> lines;
  app().events().listen(std::string(kTranscriptEvent), [&](const Json&) {
    auto held = runner->lock();
    // Copied while the job runs, because the draft belongs to the running job and goes away with
    // it. The last notice during the run leaves the final copy.
    if (runner->inner().running) lines = runner->inner().running->draft.lines;
  });
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, false)));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(lines, std::vector<std::string>{"Hello"});
}

// ---------------------------------------------------------------- resumption

TEST_F(Runner, ResumptionQueuesUnfinishedRowsAndFailsMarkedOnes) {
  const std::string pending = record("p.ogg", 1.0);
  const std::string running = record("r.ogg", 1.0);
  // Four rows as an earlier process might leave them: waiting, cut off while running, cut off
  // while running with a mark, and finished. The mark is the reason helper_stopped on a running
  // row.
  put_row(pending, job_row(TranscriptPhase::Pending, std::nullopt, false));
  put_row(running, job_row(TranscriptPhase::Running, std::nullopt, true, true));
  put_row("assets/marked.ogg",
          job_row(TranscriptPhase::Running, VoiceReasonSpec::helper_stopped(), true, true));
  put_row("assets/done.ogg", job_row(TranscriptPhase::NoSpeech));
  engine->hold = true;

  runner::resume_vault_jobs(app(), "v1");
  ASSERT_TRUE(engine->wait_holding(0));
  // A resumed job runs marked, so that a crash during it is not retried.
  EXPECT_EQ(row(pending), job_row(TranscriptPhase::Running, std::nullopt, false));
  EXPECT_EQ(row(running), job_row(TranscriptPhase::Pending, std::nullopt, true, true));
  // A marked row was already cut off during a resumed run, so it fails with that reason and is not
  // queued. Its guard_off flag, set above, is cleared.
  EXPECT_EQ(row("assets/marked.ogg"),
            job_row(TranscriptPhase::Failed, VoiceReasonSpec::helper_stopped(), true));
  EXPECT_EQ(row("assets/done.ogg"), job_row(TranscriptPhase::NoSpeech));
  // Lets just the first call go, so that the second job is held in turn and its row can be read
  // while it runs.
  engine->release_one();
  ASSERT_TRUE(engine->wait_holding(1));
  EXPECT_EQ(row(running),
            job_row(TranscriptPhase::Running, VoiceReasonSpec::helper_stopped(), true, true));

  // An update ends the process normally: the mark goes, so that the next
  // activation queues the job again.
  updates::install::before_update_exit(app(), updates::install::headless_shell());
  // The job is still held at this point, so the mark is removed from a running row; phase and
  // flags stay as they were.
  EXPECT_EQ(row(running), job_row(TranscriptPhase::Running, std::nullopt, true, true));
  engine->release();
  ASSERT_TRUE(wait_idle());
}

TEST_F(Runner, ANormalExitLeavesARunningJobToBeQueuedAgain) {
  // What a close during a job leaves: its row running, without a mark.
  const std::string a = record("a.ogg", 1.0);
  // Without a reason the row counts as an orderly exit, so resuming runs the job rather than
  // failing it.
  put_row(a, job_row(TranscriptPhase::Running));
  runner::resume_vault_jobs(app(), "v1");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(engine->requests.size(), 1u);
  EXPECT_EQ(row(a), job_row(TranscriptPhase::NoSpeech));
}

TEST_F(Runner, ShuttingDownStopsTheEngineJoinsTheWorkerAndLeavesTheRows) {
  const std::string a = record("a.ogg", 1.0);
  const std::string b = record("b.ogg", 1.0);
  engine->hold = true;
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, false)));
  ASSERT_TRUE(enqueue(b, runner::pending_row(true, false)));
  // One job inside the engine and one behind it: shutting down has to deal with both.
  ASSERT_TRUE(engine->wait_holding(0));

  // As the application's end does: the exit event, then the shut-down,
  // which returns once the worker has ended.
  runner::clear_resumption_mark(app());
  runner::shut_down(app());
  // Stopping the engine is what ends the held call; without that the worker could not be joined.
  EXPECT_TRUE(engine->stopped);
  {
    auto held = runner->lock();
    EXPECT_FALSE(runner->inner().worker_running);
    EXPECT_FALSE(runner->inner().running);
    EXPECT_TRUE(runner->inner().workers.empty());
  }
  // The cut-off job is resumed at the next activation, the queued one
  // waits for it; nothing was written beside the recording.
  EXPECT_EQ(row(a), job_row(TranscriptPhase::Running));
  EXPECT_EQ(row(b), job_row(TranscriptPhase::Pending));
  EXPECT_FALSE(stdfs::exists(vault() / "assets/a.vtt"));

  // No worker starts any more.
  const std::string c = record("c.ogg", 1.0);
  // Enqueueing still succeeds after the shut-down, so the job is accepted although nothing will
  // run it in this process.
  ASSERT_TRUE(enqueue(c, runner::pending_row(true, false)));
  {
    auto held = runner->lock();
    EXPECT_FALSE(runner->inner().worker_running);
  }
  // The engine's own lock guards its counter. The single call is the one for a; b and c did not
  // reach the engine.
  std::lock_guard g(engine->lock);
  EXPECT_EQ(engine->calls, 1u);
}

// ---------------------------------------------------------------- commands

TEST_F(Runner, StartRefusesATranscribedRecordingAndRetriesNoSpeechWithoutTheGuard) {
  const std::string a = record("a.ogg", 1.0);
  auto start = [&](std::string_view rel) {
    return call(commands(), "voice_transcribe_start", {{"vaultId", "v1"}, {"relPath", rel}});
  };
  // Just the sidecar is written, not the recording, so the refusal rests on the transcript alone.
  test::write_bytes(vault() / "assets/done.vtt", "WEBVTT\n");
  auto refused = start("assets/done.ogg");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(), "this recording already has a transcript");
  EXPECT_EQ(start("notes/x.md").message(), "invalid path: not a recording: notes/x.md");

  // Starting a recording that ended as no speech sets guard_off, since the same check would give
  // the same answer again. captured_here is carried over from the old row.
  put_row(a, job_row(TranscriptPhase::NoSpeech, std::nullopt, true));
  engine->hold = true;
  auto started = call(commands(), "voice_transcribe_start",
                      {{"vaultId", "v1"}, {"relPath", a}, {"noteRelPath", nullptr}});
  ASSERT_TRUE(started.ok) << started.message();
  EXPECT_TRUE(started.value.is_null());
  ASSERT_TRUE(engine->wait_holding(0));
  EXPECT_EQ(row(a), job_row(TranscriptPhase::Running, std::nullopt, true, true));
  // Running already: nothing changes.
  taken();
  // A repeated start is a success for the caller, not an error, but it changes no row and sends no
  // notice.
  EXPECT_TRUE(start(a).ok);
  EXPECT_TRUE(taken().empty());
  engine->release();
  ASSERT_TRUE(wait_idle());

  // A recording without a row was not made here, as far as anyone knows.
  const std::string b = record("b.ogg", 1.0);
  // The release above let the engine run freely; it must hold again for the second call, number 1,
  // to be seen while running.
  engine->hold_again();
  ASSERT_TRUE(start(b).ok);
  ASSERT_TRUE(engine->wait_holding(1));
  EXPECT_EQ(row(b), job_row(TranscriptPhase::Running, std::nullopt, false));
  engine->release();
  ASSERT_TRUE(wait_idle());

  // b has just been started through this same call, so the refusal comes from the switch.
  configure("\n[modules]\nvoice = false\n");
  EXPECT_EQ(start(b).message(), "Voice is turned off");
}

TEST_F(Runner, CancelRemovesAQueuedJobAbandonsLiveAndIgnoresTheUnknown) {
  auto cancel = [&](std::string_view id) {
    return call(commands(), "voice_transcribe_cancel", {{"operationId", id}});
  };
  // An id the runner does not know is answered with success, so a cancel that comes after its job
  // has ended raises no error.
  auto unknown = cancel("transcribe-99");
  ASSERT_TRUE(unknown.ok);
  EXPECT_TRUE(unknown.value.is_null());

  const std::string a = record("a.ogg", 1.0);
  const std::string b = record("b.ogg", 1.0);
  engine->hold = true;
  ASSERT_TRUE(enqueue(a, runner::pending_row(true, false)));
  ASSERT_TRUE(engine->wait_holding(0));
  ASSERT_TRUE(enqueue(b, runner::pending_row(true, false)));
  // The id has to be read while the job is queued, as the lookup finds nothing after the cancel.
  const auto queued = runner::runner_operation_id(*runner, "v1", b);
  taken();
  ASSERT_TRUE(cancel(*queued).ok);
  EXPECT_EQ(row(b), std::nullopt);
  auto seen = taken();
  // Removing the queued job sends one notice, for b; the running job a is not disturbed.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, b);
  EXPECT_EQ(runner::runner_operation_id(*runner, "v1", b), std::nullopt);
  engine->release();
  ASSERT_TRUE(wait_idle());

  // A "listen-" id gives the live transcription up; nothing else.
  std::vector<live::LiveMessage::Kind> sent;
  auto handoff = std::make_shared<live::LiveHandoff>([&](live::LiveMessage m) {
    sent.push_back(m.kind);
    return true;
  });
  runner::LiveJob job;
  job.vault_id = "v1";
  job.path = "assets/live.ogg";
  job.handoff = handoff;
  auto generation = runner::begin_live_job(*runner, job);
  ASSERT_TRUE(generation);
  ASSERT_TRUE(cancel("listen-" + std::to_string(*generation)).ok);
  EXPECT_TRUE(handoff->abandoned.load());
  // The outcome has two layers: the outer one says that it has been decided, the inner one holds a
  // reason. Here it is decided without a reason.
  ASSERT_TRUE(handoff->outcome);
  EXPECT_EQ(*handoff->outcome, std::nullopt);
  EXPECT_EQ(sent, std::vector<live::LiveMessage::Kind>{live::LiveMessage::Kind::Abandon});
  // A later outcome does not replace the first.
  live::abandon_live(*handoff, VoiceReasonSpec::no_engine());
  EXPECT_EQ(*handoff->outcome, std::nullopt);
  // The cancel does not free the live slot: waking the worker with the same generation still finds
  // the job there.
  EXPECT_TRUE(runner::wake_worker(app(), *generation));
}

// ---------------------------------------------------------------- drafts

TEST(DraftPacing, ASecondUpdateWithinTheIntervalIsEmittedAtItsEnd) {
  platform::shell::App app{{"nolvi", "0.65.0"}};
  // The held notice is sent from another thread, so the listener and the checks share the list
  // under this lock.
  std::mutex lock;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> emitted;
  app.events().listen(std::string(kTranscriptEvent), [&](const Json&) {
    // Read inside the listener, which runs on the emitting thread, so the name shows who sent the
    // notice.
    const std::string name = base::diagnostics::current_thread_name().value_or("");
    std::lock_guard g(lock);
    emitted.emplace_back(std::chrono::steady_clock::now(), name);
  });
  // The first update goes out at once, the one at 100 ms is held back, and the third joins it. By
  // about 700 ms exactly two notices must have been sent, the second no sooner than 250 ms after
  // the start.
  auto pacer = std::make_shared<draft::Pacer>(draft::kVolatileInterval);
  const auto start = std::chrono::steady_clock::now();
  draft::emit_paced(app, pacer, "v1", "assets/a.ogg");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  draft::emit_paced(app, pacer, "v1", "assets/a.ogg");
  draft::emit_paced(app, pacer, "v1", "assets/a.ogg");  // covered by the held one
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::lock_guard g(lock);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_LT(emitted[0].first - start, std::chrono::milliseconds(100));
  EXPECT_GE(emitted[1].first - start, std::chrono::milliseconds(250));
  EXPECT_EQ(emitted[1].second, "voice-draft-emit");
}

TEST(DraftIntake, AnnotationsStayOutUnlessTheGuardIsOff) {
  draft::Draft d;
  const std::vector<TranscriptSegment> music = {segment("[Music]", 0, 100),
                                                segment("   ", 100, 200)};
  // The return value tells whether the draft took anything in; with the guard on, both the
  // annotation and the blank text are turned away.
  EXPECT_FALSE(draft::append_heard(d, music, "en", true, false));
  EXPECT_TRUE(d.segments.empty());
  EXPECT_TRUE(draft::append_heard(d, music, "en", true, true));
  // Even without the guard the blank segment stays out, so one of the two is kept.
  EXPECT_EQ(d.segments.size(), 1u);
  const std::vector<TranscriptSegment> more = {segment("It works", 200, 900),
                                               segment("comma", 900, 1'000)};
  EXPECT_TRUE(draft::append_heard(d, more, "en", true, false));
  // The spoken "comma" becomes a sign joined to the text before it, across the segment border. The
  // last line is compared because the draft still holds the annotation from the step before.
  EXPECT_EQ(d.lines.back(), "It works,");
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe

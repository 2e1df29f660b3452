/*
 * Tests the activity registry and the generation counter that tells waiters about changes. A task
 * starts live and moves to the log when it is finished or its handle is dropped; a message goes
 * straight to the log. The registry tests move a clock of their own, so visibility, staleness and
 * pacing are checked to the millisecond without sleeping, and they count the notifier's calls. The
 * last tests pin the JSON of single lines and labels. The generation tests use counters shared by
 * the whole process and so compare with a value read first.
 */
#include "client/features/activity/activity.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "client/base/log_capture.hpp"

namespace nolvi::features::activity {
namespace {

using namespace std::chrono_literals;

TEST(ActivityGeneration, EveryBumpCountsOnceAndWakesEveryWaiter) {
  // The counters may already have moved in earlier tests, so the sums are relative: 8 threads with
  // 100 bumps each add 800 to both. A bump from elsewhere during the test would break the
  // equality.
  const std::uint64_t start = generation();
  const std::uint64_t changes = change_count();
  std::vector<std::uint64_t> woke(4, start);
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < woke.size(); ++i) {
    // Each thread writes its own element of a vector that is never resized, so no lock is needed.
    // A waiter that starts after the bumps still returns at once, since the generation is already
    // past start.
    waiters.emplace_back([&, i] { woke[i] = wait_generation(start, 30s); });
  }
  std::vector<std::thread> bumpers;
  for (int i = 0; i < 8; ++i) {
    bumpers.emplace_back([] {
      for (int j = 0; j < 100; ++j) bump_generation();
    });
  }
  for (auto& t : bumpers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(generation(), start + 800);
  EXPECT_EQ(change_count(), changes + 800);
  for (std::uint64_t g : woke) EXPECT_GT(g, start);
}

TEST(ActivityGeneration, AWaiterWithoutNewsReturnsAtItsTimeout) {
  const std::uint64_t now = generation();
  EXPECT_EQ(wait_generation(now, 20ms), now);
  // A generation already past the one seen returns at once.
  bump_generation();
  EXPECT_EQ(wait_generation(now, 30s), now + 1);
}

TEST(ActivityGeneration, EmitChangedBumpsAndEmitsNull) {
  platform::shell::App app({"nolvi", "0"});
  std::vector<Json> seen;
  app.events().listen("activity://changed", [&](const Json& p) { seen.push_back(p); });
  const std::uint64_t g = generation();
  emit_changed(app);
  EXPECT_GT(generation(), g);
  // The listener has run by the time emit_changed returns, since nothing here waits for it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].is_null());
}

// A registry of its own on a clock the test moves.
class RegistryTest : public ::testing::Test {
 protected:
  // Declared before registry, whose clock reads it through this. Starting an hour past the epoch
  // leaves room for a test to move it back.
  Instant now = Instant{} + 1h;
  Registry registry{[this] { return now; }};
  int notified = 0;
  Notifier count() {
    return [this] { ++notified; };
  }
  ActivityHandle task(bool determinate = true) {
    return registry.start_task(ActivitySource::Export, label::Exporting{"a.md"}, determinate,
                               count());
  }
  void message() {
    registry.begin(ActivitySource::Paste, label::Paste{MetadataRemoved{}}, count());
  }
  Json snapshot() { return snapshot_json(registry.snapshot()); }
};

// The task is seq 2 but finishes after message 3, so it becomes the last log entry. The three
// starts notify once each.
TEST_F(RegistryTest, TasksAndMessagesShareOneSequenceFromOne) {
  message();
  auto a = task();
  message();
  EXPECT_EQ(registry.log_entries().front().seq, 1u);
  EXPECT_EQ(a.seq(), 2u);
  EXPECT_EQ(registry.log_entries().back().seq, 3u);
  EXPECT_EQ(notified, 3);
  finish(a, Outcome::Done);
  EXPECT_EQ(registry.log_entries().back().seq, 2u);  // the log is in end order
}

// The running task is seq 1, the messages are 2 to 201 and the last task is 202. The messages fill
// the log, so the end of 202 pushes out seq 2 and leaves 3 in front. The running task is not in
// the log and can't be pushed out.
TEST_F(RegistryTest, TheLogKeepsTheLatest200AndNeverDropsARunningTask) {
  auto running = task();
  for (int i = 0; i < 200; ++i) message();
  auto last = task();
  finish(last, Outcome::Cancelled);  // the 201st ended entry
  const auto log = registry.log_entries();
  ASSERT_EQ(log.size(), kLogCapacity);
  EXPECT_EQ(log.front().seq, 3u);  // the first message (seq 2) is gone
  EXPECT_EQ(log.back().seq, last.seq());
  ASSERT_EQ(registry.live_entries().size(), 1u);
  EXPECT_EQ(registry.live_entries().front().seq, running.seq());
}

TEST_F(RegistryTest, ADroppedHandleEndsFailedAndUnexpected) {
  log::CaptureLog logs;
  std::uint32_t seq = 0;
  {
    // Both handles go at the closing brace, but the second notification is the single end made by
    // moved; the first was the start. The seq is copied out because no handle is left to ask
    // afterwards.
    auto t = task();
    seq = t.seq();
    ActivityHandle moved = std::move(t);  // the moved-from handle ends nothing
    EXPECT_EQ(notified, 1);
  }
  EXPECT_EQ(notified, 2);
  const auto log = registry.log_entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].seq, seq);
  EXPECT_EQ(log[0].outcome, Outcome::Failed);
  EXPECT_TRUE(log[0].unexpected);
  EXPECT_EQ(log[0].reason.kind, EndReason::Kind::EndedUnexpectedly);
  const auto warned = logs.with_message("background activity failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("seq"), std::to_string(seq));
  EXPECT_EQ(warned[0].field("unexpected"), "true");
  EXPECT_EQ(warned[0].field("reason"), "ended unexpectedly");
}

// The entry keeps the error as its spec, while the warning carries the message text. A failure
// reported with an error is not unexpected, unlike a dropped handle.
TEST_F(RegistryTest, OnlyTheFirstFinishCounts) {
  log::CaptureLog logs;
  {
    auto t = task();
    fail_with_error(t, CommandError::config("broken"));
    finish(t, Outcome::Done);
    fail_ended_unexpectedly(t);
    EXPECT_TRUE(t.finished());
  }                        // and the drop changes nothing either
  EXPECT_EQ(notified, 2);  // the start and the first finish
  const auto log = registry.log_entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].outcome, Outcome::Failed);
  EXPECT_FALSE(log[0].unexpected);
  EXPECT_EQ(log[0].reason.kind, EndReason::Kind::Error);
  EXPECT_EQ(log[0].reason.error, CommandError::config("broken").spec());
  const auto warned = logs.with_message("background activity failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("reason"), "config error: broken");
  EXPECT_EQ(warned[0].field("unexpected"), "false");
}

// Between 0 and complete, progress is announced when at least 100 ms have passed since the last
// announcement. The first three reports come 10 to 30 ms after the start and stay quiet. The two
// announced at once, at 30 ms, restart the interval: 99 ms later is too early although 129 ms have
// passed since the start, and one more millisecond is enough. Each report is stored whether
// announced or not.
TEST_F(RegistryTest, ProgressIsStoredEveryTimeAndAnnouncedAtItsPace) {
  auto t = task();
  notified = 0;
  for (std::uint32_t done : {1u, 2u, 3u}) {
    now += 10ms;
    set_progress(t, done, 10);
    EXPECT_EQ(registry.live_entries().front().progress, (Progress{done, 10}));
  }
  EXPECT_EQ(notified, 0);
  set_progress(t, 10, 10);  // complete: at once
  EXPECT_EQ(notified, 1);
  set_progress(t, 0, 10);  // nothing done: at once
  EXPECT_EQ(notified, 2);
  now += 99ms;
  set_progress(t, 4, 10);
  EXPECT_EQ(notified, 2);
  now += 1ms;
  set_progress(t, 5, 10);
  EXPECT_EQ(notified, 3);
  now -= 1s;  // a clock behind the last announcement says no
  set_progress(t, 6, 10);
  EXPECT_EQ(notified, 3);
  EXPECT_EQ(registry.live_entries().front().progress, (Progress{6, 10}));
}

// clear_cancellable gives false on a running task with no token and nullopt once the task has
// ended. Finishing drops the token op-1 but keeps the detail. The count of 3 is the label, the
// kind and the finish; the late calls add nothing.
TEST_F(RegistryTest, DetailTokenLabelAndKindChangeOnlyARunningTask) {
  auto t = task(false);
  notified = 0;
  set_detail(t, "step 1");
  EXPECT_EQ(clear_cancellable(t), false);
  set_cancellable(t, "op-1");
  EXPECT_EQ(notified, 0);  // neither announces
  set_label(t, label::Transcribing{"b"});
  set_determinate(t);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(registry.live_entries().front().label, ActivityLabel(label::Transcribing{"b"}));
  EXPECT_TRUE(registry.live_entries().front().kind.determinate);
  finish(t, Outcome::Done);
  set_detail(t, "late");
  set_label(t, label::Listening{"c"});
  EXPECT_EQ(clear_cancellable(t), std::nullopt);
  const ActivityEntry ended = registry.log_entries().back();
  EXPECT_EQ(ended.detail, "step 1");
  EXPECT_EQ(ended.cancellable, std::nullopt);
  EXPECT_EQ(ended.label, ActivityLabel(label::Transcribing{"b"}));
  EXPECT_EQ(notified, 3);
}

// The second begin would hang if the lock were still held after the throw. Its seq of 1 shows that
// the failed call used up no number.
TEST_F(RegistryTest, TheLockKeepsServingAfterAHolderThrew) {
  bool fail = true;
  Registry flaky([&] {
    if (fail) throw std::runtime_error("clock");
    return now;
  });
  // The clock throws under the lock, before the entry takes its seq.
  EXPECT_THROW(flaky.begin(ActivitySource::Capture, label::Capture{1, 0}, {}), std::runtime_error);
  fail = false;
  flaky.begin(ActivitySource::Capture, label::Capture{1, 0}, {});
  EXPECT_EQ(flaky.log_entries().size(), 1u);
  EXPECT_EQ(flaky.log_entries().front().seq, 1u);
  EXPECT_EQ(snapshot_json(flaky.snapshot())["log"].size(), 1u);
}

TEST_F(RegistryTest, AnEmptyRegistrysSnapshot) {
  EXPECT_EQ(snapshot().dump(),
            R"({"head":null,"live":[],"log":[],"unseenErrors":0,"stripVisible":false,)"
            R"("badgeSpec":null,"nextChangeInMs":null})");
}

// A task shows once it has run 1000 ms, so at 400 ms it has 600 to go and there is no head yet. A
// total of 0 keeps the plain running line, though the progress itself is still given.
TEST_F(RegistryTest, ARunningTaskShowsAfterASecondAndGoesStaleAfterAMinute) {
  auto t = task();
  now += 400ms;
  Json s = snapshot();
  EXPECT_EQ(s["live"][0]["visible"], false);
  EXPECT_EQ(s["live"][0]["showInMs"], 600);
  EXPECT_EQ(s["nextChangeInMs"], 600);
  EXPECT_TRUE(s["head"].is_null());
  now += 600ms;
  s = snapshot();
  EXPECT_EQ(s["live"][0]["visible"], true);
  EXPECT_TRUE(s["live"][0]["showInMs"].is_null());
  EXPECT_EQ(s["head"], s["live"][0]);
  EXPECT_TRUE(s["nextChangeInMs"].is_null());
  set_progress(t, 0, 0);
  s = snapshot();
  EXPECT_EQ(s["live"][0]["lineSpec"].dump(),
            R"({"kind":"running","label":{"kind":"exporting","name":"a.md"}})");
  EXPECT_EQ(s["live"][0]["progress"].dump(), R"({"done":0,"total":0})");
  set_progress(t, 2, 5);
  EXPECT_EQ(snapshot()["live"][0]["lineSpec"].dump(),
            R"({"kind":"progress","label":{"kind":"exporting","name":"a.md"},"done":2,"total":5})");
  // The times are set from the start, not added up. The last progress came one second after it, so
  // 59,999 ms is under a minute by either count, 61,000 is at least one, and 125,000 gives two
  // whole minutes.
  for (auto [at, minutes] :
       {std::pair{59'999ms, Json()}, std::pair{61'000ms, Json(1)}, std::pair{125'000ms, Json(2)}}) {
    now = registry.live_entries().front().started_at + at;
    s = snapshot();
    EXPECT_EQ(s["live"][0]["stale"], !minutes.is_null());
    EXPECT_EQ(s["live"][0]["staleMinutes"], minutes);
  }
}

// Having ended after 500 ms, quick never becomes visible, though its 4000 ms still count down.
// slow ran exactly the second it needs: one second after its end 3000 ms remain and it leads over
// the running task, and at four seconds it gives way to other.
TEST_F(RegistryTest, AShortTaskIsNeverShownAndAShownOneStaysFourSeconds) {
  auto quick = task();
  now += 500ms;
  finish(quick, Outcome::Done);
  Json s = snapshot();
  ASSERT_EQ(s["log"].size(), 1u);
  EXPECT_EQ(s["log"][0]["visible"], false);
  EXPECT_EQ(s["log"][0]["outcome"], "ok");
  EXPECT_EQ(s["log"][0]["lineSpec"]["kind"], "done");
  EXPECT_EQ(s["log"][0]["hideInMs"], 4000);
  EXPECT_TRUE(s["head"].is_null());

  auto slow = task();
  auto other = task();
  now += 1s;
  finish(slow, Outcome::Cancelled);
  now += 1s;
  s = snapshot();
  // Visible and ended: the head, though another task runs and shows.
  EXPECT_EQ(s["head"]["seq"], slow.seq());
  EXPECT_EQ(s["head"]["lineSpec"]["kind"], "cancelled");
  EXPECT_EQ(s["head"]["hideInMs"], 3000);
  EXPECT_EQ(s["live"][0]["seq"], other.seq());
  EXPECT_EQ(s["live"][0]["visible"], true);
  now += 3s;
  s = snapshot();
  EXPECT_EQ(s["head"]["seq"], other.seq());  // the running one now
  EXPECT_TRUE(s["log"][0]["hideInMs"].is_null());
}

// The head goes by end time and then by seq, so b with seq 2 wins; the log goes by the order of
// the finishes, so a comes first.
TEST_F(RegistryTest, ATieOfEndsGoesToTheLargerSeq) {
  auto a = task();
  auto b = task();
  now += 2s;
  finish(b, Outcome::Done);
  finish(a, Outcome::Done);  // the same millisecond, ended later, smaller seq
  const Json s = snapshot();
  EXPECT_EQ(s["head"]["seq"], b.seq());
  EXPECT_EQ(s["log"][0]["seq"], a.seq());  // newest end first
}

// The dropped task is seq 1, the failed one 2 and the message 3, and the snapshot's log runs from
// newest to oldest. After 10 s the unseen error alone keeps the strip visible. mark_seen returns
// true only when it raises the mark, and it removes nothing from the log.
TEST_F(RegistryTest, AnUnexpectedEndStaysUnseenUntilMarkedSeen) {
  { auto dropped = task(); }
  auto failed = task();
  fail_with_error(failed, CommandError::transfer_cancelled());
  message();
  now += 10s;  // nothing visible any more
  Json s = snapshot();
  EXPECT_TRUE(s["head"].is_null());
  EXPECT_EQ(s["unseenErrors"], 1);
  EXPECT_EQ(s["stripVisible"], true);
  EXPECT_EQ(s["badgeSpec"].dump(), R"({"kind":"failed","label":{"kind":"exporting","name":"a.md"},)"
                                   R"("reason":{"kind":"ended_unexpectedly"}})");
  EXPECT_EQ(s["log"][1]["unseen"], false);  // fail_with_error: never unseen
  EXPECT_EQ(s["log"][1]["lineSpec"]["reason"]["kind"], "error");
  EXPECT_EQ(s["log"][1]["lineSpec"]["reason"]["error"]["kind"], "TransferCancelled");
  EXPECT_EQ(s["log"][1]["outcome"], "error");
  EXPECT_EQ(s["log"][0]["lineSpec"].dump(),
            R"({"kind":"message","label":{"kind":"paste","notice":{"kind":"metadata_removed"}}})");
  EXPECT_FALSE(registry.mark_seen(0));  // not above the mark
  EXPECT_EQ(snapshot()["unseenErrors"], 1);
  EXPECT_TRUE(registry.mark_seen(1));  // the dropped task's seq
  EXPECT_FALSE(registry.mark_seen(1));
  s = snapshot();
  EXPECT_EQ(s["unseenErrors"], 0);
  EXPECT_TRUE(s["badgeSpec"].is_null());
  EXPECT_EQ(s["stripVisible"], false);
  EXPECT_EQ(s["log"].size(), 3u);
}

// The start lies 5 ms after the clock reading, so the running time counts as 0 and the wait is
// 1000 ms, not 1005. The end, at 4 ms after the reading and before the start, likewise gives a run
// of 0, too short to be shown, with the full 4000 ms left.
TEST(ActivityView, DifferencesBelowZeroCountAsZero) {
  // A task that started after the snapshot's clock reading.
  const Instant at = Instant{} + 1h;
  ActivityEntry entry;
  entry.label = label::SyncingAssets{};
  entry.started_at = at + 5ms;
  entry.kind = ActivityKind::task_of(true);
  const ActivityLine running = entry_view(entry, false, at, 0);
  EXPECT_EQ(running.show_in_ms, 1000u);
  entry.ended_at = entry.started_at - 1ms;  // an end before the start
  const ActivityLine ended = entry_view(entry, true, at, 0);
  EXPECT_EQ(ended.hide_in_ms, 4000u);
  EXPECT_FALSE(ended.visible);
}

// The dumped text is compared whole, so key order counts, and values that don't apply must appear
// as null instead of being left out.
TEST(ActivityView, AnEntryLineHasItsKeysInOrder) {
  ActivityEntry entry;
  entry.label = label::DownloadingModel{"base", std::nullopt};
  entry.source = ActivitySource::Model;
  entry.kind = ActivityKind::task_of(true);
  entry.detail = "mirror";
  entry.cancellable = "dl-1";
  entry.progress = Progress{1, 4};
  EXPECT_EQ(line_json(entry_view(entry, false, entry.started_at + 2s, 0)).dump(),
            R"({"seq":0,"source":"model","kind":{"kind":"task","determinate":true},)"
            R"("lineSpec":{"kind":"progress","label":{"kind":"downloading_model","name":"base",)"
            R"("bytes":null},"done":1,"total":4},"detail":"mirror","staleMinutes":null,)"
            R"("progress":{"done":1,"total":4},"cancellable":"dl-1","outcome":null,)"
            R"("visible":true,"stale":false,"showInMs":null,"hideInMs":null,"unseen":false})");
}

// An optional number that isn't set is written as null, as for Converted; DownloadingModel has its
// bytes set here and null in the test above.
TEST(ActivityLabels, EachKindWritesItsFieldsInOrder) {
  const std::vector<std::pair<ActivityLabel, std::string>> cases = {
      {label::Syncing{"Notes"}, R"({"kind":"syncing","vault":"Notes"})"},
      {label::SyncingAssets{}, R"({"kind":"syncing_assets"})"},
      {label::Exporting{"a"}, R"({"kind":"exporting","name":"a"})"},
      {label::ExportingVault{}, R"({"kind":"exporting_vault"})"},
      {label::Importing{"b"}, R"({"kind":"importing","name":"b"})"},
      {label::ImportingVault{}, R"({"kind":"importing_vault"})"},
      {label::FilesNotImported{3}, R"({"kind":"files_not_imported","count":3})"},
      {label::UnsavedChangesFound{"a.md"}, R"({"kind":"unsaved_changes_found","note":"a.md"})"},
      {label::Paste{MetadataKept{KeptCause::UnreadableWebp}},
       R"({"kind":"paste","notice":{"kind":"metadata_kept","cause":"unreadable_webp"}})"},
      {label::Paste{Resized{4, 3, 2, 1, 10}},
       R"({"kind":"paste","notice":{"kind":"resized","from_width":4,"from_height":3,)"
       R"("to_width":2,"to_height":1,"saved_bytes":10}})"},
      {label::Paste{Converted{}},
       R"({"kind":"paste","notice":{"kind":"converted","saved_bytes":null}})"},
      {label::Capture{2, 1}, R"({"kind":"capture","filed":2,"skipped":1})"},
      {label::Transcribing{"r"}, R"({"kind":"transcribing","name":"r"})"},
      {label::Listening{"r"}, R"({"kind":"listening","name":"r"})"},
      {label::DownloadingModel{"m", 7}, R"({"kind":"downloading_model","name":"m","bytes":7})"},
      {label::DownloadingDetector{9}, R"({"kind":"downloading_detector","bytes":9})"},
  };
  for (const auto& [l, json] : cases) EXPECT_EQ(label_json(l).dump(), json);
}

}  // namespace
}  // namespace nolvi::features::activity

/*
 * Tests an export in its two stages, the preflight and the job, and the pure functions each of
 * them uses. The preflight fixture runs preflight::prepare on files in a temporary folder and
 * records each asset read with its budget. The job fixture skips that stage: it registers a
 * snapshot under an id, then calls job::run, which takes the job, may emit a batch of render
 * requests and wait for answers, and writes the page. Nothing here answers a batch, so a wait ends
 * by its bound or by a cancel. Hooks on emit and on progress let a test act at a chosen moment of
 * a run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/features/export/html/css/css.hpp"
#include "client/features/export/html/document/document.hpp"
#include "client/features/export/job/job.hpp"
#include "client/platform/shell/task_pool.hpp"
#include "markdown/parse.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::page_export {
namespace {

namespace stdfs = std::filesystem;
using Json = platform::shell::Json;
using K = DegradationCause::Kind;

// The part of each estimate that doesn't depend on the page. It is measured from the real sheet
// and script, so editing those doesn't break the expected sums.
const std::uint64_t kFixed = css::export_style_sheet().size() + document::fold_script().size();

// A file of `size` bytes; large ones are sparse, so nothing is spent making them.
void put_sized(const stdfs::path& p, std::uint64_t size) {
  // The parent folder must exist first, because O_CREAT makes the file but not the folders above
  // it.
  stdfs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  // A fatal assertion returns from this helper alone; the calling test carries on with the failure
  // recorded.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

void put(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
  // bytes are on disk before the code under test reads them.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Casts each index of the name table to a Capability, so the enum must count from 0 in step with
// that table. The options list stays empty, which leaves fully expanded export unselected.
ExportOptions all_on() {
  ExportOptions o;
  for (std::size_t c = 0; c < kCapabilityNames.size(); ++c) {
    o.capabilities.push_back(static_cast<Capability>(c));
  }
  return o;
}

// ---- The preflight ----

class PreflightTest : public ::testing::Test {
 protected:
  // Sets up sources that succeed with empty values, so a test replaces just the one it is about.
  PreflightTest() {
    src_.root = dir_.path();
    src_.rel_path = "notes/Home.md";
    src_.collapsed_keys = [] { return Result<std::vector<std::string>>{}; };
    src_.resolve_embed = [](const std::string&, const std::optional<std::string>&) {
      return Result<derived::embeds::EmbedResolution>{};
    };
    // This is a success that holds a null pointer, not an error.
    src_.page_list = [] { return Result<std::shared_ptr<const kernel::cache_db::PageNames>>{}; };
    // Every read is counted, with the budget it was given.
    src_.read_asset = [this](const stdfs::path& root, std::string_view target,
                             std::uint64_t budget) {
      // The read is noted before it is passed on to the real reader, so reads of missing or
      // oversized files are counted as well.
      reads_.emplace_back(target, budget);
      return snapshot::read_asset(root, target, budget);
    };
  }
  // A function that returns a value can't use ASSERT, so a failure is recorded and an empty
  // Prepared comes back. Tests that expect the preflight to fail must call preflight::prepare
  // themselves.
  Prepared prepare(std::string page) {
    src_.page_bytes = std::move(page);
    auto p = preflight::prepare(src_);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : Prepared{};
  }

  test::TempDir dir_;
  preflight::Sources src_;
  std::vector<std::pair<std::string, std::uint64_t>> reads_;
};

// With no page bytes the page's share of the estimate is 0, which leaves the fixed part. The title
// still comes from the path: notes/Home.md gives Home.
TEST_F(PreflightTest, AMissingPageCostsTheSheetAndTheScript) {
  Prepared p = prepare("");
  EXPECT_EQ(p.estimate.bytes, kFixed);
  EXPECT_EQ(p.estimate.verdict, Verdict::Ok);
  EXPECT_TRUE(p.large_assets.empty());
  EXPECT_TRUE(p.snapshot.blocks.empty());
  EXPECT_EQ(p.snapshot.digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(p.snapshot.title, "Home");
  EXPECT_EQ(p.snapshot.generator, "Nolvi (beta)");
}

TEST_F(PreflightTest, AnImageEmbeddedTwiceIsReadAndCountedOnce) {
  put(dir_ / "a.png", "12345");
  const std::string page = "- ![[a.png]]\n- ![[a.png]]\n";
  Prepared p = prepare(page);
  ASSERT_EQ(reads_.size(), 1u);
  // The budget is the largest file whose base64 form fits in 50 MiB: 39,321,600 / 3 * 4 =
  // 52,428,800.
  EXPECT_EQ(reads_[0], (std::pair<std::string, std::uint64_t>{"a.png", 39'321'600}));
  // The page counts four times its size and the image counts in base64: 26 bytes of page give 104,
  // and 5 bytes of image round up to two groups of three, so 8.
  EXPECT_EQ(p.estimate.bytes, 4 * page.size() + kFixed + 8);
}

TEST_F(PreflightTest, ATranscriptOverItsBudgetIsLeftOutAndItsAudioKept) {
  put(dir_ / "assets/voice-1.ogg", "OggS");
  // One byte over 50 MiB. The page names just the audio files; each transcript is looked up beside
  // its audio under the same name with .vtt.
  put_sized(dir_ / "assets/voice-1.vtt", 52'428'801);
  put(dir_ / "assets/voice-2.ogg", "OggS");
  put(dir_ / "assets/voice-2.vtt", "WEBVTT\n");
  const std::string page = "- ![[assets/voice-1.ogg]]\n- ![[assets/voice-2.ogg]]\n";
  Prepared p = prepare(page);
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.snapshot.audio) keys.push_back(k);
  // The transcript that is too large has no entry at all, unlike an oversized image, which keeps
  // one holding its size.
  EXPECT_EQ(keys, (std::vector<std::string>{"assets/voice-1.ogg", "assets/voice-2.ogg",
                                            "assets/voice-2.vtt"}));
  EXPECT_TRUE(
      std::holds_alternative<AssetRead::Embedded>(p.snapshot.audio["assets/voice-1.ogg"].value));
  // Audio doesn't enter the estimate.
  EXPECT_EQ(p.estimate.bytes, 4 * page.size() + kFixed);
}

// The line between counted and listed is 2 MiB in encoded form. 1,572,864 bytes encode to exactly
// 2,097,152 and are counted; one byte more starts another group of four, giving 2,097,156, and is
// listed instead. The missing image is neither, though the snapshot still records it as missing.
TEST_F(PreflightTest, ImagesCountedListedOrNeither) {
  put_sized(dir_ / "fits.png", 1'572'864);
  put_sized(dir_ / "large.png", 1'572'865);
  put_sized(dir_ / "huge.png", 39'321'601);
  const std::string page = "![[fits.png]]\n![[large.png]]\n![[huge.png]]\n![[gone.png]]\n";
  Prepared p = prepare(page);
  EXPECT_EQ(p.estimate.bytes, 4 * page.size() + kFixed + 2'097'152);
  // Each entry holds path, file size and encoded size. huge.png comes first although the page
  // embeds large.png before it, so the list doesn't follow page order.
  EXPECT_EQ(p.large_assets, (std::vector<LargeAsset>{{"huge.png", 39'321'601, 52'428'804},
                                                     {"large.png", 1'572'865, 2'097'156}}));
  // The huge one is known by its size alone.
  EXPECT_EQ(p.snapshot.images["huge.png"].value,
            (decltype(AssetRead::value){AssetRead::OverBudget{39'321'601}}));
  EXPECT_TRUE(std::holds_alternative<AssetRead::Missing>(p.snapshot.images["gone.png"].value));
}

TEST_F(PreflightTest, OneSnapshotHoldsAssetBytesUpToItsBound) {
  // A small bound lets three small files reach it: a takes 600 of the 1000, which leaves 400 for b
  // and c.
  src_.asset_budget = 1000;
  put(dir_ / "a.png", std::string(600, 'a'));
  put(dir_ / "b.png", std::string(600, 'b'));
  put(dir_ / "c.png", std::string(400, 'c'));
  Prepared p = prepare("![[a.png]]\n![[b.png]]\n![[c.png]]\n");
  // b would pass the bound: it is kept by its size and listed; c still fits.
  EXPECT_EQ(reads_[1], (std::pair<std::string, std::uint64_t>{"b.png", 400}));
  EXPECT_EQ(p.snapshot.images["b.png"].value,
            (decltype(AssetRead::value){AssetRead::OverBudget{600}}));
  EXPECT_TRUE(std::holds_alternative<AssetRead::Embedded>(p.snapshot.images["c.png"].value));
  EXPECT_EQ(p.large_assets, (std::vector<LargeAsset>{{"b.png", 600, 800}}));
  // The test replaced the default bound above, so its value, 256 MiB, is checked here on its own.
  EXPECT_EQ(preflight::kSnapshotAssetBudget, 268'435'456u);
}

TEST_F(PreflightTest, AnUnreadableFoldStateWarnsAndShowsEveryBlockOpen) {
  // The capture has to be in place before prepare runs, or the warning would be missed.
  log::CaptureLog capture;
  src_.collapsed_keys = []() -> Result<std::vector<std::string>> {
    return std::unexpected(CommandError::config("store gone"));
  };
  Prepared p = prepare("- a\n");
  EXPECT_TRUE(p.snapshot.collapsed_keys.empty());
  auto warned =
      capture.with_message("the fold state was not read; the export shows every block open");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "nolvi_client_lib::features::export::snapshot");
}

// Unlike the fold state, which falls back to open blocks with a warning, an embed that can't be
// resolved stops the preflight with an error.
TEST_F(PreflightTest, AFailedEmbedResolutionFailsThePreflight) {
  src_.resolve_embed =
      [](const std::string&,
         const std::optional<std::string>&) -> Result<derived::embeds::EmbedResolution> {
    return std::unexpected(CommandError::config("db"));
  };
  src_.page_bytes = "![[Plan]]\n";
  EXPECT_FALSE(preflight::prepare(src_));
}

// Each limit belongs to the milder verdict: exactly 20 MiB is still Ok and exactly 50 MiB still
// warns. One byte more moves to the next verdict.
TEST(PreflightPureTest, VerdictsAtTheirEdges) {
  const std::pair<std::uint64_t, Verdict> cases[] = {{20'971'520, Verdict::Ok},
                                                     {20'971'521, Verdict::Warn},
                                                     {52'428'800, Verdict::Warn},
                                                     {52'428'801, Verdict::Refuse}};
  for (auto [bytes, verdict] : cases) EXPECT_EQ(preflight::verdict_of(bytes), verdict) << bytes;
}

TEST(PreflightPureTest, TitlesAndTimes) {
  // The .md ending is matched with its case, so .MD stays in the title. A backslash separates
  // folders just as a slash does.
  EXPECT_EQ(preflight::title_of("notes/Idea.MD"), "Idea.MD");
  EXPECT_EQ(preflight::title_of("notes\\Idea.md"), "Idea");
  EXPECT_EQ(preflight::title_of("a.md"), "a");
  // 65 seconds carry into the minutes, giving 03:01:05. Fields are padded to two digits and the
  // zone is written as +00:00, not Z.
  EXPECT_EQ(preflight::exported_at_text(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} +
                                        std::chrono::hours{3} + std::chrono::seconds{65}),
            "2026-01-02T03:01:05+00:00");
  auto id = preflight::new_job_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The byte source can be replaced. When it reports failure no id is made, and the caller gets an
  // Io error.
  auto failed = preflight::new_job_id([](std::uint8_t*, std::size_t) { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CommandError::Kind::Io);
}

TEST(PreflightPureTest, TheReplysKeysAndItsSixOffers) {
  Prepared p;
  p.estimate = {7, Verdict::Warn};
  p.large_assets = {{"a.png", 3, 4}};
  const Json reply = preflight::reply_json("ab", p);
  // Comparing the dumped text checks the order of the keys as well as their values. A large asset
  // is offered but not included by default, and the one option, under fold-state, starts
  // unselected.
  EXPECT_EQ(
      reply.dump(),
      R"({"job":"ab","estimate":{"bytes":7,"verdict":"warn"},"large_assets":[{"path":"a.png",)"
      R"("size_bytes":3,"encoded_bytes":4,"included_by_default":false}],"capabilities":[)"
      R"({"id":"images","enabled_by_default":true,"options":[]},)"
      R"({"id":"diagrams","enabled_by_default":true,"options":[]},)"
      R"({"id":"code","enabled_by_default":true,"options":[]},)"
      R"({"id":"math","enabled_by_default":true,"options":[]},)"
      R"({"id":"fold-state","enabled_by_default":true,"options":[{"id":"export-fully-expanded",)"
      R"("selected_by_default":false}]},)"
      R"({"id":"transclusions","enabled_by_default":true,"options":[]}]})");
}

// ---- The job's pure parts ----

TEST(ExportJobPureTest, FootnoteLabels) {
  // A label counts when it starts its line, after optional spaces, and a colon follows the
  // bracket. So [^] has no label, [^x] lacks the colon and [^y] comes after other text. An empty
  // definition and one with no space after the colon both count, and the repeated b appears once.
  EXPECT_EQ(job::footnote_labels("  [^note]: text\r\n[^]: empty\n[^x] no colon\nsee [^y]: later\n"
                                 "[^b]:\n[^a]:x\n[^b]: again"),
            (std::set<std::string>{"a", "b", "note"}));
}

TEST(ExportJobPureTest, FoldKeysCountEqualBlocks) {
  auto blocks = markdown::parse::parse_page("- same\n- same\n  - same\n").blocks;
  // A key is the depth, the number of equal blocks before it at that depth, and the text, joined
  // by 0x1f. The second "same" gets 0, 1, and the nested one starts again with 1, 0. The literals
  // are split after \x1f because a hex escape would otherwise swallow the digit that follows.
  EXPECT_EQ(job::fold_keys(blocks), (std::vector<std::string>{"0\x1f"
                                                              "0\x1fsame",
                                                              "0\x1f"
                                                              "1\x1fsame",
                                                              "1\x1f"
                                                              "0\x1fsame"}));
  ExportSnapshot snap;
  snap.blocks = blocks;
  snap.collapsed_keys = {
      "0\x1f"
      "1\x1fsame"};
  ExportOptions on = all_on();
  // The set holds block indexes, not keys: the stored key matches the second block, which is index
  // 1.
  EXPECT_EQ(job::collapsed_blocks(snap, on), (FoldSet{1}));
  ExportOptions expanded = on;
  expanded.options = {ExportOption::ExportFullyExpanded};
  EXPECT_TRUE(job::collapsed_blocks(snap, expanded).empty());
  ExportOptions off = on;
  // Leaving out the capability has the same effect as asking for full expansion: the stored keys
  // are ignored and nothing is collapsed.
  std::erase(off.capabilities, Capability::FoldState);
  EXPECT_TRUE(job::collapsed_blocks(snap, off).empty());
}

TEST(ExportJobPureTest, TheDocumentLimit) {
  EXPECT_TRUE(job::check_document_size(52'428'800));
  auto over = job::check_document_size(52'428'801);
  ASSERT_FALSE(over);
  // The size is rounded up to whole MiB, so one byte over the limit reads as 51 and the message
  // doesn't claim that 50 is over 50.
  EXPECT_EQ(over.error().message(),
            "this export was refused: it would be 51 MiB, over the 50 MiB limit");
}

// Each spec has its kind first and then just the fields that cause carries. Capabilities use their
// dashed names, while kinds and states use underscores.
TEST(ExportJobPureTest, CauseSpecsInTheReplysForm) {
  EXPECT_EQ(job::cause_spec(DegradationCause::simple(K::RendererTimeout)).dump(),
            R"({"kind":"renderer_timeout"})");
  EXPECT_EQ(job::cause_spec(DegradationCause::capability_disabled(Capability::FoldState)).dump(),
            R"({"kind":"capability_disabled","capability":"fold-state"})");
  EXPECT_EQ(job::cause_spec(DegradationCause::over_budget(8)).dump(),
            R"({"kind":"asset_over_budget","encoded_bytes":8})");
  EXPECT_EQ(
      job::cause_spec(DegradationCause::unresolved("P", TransclusionState::UnresolvedPage)).dump(),
      R"({"kind":"transclusion_unresolved","target":"P","state":"unresolved_page"})");
  EXPECT_EQ(job::cause_spec(
                DegradationCause::renderer_failed(RendererFailure::Kind::DiagramInvalid, "bad"))
                .dump(),
            R"({"kind":"renderer_failed","failure":{"kind":"diagram_invalid","message":"bad"}})");
}

// ---- The job ----

class ExportJobTest : public ::testing::Test {
 protected:
  // The wait is the real one, run on the pool, with a counter in front of it. The ten-second bound
  // is long enough for a cancel to end the wait first; the timeout test sets a shorter one.
  ExportJobTest()
      : env_{jobs_,
             awaiting_,
             activities_,
             [this] { on_change(); },
             [this](const Json& payload) -> std::expected<void, std::string> {
               // The payload is stored before the hook runs, so a hook can already find it in
               // events_.
               events_.push_back(payload);
               if (on_emit_) on_emit_(payload);
               return {};
             },
             [this](WakeReceiver r, std::chrono::milliseconds bound) {
               ++waits_;
               return artifacts::spawn_wait(pool_, std::move(r), bound);
             },
             std::chrono::milliseconds{10'000}} {}

  // Parses the page as it is registered, so the job finds blocks that match its bytes. It refuses
  // to go on if the id can't be registered.
  void prepare(const std::string& id, std::string page) {
    ExportSnapshot s;
    s.rel_path = "Home.md";
    s.title = "Home";
    s.page_bytes = std::move(page);
    s.blocks = markdown::parse::parse_page(s.page_bytes).blocks;
    ASSERT_TRUE(jobs_.register_job(id, std::move(s)));
  }
  Result<Json> run(const std::string& id) { return job::run(env_, id, dest_.string(), all_on()); }
  // The change signal carries no data, so the step reached is read from the live activities.
  // Entries without progress are passed over.
  void on_change() {
    if (!on_progress_) return;
    for (const auto& e : activities_.live_entries()) {
      if (e.progress) on_progress_(e.progress->done);
    }
  }

  test::TempDir dir_;
  // The folder a save dialog picked exists.
  stdfs::path dest_ = [this] {
    // dest_ is set by this function during construction, which needs dir_ to be declared above it.
    stdfs::create_directories(dir_ / "out");
    return dir_ / "out" / "page.html";
  }();
  ExportJobs jobs_;
  AwaitingArtifacts awaiting_;
  // Each reading a second later, so every progress step is announced.
  std::atomic<int> ticks_{0};
  activity::Registry activities_{
      [this] { return activity::Instant{} + std::chrono::seconds(++ticks_); }};
  platform::shell::TaskPool pool_{"test-wait", 2};
  std::vector<Json> events_;
  int waits_ = 0;
  std::function<void(const Json&)> on_emit_;
  std::function<void(std::uint32_t)> on_progress_;
  // Members are set up in the order they are declared, so env_ stands after the registries, the
  // pool and the hooks its setup uses.
  job::Env env_;
};

// With nothing to render, no request is emitted and no wait begins. The run still passes through
// all four progress steps and leaves one finished entry in the log.
TEST_F(ExportJobTest, APageWithoutRenderedConstructsNeitherAsksNorWaits) {
  prepare("j", "- plain\n- text\n");
  auto reply = run("j");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(waits_, 0);
  EXPECT_EQ((*reply)["host"].dump(), R"({"blocks_in":2,"rendered":2,"degraded":0,"dropped":0})");
  EXPECT_EQ((*reply)["bytes_written"], stdfs::file_size(dest_));
  auto log = activities_.log_entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].source, activity::ActivitySource::NoteExport);
  EXPECT_EQ(log[0].outcome, activity::Outcome::Done);
  EXPECT_EQ(log[0].progress, (activity::Progress{4, 4}));
  // The id is spent.
  auto again = run("j");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CommandError::Kind::ExportJobStale);
}

TEST_F(ExportJobTest, AnUnansweredBatchEndsAtTheBound) {
  env_.bound = std::chrono::milliseconds{50};
  // One code block and one formula go out together as two requests in a single event. When the
  // bound passes, both are reported as timed out, in page order, and the export still succeeds.
  prepare("j", "```python\nx = 1\n```\n\n$$\nx^2\n$$\n");
  auto reply = run("j");
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["job"], "j");
  EXPECT_EQ(events_[0]["requests"].size(), 2u);
  const Json& d = (*reply)["degradations"];
  ASSERT_EQ(d.size(), 2u);
  for (const Json& e : d) EXPECT_EQ(e["cause_spec"].dump(), R"({"kind":"renderer_timeout"})");
  EXPECT_EQ(d[0]["construct"], "code");
  EXPECT_EQ(d[1]["construct"], "math");
}

TEST_F(ExportJobTest, AFailedEmitDegradesAtOnce) {
  // When the request can't be sent, waiting for an answer is pointless, so the cause is
  // renderer_unavailable, not renderer_timeout.
  env_.emit = [](const Json&) -> std::expected<void, std::string> { return std::unexpected("x"); };
  prepare("j", "```python\nx = 1\n```\n");
  auto reply = run("j");
  ASSERT_TRUE(reply);
  EXPECT_EQ(waits_, 0);
  EXPECT_EQ((*reply)["degradations"][0]["cause_spec"].dump(), R"({"kind":"renderer_unavailable"})");
}

// The two errors differ: an id that was not registered is stale, while a cancelled one says so.
// Both come before the activity begins, so neither the log nor the live list gets an entry.
TEST_F(ExportJobTest, StaleAndCancelledIdsBeginNoActivity) {
  EXPECT_EQ(run("never").error().kind(), CommandError::Kind::ExportJobStale);
  prepare("j", "- a\n");
  ASSERT_TRUE(registry::cancel(jobs_, awaiting_, "j"));
  auto r = run("j");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the transfer was cancelled. Nothing was written");
  EXPECT_TRUE(activities_.log_entries().empty());
  EXPECT_TRUE(activities_.live_entries().empty());
  EXPECT_FALSE(stdfs::exists(dest_));
}

TEST_F(ExportJobTest, ACancelDuringTheWaitEndsItWithNothingWritten) {
  prepare("j", "```python\nx = 1\n```\n");
  // Declared in the test body so that it joins when the body ends, before the fixture members its
  // thread uses are destroyed.
  std::jthread canceller;
  on_emit_ = [&](const Json&) {
    canceller = std::jthread([this] {
      // The hook runs before the wait starts, so the cancel comes from another thread after a
      // pause that gives the job time to reach the wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)registry::cancel(jobs_, awaiting_, "j");
    });
  };
  auto r = run("j");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommandError::Kind::TransferCancelled);
  auto log = activities_.log_entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].outcome, activity::Outcome::Cancelled);
  // The whole folder is checked, not just the destination, so a leftover temporary file would fail
  // the test too.
  EXPECT_TRUE(stdfs::is_empty(dest_.parent_path()));
  // A cancelled run must clear its id from both tables, the one for waiting batches and the one
  // for jobs.
  EXPECT_FALSE((**awaiting_.lock()).contains("j"));
  EXPECT_FALSE((**jobs_.lock()).jobs.contains("j"));
}

TEST_F(ExportJobTest, ACancelOnceCommittedChangesNothing) {
  prepare("j", "- a\n");
  bool cancelled = false;
  int at_three = 0;
  std::optional<std::string> token;
  // The second announcement at 3 of 4 is the cancel button going away,
  // after the commit.
  on_progress_ = [&](std::uint32_t done) {
    // The token is read while the activity can still be cancelled. It is the job's own id, the
    // value registry::cancel takes.
    if (done == 1) token = activities_.live_entries()[0].cancellable;
    // Step 3 is announced twice, and the first time comes before the commit, so the counter holds
    // the cancel back until the second.
    if (done == 3 && ++at_three == 2) {
      cancelled = true;
      (void)registry::cancel(jobs_, awaiting_, "j");
    }
  };
  auto r = run("j");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(token, "j");
  EXPECT_TRUE(stdfs::exists(dest_));
  EXPECT_EQ(activities_.log_entries()[0].cancellable, std::nullopt);
}

// The destination is checked before the id is spent, so a refused path leaves the job ready for
// another try. The loop runs the same id twice, and the last run succeeds with it.
TEST_F(ExportJobTest, DestinationsRefusedBeforeTheJobIsTaken) {
  prepare("j", "- a\n");
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/page.html",
       "invalid path: not a file path or file URL: https://example.com/page.html"},
      {"page.html", "DestinationRefused"},
  };
  for (const auto& [dest, error] : cases) {
    auto r = job::run(env_, "j", dest, all_on());
    ASSERT_FALSE(r) << dest;
    // The expected text may be either the message or the variant name, so each case can check
    // whichever identifies its error.
    EXPECT_TRUE(r.error().message() == error || r.error().variant_name() == error)
        << dest << ": " << r.error().message();
  }
  // Still untaken: a file URL of a local path takes it and writes there.
  auto r = job::run(env_, "j", "file://" + dest_.string(), all_on());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(stdfs::exists(dest_));
}

// Two prepared jobs are held at a time. Registering c pushes out a, the oldest, whose id then
// counts as stale, while b can still run.
TEST_F(ExportJobTest, AThirdPreflightEvictsTheFirst) {
  prepare("a", "- a\n");
  prepare("b", "- b\n");
  prepare("c", "- c\n");
  EXPECT_EQ(run("a").error().kind(), CommandError::Kind::ExportJobStale);
  EXPECT_TRUE(run("b"));
}

}  // namespace
}  // namespace nolvi::features::page_export

/*
 * Runs the watcher's batch handling against a real folder with real cache and history stores, and
 * checks what a batch leaves behind: revisions, index rows, the observed-files map, degraded
 * episodes and the events sent to the front end. Where a change matters, the disk is changed first
 * and hand-built events are delivered after, since the handler judges by the disk as well as by
 * the event. Tests that follow pages over time call activate first, which sets the map and the
 * generation to compare with. The last group calls the presence-and-identity pass directly and
 * reads the change list it extends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/base/path_text.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/recovery/recovery.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/active_vault.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/fake_sink.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/sql_rows.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::watch {
namespace {

namespace stdfs = std::filesystem;
using platform::shell::Json;
using platform::watcher::Change;
using platform::watcher::Event;
using platform::watcher::EventKind;
using platform::watcher::RenameMode;
using platform::watcher::Target;

constexpr std::string_view kVault = "v1";
constexpr std::string_view kRevisions =
    "SELECT r.path, r.revision_kind FROM history_records r WHERE r.kind = 'revision' "
    "ORDER BY r.seq";
// The first column is the live path and the second the retired one, with '-' for null: "b.md|-" is
// a page still in place, "-|a.md" one that was retired.
constexpr std::string_view kPages =
    "SELECT coalesce(path, '-'), coalesce(retired_path, '-') FROM history_pages "
    "ORDER BY coalesce(path, retired_path)";

void write_file(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  // Truncating an existing file keeps its inode, so a rewrite by this helper changes the content
  // but not the identity held in the observed-files map.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A vault folder over real cache and history stores in a temporary data
// root, the watcher's state with the vault's observed-files map at
// generation 1, and the events sent to the front end.
struct VaultBatch : ::testing::Test {
  void SetUp() override {
    stdfs::create_directories(root);
    ASSERT_TRUE(app.states().manage(state));
    ASSERT_TRUE(app.states().manage(std::make_shared<kernel::fs::FileWriteLock>()));
    ASSERT_TRUE(app.states().manage(cache));
    ASSERT_TRUE(app.states().manage(history));
    app.events().add_sink(sink);
  }
  // An episode's monitor holds the application: ended (an emptied slot
  // stops it without a re-arm) before the application goes.
  void TearDown() override {
    state->episode.lock()->reset();
    state->join_monitors();
  }

  // The index and the observed-files map as the vault's activation leaves
  // them.
  void activate() {
    // The files a test wants known must be on disk before this call: both the index and the map
    // are filled from what is there now. Pages written later are new to them.
    ASSERT_TRUE(derived::reconcile_vault(*cache, std::string(kVault), root).has_value());
    ObservedFiles map(std::string(kVault), 1);
    for (auto& [path, id] : observed::scan_files(root, root)) map.insert(std::move(path), id);
    *state->observed.lock() = std::move(map);
    // The map and the state both carry generation 1, the number deliver passes unless told
    // otherwise; the pass adds nothing when the numbers differ.
    state->generation = 1;
  }

  void deliver(std::vector<Event> events, std::uint64_t generation = 1) {
    batch::handle_batch(app, generation, std::string(kVault), root, config, std::nullopt,
                        std::move(events));
  }
  Event created(std::string_view rel) const {
    return {EventKind::create(Target::File), {root / rel}};
  }
  Event renamed(std::string_view from, std::string_view to) const {
    return {EventKind::rename(RenameMode::Both), {root / from, root / to}};
  }

  // The scopes of the "vault://changed" events sent so far, taken.
  std::vector<Json> scopes() {
    // Taking empties the sink of all events, other kinds included, so the next call sees only what
    // came after this one. Some tests call it without using the result, to discard the events of
    // their setup.
    std::vector<Json> out;
    std::lock_guard lock(sink->mutex);
    for (const std::string& line : std::exchange(sink->events, {})) {
      Json event = Json::parse(line);
      if (event["event"] == "vault://changed") {
        EXPECT_EQ(event["payload"]["vault_id"], kVault);
        out.push_back(event["payload"]["scope"]);
      }
    }
    return out;
  }

  std::string history_rows(std::string_view sql) {
    // Opened only if it exists, so that looking never creates the store; the text returned on
    // failure lets a test tell a missing store from one without rows.
    auto conn =
        sqlstore::Connection::open(data / kVault / "history.db", sqlstore::OpenMode::Existing);
    if (!conn) return "no history.db";
    return test::sql_rows(*conn, sql);
  }

  log::CaptureLog capture;
  test::TempDir dir;
  stdfs::path base = stdfs::canonical(dir.path());
  stdfs::path root = base / "vault";
  stdfs::path data = base / "data";
  stdfs::path config = base / "cfg" / "config.toml";
  test::ScopedEnv env{{"NOLVI_DATA", data.c_str()}};
  platform::shell::App app{{"nolvi", "0.65.0"}};
  kernel::exhaustion::ExhaustionState exhaustion;
  std::shared_ptr<WatchState> state = std::make_shared<WatchState>();
  std::shared_ptr<kernel::cache_db::CacheDb> cache =
      std::make_shared<kernel::cache_db::CacheDb>(data, exhaustion, derived::index_writer());
  std::shared_ptr<history::db::HistoryDb> history =
      std::make_shared<history::db::HistoryDb>(data, exhaustion);
  std::shared_ptr<platform::shell::testing::FakeSink> sink =
      std::make_shared<platform::shell::testing::FakeSink>();
};

// Without an activation no store has been opened yet, so a missing store folder after a batch
// shows that the batch opened none.
TEST_F(VaultBatch, BatchesThatTouchNoPageOfTheVaultDoNothingThere) {
  write_file(root / "a.md", "- a\n");
  struct Case {
    std::string name;
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"access only", {{EventKind{platform::watcher::Kind::Access}, {root / "a.md"}}}},
      {"own temporary files",
       {{EventKind::create(Target::File), {root / ".nolvi-write-abc123"}},
        {EventKind::modify(Change::Data), {root / "d" / ".nolvi-paste-x.png"}},
        {EventKind::create(Target::File), {config.parent_path() / ".nolvi-write-q1w2e3"}}}},
      {"outside the vault", {{EventKind::create(Target::File), {base / "elsewhere.md"}}}},
  };
  for (const Case& c : cases) {
    deliver(c.events);
    EXPECT_TRUE(scopes().empty()) << c.name;
    EXPECT_FALSE(stdfs::exists(data / kVault)) << c.name << ": a store was opened";
  }
  EXPECT_EQ(capture.with_message("watch batch received").size(), cases.size());
}

TEST_F(VaultBatch, AFailingWatcherOpensOneEpisodeAndOnlyTheVaultsOne) {
  platform::watcher::WatchError full;
  full.kind = platform::watcher::WatchError::Kind::MaxFilesWatch;
  const platform::watcher::Batch errors = std::vector{full};
  // With no vault given there is nothing to degrade, so the error is logged and no episode opens.
  // The two later batches name the vault, and the slot has room for one episode only.
  batch::handle_batch(app, 1, std::nullopt, std::nullopt, config, std::nullopt, errors);
  EXPECT_FALSE(state->episode.lock()->has_value());
  EXPECT_FALSE(state->watch_degraded(kVault));

  batch::handle_batch(app, 1, std::string(kVault), root, config, std::nullopt, errors);
  batch::handle_batch(app, 1, std::string(kVault), root, config, std::nullopt, errors);
  {
    auto open = state->episode.lock();
    ASSERT_TRUE(open->has_value());
    EXPECT_EQ((*open)->vault_id, kVault);
    EXPECT_EQ((*open)->root, root);
  }
  EXPECT_TRUE(state->watch_degraded(kVault));
  EXPECT_TRUE(scopes().empty());
  EXPECT_FALSE(stdfs::exists(data / kVault)) << "an error batch touched the stores";
  EXPECT_EQ(
      capture.with_message("filesystem watch error batch; entering a degraded episode").size(), 3u);
}

TEST_F(VaultBatch, LostEventsReloadTheConfigurationDrainTheInboxAndOpenAnEpisode) {
  write_file(config, "version = 1\n");
  auto loaded = kernel::config::AppState::load_from(config);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(app.states().manage(std::make_shared<kernel::config::AppState>(std::move(*loaded))));
  // The lone event has no paths and the lost-events flag set. What changed is unknown, so no vault
  // scope is sent at this point, only the configuration event.
  deliver({{EventKind::other(), {}, true}});
  std::vector<std::string> names;
  // Read straight from the sink, since scopes would throw away the configuration event.
  for (const std::string& line : sink->events) names.push_back(Json::parse(line)["event"]);
  EXPECT_EQ(names, std::vector<std::string>{"config://changed"});
  auto overflow =
      capture.with_message("filesystem watch queue overflowed; entering a degraded episode");
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_EQ(overflow[0].field("events"), "1");
  // No inbox is known here, so the drain has nowhere to look.
  EXPECT_EQ(
      capture.with_message("capture staged with no vault open; it waits for an activation").size(),
      1u);
  EXPECT_TRUE(state->episode.lock()->has_value());
}

TEST_F(VaultBatch, AVaultNoLongerActiveOrBusyIsLeftAlone) {
  // The three deliveries carry the same event, so the active-vault state alone decides: another
  // vault is active, then the right one is set but its lock is held, then it is set and free.
  auto active = std::make_shared<kernel::active_vault::ActiveVaultState>();
  ASSERT_TRUE(app.states().manage(active));
  write_file(root / "a.md", "- a\n");
  {
    auto other = active->lock();
    ASSERT_TRUE(other.has_value());
    **other = "another";
  }
  deliver({created("a.md")});
  {
    // Busy: another thread holds the lock while the batch runs.
    std::promise<void> held;
    // The first promise makes sure the lock is held before the batch starts; this one is kept back
    // until the batch has returned. A handler that waited for the lock would hang here instead of
    // skipping.
    std::promise<void> release;
    std::thread holder([&] {
      auto guard = active->lock();
      **guard = std::string(kVault);
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    deliver({created("a.md")});
    release.set_value();
    // Joined before the last delivery, as the lock is freed only when the thread's function ends.
    holder.join();
  }
  EXPECT_TRUE(scopes().empty());
  EXPECT_FALSE(stdfs::exists(data / kVault));
  deliver({created("a.md")});
  EXPECT_EQ(scopes().size(), 1u);
}

TEST_F(VaultBatch, AnOutsideNoteIsAdoptedThenFollowedThroughARename) {
  auto scheduler = std::make_shared<sync::scheduler::Scheduler>();
  ASSERT_TRUE(app.states().manage(scheduler));
  activate();
  write_file(root / "a.md", "- made elsewhere\n");
  deliver({created("a.md")});
  EXPECT_EQ(history_rows(kRevisions), "a.md|adopted\n");
  EXPECT_TRUE(scheduler->queue.lock()->due.contains(kVault));

  // Renamed, then edited: the revision lands on the page's own timeline.
  stdfs::rename(root / "a.md", root / "b.md");
  // The edit makes the content differ from the adopted revision, so a second revision is due. The
  // page table then shows a single page, now at b.md, where losing the link would leave a.md
  // behind.
  write_file(root / "b.md", "- made elsewhere, then edited\n");
  deliver({renamed("a.md", "b.md")});
  EXPECT_EQ(history_rows(kRevisions), "a.md|adopted\nb.md|external\n");
  EXPECT_EQ(history_rows(kPages), "b.md|-\n");

  auto sent = scopes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Json::parse(R"({"kind":"paths","markdown":["a.md"],"assets":[],
                                     "removed":[],"renamed":[]})"));
  EXPECT_EQ(sent[1], Json::parse(R"({"kind":"paths","markdown":["a.md","b.md"],"assets":[],
                                     "removed":[],"renamed":[{"from":"a.md","to":"b.md"}]})"));
  // The index followed.
  auto pages = cache->with_conn(kVault, [](sqlstore::Connection& c) -> Result<std::string> {
    return test::sql_rows(c, "SELECT rel_path FROM pages ORDER BY rel_path");
  });
  EXPECT_EQ(pages.value_or("?"), "b.md\n");
}

TEST_F(VaultBatch, AnOutsideRenameCarriesTheRecoverySlot) {
  auto slots = std::make_shared<recovery::SlotStore>(data);
  ASSERT_TRUE(app.states().manage<kernel::recovery::RecoveryStore>(slots));
  activate();
  write_file(root / "a.md", "- text\n");
  deliver({created("a.md")});
  ASSERT_TRUE(recovery::slots::write_slot(*slots, "v1", "a.md", "0", "unsaved", std::nullopt));
  stdfs::rename(root / "a.md", root / "b.md");
  deliver({renamed("a.md", "b.md")});
  EXPECT_FALSE(recovery::slots::has_slot(*slots, "v1", "a.md"));
  auto moved = recovery::slots::read_slot(*slots, "v1", "b.md");
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->record.contents, "unsaved");
}

// A removal or rename whose source is still on disk (the event came late,
// or the file came back) must not cut the page off from its history.
TEST_F(VaultBatch, ASourceStillOnDiskKeepsItsHistory) {
  struct Case {
    std::string name;
    std::string dir;
    // Changes the disk after the page was adopted and gives the events.
    std::function<std::vector<Event>(VaultBatch&)> act;
    std::string revisions;
    std::string pages;
  };
  // Each case works in its own folder, as all share one vault and its history, and the queries
  // below are narrowed to that folder. In the first, the removal of a file still there is recorded
  // as an edit; in the second, b.md becomes a page of its own beside a.md, with two adoptions and
  // no move.
  const std::vector<Case> cases = {
      {"a removal of a page that is still there", "r",
       [](VaultBatch& t) {
         write_file(t.root / "r" / "a.md", "- a, edited\n");
         return std::vector<Event>{{EventKind::remove(Target::File), {t.root / "r" / "a.md"}}};
       },
       "r/a.md|adopted\nr/a.md|external\n", "r/a.md|-\n"},
      {"a rename whose source is still there", "n",
       [](VaultBatch& t) {
         write_file(t.root / "n" / "b.md", "- b\n");
         return std::vector<Event>{t.renamed("n/a.md", "n/b.md")};
       },
       "n/a.md|adopted\nn/b.md|adopted\n", "n/a.md|-\nn/b.md|-\n"},
  };
  activate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = c.dir + "/a.md";
    write_file(root / a, "- a\n");
    deliver({created(a)});
    scopes();
    deliver(c.act(*this));
    const std::string where = fmt::format(" AND r.path LIKE '{}/%'", c.dir);
    EXPECT_EQ(history_rows(fmt::format("SELECT r.path, r.revision_kind FROM history_records r "
                                       "WHERE r.kind = 'revision'{} ORDER BY r.seq",
                                       where)),
              c.revisions);
    EXPECT_EQ(
        history_rows(fmt::format("SELECT path, coalesce(retired_path, '-') FROM history_pages "
                                 "WHERE path LIKE '{}/%' OR retired_path LIKE '{}/%' ORDER BY path",
                                 c.dir, c.dir)),
        c.pages);
    auto sent = scopes();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["removed"], Json::array());
    EXPECT_EQ(sent.back()["renamed"], Json::array());
  }
}

TEST_F(VaultBatch, ANoteRenamedToAnotherKindOfFileRetiresItsHistory) {
  write_file(root / "a.md", "- a\n");
  activate();
  deliver({created("a.md")});
  // A text file is no page, so the rename ends the note's timeline: the row loses its live path
  // and keeps a.md as retired. The front end hears of a removed note and an asset.
  stdfs::rename(root / "a.md", root / "a.txt");
  deliver({renamed("a.md", "a.txt")});
  EXPECT_EQ(history_rows(kPages), "-|a.md\n");
  auto sent = scopes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["removed"], Json::parse(R"(["a.md"])"));
  EXPECT_EQ(sent[1]["assets"], Json::parse(R"(["a.txt"])"));
}

TEST_F(VaultBatch, AFolderRenamedOverKnownPagesMovesEveryPageAndWidensTheScope) {
  write_file(root / "d" / "x.md", "- x\n");
  write_file(root / "d" / "y" / "z.md", "- z\n");
  activate();
  deliver({created("d/x.md"), created("d/y/z.md")});
  scopes();
  stdfs::rename(root / "d", root / "e");
  // One event names only the folders; the pages under them must be worked out from what is known
  // of d. Both rows keep a live path and none is retired, so the timelines moved along.
  deliver({renamed("d", "e")});
  EXPECT_EQ(history_rows(kPages), "e/x.md|-\ne/y/z.md|-\n");
  EXPECT_EQ(scopes(), std::vector<Json>{Json::parse(R"({"kind":"all"})")});
}

TEST_F(VaultBatch, AFolderNamedLikeANoteIsNoNote) {
  activate();
  write_file(root / "jdk.internal.md" / "Notes.md", "- inside\n");
  // The folder's name ends in .md, so an event for it looks like one for a note. Taking it for one
  // would mean trying to read a folder as text; no warning and a single revision, for the real
  // note inside, show that it was not.
  deliver({{EventKind::create(Target::Folder), {root / "jdk.internal.md"}},
           created("jdk.internal.md/Notes.md"),
           {EventKind::modify(Change::Metadata), {root / "jdk.internal.md"}}});
  for (const auto& e : capture.events()) EXPECT_NE(e.level, log::Level::Warn) << e.message;
  EXPECT_EQ(history_rows(kRevisions), "jdk.internal.md/Notes.md|adopted\n");
  EXPECT_EQ(scopes(), std::vector<Json>{Json::parse(R"({"kind":"all"})")});
}

TEST_F(VaultBatch, ALongBatchTellsTheFrontEndAChunkAtATime) {
  activate();
  std::vector<Event> events;
  for (int i = 0; i < 70; ++i) {
    const std::string rel = fmt::format("n{:02}.md", i);
    write_file(root / rel, fmt::format("- {}\n", i));
    events.push_back(created(rel));
  }
  deliver(events);
  auto sent = scopes();
  // 70 pages make chunks of 32, 32 and 6. The first two events name their own chunk, and the last
  // names all 70 instead of the remaining 6.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["markdown"].size(), 32u);
  EXPECT_EQ(sent[0]["markdown"].front(), "n00.md");
  EXPECT_EQ(sent[1]["markdown"].size(), 32u);
  EXPECT_EQ(sent[1]["markdown"].front(), "n32.md");
  EXPECT_EQ(sent[2]["markdown"].size(), 70u);  // the final event carries the whole scope
}

TEST_F(VaultBatch, UnreadableEvidenceWidensTheScopeToEverything) {
  activate();
  cache->with_conn(kVault, [](sqlstore::Connection& c) -> Result<void> {
    // With the table gone from under its name, the lookup of indexed pages fails. The batch can't
    // tell then which pages it concerns, and answers with the widest scope rather than one that
    // may be too narrow.
    EXPECT_TRUE(c.exec("ALTER TABLE pages RENAME TO gone").has_value());
    return {};
  });
  write_file(root / "a.md", "- a\n");
  deliver({created("a.md")});
  EXPECT_EQ(
      capture.with_message("indexed-page evidence unreadable; the batch fails open to All").size(),
      1u);
  EXPECT_EQ(scopes(), std::vector<Json>{Json::parse(R"({"kind":"all"})")});
}

// ------------------------------------------------------------ the projection's own files

// What the watcher does with a page file the sync projection wrote, and
// with one someone else changed after that write: only the bytes tell.
TEST_F(VaultBatch, TheProjectionsOwnFileIsLeftAloneAndAnyOtherContentTakenIn) {
  auto scheduler = std::make_shared<sync::scheduler::Scheduler>();
  ASSERT_TRUE(app.states().manage(scheduler));
  auto sync_state = std::make_shared<sync::drive::state::SyncState>();
  ASSERT_TRUE(app.states().manage(sync_state));
  activate();
  const std::string ours = "- written by the projection\n";
  const std::string theirs = "- written by someone else!!\n";
  // The overwrite in place needs equal lengths: a shorter text would leave a tail of the old one,
  // and a longer one would give itself away by size.
  ASSERT_EQ(ours.size(), theirs.size());
  // Rewritten in place with the file's times set back, so the length, the
  // identity and the times all match the projection's write.
  const auto overwrite_in_place = [&](const std::string& rel) {
    const stdfs::path file = root / rel;
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    // Opened for reading and writing without truncation, so the same inode gets the new bytes.
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << theirs;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Case {
    std::string name;
    // After the projection wrote `own` and before the batch naming `own`
    // and `other`.
    std::function<void(const std::string& own, const std::string& other)> then;
    bool own_taken_in;
    bool other_taken_in;
  };
  // The flags say whether each page must gain an adopted revision. The last case shows that the
  // record of a projected file isn't a lasting pass for its path: the first delivery leaves the
  // file alone, and the next one, with the same length and times but other bytes, takes it in.
  const std::vector<Case> cases = {
      {"the file as the projection wrote it", [](auto&, auto&) {}, false, false},
      {"edited elsewhere at once, same length and times",
       [&](auto& own, auto&) { overwrite_in_place(own); }, true, false},
      {"beside an outside page in one batch",
       [&](auto&, auto& other) { write_file(root / other, theirs); }, false, true},
      {"seen once, then edited elsewhere",
       [&](auto& own, auto&) {
         deliver({created(own)});
         EXPECT_EQ(scopes().size(), 1u);
         overwrite_in_place(own);
       },
       true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New names per case, because the stores, the map and the scheduler live through the whole
    // loop; the number moves on only in the second line, so the pair shares it.
    const std::string own = fmt::format("own{}.md", n);
    const std::string other = fmt::format("other{}.md", n++);
    ASSERT_TRUE(kernel::fs::write_atomic_in_vault(root, own, ours, false).has_value());
    ASSERT_TRUE(
        sync::drive::state::note_projected_file(*sync_state, kVault, own, ours).has_value());
    c.then(own, other);
    // Drops rounds queued by earlier cases or by the case's own step, so the check after the batch
    // sees only what this batch asked for.
    scheduler->queue.lock()->due.clear();
    std::vector<Event> events = {created(own)};
    if (stdfs::exists(root / other)) events.push_back(created(other));
    deliver(events);

    std::string revisions;
    bool round = false;
    // Own before other, to match the descending order of the query: "own0.md" sorts after
    // "other0.md", as w follows t.
    const std::vector<std::pair<std::string, bool>> pages = {{own, c.own_taken_in},
                                                             {other, c.other_taken_in}};
    for (const auto& [rel, taken] : pages) {
      if (!taken) continue;
      revisions += rel + "|adopted\n";
      round = true;
    }
    const std::string recorded = history_rows(
        fmt::format("SELECT r.path, r.revision_kind FROM history_records r WHERE r.kind = "
                    "'revision' AND r.path IN ('{}', '{}') ORDER BY r.path DESC",
                    own, other));
    // History may not exist yet: in the first case nothing has been recorded, so a missing store
    // counts as no rows.
    EXPECT_EQ(recorded == "no history.db" ? "" : recorded, revisions);
    EXPECT_EQ(scheduler->queue.lock()->due.contains(kVault), round);
    // The index and the front end hear of every file, the projection's too.
    std::vector<std::string> named;
    for (const Event& e : events) named.push_back(e.paths[0].lexically_relative(root).string());
    std::sort(named.begin(), named.end());
    auto sent = scopes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["markdown"], Json(named));
    auto indexed = cache->with_conn(kVault, [&](sqlstore::Connection& conn) -> Result<std::string> {
      return test::sql_rows(conn, fmt::format("SELECT rel_path FROM pages WHERE rel_path IN "
                                              "('{}', '{}') ORDER BY rel_path",
                                              own, other));
    });
    std::string rows;
    for (const std::string& rel : named) rows += rel + "\n";
    EXPECT_EQ(indexed.value_or("?"), rows);
    // The observed-files map knows the file as it is now either way.
    struct stat now {};
    ASSERT_EQ(::lstat((root / own).c_str(), &now), 0);
    EXPECT_EQ((*state->observed.lock())->by_path().at(own),
              (FileIdentity{static_cast<std::uint64_t>(now.st_dev),
                            static_cast<std::uint64_t>(now.st_ino)}));
  }
}

// A batch of the projection's own files only (named out of path order):
// each is indexed with its own text, and none gets a revision.
TEST_F(VaultBatch, TheIndexTakesEachOfTheProjectionsFilesWithItsOwnText) {
  auto sync_state = std::make_shared<sync::drive::state::SyncState>();
  ASSERT_TRUE(app.states().manage(sync_state));
  stdfs::create_directories(root / "a");
  activate();
  // The empty file must get a row too. Sorted by bytes, a.md comes before a/b.md because '.'
  // precedes '/', and the query's default ordering agrees with std::sort on that.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"c.md", "- third\n"},
      {"a/b.md", "- nested, and longer\n"},
      {"a.md", "- first\n"},
      {"b.md", ""}};
  std::vector<Event> events;
  for (const auto& [rel, text] : files) {
    ASSERT_TRUE(kernel::fs::write_atomic_in_vault(root, rel, text, false).has_value());
    ASSERT_TRUE(
        sync::drive::state::note_projected_file(*sync_state, kVault, rel, text).has_value());
    events.push_back(created(rel));
  }
  deliver(events);
  std::string expected;
  std::vector<std::pair<std::string, std::string>> sorted = files;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [rel, text] : sorted) {
    // A mix-up of texts between files would show here, as each row pairs a path with the hash of
    // its own text, written as 16 hex digits with leading zeros.
    expected += fmt::format("{}|{:016x}\n", rel, base::fnv1a64(text));
  }
  auto indexed = cache->with_conn(kVault, [&](sqlstore::Connection& conn) -> Result<std::string> {
    return test::sql_rows(conn, "SELECT rel_path, content_hash FROM pages ORDER BY rel_path");
  });
  EXPECT_EQ(indexed.value_or("?"), expected);
  // Nothing but the index and the front end: no revision was recorded.
  const std::string recorded =
      history_rows("SELECT path FROM history_records WHERE kind = 'revision'");
  EXPECT_EQ(recorded == "no history.db" ? "" : recorded, "");
}

// ------------------------------------------------------------ the pass

// The pass alone: a vault whose observed map and known pages are built
// from the notes `activate` finds, and a change list to extend.
struct Pass : VaultBatch {
  void activate_with(std::initializer_list<std::string_view> notes) {
    // Written before the activation so that the map holds their identities. Each file's text is
    // its own path, which keeps the contents distinct.
    for (auto rel : notes) write_file(root / rel, std::string(rel));
    activate();
    for (auto rel : notes) known.insert(std::string(rel));
  }
  std::vector<std::string> run(const std::vector<std::string_view>& changed_rel,
                               std::uint64_t generation = 1) {
    std::vector<stdfs::path> changed;
    for (auto rel : changed_rel) changed.push_back(root / rel);
    auto found = observed::presence_and_identity_pass(*state, generation, kVault, root, changed,
                                                      known, list);
    std::vector<std::string> out;
    for (const auto& p : found) out.push_back(p.lexically_relative(root).string());
    return out;
  }
  std::vector<std::string> observed_paths() {
    std::vector<std::string> out;
    for (const auto& [p, id] : (*state->observed.lock())->by_path()) out.push_back(p);
    return out;
  }

  lifecycle::PathSet known;
  ChangeList list;
};

using Changes = std::vector<PathChange>;

// The walk of a folder comes in the file system's order.
Changes sorted(Changes changes) {
  auto key = [](const PathChange& c) {
    // Rank 0 puts presences ahead of renames at rank 1; within a rank the path, or the rename's
    // source, decides.
    if (const auto* p = std::get_if<Presence>(&c)) return std::pair(0, p->path);
    return std::pair(1, std::get<Rename>(c).from);
  };
  std::sort(changes.begin(), changes.end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return changes;
}

TEST_F(Pass, APageDeletedWithoutAnEventOfItsOwnIsGone) {
  activate_with({"a.md", "b.md"});
  stdfs::remove(root / "a.md");
  // b.md is named too but is still there under its old identity, so only a.md is reported. The
  // pass gets bare paths and no event kinds; the missing file and its entry in the map are the
  // evidence.
  EXPECT_EQ(run({"a.md", "b.md"}), std::vector<std::string>{"a.md"});
  EXPECT_EQ(list.changes, (Changes{Presence{"a.md", false}}));
  EXPECT_FALSE(list.folder);
  EXPECT_EQ(observed_paths(), std::vector<std::string>{"b.md"});
  EXPECT_EQ(
      capture
          .with_message("the presence-and-identity pass classified what the batch's kinds did not")
          .at(0)
          .field("events"),
      "1");
}

TEST_F(Pass, AFolderArrivingFromOneVanishedFolderIsAFolderMove) {
  activate_with({"A/x.md", "A/sub/y.md", "A/z.md"});
  stdfs::rename(root / "A", root / "B");
  stdfs::remove(root / "B" / "z.md");
  // Only B is named. The files in it carry identities last observed under A, and A is gone, so the
  // whole folder is taken as moved: x.md and sub/y.md become renames with the folder flag, and
  // z.md, which did not arrive, becomes a presence under the same flag. Both ends of each rename
  // are returned, so two renames and one loss give five paths.
  EXPECT_EQ(run({"B"}),
            (std::vector<std::string>{"A/sub/y.md", "A/x.md", "A/z.md", "B/sub/y.md", "B/x.md"}));
  EXPECT_EQ(sorted(list.changes),
            (Changes{Presence{"A/z.md", true}, Rename{"A/sub/y.md", "B/sub/y.md", true},
                     Rename{"A/x.md", "B/x.md", true}}));
  EXPECT_TRUE(list.folder);
  EXPECT_EQ(observed_paths(), (std::vector<std::string>{"B/sub/y.md", "B/x.md"}));
}

TEST_F(Pass, FilesArrivingFromTwoFoldersAreSingleRenames) {
  activate_with({"A/x.md", "A/keep.md", "C/y.md"});
  stdfs::create_directory(root / "N");
  stdfs::rename(root / "A" / "x.md", root / "N" / "x.md");
  stdfs::rename(root / "C" / "y.md", root / "N" / "y.md");
  // The arrivals come from two folders and A still has keep.md, so no single folder can have
  // become N. Both renames go without the folder flag.
  EXPECT_EQ(run({"N"}), (std::vector<std::string>{"A/x.md", "C/y.md", "N/x.md", "N/y.md"}));
  EXPECT_EQ(sorted(list.changes),
            (Changes{Rename{"A/x.md", "N/x.md", false}, Rename{"C/y.md", "N/y.md", false}}));
  EXPECT_FALSE(list.folder);
}

TEST_F(Pass, NothingReachedThroughALinkJoinsTheMap) {
  activate_with({"a.md"});
  write_file(base / "outside" / "o.md", "outside");
  stdfs::create_directory_symlink(base / "outside", root / "L");
  stdfs::create_symlink(root / "a.md", root / "l.md");
  write_file(root / "n.md", "new");
  // n.md is the control: a plain new file joins the map. It still gives no change, since its
  // identity was not observed under an earlier path.
  EXPECT_TRUE(run({"L", "L/o.md", "l.md", "n.md"}).empty());
  EXPECT_TRUE(list.changes.empty());
  EXPECT_EQ(observed_paths(), (std::vector<std::string>{"a.md", "n.md"}));
}

TEST_F(Pass, WhatItCannotBeSureOfAddsNothing) {
  struct Case {
    std::string name;
    std::function<void(Pass&)> arrange;
    std::vector<std::string_view> changed;
    std::uint64_t generation = 1;
  };
  const std::vector<Case> cases = {
      {"a file whose identity two observed paths carry",
       [](Pass& t) {
         t.activate_with({"A/h.md"});
         // Two paths now share one inode. When the file turns up as N/h.md, its identity fits both
         // A/h.md and B/h.md, so the pass can't say which was renamed.
         stdfs::create_hard_link(t.root / "A" / "h.md", t.root / "B" / "h.md");
         t.activate();  // both paths now carry the file
         stdfs::remove(t.root / "B" / "h.md");
         stdfs::rename(t.root / "A", t.root / "N");
       },
       {"N"}},
      {"a map of another generation",
       [](Pass& t) {
         // The file is really gone, but the pass is run with generation 2 against a map of
         // generation 1, so that map is not used as evidence.
         t.activate_with({"a.md"});
         stdfs::remove(t.root / "a.md");
       },
       {"a.md"},
       2},
      {"paths the list already names, or a folder over them",
       [](Pass& t) {
         t.activate_with({"d/a.md", "b.md"});
         stdfs::remove(t.root / "d" / "a.md");
         stdfs::remove(t.root / "b.md");
         // Both losses are in the list already, so reporting them again would be a duplicate; d is
         // passed as well to cover a folder over a listed path.
         t.list.changes = {Presence{"d/a.md", false}, Rename{"b.md", "c.md", false}};
       },
       {"d", "d/a.md", "b.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root);
    stdfs::create_directories(root / "B");
    known.clear();
    list = {};
    c.arrange(*this);
    const Changes before = list.changes;
    const auto observed_before = observed_paths();
    EXPECT_TRUE(run(c.changed, c.generation).empty());
    EXPECT_EQ(list.changes, before);
    EXPECT_FALSE(list.folder);
    // Only the pass over another generation must leave the map as it was; in the other cases it
    // isn't compared, since files it held are gone.
    if (c.generation != 1) {
      EXPECT_EQ(observed_paths(), observed_before);
    }
  }
  EXPECT_TRUE(
      capture
          .with_message("the presence-and-identity pass classified what the batch's kinds did not")
          .empty());
}

}  // namespace
}  // namespace nolvi::features::watch

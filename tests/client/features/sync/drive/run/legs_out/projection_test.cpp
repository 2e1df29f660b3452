// Page files written from merged sync state, over real page files, a real
// sync.db and history.db: the page write's outcomes one by one, then the
// projection leg over a vault, with a peer's edits merged into the
// device's resident pages.

#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/sync/drive/page_write/page_write.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/run/legs_out/legs_out.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/staged_write.hpp"
#include "client/kernel/fs/vault_parent.hpp"
#include "client/support/child_process.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync-mappings/project.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/drive/run/round_fixture.hpp"

namespace nolvi::features::sync::drive {
namespace {

using leg::LegEnd;
using testing::kLocal;
constexpr db::ActorId kPeer = 200;
const std::uint64_t kNoBytes = base::fnv1a64("");

void write_file(const std::filesystem::path& folder, std::string_view rel, std::string_view text) {
  const auto path = folder / rel;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sentence(const CommandError& e) { return relay_client::untraced(e).message(); }

class ProjectionFixture : public testing::RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_stores());
    own_ = *account_->device_actor_id();
    peer_db_ = std::make_unique<db::SyncDb>(data_.path() / "peer",
                                            kernel::exhaustion::ExhaustionState(), false);
    ASSERT_NO_FATAL_FAILURE(open_history());
    start_round(kRoot, own_);
    inputs_->callbacks.serve_requests = [this] { ++boundaries_; };
    budget_.budget = std::chrono::seconds(120);
  }

  // A registered page whose baseline was seeded from `seed` on this device,
  // as its first ingest leaves it (the file is not written).
  db::PageId seeded(std::string_view path, std::string_view seed) {
    auto page = db_->ensure_page_id(kLocal, path);
    EXPECT_TRUE(page) << page.error().message();
    auto restored = replica::restore_page(*db_, kLocal, kVault, *page, own_, generation_);
    EXPECT_TRUE(restored) << restored.error().message();
    std::optional<replica::PageReplica> slot(std::move(*restored));
    EXPECT_TRUE(replica::ingest_page_edit(*db_, slot, generation_, kLocal, seed));
    return *page;
  }

  // The peer's frames that turn `seed` into `text`, as the relay serves
  // them.
  std::vector<sync_protocol::Envelope> peer_edit(const db::PageId& page, std::string_view seed,
                                                 std::string_view text) {
    auto restored = replica::restore_page(*peer_db_, kLocal, kVault, page, kPeer, generation_);
    EXPECT_TRUE(restored) << restored.error().message();
    std::optional<replica::PageReplica> slot(std::move(*restored));
    EXPECT_TRUE(replica::ingest_page_edit(*peer_db_, slot, generation_, kLocal, seed));
    EXPECT_TRUE(replica::ingest_page_edit(*peer_db_, slot, generation_, kLocal, text));
    return slot ? slot->outbound : std::vector<sync_protocol::Envelope>{};
  }

  // The device's replica of the page with the peer's edit merged in: its
  // frames applied, stored and the frontier raised, as a drain leaves it.
  void merge(replica::PageReplica& replica, const std::vector<sync_protocol::Envelope>& frames) {
    std::vector<db::FrameRow> applied;
    for (const auto& e : frames)
      ASSERT_TRUE(replica::apply_relay_frames(replica, generation_, e, applied));
    ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
      for (const db::FrameRow& r : applied) {
        if (auto ok = db::frame_log::insert(c, replica.page, r.actor, r.seq, r.frame); !ok)
          return ok;
      }
      return {};
    }));
    ASSERT_TRUE(db_->store_frontier(kLocal, replica.page, replica.frontier));
  }

  replica::PageReplica restore(const db::PageId& page) {
    auto restored = replica::restore_page(*db_, kLocal, kVault, page, own_, generation_);
    EXPECT_TRUE(restored) << restored.error().message();
    return std::move(*restored);
  }

  // A page seeded from `seed` with the peer's `text` merged into its
  // replica.
  std::pair<db::PageId, replica::PageReplica> merged(std::string_view path, std::string_view seed,
                                                     std::string_view text) {
    const db::PageId page = seeded(path, seed);
    replica::PageReplica replica = restore(page);
    merge(replica, peer_edit(page, seed, text));
    return {page, std::move(replica)};
  }

  // The same for the round: the page's file holds `seed`, ingested, and the
  // merged replica is the resident one.
  db::PageId resident(std::string_view path, std::string_view seed, std::string_view text) {
    write_file(folder_, path, seed);
    auto page = db_->ensure_page_id(kLocal, path);
    EXPECT_TRUE(page);
    // Registered in this round: the ingest seeds it without asking the
    // relay.
    st_.registered_pages.insert(*page);
    leg::IngestScratch scratch;
    EXPECT_TRUE(run::legs_in::ingest_page(*ctx_, st_, path, scratch));
    merge_resident(*page, seed, text);
    return *page;
  }

  // Another device's edit from `seed` to `text`, merged into the page's
  // resident replica as the inbound leg does.
  // Each page's state rebuilt from the store, as after a drain that
  // evicted it, no request waiting to end a stretch early, and where each
  // stretch ends: `projected` as it stands at each flush of the folder.
  void record_stretch_ends(const int& projected, std::vector<int>& ends) {
    {
      auto map = state_.residency.lock();
      exchange::vault_page_map(*map, kLocal).clear();
    }
    inputs_->callbacks.requests_waiting = [] { return false; };
    inputs_->sync_folder = [&projected, &ends](int fd) {
      ends.push_back(projected);
      return kernel::fs::sync_folder(fd);
    };
  }
  void merge_resident(const db::PageId& page, std::string_view seed, std::string_view text) {
    auto map = state_.residency.lock();
    auto& pages = exchange::vault_page_map(*map, kLocal);
    auto loaded =
        exchange::load_resident_page(pages, *db_, kLocal, {kVault, own_, generation_}, page);
    ASSERT_TRUE(loaded);
    merge(**loaded, peer_edit(page, seed, text));
  }

  Result<page_write::PageWrite> write(replica::PageReplica& replica, std::string_view path,
                                      std::uint64_t expected, bool skip = false,
                                      bool with_history = true) {
    const page_write::PageWriteStores stores{
        write_lock_, *db_, exhaustion_, with_history ? history_.get() : nullptr, account_.get()};
    return page_write::write_page_from_register(replica, stores, kLocal, folder_, path, expected,
                                                skip);
  }

  Result<LegEnd> project(const run::legs_out::BeforeWrite& before = {}) {
    return run::legs_out::run_projection_leg(*ctx_, st_, before);
  }

  // A new round over the pages `path_of(0..pages-1)`: each ingested, then
  // projected without a failure.
  void next_round(int pages, const std::function<std::string(int)>& path_of) {
    st_ = {};
    for (int n = 0; n < pages; ++n) {
      leg::IngestScratch scratch;
      auto ingested = run::legs_in::ingest_page(*ctx_, st_, path_of(n), scratch);
      ASSERT_TRUE(ingested) << n << ": " << sentence(ingested.error());
    }
    auto again = project();
    ASSERT_TRUE(again) << sentence(again.error());
    EXPECT_TRUE(st_.page_failures.empty());
  }

  // (revision kind, actors) of every revision at `path`, oldest first.
  std::string revisions(std::string_view path) {
    auto slot = history_->slot(kLocal);
    auto conn = history::db::open_history_connection(*history_, **slot);
    EXPECT_TRUE(conn);
    return db::test::query(*conn,
                           "SELECT revision_kind, lower(hex(actors)) FROM history_records WHERE "
                           "kind = 'revision' AND path = '" +
                               std::string(path) + "' ORDER BY rowid");
  }
  std::string projection_actors(std::initializer_list<std::uint64_t> actors) {
    const std::vector<std::uint64_t> list(actors);
    return "projection|" + sync_protocol::hex_lower(history::capture::encode_actors(list)) + "\n";
  }

  std::size_t own_frames(const db::PageId& page) {
    std::size_t n = 0;
    auto rows = db_->page_frames(kLocal, page);
    EXPECT_TRUE(rows);
    for (const auto& row : *rows)
      if (row.actor == own_) ++n;
    return n;
  }

  // The round's ingest of the page, then the push's confirmation of every
  // own frame of it; the own frames the ingest left.
  std::size_t ingest_confirmed(const std::string& path, const db::PageId& page) {
    leg::IngestScratch scratch;
    auto ingested = run::legs_in::ingest_page(*ctx_, st_, path, scratch);
    EXPECT_TRUE(ingested) << sentence(ingested.error());
    std::uint64_t through = 0;
    std::size_t framed = 0;
    auto rows = db_->page_frames(kLocal, page);
    EXPECT_TRUE(rows);
    for (const auto& row : *rows) {
      if (row.actor != own_) continue;
      through = std::max<std::uint64_t>(through, row.seq);
      ++framed;
    }
    if (through > 0) EXPECT_TRUE(db_->confirm_through(kLocal, page, own_, through, {}));
    return framed;
  }

  void sql(std::string_view statement) {
    ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
      if (auto r = c.exec(statement); !r)
        return std::unexpected(db::connection::store_error(r.error()));
      return {};
    }));
  }
  void refuse_baselines() {
    sql("CREATE TRIGGER refuse BEFORE INSERT ON sync_baselines BEGIN SELECT RAISE(ABORT, "
        "'baseline refused'); END");
  }
  void corrupt_register(std::string_view path) {
    sql("UPDATE sync_page_registers SET blob = X'09' WHERE path = '" + std::string(path) + "'");
  }

  // A round of the registered pages' ingest and the projection, on wall
  // and steady clocks `later_ms` on from the last one's; its pages fail
  // nothing. `between` runs after the ingest, as the inbound leg would.
  void clocked_round(std::uint64_t later_ms = 1'000, const std::function<void()>& between = {}) {
    if (!inputs_->wall_ms) inputs_->wall_ms = [this] { return now_ms_; };
    now_ms_ += later_ms;
    steady_ += std::chrono::milliseconds(later_ms);
    inputs_->clock = [this] { return steady_; };
    budget_.started = steady_;
    st_ = {};
    auto ingested = run::legs_in::ingest_registered_leg(*ctx_, st_);
    ASSERT_TRUE(ingested) << sentence(ingested.error());
    if (between) between();
    auto end = project();
    ASSERT_TRUE(end) << sentence(end.error());
    EXPECT_TRUE(st_.page_failures.empty());
  }
  // Whether the page at `path` is removed (its register a tombstone).
  bool removed(const std::string& path) {
    auto reg = registry::load_page_register(*db_, kLocal, path);
    EXPECT_TRUE(reg && *reg) << path;
    return reg && *reg && (*reg)->removed;
  }
  // A page registered at `path` whose file holds `seed`, as its first
  // ingest here leaves it.
  db::PageId on_disk(const std::string& path, std::string_view seed) {
    write_file(folder_, path, seed);
    const db::PageId page = seeded(path, seed);
    EXPECT_TRUE(db_->put_page_registers(kLocal, {path, {}, 10, 5, page, false}));
    return page;
  }

  // Pages `path_of(0..pages-1)` agreed with their files of `seed`, then
  // each one `changed` says merged with a peer's edit to `merged`, with no
  // page's state resident: the next round writes those among current ones.
  void peer_changed_among(int pages, const std::function<std::string(int)>& path_of,
                          const std::function<bool(int)>& changed, std::string_view seed,
                          std::string_view merged, std::vector<db::PageId>* ids) {
    for (int n = 0; n < pages; ++n) ids->push_back(on_disk(path_of(n), seed));
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    for (int n = 0; n < pages; ++n) {
      if (!changed(n)) continue;
      replica::PageReplica replica = restore((*ids)[static_cast<std::size_t>(n)]);
      ASSERT_NO_FATAL_FAILURE(
          merge(replica, peer_edit((*ids)[static_cast<std::size_t>(n)], seed, merged)));
    }
    auto map = state_.residency.lock();
    exchange::vault_page_map(*map, kLocal).clear();
  }

  // Pages `path_of(0..pages-1)` agreed with their files of `seed`, then
  // edited to `edit` and framed by this round's ingest.
  std::vector<db::PageId> framed_by_the_ingest(int pages,
                                               const std::function<std::string(int)>& path_of,
                                               std::string_view seed, std::string_view edit) {
    std::vector<db::PageId> ids;
    for (int n = 0; n < pages; ++n) ids.push_back(on_disk(path_of(n), seed));
    clocked_round();
    for (int n = 0; n < pages; ++n) write_file(folder_, path_of(n), edit);
    st_ = {};
    EXPECT_TRUE(run::legs_in::ingest_registered_leg(*ctx_, st_));
    return ids;
  }

  // The vault's store as a crash would leave it now, kept aside; then the
  // store put back as it was then (its journal rolled back at the open).
  void keep_crash_image() {
    const auto store = data_.path() / "data" / std::string(kLocal) / "sync.db";
    const auto journal = std::filesystem::path(store.string() + "-journal");
    const auto image = data_.path() / "crash";
    std::filesystem::create_directories(image);
    std::filesystem::copy_file(store, image / "sync.db");
    if (std::filesystem::exists(journal))
      std::filesystem::copy_file(journal, image / "sync.db-journal");
  }
  void restart_from_crash_image() {
    const auto store = data_.path() / "data" / std::string(kLocal) / "sync.db";
    const auto journal = std::filesystem::path(store.string() + "-journal");
    const auto image = data_.path() / "crash";
    ASSERT_TRUE(db_->close_vault(kLocal));
    std::filesystem::remove(journal);
    std::filesystem::copy_file(image / "sync.db", store,
                               std::filesystem::copy_options::overwrite_existing);
    if (std::filesystem::exists(image / "sync.db-journal"))
      std::filesystem::copy_file(image / "sync.db-journal", journal);
  }

  // Counts the commits of the vault's store connection into `count`, or
  // no longer (nullptr).
  void count_commits(int* count) {
    ASSERT_TRUE(db_->with_conn(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
      const auto counted = [](void* n) { return ++*static_cast<int*>(n), 0; };
      sqlite3_commit_hook(c.handle(), count != nullptr ? +counted : nullptr, count);
      return {};
    }));
  }

  db::ActorId own_ = 0;
  std::uint64_t now_ms_ = 1'700'000'000'000;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
  std::unique_ptr<db::SyncDb> peer_db_;
  kernel::exhaustion::ExhaustionState exhaustion_;
  int boundaries_ = 0;
  // Whether the last round built the page's state: in its ingest, in its
  // projection.
  std::pair<bool, bool> rebuilt_;
};

constexpr std::string_view kSeed = "- one\n";
constexpr std::string_view kMerged = "- one\n- two\n";

// ---- The page write ----

TEST_F(ProjectionFixture, EachStateOfAPageFileHasItsWriteOutcome) {
  struct Case {
    const char* name;
    std::optional<std::string_view> file;  // none: absent
    // The expected hash passed: the file's own unless given.
    std::optional<std::uint64_t> expected;
    std::function<void(const db::PageId&, const std::string&)> arrange = {};
    bool skip = false;
    bool with_history = true;
    page_write::PageWrite want = page_write::PageWrite::Written;
    std::string revisions;  // "": none
  };
  const std::string written = projection_actors({kPeer});
  auto tombstone = [&](const db::PageId& page, const std::string& path) {
    ASSERT_TRUE(db_->put_page_registers(kLocal, {path, {}, 10, 5, page, true}));
  };
  const std::vector<Case> cases = {
      {"stale", kSeed, base::fnv1a64("- other\n"), {}, false, true, page_write::PageWrite::Stale},
      {"already current", kMerged, {}, {}, false, true, page_write::PageWrite::AlreadyCurrent},
      {"absent, created",
       std::nullopt,
       kNoBytes,
       {},
       false,
       true,
       page_write::PageWrite::Written,
       written},
      {"a move away from the path",
       kSeed,
       {},
       [&](const db::PageId&, const std::string& path) {
         ASSERT_TRUE(db_->fold_transition_intents(
             kLocal, {db::TransitionIntent::move(path, "elsewhere.md")}));
       },
       false,
       true,
       page_write::PageWrite::Skipped},
      {"a move onto the path",
       kSeed,
       {},
       [&](const db::PageId&, const std::string& path) {
         ASSERT_TRUE(db_->fold_transition_intents(
             kLocal, {db::TransitionIntent::move("elsewhere.md", path)}));
       },
       false,
       true,
       page_write::PageWrite::Skipped},
      {"a delete of the path",
       kSeed,
       {},
       [&](const db::PageId&, const std::string& path) {
         ASSERT_TRUE(db_->fold_transition_intents(kLocal, {db::TransitionIntent::deletion(path)}));
       },
       false,
       true,
       page_write::PageWrite::Skipped},
      {"a deleted register", kSeed, {}, tombstone, false, true, page_write::PageWrite::Skipped},
      {"a deleted register, the check skipped",
       kSeed,
       {},
       tombstone,
       true,
       true,
       page_write::PageWrite::Written,
       written},
      {"no history store", kSeed, {}, {}, false, false, page_write::PageWrite::Written},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "notes/" + std::to_string(n++) + ".md";
    auto [page, replica] = merged(path, kSeed, kMerged);
    if (c.file) write_file(folder_, path, *c.file);
    if (c.arrange) c.arrange(page, path);
    const auto file = folder_ / path;
    const auto mtime =
        c.file ? std::filesystem::last_write_time(file) : std::filesystem::file_time_type();
    const std::uint64_t expected = c.expected.value_or(c.file ? base::fnv1a64(*c.file) : kNoBytes);

    auto got = write(replica, path, expected, c.skip, c.with_history);
    ASSERT_TRUE(got) << sentence(got.error());
    EXPECT_EQ(*got, c.want);
    const bool wrote = c.want == page_write::PageWrite::Written;
    EXPECT_EQ(read_file(file), wrote ? std::optional<std::string>(kMerged) : c.file);
    if (c.want == page_write::PageWrite::AlreadyCurrent) {
      EXPECT_EQ(std::filesystem::last_write_time(file), mtime);
    }
    EXPECT_EQ(revisions(path), c.revisions);
    // The actors are forgotten once the file holds their edits.
    const bool current = wrote || c.want == page_write::PageWrite::AlreadyCurrent;
    EXPECT_EQ(replica.applied_actors.empty(), current);
    if (current) {
      // The next ingest of the file finds exactly the stored baseline's
      // projection and frames nothing.
      std::optional<replica::PageReplica> slot(std::move(replica));
      ASSERT_TRUE(replica::ingest_page_edit(*db_, slot, generation_, kLocal, kMerged));
      EXPECT_EQ(own_frames(page), 0u);
    }
  }
}

TEST_F(ProjectionFixture, APageWriteRefusesWhatItCannotDoSafely) {
  // No baseline: nothing to project through.
  auto page = db_->ensure_page_id(kLocal, "notes/a.md");
  ASSERT_TRUE(page);
  replica::PageReplica bare = restore(*page);
  auto none = write(bare, "notes/a.md", kNoBytes);
  ASSERT_FALSE(none);
  EXPECT_EQ(sentence(none.error()),
            "sync error: cannot project page notes/a.md without a seed heritage");

  // A register that does not decode.
  auto [broken, broken_replica] = merged("notes/b.md", kSeed, kMerged);
  ASSERT_TRUE(db_->put_page_registers(kLocal, {"notes/b.md", {}, 10, 5, broken, false}));
  corrupt_register("notes/b.md");
  auto corrupt = write(broken_replica, "notes/b.md", kNoBytes);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(
      sentence(corrupt.error()).starts_with("sync error: corrupt local register for notes/b.md: "))
      << sentence(corrupt.error());
  EXPECT_FALSE(read_file(folder_ / "notes/b.md"));

  // A folder on the way that is a link out of the vault.
  relay::testing::TempFolder outside;
  std::filesystem::create_directory_symlink(outside.path(), folder_ / "linked");
  auto [linked, linked_replica] = merged("linked/c.md", kSeed, kMerged);
  auto refused = write(linked_replica, "linked/c.md", kNoBytes);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_EQ(revisions("linked/c.md"), "");
}

TEST_F(ProjectionFixture, ABaselineThatCannotBeStoredAfterTheWriteLeavesTheFile) {
  auto [page, replica] = merged("notes/a.md", kSeed, kMerged);
  write_file(folder_, "notes/a.md", kSeed);
  refuse_baselines();
  auto got = write(replica, "notes/a.md", base::fnv1a64(kSeed));
  ASSERT_FALSE(got);
  EXPECT_NE(sentence(got.error()).find("baseline refused"), std::string::npos)
      << sentence(got.error());
  EXPECT_EQ(read_file(folder_ / "notes/a.md"), std::string(kMerged));

  // The old baseline projects the merged state to the same text: the next
  // ingest of the written file frames nothing.
  sql("DROP TRIGGER refuse");
  std::optional<replica::PageReplica> slot(std::move(replica));
  ASSERT_TRUE(replica::ingest_page_edit(*db_, slot, generation_, kLocal, kMerged));
  EXPECT_EQ(own_frames(page), 0u);
  EXPECT_TRUE(slot->outbound.empty());
}

// ---- The projection leg ----

TEST_F(ProjectionFixture, AFileEditedMidRoundIsIngestedAndWrittenOnceMore) {
  constexpr std::string_view kLocalEdit = "- one\n- mine\n";
  constexpr std::string_view kSecondEdit = "- one\n- mine\n- more\n";
  struct Case {
    const char* name;
    // What the hook does to the file before each write attempt.
    std::vector<std::optional<std::string_view>> edits;  // none: removed
    std::vector<std::string> attempts;                   // the stale debug lines
    bool written;
  };
  const std::vector<Case> cases = {
      {"untouched", {}, {}, true},
      {"edited once", {kLocalEdit}, {"0"}, true},
      {"edited twice", {kLocalEdit, kSecondEdit}, {"0", "1"}, false},
      {"removed", {std::nullopt}, {"0"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st_ = {};
    const std::string path = "notes/" + std::to_string(n++) + ".md";
    const db::PageId page = resident(path, kSeed, kMerged);
    ASSERT_TRUE(state_.note_page_decision(kLocal, path, page));
    log::CaptureLog capture;
    auto end = project([&](std::string_view at, int attempt) {
      if (at != path || attempt >= static_cast<int>(c.edits.size())) return;
      if (const auto& edit = c.edits[static_cast<std::size_t>(attempt)])
        write_file(folder_, path, *edit);
      else
        std::filesystem::remove(folder_ / path);
    });
    ASSERT_TRUE(end) << sentence(end.error());
    EXPECT_EQ(*end, LegEnd::Continue);

    std::vector<std::string> attempts;
    for (const auto& e : capture.with_message(run::legs_out::kStale)) {
      EXPECT_EQ(e.level, log::Level::Debug);
      EXPECT_EQ(e.field("path"), path);
      attempts.push_back(e.field("attempt").value_or("?"));
    }
    EXPECT_EQ(attempts, c.attempts);
    const auto file = read_file(folder_ / path);
    if (c.edits.empty()) {
      EXPECT_EQ(file, std::string(kMerged));
    }
    if (c.written && !c.edits.empty()) {
      // The peer's line and the local one, merged.
      ASSERT_TRUE(file);
      EXPECT_NE(file->find("- two"), std::string::npos) << *file;
      EXPECT_NE(file->find("- mine"), std::string::npos) << *file;
    }
    if (!c.written && !c.edits.empty()) {
      EXPECT_EQ(file, c.edits.back());
    }
    // Every edit met became an own frame.
    EXPECT_EQ(own_frames(page) > 0, !c.edits.empty() && c.edits.front().has_value());
    EXPECT_EQ(state_.take_written_paths(kLocal)->contains(path), c.written);
    EXPECT_FALSE(state_.page_decisions(kLocal)->contains(path));
    EXPECT_TRUE(st_.page_failures.empty());
  }
}

// The leg's store writes commit a stretch of pages at a time. A crash in
// the middle of a stretch leaves that stretch's files written over the
// rows committed before it; the next round takes every page as current
// and frames nothing of it.
TEST_F(ProjectionFixture, ACrashBetweenTwoStretchesOfPagesLosesNothing) {
  constexpr int kPages = 70;
  auto path_of = [](int n) { return "notes/" + std::to_string(100 + n) + ".md"; };
  std::vector<db::PageId> pages;
  for (int n = 0; n < kPages; ++n) pages.push_back(resident(path_of(n), kSeed, kMerged));
  const auto store = data_.path() / "data" / std::string(kLocal) / "sync.db";
  const auto journal = std::filesystem::path(store.string() + "-journal");
  const auto image = data_.path() / "crash";
  std::filesystem::create_directories(image);
  const int boundaries_before = boundaries_;

  // The store as a crash would leave it, taken as the third page of the
  // second stretch is about to be written.
  auto end = project([&](std::string_view at, int attempt) {
    if (at != path_of(66) || attempt != 0) return;
    std::filesystem::copy_file(store, image / "sync.db");
    if (std::filesystem::exists(journal))
      std::filesystem::copy_file(journal, image / "sync.db-journal");
  });
  ASSERT_TRUE(end) << sentence(end.error());
  EXPECT_EQ(*end, LegEnd::Continue);
  EXPECT_TRUE(st_.page_failures.empty());
  // The leg's first check, and one between the two stretches.
  EXPECT_EQ(boundaries_ - boundaries_before, 2);
  for (int n = 0; n < kPages; ++n) {
    EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kMerged)) << n;
    EXPECT_EQ(revisions(path_of(n)), projection_actors({kPeer})) << n;
  }

  // Restarted over the crash's store: no replica survives, the store is
  // the image (its journal rolled back at the open).
  ASSERT_TRUE(db_->close_vault(kLocal));
  std::filesystem::remove(journal);
  std::filesystem::copy_file(image / "sync.db", store,
                             std::filesystem::copy_options::overwrite_existing);
  if (std::filesystem::exists(image / "sync.db-journal"))
    std::filesystem::copy_file(image / "sync.db-journal", journal);
  {
    auto map = state_.residency.lock();
    exchange::vault_page_map(*map, kLocal).clear();
  }
  ASSERT_NO_FATAL_FAILURE(next_round(kPages, path_of));
  for (int n = 0; n < kPages; ++n) {
    EXPECT_EQ(own_frames(pages[static_cast<std::size_t>(n)]), 0u) << n;
    EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kMerged)) << n;
  }
  // Every page's stored state now describes its file: one more round
  // builds no page's state.
  {
    auto map = state_.residency.lock();
    exchange::vault_page_map(*map, kLocal).clear();
  }
  st_ = {};
  for (int n = 0; n < kPages; ++n) {
    leg::IngestScratch scratch;
    ASSERT_TRUE(run::legs_in::ingest_page(*ctx_, st_, path_of(n), scratch));
  }
  ASSERT_TRUE(project());
  auto map = state_.residency.lock();
  EXPECT_TRUE(exchange::vault_page_map(*map, kLocal).empty());
}

TEST_F(ProjectionFixture, AFolderFlushThatFailsRecordsNoneOfItsStretchsPages) {
  constexpr int kPages = 70;
  auto path_of = [](int n) { return "notes/" + std::to_string(100 + n) + ".md"; };
  std::vector<db::PageId> pages;
  for (int n = 0; n < kPages; ++n) pages.push_back(resident(path_of(n), kSeed, kMerged));
  std::vector<std::optional<db::Bytes>> before;
  for (const db::PageId& page : pages) before.push_back(*db_->load_baseline(kLocal, page));
  // The first stretch's flush of the folder fails; the second's holds.
  int flushes = 0;
  inputs_->sync_folder = [&](int fd) { return ++flushes == 1 ? EIO : kernel::fs::sync_folder(fd); };
  // The pages' writes all happen before their stretch's flush.
  int written_before_flush = 0;
  auto end = project([&](std::string_view, int) {
    if (flushes == 0) ++written_before_flush;
  });
  ASSERT_TRUE(end) << sentence(end.error());
  EXPECT_EQ(*end, LegEnd::Continue);
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(written_before_flush, 64);

  // None of the first stretch's pages is recorded: each keeps the baseline
  // it had, and is a failure of the leg; the second stretch's are.
  std::vector<std::string> failed;
  for (const auto& f : st_.page_failures) failed.push_back(f.path);
  std::vector<std::string> first;
  for (int n = 0; n < 64; ++n) first.push_back(path_of(n));
  EXPECT_EQ(failed, first);
  for (int n = 0; n < kPages; ++n) {
    const auto i = static_cast<std::size_t>(n);
    EXPECT_EQ(*db_->load_baseline(kLocal, pages[i]) == before[i], n < 64) << n;
    EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kMerged)) << n;
  }
  {
    auto map = state_.residency.lock();
    auto& resident = exchange::vault_page_map(*map, kLocal);
    EXPECT_FALSE(resident.contains(pages[0]));
  }

  // The next round finds the files as the merged state projects them and
  // records what the failed stretch did not, framing nothing of its own.
  ASSERT_NO_FATAL_FAILURE(next_round(kPages, path_of));
  for (int n = 0; n < kPages; ++n) {
    const auto i = static_cast<std::size_t>(n);
    EXPECT_EQ(own_frames(pages[i]), 0u) << n;
    EXPECT_NE(*db_->load_baseline(kLocal, pages[i]), before[i]) << n;
    EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kMerged)) << n;
  }
}

// A stretch's page files are flushed together before any is renamed. A
// page whose file's flush fails is never renamed and records nothing: its
// file and baseline stay as they were, no revision, no temporary file; the
// stretch's other pages are written and recorded, and the next round
// writes the failed one.
TEST_F(ProjectionFixture, AFileFlushThatFailsRecordsNothingOfItsPage) {
  constexpr int kPages = 20;
  auto path_of = [](int n) { return "notes/" + std::to_string(100 + n) + ".md"; };
  std::vector<db::PageId> pages;
  for (int n = 0; n < kPages; ++n) pages.push_back(resident(path_of(n), kSeed, kMerged));
  std::vector<std::optional<db::Bytes>> before;
  for (const db::PageId& page : pages) before.push_back(*db_->load_baseline(kLocal, page));
  std::atomic<int> flushes{0};
  auto end = run::legs_out::run_projection_leg(
      *ctx_, st_, {}, [&](int fd) { return ++flushes == 7 ? EIO : kernel::fs::sync_file(fd); });
  ASSERT_TRUE(end) << sentence(end.error());
  EXPECT_EQ(*end, LegEnd::Continue);
  EXPECT_EQ(flushes.load(), kPages);

  ASSERT_EQ(st_.page_failures.size(), 1u);
  const std::string failed = st_.page_failures[0].path;
  const auto written = state_.take_written_paths(kLocal);
  ASSERT_TRUE(written);
  for (int n = 0; n < kPages; ++n) {
    SCOPED_TRACE(path_of(n));
    const auto i = static_cast<std::size_t>(n);
    const bool lost = path_of(n) == failed;
    EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(lost ? kSeed : kMerged));
    EXPECT_EQ(*db_->load_baseline(kLocal, pages[i]) == before[i], lost);
    EXPECT_EQ(revisions(path_of(n)), lost ? "" : projection_actors({kPeer}));
    EXPECT_EQ(written->contains(path_of(n)), !lost);
  }
  for (const auto& e : std::filesystem::directory_iterator(folder_ / "notes"))
    EXPECT_FALSE(kernel::fs::is_own_temp_file(e.path())) << e.path();

  // The next round finds the failed page's file as it was and writes it.
  ASSERT_NO_FATAL_FAILURE(next_round(kPages, path_of));
  for (int n = 0; n < kPages; ++n) {
    EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kMerged)) << n;
    EXPECT_EQ(own_frames(pages[static_cast<std::size_t>(n)]), 0u) << n;
  }
  EXPECT_EQ(revisions(failed), projection_actors({kPeer}));
}

// A stretch of many page files on one file system flushes that file
// system once rather than each file. When that flush fails (the failure
// may be any file's, another program's too), each file is flushed by its
// own after all, and only the page whose own flush fails records nothing:
// its file and baseline stay, no revision, no temporary file; the others
// are written and recorded, and the next round writes the failed one.
TEST_F(ProjectionFixture, AFileSystemFlushThatFailsLeavesEachPageToItsOwnFlush) {
  constexpr int kPages = 20;
  for (const bool whole_fails : {false, true}) {
    SCOPED_TRACE(whole_fails ? "the whole flush fails" : "the whole flush succeeds");
    const std::string folder = whole_fails ? "failing/" : "notes/";
    auto path_of = [&](int n) { return folder + std::to_string(100 + n) + ".md"; };
    st_ = {};
    std::vector<db::PageId> pages;
    for (int n = 0; n < kPages; ++n) pages.push_back(resident(path_of(n), kSeed, kMerged));
    std::vector<std::optional<db::Bytes>> before;
    for (const db::PageId& page : pages) before.push_back(*db_->load_baseline(kLocal, page));
    std::atomic<int> files{0};
    std::atomic<int> wholes{0};
    auto end = run::legs_out::run_projection_leg(
        *ctx_, st_, {}, [&](int fd) { return ++files == 7 ? EIO : kernel::fs::sync_file(fd); },
        [&](int fd) {
          ++wholes;
          return whole_fails ? EIO : kernel::fs::sync_filesystem(fd);
        });
    ASSERT_TRUE(end) << sentence(end.error());
    EXPECT_EQ(*end, LegEnd::Continue);
    EXPECT_EQ(wholes.load(), 1);
    EXPECT_EQ(files.load(), whole_fails ? kPages : 0);

    ASSERT_EQ(st_.page_failures.size(), whole_fails ? 1u : 0u);
    const std::string failed = whole_fails ? st_.page_failures[0].path : "";
    const auto written = state_.take_written_paths(kLocal);
    ASSERT_TRUE(written);
    for (int n = 0; n < kPages; ++n) {
      SCOPED_TRACE(path_of(n));
      const auto i = static_cast<std::size_t>(n);
      const bool lost = path_of(n) == failed;
      EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(lost ? kSeed : kMerged));
      EXPECT_EQ(*db_->load_baseline(kLocal, pages[i]) == before[i], lost);
      EXPECT_EQ(revisions(path_of(n)), lost ? "" : projection_actors({kPeer}));
      EXPECT_EQ(written->contains(path_of(n)), !lost);
    }
    for (const auto& e : std::filesystem::directory_iterator(folder_ / folder))
      EXPECT_FALSE(kernel::fs::is_own_temp_file(e.path())) << e.path();

    ASSERT_NO_FATAL_FAILURE(next_round(kPages, path_of));
    for (int n = 0; n < kPages; ++n) {
      EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kMerged)) << n;
      EXPECT_EQ(revisions(path_of(n)), projection_actors({kPeer})) << n;
    }
  }
}

// No staged file of a stretch is renamed before its own flush returned. A
// crash among the stretch's pages (here, as its 41st page is projected)
// leaves every page file holding its old bytes, the staged ones beside
// them whole, over rows that record none of the writes; the start-up
// sweep takes the staged files, and the next round writes and records
// every page.
TEST_F(ProjectionFixture, ACrashAmongAStretchsStagedFilesLeavesEachPageOldOrNew) {
  constexpr int kPages = 70;
  constexpr int kCrashAt = 40;
  auto path_of = [](int n) { return "notes/" + std::to_string(100 + n) + ".md"; };
  std::vector<db::PageId> pages;
  for (int n = 0; n < kPages; ++n) pages.push_back(resident(path_of(n), kSeed, kMerged));
  std::vector<std::optional<db::Bytes>> before;
  for (const db::PageId& page : pages) before.push_back(*db_->load_baseline(kLocal, page));

  std::mutex lock;
  int flushes = 0;
  // Flushes of a file that a page's name already showed.
  int renamed_first = 0;
  auto sync = [&](int fd) {
    struct stat file {};
    ::fstat(fd, &file);
    int named = 0;
    for (int n = 0; n < kPages; ++n) {
      struct stat page {};
      if (::stat((folder_ / path_of(n)).c_str(), &page) == 0 && page.st_ino == file.st_ino) ++named;
    }
    const int e = kernel::fs::sync_file(fd);
    std::lock_guard hold(lock);
    ++flushes;
    renamed_first += named;
    return e;
  };
  // The crash, as page kCrashAt is about to be projected: the store and
  // the page folder as they are then.
  std::map<std::string, std::string> crash_files;
  auto end = run::legs_out::run_projection_leg(
      *ctx_, st_,
      [&](std::string_view at, int attempt) {
        if (at != path_of(kCrashAt) || attempt != 0) return;
        keep_crash_image();
        for (const auto& e : std::filesystem::directory_iterator(folder_ / "notes"))
          crash_files[e.path().filename().string()] = *read_file(e.path());
      },
      sync);
  ASSERT_TRUE(end) << sentence(end.error());
  EXPECT_TRUE(st_.page_failures.empty());
  EXPECT_EQ(flushes, kPages);
  EXPECT_EQ(renamed_first, 0);
  for (int n = 0; n < kPages; ++n) EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kMerged));

  // At the crash every page file held its old bytes, and the pages
  // staged so far their new ones beside them, whole.
  int staged = 0;
  for (const auto& [name, bytes] : crash_files) {
    if (kernel::fs::is_own_temp_file(name)) {
      ++staged;
      EXPECT_EQ(bytes, kMerged) << name;
    } else {
      EXPECT_EQ(bytes, kSeed) << name;
    }
  }
  EXPECT_EQ(staged, kCrashAt);

  // Restarted over the crash: the store and the folder as they were.
  ASSERT_NO_FATAL_FAILURE(restart_from_crash_image());
  for (const auto& e : std::filesystem::directory_iterator(folder_ / "notes"))
    if (!crash_files.contains(e.path().filename().string())) std::filesystem::remove(e.path());
  for (const auto& [name, bytes] : crash_files) write_file(folder_ / "notes", name, bytes);
  {
    auto map = state_.residency.lock();
    exchange::vault_page_map(*map, kLocal).clear();
  }
  for (int n = 0; n < kPages; ++n) {
    const auto i = static_cast<std::size_t>(n);
    EXPECT_EQ(*db_->load_baseline(kLocal, pages[i]), before[i]) << n;
  }
  EXPECT_EQ(kernel::fs::sweep_leftover_temporaries(
                folder_, std::chrono::system_clock::now() + std::chrono::seconds(1)),
            static_cast<std::size_t>(kCrashAt));
  ASSERT_NO_FATAL_FAILURE(next_round(kPages, path_of));
  for (int n = 0; n < kPages; ++n) {
    const auto i = static_cast<std::size_t>(n);
    EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kMerged)) << n;
    EXPECT_NE(*db_->load_baseline(kLocal, pages[i]), before[i]) << n;
    EXPECT_EQ(own_frames(pages[i]), 0u) << n;
  }
}

// A leg that writes many pages commits them in stretches that grow: 64
// written pages, then 128, up to 256, each one commit and one flush of
// the folder. A crash inside the grown second stretch (here, as its
// 101st page is projected) leaves the first stretch's pages written and
// recorded, and every later page file holding its old bytes, those of the
// second stretch staged whole beside them, over rows that record none of
// their writes; the next round writes and records every page.
TEST_F(ProjectionFixture, ACrashInsideAGrownStretchLeavesEachPageOldOrNew) {
  constexpr int kPages = 64 + 128 + 10;
  constexpr int kCrashAt = 64 + 100;
  auto path_of = [](int n) { return "notes/" + std::to_string(1000 + n) + ".md"; };
  std::vector<db::PageId> pages;
  for (int n = 0; n < kPages; ++n) pages.push_back(resident(path_of(n), kSeed, kMerged));
  std::vector<std::optional<db::Bytes>> before;
  for (const db::PageId& page : pages) before.push_back(*db_->load_baseline(kLocal, page));
  int projected = 0;
  std::vector<int> stretch_ends;
  record_stretch_ends(projected, stretch_ends);
  std::map<std::string, std::string> crash_files;
  auto end = project([&](std::string_view at, int attempt) {
    if (attempt != 0) return;
    if (at == path_of(kCrashAt)) {
      keep_crash_image();
      for (const auto& e : std::filesystem::directory_iterator(folder_ / "notes"))
        crash_files[e.path().filename().string()] = *read_file(e.path());
    }
    ++projected;
  });
  ASSERT_TRUE(end) << sentence(end.error());
  EXPECT_TRUE(st_.page_failures.empty());
  EXPECT_EQ(stretch_ends, (std::vector<int>{64, 64 + 128, kPages}));
  for (int n = 0; n < kPages; ++n) EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kMerged));

  // At the crash: the first stretch's files new, the second's staged
  // beside their old ones, whole; nothing else.
  int staged = 0;
  for (const auto& [name, bytes] : crash_files) {
    if (kernel::fs::is_own_temp_file(name)) {
      ++staged;
      EXPECT_EQ(bytes, kMerged) << name;
    }
  }
  EXPECT_EQ(staged, kCrashAt - 64);
  for (int n = 0; n < kPages; ++n) {
    const std::string name = std::filesystem::path(path_of(n)).filename().string();
    ASSERT_TRUE(crash_files.contains(name)) << n;
    EXPECT_EQ(crash_files[name], std::string(n < 64 ? kMerged : kSeed)) << n;
  }

  // Restarted over the crash: the store and the folder as they were.
  ASSERT_NO_FATAL_FAILURE(restart_from_crash_image());
  for (const auto& e : std::filesystem::directory_iterator(folder_ / "notes"))
    if (!crash_files.contains(e.path().filename().string())) std::filesystem::remove(e.path());
  for (const auto& [name, bytes] : crash_files) write_file(folder_ / "notes", name, bytes);
  {
    auto map = state_.residency.lock();
    exchange::vault_page_map(*map, kLocal).clear();
  }
  for (int n = 0; n < kPages; ++n) {
    const auto i = static_cast<std::size_t>(n);
    EXPECT_EQ(*db_->load_baseline(kLocal, pages[i]) == before[i], n >= 64) << n;
  }
  EXPECT_EQ(kernel::fs::sweep_leftover_temporaries(
                folder_, std::chrono::system_clock::now() + std::chrono::seconds(1)),
            static_cast<std::size_t>(kCrashAt - 64));
  inputs_->sync_folder = kernel::fs::sync_folder;
  inputs_->callbacks.requests_waiting = nullptr;
  ASSERT_NO_FATAL_FAILURE(next_round(kPages, path_of));
  for (int n = 0; n < kPages; ++n) {
    const auto i = static_cast<std::size_t>(n);
    EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kMerged)) << n;
    EXPECT_NE(*db_->load_baseline(kLocal, pages[i]), before[i]) << n;
    EXPECT_EQ(own_frames(pages[i]), 0u) << n;
  }
}

// Where a leg's stretches end: each full stretch doubles the next, up to
// its largest. (The byte cap that ends a grown stretch of large pages
// takes over 4 MiB of merged texts to reach, too slow for a unit test
// under the sanitizers.)
struct StretchCase {
  std::size_t page_bytes;
  int pages;
  std::vector<int> ends;
};

class StretchEnds : public ProjectionFixture, public ::testing::WithParamInterface<StretchCase> {};

TEST_P(StretchEnds, EachFullStretchDoublesTheNext) {
  const StretchCase& c = GetParam();
  std::string seed;
  for (int i = 0; seed.size() < c.page_bytes; ++i)
    seed += "- line " + std::to_string(i) + " of a page\n";
  const std::string merged = seed + "- two\n";
  auto path_of = [](int n) { return "notes/" + std::to_string(1000 + n) + ".md"; };
  for (int n = 0; n < c.pages; ++n) resident(path_of(n), seed, merged);
  int projected = 0;
  std::vector<int> ends;
  record_stretch_ends(projected, ends);
  auto end = project([&](std::string_view, int attempt) {
    if (attempt == 0) ++projected;
  });
  ASSERT_TRUE(end) << sentence(end.error());
  EXPECT_TRUE(st_.page_failures.empty());
  EXPECT_EQ(ends, c.ends);
  for (int n = 0; n < c.pages; ++n) EXPECT_EQ(read_file(folder_ / path_of(n)), merged) << n;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StretchEnds,
    ::testing::Values(StretchCase{200, 64 + 128 + 256 + 20, {64, 64 + 128, 64 + 128 + 256, 468}},
                      StretchCase{2000, 64 + 128 + 20, {64, 64 + 128, 64 + 128 + 20}}));

// A save that lands between a page's staged write and its install (here,
// while a later page of the stretch is projected) is not overwritten: the
// install finds the file changed, ingests it as a local edit and writes
// the merge once more.
TEST_F(ProjectionFixture, AFileSavedAfterItsWriteWasStagedIsIngestedAndWrittenOnceMore) {
  constexpr std::string_view kLocalEdit = "- one\n- mine\n";
  const db::PageId first = resident("notes/0.md", kSeed, kMerged);
  resident("notes/1.md", kSeed, kMerged);
  log::CaptureLog capture;
  auto end = project([&](std::string_view at, int attempt) {
    if (at == "notes/1.md" && attempt == 0) write_file(folder_, "notes/0.md", kLocalEdit);
  });
  ASSERT_TRUE(end) << sentence(end.error());
  EXPECT_TRUE(st_.page_failures.empty());
  std::vector<std::string> stale;
  for (const auto& e : capture.with_message(run::legs_out::kStale))
    stale.push_back(std::string(e.field("path").value_or("?")) + " " +
                    std::string(e.field("attempt").value_or("?")));
  EXPECT_EQ(stale, std::vector<std::string>{"notes/0.md 0"});
  const auto file = read_file(folder_ / "notes/0.md");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("- two"), std::string::npos) << *file;
  EXPECT_NE(file->find("- mine"), std::string::npos) << *file;
  EXPECT_GT(own_frames(first), 0u);
  EXPECT_EQ(read_file(folder_ / "notes/1.md"), std::string(kMerged));
  const auto written = state_.take_written_paths(kLocal);
  EXPECT_TRUE(written->contains("notes/0.md"));
  EXPECT_TRUE(written->contains("notes/1.md"));
}

// Whatever a staged write's path meets between the staging and the
// install (a deletion in its register, a move or delete under way) is
// found by the install, which then leaves the file and the page's rows as
// they were, and no staged file behind.
TEST_F(ProjectionFixture, WhatAStagedWritesPathMeetsBeforeItsInstallSkipsIt) {
  struct Case {
    std::string path;
    std::function<void(const db::PageId&)> meet;
  };
  const std::vector<Case> cases = {
      {"notes/deleted.md",
       [&](const db::PageId& page) {
         ASSERT_TRUE(db_->put_page_registers(kLocal, {"notes/deleted.md", {}, 11, 6, page, true}));
       }},
      {"notes/moving.md",
       [&](const db::PageId&) {
         ASSERT_TRUE(db_->fold_transition_intents(
             kLocal, {db::TransitionIntent::move("notes/moving.md", "notes/moved.md")}));
       }},
      {"notes/removing.md",
       [&](const db::PageId&) {
         ASSERT_TRUE(db_->fold_transition_intents(
             kLocal, {db::TransitionIntent::deletion("notes/removing.md")}));
       }},
  };
  std::vector<db::PageId> pages;
  std::vector<std::optional<db::Bytes>> baselines;
  for (const Case& c : cases) {
    pages.push_back(resident(c.path, kSeed, kMerged));
    auto baseline = db_->load_baseline(kLocal, pages.back());
    ASSERT_TRUE(baseline);
    baselines.push_back(*baseline);
  }
  // The last page of the stretch: every other page's write is staged by
  // then, and none installed.
  resident("notes/zlast.md", kSeed, kMerged);
  std::vector<std::string> order;
  auto end = project([&](std::string_view at, int attempt) {
    order.push_back(std::string(at) + " " + std::to_string(attempt));
    if (at != "notes/zlast.md" || attempt != 0) return;
    for (std::size_t n = 0; n < cases.size(); ++n) cases[n].meet(pages[n]);
  });
  ASSERT_TRUE(end) << sentence(end.error());
  EXPECT_EQ(order, (std::vector<std::string>{"notes/deleted.md 0", "notes/moving.md 0",
                                             "notes/removing.md 0", "notes/zlast.md 0"}));
  EXPECT_TRUE(st_.page_failures.empty());
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].path);
    EXPECT_EQ(read_file(folder_ / cases[n].path), std::string(kSeed));
    EXPECT_EQ(revisions(cases[n].path), "");
    auto baseline = db_->load_baseline(kLocal, pages[n]);
    ASSERT_TRUE(baseline);
    EXPECT_EQ(*baseline, baselines[n]);
  }
  EXPECT_EQ(read_file(folder_ / "notes/zlast.md"), std::string(kMerged));
  // No staged file is left beside the pages.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ / "notes"))
    left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"deleted.md", "moving.md", "removing.md", "zlast.md"}));
}

// Whatever the folders and the file of a staged write's path become
// between the staging and the install is met by the install's look from
// the vault root: a folder moved away or replaced (by another folder, a
// link or a file) or a page turned into a link never gets the staged file
// moved into the folder it was staged in, nor anything written through a
// link; the folder it was staged in keeps its page as it was and no staged
// file. A path left with another folder is found changed and written
// afresh once the ingest has taken its file in; one left with no folder is
// found changed too, and its file gone is left to the rounds that look
// into removals (nothing is written there this round); a link or a file on
// the way is refused.
TEST_F(ProjectionFixture, AStagedWritesFolderSwappedBeforeItsInstallIsNeverWrittenInto) {
  relay::testing::TempFolder outside;
  struct Case {
    const char* name;
    // Changes the page's folder `at`, its old self to be left at `aside`.
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& aside)> swap;
    // Whether the page fails with this refusal; else what its path holds
    // after the leg.
    std::string refused;
    std::optional<std::string_view> after = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"moved away", [](const auto& at, const auto& aside) { std::filesystem::rename(at, aside); },
       "", std::nullopt},
      {"replaced by another folder holding the same page",
       [](const auto& at, const auto& aside) {
         std::filesystem::rename(at, aside);
         write_file(at, "a.md", kSeed);
       },
       "", kMerged},
      {"replaced by a link to itself",
       [](const auto& at, const auto& aside) {
         std::filesystem::rename(at, aside);
         std::filesystem::create_directory_symlink(aside, at);
       },
       "symlink in path not allowed"},
      {"replaced by a file",
       [](const auto& at, const auto& aside) {
         std::filesystem::rename(at, aside);
         std::ofstream(at) << kSeed;
       },
       "Not a directory"},
      {"its page turned into a link",
       [&](const auto& at, const auto&) {
         std::filesystem::rename(at / "a.md", outside.path() / "a.md");
         std::filesystem::create_symlink(outside.path() / "a.md", at / "a.md");
       },
       "symlink in path not allowed"},
  };
  const auto folder_of = [](std::size_t n) { return "swap" + std::to_string(n); };
  for (std::size_t n = 0; n < cases.size(); ++n) resident(folder_of(n) + "/a.md", kSeed, kMerged);
  // The last page of the stretch: every other page's write is staged by
  // then, and none installed.
  resident("zlast.md", kSeed, kMerged);
  // What each path's last piece was once swapped: a refused write leaves it so.
  std::vector<std::filesystem::file_type> swapped;
  auto end = project([&](std::string_view at, int attempt) {
    if (at != "zlast.md" || attempt != 0) return;
    for (std::size_t n = 0; n < cases.size(); ++n) {
      cases[n].swap(folder_ / folder_of(n), folder_ / (folder_of(n) + "-aside"));
      swapped.push_back(std::filesystem::symlink_status(folder_ / (folder_of(n) + "/a.md")).type());
    }
  });
  ASSERT_TRUE(end) << sentence(end.error());
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string path = folder_of(n) + "/a.md";
    const auto aside = folder_ / (folder_of(n) + "-aside");
    if (std::filesystem::exists(aside)) EXPECT_EQ(read_file(aside / "a.md"), std::string(kSeed));
    const auto failed = std::find_if(st_.page_failures.begin(), st_.page_failures.end(),
                                     [&](const auto& f) { return f.path == path; });
    if (c.refused.empty()) {
      EXPECT_EQ(failed, st_.page_failures.end()) << failed->detail;
      EXPECT_EQ(read_file(folder_ / path), c.after);
      continue;
    }
    ASSERT_NE(failed, st_.page_failures.end());
    EXPECT_NE(failed->detail.find(c.refused), std::string::npos) << failed->detail;
    EXPECT_EQ(std::filesystem::symlink_status(folder_ / path).type(), swapped[n]);
  }
  EXPECT_EQ(read_file(outside.path() / "a.md"), std::string(kSeed));
  EXPECT_EQ(read_file(folder_ / "zlast.md"), std::string(kMerged));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_))
    EXPECT_FALSE(kernel::fs::is_own_temp_file(entry.path())) << entry.path();
}

// The watcher tells the leg's own files from files changed since by what
// the leg noted at each write: the staged write and the write after a
// mid-round edit alike.
TEST_F(ProjectionFixture, EachFileTheLegWroteIsKnownAsItsOwnUntilAnotherWriterChangesIt) {
  constexpr std::string_view kLocalEdit = "- one\n- mine\n";
  resident("notes/0.md", kSeed, kMerged);
  resident("notes/1.md", kSeed, kMerged);
  resident("notes/2.md", kSeed, kMerged);
  auto end = project([&](std::string_view at, int attempt) {
    if (at == "notes/1.md" && attempt == 0) write_file(folder_, "notes/1.md", kLocalEdit);
  });
  ASSERT_TRUE(end) << sentence(end.error());
  ASSERT_TRUE(st_.page_failures.empty());
  const auto own = [&](std::string_view path) {
    return state::holds_projected_text(state_, kLocal, folder_, path);
  };
  EXPECT_TRUE(own("notes/0.md"));
  EXPECT_TRUE(own("notes/1.md"));
  EXPECT_FALSE(own("notes/0.md"));  // a note serves one look
  const auto file = read_file(folder_ / "notes/2.md");
  ASSERT_TRUE(file);
  std::string other = *file;
  other.back() = other.back() == 'x' ? 'y' : 'x';
  write_file(folder_, "notes/2.md", other);
  EXPECT_FALSE(own("notes/2.md"));

  // A note answers only soon after the write, and not after the vault is
  // forgotten: the file may have changed and changed back unseen meanwhile.
  ASSERT_TRUE(
      state::note_projected_file(state_, kLocal, "notes/0.md", *read_file(folder_ / "notes/0.md")));
  EXPECT_FALSE(
      state::holds_projected_text(state_, kLocal, folder_, "notes/0.md",
                                  std::chrono::steady_clock::now() + state::kProjectedFileLife));
  ASSERT_TRUE(
      state::note_projected_file(state_, kLocal, "notes/0.md", *read_file(folder_ / "notes/0.md")));
  EXPECT_TRUE(state::holds_projected_text(
      state_, kLocal, folder_, "notes/0.md",
      std::chrono::steady_clock::now() + state::kProjectedFileLife / 2));
  ASSERT_TRUE(
      state::note_projected_file(state_, kLocal, "notes/0.md", *read_file(folder_ / "notes/0.md")));
  ASSERT_TRUE(state_.forget_vault(kLocal));
  EXPECT_FALSE(own("notes/0.md"));
}

TEST_F(ProjectionFixture, PendingAdoptionsSettleOnlyOverTheAdoptedBytesOfTheProjection) {
  struct Case {
    const char* name;
    std::string_view seed;
    std::optional<std::string_view> file;  // none: absent
    std::uint64_t adopted;
    bool settles;
  };
  const std::vector<Case> cases = {
      {"the adopted bytes, equal to the projection", kMerged, kMerged, base::fnv1a64(kMerged),
       true},
      {"the adopted bytes, not the projection", kSeed, "- theirs\n", base::fnv1a64("- theirs\n"),
       false},
      {"absent, adopted as no bytes, projecting nothing", "", std::nullopt, kNoBytes, true},
      {"absent, adopted over bytes", "", std::nullopt, base::fnv1a64("- x\n"), false},
      {"absent, adopted as no bytes, projecting text", kSeed, std::nullopt, kNoBytes, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st_ = {};
    const std::string path = "adopted/" + std::to_string(n++) + ".md";
    const db::PageId page = seeded(path, c.seed);
    if (c.file) write_file(folder_, path, *c.file);
    const auto baseline = db_->load_baseline(kLocal, page).value();
    ASSERT_TRUE(baseline);
    ASSERT_TRUE(db_->record_adoption(kLocal, page, *baseline, c.adopted));

    auto end = project();
    ASSERT_TRUE(end) << sentence(end.error());
    EXPECT_FALSE(db_->adopted_hash(kLocal, page).value());
    EXPECT_EQ(db_->load_baseline(kLocal, page).value().has_value(), c.settles);
    EXPECT_EQ(state_.page_decisions(kLocal)->contains(path), !c.settles);
    if (!c.settles) {
      EXPECT_EQ(state_.page_decisions(kLocal)->at(path), page);
      EXPECT_EQ(read_file(folder_ / path),
                c.file ? std::optional<std::string>(*c.file) : std::nullopt);
    }
    EXPECT_TRUE(st_.page_failures.empty());
  }
}

TEST_F(ProjectionFixture, SkippedQuestionedAndDeletedPagesAreLeftAlone) {
  const db::PageId skipped = resident("notes/skipped.md", kSeed, kMerged);
  st_.skipped_paths.insert("notes/skipped.md");
  const db::PageId asked = resident("notes/asked.md", kSeed, kMerged);
  ASSERT_TRUE(db_->record_pending_identity(kLocal, "notes/asked.md", asked));
  const db::PageId gone = seeded("notes/gone.md", kSeed);
  ASSERT_TRUE(db_->put_page_registers(kLocal, {"notes/gone.md", {}, 10, 5, gone, true}));
  (void)skipped;

  auto end = project();
  ASSERT_TRUE(end) << sentence(end.error());
  EXPECT_EQ(read_file(folder_ / "notes/skipped.md"), std::string(kSeed));
  EXPECT_EQ(read_file(folder_ / "notes/asked.md"), std::string(kSeed));
  EXPECT_FALSE(read_file(folder_ / "notes/gone.md"));
  // The leg's first check, and one after the questioned page; none for the
  // skipped or the deleted one.
  EXPECT_EQ(boundaries_, 2);
  EXPECT_TRUE(st_.page_failures.empty());
}

TEST_F(ProjectionFixture, ARegisterThatDoesNotDecodeEndsTheLeg) {
  const db::PageId page = seeded("notes/a.md", kSeed);
  const db::PageId later = resident("notes/b.md", kSeed, kMerged);
  ASSERT_TRUE(db_->put_page_registers(kLocal, {"notes/a.md", {}, 10, 5, page, false}));
  corrupt_register("notes/a.md");
  (void)later;
  auto end = project();
  ASSERT_FALSE(end);
  EXPECT_TRUE(
      sentence(end.error()).starts_with("sync error: corrupt local register for notes/a.md: "))
      << sentence(end.error());
  EXPECT_EQ(read_file(folder_ / "notes/b.md"), std::string(kSeed));
}

TEST_F(ProjectionFixture, TheRoundProjectsOnlyWhenItIngestsTheRegisteredPagesFirst) {
  const db::PageId page = resident("notes/a.md", kSeed, kMerged);
  (void)page;
  auto& legs = inputs_->legs;
  const auto& projection = legs[static_cast<std::size_t>(leg::LegSlot::Projection)];
  ASSERT_TRUE(projection);

  // Without the ingest, an edit made since the last one would be lost.
  legs[static_cast<std::size_t>(leg::LegSlot::IngestRegistered)] = nullptr;
  auto idle = projection(*ctx_, st_);
  ASSERT_TRUE(idle) << sentence(idle.error());
  EXPECT_EQ(read_file(folder_ / "notes/a.md"), std::string(kSeed));

  legs[static_cast<std::size_t>(leg::LegSlot::IngestRegistered)] =
      [](leg::RoundContext&, leg::RoundState&) -> Result<LegEnd> { return LegEnd::Continue; };
  auto ran = projection(*ctx_, st_);
  ASSERT_TRUE(ran) << sentence(ran.error());
  EXPECT_EQ(read_file(folder_ / "notes/a.md"), std::string(kMerged));
}

// Rounds over a page nobody changed build no merge state for it; a change
// on either side (a peer's frames stored, an edit on disk) is still seen.
TEST_F(ProjectionFixture, APageEvictedBeforeItsProjectionKeepsItsRevisionsAuthors) {
  // A page whose peer edit was merged in, then (past a budget of one byte)
  // evicted by a leg's own walk or at a leg boundary before the projection
  // restores and writes it: its revision names the peer as the resident
  // page's does, and nothing of the page's actors is left behind.
  struct Case {
    const char* name;
    std::function<void()> evict;
  };
  const std::vector<Case> cases = {
      {"resident", [] {}},
      {"evicted by the leg",
       [&] {
         auto map = state_.residency.lock();
         auto& pages = exchange::vault_page_map(*map, kLocal);
         const exchange::ResidencyPair pair{.budget = 1};
         ASSERT_TRUE(exchange::evict_resident_pages(pair, *db_, kLocal, pages, {}));
       }},
      {"evicted at a boundary",
       [&] { ASSERT_TRUE(exchange::evict_to_residency_budget(state_, *db_, 0)); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "notes/authors-" + std::to_string(n++) + ".md";
    st_ = {};
    *state_.residency_budget.lock() = state::kResidencyBudget;
    const db::PageId page = resident(path, kSeed, kMerged);
    *state_.residency_budget.lock() = 1;
    c.evict();
    {
      auto map = state_.residency.lock();
      EXPECT_EQ(exchange::vault_page_map(*map, kLocal).contains(page),
                std::string_view(c.name) == "resident");
    }
    auto end = project();
    ASSERT_TRUE(end) << sentence(end.error());
    EXPECT_TRUE(st_.page_failures.empty());
    EXPECT_EQ(read_file(folder_ / path), std::optional<std::string>(kMerged));
    EXPECT_EQ(revisions(path), projection_actors({kPeer}));
    auto map = state_.residency.lock();
    auto& pages = exchange::vault_page_map(*map, kLocal);
    EXPECT_FALSE(pages.evicted_actors.contains(page));
    if (auto it = pages.find(page); it != pages.end())
      EXPECT_TRUE(it->second.applied_actors.empty());
  }
}

TEST_F(ProjectionFixture, APageNobodyChangedIsNotRebuiltUntilEitherSideChanges) {
  constexpr std::string_view kPath = "notes/a.md";
  write_file(folder_, kPath, kSeed);
  const db::PageId page = seeded(kPath, kSeed);
  const auto resident = [&] {
    auto map = state_.residency.lock();
    return exchange::vault_page_map(*map, kLocal).contains(page);
  };
  const auto evict = [&] {
    auto map = state_.residency.lock();
    exchange::vault_page_map(*map, kLocal).clear();
  };
  // One round: the ingest and the projection, each page's state evicted
  // before it as a vault too large for the budget would have it; `between`
  // stands for the legs in between (a push).
  const auto round = [&](const run::legs_out::BeforeWrite& before = {},
                         const std::function<void()>& between = {}) {
    st_ = {};
    evict();
    leg::IngestScratch scratch;
    auto ingested = run::legs_in::ingest_page(*ctx_, st_, kPath, scratch);
    ASSERT_TRUE(ingested) << sentence(ingested.error());
    const bool after_ingest = resident();
    if (between) between();
    evict();
    auto end = project(before);
    ASSERT_TRUE(end) << sentence(end.error());
    EXPECT_EQ(*end, LegEnd::Continue);
    EXPECT_TRUE(st_.page_failures.empty());
    rebuilt_ = {after_ingest, resident()};
  };

  // The first round after the seed builds the state and finds the file
  // its projection; the next ones build nothing.
  ASSERT_NO_FATAL_FAILURE(round());
  EXPECT_EQ(rebuilt_, std::make_pair(true, false));
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(round());
    EXPECT_EQ(rebuilt_, std::make_pair(false, false));
  }
  EXPECT_EQ(read_file(folder_ / kPath), std::string(kSeed));
  EXPECT_EQ(own_frames(page), 0u);

  // A peer's edit stored under the page: the projection writes it.
  replica::PageReplica replica = restore(page);
  ASSERT_NO_FATAL_FAILURE(merge(replica, peer_edit(page, kSeed, kMerged)));
  ASSERT_NO_FATAL_FAILURE(round());
  EXPECT_EQ(rebuilt_, std::make_pair(true, true));
  EXPECT_EQ(read_file(folder_ / kPath), std::string(kMerged));
  EXPECT_EQ(own_frames(page), 0u);
  // The file the projection wrote agrees with the state it came from: the
  // very next round builds nothing.
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(round());
    EXPECT_EQ(rebuilt_, std::make_pair(false, false));
  }

  // An edit on disk becomes frames, which the relay confirms after the
  // ingest: the confirmation changes the stored state the ingest saw, and
  // the projection, finding the file current, notes it as agreeing with
  // the state as it now is.
  write_file(folder_, kPath, "- one\n- two\n- three\n");
  ASSERT_NO_FATAL_FAILURE(round({}, [&] {
    std::uint64_t through = 0;
    auto rows = db_->page_frames(kLocal, page);
    ASSERT_TRUE(rows);
    for (const auto& row : *rows)
      if (row.actor == own_) through = std::max<std::uint64_t>(through, row.seq);
    ASSERT_GT(through, 0u);
    ASSERT_TRUE(db_->confirm_through(kLocal, page, own_, through, {}));
  }));
  EXPECT_TRUE(rebuilt_.first);
  EXPECT_GT(own_frames(page), 0u);
  const std::size_t framed = own_frames(page);
  ASSERT_NO_FATAL_FAILURE(round());
  EXPECT_EQ(rebuilt_, std::make_pair(false, false));

  // An edit saved between the round's read and its projection: the
  // projection takes it in as a local edit, as it does for a page it built.
  ASSERT_NO_FATAL_FAILURE(round());
  ASSERT_NO_FATAL_FAILURE(round([&](std::string_view, int attempt) {
    if (attempt == 0) write_file(folder_, kPath, "- one\n- two\n- three\n- four\n");
  }));
  EXPECT_GT(own_frames(page), framed);
  EXPECT_EQ(read_file(folder_ / kPath), std::string("- one\n- two\n- three\n- four\n"));
}

// A page whose ingest framed its file's edit and left a state projecting
// to that very text: the push's confirmation since changes nothing the
// page projects to, so the projection knows the file current without
// building the page's state (which a page past the residency budget would
// be rebuilt for), leaves the file as it is, keeps the baseline a
// projection finding it current stores, and notes the agreement, so that
// the next round builds nothing either. What else lands between the
// ingest and the projection (a peer's frames, an edit, a removal), or an
// ingest whose state shows more than the file (a peer's frames the file
// never saw), meets the projection as before.
TEST_F(ProjectionFixture, AFileItsIngestFramedIsCurrentWithoutTheStateBeingBuilt) {
  constexpr std::string_view kEdit = "- one\n- mine\n";
  constexpr std::string_view kLater = "- one\n- mine\n- later\n";
  struct Case {
    const char* name;
    // The peer's edit is merged into the page before the file is edited.
    bool peer_first;
    // What lands after the push's confirmation, before the projection.
    std::function<void(const std::string&, const db::PageId&)> landing;
    bool built;
    // The file after the projection; none: other text than the edit.
    std::optional<std::optional<std::string_view>> file_after;
  };
  const auto peer_frames = [&](const std::string&, const db::PageId& page) {
    replica::PageReplica replica = restore(page);
    ASSERT_NO_FATAL_FAILURE(merge(replica, peer_edit(page, kSeed, kMerged)));
  };
  const Case cases[] = {
      {"the confirmation alone", false, {}, false, std::optional<std::string_view>(kEdit)},
      {"a peer's frames", false, peer_frames, true, std::nullopt},
      {"an edit", false,
       [&](const std::string& path, const db::PageId&) { write_file(folder_, path, kLater); }, true,
       std::optional<std::string_view>(kLater)},
      {"a removal", false,
       [&](const std::string& path, const db::PageId&) { std::filesystem::remove(folder_ / path); },
       true, std::optional<std::string_view>()},
      {"a peer's frames before the ingest", true, {}, true, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "notes/framed-" + std::to_string(n++) + ".md";
    const db::PageId page = c.peer_first ? resident(path, kSeed, kMerged) : [&] {
      write_file(folder_, path, kSeed);
      return seeded(path, kSeed);
    }();
    const auto is_resident = [&] {
      auto map = state_.residency.lock();
      return exchange::vault_page_map(*map, kLocal).contains(page);
    };
    // A round as the device runs it, each leg meeting the page evicted as
    // past the budget: the ingest, the push's confirmation of every own
    // frame, `landing`, then the projection; whether the projection built
    // the page's state.
    const auto round = [&](const std::function<void()>& landing) {
      st_ = {};
      {
        auto map = state_.residency.lock();
        exchange::vault_page_map(*map, kLocal).clear();
      }
      leg::IngestScratch scratch;
      auto ingested = run::legs_in::ingest_page(*ctx_, st_, path, scratch);
      EXPECT_TRUE(ingested) << sentence(ingested.error());
      std::uint64_t through = 0;
      auto rows = db_->page_frames(kLocal, page);
      EXPECT_TRUE(rows);
      for (const auto& row : *rows)
        if (row.actor == own_) through = std::max<std::uint64_t>(through, row.seq);
      if (through > 0) EXPECT_TRUE(db_->confirm_through(kLocal, page, own_, through, {}));
      if (landing) landing();
      {
        auto map = state_.residency.lock();
        exchange::vault_page_map(*map, kLocal).clear();
      }
      auto end = project();
      EXPECT_TRUE(end) << sentence(end.error());
      EXPECT_TRUE(st_.page_failures.empty());
      return is_resident();
    };
    // The seed found current, so the page's state last agreed with its file.
    if (!c.peer_first) EXPECT_FALSE(round({}));
    (void)state_.take_written_paths(kLocal);

    write_file(folder_, path, kEdit);
    const std::size_t before = own_frames(page);
    EXPECT_EQ(round([&] {
                if (c.landing) c.landing(path, page);
              }),
              c.built);
    EXPECT_GT(own_frames(page), before);
    const std::optional<std::string> file = read_file(folder_ / path);
    if (c.file_after) {
      EXPECT_EQ(file, *c.file_after ? std::optional<std::string>(**c.file_after) : std::nullopt);
    } else {
      ASSERT_TRUE(file);
      EXPECT_NE(*file, kEdit);
    }
    const bool replaced = state_.take_written_paths(kLocal)->contains(path);
    EXPECT_EQ(replaced, !c.file_after);
    if (c.built) continue;

    // The file was found current: the agreement and what is on disk are
    // noted by this round, not left for the next round's ingest (a removal
    // made outside in between would otherwise be written back).
    auto agreement = exchange::agreement_before_read(state_, *db_, kLocal, page);
    ASSERT_TRUE(agreement);
    EXPECT_TRUE(agreement->state_agrees);
    auto note = db_->on_disk_note(kLocal, page);
    auto digest = db_->page_state_digest(kLocal, page);
    ASSERT_TRUE(note && *note && digest);
    EXPECT_EQ((*note)->state, *digest);

    // What the projection would have stored had it built the state: the
    // stored baseline projects the state to the file and to itself.
    replica::PageReplica replica = restore(page);
    auto stored = db_->load_baseline(kLocal, page);
    ASSERT_TRUE(stored && *stored);
    auto decoded = db_->load_decoded_baseline(kLocal, page);
    ASSERT_TRUE(decoded && *decoded);
    auto shown = sync_mappings::project::project_page(replica.engine, (*decoded)->blocks);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text, kEdit);
    EXPECT_EQ(sync_mappings_wire::codec::encode_baseline(shown->next), **stored);
    // The agreement was noted: the next round builds nothing.
    const std::size_t framed = own_frames(page);
    EXPECT_FALSE(round({}));
    EXPECT_EQ(own_frames(page), framed);
    EXPECT_EQ(read_file(folder_ / path), std::string(kEdit));
  }
}

// The same for a file that had settled when the ingest read it (its times
// well in the past, as on a first upload): the projection knows it from its
// stamp without reading it again, and what changes the file after the
// ingest (an edit, one of the same length with its modification time put
// back, another file renamed over it, a removal) still meets the
// projection as before.
TEST_F(ProjectionFixture, ASettledFileItsIngestFramedIsKnownByItsStamp) {
  constexpr std::string_view kEdit = "- one\n- mine\n";
  constexpr std::string_view kLater = "- one\n- mine\n- later\n";
  constexpr std::string_view kSameSize = "- one\n- MINE\n";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> landing;
    // The file after the projection; none: gone.
    std::optional<std::string_view> file_after;
  };
  const auto write_over = [&](std::string_view text) {
    return [this, text](const std::string& path) { write_file(folder_, path, text); };
  };
  const Case cases[] = {
      {"nothing", {}, kEdit},
      {"an edit", write_over(kLater), kLater},
      {"an edit of the same length, its modification time put back",
       [&](const std::string& path) {
         const auto at = std::filesystem::last_write_time(folder_ / path);
         write_file(folder_, path, kSameSize);
         std::filesystem::last_write_time(folder_ / path, at);
       },
       kSameSize},
      {"another file renamed over it",
       [&](const std::string& path) {
         write_file(folder_, path + ".new", kLater);
         std::filesystem::rename(folder_ / (path + ".new"), folder_ / path);
       },
       kLater},
      {"a removal", [&](const std::string& path) { std::filesystem::remove(folder_ / path); },
       std::nullopt},
  };
  std::vector<std::pair<std::string, db::PageId>> pages;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const std::string path = "notes/settled-" + std::to_string(n) + ".md";
    write_file(folder_, path, kSeed);
    pages.emplace_back(path, seeded(path, kSeed));
  }
  const auto evict = [&] {
    auto map = state_.residency.lock();
    exchange::vault_page_map(*map, kLocal).clear();
  };
  // A round as the device runs it, each leg meeting the pages evicted: the
  // ingest, the push's confirmation of every own frame, `landing` (when
  // given) at each page, then the projection; the own frames of each page
  // after the ingest.
  const auto round = [&](bool landing) {
    st_ = {};
    evict();
    std::vector<std::size_t> framed;
    for (const auto& [path, page] : pages) framed.push_back(ingest_confirmed(path, page));
    for (std::size_t n = 0; n < pages.size(); ++n)
      if (landing && cases[n].landing) cases[n].landing(pages[n].first);
    evict();
    auto end = project();
    EXPECT_TRUE(end) << sentence(end.error());
    EXPECT_TRUE(st_.page_failures.empty());
    return framed;
  };
  const auto is_resident = [&](const db::PageId& page) {
    auto map = state_.residency.lock();
    return exchange::vault_page_map(*map, kLocal).contains(page);
  };
  // The seeds found current, so the pages' states last agreed with their
  // files.
  round(false);
  for (const auto& [path, page] : pages) EXPECT_FALSE(is_resident(page));
  (void)state_.take_written_paths(kLocal);
  for (const auto& [path, page] : pages) write_file(folder_, path, kEdit);
  // Past the margin a stamp must be in the past by to be settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  const std::vector<std::size_t> framed = round(true);
  const auto written = state_.take_written_paths(kLocal);
  for (std::size_t n = 0; n < pages.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const auto& [path, page] = pages[n];
    EXPECT_GT(framed[n], 0u);
    EXPECT_EQ(is_resident(page), c.landing != nullptr);
    EXPECT_EQ(read_file(folder_ / path),
              c.file_after ? std::optional<std::string>(*c.file_after) : std::nullopt);
    EXPECT_FALSE(written->contains(path));
  }
  // The file found current had its agreement noted: the next round builds
  // and frames nothing for it.
  const auto& [path, page] = pages[0];
  auto agreement = exchange::agreement_before_read(state_, *db_, kLocal, page);
  ASSERT_TRUE(agreement);
  EXPECT_TRUE(agreement->state_agrees);
  const std::size_t kept = own_frames(page);
  round(false);
  EXPECT_FALSE(is_resident(page));
  EXPECT_EQ(own_frames(page), kept);
  EXPECT_EQ(read_file(folder_ / path), std::string(kEdit));
}

// A page new to sync, seeded from its own file by the round's ingest (a
// vault's first upload), is found current by the projection without its
// state being rebuilt, with the rows a projection that built it would
// store; what lands after the seed meets the projection as before.
TEST_F(ProjectionFixture, AFileItsIngestSeededIsCurrentWithoutTheStateBeingBuilt) {
  constexpr std::string_view kLater = "- one\n- later\n";
  struct Case {
    const char* name;
    // What lands after the ingest, before the projection.
    std::function<void(const std::string&, const db::PageId&)> landing;
    bool built;
    // The file after the projection; none: other text than the seed.
    std::optional<std::string_view> file_after;
  };
  const Case cases[] = {
      {"the seed alone", {}, false, kSeed},
      {"an edit",
       [&](const std::string& path, const db::PageId&) { write_file(folder_, path, kLater); }, true,
       kLater},
      {"a peer's frames",
       [&](const std::string&, const db::PageId& page) {
         replica::PageReplica replica = restore(page);
         ASSERT_NO_FATAL_FAILURE(merge(replica, peer_edit(page, kSeed, kMerged)));
       },
       true, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "notes/new-" + std::to_string(n++) + ".md";
    write_file(folder_, path, kSeed);
    auto page = db_->ensure_page_id(kLocal, path);
    ASSERT_TRUE(page);
    st_ = {};
    st_.registered_pages.insert(*page);
    leg::IngestScratch scratch;
    auto ingested = run::legs_in::ingest_page(*ctx_, st_, path, scratch);
    ASSERT_TRUE(ingested) << sentence(ingested.error());
    ASSERT_TRUE(st_.ingest.at(*page).seeded);
    if (c.landing) c.landing(path, *page);
    // Past the residency budget: the projection meets the page evicted.
    {
      auto map = state_.residency.lock();
      exchange::vault_page_map(*map, kLocal).clear();
    }
    auto end = project();
    ASSERT_TRUE(end) << sentence(end.error());
    EXPECT_TRUE(st_.page_failures.empty());
    {
      auto map = state_.residency.lock();
      EXPECT_EQ(exchange::vault_page_map(*map, kLocal).contains(*page), c.built);
    }
    const std::optional<std::string> file = read_file(folder_ / path);
    ASSERT_TRUE(file);
    if (c.file_after) {
      EXPECT_EQ(*file, *c.file_after);
    } else {
      EXPECT_NE(*file, kSeed);
    }
    if (c.built) continue;
    EXPECT_FALSE(state_.take_written_paths(kLocal)->contains(path));
    EXPECT_EQ(own_frames(*page), 0u);

    // Noted as agreeing by this round, over the rows it leaves.
    auto agreement = exchange::agreement_before_read(state_, *db_, kLocal, *page);
    ASSERT_TRUE(agreement);
    EXPECT_TRUE(agreement->state_agrees);
    auto note = db_->on_disk_note(kLocal, *page);
    auto digest = db_->page_state_digest(kLocal, *page);
    ASSERT_TRUE(note && *note && digest);
    EXPECT_EQ((*note)->state, *digest);
    // The stored baseline is the one a projection that rebuilt the state
    // would store: it projects the state to the file and to itself.
    replica::PageReplica replica = restore(*page);
    auto stored = db_->load_baseline(kLocal, *page);
    auto decoded = db_->load_decoded_baseline(kLocal, *page);
    ASSERT_TRUE(stored && *stored && decoded && *decoded);
    auto shown = sync_mappings::project::project_page(replica.engine, (*decoded)->blocks);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text, kSeed);
    EXPECT_EQ(sync_mappings_wire::codec::encode_baseline(shown->next), **stored);
  }
}

TEST_F(ProjectionFixture, AVaultReplacedWhileTheLegServesRequestsStopsItBeforeTheNextPage) {
  constexpr std::string_view kPaths[] = {"notes/a.md", "notes/b.md"};
  for (std::string_view path : kPaths) {
    write_file(folder_, path, kSeed);
    seeded(path, kSeed);
    // The first ingest finds the file its state's projection: from then
    // on the page is current and the leg serves requests after it.
    leg::IngestScratch scratch;
    ASSERT_TRUE(run::legs_in::ingest_page(*ctx_, st_, path, scratch));
  }
  db::VaultId other = kVault;
  other[0] ^= 0xff;
  // Replaced while serving after the first page, then after the last one.
  for (int replaced_after : {1, 2}) {
    SCOPED_TRACE(replaced_after);
    ASSERT_TRUE(db_->store_vault_id(kLocal, kVault));
    // The leg's opening boundary serves first, then the leg after each page.
    int served = 0;
    inputs_->callbacks.serve_requests = [&] {
      if (served++ == replaced_after) ASSERT_TRUE(db_->store_vault_id(kLocal, other));
    };
    std::vector<std::string> projected;
    log::CaptureLog capture;
    auto end = project([&](std::string_view path, int) { projected.emplace_back(path); });
    ASSERT_TRUE(end) << sentence(end.error());
    EXPECT_EQ(*end, LegEnd::Stop);
    EXPECT_EQ(projected.size(), static_cast<std::size_t>(replaced_after));
    EXPECT_EQ(capture.with_message("vault lineage replaced mid-round").size(), 1u);
  }
}

// A page this round framed and the relay then confirmed agrees with no
// file until the projection has compared them: the projection reads the
// file once, under the write lock, and whatever landed on it since the
// round's read (an edit, a removal) is taken in, never written over.
TEST_F(ProjectionFixture, AnEditLandingAfterThePushIsTakenInNotWrittenOver) {
  constexpr std::string_view kEdit = "- one\n- mine\n";
  constexpr std::string_view kLater = "- one\n- mine\n- later\n";
  struct Case {
    const char* name;
    // What lands on the file after the push, before its projection; none:
    // it is removed.
    std::optional<std::optional<std::string_view>> landing;
    std::optional<std::string_view> file_after;
    bool more_frames;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, kEdit, false},
      {"an edit", std::optional<std::string_view>(kLater), kLater, true},
      {"a removal", std::optional<std::string_view>(), std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "notes/pushed-" + std::to_string(n++) + ".md";
    write_file(folder_, path, kSeed);
    const db::PageId page = seeded(path, kSeed);
    const auto evict = [&] {
      auto map = state_.residency.lock();
      exchange::vault_page_map(*map, kLocal).clear();
    };
    // A round as the device runs it: the ingest, the push's confirmation of
    // every own frame, then the projection.
    const auto round = [&](const run::legs_out::BeforeWrite& before) {
      st_ = {};
      evict();
      leg::IngestScratch scratch;
      auto ingested = run::legs_in::ingest_page(*ctx_, st_, path, scratch);
      ASSERT_TRUE(ingested) << sentence(ingested.error());
      std::uint64_t through = 0;
      auto rows = db_->page_frames(kLocal, page);
      ASSERT_TRUE(rows);
      for (const auto& row : *rows)
        if (row.actor == own_) through = std::max<std::uint64_t>(through, row.seq);
      if (through > 0) ASSERT_TRUE(db_->confirm_through(kLocal, page, own_, through, {}));
      auto end = project(before);
      ASSERT_TRUE(end) << sentence(end.error());
      EXPECT_EQ(*end, LegEnd::Continue);
      EXPECT_TRUE(st_.page_failures.empty());
    };
    // The seed found current, so the page's state last agreed with its file.
    ASSERT_NO_FATAL_FAILURE(round({}));
    (void)state_.take_written_paths(kLocal);

    write_file(folder_, path, kEdit);
    std::size_t pushed = 0;
    ASSERT_NO_FATAL_FAILURE(round([&](std::string_view at, int attempt) {
      if (at != path || attempt != 0) return;
      pushed = own_frames(page);
      if (!c.landing) return;
      if (*c.landing)
        write_file(folder_, path, **c.landing);
      else
        std::filesystem::remove(folder_ / path);
    }));
    EXPECT_GT(pushed, 0u);
    EXPECT_EQ(read_file(folder_ / path),
              c.file_after ? std::optional<std::string>(*c.file_after) : std::nullopt);
    EXPECT_EQ(own_frames(page) > pushed, c.more_frames);
    // The file was never replaced: it holds what the user left.
    EXPECT_FALSE(state_.take_written_paths(kLocal)->contains(path));
  }
}

// The leg looks at each folder on a page's path once; a folder turned into
// a link out of the vault after that is still refused at the page's write,
// and nothing is written through it.
TEST_F(ProjectionFixture, AFolderTurnedIntoALinkMidLegIsRefusedAtTheWrite) {
  constexpr std::string_view kFirst = "moved/a.md";
  constexpr std::string_view kSecond = "moved/b.md";
  resident(kFirst, kSeed, kMerged);
  resident(kSecond, kSeed, kMerged);
  relay::testing::TempFolder outside;
  std::vector<std::string> order;
  auto end = project([&](std::string_view at, int attempt) {
    if (attempt == 0) order.emplace_back(at);
    if (at != kSecond || attempt != 0) return;
    std::filesystem::rename(folder_ / "moved", folder_ / "kept");
    std::filesystem::create_directory_symlink(outside.path(), folder_ / "moved");
  });
  ASSERT_TRUE(end) << sentence(end.error());
  ASSERT_EQ(order, (std::vector<std::string>{std::string(kFirst), std::string(kSecond)}));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_EQ(read_file(folder_ / "kept/b.md"), std::string(kSeed));
  const auto failed = std::find_if(st_.page_failures.begin(), st_.page_failures.end(),
                                   [&](const auto& f) { return f.path == kSecond; });
  ASSERT_NE(failed, st_.page_failures.end());
  EXPECT_NE(failed->detail.find("symlink"), std::string::npos) << failed->detail;
}

// ---- A page file removed outside the app ----

// Pages whose files agreed with their state through a round, then were
// taken away outside the app: each is taken in as the page's removal only
// in a round a minute or more after the first that found it gone under the
// same note, and only when nothing of its own or of another device
// accounts for the gap.
TEST_F(ProjectionFixture, AFileGoneAMinuteUnderTheSameNoteIsTheUsersRemoval) {
  struct Case {
    const char* what;
    std::string path;
    // Between the first round that finds it gone and the next: what comes
    // to pass (another device's edit arrives, the file comes back...).
    std::function<void(const db::PageId&, const std::string&)> between;
    // After the second round: the page removed (its register a
    // tombstone), and the file's bytes.
    bool removed;
    std::optional<std::string> file;
  };
  const auto nothing = [](const db::PageId&, const std::string&) {};
  std::vector<Case> cases = {
      {"gone in both rounds", "notes/gone.md", nothing, true, std::nullopt},
      {"back by the next round (another program's save)", "notes/saved.md",
       [&](const db::PageId&, const std::string& path) { write_file(folder_, path, kSeed); }, false,
       std::string(kSeed)},
      {"another device's edit arrived meanwhile: the edit beats the removal", "notes/edited.md",
       [&](const db::PageId& page, const std::string&) {
         // Merged into the resident page, as the inbound leg does.
         auto map = state_.residency.lock();
         auto& resident = exchange::vault_page_map(*map, kLocal);
         auto loaded = exchange::load_resident_page(resident, *db_, kLocal,
                                                    {kVault, own_, generation_}, page);
         ASSERT_TRUE(loaded);
         merge(**loaded, peer_edit(page, kSeed, kMerged));
       },
       false, std::string(kMerged)},
      {"a delete of the app's own stands for the path", "notes/deleting.md",
       [&](const db::PageId&, const std::string& path) {
         sql("INSERT INTO sync_transition_intents (path, kind) VALUES ('" + path + "', 'delete')");
       },
       false, std::nullopt},
      {"gone with its whole folder", "box/kept.md", nothing, false, std::string(kSeed)},
  };
  std::vector<db::PageId> pages;
  for (const Case& c : cases) pages.push_back(on_disk(c.path, kSeed));
  // A page from another device, never on this disk yet: its missing file
  // is written, not taken for removed.
  const db::PageId arrived = seeded("notes/arrived.md", kSeed);
  ASSERT_TRUE(db_->put_page_registers(kLocal, {"notes/arrived.md", {}, 10, 5, arrived, false}));
  const auto round = [&](std::uint64_t later_ms = 1'000) { clocked_round(later_ms); };
  // Known on disk here from now on: the files agree with their pages'
  // state.
  ASSERT_NO_FATAL_FAILURE(round());
  EXPECT_EQ(read_file(folder_ / "notes/arrived.md"), std::string(kSeed));
  for (const Case& c : cases) {
    if (c.path.starts_with("box/"))
      std::filesystem::remove_all(folder_ / "box");
    else
      std::filesystem::remove(folder_ / c.path);
  }

  // The rounds within a minute of the first that finds them gone neither
  // write them back nor remove them, but for the one gone with its folder:
  // rounds run back to back are no time at all.
  for (const std::uint64_t later : {1'000ULL, 10ULL, 59'000ULL}) {
    ASSERT_NO_FATAL_FAILURE(round(later));
    for (const Case& c : cases) {
      EXPECT_FALSE(removed(c.path)) << c.what << " after " << later;
      const bool folder_gone = c.path.starts_with("box/");
      EXPECT_EQ(read_file(folder_ / c.path).has_value(), folder_gone) << c.what;
    }
  }

  for (std::size_t n = 0; n < cases.size(); ++n) cases[n].between(pages[n], cases[n].path);
  ASSERT_NO_FATAL_FAILURE(round(1'000));
  for (const Case& c : cases) {
    EXPECT_EQ(removed(c.path), c.removed) << c.what;
    EXPECT_EQ(read_file(folder_ / c.path), c.file) << c.what;
  }

  // The file that came back is known there again: gone once more, it is
  // held for a minute afresh rather than removed at once.
  std::filesystem::remove(folder_ / "notes/saved.md");
  ASSERT_NO_FATAL_FAILURE(round());
  EXPECT_FALSE(removed("notes/saved.md"));
  ASSERT_NO_FATAL_FAILURE(round(30'000));
  EXPECT_FALSE(removed("notes/saved.md"));
  ASSERT_NO_FATAL_FAILURE(round(30'000));
  EXPECT_TRUE(removed("notes/saved.md"));
  // The page a peer edited is on disk with the edit; gone now, it is
  // removed a minute on as any other.
  std::filesystem::remove(folder_ / "notes/edited.md");
  ASSERT_NO_FATAL_FAILURE(round());
  EXPECT_FALSE(removed("notes/edited.md"));
  ASSERT_NO_FATAL_FAILURE(round(60'000));
  EXPECT_TRUE(removed("notes/edited.md"));
  EXPECT_FALSE(read_file(folder_ / "notes/edited.md"));
}

// A page the round knows the relay holds more for than is stored here is
// written back, not taken as removed, however long its file is gone:
// another device's change may be on its way and beats the removal. Once
// nothing is owed, its removal starts afresh: it takes a minute from then.
TEST_F(ProjectionFixture, AFileGoneWhileTheRelayHoldsMoreForItsPageIsWrittenBack) {
  struct Case {
    const char* what;
    std::function<void(leg::RoundState&, const db::PageId&, const std::string&)> owed;
  };
  const Case cases[] = {
      {"frames still to take in", [](leg::RoundState& st, const db::PageId& page,
                                     const std::string&) { st.ingest_set.insert(page); }},
      {"brought in, still to settle", [](leg::RoundState& st, const db::PageId& page,
                                         const std::string&) { st.onboard_set.insert(page); }},
      {"unsettled", [](leg::RoundState& st, const db::PageId& page,
                       const std::string&) { st.unsettled_set.insert(page); }},
      {"failed this round",
       [](leg::RoundState& st, const db::PageId&, const std::string& path) {
         st.page_failures.push_back({.path = path, .detail = "relay refused"});
       }},
      {"a failure standing from an earlier round",
       [this](leg::RoundState&, const db::PageId& page, const std::string&) {
         ASSERT_TRUE(db_->mark_page_failed(kLocal, page));
       }},
  };
  std::uint64_t now_ms = 1'700'000'000'000;
  inputs_->wall_ms = [&] { return now_ms; };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "notes/behind" + std::to_string(n++) + ".md";
    write_file(folder_, path, kSeed);
    const db::PageId page = seeded(path, kSeed);
    ASSERT_TRUE(db_->put_page_registers(kLocal, {path, {}, 10, 5, page, false}));
    const auto round = [&](bool owed) {
      now_ms += 61'000;
      st_ = {};
      auto ingested = run::legs_in::ingest_registered_leg(*ctx_, st_);
      ASSERT_TRUE(ingested) << sentence(ingested.error());
      if (owed) c.owed(st_, page, path);
      auto end = project();
      ASSERT_TRUE(end) << sentence(end.error());
    };
    const auto removed = [&] {
      auto reg = registry::load_page_register(*db_, kLocal, path);
      EXPECT_TRUE(reg && *reg) << c.what;
      return reg && *reg && (*reg)->removed;
    };
    ASSERT_NO_FATAL_FAILURE(round(false));
    std::filesystem::remove(folder_ / path);
    ASSERT_NO_FATAL_FAILURE(round(false));  // the first sighting
    ASSERT_NO_FATAL_FAILURE(round(true));
    EXPECT_FALSE(removed()) << c.what;
    EXPECT_EQ(read_file(folder_ / path), std::string(kSeed)) << c.what << ": not written back";
    (void)db_->clear_page_failure(kLocal, page);
  }
}

// Pages whose files were removed outside the app meet the leg's
// boundaries as written pages do: a stretch of them between two, with the
// round's time looked at after each, and their sightings and tombstones
// commit with their stretch rather than one each.
TEST_F(ProjectionFixture, FilesGoneMeetTheLegsBoundariesAndCommitByTheStretch) {
  constexpr int kPages = 70;
  const auto path_of = [](int n) { return "gone/" + std::to_string(100 + n) + ".md"; };
  for (int n = 0; n < kPages; ++n) on_disk(path_of(n), kSeed);
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  for (int n = 0; n < kPages; ++n) std::filesystem::remove(folder_ / path_of(n));
  int commits = 0;
  // Counts the commits of the vault's store connection into `count`, or
  // no longer (nullptr).
  const auto hook = [&](int* count) {
    ASSERT_TRUE(db_->with_conn(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
      const auto counted = [](void* n) { return ++*static_cast<int*>(n), 0; };
      sqlite3_commit_hook(c.handle(), count != nullptr ? +counted : nullptr, count);
      return {};
    }));
  };
  ASSERT_NO_FATAL_FAILURE(hook(&commits));
  int boundaries = 0;
  // From the ingest's end on: the projection's own.
  const auto count = [&] {
    commits = 0;
    boundaries = boundaries_;
  };
  ASSERT_NO_FATAL_FAILURE(clocked_round(1'000, count));
  EXPECT_EQ(*db_->pages_missing_on_disk(kLocal), [&] {
    std::vector<db::PageId> all;
    for (int n = 0; n < kPages; ++n)
      all.push_back(*db_->page_id_for_path(kLocal, path_of(n)).value());
    std::sort(all.begin(), all.end());
    return all;
  }());
  // The leg's first boundary, and one after the first stretch.
  EXPECT_EQ(boundaries_ - boundaries, 2);
  EXPECT_LE(commits, 3);
  ASSERT_NO_FATAL_FAILURE(clocked_round(61'000, count));
  for (int n = 0; n < kPages; ++n) EXPECT_TRUE(removed(path_of(n))) << n;
  EXPECT_EQ(boundaries_ - boundaries, 2);
  EXPECT_LE(commits, 3);
  ASSERT_NO_FATAL_FAILURE(hook(nullptr));

  // A round out of time after its first settled page stops there.
  const std::vector<std::string> late_paths = {"late/a.md", "late/b.md", "late/c.md"};
  for (const std::string& path : late_paths) on_disk(path, kSeed);
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  for (const std::string& path : late_paths) std::filesystem::remove(folder_ / path);
  st_ = {};
  ASSERT_TRUE(run::legs_in::ingest_registered_leg(*ctx_, st_));
  bool late = false;
  inputs_->wall_ms = [&] {
    late = true;
    return now_ms_;
  };
  const auto started = ctx_->budget.started;
  inputs_->clock = [&, started] { return late ? started + std::chrono::hours(1) : started; };
  auto end = project();
  EXPECT_FALSE(end);
  int sighted = 0;
  for (const std::string& path : late_paths) {
    auto note = db_->on_disk_note(kLocal, *db_->page_id_for_path(kLocal, path).value());
    if (note && *note && (*note)->missing_since_ms) ++sighted;
  }
  EXPECT_EQ(sighted, 1);
}

// Pages whose files this round's ingest framed are current without being
// built and leave only their agreements for the commit: a long stretch of
// them shares one commit, and past the stretch of written pages a request
// waiting ends it, the agreements of each stretch noted with its commit.
TEST_F(ProjectionFixture, PagesLeavingOnlyTheirAgreementsShareALongerStretch) {
  constexpr int kPages = 100;
  constexpr std::string_view kEdit = "- one\n- mine\n";
  int commits = 0;
  struct Case {
    const char* folder;
    bool requests_wait;
    int commits;
    int boundaries;
  };
  // The leg's first boundary, and with requests waiting one after the
  // sixty-fourth page. Without, one after the first case's pages, found
  // current: sixty-four of them read under one read transaction.
  for (const Case& c : {Case{"asked/", true, 2, 2}, Case{"quiet/", false, 1, 2}}) {
    SCOPED_TRACE(c.folder);
    const auto path_of = [&](int n) { return c.folder + std::to_string(100 + n) + ".md"; };
    const std::vector<db::PageId> pages = framed_by_the_ingest(kPages, path_of, kSeed, kEdit);
    {
      auto map = state_.residency.lock();
      exchange::vault_page_map(*map, kLocal).clear();
    }
    const bool waits = c.requests_wait;
    inputs_->callbacks.requests_waiting = [waits] { return waits; };
    const int boundaries_before = boundaries_;
    ASSERT_NO_FATAL_FAILURE(count_commits(&commits));
    commits = 0;
    auto end = project();
    ASSERT_NO_FATAL_FAILURE(count_commits(nullptr));
    inputs_->callbacks.requests_waiting = nullptr;
    ASSERT_TRUE(end) << sentence(end.error());
    EXPECT_TRUE(st_.page_failures.empty());
    EXPECT_EQ(commits, c.commits);
    EXPECT_EQ(boundaries_ - boundaries_before, c.boundaries);
    {
      auto map = state_.residency.lock();
      EXPECT_TRUE(exchange::vault_page_map(*map, kLocal).empty());
    }
    for (int n = 0; n < kPages; ++n) {
      const auto i = static_cast<std::size_t>(n);
      EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kEdit)) << n;
      auto note = db_->on_disk_note(kLocal, pages[i]);
      ASSERT_TRUE(note && *note) << n;
      EXPECT_EQ((*note)->state, *db_->page_state_digest(kLocal, pages[i])) << n;
    }
  }
}

// Written pages scattered among pages found current (a peer changed some
// pages of a vault) share their stretch's commit: a current page between
// two written ones adds nothing to commit, so it ends the stretch only
// when requests wait to be served. Each written page holds its merged
// text and has its revision either way, the others their own bytes.
TEST_F(ProjectionFixture, WrittenPagesAmongCurrentOnesShareTheirStretchsCommit) {
  constexpr int kPages = 40;
  constexpr int kEvery = 4;
  struct Case {
    const char* folder;
    bool requests_wait;
    int commits;
  };
  // Quiet: the one stretch's commit. Asked: a commit after each written
  // page, before the requests are served at the current page after it.
  for (const Case& c : {Case{"quiet/", false, 1}, Case{"asked/", true, kPages / kEvery}}) {
    SCOPED_TRACE(c.folder);
    const auto path_of = [&](int n) { return c.folder + std::to_string(100 + n) + ".md"; };
    const auto changed = [](int n) { return n % kEvery == 1; };
    std::vector<db::PageId> pages;
    ASSERT_NO_FATAL_FAILURE(peer_changed_among(kPages, path_of, changed, kSeed, kMerged, &pages));
    const bool waits = c.requests_wait;
    inputs_->callbacks.requests_waiting = [waits] { return waits; };
    int commits = 0;
    ASSERT_NO_FATAL_FAILURE(clocked_round(1'000, [&] {
      ASSERT_NO_FATAL_FAILURE(count_commits(&commits));
      commits = 0;
    }));
    ASSERT_NO_FATAL_FAILURE(count_commits(nullptr));
    inputs_->callbacks.requests_waiting = nullptr;
    EXPECT_EQ(commits, c.commits);
    for (int n = 0; n < kPages; ++n) {
      const auto i = static_cast<std::size_t>(n);
      EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(changed(n) ? kMerged : kSeed)) << n;
      if (changed(n)) EXPECT_TRUE(revisions(path_of(n)).starts_with("projection|")) << n;
      EXPECT_EQ(own_frames(pages[i]), 0u) << n;
    }
    // Every page's stored state now describes its file: one more round
    // builds no page's state.
    {
      auto map = state_.residency.lock();
      exchange::vault_page_map(*map, kLocal).clear();
    }
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    auto map = state_.residency.lock();
    EXPECT_TRUE(exchange::vault_page_map(*map, kLocal).empty());
  }
}

// A vault superseded from a command thread while the stretch holds written
// pages: the boundary that finds it gone may serve requests, which may
// close or replace the store, so the written pages before it are committed
// and their files installed first.
TEST_F(ProjectionFixture, AStretchsWrittenPagesCommitBeforeASupersededVaultsRequestsAreServed) {
  constexpr int kPages = 12;
  const auto path_of = [&](int n) { return "gone/" + std::to_string(100 + n) + ".md"; };
  const auto changed = [](int n) { return n % 4 == 1; };
  std::vector<db::PageId> pages;
  ASSERT_NO_FATAL_FAILURE(peer_changed_among(kPages, path_of, changed, kSeed, kMerged, &pages));
  bool armed = false;
  int asked = 0;
  int commits = 0;
  struct Served {
    int commits;
    bool merged;
  };
  std::vector<Served> served;
  inputs_->callbacks.requests_waiting = [&] {
    if (armed && ++asked == 2) state_.set_round_mark(kLocal, state::kSupersedeMark - 1);
    return false;
  };
  inputs_->callbacks.serve_requests = [&] {
    served.push_back({commits, read_file(folder_ / path_of(1)) == kMerged});
  };
  ASSERT_NO_FATAL_FAILURE(clocked_round(1'000, [&] {
    ASSERT_NO_FATAL_FAILURE(count_commits(&commits));
    commits = 0;
    armed = true;
  }));
  ASSERT_NO_FATAL_FAILURE(count_commits(nullptr));
  inputs_->callbacks.requests_waiting = nullptr;
  inputs_->callbacks.serve_requests = [this] { ++boundaries_; };
  ASSERT_GE(asked, 2);
  ASSERT_FALSE(served.empty());
  // The last serve is the boundary's at the superseded vault.
  EXPECT_GE(served.back().commits, 1);
  EXPECT_TRUE(served.back().merged);
}

// A crash in the middle of a long stretch of pages that only agree loses
// only that stretch's notes: the store keeps every frame and baseline the
// ingest committed before the leg, the next round frames nothing again
// and notes every page, and one more builds no page's state.
TEST_F(ProjectionFixture, ACrashInALongStretchOfAgreeingPagesLosesOnlyItsNotes) {
  constexpr int kPages = 100;
  constexpr std::string_view kEdit = "- one\n- mine\n";
  const auto path_of = [](int n) { return "long/" + std::to_string(100 + n) + ".md"; };
  const std::vector<db::PageId> pages = framed_by_the_ingest(kPages, path_of, kSeed, kEdit);
  std::vector<std::size_t> framed;
  for (const db::PageId& page : pages) framed.push_back(own_frames(page));
  inputs_->callbacks.requests_waiting = [] { return false; };
  // The store as a crash would leave it at page 70, inside the one stretch.
  auto end = project([&](std::string_view at, int attempt) {
    if (at != path_of(70) || attempt != 0) return;
    keep_crash_image();
  });
  ASSERT_TRUE(end) << sentence(end.error());

  // Restarted over the crash's store, nothing in memory.
  ASSERT_NO_FATAL_FAILURE(restart_from_crash_image());
  ASSERT_TRUE(state_.forget_vault(kLocal));
  {
    auto map = state_.residency.lock();
    exchange::vault_page_map(*map, kLocal).clear();
  }
  for (int n = 0; n < kPages; ++n) {
    const auto i = static_cast<std::size_t>(n);
    EXPECT_EQ(own_frames(pages[i]), framed[i]) << n;
    auto note = db_->on_disk_note(kLocal, pages[i]);
    ASSERT_TRUE(note) << n;
    EXPECT_FALSE(*note && (*note)->state == *db_->page_state_digest(kLocal, pages[i])) << n;
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    for (int n = 0; n < kPages; ++n) {
      const auto i = static_cast<std::size_t>(n);
      EXPECT_EQ(own_frames(pages[i]), framed[i]) << n;
      EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kEdit)) << n;
      auto note = db_->on_disk_note(kLocal, pages[i]);
      ASSERT_TRUE(note && *note) << n;
      EXPECT_EQ((*note)->state, *db_->page_state_digest(kLocal, pages[i])) << n;
    }
  }
  inputs_->callbacks.requests_waiting = nullptr;
}

// A round whose poll may have left out another device's change (cut at
// the relay's list length, or pages cut short) holds a page whose file is
// gone: neither written back, nor sighted, nor removed, however long it
// stays gone. The first round whose poll told all sights it, and a minute
// on it is removed.
TEST_F(ProjectionFixture, ARoundWhosePollWasCutHoldsAFileGoneAndTakesNoRemoval) {
  const std::string path = "notes/cut.md";
  const db::PageId page = on_disk(path, kSeed);
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  std::filesystem::remove(folder_ / path);
  const auto sighted = [&] {
    auto note = db_->on_disk_note(kLocal, page);
    EXPECT_TRUE(note && *note);
    return note && *note && (*note)->missing_since_ms.has_value();
  };
  for (int n = 0; n < 3; ++n) {
    ASSERT_NO_FATAL_FAILURE(clocked_round(61'000, [&] { st_.poll_cut = true; }));
    EXPECT_FALSE(removed(path)) << n;
    EXPECT_FALSE(sighted()) << n;
    EXPECT_FALSE(read_file(folder_ / path)) << n << ": written back";
  }
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  EXPECT_TRUE(sighted());
  EXPECT_FALSE(removed(path));
  // A cut round between the sighting and the minute takes nothing further.
  ASSERT_NO_FATAL_FAILURE(clocked_round(61'000, [&] { st_.poll_cut = true; }));
  EXPECT_FALSE(removed(path));
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  EXPECT_TRUE(removed(path));
}

// A file gone from a folder of the same name standing in place of the one
// it was seen in (a mount point whose drive is not mounted, a folder
// removed and made anew) was not removed from its folder: it is written
// back, however long it stays so, as is one whose note never told its
// folder. Written back, the file is noted in the folder it is in now, and
// a removal from there is taken a minute on as any other.
TEST_F(ProjectionFixture, AFileGoneFromAnotherFolderOfTheSameNameIsWrittenBack) {
  enum class Replaced : std::uint8_t { BeforeTheFirstSighting, BetweenTheSightings, Never };
  struct Case {
    const char* what;
    std::string path;
    Replaced replaced;
    bool folder_told;
    // After the round a minute on from the first sighting.
    bool removed;
  };
  const Case cases[] = {
      {"a folder of the same name in its place before the file is found gone", "drive/a.md",
       Replaced::BeforeTheFirstSighting, true, false},
      {"a folder of the same name in its place between the sightings", "disk/b.md",
       Replaced::BetweenTheSightings, true, false},
      {"a note that never told its folder", "old/c.md", Replaced::Never, false, false},
      {"the user's removal from the folder it is in", "kept/d.md", Replaced::Never, true, true},
  };
  const auto replace_folder = [&](const std::string& path) {
    const auto folder = (folder_ / path).parent_path();
    // The old folder is kept aside, so the new one cannot reuse its inode.
    std::filesystem::rename(folder, folder.string() + ".aside");
    std::filesystem::create_directory(folder);
  };
  for (const Case& c : cases) on_disk(c.path, kSeed);
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  for (const Case& c : cases) {
    if (!c.folder_told)
      sql("UPDATE sync_on_disk SET folder_device = NULL, folder_inode = NULL WHERE path = '" +
          c.path + "'");
    std::filesystem::remove(folder_ / c.path);
    if (c.replaced == Replaced::BeforeTheFirstSighting) replace_folder(c.path);
  }
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  for (const Case& c : cases) {
    const bool held = c.folder_told && c.replaced != Replaced::BeforeTheFirstSighting;
    EXPECT_EQ(read_file(folder_ / c.path).has_value(), !held) << c.what;
    if (c.replaced == Replaced::BetweenTheSightings) replace_folder(c.path);
  }
  ASSERT_NO_FATAL_FAILURE(clocked_round(61'000));
  for (const Case& c : cases) {
    EXPECT_EQ(removed(c.path), c.removed) << c.what;
    EXPECT_EQ(read_file(folder_ / c.path),
              c.removed ? std::nullopt : std::optional(std::string(kSeed)))
        << c.what;
  }

  // Written back where it is now, each is removed from there a minute on.
  for (const Case& c : cases)
    if (!c.removed) std::filesystem::remove(folder_ / c.path);
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  ASSERT_NO_FATAL_FAILURE(clocked_round(61'000));
  for (const Case& c : cases) {
    EXPECT_TRUE(removed(c.path)) << c.what;
    EXPECT_FALSE(read_file(folder_ / c.path)) << c.what;
  }
}

// The minute a file must stay gone is kept on the wall clock (the stored
// sighting holds across restarts) and on this process's steady clock: a
// wall clock stepped forward between two rounds (a resume from suspend, a
// clock set by the network) makes no minute, a new process counts its
// own, and a sighting ahead of a clock set back is made again at now.
TEST_F(ProjectionFixture, AFileGoneWaitsAMinuteOnBothClocks) {
  struct Case {
    const char* what;
    // Run after the first sighting, before the round that would decide.
    std::function<void()> between;
    std::uint64_t later_ms;
    // How much longer the page is held after that round; a second on, it
    // is removed.
    std::uint64_t held_ms;
  };
  const Case cases[] = {
      {"the wall clock stepped an hour on", [&] { now_ms_ += 3'600'000; }, 1'000, 58'000},
      {"a new process (its steady count starts afresh)",
       [&] { ASSERT_TRUE(state_.forget_vault(kLocal)); }, 61'000, 59'000},
      {"the wall clock set an hour back", [&] { now_ms_ -= 3'600'000; }, 1'000, 59'000},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    const std::string path = "clock/" + std::to_string(n) + ".md";
    const db::PageId page = on_disk(path, kSeed);
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    std::filesystem::remove(folder_ / path);
    ASSERT_NO_FATAL_FAILURE(clocked_round());  // the first sighting
    c.between();
    ASSERT_NO_FATAL_FAILURE(clocked_round(c.later_ms));
    EXPECT_FALSE(removed(path));
    EXPECT_FALSE(read_file(folder_ / path));
    auto note = db_->on_disk_note(kLocal, page);
    ASSERT_TRUE(note && *note && (*note)->missing_since_ms);
    EXPECT_LE(*(*note)->missing_since_ms, now_ms_) << "a sighting ahead of the clock stands";
    ASSERT_NO_FATAL_FAILURE(clocked_round(c.held_ms));
    EXPECT_FALSE(removed(path));
    ASSERT_NO_FATAL_FAILURE(clocked_round(1'000));
    EXPECT_TRUE(removed(path));
  }
}

// A folder that goes away and comes back while the process runs (a drive
// under its mount point): the page written back into the empty mount point
// is noted there, and once the drive is back its file is read in the
// drive's folder, so the note follows it there. When the drive goes away
// again and the stray copy in the mount point is deleted, the page is
// written back, not removed. The folders trade places by renames, as a
// mount and an unmount swap what stands at the name.
TEST_F(ProjectionFixture, ANoteFollowsItsFileIntoTheFolderStandingThereNow) {
  const std::string path = "box/a.md";
  on_disk(path, kSeed);
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  const auto swap = [&](const char* aside, const char* back) {
    std::filesystem::rename(folder_ / "box", folder_ / aside);
    std::filesystem::rename(folder_ / back, folder_ / "box");
  };
  const auto noted_folder = [&] {
    auto note = db_->on_disk_note(kLocal, *db_->page_id_for_path(kLocal, path).value());
    EXPECT_TRUE(note && *note);
    return note && *note ? (*note)->folder : std::nullopt;
  };
  const auto folder_now = [&] {
    auto look = kernel::fs::look_at_parent_in_vault(folder_, path);
    EXPECT_TRUE(look);
    return look ? std::optional(look->folder) : std::nullopt;
  };
  // The drive goes away: its mount point is an empty folder of the name.
  std::filesystem::create_directory(folder_ / "mount_point");
  swap("drive", "mount_point");
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  EXPECT_EQ(read_file(folder_ / path), std::string(kSeed));
  EXPECT_EQ(noted_folder(), folder_now());
  // The drive is back.
  swap("mount_point", "drive");
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  EXPECT_EQ(noted_folder(), folder_now()) << "the note kept the mount point's folder";
  // Away again; the stray copy in the mount point is deleted.
  swap("drive", "mount_point");
  std::filesystem::remove(folder_ / path);
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  ASSERT_NO_FATAL_FAILURE(clocked_round(61'000));
  EXPECT_FALSE(removed(path));
  EXPECT_EQ(read_file(folder_ / path), std::string(kSeed));
  EXPECT_EQ(read_file(folder_ / "drive/a.md"), std::string(kSeed)) << "the drive's own file";
}

// A folder removed and made anew the plain way (taken away with what it
// held, then made again, empty) may get the old one's inode number back
// (ext4 often does); its birth time tells it apart all the same, so the
// pages whose files went with the old folder are written back into the
// new one, never removed. Several folders, so that a file system that
// reuses inodes does so at least once.
TEST_F(ProjectionFixture, AFolderRemovedAndMadeAnewHasItsPagesWrittenBack) {
  constexpr int kFolders = 10;
  const auto path_of = [](int n) { return "anew" + std::to_string(n) + "/a.md"; };
  const auto inode_of = [&](const std::string& path) {
    auto look = kernel::fs::look_at_parent_in_vault(folder_, path);
    EXPECT_TRUE(look);
    return look ? look->folder.inode : 0;
  };
  for (int n = 0; n < kFolders; ++n) on_disk(path_of(n), kSeed);
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  // Without birth times a folder made anew on its old inode is the old
  // folder: nothing to tell it by.
  auto first = kernel::fs::look_at_parent_in_vault(folder_, path_of(0));
  ASSERT_TRUE(first);
  if (!first->folder.born_ns) GTEST_SKIP() << "this file system keeps no birth times";
  // Birth times are kept to the file system's clock tick: the folders are
  // made anew a moment after the round that noted them, as by any program.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  int reused = 0;
  for (int n = 0; n < kFolders; ++n) {
    const std::filesystem::path box = (folder_ / path_of(n)).parent_path();
    const std::uint64_t before = inode_of(path_of(n));
    std::filesystem::remove_all(box);
    std::filesystem::create_directory(box);
    if (inode_of(path_of(n)) == before) ++reused;
  }
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  ASSERT_NO_FATAL_FAILURE(clocked_round(61'000));
  for (int n = 0; n < kFolders; ++n) {
    EXPECT_FALSE(removed(path_of(n))) << path_of(n);
    EXPECT_EQ(read_file(folder_ / path_of(n)), std::string(kSeed)) << path_of(n);
  }
  RecordProperty("inode_reused", reused);
}

// A note taken before folders were told by their birth time gains it at
// the first agreeing read of a process that has not stored the note yet;
// until then a folder made anew on its old inode would pass for it.
TEST_F(ProjectionFixture, AnOldNoteGainsItsFoldersBirthTime) {
  const std::string path = "box/a.md";
  const db::PageId page = on_disk(path, kSeed);
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  auto look = kernel::fs::look_at_parent_in_vault(folder_, path);
  ASSERT_TRUE(look);
  if (!look->folder.born_ns) GTEST_SKIP() << "this file system keeps no birth times";
  sql("UPDATE sync_on_disk SET folder_born_ns = NULL");
  ASSERT_TRUE(state_.forget_on_disk_stored(kLocal, page));
  ASSERT_NO_FATAL_FAILURE(clocked_round());
  auto note = db_->on_disk_note(kLocal, page);
  ASSERT_TRUE(note && *note && (*note)->folder);
  EXPECT_EQ((*note)->folder->born_ns, look->folder.born_ns);
}

// A drive for a test: a file system of its own (a tmpfs kept at `home`,
// outside the vault), which `plug` shows at a folder of the vault and
// `unplug` takes away from there, keeping what it holds, as a drive that is
// unplugged and plugged in again does. The mounts are made in a mount
// namespace of the test's thread alone; `refused` tells why none could be
// made (it takes the right to make one: CI runs as root).
class Drive {
 public:
  explicit Drive(std::filesystem::path home) : home_(std::move(home)) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return;
    }
    std::filesystem::create_directories(home_);
    if (::mount("nolvi-test-drive", home_.c_str(), "tmpfs", 0, "size=8m") != 0)
      refused_ = std::string("no tmpfs: ") + std::strerror(errno);
    else
      mounted_ = true;
  }
  ~Drive() {
    unplug();
    if (mounted_) ::umount2(home_.c_str(), MNT_DETACH);
  }
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  const std::optional<std::string>& refused() const { return refused_; }
  const std::filesystem::path& home() const { return home_; }
  // Over the folder `at`, made when missing (its mount point).
  bool plug(const std::filesystem::path& at) {
    std::filesystem::create_directories(at);
    if (::mount(home_.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    at_ = at;
    return true;
  }
  void unplug() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    at_.clear();
  }

 private:
  std::filesystem::path home_;
  std::filesystem::path at_;
  bool mounted_ = false;
  std::optional<std::string> refused_;
};

// Pages on a drive mounted in the vault, whose drive goes away: the
// folder's name then falls through to the empty mount point on the vault's
// own file system. No copy of a page is written there (one the user might
// delete while the drive is away), another device's edit that came in
// meanwhile included, nothing is removed however long it lasts, and with
// the drive back the pages go on as before: the edit is written to the
// drive, an edit made there is taken in, a removal made there is taken as
// the user's. A drive plugged in again under another device number is the
// drive's own file system, not the vault's: a page gone from it is
// written back there as before.
TEST_F(ProjectionFixture, APageOnADriveThatIsAwayIsHeldUntilTheDriveIsBack) {
  // In a child: the mount namespace the drive needs is the thread's for
  // good, and the tests that follow in this process stay out of it.
  const auto namespace_before = std::filesystem::read_symlink("/proc/thread-self/ns/mnt");
  const auto body = [&] {
    Drive drive(data_.path() / "drive");
    if (drive.refused()) GTEST_SKIP() << *drive.refused();
    const std::filesystem::path mount_point = folder_ / "drive";
    ASSERT_TRUE(drive.plug(mount_point)) << std::strerror(errno);
    const std::string top = "drive/a.md";
    const std::string deep = "drive/sub/b.md";
    const db::PageId edited = on_disk(top, kSeed);
    const db::PageId page_deep = on_disk(deep, kSeed);
    const db::PageId page_renamed = on_disk("drive/c.md", kSeed);
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    const auto sighted = [&](const db::PageId& page) {
      auto note = db_->on_disk_note(kLocal, page);
      EXPECT_TRUE(note && *note);
      return note && *note && (*note)->missing_since_ms.has_value();
    };
    const auto nothing_in_the_mount_point = [&](const char* when) {
      EXPECT_TRUE(std::filesystem::is_empty(mount_point)) << when << ": a stray copy";
      for (const std::string& path : {top, deep}) {
        EXPECT_FALSE(removed(path)) << when << ": " << path;
        EXPECT_EQ(read_file(drive.home() / path.substr(6)), std::string(kSeed))
            << when << ": " << path;
      }
    };

    drive.unplug();
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    nothing_in_the_mount_point("away");
    EXPECT_FALSE(sighted(edited));
    EXPECT_FALSE(sighted(page_deep));
    ASSERT_NO_FATAL_FAILURE(merge_resident(edited, kSeed, kMerged));
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    ASSERT_NO_FATAL_FAILURE(clocked_round(61'000));
    nothing_in_the_mount_point("a minute away, an edit come in");

    // Pages this device never had in the drive's folder: another device's
    // new page, registered before a round or during one (the poll brings
    // it after the ingest), and its rename within the folder. The other
    // pages' notes there tell the folder was the drive's.
    const std::string added = "drive/new.md";
    const std::string arrived = "drive/sub/fresh.md";
    const std::string renamed = "drive/c2.md";
    const db::PageId page_added = seeded(added, kSeed);
    ASSERT_TRUE(db_->put_page_registers(kLocal, {added, {}, 10, 5, page_added, false}));
    ASSERT_TRUE(db_->write_registry_entry(kLocal, {renamed, {}, 10, 5, page_renamed, false},
                                          db::Relocation{"drive/c.md"}, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(clocked_round(1'000, [&] {
      const db::PageId page = seeded(arrived, kSeed);
      ASSERT_TRUE(db_->put_page_registers(kLocal, {arrived, {}, 10, 5, page, false}));
    }));
    nothing_in_the_mount_point("another device's new and renamed pages");
    ASSERT_NO_FATAL_FAILURE(clocked_round(61'000));
    nothing_in_the_mount_point("another device's pages, a minute on");

    // Back: the edit is written where the page is, and so are the other
    // device's pages.
    ASSERT_TRUE(drive.plug(mount_point));
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    EXPECT_EQ(read_file(folder_ / top), std::string(kMerged));
    EXPECT_EQ(read_file(folder_ / deep), std::string(kSeed));
    for (const std::string& path : {added, arrived, renamed}) {
      EXPECT_EQ(read_file(drive.home() / path.substr(6)), std::string(kSeed)) << path;
      EXPECT_FALSE(removed(path)) << path;
    }

    // Away again, a round while it is, and nothing to delete by mistake in
    // the mount point.
    drive.unplug();
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    EXPECT_TRUE(std::filesystem::is_empty(mount_point)) << "a stray copy";
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    ASSERT_NO_FATAL_FAILURE(clocked_round(61'000));
    EXPECT_TRUE(std::filesystem::is_empty(mount_point)) << "a stray copy";
    EXPECT_FALSE(removed(top));
    EXPECT_FALSE(removed(deep));

    // Back again: an edit on the drive is taken in, and a removal from it is
    // the user's, a minute on.
    ASSERT_TRUE(drive.plug(mount_point));
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    EXPECT_EQ(read_file(folder_ / top), std::string(kMerged));
    auto before = db_->page_state_digest(kLocal, page_deep);
    ASSERT_TRUE(before);
    write_file(folder_, deep, kMerged);
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    auto after = db_->page_state_digest(kLocal, page_deep);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before) << "the edit on the drive was not taken in";
    EXPECT_EQ(read_file(folder_ / deep), std::string(kMerged));
    std::filesystem::remove(folder_ / top);
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    EXPECT_TRUE(sighted(edited));
    ASSERT_NO_FATAL_FAILURE(clocked_round(61'000));
    EXPECT_TRUE(removed(top));

    // Plugged in again under another device number (another file system
    // here, holding the same folders): the page whose file is not on it is
    // written back onto it.
    drive.unplug();
    Drive renumbered(data_.path() / "renumbered");
    ASSERT_FALSE(renumbered.refused()) << *renumbered.refused();
    std::filesystem::create_directories(renumbered.home() / "sub");
    ASSERT_TRUE(renumbered.plug(mount_point));
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    EXPECT_EQ(read_file(folder_ / deep), std::string(kMerged));
    EXPECT_FALSE(removed(deep));
  };
  constexpr int kSkipped = 77;
  const ::nolvi::test::ChildResult child = ::nolvi::test::run_child(data_.path(), [&] {
    body();
    return IsSkipped() ? kSkipped : HasFailure() ? 1 : 0;
  });
  if (child.status == kSkipped) GTEST_SKIP() << child.out;
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/thread-self/ns/mnt"), namespace_before);
}

// The vault's own file system come back under another device number (a
// disk plugged in another order, a subvolume mounted anew) while a page's
// file was removed: its note can't be taken afresh, so it still tells the
// old number. That is no drive gone away: the file is written back with
// the edit another device made meanwhile, whatever stands at its folder's
// name (the very folder, emptied; the root; a folder with other entries;
// the folder gone below one of those).
TEST_F(ProjectionFixture, AVaultComeBackUnderAnotherDeviceNumberWritesItsMissingPagesBack) {
  struct Case {
    std::string path;
    std::string remove;  // the folder removed with it, if any
    std::string other;   // a file that stays, if any
  };
  const Case cases[] = {
      {"notes/a.md", "", ""},
      {"top.md", "", ""},
      {"kept/a.md", "", "kept/other.txt"},
      {"old/sub/a.md", "old/sub", "old/other.txt"},
      {"gone/sub/a.md", "gone", ""},
  };
  for (const Case& c : cases) {
    const db::PageId page = on_disk(c.path, kSeed);
    if (!c.other.empty()) write_file(folder_, c.other, "other");
    ASSERT_NO_FATAL_FAILURE(clocked_round());
    auto note = db_->on_disk_note(kLocal, page);
    ASSERT_TRUE(note && *note && (*note)->folder) << c.path;
    sql("UPDATE sync_on_disk SET folder_device = folder_device + 1");
    std::filesystem::remove(folder_ / c.path);
    if (!c.remove.empty()) std::filesystem::remove_all(folder_ / c.remove);
    ASSERT_NO_FATAL_FAILURE(merge_resident(page, kSeed, kMerged));
    // And another device's new page beside it, whose folder the note tells
    // too, met first in the round (while the folder is still empty):
    // written as well, in that very round.
    const std::string beside = c.path.substr(0, c.path.rfind('/') + 1) + "0-beside.md";
    ASSERT_NO_FATAL_FAILURE(clocked_round(1'000, [&] {
      const db::PageId added = seeded(beside, kSeed);
      ASSERT_TRUE(db_->put_page_registers(kLocal, {beside, {}, 10, 5, added, false}));
    }));
    EXPECT_EQ(read_file(folder_ / beside), std::optional<std::string>(std::string(kSeed)))
        << beside << ": the other device's new page was not written";
    ASSERT_NO_FATAL_FAILURE(clocked_round(61'000));
    EXPECT_EQ(read_file(folder_ / c.path), std::optional<std::string>(std::string(kMerged)))
        << c.path << ": the other device's edit was not written";
    EXPECT_FALSE(removed(c.path)) << c.path;
  }
}

// The user moves the page's note away and another note into its path while
// the leg waits for the write lock to stage the page's file: the staging
// meets the move under the lock and leaves the other note alone, rather
// than taking its text for an edit of this page.
TEST_F(ProjectionFixture, AMoveThatLandsWhileTheWriteWaitsForTheLockFramesNothingIntoThePage) {
  const db::PageId page = resident("notes/a.md", kSeed, kMerged);
  const std::size_t before = own_frames(page);
  bool armed = false;
  bool fired = false;
  write_lock_.set_settle({[&] {
                            if (!armed || fired) return;
                            fired = true;
                            ASSERT_TRUE(db_->fold_transition_intents(
                                kLocal, {db::TransitionIntent::move("notes/a.md", "notes/c.md"),
                                         db::TransitionIntent::move("notes/x.md", "notes/a.md")}));
                            std::filesystem::rename(folder_ / "notes/a.md", folder_ / "notes/c.md");
                            write_file(folder_, "notes/a.md", "- someone else\n");
                          },
                          nullptr});
  auto end = project([&](std::string_view at, int attempt) {
    if (at == "notes/a.md" && attempt == 0) armed = true;
  });
  write_lock_.set_settle({});
  ASSERT_TRUE(end) << sentence(end.error());
  EXPECT_TRUE(fired);
  EXPECT_EQ(own_frames(page), before) << "the other note's text was framed into this page";
  EXPECT_EQ(read_file(folder_ / "notes/a.md"), std::string("- someone else\n"));
  EXPECT_EQ(read_file(folder_ / "notes/c.md"), std::string(kSeed));
}

// A file this round's ingest left unread, as it still showed the settled
// stamp it agreed with the page's state under, is current for the
// projection while that state stands: what lands between the two is never
// written over. A user's edit stays on disk and is framed by the next
// round at the latest; a peer's frames stored meanwhile change the state,
// so the projection looks at the file and writes them. A file taken away,
// or put aside for a link out of the vault or a folder, gets nothing
// written at or through its path that round; the next round's ingest finds
// what is there and ends as it would had the change landed after the
// projection's look: the file written back, or the path refused.
TEST_F(ProjectionFixture,
       WhatLandsAfterTheIngestLeftAnAgreedFileUnreadIsNeitherLostNorWrittenOver) {
  constexpr std::string_view kEdit = "- one\n- mine\n";
  enum class Landing { Nothing, UserEdit, PeerFrames, Removal, OutsideLink, Folder };
  using Kind = std::filesystem::file_type;
  struct Case {
    const char* name;
    Landing landing;
    // What the path holds after the round the change lands in, and after
    // the next: the kind of entry and, for a file, its text.
    Kind kind_after;
    std::string_view file_after;
    bool written;
    Kind kind_next;
    std::string_view file_next;
    bool written_next;
    // Part of the next round's failure for the path, if it fails it.
    const char* refusal;
  };
  const Case cases[] = {
      {"nothing", Landing::Nothing, Kind::regular, kSeed, false, Kind::regular, kSeed, false,
       nullptr},
      {"a user's edit", Landing::UserEdit, Kind::regular, kEdit, false, Kind::regular, kEdit, false,
       nullptr},
      {"a peer's frames", Landing::PeerFrames, Kind::regular, kMerged, true, Kind::regular, kMerged,
       false, nullptr},
      {"the file removed",
       Landing::Removal,
       Kind::not_found,
       {},
       false,
       Kind::regular,
       kSeed,
       true,
       nullptr},
      {"a link to a file outside",
       Landing::OutsideLink,
       Kind::symlink,
       {},
       false,
       Kind::symlink,
       {},
       false,
       "symlink"},
      {"a folder",
       Landing::Folder,
       Kind::directory,
       {},
       false,
       Kind::directory,
       {},
       false,
       "Is a directory"},
  };
  std::vector<std::pair<std::string, db::PageId>> pages;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = "notes/agreed-" + std::to_string(i) + ".md";
    write_file(folder_, path, kSeed);
    pages.emplace_back(path, seeded(path, kSeed));
  }
  // The link's target holds the page's very text, so that a read through
  // the link would find the file agreeing.
  relay::testing::TempFolder outside;
  const auto target = outside.path() / "elsewhere.md";
  write_file(outside.path(), "elsewhere.md", kSeed);
  const auto target_time = std::filesystem::last_write_time(target);
  const auto evict = [&] {
    auto map = state_.residency.lock();
    exchange::vault_page_map(*map, kLocal).clear();
  };
  // Paths a row before has left refused; every round fails them again.
  std::set<std::string> refused;
  // A round as the device runs it: every page's ingest into the round's
  // own scratch, what lands, then the projection. Its failures, by path,
  // leaving out those of `refused`.
  const auto round = [&](std::map<std::string, std::string>& failures,
                         const std::function<void()>& between = {},
                         const run::legs_out::BeforeWrite& before = {}) {
    st_ = {};
    evict();
    for (const auto& [path, page] : pages) {
      auto ingested = run::legs_in::ingest_page(*ctx_, st_, path, st_.scratch);
      ASSERT_TRUE(ingested) << sentence(ingested.error());
    }
    if (between) between();
    evict();
    auto end = project(before);
    ASSERT_TRUE(end && *end == LegEnd::Continue)
        << (end ? "the leg stopped" : sentence(end.error()));
    failures.clear();
    for (const auto& f : st_.page_failures) {
      if (!refused.contains(f.path)) failures[f.path] += f.detail;
    }
  };
  const auto quiet_round = [&] {
    std::map<std::string, std::string> failures;
    ASSERT_NO_FATAL_FAILURE(round(failures));
    EXPECT_TRUE(failures.empty()) << failures.begin()->first << ": " << failures.begin()->second;
  };
  // The seeds found current, then, once their times lie past the margin a
  // write in the same clock tick could hide in, their stamps noted. (The
  // margin counts the change time too, which no call can set back.)
  ASSERT_NO_FATAL_FAILURE(quiet_round());
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(quiet_round());
  (void)state_.take_written_paths(kLocal);

  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& [path, page] = pages[i];
    const auto file = folder_ / path;
    auto stamped = state_.agreed_stamp(kLocal, page);
    ASSERT_TRUE(stamped);
    ASSERT_TRUE(*stamped) << "the file's stamp was not noted";
    const std::size_t framed = own_frames(page);
    const auto land = [&] {
      switch (c.landing) {
        case Landing::UserEdit: write_file(folder_, path, kEdit); break;
        case Landing::Removal: std::filesystem::remove(file); break;
        case Landing::OutsideLink:
          std::filesystem::remove(file);
          std::filesystem::create_symlink(target, file);
          break;
        case Landing::Folder:
          std::filesystem::remove(file);
          std::filesystem::create_directory(file);
          break;
        default: break;
      }
    };
    const auto holds = [&](Kind kind, std::string_view text) {
      EXPECT_EQ(std::filesystem::symlink_status(file).type(), kind);
      if (kind == Kind::regular) {
        EXPECT_EQ(read_file(file), std::string(text));
      } else if (kind == Kind::symlink) {
        EXPECT_EQ(std::filesystem::read_symlink(file), target);
      } else if (kind == Kind::directory) {
        EXPECT_TRUE(std::filesystem::is_empty(file));
      }
      EXPECT_EQ(read_file(target), std::string(kSeed)) << "written through the link";
      EXPECT_EQ(std::filesystem::last_write_time(target), target_time);
    };
    // Fails nothing but the path, and that only with this row's refusal.
    const auto refuses = [&](std::map<std::string, std::string> failures, bool must) {
      if (const auto it = failures.find(path); it != failures.end()) {
        EXPECT_NE(c.refusal, nullptr) << it->second;
        if (c.refusal != nullptr) {
          EXPECT_NE(it->second.find(c.refusal), std::string::npos) << it->second;
        }
        failures.erase(it);
      } else {
        EXPECT_FALSE(must && c.refusal != nullptr) << "the path was not refused";
      }
      for (const auto& [at, detail] : failures) ADD_FAILURE() << at << ": " << detail;
    };
    std::map<std::string, std::string> failures;
    ASSERT_NO_FATAL_FAILURE(round(
        failures,
        [&] {
          if (c.landing != Landing::PeerFrames) return;
          replica::PageReplica replica = restore(page);
          ASSERT_NO_FATAL_FAILURE(merge(replica, peer_edit(page, kSeed, kMerged)));
        },
        [&](std::string_view at, int attempt) {
          if (at == path && attempt == 0) land();
        }));
    holds(c.kind_after, c.file_after);
    EXPECT_EQ(state_.take_written_paths(kLocal)->contains(path), c.written);
    // The leg may look and refuse the path this round already; the next
    // round's ingest must.
    refuses(failures, false);
    // The next round takes in what the user left and writes nothing over it.
    ASSERT_NO_FATAL_FAILURE(round(failures));
    holds(c.kind_next, c.file_next);
    EXPECT_EQ(own_frames(page) > framed, c.landing == Landing::UserEdit);
    EXPECT_EQ(state_.take_written_paths(kLocal)->contains(path), c.written_next);
    refuses(failures, true);
    if (c.refusal != nullptr) refused.insert(path);
  }
}

// ---- Projections kept of evicted pages ----

class KeptProjectionFixture : public ProjectionFixture {
 protected:
  // What projecting the page's replica rebuilt from the store gives: its
  // text and the baseline the write stores after it, encoded.
  std::pair<std::string, db::Bytes> rebuilt_projection(const db::PageId& page) {
    replica::PageReplica rebuilt = restore(page);
    auto baseline = db_->load_decoded_baseline(kLocal, page);
    EXPECT_TRUE(baseline && *baseline);
    auto projected = sync_mappings::project::project_page(rebuilt.engine, (*baseline)->blocks);
    EXPECT_TRUE(projected);
    return {projected->text, sync_mappings_wire::codec::encode_baseline(projected->next)};
  }

  // The resident page's projection kept as the repair leg keeps it when
  // the residency budget evicts a page it settled (once the page's rows
  // are committed), then the page evicted.
  void keep_then_evict(const db::PageId& page) {
    auto map = state_.residency.lock();
    auto& pages = exchange::vault_page_map(*map, kLocal);
    auto held = page_write::work_out_kept(pages.at(page), *db_, kLocal);
    ASSERT_TRUE(held);
    std::vector<page_write::KeptProjections::Held> kept;
    kept.push_back(std::move(*held));
    st_.kept_projections.keep(*db_, kLocal, std::move(kept));
    ASSERT_EQ(st_.kept_projections.size(), 1u);
    const exchange::ResidencyPair pair{.budget = 1};
    ASSERT_TRUE(exchange::evict_resident_pages(pair, *db_, kLocal, pages, {}));
    ASSERT_FALSE(pages.contains(page));
  }

  // Whether nothing of the page's applied actors is left, resident or
  // evicted, once its projection named them.
  bool no_actors_left(const db::PageId& page) {
    auto map = state_.residency.lock();
    auto& pages = exchange::vault_page_map(*map, kLocal);
    const auto it = pages.find(page);
    return !pages.evicted_actors.contains(page) &&
           (it == pages.end() || it->second.applied_actors.empty());
  }
};

TEST_F(KeptProjectionFixture, APageWrittenFromItsKeptProjectionIsWhatItsRebuiltReplicaWrites) {
  // A peer's edit merged into the resident replica, its projection kept as
  // the repair leg keeps it once the rows are committed, then the page
  // evicted before the projection leg. While the page's merge rows are as they
  // were kept, the leg writes it from the kept projection without
  // rebuilding it: the same file, the same stored baseline, the peer named
  // as the revision's author. A frame stored since, or the page resident
  // again, leaves the kept projection unused and the page is projected as
  // before.
  constexpr std::string_view kLater = "- one\n- two\n- three\n";
  struct Case {
    const char* name;
    std::function<void(const db::PageId&)> after_keep;
    std::string_view file;
    std::size_t taken;
  };
  const std::vector<Case> cases = {
      {"evicted", [](const db::PageId&) {}, kMerged, 1},
      {"a frame stored since",
       [&](const db::PageId& page) {
         replica::PageReplica replica = restore(page);
         merge(replica, peer_edit(page, kMerged, kLater));
       },
       kLater, 0},
      {"resident again",
       [&](const db::PageId& page) {
         auto map = state_.residency.lock();
         auto& pages = exchange::vault_page_map(*map, kLocal);
         ASSERT_TRUE(
             exchange::load_resident_page(pages, *db_, kLocal, {kVault, own_, generation_}, page));
       },
       kMerged, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "notes/kept-" + std::to_string(n++) + ".md";
    st_ = {};
    const db::PageId page = resident(path, kSeed, kMerged);
    ASSERT_NO_FATAL_FAILURE(keep_then_evict(page));
    c.after_keep(page);
    const auto [text, baseline] = rebuilt_projection(page);
    ASSERT_EQ(text, c.file);

    auto end = project();
    ASSERT_TRUE(end) << sentence(end.error());
    EXPECT_TRUE(st_.page_failures.empty());
    EXPECT_EQ(st_.kept_projections.taken(), c.taken);
    EXPECT_EQ(read_file(folder_ / path), std::optional<std::string>(c.file));
    EXPECT_EQ(*db_->load_baseline(kLocal, page), std::optional<db::Bytes>(baseline));
    EXPECT_EQ(revisions(path), projection_actors({kPeer}));
    EXPECT_TRUE(no_actors_left(page));
  }
}

TEST_F(KeptProjectionFixture, AKeptProjectionMeetsTheChecksUnderTheWriteLockAsARebuiltOneDoes) {
  // The page is written from its kept projection; what lands while the
  // write waits for the lock is met as it is by a page rebuilt for it: two
  // quick moves that put another note at the path frame nothing of it
  // into the page, and a save is ingested and the page written once more.
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> lands;
    std::function<void(const db::PageId&, std::size_t)> then;
  };
  const std::vector<Case> cases = {
      {"two moves", "notes/a.md",
       [&] {
         ASSERT_TRUE(db_->fold_transition_intents(
             kLocal, {db::TransitionIntent::move("notes/a.md", "notes/c.md"),
                      db::TransitionIntent::move("notes/x.md", "notes/a.md")}));
         std::filesystem::rename(folder_ / "notes/a.md", folder_ / "notes/c.md");
         write_file(folder_, "notes/a.md", "- someone else\n");
       },
       [&](const db::PageId& page, std::size_t before) {
         EXPECT_EQ(own_frames(page), before) << "the other note's text was framed into this page";
         EXPECT_EQ(read_file(folder_ / "notes/a.md"), std::string("- someone else\n"));
         EXPECT_EQ(read_file(folder_ / "notes/c.md"), std::string(kSeed));
       }},
      {"a save", "notes/b.md", [&] { write_file(folder_, "notes/b.md", "- one\n- mine\n"); },
       [&](const db::PageId& page, std::size_t before) {
         EXPECT_GT(own_frames(page), before) << "the save was not taken in";
         const auto file = read_file(folder_ / "notes/b.md");
         ASSERT_TRUE(file);
         EXPECT_NE(file->find("- mine\n"), std::string::npos) << *file;
         EXPECT_NE(file->find("- two\n"), std::string::npos) << *file;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st_ = {};
    const db::PageId page = resident(c.path, kSeed, kMerged);
    ASSERT_NO_FATAL_FAILURE(keep_then_evict(page));
    const std::size_t before = own_frames(page);
    bool armed = false;
    bool fired = false;
    write_lock_.set_settle({[&] {
                              if (!armed || fired) return;
                              fired = true;
                              c.lands();
                            },
                            nullptr});
    auto end = project([&](std::string_view at, int attempt) {
      if (at == c.path && attempt == 0) armed = true;
    });
    write_lock_.set_settle({});
    ASSERT_TRUE(end) << sentence(end.error());
    EXPECT_TRUE(fired);
    EXPECT_EQ(st_.kept_projections.taken(), 1u);
    c.then(page, before);
  }
}

TEST_F(KeptProjectionFixture, WhatIsKeptStaysUnderTheCap) {
  // Room for three and a half projections: three are kept, the rest are
  // not, and one written (passed) makes room for one more.
  const page_write::KeptProjection one{db::Bytes(2'000, 0x01), {}};
  const std::size_t weight = page_write::KeptProjections::weight(one);
  page_write::KeptProjections kept(3 * weight + weight / 2);
  std::vector<db::PageId> pages;
  std::vector<page_write::KeptProjections::Held> held;
  for (int n = 0; n < 6; ++n) {
    pages.push_back(resident("notes/cap-" + std::to_string(n) + ".md", kSeed, kMerged));
    held.push_back({pages.back(), one});
  }
  EXPECT_EQ(kept.keep(*db_, kLocal, held), 3 * weight);
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.bytes(), 3 * weight);
  EXPECT_TRUE(kept.has_room());
  EXPECT_FALSE(kept.has_room(weight));
  kept.passed(pages[0]);
  EXPECT_EQ(kept.bytes(), 2 * weight);
  EXPECT_EQ(kept.keep(*db_, kLocal, {held[5], held[4]}), weight);
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_LE(kept.bytes(), 3 * weight + weight / 2);
}

}  // namespace
}  // namespace nolvi::features::sync::drive

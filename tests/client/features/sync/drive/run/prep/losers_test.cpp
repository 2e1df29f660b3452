// Contest losers and conflict copies: reading a copy's path back to its
// winner's, and proving a loser a duplicate of its winner.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <string>

#include "client/base/log_capture.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/sync/drive/mapping/mapping.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "sync-mappings/kinds.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/drive/run/round_fixture.hpp"
#include "tests/client/support/scoped_env.hpp"

namespace nolvi::features::sync::drive::run::prep {
namespace {

// The rows pin the limits from both sides: 12 digits parse, 11 and 13 do not, and 32 parse as
// well. The two groups may differ in length. A directory that carries the marker does not make the
// files inside it copies, and a name that is nothing but marker and extension has no winner to
// give.
TEST(ConflictCopyWinnerPath, ParsesOnlyRealMarkers) {
  struct Case {
    const char* path;
    std::optional<std::string> winner;
  };
  const Case cases[] = {
      {"notes/a.conflict-0123456789ab.md", "notes/a.md"},
      {"a.conflict-0123456789ab-ba9876543210", "a"},
      {"a.conflict-0123456789abcdef0123456789ABCDEF.md", "a.md"},
      {"x/y/Plan v2.conflict-ABCDEF012345-0123456789abcdef0123456789abcdef.md", "x/y/Plan v2.md"},
      {"a.b.conflict-0123456789ab.md", "a.b.md"},
      {"a.conflict-xyz.md", std::nullopt},
      {".conflict-0123456789ab.md", std::nullopt},
      {"notes/.conflict-0123456789ab.md", std::nullopt},
      {"a.conflict-0123456789a.md", std::nullopt},
      {"a.conflict-0123456789abc.md", std::nullopt},
      {"a.conflict-0123456789ag.md", std::nullopt},
      {"a.conflict-.md", std::nullopt},
      {"a.conflict-0123456789ab-.md", std::nullopt},
      {"a.conflict-0123456789ab--ba9876543210.md", std::nullopt},
      {"notes.conflict-0123456789ab/a.md", std::nullopt},
      {"notes/a.md", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflict_copy_winner_path(c.path), c.winner) << c.path;
  }
}

// The parser is fed names that conflict_copy_name really produces, so the two cannot drift apart
// unnoticed. "a/b/Plan" covers a name without extension, where the marker ends the path.
TEST(ConflictCopyWinnerPath, ReadsBackTheNamesDisplacementGives) {
  db::PageId moving{};
  db::PageId other{};
  for (std::size_t i = 0; i < moving.size(); ++i) {
    moving[i] = static_cast<std::uint8_t>(0xa0 + i);
    other[i] = static_cast<std::uint8_t>(0x0f + i);
  }
  for (const char* path : {"notes/Plan.md", "Plan.md", "a/b/Plan"}) {
    const auto once = mapping::conflict_copy_name(path, moving, other);
    EXPECT_EQ(conflict_copy_winner_path(once), path) << once;
  }
  // A copy displaced again gains a second group.
  for (const char* path : {"notes/Plan.md", "Plan.md"}) {
    const auto twice = mapping::conflict_copy_name(mapping::conflict_copy_name(path, moving, other),
                                                   moving, other);
    EXPECT_EQ(conflict_copy_winner_path(twice), path) << twice;
  }
}

// Also the source of the file text used further down: rendered() renders the blocks built here, so
// a baseline and a file made from the same `text` agree.
db::Baseline text_baseline(std::string text) {
  db::Baseline b;
  b.blocks.push_back({1, "paragraph", std::move(text), std::nullopt, 0, "", ""});
  return b;
}

// A duplicate takes four things together: both baselines present, equal text, no frames of the
// loser's own and no entries in its frontier. Where one of them is lacking the answer is a plain
// false.
TEST(ProvesDuplicate, OnlyAnUntouchedLoserWithTheWinnersTextIsADuplicate) {
  const db::PageId loser = db::test::page(1);
  const db::PageId winner = db::test::page(2);
  struct Case {
    const char* name;
    std::optional<std::string> loser_text;
    std::optional<std::string> winner_text;
    bool frame;
    std::optional<db::VersionVector> frontier;
    bool duplicate;
  };
  db::VersionVector heard;
  heard.record(7, 1);
  const Case cases[] = {
      {"same text, nothing of its own", "hello", "hello", false, std::nullopt, true},
      {"an empty frontier is none", "hello", "hello", false, db::VersionVector{}, true},
      {"different text", "hello", "hello!", false, std::nullopt, false},
      {"a frame of its own", "hello", "hello", true, std::nullopt, false},
      {"a frontier entry", "hello", "hello", false, heard, false},
      {"no loser baseline", std::nullopt, "hello", false, std::nullopt, false},
      {"no winner baseline", "hello", std::nullopt, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture per row: the loser and winner ids are the same throughout, so a frame or frontier
    // left by one row would decide the next.
    db::test::Fixture f;
    if (c.loser_text) {
      ASSERT_TRUE(f.db->store_baseline("v1", loser, text_baseline(*c.loser_text)));
    }
    if (c.winner_text) {
      ASSERT_TRUE(f.db->store_baseline("v1", winner, text_baseline(*c.winner_text)));
    }
    if (c.frame) {
      const db::Bytes frame{1, 2, 3};
      ASSERT_TRUE(f.db->with_conn_write("v1", [&](sqlstore::Connection& conn) {
        return db::frame_log::insert(conn, loser, 4, 1, frame);
      }));
    }
    if (c.frontier) {
      ASSERT_TRUE(f.db->store_frontier("v1", loser, *c.frontier));
    }
    auto dup = proves_duplicate(*f.db, "v1", loser, winner);
    ASSERT_TRUE(dup) << dup.error().message();
    EXPECT_EQ(*dup, c.duplicate);
  }
}

// Corruption has to surface as an error; a false here would read like a loser whose text merely
// differs.
TEST(ProvesDuplicate, AnUndecodableBaselineIsAnError) {
  const db::PageId loser = db::test::page(1);
  const db::PageId winner = db::test::page(2);
  for (const auto& broken : {loser, winner}) {
    db::test::Fixture f;
    ASSERT_TRUE(f.db->store_baseline("v1", loser, text_baseline("hello")));
    ASSERT_TRUE(f.db->store_baseline("v1", winner, text_baseline("hello")));
    ASSERT_TRUE(f.db->with_conn_write("v1", [&](sqlstore::Connection& conn) {
      return db::rows::run(conn, "UPDATE sync_baselines SET blob = x'09' WHERE page = ?1",
                           {std::span<const std::uint8_t>(broken)});
    }));
    auto dup = proves_duplicate(*f.db, "v1", loser, winner);
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message().find("corrupt page mapping"), std::string::npos)
        << dup.error().message();
  }
}

// ---- Converging losers and copies over real stores and files ----

using drive::testing::kLocal;
using drive::testing::write_file;

// Runs converge_contest_losers against stores and files on disk. A test sets up two sides:
// database rows through registered() and baseline(), and the replica's view through won(). A page
// with a baseline but no registry row is a loser waiting for a place; a registered page at a
// conflict-copy path is a copy that may dissolve.
class ContestLoserTest : public drive::testing::RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    // Set before the stores open, and kept in a member so that it outlives SetUp. The trash
    // directory then falls under data_, where the copies test looks for it, instead of in the
    // user's own.
    env_ = std::make_unique<test::ScopedEnv>(
        std::initializer_list<std::pair<const char*, const char*>>{
            {"XDG_DATA_HOME", (data_.path() / "xdg").c_str()}});
    ASSERT_NO_FATAL_FAILURE(open_stores());
    ASSERT_TRUE(account_->device_actor_id());
    // A vault with a root: history records, bindings included, are shared
    // on its plane.
    kernel::account::StoredVaultRoot root;
    root.root = kRoot;
    root.wrapped_root = {1};
    root.generation = kVault;
    ASSERT_TRUE(account_->set_vault_root(kLocal, root));
    ASSERT_NO_FATAL_FAILURE(open_history());
    start_round(kRoot, *account_->device_actor_id());
    // A fixed clock far above the small stamps the helpers write (10 and 20), so a stamp taken
    // from it compares later than theirs.
    inputs_->wall_ms = [] { return std::uint64_t{1'800'000'000'000}; };
  }

  // The registry row and register of `page` at `path`, written by a peer.
  void registered(std::string_view path, const db::PageId& page, bool removed = false) {
    auto r = db_->write_registry_entry(kLocal, {std::string(path), {}, 10, 5, page, removed},
                                       std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Stores the baseline alone. Without a call to registered() the page has no registry row and
  // counts as an orphan.
  void baseline(const db::PageId& page, std::string text) {
    ASSERT_TRUE(db_->store_baseline(kLocal, page, text_baseline(std::move(text))));
  }
  // The file text a baseline of `text` renders to.
  static std::string rendered(std::string text) {
    return sync_mappings::project::render_blocks_text(text_baseline(std::move(text)).blocks);
  }
  // The page's winning register as the replica holds it.
  void won(const db::PageId& page, std::string path, bool removed = false) {
    // Touches only the in-memory replica, keyed by page, so a second call for a page replaces the
    // first. The database learns of the register only if the pass writes it.
    replica_.registers[page] = db::PageRegister{{20, 0}, 5, removed, page, std::move(path)};
  }
  // nullopt normally means that no register exists at the path. A load error gives nullopt too,
  // but has already failed the test through EXPECT_TRUE.
  std::optional<db::PageRegister> reg(std::string_view path) {
    auto r = registry::load_page_register(*db_, kLocal, path);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  std::optional<db::PageId> page_at(std::string_view path) {
    return db_->page_id_for_path(kLocal, path).value();
  }
  Result<void> converge() { return converge_contest_losers(*ctx_, replica_); }

  // The rows of `sql` over history.db, one line each, read as an outside
  // tool would.
  std::string history_rows(const std::string& sql) {
    const auto file = history::db::history_db_path(history_->data_root(), kLocal).value();
    sqlite3* conn = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
    std::string out;
    char* err = nullptr;
    // SQLite calls the lambda once per row with &out as `sink`. Columns are joined without a
    // separator, so a query that wants one adds it in SQL, and a null column is written as "NULL".
    // Returning 0 keeps the rows coming; any other value would abort the query.
    sqlite3_exec(
        conn, sql.c_str(),
        [](void* sink, int n, char** values, char**) {
          auto& text = *static_cast<std::string*>(sink);
          for (int i = 0; i < n; ++i) text += values[i] ? values[i] : "NULL";
          text += "\n";
          return 0;
        },
        &out, &err);
    EXPECT_EQ(err, nullptr) << err;
    // The message is allocated by SQLite and must go back through sqlite3_free, which ignores the
    // null left by a successful run.
    sqlite3_free(err);
    sqlite3_close(conn);
    return out;
  }
  // Upper case and two digits per byte, to match SQL's hex(): 0x0a becomes "0A".
  static std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const auto b : bytes) out += fmt::format("{:02X}", b);
    return out;
  }

  std::unique_ptr<test::ScopedEnv> env_;
  // Starts without registers. The copies test never calls won(), so what happens there comes from
  // the registry rows and not from a register in the replica.
  db::RegistryReplica replica_;
};

// Five losers share one text, so their fates differ only by register and by who holds the path.
// `back` finds its path free, `dup` finds it held by a page with the same text, `differs` by one
// with another text, `dead` has a removed register and `unknown` has none.
TEST_F(ContestLoserTest, LosersGetTheirRowBackOrDissolveIntoAnIdenticalWinner) {
  const db::PageId back = db::test::page(1);
  const db::PageId dup = db::test::page(2);
  const db::PageId differs = db::test::page(3);
  const db::PageId dead = db::test::page(4);
  const db::PageId unknown = db::test::page(5);
  const db::PageId winner = db::test::page(9);
  const db::PageId rival = db::test::page(10);
  // Baselines without registry rows: this is what makes the five pages orphans for the pass to
  // pick up.
  for (const auto& p : {back, dup, differs, dead, unknown}) baseline(p, "- mine\n");
  baseline(winner, "- mine\n");
  baseline(rival, "- theirs\n");
  registered("n/held.md", winner);
  registered("n/taken.md", rival);
  won(back, "n/free.md");
  won(dup, "n/held.md");
  won(differs, "n/taken.md");
  won(dead, "n/dead.md", true);

  log::CaptureLog log;
  auto done = converge();
  ASSERT_TRUE(done) << done.error().message();

  // Free again: the row comes back at the register's path, live.
  EXPECT_EQ(page_at("n/free.md"), back);
  auto at_free = reg("n/free.md");
  ASSERT_TRUE(at_free);
  EXPECT_FALSE(at_free->removed);
  // The restored register is this device's own write, stamped later than the {20, 0} one it
  // started from.
  EXPECT_EQ(at_free->actor, ctx_->device_actor);
  EXPECT_GT(at_free->stamp, (db::Hlc{20, 0}));
  // Held by an identical winner: a tombstone at its conflict-copy path.
  const std::string dup_copy = mapping::conflict_copy_name("n/held.md", dup, winner);
  // A dissolved loser still gets a registry row. That row is what takes `dup` off the orphan list,
  // while the tombstone says that no file belongs there.
  EXPECT_EQ(page_at(dup_copy), dup);
  auto at_dup = reg(dup_copy);
  ASSERT_TRUE(at_dup);
  EXPECT_TRUE(at_dup->removed);
  EXPECT_EQ(at_dup->page, dup);
  // The holder keeps its path; dissolving a loser must not rewrite the winner's register.
  EXPECT_EQ(reg("n/held.md")->page, winner);
  // Held by another text: a live conflict copy.
  const std::string differs_copy = mapping::conflict_copy_name("n/taken.md", differs, rival);
  EXPECT_EQ(page_at(differs_copy), differs);
  EXPECT_FALSE(reg(differs_copy)->removed);
  // A tombstone, or no register at all: nothing.
  EXPECT_FALSE(page_at("n/dead.md"));
  // Only the two pages the pass left alone are still orphans; the other three now have rows.
  EXPECT_EQ(db_->orphan_baseline_pages(kLocal).value(), (std::vector<db::PageId>{dead, unknown}));

  auto said = log.with_message(kLoserDissolved);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].target, kLogTarget);
  EXPECT_EQ(said[0].field("local_id"), kLocal);
  EXPECT_EQ(said[0].field("page"), db::page_id_debug(dup));
  EXPECT_EQ(said[0].field("winner"), db::page_id_debug(winner));
  EXPECT_EQ(said[0].field("path"), dup_copy);
  // No file is written in this test, so there is no copy whose text on disk could have changed.
  EXPECT_TRUE(log.with_message(kCopyChanged).empty());
}

// Four copies of one winner, all with the winner's baseline text. What tells them apart is the
// file on disk and whether the page has frames; a copy dissolves only if it has no frames and its
// file is either missing or exactly what its baseline renders to.
TEST_F(ContestLoserTest, ConflictCopiesDissolveOnlyWhenUntouchedAndUnchanged) {
  const db::PageId winner = db::test::page(9);
  registered("c/a.md", winner);
  baseline(winner, "- same\n");
  write_file(folder_, "c/a.md", rendered("- same\n"));
  struct Copy {
    const char* name;
    db::PageId page;
    std::string path;
    std::optional<std::string> file;  // none: the file is gone
    bool frame;
    bool dissolves;
  };
  // The paths start empty because a copy's name is derived from its page id; the loop below fills
  // them in.
  std::vector<Copy> copies = {
      {"an unchanged duplicate", db::test::page(1), "", rendered("- same\n"), false, true},
      {"an edited file", db::test::page(2), "", "- same, edited\n", false, false},
      {"frames of its own", db::test::page(3), "", rendered("- same\n"), true, false},
      {"a file already gone", db::test::page(4), "", std::nullopt, false, true},
  };
  for (Copy& c : copies) {
    c.path = mapping::conflict_copy_name("c/a.md", c.page, winner);
    registered(c.path, c.page);
    baseline(c.page, "- same\n");
    if (c.file) {
      write_file(folder_, c.path, *c.file);
      // Gives the copy a history page at its path, so that the dissolving copy has a history to
      // bind to the winner.
      history::capture::capture_with_stores(
          *history_, account_.get(), nullptr, kLocal, c.path, history::capture::RevisionKind::Save,
          history::capture::Provenance::observed(), {}, drive::testing::bytes_of(*c.file));
    }
    if (c.frame) {
      ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& conn) {
        return db::frame_log::insert(conn, c.page, 4, 1, db::Bytes{1, 2, 3});
      }));
    }
  }
  // Read before the pass, because afterwards no history page is found at this path.
  const auto copy_history = history_->page_id_at_path(kLocal, copies[0].path).value();
  ASSERT_TRUE(copy_history);

  log::CaptureLog log;
  auto done = converge();
  ASSERT_TRUE(done) << done.error().message();

  std::vector<std::string> dissolved;
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.name);
    auto r = reg(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->removed, c.dissolves);
    // The registry row stays either way.
    EXPECT_EQ(page_at(c.path), c.page);
    const bool on_disk = std::filesystem::exists(folder_ / c.path);
    // A file survives only if there was one and its copy stays: true for the edited file and the
    // one with frames, false for the unchanged duplicate and for the copy whose file was already
    // gone.
    EXPECT_EQ(on_disk, c.file && !c.dissolves);
    if (c.dissolves) {
      EXPECT_EQ(r->actor, ctx_->device_actor);
      dissolved.push_back(c.path);
    }
  }
  // Only the copy that had a file went to the trash, with its history
  // bound to the winner's page and its own retired.
  const auto trashed = std::filesystem::path(copies[0].path).filename();
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "xdg/Trash/files" / trashed));
  // Exactly one entry: the fourth copy dissolves as well, but has no file to move.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_.path() / "xdg/Trash/files"),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_FALSE(history_->page_id_at_path(kLocal, copies[0].path).value());
  // The whole table is compared, so this also shows that the fourth copy, which has no history,
  // made no binding. The winner's id comes first, then the copy's history page.
  EXPECT_EQ(history_rows("SELECT hex(page_id) || ' ' || hex(page) FROM history_bindings"),
            hex(winner) + " " + hex(*copy_history) + "\n");
  // The trashed path is reported as written and as removed. The copy without a file appears in
  // neither set, since nothing on disk changed for it.
  EXPECT_EQ(state_.take_written_paths(kLocal).value(), (state::PathSet{copies[0].path}));
  EXPECT_EQ(state_.take_removed_paths(kLocal).value(), (state::PathSet{copies[0].path}));
  EXPECT_EQ(reg("c/a.md")->page, winner);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "c/a.md"));

  auto said = log.with_message(kLoserDissolved);
  ASSERT_EQ(said.size(), dissolved.size());
  std::vector<std::string> logged;
  for (const auto& line : said) {
    EXPECT_EQ(line.field("winner"), db::page_id_debug(winner));
    logged.push_back(line.field("path").value_or(""));
  }
  // Only the expected list is sorted, not the logged one, so the comparison also pins the order of
  // the pass: copies dissolve in ascending path order.
  std::ranges::sort(dissolved);
  EXPECT_EQ(logged, dissolved);
  auto changed = log.with_message(kCopyChanged);
  // One line for two surviving copies: the edited file is reported, while the copy with frames
  // stays without this message.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].field("path"), copies[1].path);
  EXPECT_EQ(changed[0].field("page"), db::page_id_debug(copies[1].page));
}

// An unreadable register must stop the pass with an error that names the path, not be skipped or
// taken for a missing one.
TEST_F(ContestLoserTest, TheFirstStoreErrorEndsThePass) {
  const db::PageId winner = db::test::page(9);
  const db::PageId copy = db::test::page(1);
  const std::string path = mapping::conflict_copy_name("c/a.md", copy, winner);
  registered(path, copy);
  ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& conn) {
    // The registry row stays intact and only the register's blob is overwritten, so the pass still
    // finds the copy and fails when it loads the register.
    return db::rows::run(conn, "UPDATE sync_page_registers SET blob = x'ff00' WHERE path = ?1",
                         {std::string_view(path)});
  }));
  auto done = converge();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text()->starts_with("corrupt local register for " + path))
      << done.error().message();
}

}  // namespace
}  // namespace nolvi::features::sync::drive::run::prep

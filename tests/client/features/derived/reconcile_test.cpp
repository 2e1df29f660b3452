#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/base/path_text.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/files/paths.hpp"
#include "client/kernel/temp_dir.hpp"
#include "client/support/sql_rows.hpp"
#include "client/support/term_rows.hpp"

namespace nolvi::features::derived {
namespace {

using sqlstore::Connection;
using test::sql_rows;
using test_support::write_file;

constexpr std::string_view kPages = "SELECT rel_path, content_hash FROM pages ORDER BY rel_path";
constexpr std::string_view kCounts =
    "SELECT (SELECT count(*) FROM pages), (SELECT count(*) FROM blocks), "
    "(SELECT count(*) FROM links), (SELECT count(*) FROM blocks_fts), "
    "(SELECT count(*) FROM view_state)";

std::string hex(std::string_view bytes) { return files::content_hash(bytes); }

// Lists, beside what is on disk, one name as a file of the vault's top
// folder: a note that can't be read when the name is a folder on disk.
class ListsAnExtraFile final : public kernel::fs::DirReader {
 public:
  explicit ListsAnExtraFile(std::string name) : name_(std::move(name)) {}
  Result<std::vector<kernel::fs::DirEntry>> read(const std::filesystem::path& folder,
                                                 bool start) override {
    auto entries = kernel::fs::system_dir_reader().read(folder, start);
    if (!entries || !start) return entries;
    std::erase_if(*entries, [&](const kernel::fs::DirEntry& e) { return e.name == name_; });
    entries->push_back({name_, kernel::fs::EntryType::File});
    return entries;
  }

 private:
  std::string name_;
};

// A vault folder and its cache store beside it.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(vault("a.md"), "# A\n- see [[B]] #t\n");
    write_file(vault("sub/b.md"), "- [ ] task 📅 2025-03-05\n");
    write_file(vault("templates/day.md"), "- template\n");
    write_file(vault("notes.txt"), "not a note");
    auto opened = kernel::cache_db::open_at(dir_ / "data/v1/cache.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    conn_.emplace(std::move(*opened));
  }

  std::filesystem::path root() const { return dir_ / "vault"; }
  std::filesystem::path vault(std::string_view rel) const { return root() / rel; }
  Connection& conn() { return *conn_; }

  ReconcileReport reconcile_ok(kernel::fs::DirReader& reader = kernel::fs::system_dir_reader()) {
    auto report = reconcile(conn(), root(), reader);
    EXPECT_TRUE(report.has_value()) << report.error().message();
    return report ? std::move(*report) : ReconcileReport{};
  }

  // The term tables hold what the full-text index's own list of token
  // occurrences gives, and something.
  void expect_terms_follow_the_index() {
    ASSERT_TRUE(
        conn()
            .exec(
                "CREATE VIRTUAL TABLE temp.occurrences USING fts5vocab(main, blocks_fts, instance)")
            .has_value());
    const std::string rows = ::nolvi::test::term_rows(conn());
    EXPECT_NE(rows, "");
    EXPECT_EQ(rows,
              sql_rows(conn(),
                       "SELECT t.term, t.freq, s.length, t.doc FROM (SELECT term, doc, "
                       "count(*) AS freq FROM temp.occurrences GROUP BY term, doc) t JOIN "
                       "(SELECT doc, count(*) AS length FROM temp.occurrences GROUP BY doc) s "
                       "ON s.doc = t.doc ORDER BY 1, 2, 3, 4"));
    EXPECT_EQ(sql_rows(conn(), "SELECT term, docs FROM term_docs ORDER BY term"),
              sql_rows(conn(),
                       "SELECT term, count(DISTINCT doc) FROM temp.occurrences GROUP BY term "
                       "ORDER BY term"));
    ASSERT_TRUE(conn().exec("DROP TABLE temp.occurrences").has_value());
  }

  void collapse(std::string_view path) {
    ASSERT_TRUE(conn()
                    .exec("INSERT INTO view_state (path, block_key) VALUES ('" + std::string(path) +
                          "', 'k1')")
                    .has_value());
  }

  test_support::TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(ReconcileTest, AFirstPassIndexesEveryNoteAndASecondWritesNothing) {
  ReconcileReport first = reconcile_ok();
  using Indexed = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(first.indexed, (Indexed{{"a.md", base::fnv1a64("# A\n- see [[B]] #t\n")},
                                    {"sub/b.md", base::fnv1a64("- [ ] task 📅 2025-03-05\n")},
                                    {"templates/day.md", base::fnv1a64("- template\n")}}));
  EXPECT_TRUE(first.wrote());

  const auto before = conn().total_changes();
  ReconcileReport second = reconcile_ok();
  EXPECT_TRUE(second.indexed.empty() && second.removed.empty() && second.not_utf8.empty());
  EXPECT_FALSE(second.wrote());
  EXPECT_EQ(conn().total_changes(), before);
}

TEST_F(ReconcileTest, OutsideChangesAreIndexedAndVanishedNotesForgotten) {
  reconcile_ok();
  collapse("a.md");
  collapse("sub/b.md");
  write_file(vault("sub/b.md"), "- edited elsewhere\n");
  std::filesystem::remove(vault("a.md"));

  ReconcileReport report = reconcile_ok();
  EXPECT_EQ(report.indexed, (std::vector<std::pair<std::string, std::uint64_t>>{
                                {"sub/b.md", base::fnv1a64("- edited elsewhere\n")}}));
  EXPECT_EQ(report.removed, std::vector<std::string>{"a.md"});
  EXPECT_EQ(sql_rows(conn(), kPages), "sub/b.md|" + hex("- edited elsewhere\n") +
                                          "\ntemplates/day.md|" + hex("- template\n") + "\n");
  // a.md's blocks, links and full-text rows went with it, and so did its
  // collapsed block; b.md keeps its own.
  EXPECT_EQ(sql_rows(conn(), kCounts), "2|2|0|2|1\n");
  EXPECT_EQ(sql_rows(conn(), "SELECT path FROM view_state"), "sub/b.md\n");
}

TEST_F(ReconcileTest, UnreadableAndNonUtf8NotesKeepTheirRows) {
  reconcile_ok();
  const std::string rows_before = sql_rows(conn(), kPages);
  // Listed as a note but a folder on disk: the read fails.
  std::filesystem::remove(vault("a.md"));
  std::filesystem::create_directories(vault("a.md"));
  const std::string bad = "- caf\xe9\n";
  write_file(vault("sub/b.md"), bad);

  log::CaptureLog log;
  ListsAnExtraFile reader("a.md");
  ReconcileReport report = reconcile_ok(reader);
  EXPECT_TRUE(report.indexed.empty());
  EXPECT_TRUE(report.removed.empty());
  EXPECT_EQ(report.not_utf8,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"sub/b.md", base::fnv1a64(bad)}}));
  EXPECT_EQ(sql_rows(conn(), kPages), rows_before);

  auto unreadable = log.with_message("skipping unreadable file during reconcile");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].field("path"), "a.md");
  EXPECT_TRUE(unreadable[0].field("error").has_value());
  auto not_text = log.with_message("skipping non-UTF-8 file during reconcile");
  ASSERT_EQ(not_text.size(), 1u);
  EXPECT_EQ(not_text[0].field("path"), "sub/b.md");
}

TEST_F(ReconcileTest, PathReconcileLooksOnlyAtTheGivenPaths) {
  reconcile_ok();
  write_file(vault("a.md"), "- changed\n");
  write_file(vault("new.md"), "- new\n");
  std::filesystem::remove(vault("sub/b.md"));
  collapse("ghost.md");

  const auto before = conn().total_changes();
  auto none = reconcile_paths(conn(), root(), ReconcileScope::of({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(conn().total_changes(), before);

  // ghost.md is neither on disk nor indexed: nothing to report, but its
  // collapsed blocks go. A path outside the vault counts as gone. new.md and
  // the deleted sub/b.md are not given and stay as they are.
  auto wrote =
      reconcile_paths(conn(), root(), ReconcileScope::of({"a.md", "ghost.md", "../a.md", "a.md"}));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(sql_rows(conn(), kPages), "a.md|" + hex("- changed\n") + "\nsub/b.md|" +
                                          hex("- [ ] task 📅 2025-03-05\n") + "\ntemplates/day.md|" +
                                          hex("- template\n") + "\n");
  EXPECT_EQ(sql_rows(conn(), "SELECT count(*) FROM view_state"), "0\n");

  // The whole vault as the scope is the full reconcile.
  auto all = reconcile_paths(conn(), root(), ReconcileScope::all());
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(*all);
  EXPECT_EQ(sql_rows(conn(), "SELECT rel_path FROM pages ORDER BY rel_path"),
            "a.md\nnew.md\ntemplates/day.md\n");
}

// The given paths' stored hashes are what the index holds: pages whose
// files did not change, one of them given twice, are left as they are.
TEST_F(ReconcileTest, PathReconcileOfUnchangedPagesWritesNothing) {
  reconcile_ok();
  const std::string rows = sql_rows(conn(), kPages);
  const auto before = conn().total_changes();
  auto wrote =
      reconcile_paths(conn(), root(), ReconcileScope::of({"sub/b.md", "a.md", "sub/b.md"}));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(conn().total_changes(), before);
  EXPECT_EQ(sql_rows(conn(), kPages), rows);
}

TEST_F(ReconcileTest, RebuildOverAStoreHoldingLinksRefillsItFromTheNotes) {
  reconcile_ok();
  collapse("a.md");
  ASSERT_EQ(sql_rows(conn(), "SELECT count(*) FROM links"), "2\n");
  write_file(vault("bad.md"), "\xff\xfe");
  std::filesystem::create_directories(vault("gone.md"));

  log::CaptureLog log;
  ListsAnExtraFile reader("gone.md");
  auto rebuilt = rebuild(conn(), root(), reader);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
  EXPECT_EQ(sql_rows(conn(), "SELECT rel_path FROM pages ORDER BY rel_path"),
            "a.md\nsub/b.md\ntemplates/day.md\n");
  EXPECT_EQ(sql_rows(conn(), kCounts), "3|4|2|4|1\n");
  auto check = conn().exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_TRUE(check.has_value()) << check.error().text();
  // The term tables, written in one go at the end, are the index's own
  // token occurrences; and so they stay when a page is saved after.
  expect_terms_follow_the_index();
  auto saved = index_page(conn(), "a.md", "# Changed\n- gamma gamma [[sub/b]]\n- new words\n");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  expect_terms_follow_the_index();

  auto unreadable = log.with_message("skipping unreadable file during index rebuild");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].field("path"), "gone.md");
  auto not_text = log.with_message("skipping non-UTF-8 file during index rebuild");
  ASSERT_EQ(not_text.size(), 1u);
  EXPECT_EQ(not_text[0].field("path"), "bad.md");
}

// Enough term rows that the rebuild writes them many to a statement, with
// a last statement of fewer.
TEST_F(ReconcileTest, RebuildWritesTheTermRowsOfALargeVault) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += fmt::format("- word{} shared w{}\n", i, i % 7);
  write_file(vault("large.md"), text);
  auto rebuilt = rebuild(conn(), root(), kernel::fs::system_dir_reader());
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
  auto stored = kernel::cache_db::read_term_rows(conn());
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_GT(stored->size(), 600u);
  expect_terms_follow_the_index();
}

// A reconcile keeps the term rows of every page it indexes and writes them
// together at its end: into empty tables, beside rows already there, for
// pages changed and removed in the same pass, and for a path reconciled
// twice in one call (its first rows dropped again before they are written).
TEST_F(ReconcileTest, TheTermTablesFollowTheIndexThroughEveryReconcile) {
  write_file(vault("c.md"), "- alpha beta alpha\n- beta gamma\n");
  reconcile_ok();
  expect_terms_follow_the_index();

  write_file(vault("c.md"), "- beta delta\n- epsilon alpha\n");
  write_file(vault("d.md"), "- alpha new words\n");
  std::filesystem::remove(vault("a.md"));
  ReconcileReport report = reconcile_ok();
  EXPECT_EQ(report.removed, std::vector<std::string>{"a.md"});
  expect_terms_follow_the_index();

  write_file(vault("d.md"), "- zeta zeta alpha\n");
  write_file(vault("e.md"), "- only here\n");
  std::filesystem::remove(vault("c.md"));
  const std::vector<std::string> paths{"d.md", "e.md", "d.md", "c.md", "e.md"};
  auto done = reconcile_paths(conn(), root(), ReconcileScope::of(paths));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  expect_terms_follow_the_index();
  // Terms no block holds any more are gone from the counts.
  EXPECT_EQ(sql_rows(conn(), "SELECT count(*) FROM term_docs WHERE term IN ('gamma', 'delta')"),
            "0\n");
}

// The full-text rows of the pages one call indexes are written together,
// after the block rows they follow: the index must still hold exactly the
// blocks' text, whatever the pages' changes did to the block rows (blocks
// removed, inserted in the middle so that later ones move, a removed
// block's row id taken again by a new one, a page given twice, a page
// gone), and answer searches as an index built afresh does.
TEST_F(ReconcileTest, TheFullTextIndexFollowsTheBlocksThroughABatch) {
  write_file(vault("c.md"), "- one alpha\n- two beta\n- three gamma\n- four delta\n");
  write_file(vault("d.md"), "- keep this\n- and the last block\n");
  reconcile_ok();
  constexpr std::string_view kSearch =
      "SELECT p.rel_path, b.seq, b.content FROM blocks_fts f JOIN blocks b ON b.id = f.rowid "
      "JOIN pages p ON p.id = b.page_id WHERE blocks_fts MATCH "
      "'alpha OR beta OR gamma OR omega OR last OR kappa OR task' ORDER BY 1, 2";
  // What the index answers, beside an index of the vault built afresh.
  auto expect_index_holds_the_blocks = [&] {
    auto check =
        conn().exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)");
    EXPECT_TRUE(check.has_value()) << check.error().text();
    expect_terms_follow_the_index();
    auto fresh = kernel::cache_db::open_at(dir_ / "fresh" / std::to_string(conn().total_changes()) /
                                           "cache.db");
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    ASSERT_TRUE(rebuild(*fresh, root(), kernel::fs::system_dir_reader()).has_value());
    EXPECT_EQ(sql_rows(conn(), kSearch), sql_rows(*fresh, kSearch));
  };

  // templates/day.md, first: its one block, the newest row, replaced, so
  // the new block takes the old one's row id. c.md: a block inserted after
  // the first and the third replaced, so the blocks after them move. d.md:
  // its last block replaced, and given twice. sub/b.md gone, e.md new.
  write_file(vault("templates/day.md"), "- template alpha\n");
  write_file(vault("c.md"),
             "- one alpha\n- inserted omega\n- two beta\n- replaced kappa\n- four delta\n");
  write_file(vault("d.md"), "- keep this\n- a new last block\n");
  write_file(vault("e.md"), "- fresh alpha\n");
  std::filesystem::remove(vault("sub/b.md"));
  auto done = reconcile_paths(
      conn(), root(),
      ReconcileScope::of({"templates/day.md", "c.md", "d.md", "sub/b.md", "e.md", "d.md"}));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  expect_index_holds_the_blocks();
  EXPECT_NE(sql_rows(conn(), kSearch).find("c.md|1|inserted omega"), std::string::npos);

  // Two versions of one page in one batch: the first's new block is held,
  // then removed, and the second's takes its row id again.
  write_file(vault("e.md"), "- fresh alpha\n- kept kappa\n");
  {
    auto tx = sqlstore::Transaction::begin(conn());
    ASSERT_TRUE(tx.has_value()) << tx.error().text();
    auto batch =
        kernel::cache_db::BlockTerms::open(conn(), kernel::cache_db::BlockTerms::Mode::Batch);
    ASSERT_TRUE(batch.has_value()) << batch.error().text();
    ASSERT_TRUE(index_page(conn(), "e.md", "- fresh alpha\n- passing omega\n").has_value());
    ASSERT_TRUE(index_page(conn(), "e.md", "- fresh alpha\n- kept kappa\n").has_value());
    ASSERT_TRUE(batch->finish().has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  expect_index_holds_the_blocks();
  EXPECT_EQ(sql_rows(conn(), kSearch).find("passing omega"), std::string::npos);

  // A save outside a batch: blocks removed from the middle, the rest move.
  write_file(vault("c.md"), "- one alpha\n- four delta kappa\n");
  auto saved = index_page(conn(), "c.md", "- one alpha\n- four delta kappa\n");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  expect_index_holds_the_blocks();
}

TEST_F(ReconcileTest, AListingFailureRollsTheWholeReconcileBack) {
  reconcile_ok();
  write_file(vault("a.md"), "- changed\n");
  std::filesystem::remove_all(root());
  const std::string rows_before = sql_rows(conn(), kPages);
  auto report = reconcile(conn(), root());
  EXPECT_FALSE(report.has_value());
  EXPECT_EQ(sql_rows(conn(), kPages), rows_before);
}

}  // namespace
}  // namespace nolvi::features::derived

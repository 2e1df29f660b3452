/*
 * Runs the vault commands over a real folder and checks when the index is reconciled with the
 * files, what that writes to the page history and which events go out. A reconcile moves text from
 * the files under root() into the cache store, and its report then drives a capture step that
 * writes history.db. Results are read back through commands, direct store calls or SQL. cache_,
 * history_ and index_ belong to the fixture and are also registered with app(), so a test can act
 * on the state the commands work with. To change a file between reconcile and capture, a test
 * calls reconcile_vault and capture_reconciled_changes itself, in that order.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/kernel/temp_dir.hpp"
#include "client/platform/shell/fake_sink.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/sql_rows.hpp"

namespace nolvi::features::derived {
namespace {

using platform::shell::Json;
using test::sql_rows;
using test_support::write_file;

// Sorting by path and then seq puts a page's revisions in the order they were recorded, so an
// adopted row comes before the external one that follows it. The bytes are read as hex because a
// revision may hold text that is not UTF-8.
constexpr std::string_view kRevisions =
    "SELECT r.path, r.revision_kind, c.utf8, hex(c.bytes) FROM history_records r "
    "JOIN history_content c ON c.hash = r.content WHERE r.kind = 'revision' "
    "ORDER BY r.path, r.seq";
// A live page reads "a.md|-" and a retired one "-|a.md". Sorting by whichever path is set keeps a
// page at its place in the list when it is retired.
constexpr std::string_view kBindings =
    "SELECT coalesce(path, '-'), coalesce(retired_path, '-') FROM history_pages "
    "ORDER BY coalesce(path, retired_path)";

// Upper case and two digits per byte match what SQLite's hex() returns, so "- a" gives "2D2061".
// Looping over unsigned char keeps each value within 0 to 255.
std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// The application as start-up builds it, over a configured vault "v1"
// whose folder holds a.md, with the cache and history stores of a
// temporary data root.
class GuardTest : public test::CommandFixture {
 protected:
  // The stores already exist when this body runs, because the member initialisers below come
  // first. The config must name root() before a command can resolve "v1".
  GuardTest() {
    use_config(fmt::format("version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"V\"\npath = \"{}\"\n",
                           root().string()));
    write_file(root() / "a.md", "- alpha one\n");
    app().states().manage(std::make_shared<kernel::fs::FileWriteLock>());
    app().states().manage(cache_);
    app().states().manage(history_);
    app().states().manage(index_);
    app().events().add_sink(events_);
  }

  std::filesystem::path root() const { return tmp() / "vault"; }
  std::filesystem::path data() const { return tmp() / "data"; }

  // Hides the base class's call and fills in commands(). The qualified name is needed, as a plain
  // call here would find this method first.
  Reply call(std::string_view name, Json args) {
    return CommandFixture::call(commands(), name, std::move(args));
  }
  // The block hits of a search, as "path#seq".
  std::vector<std::string> block_hits(std::string_view query) {
    // A search goes through the command, so it also triggers the first reconcile of a vault that
    // is not yet marked.
    auto r = call("search", {{"vaultId", "v1"}, {"query", query}});
    EXPECT_TRUE(r.ok) << r.message();
    std::vector<std::string> out;
    for (const Json& hit : r.value["blocks"]) {
      out.push_back(hit["rel_path"].get<std::string>() + "#" +
                    std::to_string(hit["seq"].get<int>()));
    }
    return out;
  }
  void ensure_ok() {
    // Goes straight to index_ rather than through a command, so it follows the object that
    // restart() puts there. A failed ASSERT ends only this helper; the test that called it runs
    // on.
    auto done = index_->ensure_reconciled(app(), *cache_, "v1", root());
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  // A new run of the program: nothing reconciled yet.
  void restart() {
    // The fresh IndexState carries no marks, so the next ensure_ok() reads the vault again. It is
    // not registered with app() here, which is why tests reconcile with ensure_ok() after a
    // restart. The files under data() are left in place.
    index_ = std::make_shared<IndexState>();
    history_->release("v1");
  }
  std::string history_rows(std::string_view sql) {
    auto conn =
        sqlstore::Connection::open(data() / "v1" / "history.db", sqlstore::OpenMode::Existing);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // store that fails to open therefore gives an empty string on top of the recorded failure.
    EXPECT_TRUE(conn.has_value());
    return conn ? sql_rows(*conn, sql) : std::string();
  }
  // Empties the sink as it reads, so each check sees only the events sent since the last one.
  std::vector<std::string> take_events() { return std::exchange(events_->events, {}); }

  // Must stay declared ahead of cache_ and history_: members are initialised in declaration order,
  // and both are handed this object.
  kernel::exhaustion::ExhaustionState exhaustion_;
  std::shared_ptr<kernel::cache_db::CacheDb> cache_ =
      std::make_shared<kernel::cache_db::CacheDb>(data(), exhaustion_, index_writer());
  std::shared_ptr<history::db::HistoryDb> history_ =
      std::make_shared<history::db::HistoryDb>(data(), exhaustion_);
  std::shared_ptr<IndexState> index_ = std::make_shared<IndexState>();
  std::shared_ptr<platform::shell::testing::FakeSink> events_ =
      std::make_shared<platform::shell::testing::FakeSink>();
};

TEST_F(GuardTest, FirstQueryReconcilesAndRescanReconcilesAgain) {
  // The vault is unmarked here, so this search reconciles it first; the only block of a.md has seq
  // 0.
  EXPECT_EQ(block_hits("alpha"), std::vector<std::string>{"a.md#0"});
  // Edited behind the program's back: the marked vault is not read again.
  write_file(root() / "a.md", "- beta two\n");
  EXPECT_TRUE(block_hits("beta").empty());
  // Neither the reconcile behind the first search nor the searches themselves announce a change.
  EXPECT_TRUE(take_events().empty());

  const std::string changed =
      R"({"event":"vault://changed","payload":{"vault_id":"v1","scope":{"kind":"all"}}})"
      "\n";
  for (int round = 0; round < 2; ++round) {  // the second finds nothing changed
    auto r = call("rescan_vault", {{"vaultId", "v1"}});
    ASSERT_TRUE(r.ok) << r.message();
    EXPECT_TRUE(r.value.is_null());
    // Comparing the whole list proves exactly one event per rescan, also in the round that found
    // nothing to update.
    EXPECT_EQ(take_events(), std::vector<std::string>{changed});
  }
  EXPECT_EQ(block_hits("beta"), std::vector<std::string>{"a.md#0"});
}

TEST_F(GuardTest, AReconcileThatWroteClearsTheDiskFullMark) {
  // Brings the index level with the disk, so that the first rescan below has nothing to write.
  ensure_ok();
  exhaustion_.set_disk_full(std::nullopt, true);
  ASSERT_TRUE(index_->rescan(app(), *cache_, "v1", root()).has_value());
  EXPECT_TRUE(exhaustion_.is_data_root_full());  // nothing written: nothing learnt
  // Gives the second rescan a changed page to store; a write that succeeds is what lifts the mark.
  write_file(root() / "a.md", "- changed\n");
  ASSERT_TRUE(index_->rescan(app(), *cache_, "v1", root()).has_value());
  EXPECT_FALSE(exhaustion_.is_data_root_full());
}

TEST_F(GuardTest, AFailedReconcileLeavesTheVaultUnmarked) {
  // The config still names the old path, so the reconcile finds no vault folder there.
  std::filesystem::rename(root(), tmp() / "away");
  auto failed = call("list_pages", {{"vaultId", "v1"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(index_->is_reconciled("v1"), false);
  std::filesystem::rename(tmp() / "away", root());
  // No rescan is asked for: as the failure left no mark, an ordinary query tries the reconcile
  // again and succeeds.
  auto listed = call("list_pages", {{"vaultId", "v1"}});
  ASSERT_TRUE(listed.ok) << listed.message();
  EXPECT_EQ(listed.value.dump(), R"([{"rel_path":"a.md","title":"a"}])");
  EXPECT_EQ(index_->is_reconciled("v1"), true);
}

TEST_F(GuardTest, APoisonedStateRefusesButTheRescanKeepsItsWork) {
  index_->poison();
  const std::string poisoned = "io error: index state lock poisoned";
  auto r = call("suggest_tags", {{"vaultId", "v1"}, {"query", ""}});
  EXPECT_EQ(r.message(), poisoned);
  r = call("rescan_vault", {{"vaultId", "v1"}});
  EXPECT_EQ(r.message(), poisoned);
  EXPECT_TRUE(take_events().empty());
  // The reconcile ran before the mark failed: its rows stay.
  auto pages = cache_->with_conn("v1", [](sqlstore::Connection& c) { return list_page_titles(c); });
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(pages->size(), 1u);
}

TEST_F(GuardTest, Refusals) {
  struct Case {
    std::string_view command;
    Json args;
    std::string message;
  };
  const Case cases[] = {
      {"search", {{"vaultId", "nope"}, {"query", "x"}}, "vault error: unknown vault: nope"},
      {"rescan_vault", {{"vaultId", "nope"}}, "vault error: unknown vault: nope"},
      {"suggest_pages",
       {{"vaultId", "v1"}},
       "invalid args `query` for command `suggest_pages`: command suggest_pages missing required "
       "key query"},
      {"list_tags",
       {{"vaultId", 7}},
       "invalid args `vaultId` for command `list_tags`: invalid type: integer `7`, expected a "
       "string"},
      {"vault_tasks", {{"vaultId", "nope"}}, "vault error: unknown vault: nope"},
      {"vault_agenda",
       {{"vaultId", "nope"}, {"utcOffsetMinutes", 0}},
       "vault error: unknown vault: nope"},
      {"vault_agenda",
       {{"vaultId", "v1"}},
       "invalid args `utcOffsetMinutes` for command `vault_agenda`: command vault_agenda missing "
       "required key utcOffsetMinutes"},
  };
  for (const Case& c : cases) {
    // The arguments are copied because the cases are const.
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.message(), c.message) << c.command;
  }
  // Two of the cases name the real vault "v1" but leave out an argument. The missing cache file
  // shows that they too were refused before a store was opened for it.
  EXPECT_FALSE(std::filesystem::exists(data() / "v1" / "cache.db"));
}

TEST_F(GuardTest, TaskListAndAgendaAnswerFromTheReconciledIndex) {
  // Written before the first command, so the reconcile that command triggers already sees these
  // tasks.
  write_file(root() / "Plans.md", "# Plans\n## Week\n- [ ] call\n- [/] write\n- [x] read\n");
  auto tasks = call("vault_tasks", {{"vaultId", "v1"}});
  ASSERT_TRUE(tasks.ok) << tasks.message();
  std::vector<std::string> groups;
  for (const Json& g : tasks.value["groups"]) {
    groups.push_back(fmt::format("{} {}", g["state"].get<std::string>(), g["total"].get<int>()));
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"now 1", "todo 1", "done 1", "cancelled 0"}));
  EXPECT_EQ(tasks.value["groups"][1]["rows"][0]["context"].dump(),
            R"({"kind":"heading","text":"Week","chain":["Week"]})");

  auto agenda = call("vault_agenda", {{"vaultId", "v1"}, {"utcOffsetMinutes", 60}});
  ASSERT_TRUE(agenda.ok) << agenda.message();
  // An offset of 60 minutes appears as +01:00. Only the end is compared because the date depends
  // on the day the test runs.
  EXPECT_TRUE(agenda.value["day"]["next_boundary"].get<std::string>().ends_with("T00:00:00+01:00"));
  std::vector<int> totals;
  for (const Json& b : agenda.value["buckets"]) totals.push_back(b["total"].get<int>());
  EXPECT_EQ(totals, (std::vector<int>{0, 1, 0, 1, 1, 0}));

  // A [tasks] value of the wrong type fails the agenda, not the task list.
  use_config(fmt::format(
      "version = 1\n\n[tasks]\nday_starts = 06:00:00\n\n[[vaults]]\nid = \"v1\"\nname = "
      "\"V\"\npath = \"{}\"\n",
      root().string()));
  // An unquoted 06:00:00 is a local time in TOML, not a string. The new config applies from this
  // call on.
  agenda = call("vault_agenda", {{"vaultId", "v1"}, {"utcOffsetMinutes", 0}});
  EXPECT_FALSE(agenda.ok);
  EXPECT_EQ(agenda.value["kind"], "Config") << agenda.value.dump();
  EXPECT_TRUE(call("vault_tasks", {{"vaultId", "v1"}}).ok);
}

TEST_F(GuardTest, OutsideChangesBecomeRevisions) {
  ensure_ok();  // a.md is new to history: adopted
  restart();
  write_file(root() / "a.md", "- alpha edited\n");          // edited while stopped
  write_file(root() / "b.md", "- copied in\n");             // copied in
  write_file(root() / "c.md", std::string("\xFF\xFE", 2));  // not UTF-8
  ensure_ok();
  // a.md has two rows because its first text was captured before the restart. b.md and c.md were
  // first seen afterwards, so they are adopted. The third column is the UTF-8 flag, 0 for c.md,
  // whose bytes are kept as they were.
  EXPECT_EQ(history_rows(kRevisions),
            "a.md|adopted|1|" + hex_of("- alpha one\n") + "\n" +  //
                "a.md|external|1|" + hex_of("- alpha edited\n") + "\n" + "b.md|adopted|1|" +
                hex_of("- copied in\n") + "\n" +  //
                "c.md|adopted|0|FFFE\n");

  // Rewritten as non-UTF-8: captured, while its index rows stay.
  restart();
  // 0xC3 opens a two-byte sequence whose second byte is absent, so the file is not valid UTF-8.
  write_file(root() / "b.md", std::string("\xC3", 1));
  ensure_ok();
  EXPECT_EQ(block_hits("copied"), std::vector<std::string>{"b.md#0"});
  EXPECT_NE(history_rows(kRevisions).find("b.md|external|0|C3\n"), std::string::npos);
}

// A vault of more pages than one capture step takes: each page's kind is
// read as its step comes, and stays what a look-up of the whole vault up
// front gave (every page new to history adopted, every known page's edit
// external). The reader connection, opened once the store exists, stays
// open for the views that read history next.
TEST_F(GuardTest, PagesOverManyStepsKeepTheirKindsAndLeaveHistorysReaderOpen) {
  constexpr int kPages = 600;
  for (int i = 0; i < kPages; ++i) write_file(root() / fmt::format("p{:03}.md", i), "- one\n");
  constexpr std::string_view kKinds =
      "SELECT revision_kind, count(*) FROM history_records GROUP BY revision_kind ORDER BY 1";
  ensure_ok();
  // The extra page is a.md from the fixture's constructor, giving 601.
  EXPECT_EQ(history_rows(kKinds), fmt::format("adopted|{}\n", kPages + 1));
  auto slot = history_->slot("v1");
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE((*slot)->reader.has_connection());

  restart();
  for (int i = 0; i < kPages; ++i) write_file(root() / fmt::format("p{:03}.md", i), "- two\n");
  write_file(root() / "new.md", "- new\n");
  ensure_ok();
  // new.md raises the adopted count to 602, while the 600 rewritten pages gain one external row
  // each. a.md was not touched and adds nothing.
  EXPECT_EQ(history_rows(kKinds), fmt::format("adopted|{}\nexternal|{}\n", kPages + 2, kPages));
}

TEST_F(GuardTest, DeletedNotesAreRetiredUnlessAFileIsBack) {
  write_file(root() / "b.md", "- bee\n");
  ensure_ok();
  restart();
  std::filesystem::remove(root() / "a.md");
  std::filesystem::remove(root() / "b.md");
  // b.md is back by the time its removal is captured.
  auto report = reconcile_vault(*cache_, "v1", root());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->removed, (std::vector<std::string>{"a.md", "b.md"}));
  write_file(root() / "b.md", "- bee again\n");
  log::CaptureLog log;
  capture_reconciled_changes(app(), "v1", root(), *report);
  // The report lists b.md as removed, yet its binding stays live because the capture looks at the
  // disk again.
  EXPECT_EQ(history_rows(kBindings), "-|a.md\nb.md|-\n");
  auto kept = log.with_message(
      "reconcile saw this path removed and it holds a document again; leaving its binding alone");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].field("rel_path"), "b.md");
}

// A page deleted while the index store was missing is retired when the
// index is built afresh, as it would be with the index in place; the pages
// still on disk keep theirs, and a vault folder found empty (a drive not
// attached) retires nothing.
TEST_F(GuardTest, PagesGoneWhileTheIndexWasLostAreRetiredByTheFreshIndex) {
  write_file(root() / "b.md", "- bee\n");
  write_file(root() / "c.md", "- sea\n");
  ensure_ok();
  EXPECT_EQ(history_rows(kBindings), "a.md|-\nb.md|-\nc.md|-\n");
  // Drops the cache store and the reconcile marks but leaves history.db, which is then the only
  // record of pages that are gone.
  auto lose_the_index = [&] {
    restart();
    ASSERT_TRUE(cache_->discard_store("v1").has_value());
  };
  lose_the_index();
  std::filesystem::remove(root() / "b.md");
  ensure_ok();
  EXPECT_EQ(history_rows(kBindings), "a.md|-\n-|b.md\nc.md|-\n");

  lose_the_index();
  std::filesystem::remove(root() / "a.md");
  std::filesystem::remove(root() / "c.md");
  // The folder exists but holds no files. a.md and c.md keep their live bindings, and b.md stays
  // retired from the round before.
  ensure_ok();
  EXPECT_EQ(history_rows(kBindings), "a.md|-\n-|b.md\nc.md|-\n");
}

TEST_F(GuardTest, APageRewrittenAfterTheReconcileGetsNoRevision) {
  ensure_ok();
  restart();
  write_file(root() / "a.md", "- seen by the reconcile\n");
  auto report = reconcile_vault(*cache_, "v1", root());
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->indexed.size(), 1u);
  // Makes the file differ from what the report observed, so the capture can no longer store the
  // reconciled text as the page's current one.
  write_file(root() / "a.md", "- saved since\n");
  log::CaptureLog log;
  capture_reconciled_changes(app(), "v1", root(), *report);
  // Neither later text is recorded: the adopted revision from the first reconcile is still the
  // only row.
  EXPECT_EQ(history_rows(kRevisions), "a.md|adopted|1|" + hex_of("- alpha one\n") + "\n");
  EXPECT_EQ(log.with_message("the page changed again after the reconcile observed it; its own "
                             "writer's capture owns the head")
                .size(),
            1u);
}

}  // namespace
}  // namespace nolvi::features::derived

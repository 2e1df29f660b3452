// The inbound leg's tail over a real sync.db, history.db and vault folder,
// with the relay on loopback: intake leftovers, durable failures, the vault
// folder check, page effects and new page registration.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "client/base/log_capture.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/kernel/witness/witness.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/drive/run/legs_in_fixture.hpp"
#include "tests/client/support/scoped_env.hpp"

namespace nolvi::features::sync::drive::run::legs_in {
namespace {

using testing::bytes_of;
using testing::kLocal;
using testing::page_no;
using testing::write_file;

// Tests fill leg_, round_report_ and journaled_ with what an intake would have left, run the tail,
// then read the outcome from st_, the stores and the log. These members outlive a single tail, so
// a second call in the same test starts from whatever the first one left in them.
class InboundTailTest : public testing::LegsInFixture {
 protected:
  // The base fixture goes first because data_ and inputs_ are used right after it. inputs_ gets
  // only a raw pointer to the history store, so it is set once open_history() has filled history_.
  // ASSERT_NO_FATAL_FAILURE is needed since a fatal failure inside a helper ends that helper
  // alone, and this setup would otherwise go on with a null store.
  void SetUp() override {
    LegsInFixture::SetUp();
    // The path's text belongs to a temporary that dies at the end of this statement, so the
    // pointer may be used only while the constructor runs.
    env_ = std::make_unique<test::ScopedEnv>(
        std::initializer_list<std::pair<const char*, const char*>>{
            {"XDG_DATA_HOME", (data_.path() / "xdg").c_str()}});
    ASSERT_NO_FATAL_FAILURE(open_history());
    inputs_->history = history_.get();
    // A fixed wall clock keeps runs repeatable. It lies far above the stamps the tests give their
    // registers, such as 10, 500 or 1'000.
    inputs_->wall_ms = [] { return std::uint64_t{1'800'000'000'000}; };
  }

  // Builds a new TailContext for each call over the fixture's own members, so changes the tail
  // makes to the reports and the journaled list can be checked afterwards. A tail that runs to its
  // end yields false here; one that gives up yields an error instead.
  Result<bool> tail(bool cursor_is_zero) {
    return with_relay([&](relay_client::RoundRelay& relay) {
      TailContext tc{relay, replica_, leg_, round_report_, journaled_, cursor_is_zero};
      return run_tail(*ctx_, st_, tc);
    });
  }

  std::filesystem::path sync_file() {
    return db::connection::sync_db_path(db_->data_root(), kLocal).value();
  }
  // The rows of `sql` over `file`, one line each ("|" between columns),
  // read as an outside tool would.
  static std::string rows(const std::filesystem::path& file, const std::string& sql) {
    // A connection of its own, apart from the store's, so it sees only what the store has
    // committed. An uncommitted or rolled back row does not show up in these checks.
    sqlite3* conn = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
    std::string out;
    char* err = nullptr;
    // The callback captures nothing, as it must to convert to the plain function pointer
    // sqlite3_exec takes; the output string travels through the sink argument instead. Returning 0
    // keeps the rows coming, while another value would abort the query.
    sqlite3_exec(
        conn, sql.c_str(),
        [](void* sink, int n, char** values, char**) {
          auto& text = *static_cast<std::string*>(sink);
          for (int i = 0; i < n; ++i) {
            if (i > 0) text += "|";
            // SQLite hands a NULL column over as a null pointer, which must not be appended to a
            // std::string. A row of 'a' and NULL therefore reads "a|NULL".
            text += values[i] ? values[i] : "NULL";
          }
          text += "\n";
          return 0;
        },
        &out, &err);
    // The message is printed before it is freed. On success err is still null, and sqlite3_free
    // accepts that.
    EXPECT_EQ(err, nullptr) << err;
    sqlite3_free(err);
    sqlite3_close(conn);
    return out;
  }
  // For statements that return no rows: any output fails the test, as does an SQL error, which
  // rows() reports. Several statements may be joined with semicolons.
  void sql(const std::string& text) { EXPECT_EQ(rows(sync_file(), text), ""); }

  // A load error is recorded as a test failure before it turns into nullopt, so a check that a
  // register is absent cannot pass quietly on a broken read.
  std::optional<db::PageRegister> reg(std::string_view path) {
    auto r = registry::load_page_register(*db_, kLocal, path);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  // Reads the path's page id, which is separate from its register: a path can have an id while
  // reg() finds nothing, as notes/known.md does below.
  std::optional<db::PageId> page_at(std::string_view path) {
    return db_->page_id_for_path(kLocal, path).value();
  }
  // Flattens the failures to "path: detail" in the order they were recorded. A refusal that
  // belongs to no single file carries "(registry)" in place of the path.
  std::vector<std::string> details() {
    std::vector<std::string> out;
    for (const auto& f : st_.page_failures) out.push_back(f.path + ": " + f.detail);
    return out;
  }
  void capture(std::string_view path, std::string_view text, history::capture::RevisionKind kind) {
    history::capture::capture_with_stores(*history_, account_.get(), nullptr, kLocal, path, kind,
                                          history::capture::Provenance::observed(), {},
                                          bytes_of(text));
  }

  std::unique_ptr<test::ScopedEnv> env_;
  registry::IntakeReport leg_;
  registry::IntakeReport round_report_;
  std::vector<std::uint64_t> journaled_;
};

TEST_F(InboundTailTest, WhatTheIntakeLeftIsSettledAndDurableFailuresAreQueued) {
  struct Case {
    const char* name;
    bool cursor_is_zero;
    bool noticed;
  };
  // state_ is not reset between the cases, so the one that expects no notice runs first. A
  // superseded delete is told to the user's vault notices and the log only when the cursor was not
  // zero.
  const Case cases[] = {{"a window intake", true, false}, {"a poll", false, true}};
  const db::PageId based = page_no(1);
  const db::PageId bare = page_no(2);
  // The baseline decides the queue: a failed page that has one goes to ingest_set, one without
  // goes to onboard_set. The default PageId is marked failed too and must end up in neither.
  ASSERT_TRUE(db_->store_baseline(kLocal, based, db::Baseline{}));
  for (const auto& page : {based, bare, db::PageId{}}) {
    // Marked once, ahead of the loop. The second case starts with a fresh st_ and still expects
    // both pages, so a tail has to leave the marks in the store.
    ASSERT_TRUE(db_->mark_page_failed(kLocal, page));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st_ = leg::RoundState{};
    // Set again for each case because the tail clears it; otherwise the second case would prove
    // nothing.
    ASSERT_TRUE(state_.set_key_mismatch(kLocal, true));
    leg_ = registry::IntakeReport{};
    leg_.superseded_deletes = {"notes/gone.md"};
    leg_.refusals = {"first refusal", "second refusal"};
    log::CaptureLog log;
    auto stop = tail(c.cursor_is_zero);
    ASSERT_TRUE(stop) << stop.error().message();
    EXPECT_FALSE(*stop);

    EXPECT_FALSE(state_.clone_vault_entry(kLocal).value().vault_key_mismatch);
    const auto notices = state_.vault_notices(kLocal).value();
    std::map<std::string, std::uint8_t> expected;
    if (c.noticed) expected.emplace("notes/gone.md", 1);
    EXPECT_EQ(notices, expected);
    auto said = log.with_message(page::kLocalDeleteSuperseded);
    ASSERT_EQ(said.size(), c.noticed ? 1u : 0u);
    if (c.noticed) {
      EXPECT_EQ(said[0].target, kLegsInTarget);
      EXPECT_EQ(said[0].field("path"), "notes/gone.md");
    }
    // Each refusal becomes its own record, in the order of the report.
    EXPECT_EQ(details(), (std::vector<std::string>{"(registry): first refusal",
                                                   "(registry): second refusal"}));
    EXPECT_EQ(st_.ingest_set, std::set<db::PageId>{based});
    EXPECT_EQ(st_.onboard_set, std::set<db::PageId>{bare});
    EXPECT_TRUE(log.with_message(kLoserConvergeFailed).empty());
  }
}

TEST_F(InboundTailTest, NewPageFilesGetAnIdentityUnlessTheyAreNotNewOrNotWrittenYet) {
  write_file(folder_, "notes/a.md", "- a\n");
  write_file(folder_, "notes/b.md", "- b\n");
  write_file(folder_, "notes/c.md", "- c\n");
  write_file(folder_, "notes/skipped.md", "- skipped\n");
  // A path the round has already set aside gets no identity, even though its file looks like any
  // other new page.
  st_.skipped_paths.insert("notes/skipped.md");
  // No note files: hidden, or not markdown.
  write_file(folder_, ".hidden/x.md", "- hidden\n");
  write_file(folder_, "notes/.x.md", "- hidden\n");
  write_file(folder_, "notes/picture.png", "png");
  // Already registered.
  const db::PageId known = db_->ensure_page_id(kLocal, "notes/known.md").value();
  write_file(folder_, "notes/known.md", "- known\n");
  // An unwritten journal day, and one written since its birth.
  capture("journal/2024-05-01.md", "# 2024-05-01\n", history::capture::RevisionKind::Created);
  write_file(folder_, "journal/2024-05-01.md", "# 2024-05-01\n");
  // Both days have a Created revision in history. The first file equals its revision byte for byte
  // and so counts as unwritten; the second has the extra line "written" and is registered.
  capture("journal/2024-05-02.md", "# 2024-05-02\n", history::capture::RevisionKind::Created);
  write_file(folder_, "journal/2024-05-02.md", "# 2024-05-02\nwritten\n");
  // The source of a move still owed: it waits on an identity question.
  const db::PageId moving = page_no(7);
  // The page already holds m/to.md in the registry while the move away from m/from.md is still
  // pending. A file found at the old path must not be taken for a new page and given a second
  // identity.
  sql("INSERT INTO page_registry (path, page_id) VALUES ('m/to.md', x'" +
      std::string(sync_protocol::hex_lower(std::span<const std::uint8_t>(moving))) +
      "'); INSERT INTO sync_pending_moves (page, from_path, mark) VALUES (x'" +
      sync_protocol::hex_lower(std::span<const std::uint8_t>(moving)) + "', 'm/from.md', NULL)");
  ASSERT_TRUE(db_->record_pending_identity(kLocal, "m/from.md", moving));
  write_file(folder_, "m/from.md", "- moving\n");
  // One registration fails.
  sql("CREATE TRIGGER refuse_b BEFORE INSERT ON page_registry WHEN NEW.path = 'notes/b.md' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");

  log::CaptureLog log;
  auto stop = tail(false);
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_FALSE(*stop);

  // The paths come out in sorted order, and notes/c.md shows that the failure at notes/b.md did
  // not end the pass.
  EXPECT_EQ(st_.new_page_paths,
            (std::vector<std::string>{"journal/2024-05-02.md", "notes/a.md", "notes/c.md"}));
  std::set<db::PageId> registered;
  for (const auto& path : st_.new_page_paths) {
    SCOPED_TRACE(path);
    const auto page = page_at(path);
    ASSERT_TRUE(page);
    registered.insert(*page);
    const auto r = reg(path);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->removed);
    EXPECT_EQ(r->page, *page);
    EXPECT_EQ(r->actor, ctx_->device_actor);
  }
  EXPECT_EQ(st_.registered_pages, registered);
  // Five rows: the three new pages plus m/to.md and notes/known.md, which were there before. The
  // length of 16 shows that whole ids were stored. The refused, skipped, hidden, unwritten and
  // non-markdown files have no row.
  EXPECT_EQ(rows(sync_file(), "SELECT path, length(page_id) FROM page_registry ORDER BY path"),
            "journal/2024-05-02.md|16\nm/to.md|16\nnotes/a.md|16\nnotes/c.md|16\n"
            "notes/known.md|16\n");
  EXPECT_EQ(page_at("notes/known.md"), known);
  // Finding the file of a known page does not write a register for it.
  EXPECT_FALSE(reg("notes/known.md"));

  auto warned = log.with_message(kRegistrationFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, kLegsInTarget);
  EXPECT_EQ(warned[0].field("path"), "notes/b.md");
  // Only the refused insert counts as a failure; files passed over on purpose leave no record.
  ASSERT_EQ(st_.page_failures.size(), 1u);
  EXPECT_EQ(st_.page_failures[0].path, "notes/b.md");
  EXPECT_NE(st_.page_failures[0].detail.find("refused by test"), std::string::npos)
      << st_.page_failures[0].detail;
  EXPECT_TRUE(st_.skipped_paths.contains("notes/b.md"));
}

// New pages' registrations commit together: when that commit fails, none
// of them counts as registered (nothing later may take their files for
// pages the store knows), each is a failure set aside for the round, and
// the next tail registers them all.
TEST_F(InboundTailTest, RegistrationsWhoseCommitFailsLeaveTheirPagesUnregisteredUntilTheNextTail) {
  write_file(folder_, "notes/a.md", "- a\n");
  write_file(folder_, "notes/b.md", "- b\n");
  // Every statement succeeds; the commit fails on a deferred foreign key.
  sql("CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (x REFERENCES "
      "parent(id) DEFERRABLE INITIALLY DEFERRED); CREATE TRIGGER break_commit AFTER INSERT ON "
      "page_registry BEGIN INSERT INTO child VALUES (1); END");
  auto stop = tail(false);
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_TRUE(st_.new_page_paths.empty());
  EXPECT_TRUE(st_.registered_pages.empty());
  EXPECT_TRUE(st_.skipped_paths.contains("notes/a.md"));
  EXPECT_TRUE(st_.skipped_paths.contains("notes/b.md"));
  // One failed commit gives one record for each page in it, here two.
  EXPECT_EQ(st_.page_failures.size(), 2u) << ::testing::PrintToString(details());
  EXPECT_EQ(rows(sync_file(), "SELECT path FROM page_registry"), "");
  EXPECT_FALSE(reg("notes/a.md"));

  sql("DROP TRIGGER break_commit");
  // The first tail put both paths here, and a skipped path is not registered. Clearing the set
  // stands for the start of a new round.
  st_.skipped_paths.clear();
  st_.page_failures.clear();
  stop = tail(false);
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_EQ(st_.new_page_paths, (std::vector<std::string>{"notes/a.md", "notes/b.md"}));
  EXPECT_TRUE(st_.page_failures.empty()) << ::testing::PrintToString(details());
  for (const auto& path : st_.new_page_paths) {
    SCOPED_TRACE(path);
    const auto page = page_at(path);
    ASSERT_TRUE(page);
    EXPECT_TRUE(st_.registered_pages.contains(*page));
    const auto r = reg(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->page, *page);
  }
}

TEST_F(InboundTailTest, AFolderThatIsNoLongerTheVaultEndsTheLegBeforeItWritesThere) {
  write_file(folder_, "notes/new.md", "- new\n");
  // A contest loser the convergence would give its row back.
  const db::PageId loser = page_no(3);
  ASSERT_TRUE(db_->store_baseline(kLocal, loser, db::Baseline{}));
  replica_.registers[loser] = testing::register_of(loser, "notes/loser.md", testing::kPeer, 10);
  ASSERT_TRUE(state_.set_key_mismatch(kLocal, true));
  // Replaces the folder check with one that reports a mismatch whatever the folder holds, so the
  // files on disk play no part in the verdict.
  inputs_->callbacks.witness_probe = [](const std::filesystem::path& folder) {
    return kernel::witness::verdict_into_result(kernel::witness::PresenceVerdict::Mismatch, folder);
  };
  auto stop = tail(false);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().kind(), CommandError::Kind::Vault) << stop.error().message();
  // Only the verdict flags were touched.
  EXPECT_FALSE(state_.clone_vault_entry(kLocal).value().vault_key_mismatch);
  EXPECT_FALSE(page_at("notes/new.md"));
  EXPECT_FALSE(page_at("notes/loser.md"));
  EXPECT_TRUE(st_.new_page_paths.empty());
  // count(*) returns a row even for an empty table, hence "0" and not an empty string.
  EXPECT_EQ(rows(sync_file(), "SELECT count(*) FROM page_registry"), "0\n");
}

TEST_F(InboundTailTest, ALoserThatCannotConvergeIsLoggedAndTheTailGoesOn) {
  write_file(folder_, "notes/new.md", "- new\n");
  // A loser whose path another page holds, with a baseline that does not
  // decode: the duplicate proof fails.
  const db::PageId loser = page_no(3);
  const db::PageId winner = page_no(4);
  ASSERT_TRUE(db_->store_baseline(kLocal, loser, db::Baseline{}));
  ASSERT_TRUE(db_->store_baseline(kLocal, winner, db::Baseline{}));
  ASSERT_TRUE(db_->write_registry_entry(kLocal, {"notes/held.md", {}, 10, 5, winner, false},
                                        std::nullopt, std::nullopt));
  replica_.registers[loser] = testing::register_of(loser, "notes/held.md", testing::kPeer, 10);
  // The winner's baseline is stored properly first and then damaged from outside, so the failure
  // arises when the convergence reads it back to compare the two pages.
  sql("UPDATE sync_baselines SET blob = x'09' WHERE page = x'" +
      sync_protocol::hex_lower(std::span<const std::uint8_t>(winner)) + "'");
  log::CaptureLog log;
  auto stop = tail(false);
  ASSERT_TRUE(stop) << stop.error().message();
  auto warned = log.with_message(kLoserConvergeFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, kLegsInTarget);
  EXPECT_EQ(warned[0].field("local_id"), kLocal);
  EXPECT_NE(warned[0].field("error")->find("corrupt page mapping"), std::string::npos)
      << *warned[0].field("error");
  // The new page is still registered: a loser that fails to converge costs a warning, not the rest
  // of the leg.
  EXPECT_EQ(st_.new_page_paths, std::vector<std::string>{"notes/new.md"});
}

TEST_F(InboundTailTest, APageEffectsFailureStillRunsTheLateEffectsPass) {
  write_file(folder_, "notes/new.md", "- new\n");
  round_report_.refusals = {"left by the intake"};
  journaled_ = {7};
  // Without the table the page effects fail on a real SQLite error, whose message names the table
  // and so can be recognised below.
  sql("DROP TABLE sync_pending_moves");
  log::CaptureLog log;
  auto stop = tail(false);
  ASSERT_FALSE(stop);
  EXPECT_NE(stop.error().message().find("sync_pending_moves"), std::string::npos)
      << stop.error().message();
  // The late pass took the round's report (its refusal became a record)
  // and the round's journaled list; its own effects failed the same way.
  EXPECT_EQ(details(), std::vector<std::string>{"(registry): left by the intake"});
  EXPECT_TRUE(journaled_.empty());
  EXPECT_TRUE(round_report_.is_empty());
  // The late pass's own failure is only logged, so the caller still receives the error that ended
  // the round.
  EXPECT_EQ(log.with_message("the late-effects drain failed on an ending round").size(), 1u);
  EXPECT_FALSE(page_at("notes/new.md"));
}

TEST_F(InboundTailTest, RefusedRegistersThatStayRefusedEndTheRetries) {
  const db::PageId holder = page_no(21);
  ASSERT_TRUE(db_->write_registry_entry(kLocal, {"notes/a.md", {1'000, 0}, 10, 5, holder, false},
                                        std::nullopt, std::nullopt));
  // Older than the register holding the path, for a page with no path.
  leg_.refused.push_back(testing::register_of(page_no(22), "notes/a.md", testing::kPeer, 500));
  // Calls the page effects step alone, so that no other part of the tail can empty the list.
  auto applied = with_relay([&](relay_client::RoundRelay& relay) {
    TailContext tc{relay, replica_, leg_, round_report_, journaled_, false};
    return apply_page_effects(*ctx_, st_, tc);
  });
  ASSERT_TRUE(applied) << applied.error().message();
  // The list must be emptied even though nothing was applied, and staying refused is no page
  // failure. The holder keeps its path.
  EXPECT_TRUE(leg_.refused.empty());
  EXPECT_TRUE(st_.page_failures.empty());
  EXPECT_EQ(reg("notes/a.md")->page, holder);
}

}  // namespace
}  // namespace nolvi::features::sync::drive::run::legs_in

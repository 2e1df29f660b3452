// The program's own moves, renames and deletes in a synced vault: when the
// transition is skipped, opened or refused, and what its steps write in the
// vault's sync store.

#include <fstream>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/base/path_text.hpp"
#include "client/features/sync/lifecycle/lifecycle.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace wire = sync_mappings_wire;
using db::test::page;
using features::lifecycle::PriorIntents;
using features::lifecycle::TransitionEntry;
using Kind = CommandError::Kind;

// Drives a TransitionSource through the steps of an in-app change and checks the rows it leaves in
// sync.db. The path is begin(), then fold_intents() to state what is about to happen, then either
// withdraw_intents() if files stayed put or update_register_for_moves() once they moved, and last
// request_round_if_changed(), which queues a round only after a register changed. The transition
// keeps that progress between calls, so the order matters. The clock is fixed at this value.
constexpr std::uint64_t kNow = 9'000;

// The members below are initialised in declaration order, and the store and source are built from
// `sync.app`, so `sync` has to come before them.
struct InAppLifecycle : ::testing::Test {
  scheduler::testing::SyncApp sync;
  fs::path data = sync.dir.path() / "data";
  fs::path root = sync.dir.path() / "vault";
  std::shared_ptr<db::SyncDb> db = sync.app.states().try_get<db::SyncDb>();
  TransitionSource source{sync.app, [] { return kNow; }};

  fs::path store(std::string_view vault = "v1") const {
    return data / std::string(vault) / "sync.db";
  }
  // An identity row is what separates a synced vault from one whose transitions are skipped; most
  // tests here call this before begin().
  void identity(std::string_view vault = "v1") {
    ASSERT_TRUE(db->store_vault_id(vault, scheduler::testing::id_of(3)));
  }
  // Writes a register stamped (100, 0) by actor 4, so a later write by this device can be
  // recognised by its actor id.
  void live(const std::string& path, std::uint8_t id) {
    ASSERT_TRUE(
        db->write_registry_entry("v1", db::RegisterChange{path, {100, 0}, 100, 4, page(id), false},
                                 std::nullopt, std::nullopt));
  }
  // Returns nothing when the path has no register. It checks with EXPECT because ASSERT cannot be
  // used in a function that returns a value; a failed read or decode is therefore reported and
  // also comes back as empty.
  std::optional<db::PageRegister> reg(const std::string& path) {
    auto blob = db->load_page_register_blob(
        "v1", "SELECT blob FROM sync_page_registers WHERE path = ?1", path);
    EXPECT_TRUE(blob);
    if (!blob || !*blob) return std::nullopt;
    auto r = wire::codec::decode_register(**blob);
    EXPECT_TRUE(r);
    return r ? std::optional<db::PageRegister>(*r) : std::nullopt;
  }
  std::string rows(std::string_view sql) {
    auto conn = db::test::raw(store());
    return db::test::query(conn, sql);
  }
  // Looks into the scheduler's queue under its lock; a vault listed as due has been asked to run a
  // round.
  bool due(std::string_view vault) {
    auto q = sync.scheduler->queue.lock();
    return q->due.contains(vault);
  }
  // For tests that need an open transition: a skipped or refused begin is reported here and comes
  // back as null, so callers assert on the pointer before using it.
  std::unique_ptr<features::lifecycle::Transition> begin() {
    auto t = source.begin("v1", root);
    EXPECT_TRUE(t) << t.error().message();
    EXPECT_TRUE(t && *t);
    return t ? std::move(*t) : nullptr;
  }
};

TEST_F(InAppLifecycle, AVaultWithoutSyncIsSkippedAndOneWithAnIdentityIsOpened) {
  // No sync store managed at all.
  {
    // An app with no managed states has no SyncDb to look up; that counts as a skip and not as an
    // error.
    platform::shell::App bare{{"nolvi", "0.65.0"}};
    auto opened = record_in_app_transition(bare, "v1", root);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::holds_alternative<Skip>(*opened));
  }
  // No store file, then a store without an identity: skipped, nothing made.
  auto none = record_in_app_transition(sync.app, "v1", root);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(std::holds_alternative<Skip>(*none));
  // Asking must not create the store as a side effect, or every unsynced vault would gain a
  // sync.db on its first rename.
  EXPECT_FALSE(fs::exists(store()));
  // Called for its side effect: it opens the vault's store and so creates the file, still without
  // an identity.
  ASSERT_TRUE(db->is_enabled("v1"));
  auto empty = record_in_app_transition(sync.app, "v1", root);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::holds_alternative<Skip>(*empty));
  // The same answer through the source: a successful result holding a null transition stands for
  // Skip, and the caller goes on without sync steps.
  auto skipped = source.begin("v1", root);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);

  identity();
  auto state = sync.app.states().try_get<drive::state::SyncState>();
  // Set before opening, because the context copies the phase as a number and vault_state is
  // compared with it below.
  ASSERT_TRUE(state->set_phase("v1", drive::state::VaultPhase::Live));
  auto opened = record_in_app_transition(sync.app, "v1", root);
  ASSERT_TRUE(opened) << opened.error().message();
  const auto* context = std::get_if<LifecycleContext>(&*opened);
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(context->actor_present);
  EXPECT_EQ(context->actor, *sync.store->device_actor_id());
  EXPECT_EQ(context->vault_id, "v1");
  EXPECT_EQ(context->root, root);
  // Both progress flags start false; nothing has been stated or written by opening alone.
  EXPECT_FALSE(context->intents_folded);
  EXPECT_FALSE(context->register_changed);
  EXPECT_EQ(context->vault_state, static_cast<std::uint8_t>(drive::state::VaultPhase::Live));
}

// Fills the file with 4096 bytes that are the same on each run: the first three are 7, 138 and 18
// (269 % 251). The directory is created first because callers have just removed it.
void random_bytes(const fs::path& store) {
  fs::create_directories(store.parent_path());
  std::ofstream out(store, std::ios::binary);
  for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 131 + 7) % 251));
}

TEST_F(InAppLifecycle, AnUnreadableStoreRefusesTheOperationWithAWarning) {
  struct Case {
    const char* what;
    const char* sql;  // null: the file is random bytes
    Kind kind;
  };
  const Case cases[] = {
      {"random bytes", nullptr, Kind::MoveSyncDataCorrupt},
      {"written by a newer build",
       "INSERT INTO refinery_schema_history (version, name, applied_on, checksum) "
       "VALUES (8, 'later', '2030-01-01T00:00:00Z', '1')",
       Kind::MoveSyncDataIncompatible},
      {"a diverged ledger",
       "UPDATE refinery_schema_history SET checksum = '12345' WHERE version = 2",
       Kind::MoveSyncDataIncompatible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case without a store, so damage from the case before cannot decide this one.
    fs::remove_all(data / "v2");
    if (c.sql == nullptr) {
      random_bytes(store("v2"));
    } else {
      identity("v2");
      // The store is closed before its ledger is edited, so that begin() has to open it again and
      // meets the changed rows.
      ASSERT_TRUE(db->close_vault("v2"));
      auto conn = db::test::raw(store("v2"));
      ASSERT_TRUE(conn.exec(c.sql));
    }
    // Capturing starts after the setup, so the single expected warning can only come from begin().
    log::CaptureLog capture;
    auto refused = source.begin("v2", root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.kind) << refused.error().debug();
    auto warned = capture.with_message(kUnreadableStore);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].target, "nolvi_client_lib::features::sync::lifecycle");
    EXPECT_EQ(warned[0].field("vault_id"), "v2");
    EXPECT_TRUE(warned[0].field("error"));
  }
  // Random bytes cannot say whether they name an identity; the account
  // store says whether the vault synced here. Once the vault's store is
  // opened (as activation does) those of a vault that never synced are set
  // aside and the vault goes on; any other stays as it is and refuses.
  struct Record {
    const char* what;
    const char* sql;  // null: nothing recorded for the vault
  };
  const Record records[] = {
      {"nothing recorded", nullptr},
      {"a root row",
       "INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, "
       "epoch) VALUES ('v2', zeroblob(16), x'00', zeroblob(16), 'derived', 0)"},
      {"an open transition",
       "INSERT INTO pending_transition (local_vault_id, kind, payload) VALUES ('v2', 'enable', "
       "x'00')"},
  };
  for (const Record& r : records) {
    SCOPED_TRACE(r.what);
    // The previous round may have left the store open; it is closed before its directory is
    // deleted and rewritten.
    ASSERT_TRUE(db->close_vault("v2"));
    fs::remove_all(data / "v2");
    random_bytes(store("v2"));
    {
      auto conn = sync.store->lock();
      ASSERT_TRUE(conn);
      // Both tables are emptied first, so each round sees its own record or none at all.
      ASSERT_TRUE((*conn)->exec("DELETE FROM vault_roots; DELETE FROM pending_transition"));
      if (r.sql != nullptr) {
        ASSERT_TRUE((*conn)->exec(r.sql));
      }
    }
    // This read opens the store and is where the decision falls. The files are counted before
    // begin() runs, so a store set aside is this call's doing.
    auto opened = db->vault_id("v2");
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(data / "v2")) {
      // Adds one for each name with that prefix, as the comparison converts to 0 or 1.
      aside += entry.path().filename().string().starts_with("sync.db.corrupt-");
    }
    if (r.sql != nullptr) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(aside, 0u);
      auto refused = source.begin("v2", root);
      ASSERT_FALSE(refused);
      // The failed open left the random bytes in place, so begin() meets them again and refuses as
      // in the first table.
      EXPECT_EQ(refused.error().kind(), Kind::MoveSyncDataCorrupt) << refused.error().debug();
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_FALSE(opened->has_value());
    auto skipped = source.begin("v2", root);
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_FALSE(*skipped);
    EXPECT_EQ(aside, 1u);
  }

  // Anything else that fails the read is neither of the two.
  EXPECT_EQ(refusal_for_unreadable_store(CommandError::io(IoError::from_errno(EACCES))).kind(),
            Kind::MoveSyncDataUnreadable);
}

TEST_F(InAppLifecycle, ARenameStatesItsIntentMovesTheRegisterAndAsksForARound) {
  identity();
  live("a.md", 1);
  auto t = begin();
  ASSERT_TRUE(t);
  const TransitionEntry pair[] = {{"a.md", std::string("b.md")}};
  auto prior = t->fold_intents(pair);
  ASSERT_TRUE(prior) << prior.error().message();
  // The first part lists the paths whose intents were stated, the second the intents they
  // replaced. Nothing was stated for a.md before, so the second is empty.
  EXPECT_EQ(*prior, (PriorIntents{{"a.md"}, {}}));
  EXPECT_EQ(rows("SELECT path, kind, dest FROM sync_transition_intents"), "a.md|move|b.md\n");

  // Nothing changed yet: no round.
  t->request_round_if_changed();
  EXPECT_FALSE(due("v1"));
  auto changed = t->update_register_for_moves(pair);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  auto moved = reg("b.md");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->page, page(1));
  EXPECT_FALSE(moved->removed);
  // The moved register carries this device's actor id, no longer the 4 that live() wrote.
  EXPECT_EQ(moved->actor, *sync.store->device_actor_id());
  t->request_round_if_changed();
  EXPECT_TRUE(due("v1"));
}

TEST_F(InAppLifecycle, AWithdrawalPutsBackWhatTheFoldReplaced) {
  identity();
  // An earlier deletion of a.md, so that the fold below has something to replace.
  ASSERT_TRUE(db->fold_transition_intents("v1", {db::TransitionIntent::deletion("a.md")}));
  auto t = begin();
  ASSERT_TRUE(t);
  const TransitionEntry entries[] = {{"a.md", std::string("b.md")}, {"c.md", std::nullopt}};
  auto prior = t->fold_intents(entries);
  ASSERT_TRUE(prior);
  // Two paths were stated but just one had an earlier intent: a.md, whose entry has no destination
  // because it was a deletion. c.md is missing from the second part, which is how a withdrawal
  // knows to drop its row and not restore one.
  EXPECT_EQ(*prior, (PriorIntents{{"a.md", "c.md"}, {{"a.md", std::nullopt}}}));
  EXPECT_EQ(rows("SELECT path, kind, dest FROM sync_transition_intents ORDER BY path"),
            "a.md|move|b.md\nc.md|delete|NULL\n");

  // Only c.md's file stayed: its intent goes, a.md's move stands.
  t->withdraw_intents(prior->only([](const std::string& p) { return p == "c.md"; }));
  EXPECT_EQ(rows("SELECT path, kind, dest FROM sync_transition_intents ORDER BY path"),
            "a.md|move|b.md\n");
  // Then a.md's too: the deletion stated before comes back.
  t->withdraw_intents(*prior);
  EXPECT_EQ(rows("SELECT path, kind, dest FROM sync_transition_intents ORDER BY path"),
            "a.md|delete|NULL\n");
}

TEST_F(InAppLifecycle, ADeleteTombstonesTheRegisterAndRetiresTheQuestion) {
  identity();
  live("a.md", 1);
  ASSERT_TRUE(db->record_pending_identity("v1", "a.md", page(1)));
  auto t = begin();
  ASSERT_TRUE(t);
  // An entry without a destination is a delete; with one it is a move.
  const TransitionEntry gone[] = {{"a.md", std::nullopt}};
  ASSERT_TRUE(t->fold_intents(gone));
  {
    log::CaptureLog capture;
    t->retire_identity_question("a.md");
    // A path without a question: nothing to retire, nothing said.
    t->retire_identity_question("none.md");
    EXPECT_TRUE(capture.with_message(kRetireFailed).empty());
  }
  EXPECT_EQ(rows("SELECT count(*) FROM sync_pending_identity"), "0\n");
  auto changed = t->update_register_for_moves(gone);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  ASSERT_TRUE(reg("a.md"));
  // The row stays and is marked removed, where a missing row would say nothing about the deletion.
  EXPECT_TRUE(reg("a.md")->removed);

  // A retirement that fails is only logged, with the path redacted.
  {
    auto conn = db::test::raw(store());
    // Dropping the table makes the next retirement fail. The call returns nothing to check, so the
    // log is the one place the failure shows.
    ASSERT_TRUE(conn.exec("DROP TABLE sync_pending_identity"));
  }
  log::CaptureLog capture;
  t->retire_identity_question("a.md");
  auto warned = capture.with_message(kRetireFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("path"), base::redacted_path("a.md"));
  EXPECT_TRUE(warned[0].field("error"));
}

TEST(InAppLifecycleWithoutAccount, WithoutAnActorIdNoRegisterIsWritten) {
  // This app has an account store but no account, so there is no actor id to sign a register with.
  // Opening the transition and stating intents work without one.
  scheduler::testing::SyncApp bare("version = 1\n", std::nullopt, {.account_store = true});
  auto db = bare.app.states().try_get<db::SyncDb>();
  ASSERT_TRUE(db->store_vault_id("v1", scheduler::testing::id_of(3)));
  ASSERT_TRUE(db->write_registry_entry("v1",
                                       db::RegisterChange{"a.md", {100, 0}, 100, 4, page(1), false},
                                       std::nullopt, std::nullopt));
  TransitionSource source(bare.app, [] { return kNow; });
  auto t = source.begin("v1", bare.dir.path() / "vault");
  ASSERT_TRUE(t && *t);
  const TransitionEntry pair[] = {{"a.md", std::string("b.md")}};
  // The intent is stated all the same; the register is not touched.
  ASSERT_TRUE((*t)->fold_intents(pair));
  auto changed = (*t)->update_register_for_moves(pair);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), Kind::Sync);
  auto moved = db->load_page_register_blob(
      "v1", "SELECT blob FROM sync_page_registers WHERE path = ?1", "b.md");
  // The read itself must succeed; the empty inner value then shows that no register was written at
  // the new path.
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
}

}  // namespace
}  // namespace nolvi::features::sync::lifecycle

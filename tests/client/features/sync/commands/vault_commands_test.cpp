// The vault commands in process: the identity rulings written into the
// vault's sync store and the round asked for after them, and the ids the
// front end sends, over an application with every sync state.

#include <gtest/gtest.h>

#include "client/features/sync/commands/commands.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::commands {
namespace {

using platform::shell::Json;
using scheduler::testing::SyncApp;

// An application with the single vault v1, whose folder does not exist, plus helpers that read the
// stored rulings and the scheduler's queue directly.
struct Rulings {
  SyncApp s{
      "version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"Notes\"\npath = \"/nonexistent/notes\"\n"};
  // Initialised from `s`, so it has to be declared after it.
  std::shared_ptr<db::SyncDb> db = s.app.states().try_get<db::SyncDb>();

  // An open identity question at each path.
  void questions(std::initializer_list<std::string_view> paths) {
    // Counting up from 1 gives each path a different page: a.md gets page(1), b.md page(2).
    std::uint8_t n = 1;
    for (auto path : paths)
      ASSERT_TRUE(db->record_pending_identity("v1", path, db::test::page(n++)));
  }
  // One line per question, as path|ruling, sorted by path so the text can be compared whole. A
  // question still open shows as NULL.
  std::string ruled() {
    return db::test::query(*db, "v1",
                           "SELECT path, ruled FROM sync_pending_identity ORDER BY path");
  }
  bool round_asked() {
    auto q = s.scheduler->queue.lock();
    return q->requested.contains("v1");
  }
  // Clears what earlier commands queued, so that the next round_asked speaks only for the command
  // run after it.
  void forget_round() {
    auto q = s.scheduler->queue.lock();
    q->requested.clear();
    q->due.clear();
  }
  platform::shell::testing::FakeSink::Reply run(std::string_view name, Json args) {
    return s.run_command(vault_commands(), name, std::move(args));
  }
};

// The first ruling stands. A second, different one is refused, leaves the stored value alone and
// asks for no round.
TEST(IdentityRulings, ARulingIsStoredOnceAndARoundActsOnIt) {
  Rulings r;
  r.questions({"a.md"});
  auto first = r.run("sync_identity_same_document", {{"vaultId", "v1"}, {"path", "a.md"}});
  EXPECT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value, nullptr);
  EXPECT_EQ(r.ruled(), "a.md|same\n");
  EXPECT_TRUE(r.round_asked());

  r.forget_round();
  auto again = r.run("sync_identity_new_document", {{"vaultId", "v1"}, {"path", "a.md"}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value["message"], "sync error: this note no longer needs a decision");
  EXPECT_EQ(r.ruled(), "a.md|same\n");
  EXPECT_FALSE(r.round_asked());
}

// In the first case the list has three entries but the count is 2: a.md is ruled by its first
// mention and its second finds no open question. An empty list rules nothing yet still asks for a
// round, while an unknown ruling is refused before any row changes.
TEST(IdentityRulings, RulingAllCountsWhatItRuledAndAlwaysAsksForARound) {
  const struct {
    const char* what;
    Json paths;
    Json ruling;
    bool ok;
    Json reply;  // the count, or the refusal's message
    const char* ruled;
    bool round;
  } cases[] = {
      {"a path twice",
       {"a.md", "a.md", "b.md"},
       "delete",
       true,
       2,
       "a.md|delete\nb.md|delete\nc.md|NULL\n",
       true},
      {"no paths", Json::array(), "new", true, 0, "a.md|NULL\nb.md|NULL\nc.md|NULL\n", true},
      {"an unknown ruling",
       {"a.md"},
       "maybe",
       false,
       "invalid args `ruling` for command `sync_identity_rule_all`: unknown variant `maybe`, "
       "expected one of `same`, `new`, `delete`",
       "a.md|NULL\nb.md|NULL\nc.md|NULL\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new application for each case, so rulings and requested rounds don't carry over.
    Rulings r;
    r.questions({"a.md", "b.md", "c.md"});
    auto reply = r.run("sync_identity_rule_all",
                       {{"vaultId", "v1"}, {"paths", c.paths}, {"ruling", c.ruling}});
    EXPECT_EQ(reply.ok, c.ok) << reply.value.dump();
    // An argument refusal is its text alone.
    EXPECT_EQ(reply.value.is_object() ? reply.value["message"] : reply.value, c.reply);
    EXPECT_EQ(r.ruled(), c.ruled);
    EXPECT_EQ(r.round_asked(), c.round);
  }
}

// The failing path sits in the middle, so the ruling on c.md shows that the command goes on after
// an error. The reply reports the number of failures, here 1, and the round is still needed for
// the two that were stored.
TEST(IdentityRulings, OnePathThatFailsLeavesTheOthersRuledAndTheRoundAskedFor) {
  Rulings r;
  r.questions({"a.md", "b.md", "c.md"});
  // SQLite shows a TEMP trigger only to the connection that created it, so it has to be made on
  // the one the command writes through.
  ASSERT_TRUE(
      db::test::exec(*r.db,
                     "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON main.sync_pending_identity "
                     "WHEN NEW.path = 'b.md' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto reply = r.run("sync_identity_rule_all",
                     {{"vaultId", "v1"}, {"paths", {"a.md", "b.md", "c.md"}}, {"ruling", "same"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["message"],
            "sync error: 1 of these notes couldn't be updated. Try them again");
  EXPECT_EQ(r.ruled(), "a.md|same\nb.md|NULL\nc.md|same\n");
  EXPECT_TRUE(r.round_asked());
}

// As folder names, \"..\" would climb out of the data root, \"a/b\" would nest and an empty id
// would mean the root itself. Each is refused with the same message as a plain unknown id, echoed
// as sent, and nothing is queued.
TEST(SyncVaultCommands, IdsThatNameNoStoreFolderAreUnknownVaults) {
  for (const char* id : {"..", "a/b", "", "inbox", "nope"}) {
    SCOPED_TRACE(id);
    for (const char* command :
         {"sync_enable_vault", "sync_rebuild_vault", "sync_reestablish_vault"}) {
      SCOPED_TRACE(command);
      Rulings r;
      auto reply = r.run(command, {{"vaultId", id}});
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.value["message"], std::string("vault error: unknown vault: ") + id);
      EXPECT_TRUE(r.s.queued_kinds().empty());
      EXPECT_FALSE(r.round_asked());
    }
    Rulings r;
    auto reply = r.run("sync_identity_delete_file", {{"vaultId", id}, {"path", "a.md"}});
    EXPECT_EQ(reply.value["message"], std::string("vault error: unknown vault: ") + id);
  }
}

// Dismissing succeeds with a null reply whether or not there is anything to dismiss, so a notice
// that has already gone causes no error in the front end.
TEST(SyncVaultCommands, DismissingANoticeThatIsNotThereIsNoError) {
  Rulings r;
  auto reply = r.run("sync_dismiss_notice", {{"vaultId", "v1"}, {"path", "gone.md"}});
  EXPECT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, nullptr);
}

}  // namespace
}  // namespace nolvi::features::sync::commands

// Transition intents: folds that remember what they replace, withdrawals
// that put it back, the in-transition question and discharges.

#include <functional>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

// Folds transition intents into a real store, then withdraws or discharges them, and compares the
// whole intents table as text after each step. The case table seeds rows with raw SQL, folds,
// checks the priors handed back, and passes the fold's result to a per-case follow-up; this query
// reads the table before and after that follow-up. It orders by path so that rows compare in a
// fixed order, and spells NULL as <null> so that it can't pass for an empty destination. The later
// tests cover path lookup, a fold or withdrawal that a trigger makes fail, and the decoding of
// single rows.
constexpr std::string_view kDump =
    "SELECT path, kind, coalesce(dest, '<null>') FROM sync_transition_intents ORDER BY path";

TransitionIntent mv(std::string a, std::string b) {
  return TransitionIntent::move(std::move(a), std::move(b));
}
TransitionIntent del(std::string a) { return TransitionIntent::deletion(std::move(a)); }

// Gives one "path<-kind:path>dest;" per prior, or "path<-none;" where the fold found no row. A
// prior without a destination prints nothing after the ">", so a stored delete of A becomes
// "A<-delete:A>;".
std::string describe(const std::vector<PriorIntent>& priors) {
  std::string out;
  for (const PriorIntent& p : priors) {
    out += p.path + "<-";
    if (!p.prior) {
      out += "none";
    } else {
      out += std::string(p.prior->kind()) + ":" + p.prior->path + ">" + p.prior->dest.value_or("");
    }
    out += ";";
  }
  return out;
}

// Writes the rows as raw SQL, past the fold, so that a case can store what mv and del don't build,
// such as the kind 'rename' or a move with a NULL destination. Empty input returns early because
// VALUES with nothing after it is a syntax error.
void seed(SyncDb& db, std::string_view rows) {
  if (rows.empty()) return;
  auto r = exec(
      db, "INSERT INTO sync_transition_intents (path, kind, dest) VALUES " + std::string(rows));
  ASSERT_TRUE(r) << r.error().message();
}

struct IntentCase {
  std::string name;
  std::string stored;  // rows before the fold
  std::vector<TransitionIntent> fold;
  std::string priors;
  std::string after_fold;
  // What follows the fold: a withdrawal, or another fold and a discharge.
  std::function<void(SyncDb&, FoldedIntents)> then;
  std::string after;
};

// The withdrawal returns nothing to assert on, so its outcome shows only in the table dump that
// the caller takes next.
void withdraw(SyncDb& db, FoldedIntents folded) {
  db.withdraw_transition_intents("v1", std::move(folded));
}

TEST(SyncTransitionIntents, FoldWithdrawAndDischarge) {
  const std::vector<IntentCase> cases = {
      {"a move over a stored delete, withdrawn: the delete is back",
       "('A', 'delete', NULL)",
       {mv("A", "B")},
       "A<-delete:A>;",
       "A|move|B\n",
       withdraw,
       "A|delete|<null>\n"},
      {"a path named twice keeps one prior, the last intent stands",
       "('A', 'move', 'C')",
       {mv("A", "B"), del("A")},
       "A<-move:A>C;",
       "A|delete|<null>\n",
       withdraw,
       "A|move|C\n"},
      {"a fold over no row, withdrawn: no row",
       "",
       {mv("A", "B"), del("X")},
       "A<-none;X<-none;",
       "A|move|B\nX|delete|<null>\n",
       withdraw,
       ""},
      {"a move with a NULL destination reads as a delete",
       "('A', 'move', NULL)",
       {mv("A", "B")},
       "A<-delete:A>;",
       "A|move|B\n",
       withdraw,
       "A|delete|<null>\n"},
      {"an unknown kind reads as a delete",
       "('A', 'rename', 'Z')",
       {del("A")},
       "A<-delete:A>;",
       "A|delete|<null>\n",
       withdraw,
       "A|delete|<null>\n"},
      {"a withdrawal leaves an intent stated since, and restores no prior over it",
       "('A', 'delete', NULL)",
       {mv("A", "B")},
       "A<-delete:A>;",
       "A|move|B\n",
       [](SyncDb& db, FoldedIntents folded) {
         // The row now says A to C, which is no longer what the first fold wrote. Withdrawing that
         // fold must therefore neither remove the row nor put the old delete back.
         ASSERT_TRUE(db.fold_transition_intents("v1", {mv("A", "C")}));
         db.withdraw_transition_intents("v1", std::move(folded));
       },
       "A|move|C\n"},
      {"a discharge after a replacing move leaves the row",
       "",
       {mv("A", "B")},
       "A<-none;",
       "A|move|B\n",
       [](SyncDb& db, FoldedIntents) {
         ASSERT_TRUE(db.fold_transition_intents("v1", {mv("A", "C")}));
         // Neither discharge matches the standing move to C: this one differs in destination, the
         // next in kind. Both still have to succeed, as no-ops.
         ASSERT_TRUE(db.discharge_transition_intent("v1", mv("A", "B")));
         ASSERT_TRUE(db.discharge_transition_intent("v1", del("A")));
       },
       "A|move|C\n"},
      {"a discharge of the standing intent removes it",
       "('K', 'delete', NULL)",
       {mv("A", "B")},
       "A<-none;",
       "A|move|B\nK|delete|<null>\n",
       [](SyncDb& db, FoldedIntents) {
         ASSERT_TRUE(db.discharge_transition_intent("v1", mv("A", "B")));
         ASSERT_TRUE(db.discharge_transition_intent("v1", del("K")));
       },
       ""},
  };
  for (const IntentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, so rows left by one can't show up in the next dump.
    Fixture f;
    seed(*f.db, c.stored);
    auto folded = f.db->fold_transition_intents("v1", c.fold);
    ASSERT_TRUE(folded) << folded.error().message();
    // The intents come back as given, duplicates included. In the case that names A twice this
    // list has two entries while the priors have one, holding the row from before the fold and not
    // the fold's own first intent.
    EXPECT_EQ(folded->intents, c.fold);
    EXPECT_EQ(describe(folded->priors), c.priors);
    EXPECT_EQ(query(*f.db, "v1", kDump), c.after_fold);
    // The follow-up takes over the fold's result, so the checks on it have to come before this
    // move.
    c.then(*f.db, std::move(*folded));
    EXPECT_EQ(query(*f.db, "v1", kDump), c.after);
  }
}

TEST(SyncTransitionIntents, APathIsInTransitionAsSourceOrDestination) {
  Fixture f;
  ASSERT_TRUE(f.db->fold_transition_intents("v1", {mv("A", "B"), del("D")}));
  // B is stored only as a destination, which proves that both columns are searched. The lowercase
  // "a" has to miss, so the match is case-sensitive.
  for (auto [path, expected] : std::vector<std::pair<std::string, bool>>{
           {"A", true}, {"B", true}, {"D", true}, {"C", false}, {"a", false}}) {
    auto r = f.db->path_in_transition("v1", path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, expected) << path;
  }
}

TEST(SyncTransitionIntents, AFailingSecondInsertLeavesNoRow) {
  Fixture f;
  // The trigger lets 'good' in and refuses 'bad'. RAISE(ABORT) backs out just the failing
  // statement, so a row inserted by an earlier statement would stay unless the whole fold is
  // rolled back.
  ASSERT_TRUE(exec(*f.db,
                   "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.sync_transition_intents "
                   "WHEN NEW.path = 'bad' BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  auto r = f.db->fold_transition_intents("v1", {del("good"), mv("bad", "x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: injected");
  EXPECT_EQ(query(*f.db, "v1", kDump), "");
}

TEST(SyncTransitionIntents, AFailedWithdrawalIsLoggedAndLeavesTheIntents) {
  Fixture f;
  auto folded = f.db->fold_transition_intents("v1", {mv("A", "B")});
  ASSERT_TRUE(folded);
  ASSERT_TRUE(exec(*f.db,
                   "CREATE TEMP TRIGGER refuse BEFORE DELETE ON main.sync_transition_intents "
                   "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  // Capturing starts after the fold, so that only what the withdrawal logs is counted.
  log::CaptureLog capture;
  // No error reaches the caller here; the single warning is how the failure shows. The refused
  // delete leaves the row as the fold wrote it.
  f.db->withdraw_transition_intents("v1", std::move(*folded));
  auto warned = capture.with_message(kWithdrawFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("error"), "io error: injected");
  EXPECT_EQ(query(*f.db, "v1", kDump), "A|move|B\n");
}

TEST(SyncTransitionIntents, DecodingAStoredRow) {
  struct Row {
    std::string_view kind;
    std::optional<std::string> dest;
    TransitionIntent expected;
  };
  // Only the exact kind "move" with a destination decodes to a move. Other rows fall back to a
  // deletion of the path, and a destination stored beside them is dropped, as with "delete" and
  // "B".
  for (const Row& row : std::vector<Row>{{"move", "B", mv("A", "B")},
                                         {"move", std::nullopt, del("A")},
                                         {"delete", "B", del("A")},
                                         {"Move", "B", del("A")},
                                         {"", std::nullopt, del("A")}}) {
    EXPECT_EQ(intents::decode_stored_intent("A", row.kind, row.dest), row.expected) << row.kind;
  }
}

}  // namespace
}  // namespace nolvi::features::sync::db

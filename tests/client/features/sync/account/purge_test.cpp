// The account purge of account.db over two accounts' rows, its all or
// nothing rule and the disk-full latch; and the stored KDF version.

#include <gtest/gtest.h>

#include "client/features/sync/account/account.hpp"
#include "tests/client/support/sql_rows.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::account {
namespace {

using kernel::exhaustion::ExhaustionState;

// The SQL literals in fill() spell this address out again, so both have to change together or the
// purge would find no rows of this account.
constexpr std::string_view kMine = "me@example.org";

// Members are built in declaration order: the store needs the directory and the exhaustion state
// before it. Every store opened here shares that one state, so a test can raise or lower the
// disk-full latch and see what the purge does to it.
struct AccountPurge : ::testing::Test {
  test::TempDir dir;
  ExhaustionState exhaustion;
  std::shared_ptr<Store> store = open_or_degrade(dir.path() / "data", exhaustion);

  // Yields one line per row, columns split by "|" and NULL spelled out, as the expectations show.
  // The connection guard ends with the call, so it is not held while a test calls the purge.
  // EXPECT is used because ASSERT needs a function returning void.
  std::string rows(std::string_view sql) {
    auto conn = store->lock();
    EXPECT_TRUE(conn);
    return conn ? test::sql_rows(**conn, sql) : "";
  }
  // A failed ASSERT leaves this helper but not the calling test, which runs on with whatever rows
  // it has.
  void run(std::string_view sql) {
    auto conn = store->lock();
    ASSERT_TRUE(conn);
    auto r = (*conn)->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // Rows of this account, of another and unclaimed, in every table the
  // purge touches.
  void fill(std::string_view kit_email = kMine) {
    // The row mixes both kinds of column: those the purge must leave, such as the device id, label
    // and session, and those it must set to NULL, such as the KDF version and the open change from
    // 1 to 2.
    run("INSERT INTO account (id, device_actor_id, refresh_token, device_label, email, "
        "kdf_version, bound_origin, session_origin, change_from_kdf, change_to_kdf, "
        "account_instance, key_refused) VALUES (0, 77, 'tok', 'laptop', 'me@example.org', 1, "
        "'https://a:443', 'https://a:443', 1, 2, x'01', 'master-password')");
    run("INSERT INTO recovery_kit (id, email, wrapped_seed) VALUES (0, '" + std::string(kit_email) +
        "', x'01')");
    // The third root has no email. The purge takes it along with the account's own, so of the
    // three only 'theirs' may remain.
    run("INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, "
        "epoch, email) VALUES ('mine', x'01', x'01', x'01', 'derived', 1, 'me@example.org'), "
        "('theirs', x'02', x'02', x'02', 'derived', 1, 'you@example.org'), "
        "('unclaimed', x'03', x'03', x'03', 'derived', 1, NULL)");
    // The two lineage tables take the same rows and differ in the name of their third column,
    // which is picked here.
    for (std::string_view table : {"root_lineage", "refused_lineage"}) {
      const std::string third = table == "root_lineage" ? "chain" : "artifact";
      run("INSERT INTO " + std::string(table) + " (email, root, " + third +
          ") VALUES ('me@example.org', x'01', x'01'), ('you@example.org', x'02', x'02')");
    }
    // These rows name a vault but carry no email, so nothing in them tells the accounts apart; the
    // purge is expected to empty both pending tables, 'theirs' included.
    run("INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, key_epoch) VALUES "
        "('mine', x'01', x'01', 1), ('theirs', x'02', x'02', 1)");
    run("INSERT INTO pending_transition (local_vault_id, kind, payload) VALUES "
        "('mine', 'rejoin', x'01'), ('theirs', 'rejoin', x'02')");
    run("INSERT INTO account_key_epoch (id, key_epoch) VALUES (0, 4)");
  }

  // The account row is read whole, the other tables by one column. Sorting keeps the text
  // independent of row order, and the slash after each query keeps an emptied table from blending
  // into the next.
  std::string snapshot() {
    std::string out;
    for (std::string_view sql : {"SELECT * FROM account", "SELECT email FROM recovery_kit",
                                 "SELECT local_vault_id FROM vault_roots ORDER BY 1",
                                 "SELECT email FROM root_lineage ORDER BY 1",
                                 "SELECT email FROM refused_lineage ORDER BY 1",
                                 "SELECT local_vault_id FROM pending_rewrap ORDER BY 1",
                                 "SELECT local_vault_id FROM pending_transition ORDER BY 1",
                                 "SELECT key_epoch FROM account_key_epoch"}) {
      out += rows(sql) + "/";
    }
    return out;
  }
};

TEST_F(AccountPurge, OnlyTheAccountsRowsGoAndTheDeviceStays) {
  fill();
  // The latch is raised first, since otherwise the check at the end would hold even if the purge
  // never cleared it.
  exhaustion.set_disk_full(std::nullopt, true);
  ASSERT_TRUE(wipe_account(*store, kMine));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM recovery_kit"), "0\n");
  EXPECT_EQ(rows("SELECT local_vault_id FROM vault_roots"), "theirs\n");
  EXPECT_EQ(rows("SELECT email FROM root_lineage"), "you@example.org\n");
  EXPECT_EQ(rows("SELECT email FROM refused_lineage"), "you@example.org\n");
  for (std::string_view table : {"pending_rewrap", "pending_transition", "account_key_epoch"}) {
    EXPECT_EQ(rows("SELECT COUNT(*) FROM " + std::string(table)), "0\n") << table;
  }
  // The purge is not a sign-out: email, session origin, token and recorded refusal outlive it.
  EXPECT_EQ(rows("SELECT device_actor_id, device_label, email, session_origin, refresh_token, "
                 "key_refused FROM account"),
            "77|laptop|me@example.org|https://a:443|tok|master-password\n");
  EXPECT_EQ(rows("SELECT kdf_version, bound_origin, change_from_kdf, change_to_kdf, "
                 "account_instance FROM account"),
            "NULL|NULL|NULL|NULL|NULL\n");
  // A purge that changed rows clears the latch.
  EXPECT_FALSE(exhaustion.is_data_root_full());
}

TEST_F(AccountPurge, AnotherAccountsKitStays) {
  // The other rows still belong to kMine, so the purge has real work to do while the kit's email
  // alone decides that the kit stays.
  fill("you@example.org");
  ASSERT_TRUE(wipe_account(*store, kMine));
  EXPECT_EQ(rows("SELECT email FROM recovery_kit"), "you@example.org\n");
}

// The purge has already deleted from other tables when the trigger stops it, so an unchanged
// snapshot shows that those earlier deletes were rolled back too.
TEST_F(AccountPurge, AFailureAtTheSixthStatementLeavesEverythingAsItWas) {
  struct Case {
    std::string name;
    std::string trigger;  // fires on the sixth statement's delete
    bool disk_full;
  };
  const std::vector<Case> cases = {
      {"a refusal", "SELECT RAISE(ABORT, 'refused')", false},
      // The store may not grow: the trigger's insert needs new pages.
      {"a full disk", "INSERT INTO filler VALUES (zeroblob(200000))", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a database in its own folder, so the trigger, the filler table and the page
    // limit of the case before do not reach it.
    store = open_or_degrade(dir.path() / c.name, exhaustion);
    fill();
    run("CREATE TABLE filler (x BLOB)");
    // SQLite triggers run per row, so this one fires only because fill() left rows in
    // pending_transition.
    run("CREATE TRIGGER stop BEFORE DELETE ON pending_transition BEGIN " + c.trigger + "; END");
    const std::string pages = rows("PRAGMA page_count");
    // The limit is set to the present size, cutting the newline off the count ("12\n" becomes
    // "12"). It comes after the table and trigger, which may need pages themselves. SQLite keeps
    // it on the connection, not in the file, so it has to go through the store that is then
    // purged.
    run("PRAGMA max_page_count = " + pages.substr(0, pages.size() - 1));
    // Lowered before the purge, so that a raised latch afterwards can only come from this failure:
    // the full disk raises it, the refusal does not.
    exhaustion.set_disk_full(std::nullopt, false);
    const std::string before = snapshot();
    auto r = wipe_account(*store, kMine);
    ASSERT_FALSE(r);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(exhaustion.is_data_root_full(), c.disk_full) << r.error().message();
  }
}

// On an empty database the purge succeeds without changing a row. That says nothing about room on
// the disk, so the latch has to stay up.
TEST_F(AccountPurge, APurgeThatChangesNothingReportsNothing) {
  exhaustion.set_disk_full(std::nullopt, true);
  ASSERT_TRUE(wipe_account(*store, kMine));
  EXPECT_TRUE(exhaustion.is_data_root_full());
  // With the account row the update counts its row: the latch clears.
  ASSERT_TRUE(store->device_actor_id());
  // The call above created the account row. SQLite counts a row the update matches even if its
  // values stay the same, so this purge does report a change.
  ASSERT_TRUE(wipe_account(*store, kMine));
  EXPECT_FALSE(exhaustion.is_data_root_full());

  Store degraded(std::nullopt, ExhaustionState());
  EXPECT_EQ(wipe_account(degraded, kMine).error().message(),
            "io error: account DB unavailable this session (degraded launch)");
}

// ---- The stored KDF version ----

TEST_F(AccountPurge, TheStoredKdfVersionAndTheOneToUse) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // SQL literal; none: no account row
    // Empty both for a missing row and for a stored NULL; the reader does not tell them apart.
    std::optional<std::uint8_t> read;
    std::string error;  // part of the error text, when the read fails
  };
  // The value must fit eight unsigned bits: 7 passes although unknown, while 300 and -1 are errors
  // instead of being cut down (300 would wrap to 44). A text is refused by its type.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, std::nullopt, ""},
      {"NULL", "NULL", std::nullopt, ""},
      {"1", "1", 1, ""},
      {"a version this build does not know", "7", 7, ""},
      {"300", "300", std::nullopt, "Integral value out of range at index 0: 300"},
      {"-1", "-1", std::nullopt, "Integral value out of range at index 0: -1"},
      {"a text", "'one'", std::nullopt, "Invalid column type Text at index: 0, name: kdf_version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the row of the case before, which frees id 0 for the insert and leaves the table
    // empty for "no row".
    run("DELETE FROM account");
    if (c.stored) {
      run("INSERT INTO account (id, device_actor_id, kdf_version) VALUES (0, 1, " + *c.stored +
          ")");
    }
    auto got = kdf_version(*store);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.read);
  }
  // Reading and choosing are separate steps: a stored 7 is read back as 7, yet absent, 0 and 7 all
  // lead to version 1 here.
  EXPECT_EQ(kdf::effective_version(std::nullopt), 1);
  EXPECT_EQ(kdf::effective_version(1), 1);
  EXPECT_EQ(kdf::effective_version(7), 1);
  EXPECT_EQ(kdf::effective_version(0), 1);
}

TEST_F(AccountPurge, AColumnPastTheRowIsNamed) {
  auto conn = store->lock();
  ASSERT_TRUE(conn);
  auto st = (*conn)->prepare("SELECT 5");
  // A column has a value only once step() has reached a row, so the step comes before both reads.
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(read_optional_version(*st, 0).value(), std::optional<std::uint8_t>(5));
  // The row has index 0 alone. Reading index 1 must fail and not come back empty, or a wrong index
  // would pass for "no version stored".
  auto past = read_optional_version(*st, 1);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().message().find("Invalid column index: 1"), std::string::npos);
}

}  // namespace
}  // namespace nolvi::features::sync::account

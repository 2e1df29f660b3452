// A vault's root rows in a real account.db and their cached copy in the
// vault's real sync.db: claiming rows, pruning refused lineages, and which
// copy stands when the two disagree.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "tests/client/support/sql_rows.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::keys::held {
namespace {

using kernel::account::StoredVaultRoot;
using Blob = std::vector<std::uint8_t>;

constexpr std::string_view kMe = "me@example.org";

Id16 id_of(std::uint8_t n) {
  Id16 id;
  id.fill(n);
  return id;
}

// Digits are uppercase because the results are compared with the text of SQLite's hex(), which is
// uppercase. The x'..' literals built from it would accept either case.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High nibble first: 0x1B gives 1 from b >> 4 and 11 from b & 15, so "1B".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The root byte is repeated at the end of both wraps, so a value copied from the wrong row shows
// up in a comparison. row_of(0x33, 0x44) has wrapped_root 010233 and kit_wrap 0933.
StoredVaultRoot row_of(std::uint8_t root, std::uint8_t generation, std::int64_t epoch = 3) {
  StoredVaultRoot row;
  row.root = id_of(root);
  row.wrapped_root = {1, 2, root};
  row.generation = id_of(generation);
  row.epoch = epoch;
  row.kit_wrap = Blob{9, root};
  row.kit_rotation = 2;
  return row;
}

// dir_ is declared first and so destroyed last, after the fixture has let go of both stores opened
// beneath it. exhaustion_ is handed to both stores and kept here, so a test can set the disk-full
// mark and see whether a store call clears it.
class HeldRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = account::open_or_degrade(dir_.path() / "data", exhaustion_);
    ASSERT_FALSE(store_->degraded());
    ASSERT_TRUE(store_->device_actor_id());
    // An UPDATE that matches no row still succeeds, so the account row with id 0 must exist by
    // now. Without the email, no row could be claimed for kMe.
    run("UPDATE account SET email = '" + std::string(kMe) + "' WHERE id = 0");
    sync_ = std::make_unique<db::SyncDb>(dir_.path() / "data", exhaustion_, false);
  }

  // Columns are joined with '|' and each row ends in a newline. A NULL column prints as NULL, but
  // hex() of NULL prints as nothing, which is why some expected texts hold "||".
  std::string rows(std::string_view sql) {
    auto conn = store_->lock();
    EXPECT_TRUE(conn);
    return conn ? ::nolvi::test::sql_rows(**conn, sql) : "";
  }
  // ASSERT leaves only this helper, not the test that called it. After a failed statement the test
  // is marked failed but runs on.
  void run(std::string_view sql) {
    auto conn = store_->lock();
    ASSERT_TRUE(conn);
    auto r = (*conn)->exec(sql);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Inserts straight into the table, past set_vault_root, so a test can set up a row with any
  // owner. email_sql is pasted in as SQL: pass NULL for an unclaimed row, or an address with its
  // own single quotes. Generation 0x60, epoch 1 and the missing kit differ from what row_of gives,
  // so an overwrite is visible.
  void put_row(std::string_view vault, std::uint8_t root, std::string_view email_sql) {
    run("INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, "
        "epoch, kit_wrap, kit_rotation, email) VALUES ('" +
        std::string(vault) + "', x'" + hex(id_of(root)) + "', x'01', x'" + hex(id_of(0x60)) +
        "', 'derived', 1, NULL, NULL, " + std::string(email_sql) + ")");
  }
  // The artifact goes in as raw bytes, without encoding or checks, so a test can also store one
  // that does not decode.
  void refuse(std::uint8_t root, const Blob& artifact, std::string_view email = kMe) {
    run("INSERT INTO refused_lineage (email, root, artifact) VALUES ('" + std::string(email) +
        "', x'" + hex(id_of(root)) + "', x'" + hex(artifact) + "')");
  }
  // Filters by root but not by account, so a prune that reached into another account's refusals
  // would show up here.
  std::string refused(std::uint8_t root) {
    return rows("SELECT email, hex(artifact) FROM refused_lineage WHERE root = x'" +
                hex(id_of(root)) + "' ORDER BY email, artifact");
  }
  // This is a running count for the connection, so only the difference between two readings means
  // anything. Equal readings say that no row was changed in between. A failed read gives -1, which
  // no real count can be.
  std::int64_t sync_changes(std::string_view vault) {
    auto n = sync_->with_conn(
        vault, [](sqlstore::Connection& c) -> Result<std::int64_t> { return c.total_changes(); });
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  // The cache is given no generation and no kit rotation; those two fields of row are dropped
  // here. That is why tests expect the generation to come from the caller and the rotation to be
  // absent whenever the cached copy stands.
  void cache(std::string_view vault, const StoredVaultRoot& row) {
    std::optional<std::span<const std::uint8_t>> kit;
    // The span only views row.kit_wrap. It stays valid because row outlives the store call below.
    if (row.kit_wrap) kit = *row.kit_wrap;
    ASSERT_TRUE(sync_->store_identity_root(vault, row.root, row.wrapped_root, kit, row.epoch));
  }

  ::nolvi::test::TempDir dir_;
  kernel::exhaustion::ExhaustionState exhaustion_;
  std::shared_ptr<account::Store> store_;
  std::unique_ptr<db::SyncDb> sync_;
};

TEST_F(HeldRoots, AWriteClaimsAnUnclaimedRowAndRefusesAnotherAccountsRow) {
  put_row("free", 0x11, "NULL");
  put_row("theirs", 0x22, "'other@example.org'");
  // Sets the mark by hand so that it shows which calls count as a write: the refused one must
  // leave it, the successful one must clear it.
  exhaustion_.set_disk_full(std::nullopt, true);

  auto refused = store_->set_vault_root("theirs", row_of(0x33, 0x44));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "sync error: this vault is synced by another account on this device. Sign in as that "
            "account to sync it (theirs)");
  // The refusal is no write outcome: the latch keeps its mark.
  EXPECT_TRUE(exhaustion_.is_data_root_full());

  ASSERT_TRUE(store_->set_vault_root("free", row_of(0x33, 0x44, 5)));
  EXPECT_FALSE(exhaustion_.is_data_root_full());
  // Row "free" has every column replaced and gains the signed-in email. Row "theirs" still has its
  // root 0x22, epoch 1 and owner, so the refusal changed nothing.
  EXPECT_EQ(rows("SELECT local_vault_id, hex(root), hex(wrapped_root), hex(generation), "
                 "key_source, epoch, hex(kit_wrap), kit_rotation, email FROM vault_roots "
                 "ORDER BY local_vault_id"),
            "free|" + hex(id_of(0x33)) + "|010233|" + hex(id_of(0x44)) +
                "|derived|5|0933|2|me@example.org\n"
                "theirs|" +
                hex(id_of(0x22)) + "|01|" + hex(id_of(0x60)) +
                "|derived|1||NULL|other@example.org\n");
}

TEST_F(HeldRoots, NoKitWrapIsStoredAsNullWithNoRotation) {
  struct Case {
    const char* what;
    std::optional<Blob> kit_wrap;
  } cases[] = {{"empty", Blob{}}, {"absent", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoredVaultRoot row = row_of(0x11, 0x12);
    row.kit_wrap = c.kit_wrap;
    // A rotation means nothing without a kit wrap, so this 4 must be dropped along with it. An
    // empty wrap counts as absent and becomes NULL, not a zero-length blob.
    row.kit_rotation = 4;
    ASSERT_TRUE(store_->set_vault_root("v", row));
    // There is no WHERE clause, so the expected single line also shows that the second case
    // replaced the row of "v" and did not add one.
    EXPECT_EQ(rows("SELECT typeof(kit_wrap), typeof(kit_rotation) FROM vault_roots"),
              "null|null\n");
  }
}

TEST_F(HeldRoots, AWritePrunesOnlyTheLostHandoversItsEpochReached) {
  const Blob at7 = transition::encode_refused_artifact(
      transition::RefusedArtifact::lost_handover(7, id_of(0x70)));
  const Blob other =
      transition::encode_refused_artifact(transition::RefusedArtifact::other_root(id_of(0x71)));
  const Blob truncated = {0x00, 0x07, 0x01};
  // Four refusals of one root, of which just the first may be pruned. The others each fail one
  // condition: not a lost hand-over, not decodable, not the signed-in account's.
  refuse(0x11, at7);
  refuse(0x11, other);
  refuse(0x11, truncated);
  refuse(0x11, at7, "other@example.org");

  // Artifacts sort as bytes: the undecodable one, the lost hand-over, the
  // other root.
  const std::string all = "me@example.org|" + hex(truncated) + "\nme@example.org|" + hex(at7) +
                          "\nme@example.org|" + hex(other) + "\nother@example.org|" + hex(at7) +
                          "\n";
  // Epoch 6 is below the hand-over's 7, so everything stays.
  ASSERT_TRUE(store_->set_vault_root("v", row_of(0x11, 0x12, 6)));
  EXPECT_EQ(refused(0x11), all);

  // The bound is inclusive: a write at epoch 7 removes the hand-over lost at 7.
  ASSERT_TRUE(store_->set_vault_root("v", row_of(0x11, 0x12, 7)));
  EXPECT_EQ(refused(0x11), "me@example.org|" + hex(truncated) + "\nme@example.org|" + hex(other) +
                               "\nother@example.org|" + hex(at7) + "\n");
}

TEST_F(HeldRoots, MovingToAnotherRootClearsTheOldRootsRefusalsUnlessAnotherRowHoldsIt) {
  const Blob artifact =
      transition::encode_refused_artifact(transition::RefusedArtifact::other_root(id_of(0x71)));
  struct Case {
    const char* what;
    bool other_row_holds_a;
    bool kept;
  } cases[] = {{"no other row", false, false}, {"another row holds it", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases run in the same database, so rows left by the first would decide the second.
    run("DELETE FROM vault_roots");
    run("DELETE FROM refused_lineage");
    ASSERT_TRUE(store_->set_vault_root("v", row_of(0xaa, 0x12)));
    // The second holder is unclaimed, and that is enough to keep the refusals of root 0xaa.
    if (c.other_row_holds_a) put_row("w", 0xaa, "NULL");
    // Added after the first write, so only the move to 0xbb below can remove it.
    refuse(0xaa, artifact);

    ASSERT_TRUE(store_->set_vault_root("v", row_of(0xbb, 0x12)));
    EXPECT_EQ(refused(0xaa), c.kept ? "me@example.org|" + hex(artifact) + "\n" : "");
  }
}

TEST_F(HeldRoots, RefusedArtifactsAreListedForTheSignedInAccountOnly) {
  refuse(0x11, {1, 2});
  refuse(0x11, {3}, "other@example.org");
  refuse(0x12, {4});
  // {3} belongs to the other account and {4} to another root, which leaves {1, 2}.
  auto listed = account::refused_lineage_artifacts(*store_, id_of(0x11));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<Blob>{{1, 2}}));
}

TEST_F(HeldRoots, ReplacedRootComparesWholeStoredValues) {
  const StoredVaultRoot row = row_of(0x11, 0x12);
  const Blob same(row.root.begin(), row.root.end());
  // The first 15 of the root's 16 bytes. A comparison over the shorter length would call it equal;
  // it must count as a different root and come back unchanged.
  const Blob shorter(same.begin(), same.end() - 1);
  EXPECT_EQ(account::replaced_root(std::nullopt, row), std::nullopt);
  EXPECT_EQ(account::replaced_root(same, row), std::nullopt);
  EXPECT_EQ(account::replaced_root(shorter, row), shorter);
}

// ---- Which copy stands ----

TEST_F(HeldRoots, ARowOfAnotherGenerationNeedsATransitionToTheExpectedVault) {
  ASSERT_TRUE(store_->set_vault_root("v", row_of(0x11, 0x12)));
  // Root, generation and epoch all differ from the account row, so the assertions below can tell
  // which copy each value came from.
  StoredVaultRoot cached = row_of(0x21, 0x99, 9);
  cache("v", cached);

  // The account row is of generation 0x12 while 0x13 is expected, and no pending transition
  // accounts for the gap.
  auto lone = verify_root_consistency(*sync_, *store_, "v", id_of(0x13));
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().message(),
            "sync error: this vault's sync data is inconsistent. Rebuild sync state");

  // A transition alone is not enough. This one leads to 0x14, not to the expected 0x13.
  ASSERT_TRUE(transition::store_pending_transition(*store_, "v",
                                                   transition::Rejoin{id_of(0x11), id_of(0x14)}));
  EXPECT_FALSE(verify_root_consistency(*sync_, *store_, "v", id_of(0x13)));

  ASSERT_TRUE(transition::store_pending_transition(*store_, "v",
                                                   transition::Rejoin{id_of(0x11), id_of(0x13)}));
  const std::string before = rows("SELECT * FROM vault_roots");
  auto moved = reseed_vault_root(*sync_, *store_, "v", id_of(0x13));
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_TRUE(*moved);
  // Root, epoch and kit wrap come from the cache, but the generation is the expected 0x13, not the
  // 0x99 given to cache(). The account row's rotation 2 is not borrowed for the cached kit.
  EXPECT_EQ((*moved)->source, RootSource::PendingTransition);
  EXPECT_EQ((*moved)->row.root, id_of(0x21));
  EXPECT_EQ((*moved)->row.generation, id_of(0x13));
  EXPECT_EQ((*moved)->row.epoch, 9);
  EXPECT_EQ((*moved)->row.kit_wrap, cached.kit_wrap);
  EXPECT_EQ((*moved)->row.kit_rotation, std::nullopt);
  // While the transition is pending, the account row is left as it was.
  EXPECT_EQ(rows("SELECT * FROM vault_roots"), before);

  // An undecodable transition explains nothing.
  run("UPDATE pending_transition SET payload = x'ff'");
  EXPECT_FALSE(verify_root_consistency(*sync_, *store_, "v", id_of(0x13)));
}

TEST_F(HeldRoots, NoRowTakesTheCachedRootUnclaimedOrNothing) {
  auto none = reseed_vault_root(*sync_, *store_, "v", id_of(0x13));
  // Two layers: the call succeeds, and the optional inside is empty. Having neither copy is not an
  // error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  cache("v", row_of(0x21, 0x99, 9));
  auto seeded = reseed_vault_root(*sync_, *store_, "v", id_of(0x13));
  ASSERT_TRUE(seeded && *seeded);
  EXPECT_EQ((*seeded)->source, RootSource::SyncCache);
  // The cached root is written to the account store under the expected generation. The email stays
  // NULL, so no account owns the row until a later set_vault_root claims it.
  EXPECT_EQ(rows("SELECT hex(root), hex(generation), epoch, hex(kit_wrap), kit_rotation, email "
                 "FROM vault_roots"),
            hex(id_of(0x21)) + "|" + hex(id_of(0x13)) + "|9|0921|NULL|NULL\n");
}

TEST_F(HeldRoots, ACachedRootOverAnotherAccountsRowIsOnlyLogged) {
  put_row("v", 0x22, "'other@example.org'");
  cache("v", row_of(0x21, 0x99, 9));
  const std::string before = rows("SELECT * FROM vault_roots");
  // Capturing starts after the setup, so the count of one event covers the reseed alone.
  log::CaptureLog logs;
  auto held = reseed_vault_root(*sync_, *store_, "v", id_of(0x13));
  // The write to the account store is refused, yet the caller still gets the cached root. The
  // refusal shows only in the log.
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->source, RootSource::SyncCache);
  EXPECT_EQ(rows("SELECT * FROM vault_roots"), before);
  auto logged =
      logs.with_message("could not re-seed the account store's root row from the sync cache");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("local_vault_id"), "v");
  EXPECT_EQ(logged[0].field("error"),
            "sync error: this vault is synced by another account on this device, so Nolvi left "
            "its synced copy alone (v)");
  EXPECT_EQ(logs.events().size(), 1u);
}

TEST_F(HeldRoots, TheCacheFollowsTheAccountRowOnlyWhenTheyDiffer) {
  StoredVaultRoot row = row_of(0x11, 0x12, 4);
  ASSERT_TRUE(store_->set_vault_root("v", row));
  // The cached epoch 9 is higher than the row's 4. The account row must win all the same, because
  // its generation is the expected one; epochs do not decide.
  cache("v", row_of(0x21, 0x99, 9));

  auto first = reseed_vault_root(*sync_, *store_, "v", id_of(0x12));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->source, RootSource::AccountStore);
  EXPECT_EQ((*first)->row, row);
  auto cached = sync_->identity_root("v");
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->root, row.root);
  EXPECT_EQ((*cached)->wrapped_root, row.wrapped_root);
  EXPECT_EQ((*cached)->kit_wrap, row.kit_wrap);
  EXPECT_EQ((*cached)->epoch, 4);

  // Both copies now agree, so a second reseed must not write to sync.db at all. Comparing values
  // could not show a needless rewrite; the change count does.
  const std::int64_t changes = sync_changes("v");
  ASSERT_TRUE(reseed_vault_root(*sync_, *store_, "v", id_of(0x12)));
  EXPECT_EQ(sync_changes("v"), changes);
}

}  // namespace
}  // namespace nolvi::features::sync::keys::held

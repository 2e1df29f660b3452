// The checks a rejoin makes before it commits: the generation a root
// names, the keys prepared for it, and the other vaults of this device
// that may already serve it, on real account and sync stores.

#include <fstream>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/rejoin/rejoin.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/support/config_file.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::rejoin {
namespace {

// Fixed byte patterns stand in for ids, keys and nonces, so every expected value can be written
// down in the tests. The first tests seal hand-over records and root keys and feed them to the
// functions that open them, changing one input at a time. The verdict tests turn a lineage
// judgement into a refusal, then look into a SyncState to see whether the refusal was recorded for
// vault "v1". The last tests use a fixture that puts the account store and the sync stores under
// one data folder and ask whether a vault other than "v1" already serves the successor.
Id id(std::uint8_t n) {
  Id r;
  r.fill(n);
  return r;
}

// Fills the key with consecutive bytes from n, wrapping at 256, so key(0x30) and key(0x31) differ
// in every byte.
Key key(std::uint8_t n) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(n + i);
  return k;
}

// Constant, so the sealed bytes can be compared with it at a known offset.
sync_protocol::Nonce nonce() {
  sync_protocol::Nonce n;
  n.fill(9);
  return n;
}

constexpr std::string_view kContradicts =
    "sync error: what the relay says about this vault's synced copy contradicts what only your "
    "account could have written. Nothing was changed";

// Root 0x11 as the relay records it at `epoch` on `generation`.
relay_client::RootRecord record(std::uint64_t epoch, std::optional<Id> generation,
                                std::optional<Bytes> handover) {
  // The root is fixed at 0x11, the one the hand-overs below are sealed for, so the table rows
  // differ just in epoch, generation and hand-over.
  relay_client::RootRecord r;
  r.root = id(0x11);
  r.epoch = epoch;
  r.generation = generation;
  r.record = std::move(handover);
  return r;
}

TEST(RejoinGeneration, TheHandOverRecordOpensOnlyWhereItWasSealed) {
  const Key root_key = key(0x30);
  const HandoverRecord h{id(0x11), id(0xA1), id(0xA2), 2};
  const Bytes sealed = seal_handover_record(root_key, nonce(), h);
  // The sealed form starts with the format byte, so the nonce begins at offset 1, where the next
  // check looks for it.
  ASSERT_EQ(sealed[0], 1) << "the format byte";
  const sync_protocol::Nonce n = nonce();
  EXPECT_TRUE(std::equal(n.begin(), n.end(), sealed.begin() + 1));
  EXPECT_EQ(open_handover_record(root_key, id(0x11), 2, sealed), h);
  // From here each call changes one input of the opening above: key, root, epoch, then length. All
  // of them must give nullopt, so a failed opening is an absent value and no partial record comes
  // out.
  EXPECT_EQ(open_handover_record(key(0x31), id(0x11), 2, sealed), std::nullopt) << "another key";
  EXPECT_EQ(open_handover_record(root_key, id(0x12), 2, sealed), std::nullopt) << "another root";
  EXPECT_EQ(open_handover_record(root_key, id(0x11), 3, sealed), std::nullopt) << "another epoch";
  EXPECT_EQ(open_handover_record(root_key, id(0x11), 2, Bytes(sealed.begin(), sealed.end() - 1)),
            std::nullopt)
      << "cut short";
}

TEST(RejoinGeneration, TheCurrentGenerationTable) {
  const Key root_key = key(0x30);
  const Bytes good = seal_handover_record(root_key, nonce(), {id(0x11), id(0xA1), id(0xA2), 2});
  // Opens correctly for root 0x11 at epoch 2, but names 0xA9 where the relay's record says 0xA2.
  // That is a contradiction, a later and different error from the one for `foreign`, which fails
  // at opening because another key sealed it.
  const Bytes names_another =
      seal_handover_record(root_key, nonce(), {id(0x11), id(0xA1), id(0xA9), 2});
  const Bytes foreign = seal_handover_record(key(0x31), nonce(), {id(0x11), id(0xA1), id(0xA2), 2});
  struct Case {
    const char* what;
    relay_client::RootRecord record;
    std::string_view error;  // empty: it opens
  } cases[] = {
      {"no current generation", record(2, std::nullopt, good),
       "sync error: this vault's root has no current generation on the relay"},
      {"the first generation", record(0, id(0xA0), std::nullopt), ""},
      {"the first generation with a hand-over", record(0, id(0xA0), good), kContradicts},
      {"a later generation without a hand-over", record(2, id(0xA2), std::nullopt), kContradicts},
      {"a hand-over that doesn't open", record(2, id(0xA2), foreign),
       "sync error: this vault's history doesn't open with its key. Nothing was changed"},
      {"a hand-over of another generation", record(2, id(0xA2), names_another), kContradicts},
      {"a handed-over generation", record(2, id(0xA2), good), ""},
  };
  // A row such as epoch 2, generation 0xA2 and `good` has an empty error, so it must open and give
  // back 0xA2, epoch 2 and the hand-over. The row at epoch 0 opens without one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = open_current_generation(root_key, c.record);
    if (!c.error.empty()) {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->generation, *c.record.generation);
    EXPECT_EQ(g->epoch, c.record.epoch);
    // Epoch 0 is the first generation, which nothing was handed over to. Any later epoch must
    // carry a hand-over.
    EXPECT_EQ(g->handover.has_value(), c.record.epoch > 0);
  }
}

TEST(RejoinGeneration, SmallChecks) {
  EXPECT_EQ(require_sync_id(id(3)), id(3));
  EXPECT_EQ(require_sync_id(std::nullopt).error().message(),
            "sync error: this vault has never been synced. Turn on sync, or use recovery instead");

  const Key account = key(1);
  kernel::account::StoredVaultRoot row;
  row.root = id(0x11);
  // The root key is sealed under the account key and bound to root 0x11, the same root as in the
  // row. Opening therefore needs both the row's root and key(1).
  row.wrapped_root = keys::encode_sealed_key(
      sync_protocol::seal::seal_root_key(account, nonce(), id(0x11), key(0x30)));
  EXPECT_TRUE(root_opens_with(row, account));
  EXPECT_FALSE(root_opens_with(row, key(2)));
  // A vault without a stored row answers false, not an error.
  EXPECT_FALSE(root_opens_with(std::nullopt, account));
}

TEST(RejoinTargetAnswers, VerdictsAndRefusals) {
  using Kind = lineage::LineageVerdict::Kind;
  struct Case {
    const char* what;
    Result<lineage::LineageVerdict> verdict;
    bool ready;
    std::string reason;
    bool needs_action;
  } cases[] = {
      {"accepted", lineage::LineageVerdict{Kind::Accepted, {}}, true, "", false},
      {"certified", lineage::LineageVerdict{Kind::CertifiedSuccessor, {id(1), id(2)}}, true, "",
       false},
      {"refused", lineage::LineageVerdict{Kind::Refused, {}}, false,
       "sync error: " + std::string(kRefusedCopy), true},
      {"uncertified", lineage::LineageVerdict{Kind::Uncertified, {}}, false,
       CommandError::lineage_uncertified().message(), true},
      {"a failed judge", std::unexpected(CommandError::sync("older")), false, "sync error: older",
       false},
  };
  // Taken by non-const reference because the verdict is moved out of the row. The expected values
  // beside it stay intact.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TargetVerdict v = target_verdict(std::move(c.verdict));
    EXPECT_EQ(v.ready, c.ready);
    EXPECT_EQ(v.reason ? v.reason->message() : "", c.reason);
    EXPECT_EQ(v.needs_action, c.needs_action);

    // A fresh state for each row, so an outcome recorded for one refusal can't be mistaken for
    // that of the next.
    drive::state::SyncState state;
    if (c.ready) continue;
    auto answer = answer_refusal(state, "v1", *v.reason, v.needs_action);
    ASSERT_TRUE(answer);
    const auto json = to_json(*answer);
    EXPECT_EQ(json["kind"], "refused");
    EXPECT_EQ(json["reason_spec"], v.reason->spec().plain_json());
    // A refusal that needs the user's action leaves NeedsAction on the vault's entry. The failed
    // judge must not, and there may then be no entry at all, so the entry is tested before it is
    // read.
    auto entry = state.clone_vault_entry("v1");
    const bool recorded =
        entry && entry->rejoin_outcome == drive::state::RejoinOutcome::NeedsAction;
    EXPECT_EQ(recorded, c.needs_action);
  }
}

TEST(RejoinTargetAnswers, NoRootToRejoin) {
  drive::state::SyncState state;
  log::CaptureLog capture;
  // With true, the target moved after it was confirmed: the call logs the move and leaves the
  // vault's state alone. This must run before the call with false, which writes to the same state.
  EXPECT_EQ(no_root_verdict(true, state, "v1").message(),
            "sync error: the synced copy changed while you were confirming, so nothing was "
            "joined — try again to see the latest");
  EXPECT_EQ(capture
                .with_message("the rejoin's target moved after it was confirmed; nothing was "
                              "rejoined")
                .size(),
            1u);
  // Holds both when there is no entry for "v1" and when there is one without an outcome.
  EXPECT_FALSE(state.clone_vault_entry("v1") &&
               state.clone_vault_entry("v1")->rejoin_outcome.has_value());
  EXPECT_EQ(no_root_verdict(false, state, "v1").message(),
            "sync error: " + std::string(kNothingToRejoin));
  EXPECT_EQ(state.clone_vault_entry("v1")->rejoin_outcome,
            drive::state::RejoinOutcome::NeedsAction);
}

// Runs the successor check on real stores in a temporary data folder. configure() must come before
// check(), since config_ is null until then. The stores are declared after the folder they live
// in, so they are destroyed before it.
class RejoinHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = account::open_or_degrade(data_.path(), kernel::exhaustion::ExhaustionState());
    // The opener can hand back a degraded store instead of failing, so this is asserted before a
    // test relies on it.
    ASSERT_FALSE(store_->degraded());
    db_ = std::make_unique<db::SyncDb>(data_.path(), kernel::exhaustion::ExhaustionState(), false);
  }
  // Vaults "open" and "v1" are configured; "closed" is a store folder only.
  void configure() {
    std::string text;
    for (const std::string v : {"open", "v1"}) {
      text += "[[vaults]]\nid = \"" + v + "\"\nname = \"Vault " + v + "\"\npath = \"" +
              (vaults_.path() / v).string() + "\"\n";
    }
    config_ = std::make_unique<test::ConfigFile>(text);
  }
  // Gives the folder's store a vault id and closes it again, so the check meets the store as it
  // lies on disk and not one the setup still holds open.
  void live(const std::string& folder, const Id& vault) {
    ASSERT_TRUE(db_->store_vault_id(folder, vault));
    ASSERT_TRUE(db_->close_vault(folder));
  }
  // Puts plain text where the store's database belongs. The stream is a temporary, so the text is
  // flushed and the file closed by the end of the statement.
  void unreadable(const std::string& folder) {
    std::filesystem::create_directories(data_.path() / folder);
    std::ofstream(data_.path() / folder / "sync.db") << "this is not a database, not at all....";
  }
  Result<void> check(const Id& successor) {
    return check_successor_not_held(*db_, *store_, config_->state(), "v1", successor);
  }

  relay::testing::TempFolder data_;
  test::TempDir vaults_;
  std::shared_ptr<account::Store> store_;
  std::unique_ptr<db::SyncDb> db_;
  std::unique_ptr<test::ConfigFile> config_;
};

TEST_F(RejoinHeld, AnotherVaultServingTheSuccessor) {
  configure();
  // The order of the steps matters: the stores build up, and each check sees all those made so
  // far.
  live("v1", id(0xB0));
  EXPECT_TRUE(check(id(0xB0))) << "this vault's own store does not count";
  live("closed", id(0xB0));
  auto closed = check(id(0xB0));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), CommandError::Kind::VaultAlreadySyncedHere);
  // "closed" has a store folder but no entry in the config, and the error's spec says so.
  EXPECT_EQ(closed.error().spec().to_json_value()["closed"], true);
  live("open", id(0xB0));
  auto open = check(id(0xB0));
  ASSERT_FALSE(open);
  // "closed" still serves 0xB0 too, so this shows that a configured vault is reported ahead of one
  // that isn't.
  EXPECT_EQ(open.error().spec().to_json_value()["closed"], false);
  EXPECT_TRUE(check(id(0xC0))) << "nothing serves another identity";
}

TEST_F(RejoinHeld, AnUnreadableStoreOfAnOpenVaultFailsBeforeAnyComparison) {
  configure();
  live("closed", id(0xB0));
  unreadable("elsewhere");
  EXPECT_EQ(check(id(0xC0)).has_value(), true) << "an unreadable closed store is passed over";
  unreadable("open");
  // "closed" serves 0xB0, so a comparison would have given VaultAlreadySyncedHere. The read
  // failure of "open" comes back instead, which shows that configured stores must all be readable
  // before a match is reported.
  auto r = check(id(0xB0));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind(), CommandError::Kind::VaultAlreadySyncedHere);
  EXPECT_NE(r.error().message().find("not a database"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace nolvi::features::sync::rejoin

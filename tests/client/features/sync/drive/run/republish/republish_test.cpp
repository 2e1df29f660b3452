// The round's root gate against a real relay: what it asks and writes for
// each way the relay's copy of the vault's root can stand, read from the
// relay's journal, and that a settled vault costs no relay call again.

#include <gtest/gtest.h>

#include <regex>

#include "client/base/log_capture.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/features/sync/drive/run/republish/republish.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/drive/run/round_fixture.hpp"

namespace nolvi::features::sync::drive::run::republish {
namespace {

using drive::testing::kLocal;
using relay_client::testing::id;
using Kind = CommandError::Kind;
using kernel::account::StoredVaultRoot;
using sync_protocol::Key;

// Matched word for word against the captured log, so it must stay the exact text the gate logs
// when the label step fails.
constexpr const char* kLabelFailed =
    "sealed vault-label republish failed; recovery lists will show the opaque vault id";

// How the relay holds the held root before the gate runs.
enum class OnRelay : std::uint8_t { Nothing, Bound, Unbound };

// One row of the gate table: what to set up, then what must be observed. Rows name just the fields
// that differ from these defaults, and designated initializers must follow the declaration order,
// so a new field has to go where existing rows can still name it in sequence.
struct Case {
  const char* what = "";
  // The root this device holds (none: no held root), with its lineage
  // epoch and whether it caches a recovery-kit wrap.
  std::optional<std::uint8_t> root = {};
  std::int64_t epoch = 0;
  bool cached_kit_wrap = false;
  OnRelay on_relay = OnRelay::Nothing;
  // The round's vault: the fixture's, bound to its root, unless given.
  std::optional<std::uint8_t> vault = {};
  // Stores a recovery kit in the account store before the gate runs; the test loop deletes it
  // again afterwards.
  bool kit_row = false;
  // Relay fault rules for this row, installed once its setup is complete.
  nlohmann::json faults = nlohmann::json::array();
  // What the relay was asked, ids left out, and how the gate ended.
  std::vector<std::string> asked = {};
  // Empty means the gate must succeed. error_text and logged work differently: left empty, they
  // are simply not checked, so an unexpected log line does not fail a row.
  std::optional<Kind> error = {};
  std::string error_text = {};
  bool settled = false;
  // True in exactly the rows where the gate gets a write through to the relay. A gate that only
  // reads, or whose write is refused, must leave the round's flag alone.
  bool another_round = false;
  std::string logged = {};
};

class RootGateTest : public drive::testing::RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_stores());
    ASSERT_TRUE(account_->device_actor_id());
    auto conn = account_->lock();
    ASSERT_TRUE(conn);
    // Gives the account row the same address that arrange puts in the recovery kit.
    ASSERT_TRUE((*conn)->exec(std::string("UPDATE account SET email = '") + kEmail + "'"));
  }

  // The journal's requests from `from` on, each id in its path as "*".
  std::vector<std::string> asked_since(std::size_t from) {
    static const std::regex hex("[0-9a-f]{32}");
    std::vector<std::string> out;
    const auto all = journal();
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string target = all[i]["target"];
      // Control calls to the test relay are not requests of the code under test.
      if (target.starts_with("/_test/")) continue;
      out.push_back(std::string(all[i]["method"]) + " " + std::regex_replace(target, hex, "*"));
    }
    return out;
  }

  // `root` on the relay with its key sealed under the account's wrapping
  // key, bound to no vault.
  void publish_unbound(const db::RootId& root) {
    relay_client::RelayClient c = signed_in();
    auto put = relay_client::put_root(c, root, held_wrap(root), {}, std::nullopt, capability_);
    ASSERT_TRUE(put) << put.error().message();
    // The call can succeed and still carry another outcome; the first alternative is the one the
    // setup needs.
    ASSERT_EQ(put->index(), 0u);
  }

  sync_protocol::Bytes held_wrap(const db::RootId& root) {
    sync_protocol::Nonce nonce;
    // A fixed nonce means the wrap published to the relay and the one placed in the held root are
    // sealed from identical inputs, so the two copies don't differ by nonce.
    nonce.fill(0x21);
    return keys::encode_sealed_key(
        sync_protocol::seal::seal_root_key(wrapping_, nonce, root, root_key_));
  }

  // The relay's own answer for `root` with its epoch replaced.
  std::string record_at_epoch(const db::RootId& root, std::uint64_t epoch) {
    httplib::Client http(relay().url());
    auto res = http.Get("/roots/" + sync_protocol::session::id_hex(root),
                        {{"authorization", "Bearer " + tokens_.access}});
    EXPECT_TRUE(res && res->status == 200);
    auto body = nlohmann::json::parse(res ? res->body : "{}");
    // Everything but the epoch stays as the relay sent it, which leaves the epoch as the sole
    // thing a row using this record can disagree about.
    body["epoch"] = epoch;
    return body.dump();
  }

  // The round over `c`'s vault, its held root and the account-write
  // capability.
  void arrange(const Case& c) {
    // Rows share this state and several use the fixture's vault. Without the clear, a row that
    // settled it would make a later one, such as the stale relay epoch, still read as settled.
    state_.republished_roots.lock()->clear();
    const db::VaultId vault = c.vault ? id(*c.vault) : kVault;
    // A vault of the row's own gets its key derived from the root key and its id, while the
    // fixture's vault keeps the key it already has.
    const Key key = c.vault ? sync_protocol::derive::generation_key(root_key_, vault) : generation_;
    ASSERT_TRUE(unlocked_.insert_key(vault, Key(key)));
    start_round(std::nullopt, *account_->device_actor_id());
    ctx_->vault = vault;
    ctx_->generation_key = key;
    inputs_->account_write = capability_;
    if (c.root) {
      // For a bound root the number in the row is ignored and the fixture's root is used, so
      // `.root = 0` there just says that a root is held.
      const db::RootId root = c.on_relay == OnRelay::Bound ? kRoot : id(*c.root);
      StoredVaultRoot held;
      held.root = root;
      held.wrapped_root = held_wrap(root);
      held.generation = vault;
      held.epoch = c.epoch;
      if (c.cached_kit_wrap) held.kit_wrap = std::vector<std::uint8_t>{7, 7, 7};
      ctx_->held_root = held;
      if (c.on_relay == OnRelay::Unbound) {
        ASSERT_NO_FATAL_FAILURE(publish_unbound(root));
      }
    }
    if (c.kit_row) {
      account::StoredRecoveryKit kit;
      kit.email = kEmail;
      kit.wrapped_seed = {1, 2, 3};
      kit.seed_published = true;
      ASSERT_TRUE(account::store_recovery_kit(*account_, kit));
    }
    // Installed last, so the setup's own requests can't trip a rule or use up its count.
    faults({{"rules", c.faults}});
  }

  Result<void> gate() {
    auto guard = relay_client_->lock();
    // Derived from the key arrange put in the context, so it follows the row's vault.
    const Key capability = sync_protocol::derive::write_capability(ctx_->generation_key);
    return republish_vault_root(*ctx_, *guard, capability);
  }

  bool settled() {
    return state_.root_republished(relay_client_->lock()->relay, ctx_->vault).value();
  }
};

TEST_F(RootGateTest, EachStandingOfTheRelaysRootAsksAndWritesWhatItMust) {
  const std::string bound_record = record_at_epoch(kRoot, 5);
  // The altered record says epoch 5: a device holding epoch 3 accepts it as newer, one holding 7
  // reports a mismatch. With no record at all, a held epoch of 3 ends in RelayLost, while epoch 0
  // may be founded again. In the refused bind, the fixture's vault already belongs to another
  // root, so the relay turns down 0x58; the gate reads the root a second time, and `nth` 2 makes
  // that read the 404.
  const Case cases[] = {
      // The relay serves a bound vault's label only to a request that
      // names its root.
      {.what = "no held root: the label step alone",
       .asked = {"GET /vaults/*/meta"},
       .logged = kLabelFailed},
      {.what = "no record of a root whose lineage moved",
       .root = 0x51,
       .epoch = 3,
       .asked = {"GET /roots/*"},
       .error = Kind::RelayLost,
       .logged = "the relay holds no root for this vault"},
      {.what = "no record, no cached kit wrap, and the account has a kit",
       .root = 0x52,
       .kit_row = true,
       .asked = {"GET /roots/*"},
       .error = Kind::KitWrapNeedsUnlock,
       .logged = "this vault's cached recovery-kit wrap is missing; its root was not republished"},
      {.what = "no record and no kit: founded again and bound",
       .root = 0x53,
       .vault = 0x63,
       .asked = {"GET /roots/*", "GET /account/kit-seed", "PUT /roots/*", "GET /account/kit-seed",
                 "PUT /vaults/*/root", "GET /vaults/*/meta", "PUT /vaults/*/meta"},
       .settled = true,
       .another_round = true,
       .logged = "the relay held no root for this vault; re-founded it from this device"},
      {.what = "a relay epoch past the held one agrees",
       .root = 0,
       .epoch = 3,
       .on_relay = OnRelay::Bound,
       .faults =
           {{{"method", "GET"}, {"path", "/roots/"}, {"run", "after"}, {"body", bound_record}}},
       .asked = {"GET /roots/*", "GET /vaults/*/meta", "PUT /vaults/*/meta"},
       .settled = true,
       .another_round = true},
      {.what = "the root as held and its label there: one read of each",
       .root = 0,
       .on_relay = OnRelay::Bound,
       .asked = {"GET /roots/*", "GET /vaults/*/meta"},
       .settled = true},
      {.what = "a relay epoch behind the held one disagrees",
       .root = 0,
       .epoch = 7,
       .on_relay = OnRelay::Bound,
       .faults =
           {{{"method", "GET"}, {"path", "/roots/"}, {"run", "after"}, {"body", bound_record}}},
       .asked = {"GET /roots/*"},
       .error = Kind::RootMismatch,
       .logged = "the relay's copy of this vault's identity disagrees with this device's"},
      {.what = "an unbound root is genesis-bound",
       .root = 0x57,
       .on_relay = OnRelay::Unbound,
       .vault = 0x67,
       .asked = {"GET /roots/*", "GET /account/kit-seed", "PUT /vaults/*/root",
                 "GET /vaults/*/meta", "PUT /vaults/*/meta"},
       .settled = true,
       .another_round = true,
       .logged = "the relay held this vault's root unbound; genesis-bound it from this device"},
      {.what = "a refused genesis bind, then no record",
       .root = 0x58,
       .on_relay = OnRelay::Unbound,
       .faults = {{{"method", "GET"},
                   {"path", "/roots/"},
                   {"nth", 2},
                   {"status", 404},
                   {"body", R"({"error":"no such root"})"}}},
       .asked = {"GET /roots/*", "GET /account/kit-seed", "PUT /vaults/*/root", "GET /roots/*"},
       .error = Kind::Sync,
       .error_text = "the relay refused this vault's genesis bind and then lost its root",
       .logged = "the relay holds this vault's root unbound and refused its genesis bind"},
  };
  // The fixture's vault gets its label in the first case that reaches it;
  // the next finds it there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(arrange(c));
    log::CaptureLog logs;
    // Taken after arrange, whose publishing of an unbound root is also in the journal.
    const std::size_t from = journal().size();
    auto r = gate();
    EXPECT_EQ(asked_since(from), c.asked);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(relay_client::untraced(r.error()).kind(), *c.error) << r.error().message();
      if (!c.error_text.empty()) {
        EXPECT_EQ(*r.error().text(), c.error_text);
      }
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(settled(), c.settled);
    EXPECT_EQ(budget_.another_round, c.another_round);
    if (!c.logged.empty()) {
      EXPECT_EQ(logs.with_message(c.logged).size(), 1u);
    }
    // Cleared by hand so that a row which asked for another round doesn't leave the flag set for
    // the next one.
    budget_.another_round = false;
    if (c.kit_row) {
      // A kit left behind would stop the following row, which founds a root, with
      // KitWrapNeedsUnlock.
      ASSERT_TRUE(account_->lock().value()->exec("DELETE FROM recovery_kit"));
    }
  }
}

// Founding must leave three copies in step: the round's held root, the account store's row and the
// relay's record, which has to name vault 0x63 as its generation.
TEST_F(RootGateTest, AFoundedRootIsHeldAgainInTheAccountStore) {
  const Case c{.what = "founded", .root = 0x53, .vault = 0x63};
  ASSERT_NO_FATAL_FAILURE(arrange(c));
  ASSERT_TRUE(gate());
  auto row = account_->load_vault_root(kLocal);
  // The first check is that the load worked, the second that a row exists.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, *ctx_->held_root);
  auto record = relay_client::get_root(*relay_client_->lock(), id(0x53));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->generation, id(0x63));
}

TEST_F(RootGateTest, AFailedLabelIsTriedAgainAndASettledVaultCostsNoCallAgain) {
  const Case c{.what = "bound",
               .root = 0,
               .on_relay = OnRelay::Bound,
               .faults = {{{"method", "PUT"}, {"path", "/vaults/"}, {"status", 500}}}};
  ASSERT_NO_FATAL_FAILURE(arrange(c));
  log::CaptureLog logs;
  const std::size_t from = journal().size();
  // Runs the whole preparation step rather than the gate alone. Round one reads the root and the
  // label, and its label write gets the 500; the round still succeeds but the vault stays
  // unsettled. Round two repeats the three calls and its write lands. Round three asks nothing,
  // which leaves six requests in all.
  for (int round = 0; round < 3; ++round) {
    auto r = prep::prepare_round(*ctx_, st_);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(asked_since(from),
            (std::vector<std::string>{"GET /roots/*", "GET /vaults/*/meta", "PUT /vaults/*/meta",
                                      "GET /roots/*", "GET /vaults/*/meta", "PUT /vaults/*/meta"}));
  auto warned = logs.with_message(kLabelFailed);
  // One warning for two label writes shows that only the first was failed.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("local_id"), std::string(kLocal));
  EXPECT_TRUE(settled());
}

}  // namespace
}  // namespace nolvi::features::sync::drive::run::republish

// The checks a page verb passes before it starts: the vault must sync, its
// key must be held and the device's actor id readable, each failure with
// its own text; a vault that passes hands back its relay id, key and actor.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/support/test_account_store.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::onboarding {
namespace {

constexpr std::string_view kLocal = "v1";

sync_protocol::VaultId vault_of(std::uint8_t b) {
  sync_protocol::VaultId v{};
  v.fill(b);
  return v;
}

sync_protocol::Key key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(b);
  return sync_protocol::Key(std::span<const std::uint8_t, 32>(raw));
}

struct VerbGateWorld {
  db::test::Fixture fx;
  test::TestAccountStore account{fx.dir.path() / "account.db", fx.exhaustion};
  kernel::account::UnlockedKeys unlocked;

  VerbGateWorld() { account.set_actor(42); }
  void enable() { ASSERT_TRUE(fx.db->store_vault_id(kLocal, vault_of(7))); }
  void unlock() { ASSERT_TRUE(unlocked.insert_key(vault_of(7), key_of(9))); }
  Result<VerbGates> check() { return check_verb_gates(*fx.db, unlocked, account, kLocal); }
};

TEST(VerbGatesTest, EachMissingPieceFailsWithItsOwnText) {
  struct Case {
    std::string name;
    std::function<void(VerbGateWorld&)> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no relay identity", [](VerbGateWorld&) {}, "vault is not enabled for sync"},
      {"identity but no key", [](VerbGateWorld& w) { w.enable(); },
       "vault is locked; unlock it first"},
      {"key map poisoned",
       [](VerbGateWorld& w) {
         w.enable();
         w.unlocked.poison();
       },
       std::string(kernel::account::kKeysPoisoned)},
      {"account store unreadable",
       [](VerbGateWorld& w) {
         w.enable();
         w.unlock();
         w.account.available = false;
       },
       std::string(kernel::account::kUnavailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerbGateWorld w;
    c.arrange(w);
    auto r = w.check();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
}

TEST(VerbGatesTest, AnUnlockedSyncingVaultHandsBackItsIdKeyAndActor) {
  VerbGateWorld w;
  w.enable();
  w.unlock();
  auto r = w.check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->vault, vault_of(7));
  EXPECT_TRUE(r->key == key_of(9));
  EXPECT_EQ(r->actor, 42u);
  // The gates hand out a copy: the held key stays held.
  auto again = w.unlocked.vault_key(vault_of(7));
  ASSERT_TRUE(again && *again);
}

}  // namespace
}  // namespace nolvi::features::sync::onboarding

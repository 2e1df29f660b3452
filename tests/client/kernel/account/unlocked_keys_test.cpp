// The unlocked keys and the account store's writes this build lacks.

#include <gtest/gtest.h>

#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"

namespace nolvi::kernel::account {
namespace {

UnlockedKeys::KeyId id(std::uint8_t b) {
  UnlockedKeys::KeyId out{};
  out.fill(b);
  return out;
}

sync_protocol::Key key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return sync_protocol::Key(std::span<const std::uint8_t, 32>(bytes));
}

TEST(UnlockedKeys, HoldsReplacesAndRemovesCopies) {
  UnlockedKeys keys;
  sync_protocol::Key given = key(1);
  ASSERT_TRUE(keys.insert_key(id(1), std::move(given)));
  EXPECT_EQ(given, sync_protocol::Key());
  ASSERT_TRUE(keys.insert_key(id(1), key(2)));
  auto held = keys.vault_key(id(1));
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(**held, key(2));
  ASSERT_TRUE(keys.remove_key(id(1)));
  ASSERT_TRUE(keys.remove_key(id(1)));
  held = keys.vault_key(id(1));
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
}

TEST(UnlockedKeys, APoisonedMapRefusesEveryCallAndWipesTheGivenKey) {
  UnlockedKeys keys;
  ASSERT_TRUE(keys.insert_key(id(1), key(1)));
  keys.poison();
  sync_protocol::Key given = key(3);
  auto inserted = keys.insert_key(id(2), std::move(given));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message(), "io error: unlocked-keys lock poisoned");
  EXPECT_EQ(given, sync_protocol::Key());
  auto removed = keys.remove_key(id(1));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "io error: unlocked-keys lock poisoned");
  auto read = keys.vault_key(id(1));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "io error: unlocked-keys lock poisoned");
}

struct BareStore final : AccountStore {
  BareStore() : AccountStore(exhaustion::ExhaustionState()) {}
  Result<AccountLock> lock() override {
    return std::unexpected(CommandError::io(IoError(IoErrorKind::Other, "none")));
  }
  Result<std::uint64_t> device_actor_id() override { return 1; }
  Result<std::optional<StoredVaultRoot>> load_vault_root(std::string_view) override {
    return std::optional<StoredVaultRoot>();
  }
};

TEST(AccountStoreWrites, AnswerThatTheyAreNotBuilt) {
  BareStore store;
  EXPECT_EQ(store.set_vault_root("v", {}).error().message(),
            "sync error: storing a vault root is not available in this build");
  EXPECT_EQ(store.record_pending_transition("v", {}).error().message(),
            "sync error: recording a pending lineage transition is not available in this build");
  EXPECT_EQ(store.clear_pending_transition("v").error().message(),
            "sync error: clearing a pending lineage transition is not available in this build");
}

}  // namespace
}  // namespace nolvi::kernel::account

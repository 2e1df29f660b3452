// The unlocked keys and the account store's writes this build lacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory_resource>
#include <new>

#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"

namespace nolvi::kernel::account {
namespace {

UnlockedKeys::KeyId id(std::uint8_t b) {
  UnlockedKeys::KeyId out{};
  out.fill(b);
  return out;
}

// The tests read a key equal to secret::Key() as wiped, so pass a byte that gives a key different
// from that one; the calls below use 1 to 7.
secret::Key key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return secret::Key(std::span<const std::uint8_t, 32>(bytes));
}

TEST(UnlockedKeys, HoldsReplacesAndRemovesCopies) {
  UnlockedKeys keys;
  secret::Key given = key(1);
  ASSERT_TRUE(keys.insert_key(id(1), std::move(given)));
  // given is a named variable so that it can be looked at after the move: taking a key must leave
  // the caller's object equal to an empty one, with no second copy behind.
  EXPECT_EQ(given, secret::Key());
  ASSERT_TRUE(keys.insert_key(id(1), key(2)));
  auto held = keys.vault_key(id(1));
  // The answer has two layers: the outer one says whether the map could be read, the inner one
  // whether the id was found. Both need checking before the double dereference.
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(**held, key(2));
  ASSERT_TRUE(keys.remove_key(id(1)));
  // The id is already gone here, and removing it again still succeeds, so callers need not ask
  // first.
  ASSERT_TRUE(keys.remove_key(id(1)));
  held = keys.vault_key(id(1));
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
}

TEST(UnlockedKeys, APoisonedMapRefusesEveryCallAndWipesTheGivenKey) {
  UnlockedKeys keys;
  ASSERT_TRUE(keys.insert_key(id(1), key(1)));
  keys.poison();
  secret::Key given = key(3);
  auto inserted = keys.insert_key(id(2), std::move(given));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message(), "sync error: unlocked-keys lock poisoned");
  // A refused insert consumes the key as well, so a caller that wants to try again needs a fresh
  // copy.
  EXPECT_EQ(given, secret::Key());
  auto removed = keys.remove_key(id(1));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "sync error: unlocked-keys lock poisoned");
  auto read = keys.vault_key(id(1));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "sync error: unlocked-keys lock poisoned");
}

// Hands out plain heap blocks and, on release, looks at what each block
// still holds.
struct ObservingHeap final : std::pmr::memory_resource {
  int live = 0;
  int released = 0;
  int released_dirty = 0;

  void* do_allocate(std::size_t bytes, std::size_t) override {
    ++live;
    return ::operator new(bytes);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t) override {
    // The look comes before the delete, because the bytes may not be read afterwards. It covers
    // the full allocated size, so padding left nonzero counts as dirty too.
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (std::any_of(b, b + bytes, [](std::uint8_t x) { return x != 0; })) ++released_dirty;
    ++released;
    --live;
    ::operator delete(p);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
    return this == &o;
  }
};

TEST(UnlockedKeys, TheHashKeyIsDrawnOrNotAtAll) {
  // A random source that fails must not leave a known (zero) key in use.
  auto failing = [](std::uint8_t* out, std::size_t n) {
    // The buffer is filled before the failure is reported, so the answer has to rest on the
    // returned false and not on what the bytes look like.
    std::fill_n(out, n, std::uint8_t{0});
    return false;
  };
  EXPECT_FALSE(draw_hash_key(failing));
  auto drawn = draw_hash_key([](std::uint8_t* out, std::size_t n) {
    std::fill_n(out, n, std::uint8_t{0x5a});
    return true;
  });
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(std::all_of(drawn->begin(), drawn->end(), [](std::uint8_t b) { return b == 0x5a; }));
}

TEST(UnlockedKeyCells, EveryReleasedCellIsZero) {
  // Declared outside the inner block so that it outlives keys: the last cells come back during the
  // destructor, and the totals are read after it.
  ObservingHeap heap;
  {
    UnlockedKeys keys(&heap);
    ASSERT_TRUE(keys.insert_key(id(1), key(1)));
    ASSERT_TRUE(keys.insert_key(id(1), key(2)));  // replaced
    EXPECT_EQ(heap.released, 1);
    ASSERT_TRUE(keys.insert_history_key(id(2), key(3)));
    ASSERT_TRUE(keys.insert_key(id(3), key(4)));
    ASSERT_TRUE(keys.remove_key(id(3)));  // removed
    EXPECT_EQ(heap.released, 2);
    ASSERT_TRUE(keys.forget_all());  // cleared: one cell in each map
    // Two releases came before, the replaced cell and the removed one. The data cell of id(1) and
    // the history cell of id(2) bring the total to four; the two inserted afterwards make six.
    EXPECT_EQ(heap.released, 4);
    EXPECT_EQ(heap.live, 0);
    EXPECT_FALSE(*keys.vault_key(id(1)));
    EXPECT_FALSE(*keys.get_history_key(id(2)));
    // Held again, then dropped with the object.
    ASSERT_TRUE(keys.insert_key(id(4), key(5)));
    ASSERT_TRUE(keys.insert_history_key(id(4), key(6)));
  }
  EXPECT_EQ(heap.live, 0);
  EXPECT_EQ(heap.released, 6);
  EXPECT_EQ(heap.released_dirty, 0);
}

TEST(UnlockedKeyCells, TheTwoMapsAreSeparate) {
  UnlockedKeys keys;
  ASSERT_TRUE(keys.insert_key(id(1), key(1)));
  ASSERT_TRUE(keys.insert_history_key(id(1), key(2)));
  EXPECT_EQ(**keys.vault_key(id(1)), key(1));
  EXPECT_EQ(**keys.get_history_key(id(1)), key(2));
  ASSERT_TRUE(keys.insert_history_key(id(2), key(3)));
  // contains looks in the data map unless told otherwise, so an id held only as a history key is
  // missing from the default answer.
  EXPECT_TRUE(*keys.contains(id(2), UnlockedKeys::Map::History));
  EXPECT_FALSE(*keys.contains(id(2)));
  // Removing from the data map leaves the history key of the same id.
  ASSERT_TRUE(keys.remove_key(id(1)));
  EXPECT_FALSE(*keys.contains(id(1)));
  EXPECT_TRUE(*keys.contains(id(1), UnlockedKeys::Map::History));
}

TEST(UnlockedKeyCells, APoisonedHistoryMapWipesTheGivenKeyAndStopsTheClear) {
  UnlockedKeys keys;
  ASSERT_TRUE(keys.insert_key(id(1), key(1)));
  keys.poison(UnlockedKeys::Map::History);
  secret::Key given = key(7);
  auto r = keys.insert_history_key(id(2), std::move(given));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync error: unlocked-keys lock poisoned");
  EXPECT_EQ(given, secret::Key());
  // The data map has its own lock and still answers.
  EXPECT_TRUE(*keys.contains(id(1)));
  // Clearing empties the data map, then stops at the broken one.
  auto cleared = keys.forget_all();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message(), "sync error: unlocked-keys lock poisoned");
  // A failed clear is not undone: the data key is gone although forget_all reported an error.
  EXPECT_FALSE(*keys.contains(id(1)));
}

// Overrides the lock and the two reads and leaves the writes alone, so the calls below reach
// AccountStore's own versions.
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

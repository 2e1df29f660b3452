// The signed-in account's key slot and the credential-store cache an
// unlock leaves behind: what a later reader restores, what it deletes.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "client/features/sync/credential/credential.hpp"
#include "client/platform/keyring/keyring.hpp"
#include "sync-protocol/compact.hpp"

namespace nolvi::features::sync::credential {
namespace {

using platform::keyring::MemoryKeyring;
using sync_protocol::Key;

// The clock is an argument of the calls under test, so a fixed time makes expiry exact to the
// second.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr const char* kEntry = "ada@example.com";

Key key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return Key(std::span<const std::uint8_t, 32>(bytes));
}

// account key of 0xA1, the varint time, attestation key of 0xB2.
std::vector<std::uint8_t> value_at(std::uint64_t unlocked_at) {
  // The layout is 32 key bytes, a varint of one to ten bytes, then 32 more key bytes. The second
  // key has no fixed offset: it starts where the varint ends.
  std::vector<std::uint8_t> v(32, 0xA1);
  sync_protocol::compact::put_varint(v, unlocked_at);
  v.insert(v.end(), 32, 0xB2);
  return v;
}

// The fixture keeps its own pointer to the store that the session uses, so a test can change
// entries, make calls fail or read the call log behind the session's back.
struct SessionKeyCache : ::testing::Test {
  std::shared_ptr<MemoryKeyring> store = std::make_shared<MemoryKeyring>();
  SessionKeys session{store};

  // The email is spelled untidily on purpose: entries sit under kEntry, so this finds them only if
  // the lookup makes the address canonical first.
  Result<std::optional<HeldKeys>> read(std::uint64_t lifetime = kDefaultKeyLifetime) {
    return session.held_or_cached(" Ada@Example.COM ", lifetime, kNow);
  }
};

TEST_F(SessionKeyCache, EachCachedEntryIsRestoredOrDeleted) {
  // Nine 0x80 bytes carry 63 zero bits and ask for more, which leaves a tenth byte room for bit 63
  // alone. A value of 2 there would be bit 64, beyond a 64-bit time, so the entry must be refused
  // and not wrapped round.
  std::vector<std::uint8_t> ten_byte_two(32, 0xA1);
  ten_byte_two.insert(ten_byte_two.end(), 9, 0x80);
  ten_byte_two.push_back(0x02);
  ten_byte_two.insert(ten_byte_two.end(), 32, 0xB2);
  std::vector<std::uint8_t> trailing = value_at(kNow);
  trailing.push_back(0xFF);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> value;
    std::uint64_t lifetime;
    bool restored;
  };
  // The default lifetime is 30 * 86,400 = 2,592,000 seconds, and an age of exactly that still
  // counts as live. A future stamp must not underflow into a huge age. In the 64-byte value each
  // byte is 0xA1, whose high bit means "more follows", so the varint after the first key never
  // ends. With the saturated lifetime even a stamp of 0 is live.
  const std::vector<Case> cases = {
      {"written 30 days ago to the second", value_at(kNow - 2'592'000), kDefaultKeyLifetime, true},
      {"one second older", value_at(kNow - 2'592'001), kDefaultKeyLifetime, false},
      {"a stamp in the future", value_at(kNow + 3600), kDefaultKeyLifetime, true},
      {"64 bytes with no time", std::vector<std::uint8_t>(64, 0xA1), kDefaultKeyLifetime, false},
      {"a tenth varint byte of 2", ten_byte_two, kDefaultKeyLifetime, false},
      {"bytes after the second key", trailing, kDefaultKeyLifetime, true},
      {"no limit: key_ttl_days 2^60", value_at(0), key_lifetime(std::uint64_t{1} << 60), true},
      {"empty", {}, kDefaultKeyLifetime, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store and session, since a slot filled by one case would answer for
    // the next.
    auto cache = std::make_shared<MemoryKeyring>();
    cache->entries[kEntry] = c.value;
    SessionKeys fresh(cache);
    auto got = fresh.held_or_cached(" Ada@Example.COM ", c.lifetime, kNow);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->has_value(), c.restored);
    // An entry that can't be used is removed from the store, whether it is expired or malformed; a
    // restored one stays.
    EXPECT_EQ(cache->entries.contains(kEntry), c.restored);
    if (!c.restored) continue;
    EXPECT_EQ((*got)->account, key(0xA1));
    ASSERT_TRUE((*got)->attestation);
    EXPECT_EQ(*(*got)->attestation, key(0xB2));
    // Restored into the slot: the next read does not ask the store.
    cache->entries.clear();
    auto again = fresh.held_account_key(kEntry, c.lifetime, kNow);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, key(0xA1));
  }
}

TEST_F(SessionKeyCache, AHeldSlotAnswersWithTheStoreEmpty) {
  ASSERT_TRUE(session.cache_keys(kEntry, key(1), key(2), kNow));
  store->entries.clear();
  // The log is cleared after caching, so any call found later was made by the read itself.
  store->calls.clear();
  auto got = read();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->account, key(1));
  EXPECT_TRUE(store->calls.empty());
}

TEST_F(SessionKeyCache, CachedKeysComeBackAfterARestart) {
  ASSERT_TRUE(session.cache_keys(" ADA@example.com", key(3), key(4), kNow - 10));
  // The entry is filed under the canonical address although the caller passed another spelling.
  // The time needs 31 bits, so at seven bits a byte its varint takes 5 bytes.
  EXPECT_EQ(store->entries.at(kEntry).size(), 32u + 5u + 32u);
  // A second session over the same store starts with an empty slot, so these keys can come only
  // from the stored entry.
  SessionKeys restarted(store);
  auto got = restarted.held_or_cached(kEntry, kDefaultKeyLifetime, kNow);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->account, key(3));
  EXPECT_EQ(*(*got)->attestation, key(4));
}

TEST_F(SessionKeyCache, StoreFailuresAreReturnedAndTheSlotStaysEmpty) {
  store->fail_get = true;
  store->entries[kEntry] = value_at(kNow);
  auto got = read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "io error: the keyring refused");

  // An expired entry that can't be deleted: the delete's error, not none.
  store->fail_get = false;
  store->fail_remove = true;
  // A stamp of 0 is far older than 30 days, so the read goes on to delete the entry and meets the
  // refusal.
  store->entries[kEntry] = value_at(0);
  got = read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "io error: the keyring refused");

  store->fail_remove = false;
  // Once deletion works, the read succeeds with no keys. Callers have to tell this apart from the
  // errors above.
  got = read();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(SessionKeyCache, WithoutACredentialStoreTheKeysLiveInMemoryOnly) {
  // A null store is a supported state: reads find nothing, caching fills the slot only, and
  // deleting succeeds with nothing to delete.
  SessionKeys bare(nullptr);
  auto none = bare.held_or_cached(kEntry, kDefaultKeyLifetime, kNow);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(bare.cache_keys(kEntry, key(5), key(6), kNow));
  EXPECT_EQ(**bare.held_account_key(kEntry, kDefaultKeyLifetime, kNow), key(5));
  ASSERT_TRUE(bare.delete_cached(kEntry));
}

TEST_F(SessionKeyCache, ARefusedCacheWriteStillHoldsTheKeys) {
  // The store's refusal is not passed on: caching reports success because the slot holds the keys,
  // though a new session would not find them.
  store->fail_set = true;
  ASSERT_TRUE(session.cache_keys(kEntry, key(7), key(8), kNow));
  EXPECT_TRUE(store->entries.empty());
  EXPECT_EQ(**session.held_account_key(kEntry, kDefaultKeyLifetime, kNow), key(7));
}

TEST_F(SessionKeyCache, APoisonedSlotRestoresNothing) {
  // The stored entry is valid and would be restored by a healthy session, so the error shows that
  // the poisoned slot is checked and not bypassed.
  store->entries[kEntry] = value_at(kNow);
  session.poison();
  for (auto r : {read().error(), session.cache_keys(kEntry, key(1), key(2), kNow).error(),
                 session.empty_slot().error()}) {
    EXPECT_EQ(r.message(), "sync error: unlocked-keys lock poisoned");
  }
}

TEST(KeyLifetime, DaysBecomeSecondsAndSaturate) {
  EXPECT_EQ(key_lifetime(std::nullopt), 2'592'000u);
  EXPECT_EQ(key_lifetime(0), 0u);
  EXPECT_EQ(key_lifetime(1), 86'400u);
  // 2^60 days times 86,400 does not fit in 64 bits. The result stops at the maximum, because
  // wrapping could turn a huge limit into a short one.
  EXPECT_EQ(key_lifetime(std::uint64_t{1} << 60), std::numeric_limits<std::uint64_t>::max());
}

TEST(KeySlotZeroing, BothKeysAreZeroedWhateverTheTag) {
  // Zeroing must not depend on the tag, or bytes left in a slot under another tag would survive.
  for (std::uint8_t tag : {0, 1, 2}) {
    KeySlot slot;
    slot.tag = tag;
    slot.account.fill(9);
    slot.attestation.fill(9);
    credential::zero_key_slot(slot);
    EXPECT_EQ(slot.account, (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(slot.attestation, (std::array<std::uint8_t, 32>{}));
  }
}

}  // namespace
}  // namespace nolvi::features::sync::credential

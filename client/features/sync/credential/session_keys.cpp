// The signed-in account's key slot and the credential-store cache of an
// unlock.

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "client/base/log.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::credential {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::credential";
constexpr std::size_t kKey = sync_protocol::Key::size();

using sync_protocol::Key;

// Copies the bytes, so the array passed in still holds the key and its owner has to wipe it.
Key key_of(const std::array<std::uint8_t, kKey>& bytes) {
  return Key(std::span<const std::uint8_t, kKey>(bytes));
}

// A cached value read back: the keys and the unlock time.
struct CachedUnlock {
  Key account;
  Key attestation;
  std::uint64_t unlocked_at = 0;
};

// The value's three fields; bytes after the second key are ignored. None
// when it ends early or its time is no LEB128 integer of at most ten
// bytes.
std::optional<CachedUnlock> decode(std::span<const std::uint8_t> value) {
  // The layout is the one `cache_keys` writes: account key, unlock time as a varint, attestation
  // key. Each read runs only when the one before it succeeded.
  sync_protocol::compact::Reader in(value);
  auto account = in.fixed<kKey>();
  auto at = account ? in.u64() : sync_protocol::compact::ReadResult<std::uint64_t>();
  auto attestation = account && at
                         ? in.fixed<kKey>()
                         : sync_protocol::compact::ReadResult<std::array<std::uint8_t, kKey>>();
  std::optional<CachedUnlock> out;
  if (account && at && attestation) {
    out.emplace(CachedUnlock{key_of(*account), key_of(*attestation), *at});
  }
  // The arrays are plain copies that do not clear themselves, so they are wiped on the failing
  // path too, for example when the account key was read but the time was malformed.
  // `sodium_memzero` is used because an ordinary clear just before the end of scope may be
  // optimized away.
  if (account) sodium_memzero(account->data(), kKey);
  if (attestation) sodium_memzero(attestation->data(), kKey);
  return out;
}

// Call with the slot locked and its tag not Empty: the account key is copied without a look at the
// tag, the attestation key only under HeldBoth.
HeldKeys held_of(const KeySlot& slot) {
  HeldKeys out{key_of(slot.account), std::nullopt};
  if (slot.tag == KeySlot::HeldBoth) out.attestation = key_of(slot.attestation);
  return out;
}

}  // namespace

// Turns days into seconds: 30 gives 2,592,000, and no setting gives the default. Zero days gives
// 0, which makes a cached unlock stale as soon as the clock moves past its time.
std::uint64_t key_lifetime(std::optional<std::uint64_t> key_ttl_days) {
  if (!key_ttl_days) return kDefaultKeyLifetime;
  constexpr std::uint64_t kDay = 86'400;
  // Dividing first keeps the product from wrapping to a short lifetime. Up to 213,503,982,334,601
  // days are multiplied; anything above saturates.
  if (*key_ttl_days > std::numeric_limits<std::uint64_t>::max() / kDay) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return *key_ttl_days * kDay;
}

SessionKeys::SessionKeys(std::shared_ptr<platform::keyring::Keyring> cache)
    : cache_(std::move(cache)) {}

// Wipes even a poisoned slot, since nothing is read from it here.
SessionKeys::~SessionKeys() {
  auto slot = slot_.lock();
  credential::zero_key_slot(*slot);
}

Result<std::optional<HeldKeys>> SessionKeys::held_or_cached(std::string_view email,
                                                            std::uint64_t lifetime,
                                                            std::uint64_t now) {
  {
    // The guard ends with this block, so the lock is not held during the credential store call and
    // `fill` can take it again below. A filled slot answers at once, without consulting `email` or
    // `lifetime`.
    auto slot = slot_.lock();
    if (slot.poisoned()) return std::unexpected(kernel::account::keys_poisoned_error());
    if (slot->tag != KeySlot::Empty) return std::optional<HeldKeys>(held_of(*slot));
  }
  if (!cache_) return std::optional<HeldKeys>();
  const std::string entry = sync_protocol::derive::normalize_email(email);
  auto fetched = cache_->get(entry);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (!*fetched) return std::optional<HeldKeys>();
  // The fetched bytes wipe themselves when `fetched` goes.
  auto unlock = decode((*fetched)->span());
  // The first comparison keeps the unsigned subtraction from wrapping when the unlock time lies
  // ahead of `now`. The limit itself is still fresh: unlocked at 1000 with a lifetime of 86400,
  // the entry holds at 87400 and is stale at 87401.
  const bool stale = unlock && now > unlock->unlocked_at && now - unlock->unlocked_at > lifetime;
  // An unreadable entry is dropped like an expired one. If the removal fails the caller gets that
  // error, not an empty answer.
  if (!unlock || stale) {
    if (auto removed = cache_->remove(entry); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    return std::optional<HeldKeys>();
  }
  if (auto r = fill(unlock->account, unlock->attestation); !r) return std::unexpected(r.error());
  return std::optional<HeldKeys>(
      HeldKeys{std::move(unlock->account), std::optional<Key>(std::move(unlock->attestation))});
}

// Has the side effects of `held_or_cached`: it may fill the slot with both keys or remove a stale
// entry.
Result<std::optional<Key>> SessionKeys::held_account_key(std::string_view email,
                                                         std::uint64_t lifetime,
                                                         std::uint64_t now) {
  auto held = held_or_cached(email, lifetime, now);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::optional<Key>();
  // The attestation copy is wiped with `held`.
  return std::optional<Key>(std::move((*held)->account));
}

// Takes the slot lock itself, so no caller may hold it. The tag is set last, after both keys are
// in place.
Result<void> SessionKeys::fill(const Key& account, const Key& attestation) {
  auto slot = slot_.lock();
  if (slot.poisoned()) return std::unexpected(kernel::account::keys_poisoned_error());
  credential::zero_key_slot(*slot);
  std::copy_n(account.data(), kKey, slot->account.begin());
  std::copy_n(attestation.data(), kKey, slot->attestation.begin());
  slot->tag = KeySlot::HeldBoth;
  return {};
}

Result<void> SessionKeys::cache_keys(std::string_view email, const Key& account_key,
                                     const Key& attestation_key, std::uint64_t now) {
  // The slot comes first: once it is filled, the session works whatever the credential store does.
  if (auto r = fill(account_key, attestation_key); !r) return r;
  if (!cache_) return {};
  // Sized once, so the buffer never moves and leaves a copy behind.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kKey + sync_protocol::compact::varint_size(now) + kKey);
  bytes.insert(bytes.end(), account_key.data(), account_key.data() + kKey);
  sync_protocol::compact::put_varint(bytes, now);
  bytes.insert(bytes.end(), attestation_key.data(), attestation_key.data() + kKey);
  const sync_protocol::SecretBytes value(std::move(bytes));
  const auto view = value.span();
  auto stored =
      cache_->set(sync_protocol::derive::normalize_email(email),
                  std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
  // Only a warning, because the keys are already held in memory.
  if (!stored) {
    log::warn(kTarget, "the unlocked keys could not be cached; the next start asks again",
              {{"error", stored.error().message()}});
  }
  return {};
}

// Clears memory alone. Unless `delete_cached` removes the stored entry as well, the next
// `held_or_cached` can fill the slot again from it.
Result<void> SessionKeys::empty_slot() {
  auto slot = slot_.lock();
  if (slot.poisoned()) return std::unexpected(kernel::account::keys_poisoned_error());
  if (slot->tag != KeySlot::Empty) credential::zero_key_slot(*slot);
  slot->tag = KeySlot::Empty;
  return {};
}

// Normalizes the address just as the read and the write do; otherwise the entry would be looked
// for under another name.
Result<void> SessionKeys::delete_cached(std::string_view email) {
  if (!cache_) return {};
  return cache_->remove(sync_protocol::derive::normalize_email(email));
}

}  // namespace nolvi::features::sync::credential

namespace nolvi::features::sync::credential {

// Leaves the tag as it was, so a caller that goes on using the slot has to set it, as `fill` and
// `empty_slot` do.
void zero_key_slot(credential::KeySlot& slot) {
  // Both keys, whatever the tag says: a key that was never there is zero
  // already, and one left behind must not outlive the slot's use.
  sodium_memzero(slot.account.data(), slot.account.size());
  sodium_memzero(slot.attestation.data(), slot.attestation.size());
}

}  // namespace nolvi::features::sync::credential

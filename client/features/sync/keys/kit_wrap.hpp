#pragma once

// The recovery-kit key as the other key modules use it: the account's kit
// key, a root's wrap under it (a format-1 blob, see sealed.hpp), and taking
// on the relay's kit record when another device moved the kit. The kit as
// the user meets it (its words, its file, setting it up) is keys/kit/.
//
//   auto kit_wrap = keys::kit::wrap_root_for_kit(wrapping_key, store, root, root_key);
//   auto adopted = keys::kit::adopt_relay_kit(wrapping_key, store, relay);  // relay lock held

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::keys::kit {

using sync_protocol::Bytes;
using sync_protocol::ByteView;
using sync_protocol::Id16;
using sync_protocol::Key;

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::keys::kit";

// The kit key of the account's recovery kit: none without a kit row; the
// open error when the row's seed does not open under `wrapping_key`.
Result<std::optional<Key>> account_kit_key(const Key& wrapping_key,
                                           kernel::account::AccountStore& store);
// `root_key` sealed under the kit key for `root`, with a fresh nonce: a
// format-1 blob.
Result<Bytes> seal_kit_root_wrap(const Key& kit_key, const Id16& root, const Key& root_key,
                                 base::RandomFill random = &base::secure_random);
// The sealed key of a kit wrap whatever its format; none when malformed.
std::optional<sync_protocol::seal::SealedKey> decode_kit_wrap(ByteView bytes);
// The root's kit wrap opened under the kit key: none when it is empty,
// malformed or sealed under another kit.
std::optional<Key> open_kit_wrap(const Key& kit_key, const Id16& root, ByteView kit_wrap);
// The kit wrap of `root_key` under the account's kit; empty (no kit wrap)
// for an account without a kit.
Result<Bytes> wrap_root_for_kit(const Key& wrapping_key, kernel::account::AccountStore& store,
                                const Id16& root, const Key& root_key);
// The same from the root's password wrap, which must open ("wrong
// password") when the account has a kit.
Result<Bytes> fresh_kit_wrap(const Key& wrapping_key, kernel::account::AccountStore& store,
                             const Id16& root, ByteView wrapped_root);
// Whether `kit_wrap` opens under the account's current kit to the same key
// as the password wrap. A malformed wrap, one of another format or one that
// does not open is false; one that opens to another key is false and logged.
Result<bool> kit_wrap_matches(const Key& wrapping_key, kernel::account::AccountStore& store,
                              const Id16& root, ByteView kit_wrap, ByteView wrapped_root);

// What became of the relay's kit record.
struct KitAdoption {
  enum class Kind : std::uint8_t {
    // No signed-in e-mail, or the relay holds no kit record.
    NothingToAdopt,
    // The local kit stays: this device's own staged re-wrap, or the very
    // record this device holds and published.
    KeptLocal,
    // The relay's record became the local row.
    Adopted,
  };
  Kind kind = Kind::NothingToAdopt;
  // Adopted: the seed is another than the local one (or there was none).
  bool seed_replaced = false;
  // Adopted: the kit generation taken on.
  std::uint64_t generation = 0;
  friend bool operator==(const KitAdoption&, const KitAdoption&) = default;
};

// Takes on the relay's kit record when another device moved the kit.
// KitSeedRefused (logged with its `event`) for a record older than the
// local one, one that does not open under `wrapping_key`, or another seed
// at the generation this device published; the local row is then kept.
// The caller holds the relay-client lock.
Result<KitAdoption> adopt_relay_kit(const Key& wrapping_key, kernel::account::AccountStore& store,
                                    relay_client::RelayClient& relay);

// The local row's seed opened for its own generation; none without a row
// or when it does not open.
std::optional<Key> open_local_seed(const std::optional<account::StoredRecoveryKit>& row,
                                   const Key& wrapping_key);
enum class SeedComparison : std::uint8_t { NoLocalSeed, Same, Different };
SeedComparison compare_seed(const std::optional<Key>& local, const Key& relay);
// The row holds exactly the relay's record and has published it.
bool same_record_published(const std::optional<account::StoredRecoveryKit>& row,
                           ByteView relay_blob, std::uint64_t relay_generation);

}  // namespace nolvi::features::sync::keys::kit

namespace nolvi::features::sync::keys {

// Makes the local kit row agree with the relay before a fenced write. A row
// with a staged re-wrap is left alone; a row whose seed the relay does not
// hold yet is published (keys::fenced::publish_kit_seed). Without a row, a
// signed-in account takes the relay's kit-seed record as its row
// (published, rotation 0, not pending); no e-mail or no relay record
// writes nothing. The caller holds the relay-client lock.
Result<void> load_or_init_recovery_kit(kernel::account::AccountStore& store,
                                       relay_client::RelayClient& relay,
                                       const sync_protocol::Key& account_write);

}  // namespace nolvi::features::sync::keys

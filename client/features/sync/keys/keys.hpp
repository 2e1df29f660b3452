#pragma once

// The sealed blobs that keep keys at rest and the checks that open them.
// One byte layout serves all three: a format byte, a 24-byte nonce, then
// the XChaCha20-Poly1305 ciphertext with its varint length (bytes after it
// are ignored).
//
//   format 1  a root key sealed under the account key (`wrapped_root`) or
//             under the recovery-kit key (`kit_wrap`), and this device's
//             wrap of the recovery-kit seed (`wrapped_seed`)
//   format 2  a vault's data key sealed under the account key (`wrapped_dek`)
//
//   auto sealed = keys::decode_saved_vault_key(stored);
//   if (!sealed) return std::unexpected(sealed.error());
//   auto seed = keys::open_device_recovery_kit(account_key, generation, wrap);
//
// Every opened key comes back in a buffer that wipes itself; a failed
// open wipes what it decrypted.
//
// On top of the blobs sit the three key modules of the account:
//
//   kit      the recovery-kit key, a root's kit wrap, and taking on the
//            relay's kit record when another device moved the kit
//   lineage  the chain of roots a new root succeeds, kept per account, and
//            the certificate sealed under the new root's lineage key
//   fenced   every relay write of key material (a root, a vault's binding
//            to its root, the kit seed) declares the key epoch and kit
//            generation this device believes in; the relay's refusals
//            become KeyEpochChanging, KeyEpochStale or a kit error, and a
//            moved kit is adopted and the write made once more under it
//   held     a vault's root as account.db holds it and the sync store
//            caches it: which copy stands, and bringing the other in line
//   kit_rotation  replacing the recovery kit and covering every root of
//            the account under the kit in force
//
// and the vault's own keys: opening them when sync is turned on (minting
// and publishing a root for a vault new to sync), taking the root the
// relay says a vault is bound to, and taking up a root publish that an
// earlier run left unfinished.
//
//   auto taken = keys::take_bound_root(*guard, sync_db, account, unlocked, "v1", key);
//   if (taken && *taken == keys::BoundRootOutcome::Took) ... the round goes on
//
//   auto guard = relay.lock();                      // held for the whole write
//   auto set = keys::fenced::publish_new_vault_root(store, *guard, wrapping_key,
//                                             {wrapped_root, root, vault});

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::keys {

using sync_protocol::Bytes;
using sync_protocol::ByteView;
using sync_protocol::Key;
using sync_protocol::seal::SealedKey;

// The blob's bytes: format byte, nonce, varint length, ciphertext. The
// relay client writes the sealed vault label in the same form.
using relay_client::encode_sealed_key;

// A 24-byte nonce from `random`: every seal takes a fresh one, never an
// old one again. Sync "the secure random source failed".
Result<sync_protocol::Nonce> fresh_nonce(base::RandomFill random = &base::secure_random);

// A wrapped root (format 1). Sync "decode wrapped root: <why>" when the
// bytes do not decode; a complete blob of another format: Sync "this
// vault's saved key is in a format this version can't read. A newer Nolvi
// wrote it, or it's damaged".
Result<SealedKey> decode_sealed_key_blob(ByteView bytes);
// A wrapped data key (format 2): "decode wrapped DEK: <why>", or the same
// sentence as above followed by "; update the app". The format is judged
// only once the whole blob decoded.
Result<SealedKey> decode_saved_vault_key(ByteView bytes);

// This device's wrap of a recovery-kit seed for kit generation `n`, under
// the account key with a fresh nonce.
Result<Bytes> seal_with_random_nonce(const Key& account_key, std::int64_t n, const Key& seed,
                                     base::RandomFill random = &base::secure_random);
// The seed of a kit wrap sealed for generation `n`; Sync "decode wrapped
// kit seed: <why>", or Sync "this device's recovery kit will not open
// under its password" for another format or a key or generation that
// does not open it.
Result<Key> open_device_recovery_kit(const Key& account_key, std::int64_t n, ByteView bytes);

// The root key of a sealed root; a key that does not open it: Sync "wrong
// password".
Result<Key> open_wrapped_with_key(const Key& account_key, const sync_protocol::Id16& root,
                                  ByteView bytes);

// `root_key` sealed under the account key for `root` with a fresh nonce,
// in the wrapped-root form (format 1).
Result<Bytes> seal_root_for_account(const Key& account_key, const sync_protocol::Id16& root,
                                    const Key& root_key);

// A vault's data key staged for a password change, with the vault's id.
struct StagedWrap {
  sync_protocol::VaultId vault_id{};
  Bytes wrapped;
};

// Whether `key` opens every staged wrap and, when the account's kit row
// holds a staged seed re-wrap, that too (for the next kit generation).
// A wrap that does not decode is an error; one that does not open: false.
Result<bool> key_opens_staged_wraps(const Key& key, std::span<const StagedWrap> wraps,
                                    kernel::account::AccountStore& store);

}  // namespace nolvi::features::sync::keys

namespace nolvi::features::sync::keys::kit {

// None when the account has no kit row; else the seed its `wrapped_seed`
// opens to under `account_key`, or why it does not.
Result<std::optional<sync_protocol::Key>> check_device_kit_opens(
    const sync_protocol::Key& account_key, kernel::account::AccountStore& store);

}  // namespace nolvi::features::sync::keys::kit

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

namespace nolvi::features::sync::keys::lineage {

// The most roots a chain keeps; older ones are dropped.
inline constexpr std::size_t kChainLimit = 64;

// Records the lineage of a new root and seals its certificate: the chain is
// the predecessor's stored chain (or [predecessor], or nothing) with `root`
// appended, its newest 64 kept and stored for `root`; the certificate
// speaks for `subject` under the new root's lineage key. None, with nothing
// written, when `wrapped_root` does not open under `wrapping_key` (callers
// report "wrong password").
Result<std::optional<sync_protocol::Bytes>> ensure_root_lineage(
    const sync_protocol::Key& wrapping_key, kernel::account::AccountStore& store,
    sync_protocol::ByteView wrapped_root, const sync_protocol::Id16& root,
    const sync_protocol::seal::LineageSubject& subject,
    const std::optional<sync_protocol::Id16>& predecessor,
    base::RandomFill random = &base::secure_random);

}  // namespace nolvi::features::sync::keys::lineage

namespace nolvi::features::sync::keys::fenced {

using sync_protocol::Bytes;
using sync_protocol::ByteView;
using sync_protocol::Id16;
using sync_protocol::Key;

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::keys::fenced";

// `data_key` sealed for `vault` under `key` with a fresh nonce, as a
// wrapped data key (format 2).
Result<Bytes> seal_with_fresh_nonce(const Key& key, const sync_protocol::VaultId& vault,
                                    const Key& data_key,
                                    base::RandomFill random = &base::secure_random);

// A vault's generation key with its wrap under the wrapping key; the
// caller owns the key, which wipes itself.
struct WrappedGenerationKey {
  Key generation_key;
  Bytes wrapped;
};
Result<WrappedGenerationKey> wrap_generation_key(const Key& wrapping_key,
                                                 const sync_protocol::VaultId& vault,
                                                 const Key& root_key,
                                                 base::RandomFill random = &base::secure_random);

// The kit wrap of a root re-wrapped by a password change: `seed_key`
// opens the device's kit seed, `root_key_owner` opens `new_wrapped_root`.
// Empty when the device holds no kit; an error when either does not open
// or the store cannot be read.
Result<Bytes> kit_wrap_for_rewrapped_root(const Key& seed_key, const Key& root_key_owner,
                                          kernel::account::AccountStore& store, const Id16& root,
                                          ByteView new_wrapped_root);

// The root's existing kit wrap when it still matches the account's kit,
// else a fresh one.
Result<Bytes> kit_wrap_for_root(const Key& wrapping_key, kernel::account::AccountStore& store,
                                const Id16& root, ByteView existing_kit_wrap,
                                ByteView wrapped_root);

// A relay vault's binding to its root, with the vault-write capability the
// relay checks.
struct Binding {
  sync_protocol::VaultId vault{};
  Id16 root{};
  Key vault_write;
};

// Every write below runs inside the caller's hold of the relay-client lock
// (restore_vault_root takes it itself). Refusals: KeyEpochChanging while
// another device's master-password change is under way, KeyEpochStale once
// it moved the key epoch; KitSeedRequired marks the local seed unpublished
// so that the next fenced write publishes it first.

// Binds `binding.vault` to its root: Bound, AlreadyBound (the root the vault
// is bound to) or RootHasCurrent.
Result<relay_client::BindAnswer> bind_vault_root(kernel::account::AccountStore& store,
                                                 relay_client::RelayClient& relay,
                                                 const Key& account_write, const Binding& binding);

// "PUT /roots/<root>" naming no predecessor; any answer but a plain
// acceptance is Sync "the relay refused a root publish that named no
// predecessor". The relay's statement about the key epoch comes back as it
// is, for the fence to judge.
Result<relay_client::FencedOutcome<std::monostate>> publish_root_without_predecessor(
    relay_client::RelayClient& relay, const Id16& root, ByteView wrapped_root, ByteView kit_wrap,
    const Key& account_write);

// Publishes a root without predecessor with its kit wrap made from
// `root_key` under the account's kit (the local kit row first brought in
// step with the relay); when the relay says the kit moved, adopts the
// relay's kit and publishes once more under it. The kit wrap that was
// published (empty for an account without a kit).
Result<Bytes> publish_with_kit_wrap(kernel::account::AccountStore& store,
                                    relay_client::RelayClient& relay, const Key& wrapping_key,
                                    const Key& account_write, const Id16& root, const Key& root_key,
                                    ByteView wrapped_root);

// Publishes a root again, without predecessor, under the kit generation
// `kit_generation` and its kit wrap; no kit adoption.
Result<void> republish_root_under_kit(kernel::account::AccountStore& store,
                                      relay_client::RelayClient& relay,
                                      std::uint64_t kit_generation, const Id16& root,
                                      ByteView wrapped_root, const Key& account_write,
                                      ByteView kit_wrap);

// A vault's keys once it is bound to its new root.
struct VaultKeySet {
  Bytes wrapped_root;
  Bytes wrapped_dek;
  Bytes kit_wrap;  // empty when the account has no kit
  Id16 root{};
  sync_protocol::VaultId vault{};
  Key generation_key;
  Key history_key;
};

// What a vault turned on for sync publishes.
struct VaultKeyRecord {
  Bytes wrapped_root;
  Id16 root{};
  sync_protocol::VaultId vault{};
};

// Publishes the root of a vault being turned on for sync and binds the vault
// to it. Sync "wrong password" before any request when the root does not
// open; a vault bound elsewhere or with a history of its own is refused.
Result<VaultKeySet> publish_new_vault_root(kernel::account::AccountStore& store,
                                           relay_client::RelayClient& relay,
                                           const Key& wrapping_key, const VaultKeyRecord& record,
                                           base::RandomFill random = &base::secure_random);

// Publishes an opened root again and binds `vault` to it, for a vault
// restored from this device; takes the relay-client lock for the whole
// run. The kit wrap that was published.
Result<Bytes> restore_vault_root(relay_client::SharedRelayClient& relay, const Key& wrapping_key,
                                 kernel::account::AccountStore& store, const Id16& root,
                                 const Key& root_key, ByteView wrapped_root,
                                 const sync_protocol::VaultId& vault);

// A root that succeeds `link.predecessor`: the relay's answer on the
// predecessor link (plain acceptance, the root the vault is bound to, or
// the predecessor's successor) and the kit wrap that was sent.
struct SuccessorPublish {
  relay_client::RootWrite answer;
  Bytes kit_wrap;
};

// Publishes a successor root with its kit wrap made from `root_key` under
// the account's kit (the local kit row first brought in step with the
// relay); when the relay says the kit moved, adopts the relay's kit and
// publishes once more under it, and that answer stands.
Result<SuccessorPublish> put_successor_root(kernel::account::AccountStore& store,
                                            relay_client::RelayClient& relay,
                                            const Key& wrapping_key, const Key& account_write,
                                            const Id16& root, const Key& root_key,
                                            ByteView wrapped_root,
                                            const relay_client::PredecessorLink& link);
// The same write once, declaring `kit_generation` and sending `kit_wrap`
// as they are; no kit adoption.
Result<relay_client::RootWrite> put_successor_root_once(
    kernel::account::AccountStore& store, relay_client::RelayClient& relay,
    std::uint64_t kit_generation, const Id16& root, ByteView wrapped_root, ByteView kit_wrap,
    const relay_client::PredecessorLink& link, const Key& account_write);

// The sync round's writes: a root without predecessor with the caller's
// kit wrap, and a vault's binding, each declaring the stored kit
// generation once the kit row is in step with the relay. A moved kit is
// returned as the relay said it; the round passes the result through
// kit_errors_need_unlock.
Result<void> put_root_for_round(kernel::account::AccountStore& store,
                                relay_client::RelayClient& relay, const Key& account_write,
                                const Id16& root, ByteView wrapped_root, ByteView kit_wrap);
Result<relay_client::BindAnswer> bind_root_for_round(kernel::account::AccountStore& store,
                                                     relay_client::RelayClient& relay,
                                                     const Key& account_write,
                                                     const Binding& binding);

// The round cannot wrap a root under a new kit without the master
// password: KitWrapRequired and KitGenerationStale become
// KitWrapNeedsUnlock, inside the same trace wrapper. Everything else
// passes unchanged.
template <class T>
Result<T> kit_errors_need_unlock(Result<T> result);
CommandError kit_error_needs_unlock(CommandError error);

template <class T>
Result<T> kit_errors_need_unlock(Result<T> result) {
  if (result) return result;
  return std::unexpected(kit_error_needs_unlock(std::move(result.error())));
}

// The debug form of a bind answer: "Bound", "AlreadyBound(<hex>)",
// "RootHasCurrent(Some(<hex>))" or "RootHasCurrent(None)".
std::string bind_answer_text(const relay_client::BindAnswer& answer);

// Puts the account's wrapped kit seed on the relay unless it holds it
// already (the row says so), then marks the row published.
Result<void> publish_kit_seed(kernel::account::AccountStore& store,
                              relay_client::RelayClient& relay, const Key& account_write);

}  // namespace nolvi::features::sync::keys::fenced

namespace nolvi::features::sync::db {
class SyncDb;
}  // namespace nolvi::features::sync::db

namespace nolvi::kernel::config {
class AppState;
}  // namespace nolvi::kernel::config

namespace nolvi::features::sync::keys::held {

using kernel::account::AccountStore;
using kernel::account::StoredVaultRoot;
using sync_protocol::Bytes;
using sync_protocol::Id16;

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::keys::held";

// Which copy of a vault's root stands: the account store's row; the sync
// cache, because the vault's open transition moves it to the expected
// relay vault; the sync cache, because the account store holds no row.
enum class RootSource : std::uint8_t { AccountStore = 0, PendingTransition = 1, SyncCache = 2 };

// A vault's root with the copy it was read from. Read from the cache it
// carries the expected relay vault as its generation and no kit rotation.
struct HeldRoot {
  std::string local_vault_id;
  StoredVaultRoot row;
  RootSource source = RootSource::AccountStore;
};

// Decides which copy of the vault's root is authoritative for the relay
// vault `expected`. An account row of another generation with no open
// transition toward `expected` is Sync "this vault's sync data is
// inconsistent. Rebuild sync state"; a row that cannot be read counts as
// none. None when neither copy holds a root.
Result<std::optional<HeldRoot>> verify_root_consistency(db::SyncDb& sync, AccountStore& account,
                                                        std::string_view local_vault_id,
                                                        const Id16& expected);

// The same, then the copy that lags follows: the sync cache follows the
// account row; the account store takes the cached root, unclaimed, only
// where it holds nothing. A failed re-seed is logged, never the caller's
// failure.
Result<std::optional<HeldRoot>> reseed_vault_root(db::SyncDb& sync, AccountStore& account,
                                                  std::string_view local_vault_id,
                                                  const Id16& expected);

// Rewrites the sync store's cached root from `row` unless it already holds
// the same root, wraps and epoch; a failure is logged.
void reseed_sync_cache(db::SyncDb& sync, std::string_view local_vault_id,
                       const StoredVaultRoot& row);

}  // namespace nolvi::features::sync::keys::held

namespace nolvi::features::sync::keys::kit_rotation {

using kernel::account::AccountStore;
using kernel::account::StoredVaultRoot;
using sync_protocol::Bytes;
using sync_protocol::ByteView;
using sync_protocol::Id16;
using sync_protocol::Key;

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::keys::kit_rotation";

// What a rotation and its cover sweep reach: the account store, the relay
// client behind its lock, the vaults' sync stores (for their cached roots)
// and the configuration with its list of vaults.
struct Context {
  AccountStore& account;
  relay_client::SharedRelayClient& relay;
  db::SyncDb& sync;
  kernel::config::AppState& config;
};

// Roots whose kit wrap was recomputed and published; roots whose key does
// not open under the wrapping key and that no other step covered; roots
// whose published kit wrap already belongs to the kit in force.
struct CoverCounts {
  std::uint32_t rewrapped = 0;
  std::uint32_t skipped = 0;
  std::uint32_t already_covered = 0;
  friend bool operator==(const CoverCounts&, const CoverCounts&) = default;
};

// Whether the kit now in force was minted by another device.
struct RotationAnswer {
  bool adopted = false;
  friend bool operator==(const RotationAnswer&, const RotationAnswer&) = default;
};

// Covers every root of the account under the kit in force: first the
// configured vaults' rows (a row stamped with the current rotation counts
// as covered unseen; others are published again with a fresh kit wrap and
// written back with the rotation in force after the publish), then every
// other root the relay lists (published again unless its kit wrap already
// opens under the kit). No row is written for a root only the relay
// lists. The first failing read, capability or fenced write ends the
// sweep; its progress is the rows' stamps, so running it again resumes.
Result<CoverCounts> cover_roots(const Key& wrapping_key, const Context& ctx);

// Replaces the account's recovery kit: a fresh seed published under the
// next kit generation, or, where another device already replaced the kit,
// that kit adopted instead. Either way the new kit waits for the user to
// save it, and the cover sweep runs (its failure is only logged).
Result<RotationAnswer> rotate_recovery_kit(const Key& wrapping_key, const Context& ctx);
// Brings this device's kit in step with the relay and runs the cover sweep
// again; zero counts, with no relay call, for an account without a kit.
Result<CoverCounts> resume_kit_rotation(const Key& wrapping_key, const Context& ctx);
// `resume_kit_rotation`, whose failure is logged and dropped.
void sweep_after_kit_change(const Key& wrapping_key, const Context& ctx);
// Stores the kit row again with its pending flag set; Sync "this account
// has no recovery kit" without one.
Result<void> mark_kit_pending(AccountStore& store);
// Publishes a newly wrapped seed for `generation` + 1 under the caller's
// hold of the relay-client lock, declaring the stored key epoch: whether
// the relay took it (false when it holds a newer kit generation).
// KeyEpochChanging while a password change is under way elsewhere,
// KeyEpochStale once it moved the key epoch.
Result<bool> put_rotated_seed(relay_client::RelayClient& relay, AccountStore& store,
                              const Key& wrapping_key, ByteView wrapped_seed,
                              std::uint64_t generation);

}  // namespace nolvi::features::sync::keys::kit_rotation

namespace nolvi::features::sync::keys::lineage {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::keys::lineage";

// What taking up an unfinished root publish came to.
struct RootPublishResume {
  enum class Kind : std::uint8_t {
    // Nothing was pending, or the publish finished and its marker went, or
    // the marker was discarded (the root no longer opens, or the relay
    // refused the binding).
    Settled,
    // The relay refused the publish for its write capability; the marker
    // went.
    FoundingRefused,
    // Another device's root holds the predecessor link (`answer`); nothing
    // was recorded and the marker stays.
    PredecessorTaken,
  };
  Kind kind = Kind::Settled;
  std::optional<relay_client::RootWrite> answer;  // PredecessorTaken
};

// Takes up the vault's pending "enable" transition: publishes and binds its
// root under the key fence, records it in the sync store and account.db and
// ends the marker. A sync store of another identity is set aside
// ("sync.db.replaced-<secs>"), never deleted. The caller holds the
// relay-client lock. A failure other than those above leaves the marker.
Result<RootPublishResume> resume_root_publish(relay_client::RelayClient& relay, db::SyncDb& sync,
                                              kernel::account::AccountStore& account,
                                              std::string_view local_vault_id,
                                              const sync_protocol::Key& account_key,
                                              base::RandomFill random = &base::secure_random);

// A fenced write's error: WriteRefused (through trace wrappers) ends the
// marker and gives FoundingRefused; any other error is the result.
Result<RootPublishResume> discard_if_capability_refused(kernel::account::AccountStore& account,
                                                        std::string_view local_vault_id,
                                                        CommandError error);
// Bound lets the caller go on (none); any other answer ends the marker and
// gives Settled.
Result<std::optional<RootPublishResume>> discard_unless_bound(
    kernel::account::AccountStore& account, std::string_view local_vault_id,
    const relay_client::BindAnswer& verdict);

// Caches the root in the vault's sync store, key source "derived"; an empty
// kit wrap is stored as none.
Result<void> store_identity_root(db::SyncDb& sync, std::string_view local_vault_id,
                                 const sync_protocol::Id16& root,
                                 sync_protocol::ByteView wrapped_root,
                                 sync_protocol::ByteView kit_wrap, std::int64_t epoch);

// The lineage chain a root's record certifies, checked against the relay's
// vault index: the root's own predecessor certificate, then every
// certificate of a vault the index says was superseded by `relay_vault`,
// each opened under the lineage key of `root_key`. A certificate that does
// not open, or speaks for another root, is passed over. An opened one with
// an empty chain, one whose next-to-last entry is not the root or vault it
// came from, and two that disagree, fail with LineageUncertified. None
// when nothing opened or the chain has fewer than two entries.
Result<std::optional<std::vector<sync_protocol::Id16>>> certified_chain(
    const relay_client::RootRecord& record, const sync_protocol::Key& root_key,
    std::span<const relay_client::VaultIndexEntry> index, const sync_protocol::Id16& relay_vault);

}  // namespace nolvi::features::sync::keys::lineage

namespace nolvi::features::sync::keys {

using sync_protocol::Id16;

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::keys";

// What taking the bound root did for a vault before its round.
enum class BoundRootOutcome : std::uint8_t {
  Skipped,   // no identity, not enabled, or no data key at hand
  RootHeld,  // account.db holds a root for the vault
  Took,      // the vault took the relay's bound root
  NotTaken,  // the bound root is not this vault's, or its founding was refused
  NotBound,  // the relay binds the vault's generation to no root
};

// A bound root that opens under the account key and derives the vault's
// own data key.
struct VerifiedRoot {
  relay_client::RootRecord record;
  std::optional<std::vector<Id16>> chain;
  Bytes kit_wrap;
  Key history_key;
};

// Opens the vault's keys with the account key and seats them, then marks
// the vault enabled. A vault new to sync gets a minted root first, stored
// as a pending "enable" transition before the relay sees it, published
// and bound, then recorded in account.db and its sync store. Takes the
// relay-client lock for the publish only.
Result<void> unlock_vault_key(relay_client::SharedRelayClient& relay, db::SyncDb& sync,
                              kernel::account::AccountStore& account,
                              kernel::account::UnlockedKeys& unlocked,
                              std::string_view local_vault_id, const Key& account_key,
                              base::RandomFill random = &base::secure_random);

// Before a vault's round: finishes an unfinished root publish, then, when
// this device holds no root for the enabled vault, takes the root the
// relay's vault index binds its generation to. The caller holds the
// relay-client lock.
Result<BoundRootOutcome> take_bound_root(relay_client::RelayClient& relay, db::SyncDb& sync,
                                         kernel::account::AccountStore& account,
                                         kernel::account::UnlockedKeys& unlocked,
                                         std::string_view local_vault_id, const Key& account_key);

// Fetches the bound root's record and proves it: it opens under the
// account key and derives `data_key` for `vault`. None (logged) when it
// does not; Sync "the relay pointed to a synced copy it doesn't have.
// Nothing was recorded" when the relay has no record.
Result<std::optional<VerifiedRoot>> verify_bound_root(
    relay_client::RelayClient& relay, kernel::account::AccountStore& account,
    const Key& account_key, std::string_view local_vault_id, const sync_protocol::VaultId& vault,
    const Key& data_key, const Id16& root, const relay_client::VaultsResponse& index);

// The opened key, or Sync "wrong password".
Result<Key> opened_key_or_wrong_password(std::optional<Key> opened);
// `earlier` when there is one, else the relay's 404 "rejected" refusal.
CommandError missing_key_error(std::optional<CommandError> earlier);

// The kit rotation a newly recorded root is stamped with: the account's
// kit row's, none without a row.
Result<std::optional<std::int64_t>> stamped_kit_rotation(kernel::account::AccountStore& account);

// Whether `sealed_root` decodes and opens under `account_key` for `root`.
bool sealed_root_opens(const Key& account_key, const Id16& root, ByteView sealed_root);

// ---- Seating a vault root's key ----

// Holds `key` (the root's history key) under `root` in the history-key
// map. When `bound_root` is given and is another root, the vault is moved
// onto it (its history key opened from the account's stored root with
// `account_key`, and `root`'s released unless another vault uses it:
// `reseat_vault_root`) and that is the result.
Result<void> seat_vault_key(db::SyncDb& sync_db, kernel::account::AccountStore& store,
                            kernel::account::UnlockedKeys& unlocked,
                            const sync_protocol::Key& account_key, std::string_view vault_id,
                            const std::optional<sync_protocol::Id16>& bound_root,
                            const sync_protocol::Id16& root, sync_protocol::Key key);

// Seats the history key of the vault's bound root again: the account's
// `vault_roots` row for the vault must hold `bound_root` (else Sync "this
// vault's sync data is inconsistent"); its wrapped root opens under
// `account_key` (Sync "wrong password" when it does not) and the root's
// history key goes into the history-key map under the root id. Then the
// key of `former_root`, the root the vault moved away from, is released
// unless another vault still uses it (`release_former_root`).
Result<void> reseat_vault_root(db::SyncDb& sync_db, kernel::account::AccountStore& store,
                               kernel::account::UnlockedKeys& unlocked,
                               const sync_protocol::Key& account_key, std::string_view vault_id,
                               const sync_protocol::Id16& bound_root,
                               const std::optional<sync_protocol::Id16>& former_root);

// Zeroes and drops the history key of `former_root` unless a vault folder
// of the data root other than `vault_id` still uses that root: the
// account's held root for it or, failing that, the root its existing sync
// store records. Only names that can be store folders are looked at, and
// no store is created; another vault's read errors are skipped. The
// listing's failure is the result.
Result<void> release_former_root(db::SyncDb& sync_db, kernel::account::AccountStore& store,
                                 kernel::account::UnlockedKeys& unlocked, std::string_view vault_id,
                                 const sync_protocol::Id16& former_root);

}  // namespace nolvi::features::sync::keys

#pragma once

// Every relay write of key material (a root, a vault's binding to its
// root, the kit seed) declares the key epoch and kit generation this device
// believes in; the relay's refusals become KeyEpochChanging, KeyEpochStale
// or a kit error, and a moved kit is adopted and the write made once more
// under it.
//
//   auto guard = relay.lock();                      // held for the whole write
//   auto set = keys::fenced::publish_new_vault_root(store, *guard, wrapping_key,
//                                                   {wrapped_root, root, vault});

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/secret.hpp"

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

#pragma once

// A vault's permanent identity on the relay: a root (its id and its key,
// kept only sealed under the account's wrapping key) and the first
// generation that the vault syncs as. Minting draws a fresh identity;
// publishing and binding it is the fenced writes' business.
//
//   auto minted = onboarding::mint_vault_root(wrapping_key, std::nullopt);
//   if (!minted) return std::unexpected(minted.error());
//   // store the intent, then publish minted->root with minted->wrapped_root
//
// A page this device first meets on the relay takes the relay's snapshot
// of it as its baseline before any of its frames are applied:
//
//   std::optional<replica::PageReplica> slot(std::move(resident));
//   auto seated = onboarding::seat_relay_baseline(slot, key, db, "work", blob.bytes, nonce);
//
// The verbs that settle a page's open decision outside a round first check
// that the vault syncs and is unlocked:
//
//   auto gates = onboarding::check_verb_gates(db, unlocked, account, "work");
//   if (!gates) return std::unexpected(gates.error());
//   // gates->vault, gates->key (wiped when `gates` goes), gates->actor
//
// and then settle it: adopt takes the relay's lineage of the page and
// merges this device's file into it; supersede gives the path a new page
// whose first content is the file, and purges the old page on the relay.
// The bulk verbs do the same for every open decision of the vault. They
// run on the sync worker between rounds and hold the relay client
// throughout:
//
//   onboarding::VerbContext verb{relay, db, unlocked, account, state, write_lock, "work", folder};
//   auto done = onboarding::adopt_page(verb, "notes/a.md");
//
// The identity verbs renew the vault's root: a new identity succeeding
// the held root, the held root bound again on a relay that lost it, or a
// reset onto a fresh lineage beside the old relay vault. Each records its
// transition before the relay hears of it:
//
//   onboarding::IdentityContext ctx{relay, db, account, unlocked, state, handlers,
//                                   &app, "work", wrapping_key, label};
//   auto done = onboarding::reset_vault_lineage(ctx);

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/fenced.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::kernel::account {
class AccountStore;
class UnlockedKeys;
}  // namespace nolvi::kernel::account
namespace nolvi::kernel::config {
class AppState;
}
namespace nolvi::kernel::exhaustion {
class ExhaustionState;
}
namespace nolvi::kernel::fs {
class FileWriteLock;
}
namespace nolvi::features::history::db {
class HistoryDb;
}

namespace nolvi::features::sync::onboarding {

// A freshly drawn identity. The root key itself is not kept: it lives only
// in `wrapped_root`, sealed under the wrapping key with `root` bound in.
struct MintedRoot {
  sync_protocol::Bytes wrapped_root;
  sync_protocol::Id16 root{};
  sync_protocol::VaultId vault{};  // the first generation's id
  std::optional<sync_protocol::Id16> predecessor;
};

// Draws a root id, a root key and a nonce, seals the key under
// `wrapping_key`, then draws the first generation's id. Sync "the secure
// random source failed" when `random` does.
Result<MintedRoot> mint_vault_root(const sync_protocol::Key& wrapping_key,
                                   const std::optional<sync_protocol::Id16>& predecessor,
                                   base::RandomFill random = &base::secure_random);

// What the dispatcher lends an identity verb: the stores and key maps of
// the sync worker, the lineage driver's steps, the vault, the account's
// wrapping key (a wiping copy) and, for the verbs that may restart the
// vault on a new relay vault, its sealed label to publish there.
struct IdentityContext {
  relay_client::SharedRelayClient& relay;
  db::SyncDb& sync_db;
  kernel::account::AccountStore& account;
  kernel::account::UnlockedKeys& unlocked;
  drive::state::SyncState& state;
  const transition::Handlers& handlers;
  kernel::config::AppState* app = nullptr;
  std::string local_id;
  sync_protocol::Key wrapping_key;
  std::optional<sync_protocol::Bytes> label;
};

// Gives the vault a new permanent identity: a fresh root succeeding the
// held one, recorded as the vault's pending transition before any relay
// write and driven from there. Sync "vault is not enabled for sync", "this
// vault has no key to replace. Rebuild sync state", "another device has
// already moved this vault to a new synced copy. Rejoin it instead" (the
// relay's successor of the held root is certified as this account's own
// move: nothing recorded), "wrong password"; the relay's and the driver's
// own errors (a recorded transition stays for a later drive).
Result<void> new_vault_identity(const IdentityContext& ctx);

// Binds the held root on the relay again, for a relay that lost it, and
// clears the vault's relay-lost mark. Sync "vault is not enabled for
// sync", "this vault has no permanent identity to re-establish", "wrong
// password" (nothing sent); a relay refusal of this device's write
// capability is also recorded against the vault.
Result<void> reestablish_vault(const IdentityContext& ctx);

// Publishes the vault's sealed label under the relay vault its sync store
// names. Never fails: a vault without a relay id or a poisoned relay lock
// ends it silently, a failed publish is a warning.
void republish_vault_label(relay_client::SharedRelayClient& relay, db::SyncDb& sync_db,
                           kernel::account::AccountStore& account,
                           kernel::account::UnlockedKeys& unlocked, std::string_view local_id,
                           sync_protocol::ByteView label);

// The held root published again and `vault` bound to it, in the session
// (refreshed first when about to expire, and once more after a 401). The
// kit wrap that was published.
Result<sync_protocol::Bytes> restore_root_on_relay(relay_client::SharedRelayClient& relay,
                                                   kernel::account::AccountStore& account,
                                                   const sync_protocol::Key& wrapping_key,
                                                   const kernel::account::StoredVaultRoot& row,
                                                   const sync_protocol::Key& root_key,
                                                   const sync_protocol::VaultId& vault);

// Resets the vault onto a fresh lineage: a new root without predecessor
// on a new relay vault that supersedes the old one. Recorded as the
// vault's pending transition before any relay write, then finished. Sync
// "vault is not enabled for sync", "wrong password" (nothing recorded).
Result<void> reset_vault_lineage(const IdentityContext& ctx);

// Carries out a recorded reset: binds the new root on the new relay vault
// (every attempt), supersedes the old relay vault unless the relay side is
// already committed (a foreign or replaced old vault is left orphaned),
// then swaps the vault's local state onto the new identity and ends the
// transition; last publishes `label` under the new relay vault, when
// given. Local state changes only after the relay side is committed.
Result<void> finish_lineage_restart(transition::DriveContext& ctx, std::string_view local_id,
                                    const transition::Supersede& reset, bool relay_committed,
                                    const sync_protocol::Key& wrapping_key,
                                    const std::optional<sync_protocol::Bytes>& label);

// Marks the relay step of the vault's pending transition as done.
Result<void> mark_relay_committed(kernel::account::AccountStore& account,
                                  std::string_view local_id);

// Publishes the minted root and binds its new relay vault to it, under the
// relay-client lock ("relay client lock poisoned"). A rebind of the same
// root is accepted, so a resumed reset binds again.
Result<keys::fenced::VaultKeySet> bind_new_root_locked(relay_client::SharedRelayClient& relay,
                                                       kernel::account::AccountStore& account,
                                                       const sync_protocol::Key& wrapping_key,
                                                       const MintedRoot& minted);

// The relay's snapshot of the slot's page (sealed as a snapshot of its
// vault and page at actor 0, seq 0) becomes the page's baseline: its text
// seeds the replica's engine, as a restore from the stored baseline would,
// and the mapping is stored. Sync "relay served an unreadable page
// snapshot" when the seal does not open and "page snapshot is not utf-8:
// ..." for text that is not UTF-8, both with nothing changed. A refused
// seed or a failed store write empties the slot, since its engine no
// longer matches the store.
//
// With `SeatEngine::Owed`, a replica that holds only what the store does
// (`replica::holds_only_stored`, never compacted) and a snapshot whose seed
// comes back as its text are seated without building the engine: the same
// baseline is stored, and the replica is marked as standing for its seed
// (`replica::PageReplica::seed_owed`), for a caller that gives it up
// before anything reads its merge state. Any other seat builds the engine,
// with the same checks and words.
enum class SeatEngine : std::uint8_t { Built, Owed };
Result<void> seat_relay_baseline(std::optional<replica::PageReplica>& slot,
                                 const sync_protocol::Key& vault_key, db::SyncDb& db,
                                 std::string_view vault_id,
                                 std::span<const std::uint8_t> ciphertext,
                                 const sync_protocol::Nonce& nonce,
                                 SeatEngine engine = SeatEngine::Built);

// What a verb on a vault's pages needs before it touches anything: the
// vault's relay id, its key (a wiping cell: zeroed when the result goes, on
// every path) and this device's actor id.
struct VerbGates {
  sync_protocol::VaultId vault{};
  sync_protocol::Key key;
  std::uint64_t actor = 0;
};

// Sync "vault is not enabled for sync" when the store records no relay id
// for `local_vault_id`, and "vault is locked; unlock it first" when no key
// is held for it; the store's, the key map's and the account store's own
// errors come back unchanged.
Result<VerbGates> check_verb_gates(db::SyncDb& db, kernel::account::UnlockedKeys& unlocked,
                                   kernel::account::AccountStore& account,
                                   std::string_view local_vault_id);

// The verb's page alone, as the late-effects pass takes a vault's pages.
drive::state::PageMap single_page_map(replica::PageReplica page);

// Puts `page` into the vault's resident pages (the vault's entry made when
// missing), dropping any state it replaces; removes a page's state from
// them (none held is no error). Each takes the residency lock once; Sync
// "sync-state lock poisoned" when it is poisoned.
Result<void> seat_page_state(drive::state::SyncState& state, std::string_view local_vault_id,
                             replica::PageReplica page);
Result<void> evict_page_state(drive::state::SyncState& state, std::string_view local_vault_id,
                              const db::PageId& page);

// The vault's root as bound on the relay, when this device holds one for
// the relay vault `vault`; none otherwise. Never fails: a root that cannot
// be read counts as none and the relay is then told "unbound".
std::optional<sync_protocol::Id16> bound_root(db::SyncDb& db,
                                              kernel::account::AccountStore& account,
                                              std::string_view local_vault_id,
                                              const sync_protocol::VaultId& vault);

// Hands back what the late-effects pass worked on: every page state of
// `pages` seated into the vault's resident pages (the first failure is the
// result), then the last of `failures`, when there are any, warned about
// and recorded as the vault's last error. Only the seating and that record
// can fail.
Result<void> settle_late_effects(drive::state::SyncState& state, std::string_view local_vault_id,
                                 drive::state::PageMap pages,
                                 const std::vector<drive::state::PageFailure>& failures);

// What the dispatcher lends a page verb.
struct VerbContext {
  relay_client::SharedRelayClient& relay;
  db::SyncDb& sync_db;
  kernel::account::UnlockedKeys& unlocked;
  kernel::account::AccountStore& account;
  drive::state::SyncState& state;
  kernel::fs::FileWriteLock& write_lock;
  std::string local_id;
  std::filesystem::path folder;
  // The vault's history store, when it has one, and the disk-full latches
  // a page write reports to, when the application keeps them.
  history::db::HistoryDb* history = nullptr;
  const kernel::exhaustion::ExhaustionState* exhaustion = nullptr;
  // Called once the page file was read, before the relay is asked: where
  // tests change the file under a verb.
  std::function<void()> after_read;
};

// Adopt: the relay's lineage of the page at `path` becomes its baseline,
// this device's file is merged into it as an edit, and the file is written
// from the merge (unless it changed since it was read). Supersede: the
// path gets a new page whose first content is the file; the old page is
// purged on the relay and forgotten here. Each clears the path's open
// decision as its last step. Failures: Sync "no page registered for
// {path}", "cannot adopt {path}: no local file to merge", "cannot
// supersede {path}: no local file", "cannot adopt {path}: the relay holds
// no lineage for this page", the gates', the relay's and the stores' own.
// A failure whose innermost error is the relay's write refusal is also
// recorded against the vault.
Result<void> adopt_page(const VerbContext& verb, std::string_view path);
Result<void> supersede_page(const VerbContext& verb, std::string_view path);

// The single-page verb over every open decision of the vault, in path
// order; a failure leaves its decision and the loop goes on. Sync "{n} of
// {total} notes failed to adopt; their decisions still stand (last:
// {path}: {error})" (or "supersede"), carrying the last failure's relay
// trace id.
Result<void> adopt_all_pages(const VerbContext& verb);
Result<void> supersede_all_pages(const VerbContext& verb);

}  // namespace nolvi::features::sync::onboarding

#pragma once

// Finding where a synced vault went on the relay, without trusting the
// relay blindly. A relay vault can be superseded by a newer one (its
// vault-index entry names the successor) and a root by a newer root (the
// retired root's record names it); the walks follow those pointers with a
// bound on the ids they may meet, the certificate check verifies that the
// new root or vault was made by this account, and the relay-copy verdict
// reads a root's record and opens its key consistently. The rejoin,
// transition and recovery paths build on these, and on the refusals that
// record that a vault needs the user's attention.
//
//   auto found = recovery::follow_vault_successors(relay, store, vault);
//   if (!found) return std::unexpected(found.error());
//   if (*found) ... (*found)->entry is where the vault lives now
//   auto material = recovery::fetch_verified_root(relay, store, wrapping_key, entry, index);
//
// Every relay read runs within the session: refreshed first when about to
// expire, refreshed and read once more after a 401. No lock is held
// between reads.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}

namespace nolvi::features::sync::recovery {

using Id = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;
using kernel::account::AccountStore;

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::recovery";

// A walk's set of seen ids, the starting one included, may not reach this.
inline constexpr std::size_t kRingBound = 65;

// ---- The walks ----

// Where a superseded relay vault went: the final entry, the certificate of
// the hop that reached it and the vault that pointed to it.
struct VaultFound {
  client::VaultIndexEntry entry;
  std::optional<Bytes> certificate;
  Id predecessor{};
};
// Follows `superseded_by` from `start` through the account's vault index,
// read once. None when the start is not superseded, or when the relay
// lists no entry for the last successor. A ring, or a chain that would
// see 65 ids, fails (warn "this vault's successor pointers form a ring;
// nothing was adopted").
Result<std::optional<VaultFound>> follow_vault_successors(client::SharedRelayClient& relay,
                                                          AccountStore& store, const Id& start);

// Where a retired root went.
struct RootWalk {
  enum class Kind : std::uint8_t { Found, DeadEnd, NoRecord };
  Kind kind = Kind::NoRecord;
  // Found only: the final record, the certificate of the last hop and the
  // root that pointed to it (none when no hop was made).
  std::optional<client::RootRecord> record;
  std::optional<Bytes> certificate;
  std::optional<Id> predecessor;
};
// Follows `successor` from `start` through the root records, one read a
// hop. A root that is not retired is found when no hop was made yet or it
// names a generation; a retired root without successor, or a successor
// without generation, is a dead end; no record at the start is NoRecord,
// later a dead end. The ring rule is the vault walk's.
Result<RootWalk> follow_root_successors(client::SharedRelayClient& relay, AccountStore& store,
                                        const Id& start);

// ---- Certificates ----

// The chain (oldest first) that the certificates of `record` agree on:
// its own predecessor certificate, then every certificate of a vault the
// index says was superseded by `relay_vault`, each opened under the
// lineage key of `root_key`. A certificate that does not open, or speaks
// for another root, is passed over. An opened one with an empty chain,
// one whose next-to-last entry is not the root or vault it came from, and
// two that disagree, fail with LineageUncertified. None when nothing
// opened or the chain has fewer than two entries.
Result<std::optional<std::vector<Id>>> check_lineage_certificates(
    const client::RootRecord& record, const sync_protocol::Key& root_key,
    std::span<const client::VaultIndexEntry> index, const Id& relay_vault);

// ---- The relay's copy of a root ----

struct RootCopy {
  client::RootRecord record;
  sync_protocol::Key root_key;
};
// Reads the record of `root` and opens its key under the wrapping key.
// No record: "the relay pointed to a synced copy it doesn't have. Nothing
// was changed"; a record whose current generation is not `expected`:
// "this vault's synced copy changed while it was being read. Try again";
// a key that does not open: "wrong password".
Result<RootCopy> relay_copy_verdict(client::SharedRelayClient& relay, AccountStore& store,
                                    const sync_protocol::Key& wrapping_key, const Id& expected,
                                    const Id& root);

// What installing a recovered vault takes: its ids, the identity its sync
// store gets (the generation key sealed under the account key, and the
// root's row), the lineage chain when there is one, and the generation
// and history keys, which wipe themselves.
struct RecoveryMaterial {
  Id vault{};
  Id root{};
  kernel::account::StoredVaultRoot identity;
  Bytes wrapped_dek;
  std::optional<std::vector<Id>> chain;
  sync_protocol::Key data_key;
  sync_protocol::Key history_key;
};
Result<RecoveryMaterial> build_material(const client::VaultIndexEntry& entry,
                                        const client::RootRecord& record,
                                        const sync_protocol::Key& root_key,
                                        std::optional<std::vector<Id>> chain,
                                        const sync_protocol::Key& wrapping_key);

// The verified material of the relay vault `entry`: its root's record read
// and opened, its certificates checked against `index`. An entry without
// a root is the relay's refusal "(404 rejected)".
Result<RecoveryMaterial> fetch_verified_root(client::SharedRelayClient& relay, AccountStore& store,
                                             const sync_protocol::Key& wrapping_key,
                                             const client::VaultIndexEntry& entry,
                                             std::span<const client::VaultIndexEntry> index);

// ---- Refusals ----

// The relay served back a lineage this device lost a race to: the vault's
// rejoin outcome becomes NeedsAction and the refusal is the error (or the
// state's own failure).
CommandError refuse_lost_race(drive::state::SyncState& state, std::string_view local_vault_id);
// The relay names a new identity with no certificate this device can
// check: NeedsAction, and LineageUncertified.
CommandError refuse_uncertified_identity(drive::state::SyncState& state,
                                         std::string_view local_vault_id);
// The target the user confirmed moved before it was joined.
CommandError moved_error();

}  // namespace nolvi::features::sync::recovery

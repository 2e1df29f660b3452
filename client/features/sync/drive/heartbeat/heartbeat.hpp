#pragma once

// The heartbeat: after a vault's scheduled round this device publishes a
// sealed attestation of where each of its vaults stands (its registry and
// pages), reads the other devices' attestations back from the relay's
// device list, and keeps per sibling the fork-detection demands that, when
// a disagreement survives enough rounds, raise the vault's integrity alarm.
//
//   heartbeat::publish_attestation(relay, db, keys, store, state, attest_key,
//                                  account_write, "work", round_ok, now);
//   heartbeat::classify_siblings(relay, db, store, state, attest_key, "work",
//                                stream_mark, digest_mark, now);
//
// Both run on the sync worker between rounds; the scheduler logs their
// errors and never fails a round for them. Everything they keep lives in
// the sync state's heartbeat record, in memory only.
//
// The registry digest an attestation carries is that of the registers the
// device's stored registry frames give when folded up to a coordinate, so
// that two devices that hold the same frames up to the same coordinate
// compute the same digest whatever else each has taken in since:
//
//   auto folded = heartbeat::fold_registry_at(db, vault_id, vault, key, frontier);
//   auto digest = sync_mappings_wire::codec::register_map_digest(*folded);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync-protocol/heartbeat/frame.hpp"
#include "sync-protocol/secret.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::features::sync::drive::heartbeat {

// Folds, last writer wins, the registers of the vault's stored registry
// frames whose (actor, seq) lies within `at` (an absent actor counts 0).
// A frame that does not decode is "corrupt stored registry frame: ...", one
// that does not open or whose register does not decode is "stored registry
// frame unreadable on a coordinate fold: ...".
Result<sync_mappings_wire::RegisterMap> fold_registry_at(db::SyncDb& db, std::string_view vault_id,
                                                         const db::VaultId& vault,
                                                         const sync_protocol::Key& key,
                                                         const sync_protocol::VersionVector& at);

// ---- Publishing this device's attestation ----

// An unchanged attestation is published again after this many seconds.
inline constexpr std::uint64_t kRepublishAfter = 21'600;
// Page summaries kept per vault for the siblings' late comparisons.
inline constexpr std::size_t kPublishedSummaries = 16;

// The pages comparison's view of one attested vault.
state::PageSummary page_summary(const state::HeartbeatVault& entry);

// After a round of `local_id`: rebuilds the vault's entry (when `round_ok`;
// removes it otherwise), then seals every vault's entry into one
// attestation and stores it on the relay when it changed or is
// kRepublishAfter seconds old. An attestation too large for the relay's
// slot is logged and shown as the vault's last error, and is no error.
Result<void> publish_attestation(relay_client::SharedRelayClient& relay, db::SyncDb& db,
                                 kernel::account::UnlockedKeys& keys,
                                 kernel::account::AccountStore& store, state::SyncState& state,
                                 const sync_protocol::Key& attestation_key,
                                 const sync_protocol::Key& account_write, std::string_view local_id,
                                 bool round_ok, std::uint64_t now);

// PUT /devices/attest with a fresh token; after a refused session one
// refresh and one more PUT. The relay's put_seq.
Result<std::uint64_t> publish_with_refresh(relay_client::SharedRelayClient& relay,
                                           kernel::account::AccountStore& store,
                                           std::span<const std::uint8_t> attestation,
                                           const sync_protocol::Key& account_write);

// ---- Comparing with the siblings ----

// GET /devices with a fresh token; after a refused session one refresh and
// one more GET.
Result<relay_client::DevicesResponse> list_devices_with_refresh(
    relay_client::SharedRelayClient& relay, kernel::account::AccountStore& store);

// What this device attests of each vault it syncs, by sync vault id: the
// local view the fork check compares the siblings' attestations with.
// Empty until a round of a vault was attested.
Result<sync_protocol::forkcheck::LocalView> fork_local_view(db::SyncDb& db,
                                                            state::SyncState& state);

// The name a device goes by in the heartbeat's logs: its label, or its
// actor as 16 hex digits when the label is blank.
std::string device_display_name(std::uint64_t actor, std::string_view label);

// The heartbeat leg of `local_id`: reads the device list, runs the fork
// check, prunes the demands of departed siblings, runs every sibling's
// demands and settles the vault's integrity alarm. `stream_mark` lets the
// registry-stream and totals demands count the round, `digest_mark` the
// registry-digest demand. A device list that cannot be read skips the run
// (logged) and is no error; a store failure or a poisoned lock is.
Result<void> classify_siblings(relay_client::SharedRelayClient& relay, db::SyncDb& db,
                               kernel::account::AccountStore& store, state::SyncState& state,
                               const sync_protocol::Key& attestation_key, std::string_view local_id,
                               bool stream_mark, bool digest_mark, std::uint64_t now);

// One run of the heartbeat leg for a vault: what it compares against, read
// once at its start, and what it gathers as it goes.
struct LegRun {
  std::string local_id;
  db::VaultId vault{};
  std::uint64_t own_actor = 0;
  std::uint64_t local_failures = 0;  // rows of the vault's failed pages
  bool stream_mark = false;
  bool digest_mark = false;
  std::uint64_t now = 0;
  state::HeartbeatVault ours;
  std::vector<state::PageSummary> published;  // oldest first
  std::optional<state::RegistryDigestRecord> registry;
  // The last published attestation's issued_at and put_seq.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> own;
  // The first cause recorded in the run.
  std::optional<state::Integrity> cause;
  bool every_heard = true;
  bool processed_any = false;
};

// Runs every demand of one sibling whose attestation opened to `report`:
// suppression, registry-digest and, when the sibling reports the vault,
// registry-stream, totals and pages.
Result<void> compare_sibling(state::SyncState& state, LegRun& run, std::uint64_t actor,
                             std::string_view label,
                             const sync_protocol::heartbeat::HeartbeatFrame& report);

// The end of a run: a recorded cause raises the vault's alarm; without one
// the alarm clears once a sibling was processed, every one was heard and no
// demand of the vault stands.
Result<void> settle_alarm(state::SyncState& state, const LegRun& run);

// ---- The demands' logs and verdict gate ----

// Who a demand is about, for its logs.
struct DemandSubject {
  std::string_view local_id;
  const db::VaultId& vault;
  std::uint64_t sibling_actor = 0;
  std::string_view device;
};

// warn "a fork-detection demand changed state". `transition` is "armed",
// "incremented", "satisfied" or "lapsed"; `rounds` counts only for
// "incremented".
void log_demand_transition(const DemandSubject& subject, std::string_view machine,
                           std::string_view transition, std::uint32_t rounds);

// The cause a verdict records: a kind of state::Integrity and, for
// withheld frames, their count.
std::string cause_debug_form(const state::Integrity& cause);

// Whether the verdict is barred by this device's own failed pages; a
// barred verdict is logged with the leg that reached it and records
// nothing, an unbarred one offers `cause` to `slot` (the first one stays).
bool gate_verdict(const DemandSubject& subject, const state::Integrity& cause,
                  std::uint64_t local_failures, std::string_view leg,
                  std::optional<state::Integrity>& slot);

}  // namespace nolvi::features::sync::drive::heartbeat

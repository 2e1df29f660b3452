#pragma once

// The sync machinery's in-memory record, shared by the sync worker, the sync
// commands, the status command and the heartbeat. It keeps one status entry
// per vault (what the front end shows: last success, last error, progress,
// the relay's verdicts) and the working tables that rounds and their
// neighbours fill and drain. Nothing in it is stored: a restart begins with
// every table empty.
//
//   auto state = std::make_shared<state::SyncState>();        // once, at set-up
//   state->record_error("work", text, SyncErrorSpec::internal(detail), std::nullopt);
//   auto entry = state->clone_vault_entry("work");           // never creates one
//   state::note_written_path(*state, "work", "notes/a.md");
//
// Every member is its own lock. An accessor takes one lock for one map
// operation and releases it before it calls anything else; a member whose
// holder left by an exception is poisoned, and its accessors then fail with
// "sync-state lock poisoned". The one operation that holds several locks,
// `forget_vault`, takes them in the order the members are declared (residency
// map, agreed pages, swept pages, pending page decisions, notices, owed snapshots, round marks,
// heartbeat record); any other code that needs two of them keeps that order.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "client/kernel/sync_status/sync_state.hpp"
#include "sync-protocol/forkcheck.hpp"
#include "sync-protocol/heartbeat/compare.hpp"
#include "sync-protocol/merkle.hpp"

namespace nolvi::features::sync::drive::state {

using db::PageId;
using db::VersionVector;

// A page's resident sync state: its replica, loaded on demand and kept
// across rounds until eviction drops it or the vault is forgotten.
using ResidentPage = replica::PageReplica;
// One vault's resident pages.
using PageMap = std::map<PageId, ResidentPage>;

// Keyed by the vault's local id.
template <class T>
using ByVault = std::map<std::string, T, std::less<>>;
using VaultSet = std::set<std::string, std::less<>>;
using PathSet = std::set<std::string, std::less<>>;

// A page whose file and stored sync state were last seen to agree: the
// file's digest and the digest of the page's stored sync state
// (`SyncDb::page_state_digest`) at that moment. While both still hold,
// ingesting the file or projecting the page finds nothing to do, so
// neither rebuilds the page's merge state.
struct AgreedPage {
  std::array<std::uint8_t, 32> file{};
  db::PageStateDigest state{};
  bool operator==(const AgreedPage&) const = default;
};
// One vault's agreed pages.
using AgreedPages = std::map<PageId, AgreedPage>;
// A page last found in step with the relay: the digest of what the relay
// served of it then (summary and served vector). While the relay serves
// the same, it holds nothing of the page this device lacks, and the sweep
// has nothing to do for it.
using SweptDigest = std::array<std::uint8_t, 32>;

// The shared byte budget of the resident pages of every vault.
inline constexpr std::uint64_t kResidencyBudget = 67'108'864;

// "sync-state lock poisoned".
CommandError lock_poisoned_error();

// The outcome of the last rejoin offer, reported by name.
enum class RejoinOutcome : std::uint8_t { Rejoined = 0, Waiting = 1, NeedsAction = 2 };
std::string_view rejoin_outcome_name(RejoinOutcome outcome);

// The refusals the round entry records on a vault; each raises one flag.
enum class RelayVerdict : std::uint8_t {
  RootMismatch = 0,     // vault_root_mismatch
  LineageReplaced = 1,  // vault_lineage_replaced
  KeyRefused = 2,       // vault_key_mismatch
  RelayLost = 3,        // vault_relay_lost
};

// A vault's sync phase as the file watcher sees it.
enum class VaultPhase : std::uint8_t {
  Idle = 0,
  Seeding = 1,
  Live = 2,
  Recovering = 3,
  Superseding = 4
};

// A page a leg could not sync, kept for the round's failure summary.
struct PageFailure {
  std::string path;
  std::string detail;
  std::optional<std::string> trace_id;
  // The file system refused the page's name.
  bool name_unstorable = false;

  // detail = the error's text; the trace id of a Traced error; the name
  // flag for an Io error of kind InvalidFilename.
  static PageFailure from_error(std::string path, const CommandError& error);
  // The given detail, the error's trace id; never a name failure.
  static PageFailure from_message(std::string path, std::string detail, const CommandError& error);
  friend bool operator==(const PageFailure&, const PageFailure&) = default;
};

// The description of a vault's last error.
struct SyncErrorSpec {
  enum class Kind : std::uint8_t {
    PageFailed,
    NameUnstorable,
    RoundFailed,
    Internal,
    StoreNewerBuild,
    StoreDivergent,
    StoreCorrupt,
  };
  Kind kind = Kind::Internal;
  std::string path;                       // PageFailed, NameUnstorable
  std::string detail;                     // PageFailed, Internal
  std::optional<CommandErrorSpec> error;  // RoundFailed

  static SyncErrorSpec page_failed(std::string path, std::string detail);
  static SyncErrorSpec name_unstorable(std::string path);
  static SyncErrorSpec round_failed(CommandErrorSpec error);
  static SyncErrorSpec internal(std::string detail);
  static SyncErrorSpec of_kind(Kind kind);  // the three kinds without fields
  // "name_unstorable" when the failure's name was refused, else "page_failed".
  static SyncErrorSpec from_page_failure(const PageFailure& failure);

  std::string_view name() const;
  // Whether the failure is unexpected; a round failure takes its error's class.
  bool is_failure() const;
  // {"kind": name, the kind's fields, "failure": bool}.
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const SyncErrorSpec&, const SyncErrorSpec&) = default;
};

// The heartbeat's integrity verdict on a vault: `kind` is the cause, `text`
// the sibling device's name, `value` the count of withheld frames (for
// `kWithheldFrames` only).
struct Integrity {
  std::uint32_t kind = 0;
  std::uint64_t value = 0;
  std::string text;
  friend bool operator==(const Integrity&, const Integrity&) = default;
};
inline constexpr std::uint32_t kWithheldFrames = 0;
inline constexpr std::uint32_t kRegistryDiverged = 1;
inline constexpr std::uint32_t kPagesDiverged = 2;
inline constexpr std::uint32_t kHeartbeatSuppressed = 3;

// A vault's status, as the sync status command reports it. Created on its
// first write with every field empty.
struct VaultSyncEntry {
  std::optional<std::uint64_t> last_sync_ms;
  std::optional<std::uint64_t> last_attempt_ms;
  std::optional<Integrity> integrity;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_trace_id;
  std::optional<SyncErrorSpec> last_error_spec;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> progress;  // (synced, total)
  std::uint32_t failed_pages = 0;
  bool recovered = false;
  bool recovering = false;
  bool vault_key_mismatch = false;
  bool vault_lineage_replaced = false;
  bool vault_root_mismatch = false;
  bool vault_relay_lost = false;
  bool vault_root_lost = false;
  bool password_changed_elsewhere = false;
  bool offers_reset = false;
  // The vault's key is not held on this device.
  bool locked = false;
  // A frame or record of the vault failed its authentication.
  bool tamper = false;
  std::optional<RejoinOutcome> rejoin_outcome;
  friend bool operator==(const VaultSyncEntry&, const VaultSyncEntry&) = default;
};

// One device of the account's device list as the account panel shows it.
struct DeviceView {
  std::optional<std::uint64_t> last_seen_ms;  // when the relay last saw it
  std::optional<std::uint64_t> last_heard_s;  // its attestation's time, as read here
  std::string actor;                          // 16 lower-case hex digits
  std::string label;
  bool this_device = false;
  bool stale = false;
  enum class Agreement : std::uint8_t { InAgreement = 0, Behind = 1 };
  std::optional<Agreement> agreement;
  friend bool operator==(const DeviceView&, const DeviceView&) = default;
};

// The last successful device-list refresh: when it was read and the other
// devices' rows (this device's row is built afresh on every read).
struct DeviceListCache {
  std::uint64_t refreshed_at_ms = 0;
  std::vector<DeviceView> others;
};

// The last fork check: its flag byte (the heartbeat writes 0), when it was
// recorded (ms since 1970, saturating) and the check's result as it came.
struct ForkCheck {
  std::uint8_t outcome = 0;
  std::uint64_t recorded_ms = 0;
  std::optional<sync_protocol::forkcheck::ForkCheckResult> result;
};

// What this device attests of one vault after its last good round.
using HeartbeatVault = sync_protocol::heartbeat::AttestationRecord;

// One attested vault reduced to what the pages comparison reads: the sum of
// its totals, its pages digest, its page claim and the registry clock.
struct PageSummary {
  std::uint64_t total = 0;
  sync_protocol::Digest pages_digest{};
  std::uint64_t claim_seq = 0;
  sync_protocol::heartbeat::Counts registry_clock;
  bool page_claim = false;
  friend bool operator==(const PageSummary&, const PageSummary&) = default;
};

// The registry digest of a vault, the registry clock it was folded at and
// the pages its registers keep alive.
struct RegistryDigestRecord {
  sync_protocol::Digest registry_digest{};
  sync_protocol::heartbeat::Counts registry_clock;
  std::vector<PageId> live_pages;
};

// The attestation this device last stored on the relay.
struct PublishedAttestation {
  std::map<db::VaultId, HeartbeatVault> vaults;
  std::uint64_t issued_at = 0;
  std::uint64_t put_seq = 0;
};

// The device list the heartbeat last read: its sequence and the siblings
// heard in it with their attestation times (at most 32, in list order).
struct HeardSiblings {
  std::uint64_t read_seq = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heard;
};

// One sibling's fork-detection demand. The tables hold one kind each:
// totals and registry-stream a stream demand, registry-digest a strike
// record, pages a suspicion.
using SiblingDemand =
    std::variant<sync_protocol::heartbeat::Demand, sync_protocol::heartbeat::StrikeRecord,
                 sync_protocol::heartbeat::Suspicion>;
// A vault's demands, by sibling actor; a vault without one has no map.
using VaultDemand = std::map<std::uint64_t, SiblingDemand>;

// The demand tables, in the order of the four checks.
inline constexpr std::size_t kTotalsDemands = 0;
inline constexpr std::size_t kRegistryDigestDemands = 1;
inline constexpr std::size_t kRegistryStreamDemands = 2;
inline constexpr std::size_t kPagesDemands = 3;

// The proof of a round's frontier check that the heartbeat attests.
struct PageClaim {
  std::vector<PageId> live;
  VersionVector registry_coordinates;
  std::vector<std::uint8_t> page_map;
  std::map<PageId, VersionVector> frontiers;
  std::uint64_t cursor = 0;
};

struct HeartbeatRecord {
  ByVault<HeartbeatVault> vaults;
  std::array<ByVault<VaultDemand>, 4> demands;
  // The siblings that were caught not hearing this device, by vault.
  ByVault<std::set<std::uint64_t>> suppressed;
  // The page summaries published with a claim, oldest first, at most 16.
  ByVault<std::vector<PageSummary>> published_summaries;
  ByVault<RegistryDigestRecord> registry_digests;
  std::optional<PublishedAttestation> published_attestation;
  std::optional<HeardSiblings> heard_siblings;
  VaultSet registry_settled;
  VaultSet history_marks;
  ByVault<PageClaim> claims;
};

// An owed history text received in part: the ciphertext from offset 0, the
// nonce and the whole length the relay reported with it. Memory only: a
// restart starts the text over.
struct PartialHistoryFetch {
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 24> nonce{};
  std::uint64_t total = 0;
};

// The history lane's blob transfers of one vault: its texts fetched in
// part, by blob id.
struct HistoryTransfer {
  std::map<std::array<std::uint8_t, 16>, PartialHistoryFetch> partial_fetches;
};

// Round marks as stored; `set_round_mark` takes a kind 0 to 4.
inline constexpr std::uint8_t kNoRoundMark = 0;
inline constexpr std::uint8_t kSupersedeMark = 4;

// Notice kinds.
inline constexpr std::uint8_t kKeptAfterPeerDelete = 0;
inline constexpr std::uint8_t kRestoredAfterPeerEdit = 1;
inline constexpr std::uint8_t kAssetKeptAfterPeerDelete = 2;
inline constexpr std::uint8_t kAssetRestoredAfterPeerEdit = 3;
std::string_view notice_kind_name(std::uint8_t kind);

using ProgressSink = std::function<void(std::uint32_t synced, std::uint32_t total)>;

// What a round leaves for the scheduler to take after it: the inbound mark
// (the round took frames in) and the history lane's asks for another round
// right after this one. The stream mark is the heartbeat record's history
// mark set.
struct RoundMarkSets {
  VaultSet inbound;
  VaultSet history_round_requests;
};

class SyncState final : public kernel::sync_status::SyncState {
 public:
  SyncState() = default;

  // ---- Members, in lock order for the operations that nest ----
  base::PoisonMutex<std::optional<ForkCheck>> fork_check;
  base::PoisonMutex<HeartbeatRecord> heartbeat;
  base::PoisonMutex<ByVault<PageMap>> residency;
  // Taken for one lookup or entry, also by a leg that holds the residency
  // map.
  base::PoisonMutex<ByVault<AgreedPages>> agreed_pages;
  base::PoisonMutex<ByVault<std::map<PageId, SweptDigest>>> swept_pages;
  // Read, for one value, also by a leg that holds the residency map.
  base::PoisonMutex<std::uint64_t> residency_budget{kResidencyBudget};
  base::PoisonMutex<ByVault<VaultSyncEntry>> entries;
  base::PoisonMutex<ByVault<std::map<std::string, PageId>>> decisions;
  base::PoisonMutex<ByVault<std::map<std::string, std::uint8_t>>> notices;
  base::PoisonMutex<std::set<std::pair<std::string, db::VaultId>>> republished_roots;
  base::PoisonMutex<ByVault<std::set<PageId>>> owed_snapshots;
  base::PoisonMutex<ByVault<std::uint8_t>> round_marks;
  base::PoisonMutex<ByVault<PathSet>> written_paths;
  base::PoisonMutex<ByVault<PathSet>> removed_paths;
  base::PoisonMutex<ByVault<std::vector<std::pair<std::string, std::string>>>> renamed_paths;
  base::PoisonMutex<ByVault<PathSet>> assets_in_flight;
  base::PoisonMutex<VaultSet> history_behind_vaults;
  base::PoisonMutex<VaultSet> history_catching_up_vaults;
  base::PoisonMutex<VaultSet> history_retry_vaults;
  base::PoisonMutex<ByVault<HistoryTransfer>> history_transfers;
  // Outside the order above: never held with another member.
  base::PoisonMutex<ByVault<VaultPhase>> phases;
  // Taken by the scheduler after a round, under its queue lock.
  base::PoisonMutex<RoundMarkSets> round_mark_sets;
  base::PoisonMutex<std::optional<std::vector<kernel::sync_status::DeviceEntry>>> device_list;
  base::PoisonMutex<std::optional<DeviceListCache>> device_cache;

  // ---- The vault's status entry ----
  // A copy, or an empty entry when the vault has none; creates nothing.
  Result<VaultSyncEntry> clone_vault_entry(std::string_view vault);
  // last_attempt_ms = now; a poisoned lock is ignored.
  void record_attempt(std::string_view vault, std::uint64_t now_ms);
  // Sets the error fields; failed_pages 0, recovering false, progress none.
  // Leaves last_sync_ms and every verdict flag.
  Result<void> record_error(std::string_view vault, std::string message, SyncErrorSpec spec,
                            std::optional<std::string> trace_id);
  // A round that ended in `error`: its message under the round-failed spec,
  // with the trace id a traced error carries.
  Result<void> record_round_failure(std::string_view vault, const CommandError& error);
  // Clears the error fields, failed_pages, recovering and progress; raises
  // the verdict's flag.
  Result<void> record_relay_verdict(std::string_view vault, RelayVerdict verdict);
  // The four verdict flags and vault_root_lost false, then no rejoin
  // outcome: one lock each, stopping at the first failure.
  Result<void> clear_vault_verdicts(std::string_view vault);
  Result<void> set_key_mismatch(std::string_view vault, bool on);
  Result<void> set_lineage_replaced(std::string_view vault, bool on);
  Result<void> clear_root_mismatch(std::string_view vault);
  Result<void> clear_relay_lost(std::string_view vault);
  // Sets vault_root_lost; answers its previous value.
  Result<bool> swap_root_lost(std::string_view vault, bool on);
  Result<void> set_rejoin_outcome(std::string_view vault, std::optional<RejoinOutcome> outcome);
  Result<void> mark_recovered(std::string_view vault);
  Result<void> mark_offers_reset(std::string_view vault);
  Result<void> set_recovering(std::string_view vault, bool on);
  Result<void> set_password_changed_elsewhere(std::string_view vault, bool on);
  // Stores the progress, releases the lock, then calls the sink; a
  // poisoned lock skips the store only.
  void report_progress(std::string_view vault, std::uint32_t synced, std::uint32_t total,
                       const ProgressSink& sink);
  Result<void> clear_progress(std::string_view vault);

  // ---- Heartbeat record ----
  // Copies of the per-vault heartbeat entries, in table order.
  Result<std::vector<std::pair<std::string, HeartbeatVault>>> heartbeat_entries();
  Result<bool> vault_demand_in_first_table(std::string_view vault);
  Result<bool> vault_demand_in_second_table(std::string_view vault);
  Result<bool> vault_demand_in_third_table(std::string_view vault);
  Result<bool> vault_demand_in_fourth_table(std::string_view vault);
  // Whether a sibling of the vault is held as not hearing this device.
  Result<bool> vault_suppression_armed(std::string_view vault);
  // With a claim, replaces the vault's; without, removes it.
  Result<void> store_claim(std::string_view vault, std::optional<PageClaim> claim);
  Result<void> mark_registry_settled(std::string_view vault);
  // Adds the vault to the history mark set, the set the scheduler reads
  // after the round as the heartbeat's stream mark: the repair and
  // onboarding drain ran to its end after the poll cursor was stored.
  Result<void> note_stream_mark(std::string_view vault);
  Result<void> clear_history_mark(std::string_view vault);
  // Takes the vault out of the registry-settled and history mark sets.
  Result<void> clear_round_sets(std::string_view vault);

  // ---- Round marks ----
  // Kind 0 to 4 stores mark 1, 2, 3, 4 or none; a poisoned lock is entered
  // all the same. Never fails.
  void set_round_mark(std::string_view vault, std::uint8_t kind);
  // The stored mark, 0 for none.
  Result<std::uint8_t> round_mark(std::string_view vault);
  // Each adds the vault to one of the round mark sets.
  Result<void> mark_inbound(std::string_view vault);
  Result<void> request_history_round(std::string_view vault);

  // ---- Pages whose file and sync state agree ----
  // Whether the page's entry is exactly `seen`.
  Result<bool> page_agrees(std::string_view vault, const PageId& page, const AgreedPage& seen);
  Result<void> note_page_agrees(std::string_view vault, const PageId& page, AgreedPage seen);
  // Whether the page's sweep entry is exactly `seen`.
  Result<bool> page_swept_as(std::string_view vault, const PageId& page, const SweptDigest& seen);
  Result<void> note_page_swept(std::string_view vault, const PageId& page, const SweptDigest& seen);

  // ---- Pending page decisions and notices ----
  Result<void> note_page_decision(std::string_view vault, std::string path, const PageId& page);
  Result<std::map<std::string, PageId>> page_decisions(std::string_view vault);
  // Removes one decision; answers its page, if it was pending.
  Result<std::optional<PageId>> clear_decision(std::string_view vault, std::string_view path);
  Result<std::map<std::string, std::uint8_t>> vault_notices(std::string_view vault);
  // Removes one notice; answers whether there was one.
  Result<bool> dismiss_notice(std::string_view vault, std::string_view path);

  // ---- Republished roots ----
  Result<bool> root_republished(std::string_view relay, const db::VaultId& vault);
  Result<void> mark_root_republished(std::string_view relay, const db::VaultId& vault);

  // ---- The round's changed paths, drained by the round entry ----
  Result<PathSet> take_written_paths(std::string_view vault);
  Result<PathSet> take_removed_paths(std::string_view vault);
  Result<std::vector<std::pair<std::string, std::string>>> take_renamed_paths(
      std::string_view vault);

  // ---- The history lane's sets ----
  Result<void> mark_history_behind(std::string_view vault);
  // Takes the vault out; answers whether it was in.
  Result<bool> take_history_behind(std::string_view vault);
  Result<void> set_history_catching_up(std::string_view vault, bool on);
  Result<bool> history_catching_up(std::string_view vault);
  // Adds the vault; answers false when it was there already.
  Result<bool> mark_history_retry(std::string_view vault);
  // Takes the blob's partial fetch out of the table, if one is parked.
  Result<std::optional<PartialHistoryFetch>> take_partial_fetch(
      std::string_view vault, const std::array<std::uint8_t, 16>& blob);
  // Parks a partial fetch, replacing the blob's entry.
  Result<void> park_partial_fetch(std::string_view vault, const std::array<std::uint8_t, 16>& blob,
                                  PartialHistoryFetch partial);

  // ---- Vault phase ----
  Result<void> set_phase(std::string_view vault, VaultPhase phase);
  // Idle for a vault never set.
  Result<VaultPhase> phase(std::string_view vault);
  // Whether the watcher holds back single-page lifecycle changes: the vault
  // is seeding or recovering. A poisoned lock answers no.
  bool is_seeding(std::string_view vault);

  // Removes the vault from the residency map, the pending decisions, the
  // notices, the owed snapshots, the round marks and the heartbeat record,
  // holding each lock until the end. A poisoned lock ends it with the error;
  // what was removed stays removed. The status entry is kept.
  Result<void> forget_vault(std::string_view vault);

  // Forgets what belongs to the signed-in account, one member at a time
  // (signing out, a relay change, starting over): the cached device list
  // and fork check (their locks used even when poisoned), the heartbeat
  // record with its demand tables, then in every vault entry the relay's
  // and the account's answers: last sync time, last error, integrity
  // verdict, failed-page count, the notice flags and the rejoin outcome.
  // Every entry stays, with its progress, phase and recovered flag. A
  // poisoned heartbeat or entries lock ends it with the error.
  Result<void> reset_account_entries();

  // ---- The kernel's view ----
  // The device list last fetched; none until one is cached.
  std::optional<std::vector<kernel::sync_status::DeviceEntry>> device_entries() override;
  void cache_device_entries(std::optional<std::vector<kernel::sync_status::DeviceEntry>> list);
  // The vault's attachment paths in flight.
  Result<std::set<std::string, std::less<>>> asset_progress(std::string_view vault) override;
};

// The round's notes of what it did to the vault folder, and the notices of
// revived pages; each takes one lock.
Result<void> note_written_path(SyncState& state, std::string_view vault, std::string_view path);
Result<void> note_removed_path(SyncState& state, std::string_view vault, std::string_view path);
Result<void> note_rename(SyncState& state, std::string_view vault, std::string_view from,
                         std::string_view to);
Result<void> note_revived_page(SyncState& state, std::string_view vault, std::string_view path,
                               std::uint8_t kind);
// Adds (add) or removes an attachment path in flight.
Result<void> vault_entry(SyncState& state, std::string_view vault, std::string_view path, bool add);

}  // namespace nolvi::features::sync::drive::state

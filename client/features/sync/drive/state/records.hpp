#pragma once

// The rows of the sync machinery's in-memory record (`SyncState` in
// state.hpp): a vault's status entry and its phase, the pages a round found
// in agreement, the heartbeat's tables, the history transfers in flight and
// what a round leaves for the scheduler. Plain values, copied in and out of
// the record under its locks; code that only reads or builds such a value
// (a status reply, a heartbeat comparison) includes this header alone.
//
//   state::VaultSyncEntry entry = ...;            // a copy from the record
//   auto shown = entry.last_error_spec ? entry.last_error_spec->to_json() : nullptr;

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "sync-protocol/forkcheck.hpp"
#include "sync-protocol/heartbeat/compare.hpp"
#include "sync-protocol/merkle.hpp"

namespace nolvi::features::sync::drive::state {

using db::PageId;
using db::VersionVector;

// A page's resident sync state: its replica, loaded on demand and kept
// across rounds until eviction drops it or the vault is forgotten.
using ResidentPage = replica::PageReplica;
// One vault's resident pages. A replica evicted while it still holds
// applied actors (the devices whose frames were merged into it and are not
// yet on disk) leaves them here, and the page's next restore into the map
// takes them back: the history revision its projection records names the
// same authors whether or not the page stayed resident in between.
struct PageMap : std::map<PageId, ResidentPage> {
  using std::map<PageId, ResidentPage>::map;
  std::map<PageId, std::set<db::ActorId>> evicted_actors;
};

// Keyed by the vault's local id.
template <class T>
using ByVault = std::map<std::string, T, std::less<>>;
using VaultSet = std::set<std::string, std::less<>>;
using PathSet = std::set<std::string, std::less<>>;

// What the projection last wrote to a page file: the text's length and
// digest. A file that reads back as exactly this soon after the write
// holds nothing new; any other content is someone else's.
struct ProjectedFile {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> digest{};
  bool operator==(const ProjectedFile&) const = default;
};
// A projected file with the moment it was noted.
struct NotedProjection {
  ProjectedFile file;
  std::chrono::steady_clock::time_point at;
};
// Most projected files noted for one vault before its notes start afresh
// (only a vault whose files nobody watches gathers that many).
inline constexpr std::size_t kMaxProjectedFiles = 65'536;
// How long a note answers for its file. The watcher looks at a watched
// vault's file within a fraction of a second of the write; a note older
// than this may describe a file that changed and changed back unseen
// (a vault nobody watched meanwhile), whose return is someone's edit.
inline constexpr std::chrono::seconds kProjectedFileLife{60};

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
using AgreedPages = std::unordered_map<PageId, AgreedPage, db::PageIdHash>;
// The note of what is on disk for a page (its path, the digest of the
// state its file held, the folder it was in) this process last stored in
// the sync store: a note equal to it need not be stored again.
struct StoredOnDisk {
  std::string path;
  db::PageStateDigest state{};
  std::optional<kernel::fs::FolderIdentity> folder;
  bool operator==(const StoredOnDisk&) const = default;
};
using StoredOnDiskPages = std::unordered_map<PageId, StoredOnDisk, db::PageIdHash>;
// When this process first found a page's file gone, on the steady clock:
// the wall clock may jump (a resume from suspend, a clock set by the
// network), so a removal also waits its time on this one. It is kept in
// memory only; a new process starts its own count.
using SeenGoneSince = std::chrono::steady_clock::time_point;
using SeenGonePages = std::unordered_map<PageId, SeenGoneSince, db::PageIdHash>;
// The settled stamp of a page's file when it was read and found to agree
// (the agreement then being `seen`), with the FNV-1a hash of those bytes.
// While the page's agreement is still `seen` and the file shows the same
// stamp, it holds the same bytes, so it need not be read to be found
// agreeing.
struct AgreedStamp {
  AgreedPage seen;
  kernel::fs::FileStamp stamp;
  std::uint64_t content_hash = 0;
};
using AgreedStamps = std::unordered_map<PageId, AgreedStamp, db::PageIdHash>;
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

}  // namespace nolvi::features::sync::drive::state

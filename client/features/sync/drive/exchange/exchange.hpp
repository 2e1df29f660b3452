#pragma once

// What every leg of a vault's batch round stands on: the resident page
// replicas and their shared memory budget, the split of a list of page
// requests into slices the relay accepts, and the push exchange that sends
// one slice and follows the relay when it withholds the push until the
// device has taken in newer registry news.
//
//   auto map = state.residency.lock();                 // held for the whole leg
//   auto& pages = drive::exchange::vault_page_map(*map, vault_id);
//   auto pair = drive::exchange::residency_elsewhere(state, vault_id, *map, own_held);
//   auto replica = drive::exchange::load_resident_page(pages, db, vault_id, context, page);
//   ... work on **replica ...
//   drive::exchange::evict_resident_pages(pair, db, vault_id, pages, still_needed);
//
//   auto slices = chunking::split_into_slices(db, vault_id, std::move(requests));
//   while (auto slice = slices->next()) {
//     auto sent = push::send_push(round, vault, vault_id, std::move(*slice), armed, intake);
//     armed = sent->armed;
//   }
//
// Everything here runs on the sync worker thread inside one round. The
// lock order is the resident map before the budget, the resident map
// before the relay client.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/blobs/blobs.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::exchange {

using replica::PageReplica;
using ResidentPages = state::ByVault<state::PageMap>;

// ---- Page residency ------------------------------------------------------------

// What restoring one of the vault's pages needs: the relay's id of the
// vault, this device's actor and the key that opens the stored frames.
struct PageContext {
  db::VaultId vault{};
  db::ActorId actor = 0;
  const sync_protocol::Key& key;
};

// The budget and the bytes held outside one vault's page map, taken once
// at the start of a leg, with the access tick the leg began at.
struct ResidencyPair {
  std::uint64_t budget = 0;
  std::uint64_t elsewhere = 0;
  // Replicas stamped at or after this tick were used by the leg (see
  // `eviction_rank`); 0 ranks every replica by its key alone.
  std::uint64_t walk_from = 0;
};

// The vault's replica of `page`, restored from the store when it is not
// resident; either way stamped with the next access tick. A failed restore
// leaves nothing resident.
Result<PageReplica*> load_resident_page(state::PageMap& pages, db::SyncDb& db,
                                        std::string_view vault_id, const PageContext& context,
                                        const db::PageId& page);

// Marks the page's applied actors as on disk: those in `actors`, or all
// of them when none is given; held by its resident replica or left in the
// map by its eviction (`state::PageMap::evicted_actors`). A replica that
// `load_resident_page` restores takes back the actors its eviction left.
void settle_applied_actors(state::PageMap& pages, const db::PageId& page,
                           const std::set<db::ActorId>* actors = nullptr);

// The page's replica for a leg that only ships its own frames or holds its
// forest and confirmation against the relay's (the push, the sweep, a
// drain's requests, the Merkle descent): the resident one, stamped as
// `load_resident_page` stamps it; for a page not resident, with `room`,
// restored in full and made resident as `load_resident_page` does; without,
// restored without its merge engine (`replica::restore_page_frames`) into
// `view`, which the caller keeps for the page in hand and never puts in the
// map, and whose confirmations it writes before dropping it. A leg passes
// `room` until it first had to evict: past that, a full restore would only
// evict a page the leg or the next one needs, and rebuild merge state the
// leg does not read.
Result<PageReplica*> load_page_frames(state::PageMap& pages, db::SyncDb& db,
                                      std::string_view vault_id, const PageContext& context,
                                      const db::PageId& page, std::optional<PageReplica>& view,
                                      bool room);

// What the relay served of a page in a sweep (its summary and served
// vector), as the digest the sweep notes for a page it found in step
// (`state::SweptDigest`).
state::SweptDigest relay_side_digest(const relay_client::Summary& summary,
                                     const relay_client::VersionVector& served);

// Notes a page whose own frames the relay just took and confirmed as in
// step, with the relay side it would serve if it holds what this replica
// holds (its forest as the summary, `served` as the served vector); the
// next sweep that finds exactly that leaves the page's merge state unbuilt.
// A replica with a re-ship floor or an unsaved confirmation notes nothing.
Result<void> note_pushed_in_step(state::SyncState& state, std::string_view vault_id,
                                 const PageReplica& replica,
                                 const relay_client::VersionVector& served);

// The page's file bytes and stored sync state, as one agreement record.
Result<state::AgreedPage> page_agreement(db::SyncDb& db, std::string_view vault_id,
                                         const db::PageId& page, std::string_view file);

// The page's file bytes and the rows its merge engine is rebuilt from
// (`db::SyncDb::page_merge_digest`), as one record: while both are as
// recorded, the page projects to that file whatever its confirmations.
Result<state::AgreedPage> page_merge_agreement(db::SyncDb& db, std::string_view vault_id,
                                               const db::PageId& page, std::string_view file);

// The same record from a digest of the stored state the caller read
// already (either of the two above reads), the store not asked again.
state::AgreedPage file_agreement(std::string_view file, const db::PageStateDigest& state);

// The stamp to read the page's file with (`kernel::fs::read_stamped_in_vault`):
// the one noted when the file was last read and found agreeing, while the
// page's agreement and stored sync state are still as they were then. A
// file that shows it again holds the bytes it held then, whose hash comes
// with it. `state_read`, when given, receives the stored state's digest
// when one was read for that (a stamp noted), whether the stamp is given
// or not.
Result<std::optional<state::AgreedStamp>> stamp_if_agreed(
    state::SyncState& state, db::SyncDb& db, std::string_view vault_id, const db::PageId& page,
    std::optional<db::PageStateDigest>* state_read = nullptr);

// What is known of the page's agreement before its file is read: whether
// its stored sync state is still the one an agreement was last noted for,
// and then the stamp `stamp_if_agreed` gives. A state that is not (none
// noted, or one that changed since: a frame stored, a baseline written, a
// confirmation) agrees with no file, so a caller that only asks whether
// the file agrees need not read it.
struct AgreementBeforeRead {
  bool state_agrees = false;
  std::optional<state::AgreedStamp> stamp;
  // The stored state's digest, read when an agreement was noted.
  db::PageStateDigest state{};
};
Result<AgreementBeforeRead> agreement_before_read(state::SyncState& state, db::SyncDb& db,
                                                  std::string_view vault_id,
                                                  const db::PageId& page);

// Whether the page's file, read with the stamp `stamp_if_agreed` gave, and
// its stored sync state are still as they were when they last agreed
// (`state::AgreedPage`): then an ingest of the file would frame nothing and
// a projection would find it current, and the page's merge state need not
// be built. A file left unread agrees. A file read and found agreeing under
// a settled stamp has the stamp noted, with `content_hash` (the hash of its
// bytes), so that the next read leaves its bytes unread.
// When `seen` is given and the file was read, it receives the file's and
// the stored state's digests as they are now. `state_now`, when given, is
// the stored state's digest read under the same read transaction.
Result<bool> read_file_still_agrees(state::SyncState& state, db::SyncDb& db,
                                    std::string_view vault_id, const db::PageId& page,
                                    const kernel::fs::StampedRead& read, std::uint64_t content_hash,
                                    state::AgreedPage* seen = nullptr,
                                    const db::PageStateDigest* state_now = nullptr);

// Whether `text` is known to differ from what the page's stored sync
// state projects to, the state's digest being `state_now`: the state is
// still the one that last agreed with a file, and that file's text was
// not `text`. An ingest of such a text frames an edit without projecting
// the state first to compare; any other text is compared as before.
Result<bool> known_to_differ(state::SyncState& state, std::string_view vault_id,
                             const db::PageId& page, const db::PageStateDigest& state_now,
                             std::string_view text);

// A page file this device wrote from the page's stored sync state, or
// read and found holding it: the page, the file's path and its bytes.
struct AgreedFile {
  db::PageId page{};
  std::string path;
  std::string file;
  // The digest an agreement keeps of `file`'s bytes, when the caller took
  // it already: it is noted as it is, `file` left unread (and may be empty).
  std::optional<std::array<std::uint8_t, 32>> file_digest;
};

// Notes that each page's stored sync state projects exactly to its file,
// and that the file at its path below the vault folder `root` holding that
// state, in the folder it is in now, is what this device knows to be on
// disk for the page (`db::OnDiskNote`). The notes that differ in path or
// state from the last this process stored are stored in one transaction.
// A page whose note fails is skipped; the first failure is the error once
// the others are noted. It is the three steps below in a row.
Result<void> note_pages_agree(state::SyncState& state, db::SyncDb& db, std::string_view vault_id,
                              const std::filesystem::path& root, std::span<const AgreedFile> files);

// The agreements `note_pages_agree` notes, read from the pages' stored
// state, for a caller that stores the on-disk notes in a transaction of
// its own (`db::SyncDb::note_on_disk` inside its write batch) and keeps
// the agreements once that committed:
//
//   auto read = exchange::read_agreements(state, db, "work", root, files);
//   db.note_on_disk("work", read.unstored);    // joins the open batch
//   if (committed) exchange::keep_agreements(state, "work", read);
struct AgreedFiles {
  std::vector<std::pair<db::PageId, state::AgreedPage>> agreed;
  // The on-disk notes that differ from the last this process stored.
  std::vector<db::OnDiskNote> unstored;
  // The first page whose agreement could not be read (it is left out).
  Result<void> failed;
};
AgreedFiles read_agreements(state::SyncState& state, db::SyncDb& db, std::string_view vault_id,
                            const std::filesystem::path& root, std::span<const AgreedFile> files);
// Notes the agreements in memory, and the on-disk notes as stored; the
// first failure, the read's included, is the error once the rest are noted.
Result<void> keep_agreements(state::SyncState& state, std::string_view vault_id,
                             const AgreedFiles& read);

// Notes that the page's file at `path` below `root` holds the stored state
// whose digest is `state_digest`, in the folder it is in now, as what this
// device knows to be on disk for the page; the store is written only when
// the note's path or state differs from the last this process stored, or,
// given the identity of the `folder` the file was read in, that folder.
Result<void> note_on_disk(state::SyncState& state, db::SyncDb& db, std::string_view vault_id,
                          const std::filesystem::path& root, const db::PageId& page,
                          std::string_view path, const db::PageStateDigest& state_digest,
                          const kernel::fs::FolderIdentity* folder = nullptr);

// The vault's page map in the locked resident map, made empty on first use.
state::PageMap& vault_page_map(ResidentPages& locked, std::string_view vault_id);

// The budget, and what every other vault's replicas weigh plus `own_held`
// (the caller's bytes outside the map, such as its registry replica), and
// the access tick now, from which the leg's own uses count.
// Takes the budget's lock inside the caller's hold of the resident map; a
// poisoned budget is read all the same.
ResidencyPair residency_elsewhere(state::SyncState& state, std::string_view vault_id,
                                  const ResidentPages& locked, std::uint64_t own_held);

// Evicts the vault's replicas outside `in_use`, the smallest eviction rank
// first, until the transfers in flight, the pair's bytes elsewhere and the
// map together fit the budget. A replica's unwritten confirmations are
// written before it goes; a failed write ends the call with that error,
// keeping the replica and every later candidate.
Result<void> evict_resident_pages(const ResidencyPair& pair, db::SyncDb& db,
                                  std::string_view vault_id, state::PageMap& pages,
                                  std::span<const db::PageId> in_use);

// The same for a caller that keeps `map_bytes`, the sum of resident_size
// over the map, as it loads and changes pages one at a time (a change to
// one page moves the sum by that page's sizes before and after), so the
// check under the budget need not walk the map. Evicted pages leave the
// sum.
Result<void> evict_resident_pages(const ResidencyPair& pair, db::SyncDb& db,
                                  std::string_view vault_id, state::PageMap& pages,
                                  std::span<const db::PageId> in_use, std::uint64_t& map_bytes);

// The eviction candidates of one walk over a vault's pages, kept between
// its evictions: over the budget, each eviction of the walk would
// otherwise rank every resident replica again to take one or two. The
// queue holds each resident replica's rank as it last saw it; the walk
// names every page it loads or changes (`touched`, after the change), and
// a change the queue was not told of (an access stamp it cannot account
// for, a page that came or went behind its back) makes the next eviction
// rank every replica afresh. Either way the pages taken, and their order,
// are those of the call without a queue.
class EvictionQueue {
 public:
  // Ranked from `walk_from`, as `ResidencyPair::walk_from`.
  explicit EvictionQueue(std::uint64_t walk_from) : walk_from_(walk_from) {}

  // `page` was loaded or changed (or left the map) since the last eviction
  // or the last call.
  void touched(const state::PageMap& pages, const db::PageId& page);

 private:
  friend Result<void> evict_resident_pages(const ResidencyPair& pair, db::SyncDb& db,
                                           std::string_view vault_id, state::PageMap& pages,
                                           std::span<const db::PageId> in_use,
                                           std::uint64_t& map_bytes, EvictionQueue& queue,
                                           const std::function<void(PageReplica&)>& leaving);
  using Rank = std::pair<bool, std::uint64_t>;
  using Entry = std::pair<Rank, db::PageId>;

  void rank_afresh(const state::PageMap& pages);
  bool current_for(const state::PageMap& pages) const;

  std::uint64_t walk_from_;
  // The access tick the ranks are current through; false until the first
  // eviction ranks the map, or after a change the queue cannot follow.
  std::uint64_t tick_ = 0;
  bool current_ = false;
  // A min-heap of ranks; an entry whose rank is no longer the page's in
  // `ranks_` is stale and skipped.
  std::vector<Entry> heap_;
  std::map<db::PageId, Rank> ranks_;
};

// The same as the call keeping `map_bytes`, taking its candidates from the
// walk's queue. When the queue finds the map changed behind its back,
// `map_bytes` is measured afresh as well. `leaving`, if set, is called
// with each replica taken, its confirmations written, just before it
// leaves the map.
Result<void> evict_resident_pages(const ResidencyPair& pair, db::SyncDb& db,
                                  std::string_view vault_id, state::PageMap& pages,
                                  std::span<const db::PageId> in_use, std::uint64_t& map_bytes,
                                  EvictionQueue& queue,
                                  const std::function<void(PageReplica&)>& leaving = {});

// The sum of resident_size over the map.
std::uint64_t resident_total(const state::PageMap& pages);

// One walk's residency, for a leg that loads or changes its pages one at a
// time and evicts after each: what the map weighs, kept page by page, and
// the queue of candidates. Call `before` ahead of loading or changing a
// page and `after` once done with the change (also when it failed).
//
//   WalkResidency walk(pair, pages);
//   walk.before(page);
//   auto loaded = load_resident_page(pages, db, vault_id, context, page);
//   ... work on it ...
//   walk.after(page);
//   walk.evict(db, vault_id, in_use);
class WalkResidency {
 public:
  WalkResidency(const ResidencyPair& pair, state::PageMap& pages);

  void before(const db::PageId& page);
  void after(const db::PageId& page);
  // Whether no eviction of this walk has taken a page yet (see
  // `load_page_frames`).
  bool has_room() const { return !evicted_; }
  // Whether the map, the pair's bytes elsewhere and the transfers in
  // flight weigh more than the budget: only then does `evict` take pages.
  bool over_budget() const;
  // As evict_resident_pages, with the bytes kept here.
  Result<void> evict(db::SyncDb& db, std::string_view vault_id, std::span<const db::PageId> in_use);
  // Called with each replica this walk's evictions take, just before it
  // leaves the map (its confirmations written): what the walk's caller
  // wants kept of a page it will not find resident again.
  void on_evict(std::function<void(PageReplica&)> leaving) { leaving_ = std::move(leaving); }

 private:
  const ResidencyPair& pair_;
  state::PageMap& pages_;
  std::uint64_t bytes_ = 0;
  EvictionQueue queue_;
  bool evicted_ = false;
  std::function<void(PageReplica&)> leaving_;
};

// What a caller keeps of a replica an eviction takes (its confirmations
// written), called with the vault's name just before the replica leaves
// the map: the bytes it keeps, which count in the budget from then on.
using KeepOnEviction = std::function<std::uint64_t(std::string_view vault_id, PageReplica&)>;

// The same over every vault at a leg boundary, outside any leg's hold of
// the map, ranked from `walk_from` (the running leg's first tick; 0 outside
// a leg). A replica whose confirmations cannot be written stays and the
// next candidate goes instead; only a poisoned map fails. With `keeping`,
// what it keeps of each replica taken is counted in as it goes.
Result<void> evict_to_residency_budget(state::SyncState& state, db::SyncDb& db, std::uint64_t held,
                                       std::uint64_t walk_from = 0,
                                       const KeepOnEviction& keeping = {});

// Writes the replica's confirmation state when it changed since the last
// write, then marks it written.
Result<void> flush_page_confirmations(PageReplica& replica, db::SyncDb& db,
                                      std::string_view vault_id);

// An estimate of the bytes a replica holds, from counts and lengths only.
std::uint64_t resident_size(const PageReplica& replica);

// The order eviction takes replicas in: the access stamp, with 64 added
// (saturating) when the replica does not rest on a compaction, since
// restoring it again would reopen its whole frame log.
std::uint64_t eviction_key(const PageReplica& replica);

// The order eviction takes replicas in while a leg that began at tick
// `walk_from` runs: the replicas the leg has used go first, by their key,
// before any it has not reached yet. Legs walk all of a vault's pages one
// after another; by the key alone, a walk over more pages than fit would
// evict just the page it needs next and restore every page, where this
// keeps the pages it has not reached, and the next leg finds them.
std::pair<bool, std::uint64_t> eviction_rank(const PageReplica& replica, std::uint64_t walk_from);

// The bytes sync transfers hold at this moment, never below zero.
std::uint64_t transfer_bytes_in_flight();

}  // namespace nolvi::features::sync::drive::exchange

namespace nolvi::features::sync::drive::exchange::chunking {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::batch_round::chunking";

// The relay's hard limits, and the targets a slice is packed to.
inline constexpr std::uint64_t kFrameCiphertextLimit = 131'072;
inline constexpr std::uint64_t kRequestByteLimit = 1'048'576;
inline constexpr std::uint64_t kRequestCoordinateLimit = 4'096;
inline constexpr std::uint64_t kSliceByteTarget = 524'288;
inline constexpr std::uint64_t kSliceFrameLimit = 2'048;
inline constexpr std::uint64_t kSliceCoordinateLimit = 2'048;
inline constexpr std::size_t kSliceRequestLimit = 64;
// A page's last piece carrying its legs as well as frames.
inline constexpr std::uint64_t kCombinedFrameLimit = 8'192;

// What a request weighs: its upload frames, its version-vector coordinates
// and the ciphertext bytes of its uploads.
struct RequestMeasure {
  std::uint64_t frames = 0;
  std::uint64_t coordinates = 0;
  std::uint64_t payload = 0;
};
RequestMeasure measure(const relay_client::PageRequest& request);

// The encoded size a set of `requests` requests with these totals stays
// under: 512 + per request 1,024, + 512 per frame + 48 per coordinate + 4
// per payload byte, saturating.
std::uint64_t estimate(std::uint64_t requests, const RequestMeasure& totals);

// The slices of a split, handed out one by one.
class SliceSequence {
 public:
  struct Item {
    relay_client::PageRequest request;
    // Travels in a slice of its own.
    bool alone = false;
  };
  explicit SliceSequence(std::vector<Item> items) : items_(std::move(items)) {}

  // The next slice, none once every request was handed out.
  std::optional<std::vector<relay_client::PageRequest>> next();

 private:
  std::vector<Item> items_;
  std::size_t at_ = 0;
};

// Splits `requests` into slices within the relay's limits, keeping their
// order; a page too large for one request is split into pieces of its
// frames that travel alone, its legs with the last one or after it. A page
// that cannot be pushed at all is left out, warned about and entered in
// the failures set; only that write can fail the call.
Result<SliceSequence> split_into_slices(db::SyncDb& db, std::string_view vault_id,
                                        std::vector<relay_client::PageRequest> requests);

}  // namespace nolvi::features::sync::drive::exchange::chunking

namespace nolvi::features::sync::drive::exchange::push {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::batch_round::push";

// What a withheld push does with the registry frames the relay sent: the
// round's acceptance (check, store, apply to its registry replica,
// classify) and the merge of the classification into the round's news.
struct RegistryIntake {
  std::function<Result<registry::IntakeReport>(std::span<const sync_protocol::Envelope> frames)>
      accept;
  std::function<void(registry::IntakeReport report)> absorb;
};

struct PushAnswer {
  relay_client::BatchResponse answer;
  // The registry sequence the answered push was armed at.
  std::uint64_t armed = 0;
};

// Sends one slice as a push armed at `armed`. When the relay withholds it,
// takes in the registry news it sent and sends the same slice again armed
// at the relay's newer sequence; a sequence that does not advance, or news
// that cannot be read, ends the exchange. Every verdict but "ok" is an
// error.
Result<PushAnswer> send_push(relay_client::RoundRelay& round, const db::VaultId& relay_vault,
                             std::string_view vault_id,
                             std::vector<relay_client::PageRequest> slice, std::uint64_t armed,
                             const RegistryIntake& intake);

}  // namespace nolvi::features::sync::drive::exchange::push

// ---- Staged part sessions and their commit --------------------------------------
//
// A blob that went up through a part session is committed through the
// push exchange: one commit request a session, answered in the page
// result's "part_commit".
//
//   auto sent = exchange::push_staged_commits(round, db, vault_id, vault, staged, armed,
//                                                intake, [&](const relay_client::PageResult& r) {
//     auto landed = exchange::settle_part_commit(db, vault_id, r, BlobKind::Snapshot);
//     ...
//   });

namespace nolvi::features::sync::drive::exchange {

// Files the relay's answer to a session's commit in the store: true when
// the commit landed. A store error is returned at once, with nothing else
// of the row touched.
Result<bool> settle_part_commit(db::SyncDb& db, std::string_view vault_id,
                                const relay_client::PageResult& result, blobs::BlobKind kind);

// One commit request a (page, token) pair, in order: the token under
// "commit", an empty "have" and nothing else asked.
std::vector<relay_client::PageRequest> commit_requests(
    std::span<const std::pair<db::PageId, std::string>> staged);

// Sends the commit requests of `staged` through the push exchange, sliced
// as every push is, `armed` carried from slice to slice; `each` files one
// page result. The first failure of a send or of `each` ends it.
Result<void> push_staged_commits(
    relay_client::RoundRelay& round, db::SyncDb& db, std::string_view vault_id,
    const db::VaultId& vault, std::span<const std::pair<db::PageId, std::string>> staged,
    std::uint64_t& armed, const push::RegistryIntake& intake,
    const std::function<Result<void>(const relay_client::PageResult&)>& each);

}  // namespace nolvi::features::sync::drive::exchange

// ---- Owed snapshots --------------------------------------------------------------
//
// The relay keeps one snapshot of each page beside its frames, so a device
// without the page's history can seed it. When the relay says it is owed
// one, the page's stored baseline is rendered, sealed and uploaded; a
// staged session left by an earlier round is resumed over its stored
// bytes, never sealed again. A page this process already uploaded a
// snapshot for has its slot probed first and is refilled only when empty.
// What is owed is also marked in the store (by the seed and by the push
// answer), so a round that stops before serving it leaves it to the next.
//
//   auto served = snapshots::serve_owed_snapshots(round, db, "work", state, vault, page_key,
//                                                 armed, owed, intake);

namespace nolvi::features::sync::drive::exchange::snapshots {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::batch_round::snapshots";

// Blob-read refs asked in one probe request at most.
inline constexpr std::size_t kProbeBatch = 512;

// What the relay says of one probed slot: the record it holds, or none.
struct SlotReport {
  std::optional<relay_client::BlobRef> record;
  friend bool operator==(const SlotReport&, const SlotReport&) = default;
};

// Asks the relay about the `kind` slots of `pages`, 512 refs a request:
// the pages whose slot the relay reported (a page the relay served a blob
// for gets none). An answer that does not pair up with the refs fails.
Result<std::map<db::PageId, SlotReport>> probe_blob_slots(relay_client::RoundRelay& round,
                                                          const db::VaultId& vault,
                                                          blobs::BlobKind kind,
                                                          std::span<const db::PageId> pages);

// The blobs of one call waiting for the upload, and what came of those
// already sent.
struct UploadBatch {
  std::vector<blobs::BlobUpload> pending;
  // Ciphertext bytes added since the last flush.
  std::uint64_t bytes = 0;
  std::vector<std::pair<db::PageId, std::string>> staged_commits;
  std::vector<db::PageId> committed;
  // Once set, later flushes drop their blobs unsent.
  std::optional<CommandError> stop;
};

// Uploads the pending blobs and files each page's outcome in the store; a
// store error ends the flush with that error (the upload's own dropped).
Result<void> flush_snapshot_uploads(relay_client::RoundRelay& round, db::SyncDb& db,
                                    std::string_view vault_id, const db::VaultId& vault,
                                    UploadBatch& batch);

// Records that the relay stored or committed the page's snapshot in this
// process (the state's owed-snapshots member).
Result<void> note_snapshot_uploaded(state::SyncState& state, std::string_view vault_id,
                                    const db::PageId& page);

// Serves the snapshots the relay is owed for `owed`, for every page the
// store marks as owing one and for every staged snapshot session,
// committing staged sessions through push exchanges armed from `armed`
// (carried forward). Pages without a baseline wait. A page's mark goes
// once the relay holds a snapshot of it (this device's or another's).
Result<void> serve_owed_snapshots(relay_client::RoundRelay& round, db::SyncDb& db,
                                  std::string_view vault_id, state::SyncState& state,
                                  const db::VaultId& vault, const sync_protocol::Key& page_key,
                                  std::uint64_t& armed, std::span<const db::PageId> owed,
                                  const push::RegistryIntake& intake);

}  // namespace nolvi::features::sync::drive::exchange::snapshots

// ---- Parked republishes -------------------------------------------------------------
//
// When the relay refuses this device's republished checkpoint as
// superseded, the owed republish is parked at the cut it was refused at,
// so the same sealed bytes are not sent again every round. Each compaction
// call first asks the relay about every parked page: an empty slot
// un-parks it, a slot that has not moved past the refused cut leaves it
// parked, and a slot that moved is folded into the local checkpoint.
//
//   auto parked = republish::parked_republishes(db, "work");
//   republish::unpark_probe(round, db, "work", pages, vault, actor, page_key, *parked);

namespace nolvi::features::sync::drive::exchange::republish {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::batch_round::compaction";

struct ParkedRepublish {
  db::PageId page{};
  // The cut the relay refused the republish against.
  relay_client::VersionVector refused;
};

// The parked rows in page order. A page blob of another length fails
// "page_registry.page_id is not 16 bytes"; a refused cut that does not
// decode fails "decode refused-against cut: ...".
Result<std::vector<ParkedRepublish>> parked_republishes(db::SyncDb& db, std::string_view vault_id);
Result<void> unpark_republish(db::SyncDb& db, std::string_view vault_id, const db::PageId& page);

// The relay's compaction record of a page: its cut and the reference that
// downloads it.
struct RelayRecord {
  relay_client::VersionVector cut;
  relay_client::BlobRef ref;
};

// Folds the relay's record into the page's checkpoint: the two snapshots
// joined, the cut raised per actor to the relay's, the floor rounded down
// to leaf boundaries, the frames under it pruned and the frontier raised
// (this device's own actor left out). True when the checkpoint changed; a
// page without one is left as it is.
Result<bool> fold_relay_record(relay_client::RoundRelay& round, db::SyncDb& db,
                               std::string_view vault_id, const db::VaultId& vault,
                               db::ActorId actor, const sync_protocol::Key& page_key,
                               const db::PageId& page, const RelayRecord& record);

// Asks the relay about every parked page in one targeted exchange (and the
// slots of pages it named no reference for), then un-parks, leaves parked
// or folds each. A page whose reference or fold fails enters the failures
// set and stays parked; store and relay failures end the call.
Result<void> unpark_probe(relay_client::RoundRelay& round, db::SyncDb& db,
                          std::string_view vault_id, state::PageMap& pages,
                          const db::VaultId& vault, db::ActorId actor,
                          const sync_protocol::Key& page_key,
                          std::span<const ParkedRepublish> parked);

}  // namespace nolvi::features::sync::drive::exchange::republish

// ---- Compaction -----------------------------------------------------------------------
//
// A page's frame log is cut back once the relay confirmed holding a whole
// block of 64 of this device's frames above the page's forest base: the
// page's state at the cut is sealed and uploaded to the relay's compaction
// slot, kept here as the page's gc checkpoint, and the frames under the
// floor (the cut rounded down to blocks of 64) go from the store and the
// forest. Staged sessions left by an earlier round are resumed, and a
// checkpoint the relay is owed again is republished.
//
//   compaction::run_compaction(round, db, "work", pages, vault, actor, key, armed, intake);

namespace nolvi::features::sync::drive::exchange::compaction {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::batch_round::compaction";
inline constexpr std::string_view kStaleSession =
    "an armed page's staged compaction cut does not cover its stored checkpoint; dropping the "
    "session and republishing the checkpoint instead";
inline constexpr std::string_view kCommitBelowCheckpoint =
    "a staged compaction committed at a cut that does not cover this device's checkpoint; the "
    "local turnover is refused";

// Parks the page's owed republish at its stored gc cut (empty without one).
Result<void> park_after_refusal(db::SyncDb& db, std::string_view vault_id, const db::PageId& page);

// The cut of a page's compaction reference; "relay named page ... a
// compaction ref with no cut" without one.
Result<relay_client::VersionVector> require_ref_cut(const relay_client::BlobRef& ref,
                                                    const db::PageId& page);

// The cut a resident page compacts at: this device's frames the relay
// confirmed, never past the forest's extent; none unless it fills a new
// block of 64 above the forest's base.
std::optional<relay_client::VersionVector> compaction_trigger(const PageReplica& replica);

// Each coordinate of 64 or more rounded down to a multiple of 64; smaller
// ones have no entry.
relay_client::VersionVector floor_of(const relay_client::VersionVector& cut);

// A compaction built in this call, kept for the page's local turnover.
struct StagedCompaction {
  relay_client::VersionVector cut;
  relay_client::VersionVector floor;
  db::Bytes state;
};
using StagedCompactions = std::map<db::PageId, StagedCompaction>;

// The page's compaction at `cut` (joined with the stored checkpoint's cut,
// which the state built from it covers), sealed under a fresh nonce.
// Stored frames above the cut are not opened.
Result<blobs::BlobUpload> build_compaction(db::SyncDb& db, std::string_view vault_id,
                                           const PageReplica& replica,
                                           const sync_protocol::Key& key,
                                           const relay_client::VersionVector& cut);

// Stores the checkpoint, prunes the frames at or below the floor and drops
// the forest's leaves under it; the replica is changed only once both
// writes succeeded.
Result<void> turn_over_page(PageReplica& replica, db::SyncDb& db, std::string_view vault_id,
                            const relay_client::VersionVector& cut,
                            const relay_client::VersionVector& floor,
                            std::span<const std::uint8_t> state);

// Uploads the pending compactions and files each page's outcome; a store
// error ends the flush, the upload's own error is kept in the batch.
Result<void> flush_compaction_uploads(relay_client::RoundRelay& round, db::SyncDb& db,
                                      std::string_view vault_id, const db::VaultId& vault,
                                      state::PageMap& pages, snapshots::UploadBatch& batch,
                                      StagedCompactions& staged,
                                      const std::set<db::PageId>& republish_in_flight);

// One compaction pass over the vault: parked republishes probed, then
// every resident page, owed republish and staged session in page order;
// staged sessions committed through push exchanges armed from `armed`
// (carried forward).
Result<void> run_compaction(relay_client::RoundRelay& round, db::SyncDb& db,
                            std::string_view vault_id, state::PageMap& pages,
                            const db::VaultId& vault, db::ActorId actor,
                            const sync_protocol::Key& page_key, std::uint64_t& armed,
                            const push::RegistryIntake& intake);

}  // namespace nolvi::features::sync::drive::exchange::compaction

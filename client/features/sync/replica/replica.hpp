#pragma once

// A synced page's working state in memory: its merge engine, the Merkle
// forest of the frames it holds, its frontier, the own frames still to
// ship and its confirmation state. Everything in it can be rebuilt from
// "sync.db", so a replica may be dropped at any time and restored later.
// A plain value of the sync worker thread that built it; it takes no locks.
//
//   std::optional<PageReplica> slot = restore_page(db, vault_id, vault, page, actor, key).value();
//   ingest_page_edit(db, slot, key, vault_id, text_read_from_the_file);  // seals, stores, queues
//   drain::apply_page_answer({}, db, slot, key, vault_id, state, std::move(answer), label);
//
// The operations that write take the caller's slot rather than the replica:
// when a store write fails after the engine took the change in memory, the
// slot is emptied, since a kept replica would no longer match the store
// (an edit never framed, frames or a frontier never stored). The next
// restore rebuilds a matching one.

#include <array>
#include <atomic>
#include <cstdint>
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
#include "client/features/sync/relay_client/batch.hpp"
#include "sync-engine/engine.hpp"
#include "sync-mappings-wire/op_record.hpp"
#include "sync-mappings/project.hpp"
#include "sync-protocol/blobs.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/merkle.hpp"
#include "sync-protocol/secret.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::features::sync::replica {

using db::ActorId;
using db::Bytes;
using db::FrameRow;
using db::PageCursor;
using db::PageId;
using db::SyncDb;
using db::VaultId;
using db::VersionVector;
using sync_protocol::Envelope;
using sync_protocol::Key;

// Orders the loads of every replica of the process: each restore and each
// resident load takes the next value, so the replica used longest ago
// holds the smallest stamp.
inline std::atomic<std::uint64_t> access_tick{0};

// A served frame of another device that arrived ahead of its actor's
// earlier frames: its opened op and its encoded bytes.
struct HeldFrame {
  sync_mappings_wire::FrameOp op;
  Bytes frame;
};

struct PageReplica {
  sync_engine::Engine engine;
  // Per actor, one leaf for every frame applied, above the tree's base.
  sync_protocol::Forest forest;
  // Per other actor, the highest seq applied.
  VersionVector frontier;
  // Own frames not yet confirmed by a relay, in seq order.
  std::vector<Envelope> outbound;
  ActorId actor = 0;
  VaultId vault{};
  PageId page{};
  // The seq the next own frame takes.
  std::uint64_t next_seq = 1;
  // Advanced by one before every op applied or edit ingested, and handed to
  // the engine as its clock reading.
  std::uint64_t tick = 1;
  // Confirmation state: how far a relay holds own frames, its last advisory
  // and the re-ship floor.
  std::uint64_t through = 0;
  VersionVector advisory;
  std::optional<std::uint64_t> reship_from;
  // Set when `through` or `advisory` changed in memory and is not stored.
  bool through_unsaved = false;
  bool compacted = false;
  // The access_tick stamp of the replica's latest restore or load.
  std::uint64_t residency_stamp = 0;
  std::map<std::pair<ActorId, std::uint64_t>, HeldFrame> held_back;
  std::set<ActorId> applied_actors;
  // The last estimate of the replica's resident size and the counts it was
  // taken at: the estimate walks every block and log entry, and the memory
  // budget asks for it of every resident page at every round boundary.
  mutable std::uint64_t size_estimate = 0;
  mutable std::array<std::uint64_t, 16> size_counts{};
  // The layout of the seed the engine was built from, read by the parse
  // that seeded it, for the projections through the stored baseline's
  // blocks (which every later baseline of the page keeps: a baseline of
  // other blocks, a relay snapshot taken as the page's, is stored with the
  // replica given up); none when the engine was built otherwise (a
  // checkpoint, no baseline yet), and the projection reads it from the
  // blocks.
  std::optional<sync_mappings::project::Layout> layout;
  // Set where the engine was seeded, from nothing, with a text whose seed
  // comes back as it (`seed::seed_comes_back`) and that seed's baseline
  // stored as the page's: the count of ops the engine had applied then.
  // While it has applied no other, it projects through the stored blocks
  // as the seed does (`seed_projects_back`): every baseline stored for the
  // page since keeps the seed's blocks, since one of other blocks is
  // stored with the replica given up, as `layout` has it.
  std::optional<std::size_t> seeded_ops;
  // Beside `seeded_ops`, the spans of that seed's baseline over its own
  // blocks (`sync_mappings_wire::spans_over`), a few bytes a block: the
  // projection an eviction keeps of the page while it projects as its
  // seed, so that it need not read the baseline back to work it out.
  std::optional<Bytes> seed_spans;
  // Beside `seed_spans`, the mark the seed's baseline was stored under
  // (`db::SyncDb::store_baseline_marked`): while the page's baseline row
  // keeps it, the row holds the bytes encoded from that seed, so the kept
  // projection's next baseline is those bytes as they are.
  std::optional<std::int64_t> seed_mark;
  // Set where a seat stored the seed's baseline and left the engine
  // unbuilt (empty), with `seeded_ops` and `seed_spans` as a built seed
  // sets them: the replica stands for the seed of its stored baseline,
  // which a restore builds, but its engine does not hold it. Nothing may
  // read or change the engine of such a replica: whoever seated it gives
  // it up, as an eviction does, before anything that needs merge state
  // reaches the page, and the page is restored from the store as any
  // evicted page is.
  bool seed_owed = false;
};

// Whether the replica holds nothing the store does not: no operation in
// its engine, no own frame waiting, no frame held back, no confirmation
// or applied actor kept in memory only. Such a replica may be given up and
// restored from the store without losing anything.
bool holds_only_stored(const PageReplica& replica);

// Whether the replica's engine holds the seed of its stored baseline and
// nothing else, a seed that came back as its text: its projection through
// the stored blocks is `sync_mappings::seed::seed_projection` of them,
// worked out without walking the engine.
bool seed_projects_back(const PageReplica& replica);

// Notes, just after the engine of `replica` was seeded from nothing with
// `text` and the seed's baseline `seeded` stored, whether that seed comes
// back as the text (`PageReplica::seeded_ops`, and its spans in
// `PageReplica::seed_spans`). `from_nothing` says whether the engine held
// no op before the seed; `mark` is the mark the baseline was stored under
// (`PageReplica::seed_mark`).
void note_seed(PageReplica& replica, bool from_nothing, const sync_mappings_wire::Baseline& seeded,
               std::string_view text, std::optional<std::int64_t> mark = std::nullopt);

// Notes, just after `seeded` (a seed that comes back as its text) was
// stored as the baseline of a page whose replica holds only what the store
// does (`holds_only_stored`) and whose engine was left unbuilt, that the
// replica stands for that seed (`PageReplica::seed_owed`), with the spans
// `note_seed` keeps of it and the mark `mark` it was stored under.
void note_owed_seed(PageReplica& replica, const sync_mappings_wire::Baseline& seeded,
                    std::optional<std::int64_t> mark = std::nullopt);

// Rebuilds the page's replica from the store: the checkpoint's state or
// the baseline's seed, then every stored frame it accepts (own frames
// always, another device's up to the frontier, none at or below a
// checkpoint's floor). Own frames above the confirmed point are queued
// again. Writes nothing. A frame missing between an actor's base and a
// later stored frame fails, naming page, actor and seq: a replica built
// past it could mint an own seq that is already stored.
Result<PageReplica> restore_page(SyncDb& db, std::string_view vault_id, const VaultId& vault,
                                 const PageId& page, ActorId actor, const Key& key);

// The same replica without its merge engine, for a leg that only ships
// own frames or holds the page's forest, frontier and confirmation against
// the relay's (the push, the sweep, a drain's requests, the Merkle
// descent): the forest, frontier, next seq, own frames still to ship and
// confirmation state are those `restore_page` gives, and it fails as a
// full restore does on a damaged confirmation, frontier or checkpoint
// floor, a gap in the frames or an own frame still to ship that does not
// open; the engine is empty and no other frame is opened, so it costs a
// fraction of a full restore. Such a replica is the leg's for the page in hand and never
// resident: whatever reads or changes the page's merge state restores it
// in full. Writes nothing, and takes no residency stamp.
Result<PageReplica> restore_page_frames(SyncDb& db, std::string_view vault_id, const VaultId& vault,
                                        const PageId& page, ActorId actor, const Key& key);

// The engine of a page never compacted: empty, or seeded from the text its
// baseline renders. Writes nothing.
Result<sync_engine::Engine> engine_from_baseline(SyncDb& db, std::string_view vault_id,
                                                 const PageId& page, ActorId actor);

// The blocks of the page's stored baseline, all that a projection through
// it reads (`project::project_page`): the rest of the bytes is read and
// checked but not kept, so the same bytes are refused as by
// `SyncDb::load_decoded_baseline`, with its error. None without a
// baseline.
Result<std::optional<std::vector<sync_mappings_wire::BaselineBlock>>> load_baseline_blocks(
    SyncDb& db, std::string_view vault_id, const PageId& page);

// One own op sealed as the op frame (vault, page, actor, seq) under a
// fresh random nonce.
Envelope seal_op_frame(const Key& key, const VaultId& vault, const PageId& page, ActorId actor,
                       std::uint64_t seq, const sync_engine::OpRecord& op);

// Turns the page's current text into own frames. The first ingestion seeds
// the engine and stores the baseline; text equal to the projection stores
// the refreshed baseline only; any other text becomes ops, each sealed at
// the next own seq, stored with the new baseline in one transaction, then
// added to the forest and the outbound list. A failed store write, or an
// engine refusal once the engine may have changed, empties the slot.
// `before_commit` runs inside the transaction just before COMMIT.
Result<void> ingest_page_edit(SyncDb& db, std::optional<PageReplica>& slot, const Key& key,
                              std::string_view vault_id, std::string_view text,
                              const std::function<void()>& before_commit = {});

// What an ingestion did with the text: seeded the page, found it equal to
// the projection (and stored the refreshed baseline), or framed it; and
// seeded or framed it, the state it leaves projecting to the text itself.
enum class IngestOutcome : std::uint8_t {
  Seeded,
  Unchanged,
  Framed,
  FramedAgreeing,
  SeededAgreeing
};
// `ingest_page_edit`, answering what it did. With `known_changed` (the
// caller knows that the page's state does not project to `text`) the
// state is not projected first to compare. With `project_after`, the
// state a framed text leaves is projected before the frames are stored;
// when that projection is the text itself, its baseline is the one stored
// with them, as a projection that finds the file current would store it,
// and the outcome is FramedAgreeing. A page new to sync whose seed comes back as the text is
// SeededAgreeing: when its replica holds nothing the store does not, the
// baseline is seeded without an engine and the slot is given up, to be
// restored from the store by a later load. The projection that follows
// the ingest can then know the file current without the engine, which a
// page past the residency budget would otherwise rebuild for it.
Result<IngestOutcome> ingest_page_text(SyncDb& db, std::optional<PageReplica>& slot, const Key& key,
                                       std::string_view vault_id, std::string_view text,
                                       const std::function<void()>& before_commit = {},
                                       bool known_changed = false, bool project_after = false);

// The frontier with the own actor counted up to next_seq - 1.
VersionVector replica_have(const PageReplica& replica);
// Takes a new relay advisory, marking it for the next confirmation write.
void note_relay_advisory(PageReplica& replica, const VersionVector& advisory);

// Applies one frame a relay served for the page: own frames in seq order
// (an old one skipped), another device's held back until contiguous with
// the frontier and then applied with every frame they release. Each frame
// applied is appended to `applied` (actor, seq, bytes) in application
// order; frames applied before a failure stay applied.
Result<void> apply_relay_frames(PageReplica& replica, const Key& key, const Envelope& envelope,
                                std::vector<FrameRow>& applied);

namespace drain {

// A compaction the relay attached for the device to adopt.
struct CompactionRef {
  std::optional<VersionVector> cut;
  sync_protocol::blobs::BlobRef blob;  // blob.id names the compaction
};

// Per actor, what the caller is handed when the page is complete.
using CompletionMap = std::map<ActorId, std::uint64_t>;

// One page's answer to a drain request, as far as applying it reads.
struct PageAnswer {
  VersionVector advisory;
  std::optional<PageCursor> page_cursor;
  std::optional<CompactionRef> compaction_ref;
  std::vector<Envelope> download;  // in the relay's order
  VersionVector relay_vector;
  CompletionMap completion;
};

// A compaction adopted for a page: the cut its state covers, its blob id.
struct Adoption {
  VersionVector cut;
  sync_protocol::Id16 blob_id{};
  friend bool operator==(const Adoption&, const Adoption&) = default;
};

// The caller's record of one page across the answers of one drain.
struct PageDrainState {
  std::optional<PageCursor> last_cursor;
  // The relay vector of the first frames answer since the last adoption.
  std::optional<VersionVector> first_relay_vector;
  std::optional<Adoption> last_adoption;
  // Compactions attached again at an unchanged cut; never reset here.
  std::uint64_t repeat_count = 0;
};

// Fetches and adopts a relay compaction into the replica and the store.
using AdoptCompaction =
    std::function<Result<Adoption>(SyncDb& db, PageReplica& replica, const Key& key,
                                   std::string_view vault_id, const CompactionRef& ref)>;

}  // namespace drain

// ---- A served compaction's checks ----

// The cut a served compaction reference carries; a compaction without one
// cannot be placed against the page's frames.
Result<relay_client::VersionVector> require_compaction_cut(const relay_client::BlobRef& served,
                                                           const relay_client::Id16& page);

// Whether `vv` reaches the page's stored garbage-collection cut for every
// actor of the cut (a missing actor counts 0); true without a stored cut.
Result<bool> beyond_gc_cut(SyncDb& store, std::string_view vault_id, const relay_client::Id16& page,
                           const relay_client::VersionVector& vv);

// A served compaction blob decoded and validated as a whole snapshot.
Result<sync_engine::Snapshot> decode_served_compaction(std::span<const std::uint8_t> bytes);

// Adopts the compaction the relay attached to the replica's page: fetches
// it under `ref`, refuses an empty slot, a cut that does not reach past
// the stored garbage-collection point and a blob that does not open, then
// rebuilds the engine from its snapshot, re-applies the stored frames the
// replica had integrated (its own always, another device's up to the
// raised frontier), moves the checkpoint forward, prunes the frames at or
// below each actor's new tree base and stores the frontier. Gives the cut.
// The replica is changed only once everything succeeded; a store failure
// may leave the checkpoint moved and the prune partly done, which a later
// adoption or restore takes as it finds it.
Result<VersionVector> adopt_relay_compaction(const relay_client::RelayScope& relay, SyncDb& db,
                                             PageReplica& replica, const Key& key,
                                             std::string_view vault_id,
                                             const drain::CompactionRef& ref);

namespace drain {

// What applying an answer may reach of the relay: only a compaction's
// adoption.
struct RelayAccess {
  AdoptCompaction adopt_compaction;
};

// Adoptions through adopt_relay_compaction over `relay`, which
// must outlive the access.
RelayAccess relay_access(const relay_client::RelayScope& relay);

// The frame-log writes of the pages of one relay answer, held so that
// they commit together: each page's frames, and its frontier when its
// apply got that far.
struct AnswerWrites {
  struct Page {
    PageId page{};
    std::vector<FrameRow> rows;
    std::optional<VersionVector> frontier;
  };
  std::vector<Page> pages;
};

// Stores the held writes in one transaction and empties them: a crash
// leaves the store at the last answer committed, and the next drain asks
// again from the frontier stored with it.
Result<void> store_answer_writes(SyncDb& db, std::string_view vault_id, AnswerWrites& writes);

// Applies one page answer: served frames into the replica and the frame
// log, then the frontier; or a compaction adopted. Refuses a cursor that
// does not advance (under `cursor_label`) and compactions re-attached at a
// cut that does not. Gives the completion map when the page is complete,
// none when the caller should ask again. Every error empties the slot.
// With `held`, the frame-log writes join it instead of committing at once;
// the caller stores them (`store_answer_writes`) before it reads the page
// from the store again, an adoption (an answer with a compaction) included.
Result<std::optional<CompletionMap>> apply_page_answer(const RelayAccess& relay, SyncDb& db,
                                                       std::optional<PageReplica>& slot,
                                                       const Key& key, std::string_view vault_id,
                                                       PageDrainState& state, PageAnswer answer,
                                                       std::string_view cursor_label,
                                                       AnswerWrites* held = nullptr);

}  // namespace drain

}  // namespace nolvi::features::sync::replica

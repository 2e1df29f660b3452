#pragma once

// Writing a page file from the page's merged sync state. The merge state
// is projected into markdown through the page's ingestion baseline; under
// the process-wide file write lock the file is replaced only when it still
// holds what the caller last read (by content hash), the page's register
// does not say it was deleted, and no move or delete of the path is
// pending. The new baseline is stored after the write, so the next ingest
// diffs the next local edit against exactly the bytes written.
//
//   auto wrote = drive::page_write::write_page_from_register(
//       replica, {write_lock, db, exhaustion, history, &account}, "work", folder, "notes/a.md",
//       hash_read_earlier, /*skip_register_check=*/false);
//   if (*wrote == drive::page_write::PageWrite::Stale) ... re-read, ingest, try again ...
//
// Every path here comes from a peer's register: the file is read and
// written only through the vault functions that refuse a link anywhere on
// the path. Runs on the sync worker thread; the caller holds the resident
// page map, so the lock order is that map, then the file write lock.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/staged_write.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/project.hpp"
#include "sync-protocol/bytes.hpp"

namespace nolvi::features::history::db {
class HistoryDb;
}

namespace nolvi::features::sync::drive::page_write {

enum class PageWrite : std::uint8_t {
  // The file now holds the projected text.
  Written,
  // The file already held it; only the baseline was stored.
  AlreadyCurrent,
  // The file is not what the caller read; nothing was written.
  Stale,
  // The register says deleted, or a move or delete names the path.
  Skipped,
};

// Revisions page writes left to their caller to record together (with
// `history::capture::capture_pages_with_stores`), and the texts they name.
struct HeldCaptures {
  std::deque<std::string> texts;
  std::vector<history::capture::PageCapture> pages;
};

// The stores and locks a page write goes through. Without a history store
// no revision is recorded; with `held`, the revision is added there
// instead of being recorded at once. With `flushes`, the written file's
// folder is kept there to be flushed later (the file's bytes are on the
// device before its rename either way): only for a caller whose store
// writes commit after that flush.
struct PageWriteStores {
  kernel::fs::FileWriteLock& write_lock;
  db::SyncDb& sync_db;
  const kernel::exhaustion::ExhaustionState& exhaustion;
  history::db::HistoryDb* history = nullptr;
  kernel::account::AccountStore* account = nullptr;
  HeldCaptures* held = nullptr;
  kernel::fs::FolderFlushes* flushes = nullptr;
};

// Projects `page` and writes it to `path` in the vault at `root` when the
// file's FNV-1a 64 hash is `expected_hash` (an absent file hashes as no
// bytes). A written page records a "projection" revision attributed to
// the page's applied actors, which it then forgets; an already current one
// forgets them too. `skip_register_check` leaves out the register and
// transition checks (an adoption the user asked for). With `agreed`, a
// write that leaves the file holding the projection (written or already
// current) hands its text there: the page's stored state projects to it.
//
// Fails with "cannot project page {path} without a seed heritage" when the
// page has no baseline, "corrupt local register for {path}: ..." for a
// register that does not decode; store, read and write errors are
// returned as they are (a write error is first reported to the disk-full
// latch). A baseline store that fails after the write leaves the written
// file in place.
Result<PageWrite> write_page_from_register(replica::PageReplica& page,
                                           const PageWriteStores& stores, std::string_view vault_id,
                                           const std::filesystem::path& root, std::string_view path,
                                           std::uint64_t expected_hash, bool skip_register_check,
                                           std::string* agreed = nullptr);

// A page write cut in two, so that a stretch of pages can have their
// files' flushes overlap (`kernel::fs::flush_staged`) before any of them
// replaces its page. The projection, the checks and the file's new bytes
// beside it come first; the move into place, the revision and the
// baseline wait for the flush.
struct StagedPageWrite {
  db::PageId page{};
  std::string path;
  std::uint64_t expected_hash = 0;
  sync_mappings::project::Projected projected;
  // The page's applied actors when it was staged: the revision's authors.
  std::set<db::ActorId> actors;
  kernel::fs::StagedWrite file;
  // For a write staged from a kept projection: the next baseline as
  // stored (then `projected.next` is empty).
  std::optional<sync_protocol::Bytes> encoded_next;
  // When `encoded_next` is the very bytes the page's baseline row held
  // under this mark (`KeptWrite::held_under`).
  std::optional<std::int64_t> next_held_under;
};

// The first half of `write_page_from_register` (with the register checks):
// when the file needs the projection, it is staged beside the file and
// added to `into`, and none is returned; the caller then flushes the
// staged files and installs each. Any other outcome (Stale, Skipped,
// AlreadyCurrent) is returned and done as that call does it.
Result<std::optional<PageWrite>> stage_page_write(
    replica::PageReplica& page, const PageWriteStores& stores, std::string_view vault_id,
    const std::filesystem::path& root, std::string_view path, std::uint64_t expected_hash,
    std::vector<StagedPageWrite>& into, std::string* agreed = nullptr);

// The second half, once the staged file was flushed: under the file write
// lock the checks run again (a save, a delete or a move may have come
// since the staging), then the file replaces the page and the revision
// and baseline are recorded as `write_page_from_register` records them;
// the page's replica, if the caller holds it, forgets `staged.actors`.
// Stale, Skipped or AlreadyCurrent as the checks find the file (the staged
// file removed); a failed flush or move is returned as its error, the page
// file as it was and nothing recorded.
Result<PageWrite> install_staged_page_write(StagedPageWrite& staged, const PageWriteStores& stores,
                                            std::string_view vault_id,
                                            const std::filesystem::path& root,
                                            std::string* agreed = nullptr);

// Records the revisions `held` took from page writes, in their order, in
// one history transaction (`stores.history`, if any); empties `held`.
// Never fails: a capture logs its own failures.
void record_held_captures(const PageWriteStores& stores, std::string_view vault_id,
                          HeldCaptures& held);

// A page's projection in the form its write takes it: the text for the
// file and the next baseline already encoded, as the store keeps it.
struct KeptWrite {
  std::string text;
  sync_protocol::Bytes next;
  // When `next` is byte for byte the stored baseline it was worked out
  // over, the mark that row was read under: its store then writes nothing
  // while the row keeps that mark.
  std::optional<std::int64_t> held_under;
};

// A page's projection as it is kept until its write: what the next
// baseline adds to the stored one (its blocks are the stored baseline's),
// its spans held without what the stored blocks already hold
// (`sync_mappings_wire::spans_over`); the page text is their markdown. A
// page whose blocks are mostly as stored is held in well under its size.
struct KeptProjection {
  sync_protocol::Bytes spans;
  std::map<sync_engine::ActorId, sync_engine::Hlc> observed;
  // For a page that projects as the seed it was seated with: the mark the
  // seed's baseline was stored under (`replica::PageReplica::seed_mark`).
  // While the row keeps it, `spans` written over the row, with no clocks,
  // give the row's bytes as they are, and the text is read from them.
  std::optional<std::int64_t> seed_mark;
};

// Projections of pages a drain settled, worked out as the residency budget
// evicted their replicas, so that the round's projection leg writes such
// a page without rebuilding its replica from the store. Each is keyed by
// the page's merge digest (`db::SyncDb::page_merge_digest`) read once the
// rows the replica held were committed: a later frame, a baseline
// written, a seated snapshot, or rows rolled back leave the digest
// different and the projection unused. What `take` gives is exactly what
// projecting the rebuilt replica through its stored baseline would give.
// The bytes they hold together are capped, and a caller counts `bytes()`
// in the residency budget beside the replicas.
//
//   // as the walk evicts a settled page's replica:
//   if (auto held = page_write::work_out_kept(replica, db, "work")) pending.push_back(*held);
//   ... the rows of the answer commit ...
//   kept.keep(db, "work", std::move(pending));
//   // in the projection leg, for a page that is not resident:
//   if (auto write = kept.take(db, "work", page)) ... stage_kept_write(...) ...
//
// Runs on the sync worker thread, under the resident page map, as every
// writer of page rows does.
class KeptProjections {
 public:
  // The cap of a default-made set: three quarters of the default
  // residency budget, which leaves the rest to the replicas in use.
  static constexpr std::size_t kBudget = std::size_t{48} << 20;

  // One page's projection waiting for the commit of the rows it came from.
  struct Held {
    db::PageId page{};
    KeptProjection projection;
  };

  explicit KeptProjections(std::size_t budget = kBudget) : budget_(budget) {}

  // Whether one more projection of `weight` bytes fits under the cap (by
  // default: whether the cap leaves any room).
  bool has_room(std::size_t weight = 1) const { return weight <= budget_ - bytes_; }
  std::size_t size() const { return kept_.size(); }
  // The bytes held, counted as `weight` counts them.
  std::size_t bytes() const { return bytes_; }
  // How many projections `take` gave.
  std::size_t taken() const { return taken_; }

  // The bytes a projection holds in memory, with its entry's own.
  static std::size_t weight(const KeptProjection& projection);

  // The pages whose replicas are kept as they are evicted: each page a
  // drain of this round settled (`allow`) until it is found unsure
  // (`refuse`: never again this round, and what was kept of it goes) or
  // the projection leg has been to it (`passed`: what was kept goes).
  void allow(const db::PageId& page);
  void refuse(std::span<const db::PageId> pages);
  void passed(const db::PageId& page);
  bool may_keep(const db::PageId& page) const { return keepable_.contains(page); }
  bool any_keepable() const { return !keepable_.empty(); }
  // Drops every projection and keeps none again; `taken` stays.
  void drop();

  // For a replica being evicted whose rows are committed: when the page
  // may be kept and there is room, its projection worked out and kept at
  // once. Returns the bytes it added.
  std::size_t keep_evicted(replica::PageReplica& page, db::SyncDb& db, std::string_view vault_id);

  // Keeps each held projection under the page's merge digest as the store
  // holds it now, while it fits under the cap; the rows the replica held
  // must be committed. A page whose digest cannot be read is not kept.
  // Returns the bytes the kept ones added.
  std::size_t keep(db::SyncDb& db, std::string_view vault_id, std::vector<Held> held);

  // The page's projection in its write form, when its merge digest is
  // still the one it was kept under (its next baseline written over the
  // stored one); the entry goes either way.
  std::optional<KeptWrite> take(db::SyncDb& db, std::string_view vault_id, const db::PageId& page);

 private:
  struct Entry {
    db::PageStateDigest merge{};
    KeptProjection projection;
    std::size_t bytes = 0;
  };
  void erase(std::map<db::PageId, Entry>::iterator it);

  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::size_t taken_ = 0;
  std::map<db::PageId, Entry> kept_;
  std::set<db::PageId> keepable_;
  std::set<db::PageId> refused_;
};

// The replica's projection through its stored baseline, in the kept form;
// none when it cannot be worked out now (the projection leg then rebuilds
// the page and meets the same failure in its own time) or when the next
// baseline's blocks would not be the stored baseline's.
std::optional<KeptProjections::Held> work_out_kept(replica::PageReplica& page, db::SyncDb& db,
                                                   std::string_view vault_id);

// `stage_page_write` for a page whose replica is not resident, from its
// kept projection (`KeptProjections::take`): the same checks, the same
// staged write. `actors` are the page's applied actors, which the
// eviction left in the map; cleared when the file is found already
// current, as the replica's would be.
Result<std::optional<PageWrite>> stage_kept_write(
    const db::PageId& page, std::set<db::ActorId>& actors, KeptWrite projection,
    const PageWriteStores& stores, std::string_view vault_id, const std::filesystem::path& root,
    std::string_view path, std::uint64_t expected_hash, std::vector<StagedPageWrite>& into,
    std::string* agreed = nullptr);

}  // namespace nolvi::features::sync::drive::page_write

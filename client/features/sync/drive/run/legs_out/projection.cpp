// The projection leg: every registered page file written from its merged
// state, never over an edit the round has not ingested.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "client/features/sync/drive/page_write/page_write.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/run/legs_out/legs_out.hpp"
#include "client/features/sync/drive/run/stretch/stretch.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/staged_write.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/project.hpp"

namespace nolvi::features::sync::drive::run::legs_out {
namespace {

using leg::LegEnd;
using leg::RoundContext;
using leg::RoundState;

// The file's bytes, or none when it does not exist.
Result<std::optional<std::string>> read_page(const RoundContext& ctx, std::string_view path) {
  auto read = kernel::fs::read_in_vault(ctx.inputs.folder, path);
  if (read) return std::optional<std::string>(std::move(*read));
  if (read.error().is_io(IoErrorKind::NotFound)) return std::optional<std::string>();
  return std::unexpected(std::move(read.error()));
}

std::uint64_t hash_of(const std::optional<std::string>& bytes) {
  return base::fnv1a64(bytes ? std::string_view(*bytes) : std::string_view());
}

// Pages whose file the leg left holding their projection, with its path
// and that text: their agreement is noted once their rows are committed.
using AgreedTexts = std::vector<exchange::AgreedFile>;

// A page file the leg wrote: its path for the round's end, its text for
// the watcher, which then knows the file as the leg's own.
Result<void> note_written(RoundContext& ctx, std::string_view path, std::string_view text) {
  if (auto noted = state::note_written_path(ctx.inputs.state, ctx.inputs.local_id, path); !noted)
    return noted;
  return state::note_projected_file(ctx.inputs.state, ctx.inputs.local_id, path, text);
}

exchange::PageContext page_context(const RoundContext& ctx) {
  return exchange::PageContext{ctx.vault, ctx.device_actor, ctx.generation_key};
}

// A pending adopt-over decision meets the file: true when it settled (the
// file holds the adopted bytes and they are the projection), false when
// it was abandoned (the page's sync rows are gone and the decision is
// raised).
Result<bool> rule_on_adoption(RoundContext& ctx, state::PageMap& pages, const db::PageId& page,
                              std::string_view path, std::uint64_t adopted) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  auto resident = exchange::load_resident_page(pages, db, local, page_context(ctx), page);
  if (!resident) return std::unexpected(std::move(resident.error()));
  auto blocks = replica::load_baseline_blocks(db, local, page);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  if (!*blocks) {
    return std::unexpected(
        CommandError::sync(fmt::format("adopted page {} lost its mapping", path)));
  }
  auto projected = sync_mappings::project::project_page((*resident)->engine, std::move(**blocks),
                                                        (*resident)->layout);
  if (!projected) return std::unexpected(CommandError::sync(projected.error().message));
  auto file = read_page(ctx, path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string_view bytes = *file ? std::string_view(**file) : std::string_view();
  if (hash_of(*file) == adopted && bytes == projected->text) {
    if (auto settled = db.settle_adoption(
            local, page, sync_mappings_wire::codec::encode_baseline(projected->next));
        !settled) {
      return std::unexpected(std::move(settled.error()));
    }
    return true;
  }
  pages.erase(page);
  if (auto forgot = db.forget_page(local, page); !forgot)
    return std::unexpected(std::move(forgot.error()));
  if (auto noted = ctx.inputs.state.note_page_decision(local, std::string(path), page); !noted)
    return std::unexpected(std::move(noted.error()));
  return false;
}

// The file changed since it was read: its new bytes become a local edit of
// the page. The hash of what was read, or none when the file is gone.
Result<std::optional<std::uint64_t>> ingest_changed_file(RoundContext& ctx, state::PageMap& pages,
                                                         const db::PageId& page,
                                                         std::string_view path) {
  auto file = read_page(ctx, path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::optional<std::uint64_t>();
  const std::uint64_t hash = hash_of(*file);
  auto text = page::page_text_utf8(path, **file);
  if (!text) return std::unexpected(std::move(text.error()));
  // The replica leaves the map for the ingest and goes back unless a failed
  // store write gave it up.
  std::optional<replica::PageReplica> slot(std::move(pages.at(page)));
  pages.erase(page);
  auto done = replica::ingest_page_edit(ctx.inputs.sync_db, slot, ctx.generation_key,
                                        ctx.inputs.local_id, *text);
  if (slot) pages.insert_or_assign(page, std::move(*slot));
  if (!done) return std::unexpected(std::move(done.error()));
  return std::optional<std::uint64_t>(hash);
}

// Pages whose ingest this round left a state projecting to their file
// (`RoundState::framed_agreeing`).
using FramedAgreeing = std::map<db::PageId, leg::FramedPage>;

// The digest an agreement keeps of a file's bytes.
using FileDigest = std::array<std::uint8_t, 32>;

// Whether the file still holds the text this round's ingest framed, which
// the state it left projects to, and the rows the page's merge engine is
// rebuilt from are still those it left (the push's confirmations since
// change none of them): then a write would find the file current. The
// digest of its bytes, taken for that check, is returned for the
// agreement the write would note. A file that shows the settled stamp the
// ingest read it under holds the bytes the ingest framed, so it is not read
// again; any other file (an edit or a removal since, a file that was not
// settled) is read and compared.
Result<std::optional<FileDigest>> framed_current(RoundContext& ctx, const FramedAgreeing* framed,
                                                 const db::PageId& page, std::string_view path,
                                                 std::uint64_t expected,
                                                 kernel::fs::EntryStats& stats) {
  if (framed == nullptr) return std::optional<FileDigest>();
  const auto it = framed->find(page);
  if (it == framed->end()) return std::optional<FileDigest>();
  const leg::FramedPage& ingested = it->second;
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  auto merge = db.page_merge_digest(local, page);
  if (!merge) return std::unexpected(std::move(merge.error()));
  if (*merge != ingested.seen.state) return std::optional<FileDigest>();
  auto file = kernel::fs::read_stamped_in_vault(
      ctx.inputs.folder, path, ingested.stamp ? &*ingested.stamp : nullptr, &stats);
  if (!file && file.error().is_io(IoErrorKind::NotFound)) return std::optional<FileDigest>();
  if (!file) return std::unexpected(std::move(file.error()));
  if (!file->bytes) {
    // Left unread: the bytes the ingest framed, whose digest it kept.
    if (ingested.content_hash != expected) return std::optional<FileDigest>();
    return std::optional<FileDigest>(ingested.seen.file);
  }
  if (hash_of(file->bytes) != expected) return std::optional<FileDigest>();
  // Against the digest read above: a change of the rows landing after that
  // read is as one landing after a second read would be, seen by neither.
  const state::AgreedPage seen = exchange::file_agreement(*file->bytes, *merge);
  if (seen != ingested.seen) return std::optional<FileDigest>();
  return std::optional<FileDigest>(seen.file);
}

// Whether the file is what the round read and still agrees with the
// page's stored state, so that a write would find it current: then the
// page's merge state is not built. A register that deletes the page or a
// move under way is left to the write, which skips the page. A file found
// current through this round's ingest (`framed_current`) has its bytes'
// digest in `framed_file`: its agreement with the state is still to be
// noted, as a write that finds it current notes it.
Result<bool> still_current(RoundContext& ctx, state::PageMap& pages, const db::PageId& page,
                           std::string_view path, std::uint64_t expected,
                           kernel::fs::EntryStats& stats, const FramedAgreeing* framed,
                           const leg::IngestScratch* ingested,
                           std::optional<FileDigest>& framed_file) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  auto reg = registry::load_page_register(db, local, path);
  if (!reg) return std::unexpected(std::move(reg.error()));
  if (*reg && (*reg)->removed) return false;
  auto moving = db.path_in_transition(local, path);
  if (!moving) return std::unexpected(std::move(moving.error()));
  if (*moving) return false;
  // A page whose stored state changed since it last agreed with a file (a
  // page this round framed, seeded or confirmed) agrees with no file: the
  // write reads the file under the write lock, and that read is the one
  // that finds it current, stale or gone. A file that shows the stamp it
  // had when it last agreed with the page's state, which is as it was
  // then, is left unread.
  auto before = exchange::agreement_before_read(ctx.inputs.state, db, local, page);
  if (!before) return std::unexpected(std::move(before.error()));
  // As a write that finds the file current: the actors whose frames came
  // in are on disk.
  const auto on_disk = [&] { exchange::settle_applied_actors(pages, page); };
  if (!before->state_agrees) {
    auto digest = framed_current(ctx, framed, page, path, expected, stats);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (!*digest) return false;
    on_disk();
    framed_file = *digest;
    return true;
  }
  const std::optional<state::AgreedStamp>& stamped = before->stamp;
  // This round's ingest read this very path as the file that agreed with
  // the state, and the state is still that one: its projection is what
  // the ingest found there, so a write could change nothing, and nothing
  // here can write over an edit saved since. Such an edit is the next
  // round's ingest's to take in, and its frames leave with that round's
  // push, as they would had this leg taken them in (its push came first).
  if (stamped && stamped->content_hash == expected && ingested != nullptr) {
    if (auto it = ingested->find(path); it != ingested->end() && it->second == expected) {
      on_disk();
      return true;
    }
  }
  auto file = kernel::fs::read_stamped_in_vault(ctx.inputs.folder, path,
                                                stamped ? &stamped->stamp : nullptr, &stats);
  if (!file && file.error().is_io(IoErrorKind::NotFound)) return false;
  if (!file) return std::unexpected(std::move(file.error()));
  const std::uint64_t hash = file->bytes ? hash_of(file->bytes) : stamped->content_hash;
  if (hash != expected) return false;
  auto agrees = exchange::read_file_still_agrees(ctx.inputs.state, db, local, page, *file, hash,
                                                 nullptr, &before->state);
  if (!agrees) return std::unexpected(std::move(agrees.error()));
  if (!*agrees) return false;
  on_disk();
  return true;
}

// Where a leg's page writes go and what they leave for the commit: the
// revisions to record, the texts the files agree with, the folders to
// flush, and (when set) the writes staged to have their files flushed
// together.
struct PageWrites {
  page_write::HeldCaptures& held;
  AgreedTexts& agreed;
  kernel::fs::EntryStats& stats;
  // The leg's check of a page path before its state is built; the write
  // checks the path again under the write lock, and its open refuses a
  // link planted since.
  kernel::fs::VaultPathChecks& paths;
  kernel::fs::FolderFlushes* flushes = nullptr;
  std::vector<page_write::StagedPageWrite>* staging = nullptr;
  const FramedAgreeing* framed = nullptr;
  // Projections the repair leg kept of pages it settled and evicted, for
  // a staged write of a page that is not resident.
  page_write::KeptProjections* kept = nullptr;
  // What this round's ingest read, by path.
  const leg::IngestScratch* ingested = nullptr;
};

// The staged write of a page whose replica is not resident, from the
// projection kept of it while its merge digest is unchanged (what
// restoring the replica and projecting it would give); none when there is
// no such projection and the replica is to be restored.
Result<std::optional<std::optional<page_write::PageWrite>>> stage_kept(
    state::PageMap& pages, const page_write::PageWriteStores& stores, std::string_view vault_id,
    const std::filesystem::path& root, const db::PageId& page, std::string_view path,
    std::uint64_t expected, PageWrites& writes, db::SyncDb::ReadBatch& facts, std::string* agreed) {
  using Outcome = std::optional<std::optional<page_write::PageWrite>>;
  if (writes.kept == nullptr || writes.staging == nullptr || writes.kept->size() == 0 ||
      pages.contains(page))
    return Outcome();
  auto projection = writes.kept->take(stores.sync_db, vault_id, page);
  if (!projection) return Outcome();
  // As after a restore, the read transaction goes before the file work.
  facts.end();
  // The applied actors its eviction left in the map, which a restore
  // would have given back to the replica.
  std::set<db::ActorId> actors;
  if (auto it = pages.evicted_actors.find(page); it != pages.evicted_actors.end())
    actors = it->second;
  auto staged = page_write::stage_kept_write(page, actors, std::move(*projection), stores, vault_id,
                                             root, path, expected, *writes.staging, agreed);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (*staged == page_write::PageWrite::AlreadyCurrent)
    exchange::settle_applied_actors(pages, page);
  return Outcome(*staged);
}

// Steps of one page under the resident page map: the adoption ruling, then
// the write and its one retry, from `first_attempt` on (1 for a page whose
// staged write found the file changed, ingested since). A first attempt
// with `writes.staging` stages its write: the decision is then cleared
// when the staged write is installed.
Result<void> project_locked(RoundContext& ctx, const db::PageId& page, std::string_view path,
                            std::uint64_t expected, const BeforeWrite& before_write,
                            PageWrites writes, int first_attempt = 0) {
  page_write::HeldCaptures& held = writes.held;
  AgreedTexts& agreed = writes.agreed;
  kernel::fs::EntryStats& stats = writes.stats;
  kernel::fs::FolderFlushes* flushes = writes.flushes;
  kernel::fs::VaultPathChecks& paths = writes.paths;
  auto map = ctx.inputs.state.residency.lock();
  if (map.poisoned()) return std::unexpected(state::lock_poisoned_error());
  state::PageMap& pages = exchange::vault_page_map(*map, ctx.inputs.local_id);
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  // The page's reads, its facts and the restore of its replica, share one
  // lock of the store: a read of its own takes the lock and looks for a
  // hot journal every time. It is given back before the page's file is
  // written (a writer elsewhere must not wait through a flush), or sooner
  // by the first store write (a confirmation an eviction writes).
  db::SyncDb::ReadBatch facts = db.batch_reads(local);

  // The path is refused (a link on it, an escape) before the page's state
  // is built or its file touched. A page found current needs no walk of
  // its own: the read that finds it so refuses what the walk would, with
  // the same refusal.
  bool resolved = false;
  const auto resolve = [&]() -> Result<void> {
    if (resolved) return {};
    auto walked = paths.resolve(path);
    if (!walked) return std::unexpected(std::move(walked.error()));
    resolved = true;
    return {};
  };
  auto adopted = db.adopted_hash(local, page);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  if (*adopted) {
    if (auto r = resolve(); !r) return r;
    auto settled = rule_on_adoption(ctx, pages, page, path, static_cast<std::uint64_t>(**adopted));
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (!*settled) return {};
  }

  bool clear_decision = true;
  // Only whether there is one: a page that is not current restores its
  // replica, which decodes the baseline.
  auto baseline = db.has_baseline(local, page);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  if (!*baseline) {
    if (auto r = resolve(); !r) return r;
  } else {
    const page_write::PageWriteStores stores{ctx.inputs.write_lock,
                                             db,
                                             ctx.inputs.exhaustion,
                                             ctx.inputs.history,
                                             &ctx.inputs.account,
                                             &held,
                                             flushes};
    for (int attempt = first_attempt; attempt < 2; ++attempt) {
      if (before_write) before_write(path, attempt);
      if (attempt == 0) {
        std::optional<FileDigest> framed_file;
        auto current = still_current(ctx, pages, page, path, expected, stats, writes.framed,
                                     writes.ingested, framed_file);
        if (!current) return std::unexpected(std::move(current.error()));
        if (framed_file) agreed.push_back({page, std::string(path), {}, framed_file});
        if (*current) break;
      }
      if (auto r = resolve(); !r) return r;
      std::string projected;
      Result<page_write::PageWrite> wrote;
      auto kept = attempt == 0 ? stage_kept(pages, stores, local, ctx.inputs.folder, page, path,
                                            expected, writes, facts, &projected)
                               : std::optional<std::optional<page_write::PageWrite>>();
      if (!kept) return std::unexpected(std::move(kept.error()));
      // A staged write's outcome, from the kept projection or the replica.
      std::optional<std::optional<page_write::PageWrite>> staged = *kept;
      if (!staged) {
        auto resident = exchange::load_resident_page(pages, db, local, page_context(ctx), page);
        facts.end();
        if (!resident) return std::unexpected(std::move(resident.error()));
        if (attempt == 0 && writes.staging != nullptr) {
          auto from_replica =
              page_write::stage_page_write(**resident, stores, local, ctx.inputs.folder, path,
                                           expected, *writes.staging, &projected);
          if (!from_replica) return std::unexpected(std::move(from_replica.error()));
          staged = *from_replica;
        } else {
          wrote = page_write::write_page_from_register(**resident, stores, local, ctx.inputs.folder,
                                                       path, expected, false, &projected);
        }
      }
      if (staged) {
        if (!*staged) {
          clear_decision = false;
          break;
        }
        wrote = **staged;
      }
      if (!wrote) return std::unexpected(std::move(wrote.error()));
      if (*wrote == page_write::PageWrite::Written) {
        if (auto noted = note_written(ctx, path, projected); !noted) return noted;
      }
      if (*wrote == page_write::PageWrite::Written ||
          *wrote == page_write::PageWrite::AlreadyCurrent) {
        agreed.push_back({page, std::string(path), std::move(projected)});
      }
      if (*wrote == page_write::PageWrite::Written) break;
      if (*wrote == page_write::PageWrite::AlreadyCurrent) break;
      if (*wrote == page_write::PageWrite::Skipped) {
        clear_decision = false;
        break;
      }
      log::debug(
          kTarget, kStale,
          {{"local_id", local}, {"path", path}, {"attempt", static_cast<std::int64_t>(attempt)}});
      // A page staged from its kept projection is rebuilt for the ingest.
      if (!pages.contains(page)) {
        auto loaded = exchange::load_resident_page(pages, db, local, page_context(ctx), page);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
      }
      auto changed = ingest_changed_file(ctx, pages, page, path);
      if (!changed) return std::unexpected(std::move(changed.error()));
      if (!*changed) break;
      expected = **changed;
    }
  }
  if (clear_decision) {
    if (auto cleared = ctx.inputs.state.clear_decision(local, path); !cleared)
      return std::unexpected(std::move(cleared.error()));
  }
  return {};
}

// One page's projection: nothing for a page with an identity question.
Result<void> project_page(RoundContext& ctx, const db::PageId& page, std::string_view path,
                          std::uint64_t expected, const BeforeWrite& before_write,
                          PageWrites writes) {
  auto question = ctx.inputs.sync_db.pending_identity(ctx.inputs.local_id, path);
  if (!question) return std::unexpected(std::move(question.error()));
  if (*question) return {};
  return project_locked(ctx, page, path, expected, before_write, writes);
}

// The store writes of up to this many projected pages commit together in
// the leg's first stretch; each stretch its written pages fill doubles the
// next one's, up to kLargestBatchPages. A stretch's commit costs about the
// same flushes of sync.db, history.db and account.db however many pages
// it holds, so a leg writing many pages (a recovery, a large pull) pays them
// once for up to kLargestBatchPages pages, while a short one commits as
// soon as it did. A stretch holds, until its commit, each written page's
// staged file (two open descriptors), its projection and its revision's
// text; past kBatchPages written pages it also ends once their projected
// texts reach kNotedBytes, so large pages do not grow what it holds.
constexpr std::size_t kBatchPages = 64;
constexpr std::size_t kLargestBatchPages = 256;

// Pages whose only rows are their agreements with the files, written at
// the commit (a first upload's, found current through its ingest), share
// a commit up to this many pages, or up to kNotedBytes of the texts they
// hold for it; past kBatchPages of them a request waiting ends the
// stretch, so the front end waits no longer than for kBatchPages written
// pages.
constexpr std::size_t kNotedPages = 512;
constexpr std::size_t kNotedBytes = std::size_t{4} << 20;

// Pages found current read their facts under one read transaction, held
// from page to page until a page does more than read, a request waits to
// be served, or this many pages have read under it (a writer of another
// connection waits for it meanwhile).
constexpr std::size_t kHeldPages = 64;

// How many of a stretch's page files are flushed at once, where each file
// is flushed by itself.
constexpr unsigned kFlushThreads = 8;

// How a stretch's staged files reach the device: a stretch of many files
// on one file system flushes that file system once, after every file is
// written and before any is renamed, where a flush each would make the
// device commit its journal over and over; a short stretch, a file system
// not known to flush whole, or one whose whole flush fails (the failure
// may be another program's file) flushes each file by itself, which tells
// each page's own outcome. The whole flush also takes other programs'
// unwritten data on that file system with it. A test that sets its own
// file flush and no file system flush has every file flushed by its own.
kernel::fs::StagedFlush staged_flush(const std::function<int(int)>& sync_file,
                                     const std::function<int(int)>& sync_filesystem) {
  kernel::fs::StagedFlush flush;
  if (sync_file) flush.file = sync_file;
  if (sync_filesystem) {
    flush.filesystem = sync_filesystem;
  } else if (sync_file) {
    flush.together_from = kernel::fs::StagedFlush::kNever;
  }
  return flush;
}

// The pages of the leg whose store writes share one commit: the pages'
// baselines, frames and other rows wait in the open write batch, their
// revisions in `held`. A crash before the commit leaves each page's file
// written over rows the file still agrees with: the next ingest finds the
// file equal to the merged state's projection and stores the baseline it
// lacked, or, for a local edit whose frames were lost, frames it again
// from the old baseline; the revision missing from history is recorded as
// a change made outside when the vault is next reconciled.
//
// A page that needs its file written has its projection staged beside the
// file as the page is projected: written to a temporary file, not yet
// flushed, the page file untouched and nothing recorded. Before the
// stretch commits, the staged files are flushed together (by one flush of
// their file system, or each on a few threads: `staged_flush`), so the
// device takes them at once rather than one after another; then, page
// by page under the file write lock, the file is checked once more (a
// save or a move may have come since the staging) and the flushed file
// renamed over it, and only then are the page's revision and baseline
// put in the batch. So each file's bytes reach the
// device before its rename, as any atomic write's, and a file whose flush
// failed is never renamed: its temporary file goes, the page file stays
// as it was, no row of its write is recorded, and the page is a failure
// of the leg that the next round writes again. A crash before the renames
// leaves temporary files beside unchanged pages (swept at the next start)
// over rows that predate the writes, which is the crash above.
//
// The folders that hold the new names are flushed once for the stretch,
// by the guard of its write batch, before its transaction commits,
// whichever thread commits it. So the store never records a page as
// written (its baseline the projection) while the rename could still be
// lost: a crash before the flush leaves the folder naming the old file or
// the whole new one, over rows that predate the write, which is the crash
// above. A flush that fails rolls the stretch's rows back: none of its
// pages is recorded, they become failures of the leg, and the next round
// finds their files as they are. A stretch whose batch did not begin
// writes its rows one by one, so its pages flush their folders at once.
class ProjectionBatch {
 public:
  ProjectionBatch(RoundContext& ctx, const FramedAgreeing& framed,
                  page_write::KeptProjections& kept, const BeforeWrite& before_write,
                  const std::function<int(int)>& sync_file,
                  const std::function<int(int)>& sync_filesystem)
      : ctx_(ctx),
        framed_(framed),
        kept_(kept),
        before_write_(before_write),
        flush_(staged_flush(sync_file, sync_filesystem)),
        stats_(ctx.inputs.folder),
        paths_(ctx.inputs.folder),
        flushes_(ctx.inputs.sync_folder),
        stretch_(ctx, {kTarget, kRoundScoped, kPageFailed, true}, stretch::Dropped::StretchPages,
                 false) {
    stretch_.guard_commits([this] { return flush_folders(); });
  }

  // Whether the stretch holds all the pages it may: as many that wrote
  // rows of their own as its limit (past kBatchPages of them, until their
  // staged texts reach kNotedBytes), or kNotedPages in all, or noted texts
  // past kNotedBytes.
  bool full() const {
    return written_ >= limit_ || (written_ >= kBatchPages && staged_bytes_ >= kNotedBytes) ||
           stretch_.size() >= kNotedPages || noted_bytes_ >= kNotedBytes;
  }
  // Whether the stretch is past what it would hold were its pages all
  // written: a request waiting is served now rather than at its end.
  bool long_for_requests() const { return stretch_.size() >= kBatchPages; }
  // Whether the commit will flush and install staged page files.
  bool has_staged() const { return !staged_.empty(); }

  // Where the open stretch's page writes go: their folders kept for the
  // stretch's flush unless its rows commit one by one.
  PageWrites writes() {
    return {held_,    agreed_,  stats_, paths_, stretch_.guarded() ? &flushes_ : nullptr,
            &staged_, &framed_, &kept_};
  }

  // The agreements waiting for the stretch's commit: a page found current
  // that adds one has rows to write at the commit.
  std::size_t notes() const { return agreed_.size(); }

  // The leg's path checks, each folder examined once for the leg.
  kernel::fs::VaultPathChecks& paths() { return paths_; }

  // Before a page's steps.
  void begin(const db::PageId& page, std::string_view path) { stretch_.begin(path, &page); }
  // After them: whether the page wrote rows of its own, or left only its
  // agreement for the commit (or nothing).
  void ended(bool wrote, std::size_t notes_before) {
    if (wrote) ++written_;
    for (std::size_t n = notes_before; n < agreed_.size(); ++n)
      noted_bytes_ += agreed_[n].file.size();
    for (; staged_counted_ < staged_.size(); ++staged_counted_)
      staged_bytes_ += staged_[staged_counted_].projected.text.size();
  }

  // A page whose missing file the stretch took in as its removal: what
  // follows it (`page::follow_removal`) waits for the tombstone's commit.
  void removed(std::string_view path) { removed_.emplace_back(path); }

  // Installs the staged writes, commits the rows, then records the
  // revisions. A failed commit loses the rows of every page of the batch:
  // their replicas leave the resident map (they may hold frames the store
  // does not), and the pages become failures of the leg, or the error
  // ends the round.
  Result<void> commit(RoundState& st) {
    if (written_ >= limit_) limit_ = std::min(limit_ * 2, kLargestBatchPages);
    written_ = 0;
    noted_bytes_ = 0;
    staged_bytes_ = 0;
    staged_counted_ = 0;
    Result<void> installed = install_staged(st);
    // A file the leg left holding its page's projection agrees with the
    // rows about to commit (a write's confirmation or baseline changed
    // them since any earlier note), so the next round's ingest and
    // projection leave the page's state unbuilt, and the file is what this
    // device knows to be on disk for the page: that note joins the rows'
    // transaction, and the agreements are kept once it committed. A note
    // not taken only costs that round a rebuild (and a removal made
    // outside before the next note is written back rather than taken in).
    const AgreedTexts agreed = std::exchange(agreed_, {});
    exchange::AgreedFiles notes;
    {
      // The pages' state digests share one read transaction, given back
      // before the notes are written.
      db::SyncDb::ReadBatch reads = ctx_.inputs.sync_db.batch_reads(ctx_.inputs.local_id);
      notes = exchange::read_agreements(ctx_.inputs.state, ctx_.inputs.sync_db,
                                        ctx_.inputs.local_id, ctx_.inputs.folder, agreed);
    }
    if (!ctx_.inputs.sync_db.note_on_disk(ctx_.inputs.local_id, notes.unstored))
      notes.unstored.clear();
    // Folders no row waits on (a write whose baseline failed to join the
    // batch) are flushed all the same. A removal whose tombstone did not
    // commit is taken again by a later round.
    Result<void> followed;
    auto done = stretch_.commit(st, [&](bool committed) {
      const page_write::PageWriteStores stores{ctx_.inputs.write_lock, ctx_.inputs.sync_db,
                                               ctx_.inputs.exhaustion, ctx_.inputs.history,
                                               &ctx_.inputs.account};
      page_write::record_held_captures(stores, ctx_.inputs.local_id, held_);
      const std::vector<std::string> removed = std::exchange(removed_, {});
      if (!committed) return;
      (void)exchange::keep_agreements(ctx_.inputs.state, ctx_.inputs.local_id, notes);
      for (const std::string& path : removed) {
        if (auto r = page::follow_removal(ctx_, path); !r && followed) followed = std::move(r);
      }
    });
    (void)flush_folders();
    if (!installed) return installed;
    if (!done) return done;
    return followed;
  }

 private:
  // Runs under the store's lock, possibly on another thread: touches no
  // store.
  Result<void> flush_folders() {
    if (flushes_.empty()) return {};
    auto flushed = flushes_.flush();
    ctx_.inputs.exhaustion.observe_result(ctx_.inputs.local_id, flushed);
    return flushed;
  }

  // The staged writes flushed together, then installed in the order they
  // were staged. A page whose install fails is a failure of the leg; one
  // whose file changed since its staging is ingested and written once
  // more, as a write that finds its file changed is. An error that
  // belongs to the round drops the writes not yet installed and is
  // returned once the stretch has committed.
  Result<void> install_staged(RoundState& st) {
    if (staged_.empty()) return {};
    std::vector<page_write::StagedPageWrite> staged = std::exchange(staged_, {});
    std::vector<kernel::fs::StagedWrite> files;
    files.reserve(staged.size());
    for (auto& write : staged) files.push_back(std::move(write.file));
    kernel::fs::flush_staged(files, flush_, kFlushThreads);
    for (std::size_t n = 0; n < staged.size(); ++n) staged[n].file = std::move(files[n]);

    const std::string& local = ctx_.inputs.local_id;
    for (page_write::StagedPageWrite& write : staged) {
      auto done = install_one(write);
      if (done) continue;
      const CommandError& error = done.error();
      if (leg::is_round_scoped(error)) {
        log::warn(kTarget, kRoundScoped,
                  {{"local_id", local}, {"path", write.path}, {"error", error.message()}});
        return done;
      }
      log::warn(kTarget, kPageFailed,
                {{"local_id", local}, {"path", write.path}, {"error", error.message()}});
      st.page_failures.push_back(state::PageFailure::from_error(write.path, error));
    }
    return {};
  }

  Result<void> install_one(page_write::StagedPageWrite& write) {
    const std::string& local = ctx_.inputs.local_id;
    std::optional<std::uint64_t> changed;
    {
      auto map = ctx_.inputs.state.residency.lock();
      if (map.poisoned()) return std::unexpected(state::lock_poisoned_error());
      state::PageMap& pages = exchange::vault_page_map(*map, local);
      const page_write::PageWriteStores stores{ctx_.inputs.write_lock,
                                               ctx_.inputs.sync_db,
                                               ctx_.inputs.exhaustion,
                                               ctx_.inputs.history,
                                               &ctx_.inputs.account,
                                               &held_,
                                               stretch_.guarded() ? &flushes_ : nullptr};
      std::string projected;
      auto wrote = page_write::install_staged_page_write(write, stores, local, ctx_.inputs.folder,
                                                         &projected);
      if (!wrote) return std::unexpected(std::move(wrote.error()));
      switch (*wrote) {
        case page_write::PageWrite::Written:
          exchange::settle_applied_actors(pages, write.page, &write.actors);
          if (auto noted = note_written(ctx_, write.path, projected); !noted) return noted;
          agreed_.push_back({write.page, write.path, std::move(projected)});
          return clear_decision(write.path);
        case page_write::PageWrite::AlreadyCurrent:
          exchange::settle_applied_actors(pages, write.page);
          agreed_.push_back({write.page, write.path, std::move(projected)});
          return clear_decision(write.path);
        case page_write::PageWrite::Skipped: return {};
        case page_write::PageWrite::Stale: break;
      }
      log::debug(
          kTarget, kStale,
          {{"local_id", local}, {"path", write.path}, {"attempt", static_cast<std::int64_t>(0)}});
      if (!pages.contains(write.page)) {
        auto loaded = exchange::load_resident_page(pages, ctx_.inputs.sync_db, local,
                                                   page_context(ctx_), write.page);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
      }
      auto read = ingest_changed_file(ctx_, pages, write.page, write.path);
      if (!read) return std::unexpected(std::move(read.error()));
      if (!*read) return clear_decision(write.path);
      changed = **read;
    }
    return project_locked(ctx_, write.page, write.path, *changed, before_write_, writes(), 1);
  }

  Result<void> clear_decision(std::string_view path) {
    auto cleared = ctx_.inputs.state.clear_decision(ctx_.inputs.local_id, path);
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    return {};
  }

  RoundContext& ctx_;
  const FramedAgreeing& framed_;
  page_write::KeptProjections& kept_;
  const BeforeWrite& before_write_;
  kernel::fs::StagedFlush flush_;
  // A current page's file is looked at with one stat in its folder, the
  // vault's folders opened once for the leg.
  kernel::fs::EntryStats stats_;
  kernel::fs::VaultPathChecks paths_;
  // Before the stretch: its batch's guard flushes these as it goes.
  kernel::fs::FolderFlushes flushes_;
  stretch::PageStretch stretch_;
  page_write::HeldCaptures held_;
  AgreedTexts agreed_;
  std::vector<page_write::StagedPageWrite> staged_;
  std::vector<std::string> removed_;
  // Of the open stretch: its pages that wrote rows of their own, and the
  // bytes of the texts its agreements hold.
  std::size_t written_ = 0;
  std::size_t noted_bytes_ = 0;
  // The projected texts of the pages staged so far, and how many of
  // `staged_` they count.
  std::size_t staged_bytes_ = 0;
  std::size_t staged_counted_ = 0;
  // How many written pages the open stretch may hold.
  std::size_t limit_ = kBatchPages;
};

std::uint64_t bytes_in_use(const RoundState& st) {
  return st.replica ? leg::frames_payload_estimate(*st.replica) : 0;
}

// The boundary after a batch whose rows are committed, the projections
// kept of evicted pages counted in the budget: a page the repair leg
// settled whose replica the budget evicts before this leg got to it is
// kept at once, to be written without being rebuilt.
Result<bool> kept_boundary(RoundContext& ctx, RoundState& st, std::uint64_t in_use) {
  page_write::KeptProjections& kept = st.kept_projections;
  const std::string& local = ctx.inputs.local_id;
  if (kept.any_keepable()) {
    // A map found poisoned here is met and logged by the boundary's own pass.
    (void)exchange::evict_to_residency_budget(
        ctx.inputs.state, ctx.inputs.sync_db, in_use + kept.bytes(), ctx.leg_from,
        [&](std::string_view vault, exchange::PageReplica& replica) {
          return vault == local ? kept.keep_evicted(replica, ctx.inputs.sync_db, local)
                                : std::size_t{0};
        });
  }
  return leg::boundary(ctx, in_use + kept.bytes());
}

}  // namespace

Result<LegEnd> run_projection_leg(RoundContext& ctx, RoundState& st,
                                  const BeforeWrite& before_write,
                                  const std::function<int(int)>& sync_file,
                                  const std::function<int(int)>& sync_filesystem) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  auto paths = db.registry_paths(local);
  if (!paths) return std::unexpected(std::move(paths.error()));
  // The leg leaves the registry replica as it is: its weight, which walks
  // every register, is taken once rather than at every page's boundary.
  const std::uint64_t in_use = bytes_in_use(st);
  auto gone = leg::boundary(ctx, in_use);
  if (!gone) return std::unexpected(std::move(gone.error()));
  if (*gone) return LegEnd::Stop;

  ProjectionBatch batch(ctx, st.framed_agreeing, st.kept_projections, before_write, sync_file,
                        sync_filesystem);
  // Every way out of the leg commits what the batch holds first.
  auto leave = [&](Result<LegEnd> end) -> Result<LegEnd> {
    // What is kept of pages not written by now is of no use after the leg.
    st.kept_projections.drop();
    auto committed = batch.commit(st);
    if (!end) return end;
    if (!committed) return std::unexpected(std::move(committed.error()));
    return end;
  };

  // A page's error: a failure of the leg (true), or one that ends the
  // round (false).
  auto page_failed = [&](std::string_view path, const CommandError& error) {
    if (leg::is_round_scoped(error)) {
      log::warn(kTarget, kRoundScoped,
                {{"local_id", local}, {"path", path}, {"error", error.message()}});
      return false;
    }
    log::warn(kTarget, kPageFailed,
              {{"local_id", local}, {"path", path}, {"error", error.message()}});
    st.page_failures.push_back(state::PageFailure::from_error(std::string(path), error));
    return true;
  };

  // Set after a page found current, past which requests may have been
  // served that replaced the vault: the next page's first read asks, in
  // the read transaction its facts are read in rather than one of its own,
  // and the leg's end asks too. A vault gone is ended by the full
  // boundary, which reports it, once the read transaction is given back.
  bool unchecked = false;

  std::optional<db::SyncDb::ReadBatch> facts;
  std::size_t held = 0;
  // Whether the last page loaded its replica (and so wrote rows).
  bool wrote_last = false;
  for (std::size_t at = 0; at < paths->size(); ++at) {
    const std::string& path = (*paths)[at];
    if (st.skipped_paths.contains(path)) continue;
    if (!facts) {
      facts.emplace(db.batch_reads(local));
      held = 0;
    }
    if (unchecked) {
      unchecked = false;
      auto gone = leg::vault_gone(db, ctx.inputs.state, local, ctx.vault);
      if (!gone || *gone) {
        facts.reset();
        // The written pages the stretch still holds are committed before
        // the boundary, which may serve requests that close or replace
        // the store.
        if (auto committed = batch.commit(st); !committed)
          return std::unexpected(std::move(committed.error()));
        if (gone) gone = leg::boundary(ctx, in_use);
        if (!gone) return leave(std::unexpected(std::move(gone.error())));
        if (*gone) return leave(LegEnd::Stop);
        facts.emplace(db.batch_reads(local));
      }
    }
    // Reading ahead pays only while pages are found current (or leave only
    // an agreement for the commit), the store unchanged under their reads:
    // a page that was written changed it, and the next is likely written
    // too, so its facts are read for itself rather than those of the next
    // pages with it, read again each page.
    if (!wrote_last) db.read_ahead(local, *paths, at);
    auto page = db.page_id_for_path(local, path);
    if (!page) {
      st.page_failures.push_back(state::PageFailure::from_error(path, page.error()));
      continue;
    }
    if (!*page) continue;

    std::uint64_t expected = 0;
    // A page whose missing file is held or taken in as its removal (or
    // failed to settle): not written, and it meets the boundaries as a
    // page that wrote rows does, its sighting or tombstone in the batch.
    bool settled = false;
    bool begun = false;
    if (auto record = st.ingest.find(**page); record != st.ingest.end()) {
      expected = record->second.content_hash;
      if (st.missing_files.contains(**page)) {
        facts.reset();
        batch.begin(**page, path);
        begun = true;
        auto missing = page::settle_missing_file(ctx, st, **page, path);
        if (!missing && !page_failed(path, missing.error()))
          return leave(std::unexpected(std::move(missing.error())));
        if (missing && *missing == page::MissingFile::Removed) batch.removed(path);
        settled = !missing || *missing != page::MissingFile::Write;
      }
    } else {
      auto reg = registry::load_page_register(db, local, path);
      if (!reg) return leave(std::unexpected(std::move(reg.error())));
      if (*reg && (*reg)->removed) continue;
      if (auto resolved = batch.paths().resolve(path); !resolved) {
        st.page_failures.push_back(state::PageFailure::from_error(path, resolved.error()));
        continue;
      }
      auto file = read_page(ctx, path);
      if (!file) {
        log::warn(kTarget, kReadFailed,
                  {{"local_id", local}, {"path", path}, {"error", file.error().message()}});
        st.page_failures.push_back(state::PageFailure::from_error(path, file.error()));
        continue;
      }
      expected = hash_of(*file);
      // A page new here whose folder is on a drive that is away is left
      // unwritten, as a missing file the ingest found is.
      if (!*file) {
        auto waits = page::waits_for_its_drive(ctx, st, path);
        if (!waits && !page_failed(path, waits.error()))
          return leave(std::unexpected(std::move(waits.error())));
        settled = !waits || *waits;
      }
    }

    // The page's own reads join the same read transaction; it is given
    // back before any write and, at the latest, once a page did more than
    // read.
    const std::uint64_t loads = replica::access_tick.load();
    const std::size_t notes = batch.notes();
    const std::size_t taken = st.kept_projections.taken();
    if (!begun) batch.begin(**page, path);
    Result<void> done;
    if (!settled) {
      PageWrites writes = batch.writes();
      writes.ingested = &st.scratch;
      done = project_page(ctx, **page, path, expected, before_write, writes);
    }
    st.kept_projections.passed(**page);
    // A page found current through this round's ingest loaded no replica,
    // but its agreement is written at the commit, as a write's is. A page
    // written from its kept projection counts as one that loaded it.
    const bool wrote =
        settled || replica::access_tick.load() != loads || st.kept_projections.taken() != taken;
    const bool loaded = wrote || batch.notes() != notes;
    wrote_last = wrote;
    batch.ended(wrote, notes);
    // A page that only leaves its agreement for the commit read as a page
    // found current does, and keeps the read transaction for the next.
    if (wrote || !done) facts.reset();
    if (!done && !page_failed(path, done.error()))
      return leave(std::unexpected(std::move(done.error())));

    // A page that loaded its replica wrote rows: up to a batch of them go
    // between two boundaries, since a request served there may close or
    // replace the store. Running out of time ends the batch too.
    const bool out_of_time = ctx.inputs.clock() - ctx.budget.started >= ctx.budget.budget;
    bool serve = false;
    if (loaded) {
      if (!wrote && ++held >= kHeldPages) facts.reset();
      if (!batch.full() && !out_of_time &&
          !(batch.long_for_requests() && leg::requests_waiting(ctx)))
        continue;
    } else {
      serve = ++held >= kHeldPages || leg::requests_waiting(ctx);
      unchecked = true;
      // The page added nothing to the stretch: the written pages before it
      // keep waiting for the stretch's end, as they would behind another
      // written page, unless requests are to be served now. Committing
      // here would give each written page among current ones a commit of
      // its own.
      if (!serve && !out_of_time && !batch.full()) continue;
    }
    // The staged files' flushes and the write lock come before the rows:
    // the read transaction is given back first, so no other connection's
    // commit to the store waits through them.
    if (batch.has_staged()) facts.reset();
    if (auto committed = batch.commit(st); !committed)
      return std::unexpected(std::move(committed.error()));

    // A page found current loaded no replica: the resident pages are as
    // the last boundary left them, so their weighing is not taken again.
    if (loaded || out_of_time) {
      facts.reset();
      auto stop = kept_boundary(ctx, st, in_use);
      if (!stop) return std::unexpected(std::move(stop.error()));
      if (*stop) return LegEnd::Stop;
    } else if (serve) {
      facts.reset();
      if (ctx.inputs.callbacks.serve_requests) ctx.inputs.callbacks.serve_requests();
    }
  }
  if (unchecked) {
    auto gone = leg::vault_gone(db, ctx.inputs.state, local, ctx.vault);
    if (gone && *gone) {
      if (auto committed = batch.commit(st); !committed)
        return std::unexpected(std::move(committed.error()));
      gone = leg::boundary(ctx, in_use);
    }
    if (!gone) return leave(std::unexpected(std::move(gone.error())));
    if (*gone) return leave(LegEnd::Stop);
  }
  return leave(LegEnd::Continue);
}

}  // namespace nolvi::features::sync::drive::run::legs_out

// A page file written from the page's merged sync state, under the file
// write lock and only over the bytes the caller read.

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/base/path_text.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/page_write/page_write.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_parent.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/project.hpp"
#include "sync-mappings/seed.hpp"

namespace nolvi::features::sync::drive::page_write {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// History's view of which sync page a path is.
history::capture::SyncPageRegistry sync_pages(db::SyncDb& sync_db) {
  return {[&sync_db](std::string_view vault, std::string_view at) {
    return sync_db.page_id_for_path(vault, at);
  }};
}

// Records the written text as a "projection" revision; the capture logs
// its own failures and never fails the write.
void capture_projection(const PageWriteStores& stores, std::string_view vault_id,
                        std::string_view path, const std::set<db::ActorId>& actors,
                        std::string_view text) {
  const std::vector<std::uint64_t> contributing(actors.begin(), actors.end());
  if (stores.held != nullptr) {
    const std::string& bytes = stores.held->texts.emplace_back(text);
    stores.held->pages.push_back({std::string(path), history::capture::RevisionKind::Projection,
                                  history::capture::Provenance::observed(), contributing,
                                  bytes_of(bytes)});
    return;
  }
  const history::capture::SyncPageRegistry registry = sync_pages(stores.sync_db);
  history::capture::capture_with_stores(*stores.history, stores.account, &registry, vault_id, path,
                                        history::capture::RevisionKind::Projection,
                                        history::capture::Provenance::observed(), contributing,
                                        bytes_of(text));
}

}  // namespace

void record_held_captures(const PageWriteStores& stores, std::string_view vault_id,
                          HeldCaptures& held) {
  if (stores.history != nullptr && !held.pages.empty()) {
    // The capture asks which sync page each held page is: at its first
    // question the held pages' ids are read together, in one read
    // transaction of the sync store (each read on its own would take the
    // store's lock and look for a journal), and answered from there.
    std::unordered_map<std::string_view, Result<std::optional<db::PageId>>> ids;
    const history::capture::SyncPageRegistry registry{
        [&](std::string_view vault, std::string_view at) -> Result<std::optional<db::PageId>> {
          if (vault != vault_id) return stores.sync_db.page_id_for_path(vault, at);
          if (ids.empty()) {
            const db::SyncDb::ReadBatch reads = stores.sync_db.batch_reads(vault_id);
            for (const history::capture::PageCapture& page : held.pages) {
              if (!ids.contains(page.path))
                ids.emplace(page.path, stores.sync_db.page_id_for_path(vault_id, page.path));
            }
          }
          if (auto it = ids.find(at); it != ids.end()) return it->second;
          return stores.sync_db.page_id_for_path(vault, at);
        }};
    history::capture::capture_pages_with_stores(*stores.history, stores.account, &registry,
                                                vault_id, held.pages);
  }
  held.pages.clear();
  held.texts.clear();
}

namespace {

// The page's stored baseline, which every projection of it goes through:
// its blocks, all a projection reads of it (its spans and observed clocks
// are left empty).
Result<sync_mappings_wire::Baseline> load_seed(db::SyncDb& db, std::string_view vault_id,
                                               const db::PageId& page, std::string_view path) {
  auto blocks = replica::load_baseline_blocks(db, vault_id, page);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  if (!*blocks) {
    return std::unexpected(
        CommandError::sync(fmt::format("cannot project page {} without a seed heritage", path)));
  }
  return sync_mappings_wire::Baseline{std::move(**blocks), {}, {}};
}

// The projection of `page` through the blocks of its stored baseline,
// handed over: they become the next baseline's. An engine that holds
// only a seed that came back as its text (a snapshot just seated) is not
// walked: its projection is the seed's.
Result<sync_mappings::project::Projected> project_blocks(
    replica::PageReplica& page, std::vector<sync_mappings_wire::BaselineBlock> blocks) {
  if (replica::seed_projects_back(page)) {
    if (auto seeded = sync_mappings::seed::seed_projection(std::move(blocks)))
      return std::move(*seeded);
  }
  auto projected =
      sync_mappings::project::project_page(page.engine, std::move(blocks), page.layout);
  if (!projected) return std::unexpected(CommandError::sync(projected.error().message));
  return std::move(*projected);
}

// The projection of `page` through `seed`, its stored baseline.
Result<sync_mappings::project::Projected> project_through(
    replica::PageReplica& page, const sync_mappings_wire::Baseline& seed) {
  return project_blocks(page, seed.blocks);
}

// The projection of `page` through its stored baseline.
Result<sync_mappings::project::Projected> project_for_write(replica::PageReplica& page,
                                                            db::SyncDb& db,
                                                            std::string_view vault_id,
                                                            std::string_view path) {
  auto seed = load_seed(db, vault_id, page.page, path);
  if (!seed) return std::unexpected(std::move(seed.error()));
  // The seed is not read past the projection.
  return project_blocks(page, std::move(seed->blocks));
}

// The checks a write makes under the file write lock, before it replaces
// the file: Skipped or Stale, AlreadyCurrent when the file holds `text`,
// or none when the write may go ahead. The page is read through its
// folder, opened from the root by an open that refuses a link or an
// escape on the way and at the page itself, as reading the path would;
// with `folder`, that folder is handed there for the write to go on in
// (left empty when a folder on the way is missing: the page is absent).
Result<std::optional<PageWrite>> check_before_write(
    db::SyncDb& db, std::string_view vault_id, const std::filesystem::path& root,
    std::string_view path, std::uint64_t expected_hash, bool skip_register_check,
    std::string_view text, std::optional<kernel::fs::PageFolder>* folder = nullptr) {
  if (!skip_register_check) {
    // The register and a pending move, in one read of the store.
    auto facts = db.path_write_facts(vault_id, path);
    if (!facts) return std::unexpected(std::move(facts.error()));
    if (facts->reg) {
      auto reg = registry::decode_local_register(path, *facts->reg);
      if (!reg) return std::unexpected(std::move(reg.error()));
      if (reg->removed) return PageWrite::Skipped;
    }
    if (facts->moving) return PageWrite::Skipped;
  }
  auto opened = kernel::fs::open_page_folder_in_vault(root, path);
  if (!opened && !opened.error().is_io(IoErrorKind::NotFound))
    return std::unexpected(std::move(opened.error()));
  auto read = opened ? kernel::fs::read_in_page_folder(*opened, path)
                     : Result<std::string>(std::unexpected(std::move(opened.error())));
  if (!read && !read.error().is_io(IoErrorKind::NotFound))
    return std::unexpected(std::move(read.error()));
  const bool exists = read.has_value();
  const std::uint64_t hash = base::fnv1a64(exists ? std::string_view(*read) : std::string_view());
  if (hash != expected_hash) return PageWrite::Stale;
  if (exists && *read == text) return PageWrite::AlreadyCurrent;
  if (folder != nullptr && opened) *folder = std::move(*opened);
  return std::optional<PageWrite>();
}

// What a write that left the file holding the projection records: its
// revision (when it wrote), then the baseline. Failing here leaves the
// written file: the next ingest finds the projection's own text and frames
// nothing, as the merge state holds it.
Result<void> record_write(const PageWriteStores& stores, std::string_view vault_id,
                          std::string_view path, const db::PageId& page, bool wrote,
                          const std::set<db::ActorId>& actors,
                          sync_mappings::project::Projected& projected, std::string* agreed,
                          const sync_protocol::Bytes* encoded_next = nullptr,
                          std::optional<std::int64_t> next_held_under = std::nullopt) {
  if (wrote && stores.history) capture_projection(stores, vault_id, path, actors, projected.text);
  auto stored =
      encoded_next != nullptr
          ? stores.sync_db.store_encoded_baseline(vault_id, page, *encoded_next, next_held_under)
          : stores.sync_db.store_baseline(vault_id, page, projected.next);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (agreed) *agreed = std::move(projected.text);
  return {};
}

}  // namespace

Result<PageWrite> write_page_from_register(replica::PageReplica& page,
                                           const PageWriteStores& stores, std::string_view vault_id,
                                           const std::filesystem::path& root, std::string_view path,
                                           std::uint64_t expected_hash, bool skip_register_check,
                                           std::string* agreed) {
  auto projected = project_for_write(page, stores.sync_db, vault_id, path);
  if (!projected) return std::unexpected(std::move(projected.error()));

  // The check of the file and the write share one hold, so a save from the
  // editor lands either before the check (stale) or after the write.
  auto held = stores.write_lock.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto checked = check_before_write(stores.sync_db, vault_id, root, path, expected_hash,
                                    skip_register_check, projected->text);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (*checked == PageWrite::AlreadyCurrent) {
    if (auto r = record_write(stores, vault_id, path, page.page, false, {}, *projected, agreed); !r)
      return std::unexpected(std::move(r.error()));
    page.applied_actors.clear();
    return PageWrite::AlreadyCurrent;
  }
  if (*checked) return **checked;

  auto wrote = stores.flushes != nullptr
                   ? kernel::fs::write_atomic_in_vault_later(root, path, projected->text, false,
                                                             *stores.flushes)
                   : kernel::fs::write_atomic_in_vault(root, path, projected->text, false);
  stores.exhaustion.observe_result(vault_id, wrote);
  if (!wrote) return std::unexpected(std::move(wrote.error()));
  const std::set<db::ActorId> actors = std::exchange(page.applied_actors, {});
  if (auto r = record_write(stores, vault_id, path, page.page, true, actors, *projected, agreed);
      !r)
    return std::unexpected(std::move(r.error()));
  return PageWrite::Written;
}

namespace {

// The staging of a projection worked out from the replica or kept since
// (then with its baseline encoded): under the file write lock, the checks
// and then the staged file.
Result<std::optional<PageWrite>> stage_projected(
    const db::PageId& page, std::set<db::ActorId>& actors,
    sync_mappings::project::Projected projected, std::optional<sync_protocol::Bytes> encoded_next,
    std::optional<std::int64_t> next_held_under, const PageWriteStores& stores,
    std::string_view vault_id, const std::filesystem::path& root, std::string_view path,
    std::uint64_t expected_hash, std::vector<StagedPageWrite>& into, std::string* agreed) {
  auto held = stores.write_lock.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  std::optional<kernel::fs::PageFolder> folder;
  auto checked = check_before_write(stores.sync_db, vault_id, root, path, expected_hash, false,
                                    projected.text, &folder);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (*checked == PageWrite::AlreadyCurrent) {
    if (auto r = record_write(stores, vault_id, path, page, false, {}, projected, agreed,
                              encoded_next ? &*encoded_next : nullptr, next_held_under);
        !r)
      return std::unexpected(std::move(r.error()));
    actors.clear();
    return checked;
  }
  if (*checked) return checked;
  // The staged file goes into the folder the checks read the page in; a
  // page whose folders are missing is staged by the walk that makes them.
  auto staged = folder ? kernel::fs::stage_write_in_page_folder(std::move(*folder), projected.text)
                       : kernel::fs::stage_write_in_vault(root, path, projected.text);
  stores.exhaustion.observe_result(vault_id, staged);
  if (!staged) return std::unexpected(std::move(staged.error()));
  into.push_back({page, std::string(path), expected_hash, std::move(projected), actors,
                  std::move(*staged), std::move(encoded_next), next_held_under});
  return std::optional<PageWrite>();
}

}  // namespace

Result<std::optional<PageWrite>> stage_page_write(
    replica::PageReplica& page, const PageWriteStores& stores, std::string_view vault_id,
    const std::filesystem::path& root, std::string_view path, std::uint64_t expected_hash,
    std::vector<StagedPageWrite>& into, std::string* agreed) {
  auto projected = project_for_write(page, stores.sync_db, vault_id, path);
  if (!projected) return std::unexpected(std::move(projected.error()));
  return stage_projected(page.page, page.applied_actors, std::move(*projected), std::nullopt,
                         std::nullopt, stores, vault_id, root, path, expected_hash, into, agreed);
}

Result<std::optional<PageWrite>> stage_kept_write(
    const db::PageId& page, std::set<db::ActorId>& actors, KeptWrite projection,
    const PageWriteStores& stores, std::string_view vault_id, const std::filesystem::path& root,
    std::string_view path, std::uint64_t expected_hash, std::vector<StagedPageWrite>& into,
    std::string* agreed) {
  sync_mappings::project::Projected projected{std::move(projection.text), {}};
  return stage_projected(page, actors, std::move(projected), std::move(projection.next),
                         projection.held_under, stores, vault_id, root, path, expected_hash, into,
                         agreed);
}

Result<PageWrite> install_staged_page_write(StagedPageWrite& staged, const PageWriteStores& stores,
                                            std::string_view vault_id,
                                            const std::filesystem::path& root,
                                            std::string* agreed) {
  auto held = stores.write_lock.lock();
  if (!held) {
    staged.file.discard();
    return std::unexpected(std::move(held.error()));
  }
  std::optional<kernel::fs::PageFolder> folder;
  auto checked = check_before_write(stores.sync_db, vault_id, root, staged.path,
                                    staged.expected_hash, false, staged.projected.text, &folder);
  if (!checked || *checked) staged.file.discard();
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (*checked == PageWrite::AlreadyCurrent) {
    if (auto r = record_write(
            stores, vault_id, staged.path, staged.page, false, {}, staged.projected, agreed,
            staged.encoded_next ? &*staged.encoded_next : nullptr, staged.next_held_under);
        !r)
      return std::unexpected(std::move(r.error()));
  }
  if (*checked) return **checked;
  // The folder was opened when the page was staged, a stretch of pages
  // ago; one moved or replaced since would take the file out of the
  // path's reach while its baseline is recorded for the path. The checks
  // just opened the folder the path names now (none when it is missing).
  if (!folder || !staged.file.still_in(*folder)) {
    staged.file.discard();
    return PageWrite::Stale;
  }
  auto installed = staged.file.install(stores.flushes);
  stores.exhaustion.observe_result(vault_id, installed);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (auto r = record_write(
          stores, vault_id, staged.path, staged.page, true, staged.actors, staged.projected, agreed,
          staged.encoded_next ? &*staged.encoded_next : nullptr, staged.next_held_under);
      !r)
    return std::unexpected(std::move(r.error()));
  return PageWrite::Written;
}

std::optional<KeptProjections::Held> work_out_kept(replica::PageReplica& page, db::SyncDb& db,
                                                   std::string_view vault_id) {
  // A page that still projects as the seed it was seated with has that
  // seed's baseline as its next one: the seat kept its spans over the
  // blocks it stored, and the baseline need not be read back to find them.
  if (page.seed_spans && replica::seed_projects_back(page))
    return KeptProjections::Held{page.page, {*page.seed_spans, {}, page.seed_mark}};
  auto seed = load_seed(db, vault_id, page.page, {});
  if (!seed) return std::nullopt;
  auto projected = project_through(page, *seed);
  if (!projected) return std::nullopt;
  // The kept form writes the next baseline over the stored blocks, and
  // its text is the spans' markdown.
  if (projected->next.blocks != seed->blocks) return std::nullopt;
  std::size_t at = 0;
  for (const sync_mappings_wire::BaselineSpan& span : projected->next.spans) {
    if (std::string_view(projected->text).substr(at, span.markdown.size()) != span.markdown)
      return std::nullopt;
    at += span.markdown.size();
  }
  if (at != projected->text.size()) return std::nullopt;
  return KeptProjections::Held{page.page,
                               {sync_mappings_wire::spans_over(seed->blocks, projected->next.spans),
                                std::move(projected->next.observed)}};
}

std::size_t KeptProjections::weight(const KeptProjection& projection) {
  // A map node's own weight beside its value (links, colour, allocation).
  constexpr std::size_t kNode = 48;
  return kNode + sizeof(db::PageId) + sizeof(Entry) + projection.spans.capacity() +
         projection.observed.size() *
             (kNode + sizeof(std::pair<const sync_engine::ActorId, sync_engine::Hlc>));
}

void KeptProjections::allow(const db::PageId& page) {
  if (!refused_.contains(page)) keepable_.insert(page);
}

void KeptProjections::refuse(std::span<const db::PageId> pages) {
  for (const db::PageId& page : pages) {
    refused_.insert(page);
    passed(page);
  }
}

void KeptProjections::drop() {
  kept_.clear();
  keepable_.clear();
  bytes_ = 0;
}

void KeptProjections::passed(const db::PageId& page) {
  keepable_.erase(page);
  if (auto it = kept_.find(page); it != kept_.end()) erase(it);
}

std::size_t KeptProjections::keep_evicted(replica::PageReplica& page, db::SyncDb& db,
                                          std::string_view vault_id) {
  if (!may_keep(page.page) || !has_room()) return 0;
  auto held = work_out_kept(page, db, vault_id);
  if (!held) return 0;
  std::vector<Held> one;
  one.push_back(std::move(*held));
  return keep(db, vault_id, std::move(one));
}

void KeptProjections::erase(std::map<db::PageId, Entry>::iterator it) {
  bytes_ -= std::min(bytes_, it->second.bytes);
  kept_.erase(it);
}

std::size_t KeptProjections::keep(db::SyncDb& db, std::string_view vault_id,
                                  std::vector<Held> held) {
  std::size_t added = 0;
  for (Held& one : held) {
    if (auto it = kept_.find(one.page); it != kept_.end()) erase(it);
    const std::size_t bytes = weight(one.projection);
    if (!has_room(bytes)) continue;
    auto merge = db.page_merge_digest(vault_id, one.page);
    if (!merge) continue;
    bytes_ += bytes;
    added += bytes;
    kept_.emplace(one.page, Entry{*merge, std::move(one.projection), bytes});
  }
  return added;
}

std::optional<KeptWrite> KeptProjections::take(db::SyncDb& db, std::string_view vault_id,
                                               const db::PageId& page) {
  auto it = kept_.find(page);
  if (it == kept_.end()) return std::nullopt;
  const db::PageStateDigest merge = it->second.merge;
  KeptProjection projection = std::move(it->second.projection);
  erase(it);
  auto now = db.page_merge_digest(vault_id, page);
  if (!now || *now != merge) return std::nullopt;
  // The digest pins the stored baseline the projection went through.
  auto stored = db.load_marked_baseline(vault_id, page);
  if (!stored || !*stored) return std::nullopt;
  if (projection.seed_mark && projection.observed.empty() &&
      (*stored)->mark == projection.seed_mark) {
    // The row holds the bytes its seat encoded from the seed whose spans
    // these are, with no clocks: written over themselves they are the same
    // bytes, held under the same mark, and only the text need be read.
    auto text = sync_mappings_wire::codec::decode_baseline_text((*stored)->bytes);
    if (!text) return std::nullopt;
    ++taken_;
    return KeptWrite{std::move(*text), std::move((*stored)->bytes), (*stored)->mark};
  }
  auto next = sync_mappings_wire::codec::encode_baseline_over((*stored)->bytes, projection.spans,
                                                              projection.observed);
  if (!next) return std::nullopt;
  ++taken_;
  // A page seated from a snapshot and written as seated projects to the
  // baseline it was seated with: its store can tell so by the mark alone.
  std::optional<std::int64_t> held_under;
  if (next->baseline == (*stored)->bytes) held_under = (*stored)->mark;
  return KeptWrite{std::move(next->text), std::move(next->baseline), held_under};
}

}  // namespace nolvi::features::sync::drive::page_write

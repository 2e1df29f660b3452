// The resident page replicas of every vault and the one memory budget they
// share with the transfers in flight and the round's registry replica.

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <string_view>
#include <tuple>
#include <vector>

#include <sodium.h>

#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/kernel/fs/parent_looks.hpp"
#include "client/kernel/fs/vault_parent.hpp"

namespace nolvi::features::sync::drive::exchange {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// The merge document's share of a replica. Each term follows one of the
// engine's collections:
//
//   move log (its entries carry the deleted subtree and, for deletes, the
//   frontier's seen list)    224 per entry + 8 per subtree block + 24 per
//                            seen entry when the frontier is present
//   applied op ids           128 per entry
//   block placements         128 per entry
//   per-block write frontiers  64 per block + 48 per actor in it
//   buffered ops             96 per entry
//   block texts              160 per block + what the sequence holds on
//                            the heap (a seeded character about two bytes,
//                            an edited-in one a node and its index slots)
//   actor heads              40 per entry
//   recorded delete ids      48 per entry
std::uint64_t engine_size(const sync_engine::Engine& engine) {
  std::uint64_t n = 0;
  const sync_engine::Tree& tree = engine.tree();
  for (const auto& entry : tree.log()) {
    n = sat_add(n, 224 + 8 * entry.subtree.size());
    if (entry.frontier) n = sat_add(n, 24 * entry.frontier->seen.size());
  }
  n = sat_add(n, 128 * engine.applied().size());
  n = sat_add(n, 128 * tree.locations().size());
  for (const auto& [block, actors] : tree.frontiers()) n = sat_add(n, 64 + 48 * actors.size());
  n = sat_add(n, 96 * engine.buffered().size());
  for (const auto& [block, text] : engine.texts()) {
    n = sat_add(n, 160 + text.heap_bytes());
  }
  n = sat_add(n, 40 * engine.heads().size());
  n = sat_add(n, 48 * tree.seen_deletes().size());
  return n;
}

// Hands `take` the candidates from the smallest up, in the order a full
// sort would give, until it answers false. Over the budget a boundary
// usually evicts a page or a few of hundreds, so the candidates are kept
// as a heap and only those taken are ordered: a walk over many pages
// beyond the budget no longer sorts every resident page at each step.
template <class Candidate, class Take>
void in_eviction_order(std::vector<Candidate>& candidates, Take take) {
  std::ranges::make_heap(candidates, std::greater<>());
  while (!candidates.empty()) {
    std::ranges::pop_heap(candidates, std::greater<>());
    if (!take(candidates.back())) return;
    candidates.pop_back();
  }
}

std::uint64_t map_size(const state::PageMap& pages) {
  std::uint64_t n = 0;
  for (const auto& [page, replica] : pages) n = sat_add(n, resident_size(replica));
  return n;
}

}  // namespace

std::uint64_t transfer_bytes_in_flight() {
  const std::int64_t held = relay_client::in_flight_bytes.load();
  return held < 0 ? 0 : static_cast<std::uint64_t>(held);
}

namespace {

// What the budget is set against: the transfers in flight now, the bytes
// held outside the map (other vaults' replicas, the caller's own) and the
// map's replicas.
std::uint64_t residency_in_use(std::uint64_t elsewhere, std::uint64_t map_bytes) {
  return sat_add(sat_add(transfer_bytes_in_flight(), elsewhere), map_bytes);
}

}  // namespace

namespace {

// Every count the estimate follows that a change to the replica moves: an
// op applied or an edit ingested advances the tick, and every collection
// the estimate walks changes its size when it gains or loses an entry.
std::array<std::uint64_t, 16> size_counts(const PageReplica& replica) {
  const sync_engine::Engine& engine = replica.engine;
  const sync_engine::Tree& tree = engine.tree();
  std::uint64_t outbound_bytes = 0;
  for (const auto& frame : replica.outbound) outbound_bytes += frame.ciphertext.capacity();
  return {replica.tick,
          replica.outbound.size(),
          outbound_bytes,
          replica.held_back.size(),
          replica.forest.trees().size(),
          replica.advisory.counts.size(),
          replica.applied_actors.size(),
          tree.log().size(),
          engine.applied().size(),
          tree.locations().size(),
          tree.frontiers().size(),
          engine.buffered().size(),
          engine.texts().size(),
          engine.heads().size(),
          tree.seen_deletes().size(),
          replica.compacted ? 1u : 0u};
}

std::uint64_t measure_resident_size(const PageReplica& replica) {
  std::uint64_t n = 0;
  for (const auto& frame : replica.outbound) {
    n = sat_add(n, sat_add(frame.ciphertext.capacity(), 128));
  }
  for (const auto& [at, held] : replica.held_back) n = sat_add(n, sat_add(held.frame.size(), 64));
  for (const auto& [actor, tree] : replica.forest.trees()) {
    n = sat_add(n, 64 + 32 * tree.leaves.size());
  }
  n = sat_add(n, 32 * replica.advisory.counts.size());
  // The actors whose frames came in since the replica was built, which
  // adopting the stored frames starts afresh.
  n = sat_add(n, 160 * replica.applied_actors.size());
  return sat_add(n, engine_size(replica.engine));
}

}  // namespace

std::uint64_t resident_size(const PageReplica& replica) {
  auto counts = size_counts(replica);
  if (counts != replica.size_counts || replica.size_estimate == 0) {
    replica.size_estimate = measure_resident_size(replica);
    replica.size_counts = counts;
  }
  return replica.size_estimate;
}

std::uint64_t eviction_key(const PageReplica& replica) {
  return replica.compacted ? replica.residency_stamp : sat_add(replica.residency_stamp, 64);
}

std::pair<bool, std::uint64_t> eviction_rank(const PageReplica& replica, std::uint64_t walk_from) {
  return {replica.residency_stamp < walk_from, eviction_key(replica)};
}

namespace {

// Called just before `replica` leaves the map by eviction: its applied
// actors stay with the map until the page is restored into it again.
void keep_applied_actors(state::PageMap& pages, PageReplica& replica) {
  if (replica.applied_actors.empty()) return;
  pages.evicted_actors[replica.page].merge(replica.applied_actors);
}

}  // namespace

void settle_applied_actors(state::PageMap& pages, const db::PageId& page,
                           const std::set<db::ActorId>* actors) {
  const auto settle = [actors](std::set<db::ActorId>& held) {
    if (actors == nullptr) {
      held.clear();
      return;
    }
    for (db::ActorId actor : *actors) held.erase(actor);
  };
  if (auto it = pages.find(page); it != pages.end()) settle(it->second.applied_actors);
  if (auto it = pages.evicted_actors.find(page); it != pages.evicted_actors.end()) {
    settle(it->second);
    if (it->second.empty()) pages.evicted_actors.erase(it);
  }
}

Result<PageReplica*> load_resident_page(state::PageMap& pages, db::SyncDb& db,
                                        std::string_view vault_id, const PageContext& context,
                                        const db::PageId& page) {
  auto it = pages.find(page);
  if (it == pages.end()) {
    auto restored =
        replica::restore_page(db, vault_id, context.vault, page, context.actor, context.key);
    if (!restored) return std::unexpected(restored.error());
    if (auto kept = pages.evicted_actors.extract(page)) {
      restored->applied_actors = std::move(kept.mapped());
    }
    it = pages.emplace(page, std::move(*restored)).first;
  }
  it->second.residency_stamp = replica::access_tick.fetch_add(1);
  return &it->second;
}

Result<PageReplica*> load_page_frames(state::PageMap& pages, db::SyncDb& db,
                                      std::string_view vault_id, const PageContext& context,
                                      const db::PageId& page, std::optional<PageReplica>& view,
                                      bool room) {
  if (room || pages.contains(page)) return load_resident_page(pages, db, vault_id, context, page);
  auto restored =
      replica::restore_page_frames(db, vault_id, context.vault, page, context.actor, context.key);
  if (!restored) return std::unexpected(restored.error());
  return &view.emplace(std::move(*restored));
}

state::SweptDigest relay_side_digest(const relay_client::Summary& summary,
                                     const relay_client::VersionVector& served) {
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, sizeof(state::SweptDigest));
  const auto feed = [&h](const void* bytes, std::size_t n) {
    crypto_generichash_update(&h, static_cast<const unsigned char*>(bytes), n);
  };
  const std::uint64_t actors = summary.actors.size();
  feed(&actors, sizeof actors);
  for (const auto& [actor, entry] : summary.actors) {
    const std::array<std::uint64_t, 3> numbers{actor, entry.base, entry.end};
    feed(numbers.data(), sizeof numbers);
    feed(entry.root.data(), entry.root.size());
  }
  const std::uint64_t counts = served.counts.size();
  feed(&counts, sizeof counts);
  for (const auto& [actor, n] : served.counts) {
    const std::array<std::uint64_t, 2> numbers{actor, n};
    feed(numbers.data(), sizeof numbers);
  }
  state::SweptDigest out{};
  crypto_generichash_final(&h, out.data(), out.size());
  return out;
}

Result<void> note_pushed_in_step(state::SyncState& state, std::string_view vault_id,
                                 const PageReplica& replica,
                                 const relay_client::VersionVector& served) {
  if (replica.through_unsaved || replica.reship_from) return {};
  relay_client::Summary summary;
  for (const sync_protocol::RootRecord& root : replica.forest.roots())
    summary.actors[root.actor] = relay_client::SummaryEntry{root.base, root.end, root.root};
  return state.note_page_swept(vault_id, replica.page, relay_side_digest(summary, served));
}

namespace {

// The digest an agreement keeps of a file's bytes.
std::array<std::uint8_t, 32> file_digest(std::string_view file) {
  std::array<std::uint8_t, 32> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(file.data()),
                     file.size(), nullptr, 0);
  return out;
}

}  // namespace

namespace {

// The file's digest beside the stored state's `digest`.
Result<state::AgreedPage> agreement_of(const std::array<std::uint8_t, 32>& file,
                                       Result<db::PageStateDigest> digest) {
  if (!digest) return std::unexpected(std::move(digest.error()));
  return state::AgreedPage{file, *digest};
}
Result<state::AgreedPage> agreement_of(std::string_view file, Result<db::PageStateDigest> digest) {
  return agreement_of(file_digest(file), std::move(digest));
}

}  // namespace

state::AgreedPage file_agreement(std::string_view file, const db::PageStateDigest& state) {
  return state::AgreedPage{file_digest(file), state};
}

Result<state::AgreedPage> page_agreement(db::SyncDb& db, std::string_view vault_id,
                                         const db::PageId& page, std::string_view file) {
  return agreement_of(file, db.page_state_digest(vault_id, page));
}

Result<state::AgreedPage> page_merge_agreement(db::SyncDb& db, std::string_view vault_id,
                                               const db::PageId& page, std::string_view file) {
  return agreement_of(file, db.page_merge_digest(vault_id, page));
}

Result<AgreementBeforeRead> agreement_before_read(state::SyncState& state, db::SyncDb& db,
                                                  std::string_view vault_id,
                                                  const db::PageId& page) {
  auto noted = state.agreed_page(vault_id, page);
  if (!noted) return std::unexpected(std::move(noted.error()));
  if (!*noted) return AgreementBeforeRead{};
  auto digest = db.page_state_digest(vault_id, page);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != (*noted)->state) return AgreementBeforeRead{};
  // A stamp is kept only beside the agreement it was read under, which is
  // the one just found current.
  auto stamped = state.agreed_stamp(vault_id, page);
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  return AgreementBeforeRead{true, std::move(*stamped), *digest};
}

Result<std::optional<state::AgreedStamp>> stamp_if_agreed(
    state::SyncState& state, db::SyncDb& db, std::string_view vault_id, const db::PageId& page,
    std::optional<db::PageStateDigest>* state_read) {
  // Without a stamp the file is read whatever the state, so the state's
  // digest is not asked for here: the agreement check after the read asks.
  auto stamped = state.agreed_stamp(vault_id, page);
  if (!stamped || !*stamped) return stamped;
  auto digest = db.page_state_digest(vault_id, page);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (state_read != nullptr) *state_read = *digest;
  if (*digest != (*stamped)->seen.state) return std::optional<state::AgreedStamp>();
  return stamped;
}

Result<bool> read_file_still_agrees(state::SyncState& state, db::SyncDb& db,
                                    std::string_view vault_id, const db::PageId& page,
                                    const kernel::fs::StampedRead& read, std::uint64_t content_hash,
                                    state::AgreedPage* seen_now,
                                    const db::PageStateDigest* state_now) {
  if (!read.bytes) return true;
  auto seen =
      state_now ? Result<state::AgreedPage>(state::AgreedPage{file_digest(*read.bytes), *state_now})
                : page_agreement(db, vault_id, page, *read.bytes);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (seen_now) *seen_now = *seen;
  auto agrees = state.page_agrees(vault_id, page, *seen);
  if (!agrees || !*agrees || !read.settled) return agrees;
  if (auto noted = state.note_agreed_stamp(vault_id, page, {*seen, read.stamp, content_hash});
      !noted)
    return std::unexpected(std::move(noted.error()));
  return true;
}

Result<bool> known_to_differ(state::SyncState& state, std::string_view vault_id,
                             const db::PageId& page, const db::PageStateDigest& state_now,
                             std::string_view text) {
  auto noted = state.agreed_page(vault_id, page);
  if (!noted) return std::unexpected(std::move(noted.error()));
  if (!*noted || (*noted)->state != state_now) return false;
  return file_digest(text) != (*noted)->file;
}

namespace {

// Whether the note is the one this process last stored for the page; with
// `folder_told`, in the very folder too (a drive that came back under its
// mount point holds the file in another folder than the one noted while
// it was away).
Result<bool> stored_already(state::SyncState& state, std::string_view vault_id,
                            const db::OnDiskNote& note, bool folder_told) {
  auto stored = state.on_disk_stored(vault_id, note.page);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return *stored && (*stored)->path == note.path && (*stored)->state == note.state &&
         (!folder_told || (*stored)->folder == note.folder);
}

// The folder the file is in, from the look at its path, for a note about
// to be stored; none when it can't be told, or the file is not in the
// folder standing there now (the note then never makes the file's absence
// a removal).
std::optional<kernel::fs::FolderIdentity> folder_in(const Result<kernel::fs::ParentLook>& look) {
  if (!look || look->entry_absent) return std::nullopt;
  return look->folder;
}

// The same for the file at `path` below `root`, looked at on its own.
std::optional<kernel::fs::FolderIdentity> folder_of(const std::filesystem::path& root,
                                                    std::string_view path) {
  return folder_in(kernel::fs::look_at_parent_in_vault(root, path));
}

}  // namespace

AgreedFiles read_agreements(state::SyncState& state, db::SyncDb& db, std::string_view vault_id,
                            const std::filesystem::path& root, std::span<const AgreedFile> files) {
  AgreedFiles out;
  // The pages come mostly folder by folder: the folders of one page's look
  // serve the next, each checked again to be the one standing there.
  kernel::fs::ParentLooks looks(root);
  for (const AgreedFile& agreed : files) {
    auto seen = agreed.file_digest
                    ? agreement_of(*agreed.file_digest, db.page_state_digest(vault_id, agreed.page))
                    : page_agreement(db, vault_id, agreed.page, agreed.file);
    if (!seen) {
      if (out.failed) out.failed = std::unexpected(std::move(seen.error()));
      continue;
    }
    db::OnDiskNote note{.page = agreed.page, .path = agreed.path, .state = seen->state};
    auto already = stored_already(state, vault_id, note, false);
    if (!already) {
      if (out.failed) out.failed = std::unexpected(std::move(already.error()));
      continue;
    }
    out.agreed.emplace_back(agreed.page, *seen);
    if (*already) continue;
    note.folder = folder_in(looks.look(note.path));
    out.unstored.push_back(std::move(note));
  }
  return out;
}

Result<void> keep_agreements(state::SyncState& state, std::string_view vault_id,
                             const AgreedFiles& read) {
  Result<void> out = read.failed;
  const auto keep = [&](Result<void> r) {
    if (!r && out) out = std::move(r);
  };
  for (const auto& [page, seen] : read.agreed) keep(state.note_page_agrees(vault_id, page, seen));
  for (const db::OnDiskNote& note : read.unstored)
    keep(state.note_on_disk_stored(vault_id, note.page, {note.path, note.state, note.folder}));
  return out;
}

Result<void> note_pages_agree(state::SyncState& state, db::SyncDb& db, std::string_view vault_id,
                              const std::filesystem::path& root,
                              std::span<const AgreedFile> files) {
  AgreedFiles read = read_agreements(state, db, vault_id, root, files);
  if (auto stored = db.note_on_disk(vault_id, read.unstored); !stored) {
    // Noted in memory all the same: only the store's note is missing.
    read.unstored.clear();
    (void)keep_agreements(state, vault_id, read);
    return stored;
  }
  return keep_agreements(state, vault_id, read);
}

Result<void> note_on_disk(state::SyncState& state, db::SyncDb& db, std::string_view vault_id,
                          const std::filesystem::path& root, const db::PageId& page,
                          std::string_view path, const db::PageStateDigest& state_digest,
                          const kernel::fs::FolderIdentity* folder) {
  db::OnDiskNote note{.page = page, .path = std::string(path), .state = state_digest};
  if (folder != nullptr) note.folder = *folder;
  auto already = stored_already(state, vault_id, note, folder != nullptr);
  if (!already) return std::unexpected(std::move(already.error()));
  if (*already) return {};
  if (folder == nullptr) note.folder = folder_of(root, path);
  if (auto stored = db.note_on_disk(vault_id, std::span(&note, 1)); !stored) return stored;
  return state.note_on_disk_stored(vault_id, page, {note.path, note.state, note.folder});
}

state::PageMap& vault_page_map(ResidentPages& locked, std::string_view vault_id) {
  auto it = locked.find(vault_id);
  if (it == locked.end()) it = locked.emplace(std::string(vault_id), state::PageMap{}).first;
  return it->second;
}

ResidencyPair residency_elsewhere(state::SyncState& state, std::string_view vault_id,
                                  const ResidentPages& locked, std::uint64_t own_held) {
  ResidencyPair pair;
  {
    // A poisoned budget still holds the value it was made with.
    auto budget = state.residency_budget.lock();
    pair.budget = *budget;
  }
  pair.walk_from = replica::access_tick.load();
  pair.elsewhere = own_held;
  for (const auto& [vault, pages] : locked) {
    if (vault != vault_id) pair.elsewhere = sat_add(pair.elsewhere, map_size(pages));
  }
  return pair;
}

Result<void> flush_page_confirmations(PageReplica& replica, db::SyncDb& db,
                                      std::string_view vault_id) {
  if (!replica.through_unsaved) return {};
  if (auto r = db.confirm_through(vault_id, replica.page, replica.actor, replica.through,
                                  replica.advisory);
      !r) {
    return r;
  }
  replica.through_unsaved = false;
  return {};
}

std::uint64_t resident_total(const state::PageMap& pages) { return map_size(pages); }

Result<void> evict_resident_pages(const ResidencyPair& pair, db::SyncDb& db,
                                  std::string_view vault_id, state::PageMap& pages,
                                  std::span<const db::PageId> in_use) {
  std::uint64_t map_bytes = map_size(pages);
  return evict_resident_pages(pair, db, vault_id, pages, in_use, map_bytes);
}

Result<void> evict_resident_pages(const ResidencyPair& pair, db::SyncDb& db,
                                  std::string_view vault_id, state::PageMap& pages,
                                  std::span<const db::PageId> in_use, std::uint64_t& map_bytes) {
  // Under the budget, which is the common case, nothing is walked or
  // allocated.
  std::uint64_t total = residency_in_use(pair.elsewhere, map_bytes);
  if (total <= pair.budget) return {};
  // Each candidate carries the size it was counted with.
  using Candidate = std::tuple<std::pair<bool, std::uint64_t>, db::PageId, std::uint64_t>;
  std::vector<Candidate> candidates;
  for (const auto& [page, replica] : pages) {
    if (std::ranges::find(in_use, page) == in_use.end()) {
      candidates.emplace_back(eviction_rank(replica, pair.walk_from), page, resident_size(replica));
    }
  }
  Result<void> out;
  in_eviction_order(candidates, [&](const Candidate& c) {
    if (total <= pair.budget) return false;
    const auto& [key, page, size] = c;
    if (auto it = pages.find(page); it != pages.end()) {
      if (auto r = flush_page_confirmations(it->second, db, vault_id); !r) {
        out = std::move(r);
        return false;
      }
      keep_applied_actors(pages, it->second);
      pages.erase(it);
    }
    total -= std::min(total, size);
    map_bytes -= std::min(map_bytes, size);
    return true;
  });
  return out;
}

void EvictionQueue::rank_afresh(const state::PageMap& pages) {
  heap_.clear();
  ranks_.clear();
  heap_.reserve(pages.size());
  for (const auto& [page, replica] : pages) {
    const Rank rank = eviction_rank(replica, walk_from_);
    heap_.emplace_back(rank, page);
    ranks_.emplace_hint(ranks_.end(), page, rank);
  }
  std::ranges::make_heap(heap_, std::greater<>());
  tick_ = replica::access_tick.load();
  current_ = true;
}

bool EvictionQueue::current_for(const state::PageMap& pages) const {
  return current_ && tick_ == replica::access_tick.load() && ranks_.size() == pages.size();
}

void EvictionQueue::touched(const state::PageMap& pages, const db::PageId& page) {
  if (!current_) return;
  const std::uint64_t now = replica::access_tick.load();
  auto it = pages.find(page);
  auto known = ranks_.find(page);
  if (it == pages.end()) {
    // A failed load or apply: the page left. A stamp taken meanwhile
    // cannot be told from another page's.
    if (known != ranks_.end()) ranks_.erase(known);
    if (now != tick_) current_ = false;
    return;
  }
  // Every stamp since the ranks were current must be this page's: a load
  // takes one, a restore and its load two, and only a page that was not
  // resident is restored. Anything else ranks afresh at the next eviction.
  const std::uint64_t steps = now - tick_;
  const bool own_stamp = it->second.residency_stamp + 1 == now;
  const bool accounted =
      steps == 0 || (own_stamp && (steps == 1 || (steps == 2 && known == ranks_.end())));
  if (!accounted) {
    current_ = false;
    return;
  }
  tick_ = now;
  const Rank rank = eviction_rank(it->second, walk_from_);
  if (known != ranks_.end() && known->second == rank) return;
  ranks_.insert_or_assign(page, rank);
  heap_.emplace_back(rank, page);
  std::ranges::push_heap(heap_, std::greater<>());
  // Stale entries are dropped once they outnumber the live ones.
  if (heap_.size() > 2 * ranks_.size() + 64) rank_afresh(pages);
}

Result<void> evict_resident_pages(const ResidencyPair& pair, db::SyncDb& db,
                                  std::string_view vault_id, state::PageMap& pages,
                                  std::span<const db::PageId> in_use, std::uint64_t& map_bytes,
                                  EvictionQueue& queue,
                                  const std::function<void(PageReplica&)>& leaving) {
  std::uint64_t total = residency_in_use(pair.elsewhere, map_bytes);
  if (total <= pair.budget) return {};
  if (!queue.current_for(pages)) {
    // Whatever changed behind the queue's back may have moved the weight
    // the caller keeps as well.
    queue.rank_afresh(pages);
    map_bytes = map_size(pages);
    total = residency_in_use(pair.elsewhere, map_bytes);
    if (total <= pair.budget) return {};
  }
  auto& heap = queue.heap_;
  auto& ranks = queue.ranks_;
  // Pages in use keep their entries, put back once the pass is done.
  std::vector<EvictionQueue::Entry> kept;
  Result<void> out;
  while (total > pair.budget && !heap.empty()) {
    std::ranges::pop_heap(heap, std::greater<>());
    EvictionQueue::Entry entry = std::move(heap.back());
    heap.pop_back();
    const auto& [rank, page] = entry;
    auto known = ranks.find(page);
    if (known == ranks.end() || known->second != rank) continue;
    auto it = pages.find(page);
    if (it == pages.end()) {
      ranks.erase(known);
      continue;
    }
    if (std::ranges::find(in_use, page) != in_use.end()) {
      kept.push_back(std::move(entry));
      continue;
    }
    if (auto r = flush_page_confirmations(it->second, db, vault_id); !r) {
      out = std::move(r);
      kept.push_back(std::move(entry));
      break;
    }
    const std::uint64_t size = resident_size(it->second);
    if (leaving) leaving(it->second);
    keep_applied_actors(pages, it->second);
    pages.erase(it);
    ranks.erase(known);
    total -= std::min(total, size);
    map_bytes -= std::min(map_bytes, size);
  }
  for (auto& entry : kept) {
    heap.push_back(std::move(entry));
    std::ranges::push_heap(heap, std::greater<>());
  }
  return out;
}

WalkResidency::WalkResidency(const ResidencyPair& pair, state::PageMap& pages)
    : pair_(pair), pages_(pages), bytes_(map_size(pages)), queue_(pair.walk_from) {}

void WalkResidency::before(const db::PageId& page) {
  if (auto it = pages_.find(page); it != pages_.end())
    bytes_ -= std::min(bytes_, resident_size(it->second));
}

void WalkResidency::after(const db::PageId& page) {
  if (auto it = pages_.find(page); it != pages_.end())
    bytes_ = sat_add(bytes_, resident_size(it->second));
  queue_.touched(pages_, page);
}

bool WalkResidency::over_budget() const {
  return residency_in_use(pair_.elsewhere, bytes_) > pair_.budget;
}

Result<void> WalkResidency::evict(db::SyncDb& db, std::string_view vault_id,
                                  std::span<const db::PageId> in_use) {
  const std::size_t held = pages_.size();
  auto out = evict_resident_pages(pair_, db, vault_id, pages_, in_use, bytes_, queue_, leaving_);
  evicted_ = evicted_ || pages_.size() < held;
  return out;
}

Result<void> evict_to_residency_budget(state::SyncState& state, db::SyncDb& db, std::uint64_t held,
                                       std::uint64_t walk_from, const KeepOnEviction& keeping) {
  std::uint64_t budget = 0;
  {
    auto guard = state.residency_budget.lock();
    budget = *guard;
  }
  auto map = state.residency.lock();
  if (map.poisoned()) return std::unexpected(state::lock_poisoned_error());
  std::uint64_t maps = 0;
  for (const auto& [vault, pages] : *map) maps = sat_add(maps, map_size(pages));
  std::uint64_t total = residency_in_use(held, maps);
  if (total <= budget) return {};
  // The vault's name is borrowed from the map, which keeps every vault's
  // entry while the pass runs (only pages leave it).
  using Candidate = std::tuple<std::pair<bool, std::uint64_t>, std::string_view, db::PageId>;
  std::vector<Candidate> candidates;
  for (const auto& [vault, pages] : *map) {
    for (const auto& [page, replica] : pages) {
      candidates.emplace_back(eviction_rank(replica, walk_from), vault, page);
    }
  }
  in_eviction_order(candidates, [&](const Candidate& c) {
    if (total <= budget) return false;
    const auto& [key, vault, page] = c;
    auto pages = map->find(vault);
    if (pages == map->end()) return true;
    auto it = pages->second.find(page);
    if (it == pages->second.end()) return true;
    // A replica whose confirmations cannot be written now keeps them in
    // memory; the next boundary tries again.
    if (!flush_page_confirmations(it->second, db, vault)) return true;
    total -= std::min(total, resident_size(it->second));
    if (keeping) total = sat_add(total, keeping(vault, it->second));
    keep_applied_actors(pages->second, it->second);
    pages->second.erase(it);
    return true;
  });
  return {};
}

}  // namespace nolvi::features::sync::drive::exchange

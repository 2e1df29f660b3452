// The store operations of the batch exchange of page frames: pushes, polls and sweeps.

#include "relay/store/sql/frame_statements.hpp"
#include "relay/store/sql/operations.hpp"

namespace nolvi::relay::sql {

// Runs one sync batch: exchange checks access, stores each page's uploads, report and slots, and
// answers with the page's state and the frames the asker lacks; lanes follows only when that ended
// in Ok. take_uploads keeps heads, window digests and change rows in step with the frames, because
// the answers are built from those tables. One Spend carries the answer's budget across the pages,
// and one VaultNumbers carries the change number until exchange writes it back. Sweeps branch off
// early and read runs of pages with shared statements. The folds_ cache keeps window digests in
// memory for the roots.
auto SqlStore::batch(const SyncBatch& b) -> StoreResult<SyncResult> {
  auto out = exchange(b);
  if (!out || out->kind != SyncResult::Kind::Ok) return out;
  if (auto e = lanes(b, *out); !e) return std::unexpected(e.error());
  return out;
}

// Tells whether the batch asks for no write. A push counts as writing even when it is empty, and a
// commit counts because it places a slot and settles or deletes its session.
auto SqlStore::stores_nothing(const SyncBatch& b) -> bool {
  if (b.mode == SyncMode::Push) return false;
  for (const PageAsk& a : b.pages) {
    if (!a.upload.empty() || a.report || a.snapshot || a.compaction || a.commit) return false;
  }
  if (b.assets && !b.assets->writes.empty()) return false;
  if (b.history && (!b.history->writes.empty() || !b.history->deletes.empty())) return false;
  return true;
}

// Callers run this after guard has passed or the vault was counted, so a missing row is a failure
// and not an answer. The returned change number is a working copy that writers raise.
auto SqlStore::vault_numbers(const Id16& vault) -> StoreResult<VaultNumbers> {
  auto st = conn().prepare_cached(locked("SELECT id, change_seq FROM vaults WHERE vault = ?1"));
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, bytes(vault)); !e) return std::unexpected(e.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  if (!*row) return std::unexpected(StoreFailure{"the vault vanished during a batch"});
  VaultNumbers out{(*st)->column_int64(0), (*st)->column_int64(1)};
  (void)(*st)->reset();
  return out;
}

// Charges one frame to the page and to the whole answer. On false nothing has been charged, so the
// caller can stop there and point a cursor at the last frame taken.
auto SqlStore::take(Spend& s, PageSpend& p, const Envelope& e) -> bool {
  const auto len = static_cast<std::int64_t>(e.ciphertext.size());
  const std::int64_t weight = s.weight(e);
  // The first frame of the first page is taken whatever its size; otherwise a frame larger than
  // the budget would block the same request each time.
  const bool must = p.first && p.frames == 0;
  if (!must) {
    if (p.frames + 1 > s.budget.page_frames || p.bytes + len > s.budget.page_bytes) return false;
    // The first page is held to the page limits and the text budget, but not to the answer's frame
    // and byte limits. With a page_bytes of 100 and 80 spent, a frame of 30 is left out on any
    // page.
    if (!p.first &&
        (s.frames + 1 > s.budget.answer_frames || s.bytes + len > s.budget.answer_bytes)) {
      return false;
    }
    if (s.text + weight > s.budget.answer_text) return false;
  }
  ++s.frames;
  ++p.frames;
  s.bytes += len;
  p.bytes += len;
  s.text += weight;
  return true;
}

// A refusal for one page is recorded in that page's outcome and the batch goes on; a store failure
// ends it as a whole.
auto SqlStore::exchange(const SyncBatch& b) -> StoreResult<SyncResult> {
  using K = SyncResult::Kind;
  SyncResult out;
  auto verdict = guard(b.access);
  if (!verdict) return std::unexpected(verdict.error());
  if (verdict->kind != VaultVerdict::Kind::Pass) {
    out.kind = K::Guard;
    out.verdict = *verdict;
    return out;
  }
  auto v = vault_numbers(b.access.vault);
  if (!v) return std::unexpected(v.error());
  if (b.mode == SyncMode::SweepStart || b.mode == SyncMode::SweepContinue) return sweep(*v, b);
  // Kept so that the closing UPDATE can tell whether any page took a change number.
  const std::int64_t started = v->change;
  // A cursor beyond the vault's newest change cannot have come from this state, and polling from
  // it would silently miss changes.
  if (b.mode == SyncMode::Poll && b.after > static_cast<std::uint64_t>(v->change)) {
    out.kind = K::CursorOverAdvanced;
    return out;
  }
  Spend s{b.budget, b.weigh};
  if (b.mode == SyncMode::Push) {
    // Checked before any upload is taken: a push from a device that is behind on the registry
    // stores nothing and gets the registry frames instead.
    auto held = withheld(*v, b, s);
    if (!held) return std::unexpected(held.error());
    if (*held) {
      out.kind = K::Withheld;
      out.registry_seq = (*held)->second;
      out.pages.push_back(std::move((*held)->first));
      return out;
    }
  }
  // Read at the first page that writes and then kept as one running figure. take_uploads and
  // place_slot draw it down, so two pages cannot spend the same allowance.
  std::optional<std::int64_t> room;
  // The account's devices, read once for the batch: no batch adds or
  // removes one.
  std::optional<std::int64_t> devices;
  std::int64_t stored_bytes = 0;
  bool first = true;
  std::vector<Id16> asked;
  // The order inside a page matters. Uploads go in before slots, because place_slot checks a
  // compaction's cut against page_heads, and the state is read after the writes so that the answer
  // includes them.
  for (const PageAsk& ask : b.pages) {
    PageOutcome po;
    po.page = ask.page;
    PageHeld held;
    if (!ask.upload.empty()) {
      po.uploaded = true;
      if (!room) {
        auto r = room_left(b.access.account_id, b.default_allowance, b.now);
        if (!r) return std::unexpected(r.error());
        room = *r;
      }
      auto refused = take_uploads(*v, b.access.vault, ask, *room, stored_bytes, po.straggler, held);
      if (!refused) return std::unexpected(refused.error());
      po.refused = *refused;
    }
    if (ask.report && b.device) {
      if (auto e = keep_report(v->id, ask.page, *b.device, *ask.report); !e) {
        return std::unexpected(e.error());
      }
      po.report_acked = true;
    }
    if (ask.commit || ask.compaction || ask.snapshot) {
      // A commit or a compaction can raise the floor, so the heads and floor held since the upload
      // are dropped and page_state reads them again.
      held = PageHeld{};
      if (!room) {
        auto r = room_left(b.access.account_id, b.default_allowance, b.now);
        if (!r) return std::unexpected(r.error());
        room = *r;
      }
      if (ask.commit) {
        auto c = commit_slot(*v, b, ask.page, *ask.commit, *room);
        if (!c) return std::unexpected(c.error());
        po.part_commit = *c;
      }
      if (ask.compaction) {
        auto c = place_slot(*v, ask.page, SlotKind::Compaction, *ask.compaction, true, *room);
        if (!c) return std::unexpected(c.error());
        po.compaction = *c;
      }
      if (ask.snapshot) {
        auto c = place_slot(*v, ask.page, SlotKind::Snapshot, *ask.snapshot, true, *room);
        if (!c) return std::unexpected(c.error());
        po.snapshot_upload = *c;
      }
    }
    if (!devices) {
      auto n = device_count(b.access.account_id);
      if (!n) return std::unexpected(n.error());
      devices = *n;
    }
    if (auto e = page_state(v->id, b.access.account_id, *devices, po, held); !e) {
      return std::unexpected(e.error());
    }
    if (ask.descent) {
      auto d = descend(v->id, po, *ask.descent);
      if (!d) return std::unexpected(d.error());
      // Digests are never cut short: a later page whose descent does not
      // fit the answer is left for the next pass.
      const auto weight = kDigestText * static_cast<std::int64_t>(d->digests());
      // The first page's digests are kept whatever their weight. Later, with an answer_text of
      // 1000 and 900 spent, a descent weighing 200 is dropped and the page is marked truncated.
      if (first || s.text + weight <= b.budget.answer_text) {
        s.text += weight;
        po.descent = std::move(*d);
      } else {
        po.truncated = true;
      }
    }
    // What the device says it has comes first, then its report. With neither there is no base, and
    // the page is answered with its state but no frames.
    const VersionVector* base = ask.have ? &*ask.have : ask.report ? &*ask.report : nullptr;
    if (auto e = slot_state(v->id, ask, base, po, held); !e) return std::unexpected(e.error());
    if (base && !po.truncated) {
      // A fresh page count goes with the shared Spend; first gives the leading page its guaranteed
      // frame.
      PageSpend p{first, 0, 0};
      if (auto e = serve(v->id, b.access.vault, po, *base, ask.from, std::nullopt, s, p); !e) {
        return std::unexpected(e.error());
      }
    }
    first = false;
    asked.push_back(ask.page);
    out.pages.push_back(std::move(po));
  }
  if (b.mode == SyncMode::Poll) {
    // Runs after the page loop, so it sees the changes this batch made and can leave out the pages
    // already answered.
    if (auto e = poll_tail(*v, b, asked, s, out); !e) return std::unexpected(e.error());
    if (auto e = snapshot_gaps(v->id, b.after, out); !e) return std::unexpected(e.error());
  }
  if (v->change != started || stored_bytes != 0) {
    // The change number is set outright, but the bytes are added to the column, because
    // place_slot, drop_slot and raise_floor may already have changed it during the batch.
    // stored_bytes holds the uploaded frames alone.
    if (auto e = send("UPDATE vaults SET change_seq = ?2, bytes = bytes + ?3 WHERE id = ?1", v->id,
                      v->change, stored_bytes);
        !e) {
      return std::unexpected(e.error());
    }
  }
  return out;
}

// The registry page holds Register frames alone (take_uploads refuses any
// other there, and Register frames anywhere else): its statements by
// change number name the kind as well, for the index of Register frames.
static_assert(static_cast<int>(FrameKind::Register) == 2);

// Returns the registry frames that a push has to see first, with the change number they reach, or
// nothing when the push may go ahead.
auto SqlStore::withheld(const VaultNumbers& v, const SyncBatch& b, Spend& s)
    -> StoreResult<std::optional<std::pair<PageOutcome, std::uint64_t>>> {
  using Out = std::optional<std::pair<PageOutcome, std::uint64_t>>;
  // No change is newer than what the device has seen, so no query is needed.
  if (b.registry_at >= static_cast<std::uint64_t>(v.change)) return Out();
  auto st = conn().prepare_cached(frame_statements::kWithheldRegistryFrames);
  if (!st) return std::unexpected(failure(st.error()));
  std::optional<std::int64_t> device;
  if (b.device) device = actor_bits(*b.device);
  if (auto e = bind_all(**st, v.id, bytes(kRegistryPage), static_cast<std::int64_t>(b.registry_at),
                        device, b.budget.page_frames + 1);
      !e) {
    return std::unexpected(e.error());
  }
  PageOutcome po;
  po.page = kRegistryPage;
  // With first set, one frame is taken even over budget, so a pending registry change cannot be
  // lost to a small budget and let the push through.
  PageSpend p{true, 0, 0};
  std::uint64_t last = 0;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) break;
    Envelope e = frame_of(**st, b.access.vault, kRegistryPage);
    if (!take(s, p, e)) break;
    // Follows the frames that fit, so registry_seq ends at the last frame sent and not at the
    // newest one stored.
    last = static_cast<std::uint64_t>((*st)->column_int64(5));
    po.download.push_back(std::move(e));
  }
  (void)(*st)->reset();
  if (po.download.empty()) return Out();
  auto devices = device_count(b.access.account_id);
  if (!devices) return std::unexpected(devices.error());
  if (auto e = page_state(v.id, b.access.account_id, *devices, po); !e) {
    return std::unexpected(e.error());
  }
  return Out(std::pair{std::move(po), last});
}

// Reads columns 0 to 4 as actor, seq, kind, nonce and ciphertext. The statements in
// frame_statements that feed it must keep that order; vault and page come from the caller.
auto SqlStore::frame_of(const Statement& st, const Id16& vault, const Id16& page) -> Envelope {
  Envelope e;
  e.vault = vault;
  e.page = page;
  e.actor = actor_of(st.column_int64(0));
  e.seq = static_cast<std::uint64_t>(st.column_int64(1));
  e.kind = static_cast<FrameKind>(st.column_int64(2));
  const auto nonce = st.column_blob(3).value_or(Bytes{});
  std::copy_n(nonce.begin(), std::min(nonce.size(), e.nonce.size()), e.nonce.begin());
  e.ciphertext = st.column_blob(4).value_or(Bytes{});
  return e;
}

// Takes frames in order until one is refused. The frames before the refusal stay stored, and their
// heads, windows and change row are still written, so a caller must read the refusal together with
// the page's new heads.
auto SqlStore::take_uploads(VaultNumbers& v, const Id16& vault, const PageAsk& ask,
                            std::int64_t& room, std::int64_t& stored, bool& straggler,
                            PageHeld& held) -> StoreResult<std::optional<UploadRefusal>> {
  using R = UploadRefusal;
  // Sizes are checked over the whole upload first, so one frame above the cap refuses it before
  // anything is stored.
  for (const Envelope& f : ask.upload) {
    if (f.ciphertext.size() > kFrameCiphertextCap) return R::Other;
  }
  // Frames at or below the prune floor are held by the compaction.
  if (auto e = hold_floor(v.id, ask.page, held); !e) return std::unexpected(e.error());
  const VersionVector* floor = &*held.floor;
  const bool registry = ask.page == kRegistryPage;
  // The page's heads, read once when a frame first needs one, and raised
  // as frames are taken: what page_heads holds after the upload.
  std::optional<VersionVector> heads;
  // Per actor, the first and last seq taken, and their leaves.
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> taken;
  std::map<std::uint64_t, std::vector<sync_protocol::Digest>> fresh;
  std::optional<R> refused;
  for (const Envelope& f : ask.upload) {
    // Besides a wrong vault or page, this refuses a Register frame outside the registry page and
    // any other kind on it.
    if (f.vault != vault || f.page != ask.page || registry != (f.kind == FrameKind::Register)) {
      refused = R::Mismatch;
      break;
    }
    // Seqs start at 1 and are stored in a signed 64-bit column; a larger value would turn negative
    // there.
    if (f.seq == 0 || f.seq > static_cast<std::uint64_t>(INT64_MAX)) {
      refused = R::Other;
      break;
    }
    if (f.seq <= floor->counter(f.actor)) {
      // The frame is passed over without a refusal. The flag makes slot_state send the
      // compaction's ref, since the sender is behind the floor.
      straggler = true;
      continue;
    }
    if (!heads) {
      auto vv = server_vv(v.id, ask.page);
      if (!vv) return std::unexpected(vv.error());
      heads = std::move(*vv);
    }
    const std::uint64_t head = heads->counter(f.actor);
    // A frame sent again is accepted if it is identical to the stored one and costs nothing. The
    // same actor and seq with other content is an equivocation and ends the upload.
    if (f.seq <= head) {
      auto same = holds_same(v.id, f);
      if (!same) return std::unexpected(same.error());
      if (!*same) {
        refused = R::Equivocation;
        break;
      }
      continue;
    }
    // Keeps each actor's seqs without holes. With the head at 5, frames 6 and 7 are stored, and a
    // following 9 is refused as a gap while 6 and 7 stay.
    if (f.seq > head + 1) {
      refused = R::Gap;
      break;
    }
    const auto size = static_cast<std::int64_t>(f.nonce.size() + f.ciphertext.size());
    if (room < size) {
      refused = R::Quota;
      break;
    }
    // Uses the leaf already worked out for this batch when there is one, and computes it here
    // otherwise.
    const auto known = known_leaf(ask, f);
    const auto leaf = known ? *known : leaf_of(f);
    // Each frame gets a change number of its own. The counter moves once the insert has been sent,
    // so the row carries v.change + 1.
    if (auto e = send("INSERT INTO page_frames (vault_id, page, actor, seq, kind, nonce, "
                      "ciphertext, leaf, change_no) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                      v.id, bytes(ask.page), actor_bits(f.actor), static_cast<std::int64_t>(f.seq),
                      static_cast<std::int64_t>(f.kind), std::span<const std::uint8_t>(f.nonce),
                      bytes(f.ciphertext), std::span<const std::uint8_t>(leaf), v.change + 1);
        !e) {
      return std::unexpected(e.error());
    }
    ++v.change;
    room -= size;
    stored += size;
    heads->record(f.actor, f.seq);
    // The gap check makes an actor's taken seqs consecutive, so first and last describe them fully
    // and fresh[actor][i] is the leaf of seq first + i. refresh_window relies on that.
    auto [t, first] = taken.try_emplace(f.actor, f.seq, f.seq);
    if (!first) t->second.second = f.seq;
    fresh[f.actor].push_back(leaf);
  }
  // Handed on so that page_state need not read page_heads again. If only stragglers came, the
  // heads were not read and the field stays empty.
  if (heads) held.vv = *heads;
  if (taken.empty()) return refused;
  for (const auto& [actor, span] : taken) {
    if (auto e =
            send("INSERT INTO page_heads (vault_id, page, actor, seq) VALUES (?1, ?2, ?3, "
                 "?4) ON CONFLICT (vault_id, page, actor) DO UPDATE SET seq = excluded.seq",
                 v.id, bytes(ask.page), actor_bits(actor), static_cast<std::int64_t>(span.second));
        !e) {
      return std::unexpected(e.error());
    }
    // Seqs count from 1 and windows from 0, hence the minus one: with W leaves a window, seqs W
    // and W + 1 fall in windows 0 and 1. Going upwards matters, because refold appends only the
    // window next after its last.
    for (std::uint64_t w = (span.first - 1) / sync_protocol::MERKLE_WINDOW;
         w <= (span.second - 1) / sync_protocol::MERKLE_WINDOW; ++w) {
      if (auto e = refresh_window(v.id, ask.page, actor, w, span.first, fresh[actor]); !e) {
        return std::unexpected(e.error());
      }
    }
  }
  // One row covers the upload; v.change is now the number of the last frame stored, so a poll from
  // any earlier cursor finds the page.
  if (auto e = note_change(v.id, ask.page, v.change); !e) return std::unexpected(e.error());
  return refused;
}

// Finds a precomputed leaf by position, not by content: ask must be an element of the batch's own
// page list, and f an element of ask.upload. An ask from elsewhere yields nothing and the caller
// computes the leaf.
auto SqlStore::known_leaf(const PageAsk& ask, const Envelope& f) const
    -> std::optional<sync_protocol::Digest> {
  if (!leaves_) return std::nullopt;
  // std::less orders pointers into unrelated arrays too, which the built-in comparison does not
  // promise.
  const std::less<const void*> before;
  const auto& pages = leaves_->batch->pages;
  if (before(&ask, pages.data()) || !before(&ask, pages.data() + pages.size())) {
    return std::nullopt;
  }
  const auto page = static_cast<std::size_t>(&ask - pages.data());
  const auto frame = static_cast<std::size_t>(&f - ask.upload.data());
  // The list may cover fewer frames than the upload; the rest are left to the caller.
  if (frame >= leaves_->leaves[page].size()) return std::nullopt;
  return leaves_->leaves[page][frame];
}

// Compares kind, nonce and ciphertext in full. A row that is not there counts as different.
auto SqlStore::holds_same(std::int64_t vault_id, const Envelope& f) -> StoreResult<bool> {
  auto st = conn().prepare_cached(
      "SELECT kind, nonce, ciphertext FROM page_frames WHERE vault_id = ?1 AND page = ?2 AND "
      "actor = ?3 AND seq = ?4");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, vault_id, bytes(f.page), actor_bits(f.actor),
                        static_cast<std::int64_t>(f.seq));
      !e) {
    return std::unexpected(e.error());
  }
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  bool same = false;
  if (*row) {
    const auto nonce = (*st)->column_blob(1).value_or(Bytes{});
    same = (*st)->column_int64(0) == static_cast<std::int64_t>(f.kind) &&
           std::ranges::equal(nonce, f.nonce) &&
           (*st)->column_blob(2).value_or(Bytes{}) == f.ciphertext;
  }
  (void)(*st)->reset();
  return same;
}

// The range leaves out lo and includes hi, so a window's leaves are asked for with lo = window *
// W. Pruned seqs have no row, so the list can be shorter than the range.
auto SqlStore::leaves_of(std::int64_t vault_id, const Id16& page, std::uint64_t actor,
                         std::uint64_t lo, std::uint64_t hi)
    -> StoreResult<std::vector<sync_protocol::Digest>> {
  auto st = conn().prepare_cached(
      "SELECT leaf FROM page_frames WHERE vault_id = ?1 AND page = ?2 AND actor = ?3 AND seq > "
      "?4 AND seq <= ?5 ORDER BY seq");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, vault_id, bytes(page), actor_bits(actor),
                        static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi));
      !e) {
    return std::unexpected(e.error());
  }
  return digests_of(**st);
}

auto SqlStore::digests_of(Statement& st) -> StoreResult<std::vector<sync_protocol::Digest>> {
  std::vector<sync_protocol::Digest> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) break;
    out.push_back(digest_of_column(st, 0));
  }
  (void)st.reset();
  return out;
}

// A missing or short blob leaves the remaining bytes of the digest at zero, and a longer one is
// cut to size.
auto SqlStore::digest_of_column(const Statement& st, int column) -> sync_protocol::Digest {
  const auto b = st.column_blob(column).value_or(Bytes{});
  sync_protocol::Digest d{};
  std::copy_n(b.begin(), std::min(b.size(), d.size()), d.begin());
  return d;
}

// Rebuilds one window's digest from the leaves stored earlier plus the part of the upload that
// falls into it. fresh[0] must be the leaf of seq first, even when the upload began in an earlier
// window.
auto SqlStore::refresh_window(std::int64_t vault_id, const Id16& page, std::uint64_t actor,
                              std::uint64_t window, std::uint64_t first,
                              std::span<const sync_protocol::Digest> fresh) -> StoreResult<void> {
  constexpr std::uint64_t W = sync_protocol::MERKLE_WINDOW;
  const std::uint64_t lo = window * W;
  const FoldKey key{vault_id, page, actor};
  // The window's leaves stored before the upload (seqs lo + 1 to first - 1,
  // fewer where a prune took some): the kept ones where the writer kept
  // them whole, else read.
  std::vector<sync_protocol::Digest> leaves;
  // Nothing was stored before when the upload starts at or below the window's first seq. With
  // first = 3 in window 0, the leaves of seqs 1 and 2 are needed.
  if (first > lo + 1) {
    const auto it = folding() ? folds_.find(key) : folds_.end();
    // The kept leaves serve only if they belong to this window and their number matches exactly;
    // otherwise the table is read.
    if (it != folds_.end() && it->second.open_window == static_cast<std::int64_t>(window) &&
        it->second.open.size() == first - 1 - lo) {
      leaves = it->second.open;
    } else {
      auto read = leaves_of(vault_id, page, actor, lo, first - 1);
      if (!read) return std::unexpected(read.error());
      leaves = std::move(*read);
    }
  }
  // Stops at the window's end or the upload's. With first = 3 and four fresh leaves in window 0,
  // it adds fresh[0] to fresh[3] for seqs 3 to 6, if the window is that long.
  for (std::uint64_t seq = std::max(first, lo + 1); seq <= lo + W && seq - first < fresh.size();
       ++seq) {
    leaves.push_back(fresh[seq - first]);
  }
  const auto digest = sync_protocol::merkle::window_digest(leaves);
  if (auto e = send("INSERT INTO page_windows (vault_id, page, actor, window_no, digest) VALUES "
                    "(?1, ?2, ?3, ?4, ?5) ON CONFLICT (vault_id, page, actor, window_no) DO "
                    "UPDATE SET digest = excluded.digest",
                    vault_id, bytes(page), actor_bits(actor), static_cast<std::int64_t>(window),
                    std::span<const std::uint8_t>(digest));
      !e) {
    return e;
  }
  refold(vault_id, page, actor, window, digest);
  // Looked up again because refold may just have erased the entry.
  if (auto it = folding() ? folds_.find(key) : folds_.end(); it != folds_.end()) {
    Fold& f = it->second;
    folds_held_ -= f.open.size();
    // A full window takes no further leaves, so only an open one is worth keeping, and only within
    // the digest limit. The count is lowered above and raised below so that it follows whatever is
    // kept.
    if (leaves.size() < W && folds_held_ + leaves.size() <= kFoldDigests) {
      f.open_window = static_cast<std::int64_t>(window);
      f.open = std::move(leaves);
    } else {
      f.open_window.reset();
      f.open.clear();
    }
    folds_held_ += f.open.size();
  }
  return {};
}

// A page has one row, which moves to its newest change number. A poll therefore lists a page once,
// however often it changed.
auto SqlStore::note_change(std::int64_t vault_id, const Id16& page, std::int64_t change)
    -> StoreResult<void> {
  return send(
      "INSERT INTO page_changes (vault_id, page, change_no) VALUES (?1, ?2, ?3) ON CONFLICT "
      "(vault_id, page) DO UPDATE SET change_no = excluded.change_no",
      vault_id, bytes(page), change);
}

// Replaces the device's whole report for the page, so an actor missing from the new report does
// not keep its old seq.
auto SqlStore::keep_report(std::int64_t vault_id, const Id16& page, std::uint64_t device,
                           const VersionVector& report) -> StoreResult<void> {
  if (auto e = run("DELETE FROM page_reports WHERE vault_id = ?1 AND page = ?2 AND device = ?3",
                   vault_id, bytes(page), actor_bits(device));
      !e) {
    return e;
  }
  for (const auto& [actor, seq] : report.counts) {
    // A zero would say the same as no row: either way the actor stays out of the advisory.
    if (seq == 0) continue;
    if (auto e = run("INSERT INTO page_reports (vault_id, page, device, actor, seq) VALUES (?1, "
                     "?2, ?3, ?4, ?5)",
                     vault_id, bytes(page), actor_bits(device), actor_bits(actor),
                     static_cast<std::int64_t>(seq));
        !e) {
      return e;
    }
  }
  return {};
}

// Reads page_heads and not the frames, because pruning deletes frames while the heads must go on
// counting them.
auto SqlStore::server_vv(std::int64_t vault_id, const Id16& page) -> StoreResult<VersionVector> {
  auto st =
      conn().prepare_cached("SELECT actor, seq FROM page_heads WHERE vault_id = ?1 AND page = ?2");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, vault_id, bytes(page)); !e) return std::unexpected(e.error());
  return vector_of(**st);
}

// A page that changed but has no heads, such as a purged one, does not appear in the map;
// poll_tail takes its absence as an empty vector.
auto SqlStore::changed_vvs(std::int64_t vault_id, std::uint64_t after)
    -> StoreResult<std::map<Id16, VersionVector>> {
  auto st = conn().prepare_cached(
      "SELECT h.page, h.actor, h.seq FROM page_changes c JOIN page_heads h ON h.vault_id = "
      "c.vault_id AND h.page = c.page WHERE c.vault_id = ?1 AND c.change_no > ?2");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, vault_id, static_cast<std::int64_t>(after)); !e) {
    return std::unexpected(e.error());
  }
  std::map<Id16, VersionVector> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) break;
    out[column_id(**st, 0).value_or(Id16{})].counts[actor_of((*st)->column_int64(1))] =
        static_cast<std::uint64_t>((*st)->column_int64(2));
  }
  (void)(*st)->reset();
  return out;
}

// Expects the actor in column 0 and the seq in column 1. No rows give an empty vector, not a
// failure.
auto SqlStore::vector_of(Statement& st) -> StoreResult<VersionVector> {
  VersionVector out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) break;
    out.counts[actor_of(st.column_int64(0))] = static_cast<std::uint64_t>(st.column_int64(1));
  }
  return out;
}

// Both ends are included. The order by window_no is part of the result, since callers match
// digests to windows by position.
auto SqlStore::windows_of(std::int64_t vault_id, const Id16& page, std::uint64_t actor,
                          std::uint64_t first, std::uint64_t last)
    -> StoreResult<std::vector<sync_protocol::Digest>> {
  auto st = conn().prepare_cached(
      "SELECT digest FROM page_windows WHERE vault_id = ?1 AND page = ?2 AND actor = ?3 AND "
      "window_no >= ?4 AND window_no <= ?5 ORDER BY window_no");
  if (!st) return std::unexpected(failure(st.error()));
  // actor_root passes UINT64_MAX for no upper end; cast directly it would become -1 and match no
  // window.
  const auto clamp = [](std::uint64_t w) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(w, INT64_MAX));
  };
  if (auto e = bind_all(**st, vault_id, bytes(page), actor_bits(actor), clamp(first), clamp(last));
      !e) {
    return std::unexpected(e.error());
  }
  return digests_of(**st);
}

// Gives the root over the actor's window digests. With folding on, the first call reads the
// windows into a fold and later calls reuse it, which holds only as long as refold and forget_fold
// follow the table.
auto SqlStore::actor_root(std::int64_t vault_id, const Id16& page, std::uint64_t actor)
    -> StoreResult<sync_protocol::Digest> {
  if (!folding()) {
    auto windows = windows_of(vault_id, page, actor, 0, UINT64_MAX);
    if (!windows) return std::unexpected(windows.error());
    return sync_protocol::merkle::root_of_windows(std::move(*windows));
  }
  const FoldKey key{vault_id, page, actor};
  auto it = folds_.find(key);
  if (it == folds_.end()) {
    auto st = conn().prepare_cached(
        "SELECT window_no, digest FROM page_windows WHERE vault_id = ?1 AND page = ?2 AND "
        "actor = ?3 ORDER BY window_no");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, vault_id, bytes(page), actor_bits(actor)); !e) {
      return std::unexpected(e.error());
    }
    // The two lists run in parallel: numbers[i] is the window whose digest sits at position i of
    // the fold. Positions and window numbers differ once a prune has removed the lowest windows.
    std::vector<std::int64_t> numbers;
    std::vector<sync_protocol::Digest> windows;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      numbers.push_back((*st)->column_int64(0));
      windows.push_back(digest_of_column(**st, 1));
    }
    (void)(*st)->reset();
    // Over either limit the whole cache is emptied, not a single entry. The new fold is added even
    // if it alone exceeds the limit.
    if (folds_.size() >= kFolds || folds_held_ + windows.size() * 2 > kFoldDigests) {
      forget_folds();
    }
    it = folds_
             .emplace(key, Fold{std::move(numbers),
                                sync_protocol::merkle::WindowFold(std::move(windows))})
             .first;
    folds_held_ += it->second.fold.held();
  }
  return it->second.fold.root();
}

// Carries a digest just written to page_windows into the kept fold. Without an entry there is
// nothing to do, as actor_root will read the table.
auto SqlStore::refold(std::int64_t vault_id, const Id16& page, std::uint64_t actor,
                      std::uint64_t window, const sync_protocol::Digest& digest) -> void {
  if (!folding()) return;
  auto it = folds_.find(FoldKey{vault_id, page, actor});
  if (it == folds_.end()) return;
  Fold& f = it->second;
  const auto w = static_cast<std::int64_t>(window);
  folds_held_ -= f.fold.held();
  // With numbers {2, 3}, window 4 is appended and window 3 is replaced at position 1. Window 6
  // would leave a hole and window 1 lies below the list, so either one drops the entry for a later
  // rebuild.
  if (f.numbers.empty() || w == f.numbers.back() + 1) {
    f.numbers.push_back(w);
    f.fold.put(f.fold.size(), digest);
  } else if (auto at = std::ranges::lower_bound(f.numbers, w); at != f.numbers.end() && *at == w) {
    f.fold.put(static_cast<std::size_t>(at - f.numbers.begin()), digest);
  } else {
    folds_held_ -= f.open.size();
    folds_.erase(it);
    return;
  }
  folds_held_ += f.fold.held();
}

// Takes both the fold and the open leaves off the count, since both were added to it.
auto SqlStore::forget_fold(std::int64_t vault_id, const Id16& page, std::uint64_t actor) -> void {
  if (auto it = folds_.find(FoldKey{vault_id, page, actor}); it != folds_.end()) {
    folds_held_ -= it->second.fold.held() + it->second.open.size();
    folds_.erase(it);
  }
}

auto SqlStore::forget_folds() -> void {
  folds_.clear();
  folds_held_ = 0;
}

auto SqlStore::device_count(std::int64_t account_id) -> StoreResult<std::int64_t> {
  return count("SELECT COUNT(*) FROM devices WHERE account_id = ?1", account_id);
}

// For callers that hold neither heads nor floor; both are then read from the tables.
auto SqlStore::page_state(std::int64_t vault_id, std::int64_t account_id, std::int64_t devices,
                          PageOutcome& po) -> StoreResult<void> {
  PageHeld none;
  return page_state(vault_id, account_id, devices, po, none);
}

// Fills the vector, the per-actor summary and the advisory. Values in held are used as they are,
// so they must already reflect this batch's writes.
auto SqlStore::page_state(std::int64_t vault_id, std::int64_t account_id, std::int64_t devices,
                          PageOutcome& po, PageHeld& held) -> StoreResult<void> {
  if (held.vv) {
    po.server_vv = *held.vv;
  } else {
    auto vv = server_vv(vault_id, po.page);
    if (!vv) return std::unexpected(vv.error());
    po.server_vv = std::move(*vv);
  }
  po.summary.clear();
  // An actor's leaves begin above its prune floor.
  if (auto e = hold_floor(vault_id, po.page, held); !e) return e;
  const VersionVector* floor = &*held.floor;
  for (const auto& [actor, end] : po.server_vv.counts) {
    auto root = actor_root(vault_id, po.page, actor);
    if (!root) return std::unexpected(root.error());
    po.summary.push_back({actor, floor->counter(actor), end, *root});
  }
  po.advisory = VersionVector{};
  // Without devices no report can join, so the advisory stays empty.
  if (devices == 0) return {};
  // The join drops reports of devices the account no longer has, so they cannot hold the minimum
  // down.
  auto adv = conn().prepare_cached(
      "SELECT r.actor, MIN(r.seq), COUNT(*) FROM page_reports r JOIN devices d ON d.account_id "
      "= ?3 AND d.actor = r.device WHERE r.vault_id = ?1 AND r.page = ?2 GROUP BY r.actor");
  if (!adv) return std::unexpected(failure(adv.error()));
  if (auto e = bind_all(**adv, vault_id, bytes(po.page), account_id); !e) {
    return std::unexpected(e.error());
  }
  for (;;) {
    auto row = (*adv)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) break;
    // A device that never reported the actor counts 0, and a zero is
    // left out.
    if ((*adv)->column_int64(2) != devices) continue;
    // With three devices, reports of 5 and 8 for an actor give no entry; once the third reports 6,
    // the advisory is 5, the seq that all of them have.
    po.advisory.counts[actor_of((*adv)->column_int64(0))] =
        static_cast<std::uint64_t>((*adv)->column_int64(1));
  }
  return {};
}

// Answers with window digests for the span asked of each actor. It needs po as page_state filled
// it, since the bases come from the summary and the extents from the vector.
auto SqlStore::descend(std::int64_t vault_id, const PageOutcome& po, const DescentAsk& ask)
    -> StoreResult<DescentAnswer> {
  constexpr std::uint64_t W = sync_protocol::MERKLE_WINDOW;
  DescentAnswer out;
  for (const auto& [actor, want] : ask.want.counts) {
    std::uint64_t relay_base = 0;
    for (const auto& r : po.summary) {
      if (r.actor == actor) relay_base = r.base;
    }
    const std::uint64_t extent = po.server_vv.counter(actor);
    const DescentSpan span = descent_span(relay_base, extent, want, ask.from.counter(actor));
    // Set even when the span turns out empty, so the asker can tell an empty answer from an actor
    // that was not considered.
    out.bases.counts[actor] = span.base;
    auto& list = out.leaves[actor];
    if (span.end <= span.base) continue;
    const std::uint64_t first = span.base / W;
    const std::uint64_t last = (span.end - 1) / W;
    // The stored digest of a window covers all its leaves, so a span ending inside a window that
    // goes on needs a digest of its own. At the extent itself the stored one already fits.
    const bool short_block = span.end != extent && span.end % W != 0;
    if (!short_block || last > first) {
      // With an end of 2W + 3 and an extent of 2W + 10, the stored windows up to 1 are read, and
      // window 2 is digested below from its first three leaves. The subtraction cannot wrap, as
      // last is above first here.
      const std::uint64_t upto = short_block ? last - 1 : last;
      auto windows = windows_of(vault_id, po.page, actor, first, upto);
      if (!windows) return std::unexpected(windows.error());
      list = std::move(*windows);
      // Digests are matched by position, so a missing window would shift the later ones; the batch
      // fails instead.
      if (list.size() != upto - first + 1) {
        return std::unexpected(StoreFailure{fmt::format(
            "the window digests of actor {} of a page are missing below seq {}", actor, span.end)});
      }
    }
    if (short_block) {
      auto leaves = leaves_of(vault_id, po.page, actor, last * W, span.end);
      if (!leaves) return std::unexpected(leaves.error());
      list.push_back(sync_protocol::merkle::window_digest(*leaves));
    }
  }
  return out;
}

// Walks the pages in id order across several requests. The change number captured at the start is
// carried unchanged through the later ones, so it marks the state from before the walk.
auto SqlStore::sweep(const VaultNumbers& v, const SyncBatch& b) -> StoreResult<SyncResult> {
  const bool start = b.mode == SyncMode::SweepStart;
  SyncResult out;
  out.capture = start ? static_cast<std::uint64_t>(v.change) : b.capture;
  auto devices = device_count(b.access.account_id);
  if (!devices) return std::unexpected(devices.error());
  // The changed pages are listed a run at a time, one more than an answer
  // holds: a run whose pages all hold frames tells whether another follows.
  constexpr std::size_t kRun = kSweepLimit + 1;
  bool first = start;
  // The start includes the registry page itself, while a continuation begins strictly after the
  // last page walked.
  Id16 after = start ? kRegistryPage : b.walked;
  for (;;) {
    auto st = conn().prepare_cached(
        first ? "SELECT page FROM page_changes WHERE vault_id = ?1 AND page >= ?2 ORDER BY page "
                "LIMIT ?3"
              : "SELECT page FROM page_changes WHERE vault_id = ?1 AND page > ?2 ORDER BY page "
                "LIMIT ?3");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, v.id, bytes(after), static_cast<std::int64_t>(kRun)); !e) {
      return std::unexpected(e.error());
    }
    std::vector<Id16> run;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      run.push_back(column_id(**st, 0).value_or(Id16{}));
    }
    (void)(*st)->reset();
    if (run.empty()) break;
    auto states = swept_states(v.id, b.access.account_id, *devices, run);
    if (!states) return std::unexpected(states.error());
    for (SweptPage& p : *states) {
      // A purged page holds nothing to walk (a purge drops its slots too);
      // a page held only as its snapshot is walked.
      if (p.po.server_vv.empty() && !p.slotted) continue;
      // One more page with content exists beyond a full answer, so next names the last page
      // returned and the walk resumes after it. If none turns up, next is not set.
      if (out.pages.size() == kSweepLimit) {
        out.next = out.pages.back().page;
        return out;
      }
      out.pages.push_back(std::move(p.po));
    }
    // A short run is the end of the list. After a full run another is read, because skipped pages
    // may have left the answer unfilled.
    if (run.size() < kRun) break;
    first = false;
    after = run.back();
  }
  return out;
}

// Builds for a run of pages what page_state gives for one, with one statement per table instead of
// several per page. The pages must be in ascending order and not empty, because the first and last
// bound the range.
auto SqlStore::swept_states(std::int64_t vault_id, std::int64_t account_id, std::int64_t devices,
                            const std::vector<Id16>& pages) -> StoreResult<std::vector<SweptPage>> {
  std::vector<SweptPage> out(pages.size());
  std::map<Id16, std::size_t> at;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    out[i].po.page = pages[i];
    at.emplace(pages[i], i);
  }
  // Each row of a statement over the run, handed with its page's entry;
  // rows of pages in the range but not in the run are passed over.
  const auto each = [&](std::string_view text, bool with_account,
                        const auto& take) -> StoreResult<void> {
    auto st = conn().prepare_cached(text);
    if (!st) return std::unexpected(failure(st.error()));
    auto bound = with_account ? bind_all(**st, vault_id, bytes(pages.front()), bytes(pages.back()),
                                         account_id)
                              : bind_all(**st, vault_id, bytes(pages.front()), bytes(pages.back()));
    if (!bound) return bound;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      // Changes of other pages cannot slip in here: a page inside the range that is not in the run
      // has no entry and its row is ignored.
      auto it = at.find(column_id(**st, 0).value_or(Id16{}));
      if (it != at.end()) take(it->second, **st);
    }
    (void)(*st)->reset();
    return {};
  };
  // The heads and the prune floors: per page, a counter an actor.
  for (const auto& [text, vector] :
       {std::pair{"SELECT page, actor, seq FROM page_heads WHERE vault_id = ?1 AND page >= ?2 AND "
                  "page <= ?3",
                  &PageOutcome::server_vv},
        std::pair{"SELECT page, actor, seq FROM page_floors WHERE vault_id = ?1 AND page >= ?2 AND "
                  "page <= ?3",
                  &PageOutcome::prune_floor}}) {
    if (auto e = each(text, false,
                      [&](std::size_t i, const Statement& st) {
                        (out[i].po.*vector).counts[actor_of(st.column_int64(1))] =
                            static_cast<std::uint64_t>(st.column_int64(2));
                      });
        !e) {
      return std::unexpected(e.error());
    }
  }
  // Each page's window digests per actor, in window order: its roots.
  std::vector<std::map<std::uint64_t, std::vector<sync_protocol::Digest>>> windows(pages.size());
  if (auto e = each("SELECT page, actor, digest FROM page_windows WHERE vault_id = ?1 AND page >= "
                    "?2 AND page <= ?3 ORDER BY page, actor, window_no",
                    false,
                    [&](std::size_t i, const Statement& st) {
                      windows[i][actor_of(st.column_int64(1))].push_back(digest_of_column(st, 2));
                    });
      !e) {
    return std::unexpected(e.error());
  }
  if (devices != 0) {
    if (auto e = each(
            "SELECT r.page, r.actor, MIN(r.seq), COUNT(*) FROM page_reports r JOIN devices d ON "
            "d.account_id = ?4 AND d.actor = r.device WHERE r.vault_id = ?1 AND r.page >= ?2 AND "
            "r.page <= ?3 GROUP BY r.page, r.actor",
            true,
            [&](std::size_t i, const Statement& st) {
              // A device that never reported the actor counts 0, and a
              // zero is left out.
              if (st.column_int64(3) != devices) return;
              out[i].po.advisory.counts[actor_of(st.column_int64(1))] =
                  static_cast<std::uint64_t>(st.column_int64(2));
            });
        !e) {
      return std::unexpected(e.error());
    }
  }
  if (auto e = each("SELECT page, kind FROM page_slots WHERE vault_id = ?1 AND page >= ?2 AND "
                    "page <= ?3",
                    false,
                    [&](std::size_t i, const Statement& st) {
                      // Any slot keeps the page in the sweep, but only a snapshot sets
                      // has_snapshot.
                      out[i].slotted = true;
                      if (st.column_int64(1) == static_cast<std::int64_t>(SlotKind::Snapshot)) {
                        out[i].po.has_snapshot = true;
                      }
                    });
      !e) {
    return std::unexpected(e.error());
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    PageOutcome& po = out[i].po;
    // An actor's leaves begin above its prune floor.
    for (const auto& [actor, end] : po.server_vv.counts) {
      // Needs the heads, floors and windows from the passes above. An actor without windows gets
      // the root of an empty list, since the lookup creates one.
      po.summary.push_back({actor, po.prune_floor.counter(actor), end,
                            sync_protocol::merkle::root_of_windows(std::move(windows[i][actor]))});
    }
  }
  return out;
}

// Adds the frames above base, actor by actor, until take refuses one. The budget may already be
// partly spent by earlier pages.
auto SqlStore::serve(std::int64_t vault_id, const Id16& vault, PageOutcome& po,
                     const VersionVector& base, const std::optional<Coordinate>& from,
                     std::optional<std::uint64_t> after, Spend& s, PageSpend& p)
    -> StoreResult<void> {
  auto st = conn().prepare_cached(frame_statements::kServeActorFrames);
  if (!st) return std::unexpected(failure(st.error()));
  bool more = false;
  for (const auto& [actor, head] : po.server_vv.counts) {
    // Resuming relies on the actors being walked in ascending order: those below the cursor's
    // actor were finished earlier.
    if (from && actor < from->actor) continue;
    std::uint64_t start = base.counter(actor);
    // The higher of the two wins: with a base of 3 and a cursor at 5, frames from 6 on are sent,
    // and with a base of 7, frames from 8 on.
    if (from && actor == from->actor) start = std::max(start, from->seq);
    if (start >= head) continue;
    // Asks for one row more than the page may still take, so that a refusal by take, and not the
    // end of the rows, shows that more frames exist.
    if (auto e = bind_all(
            **st, vault_id, bytes(po.page), actor_bits(actor), static_cast<std::int64_t>(start),
            static_cast<std::int64_t>(after.value_or(0)), s.budget.page_frames - p.frames + 1);
        !e) {
      return std::unexpected(e.error());
    }
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      Envelope e = frame_of(**st, vault, po.page);
      if (!take(s, p, e)) {
        more = true;
        break;
      }
      po.download.push_back(std::move(e));
    }
    (void)(*st)->reset();
    if (more) break;
  }
  if (!more) return {};
  // With frames sent, the cursor names the last one. With none there is no position to give, so
  // the page is marked truncated.
  if (po.download.empty()) {
    po.truncated = true;
  } else {
    po.cursor = Coordinate{po.download.back().actor, po.download.back().seq};
  }
  return {};
}

// Completes a poll with what the device did not ask about: new registry frames and the list of
// other changed pages.
auto SqlStore::poll_tail(const VaultNumbers& v, const SyncBatch& b, const std::vector<Id16>& asked,
                         Spend& s, SyncResult& out) -> StoreResult<void> {
  auto newest = count(frame_statements::kNewestRegistryChange, v.id, bytes(kRegistryPage));
  if (!newest) return std::unexpected(newest.error());
  if (*newest > 0) out.registry_seq = static_cast<std::uint64_t>(*newest);
  // A registry page that was asked for has already been answered in the page loop.
  if (std::ranges::find(asked, kRegistryPage) == asked.end() &&
      *newest > static_cast<std::int64_t>(b.after)) {
    PageOutcome po;
    po.page = kRegistryPage;
    auto devices = device_count(b.access.account_id);
    if (!devices) return std::unexpected(devices.error());
    if (auto e = page_state(v.id, b.access.account_id, *devices, po); !e) return e;
    // Not the first page, so it has no guaranteed frame and can come back truncated when the
    // budget is spent.
    PageSpend p{false, 0, 0};
    if (auto e = serve(v.id, b.access.vault, po, VersionVector{}, std::nullopt, b.after, s, p);
        !e) {
      return e;
    }
    // A device that did not get all of them has seen the registry only
    // as far as its cursor.
    if (po.cursor || po.truncated) out.registry_seq = b.after;
    out.pages.push_back(std::move(po));
  }
  // Allows for the rows skipped below, which are the asked pages and the registry page, plus one
  // to show a cut. With a kChangedLimit of 10 and 3 asked pages that is 15 rows, so running out of
  // rows means that nothing was left out.
  const std::size_t limit = kChangedLimit + asked.size() + 2;
  auto st = conn().prepare_cached(
      "SELECT page, change_no FROM page_changes WHERE vault_id = ?1 AND change_no > ?2 ORDER BY "
      "change_no LIMIT ?3");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, v.id, static_cast<std::int64_t>(b.after),
                        static_cast<std::int64_t>(limit));
      !e) {
    return e;
  }
  std::vector<std::pair<Id16, std::int64_t>> listed;
  bool cut = false;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) break;
    const Id16 page = column_id(**st, 0).value_or(Id16{});
    if (page == kRegistryPage || std::ranges::find(asked, page) != asked.end()) continue;
    if (listed.size() == kChangedLimit) {
      cut = true;
      break;
    }
    listed.emplace_back(page, (*st)->column_int64(1));
  }
  (void)(*st)->reset();
  // When the list holds every page changed after the cursor, their vectors
  // are read in one statement (one round trip to a database server, not
  // one a page); a list cut short reads its pages one by one.
  std::optional<std::map<Id16, VersionVector>> vvs;
  // changed_vvs has no upper end, so after a cut it would read pages that are not listed; for a
  // single page server_vv is enough.
  if (!cut && listed.size() > 1) {
    auto all = changed_vvs(v.id, b.after);
    if (!all) return std::unexpected(all.error());
    vvs = std::move(*all);
  }
  for (const auto& [page, change] : listed) {
    if (vvs) {
      auto it = vvs->find(page);
      out.changed.push_back(
          ChangedPage{page, it == vvs->end() ? VersionVector{} : std::move(it->second)});
      continue;
    }
    auto vv = server_vv(v.id, page);
    if (!vv) return std::unexpected(vv.error());
    out.changed.push_back(ChangedPage{page, std::move(*vv)});
  }
  // After a cut, through stops at the last listed page's change, so a poll from there picks up the
  // rest. This works because the rows come in change order.
  out.through = static_cast<std::uint64_t>(cut ? listed.back().second : v.change);
  return {};
}

}  // namespace nolvi::relay::sql

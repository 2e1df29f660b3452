// The store operations of the asset register and its lane of the batch exchange.

#include "relay/store/sql/operations.hpp"

namespace nolvi::relay::sql {

// Returns false, not an error, when the vault is unknown: count yields 0 for it. The caller's
// revision is not compared with the stored one here; asset_write does that for writes arriving in
// a batch.
auto SqlStore::put_asset_entry(const AssetEntryWrite& w) -> StoreResult<bool> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<bool> {
    auto vault_id = count(locked("SELECT id FROM vaults WHERE vault = ?1"), bytes(w.vault));
    if (!vault_id) return std::unexpected(vault_id.error());
    if (*vault_id == 0) return false;
    // The old entry has to be read before it is overwritten, because write_entry needs its sizes
    // for the byte count, its slots to carry forward and its seals to drop.
    auto old = read_entry(*vault_id, w.asset);
    if (!old) return std::unexpected(old.error());
    if (auto e = write_entry(*vault_id, w, *old); !e) return std::unexpected(e.error());
    return true;
  });
}

// An unknown vault and an unknown asset look the same to the caller: both give an empty optional.
auto SqlStore::asset_entry(const Id16& vault, const Id16& asset)
    -> StoreResult<std::optional<AssetEntry>> {
  auto lease = read();
  auto vault_id = count("SELECT id FROM vaults WHERE vault = ?1", bytes(vault));
  if (!vault_id) return std::unexpected(vault_id.error());
  return read_entry(*vault_id, asset);
}

// Turns a finished upload session into the entry's blob. The checks run from cheap to costly, and
// nothing is written to the register or the blob table until the session, entry, hash and quota
// have all been accepted. Expected refusals come back as values in the result; only store failures
// use the error side.
auto SqlStore::commit_asset_upload(const AssetCommit& c) -> StoreResult<AssetCommitResult> {
  auto held = write();
  using O = AssetCommitOutcome;
  return in_transaction([&]() -> StoreResult<AssetCommitResult> {
    AssetCommitResult out;
    auto verdict = guard(c.access);
    if (!verdict) return std::unexpected(verdict.error());
    if (verdict->kind != VaultVerdict::Kind::Pass) {
      out.kind = AssetCommitResult::Kind::Guard;
      out.verdict = *verdict;
      return out;
    }
    auto outcome = [&](O o) {
      out.outcome = o;
      return out;
    };
    auto session = upload_session(c.access.vault, kAssetPlane, c.asset, c.token, c.now);
    if (!session) return std::unexpected(session.error());
    if (!*session) return outcome(O::MissingParts);
    const UploadRow& u = **session;
    // A commit repeated after it succeeded gets the same answer again, with no second write and no
    // second charge to the vault.
    if (u.committed) return outcome(O::Committed);
    // An entry that moved on takes no bytes, whole or not.
    auto vault_id = count(locked("SELECT id FROM vaults WHERE vault = ?1"), bytes(c.access.vault));
    if (!vault_id) return std::unexpected(vault_id.error());
    auto entry = read_entry(*vault_id, c.asset);
    if (!entry) return std::unexpected(entry.error());
    // Three cases end here: the entry is gone, it carries another revision than the upload was
    // made for, or its current write expects no bytes. The session can never succeed after that,
    // so its row is deleted.
    if (!*entry || (*entry)->revision != u.revision || !(*entry)->bytes_follow) {
      if (auto e = run("DELETE FROM upload_sessions WHERE id = ?1", u.id); !e) {
        return std::unexpected(e.error());
      }
      return outcome(O::Superseded);
    }
    auto assembled = assemble(u);
    if (!assembled) return std::unexpected(assembled.error());
    if (assembled->kind == Assembled::Kind::Gap) return outcome(O::MissingParts);
    if (assembled->kind == Assembled::Kind::Mismatch) return outcome(O::HashMismatch);
    // Bytes landed for this revision already (its writer uploaded it
    // again): they stay, as devices may be reading them.
    if ((*entry)->blob) {
      if (auto e = settle_session(u.id, c.now); !e) return std::unexpected(e.error());
      return outcome(O::Committed);
    }
    auto room = room_left(c.access.account_id, c.default_allowance, c.now);
    if (!room) return std::unexpected(room.error());
    // Bytes already staged by this session are credited back, so the upload is not charged twice.
    // With 10 left, 100 staged and a total of 100, the test is 110 < 100 and the commit goes
    // ahead; with 10 left, 20 staged and a total of 100, it is refused.
    if (*room + u.staged < u.total_len) {
      out.kind = AssetCommitResult::Kind::Quota;
      return out;
    }
    if (auto e = write_chunks("asset_blobs", *vault_id, c.seal, assembled->whole); !e) {
      return std::unexpected(e.error());
    }
    if (auto e = run("UPDATE vaults SET bytes = bytes + ?2 WHERE id = ?1", *vault_id, u.total_len);
        !e) {
      return std::unexpected(e.error());
    }
    // Names the new blob and clears the kept slot in one update: once the current revision has its
    // own bytes, the earlier ones are no longer served.
    if (auto e = place_entry_bytes(*vault_id, c.asset, AssetBlobRef{c.seal, u.total_len, u.nonce},
                                   std::nullopt);
        !e) {
      return std::unexpected(e.error());
    }
    // `entry` still holds the state from before the update. Its blob is empty at this point, so
    // the only seal it can yield is the kept one. This must follow place_entry_bytes, since
    // drop_if_unnamed looks at the register and would otherwise find the seal still in use.
    for (const auto& seal : entry_seals(**entry)) {
      if (auto e = drop_if_unnamed(*vault_id, seal); !e) return std::unexpected(e.error());
    }
    if (auto e = settle_session(u.id, c.now); !e) return std::unexpected(e.error());
    return outcome(O::Committed);
  });
}

auto SqlStore::asset_part(const AssetPartRead& r) -> StoreResult<AssetPart> {
  auto lease = read();
  // The access check, the entry and the chunks are read in one transaction, so that they describe
  // the same state even though nothing is written.
  return in_transaction([&]() -> StoreResult<AssetPart> {
    AssetPart out;
    auto verdict = guard(r.access);
    if (!verdict) return std::unexpected(verdict.error());
    out.verdict = *verdict;
    if (verdict->kind != VaultVerdict::Kind::Pass) return out;
    auto vault_id = count("SELECT id FROM vaults WHERE vault = ?1", bytes(r.access.vault));
    if (!vault_id) return std::unexpected(vault_id.error());
    auto entry = read_entry(*vault_id, r.asset);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return out;
    const AssetEntry& e = **entry;
    std::optional<AssetBlobRef> named;
    // Revision and seal must both match, in either the current or the kept slot. A device partway
    // through the earlier bytes can therefore finish reading them after a newer revision is
    // written, until that revision's own bytes are committed.
    if (e.blob && e.revision == r.revision && e.blob->seal == r.seal) named = e.blob;
    if (e.kept && e.kept->revision == r.revision && e.kept->blob.seal == r.seal) {
      named = e.kept->blob;
    }
    if (!named) {
      // The requested bytes are no longer named by the entry; the reply carries the current blob,
      // if there is one, so the caller can see what to ask for instead.
      out.current = e.blob;
      return out;
    }
    out.named = true;
    out.total = named->total_len;
    // An offset at or past the end is not an error: the reply has `named` and `total` set and no
    // bytes.
    if (r.offset >= out.total) return out;
    // The last part is cut short: for a total of 100, an offset of 90 and a limit of 64, end is
    // 100 and 10 bytes are returned.
    const std::int64_t end = std::min(out.total, r.offset + r.limit);
    if (auto e = read_chunks("asset_blobs", *vault_id, r.seal, r.offset, end, out.bytes); !e) {
      return std::unexpected(e.error());
    }
    return out;
  });
}

// `at` is the position of the first entry column: 0 in read_entry, 1 in asset_lane, where the
// asset id comes first. The fixed steps from `at` must stay in line with the order of
// kEntryColumns; changing one without the other misreads every field after the change.
auto SqlStore::entry_row(const Statement& q, const Id16& asset, int at) -> AssetEntry {
  auto ref = [&](int c) -> std::optional<AssetBlobRef> {
    auto seal = q.column_blob(c);
    // A missing seal means the slot is empty, whatever the two columns beside it hold. The length
    // test also keeps the copy below within the 16 bytes of an Id16.
    if (!seal || seal->size() != 16) return std::nullopt;
    AssetBlobRef r;
    std::copy(seal->begin(), seal->end(), r.seal.begin());
    r.total_len = q.column_int64(c + 1);
    r.nonce = q.column_blob(c + 2).value_or(Bytes{});
    return r;
  };
  AssetEntry e;
  e.asset = asset;
  e.revision = {actor_of(q.column_int64(at)), actor_of(q.column_int64(at + 1))};
  e.nonce = q.column_blob(at + 2).value_or(Bytes{});
  e.ciphertext = q.column_blob(at + 3).value_or(Bytes{});
  e.bytes_follow = q.column_int64(at + 4) != 0;
  e.blob = ref(at + 5);
  // The kept slot's revision sits in the two columns before its seal, and is only read when the
  // seal is present.
  if (auto kept = ref(at + 10)) {
    e.kept = KeptSlot{{actor_of(q.column_int64(at + 8)), actor_of(q.column_int64(at + 9))}, *kept};
  }
  e.number = q.column_int64(at + 13);
  return e;
}

auto SqlStore::read_entry(std::int64_t vault_id, const Id16& asset)
    -> StoreResult<std::optional<AssetEntry>> {
  auto st = conn().prepare_cached(fmt::format(
      "SELECT {} FROM asset_register WHERE vault_id = ?1 AND asset = ?2", kEntryColumns));
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, vault_id, bytes(asset)); !e) return std::unexpected(e.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  std::optional<AssetEntry> out;
  if (*row) out = entry_row(**st, asset, 0);
  (void)(*st)->reset();
  return out;
}

// Writes both slots together, so an empty argument clears that slot rather than leaving it alone.
// Each call also moves the entry to the end of the vault's change order: if the highest seq is 7
// and the entry had 3, it now has 8, and a reader asking for changes after 7 sees it. Blob rows
// are not touched; callers drop seals that fall out of use.
auto SqlStore::place_entry_bytes(std::int64_t vault_id, const Id16& asset,
                                 const std::optional<AssetBlobRef>& blob,
                                 const std::optional<KeptSlot>& kept) -> StoreResult<void> {
  auto part = [](const std::optional<AssetBlobRef>& r) {
    return std::tuple{r ? std::optional(Bytes(r->seal.begin(), r->seal.end())) : std::nullopt,
                      r ? std::optional(r->total_len) : std::nullopt,
                      r ? std::optional(r->nonce) : std::nullopt};
  };
  const auto [b_seal, b_len, b_nonce] = part(blob);
  const auto [k_seal, k_len, k_nonce] = part(kept ? std::optional(kept->blob) : std::nullopt);
  std::optional<std::int64_t> k_counter, k_actor;
  if (kept) {
    k_counter = actor_bits(kept->revision.counter);
    k_actor = actor_bits(kept->revision.actor);
  }
  return run(
      "UPDATE asset_register SET blob_seal = ?3, blob_total_len = ?4, blob_nonce = ?5, "
      "kept_counter = ?6, kept_actor = ?7, kept_seal = ?8, kept_total_len = ?9, kept_nonce = "
      "?10, seq = (SELECT COALESCE(MAX(seq), 0) + 1 FROM asset_register WHERE vault_id = ?1) "
      "WHERE vault_id = ?1 AND asset = ?2",
      vault_id, bytes(asset), b_seal, b_len, b_nonce, k_counter, k_actor, k_seal, k_len, k_nonce);
}

auto SqlStore::write_entry(std::int64_t vault_id, const AssetEntryWrite& w,
                           const std::optional<AssetEntry>& old) -> StoreResult<void> {
  std::optional<AssetBlobRef> blob;
  std::optional<KeptSlot> kept;
  // The same revision written again leaves both slots as they are, so bytes already uploaded for
  // it survive.
  if (old && old->revision == w.revision) {
    blob = old->blob;
    kept = old->kept;
  } else if (old && w.bytes_follow) {
    // The last complete bytes stay readable while new ones are awaited. If revision 1 has blob A
    // and revision 2 arrives, kept becomes {1, A}; if revision 3 arrives before 2 was uploaded,
    // old->blob is empty and {1, A} is carried on. A new revision without bytes to follow leaves
    // both slots empty.
    kept = old->blob ? std::optional(KeptSlot{old->revision, *old->blob}) : old->kept;
  }
  // The seq of 0 is only a placeholder for a new row, and an existing row keeps its seq and slots
  // here. place_entry_bytes, called next, sets all of them and needs the row to exist.
  if (auto e = run("INSERT INTO asset_register (vault_id, asset, rev_counter, rev_actor, "
                   "nonce, ciphertext, bytes_follow, seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                   "0) ON CONFLICT (vault_id, asset) DO UPDATE SET rev_counter = "
                   "excluded.rev_counter, rev_actor = excluded.rev_actor, nonce = "
                   "excluded.nonce, ciphertext = excluded.ciphertext, bytes_follow = "
                   "excluded.bytes_follow",
                   vault_id, bytes(w.asset), actor_bits(w.revision.counter),
                   actor_bits(w.revision.actor), bytes(w.nonce), bytes(w.ciphertext),
                   std::int64_t{w.bytes_follow ? 1 : 0});
      !e) {
    return e;
  }
  if (auto e = place_entry_bytes(vault_id, w.asset, blob, kept); !e) return e;
  // Only the change in the entry's own size is charged, and it may be negative: going from 112
  // bytes to 52 gives -60. Blob bytes are counted separately, when a commit adds them or
  // drop_if_unnamed removes them.
  const std::int64_t grown =
      entry_size(w.nonce, w.ciphertext) - (old ? entry_size(old->nonce, old->ciphertext) : 0);
  if (grown != 0) {
    if (auto e = run("UPDATE vaults SET bytes = bytes + ?2 WHERE id = ?1", vault_id, grown); !e) {
      return e;
    }
  }
  if (old) {
    // Seals carried into the new row are still named there and survive this; those left out lose
    // their bytes. It has to run after the slots have been written.
    for (const auto& seal : entry_seals(*old)) {
      if (auto e = drop_if_unnamed(vault_id, seal); !e) return e;
    }
  }
  return {};
}

// The result is signed so that callers can subtract two sizes. It serves both the vault's byte
// count and the page budget in asset_lane, and leaves out blob bytes.
auto SqlStore::entry_size(const Bytes& nonce, const Bytes& ciphertext) -> std::int64_t {
  return static_cast<std::int64_t>(nonce.size() + ciphertext.size());
}

// Cuts the bytes into rows at multiples of kAssetChunk, with only the last one allowed to be
// shorter; read_chunks depends on that limit. Empty input writes no rows. The table name is put
// into the SQL text because it cannot be bound, so it must be a fixed name from the code and never
// request data.
auto SqlStore::write_chunks(std::string_view table, std::int64_t vault_id, const Id16& seal,
                            const Bytes& whole) -> StoreResult<void> {
  const std::string sql = fmt::format(
      "INSERT INTO {} (vault_id, seal, chunk_offset, bytes) VALUES (?1, ?2, ?3, ?4)", table);
  for (std::size_t at = 0; at < whole.size(); at += kAssetChunk) {
    const std::size_t len = std::min<std::size_t>(kAssetChunk, whole.size() - at);
    if (auto e = run(sql, vault_id, bytes(seal), static_cast<std::int64_t>(at),
                     std::span<const std::uint8_t>(whole.data() + at, len));
        !e) {
      return e;
    }
  }
  return {};
}

// Appends the bytes in [offset, end) to `out` without clearing it first.
auto SqlStore::read_chunks(std::string_view table, std::int64_t vault_id, const Id16& seal,
                           std::int64_t offset, std::int64_t end, Bytes& out) -> StoreResult<void> {
  if (offset >= end) return {};
  out.reserve(out.size() + static_cast<std::size_t>(end - offset));
  auto st = conn().prepare_cached(
      fmt::format("SELECT chunk_offset, bytes FROM {} WHERE vault_id = ?1 AND seal = ?2 AND "
                  "chunk_offset > ?3 AND chunk_offset < ?4 ORDER BY chunk_offset",
                  table));
  if (!st) return std::unexpected(failure(st.error()));
  // A chunk starting a full kAssetChunk or more before offset ends at or before it, so the lower
  // bound skips it. If chunks were 100 bytes, a read of 250 to 420 would select those at 200, 300
  // and 400.
  if (auto b = bind_all(**st, vault_id, bytes(seal),
                        offset - static_cast<std::int64_t>(kAssetChunk), end);
      !b) {
    return b;
  }
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) break;
    const std::int64_t at = (*st)->column_int64(0);
    const Bytes chunk = (*st)->column_blob(1).value_or(Bytes{});
    const std::int64_t from = std::max(at, offset);
    const std::int64_t to = std::min(at + static_cast<std::int64_t>(chunk.size()), end);
    // Clips each chunk to the range and turns positions in the whole into positions in the chunk.
    // In the same example the chunk at 200 gives its bytes 50 to 100, the one at 300 all of them,
    // and the one at 400 its first 20.
    if (from < to) out.insert(out.end(), chunk.begin() + (from - at), chunk.begin() + (to - at));
  }
  (void)(*st)->reset();
  return {};
}

auto SqlStore::entry_seals(const AssetEntry& e) -> std::vector<Id16> {
  std::vector<Id16> out;
  if (e.blob) out.push_back(e.blob->seal);
  if (e.kept) out.push_back(e.kept->blob.seal);
  return out;
}

// Both slots of every entry in the vault count as a use, so a seal shared by two entries stays
// until the last one lets go. Call it after the register row has been updated, or the row's old
// value will still hold the seal.
auto SqlStore::drop_if_unnamed(std::int64_t vault_id, const Id16& seal) -> StoreResult<void> {
  auto named = count(
      "SELECT COUNT(*) FROM asset_register WHERE vault_id = ?1 AND (blob_seal = ?2 OR "
      "kept_seal = ?2)",
      vault_id, bytes(seal));
  if (!named) return std::unexpected(named.error());
  if (*named > 0) return {};
  // The size must be measured before the delete, as it is what the vault's byte count is lowered
  // by. A seal with no chunks sums to 0 and changes nothing.
  auto size = count(
      "SELECT COALESCE(SUM(length(bytes)), 0) FROM asset_blobs WHERE vault_id = ?1 AND seal = ?2",
      vault_id, bytes(seal));
  if (!size) return std::unexpected(size.error());
  if (auto e =
          run("DELETE FROM asset_blobs WHERE vault_id = ?1 AND seal = ?2", vault_id, bytes(seal));
      !e) {
    return e;
  }
  return run("UPDATE vaults SET bytes = bytes - ?2 WHERE id = ?1", vault_id, *size);
}

// Asks for the remaining allowance once, on first need, and then answers from `room`. Writes made
// later in the batch are seen only because asset_write adjusts that figure itself.
auto SqlStore::room_of(const SyncBatch& b, Room& room) -> StoreResult<std::int64_t> {
  if (!room.left) {
    auto r = room_left(b.access.account_id, b.default_allowance, b.now);
    if (!r) return std::unexpected(r.error());
    room.left = *r;
  }
  return *room.left;
}

auto SqlStore::lanes(const SyncBatch& b, SyncResult& out) -> StoreResult<void> {
  if (!b.assets && !b.history) return {};
  auto v = vault_numbers(b.access.vault);
  if (!v) return std::unexpected(v.error());
  // One Room serves both lanes. Assets go first, so the history lane gets the figure as the asset
  // writes left it.
  Room room;
  if (b.assets) {
    auto a = asset_lane(v->id, b, *b.assets, room);
    if (!a) return std::unexpected(a.error());
    out.assets = std::move(*a);
  }
  if (b.history) {
    auto h = history_lane(v->id, b, *b.history, room);
    if (!h) return std::unexpected(h.error());
    out.history = std::move(*h);
  }
  return {};
}

// The counter decides and the actor breaks ties: (5, 2) is below (5, 9), which is below (6, 1).
// Two writers that reach the same counter are thus ordered alike everywhere, and equal revisions
// are not below each other.
auto SqlStore::revision_below(const AssetRevision& a, const AssetRevision& b) -> bool {
  return std::pair(a.counter, a.actor) < std::pair(b.counter, b.actor);
}

auto SqlStore::asset_write(std::int64_t vault_id, const SyncBatch& b, const AssetWrite& w,
                           Room& room) -> StoreResult<AssetWriteOutcome> {
  using O = AssetWriteOutcome;
  if (w.ciphertext.size() > kAssetEntryCap) return O::Refused;
  auto old = read_entry(vault_id, w.asset);
  if (!old) return std::unexpected(old.error());
  if (*old) {
    const AssetEntry& e = **old;
    if (revision_below(w.revision, e.revision)) return O::Stale;
    if (e.revision == w.revision) {
      // A resend of the same nonce and ciphertext is answered as stored without writing, so the
      // entry's seq does not move. Other content under a revision already taken is refused.
      return e.nonce == w.nonce && e.ciphertext == w.ciphertext ? O::Stored : O::Refused;
    }
  }
  const std::int64_t grown = entry_size(w.nonce, w.ciphertext) -
                             (*old ? entry_size((*old)->nonce, (*old)->ciphertext) : 0);
  auto left = room_of(b, room);
  if (!left) return std::unexpected(left.error());
  // A write that shrinks the entry or keeps its size passes even with no room left. With 50 left,
  // growth of 60 is refused, while a change of -60 is stored and raises the figure to 110.
  if (grown > 0 && grown > *left) return O::Refused;
  const AssetEntryWrite write{b.access.vault, w.asset,      w.revision,
                              w.nonce,        w.ciphertext, w.bytes_follow};
  if (auto e = write_entry(vault_id, write, *old); !e) return std::unexpected(e.error());
  *room.left -= grown;
  return O::Stored;
}

// Applies the writes first, so the records returned afterwards already include them. A refused or
// stale write is only noted in the answer and the rest go on; a store failure ends the lane.
auto SqlStore::asset_lane(std::int64_t vault_id, const SyncBatch& b, const AssetLaneAsk& a,
                          Room& room) -> StoreResult<AssetLaneAnswer> {
  AssetLaneAnswer out;
  for (const AssetWrite& w : a.writes) {
    auto o = asset_write(vault_id, b, w, room);
    if (!o) return std::unexpected(o.error());
    out.writes.emplace_back(w.asset, *o);
  }
  if (!a.after && !a.walk) return out;
  auto current =
      count("SELECT COALESCE(MAX(seq), 0) FROM asset_register WHERE vault_id = ?1", vault_id);
  if (!current) return std::unexpected(current.error());
  const auto limit = b.lanes.asset_records;
  // `after` follows changes in seq order and takes precedence over a walk, which goes through the
  // entries by asset id. Both bounds exclude the given value, so a page never repeats the last
  // record of the one before.
  auto st = conn().prepare_cached(
      a.after ? fmt::format("SELECT asset, {} FROM asset_register WHERE vault_id = ?1 AND seq > "
                            "?2 ORDER BY seq LIMIT ?3",
                            kEntryColumns)
              : fmt::format("SELECT asset, {} FROM asset_register WHERE vault_id = ?1 AND asset "
                            "> ?2 ORDER BY asset LIMIT ?3",
                            kEntryColumns));
  if (!st) return std::unexpected(failure(st.error()));
  StoreResult<void> bound;
  if (a.after) {
    // One row more than the limit is requested; if it turns up, there is a further page.
    bound = bind_all(**st, vault_id, number_bits(*a.after), limit + 1);
  } else {
    // Before every id: the empty blob sorts below any 16 bytes.
    const Bytes start = a.from ? Bytes(a.from->begin(), a.from->end()) : Bytes{};
    bound = bind_all(**st, vault_id, bytes(start), limit + 1);
  }
  if (!bound) return std::unexpected(bound.error());
  std::int64_t spent = 0;
  bool more = false;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) break;
    AssetEntry e = entry_row(**st, column_id(**st, 0).value_or(Id16{}), 1);
    const std::int64_t size = entry_size(e.nonce, e.ciphertext);
    // The first record is exempt from the byte budget, or an entry larger than the budget would
    // block the reader for good. With a budget of 100, sizes 60 and 50 give a page with the first
    // alone, as 110 is too much. The calls to back() below need a non-empty page, so the record
    // limit must be at least 1.
    if (std::cmp_equal(out.records.size(), limit) ||
        (!out.records.empty() && spent + size > b.lanes.asset_bytes)) {
      more = true;
      break;
    }
    spent += size;
    out.records.push_back(std::move(e));
  }
  (void)(*st)->reset();
  if (a.after) {
    // A cut page resumes after its last record's number. A complete one jumps to the highest seq,
    // even when no records were found.
    out.through = more ? static_cast<std::uint64_t>(out.records.back().number)
                       : static_cast<std::uint64_t>(*current);
  } else {
    // Entries can change behind a walk that is ordered by id. The highest seq is taken on the
    // first page and handed back unchanged when the caller passes it in again, so reading changes
    // after it once the walk is done picks up what moved meanwhile.
    out.capture = a.capture.value_or(static_cast<std::uint64_t>(*current));
    if (more) out.next = out.records.back().asset;
  }
  return out;
}

}  // namespace nolvi::relay::sql

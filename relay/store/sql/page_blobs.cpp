// The store operations of page blobs (snapshot and compaction slots) and page purges.

#include "relay/store/sql/operations.hpp"

namespace nolvi::relay::sql {

// Stores, reads and drops the blobs that stand in for a page's frames, at most one per page and
// slot kind. The entry points take the read or write lease, open a transaction and, except for
// force_slot, pass guard before they look up the vault's numbers. New blobs go through place_slot,
// which a batch also reaches directly or by commit_slot; a compaction placed there raises the
// prune floor and deletes the frames below it. Byte counts in vaults are adjusted as rows come and
// go, while the change number is raised in memory and has to be written back by the caller.
auto SqlStore::purge_page(const VaultAccess& a, const Id16& page, std::int64_t now)
    -> StoreResult<PurgeResult> {
  auto held = write();
  (void)now;
  return in_transaction([&]() -> StoreResult<PurgeResult> {
    auto verdict = guard(a);
    if (!verdict) return std::unexpected(verdict.error());
    if (verdict->kind != VaultVerdict::Kind::Pass) {
      return PurgeResult{PurgeResult::Kind::Guard, *verdict};
    }
    auto v = vault_numbers(a.vault);
    if (!v) return std::unexpected(v.error());
    // The sum has to be taken before the DELETEs below, because the vault's byte count is lowered
    // by it at the end. It measures nonce plus ciphertext, the same size take_uploads charges for
    // a frame, and COALESCE turns a page without frames into 0.
    auto held = count(
        "SELECT COALESCE(SUM(length(nonce) + length(ciphertext)), 0) FROM page_frames WHERE "
        "vault_id = ?1 AND page = ?2",
        v->id, bytes(page));
    if (!held) return std::unexpected(held.error());
    for (SlotKind kind : {SlotKind::Snapshot, SlotKind::Compaction}) {
      auto slot = slot_of(v->id, page, kind);
      if (!slot) return std::unexpected(slot.error());
      if (!*slot) continue;
      // drop_slot lowers vaults.bytes itself, so slot bytes stay out of the frame sum; counted
      // there too, they would come off twice.
      if (auto e = drop_slot(v->id, page, **slot); !e) return std::unexpected(e.error());
    }
    for (const char* table :
         {"page_frames", "page_heads", "page_windows", "page_reports", "page_floors"}) {
      if (auto e = run(fmt::format("DELETE FROM {} WHERE vault_id = ?1 AND page = ?2", table),
                       v->id, bytes(page));
          !e) {
        return std::unexpected(e.error());
      }
    }
    // A purge takes a change number of its own: with change_seq at 41 it becomes change 42. The
    // page stays listed in page_changes but has no heads, so poll_tail reports it with an empty
    // version vector.
    const std::int64_t change = v->change + 1;
    if (auto e = note_change(v->id, page, change); !e) return std::unexpected(e.error());
    if (auto e = run("UPDATE vaults SET change_seq = ?2, bytes = bytes - ?3 WHERE id = ?1", v->id,
                     change, *held);
        !e) {
      return std::unexpected(e.error());
    }
    return PurgeResult{};
  });
}

// The outcomes line up with the entries. A Refused or Superseded entry does not stop the ones
// after it; a store failure ends the call. The numbers and the room are shared, so an entry sees
// the allowance that earlier entries left.
auto SqlStore::put_slots(const SlotWrite& w) -> StoreResult<SlotWriteResult> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<SlotWriteResult> {
    SlotWriteResult out;
    auto verdict = guard(w.access);
    if (!verdict) return std::unexpected(verdict.error());
    if (verdict->kind != VaultVerdict::Kind::Pass) {
      out.kind = SlotWriteResult::Kind::Guard;
      out.verdict = *verdict;
      return out;
    }
    auto v = vault_numbers(w.access.vault);
    if (!v) return std::unexpected(v.error());
    const std::int64_t started = v->change;
    auto room = room_left(w.access.account_id, w.default_allowance, w.now);
    if (!room) return std::unexpected(room.error());
    for (const SlotEntry& e : w.entries) {
      auto placed = place_slot(*v, e.page, e.kind, e.blob, true, *room);
      if (!placed) return std::unexpected(placed.error());
      out.outcomes.push_back(*placed);
    }
    // place_slot raises the change number in memory alone. Replacing the snapshot of a page that
    // is already listed does not raise it, and then there is nothing to save.
    if (v->change != started) {
      if (auto e = save_change(*v); !e) return std::unexpected(e.error());
    }
    return out;
  });
}

// Answers the names in order, one read per name, and compares seals so that a caller gets the
// bytes of the blob it named or learns which slot is there now.
auto SqlStore::read_slots(const VaultAccess& a, const std::vector<SlotName>& names)
    -> StoreResult<SlotReads> {
  auto lease = read();
  return in_transaction([&]() -> StoreResult<SlotReads> {
    using T = SlotRead::Tag;
    SlotReads out;
    auto verdict = guard(a);
    if (!verdict) return std::unexpected(verdict.error());
    out.verdict = *verdict;
    if (verdict->kind != VaultVerdict::Kind::Pass) return out;
    auto v = vault_numbers(a.vault);
    if (!v) return std::unexpected(v.error());
    std::int64_t spent = 0;
    bool deferring = false;
    for (const SlotName& n : names) {
      SlotRead r;
      r.page = n.page;
      r.kind = n.kind;
      // Once one blob has overrun the budget, the names after it are answered without a query,
      // with page and kind alone, so the reads still line up with the names.
      if (deferring) {
        out.reads.push_back(std::move(r));
        continue;
      }
      auto slot = slot_of(v->id, n.page, n.kind);
      if (!slot) return std::unexpected(slot.error());
      r.ref = *slot;
      if (!*slot || (*slot)->seal != n.seal) {
        // Either the slot is empty or it holds another blob; the ref set above tells which.
        r.tag = T::Other;
      } else if ((*slot)->total_len > kBlobReadInline) {
        // Above the inline cap the ref goes out without bytes; slot_part can hand out such a blob
        // in ranges.
        r.tag = T::Large;
      } else if (!out.reads.empty() && spent + (*slot)->total_len > kBlobReadBudget) {
        // The first name is exempt from the budget test, so it cannot be deferred. With a budget
        // of 100 and 70 spent, a blob of 40 is deferred, and so is a blob of 10 after it, although
        // that one would fit.
        deferring = true;
        r.ref.reset();
      } else {
        r.tag = T::Blob;
        spent += (*slot)->total_len;
        if (auto e =
                read_chunks("page_blob_chunks", v->id, n.seal, 0, (*slot)->total_len, r.ciphertext);
            !e) {
          return std::unexpected(e.error());
        }
      }
      out.reads.push_back(std::move(r));
    }
    return out;
  });
}

// The seal pins one exact blob. If the slot is replaced between two parts, named stays false and
// current carries the slot as it is now, so a reader cannot join parts of two different blobs.
auto SqlStore::slot_part(const VaultAccess& a, const SlotName& name, std::int64_t offset,
                         std::int64_t limit) -> StoreResult<SlotPart> {
  auto lease = read();
  return in_transaction([&]() -> StoreResult<SlotPart> {
    SlotPart out;
    auto verdict = guard(a);
    if (!verdict) return std::unexpected(verdict.error());
    out.verdict = *verdict;
    if (verdict->kind != VaultVerdict::Kind::Pass) return out;
    auto v = vault_numbers(a.vault);
    if (!v) return std::unexpected(v.error());
    auto slot = slot_of(v->id, name.page, name.kind);
    if (!slot) return std::unexpected(slot.error());
    if (!*slot || (*slot)->seal != name.seal) {
      out.current = *slot;
      return out;
    }
    out.named = true;
    out.total = (*slot)->total_len;
    // The end is clamped to the blob: with a total of 100, offset 90 and limit 20 read from 90 to
    // 100.
    if (auto e = read_chunks("page_blob_chunks", v->id, name.seal, offset,
                             std::min(out.total, offset + limit), out.bytes);
        !e) {
      return std::unexpected(e.error());
    }
    return out;
  });
}

// Sets a slot, or clears it when no blob is given, without guard and without the check of the cut
// against the heads. The other rules of place_slot still apply. It returns false when the vault
// has no row.
auto SqlStore::force_slot(const Id16& vault, const Id16& page, SlotKind kind,
                          const std::optional<SlotBlob>& blob, std::int64_t now)
    -> StoreResult<bool> {
  auto held = write();
  (void)now;
  return in_transaction([&]() -> StoreResult<bool> {
    // Counted first because vault_numbers reports a missing vault as a store failure, while here
    // it is an ordinary answer.
    auto known = count("SELECT COUNT(*) FROM vaults WHERE vault = ?1", bytes(vault));
    if (!known) return std::unexpected(known.error());
    if (*known == 0) return false;
    auto v = vault_numbers(vault);
    if (!v) return std::unexpected(v.error());
    if (!blob) {
      auto slot = slot_of(v->id, page, kind);
      if (!slot) return std::unexpected(slot.error());
      if (*slot) {
        if (auto e = drop_slot(v->id, page, **slot); !e) return std::unexpected(e.error());
      }
      return true;
    }
    // Large enough that the allowance does not decide, yet only half the range, so that place_slot
    // can add back the bytes of a larger old slot without overflow.
    std::int64_t room = INT64_MAX / 2;
    auto placed = place_slot(*v, page, kind, *blob, false, room);
    if (!placed) return std::unexpected(placed.error());
    if (auto e = save_change(*v); !e) return std::unexpected(e.error());
    return true;
  });
}

// An empty optional means the slot is empty, which callers must keep apart from a failed read. The
// cut is optional as well: place_slot does not let a stored blob without a cut supersede a new
// one.
auto SqlStore::slot_of(std::int64_t vault_id, const Id16& page, SlotKind kind)
    -> StoreResult<std::optional<SlotRef>> {
  auto st = conn().prepare_cached(
      "SELECT seal, nonce, cut, total_len FROM page_slots WHERE vault_id = ?1 AND page = ?2 AND "
      "kind = ?3");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, vault_id, bytes(page), static_cast<std::int64_t>(kind)); !e) {
    return std::unexpected(e.error());
  }
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  std::optional<SlotRef> out;
  if (*row) {
    SlotRef r;
    r.kind = kind;
    r.seal = column_id(**st, 0).value_or(Id16{});
    const auto nonce = (*st)->column_blob(1).value_or(Bytes{});
    // Copies the shorter of the two lengths, so a stored nonce of another size cannot overrun the
    // array.
    std::copy_n(nonce.begin(), std::min(nonce.size(), r.nonce.size()), r.nonce.begin());
    r.cut = decode_cut((*st)->column_blob(2));
    r.total_len = (*st)->column_int64(3);
    out = std::move(r);
  }
  (void)(*st)->reset();
  return out;
}

// The floor gives, per actor, the highest seq whose frames raise_floor has deleted. An actor
// without a row has had nothing pruned.
auto SqlStore::prune_floor(std::int64_t vault_id, const Id16& page) -> StoreResult<VersionVector> {
  auto st =
      conn().prepare_cached("SELECT actor, seq FROM page_floors WHERE vault_id = ?1 AND page = ?2");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, vault_id, bytes(page)); !e) return std::unexpected(e.error());
  return vector_of(**st);
}

// Fills the floor once and then leaves it alone, so a PageHeld must not outlive a write that can
// raise the floor; exchange starts a new one before it handles slots.
auto SqlStore::hold_floor(std::int64_t vault_id, const Id16& page, PageHeld& held)
    -> StoreResult<void> {
  if (held.floor) return {};
  auto floor = prune_floor(vault_id, page);
  if (!floor) return std::unexpected(floor.error());
  held.floor = std::move(*floor);
  return {};
}

// Needs the ref as slot_of read it, since the chunks are found by the old seal and the byte count
// is lowered by the old sizes. It does not raise the change number.
auto SqlStore::drop_slot(std::int64_t vault_id, const Id16& page, const SlotRef& old)
    -> StoreResult<void> {
  if (auto e = run("DELETE FROM page_blob_chunks WHERE vault_id = ?1 AND seal = ?2", vault_id,
                   bytes(old.seal));
      !e) {
    return e;
  }
  if (auto e = run("DELETE FROM page_slots WHERE vault_id = ?1 AND page = ?2 AND kind = ?3",
                   vault_id, bytes(page), static_cast<std::int64_t>(old.kind));
      !e) {
    return e;
  }
  return run("UPDATE vaults SET bytes = bytes - ?2 WHERE id = ?1", vault_id,
             old.total_len + static_cast<std::int64_t>(old.nonce.size()));
}

// The checks come before the first write, so Refused and Superseded leave the store and the room
// as they were. On Stored the vault's bytes are already updated, but v.change may have been raised
// in memory and the caller has to save it, by save_change or by the closing UPDATE in exchange.
auto SqlStore::place_slot(VaultNumbers& v, const Id16& page, SlotKind kind, const SlotBlob& blob,
                          bool check_vv, std::int64_t& room) -> StoreResult<SlotOutcome> {
  using O = SlotOutcome;
  if (static_cast<std::int64_t>(blob.ciphertext.size()) > kPageBlobCap || page == kRegistryPage) {
    return O::Refused;
  }
  const VersionVector cut = blob.cut.value_or(VersionVector{});
  if (kind == SlotKind::Compaction) {
    // The cut decides which frames are deleted below, so a compaction without one cannot be
    // placed.
    if (!blob.cut) return O::Refused;
    if (check_vv) {
      // A cut above the heads would raise the floor over frames that were not received, and
      // take_uploads would then pass them over as stragglers. With heads at A:8, a cut of A:9 is
      // refused.
      auto vv = server_vv(v.id, page);
      if (!vv) return std::unexpected(vv.error());
      if (!vv->covers(cut)) return O::Refused;
    }
  }
  auto old = slot_of(v.id, page, kind);
  if (!old) return std::unexpected(old.error());
  // A blob without a cut is compared as an empty one. A stored cut of A:9 beats a new A:7; an
  // equal cut replaces the old blob, and so does one that neither covers nor is covered, such as
  // A:7 B:2 against A:9.
  if (*old && (*old)->cut && (*old)->cut->covers(cut) && *(*old)->cut != cut) {
    return O::Superseded;
  }
  // The frames at or below the floor are gone: a compaction that does
  // not hold them all would lose them with the blob it replaces.
  if (kind == SlotKind::Compaction) {
    auto floor = prune_floor(v.id, page);
    if (!floor) return std::unexpected(floor.error());
    // With the floor at A:10 and a cut of A:8, frames 9 and 10 can no longer be read as frames, so
    // the blob is turned away. The old cut alone would not settle this, because force_slot can
    // clear the slot while the floor stays.
    if (!cut.covers(*floor)) return O::Superseded;
  }
  const auto size = static_cast<std::int64_t>(blob.ciphertext.size() + blob.nonce.size());
  const std::int64_t freed = *old ? (*old)->total_len + 24 : 0;
  // Only the net growth has to fit: a size of 1200 that frees 1000 needs 200, so a room of 300 is
  // enough and 100 remains.
  if (room < size - freed) return O::Refused;
  // The old slot must go before the new chunks are written. drop_slot deletes chunks by seal, so
  // in the other order it would remove the new ones too if both blobs shared a seal.
  if (*old) {
    if (auto e = drop_slot(v.id, page, **old); !e) return std::unexpected(e.error());
  }
  if (auto e = write_chunks("page_blob_chunks", v.id, blob.seal, blob.ciphertext); !e) {
    return std::unexpected(e.error());
  }
  std::optional<Bytes> cut_bytes;
  if (blob.cut) cut_bytes = encode_cut(*blob.cut);
  if (auto e = run("INSERT INTO page_slots (vault_id, page, kind, seal, nonce, cut, total_len) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   v.id, bytes(page), static_cast<std::int64_t>(kind), bytes(blob.seal),
                   std::span<const std::uint8_t>(blob.nonce), cut_bytes,
                   static_cast<std::int64_t>(blob.ciphertext.size()));
      !e) {
    return std::unexpected(e.error());
  }
  if (auto e = run("UPDATE vaults SET bytes = bytes + ?2 WHERE id = ?1", v.id, size); !e) {
    return std::unexpected(e.error());
  }
  room -= size - freed;
  if (kind == SlotKind::Compaction) {
    // The frames are deleted after the blob that holds them is in place, and a compaction is noted
    // as a change even if no frame was deleted.
    if (auto e = raise_floor(v.id, page, floor_of_cut(cut)); !e) {
      return std::unexpected(e.error());
    }
    ++v.change;
    if (auto e = note_change(v.id, page, v.change); !e) return std::unexpected(e.error());
  } else {
    // A page new to sync arrives as a snapshot before it has any frame;
    // without a change row no sweep or poll would list it, and no other
    // device would learn it exists.
    auto listed = count("SELECT COUNT(*) FROM page_changes WHERE vault_id = ?1 AND page = ?2", v.id,
                        bytes(page));
    if (!listed) return std::unexpected(listed.error());
    if (*listed == 0) {
      ++v.change;
      if (auto e = note_change(v.id, page, v.change); !e) return std::unexpected(e.error());
    }
  }
  return O::Stored;
}

// Moves the floor upwards only; an actor already at or above the new seq is passed over.
// page_heads is left alone, so the server's vector still counts the pruned frames.
auto SqlStore::raise_floor(std::int64_t vault_id, const Id16& page, const VersionVector& to)
    -> StoreResult<void> {
  auto held = prune_floor(vault_id, page);
  if (!held) return std::unexpected(held.error());
  for (const auto& [actor, seq] : to.counts) {
    if (seq <= held->counter(actor)) continue;
    const auto a = actor_bits(actor);
    const auto f = static_cast<std::int64_t>(seq);
    if (auto e = run("INSERT INTO page_floors (vault_id, page, actor, seq) VALUES (?1, ?2, ?3, "
                     "?4) ON CONFLICT (vault_id, page, actor) DO UPDATE SET seq = excluded.seq",
                     vault_id, bytes(page), a, f);
        !e) {
      return e;
    }
    // Summed before the DELETE, which leaves nothing to measure.
    auto freed = count(
        "SELECT COALESCE(SUM(length(nonce) + length(ciphertext)), 0) FROM page_frames WHERE "
        "vault_id = ?1 AND page = ?2 AND actor = ?3 AND seq <= ?4",
        vault_id, bytes(page), a, f);
    if (!freed) return std::unexpected(freed.error());
    if (auto e = run("DELETE FROM page_frames WHERE vault_id = ?1 AND page = ?2 AND actor = ?3 "
                     "AND seq <= ?4",
                     vault_id, bytes(page), a, f);
        !e) {
      return e;
    }
    // With W for MERKLE_WINDOW, window n covers seqs nW + 1 to (n + 1)W, so only windows wholly at
    // or below the floor go. A floor of 2W + 3 divides to 2: windows 0 and 1 are deleted, and 2
    // stays because it reaches above the floor.
    if (auto e = run("DELETE FROM page_windows WHERE vault_id = ?1 AND page = ?2 AND actor = ?3 "
                     "AND window_no < ?4",
                     vault_id, bytes(page), a,
                     f / static_cast<std::int64_t>(sync_protocol::MERKLE_WINDOW));
        !e) {
      return e;
    }
    // A kept fold would still include the deleted windows and give a stale root; actor_root
    // rebuilds it from the table.
    forget_fold(vault_id, page, actor);
    if (auto e = run("UPDATE vaults SET bytes = bytes - ?2 WHERE id = ?1", vault_id, *freed); !e) {
      return e;
    }
  }
  return {};
}

// Turns a finished upload session into a slot. The token does not say which kind it was for, so
// both planes are searched and the one that has the session sets the kind.
auto SqlStore::commit_slot(VaultNumbers& v, const SyncBatch& b, const Id16& page,
                           const SlotCommit& c, std::int64_t& room)
    -> StoreResult<PartCommitOutcome> {
  using O = PartCommitOutcome;
  std::optional<UploadRow> session;
  SlotKind kind = SlotKind::Snapshot;
  for (SlotKind k : {SlotKind::Snapshot, SlotKind::Compaction}) {
    auto s = upload_session(b.access.vault, kSlotPlanes[static_cast<int>(k)], page, c.token, b.now);
    if (!s) return std::unexpected(s.error());
    if (*s) {
      session = std::move(*s);
      kind = k;
      break;
    }
  }
  if (!session) return O::MissingParts;
  // A commit sent again after it succeeded is answered here and does not place the blob twice.
  if (session->committed) return O::Replayed;
  auto assembled = assemble(*session);
  if (!assembled) return std::unexpected(assembled.error());
  // A gap or a mismatch leaves the session in place; only an outcome of place_slot ends it.
  if (assembled->kind == Assembled::Kind::Gap) return O::MissingParts;
  if (assembled->kind == Assembled::Kind::Mismatch) return O::HashMismatch;
  auto cut = conn().prepare_cached("SELECT cut FROM upload_sessions WHERE id = ?1");
  if (!cut) return std::unexpected(failure(cut.error()));
  if (auto e = bind_all(**cut, session->id); !e) return std::unexpected(e.error());
  auto row = (*cut)->step();
  if (!row) return std::unexpected(failure(row.error()));
  SlotBlob blob;
  blob.cut = *row ? decode_cut((*cut)->column_blob(0)) : std::nullopt;
  (void)(*cut)->reset();
  std::copy_n(session->nonce.begin(), std::min(session->nonce.size(), blob.nonce.size()),
              blob.nonce.begin());
  blob.ciphertext = std::move(assembled->whole);
  blob.seal = c.seal;
  // What the session staged is the allowance's again once it ends.
  room += session->staged;
  auto placed = place_slot(v, page, kind, blob, true, room);
  if (!placed) return std::unexpected(placed.error());
  if (*placed == SlotOutcome::Stored) {
    if (auto e = settle_session(session->id, b.now); !e) return std::unexpected(e.error());
    return O::Committed;
  }
  // A blob that was turned away ends its session as well, so the staged bytes given back to the
  // room above are really released.
  if (auto e = run("DELETE FROM upload_sessions WHERE id = ?1", session->id); !e) {
    return std::unexpected(e.error());
  }
  return *placed == SlotOutcome::Superseded ? O::Superseded : O::Refused;
}

// Must run after the page's slot writes, so that the refs and the floor show their result.
auto SqlStore::slot_state(std::int64_t vault_id, const PageAsk& ask, const VersionVector* base,
                          PageOutcome& po, PageHeld& held) -> StoreResult<void> {
  if (auto e = hold_floor(vault_id, po.page, held); !e) return e;
  po.prune_floor = *held.floor;
  auto snapshot = slot_of(vault_id, po.page, SlotKind::Snapshot);
  if (!snapshot) return std::unexpected(snapshot.error());
  po.has_snapshot = snapshot->has_value();
  if (ask.want_snapshot) po.snapshot_ref = *snapshot;
  // A base below the floor lacks frames that can no longer be served: with the floor at A:10 and a
  // base of A:7, frames 8 to 10 have to come from the compaction, so its ref is sent unasked.
  const bool below = base && !base->covers(po.prune_floor);
  if (ask.want_compaction || po.straggler || below) {
    auto compaction = slot_of(vault_id, po.page, SlotKind::Compaction);
    if (!compaction) return std::unexpected(compaction.error());
    po.compaction_ref = *compaction;
  }
  return {};
}

// Lists pages changed after the cursor that have heads but no slot of kind 0. The head test leaves
// out purged pages, and the registry page is excluded because place_slot refuses slots there.
auto SqlStore::snapshot_gaps(std::int64_t vault_id, std::uint64_t after, SyncResult& out)
    -> StoreResult<void> {
  auto st = conn().prepare_cached(
      "SELECT c.page FROM page_changes c WHERE c.vault_id = ?1 AND c.change_no > ?2 AND c.page "
      "<> ?3 AND EXISTS (SELECT 1 FROM page_heads h WHERE h.vault_id = c.vault_id AND h.page = "
      "c.page) AND NOT EXISTS (SELECT 1 FROM page_slots s WHERE s.vault_id = c.vault_id AND "
      "s.page = c.page AND s.kind = 0) ORDER BY c.page LIMIT ?4");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, vault_id, static_cast<std::int64_t>(after), bytes(kRegistryPage),
                        static_cast<std::int64_t>(kSnapshotGapLimit + 1));
      !e) {
    return e;
  }
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) break;
    const Id16 page = column_id(**st, 0).value_or(Id16{});
    // The query asks for one page more than the limit; that extra page is not listed but becomes
    // gaps_next, which shows that the list was cut.
    if (out.snapshot_gaps.size() == kSnapshotGapLimit) {
      out.gaps_next = page;
      break;
    }
    out.snapshot_gaps.push_back(page);
  }
  (void)(*st)->reset();
  return {};
}

auto SqlStore::save_change(const VaultNumbers& v) -> StoreResult<void> {
  return run("UPDATE vaults SET change_seq = ?2 WHERE id = ?1", v.id, v.change);
}

}  // namespace nolvi::relay::sql

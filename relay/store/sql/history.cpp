// The store operations of history blobs and the history lane of the batch exchange.

#include "relay/store/sql/operations.hpp"

namespace nolvi::relay::sql {

// Keeps a vault's history blobs and the numbered records that may name them, and counts both in
// the vault's stored bytes. The public operations take their own lease, while history_lane and the
// helpers run on their caller's connection and transaction. A blob must be stored before a lane
// write can name it, and it cannot be deleted while a record row names it. The lane applies
// writes, then deletes, then answers, so its answer shows what the same batch changed. The vault's
// history_seq numbers the records and is the cursor a reader resumes from.
auto SqlStore::put_history_blob(const HistoryBlobWrite& w) -> StoreResult<HistoryBlobResult> {
  auto held = write();
  using K = HistoryBlobResult::Kind;
  return in_transaction([&]() -> StoreResult<HistoryBlobResult> {
    auto start = blob_write_start(w.access, w.now);
    if (!start) return std::unexpected(start.error());
    if (start->kind != K::Done) return *start;
    auto held = held_blob(w.access.vault, w.blob.blob);
    if (!held) return std::unexpected(held.error());
    // A repeat is settled before the room is tested, so a client that lost the answer gets Done
    // again even on a full account, and the bytes are counted once. Other content under the same
    // id is Differs, and the held blob stays.
    if (*held) {
      const bool same = (*held)->nonce == w.blob.nonce && (*held)->ciphertext == w.blob.ciphertext;
      return HistoryBlobResult{same ? K::Done : K::Differs, {}};
    }
    const auto size = static_cast<std::int64_t>(w.blob.nonce.size() + w.blob.ciphertext.size());
    auto room = room_left(w.access.account_id, w.default_allowance, w.now);
    if (!room) return std::unexpected(room.error());
    // A blob that fills the room exactly is still taken: with 100 bytes left, 100 pass and 101 are
    // Quota.
    if (*room < size) return HistoryBlobResult{K::Quota, {}};
    if (auto e = run("INSERT INTO history_blobs (vault_id, blob, nonce, ciphertext, created_at) "
                     "SELECT id, ?2, ?3, ?4, ?5 FROM vaults WHERE vault = ?1",
                     bytes(w.access.vault), bytes(w.blob.blob), bytes(w.blob.nonce),
                     bytes(w.blob.ciphertext), w.now);
        !e) {
      return std::unexpected(e.error());
    }
    // Shares the insert's transaction, so the vault's byte count cannot drift from its rows if
    // either statement fails.
    if (auto e = run("UPDATE vaults SET bytes = bytes + ?2 WHERE vault = ?1", bytes(w.access.vault),
                     size);
        !e) {
      return std::unexpected(e.error());
    }
    return HistoryBlobResult{};
  });
}

// Reads part of a blob without loading the rest into memory. An unknown blob is no error: the
// verdict is Pass and the fields filled from the row keep their defaults.
auto SqlStore::history_slice(const VaultAccess& a, const Id16& blob, std::int64_t offset,
                             std::int64_t limit) -> StoreResult<HistorySlice> {
  auto lease = read();
  return in_transaction([&]() -> StoreResult<HistorySlice> {
    HistorySlice out;
    auto verdict = guard(a);
    if (!verdict) return std::unexpected(verdict.error());
    out.verdict = *verdict;
    if (verdict->kind != VaultVerdict::Kind::Pass) return out;
    // SQL's substr counts from 1 and offset from 0, hence the + 1: offset 0 with limit 4 reads
    // bytes 1 to 4. An offset at or past the end gives no bytes, while the total still tells the
    // full length.
    auto st = conn().prepare_cached(
        "SELECT h.nonce, length(h.ciphertext), substr(h.ciphertext, CAST(?3 AS INTEGER) + 1, "
        "CAST(?4 AS INTEGER)) FROM "
        "history_blobs h JOIN vaults v ON v.id = h.vault_id WHERE v.vault = ?1 AND h.blob = ?2");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, bytes(a.vault), bytes(blob), offset, limit); !e) {
      return std::unexpected(e.error());
    }
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (*row) {
      out.nonce = (*st)->column_blob(0).value_or(Bytes{});
      out.total = (*st)->column_int64(1);
      out.bytes = (*st)->column_blob(2).value_or(Bytes{});
    }
    (void)(*st)->reset();
    return out;
  });
}

auto SqlStore::delete_history_blob(const VaultAccess& a, const Id16& blob, std::int64_t now)
    -> StoreResult<HistoryBlobResult> {
  auto held = write();
  using K = HistoryBlobResult::Kind;
  return in_transaction([&]() -> StoreResult<HistoryBlobResult> {
    auto start = blob_write_start(a, now);
    if (!start) return std::unexpected(start.error());
    if (start->kind != K::Done) return *start;
    // Any row naming the blob holds it, including one filed by put_history_record that has no
    // number yet. The count and the delete share a transaction.
    auto named = count(
        "SELECT COUNT(*) FROM history_records r JOIN vaults v ON v.id = r.vault_id WHERE "
        "v.vault = ?1 AND r.blob = ?2",
        bytes(a.vault), bytes(blob));
    if (!named) return std::unexpected(named.error());
    if (*named > 0) return HistoryBlobResult{K::Named, {}};
    auto held = held_blob(a.vault, blob);
    if (!held) return std::unexpected(held.error());
    // Deleting a blob that is not held is Done, so a repeated delete succeeds and gives no bytes
    // back twice.
    if (!*held) return HistoryBlobResult{};
    // The same sum put_history_blob added, so a put followed by a delete leaves the vault's count
    // where it was.
    const auto size = static_cast<std::int64_t>((*held)->nonce.size() + (*held)->ciphertext.size());
    if (auto e = run("DELETE FROM history_blobs WHERE blob = ?2 AND vault_id = (SELECT id FROM "
                     "vaults WHERE vault = ?1)",
                     bytes(a.vault), bytes(blob));
        !e) {
      return std::unexpected(e.error());
    }
    if (auto e = run("UPDATE vaults SET bytes = bytes - ?2 WHERE vault = ?1", bytes(a.vault), size);
        !e) {
      return std::unexpected(e.error());
    }
    return HistoryBlobResult{};
  });
}

// Files which blob a coordinate names, or NULL for none. On a row that exists only the blob column
// changes, so a numbered record keeps its nonce, ciphertext and number. An unknown vault selects
// no row to insert, and the result is false.
auto SqlStore::put_history_record(const HistoryRecordRef& r) -> StoreResult<bool> {
  auto held = write();
  std::optional<Bytes> blob;
  if (r.blob) blob = Bytes(r.blob->begin(), r.blob->end());
  return changed(
      "INSERT INTO history_records (vault_id, actor, seq, blob) SELECT id, ?2, ?3, ?4 FROM "
      "vaults WHERE vault = ?1 ON CONFLICT (vault_id, actor, seq) DO UPDATE SET blob = "
      "excluded.blob",
      bytes(r.vault), actor_bits(r.actor), static_cast<std::int64_t>(r.seq), blob);
}

// Done here means go on, not that anything was written; callers return every other kind as their
// own answer. The guard comes first, so a caller it refuses learns nothing of the account's reset
// window.
auto SqlStore::blob_write_start(const VaultAccess& a, std::int64_t now)
    -> StoreResult<HistoryBlobResult> {
  using K = HistoryBlobResult::Kind;
  auto verdict = guard(a);
  if (!verdict) return std::unexpected(verdict.error());
  if (verdict->kind != VaultVerdict::Kind::Pass) return HistoryBlobResult{K::Guard, *verdict};
  auto window = in_reset_window(a.account_id, now);
  if (!window) return std::unexpected(window.error());
  if (*window) return HistoryBlobResult{K::ResetWindow, {}};
  return HistoryBlobResult{};
}

auto SqlStore::plane_start(const VaultAccess& a, std::string_view plane, std::int64_t now)
    -> StoreResult<HistoryBlobResult> {
  // Only the history plane waits out a reset window; other planes need just the guard to pass.
  if (plane == kHistoryPlane) return blob_write_start(a, now);
  auto verdict = guard(a);
  if (!verdict) return std::unexpected(verdict.error());
  if (verdict->kind != VaultVerdict::Kind::Pass) {
    return HistoryBlobResult{HistoryBlobResult::Kind::Guard, *verdict};
  }
  return HistoryBlobResult{};
}

// Loads the whole ciphertext, which the callers need to compare content or to work out its size.
// Use history_blob_held where only existence matters.
auto SqlStore::held_blob(const Id16& vault, const Id16& blob)
    -> StoreResult<std::optional<HistoryBlob>> {
  auto st = conn().prepare_cached(
      "SELECT h.nonce, h.ciphertext FROM history_blobs h JOIN vaults v ON v.id = h.vault_id "
      "WHERE v.vault = ?1 AND h.blob = ?2");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, bytes(vault), bytes(blob)); !e) return std::unexpected(e.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  std::optional<HistoryBlob> out;
  if (*row) {
    out = HistoryBlob{blob, (*st)->column_blob(0).value_or(Bytes{}),
                      (*st)->column_blob(1).value_or(Bytes{})};
  }
  (void)(*st)->reset();
  return out;
}

// A plain cast would turn 2^63 into a negative number, and a query for numbers above it would then
// match every record. Clamped to 2^63 - 1, such a cursor finds nothing newer.
auto SqlStore::number_bits(std::uint64_t n) -> std::int64_t {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

auto SqlStore::history_blob_held(std::int64_t vault_id, const Id16& blob) -> StoreResult<bool> {
  auto n = count("SELECT COUNT(*) FROM history_blobs WHERE vault_id = ?1 AND blob = ?2", vault_id,
                 bytes(blob));
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// The seq is cast unchecked, so it must be below 2^63; history_lane refuses larger ones before it
// calls this.
auto SqlStore::held_record(std::int64_t vault_id, std::uint64_t actor, std::uint64_t seq)
    -> StoreResult<std::optional<HistoryRecord>> {
  auto st = conn().prepare_cached(
      "SELECT blob, nonce, ciphertext FROM history_records WHERE vault_id = ?1 AND actor = ?2 "
      "AND seq = ?3 AND number IS NOT NULL");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, vault_id, actor_bits(actor), static_cast<std::int64_t>(seq)); !e) {
    return std::unexpected(e.error());
  }
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  std::optional<HistoryRecord> out;
  if (*row) {
    out = HistoryRecord{actor, seq, column_id(**st, 0), (*st)->column_blob(1).value_or(Bytes{}),
                        (*st)->column_blob(2).value_or(Bytes{})};
  }
  (void)(*st)->reset();
  return out;
}

auto SqlStore::history_lane(std::int64_t vault_id, const SyncBatch& b, const HistoryLaneAsk& h,
                            Room& room) -> StoreResult<HistoryLaneAnswer> {
  using O = HistoryWriteOutcome;
  HistoryLaneAnswer out;
  auto seq = count("SELECT history_seq FROM vaults WHERE id = ?1", vault_id);
  if (!seq) return std::unexpected(seq.error());
  // Together with grown, the net change in stored bytes, this tells at the end whether the vault's
  // row needs an update.
  const std::int64_t started = *seq;
  std::int64_t grown = 0;
  // Read only when there is something to write or delete, and set in both of those cases, so the
  // dereferences below are valid. A batch that only reads skips the query.
  std::optional<bool> window;
  if (!h.writes.empty() || !h.deletes.empty()) {
    auto w = in_reset_window(b.access.account_id, b.now);
    if (!w) return std::unexpected(w.error());
    window = *w;
  }
  std::optional<std::int64_t> held;  // the vault's records, once counted
  for (const HistoryRecord& w : h.writes) {
    HistoryWriteResult r{w.actor, w.seq, O::Stored, std::nullopt};
    auto refuse = [&](std::string sentence) {
      r.outcome = O::Refused;
      r.sentence = std::move(sentence);
    };
    // These two limits are tested before the reset window, since waiting would not help such a
    // record: it is Refused even while others are Deferred.
    if (w.ciphertext.size() > kHistoryRecordCap) {
      refuse("a history record's ciphertext is at most 262,144 bytes");
    } else if (w.seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      refuse("a history record's seq is below 2^63");
    } else if (*window) {
      // The held record is not looked up here, so during a window even an exact repeat is answered
      // Deferred.
      r.outcome = O::Deferred;
    } else {
      auto have = held_record(vault_id, w.actor, w.seq);
      if (!have) return std::unexpected(have.error());
      // An identical record is answered Stored without a new number or any bytes, and before the
      // cap and quota tests, so a retry succeeds on a full vault. A coordinate given twice in one
      // batch ends here too, as the second write sees the first one's row.
      if (*have) {
        if (**have != w) {
          refuse("another record is held at this actor and seq; a history record never changes");
        }
        out.writes.push_back(std::move(r));
        continue;
      }
      // From here on each test runs only while the outcome is still Stored, so the first reason
      // found is the one reported: a missing blob hides a reached cap, and the cap hides the
      // quota.
      if (w.blob) {
        auto stored = history_blob_held(vault_id, *w.blob);
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) r.outcome = O::MissingBlob;
      }
      // Every record took a number, so a vault that has numbered fewer
      // than the cap holds fewer; only then are they counted.
      if (r.outcome == O::Stored && *seq >= b.lanes.history_cap && !held) {
        auto n =
            count("SELECT COUNT(*) FROM history_records WHERE vault_id = ?1 AND number IS NOT NULL",
                  vault_id);
        if (!n) return std::unexpected(n.error());
        held = *n;
      }
      const std::int64_t size = entry_size(w.nonce, w.ciphertext);
      // Deletes lower the count but not history_seq. With a cap of 100, 120 numbers given out and
      // 21 of those records deleted, 99 are held: one more write is stored and the next is Capped.
      if (r.outcome == O::Stored && held && *held >= b.lanes.history_cap) r.outcome = O::Capped;
      if (r.outcome == O::Stored) {
        // The room is shared through the batch, so what one write spends is gone for the next.
        // room_of also fills room.left, which the subtraction after the insert relies on.
        auto left = room_of(b, room);
        if (!left) return std::unexpected(left.error());
        if (size > *left) r.outcome = O::Quota;
      }
      if (r.outcome == O::Stored) {
        std::optional<Bytes> blob;
        if (w.blob) blob = Bytes(w.blob->begin(), w.blob->end());
        // A conflict can only be with a row that has no number, filed to name a blob, since
        // held_record found no numbered one. The update turns that row into a full record.
        if (auto e = run("INSERT INTO history_records (vault_id, actor, seq, blob, nonce, "
                         "ciphertext, number) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT "
                         "(vault_id, actor, seq) DO UPDATE SET blob = excluded.blob, nonce = "
                         "excluded.nonce, ciphertext = excluded.ciphertext, number = "
                         "excluded.number",
                         vault_id, actor_bits(w.actor), static_cast<std::int64_t>(w.seq), blob,
                         bytes(w.nonce), bytes(w.ciphertext), *seq + 1);
            !e) {
          return std::unexpected(e.error());
        }
        // The number advances only for a record really stored, so refused, deferred and repeated
        // writes use none up.
        ++*seq;
        // Kept in step only once counted; until then a later count sees this row itself, being in
        // the same transaction.
        if (held) ++*held;
        *room.left -= size;
        grown += size;
      }
    }
    out.writes.push_back(std::move(r));
  }
  if (!h.deletes.empty()) {
    // Deletes are deferred or applied as one, with a single outcome for the list; a window leaves
    // the loop an empty span. They run after the writes and do not raise room.left, so space they
    // free is not open to this batch's writes.
    out.deletes = *window ? HistoryDeleteOutcome::Deferred : HistoryDeleteOutcome::Applied;
    for (const Coordinate& c : *window ? std::span<const Coordinate>() : h.deletes) {
      const auto at = std::tuple(vault_id, actor_bits(c.actor), number_bits(c.seq));
      // Must be read before the row goes. A row without a nonce or ciphertext, or no row at all,
      // sums to 0, so deleting an absent record changes nothing and still counts as Applied.
      auto size = count(
          "SELECT COALESCE(SUM(COALESCE(length(nonce) + length(ciphertext), 0)), 0) FROM "
          "history_records WHERE vault_id = ?1 AND actor = ?2 AND seq = ?3",
          std::get<0>(at), std::get<1>(at), std::get<2>(at));
      if (!size) return std::unexpected(size.error());
      // Removes the row's naming of its blob too, which may allow delete_history_blob; the blob
      // itself stays.
      if (auto e = run("DELETE FROM history_records WHERE vault_id = ?1 AND actor = ?2 AND seq "
                       "= ?3",
                       std::get<0>(at), std::get<1>(at), std::get<2>(at));
          !e) {
        return std::unexpected(e.error());
      }
      grown -= *size;
    }
  }
  // One update covers the whole lane. Deletes move only the bytes, possibly downwards, and never
  // lower history_seq, so no number is given out twice and a reader's cursor stays valid.
  if (*seq != started || grown != 0) {
    if (auto e = run("UPDATE vaults SET history_seq = ?2, bytes = bytes + ?3 WHERE id = ?1",
                     vault_id, *seq, grown);
        !e) {
      return std::unexpected(e.error());
    }
  }
  if (h.keys_only) {
    // The first ask of a walk takes the vault's number as it stands after this batch's writes;
    // later asks send it back and get it unchanged. A walk wins over h.after when both are set.
    out.capture = h.capture.value_or(static_cast<std::uint64_t>(*seq));
    if (auto e = walk_history_keys(vault_id, h.from, b.lanes.history_keys, out); !e) {
      return std::unexpected(e.error());
    }
  } else if (h.after) {
    if (auto e = serve_history(vault_id, *h.after, b.lanes, out); !e) {
      return std::unexpected(e.error());
    }
    // With nothing left out, the cursor moves to the vault's newest number even if no record came
    // back, so numbers whose records were deleted are not scanned again.
    if (!out.cut) out.through = static_cast<std::uint64_t>(*seq);
  }
  return out;
}

auto SqlStore::serve_history(std::int64_t vault_id, std::uint64_t after, const LaneBudget& budget,
                             HistoryLaneAnswer& out) -> StoreResult<void> {
  auto st = conn().prepare_cached(
      "SELECT actor, seq, blob, nonce, ciphertext, number FROM history_records WHERE vault_id "
      "= ?1 AND number > ?2 ORDER BY number LIMIT ?3");
  if (!st) return std::unexpected(failure(st.error()));
  // One row more than the budget is asked for, only to learn whether records remain.
  if (auto e = bind_all(**st, vault_id, number_bits(after), budget.history_records + 1); !e) {
    return e;
  }
  std::int64_t spent = 0;
  std::int64_t last = 0;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) break;
    HistoryRecord r{actor_of((*st)->column_int64(0)),
                    static_cast<std::uint64_t>((*st)->column_int64(1)), column_id(**st, 2),
                    (*st)->column_blob(3).value_or(Bytes{}),
                    (*st)->column_blob(4).value_or(Bytes{})};
    const std::int64_t size = entry_size(r.nonce, r.ciphertext);
    // The first record passes whatever its size, so one larger than the byte budget cannot stall a
    // reader. With 100 bytes and sizes 60, 30 and 20, the first two go (90) and the third would
    // make 110, so the answer is cut.
    if (std::cmp_equal(out.records.size(), budget.history_records) ||
        (!out.records.empty() && spent + size > budget.history_bytes)) {
      out.cut = true;
      break;
    }
    spent += size;
    last = (*st)->column_int64(5);
    out.records.push_back(std::move(r));
  }
  (void)(*st)->reset();
  // The number of the last record served, not of the one that did not fit, so that the next ask
  // begins with the latter.
  if (out.cut) out.through = static_cast<std::uint64_t>(last);
  return {};
}

auto SqlStore::walk_history_keys(std::int64_t vault_id, const std::optional<Coordinate>& from,
                                 std::int64_t limit, HistoryLaneAnswer& out) -> StoreResult<void> {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // In unsigned order the actors 5, 2^63 and 2^64 - 1 are stored as 5, the lowest signed value and
  // -1. One ascending scan would put 5 last, hence two scans.
  const std::pair<std::int64_t, std::int64_t> ranges[] = {{0, kMax}, {kMin, -1}};
  auto st = conn().prepare_cached(
      "SELECT actor, seq FROM history_records WHERE vault_id = ?1 AND number IS NOT NULL AND "
      "actor BETWEEN ?2 AND ?3 AND (actor, seq) > (?4, ?5) ORDER BY actor, seq LIMIT ?6");
  if (!st) return std::unexpected(failure(st.error()));
  // A cursor in the upper half means the lower range is finished, so the walk starts at the
  // second.
  const bool high = from && from->actor > static_cast<std::uint64_t>(kMax);
  for (std::size_t r = high ? 1 : 0; r < 2; ++r) {
    const auto [lo, hi] = ranges[r];
    const bool resume = from && r == (high ? 1U : 0U);
    const std::int64_t a = resume ? actor_bits(from->actor) : lo;
    // The bound is strict and seqs start at 0, so -1 lets in seq 0 of the range's first actor.
    const std::int64_t q = resume ? number_bits(from->seq) : -1;
    // The limit spans both ranges, plus one key to show that more remain. With a limit of 3 and 2
    // keys from the first range, the second is asked for 2.
    const auto want = limit + 1 - static_cast<std::int64_t>(out.keys.size());
    if (auto e = bind_all(**st, vault_id, lo, hi, a, q, want); !e) return e;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      out.keys.push_back(Coordinate{actor_of((*st)->column_int64(0)),
                                    static_cast<std::uint64_t>((*st)->column_int64(1))});
    }
    (void)(*st)->reset();
    if (std::cmp_greater(out.keys.size(), limit)) break;
  }
  if (std::cmp_greater(out.keys.size(), limit)) {
    // The extra key is dropped and next names the last one kept. As the next walk takes keys
    // strictly after it, the dropped key comes first there.
    out.keys.pop_back();
    out.next = out.keys.back();
  }
  return {};
}

}  // namespace nolvi::relay::sql

// The store operations of part-upload sessions, which history blobs, assets and page blobs share.

#include "relay/store/sql/operations.hpp"

namespace nolvi::relay::sql {

// Opens the session that put_upload_part fills and commit_upload turns into a blob. Refusals are
// tested in order: access, a differing blob under the key, the staging cap, then the account's
// room. The session row is inserted after all of them have passed.
auto SqlStore::open_upload(const UploadOpen& o) -> StoreResult<UploadResult> {
  // What write() hands back lives until the function returns, so the whole transaction runs under
  // it. The optional called held inside the lambda is a separate variable.
  auto held = write();
  using K = UploadResult::Kind;
  return in_transaction([&]() -> StoreResult<UploadResult> {
    auto start = plane_start(o.access, o.plane, o.now);
    if (!start) return std::unexpected(start.error());
    if (start->kind != HistoryBlobResult::Kind::Done) return upload_refusal(*start);
    // Outside the history plane nothing is looked up, so the optional stays empty and the upload
    // counts as new.
    StoreResult<std::optional<HistoryBlob>> held = std::nullopt;
    if (o.plane == kHistoryPlane) held = held_blob(o.access.vault, o.key);
    if (!held) return std::unexpected(held.error());
    bool replay = false;
    // The same digest and nonce under this key make the upload a replay. If either differs it is
    // refused, so a stored blob is not replaced.
    if (*held) {
      if (digest_of((*held)->ciphertext) != o.sha256 || (*held)->nonce != o.nonce) {
        return UploadResult{K::Differs, {}};
      }
      replay = true;
    }
    // A session last touched at or before now - kUploadLife no longer counts as open, so an
    // abandoned one stops using up the cap even while its row remains.
    auto open = count(
        "SELECT COUNT(*) FROM upload_sessions WHERE account_id = ?1 AND committed = 0 AND "
        "touched_at > ?2",
        o.access.account_id, o.now - kUploadLife);
    if (!open) return std::unexpected(open.error());
    auto staged = staged_bytes(o.access.account_id, o.now);
    if (!staged) return std::unexpected(staged.error());
    // A replay stages nothing and skips the cap. A new upload reserves its full length at once:
    // with 700 bytes staged and max_staged at 1000, a total_len of 300 passes and 301 is refused.
    const std::int64_t stage = replay ? 0 : o.total_len;
    if (!replay && (*open >= o.max_sessions || *staged + stage > o.max_staged)) {
      return UploadResult{K::StagedCap, {}};
    }
    // room_left has already subtracted what other open sessions staged, so parallel uploads cannot
    // both claim the same free bytes.
    auto room = room_left(o.access.account_id, o.default_allowance, o.now);
    if (!room) return std::unexpected(room.error());
    if (*room < stage) return UploadResult{K::Quota, {}};
    // The vault's row id is selected through ?4. A replay is inserted as already committed, so a
    // part sent to it is answered Gone and its commit Replayed.
    if (auto e = run(
            "INSERT INTO upload_sessions (account_id, token_hash, plane, vault_id, key, "
            "total_len, sha256, nonce, staged, committed, touched_at, rev_counter, "
            "rev_actor, cut) SELECT ?1, ?2, ?3, id, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
            "?14 FROM vaults WHERE vault = ?4",
            o.access.account_id, std::span<const std::uint8_t>(o.token), o.plane,
            bytes(o.access.vault), bytes(o.key), o.total_len,
            std::span<const std::uint8_t>(o.sha256), bytes(o.nonce), stage,
            std::int64_t{replay ? 1 : 0}, o.now, actor_bits(o.revision.counter),
            actor_bits(o.revision.actor), o.cut ? std::optional(encode_cut(*o.cut)) : std::nullopt);
        !e) {
      return std::unexpected(e.error());
    }
    return UploadResult{};
  });
}

// Stores one part of an open session. Parts may arrive in any order, repeat or overlap, as long as
// the overlapping bytes agree.
auto SqlStore::put_upload_part(const UploadPart& p) -> StoreResult<UploadResult> {
  auto held = write();
  using K = UploadResult::Kind;
  return in_transaction([&]() -> StoreResult<UploadResult> {
    auto start = plane_start(p.access, p.plane, p.now);
    if (!start) return std::unexpected(start.error());
    if (start->kind != HistoryBlobResult::Kind::Done) return upload_refusal(*start);
    auto session = upload_session(p.access.vault, p.plane, p.key, p.token, p.now);
    if (!session) return std::unexpected(session.error());
    // A committed session takes no more parts, and a late one gets the same answer as a part for
    // an unknown or expired session.
    if (!*session || (*session)->committed) return UploadResult{K::Gone, {}};
    // The end is exclusive: with total_len 100, a part at offset 60 may carry up to 40 bytes.
    // assemble copies into a buffer of exactly total_len and depends on this bound.
    const std::int64_t end = p.offset + static_cast<std::int64_t>(p.bytes.size());
    if (p.bytes.empty() || end > (*session)->total_len) return UploadResult{K::OutOfRange, {}};
    // Finds held parts that share at least one byte with the new range. Parts that merely touch do
    // not match: 50 bytes held at 0 are left out for a new part at 50.
    auto st = conn().prepare_cached(
        "SELECT part_offset, bytes FROM upload_parts WHERE session_id = ?1 AND part_offset < ?3 "
        "AND part_offset + length(bytes) > ?2");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, (*session)->id, p.offset, end); !e) {
      return std::unexpected(e.error());
    }
    std::optional<std::size_t> same_offset_len;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      const std::int64_t at = (*st)->column_int64(0);
      const Bytes held = (*st)->column_blob(1).value_or(Bytes{});
      // The shared range, counted from the start of the upload. With 100 bytes held at 0 and 80
      // new ones at 60, from is 60 and to is 100, so held bytes 60 to 100 are compared with new
      // bytes 0 to 40.
      const std::int64_t from = std::max(at, p.offset);
      const std::int64_t to = std::min(at + static_cast<std::int64_t>(held.size()), end);
      if (!std::equal(held.begin() + (from - at), held.begin() + (to - at),
                      p.bytes.begin() + (from - p.offset))) {
        (void)(*st)->reset();
        return UploadResult{K::PartConflict, {}};
      }
      if (at == p.offset) same_offset_len = held.size();
    }
    // Writes when the offset is new or the new part is longer than the held one. A shorter or
    // equal repeat leaves the row alone, so coverage already gained is not lost.
    if (!same_offset_len || *same_offset_len < p.bytes.size()) {
      if (auto e = run("INSERT INTO upload_parts (session_id, part_offset, bytes) VALUES (?1, "
                       "?2, ?3) ON CONFLICT (session_id, part_offset) DO UPDATE SET bytes = "
                       "excluded.bytes",
                       (*session)->id, p.offset, bytes(p.bytes));
          !e) {
        return std::unexpected(e.error());
      }
    }
    // A repeat that wrote nothing also gets here, so resending a part keeps the session alive.
    if (auto e =
            run("UPDATE upload_sessions SET touched_at = ?2 WHERE id = ?1", (*session)->id, p.now);
        !e) {
      return std::unexpected(e.error());
    }
    return UploadResult{};
  });
}

// Joins the parts, checks them against the digest given at opening, then stores the blob and
// charges the vault in one transaction. Repeating a successful commit is answered from the settled
// session row.
auto SqlStore::commit_upload(const VaultAccess& a, std::string_view plane, const Id16& key,
                             const Digest32& token, std::int64_t now) -> StoreResult<CommitResult> {
  auto held = write();
  using O = CommitOutcome;
  return in_transaction([&]() -> StoreResult<CommitResult> {
    CommitResult out;
    auto start = blob_write_start(a, now);
    if (!start) return std::unexpected(start.error());
    if (start->kind != HistoryBlobResult::Kind::Done) {
      out.kind = upload_refusal(*start).kind;
      out.verdict = start->verdict;
      return out;
    }
    auto session = upload_session(a.vault, plane, key, token, now);
    if (!session) return std::unexpected(session.error());
    auto outcome = [&](O o) {
      out.outcome = o;
      return out;
    };
    if (!*session) return outcome(O::MissingParts);
    const UploadRow& u = **session;
    if (u.committed) return outcome(O::Replayed);
    auto assembled = assemble(u);
    if (!assembled) return std::unexpected(assembled.error());
    if (assembled->kind == Assembled::Kind::Gap) return outcome(O::MissingParts);
    if (assembled->kind == Assembled::Kind::Mismatch) return outcome(O::HashMismatch);
    const Bytes& whole = assembled->whole;
    // Looked up again because a blob may have been stored under this key since the session was
    // opened.
    auto held = held_blob(a.vault, key);
    if (!held) return std::unexpected(held.error());
    // The blob already stored wins. The losing session is deleted, which also ends its hold on
    // staged bytes.
    if (*held && ((*held)->ciphertext != whole || (*held)->nonce != u.nonce)) {
      if (auto e = run("DELETE FROM upload_sessions WHERE id = ?1", u.id); !e) {
        return std::unexpected(e.error());
      }
      return outcome(O::Refused);
    }
    // If an identical blob is already held, both the insert and the charge are skipped, so the
    // same content is not counted twice.
    if (!*held) {
      if (auto e = run("INSERT INTO history_blobs (vault_id, blob, nonce, ciphertext, "
                       "created_at) SELECT id, ?2, ?3, ?4, ?5 FROM vaults WHERE vault = ?1",
                       bytes(a.vault), bytes(key), bytes(u.nonce), bytes(whole), now);
          !e) {
        return std::unexpected(e.error());
      }
      // The charge covers nonce and ciphertext together: 24 and 1000 bytes add 1024. room_left
      // sums this column.
      if (auto e = run("UPDATE vaults SET bytes = bytes + ?2 WHERE vault = ?1", bytes(a.vault),
                       static_cast<std::int64_t>(u.nonce.size() + whole.size()));
          !e) {
        return std::unexpected(e.error());
      }
    }
    // Done in the transaction that charged the vault, so the bytes pass from staged to stored
    // without counting as both.
    if (auto e = settle_session(u.id, now); !e) return std::unexpected(e.error());
    return outcome(O::Committed);
  });
}

// Allowance minus stored bytes minus live staged bytes: 1000 - 600 - 300 leaves 100. The default
// stands in when the account has no allowance of its own, and the result can be negative.
auto SqlStore::room_left(std::int64_t account_id, std::int64_t default_allowance, std::int64_t now)
    -> StoreResult<std::int64_t> {
  return count(
      "SELECT COALESCE((SELECT allowance_bytes FROM accounts WHERE id = ?1), ?2) - "
      "COALESCE((SELECT SUM(bytes) FROM vaults WHERE account_id = ?1), 0) - "
      "COALESCE((SELECT SUM(staged) FROM upload_sessions WHERE account_id = ?1 AND committed = "
      "0 AND touched_at > ?3), 0)",
      account_id, default_allowance, now - kUploadLife);
}

// Lays the parts into one buffer in offset order and reports a gap or a wrong digest through the
// result's kind. StoreResult's error is kept for database failures.
auto SqlStore::assemble(const UploadRow& u) -> StoreResult<Assembled> {
  Assembled out;
  out.whole.resize(static_cast<std::size_t>(u.total_len));
  std::int64_t covered = 0;  // bytes held from 0 without a gap
  auto st = conn().prepare_cached(
      "SELECT part_offset, bytes FROM upload_parts WHERE session_id = ?1 ORDER BY part_offset");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, u.id); !e) return std::unexpected(e.error());
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) break;
    const std::int64_t at = (*st)->column_int64(0);
    const Bytes part = (*st)->column_blob(1).value_or(Bytes{});
    // The parts are sorted, so once one starts past the covered prefix no later part can fill the
    // hole.
    if (at > covered) break;
    std::copy(part.begin(), part.end(), out.whole.begin() + at);
    // The maximum handles overlap: 100 bytes at 0 and 70 at 80 cover 150, while a part lying
    // wholly inside the prefix leaves the count as it was.
    covered = std::max(covered, at + static_cast<std::int64_t>(part.size()));
  }
  (void)(*st)->reset();
  if (covered < u.total_len) {
    out.kind = Assembled::Kind::Gap;
  } else if (digest_of(out.whole) != u.sha256) {
    // Every byte is present but the digest is wrong, so more parts cannot help and the session is
    // deleted. A gap keeps the session, since the missing parts may still come.
    out.kind = Assembled::Kind::Mismatch;
    if (auto e = run("DELETE FROM upload_sessions WHERE id = ?1", u.id); !e) {
      return std::unexpected(e.error());
    }
  }
  return out;
}

// Frees the parts but keeps the session row, marked committed, so that a repeated commit can be
// recognised until kUploadLife has passed since now.
auto SqlStore::settle_session(std::int64_t id, std::int64_t now) -> StoreResult<void> {
  if (auto e = run("DELETE FROM upload_parts WHERE session_id = ?1", id); !e) return e;
  return run("UPDATE upload_sessions SET committed = 1, staged = 0, touched_at = ?2 WHERE id = ?1",
             id, now);
}

// Finds a live session by token, vault, plane and key together; a mismatch in any of them looks
// like no session. Committed rows are returned too, so callers test that flag themselves.
auto SqlStore::upload_session(const Id16& vault, std::string_view plane, const Id16& key,
                              const Digest32& token, std::int64_t now)
    -> StoreResult<std::optional<UploadRow>> {
  auto st = conn().prepare_cached(fmt::format(
      "SELECT u.id, u.total_len, u.sha256, u.nonce, u.committed, u.staged, u.rev_counter, "
      "u.rev_actor FROM upload_sessions u JOIN "
      "vaults v ON v.id = u.vault_id WHERE u.token_hash = ?1 AND v.vault = ?2 AND u.plane = ?3 "
      "AND u.key = ?4 AND u.touched_at > ?5{}",
      lock_clause()));
  if (!st) return std::unexpected(failure(st.error()));
  if (auto e = bind_all(**st, std::span<const std::uint8_t>(token), bytes(vault), plane, bytes(key),
                        now - kUploadLife);
      !e) {
    return std::unexpected(e.error());
  }
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  std::optional<UploadRow> out;
  if (*row) {
    UploadRow u;
    u.id = (*st)->column_int64(0);
    u.total_len = (*st)->column_int64(1);
    auto digest = (*st)->column_blob(2).value_or(Bytes{});
    // Bounded by both sizes, so a stored digest of unexpected length cannot run past the fixed
    // array.
    std::copy_n(digest.begin(), std::min(digest.size(), u.sha256.size()), u.sha256.begin());
    u.nonce = (*st)->column_blob(3).value_or(Bytes{});
    u.committed = (*st)->column_int64(4) != 0;
    u.staged = (*st)->column_int64(5);
    u.revision = {actor_of((*st)->column_int64(6)), actor_of((*st)->column_int64(7))};
    out = std::move(u);
  }
  (void)(*st)->reset();
  return out;
}

// Applies the same account, committed and age conditions as the staged sum in room_left; the two
// must agree for the cap and the quota to see the same sessions.
auto SqlStore::staged_bytes(std::int64_t account_id, std::int64_t now)
    -> StoreResult<std::int64_t> {
  return count(
      "SELECT COALESCE(SUM(staged), 0) FROM upload_sessions WHERE account_id = ?1 AND "
      "committed = 0 AND touched_at > ?2",
      account_id, now - kUploadLife);
}

// For results other than Done. Guard keeps its kind, any other is reported as ResetWindow, and the
// verdict is passed on in both cases.
auto SqlStore::upload_refusal(const HistoryBlobResult& r) -> UploadResult {
  using K = UploadResult::Kind;
  return UploadResult{r.kind == HistoryBlobResult::Kind::Guard ? K::Guard : K::ResetWindow,
                      r.verdict};
}

// Copies the library's digest into the store's own array type, so that it compares directly with
// the digests kept in sessions.
auto SqlStore::digest_of(const Bytes& b) -> Digest32 {
  const auto d = sync_protocol::sha256(sync_protocol::ByteView(b.data(), b.size()));
  Digest32 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

}  // namespace nolvi::relay::sql

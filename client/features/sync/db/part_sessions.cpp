// The sealed artifact of each in-flight part upload (a page's snapshot or
// compaction), kept so a round that crosses a restart resumes the same
// token over the same bytes instead of sealing afresh. Rows are checked
// and decoded after the connection is given back.

#include <sqlite3.h>

#include <algorithm>

#include "client/base/debug_quote.hpp"
#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// A row as copied out under the connection, with lengths and vectors still unchecked. The optional
// fields are the columns that may be NULL.
struct RawSession {
  std::string token;
  Bytes sha256, nonce, ciphertext;
  std::optional<Bytes> cut, floor, state;
  bool covered = false;
};

// Gives the bytes as an array only when the length matches exactly: 31 or 33 bytes for fixed<32>
// give nullopt, with no padding or cutting. The check has to come before the copy, which would
// otherwise write past the end of `out` for longer input.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed(const Bytes& bytes) {
  if (bytes.size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::ranges::copy(bytes, out.begin());
  return out;
}

// Keeps three cases apart: a NULL column succeeds with an empty optional, a readable blob gives
// its vector, and an unreadable one is an error carrying `label`.
Result<std::optional<VersionVector>> decode_optional(std::string_view label,
                                                     const std::optional<Bytes>& blob) {
  if (!blob) return std::optional<VersionVector>();
  auto vv = codec::decode_labelled_version_vector(label, *blob);
  if (!vv) return std::unexpected(std::move(vv.error()));
  return std::optional(std::move(*vv));
}

}  // namespace

// These words are stored in the `kind` column and are half of the key the queries below match on.
// Changing one would leave existing rows out of reach, and part_kind_from_label has to accept the
// same words.
std::string_view part_kind_label(PartKind kind) {
  return kind == PartKind::Snapshot ? "snapshot" : "compaction";
}

// The match is exact, case included. Unlike an unknown identity ruling, which reads as unruled, an
// unknown kind is turned into an error by part_session_keys.
std::optional<PartKind> part_kind_from_label(std::string_view label) {
  if (label == "snapshot") return PartKind::Snapshot;
  if (label == "compaction") return PartKind::Compaction;
  return std::nullopt;
}

// Lists which sessions exist without loading their ciphertext; part_session then fetches one by
// its key. A single malformed row fails the whole list.
Result<std::vector<std::pair<PageId, PartKind>>> SyncDb::part_session_keys(
    std::string_view vault_id) {
  using RawKey = std::pair<Bytes, std::string>;
  auto raw = with_conn(vault_id, [](Connection& conn) -> Result<std::vector<RawKey>> {
    // Within a page the kinds sort as text, so "compaction" comes before "snapshot".
    auto st = conn.prepare_cached("SELECT page, kind FROM sync_part_sessions ORDER BY page, kind");
    if (!st) return std::unexpected(connection::store_error(st.error()));
    std::vector<RawKey> rows;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(connection::store_error(row.error()));
      if (!*row) return rows;
      auto page = rows::read_required_blob(**st, 0);
      if (!page) return std::unexpected(std::move(page.error()));
      if ((*st)->column_type(1) != SQLITE_TEXT) {
        return std::unexpected(connection::store_error((*st)->invalid_column_type(1)));
      }
      rows.emplace_back(std::move(*page), (*st)->column_text(1).value_or(""));
    }
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<std::pair<PageId, PartKind>> keys;
  for (const auto& [blob, label] : *raw) {
    auto kind = part_kind_from_label(label);
    // An empty label also ends up here, as no kind has an empty word.
    if (!kind) {
      return std::unexpected(CommandError::sync("stored part session has an unknown kind " +
                                                base::debug_quote(label)));
    }
    auto page = connection::page_id_from_blob(blob);
    if (!page) return std::unexpected(std::move(page.error()));
    keys.emplace_back(*page, *kind);
  }
  return keys;
}

// An empty optional means no session is stored for this page and kind, while a damaged row is an
// error, so the two cannot be confused. Column types are checked while the statement is open;
// lengths and vectors are checked afterwards on the copies.
Result<std::optional<PartSession>> SyncDb::part_session(std::string_view vault_id,
                                                        const PageId& page, PartKind kind) {
  auto raw = with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<RawSession>> {
    auto st = rows::prepare_bound(
        conn,
        "SELECT token, sha256, nonce, ciphertext, cut, floor, state, covered\n"
        "                 FROM sync_part_sessions WHERE page = ?1 AND kind = ?2",
        {page, part_kind_label(kind)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::optional<RawSession>();
    RawSession s;
    if ((*st)->column_type(0) != SQLITE_TEXT) {
      return std::unexpected(connection::store_error((*st)->invalid_column_type(0)));
    }
    s.token = (*st)->column_text(0).value_or("");
    // The numbers are positions in the SELECT list above, counted from 0, so reordering that list
    // means changing them here too. Swapping sha256 and nonce would show up only later, at the
    // length checks.
    for (auto [column, out] : {std::pair{1, &s.sha256}, {2, &s.nonce}, {3, &s.ciphertext}}) {
      auto blob = rows::read_required_blob(**st, column);
      if (!blob) return std::unexpected(std::move(blob.error()));
      *out = std::move(*blob);
    }
    // These three may be NULL, so they go through read_blob_column, which leaves the field empty
    // instead of failing.
    for (auto [column, out] : {std::pair{4, &s.cut}, {5, &s.floor}, {6, &s.state}}) {
      auto blob = rows::read_blob_column(**st, column);
      if (!blob) return std::unexpected(std::move(blob.error()));
      *out = std::move(*blob);
    }
    // SQLite has no boolean type: the flag is an integer, written as 0 or 1 by
    // set_part_session_covered, and any value but 0 reads as true.
    if ((*st)->column_type(7) != SQLITE_INTEGER) {
      return std::unexpected(connection::store_error((*st)->invalid_column_type(7)));
    }
    s.covered = (*st)->column_int64(7) != 0;
    return std::optional(std::move(s));
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return std::optional<PartSession>();
  RawSession& s = **raw;
  // The hash must be exactly 32 bytes and the nonce below exactly 24. A row that breaks either is
  // refused, so no upload resumes from it.
  auto sha256 = fixed<32>(s.sha256);
  if (!sha256) {
    return std::unexpected(CommandError::sync("stored part session has a malformed sha256"));
  }
  auto nonce = fixed<24>(s.nonce);
  if (!nonce) {
    return std::unexpected(CommandError::sync("stored part session has a malformed nonce"));
  }
  auto cut = decode_optional("decode part session cut", s.cut);
  if (!cut) return std::unexpected(std::move(cut.error()));
  auto floor = decode_optional("decode part session floor", s.floor);
  if (!floor) return std::unexpected(std::move(floor.error()));
  // Page and kind come from the arguments, which the query has already matched against the row.
  // `state` is handed on as raw bytes, so a problem inside it does not surface here.
  return std::optional(PartSession{.page = page,
                                   .kind = kind,
                                   .token = std::move(s.token),
                                   .sha256 = *sha256,
                                   .nonce = *nonce,
                                   .ciphertext = std::move(s.ciphertext),
                                   .cut = std::move(*cut),
                                   .floor = std::move(*floor),
                                   .state = std::move(s.state),
                                   .covered = s.covered});
}

// Removes one kind only; a page's other session stays. forget_page deletes by page alone and so
// drops both.
Result<void> SyncDb::delete_part_session(std::string_view vault_id, const PageId& page,
                                         PartKind kind) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn, statements::kDeletePartSession, {page, part_kind_label(kind)});
  });
}

// Changes the flag and leaves the token and sealed bytes as they are. It cannot create a session:
// with no matching row the UPDATE changes nothing.
Result<void> SyncDb::set_part_session_covered(std::string_view vault_id, const PageId& page,
                                              PartKind kind, bool covered) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    // The flag is bound as an integer because part_session rejects any other column type when it
    // reads the row back.
    return rows::run(conn,
                     "UPDATE sync_part_sessions SET covered = ?3 WHERE page = ?1 AND kind = ?2",
                     {page, part_kind_label(kind), std::int64_t{covered ? 1 : 0}});
  });
}

}  // namespace nolvi::features::sync::db

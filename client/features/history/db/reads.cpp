/*
 * Reads and writes the history store through cached or prepared SQLite statements, each failure
 * passed up as a Result. Content rows hold a whole text, deflated or plain, or a difference
 * against another row; content_bytes walks such a chain down and rebuilds upwards, store_content
 * picks the form of a new row, and detach_dependents makes rows whole before their bases are
 * deleted. Rebuilt texts are shared through one process-wide, mutex-guarded cache. The remaining
 * functions draw record coordinates, record paused planes and answer page look-ups by path.
 */
#include "client/features/history/db/reads.hpp"

#include <limits>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/history/db/delta.hpp"
#include "client/features/history/db/sql.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::history::db {

// Parameters are numbered from 1, as SQLite does, so params[0] goes to ?1. The first bind that
// fails ends the loop, leaving the later parameters untouched.
Result<void> bind_all(sqlstore::Statement& st, const std::vector<Param>& params) {
  int index = 1;
  for (const Param& p : params) {
    const sqlstore::StoreResult<void> r = std::visit(
        [&](const auto& v) -> sqlstore::StoreResult<void> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::int64_t>) {
            return st.bind(index, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            return st.bind(index, std::string_view(v));
          } else if constexpr (std::is_same_v<V, Blob>) {
            return st.bind_blob(index, v);
          } else {
            return st.bind_null(index);
          }
        },
        p);
    if (!r) return std::unexpected(sql::store_error(r.error()));
    ++index;
  }
  return {};
}

// The outer Result carries a failure and the inner optional the end of the rows, so a caller must
// test both before using the row. The statement's parameters must be bound beforehand.
Result<std::optional<RecordRow>> next_record_row(sqlstore::Statement& st) {
  auto row = sql::lift(st.step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<RecordRow>();
  auto read = read_record_row(st);
  if (!read) return std::unexpected(read.error());
  return std::optional<RecordRow>(std::move(*read));
}

Result<std::vector<RecordRow>> collect_record_rows(sqlstore::Statement& st,
                                                   const std::vector<Param>& params) {
  if (auto b = bind_all(st, params); !b) return std::unexpected(b.error());
  std::vector<RecordRow> rows;
  for (;;) {
    auto row = next_record_row(st);
    // A failure part way drops the rows already gathered: the caller gets all of them or an error,
    // not a shortened list.
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
}

Result<std::int64_t> query_count(sqlstore::Connection& conn, std::string_view text,
                                 std::span<const std::uint8_t> param) {
  auto cached = sql::lift(conn.prepare_cached(text));
  if (!cached) return std::unexpected(cached.error());
  // Points into `cached`, which has to stay in scope until the column has been read.
  sqlstore::Statement* st = &**cached;
  if (auto b = sql::lift(st->bind_blob(1, param)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  // COUNT without GROUP BY gives one row even over an empty table, so a missing row is an error
  // and not a zero.
  if (!*row) return std::unexpected(sql::io_other("a count query returned no row"));
  return st->column_int64(0);
}

namespace {

// A difference chain longer than this is never written; one read longer
// than it is damaged (or loops).
constexpr std::int64_t kDeepestChain = 512;
// Rebuilding a text copies it once per link: a chain is kept to about this
// many bytes of copying.
constexpr std::uint64_t kChainCopyBytes = 96u * 1024 * 1024;

// A text shorter than this is stored whole: its record costs more than
// what a difference would save, and it is read without a chain.
constexpr std::size_t kSmallestDifference = 1024;

constexpr std::string_view kBrokenChain = "a stored revision's text could not be rebuilt";

// The texts last rebuilt from differences, by hash. A hash names one text
// in every store, so one cache serves them all; readers that walk a page's
// versions in order (publication, a comparison) rebuild each from the one
// before with a single difference.
class RebuiltTexts {
 public:
  // A linear scan, short because keep() bounds the list at 16 entries. A hit is relinked to the
  // front without copying the text, which makes the back the least recently used. The caller gets
  // a copy, so a later eviction by another thread cannot touch it.
  std::optional<Blob> find(const capture::ContentHash& hash) {
    std::lock_guard lock(mutex_);
    for (auto it = texts_.begin(); it != texts_.end(); ++it) {
      if (it->first != hash) continue;
      texts_.splice(texts_.begin(), texts_, it);
      return texts_.front().second;
    }
    return std::nullopt;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
    bytes_ = 0;
  }
  void keep(const capture::ContentHash& hash, const Blob& text) {
    // Texts above a quarter of the budget (4 MiB of 16 MiB) are not kept, since a few of them
    // would push out everything else.
    if (text.size() > kBytes / 4) return;
    std::lock_guard lock(mutex_);
    // Two threads can rebuild the same text at once. The second copy must not be added, or the
    // hash would be listed twice and its bytes counted twice.
    for (const auto& [h, t] : texts_) {
      if (h == hash) return;
    }
    texts_.emplace_front(hash, text);
    bytes_ += text.size();
    // Evicts from the back until both limits hold. With four texts of 4 MiB held, a fifth makes 20
    // MiB and one is dropped, leaving 16 MiB. The new entry survives, as it sits at the front and
    // fits the budget by itself.
    while (texts_.size() > kEntries || bytes_ > kBytes) {
      bytes_ -= texts_.back().second.size();
      texts_.pop_back();
    }
  }

 private:
  static constexpr std::size_t kEntries = 16;
  static constexpr std::size_t kBytes = 16u * 1024 * 1024;
  std::mutex mutex_;
  // Most recently used first. `bytes_` is the sum of the sizes in this list, and both change only
  // under `mutex_`.
  std::list<std::pair<capture::ContentHash, Blob>> texts_;
  std::size_t bytes_ = 0;
};

// Built on first use; C++ makes that initialization happen once even when several threads arrive
// together.
RebuiltTexts& rebuilt_texts() {
  static RebuiltTexts texts;
  return texts;
}

// One content row as it is stored.
struct StoredRow {
  // The text itself when `base` is empty, already inflated if it was packed; otherwise the
  // difference to apply to the text of `base`.
  Blob bytes;
  std::optional<capture::ContentHash> base;
  std::uint64_t size = 0;
  std::int64_t depth = 0;
};

Result<std::optional<StoredRow>> stored_row(sqlstore::Connection& conn,
                                            const capture::ContentHash& hash) {
  auto cached = sql::lift(conn.prepare_cached(
      "SELECT bytes, base, COALESCE(size, length(bytes)), depth, packed FROM history_content "
      "WHERE hash = ?1"));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement& st = **cached;
  if (auto b = sql::lift(st.bind_blob(1, hash)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st.step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredRow>();
  StoredRow out;
  out.bytes = st.column_blob(0).value_or(Blob{});
  const auto base = st.column_blob(1);
  if (base) {
    // A base that is present but not a 32-byte hash is an error. Taking it as no base would hand
    // the difference out as if it were the text.
    out.base = sql::fixed<32>(base);
    if (!out.base) return std::unexpected(sql::io_other(std::string(kBrokenChain)));
  }
  // A negative length is raised to 0 before the cast; -1 would otherwise become
  // 18446744073709551615.
  out.size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.column_int64(2)));
  out.depth = st.column_int64(3);
  // The schema allows `packed` only on rows without a base and with a size, so what is unpacked
  // here is a whole text and out.size is its real length.
  if (st.column_int64(4) != 0) {
    auto whole = delta::unpack(out.bytes, out.size);
    if (!whole) return std::unexpected(sql::io_other(std::string(kBrokenChain)));
    out.bytes = std::move(*whole);
  }
  return std::optional<StoredRow>(std::move(out));
}

// The depth and length of a stored row, without its bytes; none when
// there is no such row.
Result<std::optional<std::pair<std::int64_t, std::uint64_t>>> chain_depth(
    sqlstore::Connection& conn, const capture::ContentHash& hash) {
  using Found = std::optional<std::pair<std::int64_t, std::uint64_t>>;
  auto cached = sql::lift(conn.prepare_cached(
      "SELECT depth, COALESCE(size, length(bytes)) FROM history_content WHERE hash = ?1"));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement& st = **cached;
  if (auto b = sql::lift(st.bind_blob(1, hash)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st.step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return Found();
  return Found(std::pair(st.column_int64(0), static_cast<std::uint64_t>(
                                                 std::max<std::int64_t>(0, st.column_int64(1)))));
}

// A whole text as it is stored: deflated when that pays, else as it is
// (`kept` then stays empty and `bytes` is the text).
struct WholeForm {
  std::optional<Blob> kept;
  std::span<const std::uint8_t> bytes;
};

// When packing succeeds, `bytes` points into the form's own `kept`, so the form must live as long
// as the span is used, and a copy of the form would still point into the original. When it does
// not, `bytes` points at the caller's text, which must then outlive the form.
WholeForm whole_form(std::span<const std::uint8_t> text) {
  WholeForm form;
  if (text.size() >= kSmallestDifference) form.kept = delta::pack(text);
  form.bytes = form.kept ? std::span<const std::uint8_t>(*form.kept) : text;
  return form;
}

// A hash that already has a row is left as it is and still reports success. `size` is the length
// of the finished text, not of `stored`, because rebuilding and unpacking need the former.
Result<void> insert_content(sqlstore::Connection& conn, const capture::ContentHash& hash,
                            std::span<const std::uint8_t> stored, bool utf8,
                            const capture::ContentHash* base, std::uint64_t size,
                            std::int64_t depth, bool packed) {
  auto cached = sql::lift(
      conn.prepare_cached("INSERT OR IGNORE INTO history_content (hash, bytes, utf8, base, size, "
                          "depth, packed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement& st = **cached;
  // Each bind runs only if the one before succeeded, so `b` ends up holding the first error.
  auto b = st.bind_blob(1, hash);
  // The bytes outlive the statement's run: not copied.
  if (b) b = st.bind_blob_borrowed(2, stored);
  if (b) b = st.bind(3, std::int64_t{utf8 ? 1 : 0});
  if (b) b = base != nullptr ? st.bind_blob(4, *base) : st.bind_null(4);
  if (b) b = st.bind(5, static_cast<std::int64_t>(size));
  if (b) b = st.bind(6, depth);
  if (b) b = st.bind(7, std::int64_t{packed ? 1 : 0});
  if (!b) return std::unexpected(sql::store_error(b.error()));
  return sql::lift(st.run());
}

}  // namespace

// Loads rows from the wanted one downwards until it meets a whole text or a cached one, then
// applies the differences in reverse. Only the finished text is cached, not the steps between.
Result<std::optional<Blob>> content_bytes(sqlstore::Connection& conn,
                                          const capture::ContentHash& hash) {
  auto top = stored_row(conn, hash);
  if (!top) return std::unexpected(top.error());
  if (!*top) return std::optional<Blob>();
  if (!(*top)->base) return std::optional<Blob>(std::move((*top)->bytes));
  // The chain down to a whole text (or one rebuilt lately), then each
  // difference applied upwards.
  std::vector<StoredRow> chain;
  chain.push_back(std::move(**top));
  // The cache is asked only after the row was found here. It serves every store, so asking first
  // could return a text for a hash this store does not hold.
  std::optional<Blob> from = rebuilt_texts().find(hash);
  if (from) return from;
  while (chain.back().base) {
    // A chain of 512 differences and its whole text makes 513 rows and passes. If row 513 still
    // names a base, the chain is too long or circular, and this check is what ends the walk.
    if (static_cast<std::int64_t>(chain.size()) > kDeepestChain) {
      return std::unexpected(sql::io_other(std::string(kBrokenChain)));
    }
    if ((from = rebuilt_texts().find(*chain.back().base))) break;
    auto next = stored_row(conn, *chain.back().base);
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::unexpected(sql::io_other(std::string(kBrokenChain)));
    chain.push_back(std::move(**next));
  }
  // Without a rebuilt text the chain's last row is whole.
  Blob text = from ? std::move(*from) : std::move(chain.back().bytes);
  // Take C stored against B and B against the whole A. With nothing cached the chain is C, B, A:
  // the text starts as A, and i runs 1 (B), then 0 (C). With B cached the chain is just C, and i
  // runs only 0. `from` still tells the cases apart after its value was moved out, since moving
  // does not empty the optional.
  for (std::size_t i = from ? chain.size() : chain.size() - 1; i-- > 0;) {
    auto made = delta::apply(text, chain[i].bytes, chain[i].size);
    if (!made) return std::unexpected(sql::io_other(std::string(kBrokenChain)));
    text = std::move(*made);
  }
  // Checked before the text is cached, so a wrongly rebuilt text is neither returned nor used as
  // the start of another rebuild.
  if (capture::content_address(text) != hash) {
    return std::unexpected(sql::io_other(std::string(kBrokenChain)));
  }
  rebuilt_texts().keep(hash, text);
  return std::optional<Blob>(std::move(text));
}

Result<void> store_content(sqlstore::Connection& conn, const capture::ContentHash& hash,
                           std::span<const std::uint8_t> bytes, bool utf8,
                           const std::optional<ContentBase>& base) {
  // Looked up first so that a text already stored costs no difference and no packing.
  auto held = chain_depth(conn, hash);
  if (!held) return std::unexpected(held.error());
  if (*held) return {};
  // A row stored against itself could never be rebuilt, hence the test on the two hashes.
  if (base && base->hash != hash && bytes.size() >= kSmallestDifference) {
    auto below = chain_depth(conn, base->hash);
    if (!below) return std::unexpected(below.error());
    // The 0 for a missing base is only a filler; the next condition tests `*below` before the
    // depth counts.
    const std::int64_t depth = *below ? (*below)->first + 1 : 0;
    // The rebuild cost is estimated as depth + 1 copies of the longer text. For 1 MiB texts, a
    // base at depth 94 gives 96 copies, exactly the 96 MiB allowed; a base at depth 95 gives 97,
    // and the text is stored whole, which starts a new chain.
    if (*below && depth <= kDeepestChain &&
        static_cast<std::uint64_t>(depth + 1) *
                std::max<std::uint64_t>(bytes.size(), (*below)->second) <=
            kChainCopyBytes) {
      // Owns the base's text when it has to be read; `from` then points into it, so it must
      // outlive the call to delta::make.
      std::optional<Blob> read;
      std::span<const std::uint8_t> from = base->bytes;
      if (!base->bytes_known) {
        auto got = content_bytes(conn, base->hash);
        if (!got) return std::unexpected(got.error());
        read = std::move(*got);
        if (read) from = *read;
      }
      if (base->bytes_known || read) {
        // When no difference comes back, control falls through to the whole form below.
        if (auto ops = delta::make(from, bytes)) {
          return insert_content(conn, hash, *ops, utf8, &base->hash, bytes.size(), depth, false);
        }
      }
    }
  }
  const WholeForm whole = whole_form(bytes);
  return insert_content(conn, hash, whole.bytes, utf8, nullptr, bytes.size(), 0,
                        whole.kept.has_value());
}

// Must run before the matching rows are deleted. `doomed` is pasted in twice as SQL and nothing is
// bound, so its values have to be written out in it. With B stored against A and C against B,
// dooming A selects only B; C keeps its base, which is now whole.
Result<void> detach_dependents(sqlstore::Connection& conn, std::string_view doomed) {
  auto st = sql::prepare(conn, "SELECT hash FROM history_content WHERE base IS NOT NULL AND NOT (" +
                                   std::string(doomed) +
                                   ") AND base IN (SELECT hash FROM history_content WHERE " +
                                   std::string(doomed) + ")");
  if (!st) return std::unexpected(st.error());
  // What is deleted is no longer kept in memory either.
  rebuilt_texts().clear();
  std::vector<capture::ContentHash> kept;
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (auto hash = sql::fixed<32>(st->column_blob(0))) kept.push_back(*hash);
  }
  // Every text is rebuilt before any row changes: rewriting a row whole
  // keeps its text, so the order does not matter.
  std::vector<std::pair<capture::ContentHash, Blob>> whole;
  // content_bytes caches just the text it was asked for, so this loop refills the cleared cache
  // with kept texts and not with the doomed ones they were rebuilt from.
  for (const auto& hash : kept) {
    auto text = content_bytes(conn, hash);
    if (!text) return std::unexpected(text.error());
    if (*text) whole.emplace_back(hash, std::move(**text));
  }
  auto up =
      sql::prepare(conn,
                   "UPDATE history_content SET bytes = ?2, base = NULL, size = ?3, depth = 0, "
                   "packed = ?4 WHERE hash = ?1");
  if (!up) return std::unexpected(up.error());
  // Rows stored against a rewritten row keep their recorded depth. It can then overstate the real
  // chain, which at worst makes store_content choose a whole text sooner.
  for (const auto& [hash, text] : whole) {
    // SQLite refuses new bindings on a statement that has run until it is reset.
    if (auto r = sql::lift(up->reset()); !r) return std::unexpected(r.error());
    const WholeForm form = whole_form(text);
    auto b = up->bind_blob(1, hash);
    if (b) b = up->bind_blob(2, form.bytes);
    if (b) b = up->bind(3, static_cast<std::int64_t>(text.size()));
    if (b) b = up->bind(4, std::int64_t{form.kept ? 1 : 0});
    if (!b) return std::unexpected(sql::store_error(b.error()));
    if (auto r = sql::lift(up->run()); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<std::optional<capture::BlobLocator>> blob_locator(sqlstore::Connection& conn,
                                                         const capture::Plane& plane,
                                                         std::uint64_t actor, std::int64_t seq) {
  using Found = std::optional<capture::BlobLocator>;
  auto st = sql::prepare(conn,
                         "SELECT blob, blob_nonce, blob_len, blob_sha FROM history_records WHERE "
                         "plane = ?1 AND actor = ?2 AND seq = ?3 AND blob IS NOT NULL AND "
                         "blob_nonce IS NOT NULL AND blob_len IS NOT NULL AND blob_sha IS NOT "
                         "NULL");
  if (!st) return std::unexpected(st.error());
  if (auto b = bind_all(*st, {Blob(plane.begin(), plane.end()),
                              [&] {
                                // Actors are stored as 8-byte blobs, and SQLite does not match a
                                // blob against an integer, so the number is converted before it is
                                // bound.
                                const auto a = capture::actor_blob(actor);
                                return Blob(a.begin(), a.end());
                              }(),
                              seq});
      !b) {
    return std::unexpected(b.error());
  }
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return Found();
  return blob_locator_at(*st, 0);
}

std::optional<capture::BlobLocator> blob_locator_at(const sqlstore::Statement& st, int first) {
  const auto blob = st.column_blob(first);
  const auto nonce = st.column_blob(first + 1);
  const auto sha = st.column_blob(first + 3);
  const std::int64_t len = st.column_int64(first + 2);
  // The widths are checked before the copies below, which write into fixed arrays without
  // checking. The type is tested as well because SQLite reads a NULL as the integer 0, which would
  // pass for an empty blob.
  if (!blob || blob->size() != 16 || !nonce || nonce->size() != 24 || !sha || sha->size() != 32 ||
      st.column_type(first + 2) != SQLITE_INTEGER || len < 0) {
    return std::nullopt;
  }
  capture::BlobLocator loc;
  std::copy(blob->begin(), blob->end(), loc.blob.begin());
  std::copy(nonce->begin(), nonce->end(), loc.blob_nonce.begin());
  std::copy(sha->begin(), sha->end(), loc.blob_sha.begin());
  loc.blob_len = len;
  return loc;
}

Result<std::uint32_t> relay_delete_count(sqlstore::Connection& conn, const capture::Plane& plane) {
  auto n = query_count(conn, "SELECT COUNT(*) FROM history_relay_deletes WHERE plane = ?1", plane);
  if (!n) return std::unexpected(n.error());
  if (*n <= 0) return 0u;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
}

// A failing source is logged and not returned as an error: the record falls back to a local
// coordinate, and `degraded` tells that apart from having had no source. The fallback reserves
// nothing, so two draws with no insert between them give the same seq.
Result<DrawnCoordinate> draw_coordinate(sqlstore::Connection& conn,
                                        const capture::FloorSeqSource* source, std::uint8_t shared,
                                        const std::optional<capture::SealNonce>& nonce) {
  bool degraded = false;
  if (source != nullptr) {
    auto seq = source->next();
    if (seq) return DrawnCoordinate{source->actor, *seq, shared, nonce, false};
    log::warn(kLogTarget, kDrawFailed, {{"error", seq.error().message()}});
    degraded = true;
  }
  // Actor 0 written out: the index that answers this holds actor 0's rows
  // only, and a bound value would not show the planner that it applies.
  auto cached = sql::lift(conn.prepare_cached(
      "SELECT COALESCE(MAX(seq), 0) + 1 FROM history_records WHERE actor = x'0000000000000000'"));
  if (!cached) return std::unexpected(cached.error());
  // With no rows of actor 0, MAX is NULL and the first seq is 1; with a highest seq of 41 it is
  // 42.
  auto row = sql::lift((*cached)->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(sql::io_other("a count query returned no row"));
  // The caller's `shared` and nonce are dropped together: the table demands a nonce exactly when
  // shared is 0, so a record with shared 2 must have none.
  return DrawnCoordinate{0, (*cached)->column_int64(0), 2, std::nullopt, degraded};
}

// The labels must stay within the CHECK on history_paused.reason, and "update" must match the
// literal in pause_plane's SQL. The switch has no default, so a compiler with that warning on
// points out a new reason.
std::string_view pause_reason_label(PauseReason reason) {
  switch (reason) {
    case PauseReason::Quota: return "quota";
    case PauseReason::Capped: return "capped";
    case PauseReason::Update: break;
  }
  return "update";
}

Result<void> pause_plane(HistoryDb& db, std::string_view vault_id, const capture::Plane& plane,
                         PauseReason reason, std::int64_t since_ms) {
  auto slot = db.slot(vault_id);
  if (!slot) return std::unexpected(slot.error());
  // The writer stays locked until return, covering the opening of the connection, the write and
  // the comparison of change counts.
  auto conn = HistoryDb::lock_slot(**slot, (*slot)->writer);
  if (!conn->has_value()) {
    auto opened = open_history_connection(db, **slot);
    if (!opened) return std::unexpected(opened.error());
    *conn = std::move(*opened);
  }
  const std::int64_t before = (*conn)->total_changes();
  auto result = [&]() -> Result<void> {
    // Both CASE expressions see the row as it was before the update. Quota at 100 then quota at
    // 200 stays quota since 100; capped at 300 makes it capped since 300; update at 400 makes it
    // update since 400; a later quota at 500 changes neither value.
    auto st = sql::prepare(
        **conn,
        "INSERT INTO history_paused (plane, reason, since_ms) VALUES (?1, ?2, ?3) ON "
        "CONFLICT(plane) DO UPDATE SET reason = CASE WHEN history_paused.reason = 'update' THEN "
        "'update' ELSE excluded.reason END, since_ms = CASE WHEN history_paused.reason IN "
        "('update', excluded.reason) THEN history_paused.since_ms ELSE excluded.since_ms END");
    if (!st) return std::unexpected(st.error());
    if (auto b = bind_all(*st, {Blob(plane.begin(), plane.end()),
                                std::string(pause_reason_label(reason)), since_ms});
        !b) {
      return b;
    }
    return sql::lift(st->run());
  }();
  // Reports failures, and successes that changed a row. The count is compared with the one taken
  // under the same lock, so changes made earlier on this connection do not matter.
  if (!result || (*conn)->total_changes() != before) {
    db.exhaustion().observe_data_root_result(result);
  }
  return result;
}

Result<std::optional<std::array<std::uint8_t, 16>>> HistoryDb::page_id_at_path(
    std::string_view vault_id, std::string_view path) {
  auto held = sql::hold_existing(*this, vault_id, false);
  if (!held) return std::unexpected(held.error());
  // Having no store to hold is an ordinary answer of none here and in the look-ups below, not an
  // error.
  if (!*held) return std::optional<capture::PageId>();
  return capture::page_id_for_path((*held)->conn(), path);
}

Result<std::vector<std::string>> HistoryDb::live_paths(std::string_view vault_id) {
  std::vector<std::string> paths;
  auto held = sql::hold_existing(*this, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return paths;
  // The statement is declared after `held`, so it is destroyed before the hold on its connection.
  // The query sets no order; callers must not rely on one.
  auto st = sql::prepare((*held)->conn(), "SELECT path FROM history_pages WHERE path IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return paths;
    paths.push_back(st->column_text(0).value_or(""));
  }
}

Result<std::vector<std::array<std::uint8_t, 16>>> HistoryDb::alias_group_at_path(
    std::string_view vault_id, std::string_view path) {
  auto held = sql::hold_existing(*this, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::vector<capture::PageId>();
  // Both look-ups use the same hold. A path without a live page gives an empty group, so retired
  // pages are not found by the path they left.
  auto live = capture::page_id_for_path((*held)->conn(), path);
  if (!live) return std::unexpected(live.error());
  if (!*live) return std::vector<capture::PageId>();
  return capture::alias_group((*held)->conn(), **live);
}

Result<std::set<std::pair<std::uint64_t, std::uint64_t>>> HistoryDb::own_shared_keys(
    std::string_view vault_id, const std::array<std::uint8_t, 16>& plane, std::uint64_t actor) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> keys;
  auto held = sql::hold_existing(*this, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return keys;
  auto st = sql::prepare((*held)->conn(),
                         "SELECT actor, seq FROM history_records WHERE plane = ?1 AND shared = 1 "
                         "AND actor = ?2 ORDER BY seq");
  if (!st) return std::unexpected(st.error());
  if (auto b = bind_all(*st, {sql::blob_of(plane), sql::blob_of(capture::actor_blob(actor))}); !b) {
    return std::unexpected(b.error());
  }
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto stored = st->column_blob(0).value_or(std::vector<std::uint8_t>{});
    // The fixed-size span below requires exactly 8 bytes, so a value of another width is skipped
    // before it is made.
    if (stored.size() != 8) continue;
    const std::int64_t seq = st->column_int64(1);
    // A negative seq is recorded as 0 instead of wrapping to a huge unsigned number.
    keys.emplace(capture::actor_from_blob(std::span<const std::uint8_t, 8>(stored.data(), 8)),
                 seq < 0 ? 0 : static_cast<std::uint64_t>(seq));
  }
  return keys;
}

}  // namespace nolvi::features::history::db

namespace nolvi::features::history::db::reads {

std::string page_identity_text(const capture::PageId& page) {
  return sync_protocol::hex_lower(page);
}

// A store that cannot be read and a path without a live page both come back as none; only the
// warning in the log tells them apart.
std::optional<std::string> page_identity(HistoryDb& db, std::string_view vault_id,
                                         std::string_view path) {
  auto id = db.page_id_at_path(vault_id, path);
  if (!id) {
    log::warn(capture::kLogTarget, kIdentityUnreadable,
              {{"vault_id", vault_id}, {"path", path}, {"error", id.error().message()}});
    return std::nullopt;
  }
  if (!*id) return std::nullopt;
  return page_identity_text(**id);
}

std::optional<std::string> page_identity_if_managed(platform::shell::App& app,
                                                    std::string_view vault_id,
                                                    std::string_view path) {
  auto db = app.states().try_get<HistoryDb>();
  if (!db) return std::nullopt;
  return page_identity(*db, vault_id, path);
}

}  // namespace nolvi::features::history::db::reads

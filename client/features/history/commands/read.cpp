/*
 * Turns revision id texts into stored bytes, text or a line diff, and answers the two shell
 * commands built on that. An id is parsed, then looked up in a read transaction against the page
 * bound to a path, and the content state of the record decides between bytes and a refusal. A
 * plain read fetches its bytes after that transaction has ended, while a comparison gathers
 * records and bytes under a single one. The commands check their arguments, run the work through
 * run_blocking and answer from its result.
 */
#include "client/features/history/commands/read.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "client/base/path_text.hpp"
#include "client/features/history/commands/list.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/features/history/transfer/transfer.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"
#include "text/hex.hpp"

namespace nolvi::features::history::commands {
namespace {

// The 16 bytes written as exactly 32 hexadecimal digits, or none.
std::optional<capture::PageId> page_bytes(std::string_view hex) {
  return nolvi::text::parse_hex_bytes<std::tuple_size_v<capture::PageId>>(hex);
}

}  // namespace

// The number must fill the whole text. One leading plus is dropped, so "+12" gives 12 in base 10,
// while "+", "++1", "-1" and the empty text give none. Leading zeros are accepted, so two
// different id texts can name one revision.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const auto digit = [base](char c) {
    const int v = nolvi::text::hex_digit_value(c);
    return v >= 0 && v < base;
  };
  if (!std::all_of(text.begin(), text.end(), digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // A value past 64 bits is reported as out of range and does not wrap: in base 10,
  // 18446744073709551615 is accepted and one more gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// parse_revision_id has to be able to read this form back, so the page text must stay the 32
// hexadecimal digits that page_bytes accepts.
std::string format_revision_id(const capture::PageId& page, std::uint64_t actor,
                               std::uint64_t seq) {
  return fmt::format("{}:{}:{}", db::reads::page_identity_text(page), actor, seq);
}

// Also the answer for an id that does not parse, so a caller cannot tell a malformed id from one
// that names nothing.
CommandError no_such_revision(std::string_view id_text) {
  return db::sql::io_other(fmt::format("no such revision: {}", id_text));
}

CommandError not_this_page(std::string_view id_text, std::string_view path) {
  return db::sql::io_other(fmt::format("revision {} does not belong to {}", id_text, path));
}

Result<capture::PageId> parse_page_id(std::string_view text) {
  const auto page = page_bytes(text);
  if (!page) return std::unexpected(no_such_revision(text));
  return *page;
}

// Splits at the colons and keeps empty pieces, so the count check catches missing and extra fields
// alike. With P for 32 digits, "P:7:42" gives actor 7 and seq 42, while "P:7" has two pieces,
// "P:7:42:" has four, and both are refused.
Result<RevisionId> parse_revision_id(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    // On the last piece colon is npos, so the length is a huge number that substr cuts down to the
    // end of the text.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3) return std::unexpected(no_such_revision(text));
  const auto page = page_bytes(parts[0]);
  if (!page) return std::unexpected(no_such_revision(text));
  RevisionId id;
  id.page = *page;
  const auto actor = parse_unsigned(parts[1]);
  const auto seq = parse_unsigned(parts[2]);
  if (!actor || !seq) return std::unexpected(no_such_revision(text));
  id.actor = *actor;
  id.seq = *seq;
  return id;
}

}  // namespace nolvi::features::history::commands

namespace nolvi::features::history::read {
namespace {

namespace sql = db::sql;
using db::Blob;
using db::decode::ContentRef;

using sql::blob_of;

// Built once, on first use. The page is the first parameter, so actor and seq follow as ?2 and ?3,
// and record_at has to bind in that order. Without the kind filter, rows of other kinds would
// reach decode_revision there.
const std::string& record_at_sql() {
  static const std::string text = fmt::format(
      "SELECT {} WHERE r.page IN ({}) AND r.actor = ?2 AND r.seq = ?3 AND r.kind IN "
      "('revision', 'checkpoint')",
      db::kRecordSelect, capture::alias_group_members_sql());
  return text;
}

// Compares time, actor and seq as one tuple, in the order of the sort, so LIMIT 1 gives the row
// directly before the position. For one actor at time 1000, a position with seq 6 finds seq 5
// ahead of any row at time 999. The position itself is left out.
const std::string& previous_sql() {
  static const std::string text = fmt::format(
      "SELECT {} WHERE r.page IN ({}) AND r.kind = 'revision' AND (r.shown_at_ms, r.actor, "
      "r.seq) < (?2, ?3, ?4) ORDER BY r.shown_at_ms DESC, r.actor DESC, r.seq DESC LIMIT 1",
      db::kRecordSelect, capture::alias_group_members_sql());
  return text;
}

}  // namespace

// The named return type makes the visitor return a reference and not a copy. It points into the
// record, which therefore has to outlive it.
const ContentRef& content_of(const FoundRecord& record) {
  return std::visit([](const auto& r) -> const ContentRef& { return r.content; }, record);
}

// Runs in whatever transaction the caller holds. The page selects its whole alias group, so the
// row found may carry another page than the one asked for. A revision row that does not decode
// also counts as none.
Result<std::optional<FoundRecord>> record_at(sqlstore::Connection& conn,
                                             const capture::PageId& page, std::uint64_t actor,
                                             std::uint64_t seq) {
  // No record carries a seq beyond the store's integers.
  if (seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // The largest seq that reaches the query is 9223372036854775807; one more would turn negative
    // in the signed cast below.
    return std::optional<FoundRecord>();
  }
  auto st = sql::prepare(conn, record_at_sql());
  if (!st) return std::unexpected(st.error());
  if (auto b = db::bind_all(*st, {blob_of(page), blob_of(capture::actor_blob(actor)),
                                  static_cast<std::int64_t>(seq)});
      !b) {
    return std::unexpected(b.error());
  }
  auto row = db::next_record_row(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<FoundRecord>();
  if ((*row)->kind == "checkpoint") {
    auto cp = db::decode::decode_checkpoint(std::move(**row));
    if (!cp) return std::optional<FoundRecord>();
    return std::optional<FoundRecord>(std::move(*cp));
  }
  auto rev = db::decode::decode_revision(std::move(**row));
  if (!rev) return std::optional<FoundRecord>();
  return std::optional<FoundRecord>(std::move(*rev));
}

// A step that finds nothing ends in an outcome, while errors are passed up apart from it. A vault
// without a store and a path without a page both give NoPage. Membership is tested before the
// record is looked up, so a foreign page gives NotThisPage whether or not its record exists.
Result<Resolution> resolve_revision(db::HistoryDb& db, std::string_view vault_id,
                                    std::string_view path, const commands::RevisionId& id) {
  using Outcome = Resolution::Outcome;
  auto held = sql::hold_existing(db, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return Resolution{};
  sqlstore::Connection& conn = (*held)->conn();
  // Only reads: rolled back when it ends.
  auto tx = sql::lift(sqlstore::Transaction::begin(conn));
  if (!tx) return std::unexpected(tx.error());
  auto bound = capture::page_id_for_path(conn, path);
  if (!bound) return std::unexpected(bound.error());
  if (!*bound) return Resolution{};
  auto group = capture::alias_group(conn, **bound);
  if (!group) return std::unexpected(group.error());
  if (std::find(group->begin(), group->end(), id.page) == group->end()) {
    return Resolution{Outcome::NotThisPage, std::nullopt};
  }
  auto record = record_at(conn, id.page, id.actor, id.seq);
  if (!record) return std::unexpected(record.error());
  if (!*record) return Resolution{Outcome::NoRecord, std::nullopt};
  return Resolution{Outcome::Found, std::move(*record)};
}

Result<std::optional<Blob>> record_bytes(sqlstore::Connection& conn, const ContentRef& content) {
  if (content.kind != ContentRef::Kind::Present) return std::optional<Blob>();
  return db::content_bytes(conn, content.hash);
}

// id_text serves the message alone, which lets restore_deleted_page pass a page id in its place.
Result<Blob> stored_bytes_or_gone(db::HistoryDb& db, std::string_view vault_id,
                                  const capture::ContentHash& hash, std::string_view id_text) {
  auto bytes = transfer::stored_content(db, vault_id, hash);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) {
    return std::unexpected(
        sql::io_other(fmt::format("revision {} is recorded but its stored text is gone", id_text)));
  }
  return std::move(**bytes);
}

// The transaction of resolve_revision is over by the time the bytes are looked up by hash.
// Contents that vanish in between are therefore reported as gone, like contents that were not held
// to begin with.
Result<Blob> read_revision_bytes(db::HistoryDb& db, std::string_view vault_id,
                                 std::string_view path, std::string_view id_text) {
  using Outcome = Resolution::Outcome;
  auto id = commands::parse_revision_id(id_text);
  if (!id) return std::unexpected(id.error());
  auto resolved = resolve_revision(db, vault_id, path, *id);
  if (!resolved) return std::unexpected(resolved.error());
  switch (resolved->outcome) {
    case Outcome::NoPage:
    case Outcome::NoRecord: return std::unexpected(commands::no_such_revision(id_text));
    case Outcome::NotThisPage: return std::unexpected(commands::not_this_page(id_text, path));
    case Outcome::Found: break;
  }
  const ContentRef& content = content_of(*resolved->record);
  switch (content.kind) {
    case ContentRef::Kind::Present:
      return stored_bytes_or_gone(db, vault_id, content.hash, id_text);
    case ContentRef::Kind::NoBytes:
      return std::unexpected(sql::io_other(fmt::format(
          "revision {} records an adoption whose contents were not retained", id_text)));
    case ContentRef::Kind::Damaged: return std::unexpected(commands::no_such_revision(id_text));
    case ContentRef::Kind::Owed:
    case ContentRef::Kind::Gone: break;
  }
  return std::unexpected(
      sql::io_other(fmt::format("revision {} is recorded but its stored text is gone", id_text)));
}

Result<std::string> revision_text(Blob bytes) {
  const std::string_view text = sql::text_view(bytes);
  if (!base::is_valid_utf8(text)) return std::unexpected(CommandError::revision_not_text());
  return std::string(text);
}

// Takes one row per turn and moves the position to it, passing over rows that do not decode or are
// hidden. For one actor and time, starting from seq 9 with 8 hidden and 7 damaged, the third turn
// returns 6. The position falls strictly, so the walk ends at the latest when no row is left.
Result<std::optional<db::decode::HistoryRevision>> previous_revision(
    sqlstore::Connection& conn, const capture::PageId& page, Position before,
    std::span<const std::uint64_t> machine_actors) {
  using Found = std::optional<db::decode::HistoryRevision>;
  auto st = sql::prepare(conn, previous_sql());
  if (!st) return std::unexpected(st.error());
  // The walk goes on from each row's actor exactly as stored, so a row
  // whose actor is not 8 bytes is skipped like any row that does not
  // decode, rather than ending the walk.
  std::int64_t shown_at_ms = before.shown_at_ms;
  Blob actor = blob_of(capture::actor_blob(before.actor));
  std::int64_t seq = before.seq;
  for (;;) {
    if (auto r = sql::lift(st->reset()); !r) return std::unexpected(r.error());
    if (auto b = db::bind_all(*st, {blob_of(page), shown_at_ms, actor, seq}); !b) {
      return std::unexpected(b.error());
    }
    auto row = db::next_record_row(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) return Found();
    // The position is copied before decode_revision takes the row over. The time must equal the
    // shown_at_ms that the query sorts by, or rows would be repeated or skipped: with no at_ms and
    // a minted_at_ms of 1500, the walk goes on from 1500.
    shown_at_ms = (*row)->at_ms.value_or((*row)->minted_at_ms);
    actor = (*row)->actor;
    seq = (*row)->seq;
    auto revision = db::decode::decode_revision(std::move(**row));
    if (revision) {
      auto hidden = list::is_hidden(conn, *revision, machine_actors);
      if (!hidden) return std::unexpected(hidden.error());
      if (!*hidden) return Found(std::move(*revision));
    }
  }
}

}  // namespace nolvi::features::history::read

namespace nolvi::features::history::commands {
namespace {

namespace args = platform::shell::args;
namespace sql = db::sql;
using db::Blob;
using diff::DiffKind;
using diff::DiffReply;
using platform::shell::Json;

using sql::text_view;

bool is_utf8(const Blob& bytes) { return base::is_valid_utf8(text_view(bytes)); }

// What the store's one read transaction of a comparison found.
struct Compared {
  // Taken from the record found, which can sit on another page of the alias group than the id
  // names.
  capture::PageId revision_page{};
  std::optional<Blob> revision_bytes;
  // Kept apart from the bytes because the answers differ: no predecessor gives an Origin diff, a
  // predecessor without bytes gives a Missing reply.
  bool has_predecessor = false;
  std::optional<Blob> predecessor_bytes;
};

// One transaction covers the alias group, both records, the previous version and the bytes, so
// they belong to the same state of the store. Contents without bytes are not an error here;
// history_diff turns them into a reply.
Result<Compared> read_compared(db::HistoryDb& db, std::string_view vault_id,
                               std::string_view rel_path, const RevisionId& revision,
                               std::string_view revision_text, const RevisionId& anchor,
                               std::string_view anchor_text, Versus versus) {
  // Only the walk back to the previous version needs the machine's actors.
  const auto machine_actors = versus == Versus::Predecessor
                                  ? db.health_snapshot(vault_id).machine_actors
                                  : std::vector<std::uint64_t>{};
  auto held = sql::hold_existing(db, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::unexpected(no_such_revision(revision_text));
  sqlstore::Connection& conn = (*held)->conn();
  auto tx = sql::lift(sqlstore::Transaction::begin(conn));
  if (!tx) return std::unexpected(tx.error());
  auto bound = capture::page_id_for_path(conn, rel_path);
  if (!bound) return std::unexpected(bound.error());
  if (!*bound) return std::unexpected(no_such_revision(revision_text));
  auto group = capture::alias_group(conn, **bound);
  if (!group) return std::unexpected(group.error());
  auto member = [&](const capture::PageId& page) {
    return std::find(group->begin(), group->end(), page) != group->end();
  };
  // Both ids have to belong to the page at the path, and the refusal names the one that does not.
  if (!member(revision.page)) return std::unexpected(not_this_page(revision_text, rel_path));
  if (!member(anchor.page)) return std::unexpected(not_this_page(anchor_text, rel_path));
  auto rev = read::record_at(conn, **bound, revision.actor, revision.seq);
  if (!rev) return std::unexpected(rev.error());
  auto anc = read::record_at(conn, **bound, anchor.actor, anchor.seq);
  if (!anc) return std::unexpected(anc.error());
  if (!*rev || !*anc) return std::unexpected(no_such_revision(revision_text));

  // The previous version is sought from the anchor and not from the revision. With shown revisions
  // at positions 3, 5 and 8, revision 8 anchored at 5 is compared with 3; anchored at itself it is
  // compared with 5.
  const read::Position anchor_at = timeline::position_of(**anc);
  Compared out;
  out.revision_page = timeline::head_of(**rev).page;
  std::optional<db::decode::HistoryRevision> predecessor;
  if (versus == Versus::Predecessor) {
    auto prev = read::previous_revision(conn, **bound, anchor_at, machine_actors);
    if (!prev) return std::unexpected(prev.error());
    predecessor = std::move(*prev);
  }
  auto bytes = read::record_bytes(conn, read::content_of(**rev));
  if (!bytes) return std::unexpected(bytes.error());
  out.revision_bytes = std::move(*bytes);
  if (predecessor) {
    out.has_predecessor = true;
    auto prev_bytes = read::record_bytes(conn, predecessor->content);
    if (!prev_bytes) return std::unexpected(prev_bytes.error());
    out.predecessor_bytes = std::move(*prev_bytes);
  }
  // An anchor equal to the revision passes. The check also applies to a comparison with the
  // current note, where the anchor's position is otherwise unused.
  if (anchor_at > timeline::position_of(**rev)) {
    return std::unexpected(sql::io_other(fmt::format(
        "anchor {} is newer than the revision it anchors: {}", anchor_text, revision_text)));
  }
  return out;
}

}  // namespace

Result<std::string> history_content(db::HistoryDb& db, std::string_view vault_id,
                                    std::string_view rel_path, std::string_view revision_id,
                                    const kernel::cache_db::ConfiguredVaultLookup& lookup) {
  if (auto dir = resolve_vault_store(db.data_root(), vault_id, lookup); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  auto bytes = read::read_revision_bytes(db, vault_id, rel_path, revision_id);
  if (!bytes) return std::unexpected(bytes.error());
  auto text = read::revision_text(std::move(*bytes));
  // Reached only with bytes that were found, so failures to resolve or read a revision do not note
  // this cause.
  if (!text) db.note_cause(vault_id, HistoryHealthCause::EncodingRefusal);
  return text;
}

// A bad id, a foreign page or a store failure is an error, while contents that are not held or are
// not UTF-8 give a normal reply of kind Missing or Unreadable. The revision's own bytes are judged
// before the other side is looked at.
Result<DiffReply> history_diff(
    db::HistoryDb& db, std::string_view vault_id, std::string_view rel_path,
    std::string_view revision_id, std::string_view anchor_id, Versus versus,
    const kernel::cache_db::ConfiguredVaultLookup& lookup,
    const std::function<Result<std::filesystem::path>(std::string_view)>& vault_root) {
  if (auto dir = resolve_vault_store(db.data_root(), vault_id, lookup); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  auto revision = parse_revision_id(revision_id);
  if (!revision) return std::unexpected(revision.error());
  auto anchor = parse_revision_id(anchor_id);
  if (!anchor) return std::unexpected(anchor.error());
  auto found =
      read_compared(db, vault_id, rel_path, *revision, revision_id, *anchor, anchor_id, versus);
  if (!found) return std::unexpected(found.error());
  if (!found->revision_bytes) return DiffReply{DiffKind::Missing, {}};
  if (!is_utf8(*found->revision_bytes)) return DiffReply{DiffKind::Unreadable, {}};
  const std::string_view revision_text = text_view(*found->revision_bytes);

  if (versus == Versus::Current) {
    auto root = vault_root(vault_id);
    if (!root) return std::unexpected(root.error());
    // Serves as a check on the relative path; the resolved path is dropped, and the read below
    // starts from the root again.
    if (auto file = kernel::fs::resolve_vault_path(*root, rel_path); !file) {
      return std::unexpected(file.error());
    }
    // Opened below the root without following a link in any component.
    auto current = kernel::fs::read_if_present_in_vault(*root, rel_path);
    if (!current) return std::unexpected(current.error());
    // The transaction of read_compared ended before the file was read, so the path may by now be
    // bound to another page. Asking again after the read keeps the revision from being compared
    // with a different note.
    auto group = db.alias_group_at_path(vault_id, rel_path);
    if (!group) return std::unexpected(group.error());
    if (std::find(group->begin(), group->end(), found->revision_page) == group->end()) {
      return std::unexpected(not_this_page(revision_id, rel_path));
    }
    if (!base::is_valid_utf8(*current)) return DiffReply{DiffKind::Unreadable, {}};
    return read::compare_texts(revision_text, *current);
  }

  if (!found->has_predecessor) {
    // With nothing before it, the revision is compared with an empty text, so all its lines count
    // as new.
    return DiffReply{DiffKind::Origin, diff::diff_lines("", revision_text)};
  }
  if (!found->predecessor_bytes) return DiffReply{DiffKind::Missing, {}};
  if (!is_utf8(*found->predecessor_bytes)) return DiffReply{DiffKind::Unreadable, {}};
  return read::compare_texts(text_view(*found->predecessor_bytes), revision_text);
}

void history_content_command(platform::shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  auto revision_id = args::required<std::string>(call, "revisionId");
  if (!revision_id) return void(call.reply.reject(revision_id.error()));
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto db = args::state_or_reject<db::HistoryDb>(call, "db");
  if (!db) return;
  // The work captures the locals by reference, so it has to be finished when run_blocking returns.
  auto text = platform::shell::run_blocking(call, [&] {
    return history_content(*db, *vault_id, *rel_path, *revision_id,
                           kernel::cache_db::configured_vaults(*state));
  });
  platform::shell::answer(call.reply, std::move(text), [](std::string& t) { return Json(t); });
}

void history_diff_command(platform::shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  auto revision_id = args::required<std::string>(call, "revisionId");
  if (!revision_id) return void(call.reply.reject(revision_id.error()));
  auto anchor_id = args::required<std::string>(call, "anchorId");
  if (!anchor_id) return void(call.reply.reject(anchor_id.error()));
  // The index in this list is cast to Versus below, so the order has to match the enumerators:
  // "current" has index 1 and becomes static_cast<Versus>(1).
  static constexpr std::string_view kVersus[] = {"predecessor", "current"};
  Versus versus = Versus::Predecessor;
  auto written = args::optional<Json>(call, "versus");
  if (!written) return void(call.reply.reject(written.error()));
  if (*written) {
    auto index = args::read_variant(**written, kVersus);
    if (!index)
      return void(call.reply.reject(args::refusal(call.command, "versus", index.error())));
    versus = static_cast<Versus>(*index);
  }
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto db = args::state_or_reject<db::HistoryDb>(call, "db");
  if (!db) return;
  auto reply = platform::shell::run_blocking(call, [&] {
    // The root lookup is passed as a callable because a comparison with the predecessor does not
    // need the root at all.
    return history_diff(*db, *vault_id, *rel_path, *revision_id, *anchor_id, versus,
                        kernel::cache_db::configured_vaults(*state), [&](std::string_view id) {
                          return kernel::cache_db::configured_vault_path(*state, id);
                        });
  });
  platform::shell::answer(call.reply, std::move(reply),
                          [](const DiffReply& r) { return diff::to_json(r); });
}

}  // namespace nolvi::features::history::commands

/*
 * Gives versions their names and clears them by appending checkpoint records, never by changing a
 * row. history_set_label checks the vault, the name and the revision id, stops early when there is
 * no name to clear, and otherwise calls write_checkpoint. That finds the named record, picks the
 * checkpoint to continue and inserts the new record in one transaction. Readers go through
 * current_checkpoints, which keeps the newest decodable record of each checkpoint id.
 */
#include "client/features/history/commands/label.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "client/features/history/commands/list.hpp"
#include "client/features/history/commands/read.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/features/history/timeline/timeline.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"
#include "text/text.hpp"

namespace nolvi::features::history::label {
namespace {

namespace sql = db::sql;
using db::Blob;

using sql::blob_of;

// The newest-first order is what lets current_checkpoints take the first row of an id as its
// current state. The text is built once, on first use.
const std::string& checkpoints_sql() {
  static const std::string text = fmt::format(
      "SELECT {} WHERE r.page IN ({}) AND r.kind = 'checkpoint' ORDER BY r.minted_at_ms DESC, "
      "r.actor DESC, r.seq DESC",
      db::kRecordSelect, capture::alias_group_members_sql());
  return text;
}

// named_record reads these columns by position, 0 to 7, so a change to the list must be made there
// too. Both kinds are accepted, so a checkpoint can itself be the record that is named.
const std::string& named_record_sql() {
  static const std::string text = fmt::format(
      "SELECT shown_at_ms, content, content_state = 'owed', blob, blob_len, blob_sha, "
      "blob_nonce, page FROM history_records WHERE page IN ({}) AND actor = ?2 AND seq = ?3 AND "
      "kind IN ('revision', 'checkpoint')",
      capture::alias_group_members_sql());
  return text;
}

// Finds the newest checkpoint whose current state still has a label for this moment and content.
// The NOT EXISTS part drops every row that has a newer one of the same id on its page. After a
// name is set and then cleared, the first row is outdated and the second has no label, so neither
// is found and the next name starts a new id. IS, unlike =, also matches when both hashes are
// NULL.
const std::string& continued_sql() {
  static const std::string text = fmt::format(
      "SELECT r.checkpoint_id FROM history_records r WHERE r.page IN ({}) AND r.kind = "
      "'checkpoint' AND r.at_ms = ?2 AND COALESCE(r.content, r.blob_sha) IS ?3 AND r.label IS "
      "NOT NULL AND NOT EXISTS (SELECT 1 FROM history_records n WHERE n.page = r.page AND n.kind "
      "= 'checkpoint' AND n.checkpoint_id = r.checkpoint_id AND (n.minted_at_ms, n.actor, n.seq) "
      "> (r.minted_at_ms, r.actor, r.seq)) ORDER BY r.minted_at_ms DESC, r.actor DESC, r.seq "
      "DESC LIMIT 1",
      capture::alias_group_members_sql());
  return text;
}

// The record a checkpoint names, as its row holds it.
struct NamedRecord {
  capture::PageId page{};
  std::int64_t shown_at_ms = 0;
  std::optional<capture::ContentHash> content;
  bool owed = false;
  // Kept apart from `blob`, since an owed record can be matched by its hash even when the rest of
  // the locator is unusable.
  std::optional<capture::ContentHash> blob_sha;
  std::optional<capture::BlobLocator> blob;  // all four columns, well formed
};

Result<std::optional<NamedRecord>> named_record(sqlstore::Connection& conn,
                                                const commands::RevisionId& id) {
  // SQLite integers are signed 64-bit, so a seq such as 9223372036854775808 cannot be stored. The
  // cast below would make it negative, so it is answered as no record.
  if (id.seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::optional<NamedRecord>();
  }
  auto st = sql::prepare(conn, named_record_sql());
  if (!st) return std::unexpected(st.error());
  if (auto b = db::bind_all(*st, {blob_of(id.page), blob_of(capture::actor_blob(id.actor)),
                                  static_cast<std::int64_t>(id.seq)});
      !b) {
    return std::unexpected(b.error());
  }
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<NamedRecord>();
  auto page = capture::id16_from_blob(st->column_blob(7).value_or(Blob{}), "history page id");
  if (!page) return std::unexpected(page.error());
  NamedRecord named;
  named.page = *page;
  named.shown_at_ms = st->column_int64(0);
  named.content = sql::fixed<32>(st->column_blob(1));
  named.owed = st->column_int64(2) == 1;
  const auto blob = sql::fixed<16>(st->column_blob(3));
  const auto sha = sql::fixed<32>(st->column_blob(5));
  named.blob_sha = sha;
  const auto nonce = sql::fixed<24>(st->column_blob(6));
  // The type is checked because reading a NULL length as an integer would give 0, which looks like
  // a real length.
  if (blob && sha && nonce && st->column_type(4) == SQLITE_INTEGER) {
    named.blob = capture::BlobLocator{*blob, *nonce, st->column_int64(4), *sha};
  }
  return std::optional<NamedRecord>(named);
}

// The hash a checkpoint of the record is matched by.
std::optional<capture::ContentHash> match_hash(const NamedRecord& named) {
  // Content held in the row comes before a hash that is only owed. A record with neither gives no
  // hash, which the query matches against checkpoints without content.
  if (named.content) return named.content;
  if (named.owed) return named.blob_sha;
  return std::nullopt;
}

Result<std::optional<capture::PageId>> checkpoint_to_continue(
    sqlstore::Connection& conn, const capture::PageId& page, std::int64_t at_ms,
    const std::optional<capture::ContentHash>& hash) {
  auto st = sql::prepare(conn, continued_sql());
  if (!st) return std::unexpected(st.error());
  // A missing hash is bound as NULL instead of being left out, so the query still looks for a
  // checkpoint without content at that moment.
  if (auto b = db::bind_all(*st, {blob_of(page), at_ms,
                                  hash ? db::Param(blob_of(*hash)) : db::Param(std::monostate{})});
      !b) {
    return std::unexpected(b.error());
  }
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<capture::PageId>();
  return std::optional<capture::PageId>(sql::fixed<16>(st->column_blob(0)));
}

}  // namespace

Result<std::string> checked_name(std::string_view name) {
  // Trimming comes first, so surrounding white space neither counts toward the limit nor makes a
  // blank name pass. The count is of scalar values, not bytes: 64 letters of two bytes each are
  // accepted, 65 are not.
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(CommandError::version_name_empty());
  if (text::scalar_count(trimmed) > kMaxNameChars) {
    return std::unexpected(CommandError::version_name_too_long(kMaxNameChars));
  }
  return std::string(trimmed);
}

Result<std::vector<db::decode::HistoryCheckpoint>> current_checkpoints(
    db::HistoryDb& db, std::string_view vault_id, const capture::PageId& page) {
  using States = std::vector<db::decode::HistoryCheckpoint>;
  auto held = sql::hold_existing(db, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return States();
  auto st = sql::prepare((*held)->conn(), checkpoints_sql());
  if (!st) return std::unexpected(st.error());
  auto rows = db::collect_record_rows(*st, {blob_of(page)});
  if (!rows) return std::unexpected(rows.error());
  States states;
  std::set<capture::PageId> seen;
  for (auto& row : *rows) {
    auto cp = db::decode::decode_checkpoint(std::move(row));
    // Rows come newest first, so the first one of each id wins: A3, B2, A1 gives A3 and B2. A row
    // that does not decode is skipped before its id is noted, so an older row of the same
    // checkpoint can take its place. Cleared checkpoints stay in the result, without a label.
    if (!cp || !seen.insert(cp->checkpoint_id).second) continue;
    states.push_back(std::move(*cp));
  }
  return states;
}

bool labelled_at(std::span<const db::decode::HistoryCheckpoint> states, std::int64_t stamp,
                 const std::optional<capture::ContentHash>& hash) {
  return timeline::named_checkpoint_at(states, stamp, hash).has_value();
}

// Two nested lambdas set the order of the clean-up. The inner one ends the transaction before the
// change count is read again, and the outer one lets go of the connection before the result is
// reported to `db`. A refusal is an ordinary outcome, not an error, and returns before anything is
// inserted.
Result<WriteOutcome> write_checkpoint(db::HistoryDb& db, std::string_view vault_id,
                                      std::string_view path, const commands::RevisionId& id,
                                      const std::optional<std::string>& name,
                                      const CaptureContext& context) {
  bool changed = false;
  bool degraded = false;
  const auto floor = capture::floor_seq_source(context.plane);
  auto outcome = [&]() -> Result<WriteOutcome> {
    auto held = sql::hold_existing(db, vault_id, true);
    if (!held) return std::unexpected(held.error());
    if (!*held) return WriteOutcome::NoPage;
    sqlstore::Connection& conn = (*held)->conn();
    const std::int64_t before = conn.total_changes();
    auto done = [&]() -> Result<WriteOutcome> {
      auto tx = sql::lift(sqlstore::Transaction::begin(conn));
      if (!tx) return std::unexpected(tx.error());
      auto bound = capture::page_id_for_path(conn, path);
      if (!bound) return std::unexpected(bound.error());
      // The path decides which page is meant. The id must then lie in that page's alias group, so
      // a revision id taken from another page cannot be named through this path.
      if (!*bound) return WriteOutcome::NoPage;
      auto group = capture::alias_group(conn, **bound);
      if (!group) return std::unexpected(group.error());
      if (std::find(group->begin(), group->end(), id.page) == group->end()) {
        return WriteOutcome::NotThisPage;
      }
      auto named = named_record(conn, id);
      if (!named) return std::unexpected(named.error());
      if (!*named) return WriteOutcome::NoRecord;
      const auto hash = match_hash(**named);
      auto continued = checkpoint_to_continue(conn, id.page, (*named)->shown_at_ms, hash);
      if (!continued) return std::unexpected(continued.error());
      // The coordinate is drawn only after the last refusal, so NoPage, NotThisPage and NoRecord
      // use none up.
      auto coord = db::draw_coordinate(conn, floor ? &*floor : nullptr, context.plane.shared,
                                       context.plane.nonce);
      if (!coord) return std::unexpected(coord.error());
      degraded = coord->degraded;

      capture::NewRecord row;
      row.plane = context.plane.plane;
      row.actor = coord->actor;
      row.seq = coord->seq;
      row.shared = coord->shared;
      row.nonce = coord->nonce;
      row.kind = "checkpoint";
      // This is the page the record's row holds, which may be another page of the group than the
      // one in the id.
      row.page = (*named)->page;
      row.minted_at_ms = context.now_ms;
      // The checkpoint keeps two times: at_ms is the moment it names and minted_at_ms is when the
      // name was written. A version shown at 1000 and named at 5000 gets at_ms 1000 and
      // minted_at_ms 5000.
      row.at_ms = (*named)->shown_at_ms;
      row.own = true;
      // Continuing an id makes the new row replace the old name as the current state. Without one
      // to continue, a fresh id starts a checkpoint of its own.
      row.checkpoint_id = *continued ? **continued : capture::mint_page_id();
      row.label = name;
      row.content_state = "none";
      // Only a record that sets a name carries content. One that clears a name keeps state "none",
      // as it merely ends the checkpoint's label.
      if (name) {
        if ((*named)->content) {
          row.content = (*named)->content;
          row.content_state = "present";
        } else if ((*named)->owed && (*named)->blob) {
          // The content is not here yet, so the blob's locator is copied and the checkpoint owes
          // the same content as the record it names.
          row.content_state = "owed";
          row.blob = (*named)->blob;
        }
      }
      if (auto r = capture::insert_record(conn, row); !r) return std::unexpected(r.error());
      if (auto r = sql::lift(tx->commit()); !r) return std::unexpected(r.error());
      return WriteOutcome::Done;
    }();
    changed = conn.total_changes() != before;
    return done;
  }();
  // Errors are reported, and so are results that changed rows. A refusal that wrote nothing says
  // nothing about the data root and is left out.
  if (!outcome || changed) db.exhaustion().observe_data_root_result(outcome);
  // The flag is set only once the record is committed; a degraded coordinate from a failed write
  // leaves it alone.
  if (outcome && *outcome == WriteOutcome::Done && degraded) db.set_no_coordinate(vault_id, true);
  return outcome;
}

}  // namespace nolvi::features::history::label

namespace nolvi::features::history::commands {

namespace args = platform::shell::args;

Result<void> history_set_label(db::HistoryDb& db, kernel::account::AccountStore* account,
                               std::string_view vault_id, std::string_view rel_path,
                               std::string_view revision_id, std::optional<std::string> name,
                               const kernel::cache_db::ConfiguredVaultLookup& lookup) {
  if (auto dir = resolve_vault_store(db.data_root(), vault_id, lookup); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  // The name is checked before the revision is looked up, so a bad name is refused without reading
  // the history.
  if (name) {
    auto checked = label::checked_name(*name);
    if (!checked) return std::unexpected(checked.error());
    name = std::move(*checked);
  }
  auto id = parse_revision_id(revision_id);
  if (!id) return std::unexpected(id.error());
  // Only clearing needs this look ahead. When a name is set, write_checkpoint makes its own checks
  // of the page and the record inside the transaction.
  if (!name) {
    // Clearing a version that has no name writes nothing.
    using Outcome = read::Resolution::Outcome;
    auto resolved = read::resolve_revision(db, vault_id, rel_path, *id);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->outcome == Outcome::NotThisPage) {
      return std::unexpected(not_this_page(revision_id, rel_path));
    }
    if (resolved->outcome != Outcome::Found) return std::unexpected(no_such_revision(revision_id));
    const auto& record = *resolved->record;
    auto states = label::current_checkpoints(db, vault_id, id->page);
    if (!states) return std::unexpected(states.error());
    // The stamp and the hash must both match a state that still has a label, so clearing the same
    // version a second time returns here and appends no record.
    if (!label::labelled_at(*states, timeline::stamp_of(record),
                            list::content_hash(read::content_of(record)))) {
      return {};
    }
  }
  const label::CaptureContext context{capture::capture_plane(db, account, vault_id, false),
                                      capture::now_ms()};
  auto written = label::write_checkpoint(db, vault_id, rel_path, *id, name, context);
  if (!written) return std::unexpected(written.error());
  switch (*written) {
    case label::WriteOutcome::Done: return {};
    case label::WriteOutcome::NotThisPage:
      return std::unexpected(not_this_page(revision_id, rel_path));
    // Callers get the same error for a page without history and for a record that is not there.
    case label::WriteOutcome::NoPage:
    case label::WriteOutcome::NoRecord: break;
  }
  return std::unexpected(no_such_revision(revision_id));
}

void history_set_label_command(platform::shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  auto revision_id = args::required<std::string>(call, "revisionId");
  if (!revision_id) return void(call.reply.reject(revision_id.error()));
  auto name = args::optional<std::string>(call, "label");
  if (!name) return void(call.reply.reject(name.error()));
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto db = args::state_or_reject<db::HistoryDb>(call, "db");
  if (!db) return;
  // The account store is optional: without one a null pointer is passed on, and the call is not
  // rejected.
  auto account = call.app->states().try_get<kernel::account::AccountStore>();
  // The lambda borrows the locals above by reference, so they must stay alive until the work is
  // done. The name is moved out and must not be read afterwards.
  auto done = platform::shell::run_blocking(call, [&] {
    return history_set_label(*db, account.get(), *vault_id, *rel_path, *revision_id,
                             std::move(*name), kernel::cache_db::configured_vaults(*state));
  });
  platform::shell::answer(call.reply, done);
}

}  // namespace nolvi::features::history::commands

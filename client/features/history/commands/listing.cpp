/*
 * Answers the history view's listing commands. It reads an alias group's records newest first in
 * windows, drops what is not shown, and turns what is left into rows. history_list_body drives the
 * work: it decodes the cursor into a position, asks fetch_window for shown entries, probes for
 * older neighbours of the oldest row, then builds the rows and the next cursor. Its helpers hold
 * the read connection just for their own reads, since checkpoint_listed takes that connection
 * itself. The command functions at the end read the arguments, run the bodies through run_blocking
 * and answer the call.
 */
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "client/error/json_text.hpp"
#include "client/features/history/commands/commands.hpp"
#include "client/features/history/commands/list.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::history::list {
namespace {

namespace sql = db::sql;
using db::decode::HistoryCheckpoint;
using db::decode::HistoryRevision;

// The largest stamp and sequence number a signed column can hold. A first page starts below it,
// and cursor numbers too large for the signed type are lowered to it.
constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();

// The statements run per page of the alias group (see GroupWalk).
const MemberQuery& window_query() {
  // The comparison is over the whole (moment, actor, seq) triple and is strict, so a window starts
  // just below the record its bound names and does not repeat it. The LIMIT applies to one page's
  // statement; query_window applies it again to the merged rows.
  static const MemberQuery query = MemberQuery::newest_first(
      "r.kind IN ('revision', 'checkpoint') AND (r.shown_at_ms, r.actor, r.seq) < (?2, ?3, ?4)",
      " LIMIT ?5");
  return query;
}

// Every record of one moment below a position.
const MemberQuery& tie_query() {
  // ?2 serves twice: as the first part of the bound and as the moment the records must share. With
  // the bound (40, B, 7) it finds the records of moment 40 that sort below actor B, seq 7, and
  // nothing of moment 39. It carries no LIMIT, so callers must pass none.
  static const MemberQuery query = MemberQuery::newest_first(
      "r.kind IN ('revision', 'checkpoint') AND (r.shown_at_ms, r.actor, r.seq) < (?2, ?3, ?4) "
      "AND r.shown_at_ms = ?2");
  return query;
}

// Converts to the signed form the store compares with. A plain cast would turn 2^63 into a
// negative number and place the bound below all ordinary records.
std::int64_t clamped(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(kTop) ? kTop : static_cast<std::int64_t>(value);
}

// One window read under the read connection: the entries and the tie fill.
Result<std::vector<ListEntry>> read_window(db::HistoryDb& db, std::string_view vault_id,
                                           std::span<const capture::PageId> group,
                                           const std::optional<PageBound>& bound,
                                           std::uint32_t limit) {
  auto held = sql::hold_existing(db, vault_id, false);
  if (!held) return std::unexpected(held.error());
  // A vault with no store yet reads as an empty window, which callers take as the end of the
  // listing, not as an error.
  if (!*held) return std::vector<ListEntry>();
  sqlstore::Connection& conn = (*held)->conn();
  auto window = query_window(conn, window_query(), group, bound, limit);
  if (!window) return std::unexpected(window.error());
  // A full window may have been cut in the middle of a moment. With a limit of 3 and records at
  // moments 50, 40, 40 and 40, the window ends at the second 40 and this step appends the third.
  // The added records sort below the last entry, so the window stays newest first and may hold
  // more than `limit` entries.
  if (!window->empty() && window->size() >= limit) {
    auto ties =
        query_window(conn, tie_query(), group, timeline::position_of(window->back()), std::nullopt);
    if (!ties) return std::unexpected(ties.error());
    std::move(ties->begin(), ties->end(), std::back_inserter(*window));
  }
  return window;
}

// The alias group of `page`, read once for every window of one listing.
Result<std::vector<capture::PageId>> group_of(db::HistoryDb& db, std::string_view vault_id,
                                              const capture::PageId& page) {
  // The hold ends on return, before the caller goes on to functions that take the connection
  // themselves.
  auto held = sql::hold_existing(db, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::vector<capture::PageId>();
  return capture::alias_group((*held)->conn(), page);
}

// Which revisions of the window are hidden, under one hold of the read
// connection.
Result<std::vector<bool>> hidden_flags(db::HistoryDb& db, std::string_view vault_id,
                                       std::span<const ListEntry> window) {
  // The flags run parallel to the window, one per entry. Checkpoints keep false here because
  // fetch_window decides them through checkpoint_listed, which cannot be called while this
  // function holds the connection.
  const auto machine_actors = db.health_snapshot(vault_id).machine_actors;
  std::vector<bool> hidden(window.size(), false);
  auto held = sql::hold_existing(db, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return hidden;
  // One read transaction over every row's question: each statement run on
  // its own would take and drop the file's lock and look for a journal.
  // Nothing is written: it ends by rolling back.
  auto reading = sqlstore::Transaction::begin((*held)->conn());
  // The alias group of each page the window holds, read once.
  std::vector<std::pair<capture::PageId, std::vector<capture::PageId>>> groups;
  for (std::size_t i = 0; i < window.size(); ++i) {
    const auto* revision = std::get_if<HistoryRevision>(&window[i]);
    if (revision == nullptr) continue;
    // A window can mix records from several pages of one alias group, so the groups are kept by
    // the page of the revision. The list is as short as the number of different pages seen, and a
    // linear search is enough.
    auto known = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == revision->head.page; });
    if (known == groups.end()) {
      auto group = capture::alias_group((*held)->conn(), revision->head.page);
      if (!group) return std::unexpected(group.error());
      groups.emplace_back(revision->head.page, std::move(*group));
      // Appending may move the vector's storage, which would leave the earlier iterator dangling,
      // so it is taken again.
      known = groups.end() - 1;
    }
    auto h = is_hidden((*held)->conn(), *revision, machine_actors, known->second);
    if (!h) return std::unexpected(h.error());
    hidden[i] = *h;
  }
  return hidden;
}

// Quotes the cursor as it was given, so a cursor that cannot be read gets the same answer as a
// revision that does not exist.
CommandError malformed_cursor(std::string_view cursor) {
  return commands::no_such_revision(cursor);
}

// The stamp part of a cursor, as `next_cursor` wrote it. A record minted by
// a clock that stood before 1970 has a stamp below zero and is listed like
// any other, so a "-" before the digits is read too; without one the
// number is unsigned and clamped to the largest stamp.
Result<std::int64_t> cursor_stamp(std::string_view text, std::string_view cursor) {
  if (!text.starts_with('-')) {
    auto stamp = cursor_number(commands::parse_unsigned(text), cursor);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    return clamped(*stamp);
  }
  // The magnitude of the smallest signed stamp, one more than the largest positive one. "-5" gives
  // magnitude 5 and the stamp -5; a magnitude above 2^63 has no signed stamp and is refused, where
  // a large positive number is clamped instead.
  constexpr std::uint64_t kLowest = std::uint64_t{1} << 63;
  const std::string_view digits = text.substr(1);
  // A second sign is refused here, so "-+5" is a malformed cursor whatever the number parser makes
  // of a leading "+".
  const auto magnitude = digits.starts_with('+') ? std::nullopt : commands::parse_unsigned(digits);
  if (!magnitude || *magnitude > kLowest) return std::unexpected(malformed_cursor(cursor));
  // Answered apart because 2^63 has no positive signed form: negating it after the cast would
  // overflow.
  if (*magnitude == kLowest) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

}  // namespace

// Asking for 0 gives 1 and asking for 5,000 gives 1,000. The lower end matters: a window of 0 rows
// would come back empty, and fetch_window reads an empty window as the end of the history.
std::uint32_t limit_in_force(std::optional<std::uint32_t> limit) {
  if (!limit) return kDefaultLimit;
  return std::clamp<std::uint32_t>(*limit, 1, kMaxLimit);
}

Result<std::vector<ListEntry>> query_window(sqlstore::Connection& conn, const MemberQuery& query,
                                            std::span<const capture::PageId> group,
                                            const std::optional<PageBound>& bound,
                                            std::optional<std::uint32_t> limit) {
  // The order of these values is fixed by the statements: ?1 is the page, which GroupWalk binds,
  // the three parts of the bound follow as ?2 to ?4, and the limit, when there is one, is ?5.
  std::vector<db::Param> params;
  if (bound) {
    params = {bound->shown_at_ms, sql::blob_of(capture::actor_blob(bound->actor)), bound->seq};
  } else {
    // With no bound the window starts at the top of the order. Eight 0xFF bytes are the highest
    // value an eight-byte actor blob can have.
    params = {kTop, db::Blob(8, 0xFF), kTop};
  }
  if (limit) params.emplace_back(std::int64_t{*limit});
  auto walk = GroupWalk::open(conn, query, group, params);
  if (!walk) return std::unexpected(walk.error());
  std::vector<ListEntry> out;
  // The statements limit each page by itself, so the merged rows are counted here as well. Two
  // pages with a limit of 200 could otherwise yield 400 rows. Without a limit the walk runs until
  // it is exhausted, as the tie read needs.
  for (std::uint64_t taken = 0; !limit || taken < *limit; ++taken) {
    auto row = walk->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if ((*row)->kind == "checkpoint") {
      if (auto cp = db::decode::decode_checkpoint(std::move(**row)))
        out.emplace_back(std::move(*cp));
    } else if (auto rev = db::decode::decode_revision(std::move(**row))) {
      out.emplace_back(std::move(*rev));
    }
  }
  return out;
}

// Reads, filters and, if nothing is left, moves down and reads again. The connection is taken and
// released inside read_window and hidden_flags, so none is held when checkpoint_listed asks for
// it. `limit` sizes the raw windows, not the answer: hidden records make it shorter and records
// sharing the last moment can make it longer.
Result<std::vector<ListEntry>> fetch_window(
    db::HistoryDb& db, std::string_view vault_id, const capture::PageId& page,
    std::span<const capture::PageId> group, std::optional<PageBound> bound, std::uint32_t limit,
    std::span<const HistoryCheckpoint> current_checkpoints) {
  // A window whose records are all hidden never ends the listing: the next
  // one below it is read instead.
  for (;;) {
    auto window = read_window(db, vault_id, group, bound, limit);
    if (!window) return std::unexpected(window.error());
    if (window->empty()) return window;
    // Taken from the last raw entry, shown or hidden, and before entries are moved out of the
    // window. As the next window lies strictly below it, the loop makes progress each time and
    // ends at the oldest record.
    bound = timeline::position_of(window->back());
    auto hidden = hidden_flags(db, vault_id, *window);
    if (!hidden) return std::unexpected(hidden.error());
    std::vector<ListEntry> shown;
    for (std::size_t i = 0; i < window->size(); ++i) {
      ListEntry& entry = (*window)[i];
      if (const auto* cp = std::get_if<HistoryCheckpoint>(&entry)) {
        auto listed = checkpoint_listed(current_checkpoints, db, vault_id, page, *cp);
        if (!listed) return std::unexpected(listed.error());
        if (!*listed) continue;
      } else if ((*hidden)[i]) {
        continue;
      }
      shown.push_back(std::move(entry));
    }
    if (!shown.empty()) return shown;
  }
}

// The id is formed with the page being listed, even when the entry was recorded under another page
// of its alias group. A record of actor A with seq 7 at stamp 1500, listed at now 9000, gives the
// id of (page, A, 7), then ":1500@9000".
std::string next_cursor(const capture::PageId& page, const ListEntry& entry, std::int64_t now) {
  const auto& head = timeline::head_of(entry);
  return fmt::format(
      "{}:{}@{}",
      commands::format_revision_id(page, head.actor, static_cast<std::uint64_t>(head.seq)),
      timeline::stamp_of(entry), now);
}

// Takes the parser's result rather than the text, so each numeric part of a cursor fails with the
// same error naming the whole cursor.
Result<std::uint64_t> cursor_number(std::optional<std::uint64_t> parsed, std::string_view cursor) {
  if (!parsed) return std::unexpected(malformed_cursor(cursor));
  return *parsed;
}

// Order matters here. The vault is resolved before anything is read, and the cursor is decoded
// before any window is fetched, because it supplies both the starting position and the `now` that
// grouping and ages depend on. A path bound to no page gives an empty listing, not an error.
Result<ListPage> history_list_body(const Sources& sources, std::string_view vault_id,
                                   std::string_view rel_path,
                                   const std::optional<std::string>& cursor,
                                   std::optional<std::uint32_t> limit_asked, std::int64_t now) {
  db::HistoryDb& db = sources.db;
  if (auto dir = commands::resolve_vault_store(db.data_root(), vault_id, sources.lookup); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  const DeviceContext devices = device_context(sources.account, &db, sources.sync, vault_id);
  auto bound_page = db.page_id_at_path(vault_id, rel_path);
  if (!bound_page) return std::unexpected(bound_page.error());
  if (!*bound_page) return ListPage{};
  const capture::PageId page = **bound_page;
  const std::uint32_t limit = limit_in_force(limit_asked);
  auto group = group_of(db, vault_id, page);
  if (!group) return std::unexpected(group.error());

  std::optional<PageBound> bound;
  if (cursor) {
    const std::string_view text = *cursor;
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) return std::unexpected(malformed_cursor(text));
    const std::string_view position = text.substr(0, at);
    // The stamp follows the last colon of the part before "@", so a colon inside the revision id
    // does not cut it short.
    const std::size_t colon = position.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(malformed_cursor(text));
    auto id = commands::parse_revision_id(position.substr(0, colon));
    if (!id) return std::unexpected(id.error());
    auto stamp = cursor_stamp(position.substr(colon + 1), text);
    if (!stamp) return std::unexpected(stamp.error());
    auto then = cursor_number(commands::parse_unsigned(text.substr(at + 1)), text);
    if (!then) return std::unexpected(then.error());
    // A cursor may name the page itself or another page of its alias group. One that belongs to a
    // different page is well formed but has no place in this listing, so the answer is an empty
    // page.
    if (id->page != page && std::find(group->begin(), group->end(), id->page) == group->end()) {
      return ListPage{};
    }
    bound = PageBound{*stamp, id->actor, clamped(id->seq)};
    // Every page of one listing is aged from its first page's now.
    now = clamped(*then);
  }

  // Needed on later pages as well: its current checkpoints decide which named versions are listed,
  // and build_rows receives the origin. `states` refers into it, so `origin` has to outlive the
  // windows below.
  auto origin = origin_coordinate(db, vault_id, page);
  if (!origin) return std::unexpected(origin.error());
  const auto& states = origin->current_checkpoints;
  auto window = fetch_window(db, vault_id, page, *group, bound, limit, states);
  if (!window) return std::unexpected(window.error());
  if (window->empty()) return ListPage{};

  // A page never ends inside a group: its older neighbours join while they
  // share the group of its oldest row.
  bool older_exist = false;
  for (;;) {
    // A limit of 1 still returns all shown records of that one moment. Just the first is used; if
    // it joins the window, the next probe starts below it and finds the others again.
    auto probe =
        fetch_window(db, vault_id, page, *group, timeline::position_of(window->back()), 1, states);
    if (!probe) return std::unexpected(probe.error());
    if (probe->empty()) break;
    // The comparison is with the oldest row so far, including neighbours that have just joined. If
    // rows C and B share a group and B and A do too, all three end up on this page.
    if (!timeline::same_group(probe->front(), window->back(), now)) {
      older_exist = true;
      break;
    }
    window->push_back(std::move(probe->front()));
  }

  ListPage out;
  // Has to come before the reversal, while the last entry is still the oldest one. No cursor is
  // written when the probe found nothing older, which tells the caller that the listing is
  // complete.
  if (older_exist) out.next_cursor = next_cursor(page, window->back(), now);
  // build_rows is given the entries oldest first.
  std::reverse(window->begin(), window->end());
  out.rows = timeline::build_rows(page, *window, *origin, devices, now);
  return out;
}

// A piece is cut after a whole row, so it can exceed the size by part of a row. Pieces are not
// JSON documents by themselves: the comma before a row opens the next piece, and the last piece
// closes the array and adds the cursor.
std::vector<std::string> write_list_text(const ListPage& page) {
  // Pieces of about this many bytes: the channel queues each as it is.
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::string> pieces;
  std::string text = R"({"rows":[)";
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    if (i > 0) text += ',';
    write_row_text(text, page.rows[i]);
    if (text.size() >= kPiece) {
      pieces.push_back(std::move(text));
      // A moved-from string has no specified content, so it is emptied before more text is
      // appended.
      text.clear();
    }
  }
  text += R"(],"next_cursor":)";
  text += page.next_cursor ? compact_text(Json(*page.next_cursor)) : std::string("null");
  text += '}';
  pieces.push_back(std::move(text));
  return pieces;
}

}  // namespace nolvi::features::history::list

namespace nolvi::features::history::commands {
namespace {

namespace args = platform::shell::args;
using platform::shell::Json;

// The arguments every listing command reads, and the states it borrows.
struct PageCall {
  std::string vault_id;
  std::string rel_path;
  // Shared ownership keeps these states alive for the call, while sources() hands out plain
  // references and pointers into them. A Sources must therefore not outlive the PageCall it came
  // from.
  std::shared_ptr<kernel::config::AppState> state;
  std::shared_ptr<db::HistoryDb> db;
  // This and `sync` may be null; device_context then leaves out what it would have learned from
  // them.
  std::shared_ptr<kernel::account::AccountStore> account;
  std::shared_ptr<kernel::sync_status::SyncState> sync;

  list::Sources sources() const {
    return {*db, kernel::cache_db::configured_vaults(*state), account.get(), sync.get()};
  }
};

// None when the call was refused (the refusal is answered).
std::optional<PageCall> read_page_call(platform::shell::Invocation& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) {
    call.reply.reject(vault_id.error());
    return std::nullopt;
  }
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) {
    call.reply.reject(rel_path.error());
    return std::nullopt;
  }
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return std::nullopt;
  auto db = args::state_or_reject<db::HistoryDb>(call, "db");
  if (!db) return std::nullopt;
  return PageCall{std::move(*vault_id),
                  std::move(*rel_path),
                  std::move(state),
                  std::move(db),
                  call.app->states().try_get<kernel::account::AccountStore>(),
                  call.app->states().try_get<kernel::sync_status::SyncState>()};
}

}  // namespace

void history_list_command(platform::shell::Invocation&& call) {
  auto page = read_page_call(call);
  if (!page) return;
  // Absent and wrong are different here: a missing cursor or limit is an empty optional and passes
  // on, while a value that cannot be read is refused.
  auto cursor = args::optional<std::string>(call, "cursor");
  if (!cursor) return void(call.reply.reject(cursor.error()));
  auto limit = args::optional<std::uint32_t>(call, "limit");
  if (!limit) return void(call.reply.reject(limit.error()));
  // Read once before the blocking work, and used just for a first page; a cursor brings its own.
  const std::int64_t now = capture::now_ms();
  auto listed = platform::shell::run_blocking(call, [&] {
    return list::history_list_body(page->sources(), page->vault_id, page->rel_path, *cursor, *limit,
                                   now);
  });
  if (!listed) return platform::shell::answer(call.reply, listed.error());
  platform::shell::answer(
      call.reply,
      Result<platform::shell::JsonText>(platform::shell::JsonText{list::write_list_text(*listed)}));
}

void history_origin_command(platform::shell::Invocation&& call) {
  auto page = read_page_call(call);
  if (!page) return;
  auto row = platform::shell::run_blocking(call, [&] {
    return list::history_origin_body(page->sources(), page->vault_id, page->rel_path,
                                     capture::now_ms());
  });
  platform::shell::answer(call.reply, std::move(row));
}

void history_page_probe_command(platform::shell::Invocation&& call) {
  auto page = read_page_call(call);
  if (!page) return;
  auto probe = platform::shell::run_blocking(call, [&] {
    return list::history_page_probe_body(page->sources(), page->vault_id, page->rel_path);
  });
  platform::shell::answer(call.reply, std::move(probe));
}

}  // namespace nolvi::features::history::commands

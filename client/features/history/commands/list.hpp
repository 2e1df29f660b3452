#pragma once

// The version listing of the history view and what it stands on.
//
// Which records the history views show as versions. A page's history
// holds the same bytes more than once (a projection repeating what the
// editing device recorded itself, two copies of one moment in one plane),
// and a named version is a checkpoint record that shows as a name on its
// revision's row while that revision is listed. Every view (the listing,
// the origin, the comparison with the previous version) asks these two
// rules, so a revision one of them hides never shows in another.
//
//   auto hidden = list::is_hidden(conn, revision, machine_actors);
//   auto own_row = list::checkpoint_listed(states, db, vault_id, page, checkpoint);
//
// Who made a version, as the rows name it: this device (its actor, or one
// of the vault's machine actors), a device of the relay's list by its name,
// or another device.
//
//   auto devices = list::device_context(account, &db, sync, vault_id);
//   auto spec = list::device_spec_for_actor(devices, actor);
//
// Where a page's history begins (its oldest shown version, or a named
// version older than it), whether a page has any history, and the listing
// itself: one page of rows at a time, newest first, never ending inside a
// group of rows or between two records of one moment. A cursor carries the
// position and the first page's now, so every page of one listing measures
// ages from the same instant. None of these write to the store.
//
//   auto page = list::history_list_body(sources, vault_id, "notes/a.md", cursor, limit, now);
//   reply = list::write_list_text(*page);   // {"rows": [...], "next_cursor": ...}

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/decode.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/timeline/timeline.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/sync_status/sync_state.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history::list {

// The 32-byte hash a content reference carries: the content of Present,
// the blob's SHA-256 of Owed; none otherwise.
std::optional<capture::ContentHash> content_hash(const db::decode::ContentRef& content);
// Both carry a hash and the hashes are equal, or neither carries one.
bool contents_match(const std::optional<capture::ContentHash>& a,
                    const std::optional<capture::ContentHash>& b);

// Whether the listing hides the revision: a projection whose bytes the
// editing device recorded itself (or, for one of this machine's actors,
// this device recorded under actor 0), a projection naming no actor whose
// bytes a peer's record of its plane holds, or a copy of one moment and
// content in one plane other than the one at the smallest coordinate.
Result<bool> is_hidden(sqlstore::Connection& conn, const db::decode::HistoryRevision& revision,
                       std::span<const std::uint64_t> machine_actors);
// The same, given the alias group of the revision's page (as
// `capture::alias_group` reads it), for callers that ask of many
// revisions of one page: the group is not read again for each.
Result<bool> is_hidden(sqlstore::Connection& conn, const db::decode::HistoryRevision& revision,
                       std::span<const std::uint64_t> machine_actors,
                       std::span<const capture::PageId> group);

// Whether the checkpoint is a row of its own: it is the current, labelled
// state of its checkpoint, the newest name of its moment and content, and
// no shown revision of that moment holds that content. Takes the vault's
// read connection itself: call it holding no connection.
Result<bool> checkpoint_listed(std::span<const db::decode::HistoryCheckpoint> states,
                               db::HistoryDb& db, std::string_view vault_id,
                               const capture::PageId& page,
                               const db::decode::HistoryCheckpoint& checkpoint);

// ---- Reading a page's records in order ----

// One record statement run for every page of an alias group: ?1 is the
// page, its filter and tail (a LIMIT) come from the caller, and the order
// clause and the direction the walk merges in come from the one named
// constructor, so the two cannot disagree.
class MemberQuery {
 public:
  // `where` is ANDed to "r.page = ?1"; `tail` follows the ORDER BY.
  static MemberQuery newest_first(std::string_view where, std::string_view tail = {});
  static MemberQuery oldest_first(std::string_view where, std::string_view tail = {});
  const std::string& text() const { return text_; }
  bool descending() const { return descending_; }

 private:
  MemberQuery(std::string text, bool descending)
      : text_(std::move(text)), descending_(descending) {}
  std::string text_;
  bool descending_;
};

// The rows of `query` run for every page of `group` (with `params` bound
// from ?2 on), merged in (shown_at_ms, actor, seq) order. Each member's
// statement walks the page index in its own order; a single statement over
// the whole group ("page IN (...)") would sort every record of the group
// first. The statements come from the connection's cache.
class GroupWalk {
 public:
  static Result<GroupWalk> open(sqlstore::Connection& conn, const MemberQuery& query,
                                std::span<const capture::PageId> group,
                                const std::vector<db::Param>& params);
  // The next row in order, or none at the end.
  Result<std::optional<db::RecordRow>> next();

 private:
  struct Member {
    sqlstore::CachedStatement st;
    std::optional<db::RecordRow> head;
  };
  GroupWalk(std::vector<Member> members, bool descending)
      : members_(std::move(members)), descending_(descending) {}
  std::vector<Member> members_;
  bool descending_;
};

// ---- Devices and rows ----

using platform::shell::Json;
using timeline::DeviceContext;
using timeline::DeviceSpec;
using timeline::ListEntry;
using timeline::OriginInfo;
using timeline::VersionRow;

// The actor of a relay device entry: hexadecimal digits of either case,
// one leading "+" allowed, at most 64 bits; none otherwise.
std::optional<std::uint64_t> named_device_actor(std::string_view text);

// What this device knows of actors, from whichever stores are given (null
// for absent ones); a part that cannot be read is left empty.
DeviceContext device_context(kernel::account::AccountStore* account, db::HistoryDb* db,
                             kernel::sync_status::SyncState* sync, std::string_view vault_id);

// This device, a named device (its non-empty name), or another device.
DeviceSpec device_spec_for_actor(const DeviceContext& context, std::uint64_t actor);

// {"kind": ...} with "name" second for a named device.
Json write_device_spec_json(const DeviceSpec& spec);
// The row with its keys in the front end's order, as compact JSON text
// appended to `out`; and the same as a JSON value.
void write_row_text(std::string& out, const VersionRow& row);
Json write_row_json(const VersionRow& row);

// ---- Origin and probe ----

// The oldest revision of the page's alias group that decodes and is not
// hidden; none when there is none.
Result<std::optional<db::decode::HistoryRevision>> first_visible_revision(
    sqlstore::Connection& conn, const capture::PageId& page,
    std::span<const std::uint64_t> machine_actors);

// The page's origin: a listed named version older than its oldest visible
// revision, else that revision; with the page's current checkpoints.
Result<OriginInfo> origin_coordinate(db::HistoryDb& db, std::string_view vault_id,
                                     const capture::PageId& page);

// What the command bodies read besides their arguments.
struct Sources {
  db::HistoryDb& db;
  kernel::cache_db::ConfiguredVaultLookup lookup;
  kernel::account::AccountStore* account = nullptr;
  kernel::sync_status::SyncState* sync = nullptr;
};

// The origin's row (null when the page shows no version), aged from `now`.
Result<Json> history_origin_body(const Sources& sources, std::string_view vault_id,
                                 std::string_view rel_path, std::int64_t now);
// {"has_history", "disabled_spec"} for the page bound to the path.
Result<Json> history_page_probe_body(const Sources& sources, std::string_view vault_id,
                                     std::string_view rel_path);

// ---- Listing ----

inline constexpr std::uint32_t kDefaultLimit = 200;
inline constexpr std::uint32_t kMaxLimit = 1000;

// The rows wanted per page: 200 when unasked, at least 1, at most 1,000.
std::uint32_t limit_in_force(std::optional<std::uint32_t> limit);

// The position a window starts below.
using PageBound = timeline::Position;

// The decoded entries of a window statement run over the pages of `group`
// (?2 to ?4 the bound or the top of the order, ?5 the limit when given),
// in its order; rows that do not decode are left out.
Result<std::vector<ListEntry>> query_window(sqlstore::Connection& conn, const MemberQuery& query,
                                            std::span<const capture::PageId> group,
                                            const std::optional<PageBound>& bound,
                                            std::optional<std::uint32_t> limit);

// The next window below `bound` that shows anything, newest first, with
// every record of its last moment; empty when nothing below it shows.
// `group` is the alias group of `page`, resolved once by the caller.
Result<std::vector<ListEntry>> fetch_window(
    db::HistoryDb& db, std::string_view vault_id, const capture::PageId& page,
    std::span<const capture::PageId> group, std::optional<PageBound> bound, std::uint32_t limit,
    std::span<const db::decode::HistoryCheckpoint> current_checkpoints);

// "<revision id>:<stamp>@<now>" for the oldest entry of a page.
std::string next_cursor(const capture::PageId& page, const ListEntry& entry, std::int64_t now);
// A number of the cursor, or Io "no such revision: <cursor>".
Result<std::uint64_t> cursor_number(std::optional<std::uint64_t> parsed, std::string_view cursor);

struct ListPage {
  std::vector<VersionRow> rows;  // newest first
  std::optional<std::string> next_cursor;
};

// One page of the listing of the page bound to `rel_path`; `now` is the
// clock read once for a first page (a cursor carries its own).
Result<ListPage> history_list_body(const Sources& sources, std::string_view vault_id,
                                   std::string_view rel_path,
                                   const std::optional<std::string>& cursor,
                                   std::optional<std::uint32_t> limit, std::int64_t now);
// {"rows": [...], "next_cursor": text or null} as compact JSON text, in
// pieces that follow one another (a long listing is written row by row,
// never built as one JSON value).
std::vector<std::string> write_list_text(const ListPage& page);

}  // namespace nolvi::features::history::list

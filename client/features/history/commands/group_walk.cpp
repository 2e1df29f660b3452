/*
 * Walks the records of a group of pages in one sorted order by merging one sorted query per page.
 * MemberQuery builds the statement text and remembers its direction; GroupWalk::open runs it for
 * each page and reads the first row, and next hands out the foremost of the waiting rows. The
 * merge is right only while `before` orders rows exactly as the ORDER BY of the queries does.
 */
#include <fmt/format.h>

#include "client/features/history/commands/list.hpp"
#include "client/features/history/db/sql.hpp"

namespace nolvi::features::history::list {
namespace {

namespace sql = db::sql;

// Whether `a` comes before `b` ascending: by shown moment, then actor as
// stored (big endian, so compared as bytes, as SQLite compares blobs),
// then seq.
bool before(const db::RecordRow& a, const db::RecordRow& b) {
  const std::int64_t shown_a = a.at_ms.value_or(a.minted_at_ms);
  const std::int64_t shown_b = b.at_ms.value_or(b.minted_at_ms);
  if (shown_a != shown_b) return shown_a < shown_b;
  if (a.actor != b.actor) return a.actor < b.actor;
  return a.seq < b.seq;
}

}  // namespace

// `where` follows an AND, so a condition with a top-level OR needs its own parentheses or it would
// let in rows of other pages. `tail` is appended as it is and must start with a space. A LIMIT in
// it counts per page: " LIMIT 5" over three pages can yield 15 rows.
MemberQuery MemberQuery::newest_first(std::string_view where, std::string_view tail) {
  return {fmt::format("SELECT {} WHERE r.page = ?1 AND {} ORDER BY r.shown_at_ms DESC, r.actor "
                      "DESC, r.seq DESC{}",
                      db::kRecordSelect, where, tail),
          true};
}

MemberQuery MemberQuery::oldest_first(std::string_view where, std::string_view tail) {
  return {fmt::format("SELECT {} WHERE r.page = ?1 AND {} ORDER BY r.shown_at_ms ASC, r.actor "
                      "ASC, r.seq ASC{}",
                      db::kRecordSelect, where, tail),
          false};
}

Result<GroupWalk> GroupWalk::open(sqlstore::Connection& conn, const MemberQuery& query,
                                  std::span<const capture::PageId> group,
                                  const std::vector<db::Param>& params) {
  std::vector<Member> members;
  members.reserve(group.size());
  for (const capture::PageId& member : group) {
    auto st = sql::lift(conn.prepare_cached(query.text()));
    if (!st) return std::unexpected(st.error());
    // The page is always ?1, so the caller's parameters start at ?2.
    std::vector<db::Param> bound = {sql::blob_of(member)};
    bound.insert(bound.end(), params.begin(), params.end());
    if (auto b = db::bind_all(**st, bound); !b) return std::unexpected(b.error());
    auto head = db::next_record_row(**st);
    if (!head) return std::unexpected(head.error());
    // A page without rows is kept with an empty head, which next passes over.
    members.push_back({std::move(*st), std::move(*head)});
  }
  return GroupWalk(std::move(members), query.descending());
}

Result<std::optional<db::RecordRow>> GroupWalk::next() {
  Member* first = nullptr;
  for (Member& m : members_) {
    if (!m.head) continue;
    if (first == nullptr) {
      first = &m;
      continue;
    }
    // With heads at 300 and 500, a descending walk picks 500 and an ascending one 300.
    if (descending_ ? before(*first->head, *m.head) : before(*m.head, *first->head)) first = &m;
  }
  if (first == nullptr) return std::optional<db::RecordRow>();
  std::optional<db::RecordRow> out = std::move(first->head);
  auto head = db::next_record_row(*first->st);
  if (!head) return std::unexpected(head.error());
  // Moving the row out leaves the old head engaged, so it has to be overwritten here. When the
  // read above fails, the row taken is lost and the head is stale, so the walk must not go on
  // after an error.
  first->head = std::move(*head);
  return out;
}

}  // namespace nolvi::features::history::list

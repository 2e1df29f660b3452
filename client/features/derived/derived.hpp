#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/base/poison_mutex.hpp"
#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/features/tasks/tasks.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/walk.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"
#include "dates/recurrence.hpp"
#include "markdown/inline.hpp"
#include "markdown/page.hpp"
#include "markdown/task_meta.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::files {
struct PageWrites;
}  // namespace nolvi::features::files

namespace nolvi::features::history::db {
class HistoryDb;
}  // namespace nolvi::features::history::db

// Derived indexes: the page indexer, the one writer of the index rows of a
// vault's cache store (`pages`, `blocks`, `links`, `blocks_fts`), and the
// passes that keep those rows equal to the notes on disk when the program
// can't know what changed: the full rebuild of a fresh store, the
// whole-vault reconcile by content hash, and the reconcile of given paths.
//
//   derived::index_page(conn, "notes/Plan.md", text);      // caller's transaction
//   auto report = derived::reconcile(conn, vault_root);     // its own transaction
//
// The index is trusted only once it has been reconciled with the vault's
// files in this run: `IndexState` remembers which vaults are, and every
// command that reads the index goes through its guard first, which also
// records in page history what changed while the program wasn't looking.
//
//   auto root = derived::reconciled_vault_root(app, state, cache, index, id);
//   auto hits = cache.with_conn_recovering(id, *root, [&](auto& c) { return query(c); });
//
// The cache handle reaches these writers through `index_writer()`, which
// start-up hands it. Every store failure is the cache store's Io error, so
// the handle's recovering call can find corruption in it. Vault files are
// opened below the vault root without following links.
namespace nolvi::features::derived {

// ---- The page indexer ----

// Replaces every index row of `rel_path` with rows derived from `text`
// (known to be UTF-8), on the caller's transaction.
Result<void> index_page(sqlstore::Connection& conn, std::string_view rel_path,
                        std::string_view text);
// Removes every index row of `rel_path` (full-text entries, links, blocks,
// then the page, as the foreign keys require); a path without rows is left
// alone.
Result<void> remove_page(sqlstore::Connection& conn, std::string_view rel_path);
// Every page as (rel_path, title), by rel_path.
using kernel::cache_db::list_page_titles;

namespace links {

// Writes the link and tag rows of one block (neither rule, code nor raw)
// of the page with row id `page_id`.
Result<void> index_block_refs(sqlstore::Connection& conn, std::int64_t page_id,
                              std::int64_t block_id, std::string_view content);

}  // namespace links

// ---- Rebuild and reconcile ----

// What reconciling one path came to.
struct ReconcileOutcome {
  enum class Kind : std::uint8_t {
    // Nothing written: the hash matched, the file can't be read, or it is
    // gone and was never indexed.
    Unchanged,
    // (Re)indexed from the file, whose hash `hash` is.
    Indexed,
    // Gone (or not a path of the vault); its rows and view state removed.
    Removed,
    // Not UTF-8: nothing written; `hash` is that of the bytes.
    NotUtf8,
  };
  Kind kind = Kind::Unchanged;
  std::uint64_t hash = 0;
  bool operator==(const ReconcileOutcome&) const = default;
};

struct ReconcileReport {
  std::vector<std::pair<std::string, std::uint64_t>> indexed;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::uint64_t>> not_utf8;
  // The index held no page when the reconcile began (a new or rebuilt
  // store): it knows of no page that went while it was missing.
  bool fresh = false;

  // True when rows were indexed or removed.
  bool wrote() const { return !indexed.empty() || !removed.empty(); }
  void record(std::string rel_path, const ReconcileOutcome& outcome);
};

using ReconcileScope = kernel::cache_db::ReconcileScope;

// rel_path -> content_hash of every page.
Result<std::unordered_map<std::string, std::string>> stored_hashes(sqlstore::Connection& conn);

// Removes the page's index rows and its collapsed blocks.
Result<void> forget_page(sqlstore::Connection& conn, std::string_view rel_path);

// Brings one path's rows in line with its file. `stored` is the hash the
// index holds for it, if any; `reads` counts the file read.
Result<ReconcileOutcome> reconcile_file(sqlstore::Connection& conn,
                                        const std::filesystem::path& root,
                                        std::string_view rel_path,
                                        const std::optional<std::string>& stored,
                                        std::atomic<std::uint64_t>& reads);

// Fills the store from every note of the vault, in one transaction. Meant
// for a freshly created store: it clears the full-text index, links,
// blocks and pages first.
Result<void> rebuild(sqlstore::Connection& conn, const std::filesystem::path& root,
                     kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// Compares every note with the index by content hash in one transaction:
// what differs is re-indexed, what vanished is forgotten.
Result<ReconcileReport> reconcile(sqlstore::Connection& conn, const std::filesystem::path& root,
                                  kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// `reconcile` for the whole vault, or the same pass over the given paths
// only (nothing else is examined or forgotten); true when it wrote.
Result<bool> reconcile_paths(sqlstore::Connection& conn, const std::filesystem::path& root,
                             const ReconcileScope& scope,
                             kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// ---- The reconcile guard ----

inline constexpr std::string_view kIndexStatePoisoned = "index state lock poisoned";

// The whole-vault reconcile as a recovering call on the vault's store. Its
// outcome feeds the data root's disk-full record when it failed or wrote.
Result<ReconcileReport> reconcile_vault(kernel::cache_db::CacheDb& cache, std::string_view vault_id,
                                        const std::filesystem::path& root);

// Records in page history what a whole-vault reconcile found: an "external"
// revision (or "adopted", for a page history doesn't know) of each page it
// re-indexed or found not to be UTF-8, and the retirement of each page it
// removed; then the retention pass. Each page is handled under the file
// write lock, and only when its bytes are still those the reconcile hashed.
// Never fails: problems are logged and the page skipped. Call it with no
// cache lock held.
void capture_reconciled_changes(platform::shell::App& app, std::string_view vault_id,
                                const std::filesystem::path& root, const ReconcileReport& report);

// Which vaults had their index reconciled with their files in this run.
// Registered empty at start-up; entries are only added.
class IndexState {
 public:
  // Succeeds at once for a marked vault. Otherwise reconciles the vault,
  // captures what changed and marks it; a failed reconcile is returned and
  // leaves the vault unmarked, so the next read tries again. The lock is
  // held only to test and to mark, so two first readers may both reconcile.
  Result<void> ensure_reconciled(platform::shell::App& app, kernel::cache_db::CacheDb& cache,
                                 std::string_view vault_id, const std::filesystem::path& root);
  // The same reconcile, capture and mark whether or not the vault is marked.
  Result<void> rescan(platform::shell::App& app, kernel::cache_db::CacheDb& cache,
                      std::string_view vault_id, const std::filesystem::path& root);
  Result<bool> is_reconciled(std::string_view vault_id);
  // Marks the record broken, as a holder that crashed would.
  void poison() { reconciled_.poison(); }
  // Adds one to the vault's graph epoch (absent counts as 0) and returns
  // it. Epochs only grow, for the life of the process.
  Result<std::uint64_t> next_graph_epoch(std::string_view vault_id);

 private:
  Result<void> reconcile_and_mark(platform::shell::App& app, kernel::cache_db::CacheDb& cache,
                                  std::string_view vault_id, const std::filesystem::path& root);
  base::PoisonMutex<std::set<std::string, std::less<>>> reconciled_;
  base::PoisonMutex<std::map<std::string, std::uint64_t, std::less<>>> graph_epochs_;
};

// The first two steps of every index query: the configured vault's folder
// by id, then the guard. The caller runs its query on that folder's store.
Result<std::filesystem::path> reconciled_vault_root(platform::shell::App& app,
                                                    kernel::config::AppState& state,
                                                    kernel::cache_db::CacheDb& cache,
                                                    IndexState& index, std::string_view vault_id);

// Both steps, then `op` (a function of the connection giving a Result) as
// a recovering call on the vault's store.
template <class F>
auto query_reconciled(platform::shell::App& app, kernel::config::AppState& state,
                      kernel::cache_db::CacheDb& cache, IndexState& index,
                      std::string_view vault_id, F&& op) {
  using R = std::invoke_result_t<F&, sqlstore::Connection&>;
  auto root = reconciled_vault_root(app, state, cache, index, vault_id);
  if (!root) return R(std::unexpected(std::move(root.error())));
  return cache.with_conn_recovering(vault_id, *root, std::forward<F>(op));
}

// Reconciles the configured vault again, whether or not it was, then tells
// the front end that anything in it may have changed.
Result<void> rescan_vault(platform::shell::App& app, kernel::config::AppState& state,
                          kernel::cache_db::CacheDb& cache, IndexState& index,
                          std::string_view vault_id);

// ---- Context trails ----
//
// Where a block sits in its page's outline: the text of its nearest
// enclosing list item (or, with none, of the nearest heading above it) and
// the chain of such ancestors, outermost first. Derived in memory from the
// outline map a request loads once (`cache_db::load_outline_rows`).
//
//   auto outline = cache_db::load_outline_rows(conn);
//   auto trail = context::ancestor_trail(*outline, "Plans.md", seq, depth);
//   trail = chain_dedupe::dedupe_chain(std::move(trail), "Plans");   // task lists, agenda

using kernel::cache_db::OutlineMap;
using kernel::cache_db::OutlineRow;

enum class ContextKind : std::uint8_t { Parent = 0, Heading = 1 };

struct ContextTrail {
  ContextKind kind = ContextKind::Parent;
  std::string text;                // the nearest ancestor's trail text
  std::vector<std::string> chain;  // outermost first, the nearest last
  friend bool operator==(const ContextTrail&, const ContextTrail&) = default;
};

// null, or {"kind": "parent" | "heading", "text", "chain"}.
nlohmann::ordered_json to_json(const std::optional<ContextTrail>& trail);

namespace context {

inline constexpr std::size_t kShortenChars = 160;

struct Ancestor {
  ContextKind kind = ContextKind::Parent;
  const OutlineRow* row = nullptr;  // points into the outline map
};

// The nearest row above position (seq, depth) of the page that encloses
// it: a shallower list item first, else a heading at the same depth or
// shallower (and, for a heading position, of a smaller level than `level`).
std::optional<Ancestor> find_ancestor(const OutlineMap& outline, std::string_view rel_path,
                                      std::uint32_t seq, std::int64_t depth, bool is_heading,
                                      std::uint8_t level);
// The trail of the block at (rel_path, seq) of depth `depth`; none when no
// ancestor encloses it. A chain of five or more collapses to the first,
// "…" and the last.
std::optional<ContextTrail> ancestor_trail(const OutlineMap& outline, std::string_view rel_path,
                                           std::uint32_t seq, std::int64_t depth);
// The same trail when its nearest ancestor is already found.
ContextTrail trail_from(const OutlineMap& outline, std::string_view rel_path,
                        const Ancestor& nearest);
// Adds to `outline` (as `cache_db::add_outline_rows` does) the rows the
// trails of the given blocks climb through, with the texts of only the
// rows those trails land on: the others are read from the outline index
// alone and keep an empty text. Kinds, levels and positions are those of
// every row read, so other climbs from the starts (a nearest parent task)
// see what they would see; a trail from elsewhere may not.
Result<void> add_trail_rows(sqlstore::Connection& conn,
                            std::span<const kernel::cache_db::TrailStart> starts,
                            OutlineMap& outline);
// The row's text, a list item's leading heading marker dropped, shortened.
std::string trail_text(const OutlineRow& row);
// The first 160 characters (Unicode scalar values), "…" appended when
// anything was cut.
std::string shorten(std::string_view text);

}  // namespace context

namespace chain_dedupe {

// Runs of equal chain entries keep their first; a leading entry equal to
// the page title is dropped, and a chain of only the title leaves no trail.
std::optional<ContextTrail> dedupe_chain(std::optional<ContextTrail> trail, std::string_view title);

}  // namespace chain_dedupe

// Whether a row starts a new section after `previous`, the last row of its
// list: another page, or another trail on the same page.
bool trail_section_break(std::string_view previous_path,
                         const std::optional<ContextTrail>& previous_trail,
                         std::string_view rel_path, const std::optional<ContextTrail>& trail);

// ---- Task lists ----
//
// Every task of a vault from its index, in four groups by state, each row
// with its context trail (de-duplicated against the page title).
//
//   auto groups = tasks::vault_tasks(app, state, cache, index, "v1");
namespace tasks {

inline constexpr std::size_t kGroupRowLimit = 500;

struct TaskRow {
  std::string rel_path;
  std::string title;
  std::uint32_t seq = 0;
  markdown::TaskState state = markdown::TaskState::Todo;
  std::string content;
  std::optional<std::string> anchor_id;
  std::optional<ContextTrail> context;
  bool starts_section = false;
  std::string page_hash;
  friend bool operator==(const TaskRow&, const TaskRow&) = default;
};

struct TaskGroup {
  markdown::TaskState state = markdown::TaskState::Todo;
  std::vector<TaskRow> rows;  // at most 500
  std::uint32_t total = 0;    // the rows of this state, those left out included
  bool truncated = false;
};

// Every task block of the vault that has a state (with `stateless`, every
// one) in the task index's order, (page id, seq): each page's rows
// together, in seq order (`by_path_order` then gives the order by
// (rel_path, seq); sorting whole rows in the statement cost more than the
// rest of a task view). The columns read_task_head reads come first, then
// `extra_columns` (", b.x, b.y" or "") from column 9 on.
std::string task_rows_sql(std::string_view extra_columns, bool stateless = false);

// A task row read from the head columns, trail not yet set; none for a
// template page or an unknown state (or none at all).
struct TaskHead {
  TaskRow row;
  std::int64_t depth = 0;
  std::int64_t page_id = 0;
};
std::optional<TaskHead> read_task_head(sqlstore::Statement& row);

// The positions of heads read by task_rows_sql in (rel_path, seq) order:
// the runs of one page ordered by path, each run kept as it came. Paths
// are unique, so this is the order of ORDER BY rel_path, seq.
std::vector<std::size_t> by_path_order(const std::vector<TaskHead>& heads);

// `items` rearranged so that item i is the one at `order[i]`.
template <class T>
void apply_order(std::vector<T>& items, const std::vector<std::size_t>& order) {
  std::vector<T> out;
  out.reserve(items.size());
  for (std::size_t i : order) out.push_back(std::move(items[i]));
  items = std::move(out);
}
// Sets the row's trail from the outline of its page, and gives the nearest
// ancestor the trail starts from.
std::optional<context::Ancestor> set_trail(const OutlineMap& outline, TaskHead& head);

// The vault's task rows by (rel_path, seq), starts_section unset; template
// pages and unknown states left out. The rows a group keeps (the first 500
// of each state) carry their trails, read from the outlines of their pages
// only; the others, which only count, carry none. Runs inside the
// recovering call.
Result<std::vector<TaskRow>> load_task_rows(sqlstore::Connection& conn);
// Groups now, todo, done, cancelled, in that order, each capped at 500 rows.
std::vector<TaskGroup> group_by_state(std::vector<TaskRow> rows);
// {"groups": [{"state", "rows", "total", "truncated"}, ...]}.
nlohmann::ordered_json to_json(const std::vector<TaskGroup>& groups);

// The command's body: vault lookup, reconcile guard, the load as a
// recovering call, then the grouping once the store's lock is released.
Result<std::vector<TaskGroup>> vault_tasks(platform::shell::App& app,
                                           kernel::config::AppState& state,
                                           kernel::cache_db::CacheDb& cache, IndexState& index,
                                           std::string_view vault_id);

}  // namespace tasks

// ---- The agenda ----
//
// Every task of a vault placed relative to the user's local day: overdue,
// today, upcoming (grouped by day), undated, done and cancelled. Undated
// subtasks fold under their open parent task; each row carries its badges
// and the actions the front end may offer. "Now" is passed in, so a test
// pins it:
//
//   auto reply = agenda::build_agenda(app, state, cache, index, "v1", offset,
//                                     features::tasks::unix_now());
namespace agenda {

inline constexpr std::size_t kBucketRowLimit = 500;

enum class BucketKind : std::uint8_t { Overdue, Today, Upcoming, Undated, Done, Cancelled };
inline constexpr std::size_t kBucketCount = 6;

// One task as loaded from the index.
struct AgendaTask {
  std::string rel_path;
  std::string title;
  std::string page_hash;
  std::uint32_t seq = 0;
  markdown::TaskState state = markdown::TaskState::Todo;
  std::string content;
  std::optional<std::string> anchor_id;
  std::optional<ContextTrail> context;  // de-duplicated against the title
  std::optional<std::uint32_t> parent_task_seq;
  std::optional<dates::TaskDate> scheduled, due, done, cancelled;
  std::optional<std::string> rule;
  std::optional<std::uint32_t> estimate_min;
};

// Where the task goes and how it sorts.
struct Placement {
  BucketKind bucket = BucketKind::Undated;
  std::optional<dates::TaskDate> day;  // upcoming only
  bool started = false;
  std::optional<std::int64_t> sort_key;
  std::uint32_t sort_seq = 0;
  bool open = false;
  std::optional<std::uint32_t> folded_under;
};

// A date relative to today.
struct LabelSpec {
  enum class Kind : std::uint8_t { Today, Tomorrow, Weekday, InDays, Yesterday, DaysAgo };
  Kind kind = Kind::Today;
  std::int32_t days = 0;     // in_days, days_ago
  std::uint8_t weekday = 1;  // Monday 1 .. Sunday 7
  friend bool operator==(const LabelSpec&, const LabelSpec&) = default;
};

struct Badge {
  enum class Kind : std::uint8_t {
    Overdue,
    DueToday,
    DueTomorrow,
    DueDaysAgo,
    DueInDays,
    Starts,
    Repeats,
    WontRepeat,
    Done,
    Cancelled,
    Estimate,
    CompletedAndCancelled,
    CompletionConflict,
    CancellationConflict,
  };
  Kind kind = Kind::DueToday;
  std::int32_t days = 0;  // overdue, due_days_ago, due_in_days
  LabelSpec day;          // starts, done, cancelled
  dates::recurrence::AdvanceError cause = dates::recurrence::AdvanceError::Unparseable;
  std::uint32_t hours = 0, minutes = 0;  // estimate
  friend bool operator==(const Badge&, const Badge&) = default;
};

enum class EditableDate : std::uint8_t { Scheduled, Due, Done, Cancelled };

struct AgendaRow {
  std::string rel_path;
  std::string title;
  std::uint32_t seq = 0;
  markdown::TaskState state = markdown::TaskState::Todo;
  markdown::TaskState next_state = markdown::TaskState::Now;
  std::string content;
  std::string display_content;
  std::optional<std::string> anchor_id;
  std::optional<ContextTrail> context;
  bool starts_section = false;
  std::string page_hash;
  std::optional<dates::TaskDate> scheduled, due, done, cancelled;
  std::optional<std::string> rule;
  std::optional<std::uint32_t> estimate_min;
  std::vector<Badge> badges;           // under the bucket's header day
  std::vector<Badge> badges_unheaded;  // under today's date
  bool skippable = false;
  markdown::TaskState toggled_state = markdown::TaskState::Done;
  std::vector<EditableDate> editable_dates;
  std::optional<std::uint32_t> folded_under;
  std::uint32_t child_total = 0;
  std::uint32_t child_settled = 0;
};

struct AgendaDayGroup {
  dates::TaskDate date;
  LabelSpec label;
  std::vector<AgendaRow> rows;
};

struct AgendaBucket {
  BucketKind kind = BucketKind::Overdue;
  std::vector<AgendaRow> rows;       // every bucket but upcoming
  std::vector<AgendaDayGroup> days;  // upcoming only
  std::uint32_t total = 0;           // tasks not folded
  bool truncated = false;
  std::uint32_t conflict_count = 0;
};

// The user's task day, and when it next changes.
struct AgendaDay {
  dates::TaskDate today;
  dates::TaskDate local_date;  // the calendar date before the day-start shift
  std::string next_boundary;   // "YYYY-MM-DDTHH:MM:00+HH:MM"
};

struct AgendaReply {
  AgendaDay day;
  std::vector<AgendaBucket> buckets;  // always six, in BucketKind order
};

// The day at the clock: before the day start the previous date is still
// today.
AgendaDay agenda_day(const features::tasks::TaskClock& clock);

// The vault's tasks by (rel_path, seq), with trails and parent tasks;
// template pages and unknown states left out. Runs inside the recovering
// call.
Result<std::vector<AgendaTask>> load_rows(sqlstore::Connection& conn);
// The same, with trails only on the tasks the reply for `schedule` and
// `day` shows (those `assemble` keeps under each bucket's cap): outlines
// are read only for their pages and for pages where a task may sit under
// another. The command's body inside the recovering call.
Result<std::vector<AgendaTask>> load_shown_rows(
    sqlstore::Connection& conn, const features::tasks::config::TaskSchedule& schedule,
    const AgendaDay& day);

// Counting, placement, order and the buckets, after the store's lock is
// released.
AgendaReply assemble(std::vector<AgendaTask> tasks,
                     const features::tasks::config::TaskSchedule& schedule, const AgendaDay& day);
// Which tasks `assemble` shows as rows (the others only count).
std::vector<bool> shown_tasks(const std::vector<AgendaTask>& tasks,
                              const features::tasks::config::TaskSchedule& schedule,
                              const AgendaDay& day);

// Per task (rel_path, seq) that other tasks name as parent: how many do,
// and how many of those are done or cancelled.
struct ChildCount {
  std::uint32_t total = 0;
  std::uint32_t settled = 0;
};

// Each task's child counts and placement (by index into the tasks), and
// the order the buckets list them in. It depends only on what the load
// reads before trails, so the one made to pick the shown tasks serves the
// reply too.
struct AgendaPlan {
  std::vector<ChildCount> children;
  std::vector<Placement> placements;
  std::vector<std::size_t> order;
};

// The tasks of `load_shown_rows` with the plan that picked them.
struct PlannedTasks {
  std::vector<AgendaTask> tasks;
  AgendaPlan plan;
};

// `load_shown_rows` keeping its plan, and `assemble` reusing it: the same
// reply with the vault's tasks placed and sorted once.
Result<PlannedTasks> load_planned_rows(sqlstore::Connection& conn,
                                       const features::tasks::config::TaskSchedule& schedule,
                                       const AgendaDay& day);
AgendaReply assemble(PlannedTasks planned, const AgendaDay& day);

// The command's body: settings, vault lookup, reconcile guard, the load as
// a recovering call, then `assemble` at `unix_seconds`.
Result<AgendaReply> build_agenda(platform::shell::App& app, kernel::config::AppState& state,
                                 kernel::cache_db::CacheDb& cache, IndexState& index,
                                 std::string_view vault_id, std::int32_t utc_offset_minutes,
                                 std::int64_t unix_seconds);

// Whether `next` starts a section of `rows`, the list it is about to join:
// never for a folded row; otherwise against the last row not folded.
bool starts_section(const std::vector<AgendaRow>& rows, const AgendaRow& next);

// ---- Rows and badges ----

LabelSpec day_label(dates::TaskDate date, dates::TaskDate today);
// Completed and cancelled, differing done dates, or differing cancelled
// dates, in that order of precedence.
std::optional<Badge> conflict_badge(const std::optional<markdown::task_meta::TaskMetaRun>& meta);
// The content without its metadata run (and the one blank before it).
std::string display_content(std::string_view content,
                            const std::optional<markdown::task_meta::TaskMetaRun>& meta);
// `conflict` is conflict_badge of the task's metadata run.
std::vector<Badge> badges_for(const AgendaTask& task, BucketKind bucket,
                              std::optional<dates::TaskDate> header_day,
                              const std::optional<Badge>& conflict, dates::TaskDate today);

// Everything of a row but starts_section, which the list it joins decides.
// The row takes over the task's strings; `conflict` is conflict_badge(meta).
AgendaRow build_row(AgendaTask task, const Placement& placement, BucketKind bucket,
                    std::optional<dates::TaskDate> header_day, const AgendaDay& day,
                    ChildCount children,
                    const std::optional<markdown::task_meta::TaskMetaRun>& meta,
                    const std::optional<Badge>& conflict);

nlohmann::ordered_json to_json(const LabelSpec& label);
nlohmann::ordered_json to_json(const Badge& badge);
// A row or reply given up to its JSON moves its strings in instead of
// copying them.
nlohmann::ordered_json to_json(const AgendaRow& row);
nlohmann::ordered_json to_json(AgendaRow&& row);
nlohmann::ordered_json to_json(const AgendaReply& reply);
nlohmann::ordered_json to_json(AgendaReply&& reply);

}  // namespace agenda

// ---- Links: resolution, following, references, tag notes ----
//
// Links name pages by text and are resolved at read time by the page-name
// match rule (`cache_db::LinkTargets`). Following a link that names no page
// opens or creates the journal day it names, or creates the note at the
// top of the vault:
//
//   auto page = derived::resolve_link(app, state, cache, index, "v1", "Plan");
//   auto open = derived::follow_link(app, state, cache, index, *writes, "v1", "2024-05-01");
//   auto refs = derived::references(app, state, cache, index, "v1", "notes/Plan.md");
//   auto notes = derived::tag_notes::tag_notes(app, state, cache, index, "v1", "idea");

using kernel::cache_db::BlockHit;
using kernel::cache_db::PageRef;

// The place the front end opens: a page, and in it a block or none.
struct FollowTarget {
  std::string rel_path;
  std::optional<std::uint32_t> seq;
  friend bool operator==(const FollowTarget&, const FollowTarget&) = default;
};
// {"rel_path", "seq"}.
nlohmann::ordered_json to_json(const FollowTarget& target);
// null, or {"rel_path", "title"}.
nlohmann::ordered_json to_json(const std::optional<PageRef>& page);

// One wikilink occurrence: the block that carries it, a snippet of the
// block, its trail (used as computed) and the link's display text.
struct LinkHit {
  std::string rel_path;
  std::string title;
  std::uint32_t seq = 0;
  std::string block_type;
  std::string snippet;
  std::optional<ContextTrail> context;
  std::string target;
  friend bool operator==(const LinkHit&, const LinkHit&) = default;
};
LinkHit link_hit(const kernel::cache_db::WikilinkRow& row, const OutlineMap& outline);
nlohmann::ordered_json to_json(const LinkHit& hit);
nlohmann::ordered_json to_json(const std::vector<LinkHit>& hits);

// Who points at one page: links to it, blocks tagged with its title, and
// block references into it.
struct References {
  std::vector<LinkHit> linked;
  std::vector<BlockHit> tagged;
  std::vector<LinkHit> block_refs;
};
// {"linked", "tagged", "block_refs"}.
nlohmann::ordered_json to_json(const References& refs);

namespace links {

// The blocks (outside template pages) carrying the tag, lower-cased by the
// full mapping, each once, by (rel_path, seq); the snippet is the whole
// content as one plain run.
Result<std::vector<BlockHit>> tagged_blocks(sqlstore::Connection& conn, std::string_view tag);

}  // namespace links

// Every wikilink of a non-template page that no page answers, by (path,
// block position), one entry per occurrence. When many links stay
// unresolved, their rows, trails and entries are made in `parts` stretches
// of the links at once, each on a read-only connection of its own beside
// the store's (cache_db::reading_helpers), and put in order after; the
// reply is the same as one pass's, which answers whenever a stretch can't
// run. The program takes as many parts as the machine has cores, up to
// kListingSplitMaxParts; tests split every listing to compare.
inline constexpr std::size_t kListingSplitMaxParts = 8;
inline constexpr std::size_t kListingSplitFromLinks = 4'096;
struct ListingSplit {
  std::size_t parts = 1;
  std::size_t from_links = kListingSplitFromLinks;
};
ListingSplit listing_split();
void set_listing_split(ListingSplit split);
// How many listings the stretches have answered in this process.
std::uint64_t split_listings_answered();
Result<std::vector<LinkHit>> collect_unresolved_links(sqlstore::Connection& conn);
// The references of the page stored at `rel_path` (compared bytewise).
Result<References> collect_references(sqlstore::Connection& conn, std::string_view rel_path);

// The command bodies: vault lookup, reconcile guard, then the query as a
// recovering call on the vault's store.
Result<std::optional<PageRef>> resolve_link(platform::shell::App& app,
                                            kernel::config::AppState& state,
                                            kernel::cache_db::CacheDb& cache, IndexState& index,
                                            std::string_view vault_id, std::string_view target);
// The page the target resolves to; with none, the journal day the target
// as sent names (opened or made), else a new note at the top of the vault
// named after it.
Result<FollowTarget> follow_link(platform::shell::App& app, kernel::config::AppState& state,
                                 kernel::cache_db::CacheDb& cache, IndexState& index,
                                 files::PageWrites& writes, std::string_view vault_id,
                                 std::string_view target);
// The block carrying `anchor` (exactly) on the page `page` names; when
// either is missing, `follow_link` of `page`.
Result<FollowTarget> follow_block_ref(platform::shell::App& app, kernel::config::AppState& state,
                                      kernel::cache_db::CacheDb& cache, IndexState& index,
                                      files::PageWrites& writes, std::string_view vault_id,
                                      std::string_view page, std::string_view anchor);
Result<References> references(platform::shell::App& app, kernel::config::AppState& state,
                              kernel::cache_db::CacheDb& cache, IndexState& index,
                              std::string_view vault_id, std::string_view rel_path);
Result<std::vector<LinkHit>> unresolved_links(platform::shell::App& app,
                                              kernel::config::AppState& state,
                                              kernel::cache_db::CacheDb& cache, IndexState& index,
                                              std::string_view vault_id);

// Tagged blocks dated by how recently their notes changed: by page history
// where it knows when the note's current content came into being, else by
// the file's modification time.
namespace tag_notes {

inline constexpr std::string_view kHistoryUnavailable =
    "history could not date the tagged notes; the files date them";
inline constexpr std::string_view kNoteUndated = "history could not date a note; its file dates it";
// A note larger than this is dated by its file whatever history says.
inline constexpr std::uint64_t kHistoryDatedBytes = 4'194'304;

struct TagNote {
  BlockHit hit;
  std::optional<std::uint64_t> changed_at_ms;
  friend bool operator==(const TagNote&, const TagNote&) = default;
};
// [{"hit": {...}, "changed_at_ms": number | null}, ...].
nlohmann::ordered_json to_json(const std::vector<TagNote>& notes);

// What history says of one note path. Bounded: the content is known from
// that time on but may have been on disk earlier (an outside edit, an
// adoption), so the file's earlier time may win.
struct HistoryVerdict {
  enum class Kind : std::uint8_t { Undated, Exact, Bounded };
  Kind kind = Kind::Undated;
  std::uint64_t at_ms = 0;
  friend bool operator==(const HistoryVerdict&, const HistoryVerdict&) = default;
};

// The verdict for one path, read inside the caller's transaction.
Result<HistoryVerdict> date_note(sqlstore::Connection& conn, std::string_view rel_path,
                                 std::span<const std::uint64_t> machine_actors);

// The verdicts of the distinct paths (Undated ones left out), all read in
// one rolled-back transaction on the vault's history connection. Failures
// are logged and leave paths undated; without a history store nothing is.
std::unordered_map<std::string, HistoryVerdict> date_by_history(history::db::HistoryDb* history,
                                                                std::string_view vault_id,
                                                                std::vector<std::string> paths);

// A file's modification time and size, read without following links;
// none when it can't be read or lies before 1970.
struct FileStamp {
  std::uint64_t modified_ms = 0;
  std::uint64_t size = 0;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& root, std::string_view rel_path);

// The note's date from its file and history's verdict.
std::optional<std::uint64_t> changed_at(const std::optional<FileStamp>& file,
                                        const HistoryVerdict& verdict);

// Dated first, newest first; then path bytewise and block position.
void sort_newest_first(std::vector<TagNote>& notes);

Result<std::vector<TagNote>> tag_notes(platform::shell::App& app, kernel::config::AppState& state,
                                       kernel::cache_db::CacheDb& cache, IndexState& index,
                                       std::string_view vault_id, std::string_view tag);

}  // namespace tag_notes

// ---- Embeds ----
//
// A whole-line embed "![[Page]]" or "![[Page#^id]]" shows another page, or
// one block of it (a list item with its subtree), in place. The resolver
// answers rows ready to render, with the embeds inside them resolved in
// turn; depth, cycles and the block and text budgets end nesting as kinds
// of answer, never as errors:
//
//   auto shown = derived::resolve_embed(app, state, cache, index, "v1", "Plan",
//                                       "notes/Today.md", "ab12", embeds::kCommandDepth);
//
// The page-name list is loaded once per call; page files are read after the
// store's lock is released, each at most once per call.
namespace embeds {

inline constexpr std::uint64_t kBlockBudget = 5000;
inline constexpr std::uint64_t kTextBudget = 2'097'152;  // bytes of block content
// A page file larger than this is not read: its level answers budget.
inline constexpr std::uint64_t kMaxPageBytes = 16 * 1024 * 1024;
// The bytes of page files one resolution reads, all levels together: the
// largest page twice. A page that does not fit in what is left is not read
// and its level answers budget, so thousands of embeds of large pages cost
// no more than this.
inline constexpr std::uint64_t kReadBudget = 2 * kMaxPageBytes;
inline constexpr std::size_t kCommandDepth = 3;
inline constexpr std::size_t kExportDepth = 1;

// One block as the front end renders it; `runs` only for text blocks, their
// marks those of `mark_of_span`.
struct EmbedRow {
  std::string tag;  // "bullet", ..., "raw-table", "raw-frontmatter", "raw-verbatim"
  std::uint64_t depth = 0;
  std::optional<std::uint8_t> heading_level;
  std::optional<std::uint8_t> quote_depth;
  std::optional<std::uint64_t> ordinal;
  std::optional<std::string> state;  // the task state's token
  std::optional<std::string> lang;
  std::string content;
  std::vector<markdown::inlines::InlineRun> runs;
};

struct EmbedResolution;

// An embed inside resolved blocks, with its own answer.
struct NestedEmbed {
  std::uint64_t depth = 0;  // of the block that holds it
  std::string target;
  std::optional<std::string> anchor;
  std::unique_ptr<EmbedResolution> embed;
};

using EmbedNode = std::variant<EmbedRow, NestedEmbed>;

struct EmbedResolution {
  enum class Kind : std::uint8_t { Rows, UnresolvedPage, UnresolvedAnchor, Cycle, Depth, Budget };
  Kind kind = Kind::Rows;
  std::vector<EmbedNode> rows;  // Rows only
};

// The state of one resolution, shared by all its levels.
struct EmbedResolver {
  explicit EmbedResolver(std::size_t depth_limit) : depth_limit(depth_limit) {}
  // (rel_path, anchor) of each level being produced on the current chain.
  std::vector<std::pair<std::string, std::optional<std::string>>> stack;
  // rel_path -> the page's normalised blocks: each page is read once.
  std::unordered_map<std::string, std::vector<markdown::Block>> pages;
  std::uint64_t blocks_left = kBlockBudget;
  std::uint64_t text_left = kTextBudget;
  std::uint64_t read_left = kReadBudget;  // bytes of page files
  std::size_t depth_limit = kCommandDepth;
  std::uint64_t file_reads = 0;
};

// The parsed page's blocks, a blank raw block (one line once its final line
// break is dropped) turned into a paragraph of what remains.
std::vector<markdown::Block> page_blocks(const markdown::MarkdownPage& page);
// The span as a mark, the embed flag dropped; none for task metadata.
std::optional<markdown::inlines::Mark> mark_of_span(const markdown::inlines::Mark& span);
// One level: the target's page (empty: the source page itself), cut at the
// anchor, its blocks and nested embeds resolved. Page files are read below
// `root` without following links, and only regular "md" files of at most
// kMaxPageBytes, while the resolver's read budget lasts.
EmbedResolution resolve_target(const std::filesystem::path& root,
                               const kernel::cache_db::LinkTargets& pages, EmbedResolver& resolver,
                               std::string_view source_rel, std::string_view target,
                               const std::optional<std::string>& anchor);

// {"kind": "rows", "rows": [...]} or {"kind": "unresolved_page" | ...}.
nlohmann::ordered_json to_json(const EmbedResolution& resolution);

}  // namespace embeds

// The vault lookup, the reconcile guard and the page-name list, then the
// resolution of `target` (and `anchor`) from the page `source_rel`.
Result<embeds::EmbedResolution> resolve_embed(
    platform::shell::App& app, kernel::config::AppState& state, kernel::cache_db::CacheDb& cache,
    IndexState& index, std::string_view vault_id, std::string_view target,
    std::string_view source_rel, const std::optional<std::string>& anchor, std::size_t depth_limit);

// ---- Block anchors ----
//
// A block anchor is " ^id" at the end of a block's text; links and block
// references name it. Minting gives a block of a note its anchor: the one
// it has, or a new id appended and written back, guarded against an edit
// made since the note was read:
//
//   auto id = derived::mint_block_anchor(*writes, "v1", "notes/Plan.md", 3);
namespace links {

// The number in base 36 ("0-9a-z"), most significant digit first, no
// leading zeros: 1 to 13 characters.
std::string id_text(std::uint64_t n);
// 64 bits from `fill` as an id; its failure is an Io error.
Result<std::string> new_anchor_id(base::RandomFill fill = &base::secure_random);

// What minting found in the note as read: the block's anchor when it has
// one; otherwise the new id and the note's text with it appended, to be
// written only over the bytes that were read (their hash, `baseline`).
struct AnchorPlan {
  std::filesystem::path vault_root;
  std::filesystem::path page_file;
  std::uint64_t baseline = 0;
  std::string id;
  std::optional<std::string> text;  // none: the anchor was already there
};

Result<AnchorPlan> plan_anchor(kernel::config::AppState& state, std::string_view vault_id,
                               std::string_view rel_path, std::uint32_t block_index,
                               base::RandomFill fill = &base::secure_random);
// Writes a planned anchor under the file write lock (StaleWrite when the
// note moved since it was read), records it in history, then re-indexes
// the note and runs the retention pass. Answers the id.
Result<std::string> apply_anchor(files::PageWrites& writes, std::string_view vault_id,
                                 std::string_view rel_path, const AnchorPlan& plan);

}  // namespace links

Result<std::string> mint_block_anchor(files::PageWrites& writes, std::string_view vault_id,
                                      std::string_view rel_path, std::uint32_t block_index,
                                      base::RandomFill fill = &base::secure_random);

// ---- Link targets and the link graph ----
//
// What the front end writes inside a wikilink to a note, and the vault's
// link graph (pages, tags and unresolved targets, template pages left out),
// both read from the index:
//
//   auto target = derived::link_target(app, state, cache, index, "v1", "notes/Plan.md");
//   auto graph = derived::graph_snapshot(app, state, cache, index, "v1", {.include_tags = true});

struct LinkTarget {
  std::string insert_target;
};
// {"insert_target"}.
nlohmann::ordered_json to_json(const LinkTarget& target);

// The insert target of the note at `rel_path`, which must be a regular
// file (no folder, no link) whose extension is "md" in lower case, else
// InvalidPath "not a note: {rel_path}". A note the index doesn't hold gets
// its path form.
Result<LinkTarget> link_target(platform::shell::App& app, kernel::config::AppState& state,
                               kernel::cache_db::CacheDb& cache, IndexState& index,
                               std::string_view vault_id, std::string_view rel_path);

// The page-name match rule over a page list, built once for many lookups;
// the list must outlive it.
using PageNameIndex = kernel::cache_db::LinkTargets;
PageNameIndex page_name_index(const std::vector<PageRef>& pages);
// The page a stored (already normalised) link target names, or null.
const PageRef* lookup_target_page(const PageNameIndex& index, std::string_view target);

inline constexpr std::uint32_t kGraphNodeCap = 2000;
inline constexpr std::uint32_t kGraphEdgeCap = 12000;
// From this many distinct neighbours on, a node is a hub.
inline constexpr std::uint32_t kGraphHubDegree = 16;

struct GraphFilters {
  bool include_tags = false;
  bool include_unresolved = false;
  // Only the nodes without any neighbour, whatever the other two say.
  bool orphans_only = false;
};

enum class GraphNodeKind : std::uint8_t { Page, Tag, Unresolved };

struct GraphNode {
  std::uint32_t idx = 0;  // the position in the shown nodes
  std::string key;        // "page:", "tag:" or "unresolved:" and the name
  GraphNodeKind kind = GraphNodeKind::Page;
  std::optional<std::string> rel_path;  // pages only
  std::string label;
  std::uint32_t degree = 0;        // shown edges touching it
  std::uint32_t vault_degree = 0;  // distinct neighbours in the whole graph
  bool is_orphan = false;
  bool is_hub = false;
  std::uint8_t size_bucket = 0;  // the root of vault_degree, at most 4
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

// Undirected: `source` is the end whose key sorts first.
struct GraphEdge {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint16_t weight = 0;  // link rows between the two, either way
  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

// A cap that cut something: what it kept and what there was.
struct GraphTruncation {
  enum class Cause : std::uint8_t { Nodes, Edges };
  Cause cause = Cause::Nodes;
  std::uint32_t shown = 0;
  std::uint32_t total = 0;
  friend bool operator==(const GraphTruncation&, const GraphTruncation&) = default;
};

// Sizes after the filters, before the caps.
struct GraphTotals {
  std::uint32_t nodes = 0;
  std::uint32_t edges = 0;
  friend bool operator==(const GraphTotals&, const GraphTotals&) = default;
};

struct GraphSnapshot {
  std::uint64_t epoch = 0;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<GraphTruncation> truncation;
  GraphTotals totals;
  std::uint32_t seed = 0;  // FNV-1a 32 of the shown keys, each ended by a zero byte
};
// {"epoch", "nodes", "edges", "truncation", "totals", "seed"}.
nlohmann::ordered_json to_json(const GraphSnapshot& graph);

// The graph of every page (templates are left out here) and link row, in
// memory; `epoch` is reported as given.
GraphSnapshot assemble_graph(const std::vector<PageRef>& pages,
                             const std::vector<kernel::cache_db::GraphLinkRow>& rows,
                             const GraphFilters& filters, std::uint64_t epoch);
// The same from the rows as the snapshot reads them.
GraphSnapshot assemble_graph(const kernel::cache_db::GraphRows& rows, const GraphFilters& filters,
                             std::uint64_t epoch);

// Vault lookup, reconcile guard, both reads and the next epoch as one
// recovering call, then `assemble_graph` with no lock held.
Result<GraphSnapshot> graph_snapshot(platform::shell::App& app, kernel::config::AppState& state,
                                     kernel::cache_db::CacheDb& cache, IndexState& index,
                                     std::string_view vault_id, const GraphFilters& filters);

// search, list_pages, suggest_pages, list_tags, suggest_tags, rescan_vault,
// vault_tasks, vault_agenda, resolve_link, follow_link, references,
// follow_block_ref, unresolved_links, tag_notes, resolve_embed,
// mint_block_anchor, link_target, graph_snapshot.
std::span<const platform::shell::CommandBinding> commands();

// These writers as the cache handle calls them.
std::shared_ptr<const kernel::cache_db::IndexWriter> index_writer();

}  // namespace nolvi::features::derived

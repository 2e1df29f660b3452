#pragma once

// The lane's history pages kept in step with the sync page registry of
// the current generation: which history page lives at a registry path,
// which are bound to a sync page, how a path is claimed (merging a
// disposable page away), how a page never seen before takes the identity
// every device derives for it, how a new binding is recorded with the
// "bind" record that tells the other devices, and how the history of one
// note is joined:
//
//   auto bound = bind::bound_pages(history, vault_id, generation, page_id);
//   auto claimed = bind::claim_path(cx, "notes/a.md", *bound);
//   auto recorded = bind::record_binding(history, &account, vault_id, generation, page_id,
//                                        page, clock.now_ms());

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/history_lane/context.hpp"

namespace nolvi::features::sync::drive::history_lane {

namespace bind {

// A page's durable identity mark, moved whole (NULLs included) from one
// page to another.
struct Marks {
  std::optional<std::vector<std::uint8_t>> content;
  std::optional<std::string> provenance;
  std::optional<std::vector<std::uint8_t>> source_page;
  std::optional<std::vector<std::uint8_t>> source_actor;
  std::optional<std::int64_t> source_seq;
  friend bool operator==(const Marks&, const Marks&) = default;
};

// What claiming a path came to for one candidate.
enum class ClaimOutcome : std::uint8_t {
  Claimed = 0,       // the candidate now lives at the path
  AlreadyThere = 1,  // the page living at the path is the candidate
  Held = 2,          // another page lives there and is not disposable
  Elsewhere = 3,     // the candidate lives at another path
  RetiredHere = 4,   // no page lives there, and one was retired from it
};

// The history pages bound to the sync page in the generation, ascending.
// A stored page that is not 16 bytes fails the whole read.
Result<std::vector<PageId>> bound_pages(history::db::HistoryDb& history, std::string_view vault_id,
                                        const Id16& generation, const Id16& page_id);
Result<std::vector<PageId>> bound_pages(sqlstore::Connection& conn, const Id16& generation,
                                        const Id16& page_id);
Result<std::vector<PageId>> select_bound_pages(sqlstore::Connection& conn, const Id16& generation,
                                               const Id16& page_id);
// The page's canonical id and every alias of it, ascending.
Result<std::vector<PageId>> alias_group_of(history::db::HistoryDb& history,
                                           std::string_view vault_id, const PageId& page);
// Nothing depends on the page: it may be merged into another.
Result<bool> page_is_disposable(history::db::HistoryDb& history, std::string_view vault_id,
                                const PageId& page);
Result<bool> page_is_disposable(sqlstore::Connection& conn, const PageId& page);

// Makes the first candidate that can take it the page living at `path`,
// merging a disposable page there into it. Whether one was claimed.
Result<bool> claim_path(const HistoryLaneContext& cx, std::string_view path,
                        std::span<const PageId> candidates);
// One candidate's claim, in its own transaction.
Result<ClaimOutcome> claim_path_for(history::db::HistoryDb& history, std::string_view vault_id,
                                    std::string_view path, const PageId& candidate);
// Several (path, candidate) claims, each as `claim_path_for` makes it, in
// one transaction: their outcomes in order. An error keeps none of them.
Result<std::vector<ClaimOutcome>> claim_paths_for(
    history::db::HistoryDb& history, std::string_view vault_id,
    std::span<const std::pair<std::string, PageId>> claims);

// Moves everything of `from` to `into` and deletes `from`; its pending
// records are sealed afresh under new nonces. Inside the caller's
// transaction. `from`'s marks.
Result<Marks> merge_page_into(sqlstore::Connection& conn, const PageId& from, const PageId& into);
Result<void> set_marks(sqlstore::Connection& conn, const PageId& page, const Marks& marks);
// Some page no longer living anywhere was retired from `path`.
Result<bool> path_is_retired(sqlstore::Connection& conn, std::string_view path);
// The page's live and retired paths; none without a row.
using PagePaths = std::pair<std::optional<std::string>, std::optional<std::string>>;
Result<std::optional<PagePaths>> page_paths(sqlstore::Connection& conn, const PageId& page);

// Where a binding's record goes and when it was minted.
struct RecordStamp {
  history::capture::CapturePlane capture;
  std::int64_t minted_at_ms = 0;
};

// A binding to record: the history page `page` is the sync page `page_id`
// in `generation`; with `path`, a derived page to adopt there first.
struct BindingRequest {
  Id16 generation{};
  Id16 page_id{};
  PageId page{};
  RecordStamp stamp;
  std::string path;
};

// Adopts the sync page at `path` under the history id every device derives
// from the capture's plane and the page id, and binds it. Whether it did.
Result<bool> adopt_derived_page(const HistoryLaneContext& cx,
                                const history::capture::CapturePlane& capture,
                                std::string_view path, const Id16& page_id);
// The adoption's transaction; `request.page` is the derived id.
Result<bool> claim_derived_page(history::db::HistoryDb& history, std::string_view vault_id,
                                const BindingRequest& request);

// Records one binding with the "bind" record that shares it. False, and
// nothing written, when the vault has no root, the binding exists, or no
// coordinate of this device's own could be drawn.
Result<bool> record_binding(history::db::HistoryDb& history, kernel::account::AccountStore* account,
                            std::string_view vault_id, const Id16& generation, const Id16& page_id,
                            const PageId& page, std::int64_t now_ms);
Result<bool> commit_binding(history::db::HistoryDb& history, std::string_view vault_id,
                            const BindingRequest& request);
// Records several bindings ((sync page, history page) pairs) the way
// `record_binding` records one, in one transaction, their records'
// coordinates drawn as one block; for each, whether it was recorded.
Result<std::vector<bool>> record_bindings(history::db::HistoryDb& history,
                                          kernel::account::AccountStore* account,
                                          std::string_view vault_id, const Id16& generation,
                                          std::span<const std::pair<Id16, PageId>> bindings,
                                          std::int64_t now_ms);
// The binding row and its record inside the caller's transaction; whether
// both were written (false: the caller must not commit what it did).
Result<bool> insert_binding(sqlstore::Connection& conn, const Id16& generation, const Id16& page_id,
                            const PageId& page, const RecordStamp& stamp);

// ---- Joining the history of one note ----

inline constexpr std::string_view kNotJoined =
    "a note's history keys could not be joined this round; the next round retries";
inline constexpr std::string_view kDuplicateUnbound =
    "could not bind a dissolved duplicate's history to the note it duplicated";

// Where the forgets a join mints go and when it runs.
struct CaptureContext {
  history::capture::CapturePlane capture;
  std::int64_t now_ms = 0;
  // This device's actor and the vault's root could be read.
  bool known() const { return capture.account_store != nullptr; }
  // The plane is a vault root, shared with other devices.
  bool real_root() const { return capture.plane != history::capture::Plane{}; }
};

// A join landed; the pages that had to take a forget, ascending.
struct Joined {
  std::vector<PageId> forgotten;
  friend bool operator==(const Joined&, const Joined&) = default;
};
// Nothing was written; the next round tries again.
struct NotJoined {
  friend bool operator==(const NotJoined&, const NotJoined&) = default;
};
using JoinOutcome = std::variant<Joined, NotJoined>;

// The lane's bind step for one sync page of the round: joins the history
// pages bound to it. A join that cannot land this round is only logged.
Result<void> bind_note(const HistoryLaneContext& cx, const Id16& page_id);

// Makes every history page bound to the sync page in the generation, with
// their alias groups, one alias group under the smallest id, and gives each
// member a forget at least as late as the latest forget of the others.
// One transaction; a forget peers could never learn of undoes the join.
Result<JoinOutcome> join_bound_pages(history::db::HistoryDb& history, std::string_view vault_id,
                                     const Id16& generation, const Id16& page_id,
                                     const CaptureContext& capture);

// The ids in ascending bytewise order.
std::vector<PageId> sorted_ids(const std::set<PageId>& ids);

// A duplicate note dissolved into the note it copied: the history page live
// at the duplicate's path is bound to the kept note's sync page, so the next
// bind step joins the two. Failures are only logged.
void bind_dissolved_duplicate(history::db::HistoryDb& history,
                              kernel::account::AccountStore* account, std::string_view vault_id,
                              const Id16& generation, const Id16& page_id, std::string_view path,
                              std::int64_t now_ms);

}  // namespace bind

}  // namespace nolvi::features::sync::drive::history_lane

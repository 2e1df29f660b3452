#pragma once

// What the round settles before it moves pages: the first leg of every
// round (`prepare_round`). It completes or drops the moves and deletes the
// application announced and a crash interrupted (standing transition
// intents), retires path-reuse questions whose file has vanished, and walks
// the page registry: a registered page without a register gets a live one,
// a tombstoned path that holds a file again is adjudicated (resurrected,
// given a fresh identity, trashed, or put aside until the user rules), and
// a page whose preparation fails only sits this round out.
//
//   auto stop = prep::prepare_round(ctx, st);   // true: the round stops quietly
//   if (!stop) return std::unexpected(stop.error());
//
// The leg holds the vault's resident page map and the relay client for
// the whole pass, `FileWriteLock` around each file-system step.
//
// Also here: whether a journal day page gets its sync identity yet. A
// journal day whose file still holds exactly the bytes it was born with is
// an unwritten day (the journal makes one for every day the user opens);
// registering it would push an empty page that every device then holds a
// copy of. The inbound leg asks before it registers a page file found
// without an identity, and an unwritten day is looked at again in the next
// round.
//
//   if (prep::defers_journal_identity(ctx.inputs.history, folder, "work", path)) continue;
//
// Also here: what settles the losers of a path contest. A conflict-copy
// path reads back to the path of the page that won it, and a loser with
// no frames, no frontier and its winner's text is a plain duplicate.
//
//   prep::conflict_copy_winner_path("notes/a.conflict-0123456789ab.md");  // "notes/a.md"
//   auto dup = prep::proves_duplicate(db, "work", loser, winner);       // Result<bool>
//
// The inbound leg's tail converges both once a round: a loser left
// without a registry row gets one back (at its path when free, else at a
// conflict-copy path) or, as a duplicate, a tombstone; a conflict copy
// that duplicates its winner and whose file still holds that text is
// tombstoned, its file trashed and its history bound to the winner.
//
//   if (auto r = prep::converge_contest_losers(ctx, replica); !r) { /* warn, go on */ }

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/leg/leg.hpp"

namespace nolvi::features::history::db {
class HistoryDb;
}

namespace nolvi::features::sync::drive::run::prep {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::drive::run::prep";
inline constexpr std::string_view kDefers = "an unwritten journal day defers its sync identity";

// The page pass's events, under the inbound leg's target.
inline constexpr std::string_view kPagePrepFailed = "page prep failed; skipped for this round";
using leg::kLineageReplaced;

// Transition intents.
inline constexpr std::string_view kRenameCompleted =
    "completed an interrupted rename from its standing intent";
inline constexpr std::string_view kDeleteCompleted =
    "completed an interrupted delete from its standing intent";
inline constexpr std::string_view kMoveDischargeFailed = "could not discharge a move intent";
inline constexpr std::string_view kDeleteDischargeFailed = "could not discharge a delete intent";
inline constexpr std::string_view kDeleteRetry =
    "could not complete a delete intent; retrying next round";

// Identity questions.
inline constexpr std::string_view kQuestionRetireFailed =
    "could not retire a stale identity question; retrying next round";
inline constexpr std::string_view kUnadjudicated =
    "a reused tombstoned path cannot be adjudicated; the tombstone stands and the question "
    "awaits the user";
inline constexpr std::string_view kResurrected =
    "a reused tombstoned path holds the same document; the page is resurrected";
inline constexpr std::string_view kMinted =
    "a reused tombstoned path holds a different document; the path is released and mints a "
    "fresh identity";
inline constexpr std::string_view kRuledDeleted =
    "a reused tombstoned path was ruled deleted; the file is trashed and the tombstone stands";
// Contest losers and conflict copies.
inline constexpr std::string_view kLoserDissolved =
    "a contest loser proved a duplicate of the winner and dissolved itself";
inline constexpr std::string_view kCopyChanged =
    "a conflict file changed since the duplicate was proved; the dissolution waits for the next "
    "round";

inline constexpr std::string_view kRebindFailed =
    "the history re-bind for an identity ruling failed; the ruling stands and retries";

// Test seams between the two looks at the file system that a step takes.
struct PrepHooks {
  // After the standing intents were read, before the first is handled.
  std::function<void()> intents_read;
  // After the sweep found a question's file gone, before it takes
  // `FileWriteLock` to look again.
  std::function<void(std::string_view path)> question_file_gone;
};

// Paths the identity questions put aside this round.
using SkippedPaths = std::set<std::string, std::less<>>;

// The first leg: true stops the round quietly (the vault was replaced
// under it), an error fails it. Page failures are recorded in `st` and
// never stop the round; the budget and the vault are checked once the pass
// is done.
Result<bool> prepare_round(leg::RoundContext& ctx, leg::RoundState& st,
                           const PrepHooks& hooks = {});

// The leg as the driver runs it.
Result<leg::LegEnd> prepare_leg(leg::RoundContext& ctx, leg::RoundState& st);

// Completes or drops every standing transition intent, in path order. An
// error is round-scoped; the intents not yet handled stand.
Result<void> discharge_transition_intents(leg::RoundContext& ctx, const PrepHooks& hooks = {});

// Deletes each identity question whose file is gone, as seen twice, the
// second time under `FileWriteLock`. Reading the questions or taking the
// lock fails the round.
Result<void> retire_stale_questions(leg::RoundContext& ctx, const PrepHooks& hooks = {});

// Settles the tombstoned register at `path` against the file there (if
// any), under `FileWriteLock`. Every error is the page's; a path left to
// the user lands in `skipped`.
Result<void> adjudicate_tombstone(leg::RoundContext& ctx, leg::RoundState& st,
                                  SkippedPaths& skipped, std::string_view path,
                                  const db::PageRegister& tombstone);

// A "same" ruling's history: the retired history page that last held
// `path` is given its path back, unless a page already lives there or
// history knows none. No history.db is nothing to do.
Result<void> rebind_history_page(history::db::HistoryDb& history, std::string_view vault_id,
                                 std::string_view path);

// Whether `path` names a journal day: "journal/", then a file name whose
// part before ".md" is a valid "YYYY-MM-DD" date, directly in that folder.
bool is_journal_day(std::string_view path);

// True (with a debug line) when the vault has page history, `path` is a
// journal day, and its file holds exactly its birth bytes. Never fails:
// no history, no birth, an unreadable history or file all answer false.
bool defers_journal_identity(history::db::HistoryDb* history, const std::filesystem::path& folder,
                             std::string_view vault_id, std::string_view path);

// The winner's path of the conflict copy at `path`, or nothing when `path`
// is not one. The file name must be a non-empty stem, ".conflict-", then
// one or more "-"-separated groups of 12 or 32 hexadecimal digits (either
// case), then optionally an extension; the winner keeps the folder, the
// stem and the extension.
std::optional<std::string> conflict_copy_winner_path(std::string_view path);

// Whether `loser` duplicates `winner`: the loser has no frame and no
// frontier entry, both pages have a stored baseline, and the two render to
// the same text. A missing baseline on either side answers false; store
// errors are returned.
Result<bool> proves_duplicate(db::SyncDb& store, std::string_view vault_id, const db::PageId& loser,
                              const db::PageId& winner);

// Contest losers first, in page order: a page with a baseline but no
// registry row whose register in `replica` is live gets its registry row
// back under this device's actor, at the register's path unless another
// page holds it, then at a free conflict-copy path, as a tombstone when it
// proves a duplicate of that page. Then conflict copies, in path order: a
// live copy whose page duplicates the live page at the winner's path, and
// whose file is gone or still holds the duplicated text, gets a tombstone;
// its file goes to the trash and its history is bound to the winner's
// page. A copy whose file changed waits for the next round. The first
// error ends the pass; what was written before it stays.
Result<void> converge_contest_losers(leg::RoundContext& ctx, const db::RegistryReplica& replica);

}  // namespace nolvi::features::sync::drive::run::prep

/*
 * Runs the checks of the stores kept on this machine and holds the helpers they share with the
 * history check. Each check gathers text in a Lines and ends by consuming it with into_check,
 * which derives the outcome from whether there are findings. The account check is a chain of gates
 * (file present, opens, passes SQLite's quick check, ledger verdict) where a failed gate ends the
 * check, since the later ones would have nothing sound to read. run_local_checks puts the four
 * results in report order.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "client/base/path_text.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/doctor/doctor.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/witness/witness.hpp"

namespace nolvi::features::sync::doctor {

namespace {

// Follows the store's full file name, extension included: copies of "account.db" are the names
// that start with "account.db.corrupt-".
constexpr std::string_view kDamagedInfix = ".corrupt-";

// What Nolvi does with an account store it won't open.
constexpr std::string_view kAccountUntouched =
    "this Nolvi won't open it and leaves it untouched, and starts with sync off for every vault "
    "on this machine";

// Gives 0 for an empty list and doesn't rely on the migrations being sorted.
std::int64_t highest_version(std::span<const sqlstore::Migration> migrations) {
  std::int64_t m = 0;
  for (const auto& mig : migrations) m = std::max<std::int64_t>(m, mig.version);
  return m;
}

}  // namespace

// Callable only on an expiring Lines, because it moves both lists out; callers write
// std::move(lines) and must not use it afterwards. Notes are carried along with either outcome,
// and only findings turn Ok into Finding.
Check Lines::into_check(std::string_view name) && {
  Check check{std::string(name), Ok{}, std::move(notes)};
  if (!findings.empty()) check.outcome = Finding{std::move(findings)};
  return check;
}

// Matches the DamagedSummary pointer type, so scan_damaged_copies can be given the wording that
// fits the store. It is called only with a count of at least 1.
std::string account_damaged_summary(std::size_t count, std::uint64_t total_bytes) {
  return fmt::format(
      "{} damaged account store(s) set aside beside this machine's, {} bytes in total. A fresh one "
      "was started, so the sign-in and unfinished password-change state they held is only in "
      "those files",
      count, total_bytes);
}

std::string history_damaged_summary(std::size_t count, std::uint64_t total_bytes) {
  return fmt::format(
      "{} damaged history store(s) set aside beside this vault's, {} bytes in total. A fresh one "
      "was started, so the versions they held are only in those files",
      count, total_bytes);
}

void scan_damaged_copies(const std::filesystem::path& store_path, DamagedSummary summary,
                         Lines& lines) {
  const auto folder = store_path.parent_path();
  const std::string prefix = store_path.filename().string() + std::string(kDamagedInfix);
  struct stat st {};
  // A folder that isn't there can hold no copies, so this adds no line. For the history store that
  // is the case when the vault's data folder doesn't exist yet.
  if (::stat(folder.c_str(), &st) != 0) return;
  std::vector<std::pair<std::string, std::uint64_t>> copies;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // One error code serves the whole scan. A failed opening keeps the loop from starting, a failed
  // increment ends it, and a failed lstat breaks out; all three are handled once, after the loop.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = base::utf8_lossy(it->path().filename().string());
    if (!name.starts_with(prefix)) continue;
    // The size the folder listing gives: a link's own, not its target's.
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0) {
      // errno has to be read right after lstat, before another call can change it.
      ec = std::error_code(errno, std::generic_category());
      break;
    }
    copies.emplace_back(std::move(name), static_cast<std::uint64_t>(entry.st_size));
  }
  // An error discards the copies collected so far, since a count and total from half a listing
  // would be misleading. It is a note, so it doesn't make the check a Finding by itself.
  if (ec) {
    lines.notes.push_back("quarantine siblings unreadable: " + ec.message());
    return;
  }
  if (copies.empty()) return;
  // Directory iteration has no defined order. Pairs compare by name first, so the report lists the
  // copies the same way on each run.
  std::ranges::sort(copies);
  std::uint64_t total = 0;
  for (const auto& c : copies) total += c.second;
  // The summary goes in before the copies it introduces, whose lines are indented beneath it.
  // Copies of 100 and 250 bytes give a count of 2 and a total of 350.
  lines.findings.push_back(summary(copies.size(), total));
  for (const auto& [name, size] : copies)
    lines.findings.push_back(fmt::format("  {} ({} bytes)", name, size));
}

// Shared by the checks that need the vault's store folder. They return it as soon as
// vault_store_dir gives no folder, before touching any file.
Check unreadable_vault_id_finding(std::string_view name) {
  return Check{std::string(name),
               Finding{{"Nolvi won't use this vault's id in config.toml, because it isn't a single "
                        "folder name, so this check didn't read the vault's data. The data hasn't "
                        "been touched. To use the vault, give it an id that is one folder name and "
                        "move its data folder to that name"}},
               {}};
}

Check check_unreferenced_assets(const std::filesystem::path& vault_root) {
  auto scan = asset_files::scan_asset_mentions(vault_root);
  if (!scan)
    return Check{
        // A scan that fails says nothing about the assets, so the check counts as skipped, neither
        // passed nor with a finding.
        std::string(kUnreferencedAssets), Skipped{"unreadable: " + scan.error().message()}, {}};
  Lines lines;
  for (const auto& file : *scan) {
    if (!file.mentioned)
      lines.findings.push_back(
          fmt::format("{} ({} bytes) is not referenced by any note on this "
                      "device",
                      file.rel_path, file.size_bytes));
  }
  return std::move(lines).into_check(kUnreferencedAssets);
}

Check check_presence_witness(const std::filesystem::path& data_root, std::string_view vault_id) {
  auto dir = kernel::cache_db::vault_store_dir(data_root, vault_id);
  if (!dir) return unreadable_vault_id_finding(kPresenceWitness);
  Lines lines;
  auto probe = kernel::witness::read_identity_at(*dir / kernel::cache_db::kStoreName);
  // Any probe result other than Recorded ends in the same note. It can't be a finding, because a
  // vault that was never opened looks the same from here as one whose record fails to be written.
  if (!std::holds_alternative<kernel::witness::Recorded>(probe)) {
    lines.notes.push_back(
        "no folder check recorded. Nolvi records one each time a vault opens, so this is expected "
        "for a vault that has never been opened; for one that has, it means the write is failing");
  }
  return std::move(lines).into_check(kPresenceWitness);
}

Check check_account_store(const std::filesystem::path& data_root) {
  Lines lines;
  const auto path = data_root / account::kStoreName;
  // Done before looking for the store itself, so copies set aside are reported even when no
  // current store exists.
  scan_damaged_copies(path, account_damaged_summary, lines);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    lines.notes.push_back("no account store yet: this machine has never signed in");
    return std::move(lines).into_check(kAccountStore);
  }
  auto conn = open_read_only(path);
  if (!conn) {
    lines.findings.push_back(fmt::format(
        "the account store exists but couldn't be opened read-only ({}), so Nolvi would start "
        "with sync off for every vault on this machine",
        conn.error().text()));
    return std::move(lines).into_check(kAccountStore);
  }
  // SQLite reads little or nothing of a file when opening it, so a file that isn't a database can
  // pass the open above and fail only here. The quick check answers with the single row "ok" when
  // it finds no problem, and otherwise with text describing the damage.
  auto answer = conn->query_text("PRAGMA quick_check");
  // Two cases in one: the query failed, or it succeeded without a row. `why` tells them apart in
  // the finding.
  if (!answer || !*answer) {
    const std::string why = answer ? "the quick check returned no rows" : answer.error().text();
    lines.findings.push_back(fmt::format(
        "the account store opens but can't be read ({}). It isn't a usable database, so Nolvi "
        "would start with sync off for every vault on this machine",
        why));
    return std::move(lines).into_check(kAccountStore);
  }
  if (**answer != "ok") {
    lines.findings.push_back(fmt::format(
        "the account store opens, but its integrity check reports `{}`. Nolvi would set it aside "
        "and start with sync off for every vault on this machine",
        **answer));
    return std::move(lines).into_check(kAccountStore);
  }
  // Added before the ledger is judged, so a finding about migrations still appears beside the note
  // that the file itself is readable.
  lines.notes.push_back("the account store opens read-only and reads back clean");

  using transfer::migrations::LedgerState;
  const auto& shipped = account::migrations();
  // Taken from the same list the verdict is computed against, so the versions named in the
  // messages and the verdict can't disagree.
  const std::int64_t m = highest_version(shipped);
  auto verdict = transfer::migrations::ledger_verdict(*conn, account::kStoreName, shipped);
  if (!verdict) {
    lines.findings.push_back(
        fmt::format("the account store's recorded migrations couldn't be checked ({}), so this "
                    "report can't say whether this Nolvi will open the store",
                    verdict.error().message()));
    return std::move(lines).into_check(kAccountStore);
  }
  const std::int64_t v = verdict->highest_applied_version;
  switch (verdict->state) {
    case LedgerState::Current:
      lines.notes.push_back(fmt::format("schema V{}, matching this version", v));
      break;
    // Only a note, since opening the store will bring it up to date. Unlike the history check
    // there is no early return, because no tables are read after this switch.
    case LedgerState::Behind:
      lines.notes.push_back(fmt::format(
          "schema V{}, which this version will migrate to V{} the next time it opens the store", v,
          m));
      break;
    case LedgerState::Mismatched:
      // The versions are named only when they differ. With both at V4, say, the difference lies in
      // the recorded migrations, and quoting two equal numbers would confuse the reader.
      lines.findings.push_back(
          v == m ? fmt::format("the account store's recorded migrations don't match this "
                               "version's, so {}",
                               kAccountUntouched)
                 : fmt::format("the account store is at schema V{} and this version ships V{}. Its "
                               "recorded migrations don't match, so {}",
                               v, m, kAccountUntouched));
      break;
    case LedgerState::LedgerUnreadable:
      lines.findings.push_back(fmt::format(
          "the account store's recorded migrations can't be read, so {}", kAccountUntouched));
      break;
    case LedgerState::NoLedger:
      lines.findings.push_back(
          "the account store has no migration history, so it isn't a Nolvi account store, or its "
          "schema table is gone. This Nolvi won't open it, and starts with sync off for every "
          "vault on this machine");
      break;
  }
  return std::move(lines).into_check(kAccountStore);
}

// The checks share no state and each returns a Check even when its store is missing or unreadable,
// so one store's trouble never keeps the others from being reported. The order of the calls is the
// order of the report.
std::vector<Check> run_local_checks(const std::filesystem::path& data_root,
                                    std::string_view vault_id,
                                    const std::filesystem::path& vault_root) {
  std::vector<Check> out;
  out.push_back(check_unreferenced_assets(vault_root));
  out.push_back(check_history_store(data_root, vault_id));
  out.push_back(check_presence_witness(data_root, vault_id));
  out.push_back(check_account_store(data_root));
  return out;
}

}  // namespace nolvi::features::sync::doctor

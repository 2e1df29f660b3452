#pragma once

// The history commands of the front end. Each one that names a vault
// begins with `resolve_vault_store`: the vault's store folder under the
// data root, refused ("unknown vault: <id>") unless the folder exists or
// the configuration lists the id, before any history file is touched.
//
//   auto dir = resolve_vault_store(state, db.data_root(), vault_id);
//   if (!dir) return std::unexpected(dir.error());
//
// `history_health` answers {"degraded", "causes"} from the vault's health
// tally. Commands that name a stored version take its revision id: the
// page id in hexadecimal, the record's actor and its seq, as
// "0f0f…0f:7:12" (see format_revision_id).
//
//   auto id = parse_revision_id(text);   // "no such revision: <text>" when malformed
//
// `history_content` answers one version's text, `history_set_label` names
// a version or clears its name, `history_diff` compares a version with the
// one before it or with the page file as it is now.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/diff/diff.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::features::history::commands {

// The vault's store folder, or "unknown vault: <id>".
Result<std::filesystem::path> resolve_vault_store(
    const std::filesystem::path& data_root, std::string_view vault_id,
    const kernel::cache_db::ConfiguredVaultLookup& is_configured);

// The reply of history_health for one vault.
Result<platform::shell::Json> history_health(db::HistoryDb& db, std::string_view vault_id,
                                             const kernel::cache_db::ConfiguredVaultLookup& lookup);

// Command `history_health` (argument "vaultId").
void history_health_command(platform::shell::Invocation&& call);

// ---- Revision ids ----

// One stored version: any page id of the alias group holding the record,
// the record's actor and its seq.
struct RevisionId {
  capture::PageId page{};
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const RevisionId&, const RevisionId&) = default;
};

// 32 lowercase hexadecimal digits, ":", the actor, ":", the seq.
std::string format_revision_id(const capture::PageId& page, std::uint64_t actor, std::uint64_t seq);
// The id, or Io "no such revision: <text>": three ":"-separated parts, 32
// hexadecimal digits in either case, and two unsigned 64-bit decimals each
// allowing one leading "+".
Result<RevisionId> parse_revision_id(std::string_view text);
// A page id of exactly 32 hexadecimal digits in either case, or Io "no
// such revision: <text>".
Result<capture::PageId> parse_page_id(std::string_view text);

// An unsigned 64-bit number written in `base` (10 or 16, digits of either
// case), one leading "+" allowed; none for an empty text, a lone sign, any
// other character or an overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base = 10);

// The refusals of a version, each an Io error carrying the sentence.
CommandError no_such_revision(std::string_view id_text);
CommandError not_this_page(std::string_view id_text, std::string_view path);

// ---- Commands on one version ----

// The text of one version; a text that is not UTF-8 is RevisionNotText
// and counts one "encoding-refusal" in the vault's health.
Result<std::string> history_content(db::HistoryDb& db, std::string_view vault_id,
                                    std::string_view rel_path, std::string_view revision_id,
                                    const kernel::cache_db::ConfiguredVaultLookup& lookup);

// Names the version (a `label` trimmed of white space, 1 to 64 scalar
// values) or clears its name (no `label`).
Result<void> history_set_label(db::HistoryDb& db, kernel::account::AccountStore* account,
                               std::string_view vault_id, std::string_view rel_path,
                               std::string_view revision_id, std::optional<std::string> label,
                               const kernel::cache_db::ConfiguredVaultLookup& lookup);

// What the older text of a comparison is.
enum class Versus : std::uint8_t { Predecessor = 0, Current = 1 };

// Compares the version with the one before `anchor_id` or with the page
// file now; `vault_root` finds the vault's folder for the latter.
Result<diff::DiffReply> history_diff(
    db::HistoryDb& db, std::string_view vault_id, std::string_view rel_path,
    std::string_view revision_id, std::string_view anchor_id, Versus versus,
    const kernel::cache_db::ConfiguredVaultLookup& lookup,
    const std::function<Result<std::filesystem::path>(std::string_view)>& vault_root);

void history_content_command(platform::shell::Invocation&& call);
void history_set_label_command(platform::shell::Invocation&& call);
void history_diff_command(platform::shell::Invocation&& call);

// ---- The listing ----
// `history_list` pages through a page's versions newest first
// ({"rows", "next_cursor"}), `history_origin` answers the row where its
// history begins, `history_page_probe` whether it has any.
void history_list_command(platform::shell::Invocation&& call);
void history_origin_command(platform::shell::Invocation&& call);
void history_page_probe_command(platform::shell::Invocation&& call);

// ---- Deleted pages ----
// `history_deleted` lists the vault's deleted pages ([{"id", "path",
// "retired_at_ms", "revisions"}], latest deletion first); `history_forget`
// and `history_forget_all` forget deleted pages for good, through the
// registered account store (null: none, and nothing can be forgotten).
Result<platform::shell::Json> history_deleted(
    db::HistoryDb& db, std::string_view vault_id,
    const kernel::cache_db::ConfiguredVaultLookup& lookup);
// Whether the page was forgotten.
Result<bool> history_forget(db::HistoryDb& db, kernel::account::AccountStore* account,
                            std::string_view vault_id, std::string_view page_id,
                            const kernel::cache_db::ConfiguredVaultLookup& lookup);
// How many of the ids were forgotten; one malformed id refuses them all.
Result<std::uint32_t> history_forget_all(db::HistoryDb& db, kernel::account::AccountStore* account,
                                         std::string_view vault_id,
                                         std::span<const std::string> page_ids,
                                         const kernel::cache_db::ConfiguredVaultLookup& lookup);
void history_deleted_command(platform::shell::Invocation&& call);
void history_forget_command(platform::shell::Invocation&& call);
void history_forget_all_command(platform::shell::Invocation&& call);

// ---- Bringing versions back (restore.hpp) ----
// `history_restore` {"content", "content_hash"}, `history_restore_deleted`
// the content hash, `history_restore_all` {"restored", "occupied",
// "failed"}, `history_copy_to_note` the new note's {"rel_path", "name"}.
void history_restore_command(platform::shell::Invocation&& call);
void history_restore_deleted_command(platform::shell::Invocation&& call);
void history_restore_all_command(platform::shell::Invocation&& call);
void history_copy_to_note_command(platform::shell::Invocation&& call);

// The history commands this build answers, bound by name.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::history::commands

/*
 * Reports the health of a vault's history store and holds the table that ties command names to
 * their handlers. The command handler checks its arguments and state, rejecting at the first one
 * that fails, and passes them to history_health, which builds the reply from a single snapshot.
 * resolve_vault_store is the check that history_health and history_set_label make before they
 * touch a vault's history.
 */
#include "client/features/history/commands/commands.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::history::commands {

namespace args = platform::shell::args;
using platform::shell::Json;

// The directory is worked out from the id first, because the check for a known vault needs it.
// Either failure is handed on unchanged, so a path is returned only for a vault that passed both
// steps.
Result<std::filesystem::path> resolve_vault_store(
    const std::filesystem::path& data_root, std::string_view vault_id,
    const kernel::cache_db::ConfiguredVaultLookup& is_configured) {
  auto dir = kernel::cache_db::vault_store_dir(data_root, vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto known = kernel::cache_db::require_known_vault(*dir, vault_id, is_configured); !known) {
    return std::unexpected(std::move(known.error()));
  }
  return std::move(*dir);
}

Result<Json> history_health(db::HistoryDb& db, std::string_view vault_id,
                            const kernel::cache_db::ConfiguredVaultLookup& lookup) {
  // Only the check matters here; the directory itself is not used.
  if (auto dir = resolve_vault_store(db.data_root(), vault_id, lookup); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  const Record snap = db.health_snapshot(vault_id);
  const auto store_open = snap.causes.find(cause_name(HistoryHealthCause::StoreOpen));
  Json causes = Json::array();
  for (int i = 0; i < kCauseCount; ++i) {
    // The cast needs the causes to be numbered from 0 to kCauseCount - 1 without gaps. Walking
    // them by number also gives the reply a fixed order, whatever the order of the map.
    const auto cause = static_cast<HistoryHealthCause>(i);
    auto it = snap.causes.find(cause_name(cause));
    if (it == snap.causes.end() || it->second.count == 0) continue;
    Json row = Json::object();
    row["cause"] = std::string(cause_name(cause));
    row["count"] = it->second.count;
    row["active"] = it->second.active;
    row["last_at_ms"] = it->second.last_at_ms;
    row["dev_only"] = cause == HistoryHealthCause::ConnectionPoisoned;
    causes.push_back(std::move(row));
  }
  Json reply = Json::object();
  // Only an active StoreOpen makes the store degraded. If it was counted twice but is no longer
  // active, it is still listed with count 2 while degraded is false.
  reply["degraded"] = store_open != snap.causes.end() && store_open->second.active;
  reply["causes"] = std::move(causes);
  return reply;
}

void history_health_command(platform::shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  // The cast to void lets a function without a result reject and return in one statement.
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto state = args::state<kernel::config::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  auto db = args::state<db::HistoryDb>(call, "db");
  if (!db) return void(call.reply.reject(db.error()));
  platform::shell::answer(
      call.reply, history_health(**db, *vault_id, kernel::cache_db::configured_vaults(**state)));
}

namespace {

// A command's name and handler are paired only here, so a new handler needs a row of its own to be
// part of what commands() returns.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"history_health", &history_health_command},
    {"history_content", &history_content_command},
    {"history_set_label", &history_set_label_command},
    {"history_diff", &history_diff_command},
    {"history_list", &history_list_command},
    {"history_origin", &history_origin_command},
    {"history_page_probe", &history_page_probe_command},
    {"history_restore", &history_restore_command},
    {"history_deleted", &history_deleted_command},
    {"history_forget", &history_forget_command},
    {"history_forget_all", &history_forget_all_command},
    {"history_restore_deleted", &history_restore_deleted_command},
    {"history_restore_all", &history_restore_all_command},
    {"history_copy_to_note", &history_copy_to_note_command},
};

}  // namespace

// The span points at a constant array that lives as long as the program, so callers may keep it.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::history::commands

/*
 * Builds the replies of two read-only account commands from the app's shared states. Each handler
 * checks that there is an app, then hands it to account_status or account_info, which look up the
 * states they need and return one JSON object or an error. account_status settles first whether
 * the store has a connection, because the session, kit and key refusal reads all depend on it. It
 * then lists the configured vaults once and passes that list to the kit, integrity and read-storm
 * helpers. Helpers give null or a quiet default when there is nothing to report.
 */
#include "client/features/sync/account/status/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "client/base/log.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/rows.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/config/warnings.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/network_fs/network_fs.hpp"
#include "client/kernel/paths.hpp"
#include "client/kernel/read_storm/read_storm.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::sync::account::status::warnings {

// The root's text is compared as it stands, with no normalising here, so a dismissal stored for
// "/data/x" does not silence "/data/x/".
bool network_root_dismissed(kernel::config::AppState& state, const std::filesystem::path& root) {
  return kernel::config::root_dismissed(state, kernel::config::kDismissedNetworkRoots,
                                        root.string());
}

bool read_storm_root_dismissed(kernel::config::AppState& state, const std::filesystem::path& root) {
  return kernel::config::root_dismissed(state, kernel::config::kDismissedReadStormRoots,
                                        root.string());
}

}  // namespace nolvi::features::sync::account::status::warnings

namespace nolvi::features::sync::account::status {

std::optional<IntegrityAlert> integrity_alert_of(const drive::state::VaultSyncEntry& entry,
                                                 std::string_view vault) {
  namespace st = drive::state;
  // A recorded alarm is tried before the tamper flag, so an entry that has both reports only the
  // alarm. The alarm's text travels as the alert's device.
  if (entry.integrity) {
    const st::Integrity& alarm = *entry.integrity;
    IntegrityAlert alert{"", std::string(vault), alarm.text, std::nullopt};
    switch (alarm.kind) {
      case st::kRegistryDiverged: alert.kind = "registry-diverged"; break;
      case st::kPagesDiverged: alert.kind = "pages-diverged"; break;
      case st::kHeartbeatSuppressed: alert.kind = "heartbeat-suppressed"; break;
      default:
        // Withheld frames, and any cause a newer heartbeat records: the
        // vault is forked against the device either way.
        alert.kind = "forked";
        // Only this case carries a count: an unlisted kind with value 3 gives "forked" with
        // missing_count 3, while a pages alarm leaves the count empty whatever its value is.
        alert.missing_count = alarm.value;
        break;
    }
    return alert;
  }
  if (entry.tamper) return IntegrityAlert{"tamper", std::string(vault), std::nullopt, std::nullopt};
  return std::nullopt;
}

platform::shell::Json to_json(const IntegrityAlert& alert) {
  platform::shell::Json out = platform::shell::Json::object();
  out["kind"] = alert.kind;
  out["vault"] = alert.vault;
  // An empty optional is written as null instead of being left out, so a reader finds the same
  // four keys for a tamper alert, which has neither device nor count.
  out["device"] = alert.device ? platform::shell::Json(*alert.device) : nullptr;
  out["missing_count"] =
      alert.missing_count ? platform::shell::Json(*alert.missing_count) : nullptr;
  return out;
}

}  // namespace nolvi::features::sync::account::status

namespace nolvi::features::sync::account::status {
namespace {

using platform::shell::Json;

constexpr std::string_view kStatusTarget = "nolvi_client_lib::features::sync::status";

// Whether the store opened at launch: a degraded launch has no connection
// for the whole run.
bool holds_connection(kernel::account::AccountStore& store) {
  // A store of another type than Store can't say that it is degraded, so it counts as connected.
  // Callers then find out through the errors of its reads.
  const auto* own = dynamic_cast<const Store*>(&store);
  return own == nullptr || !own->degraded();
}

// A configured vault with its folder made absolute.
struct Configured {
  std::string id;
  std::string name;
  std::filesystem::path folder;
};

std::vector<Configured> configured_vaults(kernel::config::AppState& state) {
  std::vector<Configured> out;
  auto list = kernel::config::vaults(state);
  // An unreadable vault list is treated as an empty one. The status reply still goes out, with no
  // integrity alert, no vault name for a read storm and no roots counted as behind.
  if (!list) return out;
  const auto base = state.config_path().parent_path();
  for (auto& v : *list) {
    // A relative folder is resolved against the directory of the config file, not the process's
    // working directory. read_storm() compares these paths with the storm's root, so they have to
    // be absolute.
    out.push_back({v.id, v.name, kernel::config::absolutize_root(v.path, base)});
  }
  return out;
}

// A vault counts as synced unless its entry says its key is not held here.
std::vector<std::string> synced_vaults(const std::vector<Configured>& vaults,
                                       drive::state::SyncState* sync) {
  std::vector<std::string> out;
  for (const auto& v : vaults) {
    if (sync != nullptr) {
      auto entry = sync->clone_vault_entry(v.id);
      // Without a sync state, or without an entry for the vault, nothing says the key is missing
      // and the vault is kept. With vaults a, b and c where only b's entry is locked, the result
      // is a and c.
      if (entry && entry->locked) continue;
    }
    out.push_back(v.id);
  }
  return out;
}

Json integrity_alert(const std::vector<Configured>& vaults, drive::state::SyncState* sync) {
  if (sync == nullptr) return nullptr;
  // The reply has room for one alert, so the first vault in configuration order that has one wins
  // and later ones stay hidden until it clears. The alert names the vault by its folder, not its
  // id.
  for (const auto& v : vaults) {
    auto entry = sync->clone_vault_entry(v.id);
    if (!entry) continue;
    if (auto alert = sync::account::status::integrity_alert_of(*entry, v.folder.string())) {
      return sync::account::status::to_json(*alert);
    }
  }
  return nullptr;
}

// The kit's roots that have not reached the relay under its current
// rotation, among the synced vaults of the account.
Result<std::uint32_t> roots_behind(kernel::account::AccountStore& store,
                                   const std::vector<std::string>& synced, std::int64_t rotation) {
  std::string marks;
  for (std::size_t i = 0; i < synced.size(); ++i) marks += i == 0 ? "?" : ", ?";
  // Two vaults give "?, ?" for the ids and "?3" for the rotation, matching the bind order below.
  // The NULL tests are needed because comparing NULL with != is not true in SQL: under rotation 3,
  // roots at 3, 2 and NULL count as two behind. Roots without an e-mail are included, and those of
  // another account are left out.
  const std::string sql = fmt::format(
      "SELECT COUNT(*) FROM vault_roots WHERE local_vault_id IN ({}) "
      "AND (email IS NULL OR email = (SELECT email FROM account WHERE id = 0)) "
      "AND (kit_wrap IS NULL OR kit_rotation IS NULL OR kit_rotation != ?{})",
      marks, synced.size() + 1);
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare(sql);
  if (!st) return std::unexpected(rows::store_error(st.error()));
  for (std::size_t i = 0; i < synced.size(); ++i) {
    // SQLite numbers parameters from 1, hence i + 1 here and size() + 1 for the rotation after the
    // ids.
    if (auto b = st->bind(static_cast<int>(i + 1), std::string_view(synced[i])); !b)
      return std::unexpected(rows::store_error(b.error()));
  }
  if (auto b = st->bind(static_cast<int>(synced.size() + 1), rotation); !b)
    return std::unexpected(rows::store_error(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(rows::store_error(row.error()));
  // COUNT(*) gives a row even when nothing matches, so the usual zero comes from the column read
  // below.
  if (!*row) return 0u;
  const std::int64_t count = st->column_int64(0);
  // Clamped before narrowing, so an out-of-range count stops at the limit and doesn't wrap round
  // to a small number.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, UINT32_MAX));
}

struct KitHealth {
  std::string_view state = "none";
  std::uint32_t roots_behind = 0;
  std::string_view reset_path = "unknown";
};

// Works from the least known to the most: no connection, no kit, a pending kit, then a comparison
// of roots. Failing to read the kit or the stored e-mail fails the call, but failing to count the
// roots is only logged and reads as "ready", since the kit itself is known to exist.
Result<KitHealth> kit_health(kernel::account::AccountStore& store, bool has_connection,
                             const config::SyncConfig& sync,
                             const std::vector<std::string>& synced) {
  if (!has_connection) return KitHealth{};
  auto kit = load_recovery_kit(store);
  if (!kit) return std::unexpected(kit.error());
  if (!*kit) {
    KitHealth none;
    if (sync.email) {
      auto stored = load_email(store);
      if (!stored) return std::unexpected(stored.error());
      // "no-kit" is claimed only when the store's e-mail is the configured one. If the config
      // names another account, or the store has no e-mail, the missing kit proves nothing about
      // that account and the path stays "unknown".
      if (*stored && **stored == *sync.email) none.reset_path = "no-kit";
    }
    return none;
  }
  // Checked before the roots are counted, so a pending kit reports 0 behind even if some roots
  // carry an older rotation.
  if ((*kit)->kit_pending) return KitHealth{"pending", 0, "kit"};
  if (synced.empty()) return KitHealth{"ready", 0, "kit"};
  auto behind = roots_behind(store, synced, (*kit)->kit_rotation);
  if (!behind) {
    log::warn(kStatusTarget,
              "could not count the roots behind this account's recovery kit; reporting none",
              {{"error", behind.error().message()}});
    return KitHealth{"ready", 0, "kit"};
  }
  if (*behind > 0) return KitHealth{"rotation-incomplete", *behind, "kit"};
  return KitHealth{"ready", 0, "kit"};
}

Json read_storm(kernel::config::AppState& state, const std::vector<Configured>& vaults) {
  auto root = kernel::read_storm::latest_root();
  if (!root || warnings::read_storm_root_dismissed(state, *root)) return nullptr;
  std::string label = root->string();
  // The label is the folder's last name, so "/home/u/notes" shows as "notes". A path such as "/"
  // has no last name and keeps its full text. A vault whose folder equals the root replaces either
  // with its configured name.
  if (!root->filename().empty()) label = root->filename().string();
  for (const auto& v : vaults) {
    if (v.folder == *root) {
      label = v.name;
      break;
    }
  }
  Json out = Json::object();
  out["root"] = root->string();
  out["label"] = label;
  return out;
}

Json suspended(kernel::account::AccountStore& store) {
  auto notice = store.suspension_notice();
  // A notice that can't be read is handled like no notice, so the panel never claims a suspension
  // it could not confirm.
  if (!notice.raised || notice.unreadable) return nullptr;
  Json spec = Json::object();
  if (notice.sentence) {
    spec["kind"] = "suspended_with_reason";
    spec["reason"] = *notice.sentence;
  } else {
    spec["kind"] = "suspended";
  }
  Json out = Json::object();
  out["sentence_spec"] = std::move(spec);
  return out;
}

Result<Json> key_refused(kernel::account::AccountStore& store) {
  auto stored = rows::read_one<std::optional<std::string>>(
      store, "SELECT key_refused FROM account WHERE id = 0", nullptr,
      [](const sqlstore::Statement& st) { return rows::optional_text(st, 0); });
  if (!stored) return std::unexpected(stored.error());
  // Two layers of optional: the outer one is empty when the account row is missing, the inner one
  // when its column is NULL. Both mean that no refusal is stored.
  if (!*stored || !**stored) return Json(nullptr);
  const std::string& text = ***stored;
  if (text != "master-password" && text != "password-before-change") {
    return std::unexpected(
        CommandError::sync("a stored key refusal is not one this app knows: " + text));
  }
  Json out = Json::object();
  out["password"] = text;
  return out;
}

template <class T>
std::shared_ptr<T> state_of(platform::shell::App& app) {
  return app.states().try_get<T>();
}

void sync_account_status(platform::shell::Invocation&& call) {
  if (call.app == nullptr) return platform::shell::answer(call.reply, seat::not_initialised());
  platform::shell::answer(call.reply, account_status(*call.app));
}

void sync_account_info(platform::shell::Invocation&& call) {
  if (call.app == nullptr) return platform::shell::answer(call.reply, seat::not_initialised());
  platform::shell::answer(call.reply, account_info(*call.app));
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"sync_account_info", &sync_account_info},
    {"sync_account_status", &sync_account_status},
};

}  // namespace

Result<Json> account_status(platform::shell::App& app) {
  auto app_state = state_of<kernel::config::AppState>(app);
  auto store = state_of<kernel::account::AccountStore>(app);
  if (!app_state || !store) return std::unexpected(seat::not_initialised());
  auto sync = config::read_sync_section(*app_state);
  if (!sync) return std::unexpected(sync.error());

  // The session.
  const bool has_connection = holds_connection(*store);
  bool installed = false;
  // A degraded store refuses every lock, so it is not asked for a session: an error from it would
  // fail the whole reply when "signed-out" is the useful answer.
  if (has_connection) {
    auto session = session::has_relay_session(*store);
    if (!session) return std::unexpected(session.error());
    installed = *session;
  }
  std::string_view session_state = "signed-in";
  // The order decides. A missing e-mail outranks everything, and expiry is asked about only when a
  // session is installed. A degraded launch with an e-mail reads "signed-out", and
  // store_unavailable tells it apart from a real sign-out.
  if (!sync->email) {
    session_state = "no-account";
  } else if (!has_connection || !installed) {
    session_state = "signed-out";
  } else if (store->session_expired()) {
    session_state = "session-expired";
  }

  const auto vaults = configured_vaults(*app_state);
  // The state is registered under its kernel type, so it is cast down to the drive's own. A
  // missing state or one of another type gives null, which the helpers accept: every vault then
  // counts as synced and no alert is raised.
  auto sync_state = std::dynamic_pointer_cast<drive::state::SyncState>(
      state_of<kernel::sync_status::SyncState>(app));
  const auto synced = synced_vaults(vaults, sync_state.get());

  // A key this device holds; a lookup that fails reads as held.
  bool needs_unlock = false;
  if (auto held = seat::held_account_key(app); held) needs_unlock = !held->has_value();

  const auto problem = config::relay_url_problem(*sync);

  auto kit = kit_health(*store, has_connection, *sync, synced);
  if (!kit) return std::unexpected(kit.error());

  auto exhaustion = state_of<kernel::exhaustion::ExhaustionState>(app);
  const bool storage_full = exhaustion && exhaustion->is_data_root_full();

  bool on_network = false;
  if (auto mount = state_of<kernel::network_fs::DataRootMount>(app); mount && mount->on_network) {
    // The dismissal is looked up only once the mount is known to be on a network, and it is
    // matched against the data directory, not a vault folder.
    on_network = !warnings::network_root_dismissed(*app_state, kernel::paths::data_dir());
  }

  // Without a relay address the default relay is in use: only an address
  // that can't be used leaves the relay unconfigured.
  std::string_view reach = "unknown";
  if (problem) {
    reach = reachability::text(static_cast<std::uint8_t>(reachability::Value::Unconfigured));
  } else if (auto shared = state_of<reachability::ReachabilityState>(app)) {
    reach = reachability::text(shared->value.load());
  }

  Json refused = nullptr;
  // "signed-out" also covers a degraded store, which can't be queried, so the connection is tested
  // as well. In the other session states the field stays null and a stored refusal is not read.
  if (has_connection && session_state == "signed-out") {
    auto stored = key_refused(*store);
    if (!stored) return std::unexpected(stored.error());
    refused = std::move(*stored);
  }

  Json kit_json = Json::object();
  kit_json["state"] = std::string(kit->state);
  kit_json["roots_behind"] = kit->roots_behind;
  kit_json["needs_unlock"] = needs_unlock;
  kit_json["reset_path"] = std::string(kit->reset_path);

  Json address = nullptr;
  if (problem) address = Json{{"kind", "sync_off"}, {"reason", *problem}};

  Json out = Json::object();
  out["session"] = std::string(session_state);
  out["reachability"] = std::string(reach);
  out["store_unavailable"] = !has_connection;
  out["integrity_alert"] = integrity_alert(vaults, sync_state.get());
  out["storage_full"] = storage_full;
  out["data_root_on_network"] = on_network;
  out["read_storm"] = read_storm(*app_state, vaults);
  out["recovery_kit"] = std::move(kit_json);
  out["suspended"] = suspended(*store);
  out["relay_address_invalid_spec"] = std::move(address);
  out["key_refused"] = std::move(refused);
  return out;
}

Result<Json> account_info(platform::shell::App& app) {
  auto app_state = state_of<kernel::config::AppState>(app);
  auto store = state_of<kernel::account::AccountStore>(app);
  if (!app_state || !store) return std::unexpected(seat::not_initialised());
  auto sync = config::read_sync_section(*app_state);
  if (!sync) return std::unexpected(sync.error());
  auto label = device_label(*store);
  if (!label) return std::unexpected(label.error());
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(); };
  Json out = Json::object();
  out["email"] = text_or_null(sync->email);
  out["relay_url"] = text_or_null(sync->relay_url);
  // Sent even when the user has set an address, so a null relay_url can be shown as the default
  // that applies.
  out["default_relay_url"] = std::string(config::kDefaultRelayUrl);
  out["device_name"] = text_or_null(*label);
  return out;
}

// The span points into a constant array with static storage, so callers may keep it.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::sync::account::status

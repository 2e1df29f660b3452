#include <algorithm>

#include "client/features/history/commands/commands.hpp"
#include "client/features/history/commands/list.hpp"

namespace nolvi::features::history::list {
namespace {

using timeline::SittingSpec;

Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::uint64_t unsigned_stamp(std::int64_t stamp) {
  return stamp < 0 ? 0 : static_cast<std::uint64_t>(stamp);
}

Json sitting_json(const std::optional<SittingSpec>& span) {
  if (!span) return nullptr;
  Json out = Json::object();
  if (span->kind == SittingSpec::Kind::Lasted) {
    out["kind"] = "lasted";
    out["ms"] = span->ms;
  } else {
    out["kind"] = "spanned";
    out["from_ms"] = unsigned_stamp(span->from_ms);
    out["to_ms"] = unsigned_stamp(span->to_ms);
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> named_device_actor(std::string_view text) {
  return commands::parse_unsigned(text, 16);
}

DeviceContext device_context(kernel::account::AccountStore* account, db::HistoryDb* db,
                             kernel::sync_status::SyncState* sync, std::string_view vault_id) {
  DeviceContext context;
  if (account != nullptr) {
    if (auto actor = account->device_actor_id()) context.own_actors.push_back(*actor);
  }
  if (db != nullptr) {
    for (std::uint64_t actor : db->health_snapshot(vault_id).machine_actors) {
      auto& own = context.own_actors;
      if (std::find(own.begin(), own.end(), actor) == own.end()) own.push_back(actor);
    }
  }
  if (sync != nullptr) {
    if (auto entries = sync->device_entries()) {
      for (const auto& entry : *entries) {
        if (auto actor = named_device_actor(entry.actor_id)) {
          context.named_devices.emplace_back(*actor, entry.label);
        }
      }
    }
  }
  return context;
}

DeviceSpec device_spec_for_actor(const DeviceContext& context, std::uint64_t actor) {
  const auto& own = context.own_actors;
  if (std::find(own.begin(), own.end(), actor) != own.end()) {
    return {DeviceSpec::Kind::ThisDevice, {}};
  }
  const auto named = std::find_if(context.named_devices.begin(), context.named_devices.end(),
                                  [&](const auto& device) { return device.first == actor; });
  if (named != context.named_devices.end() && !named->second.empty()) {
    return {DeviceSpec::Kind::Device, named->second};
  }
  return {DeviceSpec::Kind::OtherDevice, {}};
}

Json write_device_spec_json(const DeviceSpec& spec) {
  Json out = Json::object();
  switch (spec.kind) {
    case DeviceSpec::Kind::ThisDevice: out["kind"] = "this_device"; break;
    case DeviceSpec::Kind::OtherDevice: out["kind"] = "other_device"; break;
    case DeviceSpec::Kind::External: out["kind"] = "external"; break;
    case DeviceSpec::Kind::Device:
      out["kind"] = "device";
      out["name"] = spec.name;
      break;
  }
  return out;
}

Json write_row_json(const VersionRow& row) {
  Json devices = Json::array();
  for (const DeviceSpec& spec : row.devices) devices.push_back(write_device_spec_json(spec));
  Json out = Json::object();
  out["id"] = row.id;
  out["minted_at_ms"] = unsigned_stamp(row.stamp);
  out["class"] = std::string(timeline::class_label(row.row_class));
  out["role"] = row.role ? Json(std::string(timeline::role_label(*row.role))) : Json(nullptr);
  out["devices_spec"] = std::move(devices);
  out["group"] = row.group;
  out["run"] = row.run;
  out["viewable"] = row.viewable;
  out["restorable"] = row.restorable;
  out["content"] = std::string(timeline::content_label(row.content));
  out["label"] = or_null(row.label);
  out["band_spec"] = Json{{"kind", std::string(timeline::band_label(row.band))}};
  out["sitting_spec"] = sitting_json(row.span);
  return out;
}

}  // namespace nolvi::features::history::list

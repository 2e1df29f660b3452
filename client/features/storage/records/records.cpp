#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "client/features/history/commands/list.hpp"
#include "client/features/storage/storage.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::storage {

namespace {

constexpr std::array<std::string_view, 2> kScopes = {"everywhere", "local-only"};

std::string hex_of(const sync::db::AssetId& id) {
  std::string out;
  out.reserve(id.size() * 2);
  for (std::uint8_t b : id) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

std::string_view asset_state_text(AssetState state) {
  switch (state) {
    case AssetState::Loaded: return "loaded";
    case AssetState::Missing: return "missing";
    case AssetState::Pending: return "pending";
    case AssetState::Transferring: return "transferring";
    case AssetState::Failed: return "failed";
    case AssetState::LocalOnly: return "local-only";
    case AssetState::Removed: break;
  }
  return "removed";
}

Json write_asset_status(const AssetStatus& s) {
  Json out = Json::object();
  out["path"] = s.path;
  out["asset_id"] = hex_of(s.asset_id);
  out["state"] = asset_state_text(s.state);
  out["cause"] = s.cause ? Json(sync::db::asset_cause_label(*s.cause)) : Json(nullptr);
  out["size_bytes"] = s.size_bytes;
  out["cap_bytes"] = s.cap_bytes;
  out["restorable"] = s.restorable;
  out["deletable"] = s.deletable;
  out["owed_up"] = s.owed_up;
  out["bytes_local"] = s.bytes_local;
  out["held"] = s.held;
  return out;
}

Json write_last_synced_from(const LastSyncedFrom& origin) {
  return history::list::write_device_spec_json(origin);
}

Json write_delete_scope(DeleteScope scope) {
  return kScopes[scope == DeleteScope::Everywhere ? 0 : 1];
}

std::expected<DeleteScope, std::string> read_delete_scope(const Json& value) {
  auto index = platform::shell::args::read_variant(value, kScopes);
  if (!index) return std::unexpected(std::move(index.error()));
  return *index == 0 ? DeleteScope::Everywhere : DeleteScope::LocalOnly;
}

Json write_note_refs(std::span<const files::NoteRef> notes) {
  Json out = Json::array();
  for (const files::NoteRef& note : notes) out.push_back(files::to_json(note));
  return out;
}

Json write_path_failures(std::span<const files::PathFailure> failures) {
  Json out = Json::array();
  for (const files::PathFailure& failure : failures) out.push_back(files::to_json(failure));
  return out;
}

}  // namespace nolvi::features::storage

/*
 * Works out which device an actor number stands for, and writes version rows as JSON text.
 * device_context gathers the known actors from the account, the history store and the sync state,
 * and device_spec_for_actor then looks single actors up in that result. The JSON helpers append to
 * one caller-owned string, and the functions that return Json parse that same text back, so both
 * forms come from one writer.
 */
#include <algorithm>
#include <charconv>

#include "client/error/json_text.hpp"
#include "client/features/history/commands/commands.hpp"
#include "client/features/history/commands/list.hpp"

namespace nolvi::features::history::list {
namespace {

using timeline::SittingSpec;

// A plain cast would wrap a negative stamp, turning -5 into 18446744073709551611, so anything
// below zero is written as 0.
std::uint64_t unsigned_stamp(std::int64_t stamp) {
  return stamp < 0 ? 0 : static_cast<std::uint64_t>(stamp);
}

}  // namespace

std::optional<std::uint64_t> named_device_actor(std::string_view text) {
  return commands::parse_unsigned(text, 16);
}

// Each of the three sources may be null and then adds nothing. With all three null both lists stay
// empty, and device_spec_for_actor answers OtherDevice for every actor.
DeviceContext device_context(kernel::account::AccountStore* account, db::HistoryDb* db,
                             kernel::sync_status::SyncState* sync, std::string_view vault_id) {
  DeviceContext context;
  if (account != nullptr) {
    if (auto actor = account->device_actor_id()) context.own_actors.push_back(*actor);
  }
  if (db != nullptr) {
    for (std::uint64_t actor : db->health_snapshot(vault_id).machine_actors) {
      auto& own = context.own_actors;
      // The account's actor may also be among the machine actors, so an actor already in the list
      // is not added again.
      if (std::find(own.begin(), own.end(), actor) == own.end()) own.push_back(actor);
    }
  }
  if (sync != nullptr) {
    if (auto entries = sync->device_entries()) {
      for (const auto& entry : *entries) {
        // An entry whose actor id does not parse is dropped, and its label never reaches
        // named_devices.
        if (auto actor = named_device_actor(entry.actor_id)) {
          context.named_devices.emplace_back(*actor, entry.label);
        }
      }
    }
  }
  return context;
}

// Own actors are checked first, so this device stays ThisDevice even when the sync state has a
// label for it. Only the first named entry of an actor counts, and an empty label there gives
// OtherDevice rather than a Device without a name.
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

namespace {

// A JSON string as the reply writer writes it: printable ASCII as it is;
// anything else (escapes, bytes that are not UTF-8, which become U+FFFD)
// through the JSON library's own writer.
void put_string(std::string& out, std::string_view text) {
  // Bytes from 0x80 up fail this test whether char is signed (they are negative) or unsigned (they
  // are above 0x7f).
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += compact_text(Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void put_optional(std::string& out, const std::optional<std::string_view>& text) {
  if (text) {
    put_string(out, *text);
  } else {
    out += "null";
  }
}

template <class N>
void put_number(std::string& out, N value) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// A new kind needs its own case: falling out of the switch writes nothing, which would leave the
// surrounding JSON broken.
void put_device_spec(std::string& out, const DeviceSpec& spec) {
  switch (spec.kind) {
    case DeviceSpec::Kind::ThisDevice: out += R"({"kind":"this_device"})"; return;
    case DeviceSpec::Kind::OtherDevice: out += R"({"kind":"other_device"})"; return;
    case DeviceSpec::Kind::External: out += R"({"kind":"external"})"; return;
    case DeviceSpec::Kind::Device:
      out += R"({"kind":"device","name":)";
      put_string(out, spec.name);
      out += '}';
      return;
  }
}

void put_sitting(std::string& out, const std::optional<SittingSpec>& span) {
  if (!span) {
    out += "null";
  } else if (span->kind == SittingSpec::Kind::Lasted) {
    out += R"({"kind":"lasted","ms":)";
    put_number(out, span->ms);
    out += '}';
  } else {
    // Stamps are clamped here, so a span from -20 to 500 is written with from_ms 0 and to_ms 500.
    out += R"({"kind":"spanned","from_ms":)";
    put_number(out, unsigned_stamp(span->from_ms));
    out += R"(,"to_ms":)";
    put_number(out, unsigned_stamp(span->to_ms));
    out += '}';
  }
}

// The view borrows the row's string, so it must be used while the row is alive.
std::optional<std::string_view> label_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

Json write_device_spec_json(const DeviceSpec& spec) {
  std::string text;
  put_device_spec(text, spec);
  return Json::parse(text);
}

// Appends without clearing `out`, so a caller can put rows one after another. Every key literal
// after "id" brings its own leading comma, so a field can be moved or added only behind "id".
void write_row_text(std::string& out, const VersionRow& row) {
  out += R"({"id":)";
  put_string(out, row.id);
  out += R"(,"minted_at_ms":)";
  put_number(out, unsigned_stamp(row.stamp));
  out += R"(,"class":)";
  put_string(out, timeline::class_label(row.row_class));
  out += R"(,"role":)";
  put_optional(out, row.role ? std::optional(timeline::role_label(*row.role)) : std::nullopt);
  out += R"(,"devices_spec":[)";
  for (std::size_t i = 0; i < row.devices.size(); ++i) {
    if (i > 0) out += ',';
    put_device_spec(out, row.devices[i]);
  }
  out += R"(],"group":)";
  put_string(out, row.group);
  out += R"(,"run":)";
  put_string(out, row.run);
  out += row.viewable ? R"(,"viewable":true)" : R"(,"viewable":false)";
  out += row.restorable ? R"(,"restorable":true)" : R"(,"restorable":false)";
  out += R"(,"content":)";
  put_string(out, timeline::content_label(row.content));
  out += R"(,"label":)";
  put_optional(out, label_of(row.label));
  out += R"(,"band_spec":{"kind":)";
  put_string(out, timeline::band_label(row.band));
  out += R"(},"sitting_spec":)";
  put_sitting(out, row.span);
  out += '}';
}

Json write_row_json(const VersionRow& row) {
  std::string text;
  write_row_text(text, row);
  return Json::parse(text);
}

}  // namespace nolvi::features::history::list

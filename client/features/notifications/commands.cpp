/*
 * Answers the front end's notification commands. A handler first reads its arguments and managed
 * states, and the first one that fails rejects the reply and ends the call. What is left goes
 * through run_blocking as a closure, and answer turns its result into the reply. The settings
 * commands work through read_settings and write_settings, while reconcile_notifications touches
 * only the shared DeviceOffset.
 */
#include "client/features/notifications/notifications.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::notifications {

namespace {

namespace args = platform::shell::args;
namespace kconfig = kernel::config;
using platform::shell::Invocation;
using platform::shell::Json;

void reconcile_notifications(Invocation&& call) {
  auto minutes = args::required<std::int32_t>(call, "utcOffsetMinutes");
  if (!minutes) return void(call.reply.reject(minutes.error()));
  auto offset = args::state_or_reject<DeviceOffset>(call, "offset");
  // No reject here: state_or_reject has already answered the call, while args::required only hands
  // back an error.
  if (!offset) return;
  // The closure borrows this function's locals by reference, so it must finish before the handler
  // returns.
  platform::shell::answer(call.reply, platform::shell::run_blocking(call, [&]() -> Result<void> {
                            offset->set(*minutes);
                            return {};
                          }));
}

void get_notification_settings(Invocation&& call) {
  auto state = args::state_or_reject<kconfig::AppState>(call, "state");
  if (!state) return;
  platform::shell::answer(
      call.reply, platform::shell::run_blocking(call, [&] { return read_settings(*state); }),
      [](const NotificationSettings& s) { return to_json(s); });
}

// {"enabled": bool, "time_of_day": string or null}: "enabled" is required,
// a missing "time_of_day" is null, other members are ignored.
std::expected<SettingsChange, std::string> read_change(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(args::invalid_type(value, "struct NotificationSettingsInput"));
  }
  SettingsChange out;
  auto enabled = value.find("enabled");
  if (enabled == value.end()) return std::unexpected("missing field `enabled`");
  auto flag = args::ArgReader<bool>::read(*enabled);
  if (!flag) return std::unexpected(std::move(flag.error()));
  out.enabled = *flag;
  auto time = value.find("time_of_day");
  // An explicit null is caught before the string reader sees it, so {"enabled": true,
  // "time_of_day": null} gives the same change as {"enabled": true}.
  if (time != value.end() && !time->is_null()) {
    auto text = args::ArgReader<std::string>::read(*time);
    if (!text) return std::unexpected(std::move(text.error()));
    out.time_of_day = std::move(*text);
  }
  return out;
}

void set_notification_settings(Invocation&& call) {
  auto raw = args::required<Json>(call, "settings");
  if (!raw) return void(call.reply.reject(raw.error()));
  auto change = read_change(*raw);
  if (!change) {
    // read_change gives a bare message such as "missing field `enabled`"; refusal ties it to the
    // command and the argument name.
    return void(call.reply.reject(args::refusal(call.command, "settings", change.error())));
  }
  // Read after the settings, so when both are bad the caller hears about the settings.
  auto minutes = args::required<std::int32_t>(call, "utcOffsetMinutes");
  if (!minutes) return void(call.reply.reject(minutes.error()));
  auto state = args::state_or_reject<kconfig::AppState>(call, "state");
  if (!state) return;
  auto offset = args::state_or_reject<DeviceOffset>(call, "offset");
  if (!offset) return;
  platform::shell::answer(
      call.reply,
      platform::shell::run_blocking(
          call, [&] { return write_settings(*state, *offset, *change, *minutes); }),
      [](const NotificationSettings& s) { return to_json(s); });
}

// Static storage, so the span handed out by commands() stays valid.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"reconcile_notifications", &reconcile_notifications},
    {"get_notification_settings", &get_notification_settings},
    {"set_notification_settings", &set_notification_settings},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::notifications

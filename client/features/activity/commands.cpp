/*
 * Binds four shell commands to the activity feed: two work on the process-wide registry, two read
 * and write the stored strip setting. Handlers that take arguments check them first and leave
 * before changing anything when one is bad. On the normal path each handler ends by answering the
 * call's reply. commands() hands out the table that pairs the names with the handlers.
 */
#include <fmt/format.h>

#include "client/features/activity/activity.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::activity {

namespace {

namespace args = platform::shell::args;
namespace kconfig = kernel::config;
using platform::shell::Invocation;

void activity_snapshot(Invocation&& call) {
  call.reply.resolve(snapshot_json(Registry::global().snapshot()));
}

void activity_mark_seen(Invocation&& call) {
  auto seen = args::required<std::uint32_t>(call, "seenThrough");
  if (!seen) return void(call.reply.reject(seen.error()));
  // mark_seen is true only when the mark moved, so with the mark at 7 a call with 7 or 5 announces
  // nothing, yet still resolves. Without an app the mark moves unannounced.
  if (Registry::global().mark_seen(*seen) && call.app != nullptr) emit_changed(*call.app);
  call.reply.resolve(nullptr);
}

void get_activity_config(Invocation&& call) {
  auto state = args::state_or_reject<kconfig::AppState>(call, "state");
  if (!state) return;
  platform::shell::answer(call.reply, read_config(*state), [](const ActivityConfig& c) {
    return Json{{"strip", c.strip}};
  });
}

// {"strip": bool}; a missing "strip" is true and other members are ignored.
std::expected<bool, std::string> read_strip(const Json& value) {
  if (!value.is_object())
    return std::unexpected(args::invalid_type(value, "struct ActivityConfig"));
  auto found = value.find("strip");
  if (found == value.end()) return true;
  // A member that is present, even as null, goes to the bool reader; only an absent one takes the
  // default.
  return args::ArgReader<bool>::read(*found);
}

// An empty config object writes true; it does not keep the stored value.
void set_activity_config(Invocation&& call) {
  auto raw = args::required<Json>(call, "config");
  if (!raw) return void(call.reply.reject(raw.error()));
  auto strip = read_strip(*raw);
  if (!strip) return void(call.reply.reject(args::refusal(call.command, "config", strip.error())));
  auto state = args::state_or_reject<kconfig::AppState>(call, "state");
  if (!state) return;
  platform::shell::answer(call.reply, write_strip(*state, *strip));
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"activity_snapshot", &activity_snapshot},
    {"activity_mark_seen", &activity_mark_seen},
    {"get_activity_config", &get_activity_config},
    {"set_activity_config", &set_activity_config},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::activity

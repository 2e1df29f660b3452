#include "client/features/sync/reachability/reachability.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

// The reachability commands and the probe that the sync worker's RelayHealth
// request runs.
namespace nolvi::features::sync::reachability {
namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

CommandError not_initialised() { return CommandError::sync("sync state is not initialised"); }

void sync_set_reachability(Invocation&& call) {
  auto online = args::required<bool>(call, "online");
  if (!online) return void(call.reply.reject(online.error()));
  auto state = args::state_or_reject<ReachabilityState>(call, "reachability");
  if (!state) return;
  set_from_signal(state->value, *online);
  platform::shell::answer(call.reply, Result<void>());
}

// Asks the sync worker to probe the relay and answers the new value's
// text. The wait for the worker's reply runs on the blocking pool, so the
// command runtime stays free.
void sync_relay_health(Invocation&& call) {
  auto sync = args::state_or_reject<scheduler::Scheduler>(call, "scheduler");
  if (!sync) return;
  Result<std::uint8_t> value = platform::shell::run_blocking(call, [&]() -> Result<std::uint8_t> {
    auto reply = sync->ask(scheduler::RequestKind::RelayHealth, {});
    if (!reply) return std::unexpected(reply.error());
    if (const auto* v = std::get_if<std::uint8_t>(&*reply)) return *v;
    return std::unexpected(CommandError::sync("the relay probe answered no reachability value"));
  });
  platform::shell::answer(call.reply, std::move(value),
                          [](std::uint8_t v) { return Json(std::string(text(v))); });
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"sync_relay_health", &sync_relay_health},
    {"sync_set_reachability", &sync_set_reachability},
};

}  // namespace

Result<std::uint8_t> relay_health(relay_client::SharedRelayClient& relay,
                                  ReachabilityState* state) {
  if (state == nullptr) return std::unexpected(not_initialised());
  return reachability::probe_health(relay, state->value);
}

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::sync::reachability

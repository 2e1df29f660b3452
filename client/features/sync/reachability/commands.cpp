#include "client/features/sync/reachability/reachability.hpp"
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

// The sync worker's RelayHealth, served here on the blocking pool until the
// worker drains its queue: one request at a time, like the worker.
void sync_relay_health(Invocation&& call) {
  std::shared_ptr<ReachabilityState> state;
  std::shared_ptr<client::SharedRelayClient> relay;
  if (call.app != nullptr) {
    state = call.app->states().try_get<ReachabilityState>();
    relay = call.app->states().try_get<client::SharedRelayClient>();
  }
  Result<std::uint8_t> value = platform::shell::run_blocking(call, [&]() -> Result<std::uint8_t> {
    if (!relay) return std::unexpected(not_initialised());
    std::lock_guard hold(request_mutex());
    return relay_health(*relay, state.get());
  });
  platform::shell::answer(call.reply, std::move(value),
                          [](std::uint8_t v) { return Json(std::string(text(v))); });
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"sync_relay_health", &sync_relay_health},
    {"sync_set_reachability", &sync_set_reachability},
};

}  // namespace

Result<std::uint8_t> relay_health(client::SharedRelayClient& relay, ReachabilityState* state) {
  if (state == nullptr) return std::unexpected(not_initialised());
  return client::probe_health(relay, state->value);
}

std::mutex& request_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::sync::reachability

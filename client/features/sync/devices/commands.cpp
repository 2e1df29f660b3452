// The device commands: the list this device already holds, answered at
// once, and the two that need the relay, which wait for the sync worker on
// the blocking pool so the command runtime stays free.

#include "client/features/sync/devices/devices.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::sync::devices {
namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

void sync_list_devices(Invocation&& call) {
  auto store = args::state_or_reject<kernel::account::AccountStore>(call, "store");
  if (!store) return;
  auto state = args::state_or_reject<drive::state::SyncState>(call, "sync_state");
  if (!state) return;
  platform::shell::answer(call.reply, device_list_reply(cached_list(*store, *state)));
}

// The worker's reply as the command's: a structured value, or nothing.
Result<Json> ask_worker(const Invocation& call, scheduler::Scheduler& scheduler,
                        scheduler::RequestKind kind, scheduler::Payload payload) {
  return platform::shell::run_blocking(call, [&]() -> Result<Json> {
    auto reply = scheduler.ask(kind, std::move(payload));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (auto* value = std::get_if<Json>(&*reply)) return std::move(*value);
    return Json(nullptr);
  });
}

void sync_refresh_devices(Invocation&& call) {
  auto sync = args::state_or_reject<scheduler::Scheduler>(call, "scheduler");
  if (!sync) return;
  platform::shell::answer(call.reply,
                          ask_worker(call, *sync, scheduler::RequestKind::RefreshDevices, {}));
}

void sync_retire_device(Invocation&& call) {
  auto actor = args::required<std::string>(call, "actor");
  if (!actor) return void(call.reply.reject(actor.error()));
  auto sync = args::state_or_reject<scheduler::Scheduler>(call, "scheduler");
  if (!sync) return;
  scheduler::Payload payload;
  payload.actor = std::move(*actor);
  auto done = ask_worker(call, *sync, scheduler::RequestKind::RetireDevice, std::move(payload));
  if (!done) return platform::shell::answer(call.reply, done.error());
  platform::shell::answer(call.reply, Result<void>());
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"sync_list_devices", &sync_list_devices},
    {"sync_retire_device", &sync_retire_device},
    {"sync_refresh_devices", &sync_refresh_devices},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::sync::devices

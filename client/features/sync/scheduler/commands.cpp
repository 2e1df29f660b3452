// `sync_vault`: a round of one vault, asked for without waiting for it.

#include "client/features/sync/reachability/reachability.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;

void sync_vault(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto scheduler = args::state_or_reject<Scheduler>(call, "scheduler");
  if (!scheduler) return;
  auto reach = args::state_or_reject<reachability::ReachabilityState>(call, "reachability");
  if (!reach) return;
  // Offline by choice: nothing is queued.
  if (reach->value.load() == client::kOffline) {
    return platform::shell::answer(call.reply, CommandError::offline());
  }
  scheduler->request_round(*vault_id);
  platform::shell::answer(call.reply, Result<void>());
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"sync_vault", &sync_vault},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::sync::scheduler

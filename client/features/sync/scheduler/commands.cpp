// `sync_vault`: a round of one vault, asked for without waiting for it.
// The page verbs (`sync_adopt_page`, `sync_supersede_page` and their
// whole-vault forms): one request to the sync worker each, its reply
// waited for off the runtime's threads (the sync commands' one helper).

#include "client/features/sync/commands/channel.hpp"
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
  if (reach->value.load() == relay_client::kOffline) {
    return platform::shell::answer(call.reply, CommandError::offline());
  }
  scheduler->request_round(*vault_id);
  platform::shell::answer(call.reply, Result<void>());
}

constexpr commands::Argument kVault[] = {{"vaultId", commands::Field::VaultId}};
constexpr commands::Argument kVaultPath[] = {{"vaultId", commands::Field::VaultId},
                                             {"path", commands::Field::Path}};

// Sends the page verb's request and answers its empty reply or error.
void page_verb(Invocation&& call, RequestKind kind, bool with_path) {
  auto reply = commands::ask(call, kind,
                             with_path ? std::span<const commands::Argument>(kVaultPath)
                                       : std::span<const commands::Argument>(kVault));
  if (!reply) return;
  platform::shell::answer(call.reply, commands::reply_json(std::move(*reply)));
}

void sync_adopt_page(Invocation&& call) {
  page_verb(std::move(call), RequestKind::AdoptPage, true);
}
void sync_supersede_page(Invocation&& call) {
  page_verb(std::move(call), RequestKind::SupersedePage, true);
}
void sync_adopt_all_pages(Invocation&& call) {
  page_verb(std::move(call), RequestKind::AdoptAllPages, false);
}
void sync_supersede_all_pages(Invocation&& call) {
  page_verb(std::move(call), RequestKind::SupersedeAllPages, false);
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"sync_vault", &sync_vault},
    {"sync_adopt_page", &sync_adopt_page},
    {"sync_supersede_page", &sync_supersede_page},
    {"sync_adopt_all_pages", &sync_adopt_all_pages},
    {"sync_supersede_all_pages", &sync_supersede_all_pages},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::sync::scheduler

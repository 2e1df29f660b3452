/*
 * Two handlers read the vault id from the call, reject the reply if the id or the state can't be
 * had, and answer with the result of activate or close_vault; a table binds them to their command
 * names.
 */
#include "client/features/vaults/vaults.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::vaults {
namespace {

namespace shell = platform::shell;

void activate_vault(shell::Invocation&& call) {
  auto id = shell::args::required<std::string>(call, "id");
  if (!id) return void(call.reply.reject(id.error()));
  // Only a failure matters here: activate is given the app, not this state.
  auto state = shell::args::state<kernel::config::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  shell::answer(call.reply, activate(*call.app, *id));
}

void close_vault_command(shell::Invocation&& call) {
  auto id = shell::args::required<std::string>(call, "id");
  if (!id) return void(call.reply.reject(id.error()));
  auto state = shell::args::state<kernel::config::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  shell::answer(call.reply, close_vault(*call.app, *id));
}

}  // namespace

std::span<const shell::CommandBinding> commands() {
  // Static, so the span returned here stays valid after the call.
  static constexpr shell::CommandBinding kCommands[] = {
      {"activate_vault", &activate_vault},
      {"close_vault", &close_vault_command},
  };
  return kCommands;
}

}  // namespace nolvi::features::vaults

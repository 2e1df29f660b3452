/*
 * Answers three shell commands by reading their arguments, passing the work to the kernel and
 * settling the call's reply on each path.
 */
#include "client/lib/builtin_handlers.hpp"

#include "client/kernel/config/app_state.hpp"
#include "client/kernel/network_fs/network_fs.hpp"
#include "client/kernel/read_storm/read_storm.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::lib::builtin {

void get_app_version(platform::shell::Invocation&& call) {
  // A call without an app still resolves, with an empty string, so the caller gets no error.
  call.reply.resolve(call.app != nullptr ? call.app->package().version : std::string());
}

namespace args = platform::shell::args;

void dismiss_read_storm_warning(platform::shell::Invocation&& call) {
  auto root = args::required<std::string>(call, "root");
  // Returning right after the reject keeps the call from being answered a second time below.
  if (!root) return void(call.reply.reject(root.error()));
  auto state = args::state<kernel::config::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  platform::shell::answer(call.reply,
                          kernel::read_storm::dismiss_read_storm_warning(**state, *root));
}

void dismiss_network_warning(platform::shell::Invocation&& call) {
  auto vault_id = args::optional<std::string>(call, "vaultId");
  // This tests whether reading the argument failed; the optional inside the result is passed on as
  // it is.
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto state = args::state<kernel::config::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  platform::shell::answer(call.reply,
                          kernel::network_fs::dismiss_network_warning(**state, *vault_id));
}

}  // namespace nolvi::lib::builtin

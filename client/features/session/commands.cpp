/*
 * Answers the shell's commands for reading and saving the workspace session and the choice of what
 * opens at launch. Each handler fetches its arguments and states first and leaves at the first one
 * that fails, with the call already rejected. The work itself is done by the session store and by
 * read_launch and write_launch, and the handlers turn the results into replies. The table at the
 * end ties the command names to the handlers.
 */
#include <set>
#include <string>

#include "client/features/session/session.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::session {

namespace {

namespace args = platform::shell::args;
namespace kconfig = kernel::config;
using platform::shell::Invocation;

void get_workspace_session(Invocation&& call) {
  auto store = args::state_or_reject<WorkspaceSessionStore>(call, "store");
  // state_or_reject has already answered the call when it returns nothing, so a bare return is
  // enough; a second reply here would be one too many.
  if (!store) return;
  auto state = args::state_or_reject<kconfig::AppState>(call, "state");
  if (!state) return;
  const ModuleFlags flags = modules::enabled_modules(*state);
  call.reply.resolve(to_json(load_workspace_session(*store, flags)));
}

void set_workspace_session(Invocation&& call) {
  // Read as written, so that a named key given twice is seen and refused.
  auto session = args::required_as_written<WorkspaceSession>(call, "session");
  // Argument readers only return their error, so unlike a missing state it has to be rejected
  // here.
  if (!session) return void(call.reply.reject(session.error()));
  auto store = args::state_or_reject<WorkspaceSessionStore>(call, "store");
  if (!store) return;
  auto state = args::state_or_reject<kconfig::AppState>(call, "state");
  if (!state) return;
  const ModuleFlags flags = modules::enabled_modules(*state);
  // Only the vaults configured here keep a context: a caller can't grow
  // the file with entries for ids no vault has.
  auto listed = kconfig::vaults(*state);
  if (!listed) return platform::shell::answer(call.reply, listed.error());
  std::set<std::string, std::less<>> ids;
  for (const auto& v : *listed) ids.insert(v.id);
  // With vaults a and b configured, a session holding a and c is saved with a alone.
  std::erase_if(session->vaults, [&](const auto& entry) { return !ids.contains(entry.first); });
  // An active vault that is not configured is dropped without refusing the call, so the rest of
  // the session is still saved.
  if (session->active_vault_id && !ids.contains(*session->active_vault_id)) {
    session->active_vault_id.reset();
  }
  platform::shell::answer(call.reply, save_workspace_session(*store, std::move(*session), flags));
}

void get_open_at_launch(Invocation&& call) {
  auto state = args::state_or_reject<kconfig::AppState>(call, "state");
  if (!state) return;
  platform::shell::answer(call.reply, read_launch(*state), [](const LaunchChoice& c) {
    Json out = Json::object();
    // The names are looked up by the enum's value, so kLaunchNames must keep the order of
    // LaunchPreference. The two fields differ when the preferred choice is not available at
    // present.
    out["preference"] = kLaunchNames[static_cast<std::size_t>(c.preference)];
    out["resolved"] = kLaunchNames[static_cast<std::size_t>(c.resolved)];
    return out;
  });
}

void set_open_at_launch(Invocation&& call) {
  auto preference = args::required_variant<LaunchPreference>(call, "openAtLaunch", kLaunchNames);
  if (!preference) return void(call.reply.reject(preference.error()));
  auto state = args::state_or_reject<kconfig::AppState>(call, "state");
  if (!state) return;
  platform::shell::answer(call.reply, write_launch(*state, *preference));
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"get_workspace_session", &get_workspace_session},
    {"set_workspace_session", &set_workspace_session},
    {"get_open_at_launch", &get_open_at_launch},
    {"set_open_at_launch", &set_open_at_launch},
};

}  // namespace

// The span points at a constant table with static storage, so it stays valid for the whole run.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::session

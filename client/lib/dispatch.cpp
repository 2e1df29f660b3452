#include "client/lib/dispatch.hpp"

#include <array>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"
#include "client/kernel/lanes/vault_lanes.hpp"
#include "client/lib/command_table.hpp"
#include "client/lib/feature_commands.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/task_turns.hpp"

namespace nolvi::lib {

using platform::shell::Invocation;

namespace {

// One handler stands in for every command whose owner has not landed, so a
// call of it is answered plainly instead of hanging or being "not found".
void answer_unavailable(Invocation&& call) { call.reply.reject(unavailable_text(call.command)); }

using Bound = std::array<Handler, kCommandCount>;

// The features' handlers by the position of their command in the table.
Bound bind_features() {
  Bound bound{};
  const std::span<const CommandEntry> table = command_table();
  for (std::span<const platform::shell::CommandBinding> list : feature_commands()) {
    for (const platform::shell::CommandBinding& b : list) {
      const CommandEntry* entry = find_command(b.name);
      if (entry == nullptr) {
        base::diagnostics::panic(fmt::format("a feature binds unknown command {}", b.name));
      }
      Handler& slot = bound[static_cast<std::size_t>(entry - table.data())];
      if (entry->handler != nullptr || slot != nullptr || b.handler == nullptr) {
        base::diagnostics::panic(fmt::format("command {} is bound twice", b.name));
      }
      slot = b.handler;
    }
  }
  return bound;
}

// Every call but a save answers as if what earlier saves derive from their
// pages (history, index rows, notifications) were done: it waits for the
// lane of the vault it names, or for every lane when it names none. A save
// only queues its own work behind the earlier saves'.
void settle_earlier_saves(const Invocation& call) {
  if (call.app == nullptr || call.command == "save_document") return;
  auto lanes = call.app->states().try_get<kernel::lanes::VaultLanes>();
  if (!lanes) return;
  const auto* body = std::get_if<platform::shell::Json>(&call.body);
  if (body != nullptr && body->is_object()) {
    auto id = body->find("vaultId");
    if (id != body->end() && id->is_string()) {
      lanes->wait_idle(id->get_ref<const std::string&>());
      return;
    }
  }
  lanes->wait_all_idle();
}

}  // namespace

Handler handler_of(const CommandEntry& entry) {
  if (entry.handler != nullptr) return entry.handler;
  const std::span<const CommandEntry> table = command_table();
  // An entry outside the table has no feature to bind it.
  const std::less<const CommandEntry*> before;
  if (before(&entry, table.data()) || !before(&entry, table.data() + table.size())) return nullptr;
  static const Bound bound = bind_features();
  return bound[static_cast<std::size_t>(&entry - table.data())];
}

std::string unavailable_text(std::string_view command) {
  return fmt::format("command {} is not available in this build", command);
}

bool invoke_handler(Invocation&& call) {
  const CommandEntry* entry = find_command(call.command);
  if (entry == nullptr) return false;
  return invoke_entry(*entry, std::move(call));
}

namespace {

// A save runs on the thread that read its call (a connection's reader),
// which is awake already: handing it to a task thread would add that
// thread's wake-up to every save, the longest wait of a save on a busy
// machine besides the device's flush. The connection reads its next call
// once the save has answered, which also means a call sent right behind
// a save sees it done.
bool runs_in_place(const Invocation& call) { return call.command == "save_document"; }

}  // namespace

bool invoke_entry(const CommandEntry& entry, Invocation&& call) {
  Handler handler = handler_of(entry);
  if (handler == nullptr) handler = &answer_unavailable;
  settle_earlier_saves(call);
  if (entry.mode == Mode::Sync || call.app == nullptr || runs_in_place(call)) {
    handler(std::move(call));
    return true;
  }
  // The task owns the invocation until it answers. A runtime that is shutting
  // down drops the task, and the dropped reply handle answers for it.
  // Each client's tasks take turns with the others', so a client that
  // floods calls holds up nobody else's for more than one task.
  platform::shell::App& app = *call.app;
  platform::shell::spawn_in_turn(
      app.runtime().tasks, [handler, c = std::move(call)]() mutable { handler(std::move(c)); });
  return true;
}

}  // namespace nolvi::lib

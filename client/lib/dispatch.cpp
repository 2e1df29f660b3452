#include "client/lib/dispatch.hpp"

#include <fmt/format.h>

#include "client/lib/command_table.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::lib {

using platform::shell::Invocation;

namespace {

// One handler stands in for every command whose owner has not landed, so a
// call of it is answered plainly instead of hanging or being "not found".
void answer_unavailable(Invocation&& call) { call.reply.reject(unavailable_text(call.command)); }

}  // namespace

std::string unavailable_text(std::string_view command) {
  return fmt::format("command {} is not available in this build", command);
}

bool invoke_handler(Invocation&& call) {
  const CommandEntry* entry = find_command(call.command);
  if (entry == nullptr) return false;
  Handler handler = entry->handler != nullptr ? entry->handler : &answer_unavailable;
  if (entry->mode == Mode::Sync || call.app == nullptr) {
    handler(std::move(call));
    return true;
  }
  // The task owns the invocation until it answers. A runtime that is shutting
  // down drops the task, and the dropped reply handle answers for it.
  platform::shell::App& app = *call.app;
  app.runtime().tasks.spawn([handler, c = std::move(call)]() mutable { handler(std::move(c)); });
  return true;
}

}  // namespace nolvi::lib

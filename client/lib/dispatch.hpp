#pragma once

#include <string>
#include <string_view>

#include "client/lib/command_table.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::lib {

// The program's command dispatcher, installed once as the shell's handler.
// True when the name is a command: the invocation now belongs to its handler
// (a synchronous one has answered, an asynchronous one has queued its task).
// False when no command has the name: the invocation is left untouched and
// unanswered with the caller, whose shell answers "Command {name} not found".
bool invoke_handler(platform::shell::Invocation&& call);

// Runs the command `entry` describes as `invoke_handler` runs a table's
// command (an entry of the caller's own has only its own handler); true.
bool invoke_entry(const CommandEntry& entry, platform::shell::Invocation&& call);

// The handler that answers the table's command `entry`: the dispatcher's own,
// else the one a feature bound to its name, else null (not in this build).
// The features' handlers are bound on the first call; a binding that names
// no command, or a command that already has a handler, is a crash.
Handler handler_of(const CommandEntry& entry);

// The answer of a command whose owning subsystem is not part of this build.
std::string unavailable_text(std::string_view command);

}  // namespace nolvi::lib

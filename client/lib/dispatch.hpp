#pragma once

#include <string>
#include <string_view>

#include "client/platform/shell/invocation.hpp"

namespace nolvi::lib {

// The program's command dispatcher, installed once as the shell's handler.
// True when the name is a command: the invocation now belongs to its handler
// (a synchronous one has answered, an asynchronous one has queued its task).
// False when no command has the name: the invocation is left untouched and
// unanswered with the caller, whose shell answers "Command {name} not found".
bool invoke_handler(platform::shell::Invocation&& call);

// The answer of a command whose owning subsystem is not part of this build.
std::string unavailable_text(std::string_view command);

}  // namespace nolvi::lib

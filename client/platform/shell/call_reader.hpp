#pragma once

#include <optional>
#include <string_view>

#include "client/platform/shell/invocation.hpp"

// Reading one call line of the command channel into a JSON value in time
// linear in its size. Members keep the order they were written in; a key
// written twice keeps its first place and takes the last value, as the
// handlers have always seen it. The command channel reads every call with it.
namespace nolvi::platform::shell {

// The value of `text`, or none when it is not one well-formed JSON value.
std::optional<Json> read_call_json(std::string_view text);

}  // namespace nolvi::platform::shell

#pragma once

#include <cstddef>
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

// The deepest nesting of arrays and objects in a JSON text (strings are
// skipped), read without building anything.
std::size_t nesting_depth(std::string_view text);

// The "id" member of a call line that cannot be read whole (a broken
// string, a number out of range, nesting too deep elsewhere), so that its
// refusal still reaches the right caller. The members are walked without
// checking what they hold; the id's own value must be well-formed JSON
// nested at most `max_nesting` deep. Null when no such member can be read.
Json read_call_id(std::string_view text, std::size_t max_nesting);

}  // namespace nolvi::platform::shell

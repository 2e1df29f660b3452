#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "client/platform/shell/invocation.hpp"

// Reading one call line of the command channel into a JSON value in time
// linear in its size. Members keep the order they were written in; a key
// written twice keeps its first place and takes the last value, as the
// handlers have always seen it. The command channel reads every call with it.
//
// A page reaches the program as a list of byte values, millions of them. An
// array of at least kMinByteList integers from 0 to 255 is read straight
// into bytes and kept as one binary value instead of an element a number;
// the argument readers (args.hpp) give it back to every reader but a byte
// list's as the array it was written as, and an answer never carries it.
// The same bytes may come in base64, one long string: a long string with
// nothing to unescape is copied whole instead of a character at a time.
namespace nolvi::platform::shell {

inline constexpr std::size_t kMinByteList = 256;

// A byte list of a call's text: the number of its array among the text's
// arrays in text order, and its values.
struct ByteList {
  std::size_t ordinal = 0;
  std::vector<std::uint8_t> bytes;
};

// The value of `text`, or none when it is not one well-formed JSON value.
std::optional<Json> read_call_json(std::string_view text);

// A call line read whole, unless it is nested deeper than `max_nesting`
// (as nesting_depth counts it): then `too_deep` and no value, found in the
// same walk over the text that finds its byte lists, before anything is
// built.
struct CallLine {
  std::optional<Json> value;
  bool too_deep = false;
};
CallLine read_call_line(std::string_view text, std::size_t max_nesting);

// Whether a value read by read_call_json holds a byte list somewhere.
bool holds_byte_list(const Json& value);

// The value with each byte list written out as the array of integers it
// was in the text: what the library's own reader would have made of it.
Json with_plain_byte_lists(const Json& value);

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

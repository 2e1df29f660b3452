#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nolvi::kernel::config {

// Why `bytes` is not UTF-8, in the decoder's words: "invalid utf-8 sequence
// of {} bytes from index {}" (the length of the bad sequence, then the offset
// where the valid text ends), or "incomplete utf-8 byte sequence from index
// {}" when the bytes end inside a sequence. None when they are valid.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace nolvi::kernel::config

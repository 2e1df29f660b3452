#pragma once
// How error messages and log lines repeat a caller's text (a path, a name,
// an id): whole when it is short, cut when it is long, so that one hostile
// argument can't blow up a reply or a log file.
//
//   fmt::format("not found: {}", base::echoed(path))

#include <cstddef>
#include <string>
#include <string_view>

namespace nolvi::base {

// How many bytes of a caller's text a message or a log line repeats.
inline constexpr std::size_t kEchoLimit = 256;

// The text unchanged up to `kEchoLimit` bytes; a longer one cut before the
// character that would cross the limit, followed by "…" and its full length
// ("aaaa… (1048576 bytes)"). Bytes are kept as they are: whoever writes the
// message decides how to show invalid UTF-8.
std::string echoed(std::string_view text);

}  // namespace nolvi::base

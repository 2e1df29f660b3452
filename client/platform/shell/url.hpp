#pragma once

// The shell's reading of a navigation's target address: the parts a
// navigation hook decides on (scheme, host, port), parsed with libcurl's URL
// API. A port equal to the scheme's default reads as none, as web views
// report it.
//
//   auto url = parse_url("https://nolvi.localhost:443/x");  // port none

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolvi::platform::shell {

struct Url {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // lower case; none for data:, about:, file:
  std::optional<std::uint16_t> port;

  friend bool operator==(const Url&, const Url&) = default;
};

// None when the text has no scheme at all. An address curl can't read as a
// hierarchical URL (data:, blob:, about:, javascript:) keeps its scheme and
// has no host and no port.
std::optional<Url> parse_url(std::string_view address);

}  // namespace nolvi::platform::shell

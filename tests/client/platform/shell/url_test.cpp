/*
 * Runs parse_url over a table of addresses and compares the scheme, host and port it returns, or
 * the lack of a result.
 */
#include "client/platform/shell/url.hpp"

#include <gtest/gtest.h>

namespace nolvi::platform::shell {
namespace {

TEST(ShellUrl, ReadsSchemeHostAndPort) {
  // Scheme and host come back in lower case, and a port that is the scheme's default is dropped:
  // http with 80 has none, http with 443 keeps it. Port 0 is kept, but 99999 is above 65535 and
  // costs the host too. Without a scheme there is no Url at all.
  struct Case {
    std::string_view address;
    std::optional<Url> url;
  } cases[] = {
      {"http://nolvi.localhost/a?b#c", Url{"http", "nolvi.localhost", std::nullopt}},
      {"HTTPS://Nolvi.LocalHost/", Url{"https", "nolvi.localhost", std::nullopt}},
      {"http://nolvi.localhost:80/", Url{"http", "nolvi.localhost", std::nullopt}},
      {"https://nolvi.localhost:443/", Url{"https", "nolvi.localhost", std::nullopt}},
      {"http://nolvi.localhost:443/", Url{"http", "nolvi.localhost", 443}},
      {"https://nolvi.localhost:8443/", Url{"https", "nolvi.localhost", 8443}},
      {"http://nolvi.localhost:0/", Url{"http", "nolvi.localhost", 0}},
      {"http://nolvi.localhost:99999/", Url{"http", std::nullopt, std::nullopt}},
      {"file:///etc/passwd", Url{"file", std::nullopt, std::nullopt}},
      {"data:text/plain,hi", Url{"data", std::nullopt, std::nullopt}},
      {"blob:http://nolvi.localhost/1", Url{"blob", std::nullopt, std::nullopt}},
      {"About:blank", Url{"about", std::nullopt, std::nullopt}},
      {"nolvi.localhost/x", std::nullopt},
      {"", std::nullopt},
      {":x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_url(c.address), c.url) << c.address;
}

}  // namespace
}  // namespace nolvi::platform::shell

/*
 * Splits an address into scheme, host and port. The scheme is first read by hand, and an address
 * without one yields nothing; curl then parses the whole text. When curl refuses it, the hand-read
 * scheme is returned alone, so a caller can still decide on it.
 */
#include "client/platform/shell/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "client/base/ascii.hpp"

namespace nolvi::platform::shell {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl allocates the text it hands out, so it is copied and then freed with `curl_free`. A part
// the address lacks reads as none.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = base::ascii_lower(c);
  return out;
}

bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of an absolute address: letters, then letters, digits, "+",
// "-" or ".", up to the first colon.
std::optional<std::string> scheme_of(std::string_view address) {
  std::size_t colon = address.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!scheme_char(address[i], i == 0)) return std::nullopt;
  }
  return lower(address.substr(0, colon));
}

}  // namespace

std::optional<Url> parse_url(std::string_view address) {
  std::optional<std::string> scheme = scheme_of(address);
  if (!scheme) return std::nullopt;

  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Url{*scheme, std::nullopt, std::nullopt};
  const std::string text(address);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Url{*scheme, std::nullopt, std::nullopt};
  }
  Url url;
  url.scheme = lower(part(u.get(), CURLUPART_SCHEME).value_or(*scheme));
  // An empty host reads as none, the same as a missing one.
  if (auto host = part(u.get(), CURLUPART_HOST); host && !host->empty()) {
    url.host = lower(*host);
  }
  if (auto port = part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    // curl refuses ports above 65535, so this only guards the conversion.
    if (ec == std::errc() && end == port->data() + port->size()) url.port = n;
  }
  return url;
}

}  // namespace nolvi::platform::shell

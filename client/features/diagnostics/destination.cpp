#include <curl/curl.h>

#include <memory>

#include "client/base/ascii.hpp"
#include "client/base/echo.hpp"
#include "client/base/path_text.hpp"
#include "client/features/diagnostics/diagnostics.hpp"
#include "client/kernel/fs/caller_path.hpp"

namespace nolvi::features::diagnostics::paths {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme a URL text starts with: a letter, then letters, digits, '+',
// '-' or '.', up to the first ':'.
std::optional<std::string_view> url_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return text.substr(0, i);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// The host of a file URL as written: the text between "//" and the next
// '/', '?' or '#'; empty when the URL has no "//".
std::string_view written_host(std::string_view url, std::size_t scheme_size) {
  std::string_view rest = url.substr(scheme_size + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// The percent-decoded path of a file URL, through libcurl's URL parser; none
// when it does not parse or its path does not decode (an encoded NUL).
std::optional<std::string> file_url_path(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) != CURLUE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<char, TextDeleter> path(raw);
  return std::string(path.get());
}

}  // namespace

Result<std::filesystem::path> destination_path(std::string_view dest) {
  // A URL reader stops at a NUL byte as the system does: "x.txt\0y" would
  // name "x.txt".
  if (dest.find('\0') != std::string_view::npos) {
    return std::unexpected(CommandError::invalid_path("a path can't contain a NUL character"));
  }
  auto scheme = url_scheme(dest);
  if (!scheme || scheme->size() < 2) return kernel::fs::absolute_caller_path(dest);
  auto refused = [&] {
    return std::unexpected(CommandError::invalid_path("not a file path or file URL: " +
                                                      base::utf8_lossy(base::echoed(dest))));
  };
  if (!base::ascii_iequals(*scheme, "file")) return refused();
  // libcurl takes any loopback address for the local host; a file URL
  // naming a host other than "localhost" is not a local path here.
  std::string_view host = written_host(dest, scheme->size());
  if (!host.empty() && !base::ascii_iequals(host, "localhost")) return refused();
  auto path = file_url_path(std::string(dest));
  if (!path || path->empty()) return refused();
  // "file:notes/x" is "/notes/x" to a URL reader.
  if (path->front() != '/') path->insert(0, 1, '/');
  return kernel::fs::absolute_caller_path(*path);
}

}  // namespace nolvi::features::diagnostics::paths

#include <algorithm>
#include <charconv>
#include <optional>

#include "client/base/log.hpp"
#include "client/features/sync/relay_client/transport.hpp"
#include "text/text.hpp"

// The relay origin: the address is read as an HTTP request target first
// (absolute form, or an authority alone), then its scheme, host and port
// are judged and written in their one canonical form.
namespace nolvi::features::sync::relay_client {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::credential";

using Reason = RelayAddressProblem;

// The parts of a request target an origin is made of; a form without
// scheme or authority leaves them absent.
struct Target {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> host;  // brackets kept
  std::optional<std::uint32_t> port;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes no request target holds: controls, blanks and the delimiters that
// must always be escaped. Bytes above ASCII pass here, so that a host
// written outside ASCII is told apart from text that is no address.
bool forbidden_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b == 0x7f) return true;
  return std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  return std::ranges::all_of(
      s, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Host and optional port of an authority ("user@host:port"); none when it
// does not read as one. An empty host is kept for the caller to judge.
std::optional<Target> read_authority(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  Target t;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    // One colon at most outside brackets: an IPv6 literal needs them.
    if (std::ranges::count(authority, ':') > 1) return std::nullopt;
    const auto colon = authority.find(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) rest = authority.substr(colon);
    if (t.host->find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (rest.size() > 1) {
    const std::string_view digits = rest.substr(1);
    if (!std::ranges::all_of(digits, is_digit)) return std::nullopt;
    std::uint32_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
      return std::nullopt;
    }
    t.port = port;
  }
  return t;
}

std::optional<Target> read_target(std::string_view text) {
  if (text.empty() || std::ranges::any_of(text, forbidden_byte)) return std::nullopt;
  // The path-only and asterisk forms name no server.
  if (text == "*" || text.starts_with('/')) return Target{};
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    if (text.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
    return read_authority(text);
  }
  const std::string_view scheme = text.substr(0, sep);
  if (!valid_scheme(scheme)) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  auto t = read_authority(rest.substr(0, rest.find_first_of("/?#")));
  if (!t) return std::nullopt;
  t->scheme = scheme;
  return t;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

CommandError invalid(Reason reason) { return CommandError::relay_address_invalid(reason); }

CommandError unusable(std::string_view fault) {
  log::info(kTarget, "the relay address has no usable origin", {{"error", fault}});
  return invalid(Reason::Unusable);
}

bool ipv6_text(std::string_view s) {
  return s.find(':') != std::string_view::npos && std::ranges::all_of(s, [](char c) {
           return is_digit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
         });
}

bool label_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_' || c == '~'; }

constexpr std::string_view kNotAName = "the relay host is not a valid name or address";

// The host as the origin writes it (already lower case), or the fault.
Result<std::string> canonical_host(std::string host) {
  if (host.starts_with('[')) {
    if (host.size() < 2 || !host.ends_with(']')) return std::unexpected(unusable(kNotAName));
    const std::string inner = host.substr(1, host.size() - 2);
    if (!ipv6_text(inner)) return std::unexpected(unusable(kNotAName));
    return "[" + inner + "]";
  }
  if (host.find(':') != std::string::npos) {
    if (!ipv6_text(host)) return std::unexpected(unusable(kNotAName));
    return "[" + host + "]";
  }
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return std::unexpected(unusable("the relay address has no host"));
  std::string_view rest = host;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || !std::ranges::all_of(label, label_char)) {
      return std::unexpected(unusable(kNotAName));
    }
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return host;
}

}  // namespace

Result<std::string> relay_origin(std::string_view address) {
  auto target = read_target(text::trim_white_space(address));
  if (!target) return std::unexpected(invalid(Reason::NotAUrl));
  if (!target->scheme || !target->host || target->host->empty()) {
    return std::unexpected(invalid(Reason::HttpsRequired));
  }
  const std::string scheme = lower_ascii(*target->scheme);
  std::string_view bare = *target->host;
  if (bare.starts_with('[') && bare.ends_with(']') && bare.size() >= 2) {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (scheme == "http" && !relay_client::is_loopback_host(std::string(bare))) {
    return std::unexpected(invalid(Reason::HttpsRequired));
  }
  std::uint32_t port = 0;
  if (scheme == "http") {
    port = 80;
  } else if (scheme == "https") {
    port = 443;
  } else {
    return std::unexpected(invalid(Reason::HttpsRequired));
  }
  if (target->port) {
    if (*target->port == 0) return std::unexpected(unusable("the relay port must not be 0"));
    port = *target->port;
  }
  if (std::ranges::any_of(*target->host, [](char c) { return (c & 0x80) != 0; })) {
    return std::unexpected(unusable("the relay host must be written in ASCII (xn-- form)"));
  }
  auto host = canonical_host(lower_ascii(*target->host));
  if (!host) return std::unexpected(host.error());
  return scheme + "://" + *host + ":" + std::to_string(port);
}

}  // namespace nolvi::features::sync::relay_client

/*
 * Turns the text of a log setting into a list of directives and decides from that list whether an
 * event passes. Filter::parse cuts the text at commas and hands each piece to parse_directive,
 * which relies on parse_level for the level words; one bad piece rejects the whole text.
 * from_env_value answers such a rejection with the default filter. The list keeps text order,
 * because Filter::enabled lets later directives win ties.
 */
#include "client/base/log_filter.hpp"

#include <utf8proc.h>

#include "client/base/ascii.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace nolvi::log {

namespace {

using base::ascii_iequals;

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// A level word or "off" (none inside the optional).
std::optional<std::optional<Level>> parse_level_or_off(std::string_view text) {
  if (ascii_iequals(text, "off")) return std::optional<Level>{};
  if (auto level = parse_level(text)) return std::optional<Level>{*level};
  return std::nullopt;
}

std::optional<Filter::Directive> parse_directive(std::string_view piece) {
  std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level_or_off(piece);
    if (!level) return std::nullopt;
    return Filter::Directive{std::nullopt, *level};
  }
  std::string_view target = piece.substr(0, eq);
  std::string_view value = piece.substr(eq + 1);
  // "=debug" has no target and "a=b=info" has a second equals sign in its value; both are refused.
  if (target.empty() || value.find('=') != std::string_view::npos) return std::nullopt;
  auto level = parse_level_or_off(value);
  if (!level) return std::nullopt;
  return Filter::Directive{std::string(target), *level};
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 5> kLevels{{
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Trace},
  }};
  for (const auto& [name, level] : kLevels) {
    if (ascii_iequals(text, name)) return level;
  }
  return std::nullopt;
}

Filter Filter::default_filter() {
  return Filter({
      Directive{std::nullopt, Level::Info},
      Directive{std::string(kSchemaMigrationTarget), Level::Warn},
      Directive{std::string(kMessageBusProxyTarget), Level::Error},
  });
}

std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    std::size_t comma = text.find(',');
    // With no comma left, comma is npos and substr takes the rest. "info,,sqlite=off" gives two
    // directives, as the empty middle piece adds none.
    std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) return std::nullopt;
      directives.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(directives));
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return default_filter();
  std::string_view text(value, std::strlen(value));
  if (!valid_utf8(text)) return default_filter();
  if (auto parsed = parse(text)) return std::move(*parsed);
  return default_filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The longest matching target prefix wins over a bare level; among equals
  // the later directive wins.
  const Directive* decided = nullptr;
  std::size_t decided_len = 0;
  bool decided_is_target = false;
  for (const Directive& d : directives_) {
    if (!d.target) {
      // A bare level counts only while no target has matched, wherever it stands in the list.
      if (!decided_is_target) decided = &d;
      continue;
    }
    if (!target.starts_with(*d.target)) continue;
    // With "info,ab=off,abc=debug" and target "abcd", "ab" (2 bytes) replaces the bare level and
    // "abc" (3 bytes) replaces "ab", so debug decides. The >= lets a repeated prefix override the
    // earlier one.
    if (!decided_is_target || d.target->size() >= decided_len) {
      decided = &d;
      decided_len = d.target->size();
      decided_is_target = true;
    }
  }
  // An "off" directive that wins blocks even Error.
  if (decided == nullptr || !decided->level) return false;
  return level <= *decided->level;
}

}  // namespace nolvi::log

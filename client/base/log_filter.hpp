#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/log.hpp"

// Which events pass: a list of directives, each either a bare level (or
// "off") for every target, or "target-prefix=level" for targets that begin
// with that prefix. The most specific matching directive decides: the longest
// matching prefix, else the bare level; with none matching, nothing passes.
namespace nolvi::log {

// Targets of the libraries the default filter quiets.
inline constexpr std::string_view kSchemaMigrationTarget = "sqlite_migration";
inline constexpr std::string_view kMessageBusProxyTarget = "message_bus::proxy";
// Target of the lines SQLite writes through its own error log.
inline constexpr std::string_view kSqliteTarget = "sqlite";

class Filter {
 public:
  struct Directive {
    std::optional<std::string> target;  // none: applies to every target
    std::optional<Level> level;         // none: "off"
  };

  // A filter without directives: nothing passes.
  Filter() = default;
  explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  // Everything from info up, the schema-migration library from warn up and
  // the message-bus proxy layer only at error.
  static Filter default_filter();

  // Parses a directive list separated by ","; empty pieces are skipped. Fails
  // (none) when any piece is not a directive.
  static std::optional<Filter> parse(std::string_view text);

  // The filter for a value of NOLVI_LOG: absent or not UTF-8 gives the
  // default filter, empty gives a filter that lets nothing through, and an
  // unparsable value falls back to the default filter without a message.
  static Filter from_env_value(const char* value);

  bool enabled(Level level, std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Parses "error", "warn", "info", "debug" or "trace" in any ASCII case.
std::optional<Level> parse_level(std::string_view text);

}  // namespace nolvi::log

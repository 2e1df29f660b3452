#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/json_strict.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/invocation.hpp"

// HTML export of a page: the shared vocabulary of its commands (the
// capabilities a user can switch off, the one option, the options record
// `export_note_html` receives) and the export's command bindings. The
// pieces live beside this door: `census` (the report's records),
// `snapshot` (what a preflight freezes and its asset reads), `registry`
// (prepared jobs and the artifact exchange), `fulfil` (the front end's
// answers, checked at the trust boundary).
//
//   auto opts = args::required_as_written<page_export::ExportOptions>(call, "options");
//   if (opts->has(page_export::Capability::Math)) ...
namespace nolvi::features::page_export {

// In the order the preflight offers them.
enum class Capability : std::uint8_t { Images, Diagrams, Code, Math, FoldState, Transclusions };
inline constexpr std::array<std::string_view, 6> kCapabilityNames = {
    "images", "diagrams", "code", "math", "fold-state", "transclusions"};
std::string_view capability_name(Capability c);

enum class ExportOption : std::uint8_t { ExportFullyExpanded };
inline constexpr std::array<std::string_view, 1> kOptionNames = {"export-fully-expanded"};

struct ExportOptions {
  std::vector<Capability> capabilities;
  std::vector<ExportOption> options;
  std::vector<std::string> included_assets;

  bool has(Capability c) const;
  bool has(ExportOption o) const;
  bool includes(std::string_view asset_path) const;
  friend bool operator==(const ExportOptions&, const ExportOptions&) = default;
};

// Reads the options from the value as written: an object with the three
// keys in any order (others ignored, none twice) or an array of the three
// values in order; each id a string or an object whose only key is the id
// and whose value is null. The error is the reader's complaint.
std::expected<ExportOptions, std::string> read_options(const base::json_strict::Value& value);

std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::page_export

namespace nolvi::platform::shell::args {
template <>
struct WrittenArgReader<features::page_export::ExportOptions> {
  static std::expected<features::page_export::ExportOptions, std::string> read(
      const base::json_strict::Value& value) {
    return features::page_export::read_options(value);
  }
};
}  // namespace nolvi::platform::shell::args

#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/config/app_state.hpp"

// The `[warnings]` table: folders whose warnings the user dismissed.
namespace nolvi::kernel::config {

struct WarningsConfig {
  std::vector<std::string> dismissed_read_storm_roots;
  std::vector<std::string> dismissed_network_roots;
};

struct Warnings {
  static constexpr std::string_view key = "warnings";
  WarningsConfig warnings;
  static ReadResult<Warnings> read(const toml::node* node);
};

inline constexpr std::string_view kDismissedReadStormRoots = "dismissed_read_storm_roots";
inline constexpr std::string_view kDismissedNetworkRoots = "dismissed_network_roots";

// Whether `root` equals, byte for byte, a text of the list `list` of the
// current document's `[warnings]` table. A missing table or key, a value of
// another kind and a configuration that can't be read all answer no.
bool root_dismissed(AppState& state, std::string_view list, std::string_view root);

// Records `root` in the list `list` and writes the file, unless it is
// already there. A `list` that holds something other than an array fails
// with "[warnings].{list} is not a list" and nothing is written.
Result<void> dismiss_root(AppState& state, std::string_view list, std::string_view root,
                          std::source_location caller = std::source_location::current());

}  // namespace nolvi::kernel::config

#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"

// Vaults whose files cost far more reads than the work on them explains.
// Long operations count their reads of vault files and report at their end;
// the latest root that ran past its allowance is remembered for the account
// status, until the user dismisses the warning for that folder.
namespace nolvi::kernel::read_storm {

inline constexpr std::string_view kTarget = "nolvi_client_lib::kernel::read_storm";

struct ReadStormReport {
  // Incremented by the operation's vault reads.
  std::shared_ptr<std::atomic<std::uint64_t>> reads =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::string seam;  // the operation, e.g. "index rebuild"
  std::filesystem::path root;
  std::uint64_t expected = 0;  // the units of work the operation had
};

// Called once at the end of the operation. Reads above max(200, 3 ×
// expected) are logged and make `root` the latest read-storm root.
void report_if_excessive(const ReadStormReport& report);

// The latest read-storm root of this process, if any.
std::optional<std::filesystem::path> latest_root();

// Records `root` in `dismissed_read_storm_roots` of `[warnings]`. A root
// that is not an absolute path shorter than PATH_MAX, or holds a NUL, is
// refused as an invalid path and nothing is written.
Result<void> dismiss_read_storm_warning(config::AppState& state, const std::string& root);

}  // namespace nolvi::kernel::read_storm

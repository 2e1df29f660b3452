#include "client/kernel/read_storm/read_storm.hpp"

#include <algorithm>
#include <climits>
#include <limits>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/poison_mutex.hpp"
#include "client/kernel/config/warnings.hpp"

namespace nolvi::kernel::read_storm {
namespace {

base::PoisonMutex<std::optional<std::filesystem::path>>& slot() {
  static base::PoisonMutex<std::optional<std::filesystem::path>> latest;
  return latest;
}

}  // namespace

void report_if_excessive(const ReadStormReport& report) {
  constexpr std::uint64_t kFloor = 200;
  if (report.expected > std::numeric_limits<std::uint64_t>::max() / 3) return;
  std::uint64_t allowance = std::max(kFloor, report.expected * 3);
  std::uint64_t reads = report.reads ? report.reads->load(std::memory_order_acquire) : 0;
  if (reads <= allowance) return;
  log::warn(kTarget, "vault reads past what this operation's work accounts for",
            {{"seam", report.seam}, {"reads", reads}, {"expected", report.expected}});
  auto guard = slot().lock_unbroken();
  if (guard) **guard = report.root;
}

std::optional<std::filesystem::path> latest_root() {
  auto guard = slot().lock_unbroken();
  if (!guard) return std::nullopt;
  return **guard;
}

Result<void> dismiss_read_storm_warning(config::AppState& state, const std::string& root) {
  // A dismissal names a root this process reported: a vault folder's
  // absolute path, which the system takes in at most PATH_MAX bytes with its
  // closing NUL. Anything else would only grow the file without ever
  // matching a warning.
  if (root.empty() || root.front() != '/' || root.size() >= PATH_MAX ||
      root.find('\0') != std::string::npos) {
    return std::unexpected(CommandError::invalid_path(fmt::format(
        "a read-storm root is a folder's absolute path of at most {} bytes", PATH_MAX - 1)));
  }
  return config::dismiss_root(state, config::kDismissedReadStormRoots, root);
}

}  // namespace nolvi::kernel::read_storm

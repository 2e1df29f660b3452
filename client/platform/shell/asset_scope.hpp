#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// The folders the front end may load files from through the shell's asset
// protocol. Vault activation allows each vault's root as it becomes active;
// grants are never withdrawn while the process runs. The headless shell has
// no web view to serve, so the scope only records what was allowed and
// answers whether a path falls under it.
//
//   if (auto granted = app.asset_scope().allow_directory(root, true); !granted)
//     log::warn(..., {{"error", granted.error()}});
namespace nolvi::platform::shell {

class AssetScope {
 public:
  // Allows `folder` itself, and with `recursive` everything below it.
  // Refuses a relative or empty path, which would name no fixed folder.
  std::expected<void, std::string> allow_directory(const std::filesystem::path& folder,
                                                   bool recursive);
  // Whether `path` is an allowed folder or lies under a recursive one. The
  // comparison is by path components, without touching the disk.
  bool allows(const std::filesystem::path& path) const;

  struct Grant {
    std::filesystem::path folder;
    bool recursive = false;
    bool operator==(const Grant&) const = default;
  };
  // The grants in the order they were made, each folder once.
  std::vector<Grant> grants() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
};

}  // namespace nolvi::platform::shell

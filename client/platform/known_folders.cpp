#include "client/platform/known_folders.hpp"

#include <cstdlib>
#include <string_view>

namespace nolvi::platform {
namespace {

// An absolute, non-empty value of the variable, else nothing. The base
// directory conventions ignore relative values.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (text.empty() || text.front() != '/') return std::nullopt;
  return std::filesystem::path(text);
}

}  // namespace

std::optional<std::filesystem::path> local_app_data() {
  if (auto data_home = absolute_env("XDG_DATA_HOME")) return data_home;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  if (auto tmp = absolute_env("TMPDIR")) return *tmp;
  return "/tmp";
}

}  // namespace nolvi::platform

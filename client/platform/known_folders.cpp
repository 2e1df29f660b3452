#include "client/platform/known_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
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

// The value of `XDG_DOCUMENTS_DIR` on one line of the user-dirs file, which
// writes it as a shell assignment: XDG_DOCUMENTS_DIR="$HOME/Documents".
// Only the two forms that file is defined to hold are taken: a path under
// "$HOME" and an absolute path.
std::optional<std::filesystem::path> documents_from_line(std::string_view line) {
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
    if (line[i] == '\\' && i + 2 < line.size()) ++i;
    value += line[i];
  }
  constexpr std::string_view kHome = "$HOME";
  if (std::string_view(value).starts_with(kHome)) {
    auto home = absolute_env("HOME");
    if (!home) return std::nullopt;
    std::string_view rest = std::string_view(value).substr(kHome.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest.empty() ? *home : *home / rest;
  }
  if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> profile_dir() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> documents_dir() {
  std::filesystem::path file;
  if (auto config_home = absolute_env("XDG_CONFIG_HOME")) {
    file = *config_home / "user-dirs.dirs";
  } else if (auto home = absolute_env("HOME")) {
    file = *home / ".config" / "user-dirs.dirs";
  } else {
    return std::nullopt;
  }
  std::ifstream in(file);
  std::optional<std::filesystem::path> found;
  // The last assignment wins, as when the shell sources the file.
  for (std::string line; std::getline(in, line);) {
    if (auto dir = documents_from_line(line)) found = std::move(dir);
  }
  return found;
}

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

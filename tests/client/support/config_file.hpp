#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/kernel/config/app_state.hpp"
#include "client/kernel/config/file_text.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::test {

// A config.toml in a fresh folder, loaded as the application's
// configuration: `kHead` (which loading would otherwise add in memory and
// every write would then bring to the file) followed by the given text.
// `text()` gives the file after that head.
class ConfigFile {
 public:
  static constexpr std::string_view kHead = "version = 1\n\n";

  explicit ConfigFile(std::string_view text) {
    kernel::config::testing::write_text(path(), std::string(kHead) + std::string(text));
    auto loaded = kernel::config::AppState::load_from(path());
    if (!loaded) ADD_FAILURE() << loaded.error().message();
    state_.emplace(std::move(*loaded));
  }

  std::filesystem::path path() const { return dir_ / "config.toml"; }
  std::string text() const {
    std::string whole = kernel::config::testing::read_text(path());
    if (!whole.starts_with(kHead)) {
      ADD_FAILURE() << "the file lost its head: " << whole;
      return whole;
    }
    return whole.substr(kHead.size());
  }
  kernel::config::AppState& state() { return *state_; }

 private:
  TempDir dir_;
  std::optional<kernel::config::AppState> state_;
};

}  // namespace nolvi::test

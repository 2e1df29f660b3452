#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/invocation.hpp"

// Pictures that enter a vault by pasting, dropping or sharing. So far: the
// `[images]` settings that every picture intake loads afresh before it
// works, and the two commands that serve and change them.
//
//   auto settings = paste::config::load(state);
//   if (settings && bytes.size() > settings->paste_byte_ceiling) ...
namespace nolvi::features::files::paste {

// The largest picture, in bytes as it arrives, that a paste takes: the
// ceiling follows from `paste_optimize` alone.
inline constexpr std::uint32_t kPlainCeiling = 26'214'400;      // 25 MiB
inline constexpr std::uint32_t kOptimizedCeiling = 67'108'864;  // 64 MiB

struct ImagesConfig {
  bool paste_optimize = false;
  bool strip_metadata = false;
  bool rename_on_paste = false;  // kept for the front end only
  // Read from the file and taken as an argument, but what is in effect is
  // the derived ceiling; never written.
  std::uint32_t paste_byte_ceiling = kPlainCeiling;
};

struct ImagesSection {
  static constexpr std::string_view key = "images";
  ImagesConfig images;
  static kernel::config::ReadResult<ImagesSection> read(const toml::node* node);
};

std::uint32_t derived_ceiling(bool paste_optimize);

namespace config {

// The current settings, with the derived ceiling in `paste_byte_ceiling`.
// Fails with the Config error of an unreadable `[images]` (a value of the
// wrong type, a ceiling outside 0..4294967295, `images` not a table).
Result<ImagesConfig> load(kernel::config::AppState& state);

// Writes the three switches of `settings` (never the ceiling) into a
// standard `[images]` table and commits; every other key stays.
Result<void> save(kernel::config::AppState& state, const ImagesConfig& settings);

}  // namespace config

// `get_images_config` and `set_images_config`, for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::files::paste

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "client/platform/shell/invocation.hpp"

namespace nolvi::lib {

using Handler = platform::shell::CommandHandler;

// Synchronous handlers answer on the delivering thread before they return;
// asynchronous ones run as one task of the command runtime.
enum class Mode : std::uint8_t { Sync, Async };

struct CommandEntry {
  std::string_view name;
  Mode mode;
  std::uint8_t owner;  // the subsystem that owns the command's behaviour
  Handler handler;     // the dispatcher's own; null for a feature's (see dispatch.hpp)
};

inline constexpr std::size_t kCommandCount = 260;
inline constexpr std::size_t kLongestName = 33;

// The whole table, ordered by name length, then by name.
std::span<const CommandEntry> command_table();

// The entry whose name equals `name` byte for byte, or null. One length test,
// then whole-name comparisons among the names of that length only; nothing
// is normalised and nothing is allocated.
const CommandEntry* find_command(std::string_view name);

}  // namespace nolvi::lib

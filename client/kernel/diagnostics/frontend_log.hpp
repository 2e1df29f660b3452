#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/diagnostics.hpp"
#include "client/base/log.hpp"
#include "client/base/log_pipeline.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/invocation.hpp"

// The front end's diagnostics, written into the application's own log.
namespace nolvi::kernel::diagnostics {

// The levels the front end may log at.
enum class FrontendLevel { Error, Warn, Info };

log::Level to_log_level(FrontendLevel level);

// Longest message and source written; the rest is cut and marked.
inline constexpr std::size_t kMaxMessageBytes = 8192;
inline constexpr std::size_t kMaxSourceBytes = 256;

// The page's message is escaped and cut as every log field value is.
using log::log_safe_text;

// Writes one front-end event: target diagnostics, the level, the message
// and the field `source` ("frontend" when none).
void log_frontend(FrontendLevel level, std::string_view message,
                  const std::optional<std::string>& source);

// The command: reads `level`, `message`, `source`; logs; answers null.
void log_frontend_command(platform::shell::Invocation&& call);

}  // namespace nolvi::kernel::diagnostics

namespace nolvi::platform::shell::args {

// "error", "warn" or "info", or a one-member object naming one of them with
// a null value.
template <>
struct ArgReader<kernel::diagnostics::FrontendLevel> {
  static std::expected<kernel::diagnostics::FrontendLevel, std::string> read(const Json& v);
};

}  // namespace nolvi::platform::shell::args

/*
 * Receives log events from the front end as a command and writes them into the application's log.
 * `log_frontend_command` reads the arguments in turn and answers the call once: it rejects with
 * the first argument error, or resolves after `log_frontend` has run.
 */
#include "client/kernel/diagnostics/frontend_log.hpp"

#include <array>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"

namespace nolvi::kernel::diagnostics {

using platform::shell::Invocation;
namespace args = platform::shell::args;

log::Level to_log_level(FrontendLevel level) {
  switch (level) {
    case FrontendLevel::Error: return log::Level::Error;
    case FrontendLevel::Warn: return log::Level::Warn;
    // Info shares the final return with values outside the enumeration.
    case FrontendLevel::Info: break;
  }
  return log::Level::Info;
}

void log_frontend(FrontendLevel level, std::string_view message,
                  const std::optional<std::string>& source) {
  const log::Level lv = to_log_level(level);
  // A filtered-out event formats nothing.
  if (!log::enabled(lv, base::diagnostics::kTarget)) return;
  log::emit(lv, base::diagnostics::kTarget, log_safe_text(message, kMaxMessageBytes),
            {{"source",
              log::log_quoted_text(source ? *source : std::string("frontend"), kMaxSourceBytes)}});
}

void log_frontend_command(Invocation&& call) {
  auto level = args::required<FrontendLevel>(call, "level");
  if (!level) {
    call.reply.reject(level.error());
    return;
  }
  auto message = args::required<std::string>(call, "message");
  if (!message) {
    call.reply.reject(message.error());
    return;
  }
  auto source = args::optional<std::string>(call, "source");
  if (!source) {
    call.reply.reject(source.error());
    return;
  }
  log_frontend(*level, *message, *source);
  // Null is also the answer for an event the level filter dropped, so the front end can't tell the
  // two apart.
  call.reply.resolve(nullptr);
}

}  // namespace nolvi::kernel::diagnostics

namespace nolvi::platform::shell::args {

std::expected<kernel::diagnostics::FrontendLevel, std::string>
ArgReader<kernel::diagnostics::FrontendLevel>::read(const Json& v) {
  // The index found is cast straight to the enumeration, so the names must stay in the order of
  // its members: "warn" is index 1, which is `Warn`.
  static constexpr std::array<std::string_view, 3> kNames = {"error", "warn", "info"};
  auto index = read_variant(v, kNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<kernel::diagnostics::FrontendLevel>(*index);
}

}  // namespace nolvi::platform::shell::args

#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

// Structured logging: an event is a level, the emitting module's target
// (for example "nolvi_client_lib::kernel::config"), one plain lower-case
// message and named fields written as name=value.
//
//   log::warn(kTarget, "asset size is unreadable; treating it as referenced",
//             {{"err", e.message()}, {"bytes", n}});
//
// Events below the filter are dropped before their line is formatted.
// Start-up installs the real outputs once (log_pipeline.hpp); until then
// events at info and above go to standard error. Tests that look at what was
// logged use a CaptureLog (log_capture.hpp).
namespace nolvi::log {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// One name=value field; the value is already in the form the caller chose.
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Field(std::string_view n, I v)
      : name(n), value(fmt::format("{}", v)) {}
  Field(std::string_view n, double v) : name(n), value(fmt::format("{}", v)) {}
};

using Fields = std::initializer_list<Field>;

// True when an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one event to every installed output.
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Trace, target, message, fields);
}

}  // namespace nolvi::log

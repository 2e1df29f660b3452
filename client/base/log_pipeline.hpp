#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/log.hpp"
#include "client/base/log_filter.hpp"

// The process's log pipeline: one filter, then standard output (coloured
// unless NO_COLOR is set non-empty) and the day's log file, both getting the
// same lines. Lines look like
//   2025-03-07T12:34:56.123456Z  INFO nolvi_client_lib: message name=value
namespace nolvi::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// How many daily files may exist at once.
inline constexpr std::size_t kMaxLogFiles = 14;

inline constexpr std::string_view kFileLoggingUnavailable =
    "file logging unavailable; continuing with stdout only";

// Text as it may stand inside one log line: line breaks, tabs and every
// other control character (C0, DEL, C1, and the Unicode line and paragraph
// separators) are written as escapes ("\n", "\r", "\t", "\u{1b}"), so a
// value cannot start a forged line or steer a terminal; longer text is cut
// at a character boundary to `max_bytes` and marked with "…[truncated {n}
// bytes]". Text that needs neither comes back unchanged. Every field value
// of a line goes through it.
std::string log_safe_text(std::string_view text, std::size_t max_bytes = std::string_view::npos);

// A text from outside the program (what a caller sent) as one field value:
// in double quotes, its quotes and backslashes escaped and the rest as
// `log_safe_text` writes it, so that nothing in it reads as further fields:
// "a \"b\" c=d\n".
std::string log_quoted_text(std::string_view text, std::size_t max_bytes = std::string_view::npos);

// "2025-03-07T12:34:56.123456Z": UTC, six fractional digits.
std::string format_timestamp(std::chrono::system_clock::time_point when);

// One line, ending in "\n"; with terminal colour codes when `colour`. Field
// values are escaped with `log_safe_text`.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message, Fields fields,
                        bool colour);

// "nolvi.2025-03-07.log" for the UTC date of `when`.
std::string daily_file_name(std::chrono::system_clock::time_point when);

// True only for names of exactly that form: "nolvi.", a date with four, two
// and two digits, ".log". Retention touches nothing else in the folder.
bool is_daily_file_name(std::string_view name);

// Deletes the oldest daily files (by creation time) until fewer than
// kMaxLogFiles remain, leaving room for the day's file. Failures are written
// as one line each to `stderr_fd` and stop nothing.
void apply_retention(const std::filesystem::path& folder, int stderr_fd);

class Pipeline {
 public:
  struct Options {
    Filter filter = Filter::default_filter();
    bool colour = true;
    // The log folder; none runs without files.
    std::optional<std::filesystem::path> log_dir;
    int stdout_fd = 1;
    int stderr_fd = 2;
    Clock clock = [] { return std::chrono::system_clock::now(); };
  };

  // Creates the log folder, applies the retention and opens the day's file;
  // when any of that fails it runs on standard output alone and writes the
  // "file logging unavailable" warning as its first line.
  static std::unique_ptr<Pipeline> set_up(Options options);

  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  bool file_logging() const { return file_fd_ >= 0; }
  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  // Writes the event when the filter lets it through.
  void emit(Level level, std::string_view target, std::string_view message, Fields fields);

 private:
  explicit Pipeline(Options options);
  bool open_day_file(std::int64_t day);
  void roll_over_if_needed(std::int64_t day);

  Filter filter_;
  bool colour_;
  std::optional<std::filesystem::path> log_dir_;
  int stdout_fd_;
  int stderr_fd_;
  Clock clock_;

  std::mutex mutex_;  // one line at a time, rollover included
  int file_fd_ = -1;
  std::int64_t file_day_ = 0;  // UTC day (days since 1970-01-01) of the open file
  // The day whose file could not be opened, so a failing rollover is tried
  // (and reported) once rather than at every line.
  std::int64_t failed_day_ = INT64_MIN;
};

// Sets up the process's pipeline from the environment (NOLVI_LOG, NO_COLOR)
// with its files in `log_dir` (none: standard output only), routes SQLite's
// own error log into it and installs it for every later event. Returns
// whether file logging is available. Only the first call installs anything;
// later calls return false and change nothing.
bool set_up_process_logging(std::optional<std::filesystem::path> log_dir);

// Installs a pipeline for the rest of the process. Fails (false) once one is
// installed; the pipeline cannot be replaced.
bool install(std::unique_ptr<Pipeline> pipeline);
bool installed();

// SQLite's log line with the file paths it names (in the forms its Unix
// layer writes them) replaced by their redacted "path#" form.
std::string redact_sqlite_paths(std::string_view message);

// Routes SQLite's own error log into the pipeline (target "sqlite"). Must run
// before SQLite is first used; returns false when it is too late.
bool route_sqlite_log();

}  // namespace nolvi::log

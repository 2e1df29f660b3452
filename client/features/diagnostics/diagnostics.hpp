#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/platform/shell/invocation.hpp"

// A copy of the application's recent log for the user to attach to a
// problem report: the two newest daily log files (and the newest of any
// dated ahead of tomorrow, as a clock set wrong leaves them), behind a
// plain-text header that says what the file holds and asks the user to read
// it before sharing.
//
//   auto dest = diagnostics::paths::destination_path("file:///home/me/log.txt");
//   diagnostics::export_log(log_dir, *dest, std::chrono::system_clock::now());
//
// The logging facility writes the daily files; this module only reads them,
// each up to the length it had when opened, so the logger is never held up.
namespace nolvi::features::diagnostics {

using Moment = std::chrono::system_clock::time_point;

namespace paths {

// The command's destination text as a path. A text that starts with a URL
// scheme of two or more characters must be a file URL with no host (or
// "localhost"), whose percent-decoded path is returned; any other such text
// fails with InvalidPath "not a file path or file URL: " and the text. Every
// other text (a one-letter scheme is a drive) is a path, unchanged. Either
// path must pass `fs::absolute_caller_path`: absolute, no NUL, shorter than
// PATH_MAX.
Result<std::filesystem::path> destination_path(std::string_view dest);

}  // namespace paths

// The day that a daily log file's date text names ("2025-03-04": four, two
// and two digits, hyphens between), or none when it is not a real day.
std::optional<std::chrono::year_month_day> log_date(std::string_view text);

// The export's moment in UTC in RFC 3339 form with "Z", the fraction of the
// second written only when not zero, without trailing zeros; "unknown time"
// when the year does not fit four digits.
std::string moment_text(Moment moment);

// Whether `word` is an RFC 3339 date and time ("2025-03-04T09:05:07.5Z",
// "2025-03-04T09:05:07+01:00"), naming a real day and time.
bool is_rfc3339_date_time(std::string_view word);

// Where the covered period starts, from the first bytes of the first
// exported file: its first word when all of `head` is UTF-8 and that word is
// an RFC 3339 date and time, else "the start of the {date text} log".
std::string covered_start(std::string_view head, std::string_view date_text);

// A daily log file chosen for the export.
struct ChosenLog {
  std::string date_text;
  std::filesystem::path path;
};

// The files to export from `log_dir` at `moment`: the two newest dated on or
// before tomorrow (UTC), older first, then the most recently written of
// those dated later. NoLogsToExport when the folder is missing or holds no
// daily log file; Io when it can't be listed.
Result<std::vector<ChosenLog>> choose_logs(const std::filesystem::path& log_dir, Moment moment);

// The header in front of the sections, each line ended by a line feed.
std::string export_header(Moment moment, const std::vector<ChosenLog>& logs,
                          std::string_view covered_from);

// The export job: chooses the files, refuses a destination inside
// `log_dir` (ExportDestinationInLogDir, nothing written), then writes the
// header and one section per file to `destination`, created or emptied.
// `files_opened`, when given, runs once every chosen file is open and its
// length noted, before the destination is opened.
Result<void> export_log(const std::filesystem::path& log_dir,
                        const std::filesystem::path& destination, Moment moment,
                        const std::function<void()>& files_opened = {});

// `export_diagnostics_log` and `arm_scroll_trace`, for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::diagnostics

#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/features/sync/doctor/report.hpp"

// `nolvi doctor`: a read-only check of a vault's sync state, for a terminal.
namespace nolvi::lib::doctor_cli {

extern const std::string_view kUsage;

struct Options {
  bool help = false;
  std::optional<std::string> vault;
};

// Reads the options left to right; the error is the usage complaint.
std::expected<Options, std::string> parse_options(std::span<const std::string> args);

// Longest piped password taken; a longer input is refused, not read to its
// end (it could be endless).
inline constexpr std::size_t kMaxPasswordBytes = 64u << 10;

// The piped password: none from a terminal, an unreadable input or an empty
// line; trailing line ends removed. Input longer than kMaxPasswordBytes is
// an error.
std::expected<std::optional<std::string>, std::string> read_password(int in_fd);

// The report as printed, and whether it has any finding.
std::string format_report(const features::sync::doctor::DoctorReport& report);
bool has_findings(const features::sync::doctor::DoctorReport& report);

// Runs the doctor with the arguments after "doctor"; returns the exit
// status: 0 clean or help, 1 findings, 2 usage, configuration or check error.
int run(std::span<const std::string> args, int in_fd, int out_fd, int err_fd);

}  // namespace nolvi::lib::doctor_cli

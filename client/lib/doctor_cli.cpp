/*
 * Turns a command line into one diagnosis and an exit status. The stages run in a fixed order:
 * options, configuration, password, checks, report. A stage that fails writes one message to
 * err_fd and returns 2, so later stages work only with values already checked. The report goes to
 * out_fd alone, which keeps piped output free of error text.
 */
#include "client/lib/doctor_cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "client/features/sync/doctor/doctor.hpp"
#include "client/kernel/config/app_state.hpp"

namespace nolvi::lib::doctor_cli {

using features::sync::doctor::DoctorReport;
using features::sync::doctor::Finding;
using features::sync::doctor::Ok;
using features::sync::doctor::Skipped;

const std::string_view kUsage =
    "nolvi doctor: a read-only check of a vault's sync state.\n\nUSAGE:\n    nolvi doctor [--vault "
    "<path>]\n\n"
    "OPTIONS:\n    --vault <path>   the vault directory to diagnose (default: the sole\n           "
    "          registered "
    "vault, else the one matching the current dir)\n    -h, --help       print this help\n\nThe "
    "checks that need the "
    "vault key (coherence, checkpoint) derive it\nfrom the password piped on stdin and the account "
    "email in config:\n\n"
    "    echo \"$NOLVI_PASSWORD\" | nolvi doctor --vault ~/notes\n\nWithout one they are skipped. "
    "nolvi doctor never "
    "writes a file, never mutates\nthe database, and exits 0 when clean, non-zero when it finds a "
    "problem.";

namespace {

// A write may take only part of the text, so the sent prefix is dropped and the rest tried again:
// if 4 of 10 bytes go out, 6 remain. Any failure other than an interrupted call ends the loop
// quietly, and the exit status does not show it.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The folder's last component, or the whole path when it has none.
std::string vault_name(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // A trailing slash leaves the filename empty: "/srv/notes/" steps up to "/srv/notes" and yields
  // "notes". The root is its own parent, so it stays as it is and is printed whole.
  if (p.filename().empty() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  std::filesystem::path name = p.filename();
  if (name.empty() || name == "..") return path.string();
  return name.string();
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--vault") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--vault requires a path"));
      // The next argument is taken whatever it looks like, so "--vault --help" names a vault
      // called "--help". When the option is repeated, the last one wins.
      o.vault = args[++i];
    } else if (a.starts_with("--vault=")) {
      // Eight is the length of "--vault=". With nothing after the sign, the option holds an empty
      // string, which is not the same as being absent.
      o.vault = a.substr(8);
    } else {
      return std::unexpected(fmt::format("unexpected argument: {}", a));
    }
  }
  return o;
}

std::expected<std::optional<std::string>, std::string> read_password(int in_fd) {
  // Reading from a terminal would block until the user typed something, so it counts as no
  // password.
  if (::isatty(in_fd)) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Tested after each chunk, so the text outgrows the limit by at most one buffer. Trailing line
    // ends still count here: 65536 bytes pass, 65537 are refused.
    if (text.size() > kMaxPasswordBytes)
      return std::unexpected(
          fmt::format("the password on standard input is longer than {} bytes", kMaxPasswordBytes));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

// Both the report's closing line and the exit status ask this, so they agree. Skipped checks and
// notes do not count.
bool has_findings(const DoctorReport& report) {
  for (const auto& c : report.checks) {
    if (std::holds_alternative<Finding>(c.outcome)) return true;
  }
  return false;
}

std::string format_report(const DoctorReport& report) {
  std::string out =
      fmt::format("nolvi doctor: vault {} ({})\n  {}\n\n", vault_name(report.vault_path),
                  report.vault_id, report.vault_path.string());
  // A sync.db that can't be read may belong to a vault that syncs: its
  // failed check says so instead.
  const bool unreadable = std::any_of(
      report.checks.begin(), report.checks.end(),
      [](const auto& c) { return c.label == features::sync::doctor::kSyncStoreReadable; });
  if (!report.sync_on && !unreadable)
    out += "  sync isn't turned on for this vault, so the sync.db checks don't apply.\n\n";
  std::size_t details = 0;
  for (const auto& c : report.checks) {
    if (std::holds_alternative<Ok>(c.outcome)) {
      out += fmt::format("  [ok]       {}\n", c.label);
    } else if (const auto* f = std::get_if<Finding>(&c.outcome)) {
      out += fmt::format("  [FINDING]  {}\n", c.label);
      for (const auto& d : f->details) out += fmt::format("               - {}\n", d);
      // The closing line counts detail lines, not checks: two findings with 3 and 1 details print
      // "4 finding(s)".
      details += f->details.size();
    } else {
      // std::get throws if the outcome holds another type, so a new kind of outcome needs its own
      // branch above.
      out += fmt::format("  [skipped]  {}: {}\n", c.label, std::get<Skipped>(c.outcome).reason);
    }
    for (const auto& n : c.notes) out += fmt::format("               · {}\n", n);
  }
  out += "\n";
  out += report.sync_on ? "This check is read-only: sync.db was opened read-only, and nothing (no "
                          "file, database row or relay "
                          "state) was changed.\n"
                        : "This check is read-only: nothing (no file, database row or relay state) "
                          "was changed.\n";
  out += "\n";
  out += has_findings(report) ? fmt::format("{} finding(s). See above.\n", details)
                              : "No problems found.\n";
  return out;
}

int run(std::span<const std::string> args, int in_fd, int out_fd, int err_fd) {
  auto options = parse_options(args);
  if (!options) {
    write_all(err_fd, fmt::format("nolvi doctor: {}\n\n{}\n", options.error(), kUsage));
    return 2;
  }
  if (options->help) {
    write_all(out_fd, fmt::format("{}\n", kUsage));
    return 0;
  }
  // Read-only to the end: a missing configuration folder is not created,
  // and nothing that interrupted writes left there is swept.
  auto state = kernel::config::AppState::load_read_only();
  if (!state) {
    write_all(err_fd,
              fmt::format("nolvi doctor: cannot load config: {}\n", state.error().message()));
    return 2;
  }
  // Read only now, so help, a usage error or a configuration failure returns without waiting on
  // the input.
  auto password = read_password(in_fd);
  if (!password) {
    write_all(err_fd, fmt::format("nolvi doctor: {}\n", password.error()));
    return 2;
  }
  std::optional<sync_protocol::SecretText> secret;
  // The outer value was checked above; this tests the inner one, and with no password the secret
  // stays empty. The secret is built before the fill, which overwrites the characters it is built
  // from.
  if (*password) {
    secret.emplace(**password);
    std::fill(password->value().begin(), password->value().end(), '\0');
  }
  auto report = features::sync::doctor::run_checks(*state, options->vault, secret);
  if (!report) {
    write_all(err_fd, fmt::format("nolvi doctor: {}\n", report.error()));
    return 2;
  }
  write_all(out_fd, format_report(*report));
  return has_findings(*report) ? 1 : 0;
}

}  // namespace nolvi::lib::doctor_cli

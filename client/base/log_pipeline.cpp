/*
 * Formats events as text lines and writes them to an output descriptor and to one log file per UTC
 * day, deleting the oldest files as new days begin. set_up_process_logging builds a Pipeline from
 * the environment, installs it and then routes SQLite's own log into it. Pipeline::emit filters an
 * event, then under the mutex reads the clock, writes both outputs and changes files when the day
 * has changed. Without a usable log folder the pipeline still runs, with the file output left out.
 */
#include "client/base/log_pipeline.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

#include "client/base/path_text.hpp"
#include "client/base/private_dirs.hpp"

namespace nolvi::log {

namespace {

using std::chrono::system_clock;

constexpr std::string_view kStartupTarget = "nolvi_client_lib";

constexpr std::string_view kLevelNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelColours[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m",
                                              "\x1b[35m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::int64_t utc_day(system_clock::time_point when) {
  return std::chrono::floor<std::chrono::days>(when).time_since_epoch().count();
}

std::string date_text(system_clock::time_point when) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(when)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop goes on with the rest.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Goes straight to the descriptor and not through emit, because roll_over_if_needed calls it while
// emit holds mutex_.
void report(int stderr_fd, std::string_view line) {
  write_all(stderr_fd, fmt::format("nolvi: {}\n", line));
}

bool all_digits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte,
// which is then copied alone).
std::size_t sequence_length(unsigned char lead) {
  // 0xC3 gives 2 and 0xE2 gives 3; continuation bytes, 0xC0, 0xC1 and bytes above 0xF4 cannot
  // start a sequence and give 1.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Decodes the scalar value of a well-formed sequence, else -1.
long decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Expects one to four bytes and checks only the 10xxxxxx form of the later ones: E2 82 AC gives
  // 0x2000 | 0x80 | 0x2C = 0x20AC, while C3 41 gives -1.
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((b(i) & 0xC0) != 0x80) return -1;
  }
  switch (s.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_control(long cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string log_safe_text(std::string_view text, std::size_t max_bytes) {
  // Plain printable ASCII, the common case, needs nothing.
  if (text.size() <= max_bytes &&
      std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7F; })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len =
        std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string_view seq = text.substr(i, len);
    long cp = decode(seq);
    // Steps over one byte only, so the bytes after a broken lead are read afresh: in C3 41 the C3
    // is handled alone and the A stays an A.
    if (cp < 0) {
      len = 1;
      seq = text.substr(i, 1);
      cp = static_cast<unsigned char>(text[i]);
    }
    std::string piece;
    if (cp == '\n') {
      piece = "\\n";
    } else if (cp == '\r') {
      piece = "\\r";
    } else if (cp == '\t') {
      piece = "\\t";
    } else if (is_control(cp)) {
      piece = fmt::format("\\u{{{:x}}}", cp);
    } else {
      piece = seq;
    }
    // A piece goes in whole or not at all, so no escape is cut. The marker itself is not counted
    // in max_bytes: "abcdef" with a limit of 4 gives "abcd…[truncated 2 bytes]", the 2 being input
    // bytes.
    if (out.size() + piece.size() > max_bytes) {
      out += fmt::format("…[truncated {} bytes]", text.size() - i);
      return out;
    }
    out += piece;
    i += len;
  }
  return out;
}

std::string log_quoted_text(std::string_view text, std::size_t max_bytes) {
  std::string escaped;
  escaped.reserve(text.size());
  // Quotes and backslashes are escaped before log_safe_text runs; done afterwards, this would
  // double the backslash it writes for a line break. A line break thus shows as \n, and a literal
  // backslash followed by n as \\n.
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return '"' + log_safe_text(escaped, max_bytes) + '"';
}

std::string format_timestamp(system_clock::time_point when) {
  auto day = std::chrono::floor<std::chrono::days>(when);
  // Rounding down keeps 59.9999999 seconds at 59.999999 instead of carrying into the next second.
  auto micros = std::chrono::floor<std::chrono::microseconds>(when - day);
  std::chrono::hh_mm_ss<std::chrono::microseconds> time{micros};
  return fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z", date_text(when), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::string format_line(system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, Fields fields, bool colour) {
  auto index = static_cast<std::size_t>(level);
  std::string line;
  line.reserve(96 + message.size());
  if (colour) {
    // The padding covers the level name alone, since colour codes inside it would count towards
    // the width.
    line += fmt::format("{}{}{} {}{:>5}{} {}{}:{} {}", kDim, format_timestamp(when), kReset,
                        kLevelColours[index], kLevelNames[index], kReset, kDim, target, kReset,
                        message);
    for (const Field& f : fields)
      line += fmt::format(" {}{}{}={}", kItalic, f.name, kReset, log_safe_text(f.value));
  } else {
    line +=
        fmt::format("{} {:>5} {}: {}", format_timestamp(when), kLevelNames[index], target, message);
    for (const Field& f : fields) line += fmt::format(" {}={}", f.name, log_safe_text(f.value));
  }
  line += '\n';
  return line;
}

std::string daily_file_name(system_clock::time_point when) {
  return fmt::format("nolvi.{}.log", date_text(when));
}

bool is_daily_file_name(std::string_view name) {
  // nolvi.YYYY-MM-DD.log
  constexpr std::string_view kPrefix = "nolvi.";
  constexpr std::string_view kSuffix = ".log";
  // 6 + 10 + 4 = 20 bytes; this check also makes the fixed offsets into date valid. Only the shape
  // is tested, so a month of 99 would pass.
  if (name.size() != kPrefix.size() + 10 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view date = name.substr(kPrefix.size(), 10);
  return all_digits(date.substr(0, 4)) && date[4] == '-' && all_digits(date.substr(5, 2)) &&
         date[7] == '-' && all_digits(date.substr(8, 2));
}

void apply_retention(const std::filesystem::path& folder, int stderr_fd) {
  struct Entry {
    std::string name;
    std::int64_t created_ns;
  };
  std::vector<Entry> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    report(stderr_fd, fmt::format("log retention could not list the log folder: {}", ec.message()));
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_daily_file_name(name)) continue;
    struct statx stx {};
    if (::statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_BTIME | STATX_MTIME, &stx) != 0) {
      continue;  // vanished meanwhile
    }
    // statx did not follow links, so a symbolic link with a matching name is neither counted nor
    // deleted.
    if (!S_ISREG(stx.stx_mode)) continue;
    // Creation time where the file system records it, else the last change.
    const auto& t = (stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime : stx.stx_mtime;
    files.push_back({std::move(name), t.tv_sec * 1'000'000'000LL + t.tv_nsec});
  }
  // A failed increment ends the loop with ec set. Nothing is deleted then, since the list may be
  // incomplete.
  if (ec) {
    report(stderr_fd, fmt::format("log retention could not list the log folder: {}", ec.message()));
    return;
  }
  if (files.size() < kMaxLogFiles) return;
  std::ranges::sort(files, [](const Entry& a, const Entry& b) {
    return a.created_ns != b.created_ns ? a.created_ns < b.created_ns : a.name < b.name;
  });
  // Keeps one fewer than the limit, leaving room for the file both callers open next. If
  // kMaxLogFiles were 7 and 9 files were found, 9 - 6 = 3 would go, oldest first.
  std::size_t excess = files.size() - (kMaxLogFiles - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    if (::unlink((folder / files[i].name).c_str()) != 0 && errno != ENOENT) {
      report(stderr_fd, fmt::format("log retention could not delete {}: {}", files[i].name,
                                    error_text(errno)));
    }
  }
}

Pipeline::Pipeline(Options options)
    : filter_(std::move(options.filter)),
      colour_(options.colour),
      log_dir_(std::move(options.log_dir)),
      stdout_fd_(options.stdout_fd),
      stderr_fd_(options.stderr_fd),
      clock_(std::move(options.clock)) {}

Pipeline::~Pipeline() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

std::unique_ptr<Pipeline> Pipeline::set_up(Options options) {
  std::unique_ptr<Pipeline> p(new Pipeline(std::move(options)));
  // Starts as an error so that a pipeline without a log folder takes the same path as one whose
  // folder could not be created.
  std::error_code ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (p->log_dir_) ec = base::create_private_dirs(*p->log_dir_);
  if (!ec) {
    std::int64_t day = utc_day(p->clock_());
    apply_retention(*p->log_dir_, p->stderr_fd_);
    if (!p->open_day_file(day)) ec = {errno, std::generic_category()};
  }
  if (!p->file_logging()) {
    p->emit(Level::Warn, kStartupTarget, kFileLoggingUnavailable, {{"err", ec.message()}});
  }
  return p;
}

bool Pipeline::open_day_file(std::int64_t day) {
  auto when = system_clock::time_point(std::chrono::days(day));
  std::filesystem::path path = *log_dir_ / daily_file_name(when);
  // O_APPEND continues the day's file after a restart. The old descriptor is closed only once this
  // open has succeeded, so a failure leaves the pipeline writing where it was; both callers read
  // errno for the reason.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = fd;
  file_day_ = day;
  return true;
}

void Pipeline::roll_over_if_needed(std::int64_t day) {
  // failed_day_ limits a failing day to one attempt. If day 20001 fails, its events go on into the
  // file of day 20000, and the next attempt comes on day 20002.
  if (day == file_day_ || day == failed_day_) return;
  apply_retention(*log_dir_, stderr_fd_);
  if (!open_day_file(day)) {
    failed_day_ = day;
    report(stderr_fd_,
           fmt::format("could not open the log file for {}; still writing to the one for {}: {}",
                       date_text(system_clock::time_point(std::chrono::days(day))),
                       date_text(system_clock::time_point(std::chrono::days(file_day_))),
                       error_text(errno)));
  }
}

void Pipeline::emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!filter_.enabled(level, target)) return;
  std::lock_guard lock(mutex_);
  // Read under the lock, so times are taken in the order the lines are written. The same value
  // stamps both outputs and picks the day's file.
  auto now = clock_();
  write_all(stdout_fd_, format_line(now, level, target, message, fields, colour_));
  if (file_fd_ >= 0) {
    roll_over_if_needed(utc_day(now));
    write_all(file_fd_, format_line(now, level, target, message, fields, false));
  }
}

namespace {

// The lines in which SQLite names a file: what comes before the path, the
// path, and what follows it.
const std::vector<std::regex>& sqlite_path_patterns() {
  // Compiled on first use and then shared. The last pattern ends in an empty group so that each
  // one has the three groups redact_sqlite_paths joins.
  static const std::vector<std::regex> patterns = {
      std::regex(R"(^(os_unix\.c:\d+: \(-?\d+\) \w+\()(.*)(\) - .*)$)"),
      std::regex(R"(^(attempt to open ")(.*)(" as file descriptor -?\d+)$)"),
      std::regex(
          R"(^(recovered \d+ frames from WAL file |recovered \d+ pages from |cannot fstat db file |)"
          R"(file unlinked while open: |multiple links to file: |file renamed while open: |)"
          R"(cannot limit WAL size: |unable to open database: )(.*)()$)"),
  };
  return patterns;
}

}  // namespace

std::string redact_sqlite_paths(std::string_view message) {
  std::string text(message);
  std::smatch m;
  for (const std::regex& pattern : sqlite_path_patterns()) {
    // m points into text, which therefore has to outlive it. In 'attempt to open "/a/b.db" as file
    // descriptor 2' only /a/b.db goes through redacted_path; a message that fits no pattern is
    // returned unchanged.
    if (std::regex_match(text, m, pattern)) {
      return m.str(1) + base::redacted_path(m.str(2)) + m.str(3);
    }
  }
  return text;
}

namespace {

// Extended SQLite codes carry the primary code in the low byte: 283 & 0xff = 27, which is
// SQLITE_NOTICE, so that event is logged at info.
void sqlite_log_callback(void*, int code, const char* message) {
  // Notices (a recovered journal, a rebuilt index) are informational; the
  // rest accompany failures that reach their caller as error values anyway.
  Level level = (code & 0xff) == SQLITE_NOTICE ? Level::Info : Level::Warn;
  if (!enabled(level, kSqliteTarget)) return;
  emit(level, kSqliteTarget, redact_sqlite_paths(message != nullptr ? message : ""),
       {{"code", code}});
}

}  // namespace

bool route_sqlite_log() {
  // SQLite takes this setting only before it is initialised; later the call is refused and the
  // result is false.
  return sqlite3_config(SQLITE_CONFIG_LOG, &sqlite_log_callback, nullptr) == SQLITE_OK;
}

bool set_up_process_logging(std::optional<std::filesystem::path> log_dir) {
  if (installed()) return false;
  Pipeline::Options options;
  options.filter = Filter::from_env_value(std::getenv("NOLVI_LOG"));
  const char* no_color = std::getenv("NO_COLOR");
  options.colour = no_color == nullptr || *no_color == '\0';
  options.log_dir = std::move(log_dir);
  auto pipeline = Pipeline::set_up(std::move(options));
  bool files = pipeline->file_logging();
  // Another thread may have installed a pipeline since the check at the top; that one stays and
  // this one is destroyed.
  if (!install(std::move(pipeline))) return false;
  route_sqlite_log();
  return files;
}

}  // namespace nolvi::log

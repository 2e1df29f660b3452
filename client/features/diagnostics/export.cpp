/*
 * Builds the diagnostics export: picks log files by the date in their names, then writes a header
 * and one section per file. choose_logs scans the folder, first_bytes and covered_start find where
 * the covered period begins, and export_log opens every chosen file before it hands the
 * destination to write_destination. The callback given there streams the header and the sections
 * through one BufferedWriter and must end with a flush. Failures travel back as Result values, so
 * the first one met in a section ends the writing.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "client/base/path_text.hpp"
#include "client/features/diagnostics/diagnostics.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::features::diagnostics {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Size of both the writer's buffer and the chunk a section is read in.
constexpr std::size_t kBufferSize = 8192;
// A timestamp with nine fraction digits and an offset takes 35 characters, which leaves room for
// some leading blanks.
constexpr std::size_t kHeadProbe = 64;
constexpr std::string_view kPrefix = "nolvi.";
constexpr std::string_view kSuffix = ".log";

CommandError io_error(int code) { return CommandError::io(IoError::from_errno(code)); }

// `count` decimal digits at `at`, or none.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // A text that is too short gives none, so callers may ask at a fixed offset before they know the
  // length.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DD" at the start of `text`, a real day.
std::optional<year_month_day> date_at(std::string_view text) {
  // Text after the tenth character is ignored, which lets is_rfc3339_date_time pass a whole
  // timestamp; log_date checks the exact length itself.
  auto y = digits(text, 0, 4), m = digits(text, 5, 2), d = digits(text, 8, 2);
  if (!y || !m || !d || text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  // Turns away dates of the right shape that no calendar has, such as 2025-02-30.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<year_month_day> log_date(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  return date_at(text);
}

std::string moment_text(Moment moment) {
  // Rounding down, not toward zero, keeps the time of day from going negative for moments before
  // 1970.
  const sys_days day = floor<days>(moment);
  const year_month_day ymd(day);
  if (ymd.year() < year{0} || ymd.year() > year{9999}) return "unknown time";
  const hh_mm_ss<nanoseconds> time(duration_cast<nanoseconds>(moment - day));
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  if (auto fraction = time.subseconds().count(); fraction != 0) {
    // Half a second is 500000000 here and becomes "5", so the text ends in ".5Z". The nine-digit
    // padding keeps leading zeros: 5000000 nanoseconds give ".005Z".
    std::string nine = fmt::format("{:09}", fraction);
    nine.erase(nine.find_last_not_of('0') + 1);
    text += "." + nine;
  }
  return text + "Z";
}

bool is_rfc3339_date_time(std::string_view w) {
  // Twenty characters is the shortest form, "2025-03-04T09:05:07Z"; the test also makes every
  // index up to 19 valid below.
  if (w.size() < 20 || !date_at(w) || (w[10] != 'T' && w[10] != 't')) return false;
  auto hour = digits(w, 11, 2), minute = digits(w, 14, 2), second = digits(w, 17, 2);
  if (!hour || !minute || !second || w[13] != ':' || w[16] != ':') return false;
  // Second 60 is let through because RFC 3339 allows it for a leap second.
  if (*hour > 23 || *minute > 59 || *second > 60) return false;
  std::size_t at = 19;
  if (w[at] == '.') {
    std::size_t end = at + 1;
    while (end < w.size() && w[end] >= '0' && w[end] <= '9') ++end;
    if (end == at + 1) return false;
    at = end;
  }
  // For "2025-03-04T09:05:07.5+01:00" the point is at 19, `at` has moved to 21 and the offset is
  // "+01:00". When nothing follows the fraction the offset is empty and fails the length test.
  std::string_view offset = w.substr(at);
  if (offset == "Z" || offset == "z") return true;
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') {
    return false;
  }
  auto oh = digits(offset, 1, 2), om = digits(offset, 4, 2);
  return oh && om && *oh <= 23 && *om <= 59;
}

std::string covered_start(std::string_view head, std::string_view date_text) {
  if (base::is_valid_utf8(head)) {
    std::size_t begin = 0;
    while (begin < head.size() && is_space(head[begin])) ++begin;
    std::size_t end = begin;
    while (end < head.size() && !is_space(head[end])) ++end;
    // A head that is empty or all blanks gives an empty word, which is no timestamp, so the
    // fallback text is used.
    std::string_view word = head.substr(begin, end - begin);
    if (is_rfc3339_date_time(word)) return std::string(word);
  }
  return fmt::format("the start of the {} log", date_text);
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The best file dated after tomorrow found so far, with the modification time that the next
// candidate is compared against.
struct AheadLog {
  ChosenLog log;
  timespec written;
};

// Whether `a` was written strictly after `b`. Equal times give false both ways round, which is how
// choose_logs notices a tie.
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

Result<std::vector<ChosenLog>> choose_logs(const fs::path& log_dir, Moment moment) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(log_dir.c_str()));
  if (!dir) {
    // A folder that does not exist gets the same answer as one without daily logs.
    if (errno == ENOENT) return std::unexpected(CommandError::no_logs_to_export());
    return std::unexpected(io_error(errno));
  }
  // At a moment on 2025-03-04, a file dated 2025-03-05 still counts as current, and one dated
  // 2025-03-06 competes for the single `ahead` place.
  const sys_days tomorrow = floor<days>(moment) + days{1};
  std::vector<ChosenLog> current;
  std::optional<AheadLog> ahead;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(io_error(errno));
      break;
    }
    std::string_view name(entry->d_name);
    // The length test keeps prefix and suffix from sharing the dot: "nolvi.log" starts with one
    // and ends with the other but has only 9 characters, and the subtraction below would wrap
    // around.
    if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix) || !base::is_valid_utf8(name)) {
      continue;
    }
    std::string_view date_text =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    auto date = log_date(date_text);
    if (!date) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed by the log retention meanwhile
      return std::unexpected(io_error(errno));
    }
    // The link itself was examined, not its target, so a symbolic link is dropped here along with
    // folders and special files.
    if (!S_ISREG(st.st_mode)) continue;
    // The date text is copied because `name` points into the directory entry, which the next
    // readdir may overwrite.
    ChosenLog log{std::string(date_text), log_dir / name};
    if (sys_days(*date) <= tomorrow) {
      current.push_back(std::move(log));
    } else {
      // The latest written wins; on equal times the greater date text, and
      // on equal texts the one listed later.
      const bool wins =
          !ahead || later(st.st_mtim, ahead->written) ||
          (!later(ahead->written, st.st_mtim) && ahead->log.date_text <= log.date_text);
      if (wins) ahead = AheadLog{std::move(log), st.st_mtim};
    }
  }
  // Comparing the texts compares the dates, since each is four, two and two zero-padded digits.
  std::sort(current.begin(), current.end(),
            [](const ChosenLog& a, const ChosenLog& b) { return a.date_text > b.date_text; });
  // Newest first, cut to two, then turned round: dates 02, 03 and 04 of a month sort to 04, 03,
  // 02, shrink to 04, 03 and end as 03, 04.
  if (current.size() > 2) current.resize(2);
  std::reverse(current.begin(), current.end());
  // Goes last, so it is the first exported file only when there is no current one.
  if (ahead) current.push_back(std::move(ahead->log));
  if (current.empty()) return std::unexpected(CommandError::no_logs_to_export());
  return current;
}

std::string export_header(Moment moment, const std::vector<ChosenLog>& logs,
                          std::string_view covered_from) {
  std::string dates;
  for (const ChosenLog& log : logs) {
    if (!dates.empty()) dates += " and ";
    dates += log.date_text;
  }
  return fmt::format(
      "Nolvi diagnostics log export\n"
      "Exported {}\n"
      "\n"
      "WHAT IS IN THIS FILE\n"
      "This is a copy of Nolvi's local log for {}.\n"
      "It covers {} through the export above; nothing before that is in here.\n"
      "It contains the names of notes, folders and assets you have opened or synced,\n"
      "along with error messages and file paths. It is not intended to carry the text\n"
      "of your notes, but an error message can occasionally include a fragment of one.\n"
      "\n"
      "Please read this file before sharing it, and delete anything you would rather\n"
      "not send.\n",
      moment_text(moment), dates, covered_from);
}

namespace {

using kernel::fs::UniqueFd;

// Opens a daily log file for reading; a link or a special file in its place
// is not followed or waited on.
Result<UniqueFd> open_log(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(io_error(errno));
  return fd;
}

// What the first file's first read gives, at most 64 bytes; empty when it
// can't be read.
std::string first_bytes(const fs::path& path) {
  // A failure here only costs the exact start time in the header. export_log opens the same file
  // again and reports the error if it persists.
  auto fd = open_log(path);
  if (!fd) return {};
  std::array<char, kHeadProbe> buf{};
  ssize_t n = ::read(fd->get(), buf.data(), buf.size());
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Writes through one fixed buffer.
class BufferedWriter {
 public:
  // The descriptor is borrowed and nothing is flushed on destruction, so bytes still in the buffer
  // are lost unless the user of the writer ends with flush.
  explicit BufferedWriter(int fd) : fd_(fd) {}

  Result<void> write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (used_ == buf_.size()) {
        if (auto ok = flush(); !ok) return ok;
      }
      // With 8000 bytes in the buffer and 500 to write, 192 fill it, the next round flushes, and
      // the other 308 start it afresh.
      std::size_t n = std::min(bytes.size(), buf_.size() - used_);
      std::copy_n(bytes.data(), n, buf_.data() + used_);
      used_ += n;
      bytes.remove_prefix(n);
    }
    return {};
  }

  Result<void> flush() {
    if (int err = kernel::fs::write_all(fd_, std::string_view(buf_.data(), used_))) {
      return std::unexpected(io_error(err));
    }
    // Reached only after a successful write; on an error the bytes stay counted and the callers
    // stop.
    used_ = 0;
    return {};
  }

 private:
  int fd_;
  std::array<char, kBufferSize> buf_{};
  std::size_t used_ = 0;
};

// A chosen log held open between the noting of its length and its copying.
struct OpenLog {
  std::string name;
  UniqueFd fd;
  std::uint64_t length;
};

// Copies the file up to its noted length, or to its end if it shrank.
Result<void> copy_section(OpenLog& log, BufferedWriter& out) {
  if (auto ok = out.write(fmt::format("\n===== BEGIN {} =====\n", log.name)); !ok) return ok;
  std::array<char, kBufferSize> chunk{};
  std::uint64_t left = log.length;
  while (left > 0) {
    // The request never exceeds what is left of the noted length, so `left` can't wrap below zero
    // and lines appended since are not picked up.
    ssize_t n = ::read(log.fd.get(), chunk.data(), std::min<std::uint64_t>(left, chunk.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(errno));
    if (n == 0) break;
    if (auto ok = out.write(std::string_view(chunk.data(), static_cast<std::size_t>(n))); !ok) {
      return ok;
    }
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

Result<void> export_log(const fs::path& log_dir, const fs::path& destination, Moment moment,
                        const std::function<void()>& files_opened) {
  auto logs = choose_logs(log_dir, moment);
  if (!logs) return std::unexpected(std::move(logs.error()));
  // Both checks run before the destination is opened, so a refusal leaves it as it was.
  if (auto inside = kernel::paths::resolves_inside(log_dir, destination); !inside) return inside;
  if (auto allowed = kernel::paths::check_destination(destination); !allowed) return allowed;

  // choose_logs fails rather than return an empty list, so there is a first file.
  const ChosenLog& first = logs->front();
  std::string header =
      export_header(moment, *logs, covered_start(first_bytes(first.path), first.date_text));

  // Every file is opened, and its length noted, before the destination is
  // touched; what the logger appends after this is not copied.
  std::vector<OpenLog> open;
  for (const ChosenLog& log : *logs) {
    auto fd = open_log(log.path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_error(errno));
    open.push_back(
        {log.path.filename().string(), std::move(*fd), static_cast<std::uint64_t>(st.st_size)});
  }

  if (files_opened) files_opened();

  // Written whole through a temporary file and a rename, never truncated
  // in place; a destination that is no regular file is refused there.
  return kernel::fs::write_destination(destination, [&](int out) -> Result<void> {
    BufferedWriter writer(out);
    if (auto ok = writer.write(header); !ok) return ok;
    for (OpenLog& log : open) {
      if (auto ok = copy_section(log, writer); !ok) return ok;
    }
    // The last bytes rarely fill the buffer exactly; this sends the rest, and a failure here fails
    // the callback like any other write.
    return writer.flush();
  });
}

}  // namespace nolvi::features::diagnostics

/*
 * Turns a Mail into message text and files it so that its final name appears only once the whole
 * text is written and flushed. send builds the text once, then loops over fresh names: write a
 * hidden temporary file, flush it, rename it into place. A taken name starts the loop again; other
 * failures end the call with a sentence built from errno.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "relay/mail/mail.hpp"
#include "sqlstore/env.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::relay {
namespace {

std::string random_hex(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  randombytes_buf(b.data(), b.size());
  return sync_protocol::hex_lower(b);
}

std::string rfc5322_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// A header value on one line: line breaks would start headers of their own.
std::string one_line(std::string_view v) {
  std::string out;
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  return out;
}

// Reads errno, so it has to run before any cleanup call that could change it.
std::expected<void, std::string> os_error(std::string_view what) {
  return std::unexpected(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

std::expected<void, std::string> SpoolMailOut::send(const Mail& mail) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return std::unexpected("can't create the mail spool: " + ec.message());
  ::chmod(folder_.c_str(), 0700);

  std::string text = fmt::format(
      "From: Nolvi relay <relay@localhost>\r\nTo: <{}>\r\nSubject: {}\r\nDate: {}\r\n"
      "Message-ID: <{}@nolvi-relay>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n",
      one_line(mail.to), one_line(mail.subject), rfc5322_date(), random_hex(16));
  if (mail.code) text += fmt::format("X-Nolvi-Code: {}\r\n", one_line(*mail.code));
  if (mail.cancel_code) {
    text += fmt::format("X-Nolvi-Cancel-Code: {}\r\n", one_line(*mail.cancel_code));
  }
  // The empty line ends the headers, so line breaks in the body can't start one; that is why the
  // body skips one_line.
  text += "\r\n" + mail.body + "\r\n";

  // Nodes of one deployment write one spool folder: a message never
  // replaces another's file. Its name is the time and a random part, and
  // the rename into place refuses a name taken; the rare taken one is
  // tried again under a new random part.
  for (int attempt = 0;; ++attempt) {
    const std::string name = fmt::format("{}-{}.eml",
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count(),
                                         random_hex(8));
    const auto tmp = folder_ / (".tmp-" + name);
    const auto final_path = folder_ / name;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Both places that meet a taken name share this counter: attempts 0 to 8 give nine names at
      // most, then the error is returned.
      if (errno == EEXIST && attempt < 8) continue;
      return os_error("can't write to the mail spool");
    }
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        auto e = os_error("can't write to the mail spool");
        ::close(fd);
        ::unlink(tmp.c_str());
        return e;
      }
      // A write may take just part of the text; the loop goes on with what is left.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      auto e = os_error("can't flush the mail spool");
      ::unlink(tmp.c_str());
      return e;
    }
    if (const int err = sqlstore::rename_no_replace(tmp, final_path); err != 0) {
      ::unlink(tmp.c_str());
      if (err == EEXIST && attempt < 8) continue;
      // The unlink above may have changed errno, and os_error reads it from there.
      errno = err;
      return os_error("can't file a mail in the spool");
    }
    break;
  }
  // Flushing the folder makes the rename itself last through a crash. The message is already filed
  // by now, so a failure here is not reported.
  if (int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace nolvi::relay

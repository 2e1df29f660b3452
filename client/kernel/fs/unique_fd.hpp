#pragma once

#include <unistd.h>

#include <cerrno>

#include <string_view>
#include <utility>

namespace nolvi::kernel::fs {

// An owned file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the close's own failure (0 or an errno value),
  // which matters after writes on some file systems.
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, repeating short and interrupted writes.
// Returns 0 or the errno value of the failure.
inline int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Flushes a folder's entries (a rename, a new name) to the storage device.
// A file system that cannot flush a folder at all (EINVAL: some shared and
// virtual folders) counts as done, since the entry is then as durable as it
// can be made; any other failure is returned as its errno value.
inline int sync_folder(int dir_fd) {
  if (::fsync(dir_fd) == 0) return 0;
  int e = errno;
  return e == EINVAL ? 0 : e;
}

}  // namespace nolvi::kernel::fs

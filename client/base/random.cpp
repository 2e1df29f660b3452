/*
 * Fills a buffer from getrandom, looping because one call may be interrupted by a signal or
 * deliver fewer bytes than asked.
 */
#include "client/base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace nolvi::base {

bool secure_random(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace nolvi::base

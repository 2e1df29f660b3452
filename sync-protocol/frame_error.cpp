/*
 * Turns a failed read of a versioned record into one line of text, using the version bytes only
 * for UnsupportedVersion.
 */
#include "sync-protocol/frame_error.hpp"

#include <fmt/format.h>

#include "sync-protocol/bytes.hpp"

namespace nolvi::sync_protocol {

std::string FrameError::text() const {
  if (kind == Kind::Malformed) return fmt::format("{} frame does not decode", format);
  return fmt::format("unsupported {} version {} (expected {})", format, option_text(found),
                     expected);
}

}  // namespace nolvi::sync_protocol

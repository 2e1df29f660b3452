#pragma once
// Helpers of the side-record readers.

#include <expected>
#include <string_view>

#include "sync-protocol/compact.hpp"
#include "sync-protocol/frame_error.hpp"

// Inside a function returning std::expected: reads `expr` (a
// compact::ReadResult) into `var`, or returns its error.
#define NOLVI_READ(var, expr)                                  \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = std::move(*var##_read)

namespace nolvi::sync_protocol {

// Reads a record behind its one-byte format version: an empty input or
// another first byte is UnsupportedVersion, any failure of `read_body` (given
// a reader positioned after the version byte) is Malformed.
template <class F>
auto decode_versioned(ByteView bytes, std::string_view format, std::uint8_t version, F&& read_body)
    -> std::expected<typename std::invoke_result_t<F, compact::Reader&>::value_type, FrameError> {
  FrameError error{FrameError::Kind::UnsupportedVersion, format, version, std::nullopt};
  if (bytes.empty()) return std::unexpected(error);
  if (bytes[0] != version) {
    error.found = bytes[0];
    return std::unexpected(error);
  }
  compact::Reader r(bytes.subspan(1));
  auto body = read_body(r);
  if (!body) {
    error.kind = FrameError::Kind::Malformed;
    return std::unexpected(error);
  }
  return std::move(*body);
}

}  // namespace nolvi::sync_protocol

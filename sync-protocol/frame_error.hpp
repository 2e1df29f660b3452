#pragma once
// The failure of a reader of one versioned side record: a first byte that
// is not the format's version, or a body that does not decode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolvi::sync_protocol {

struct FrameError {
  enum class Kind : std::uint8_t { UnsupportedVersion, Malformed };
  Kind kind = Kind::Malformed;
  std::string_view format;  // e.g. "asset entry"
  std::uint8_t expected = 0;
  std::optional<std::uint8_t> found;  // UnsupportedVersion: none for an empty input

  // "unsupported <format> version Some(1) (expected 2)" or
  // "<format> frame does not decode".
  std::string text() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

}  // namespace nolvi::sync_protocol

#pragma once
// The failure of every decoder of the mapping wire codec.

#include <cstdint>
#include <optional>
#include <string>

namespace nolvi::sync_mappings_wire {

struct CodecError {
  enum class Kind : std::uint8_t { UnsupportedVersion, Malformed };
  Kind kind = Kind::Malformed;
  // UnsupportedVersion: the version or kind byte found, none when the blob
  // ended before it.
  std::optional<std::uint8_t> byte;

  static CodecError unsupported(std::optional<std::uint8_t> byte) {
    return {Kind::UnsupportedVersion, byte};
  }
  static CodecError malformed() { return {Kind::Malformed, std::nullopt}; }

  // "unsupported blob version Some(2)" / "... None", or
  // "blob payload does not decode".
  std::string text() const;
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

}  // namespace nolvi::sync_mappings_wire

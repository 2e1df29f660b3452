#pragma once
// Reading a blob of the mapping codec: a format byte (the current format or
// the one before it, which is read and upgraded), then the body.

#include <expected>
#include <type_traits>

#include "sync-mappings-wire/codec_error.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/compact.hpp"

namespace nolvi::sync_mappings_wire {

// `read_body(reader, current)` reads the body after the format byte;
// `current` tells which format it is. An empty blob or another first byte is
// UnsupportedVersion; any body failure is Malformed.
template <class F>
auto decode_blob(sync_protocol::ByteView bytes, std::uint8_t current, std::uint8_t previous,
                 F&& read_body)
    -> std::expected<
        typename std::invoke_result_t<F, sync_protocol::compact::Reader&, bool>::value_type,
        CodecError> {
  if (bytes.empty()) return std::unexpected(CodecError::unsupported(std::nullopt));
  if (bytes[0] != current && bytes[0] != previous)
    return std::unexpected(CodecError::unsupported(bytes[0]));
  sync_protocol::compact::Reader r(bytes.subspan(1));
  auto body = read_body(r, bytes[0] == current);
  if (!body) return std::unexpected(CodecError::malformed());
  return std::move(*body);
}

}  // namespace nolvi::sync_mappings_wire

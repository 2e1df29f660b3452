/*
 * Turns a decoder failure into one line of text, with the offending byte for an unsupported
 * version.
 */
#include "sync-mappings-wire/codec_error.hpp"

#include "sync-protocol/bytes.hpp"

namespace nolvi::sync_mappings_wire {

std::string CodecError::text() const {
  if (kind == Kind::Malformed) return "blob payload does not decode";
  return "unsupported blob version " + sync_protocol::option_text(byte);
}

}  // namespace nolvi::sync_mappings_wire

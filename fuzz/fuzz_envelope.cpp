// Envelope decoding: any input gives an envelope or an error, and a decoded
// envelope re-encodes to bytes that decode to the same envelope.
#include <cstdlib>

#include "sync-protocol/envelope.hpp"

using namespace nolvi::sync_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_envelope(ByteView(data, size));
  if (!decoded) {
    (void)decoded.error().text();
    return 0;
  }
  const Bytes again = encode_envelope(*decoded);
  auto back = decode_envelope(again);
  if (!back || *back != *decoded || encode_envelope(*back) != again) std::abort();
  return 0;
}

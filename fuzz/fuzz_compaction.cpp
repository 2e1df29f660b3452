// Compaction snapshots as the relay serves them: decoding never fails
// uncontrolled, a decoded snapshot re-encodes to the same snapshot, and one
// that passes validation loads into an engine without a refusal taking the
// process down.
#include <cstdlib>

#include "sync-mappings-wire/snapshot.hpp"
#include "sync-protocol/validate.hpp"

using namespace nolvi::sync_mappings_wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = codec::decode_compaction(nolvi::sync_protocol::ByteView(data, size));
  if (!decoded) return 0;
  auto again = codec::decode_compaction(codec::encode_snapshot(decoded->snapshot));
  if (!again || again->snapshot != decoded->snapshot || !again->format2) std::abort();
  if (!nolvi::sync_protocol::validate::check_snapshot(decoded->snapshot)) return 0;
  auto engine = nolvi::sync_engine::Engine::from_snapshot(7, decoded->snapshot);
  if (engine) (void)engine->snapshot();
  return 0;
}

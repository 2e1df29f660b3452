// Side records read from the relay: blob-read results, asset entries,
// history records and heartbeat frames decode or are refused, and whatever
// decodes re-encodes faithfully where an encoder exists.
#include <cstdlib>

#include "sync-protocol/assets.hpp"
#include "sync-protocol/blobs.hpp"
#include "sync-protocol/heartbeat/frame.hpp"
#include "sync-protocol/history_frame.hpp"

using namespace nolvi::sync_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  if (auto results = blobs::decode_results(in); !results) (void)results.error().text();
  if (auto entry = assets::decode_asset_entry(in)) {
    if (assets::decode_asset_entry(assets::encode_asset_entry(*entry)) != *entry) std::abort();
  }
  if (auto record = history_frame::decode_records(in)) {
    if (history_frame::decode_records(history_frame::encode_records(*record)) != *record)
      std::abort();
  }
  if (auto frame = heartbeat::decode_heartbeat(in)) {
    if (heartbeat::encode_heartbeat(*frame).size() > size)
      std::abort();  // shortest forms only shrink
    if (heartbeat::decode_heartbeat(heartbeat::encode_heartbeat(*frame)) != *frame) std::abort();
  }
  return 0;
}

#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/features/sync/relay_client/wire_records.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/reading.hpp"

// The answers of the history blob operations: three JSON bodies read
// through their member tables, and the binary frame of a blob read.
namespace nolvi::features::sync::relay_client {

namespace relay_wire {

std::expected<HistorySessionResponse, std::string> read_history_session_response(
    std::string_view body) {
  return read_whole<HistorySessionResponse>(body);
}
std::expected<HistoryCommitOutcome, std::string> read_history_commit_outcome(
    std::string_view body) {
  return read_whole<HistoryCommitOutcome>(body);
}
std::expected<HistoryBlobRefusal, std::string> read_history_blob_refusal(std::string_view body) {
  return read_whole<HistoryBlobRefusal>(body);
}

}  // namespace relay_wire

std::optional<HistoryBlobFrame> decode_history_blob_frame(sync_protocol::ByteView bytes) {
  namespace compact = sync_protocol::compact;
  auto read = [](compact::Reader& r) -> compact::ReadResult<HistoryBlobFrame> {
    NOLVI_READ(tag, r.variant(2));
    if (tag == 1) return history_blob_frame::Gone{};
    NOLVI_READ(offset, r.u64());
    NOLVI_READ(total, r.u64());
    NOLVI_READ(nonce, r.fixed<24>());
    // The slice is viewed in place, its length held against what is left,
    // and copied only once it is known to be there.
    NOLVI_READ(slice, r.bytes_view());
    return history_blob_frame::Part{offset, total, nonce,
                                    std::vector<std::uint8_t>(slice.begin(), slice.end())};
  };
  if (bytes.empty() || bytes[0] != 1) return std::nullopt;
  compact::Reader r(bytes.subspan(1));
  auto frame = read(r);
  if (!frame || !r.at_end()) return std::nullopt;
  return std::move(*frame);
}

}  // namespace nolvi::features::sync::relay_client

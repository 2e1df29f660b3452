/*
 * Turns relay answer bodies into typed values, or into the reader's text when they do not read.
 * The whole-body functions leave the work to read_whole, which is told what to read by its result
 * type alone.
 */
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/features/sync/relay_client/wire_records.hpp"

// The answers of a posted blob container and of an asset upload session,
// read through their member tables.
namespace nolvi::features::sync::relay_client::relay_wire {

std::expected<std::vector<BlobResult>, std::string> read_blob_results(WireReader& blobs) {
  std::vector<BlobResult> out;
  if (!read_value(blobs, out)) return std::unexpected(blobs.error());
  return out;
}

// The list is moved into out once every result has been read, so a failed read leaves out.blobs as
// it was.
bool read_blobs_member(WireReader& r, BlobsResponse& out) {
  auto results = read_blob_results(r);
  if (!results) return false;
  out.blobs = std::move(*results);
  return true;
}

std::expected<BlobsResponse, std::string> read_blobs_response(std::string_view body) {
  return read_whole<BlobsResponse>(body);
}

std::expected<AssetSessionResponse, std::string> read_asset_session_response(
    std::string_view body) {
  return read_whole<AssetSessionResponse>(body);
}

std::expected<AssetCommitOutcome, std::string> read_asset_commit_outcome(std::string_view body) {
  return read_whole<AssetCommitOutcome>(body);
}

}  // namespace nolvi::features::sync::relay_client::relay_wire

#pragma once
// The records a device's batch request carries: one request a page and
// the asset and history lanes. Each has one writer, which the device's
// request body is made of, and one reader, which the relay takes the
// request's JSON tree back with:
//
//   std::string body;
//   exchange::TextWriter w(body);
//   exchange::write_page_request(w, page);        // {"page":[...],"report":...}
//   auto back = exchange::read_page_request(json);  // the same page, or a sentence
//
// The readers refuse with the sentence that names what was wrong; the
// relay answers it as a malformed request.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sync-protocol/assets.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/exchange/text.hpp"
#include "sync-protocol/exchange/values.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::sync_protocol::exchange {

// A frame or history record by its actor and that actor's sequence.
using Coordinate = FrameCoordinate;

// ---- A page's request ----

struct SealedPayload {
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
  friend bool operator==(const SealedPayload&, const SealedPayload&) = default;
};
struct DescentRequest {
  VersionVector want;
  VersionVector from;
  friend bool operator==(const DescentRequest&, const DescentRequest&) = default;
};
struct CompactionPayload {
  VersionVector cut;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
  friend bool operator==(const CompactionPayload&, const CompactionPayload&) = default;
};
struct PartCommit {
  std::string token;
  friend bool operator==(const PartCommit&, const PartCommit&) = default;
};

struct PageRequest {
  Id16 page{};
  std::optional<VersionVector> report;
  std::optional<VersionVector> have;
  // The request's "continue": downloads resume after it.
  std::optional<Coordinate> continue_from;
  bool want_snapshot = false;
  bool want_compaction = false;
  std::vector<Envelope> upload;
  std::optional<SealedPayload> snapshot;
  std::optional<DescentRequest> descent;
  std::optional<CompactionPayload> compaction;
  std::optional<PartCommit> commit;
  friend bool operator==(const PageRequest&, const PageRequest&) = default;
};

// ---- The lanes ----

struct AssetWrite {
  Id16 asset{};
  assets::AssetRevision revision;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
  bool bytes_follow = false;
  friend bool operator==(const AssetWrite&, const AssetWrite&) = default;
};
struct AssetLaneRequest {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> capture;
  std::optional<Id16> from;
  std::vector<AssetWrite> writes;
  friend bool operator==(const AssetLaneRequest&, const AssetLaneRequest&) = default;
};

// One sealed history record, as the relay holds it and as a device writes
// it: a row read from the relay and a row written to it have one shape.
struct HistoryRow {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  // The history blob holding the version's text.
  std::optional<Id16> blob;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};
struct HistoryLaneRequest {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> capture;
  std::optional<Coordinate> from;
  std::vector<HistoryRow> writes;
  std::vector<Coordinate> deletes;
  bool keys_only = false;
  friend bool operator==(const HistoryLaneRequest&, const HistoryLaneRequest&) = default;
};

// ---- Writing ----

// {"page",...,"compaction"[,"commit"]}: absent values null, except
// "commit", which is left out.
void write_page_request(TextWriter& w, const PageRequest& p);
// {"after","capture","from","writes"}
void write_asset_lane(TextWriter& w, const AssetLaneRequest& a);
// {"after","capture","from","writes","deletes","keys_only"}
void write_history_lane(TextWriter& w, const HistoryLaneRequest& h);

// ---- Reading ----

// Why a lane does not read: malformed, or well formed with more writes
// than the reader was told to take.
struct LaneFault {
  std::string sentence;
  bool over_limit = false;
};

Read<PageRequest> read_page_request(const Json& v);
// At most `most_writes` writes.
std::expected<AssetLaneRequest, LaneFault> read_asset_lane(const Json& v, std::size_t most_writes);
Read<HistoryLaneRequest> read_history_lane(const Json& v);

// The version-vector entries a page request carries: its report, what it
// has, its descent's two vectors and its compaction's cut.
std::size_t coordinates_of(const PageRequest& p);

}  // namespace nolvi::sync_protocol::exchange

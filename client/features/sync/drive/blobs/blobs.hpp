#pragma once

// The one road by which a sync round hands sealed page snapshots and
// compactions to the relay. Blobs that fit are packed into blob containers
// and each container goes up in one request; a blob too large for a
// container, or one that already has a part session on the relay, goes up
// through a staged part session instead. The answer is one outcome a page;
// what an outcome means for the page is the caller's business.
//
//   std::vector<blobs::BlobUpload> list = ...;            // one kind per call
//   auto done = blobs::upload_blob_container(round, db, "work", vault,
//                                            blobs::BlobKind::Snapshot, std::move(list));
//   for (auto& [page, outcome] : done.outcomes) ...       // containers first, then staged
//   if (done.error) ...                                   // stopped early: the rest unsettled
//
// It runs on the sync worker thread inside one vault's round and sends its
// requests one at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "sync-protocol/blobs.hpp"

namespace nolvi::features::sync::drive::blobs {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::drive::blobs";

// What one request may carry, and the budget a container is packed to:
// 4 KiB under the cap, so a container is normally encoded only once.
inline constexpr std::uint64_t kRequestCap = 1'048'576;
inline constexpr std::uint64_t kPackingBudget = 1'044'480;

using BlobKind = sync_protocol::blobs::BlobKind;

// The part session the store already records for the blob's page and kind;
// `covered` once every byte went up under `token`.
struct StoredSession {
  std::string token;
  bool covered = false;
};

// One sealed blob to hand to the relay. Floor, state and the stored
// session never go into a container; they serve the staged lane.
struct BlobUpload {
  std::optional<relay_client::VersionVector> cut;
  std::optional<relay_client::VersionVector> floor;
  std::vector<std::uint8_t> ciphertext;
  std::optional<std::vector<std::uint8_t>> state;
  std::optional<StoredSession> session;
  db::PageId page{};
  relay_client::Nonce nonce{};
};

// A page's answer: the relay's word for a blob that went up in a container
// (`Refused` also for every blob isolated after a failure), or `Staged`
// with the part-session token every byte of the blob is under.
struct BlobOutcome {
  enum class Kind : std::uint8_t { Stored, Superseded, Refused, Staged };
  Kind kind = Kind::Refused;
  std::string token;
  friend bool operator==(const BlobOutcome&, const BlobOutcome&) = default;
};

struct UploadResult {
  // In the order the blobs were settled, not the input order.
  std::vector<std::pair<db::PageId, BlobOutcome>> outcomes;
  // The failure that stopped the call; pages it left unsettled have no pair.
  std::optional<CommandError> error;
};

// Packs, posts and stages `blobs` (non-empty, all of `kind`). The store and
// `vault_id` serve only the staged lane's part sessions.
UploadResult upload_blob_container(relay_client::RoundRelay& round, db::SyncDb& db,
                                   std::string_view vault_id, const db::VaultId& relay_vault,
                                   BlobKind kind, std::vector<BlobUpload> blobs);

// The encoded length of a container holding this blob's entry alone with an
// empty ciphertext, plus the ciphertext's length, plus 8.
std::uint64_t estimated_entry_size(const BlobUpload& blob, BlobKind kind);

// The same with the packing estimate supplied by the caller. The estimate
// only decides the packing; the encoded container is still held against
// the request cap, which is how a test reaches the over-run path.
using EstimateFn = std::function<std::uint64_t(const BlobUpload&, BlobKind)>;
UploadResult upload_blob_container(relay_client::RoundRelay& round, db::SyncDb& db,
                                   std::string_view vault_id, const db::VaultId& relay_vault,
                                   BlobKind kind, std::vector<BlobUpload> blobs,
                                   const EstimateFn& estimate);

}  // namespace nolvi::features::sync::drive::blobs

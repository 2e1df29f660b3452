#pragma once

// The history texts too large to travel inline: a pending record's text
// moved into a blob and uploaded (whole, or in parts whose session a later
// round resumes) before the record is sealed for the push, and the fetch of
// the texts peers' records owe, within the round's transfer budget:
//
//   TransferBudget budget{relay};                  // shared by upload and fetch
//   auto sealed = transfer::seal_for_publish(cx, pending, budget);
//   auto fetched = transfer::fetch_owed(cx, budget);

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/history_lane/context.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::history_lane {

namespace publish {
struct PendingRecord;
}  // namespace publish

namespace transfer {

inline constexpr std::size_t kLargestInlineRecord = 131'072;
inline constexpr std::size_t kLargestOneRequestBlob = 1'048'544;
inline constexpr std::size_t kPartSize = 1'032'192;

inline constexpr std::string_view kYieldedBetweenParts =
    "a history upload yielded to the round budget between parts; the session is durable and the "
    "next round resumes it";
inline constexpr std::string_view kTextRefused = "the relay refused a history version's text";

// A record ready for the push.
struct SealedRecord {
  std::vector<std::uint8_t> ciphertext;
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  sync_protocol::Nonce nonce{};
  std::optional<Id16> blob;
  // The blob was already uploaded in an earlier round; nothing was sent now.
  bool blob_was_complete = false;
};

namespace outcome {
struct Sealed {
  SealedRecord record;
};
// The record no longer qualifies after its text moved; a later round.
struct Skipped {};
// The record can never travel; it stays on this device.
struct RefusedForGood {};
// The round's transfer budget is spent; the next round.
struct Yielded {};
struct Held {
  HistoryHold hold = HistoryHold::Quota;
};
}  // namespace outcome
using HistoryUploadOutcome = std::variant<outcome::Sealed, outcome::Skipped,
                                          outcome::RefusedForGood, outcome::Yielded, outcome::Held>;

// A blob's upload session as stored; an empty token marks a completed
// upload.
struct PartSession {
  Id16 blob{};
  std::string token;
  std::uint64_t total_len = 0;
  sync_protocol::Digest sha256{};
  sync_protocol::Nonce nonce{};
  std::uint64_t sent_through = 0;
  friend bool operator==(const PartSession&, const PartSession&) = default;
};

// Prepares one pending record for the push: seals it, moving a text too
// large to travel inline into a blob and uploading that blob (whole or in
// parts) first.
Result<HistoryUploadOutcome> seal_for_publish(const HistoryLaneContext& cx,
                                              const publish::PendingRecord& record,
                                              TransferBudget& budget);
// Seals the record's wire form under the history key and its seal nonce.
SealedRecord seal_record(const HistoryLaneContext& cx, const publish::PendingRecord& record);
Result<std::optional<std::vector<std::uint8_t>>> content_text(history::db::HistoryDb& history,
                                                              std::string_view vault_id,
                                                              const sync_protocol::Digest& hash);
Result<std::optional<PartSession>> read_part_session(history::db::HistoryDb& history,
                                                     std::string_view vault_id, const Id16& plane,
                                                     const Id16& blob);
Result<void> write_part_session(history::db::HistoryDb& history, std::string_view vault_id,
                                const Id16& plane, const PartSession& row);
Result<void> advance_part_session(history::db::HistoryDb& history, std::string_view vault_id,
                                  const Id16& plane, const Id16& blob, std::uint64_t sent_through);
Result<void> mark_upload_complete(const HistoryLaneContext& cx, const Id16& blob,
                                  const sync_protocol::Nonce& nonce,
                                  const sync_protocol::Digest& sha256, std::uint64_t total_len);
// A new upload session for the ciphertext, stored; or what a refusal of it
// comes to.
Result<std::variant<PartSession, HistoryUploadOutcome>> open_part_session(
    const HistoryLaneContext& cx, const Id16& blob, const sync_protocol::Nonce& nonce,
    std::span<const std::uint8_t> ciphertext);
// The hold a refusal of a blob means, or none (logged) when the text can
// never travel.
std::optional<HistoryHold> refusal_verdict(const HistoryLaneContext& cx,
                                           const relay_client::HistoryBlobRefusal& refusal);

// ---- Fetching the texts peers' records owe ----

inline constexpr std::size_t kOwedBatch = 64;
inline constexpr std::uint64_t kLargestText = 4'194'304;
inline constexpr std::uint64_t kLargestCiphertext = 4'194'320;

inline constexpr std::string_view kFetchBudgetSpent =
    "the history fetch reached its round budget; the rest follows next round";
inline constexpr std::string_view kTextGone =
    "the relay no longer holds a history version's text; it is reported, not owed";
inline constexpr std::string_view kTextUnreadable = "a history version's text is unreadable";
inline constexpr std::string_view kNotSetAside = "could not set an unreadable history blob aside";
inline constexpr std::string_view kDidNotOpen =
    "its text did not open at the blob its record names";
inline constexpr std::string_view kHashDiffers =
    "its text does not match the hash its record names";

// One blob that owed records of the plane name.
struct OwedBlob {
  Id16 blob{};
  sync_protocol::Nonce blob_nonce{};
  std::uint64_t blob_len = 0;
  sync_protocol::Digest blob_sha{};
  friend bool operator==(const OwedBlob&, const OwedBlob&) = default;
};

// Up to 64 blobs the plane's owed records name, the one whose oldest record
// is oldest first; blobs already given up on are left out.
Result<std::vector<OwedBlob>> owed_blobs(history::db::HistoryDb& history, std::string_view vault_id,
                                         const Id16& plane);
// Fetches one batch of owed texts within the round's budget: each is read
// in parts (a part cut short by the deadline, a refusal or a relay error is
// parked in the sync state and resumed by a later round), opened, checked
// against the hash its records name, stored, and its records made present.
// A text that is gone or does not check out is set aside and not asked for
// again.
Result<void> fetch_owed(const HistoryLaneContext& cx, TransferBudget& budget);
// Logs and counts an unreadable text and marks its blob missing; a failure
// to mark is only logged.
void set_aside_unreadable(const HistoryLaneContext& cx, const OwedBlob& owed, std::string_view why);
// The plane's owed records of the blob are no longer asked for.
Result<void> mark_blob_missing(history::db::HistoryDb& history, std::string_view vault_id,
                               const Id16& plane, const Id16& blob);

}  // namespace transfer

}  // namespace nolvi::features::sync::drive::history_lane

/*
 * Passes each history call of one round straight on to a single inner relay and hands the answer
 * back as it came, so refusals and errors are judged by the callers. The inner relay is set up
 * once, at construction, with the round's client, its budget and a write capability derived from
 * the generation key. The lane's clock sits beside it and takes its time from history capture.
 */
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "sync-protocol/derive.hpp"

// The lane's relay and clock for one round.
namespace nolvi::features::sync::drive::history_lane {

// The inner relay is given only the capability derived from the generation key, not the key. The
// plane goes to both members from the parameter, so neither initializer relies on the other.
RoundHistoryRelay::RoundHistoryRelay(relay_client::RelayClient& client,
                                     relay_client::RoundBudget& budget,
                                     const sync_protocol::Key& generation_key,
                                     std::optional<Id16> plane)
    : plane_(plane),
      relay_(client, budget, sync_protocol::derive::write_capability(generation_key), plane) {}

Result<relay_client::BatchResponse> RoundHistoryRelay::exchange_batch(
    const relay_client::BatchRequest& request) {
  return relay_.exchange_batch(request);
}

// The lane's download loop asks this between the parts of a blob and parks what it holds once the
// answer is true.
bool RoundHistoryRelay::budget_spent() const { return relay_.budget_spent(); }

Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>>
RoundHistoryRelay::put_history_blob(const Id16& vault, const Id16& blob,
                                    std::span<const std::uint8_t> bytes) {
  return relay_.put_history_blob(vault, blob, bytes);
}

Result<relay_client::HistoryBlobAnswer<std::string>> RoundHistoryRelay::open_history_session(
    const Id16& vault, const Id16& blob, const relay_client::HistorySessionOpen& open) {
  return relay_.open_history_session(vault, blob, open);
}

// `token` is the string a successful open_history_session answered with, and `offset` is where
// `bytes` starts in the whole ciphertext.
Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>>
RoundHistoryRelay::put_history_part(const Id16& vault, const Id16& blob, std::string_view token,
                                    std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return relay_.put_history_part(vault, blob, token, offset, bytes);
}

Result<relay_client::HistoryBlobAnswer<relay_client::HistoryCommitOutcome>>
RoundHistoryRelay::commit_history_blob(const Id16& vault, const Id16& blob,
                                       std::string_view token) {
  return relay_.commit_history_blob(vault, blob, token);
}

Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobFrame>>
RoundHistoryRelay::get_history_frame(const Id16& vault, const Id16& blob, std::uint64_t offset) {
  return relay_.get_history_frame(vault, blob, offset);
}

Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>>
RoundHistoryRelay::delete_history_blob(const Id16& vault, const Id16& blob) {
  return relay_.delete_history_blob(vault, blob);
}

std::int64_t SystemLaneClock::now_ms() const { return history::capture::now_ms(); }

}  // namespace nolvi::features::sync::drive::history_lane

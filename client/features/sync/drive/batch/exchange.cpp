// The targeted exchange of any number of pages, the confirmation of a
// page's own frames from what the relay holds, and the two refusal
// classifiers the round's callers branch on.

#include <algorithm>

#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"

namespace nolvi::features::sync::drive::batch {

Result<ExchangeResult> exchange_batch(relay_client::RoundRelay& round, db::SyncDb& db,
                                      std::string_view vault_id, const relay_client::Id16& vault,
                                      std::vector<relay_client::PageRequest> requests) {
  ExchangeResult out;
  out.results.reserve(requests.size());
  auto slices = exchange::chunking::split_into_slices(db, vault_id, std::move(requests));
  if (!slices) return std::unexpected(std::move(slices.error()));
  // Slices go out strictly in turn, so a failure leaves the later ones unsent; pages the relay
  // already took from earlier slices are not rolled back here.
  while (auto slice = slices->next()) {
    const relay_client::BatchRequest request{vault, relay_client::batch_mode::Targeted{},
                                             std::move(*slice), std::nullopt, std::nullopt};
    auto answer = relay_client::post_sync_batch(round.scope(), request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto ok = relay_client::check_batch_answer(*answer); !ok)
      return std::unexpected(std::move(ok.error()));
    for (auto& result : answer->pages) out.results.push_back(std::move(result));
    // The set collapses a page that several slices report as truncated into one entry.
    out.truncated.insert(answer->truncated.begin(), answer->truncated.end());
  }
  return out;
}

Result<std::vector<relay_client::PageResult>> exchange_batch_results(
    relay_client::RoundRelay& round, db::SyncDb& db, std::string_view vault_id,
    const relay_client::Id16& vault, std::vector<relay_client::PageRequest> requests) {
  auto exchanged = exchange_batch(round, db, vault_id, vault, std::move(requests));
  if (!exchanged) return std::unexpected(std::move(exchanged.error()));
  return std::move(exchanged->results);
}

Result<void> confirm_relay_holdings(replica::PageReplica& replica, db::SyncDb& db,
                                    std::string_view vault_id,
                                    const relay_client::VersionVector& served) {
  // `next_seq` is one past the last written frame. The zero guard matters because the subtraction
  // is unsigned: it would wrap to the largest value and let any served counter through.
  const std::uint64_t written = replica.next_seq == 0 ? 0 : replica.next_seq - 1;
  // With `next_seq` 6 and a served counter of 9, `written` is 5 and `held` is 5; with a served
  // counter of 3, `held` is 3.
  const std::uint64_t held = std::min(served.counter(replica.actor), written);
  // The point only rises: a relay that reports less than an earlier answer did leaves it where it
  // was.
  if (held > replica.through) {
    replica.through = held;
    replica.through_unsaved = true;
  }
  const std::uint64_t point = replica.through;
  // Runs even when the point did not move, and before the store write, so a failed write does not
  // bring the dropped frames back.
  std::erase_if(replica.outbound,
                [point](const sync_protocol::Envelope& frame) { return frame.seq <= point; });
  // The flag can still be set from an earlier call whose write failed, so that write is retried
  // here even if this answer raised nothing.
  if (replica.through_unsaved) {
    if (auto stored = db.confirm_through(vault_id, replica.page, replica.actor, replica.through,
                                         replica.advisory);
        !stored) {
      return stored;
    }
    replica.through_unsaved = false;
  }
  // A page with nothing written also passes, since 0 >= 0.
  if (point >= written && replica.reship_from) {
    // Cleared in memory first: the relay holds everything, so a failed
    // write only leaves a stale floor in the store for a later restore.
    replica.reship_from.reset();
    return db.set_reship_from(vault_id, replica.page, replica.actor, std::nullopt);
  }
  return {};
}

namespace {

bool innermost_sync_starts_with(const CommandError& error, std::string_view prefix) {
  // Callers may have wrapped the relay's error in others, so the chain is followed to its end and
  // only the last link is judged.
  const CommandError* at = &error;
  while (const CommandError* inner = at->source()) at = inner;
  if (at->kind() != CommandError::Kind::Sync) return false;
  const std::string* text = at->text();
  // A prefix match lets the message carry further detail after the fixed words.
  return text != nullptr && text->starts_with(prefix);
}

}  // namespace

bool is_vault_replaced(const CommandError& error) {
  return innermost_sync_starts_with(error, relay_client::kVaultReplaced);
}

bool is_upload_expired(const CommandError& error) {
  return innermost_sync_starts_with(error, relay_client::kUploadExpired);
}

}  // namespace nolvi::features::sync::drive::batch

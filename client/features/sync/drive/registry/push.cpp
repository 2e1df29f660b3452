// This device's registry frames up to the relay: the probe of what the
// relay holds, the runs of own frames it lacks, and the verdict on each
// registry upload.

#include <fmt/format.h>

#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/registry/registry.hpp"

namespace nolvi::features::sync::drive::registry {

namespace {

// One request shape, a single entry for the registry page, serves both the probe (nothing to
// upload) and a push (a run of own frames). The counter a probe returns for an actor is where
// push_registry_frames starts reading stored frames; it hands each run to push_registry_request,
// which slices it, sends the slices in turn and turns a bad verdict into an error. The pushes
// share the lane's armed number, filled before the first send and replaced after each one.
// Registry news met on the way goes through the intake into the caller's replica and report.
relay_client::PageRequest registry_request(std::vector<sync_protocol::Envelope> upload) {
  relay_client::PageRequest request;
  request.page = db::kRegistryPage;
  request.upload = std::move(upload);
  return request;
}

}  // namespace

Result<relay_client::VersionVector> probe_served_vv(relay_client::RoundRelay& round,
                                                    const db::VaultId& vault) {
  const relay_client::BatchRequest request{vault,
                                           relay_client::batch_mode::Targeted{},
                                           {registry_request({})},
                                           std::nullopt,
                                           std::nullopt};
  auto answer = relay_client::post_sync_batch(round.scope(), request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // An answer that arrived can still fail as a batch, so this is settled before any page result is
  // read from it.
  if (auto ok = relay_client::check_batch_answer(*answer); !ok)
    return std::unexpected(std::move(ok.error()));
  auto result = relay_client::find_page_result(answer->pages, db::kRegistryPage);
  if (!result) return std::unexpected(std::move(result.error()));
  return (*result)->server_vv;
}

Result<std::vector<sync_protocol::Envelope>> load_own_registry_frames(db::SyncDb& db,
                                                                      std::string_view vault_id,
                                                                      db::ActorId actor,
                                                                      std::uint64_t after,
                                                                      std::size_t limit) {
  auto rows =
      db.frames_after(vault_id, db::kRegistryPage, actor, after, static_cast<std::int64_t>(limit));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<sync_protocol::Envelope> out;
  out.reserve(rows->size());
  for (const db::Bytes& row : *rows) {
    auto envelope = sync_protocol::decode_envelope(row);
    // No partial run is returned: push_registry_frames moves on to the last seq it was given, so a
    // row skipped here would be passed over without having been sent.
    if (!envelope) {
      return std::unexpected(
          CommandError::sync("corrupt stored registry frame: " + envelope.error().text()));
    }
    out.push_back(std::move(*envelope));
  }
  return out;
}

Result<bool> has_unacknowledged_frames(db::SyncDb& db, std::string_view vault_id, db::ActorId actor,
                                       const relay_client::VersionVector& served) {
  // One row settles the question, hence the limit of 1. With the relay at 7 and own frames stored
  // up to 9, the read gives frame 8 and the answer is true; with 7 the last one stored, it gives
  // none.
  auto frames = load_own_registry_frames(db, vault_id, actor, served.counter(actor), 1);
  if (!frames) return std::unexpected(std::move(frames.error()));
  return !frames->empty();
}

Result<void> push_registry_frames(RegistryLane& lane, db::ActorId actor,
                                  const relay_client::VersionVector& served,
                                  db::RegistryReplica& replica, IntakeReport& report) {
  // The relay's counter is read once and the point then advances locally. With the counter at 100
  // and frames 101 to 5000 stored, the runs are 101 to 2148, 2149 to 4196 and 4197 to 5000, and a
  // fourth, empty read ends the loop.
  std::uint64_t point = served.counter(actor);
  for (;;) {
    auto frames = load_own_registry_frames(lane.db, lane.vault_id, actor, point, kRegistryPushRun);
    if (!frames) return std::unexpected(std::move(frames.error()));
    if (frames->empty()) return {};
    // Taken before the frames are moved into the request below, which leaves nothing to read the
    // last seq from.
    point = frames->back().seq;
    if (auto sent =
            push_registry_request(lane, registry_request(std::move(*frames)), replica, report);
        !sent) {
      return sent;
    }
  }
}

Result<void> push_registry_request(RegistryLane& lane, relay_client::PageRequest request,
                                   db::RegistryReplica& replica, IntakeReport& report) {
  // The stored cursor is read only while the lane has no number yet; reading it on every call
  // would discard the one an earlier push left.
  if (!lane.armed) {
    auto cursor = lane.db.cursor(lane.vault_id);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    lane.armed = *cursor;
  }
  std::vector<relay_client::PageRequest> requests;
  requests.push_back(std::move(request));
  auto slices = exchange::chunking::split_into_slices(lane.db, lane.vault_id, std::move(requests));
  if (!slices) return std::unexpected(std::move(slices.error()));
  // Both callbacks borrow the lane, replica and report by reference, so the intake must not be
  // kept beyond this call. The first changes the replica and returns a report of its own; the
  // second appends such a report to the caller's.
  const exchange::push::RegistryIntake intake{
      [&](std::span<const sync_protocol::Envelope> frames) {
        return accept_served_registry_frames(replica, lane.db, lane.vault_id, lane.key, frames);
      },
      [&](IntakeReport news) { report.absorb(std::move(news)); }};
  while (auto slice = slices->next()) {
    auto sent = exchange::push::send_push(lane.round, lane.vault, lane.vault_id, std::move(*slice),
                                          *lane.armed, intake);
    if (!sent) return std::unexpected(std::move(sent.error()));
    // Stored before the verdict is looked at, so even a refused slice leaves the lane at the
    // number its send reached.
    lane.armed = sent->armed;
    auto result = relay_client::find_page_result(sent->answer.pages, db::kRegistryPage);
    if (!result || !(*result)->upload) continue;
    const relay_client::UploadOutcome& outcome = *(*result)->upload;
    // A refusal returns at once: later slices stay unsent, while those sent before it are not
    // taken back.
    if (const auto* refused = std::get_if<relay_client::upload_outcome::Refused>(&outcome)) {
      return std::unexpected(CommandError::sync(
          fmt::format("relay refused this device's registry frames ({}); the register push did "
                      "not land and is re-shipped by the registry lane's backstop",
                      relay_client::refusal_debug_name(refused->reason))));
    }
    if (std::holds_alternative<relay_client::upload_outcome::Straggler>(outcome)) {
      return std::unexpected(
          CommandError::sync("relay answered a registry push with a straggler verdict; the "
                             "registry stream carries no compaction floor"));
    }
  }
  return {};
}

db::RegistryPush registry_push(RegistryLane& lane, IntakeReport& report) {
  // The replica comes in with each call instead of being captured, so news met during the push
  // lands in the one the caller is working on.
  return [&lane, &report](std::vector<sync_protocol::Envelope> batch,
                          db::RegistryReplica& replica) -> Result<void> {
    return push_registry_request(lane, registry_request(std::move(batch)), replica, report);
  };
}

}  // namespace nolvi::features::sync::drive::registry

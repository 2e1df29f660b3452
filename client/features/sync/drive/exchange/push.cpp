// One push exchange: a slice sent armed at the registry sequence the device
// has seen, sent again each time the relay withholds it for newer news.

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"

namespace nolvi::features::sync::drive::exchange::push {

// Posts one slice and loops for as long as the relay answers PushWithheld. On each such answer the
// registry page's frames go through intake.accept, the report goes to intake.absorb, and the slice
// is posted again at the sequence the relay named. The loop ends with the relay's Ok answer,
// paired with the sequence it was accepted at, or with an error. A retry needs a strictly higher
// sequence than the last attempt, so repeated refusals at one sequence can't keep it running.
Result<PushAnswer> send_push(relay_client::RoundRelay& round, const db::VaultId& relay_vault,
                             std::string_view vault_id,
                             std::vector<relay_client::PageRequest> slice, std::uint64_t armed,
                             const RegistryIntake& intake) {
  // The slice is moved in once and this request is reused for each attempt; only its mode changes
  // between them.
  relay_client::BatchRequest request{
      relay_vault, relay_client::batch_mode::Push{armed}, std::move(slice), {}, {}};
  for (;;) {
    request.mode = relay_client::batch_mode::Push{armed};
    auto sent = relay_client::post_sync_batch(round.scope(), request);
    if (!sent) return std::unexpected(sent.error());
    using V = relay_client::BatchVerdict;
    switch (sent->verdict) {
      // The returned sequence can be higher than the one passed in: armed at 5, withheld at 8,
      // accepted at 8 returns 8. push_staged_commits arms its next slice with it.
      case V::Ok: return PushAnswer{std::move(*sent), armed};
      case V::CursorOverAdvanced:
        return std::unexpected(CommandError::sync(
            "the relay gave an answer that doesn't fit the request (cursor_over_advanced on a "
            "push)"));
      case V::ForeignVault:
        return std::unexpected(
            CommandError::sync("relay reports this vault is owned by another account"));
      case V::Refused:
        return std::unexpected(relay_client::fault::unrecognised_refusal(sent->sentence));
      case V::WriteRefused: return std::unexpected(CommandError::write_refused());
      // Leaves the switch, not the loop: this is the one verdict that reaches the intake below.
      case V::PushWithheld: break;
    }
    // Stays empty when the answer carries no registry page, and the intake still runs. It views
    // memory owned by sent.
    std::span<const sync_protocol::Envelope> frames;
    for (const auto& result : sent->pages) {
      if (result.page == db::kRegistryPage) {
        frames = result.download;
        break;
      }
    }
    auto report = intake.accept(frames);
    if (!report) return std::unexpected(report.error());
    log::info(kLogTarget, "push withheld: registry news classified mid-push",
              {{"local_id", vault_id},
               {"registry_seq",
                sent->registry_seq ? fmt::format("{}", *sent->registry_seq) : std::string("none")},
               {"moves", report->moves.size()},
               {"displacements", report->displacements.size()},
               {"refused_frames", report->refusals.size()},
               {"resurrections", report->superseded_deletes.size()},
               {"refused", report->refused.size()},
               {"journaled", report->journaled.size()}});
    // Read before the report is moved away. The report is absorbed even when the push then stops
    // as unreadable.
    const bool unreadable = report->unreadable;
    intake.absorb(std::move(*report));
    if (unreadable) {
      return std::unexpected(CommandError::sync(
          "the relay's list of notes can't be read with the current key, so the upload stopped. "
          "The next sync will show what to do"));
    }
    if (!sent->registry_seq) {
      return std::unexpected(CommandError::sync("relay withheld a push without a registry_seq"));
    }
    // Armed at 7, an answer of 7 or less is an error, while 9 leads to another attempt at 9.
    if (*sent->registry_seq <= armed) {
      return std::unexpected(CommandError::sync(
          fmt::format("relay withheld a push at registry seq {} after arming at {}: the registry "
                      "it refuses against is not advancing",
                      *sent->registry_seq, armed)));
    }
    armed = *sent->registry_seq;
  }
}

}  // namespace nolvi::features::sync::drive::exchange::push

// The asset leg: the asset registers the poll brought back applied to the
// vault's files, their notices raised, then the vault's asset lane run
// with the round's relay client.

#include <string>
#include <utility>
#include <vector>

#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/apply.hpp"
#include "client/features/sync/drive/assets/lane.hpp"
#include "client/features/sync/drive/run/legs_out/legs_out.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::drive::run::legs_out {
namespace {

using leg::RoundContext;
using leg::RoundState;

void record_failure(RoundState& st, std::string_view message, const RoundContext& ctx,
                    const CommandError& error) {
  log::warn(kTarget, message, {{"local_id", ctx.inputs.local_id}, {"error", error.message()}});
  st.page_failures.push_back(
      state::PageFailure::from_message(std::string(kAssetsPath), error.message(), error));
}

// Applies the poll's asset answer and raises its notices; whether the
// lane may take the register as read to its end. A failed apply costs the
// "assets" failure and a lane without that trust; only a notice that
// cannot be recorded ends the leg.
Result<bool> apply_answer(RoundContext& ctx, RoundState& st,
                          const relay_client::AssetResponse& answer,
                          const assets::apply::AssetProgressSink& progress) {
  leg::RoundInputs& in = ctx.inputs;
  std::vector<std::string> kept;
  std::vector<std::string> restored;
  const assets::apply::RegisterPage page{answer.records, answer.through};
  auto applied = assets::apply::apply_asset_registers(
      in.sync_db, in.write_lock, in.exhaustion, in.local_id, ctx.vault, ctx.generation_key,
      ctx.device_actor, in.folder, page, kept, restored, progress);
  // What the apply did to the files stands whatever its result.
  if (auto r = assets::apply::raise_notices(in.state, in.local_id, kept, restored); !r)
    return std::unexpected(std::move(r.error()));
  if (!applied) {
    record_failure(st, kAssetApplyFailed, ctx, applied.error());
    return false;
  }
  // The relay ends a page at its record count or its byte budget, and says
  // the register is read to its end only by serving nothing more; a record
  // that did not open is served again. Until then the lane must not
  // withdraw entries on what it has not seen.
  return !applied->cursor_held && answer.records.empty();
}

}  // namespace

Result<void> run_asset_leg(RoundContext& ctx, RoundState& st) {
  leg::RoundInputs& in = ctx.inputs;
  auto guard = session::lock_relay_client(in.relay);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The relay handle holds the write capability and wipes it when it goes,
  // on every return below.
  relay_client::RoundRelay relay(**guard, ctx.budget,
                                 sync_protocol::derive::write_capability(ctx.generation_key),
                                 ctx.root_id);

  auto cursor = in.sync_db.cursor(in.local_id);
  if (!cursor) return std::unexpected(std::move(cursor.error()));

  const leg::RoundCallbacks& calls = in.callbacks;
  const assets::apply::AssetProgressSink apply_progress =
      [&calls](const assets::apply::AssetProgress& p) {
        calls.report_asset(p.path, p.transferred, p.total, p.done, 0);
      };
  bool complete = false;
  if (std::optional<relay_client::AssetResponse> answer =
          std::exchange(st.asset_answer, std::nullopt)) {
    auto trusted = apply_answer(ctx, st, *answer, apply_progress);
    if (!trusted) return std::unexpected(std::move(trusted.error()));
    complete = *trusted;
  }

  const assets::lane::LaneInputs lane_in{
      .vault_id = in.local_id,
      .vault = ctx.vault,
      .key = ctx.generation_key,
      .actor = ctx.device_actor,
      .root = in.folder,
      .registry_at = *cursor,
      .register_complete = complete,
      .progress =
          [&calls](const assets::lane::TransferProgress& p) {
            calls.report_asset(p.path, p.transferred, p.total, p.done, p.planned);
          },
      .discharge = {},
      .project = {},
  };
  auto ran = assets::lane::run_asset_lane(relay, in.sync_db, in.account, in.state, in.write_lock,
                                          in.exhaustion, lane_in);
  if (ran) return {};
  CommandError error = std::move(ran.error());
  if (leg::is_round_scoped(error)) {
    log::warn(kTarget, kAssetRoundScoped, {{"local_id", in.local_id}, {"error", error.message()}});
    return std::unexpected(std::move(error));
  }
  record_failure(st, kAssetLaneFailed, ctx, error);
  return {};
}

Result<leg::LegEnd> asset_leg(RoundContext& ctx, RoundState& st) {
  if (auto r = run_asset_leg(ctx, st); !r) return std::unexpected(std::move(r.error()));
  return leg::LegEnd::Continue;
}

}  // namespace nolvi::features::sync::drive::run::legs_out

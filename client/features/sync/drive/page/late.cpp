// The late-effects pass: what the register intake left in its report,
// worked off until the report is empty or the round's time is up.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/drive/page/page.hpp"

namespace nolvi::features::sync::drive::page {

namespace {

// Works off an intake report in turns. Each turn empties the report, retries the refused
// registers, passes the displacements to the page effects and ships the journaled registry frames.
// The effects and the final push can bring in more registry news, which lands in the same report
// and leads to another turn. The pass ends when a turn leaves the report empty, or after the turn
// that began with the relay budget spent.
void add_registry_record(std::vector<state::PageFailure>& failures, std::string text) {
  failures.push_back(
      state::PageFailure{std::string(kRegistryNoticePath), std::move(text), std::nullopt, false});
}

}  // namespace

Result<void> run_late_effects(relay_client::RoundRelay& relay, db::SyncDb& db,
                              std::string_view vault_id, const sync_protocol::Key& generation_key,
                              db::RegistryReplica& replica, EffectsContext& fx,
                              registry::IntakeReport& report,
                              std::vector<state::PageFailure>& failures, bool note_superseded) {
  while (!report.is_empty()) {
    // Sampled before the work, so a turn that begins with the budget spent is still carried out in
    // full and is then the last one.
    const bool spent = relay.budget_spent();
    registry::IntakeReport taken = std::move(report);
    // The report is reset before any work, because this turn's effects and push add to it, and
    // what they add must be left for the next turn.
    report = registry::IntakeReport{};

    std::vector<db::PageRegister> refused = std::move(taken.refused);
    // Refused registers are kept out of the taken report here and after each retry, so absorbing a
    // retry's news does not mix them back in.
    taken.refused.clear();
    // Accepting one register can make another acceptable, so the list is retried while it shrinks.
    // Starting from 5 refused, a retry that leaves 3 leads to another; if that leaves 3 again, the
    // loop stops after two calls. News from the last retry is absorbed even then.
    while (!refused.empty()) {
      auto again = registry::reapply_refused(replica, db, vault_id, generation_key, refused);
      if (!again) return std::unexpected(std::move(again.error()));
      std::vector<db::PageRegister> still = std::move(again->refused);
      again->refused.clear();
      taken.absorb(std::move(*again));
      // No progress: what is still refused now is dropped.
      if (still.size() >= refused.size()) break;
      refused = std::move(still);
    }

    if (note_superseded) {
      for (const std::string& path : taken.superseded_deletes) {
        if (auto noted = state::note_revived_page(fx.round.inputs.state, vault_id, path, 1);
            !noted) {
          return noted;
        }
        log::info(kLogTarget, kLocalDeleteSuperseded,
                  {{"local_id", std::string(vault_id)}, {"path", path}});
      }
    }
    for (std::string& text : taken.refusals) add_registry_record(failures, std::move(text));

    auto cursor = db.cursor(vault_id);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    // The pending moves the intake stored in sync.db are what the page
    // effects drain; the report's own list of them is not needed.
    EffectsContext turn{fx.round,
                        relay,
                        replica,
                        failures,
                        taken.journaled,
                        report,
                        std::move(taken.displacements),
                        fx.dissolved,
                        fx.rename,
                        fx.after_source_read,
                        fx.pages,
                        fx.pair,
                        fx.after_publication};
    if (auto applied = apply_page_effects(turn); !applied) return applied;

    if (!taken.journaled.empty()) {
      // The cursor is read again here because the page effects may have pushed and taken in frames
      // since the turn began.
      auto armed = db.cursor(vault_id);
      if (!armed) return std::unexpected(std::move(armed.error()));
      registry::RegistryLane lane{relay, db, vault_id, fx.round.vault, generation_key, *armed};
      if (auto shipped = db.collect_registry_frames(registry::registry_push(lane, report),
                                                    fx.round.device_actor, generation_key, vault_id,
                                                    std::move(taken.journaled), replica);
          !shipped) {
        return shipped;
      }
    }

    // Leaves the loop even when news is still waiting. What remains is counted in the log and
    // added as a registry failure record, so the early end does not pass silently; with an empty
    // report the return is quiet.
    if (spent) {
      if (!report.is_empty()) {
        const std::string text = fmt::format(
            "the late-effects pass ended on the round's elapsed budget with {} moves, {} "
            "displacements, {} refused frames and {} journaled frames still to apply",
            report.moves.size(), report.displacements.size(), report.refused.size(),
            report.journaled.size());
        log::error(kLogTarget, text, {{"local_id", std::string(vault_id)}});
        add_registry_record(failures, text);
      }
      return {};
    }
  }
  return {};
}

}  // namespace nolvi::features::sync::drive::page

/*
 * Decides what happens to a note's recovery slot once history has answered for a rename. Both
 * follow_rename overloads ask history first and pass each outcome to follow_slot, which either
 * leaves the slot alone or asks the recovery store to move it. When unsaved edits stay at the old
 * path, an activity message tells the user.
 */
#include "client/features/slots/slots.hpp"

#include <string>
#include <vector>

#include "client/base/log.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/history/capture/capture.hpp"
#include "text/text.hpp"

namespace nolvi::features::slots {
namespace {

using history::capture::RenameOutcome;
using kernel::recovery::SlotFollow;

constexpr std::string_view kLifecycleTarget = "nolvi_client_lib::features::sync::lifecycle";

// "a/Plan.md" -> "Plan"; a name of exactly ".md" stays whole.
std::string note_name(std::string_view path) {
  const auto cut = path.rfind('/');
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // The ending is matched by exact case, so "Plan.MD" keeps it.
  if (name.size() > 3 && name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

// Tells the front end that unsaved edits of the note once at `path` wait
// in their slot.
void announce_left_behind(platform::shell::App& app, std::string_view path) {
  activity::begin(activity::ActivitySource::Recovery,
                  activity::label::UnsavedChangesFound{text::ellipsize_middle(note_name(path))},
                  activity::notifier(app));
}

}  // namespace

void follow_slot(platform::shell::App& app, kernel::recovery::RecoveryStore* recovery,
                 std::string_view vault_id, std::string_view from, std::string_view to,
                 RenameOutcome history_said) {
  if (history_said == RenameOutcome::DestinationOccupied) {
    log::debug(kLifecycleTarget, kStaysAtSource,
               {{"local_id", vault_id}, {"from", from}, {"to", to}});
    // This branch returns before the recovery store is asked to move anything. The slot test keeps
    // a rename without unsaved edits from raising a message.
    if (recovery != nullptr && recovery->has_slot(vault_id, from)) {
      announce_left_behind(app, from);
    }
    return;
  }
  if (recovery == nullptr) return;
  // LeftBehind is the one result that needs a message; after the others this function has nothing
  // more to do.
  if (recovery->follow_rename(vault_id, from, to) == SlotFollow::LeftBehind) {
    announce_left_behind(app, from);
  }
}

void follow_rename(platform::shell::App& app, history::db::HistoryDb* history,
                   kernel::recovery::RecoveryStore* recovery, std::string_view vault_id,
                   std::string_view from, std::string_view to) {
  // Without a history store the outcome is NoSource, which doesn't block the slot, so it still
  // follows the rename.
  const RenameOutcome outcome = history != nullptr
                                    ? history::capture::follow_rename(*history, vault_id, from, to)
                                    : RenameOutcome::NoSource;
  follow_slot(app, recovery, vault_id, from, to, outcome);
}

void follow_rename(platform::shell::App& app, history::db::HistoryDb* history,
                   kernel::recovery::RecoveryStore* recovery, std::string_view vault_id,
                   std::span<const history::capture::RenamedPath> renames) {
  // Prefilled so that each rename has an outcome even without history. The loop pairs renames[i]
  // with outcomes[i], so follow_renames has to answer in the same order and number.
  std::vector<RenameOutcome> outcomes(renames.size(), RenameOutcome::NoSource);
  if (history != nullptr) outcomes = history::capture::follow_renames(*history, vault_id, renames);
  for (std::size_t i = 0; i < renames.size(); ++i) {
    follow_slot(app, recovery, vault_id, renames[i].first, renames[i].second, outcomes[i]);
  }
}

}  // namespace nolvi::features::slots

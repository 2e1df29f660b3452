// The program's own moves, renames and deletes as sync learns of them: the
// transition a file operation opens before it touches the disk, the
// intents it states and withdraws, the register it moves afterwards, and
// the identity questions a delete retires.

#include <algorithm>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/sync/drive/state/faults.hpp"
#include "client/features/sync/lifecycle/lifecycle.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/sync/seat/seat.hpp"

namespace nolvi::features::sync::lifecycle {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::lifecycle";

using features::lifecycle::PriorIntents;
using features::lifecycle::TransitionEntry;

// The presence of `dest` alone picks the kind: an entry for a.md with dest b.md becomes a move,
// the same entry without a dest a deletion. `entry_of` goes the other way, so a prior intent can
// be handed to the caller and later turned back into a store intent.
db::TransitionIntent intent_of(const TransitionEntry& entry) {
  return entry.dest ? db::TransitionIntent::move(entry.path, *entry.dest)
                    : db::TransitionIntent::deletion(entry.path);
}

TransitionEntry entry_of(const db::TransitionIntent& intent) {
  return TransitionEntry{intent.path, intent.dest};
}

bool names(const std::vector<std::string>& paths, std::string_view path) {
  return std::ranges::find(paths, path) != paths.end();
}

}  // namespace

CommandError refusal_for_unreadable_store(const CommandError& error) {
  // The classification is asked before the store-fault test, so an error that fits both is
  // reported as incompatible, not as corrupt. Unreadable is what remains when neither matches.
  const CommandError::Kind verdict = seat::classify_presence(error).kind();
  if (verdict == CommandError::Kind::SyncDataNewerBuild ||
      verdict == CommandError::Kind::SyncDataDivergent) {
    return CommandError::move_sync_data_incompatible();
  }
  if (drive::state::is_store_fault(error)) return CommandError::move_sync_data_corrupt();
  return CommandError::move_sync_data_unreadable();
}

Result<OpenedTransition> record_in_app_transition(platform::shell::App& app,
                                                  std::string_view vault_id,
                                                  const std::filesystem::path& root) {
  auto sync_db = app.states().try_get<db::SyncDb>();
  if (!sync_db) return Skip{};
  auto identity = sync_db->open_vault_store(vault_id);
  // Two layers are tested apart: a store that fails to open refuses the file operation, while one
  // that opens without an identity (the inner value is empty) only skips the sync work.
  if (!identity) {
    log::warn(kTarget, kUnreadableStore,
              {{"vault_id", std::string(vault_id)}, {"error", identity.error().message()}});
    return std::unexpected(refusal_for_unreadable_store(identity.error()));
  }
  if (!*identity) return Skip{};

  LifecycleContext context;
  context.app = &app;
  // The context takes over this reference to the store, so the local `sync_db` must not be used
  // below this line.
  context.sync_db = std::move(sync_db);
  context.vault_id = std::string(vault_id);
  context.root = root;
  // Without an actor id the operation goes on; only its register writes,
  // which need the id as their stamp, are left out.
  if (auto account = app.states().try_get<kernel::account::AccountStore>()) {
    if (auto actor = account->device_actor_id()) {
      context.actor_present = true;
      context.actor = *actor;
    }
  }
  // Without a managed sync state or a known phase, `vault_state` keeps its default of 0.
  if (auto state = app.states().try_get<drive::state::SyncState>()) {
    if (auto phase = state->phase(vault_id))
      context.vault_state = static_cast<std::uint8_t>(*phase);
  }
  return context;
}

void retire_identity_question(const LifecycleContext& context, std::string_view path) {
  auto retired = context.sync_db->delete_pending_identity(context.vault_id, path);
  if (!retired) {
    log::warn(
        kTarget, kRetireFailed,
        {{"path", base::redacted_path(std::string(path))}, {"error", retired.error().message()}});
  }
}

// States the intents in the store and returns what stood there before, in the form
// `withdraw_intents` needs to undo them. Several folds in one transition add up in `folded_`.
Result<PriorIntents> InAppTransition::fold_intents(std::span<const TransitionEntry> entries) {
  std::vector<db::TransitionIntent> intents;
  intents.reserve(entries.size());
  for (const TransitionEntry& entry : entries) intents.push_back(intent_of(entry));
  auto folded = context_.sync_db->fold_transition_intents(context_.vault_id, intents);
  if (!folded) return std::unexpected(std::move(folded.error()));
  // Set only once the store has accepted the fold; after a failure the flag and `folded_` are as
  // they were, so a withdrawal can't claim intents that were not written.
  context_.intents_folded = true;
  folded_.insert(folded_.end(), intents.begin(), intents.end());
  PriorIntents prior;
  for (const db::PriorIntent& p : folded->priors) {
    prior.paths.push_back(p.path);
    // Each prior adds its path, but only one that had an intent adds to `stored`. If a.md had a
    // deletion pending and b.md nothing, `paths` holds both and `stored` only a.md.
    if (p.prior) prior.stored.push_back(entry_of(*p.prior));
  }
  return prior;
}

// Rebuilds, for the paths in `prior` alone, the record a fold produces: the intents written and
// what each path held before.
void InAppTransition::withdraw_intents(const PriorIntents& prior) {
  db::FoldedIntents folded;
  // Only what this transition wrote for those paths goes; the rest of its
  // folds stand.
  std::erase_if(folded_, [&](const db::TransitionIntent& intent) {
    // The test also collects: an intent must be copied before true is returned, since that erases
    // it from `folded_`. With a, b and c folded and b in `prior.paths`, b moves to
    // `folded.intents` and a and c stay.
    if (!names(prior.paths, intent.path)) return false;
    folded.intents.push_back(intent);
    return true;
  });
  for (const std::string& path : prior.paths) {
    db::PriorIntent p{path, std::nullopt};
    // A path not found in `stored` had no intent before the fold, and goes to the store with an
    // empty prior.
    auto stored = std::ranges::find(prior.stored, path, &TransitionEntry::path);
    if (stored != prior.stored.end()) p.prior = intent_of(*stored);
    folded.priors.push_back(std::move(p));
  }
  context_.sync_db->withdraw_transition_intents(context_.vault_id, std::move(folded));
}

void InAppTransition::retire_identity_question(std::string_view path) {
  // The qualifier is needed: inside the class the bare name finds this member and hides the free
  // function of the same name.
  lifecycle::retire_identity_question(context_, path);
}

Result<bool> InAppTransition::update_register_for_moves(std::span<const TransitionEntry> changes) {
  // Tested before the loop, so without an actor id even an empty list of changes comes back as an
  // error.
  if (!context_.actor_present) {
    return std::unexpected(
        CommandError::sync("this device's actor id could not be read; no register was written"));
  }
  bool changed = false;
  for (const TransitionEntry& change : changes) {
    auto step = change.dest
                    ? record_registry_change(*context_.sync_db, context_.vault_id, context_.actor,
                                             change.path, *change.dest, clock_())
                    : registered_entry(*context_.sync_db, context_.vault_id, context_.actor,
                                       change.path, clock_());
    if (!step) return std::unexpected(std::move(step.error()));
    changed = changed || *step;
    // Updated at each step and not after the loop: if a later entry fails, registers already
    // written still count, and `request_round_if_changed` can ask for their round. `changed`
    // covers this call alone, `register_changed` the whole transition.
    context_.register_changed = context_.register_changed || *step;
  }
  return changed;
}

// Acts on what `update_register_for_moves` left in the context, so it has to be called after it.
// The flag is not cleared here: a second call asks for a round again.
void InAppTransition::request_round_if_changed() {
  if (!context_.register_changed || context_.app == nullptr) return;
  if (auto scheduler = context_.app->states().try_get<scheduler::Scheduler>()) {
    scheduler->request_round(context_.vault_id);
  }
}

Result<std::unique_ptr<features::lifecycle::Transition>> TransitionSource::begin(
    std::string_view vault_id, const std::filesystem::path& root) {
  auto opened = record_in_app_transition(app_, vault_id, root);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto* context = std::get_if<LifecycleContext>(&*opened);
  // A null transition is a success and means that the vault does not sync. Callers must test the
  // pointer as well as the result.
  if (context == nullptr) return std::unique_ptr<features::lifecycle::Transition>();
  return std::make_unique<InAppTransition>(std::move(*context), clock_);
}

}  // namespace nolvi::features::sync::lifecycle

/*
 * Answers the front end's recovery commands. A handler starts with recovery_call, which gathers
 * the vault id, the page path, the page-write states and the slot store, or rejects the reply and
 * gives none. It then reads its own arguments and passes the work through run_blocking to the
 * slots, replay, commit or orphans functions. The result goes to answer, in some handlers with a
 * function that shapes the JSON.
 */
#include "client/features/recovery/recovery.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::recovery {
namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

// What every recovery command borrows: its vault and page, the page
// writes' states and the slot store.
struct RecoveryCall {
  std::string vault_id;
  // Empty when the command takes no path, as in list_orphaned_drafts.
  std::string rel_path;
  files::PageWrites writes;
  // Shared ownership keeps the store alive for as long as the call uses it.
  std::shared_ptr<SlotStore> store;
};

// An empty result means the reply has already been rejected, so callers just return and must not
// answer again. The checks run in the order vaultId, relPath, write states, store, and the first
// to fail decides the message.
std::optional<RecoveryCall> recovery_call(Invocation& call, bool with_path = true) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  // The comma operator rejects first, then returns the empty optional.
  if (!vault_id) return call.reply.reject(vault_id.error()), std::nullopt;
  std::string rel_path;
  if (with_path) {
    auto rel = args::required<std::string>(call, "relPath");
    if (!rel) return call.reply.reject(rel.error()), std::nullopt;
    rel_path = std::move(*rel);
  }
  auto writes = files::writes_or_reject(call);
  if (!writes) return std::nullopt;
  // A call without an app and an app without a usable store both end up as null and share the
  // rejection below.
  auto store = call.app == nullptr ? nullptr : registered_store(*call.app);
  if (!store) {
    call.reply.reject("state not managed for field `store` on command `" + call.command +
                      "`: it is not registered");
    return std::nullopt;
  }
  return RecoveryCall{std::move(*vault_id), std::move(rel_path), std::move(*writes),
                      std::move(store)};
}

// One plain function that can be passed to answer as it is and also called for single notes in a
// list.
Json note_json(const files::NoteRef& note) { return files::to_json(note); }

void write_recovery(Invocation&& call) {
  auto c = recovery_call(call);
  if (!c) return;
  auto contents = args::required<std::string>(call, "contents");
  if (!contents) return void(call.reply.reject(contents.error()));
  auto baseline = args::required<std::string>(call, "baselineHash");
  if (!baseline) return void(call.reply.reject(baseline.error()));
  // replay::write_recovery expects this check to have passed. It comes before the closure, so an
  // unknown vault never reaches the slot write.
  if (auto known = slots::require_store_vault(*c->writes.state, *c->store, c->vault_id); !known) {
    return platform::shell::answer(call.reply, known);
  }
  platform::shell::answer(call.reply, platform::shell::run_blocking(call, [&] {
                            return replay::write_recovery(c->writes, *c->store, c->vault_id,
                                                          c->rel_path, *contents, *baseline);
                          }));
}

void read_recovery(Invocation&& call) {
  auto c = recovery_call(call);
  if (!c) return;
  platform::shell::answer(
      call.reply,
      platform::shell::run_blocking(
          call,
          [&] { return replay::read_recovery(c->writes, *c->store, c->vault_id, c->rel_path); }),
      [](const std::optional<SlotRecord>& slot) -> Json {
        // No usable slot is a normal answer, null, and not a rejection.
        if (!slot) return nullptr;
        Json out = Json::object();
        // Only the text and its baseline are sent; the record's page identity stays behind.
        out["contents"] = slot->contents;
        out["baseline_hash"] = slot->baseline_hash;
        return out;
      });
}

void replay_recovery(Invocation&& call) {
  auto c = recovery_call(call);
  if (!c) return;
  platform::shell::answer(
      call.reply,
      platform::shell::run_blocking(
          call,
          [&] { return replay::replay_recovery(c->writes, *c->store, c->vault_id, c->rel_path); }),
      [](const std::optional<std::string>& hash) -> Json {
        // A hash means the page was written; null means nothing was.
        return hash ? Json(*hash) : Json(nullptr);
      });
}

void clear_recovery(Invocation&& call) {
  auto c = recovery_call(call);
  if (!c) return;
  // remove_slot counts a missing slot as success, so without this check a clear for an unknown
  // vault could look as if it had worked.
  if (auto known = slots::require_store_vault(*c->writes.state, *c->store, c->vault_id); !known) {
    return platform::shell::answer(call.reply, known);
  }
  platform::shell::answer(call.reply, platform::shell::run_blocking(call, [&] {
                            // Removes the slot whatever generation it has, unlike the clears that
                            // follow a save or a recovery, which compare generations when they
                            // have one.
                            return slots::remove_slot(*c->store, c->vault_id, c->rel_path);
                          }));
}

void commit_editor_snapshot(Invocation&& call) {
  auto c = recovery_call(call);
  if (!c) return;
  auto contents = args::required<std::string>(call, "contents");
  if (!contents) return void(call.reply.reject(contents.error()));
  auto expected = args::required<std::string>(call, "expectedHash");
  if (!expected) return void(call.reply.reject(expected.error()));
  // Takes the spellings in kEditorCauses, "edit" or "mode-change". It is read before any work
  // starts, so a bad cause leaves both slot and page untouched.
  auto cause = args::required_variant<commit::EditorCause>(call, "cause", commit::kEditorCauses);
  if (!cause) return void(call.reply.reject(cause.error()));
  platform::shell::answer(
      call.reply,
      platform::shell::run_blocking(call,
                                    [&] {
                                      return commit::commit_snapshot(c->writes, *c->store,
                                                                     c->vault_id, c->rel_path,
                                                                     *contents, *expected, *cause);
                                    }),
      [](const commit::CommitOutcome& outcome) -> Json { return commit::to_json(outcome); });
}

void list_orphaned_drafts(Invocation&& call) {
  // Without a path, since the command covers the whole vault.
  auto c = recovery_call(call, false);
  if (!c) return;
  platform::shell::answer(call.reply,
                          platform::shell::run_blocking(call,
                                                        [&] {
                                                          return orphans::list_orphaned(
                                                              *c->writes.state, *c->store,
                                                              c->vault_id,
                                                              kernel::fs::may_exist_in_vault);
                                                        }),
                          [](const std::vector<files::NoteRef>& notes) {
                            // Starts as an array so that a vault without orphans answers [] and
                            // not null.
                            Json out = Json::array();
                            for (const auto& note : notes) out.push_back(note_json(note));
                            return out;
                          });
}

// Replies with the note that recover_draft created, so the front end should take the path from the
// reply.
void recover_orphaned_draft(Invocation&& call) {
  auto c = recovery_call(call);
  if (!c) return;
  platform::shell::answer(
      call.reply,
      platform::shell::run_blocking(
          call,
          [&] { return orphans::recover_draft(c->writes, *c->store, c->vault_id, c->rel_path); }),
      note_json);
}

// The strings are the names the front end calls, so renaming one breaks its callers.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"write_recovery", &write_recovery},
    {"read_recovery", &read_recovery},
    {"replay_recovery", &replay_recovery},
    {"clear_recovery", &clear_recovery},
    {"commit_editor_snapshot", &commit_editor_snapshot},
    {"list_orphaned_drafts", &list_orphaned_drafts},
    {"recover_orphaned_draft", &recover_orphaned_draft},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::recovery

/*
 * Connects the storage functions to the application shell as named commands. Each handler reads
 * its own extra arguments and handles first, then passes a body to run_json, which reads the vault
 * id and state, runs the body on the blocking pool and sends the answer. Results become JSON
 * through as_json or a writer function, and errors travel unchanged to the reply.
 */
#include <string>
#include <utility>
#include <vector>

#include "client/features/storage/storage.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/paths.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::platform::shell::args {

// {"rel_path": text, "scope": "everywhere" | "local-only"}; other keys are
// ignored.
template <>
struct ArgReader<features::storage::UnusedAsset> {
  static std::expected<features::storage::UnusedAsset, std::string> read(const Json& v) {
    // Tested first so that a number or a list is reported as a wrong type and not as a missing
    // field. After that the first problem found ends the reading, the path before the scope.
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct UnusedAsset"));
    features::storage::UnusedAsset out;
    auto path = v.find("rel_path");
    if (path == v.end()) return std::unexpected(std::string("missing field `rel_path`"));
    auto text = ArgReader<std::string>::read(*path);
    if (!text) return std::unexpected(std::move(text.error()));
    out.rel_path = std::move(*text);
    auto scope = v.find("scope");
    if (scope == v.end()) return std::unexpected(std::string("missing field `scope`"));
    auto read = features::storage::read_delete_scope(*scope);
    if (!read) return std::unexpected(std::move(read.error()));
    out.scope = *read;
    return out;
  }
};

}  // namespace nolvi::platform::shell::args

namespace nolvi::features::storage {

namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;

// Reads the vault id and the application state, runs `body` on the
// blocking pool and answers its JSON or its error; a refused call runs
// nothing.
template <class Body>
void run_json(Invocation&& call, Body body) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  // state_or_reject has already answered the call when it gives nothing, so a plain return is
  // enough; the vault id above has to be rejected by hand.
  if (!state) return;
  // The closure refers to locals of this function. That holds because run_blocking hands back the
  // result, so this frame is still there while the body runs.
  auto done = platform::shell::run_blocking(
      call, [&]() -> Result<platform::shell::Json> { return body(*state, *vault_id); });
  platform::shell::answer(call.reply, std::move(done));
}

// Without an app only the data folder is set. build_inventory then finds no sync store and gives
// each file the standing SyncOff, and clean_unused deletes locally.
Sources call_sources(const Invocation& call) {
  if (call.app != nullptr) return sources_of(*call.app);
  Sources none;
  none.data_root = kernel::paths::data_dir();
  return none;
}

// `write` sees only a successful value. Its parameter type must match the outcome's T exactly,
// since T is deduced from both.
template <class T>
Result<Json> as_json(Result<T> outcome, Json (*write)(const T&)) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return write(*outcome);
}

void summary_command(Invocation&& call) {
  run_json(std::move(call), [](kernel::config::AppState& state, const std::string& vault_id) {
    return as_json(storage_summary(state, kernel::paths::data_dir(), vault_id), &write_summary);
  });
}

void inventory_command(Invocation&& call) {
  // Gathered before run_json and captured by reference, so the body on the pool works with handles
  // that this frame keeps alive.
  const Sources sources = call_sources(call);
  run_json(std::move(call), [&](kernel::config::AppState& state, const std::string& vault_id) {
    auto root = vaults::resolve_vault_root(state, vault_id);
    // The type is spelled out because the lambda's return type is deduced: a bare std::unexpected
    // would clash with the Result<Json> returned below.
    if (!root) return Result<Json>(std::unexpected(std::move(root.error())));
    return as_json(build_inventory(sources, vault_id, *root), &write_inventory);
  });
}

void mentions_command(Invocation&& call) {
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  run_json(std::move(call), [&](kernel::config::AppState& state, const std::string& vault_id) {
    auto notes = mentioning_notes(state, vault_id, *rel_path);
    if (!notes) return Result<Json>(std::unexpected(std::move(notes.error())));
    return Result<Json>(write_note_refs(*notes));
  });
}

void unmentioned_command(Invocation&& call) {
  const Sources sources = call_sources(call);
  run_json(std::move(call), [&](kernel::config::AppState& state, const std::string& vault_id) {
    return as_json(unmentioned_report(state, sources, vault_id), &write_unmentioned);
  });
}

void clean_unused_command(Invocation&& call) {
  // A list that can't be read refuses the whole call at this point, before anything is deleted.
  auto requests = args::required<std::vector<UnusedAsset>>(call, "assets");
  if (!requests) return void(call.reply.reject(requests.error()));
  // This only looks up the shared lock and doesn't take it; clean_unused does that itself, path by
  // path.
  auto lock = args::state_or_reject<kernel::fs::FileWriteLock>(call, "lock");
  if (!lock) return;
  const Sources sources = call_sources(call);
  run_json(std::move(call), [&](kernel::config::AppState& state, const std::string& vault_id) {
    return as_json(clean_unused(state, *lock, sources, vault_id, *requests), &write_cleanup);
  });
}

// A new handler can be reached only once it has a row here, as commands() hands out nothing else.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"storage_summary", &summary_command},           {"storage_inventory", &inventory_command},
    {"storage_mentions", &mentions_command},         {"storage_unmentioned", &unmentioned_command},
    {"storage_clean_unused", &clean_unused_command},
};

}  // namespace

// The table has static lifetime, so the span stays valid for as long as the program runs.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::storage

/*
 * Binds the export commands to handlers that read their arguments, hand the work on and answer
 * through call.reply. The calls build on one another: export_preflight registers a snapshot under
 * a new job id, export_note_html runs a job by its id, and export_fulfil_artifacts delivers the
 * rendered pieces a run waits for. The run, the delivery and export_cancel all work with the table
 * from awaiting_artifacts(), and the prepared jobs live in the ExportJobs state. A bad argument
 * rejects the call before any work starts.
 */
#include "client/features/derived/derived.hpp"
#include "client/features/export/export.hpp"
#include "client/features/export/fulfil/fulfil.hpp"
#include "client/features/export/job/job.hpp"
#include "client/features/export/registry/registry.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::page_export {

namespace shell = platform::shell;
namespace cache_db = kernel::cache_db;

namespace {

// Bad arguments are rejected here, but when state_or_reject yields nothing the handler just
// returns and sends no reply of its own. The other handlers that look up state keep the same
// split.
void export_preflight(shell::Invocation&& call) {
  auto vault_id = shell::args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto rel_path = shell::args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  auto state = shell::args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto cache = shell::args::state_or_reject<cache_db::CacheDb>(call, "cache");
  if (!cache) return;
  auto index = shell::args::state_or_reject<derived::IndexState>(call, "indexState");
  if (!index) return;
  auto jobs = shell::args::state_or_reject<ExportJobs>(call, "jobs");
  if (!jobs) return;
  shell::App& app = *call.app;
  // body and the callbacks in sources capture locals by reference, so none of them may run after
  // this handler has returned.
  auto body = [&]() -> Result<shell::Json> {
    auto root = vaults::lookup_vault_path(*state, *vault_id);
    if (!root) return std::unexpected(std::move(root.error()));
    auto bytes = kernel::fs::read_if_present_in_vault(*root, *rel_path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    preflight::Sources sources;
    sources.root = *root;
    sources.rel_path = *rel_path;
    sources.page_bytes = std::move(*bytes);
    sources.collapsed_keys = [&] { return cache->collapsed_keys(*vault_id, *rel_path); };
    sources.resolve_embed = [&](const std::string& target,
                                const std::optional<std::string>& anchor) {
      return derived::resolve_embed(app, *state, *cache, *index, *vault_id, target, *rel_path,
                                    anchor, derived::embeds::kExportDepth);
    };
    // The index is reconciled before the names are read, and if that fails its error is returned
    // in place of a list.
    sources.page_list = [&]() -> Result<std::shared_ptr<const cache_db::PageNames>> {
      if (auto ok = index->ensure_reconciled(app, *cache, *vault_id, *root); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      return cache->page_names(*vault_id, *root);
    };
    auto prepared = preflight::prepare(sources);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto id = preflight::new_job_id();
    if (!id) return std::unexpected(std::move(id.error()));
    // Built while prepared is still whole, because the next step moves its snapshot out. The reply
    // is returned only once register_job succeeds, so the caller is not given the id of a job that
    // was not kept.
    shell::Json reply = preflight::reply_json(*id, *prepared);
    if (auto kept = jobs->register_job(*id, std::move(prepared->snapshot)); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    return reply;
  };
  shell::answer(call.reply, shell::run_blocking(call, body));
}

void export_note_html(shell::Invocation&& call) {
  if (auto vault_id = shell::args::required<std::string>(call, "vaultId"); !vault_id) {
    return void(call.reply.reject(vault_id.error()));
  }
  auto job_id = shell::args::required<std::string>(call, "job");
  if (!job_id) return void(call.reply.reject(job_id.error()));
  auto dest = shell::args::required<std::string>(call, "dest");
  if (!dest) return void(call.reply.reject(dest.error()));
  auto options = shell::args::required_as_written<ExportOptions>(call, "options");
  if (!options) return void(call.reply.reject(options.error()));
  auto jobs = shell::args::state_or_reject<ExportJobs>(call, "jobs");
  if (!jobs) return;
  shell::App& app = *call.app;
  // fulfil looks jobs up in this same awaiting table, which is how a batch from another command
  // call reaches this run. The callbacks hold app by reference, so it must outlive them.
  job::Env env{
      *jobs,
      awaiting_artifacts(),
      activity::Registry::global(),
      activity::notifier(app),
      [&app](const shell::Json& payload) { return app.emit("export://artifacts", payload); },
      [&app](WakeReceiver receiver, std::chrono::milliseconds bound) {
        return artifacts::spawn_wait(app.runtime().blocking, std::move(receiver), bound);
      }};
  shell::answer(call.reply, job::run(env, *job_id, *dest, *options));
}

void export_fulfil_artifacts(shell::Invocation&& call) {
  auto m = shell::args::member(call, "response");
  if (!m) return void(call.reply.reject(m.error()));
  // A null pointer means the key is absent, which gets its own message. A value of the wrong shape
  // is refused below with the complaint from read_batch_response.
  if (*m == nullptr) {
    return void(call.reply.reject(
        shell::args::refusal(call.command, "response",
                             "command export_fulfil_artifacts missing required key response")));
  }
  auto batch = read_batch_response(**m);
  if (!batch) {
    return void(call.reply.reject(shell::args::refusal(call.command, "response", batch.error())));
  }
  // Success does not mean the batch was used: fulfil also returns it for an unknown job, a job no
  // longer waiting and a batch that does not match the requests.
  shell::answer(call.reply, artifacts::fulfil(awaiting_artifacts(), std::move(*batch)));
}

void export_cancel(shell::Invocation&& call) {
  auto id = shell::args::required<std::string>(call, "operationId");
  if (!id) return void(call.reply.reject(id.error()));
  auto jobs = shell::args::state_or_reject<ExportJobs>(call, "jobs");
  if (!jobs) return;
  shell::answer(call.reply, registry::cancel(*jobs, awaiting_artifacts(), *id));
}

}  // namespace

std::span<const shell::CommandBinding> commands() {
  // Static, since the returned span still points into this array after the function has returned.
  static constexpr shell::CommandBinding kCommands[] = {
      {"export_preflight", &export_preflight},
      {"export_note_html", &export_note_html},
      {"export_fulfil_artifacts", &export_fulfil_artifacts},
      {"export_cancel", &export_cancel},
  };
  return kCommands;
}

}  // namespace nolvi::features::page_export

/*
 * Serves the shell's commands for starting, cancelling, showing, committing and settling the
 * transcript of a recording. A handler first pulls its arguments and registered state out of the
 * call, answering at once if one is missing, then does the real work inside run_blocking and sends
 * the result back through call.reply. Work in progress lives in the runner's live slot, queue and
 * running slot, guarded by the runner's lock, and in a job row in the cache database. Start
 * consults the runner and the row before it queues anything; cancel searches the runner's slots in
 * turn.
 */
#include "client/features/modules/modules.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

namespace args = platform::shell::args;
namespace cache_db = kernel::cache_db;
using cache_db::TranscriptPhase;
using platform::shell::Invocation;
using platform::shell::Json;

// The checks run in a fixed order, and the first that applies ends the call. A finished sidecar is
// an error, while a job already queued or running counts as success, so repeating the command
// neither fails nor queues the recording twice.
Result<void> start_transcription(platform::shell::App& app, kernel::config::AppState& state,
                                 runner::Transcriber& runner, cache_db::CacheDb& cache,
                                 const std::string& vault_id, const std::string& rel_path,
                                 std::optional<std::string> note_path) {
  if (!modules::enabled_modules(state).voice) return std::unexpected(CommandError::module_off());
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto sidecar = read_transcript_sidecar(*root, rel_path);
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));
  if (*sidecar) return std::unexpected(CommandError::already_transcribed());
  if (runner::runner_operation_id(runner, vault_id, rel_path)) return {};
  // An optional inside a Result: no row is a normal answer, while a failed lookup ends the start
  // with its error.
  auto row = cache.transcript_job(vault_id, rel_path);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row &&
      ((*row)->phase == TranscriptPhase::Pending || (*row)->phase == TranscriptPhase::Running)) {
    return {};
  }
  // A retry after hearing no speech runs without the hallucination guard.
  const bool captured_here = *row && (*row)->captured_here;
  // Both flags are read from the earlier row because a fresh one is built for the new job. With no
  // row both are false; a row in phase NoSpeech gives guard_off true, and captured_here carries
  // over unchanged.
  const bool guard_off = *row && (*row)->phase == TranscriptPhase::NoSpeech;
  return runner::enqueue_transcription(app, vault_id, rel_path, std::move(note_path),
                                       runner::pending_row(captured_here, guard_off));
}

// Looks for the id in the live slot, then the queue, then the running slot, and stops at the first
// match. An id found in none of them is not an error: nothing changes and the caller gets success.
Result<void> cancel_transcription(platform::shell::App& app, runner::Transcriber& runner,
                                  cache_db::CacheDb& cache, const std::string& operation_id) {
  std::shared_ptr<live::LiveHandoff> handoff;
  {
    auto held = runner.lock();
    const auto& live = runner.inner().live;
    // Copying the shared_ptr keeps the handoff alive after the lock is dropped, so abandon_live
    // can run without holding it.
    if (live && live->operation_id == operation_id) handoff = live->handoff;
  }
  if (handoff) {
    // The recorder goes on; only the live transcription is given up.
    live::abandon_live(*handoff, std::nullopt);
    return {};
  }
  // Filled when a queued job is taken out, and read after the lock is released to decide whether
  // to send the event.
  std::optional<runner::Job> removed;
  {
    auto held = runner.lock();
    auto& queue = runner.inner().queue;
    auto found = std::find_if(queue.begin(), queue.end(), [&](const runner::Job& job) {
      return job.operation_id == operation_id;
    });
    if (found != queue.end()) {
      // Moved out before erase destroys the queue element; its vault id and path are still needed
      // for the row and the event.
      removed = std::move(*found);
      queue.erase(found);
      runner.changed.notify_all();
      if (auto gone = cache.delete_transcript_job(removed->vault_id, removed->path); !gone) {
        return gone;
      }
    } else {
      // On this branch removed stays empty, so no event is sent from here.
      auto& running = runner.inner().running;
      if (running && running->job.operation_id == operation_id) {
        // The worker ends the job and reports it.
        running->job.cancel->store(true);
      }
    }
  }
  if (removed) runner::emit_transcript_changed(app, removed->vault_id, removed->path);
  return {};
}

void voice_transcribe_start(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  // The note path may be left out here, unlike in the state and commit commands.
  auto note_path = args::optional<std::string>(call, "noteRelPath");
  if (!note_path) return void(call.reply.reject(note_path.error()));
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto runner = args::state_or_reject<runner::Transcriber>(call, "runner");
  if (!runner) return;
  auto cache = args::state_or_reject<cache_db::CacheDb>(call, "cache");
  if (!cache) return;
  platform::shell::App& app = *call.app;
  // The lambda borrows the handler's locals by reference. This works because run_blocking hands
  // back the finished result before they go out of scope.
  auto done = platform::shell::run_blocking(call, [&]() -> Result<void> {
    return start_transcription(app, *state, *runner, *cache, *vault_id, *rel_path,
                               std::move(*note_path));
  });
  platform::shell::answer(call.reply, done);
}

void voice_transcribe_cancel(Invocation&& call) {
  auto operation_id = args::required<std::string>(call, "operationId");
  if (!operation_id) return void(call.reply.reject(operation_id.error()));
  auto runner = args::state_or_reject<runner::Transcriber>(call, "runner");
  if (!runner) return;
  auto cache = args::state_or_reject<cache_db::CacheDb>(call, "cache");
  if (!cache) return;
  platform::shell::App& app = *call.app;
  auto done = platform::shell::run_blocking(call, [&]() -> Result<void> {
    return cancel_transcription(app, *runner, *cache, *operation_id);
  });
  platform::shell::answer(call.reply, done);
}

void voice_transcript_state(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  auto note_path = args::required<std::string>(call, "noteRelPath");
  if (!note_path) return void(call.reply.reject(note_path.error()));
  platform::shell::App& app = *call.app;
  auto done = platform::shell::run_blocking(call, [&]() -> Result<Json> {
    auto state = transcript_state(app, *vault_id, *rel_path, *note_path);
    if (!state) return std::unexpected(std::move(state.error()));
    // Converted inside the blocking step, so what comes out is either ready JSON or the error.
    return state->to_json();
  });
  platform::shell::answer(call.reply, std::move(done));
}

void voice_transcript_commit(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  auto note_path = args::required<std::string>(call, "noteRelPath");
  if (!note_path) return void(call.reply.reject(note_path.error()));
  // The hash of the note as the caller last saw it. commit_transcript compares it with the file
  // and refuses when they differ, so the transcript is not placed in a note edited in between.
  auto expected = args::required<std::string>(call, "expectedPageHash");
  if (!expected) return void(call.reply.reject(expected.error()));
  platform::shell::App& app = *call.app;
  auto done = platform::shell::run_blocking(call, [&]() -> Result<Json> {
    auto reply = commit::commit_transcript(app, *vault_id, *rel_path, *note_path, *expected);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->to_json();
  });
  platform::shell::answer(call.reply, std::move(done));
}

// Drops the job row of a transcript that waits for a commit, without touching the note. The vault
// id is first checked against the configured vaults. Where no such row stands, the call still
// succeeds but sends no event.
Result<void> settle_transcript(platform::shell::App& app, kernel::config::AppState& state,
                               cache_db::CacheDb& cache, const std::string& vault_id,
                               const std::string& rel_path) {
  if (auto known = cache.require_known_vault(vault_id, cache_db::configured_vaults(state));
      !known) {
    return known;
  }
  auto released = clear_settled_transcript_job(app, vault_id, rel_path);
  if (!released) return std::unexpected(std::move(released.error()));
  if (*released) runner::emit_transcript_changed(app, vault_id, rel_path);
  return {};
}

void voice_transcript_settle(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto cache = args::state_or_reject<cache_db::CacheDb>(call, "cache");
  if (!cache) return;
  platform::shell::App& app = *call.app;
  auto done = platform::shell::run_blocking(call, [&]() -> Result<void> {
    return settle_transcript(app, *state, *cache, *vault_id, *rel_path);
  });
  platform::shell::answer(call.reply, done);
}

// The array has static storage, which keeps the span returned by commands() valid for the whole
// run.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"voice_transcribe_start", &voice_transcribe_start},
    {"voice_transcribe_cancel", &voice_transcribe_cancel},
    {"voice_transcript_state", &voice_transcript_state},
    {"voice_transcript_commit", &voice_transcript_commit},
    {"voice_transcript_settle", &voice_transcript_settle},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::voice::transcribe

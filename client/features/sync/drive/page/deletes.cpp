// Delete effects: every tombstoned register of the vault brought in line
// with its file. A peer's delete trashes the file only after its last bytes
// are in the page's op history on the relay and only when the file is still
// those bytes; a file with edits the relay has not confirmed, or one this
// device's own tombstone no longer describes, is kept and its register made
// live again.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/page/effects_internal.hpp"
#include "client/features/sync/lifecycle/lifecycle.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/trash/trash.hpp"
#include "sync-mappings-wire/registers.hpp"

namespace nolvi::features::sync::drive::page {

// Brings tombstoned registers and the files at their paths into agreement. The register rows are
// read in path order, decoded one by one, and those marked removed go through the delete steps,
// where each early exit leaves the file in place. The order matters: the questions that can keep
// the file come first, then its text is published to the page, and only then is the file write
// lock taken, the file read again and moved to the trash. Keeping a file means writing its
// register back as live, which does nothing when there is no register or it is live already.
Result<bool> resurrect_register(db::SyncDb& db, std::string_view vault_id, db::ActorId actor,
                                std::string_view path, std::uint64_t now_ms) {
  auto stored = registry::load_page_register(db, vault_id, path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || !(*stored)->removed) return false;
  if (auto written =
          lifecycle::write_page_register(db, vault_id, actor, **stored, path, false, now_ms);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

Result<std::optional<std::string>> read_if_there(const std::filesystem::path& root,
                                                 std::string_view rel) {
  auto bytes = kernel::fs::read_in_vault(root, rel);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only a missing file becomes a successful empty result; other read errors stay errors, so an
  // unreadable file is not taken for a deleted one. An empty file is different again: it comes
  // back as a present string of length zero.
  if (bytes.error().is_io(IoErrorKind::NotFound)) return std::optional<std::string>();
  return std::unexpected(std::move(bytes.error()));
}

namespace {

bool still_there(const std::filesystem::path& root, std::string_view rel) {
  // A failed check counts as "not there": the effect then does nothing.
  auto bytes = read_if_there(root, rel);
  return bytes && bytes->has_value();
}

Result<void> with_resident_pages(
    EffectsContext& fx,
    const std::function<Result<void>(state::PageMap&, exchange::ResidencyPair)>& work) {
  // A map handed in by the caller is used as it is, without locking the state's residency map
  // here.
  if (fx.pages != nullptr) return work(*fx.pages, fx.pair);
  state::SyncState& sync_state = fx.round.inputs.state;
  // The guard lives until work has returned, so the page map and the residents in it stay valid
  // for the whole callback. Nothing taken from them by reference may outlive it.
  auto map = sync_state.residency.lock();
  if (map.poisoned()) return std::unexpected(state::lock_poisoned_error());
  state::PageMap& pages = exchange::vault_page_map(*map, fx.round.inputs.local_id);
  return work(pages, exchange::residency_elsewhere(sync_state, fx.round.inputs.local_id, *map, 0));
}

}  // namespace

Result<void> publish_text(EffectsContext& fx, const db::PageId& page, std::string_view text) {
  return with_resident_pages(fx, [&](state::PageMap& pages, exchange::ResidencyPair pair) {
    return publish_page_text(fx, pages, pair, page, text);
  });
}

namespace {

// The path column is kept beside the blob so that a row whose blob cannot be decoded can still be
// named in the error.
struct StoredRegister {
  std::string path;
  db::Bytes blob;
};

Result<std::vector<StoredRegister>> read_all_registers(db::SyncDb& db, std::string_view vault_id) {
  // The rows are copied out before the connection is given back, because the delete steps write
  // registers through the same database while the list is being walked.
  return db.with_conn(vault_id, [](sqlstore::Connection& conn) {
    return db::rows::collect<StoredRegister>(
        conn, "SELECT path, blob FROM sync_page_registers ORDER BY path", {},
        [](sqlstore::Statement& st) -> Result<StoredRegister> {
          auto path = db::rows::read_required_text(st, 0);
          if (!path) return std::unexpected(std::move(path.error()));
          auto blob = db::rows::read_required_blob(st, 1);
          if (!blob) return std::unexpected(std::move(blob.error()));
          return StoredRegister{std::move(*path), std::move(*blob)};
        });
  });
}

// Whether the page holds an own frame the relay has not confirmed.
bool has_unsynced_edits(const replica::PageReplica& resident) {
  for (const auto& frame : resident.outbound) {
    // Frames up to and including through count as confirmed. With through at 7, outbound frames 6
    // and 7 give false, and a further frame 8 gives true.
    if (frame.seq > resident.through) return true;
  }
  return false;
}

void log_path(std::string_view sentence, EffectsContext& fx, std::string_view path) {
  log::info(kLogTarget, sentence, {{"local_id", fx.round.local_id()}, {"path", std::string(path)}});
}

// The file is kept: its register becomes live again when the file is
// still there. Runs under the file write lock.
Result<bool> keep_file(EffectsContext& fx, std::string_view path) {
  leg::RoundContext& ctx = fx.round;
  // A register is not made live for a file that has gone. The result tells the caller whether the
  // file was there, and the callers log or note a revival only then.
  if (!still_there(ctx.inputs.folder, path)) return false;
  auto revived = resurrect_register(ctx.inputs.sync_db, ctx.inputs.local_id, ctx.device_actor, path,
                                    history::capture::now_ms());
  if (!revived) return std::unexpected(std::move(revived.error()));
  return true;
}

// One tombstone R at path X.
Result<void> apply_delete(EffectsContext& fx, const db::PageRegister& reg) {
  leg::RoundContext& ctx = fx.round;
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::filesystem::path& root = ctx.inputs.folder;
  const std::string& local = ctx.inputs.local_id;
  const std::string& path = reg.path;

  // The path is resolved before anything is read, so a path that cannot be resolved fails early.
  // The result is used again for the move to the trash at the end.
  auto resolved = kernel::fs::resolve_vault_path(root, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto bytes = read_if_there(root, path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) {
    auto held = ctx.inputs.write_lock.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    // The first read ran without the lock, so a file may have appeared since. The history is
    // retired only when the file is still missing now that writers are held off.
    auto there = kernel::fs::read_in_vault(root, path);
    if (!there && there.error().is_io(IoErrorKind::NotFound)) {
      history::capture::retire_after_delete(ctx.inputs.history, ctx.inputs.recovery, local, path);
    }
    return {};
  }
  auto question = db.pending_identity(local, path);
  if (!question) return std::unexpected(std::move(question.error()));
  // While the identity of this path is an open question, both the file and the tombstone are left
  // as they are.
  if (*question) return {};

  // The tombstone is this device's own, yet a file is there. The file wins: the register is made
  // live and nothing is published or trashed.
  if (reg.actor == ctx.device_actor) {
    auto held = ctx.inputs.write_lock.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto kept = keep_file(fx, path);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept) log_path(kSelfTombstoneContradicted, fx, path);
    return {};
  }

  auto baseline = db.load_decoded_baseline(local, reg.page);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  // Without a stored baseline for the page the delete stops here, with the file kept and the
  // tombstone unchanged.
  if (!*baseline) return {};
  // The answer is carried out of the callback as a plain bool, since the resident page itself is
  // only reachable while the callback runs.
  bool unsynced = false;
  if (auto looked = with_resident_pages(
          fx,
          [&](state::PageMap& pages, exchange::ResidencyPair) -> Result<void> {
            const exchange::PageContext context{ctx.vault, ctx.device_actor, ctx.generation_key};
            auto resident = exchange::load_resident_page(pages, db, local, context, reg.page);
            if (!resident) {
              return std::unexpected(std::move(resident.error()));
            }
            unsynced = has_unsynced_edits(**resident);
            return {};
          });
      !looked) {
    return looked;
  }
  // Local edits the relay has not confirmed outrank the peer's delete. The revival is noted in the
  // state only when the file was still there under the lock; otherwise the tombstone simply
  // stands.
  if (unsynced) {
    auto held = ctx.inputs.write_lock.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto kept = keep_file(fx, path);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (!*kept) return {};
    if (auto noted = state::note_revived_page(ctx.inputs.state, local, path, 0); !noted) {
      return noted;
    }
    log_path(kPeerDeleteLost, fx, path);
    return {};
  }

  // The hash and the published text come from the same read, so a later match means the file on
  // disk is what was published. The text is a view, so the bytes must stay alive until publishing
  // is done.
  const auto hash = bytes_hash(std::string_view(**bytes));
  auto text = page_text(**bytes, path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Publishing talks to the relay and runs before the write lock is taken. If it fails the
  // function returns here, with the file untouched.
  if (auto published = publish_text(fx, reg.page, *text); !published) return published;

  auto held = ctx.inputs.write_lock.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  // The hook runs after the lock is taken and before the second read, so a change it makes to the
  // file is caught by the comparison below.
  if (fx.after_publication) fx.after_publication();
  auto again = read_if_there(root, path);
  if (!again) return std::unexpected(std::move(again.error()));
  // An edit or removal during publishing ends the delete without touching the file. If "abc" was
  // published and the file now holds "abcd", the hashes differ and the newer text stays on disk.
  if (!*again || bytes_hash(std::string_view(**again)) != hash) {
    log_path(kDeleteFileChanged, fx, path);
    return {};
  }
  auto trashed = platform::trash::move_to_trash(*resolved);
  // The outcome is observed before it is checked, so both successes and failures are reported.
  ctx.inputs.exhaustion.observe_result(local, trashed);
  if (!trashed) return std::unexpected(std::move(trashed.error()));
  // History is retired and the path noted only once the file is in the trash; a failed move
  // returns above and leaves these records alone.
  history::capture::retire_after_delete(ctx.inputs.history, ctx.inputs.recovery, local, path);
  if (auto r = state::note_written_path(ctx.inputs.state, local, path); !r) return r;
  if (auto r = state::note_removed_path(ctx.inputs.state, local, path); !r) return r;
  log_path(kPeerDeleteApplied, fx, path);
  return {};
}

}  // namespace

Result<void> apply_delete_effects(EffectsContext& fx) {
  const std::string& local = fx.round.inputs.local_id;
  auto rows = read_all_registers(fx.round.inputs.sync_db, local);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const StoredRegister& row : *rows) {
    // A register that cannot be decoded ends the whole walk, unlike a failed delete, which costs
    // only its own path.
    auto reg = sync_mappings_wire::codec::decode_register(row.blob);
    if (!reg) {
      return std::unexpected(CommandError::sync(
          fmt::format("corrupt local register for {}: {}", row.path, reg.error().text())));
    }
    if (!reg->removed) continue;
    auto applied = apply_delete(fx, *reg);
    if (applied) continue;
    const CommandError& error = applied.error();
    const log::Fields fields{{"local_id", local}, {"path", row.path}, {"error", error.message()}};
    // A round-scoped error stops the remaining rows and goes to the caller. Any other error
    // becomes a page failure and the walk goes on: if the second of three tombstones fails this
    // way, the third is still applied.
    if (leg::is_round_scoped(error)) {
      log::warn(kLogTarget, kDeleteRoundScoped, fields);
      return applied;
    }
    log::warn(kLogTarget, kDeleteFailed, fields);
    fx.failures.push_back(state::PageFailure::from_error(row.path, error));
  }
  return {};
}

}  // namespace nolvi::features::sync::drive::page

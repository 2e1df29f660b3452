// The five checks of a vault's sync store. Each collects its problems as
// lines in the order found; a store failure that stops a check replaces
// them with its one sentence. A page that fails costs one line and the
// next page is checked. Nothing here writes, and nothing calls the relay.
//
// Registry paths came from other devices: a file at one is opened only
// below the vault root, refusing links in every component.

#include <fcntl.h>

#include <fmt/format.h>

#include "client/base/path_text.hpp"
#include "client/features/sync/doctor/doctor.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-mappings/project.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::sync::doctor {
namespace {

namespace fs = kernel::fs;

// Every pending purge: the largest count SQLite takes.
constexpr std::int64_t kAllRows = 9'223'372'036'854'775'807;
// 30 days in milliseconds, 30 × 86,400,000. The sentence in kAccruing spells out the same 30 days,
// so the two must change together.
constexpr std::int64_t kStallWindowMs = 2'592'000'000;
// Who a checkpoint is replayed as when this machine has no device: the
// replay only takes other devices' ops, so any actor but the baseline's does.
constexpr std::uint64_t kReplayActor = 1;

constexpr std::string_view kAccruing =
    "sync history is accruing: the relay's advisory frontier has not advanced in 30 days while "
    "this device kept adding frames, so the retained log cannot be reclaimed. Some device on this "
    "account hasn't synced in that time. Nothing is lost, and syncing every device clears it.";

std::string hex_of(const db::PageId& page) { return sync_protocol::hex_lower(page); }

// Zero-padded to 16 hex digits so hashes line up in a message. These are only shown to the reader;
// no check decides anything by comparing them.
std::string hash_of(std::string_view bytes) { return fmt::format("{:016x}", base::fnv1a64(bytes)); }

// The one line of a failure confined to a page.
std::string page_line(std::string_view path, const CommandError& error) {
  // Takes the error only for its message. The callers use CommandError::sync the same way, to
  // phrase a line, and the page's failure goes no further than that line.
  return fmt::format("{}: {}", path, error.message());
}

// The number of lines alone decides the outcome: an empty list becomes Ok, so a Finding made here
// has at least one line and callers can pass on whatever they gathered.
Check found(std::string_view name, std::vector<std::string> details) {
  if (details.empty()) return Check{std::string(name), Ok{}, {}};
  return Check{std::string(name), Finding{std::move(details)}, {}};
}

// The check stopped by a store failure: its sentence alone.
Check stopped(std::string_view name, const CommandError& error) {
  // Callers return this in place of their own list, so lines gathered before the failure are
  // dropped.
  return Check{std::string(name), Finding{{error.message()}}, {}};
}

// Only a file certainly missing counts as absent: a link or an unreadable
// folder on the way is something there.
bool absent_in_vault(const std::filesystem::path& root, std::string_view rel) {
  // The open serves only as an existence test. O_NONBLOCK keeps it from waiting for a writer if
  // the path is a FIFO. A successful open, a permission error and a refused link all answer false;
  // NotFound alone answers true.
  auto fd = fs::open_in_vault(root, rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return !fd && fd.error().is_io(IoErrorKind::NotFound);
}

// Steps 2.2 to 2.5 of one registered page: what its replica projects, and
// the file's bytes against it.
std::optional<std::string> coherence_of(db::SyncDb& db, std::string_view vault_id,
                                        const std::filesystem::path& root,
                                        const sync_protocol::VaultId& vault,
                                        const sync_protocol::Key& key, std::uint64_t actor,
                                        const std::string& path) {
  // Each step below returns its own line as soon as it fails, so a page yields at most one line,
  // and later steps can rely on what earlier ones loaded.
  auto page = db.page_id_for_path(vault_id, path);
  if (!page) return page_line(path, page.error());
  // The outer result tells whether the store could be read, the inner one whether the path has a
  // page. Both must hold before the page id is used below.
  if (!*page) return page_line(path, CommandError::sync(path + " is not in the page registry"));
  auto replica = replica::restore_page(db, vault_id, vault, **page, actor, key);
  if (!replica) return page_line(path, replica.error());
  auto baseline = db.load_decoded_baseline(vault_id, **page);
  if (!baseline) return page_line(path, baseline.error());
  // No baseline is a finding, not a store failure. It must be caught before the projection, which
  // takes its blocks from the baseline, and the line names the page id as well as the path.
  if (!*baseline) {
    return fmt::format(
        "{} is listed as page {} but has no starting point, so it syncs but isn't written to disk",
        path, hex_of(**page));
  }
  // The expected text needs three parts: the replica's engine and layout, and the baseline's
  // blocks.
  auto projected =
      sync_mappings::project::project_page(replica->engine, (*baseline)->blocks, replica->layout);
  if (!projected) return page_line(path, CommandError::sync(projected.error().message));
  auto disk = fs::read_in_vault(root, path);
  // Bytes that aren't valid UTF-8 are reported as unreadable here, so the comparison below only
  // ever sees text.
  if (!disk || !base::is_valid_utf8(*disk)) {
    return page_line(path, CommandError::sync("a baseline is stored but the file " + path +
                                              " is absent or unreadable"));
  }
  // The whole text is compared, not the hashes, so two different texts with the same hash are
  // still reported as a mismatch.
  if (projected->text == *disk) return std::nullopt;
  return fmt::format(
      "sync.db baseline does not describe the on-disk bytes for {} (projected #{}, disk #{})", path,
      hash_of(projected->text), hash_of(*disk));
}

// One page's checkpoint replayed with the frames it retains; the first
// fault, or none.
std::optional<std::string> replay_of(db::SyncDb& db, std::string_view vault_id,
                                     const sync_protocol::VaultId& vault,
                                     const sync_protocol::Key& key, std::uint64_t actor,
                                     const db::PageId& page, const db::GcCheckpoint& checkpoint) {
  // The floor is tested before the stored state is decoded, so a checkpoint with both faults is
  // reported for its floor.
  if (auto aligned = db::GcCheckpoint::check_floor_aligned(checkpoint.floor); !aligned) {
    return aligned.error().message();
  }
  auto snapshot = db::drive::decode_stored_compaction(checkpoint.state);
  if (!snapshot) return snapshot.error().message();
  // The engine starts from the checkpoint's state, and the retained frames are then applied on top
  // in the order the store returns them. It lives only for this call and nothing of it is stored.
  auto engine = sync_engine::Engine::from_snapshot(actor, *snapshot);
  if (!engine)
    return CommandError::sync("corrupt gc checkpoint: " + engine.error().message).message();
  auto frames = db.page_frames(vault_id, page);
  if (!frames) return frames.error().message();
  // Raised just before each use, so the first replayed frame gets tick 2 and the next 3. Frames
  // skipped by the cut don't use up a tick.
  std::uint64_t tick = 1;
  for (const db::FrameRow& row : *frames) {
    // The cut holds one counter per actor, and the checkpoint already covers frames up to and
    // including it. With a counter of 5 for an actor, its frame 5 is skipped and frame 6 is
    // replayed.
    if (row.seq <= checkpoint.cut.counter(row.actor)) continue;
    const std::string at = fmt::format("retained frame ({},{})", row.actor, row.seq);
    auto envelope = sync_protocol::decode_envelope(row.frame);
    if (!envelope) {
      return CommandError::sync(at + " corrupt: " + envelope.error().text()).message();
    }
    // A frame passes three gates, each with its own wording: the envelope decodes, the operation
    // opens under the key for this vault and page, and the engine accepts it. The first to fail
    // ends the replay, since later frames would build on an incomplete state.
    auto op = db::keys::open_stored_frame(key, vault, page, *envelope);
    if (!op) {
      return CommandError::sync(at + " unreadable on checkpoint replay: " + op.error()).message();
    }
    if (auto applied = sync_mappings_wire::apply_frame_op(*engine, *op, ++tick); !applied) {
      return CommandError::sync(at + " corrupt: " + applied.error().message).message();
    }
  }
  return std::nullopt;
}

}  // namespace

// Works in two passes: registered paths first, then pages that have a baseline but no path.
// Failing to list either set, or to restore the registry replica, stops the whole check; trouble
// with a single registered page costs one line.
Check check_coherence(db::SyncDb& db, std::string_view vault_id,
                      const std::filesystem::path& vault_root, const sync_protocol::VaultId& vault,
                      const sync_protocol::Key& key, std::uint64_t actor) {
  auto registry = db.registry_with_registers(vault_id);
  if (!registry) return stopped(kCoherence, registry.error());
  std::vector<std::string> details;
  for (const auto& [path, removed] : *registry) {
    // A page deleted everywhere whose file went with it is settled.
    if (removed && absent_in_vault(vault_root, path)) continue;
    // A removed page whose file can't be shown to be missing still gets here and is compared like
    // a live one.
    if (auto line = coherence_of(db, vault_id, vault_root, vault, key, actor, path))
      details.push_back(std::move(*line));
  }
  auto orphans = db.orphan_baseline_pages(vault_id);
  if (!orphans) return stopped(kCoherence, orphans.error());
  if (!orphans->empty()) {
    // Restored only when there is an orphan to judge, so a vault without orphans can't fail this
    // check on its registry replica.
    auto registry_replica = sync::drive::registry::restore_registry_replica(db, vault_id, vault,
                                                                            vault_root, actor, key);
    if (!registry_replica) return stopped(kCoherence, registry_replica.error());
    for (const db::PageId& page : *orphans) {
      auto reg = registry_replica->registers.find(page);
      // An orphan marked removed in the registry is passed over, as it needs no path. One whose
      // register is live, or that has no register at all, is reported.
      if (reg != registry_replica->registers.end() && reg->second.removed) continue;
      details.push_back(fmt::format(
          "page {} has a starting point but no path, so it is neither written to disk nor synced "
          "(the next sync should have resolved it)",
          hex_of(page)));
    }
  }
  return found(kCoherence, std::move(details));
}

Check check_gc_checkpoints(db::SyncDb& db, std::string_view vault_id,
                           const sync_protocol::VaultId& vault, const sync_protocol::Key& key,
                           std::uint64_t actor) {
  auto paths = db.registry_paths(vault_id);
  if (!paths) return stopped(kGcCheckpoints, paths.error());
  std::vector<std::string> details;
  for (const std::string& path : *paths) {
    auto page = db.page_id_for_path(vault_id, path);
    // A failed id lookup ends the whole check, whereas a checkpoint that can't be read costs only
    // its page's line.
    if (!page) return stopped(kGcCheckpoints, page.error());
    // A path without a page id has no checkpoint to look up, so it is passed over silently;
    // coherence_of is where that state gets a line.
    if (!*page) continue;
    auto checkpoint = db.gc_checkpoint(vault_id, **page);
    if (!checkpoint) {
      details.push_back(page_line(path, checkpoint.error()));
      continue;
    }
    // Having no checkpoint is normal and leaves nothing to replay.
    if (!*checkpoint) continue;
    if (auto fault = replay_of(db, vault_id, vault, key, actor, **page, **checkpoint))
      details.push_back(fmt::format("{}: {}", path, *fault));
  }
  return found(kGcCheckpoints, std::move(details));
}

// Reports two unrelated things in one list: live pages whose file is missing, then pending purges.
// It needs no key, since it looks only at store rows and at whether files exist.
Check check_registry(db::SyncDb& db, std::string_view vault_id,
                     const std::filesystem::path& vault_root) {
  auto registry = db.registry_with_registers(vault_id);
  if (!registry) return stopped(kRegistry, registry.error());
  std::vector<std::string> details;
  for (const auto& [path, removed] : *registry) {
    // The mirror of the skip in check_coherence: there a removed page with no file is settled,
    // here a live page with no file is the finding. Such a page can also get a line from the
    // coherence check.
    if (!removed && absent_in_vault(vault_root, path)) {
      details.push_back("registered page " + path +
                        " has no file on disk (deleted or moved outside Nolvi)");
    }
  }
  auto purges = db.pending_purges(vault_id, kAllRows);
  if (!purges) return stopped(kRegistry, purges.error());
  for (const db::PageId& page : *purges) {
    details.push_back("page " + hex_of(page) +
                      " has a standing relay-purge obligation (an interrupted supersede being "
                      "retried by ordinary sync rounds)");
  }
  return found(kRegistry, std::move(details));
}

Check check_advisory(db::SyncDb& db, std::string_view vault_id, const NowMs& now) {
  // The clock is read once, so both uses below work with the same moment.
  const std::int64_t at = now();
  auto watch = db.advisory_watch(vault_id);
  if (!watch) return stopped(kAdvisory, watch.error());
  // With no watch recorded there is nothing to measure a stall from, so the check passes.
  if (!*watch) return found(kAdvisory, {});
  // A start later than the current clock, as after the clock was set back, counts as no time
  // passed: since 1,000 and now 400 give 0, not -600.
  const std::int64_t elapsed = (*watch)->since_ms > at ? 0 : at - (*watch)->since_ms;
  // Both conditions are needed: a quiet vault that added no frames passes however long it waits,
  // and so does a busy one inside the window. Exactly 30 days already counts as stalled.
  if ((*watch)->frames_now > (*watch)->frames_since && elapsed >= kStallWindowMs)
    return found(kAdvisory, {std::string(kAccruing)});
  return found(kAdvisory, {});
}

// Produces one line per waiting path and, like the registry and advisory checks, needs neither key
// nor device.
Check check_decisions(db::SyncDb& db, std::string_view vault_id) {
  auto waiting = db.unruled_pending_identities(vault_id);
  if (!waiting) return stopped(kDecisions, waiting.error());
  std::vector<std::string> details;
  for (const auto& [path, page] : *waiting) details.push_back(path + " is waiting for a decision");
  return found(kDecisions, std::move(details));
}

// Returns five checks in the same order on every branch: coherence, checkpoints, registry,
// advisory, decisions. One that can't run is entered as Skipped instead of being left out, and a
// stopped check doesn't keep the later ones from running.
std::vector<Check> run_sync_checks(db::SyncDb& db, std::string_view vault_id,
                                   const std::filesystem::path& vault_root,
                                   const sync_protocol::VaultId& vault, const VaultKey& key,
                                   std::optional<std::uint64_t> actor, const NowMs& now) {
  std::vector<Check> out;
  // When the key is unavailable, the variant holds the reason as a string, which becomes the
  // Skipped text of both checks that need to decrypt. The other three still run.
  if (const auto* locked = std::get_if<std::string>(&key)) {
    out.push_back(Check{std::string(kCoherence), Skipped{*locked}, {}});
    out.push_back(Check{std::string(kGcCheckpoints), Skipped{*locked}, {}});
  } else {
    const auto& vault_key = std::get<sync_protocol::Key>(key);
    // Coherence is skipped without this machine's own actor, while the checkpoint replay below
    // falls back to kReplayActor.
    if (actor) {
      out.push_back(check_coherence(db, vault_id, vault_root, vault, vault_key, *actor));
    } else {
      out.push_back(Check{std::string(kCoherence), Skipped{std::string(kLockedNoDevice)}, {}});
    }
    out.push_back(
        check_gc_checkpoints(db, vault_id, vault, vault_key, actor.value_or(kReplayActor)));
  }
  out.push_back(check_registry(db, vault_id, vault_root));
  out.push_back(check_advisory(db, vault_id, now));
  out.push_back(check_decisions(db, vault_id));
  return out;
}

}  // namespace nolvi::features::sync::doctor

// Served registry frames taken in: checked, opened, put in each writer's
// order, logged and applied.

#include <sodium.h>

#include <cstddef>
#include <optional>

#include <fmt/format.h>

#include "client/features/sync/drive/registry/registry.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::drive::registry {
namespace {

struct Opened {
  const sync_protocol::Envelope* frame;
  PageRegister reg;
};

// The frames one commit of an intake holds at most. A recovery's window is
// the whole registry stream, one frame a page: in one transaction, its rows
// and its rollback journal would grow with the vault until the end.
constexpr std::size_t kFramesACommit = 2'048;

// The commits of one served window: a batch of the store's writes that
// commits, with the frontier the frames released so far reach, each time
// it holds kFramesACommit frames, and once more at the end. The frontier
// is only ever stored with the frames it covers.
class WindowCommits {
 public:
  WindowCommits(db::SyncDb& store, std::string_view vault_id) : store_(store), vault_id_(vault_id) {
    batch_.emplace(store_.batch_writes(vault_id_));
  }

  // One frame released, the replica's version vector taking it in.
  Result<void> released(const db::VersionVector& reached) {
    if (++held_ < kFramesACommit) return {};
    if (auto ok = store_.store_frontier(vault_id_, db::kRegistryPage, reached); !ok) return ok;
    held_ = 0;
    auto committed = batch_->commit();
    batch_.reset();
    if (!committed) return committed;
    batch_.emplace(store_.batch_writes(vault_id_));
    return {};
  }

  // Commits what is left; an error as well when an earlier commit failed.
  Result<void> finish() {
    if (!batch_) return std::unexpected(CommandError::sync("the registry intake's commit failed"));
    auto committed = batch_->commit();
    batch_.reset();
    return committed;
  }

 private:
  db::SyncDb& store_;
  std::string_view vault_id_;
  std::optional<db::SyncDb::WriteBatch> batch_;
  std::size_t held_ = 0;
};

// Logs a frame, adds its leaf and applies its register.
Result<void> release(db::RegistryReplica& replica, db::SyncDb& store, std::string_view vault_id,
                     const sync_protocol::Key& key, db::ActorId actor, std::uint64_t seq,
                     const db::Bytes& frame, const PageRegister& reg, IntakeReport& report,
                     WindowCommits& commits) {
  if (auto ok = store.store_registry_frame(vault_id, actor, seq, frame, reg); !ok) return ok;
  if (auto leaf = replica.forest.append_leaf(actor, seq, frame); !leaf) {
    return std::unexpected(
        CommandError::sync("registry frame does not extend its writer's tree: " + leaf.error()));
  }
  if (auto ok = apply_served_register(replica, store, vault_id, key, reg, report); !ok) return ok;
  return commits.released(replica.version_vector);
}

// Releases the opened frames in each writer's order and stores the
// stream's frontier.
Result<void> release_window(db::RegistryReplica& replica, db::SyncDb& store,
                            std::string_view vault_id, const sync_protocol::Key& key,
                            std::vector<Opened>& opened, IntakeReport& report,
                            WindowCommits& commits) {
  for (Opened& item : opened) {
    const sync_protocol::Envelope& frame = *item.frame;
    if (frame.actor == replica.actor) {
      if (frame.seq < replica.next_seq) continue;
      if (frame.seq > replica.next_seq) {
        return std::unexpected(
            CommandError::sync(fmt::format("relay served own registry frame seq {} out of order "
                                           "(expected {})",
                                           frame.seq, replica.next_seq)));
      }
      replica.next_seq = frame.seq + 1;
      if (auto ok = release(replica, store, vault_id, key, frame.actor, frame.seq,
                            sync_protocol::encode_envelope(frame), item.reg, report, commits);
          !ok) {
        return ok;
      }
      continue;
    }
    const auto at = std::pair{frame.actor, frame.seq};
    if (replica.version_vector.counter(frame.actor) >= frame.seq || replica.stash.contains(at)) {
      continue;
    }
    replica.stash.emplace(
        at, db::StashedRegisterFrame{std::move(item.reg), sync_protocol::encode_envelope(frame)});
    if (frame.seq > replica.version_vector.counter(frame.actor) + 1) continue;
    // Each frame joins the version vector as it is released, so that a
    // commit between two of them stores a frontier they cover.
    for (std::uint64_t seq = frame.seq; replica.stash.contains({frame.actor, seq}); ++seq) {
      auto node = replica.stash.extract({frame.actor, seq});
      const db::StashedRegisterFrame& stashed = node.mapped();
      replica.version_vector.record(frame.actor, seq);
      if (auto ok = release(replica, store, vault_id, key, frame.actor, seq, stashed.frame,
                            stashed.reg, report, commits);
          !ok) {
        return ok;
      }
    }
  }

  return store.store_frontier(vault_id, db::kRegistryPage, replica.version_vector);
}

}  // namespace

std::expected<PageRegister, OpenFailure> open_registry_frame(const sync_protocol::Key& key,
                                                             const db::VaultId& vault,
                                                             const sync_protocol::Envelope& frame) {
  auto plain =
      sync_protocol::seal::open_frame(key, frame.nonce, sync_protocol::FrameKind::Register, vault,
                                      db::kRegistryPage, frame.actor, frame.seq, frame.ciphertext);
  if (!plain) return std::unexpected(OpenFailure{});
  auto reg = sync_mappings_wire::codec::decode_register(*plain);
  sodium_memzero(plain->data(), plain->size());
  if (!reg) return std::unexpected(OpenFailure{reg.error().text()});
  return std::move(*reg);
}

std::optional<ServedRegistryFrames> served_registry_frames(
    const std::vector<relay_client::PageResult>& results) {
  for (const auto& result : results) {
    if (result.page != db::kRegistryPage) continue;
    if (result.download.empty()) return std::nullopt;
    return ServedRegistryFrames{result.download, result.page_cursor};
  }
  return std::nullopt;
}

bool is_tampered_list(const CommandError& error) {
  return error.kind() == CommandError::Kind::Sync && error.message().ends_with(kTamperedList);
}

Result<IntakeReport> accept_served_registry_frames(
    db::RegistryReplica& replica, db::SyncDb& store, std::string_view vault_id,
    const sync_protocol::Key& key, std::span<const sync_protocol::Envelope> frames) {
  IntakeReport report;
  std::vector<Opened> opened;
  opened.reserve(frames.size());
  std::size_t unopened = 0;
  for (const auto& frame : frames) {
    if (frame.vault != replica.vault || frame.page != db::kRegistryPage ||
        frame.kind != sync_protocol::FrameKind::Register) {
      return std::unexpected(CommandError::sync("relay served a mismatched registry frame"));
    }
    auto reg = open_registry_frame(key, replica.vault, frame);
    if (reg) {
      opened.push_back({&frame, std::move(*reg)});
    } else if (reg.error().decode_error) {
      return std::unexpected(
          CommandError::sync("relay served an undecodable register: " + *reg.error().decode_error));
    } else {
      ++unopened;
    }
  }
  if (unopened > 0) {
    // None opening says the key is wrong; only some says they were changed.
    if (unopened == frames.size()) {
      report.unreadable = true;
      return report;
    }
    return std::unexpected(CommandError::sync(
        fmt::format("{} of {} entries in the relay's list of notes couldn't be read. {}", unopened,
                    frames.size(), kTamperedList)));
  }

  // The window's rows (its frames, the entries they apply and the
  // frontier) commit together, a bounded number of frames at a time: the
  // store flushes once every few thousand frames rather than twice a
  // frame. A failed commit keeps none of its rows, and the replica, which
  // took them in, is rebuilt from what the store holds, so the next intake
  // takes the window again from the last commit. Nothing here touches the
  // vault's files: the moves it reports are made after it.
  WindowCommits commits(store, vault_id);
  auto released = release_window(replica, store, vault_id, key, opened, report, commits);
  if (auto committed = commits.finish(); !committed) {
    auto restored = restore_registry_replica(store, vault_id, replica.vault, replica.vault_root,
                                             replica.actor, key);
    if (restored) replica = std::move(*restored);
    if (released) return std::unexpected(std::move(committed.error()));
  }
  if (!released) return std::unexpected(std::move(released.error()));
  return report;
}

}  // namespace nolvi::features::sync::drive::registry

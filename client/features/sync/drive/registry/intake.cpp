// Served registry frames taken in: checked, opened, put in each writer's
// order, logged and applied.

#include <sodium.h>

#include <fmt/format.h>

#include "client/features/sync/drive/registry/registry.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::drive::registry {
namespace {

struct Opened {
  const sync_protocol::Envelope* frame;
  PageRegister reg;
};

// Logs a frame, adds its leaf and applies its register.
Result<void> release(db::RegistryReplica& replica, db::SyncDb& store, std::string_view vault_id,
                     const sync_protocol::Key& key, db::ActorId actor, std::uint64_t seq,
                     const db::Bytes& frame, const PageRegister& reg, IntakeReport& report) {
  if (auto ok = store.store_registry_frame(vault_id, actor, seq, frame, reg); !ok) return ok;
  if (auto leaf = replica.forest.append_leaf(actor, seq, frame); !leaf) {
    return std::unexpected(
        CommandError::sync("registry frame does not extend its writer's tree: " + leaf.error()));
  }
  return apply_served_register(replica, store, vault_id, key, reg, report);
}

// Releases the opened frames in each writer's order and stores the
// stream's frontier.
Result<void> release_window(db::RegistryReplica& replica, db::SyncDb& store,
                            std::string_view vault_id, const sync_protocol::Key& key,
                            std::vector<Opened>& opened, IntakeReport& report) {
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
                            sync_protocol::encode_envelope(frame), item.reg, report);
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
    std::vector<std::uint64_t> ready;
    for (std::uint64_t seq = frame.seq; replica.stash.contains({frame.actor, seq}); ++seq) {
      replica.version_vector.record(frame.actor, seq);
      ready.push_back(seq);
    }
    for (std::uint64_t seq : ready) {
      auto node = replica.stash.extract({frame.actor, seq});
      const db::StashedRegisterFrame& stashed = node.mapped();
      if (auto ok = release(replica, store, vault_id, key, frame.actor, seq, stashed.frame,
                            stashed.reg, report);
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
  // frontier) commit together: the store flushes once a window rather than
  // twice a frame. A failed commit keeps none of them, and the replica,
  // which took them in, is rebuilt from what the store holds, so the next
  // intake takes the whole window again. Nothing here touches the vault's
  // files: the moves it reports are made after it.
  db::SyncDb::WriteBatch window = store.batch_writes(vault_id);
  auto released = release_window(replica, store, vault_id, key, opened, report);
  if (auto committed = window.commit(); !committed) {
    auto restored = restore_registry_replica(store, vault_id, replica.vault, replica.vault_root,
                                             replica.actor, key);
    if (restored) replica = std::move(*restored);
    if (released) return std::unexpected(std::move(committed.error()));
  }
  if (!released) return std::unexpected(std::move(released.error()));
  return report;
}

}  // namespace nolvi::features::sync::drive::registry

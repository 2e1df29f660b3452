// Fresh page identities: a path that must stop being the page it was takes
// a new random page id, and the page it displaces is tombstoned through the
// registry's own log so every device learns it left.

#include <sodium.h>

#include "client/features/sync/db/sync_db.hpp"
#include "client/kernel/capture/clock.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// The stored register of `path`, decoded; none without one.
Result<std::optional<PageRegister>> stored_register(Connection& conn, std::string_view path) {
  auto blob = rows::blob_for_path(conn, kPageRegisterSql, path);
  if (!blob) return std::unexpected(std::move(blob.error()));
  if (!*blob) return std::optional<PageRegister>();
  auto reg = sync_mappings_wire::codec::decode_register(**blob);
  if (!reg) {
    return std::unexpected(CommandError::sync("corrupt local register for " + std::string(path) +
                                              ": " + reg.error().text()));
  }
  return std::optional<PageRegister>(std::move(*reg));
}

// Frames against the round's replica without touching it, and keeps the
// frame for the replica until the change has committed.
class ReplicaFraming final : public MintFraming {
 public:
  ReplicaFraming(RegistryReplica& replica, const sync_protocol::Key& key)
      : replica_(replica), key_(key) {}

  std::optional<JournalFrame> frame(const PageRegister& tombstone) override {
    made_ = frames::collect_register_changes(replica_, key_, tombstone);
    if (!made_) return std::nullopt;
    return JournalFrame{made_->frame, made_->envelope.actor, made_->envelope.seq};
  }
  std::uint64_t apply() override {
    return frames::apply_own_registry_frame(replica_, std::move(*made_));
  }

 private:
  RegistryReplica& replica_;
  const sync_protocol::Key& key_;
  std::optional<FramedRegister> made_;
};

}  // namespace

namespace connection {

Result<PageRegister> stamp_register(Connection& conn, const RegisterChange& change) {
  return register_clock::stamp(conn, change);
}

}  // namespace connection

Result<MintedIdentity> SyncDb::mint_page_identity(std::string_view vault_id, MintFraming& framing,
                                                  std::string_view path, ActorId actor) {
  if (auto r = registry::check_path(path); !r) return std::unexpected(std::move(r.error()));
  PageId fresh{};
  randombytes_buf(fresh.data(), fresh.size());
  // Read once: the tombstone and the new register share it.
  const std::uint64_t now = options_.wall_clock_ms
                                ? options_.wall_clock_ms()
                                : static_cast<std::uint64_t>(kernel::capture::now_ms());

  auto journaled = with_conn_write(vault_id, [&](Connection& conn) -> Result<bool> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    // Read under the same lock hold as the writes below: the file lifecycle
    // may store this path's register at any moment between two holds, and
    // a register read earlier would let this change overwrite it with no
    // tombstone for the page it names.
    auto stored = stored_register(conn, path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::optional<JournalFrame> journal;
    if (*stored) {
      const RegisterChange tombstone{
          std::string(path), (*stored)->stamp, now, actor, (*stored)->page, true};
      auto stamped = register_clock::stamp(conn, tombstone);
      if (!stamped) return std::unexpected(std::move(stamped.error()));
      journal = framing.frame(*stamped);
    }
    const RegisterChange live{
        std::string(path), *stored ? (*stored)->stamp : Hlc{}, now, actor, fresh, false};
    auto reg = register_clock::stamp(conn, live);
    if (!reg) return std::unexpected(std::move(reg.error()));
    const Bytes blob = sync_mappings_wire::codec::encode_register(*reg);
    if (auto r = registry::apply_registry_change(conn, path, fresh, blob, std::nullopt, journal,
                                                 std::nullopt);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
    return journal.has_value();
  });
  if (!journaled) return std::unexpected(std::move(journaled.error()));
  MintedIdentity minted{fresh, {}};
  // The replica learns of the frame only now that it is durable.
  if (*journaled) minted.journaled.push_back(framing.apply());
  return minted;
}

Result<MintedIdentity> SyncDb::mint_page_identity(std::string_view vault_id,
                                                  RegistryReplica& replica,
                                                  const sync_protocol::Key& registry_key,
                                                  std::string_view path, ActorId actor) {
  ReplicaFraming framing(replica, registry_key);
  return mint_page_identity(vault_id, framing, path, actor);
}

}  // namespace nolvi::features::sync::db

// Registry frames: deciding when a register deserves a frame, sealing it,
// taking frames into the registry replica, and gathering what the relay is
// owed (journaled frames first, then a walk over the stored registers) into
// pushes of at most kRegistryBatch envelopes.

#include <sqlite3.h>

#include <set>
#include <utility>

#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "sync-protocol/bounds.hpp"
#include "sync-protocol/nonces.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;
using sync_mappings_wire::RegisterMap;
using sync_protocol::Envelope;

std::int64_t as_stored(std::uint64_t v) { return static_cast<std::int64_t>(v); }

CommandError store_failure(const sqlstore::StoreError& e) { return connection::store_error(e); }

constexpr std::string_view kWalkPage =
    "SELECT path, blob FROM sync_page_registers\n"
    "                     WHERE path > ?1 ORDER BY path LIMIT ?2";

// Register order: the stamp pair, then the actor.
bool newer(const PageRegister& a, const PageRegister& b) {
  return a.stamp > b.stamp || (a.stamp == b.stamp && a.actor > b.actor);
}

// Whether `held` already has `reg`'s page at `reg` or above, so a frame
// for it would carry nothing new.
bool already_held(const RegisterMap& held, const PageRegister& reg) {
  auto it = held.find(reg.page);
  return it != held.end() && !newer(reg, it->second);
}

bool out_of_range(const PageRegister& reg) {
  return reg.stamp.physical >= sync_protocol::NUMERIC_BOUND ||
         reg.stamp.logical >= sync_protocol::NUMERIC_BOUND;
}

// The stored frames of the journaled seqs, in seq order; a seq the log
// does not hold is missing from the answer.
Result<std::vector<Bytes>> journaled_frames(Connection& conn, ActorId actor,
                                            const std::vector<std::uint64_t>& seqs) {
  std::string sql =
      "SELECT frame FROM sync_frames\n"
      "             WHERE page = ?1 AND actor = ?2 AND seq IN (";
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    sql += (i == 0 ? "?" : ",?") + std::to_string(i + 3);
  }
  sql += ") ORDER BY seq";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(store_failure(st.error()));
  for (auto r : {st->bind_blob(1, kRegistryPage), st->bind(2, as_stored(actor))}) {
    if (!r) return std::unexpected(store_failure(r.error()));
  }
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (auto r = st->bind(static_cast<int>(i + 3), as_stored(seqs[i])); !r) {
      return std::unexpected(store_failure(r.error()));
    }
  }
  std::vector<Bytes> frames;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(store_failure(row.error()));
    if (!*row) return frames;
    auto frame = rows::read_required_blob(*st, 0);
    if (!frame) return std::unexpected(std::move(frame.error()));
    frames.push_back(std::move(*frame));
  }
}

struct StoredRegister {
  std::string path;
  Bytes blob;
};

// One page of the register walk: at most `limit` registers after `cursor`.
Result<std::vector<StoredRegister>> walk_page(Connection& conn, const std::string& cursor,
                                              std::size_t limit) {
  auto st = rows::prepare_bound(conn, kWalkPage,
                                {std::string_view(cursor), static_cast<std::int64_t>(limit)});
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<StoredRegister> found;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(store_failure(row.error()));
    if (!*row) return found;
    if ((*st)->column_type(0) != SQLITE_TEXT) {
      return std::unexpected(store_failure((*st)->invalid_column_type(0)));
    }
    auto blob = rows::read_required_blob(**st, 1);
    if (!blob) return std::unexpected(std::move(blob.error()));
    found.push_back({(*st)->column_text(0).value_or(""), std::move(*blob)});
  }
}

}  // namespace

namespace frames {

Envelope seal_envelope(const sync_protocol::Key& key, sync_protocol::FrameKind kind,
                       const VaultId& vault, const PageId& page, ActorId actor, std::uint64_t seq,
                       std::span<const std::uint8_t> payload) {
  Envelope envelope;
  envelope.vault = vault;
  envelope.page = page;
  envelope.actor = actor;
  envelope.seq = seq;
  envelope.kind = kind;
  envelope.nonce = sync_protocol::nonces::fresh();
  envelope.ciphertext =
      sync_protocol::seal::seal_frame(key, envelope.nonce, kind, vault, page, actor, seq, payload);
  return envelope;
}

FramedRegister seal_register_frame(const sync_protocol::Key& key, const VaultId& vault,
                                   ActorId actor, std::uint64_t seq, const PageRegister& reg) {
  Envelope envelope = seal_envelope(key, sync_protocol::FrameKind::Register, vault, kRegistryPage,
                                    actor, seq, sync_mappings_wire::codec::encode_register(reg));
  Bytes frame = sync_protocol::encode_envelope(envelope);
  return {std::move(envelope), std::move(frame), reg};
}

std::optional<FramedRegister> frame_register_change(FramingContext& context,
                                                    const PageRegister& reg) {
  if (already_held(context.registers, reg)) return std::nullopt;
  const std::uint64_t seq = context.next_seq++;
  return seal_register_frame(context.key, context.vault, context.actor, seq, reg);
}

Envelope apply_registry_frame(RegistryReplica& replica, FramedRegister framed) {
  auto leaf = replica.forest.append_leaf(framed.envelope.actor, framed.envelope.seq, framed.frame);
  if (!leaf) {
    // Every caller hands frames in their actor's order; one that is not
    // would leave the forest short of a frame the log holds, and the next
    // fork check would see it. The register still merges: last-writer-wins
    // does not depend on the order frames arrive in.
    log::error(
        kLogTarget, "a registry frame does not extend its actor's tree",
        {{"actor", framed.envelope.actor}, {"seq", framed.envelope.seq}, {"reason", leaf.error()}});
  }
  if (out_of_range(framed.reg)) replica.out_of_range[framed.reg.page] = framed.reg;
  sync_mappings_wire::registry::merge_register_change(replica.registers, std::move(framed.reg));
  return std::move(framed.envelope);
}

std::optional<FramedRegister> collect_register_changes(const RegistryReplica& replica,
                                                       const sync_protocol::Key& key,
                                                       const PageRegister& reg) {
  FramingContext context{key, replica.registers, replica.vault, replica.actor, replica.next_seq};
  return frame_register_change(context, reg);
}

std::uint64_t apply_own_registry_frame(RegistryReplica& replica, FramedRegister framed) {
  const std::uint64_t seq = framed.envelope.seq;
  replica.next_seq = std::max(replica.next_seq, seq + 1);
  apply_registry_frame(replica, std::move(framed));
  return seq;
}

}  // namespace frames

Result<void> SyncDb::collect_registry_frames(const RegistryPush& push, ActorId actor,
                                             const sync_protocol::Key& registry_key,
                                             std::string_view vault_id,
                                             std::vector<std::uint64_t> journaled,
                                             RegistryReplica& replica) {
  std::size_t journal_next = 0;
  std::string cursor;
  bool walk_finished = false;
  for (;;) {
    std::vector<Envelope> batch;

    const std::size_t take = std::min(kRegistryBatch, journaled.size() - journal_next);
    if (take > 0) {
      const std::vector<std::uint64_t> seqs(journaled.begin() + journal_next,
                                            journaled.begin() + journal_next + take);
      journal_next += take;
      auto rows = with_conn(vault_id,
                            [&](Connection& conn) { return journaled_frames(conn, actor, seqs); });
      if (!rows) return std::unexpected(std::move(rows.error()));
      const std::size_t asked = std::set<std::uint64_t>(seqs.begin(), seqs.end()).size();
      if (rows->size() != asked) {
        log::warn(kLogTarget,
                  "the durable log is missing journaled registry frames; shipping what it holds",
                  {{"found", rows->size()}, {"asked", asked}});
      }
      for (const Bytes& frame : *rows) {
        auto envelope = sync_protocol::decode_envelope(frame);
        if (!envelope) {
          return std::unexpected(
              CommandError::sync("corrupt stored registry frame: " + envelope.error().text()));
        }
        batch.push_back(std::move(*envelope));
      }
    }

    std::vector<Envelope> walked;
    const std::size_t room = kRegistryBatch - std::min(kRegistryBatch, batch.size());
    while (!walk_finished && walked.size() < room) {
      const std::size_t limit = room - walked.size();
      auto rows =
          with_conn(vault_id, [&](Connection& conn) { return walk_page(conn, cursor, limit); });
      if (!rows) return std::unexpected(std::move(rows.error()));
      // The step's frames are logged in one commit (a vault's first push
      // frames a register for every page), then taken into the replica.
      // A register is framed against the replica as it was before the
      // step: each row of the walk is another path, so another page.
      std::vector<FramedRegister> framed;
      const std::uint64_t first_seq = replica.next_seq;
      for (const StoredRegister& row : *rows) {
        cursor = row.path;
        auto reg = sync_mappings_wire::codec::decode_register(row.blob);
        if (!reg) {
          replica.next_seq = first_seq;
          return std::unexpected(
              CommandError::sync("corrupt local register: " + reg.error().text()));
        }
        auto kept = replica.out_of_range.find(reg->page);
        if (kept != replica.out_of_range.end() && kept->second == *reg) continue;
        if (already_held(replica.registers, *reg)) continue;
        const std::uint64_t seq = replica.next_seq++;
        framed.push_back(
            frames::seal_register_frame(registry_key, replica.vault, replica.actor, seq, *reg));
      }
      if (auto stored = store_registry_frames(vault_id, replica.actor, framed); !stored) {
        // The frames never reached the log, so their seqs are still free:
        // the replica can go on framing without a hole in its own log.
        replica.next_seq = first_seq;
        return stored;
      }
      for (FramedRegister& one : framed)
        walked.push_back(frames::apply_registry_frame(replica, std::move(one)));
      if (rows->size() < limit) walk_finished = true;
    }

    for (Envelope& envelope : walked) batch.push_back(std::move(envelope));
    if (batch.empty()) return {};
    if (auto pushed = push(std::move(batch), replica); !pushed) return pushed;
  }
}

}  // namespace nolvi::features::sync::db

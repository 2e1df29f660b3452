#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/lane.hpp"
#include "sync-protocol/assets.hpp"
#include "sync-protocol/nonces.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::drive::assets::lane {

namespace {

using sync_protocol::Digest;
using sync_protocol::Id16;

constexpr std::uint64_t kLargestStored = std::numeric_limits<std::int64_t>::max();

Result<void> bind_floor_key(sqlstore::Statement& st, std::uint64_t actor, const Id16& vault) {
  if (auto b = st.bind(1, static_cast<std::int64_t>(actor)); !b) {
    return std::unexpected(db::connection::store_error(b.error()));
  }
  if (auto b = st.bind_blob(2, vault); !b) {
    return std::unexpected(db::connection::store_error(b.error()));
  }
  return {};
}

// The bytes this device last held at the row's path: what the next entry
// was edited from.
std::optional<Digest> base_hash(const AssetRow& row, std::uint64_t actor) {
  if (row.reg && row.materialized == row.reg->revision) return row.reg->hash;
  if (row.held_hash) return row.held_hash;
  if (row.reg && row.reg->revision.actor == actor && !row.reg->blob && !row.reg->tombstone) {
    return row.reg->hash;
  }
  return std::nullopt;
}

bool excluded(const AssetRow& row) {
  return row.cause == AssetCause::TooLarge || row.cause == AssetCause::PathTooLong;
}

// What a "stored" verdict makes of the row: the write is its register
// half now, and a stored tombstone ends the local half with it.
void take_stored(AssetRow& row, const RegisterWrite& w) {
  row.reg =
      db::AssetRegister{w.revision,  w.path,       w.hash,      static_cast<std::int64_t>(w.size),
                        w.tombstone, std::nullopt, std::nullopt};
  row.held_hash.reset();
  row.cause.reset();
  if (w.tombstone) {
    row.local.reset();
    row.materialized.reset();
    row.restore = false;
  }
}

Result<void> apply_verdict(AssetRow& row, const RegisterWrite& w,
                           const std::optional<relay_client::AssetWriteOutcome>& outcome,
                           db::SyncDb& db, std::string_view vault_id) {
  const std::string asset = db::asset_id_debug(w.asset);
  const std::string revision = revision_debug(w.revision);
  if (!outcome) {
    log::warn(kLogTarget, "the relay's register reply carried no verdict for a planned write",
              {{"local_id", vault_id}, {"asset", asset}, {"revision", revision}});
    return {};
  }
  switch (*outcome) {
    case relay_client::AssetWriteOutcome::Stored: {
      take_stored(row, w);
      if (w.tombstone) {
        if (auto d = db.delete_asset_intents_of(vault_id, w.asset); !d) return d;
      }
      if (auto p = db.put_asset(vault_id, row); !p) return p;
      if (w.tombstone) return db.delete_asset_session(vault_id, w.asset);
      return {};
    }
    case relay_client::AssetWriteOutcome::Stale:
      log::debug(kLogTarget,
                 "register write lost by revision; the winner's record arrives on the next poll",
                 {{"local_id", vault_id}, {"asset", asset}, {"revision", revision}});
      return db.put_asset(vault_id, row);
    case relay_client::AssetWriteOutcome::Refused: break;
  }
  log::warn(kLogTarget,
            "register write refused — the account's storage ceiling, or a revision coordinate the "
            "relay did not accept from this session; the asset fails with a visible cause, never "
            "the vault",
            {{"local_id", vault_id}, {"asset", asset}, {"revision", revision}});
  row.cause = AssetCause::Quota;
  return db.put_asset(vault_id, row);
}

}  // namespace

Result<std::uint64_t> read_counter_floor(kernel::account::AccountStore& store, std::uint64_t actor,
                                         const Id16& vault) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto st = (*conn)->prepare_cached(
      "SELECT floor FROM asset_counter_floor WHERE actor = ?1 AND vault = ?2");
  if (!st) return std::unexpected(db::connection::store_error(st.error()));
  if (auto b = bind_floor_key(**st, actor, vault); !b) return std::unexpected(std::move(b.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(db::connection::store_error(row.error()));
  if (!*row) return 0;
  if ((*st)->column_type(0) != SQLITE_INTEGER) {
    return std::unexpected(db::connection::store_error((*st)->invalid_column_type(0)));
  }
  const std::int64_t floor = (*st)->column_int64(0);
  if (floor < 0) {
    return std::unexpected(db::connection::store_error(sqlstore::StoreError::other(
        fmt::format("Integral value out of range at index 0: {}", floor))));
  }
  return static_cast<std::uint64_t>(floor);
}

Result<void> raise_counter_floor(kernel::account::AccountStore& store, std::uint64_t actor,
                                 const Id16& vault, std::uint64_t floor) {
  if (floor > kLargestStored) {
    return std::unexpected(CommandError::sync(
        fmt::format("asset register counter {} is beyond what the account store holds", floor)));
  }
  auto conn = store.lock();
  if (!conn) return std::unexpected(std::move(conn.error()));
  Result<void> written = [&]() -> Result<void> {
    auto st = (*conn)->prepare_cached(
        "INSERT INTO asset_counter_floor (actor, vault, floor) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(actor, vault) DO UPDATE SET floor = MAX(floor, excluded.floor)");
    if (!st) return std::unexpected(db::connection::store_error(st.error()));
    if (auto b = bind_floor_key(**st, actor, vault); !b) return b;
    if (auto b = (*st)->bind(3, static_cast<std::int64_t>(floor)); !b) {
      return std::unexpected(db::connection::store_error(b.error()));
    }
    if (auto r = (*st)->run(); !r) return std::unexpected(db::connection::store_error(r.error()));
    return {};
  }();
  store.exhaustion().observe_data_root_result(written);
  return written;
}

std::vector<RegisterWrite> plan_register_writes(std::span<const AssetRow> rows,
                                                std::span<const AssetId> tombstones,
                                                std::uint64_t actor,
                                                const db::AssetRevision& revision,
                                                std::string_view vault_id) {
  const std::set<AssetId> doomed(tombstones.begin(), tombstones.end());
  std::vector<RegisterWrite> writes;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (writes.size() == kRegisterWriteCap) {
      log::debug(
          kLogTarget, "register push hit its per-round write cap; the rest follows next round",
          {{"local_id", vault_id}, {"cap", kRegisterWriteCap}, {"remaining", rows.size() - i}});
      break;
    }
    const AssetRow& row = rows[i];
    RegisterWrite w;
    w.asset = row.asset;
    w.path = row.path;
    w.base = base_hash(row, actor);
    w.row = i;
    w.revision = revision;
    if (doomed.contains(row.asset)) {
      if (row.reg && row.reg->tombstone) continue;
      if (row.reg) {
        w.hash = row.reg->hash;
        w.size = static_cast<std::uint64_t>(row.reg->size);
      }
      w.tombstone = true;
    } else if (owes_register_write(row) && !excluded(row)) {
      // A row that owes a write always records a hashed file.
      w.hash = *row.local->hash;
      w.size = static_cast<std::uint64_t>(row.local->size);
    } else {
      continue;
    }
    writes.push_back(std::move(w));
  }
  return writes;
}

std::vector<relay_client::AssetWrite> seal_register_writes(std::span<const RegisterWrite> writes,
                                                           const Id16& vault,
                                                           const sync_protocol::Key& key) {
  std::vector<relay_client::AssetWrite> sealed;
  sealed.reserve(writes.size());
  for (const RegisterWrite& w : writes) {
    relay_client::AssetWrite out;
    out.asset = w.asset;
    out.revision = w.revision;
    out.nonce = sync_protocol::nonces::fresh();
    const sync_protocol::assets::AssetEntry entry{w.path, w.hash, w.base, w.size,
                                                  static_cast<std::uint8_t>(w.tombstone ? 1 : 0)};
    const auto plain = sync_protocol::assets::encode_asset_entry(entry);
    out.ciphertext =
        sync_protocol::seal::seal_asset(key, out.nonce, false, vault, w.asset, w.revision.counter,
                                        w.revision.actor, sync_protocol::ByteView(plain));
    out.bytes_follow = !w.tombstone;
    sealed.push_back(std::move(out));
  }
  return sealed;
}

Result<const relay_client::AssetResponse*> register_answer(
    const relay_client::BatchResponse& answer) {
  if (!answer.assets) {
    return std::unexpected(CommandError::sync("a register push was not answered on its plane"));
  }
  return &*answer.assets;
}

Result<RegisterPush> push_register(std::vector<AssetRow>& rows, std::span<const AssetId> tombstones,
                                   kernel::account::AccountStore& account, db::SyncDb& db,
                                   relay_client::HistoryRelay& relay, std::string_view vault_id,
                                   const Id16& vault, const sync_protocol::Key& key,
                                   std::uint64_t actor, std::uint64_t registry_at) {
  auto floor = read_counter_floor(account, actor, vault);
  if (!floor) return std::unexpected(std::move(floor.error()));
  std::uint64_t top = 0;
  for (const AssetRow& row : rows) {
    if (row.reg) top = std::max(top, row.reg->revision.counter);
  }
  const std::uint64_t drawn = std::max(*floor, top);
  // A counter past the store's range is refused by the floor write below.
  const db::AssetRevision revision{
      drawn == std::numeric_limits<std::uint64_t>::max() ? drawn : drawn + 1, actor};

  RegisterPush push;
  push.writes = plan_register_writes(rows, tombstones, actor, revision, vault_id);
  if (push.writes.empty()) return push;
  // Remembered before anything leaves, so a counter the relay never
  // stores is still never drawn again.
  if (auto raised = raise_counter_floor(account, actor, vault, revision.counter); !raised) {
    return std::unexpected(std::move(raised.error()));
  }

  relay_client::BatchRequest request{
      vault, relay_client::batch_mode::Push{registry_at}, {}, std::nullopt, std::nullopt};
  request.assets.emplace();
  request.assets->writes = seal_register_writes(push.writes, vault, key);
  auto answer = relay.exchange_batch(request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->verdict == relay_client::BatchVerdict::PushWithheld) {
    push.withheld = true;
    return push;
  }
  if (answer->verdict == relay_client::BatchVerdict::WriteRefused) {
    return std::unexpected(CommandError::write_refused());
  }
  auto lane = register_answer(*answer);
  if (!lane) return std::unexpected(std::move(lane.error()));

  for (const RegisterWrite& w : push.writes) {
    const auto& verdicts = (*lane)->writes;
    auto found = std::ranges::find_if(
        verdicts, [&](const relay_client::AssetWriteResult& r) { return r.asset == w.asset; });
    std::optional<relay_client::AssetWriteOutcome> outcome;
    if (found != verdicts.end()) outcome = found->outcome;
    if (auto applied = apply_verdict(rows[w.row], w, outcome, db, vault_id); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return push;
}

}  // namespace nolvi::features::sync::drive::assets::lane

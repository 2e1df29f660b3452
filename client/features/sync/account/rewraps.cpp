// The durable records of a master-password change: the open KDF pair, the
// lease epoch, the per-vault re-wrap markers and the staged kit seed.

#include <algorithm>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/rows.hpp"

namespace nolvi::features::sync::account {
namespace {

using sqlstore::Statement;

// Keeps an absent value apart from an empty one: only the absent one is bound as NULL.
sqlstore::StoreResult<void> bind_blob_or_null(Statement& st, int index,
                                              const std::optional<std::vector<std::uint8_t>>& v) {
  return v ? st.bind_blob(index, *v) : st.bind_null(index);
}

}  // namespace

// A change counts as open only when both columns are set. A row with from = 1 and to = NULL reads
// as no change here; that state is the one kdf_retune_marked looks for.
Result<std::optional<KdfChange>> kdf_change(AccountStore& store) {
  auto pair = rows::read_one<std::optional<KdfChange>>(
      store, "SELECT change_from_kdf, change_to_kdf FROM account WHERE id = 0", nullptr,
      [](const Statement& st) -> Result<std::optional<KdfChange>> {
        std::uint8_t versions[2];
        for (int col = 0; col < 2; ++col) {
          auto v = rows::optional_integer(st, col);
          if (!v) return std::unexpected(v.error());
          if (!*v) return std::optional<KdfChange>();
          // A KDF version is one byte; anything else was not written by a change.
          if (**v < 0 || **v > 255) {
            // The column does hold an integer at this point, but an out-of-range one is reported
            // with the same error as a wrong column type.
            return std::unexpected(rows::store_error(st.invalid_column_type(col)));
          }
          versions[col] = static_cast<std::uint8_t>(**v);
        }
        return std::optional<KdfChange>(KdfChange{versions[0], versions[1]});
      });
  // A missing account row and an incomplete pair leave different optionals empty; both are
  // returned as no open change.
  if (!pair) return std::unexpected(pair.error());
  if (!*pair) return std::optional<KdfChange>();
  return std::move(**pair);
}

// Records the pair without touching kdf_version, which moves only when settle_kdf_change runs.
// Both columns are set in one statement, so a reader does not meet half a pair from this call.
Result<void> set_kdf_change(AccountStore& store, KdfChange change) {
  if (auto actor = store.device_actor_id(); !actor) return std::unexpected(actor.error());
  return rows::write(store,
                     "UPDATE account SET change_from_kdf = ?1, change_to_kdf = ?2 WHERE id = 0",
                     [&](Statement& st) -> sqlstore::StoreResult<void> {
                       if (auto r = st.bind(1, std::int64_t{change.from}); !r) return r;
                       return st.bind(2, std::int64_t{change.to});
                     });
}

// SQL evaluates the right-hand sides against the row as it was, so kdf_version receives the target
// although the same statement clears it: a pair of 1 and 2 leaves version 2 and two NULLs. The
// WHERE condition makes a repeated call harmless, since without it the second run would overwrite
// the version with NULL.
Result<void> settle_kdf_change(AccountStore& store) {
  return rows::write(store,
                     "UPDATE account SET kdf_version = change_to_kdf, change_from_kdf = NULL, "
                     "change_to_kdf = NULL WHERE id = 0 AND change_to_kdf IS NOT NULL");
}

// IS yields 0 or 1 even for NULL operands, where = would yield NULL and make the integer reader
// fail. From 1 with no target gives true; 1 and 2, or two NULLs, give false. Without an account
// row the answer is false as well.
Result<bool> kdf_retune_marked(AccountStore& store) {
  auto marked = rows::read_one<bool>(
      store, "SELECT change_from_kdf IS 1 AND change_to_kdf IS NULL FROM account WHERE id = 0",
      nullptr, [](const Statement& st) -> Result<bool> {
        auto v = rows::integer(st, 0);
        if (!v) return std::unexpected(v.error());
        return *v != 0;
      });
  if (!marked) return std::unexpected(marked.error());
  return marked->value_or(false);
}

// Unlike settle_kdf_change this ignores the recorded target: the version becomes 1 and an open
// pair or a retune mark is dropped with it.
Result<void> reset_kdf_version(AccountStore& store) {
  return rows::write(store,
                     "UPDATE account SET kdf_version = ?1, change_from_kdf = NULL, "
                     "change_to_kdf = NULL WHERE id = 0",
                     [](Statement& st) { return st.bind(1, std::int64_t{1}); });
}

// The fixed id 0 keeps the table to one row from this writer, so a later epoch replaces the
// earlier one. No comparison is made, and a lower epoch is stored as readily as a higher one.
Result<void> store_key_epoch(AccountStore& store, std::int64_t epoch) {
  return rows::write(store,
                     "INSERT INTO account_key_epoch (id, key_epoch) VALUES (0, ?1) "
                     "ON CONFLICT(id) DO UPDATE SET key_epoch = excluded.key_epoch",
                     [&](Statement& st) { return st.bind(1, epoch); });
}

// One row can speak for the whole set because write_pending_rewraps and restamp_pending_rewraps
// give all markers the same epoch. The ordering makes the choice repeatable, and an empty table
// gives none.
Result<std::optional<std::int64_t>> pending_rewrap_epoch(AccountStore& store) {
  return rows::read_one<std::int64_t>(
      store, "SELECT key_epoch FROM pending_rewrap ORDER BY local_vault_id LIMIT 1", nullptr,
      [](const Statement& st) { return rows::integer(st, 0); });
}

// Replaces the whole set of markers: the old rows go and the new ones arrive in one transaction,
// so a failed insert brings the old set back. An empty list therefore just clears the table. The
// parameter shares its name with the rows namespace, but lookup before :: skips variables, so
// rows::run still resolves.
Result<void> write_pending_rewraps(AccountStore& store, const std::vector<PendingRewrapRow>& rows,
                                   std::int64_t epoch) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  auto written = [&]() -> Result<void> {
    auto tx = sqlstore::Transaction::begin(**conn);
    if (!tx) return std::unexpected(rows::store_error(tx.error()));
    if (auto r = rows::run(**conn, "DELETE FROM pending_rewrap"); !r) {
      return std::unexpected(r.error());
    }
    for (const PendingRewrapRow& row : rows) {
      auto r = rows::run(
          **conn,
          "INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, put_done, root, "
          "new_wrapped_root, key_epoch) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          [&](Statement& st) -> sqlstore::StoreResult<void> {
            // The braced list performs all seven binds, left to right, before the loop looks at
            // the first result. A failed bind is returned from there and the insert does not run.
            for (auto b : {st.bind(1, row.local_vault_id), st.bind_blob(2, row.vault_id),
                           st.bind_blob(3, row.new_wrapped),
                           st.bind(4, std::int64_t{row.put_done != 0 ? 1 : 0}),
                           bind_blob_or_null(st, 5, row.root),
                           bind_blob_or_null(st, 6, row.new_wrapped_root), st.bind(7, epoch)}) {
              if (!b) return b;
            }
            return {};
          });
      if (!r) return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(rows::store_error(r.error()));
    return {};
  }();
  // This outcome carries no row count, so a success is reported even when there was nothing to
  // delete or insert.
  rows::observe(store, written);
  return written;
}

namespace {

CommandError width_error(std::string_view text) {
  return CommandError::io(IoError(IoErrorKind::Other, std::string(text)));
}

// A stored id of exactly 16 bytes.
std::optional<std::array<std::uint8_t, 16>> id16(const std::vector<std::uint8_t>& bytes) {
  // The copy below writes as many bytes as the input has, so a longer input would run past the
  // 16-byte array without this check.
  if (bytes.size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

}  // namespace

// Works in two passes: the raw rows are collected while the connection is held, then converted
// after it has been released. One marker of a wrong width fails the whole read instead of being
// left out, so a caller does not take a partial list for the full one.
Result<std::vector<PendingRewrap>> pending_rewraps(AccountStore& store) {
  std::vector<PendingRewrapRow> raw;
  {
    auto conn = store.lock();
    if (!conn) return std::unexpected(conn.error());
    // read_pending_rewrap_row reads by position, so the order in kPendingRewrapColumns has to stay
    // in step with its indexes 0 to 5.
    auto st = (*conn)->prepare_cached("SELECT " + std::string(kPendingRewrapColumns) +
                                      "\nFROM pending_rewrap ORDER BY local_vault_id");
    if (!st) return std::unexpected(rows::store_error(st.error()));
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(rows::store_error(row.error()));
      if (!*row) break;
      auto read = read_pending_rewrap_row(**st);
      if (!read) return std::unexpected(read.error());
      raw.push_back(std::move(*read));
    }
  }
  std::vector<PendingRewrap> markers;
  markers.reserve(raw.size());
  for (PendingRewrapRow& row : raw) {
    auto vault = id16(row.vault_id);
    if (!vault) return std::unexpected(width_error("pending_rewrap.vault_id is not 16 bytes"));
    std::optional<std::array<std::uint8_t, 16>> root;
    // An absent root is legitimate and stays empty; only a root that is present with another width
    // is an error.
    if (row.root) {
      root = id16(*row.root);
      if (!root) return std::unexpected(width_error(kernel::account::kBadRootWidth));
    }
    // The values are given by position and must follow the field order of PendingRewrap. The moves
    // empty parts of the raw row, which is not used again.
    markers.push_back(PendingRewrap{std::move(row.local_vault_id), std::move(row.new_wrapped),
                                    std::move(row.new_wrapped_root), *vault, root,
                                    row.put_done != 0});
  }
  return markers;
}

// Repeating the call changes nothing further, and an id without a marker is not an error.
Result<void> mark_put_done(AccountStore& store, std::string_view local_vault_id) {
  return rows::write(store, "UPDATE pending_rewrap SET put_done = 1 WHERE local_vault_id = ?1",
                     [&](Statement& st) { return st.bind(1, local_vault_id); });
}

// Touches all markers at once: the new wraps stay as they are, but puts finished under the earlier
// epoch count as not done again.
Result<void> restamp_pending_rewraps(AccountStore& store, std::int64_t epoch) {
  return rows::write(store, "UPDATE pending_rewrap SET put_done = 0, key_epoch = ?1",
                     [&](Statement& st) { return st.bind(1, epoch); });
}

// Afterwards pending_rewrap_epoch finds no row and reports none.
Result<void> clear_pending_rewraps(AccountStore& store) {
  return rows::write(store, "DELETE FROM pending_rewrap");
}

}  // namespace nolvi::features::sync::account

namespace nolvi::features::sync::account {

// Stores the new seed beside the current one, since the copied kit keeps its wrapped_seed, and
// leaves the stored generation alone. Only the returned StagedSeed carries the next number: a kit
// at generation 3 stays at 3 in the table while the result says 4. Without a staging nothing is
// written and the result is none.
Result<std::optional<StagedSeed>> stage_kit_seed(account::AccountStore& store,
                                                 const std::optional<KitStaging>& staging,
                                                 std::int64_t epoch) {
  if (!staging) return std::optional<StagedSeed>();
  // The copy starts from the complete kit because store_recovery_kit overwrites all the kit's
  // columns, not just the ones changed here.
  account::StoredRecoveryKit kit = staging->kit;
  kit.new_wrapped_seed = staging->new_wrapped_seed;
  kit.key_epoch = epoch;
  if (auto r = account::store_recovery_kit(store, kit); !r) return std::unexpected(r.error());
  return StagedSeed{staging->new_wrapped_seed, staging->kit.kit_generation + 1};
}

}  // namespace nolvi::features::sync::account

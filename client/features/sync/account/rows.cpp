// The account store's row readers and writers: the account row's plain
// fields, the vault roots, the key epoch and the recovery kit.

#include "client/features/sync/account/rows.hpp"

#include <sqlite3.h>

#include "client/features/sync/account/account.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::sync::account {

namespace rows {

CommandError store_error(const sqlstore::StoreError& error) {
  return kernel::cache_db::to_command_error(error);
}

// Returns how many rows the statement changed as the difference of the connection's running total:
// 10 before and 12 after gives 2. A statement that matches nothing gives 0. The caller must
// already hold the connection, which lets several runs share one transaction.
Result<std::int64_t> run(sqlstore::Connection& conn, std::string_view sql, const Binder& bind) {
  const std::int64_t before = conn.total_changes();
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(store_error(st.error()));
  // Statements without parameters come with an empty binder, which must not be called.
  if (bind) {
    if (auto r = bind(**st); !r) return std::unexpected(store_error(r.error()));
  }
  if (auto r = (*st)->run(); !r) return std::unexpected(store_error(r.error()));
  return conn.total_changes() - before;
}

// A success with no changed rows proves nothing about the disk still taking writes, so it is not
// passed on. Errors are, and the order of the test matters, as the count exists only on success.
void observe(const kernel::account::AccountStore& store, const Result<std::int64_t>& changed) {
  if (changed && *changed == 0) return;
  store.exhaustion().observe_data_root_result(changed);
}

// Without a count there is no way to spot an empty write, so both success and failure are passed
// on.
void observe(const kernel::account::AccountStore& store, const Result<void>& outcome) {
  store.exhaustion().observe_data_root_result(outcome);
}

// The path for a single statement: it takes the connection itself, runs, and observes the result
// before returning an error. Code that already holds the connection for a transaction calls run
// instead. A statement that matched no row is a success here, and the caller cannot tell the
// difference.
Result<void> write(kernel::account::AccountStore& store, std::string_view sql, const Binder& bind) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  auto changed = run(**conn, sql, bind);
  observe(store, changed);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

namespace {

CommandError wrong_type(const sqlstore::Statement& st, int col) {
  return store_error(st.invalid_column_type(col));
}

}  // namespace

// Checks the storage class first because SQLite converts on request: a text value would otherwise
// come back as bytes without complaint. Once the type is right, a missing value from column_blob
// is taken as an empty blob.
Result<std::vector<std::uint8_t>> blob(const sqlstore::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_BLOB) return std::unexpected(wrong_type(st, col));
  return st.column_blob(col).value_or(std::vector<std::uint8_t>{});
}

// NULL is the one extra case allowed; a value of another type is still an error and not read as
// absent.
Result<std::optional<std::vector<std::uint8_t>>> optional_blob(const sqlstore::Statement& st,
                                                               int col) {
  using Blob = std::vector<std::uint8_t>;
  if (st.column_type(col) == SQLITE_NULL) return std::optional<Blob>();
  auto b = blob(st, col);
  if (!b) return std::unexpected(b.error());
  return std::optional<Blob>(std::move(*b));
}

// Applies the same strictness to text, so a stored number 5 is refused instead of being read as
// "5".
Result<std::string> text(const sqlstore::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return std::unexpected(wrong_type(st, col));
  return st.column_text(col).value_or(std::string());
}

Result<std::optional<std::string>> optional_text(const sqlstore::Statement& st, int col) {
  if (st.column_type(col) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(st, col);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

// SQLite would convert here too, turning the text "abc" into 0 and cutting 1.5 down to 1. The type
// check turns both into errors.
Result<std::int64_t> integer(const sqlstore::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) return std::unexpected(wrong_type(st, col));
  return st.column_int64(col);
}

Result<std::optional<std::int64_t>> optional_integer(const sqlstore::Statement& st, int col) {
  if (st.column_type(col) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto i = integer(st, col);
  if (!i) return std::unexpected(i.error());
  return std::optional<std::int64_t>(*i);
}

}  // namespace rows

namespace {

using sqlstore::Statement;
using Blob = std::vector<std::uint8_t>;
using rows::blob;
using rows::integer;
using rows::optional_blob;
using rows::optional_integer;
using rows::optional_text;
using rows::read_one;
using rows::text;

// A single optional column of the account row: none without the row.
Result<std::optional<std::string>> account_text(AccountStore& store, std::string_view sql) {
  // Two optionals come back, the outer for the row and the inner for the column. They are merged,
  // so a caller learns that there is no value but not whether the row was missing.
  auto value = read_one<std::optional<std::string>>(
      store, sql, nullptr, [](const Statement& st) { return optional_text(st, 0); });
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>();
  return std::move(**value);
}

// Turns a blob into an array of exactly N bytes and refuses shorter and longer ones before
// copying. A wrong width is a sync error with the given text, whereas a wrong column type is
// reported as a store error.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> exact(const Blob& bytes, std::string_view refusal) {
  if (bytes.size() != N) return std::unexpected(CommandError::sync(std::string(refusal)));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Reads by position, so the indexes 0 to 6 must match the column list in read_vault_root. All
// columns are type-checked before widths and the key source are examined.
Result<StoredVaultRoot> vault_root_row(const Statement& st) {
  auto root = blob(st, 0);
  if (!root) return std::unexpected(root.error());
  auto wrapped = blob(st, 1);
  if (!wrapped) return std::unexpected(wrapped.error());
  auto generation = blob(st, 2);
  if (!generation) return std::unexpected(generation.error());
  auto source = text(st, 3);
  if (!source) return std::unexpected(source.error());
  auto epoch = integer(st, 4);
  if (!epoch) return std::unexpected(epoch.error());
  auto kit_wrap = optional_blob(st, 5);
  if (!kit_wrap) return std::unexpected(kit_wrap.error());
  auto kit_rotation = optional_integer(st, 6);
  if (!kit_rotation) return std::unexpected(kit_rotation.error());

  StoredVaultRoot out;
  auto root_id = exact<16>(*root, kernel::account::kBadRootWidth);
  if (!root_id) return std::unexpected(root_id.error());
  auto generation_id = exact<16>(*generation, "a stored generation id is not 16 bytes");
  if (!generation_id) return std::unexpected(generation_id.error());
  // Only one key source is accepted. This check is what allows key_source to be set to a constant
  // below, so admitting a second source means changing both places.
  if (*source != "derived")
    return std::unexpected(CommandError::sync("unknown key source " + *source));
  out.root = *root_id;
  out.wrapped_root = std::move(*wrapped);
  out.generation = *generation_id;
  out.key_source = kernel::account::KeySource::Derived;
  out.epoch = *epoch;
  out.kit_wrap = std::move(*kit_wrap);
  out.kit_rotation = *kit_rotation;
  return out;
}

// Positions again follow the SELECT, here the one in load_recovery_kit. The kit is filled only
// after all eight columns have been read without error.
Result<StoredRecoveryKit> kit_row(const Statement& st) {
  StoredRecoveryKit kit;
  auto email = text(st, 0);
  if (!email) return std::unexpected(email.error());
  auto seed = blob(st, 1);
  if (!seed) return std::unexpected(seed.error());
  std::int64_t counters[4];
  // Covers the four required integers in columns 2 to 5: i = 0 reads column 2, the generation, and
  // i = 3 reads column 5, the published flag.
  for (int i = 0; i < 4; ++i) {
    auto v = integer(st, 2 + i);
    if (!v) return std::unexpected(v.error());
    counters[i] = *v;
  }
  auto staged = optional_blob(st, 6);
  if (!staged) return std::unexpected(staged.error());
  auto epoch = optional_integer(st, 7);
  if (!epoch) return std::unexpected(epoch.error());
  kit.email = std::move(*email);
  kit.wrapped_seed = std::move(*seed);
  kit.kit_generation = counters[0];
  kit.kit_rotation = counters[1];
  // Any nonzero number counts as true for the two flags, though store_recovery_kit writes just 0
  // and 1.
  kit.kit_pending = counters[2] != 0;
  kit.seed_published = counters[3] != 0;
  kit.new_wrapped_seed = std::move(*staged);
  kit.key_epoch = *epoch;
  return kit;
}

// The overloads let the kit's optional blob and optional integer be bound the same way, with NULL
// for an absent value, which the optional readers turn back into none.
sqlstore::StoreResult<void> bind_optional(Statement& st, int index,
                                          const std::optional<Blob>& value) {
  return value ? st.bind_blob(index, *value) : st.bind_null(index);
}

sqlstore::StoreResult<void> bind_optional(Statement& st, int index,
                                          const std::optional<std::int64_t>& value) {
  return value ? st.bind(index, *value) : st.bind_null(index);
}

}  // namespace

// Finds roots of the current account and roots filed without an e-mail. If the account has no
// e-mail itself, the comparison is NULL and only the latter match. A root filed under another
// e-mail gives none, not an error.
Result<std::optional<StoredVaultRoot>> read_vault_root(AccountStore& store,
                                                       std::string_view vault_id) {
  return read_one<StoredVaultRoot>(
      store,
      "SELECT root, wrapped_root, generation, key_source, epoch, kit_wrap, kit_rotation "
      "FROM vault_roots WHERE local_vault_id = ?1 "
      "AND (email IS NULL OR email = (SELECT email FROM account WHERE id = 0))",
      [&](Statement& st) { return st.bind(1, vault_id); }, vault_root_row);
}

// None means that either the account row or its e-mail is missing. An e-mail stored as empty text
// would still count as present.
Result<std::optional<std::string>> load_email(AccountStore& store) {
  return account_text(store, "SELECT email FROM account WHERE id = 0");
}

Result<std::optional<std::string>> device_label(AccountStore& store) {
  return account_text(store, "SELECT device_label FROM account WHERE id = 0");
}

Result<std::optional<std::string>> bound_origin(AccountStore& store) {
  return account_text(store, "SELECT bound_origin FROM account WHERE id = 0");
}

// Updates an existing account row only; without one nothing is stored and the call succeeds.
Result<void> set_device_label(AccountStore& store, std::string_view label) {
  return rows::write(store, "UPDATE account SET device_label = ?1 WHERE id = 0",
                     [&](Statement& st) { return st.bind(1, label); });
}

// None until store_key_epoch has written the row, and again after wipe_account has deleted it, so
// callers must not read it as epoch 0.
Result<std::optional<std::int64_t>> load_key_epoch(AccountStore& store) {
  return read_one<std::int64_t>(store, "SELECT key_epoch FROM account_key_epoch WHERE id = 0",
                                nullptr, [](const Statement& st) { return integer(st, 0); });
}

// A kit filed under a different e-mail than the account's is treated as absent. The same holds
// when the account has no e-mail, since comparing with NULL matches nothing.
Result<std::optional<StoredRecoveryKit>> load_recovery_kit(AccountStore& store) {
  return read_one<StoredRecoveryKit>(
      store,
      "SELECT email, wrapped_seed, kit_generation, kit_rotation, kit_pending, seed_published, "
      "new_wrapped_seed, key_epoch FROM recovery_kit "
      "WHERE id = 0 AND email = (SELECT email FROM account WHERE id = 0)",
      nullptr, kit_row);
}

// Writes the kit and the account's e-mail together, because load_recovery_kit finds a kit only
// when the two agree. A failure to obtain the device actor id ends the call before the connection
// is taken.
Result<void> store_recovery_kit(AccountStore& store, const StoredRecoveryKit& kit) {
  if (auto actor = store.device_actor_id(); !actor) return std::unexpected(actor.error());
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  auto written = [&]() -> Result<void> {
    // One transaction covers both writes. Were the e-mail stored alone, a kit row still under the
    // old e-mail would no longer be found.
    auto tx = sqlstore::Transaction::begin(**conn);
    if (!tx) return std::unexpected(rows::store_error(tx.error()));
    auto email = rows::run(**conn, "UPDATE account SET email = ?1 WHERE id = 0",
                           [&](Statement& st) { return st.bind(1, kit.email); });
    if (!email) return std::unexpected(email.error());
    // On conflict all columns are replaced, so the caller must pass a complete kit. One with no
    // new_wrapped_seed erases a seed that was staged earlier.
    auto row = rows::run(
        **conn,
        "INSERT INTO recovery_kit (id, email, wrapped_seed, kit_generation, kit_rotation, "
        "kit_pending, seed_published, new_wrapped_seed, key_epoch) "
        "VALUES (0, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(id) DO UPDATE SET email = excluded.email, "
        "wrapped_seed = excluded.wrapped_seed, kit_generation = excluded.kit_generation, "
        "kit_rotation = excluded.kit_rotation, kit_pending = excluded.kit_pending, "
        "seed_published = excluded.seed_published, "
        "new_wrapped_seed = excluded.new_wrapped_seed, key_epoch = excluded.key_epoch",
        [&](Statement& st) -> sqlstore::StoreResult<void> {
          // All eight binds have run by the time the first result is checked; the first failure in
          // parameter order is the one returned.
          for (auto r :
               {st.bind(1, kit.email), st.bind_blob(2, kit.wrapped_seed),
                st.bind(3, kit.kit_generation), st.bind(4, kit.kit_rotation),
                st.bind(5, std::int64_t{kit.kit_pending ? 1 : 0}),
                st.bind(6, std::int64_t{kit.seed_published ? 1 : 0}),
                bind_optional(st, 7, kit.new_wrapped_seed), bind_optional(st, 8, kit.key_epoch)}) {
            if (!r) return r;
          }
          return {};
        });
    if (!row) return std::unexpected(row.error());
    if (auto r = tx->commit(); !r) return std::unexpected(rows::store_error(r.error()));
    return {};
  }();
  rows::observe(store, written);
  return written;
}

// Returns 0 when no kit is visible for the account, which a caller cannot tell from a stored
// generation of 0.
Result<std::int64_t> kit_generation(AccountStore& store) {
  auto kit = load_recovery_kit(store);
  if (!kit) return std::unexpected(kit.error());
  return *kit ? (*kit)->kit_generation : 0;
}

// Loads the kit anew, so calling this after kit_generation makes two separate reads, and a write
// in between can make the numbers come from different kits.
Result<std::int64_t> kit_rotation(AccountStore& store) {
  auto kit = load_recovery_kit(store);
  if (!kit) return std::unexpected(kit.error());
  return *kit ? (*kit)->kit_rotation : 0;
}

// Expects the columns in the order of kPendingRewrapColumns. Only types are checked here: the ids
// keep whatever length they have and put_done stays a number, because pending_rewraps checks the
// widths and makes the flag a bool. The root and its wrap are read independently, so one may be
// present without the other.
Result<PendingRewrapRow> read_pending_rewrap_row(const sqlstore::Statement& st) {
  PendingRewrapRow row;
  auto id = text(st, 0);
  if (!id) return std::unexpected(id.error());
  auto vault = blob(st, 1);
  if (!vault) return std::unexpected(vault.error());
  auto wrapped = blob(st, 2);
  if (!wrapped) return std::unexpected(wrapped.error());
  auto put_done = integer(st, 3);
  if (!put_done) return std::unexpected(put_done.error());
  auto root = optional_blob(st, 4);
  if (!root) return std::unexpected(root.error());
  auto wrapped_root = optional_blob(st, 5);
  if (!wrapped_root) return std::unexpected(wrapped_root.error());
  row.local_vault_id = std::move(*id);
  row.vault_id = std::move(*vault);
  row.new_wrapped = std::move(*wrapped);
  row.put_done = *put_done;
  row.root = std::move(*root);
  row.new_wrapped_root = std::move(*wrapped_root);
  return row;
}

}  // namespace nolvi::features::sync::account

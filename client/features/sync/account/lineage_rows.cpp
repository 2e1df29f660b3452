// The chains of roots each root succeeds, filed per account, and the
// store's hold of a vault's open lineage transition.

#include <string>

#include "client/error/io_error.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/rows.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "sync-protocol/compact.hpp"

namespace nolvi::features::sync::account {
namespace {

namespace compact = sync_protocol::compact;
using sqlstore::Statement;
using Id = std::array<std::uint8_t, 16>;

}  // namespace

// Writes the number of ids first and then the ids in chain order, 16 bytes each and without
// separators. An empty chain is still a valid value: a count of zero with nothing after it.
std::vector<std::uint8_t> encode_lineage_chain(std::span<const Id> chain) {
  compact::Writer out;
  out.count(chain.size());
  for (const Id& id : chain) out.fixed(id);
  return out.take();
}

// The inverse of encode_lineage_chain. Bytes that do not parse become an io error carrying the
// reader's own reason, so a damaged row is not mistaken for an empty chain.
Result<std::vector<Id>> decode_lineage_chain(std::span<const std::uint8_t> bytes) {
  compact::Reader in(bytes);
  auto chain = in.id16_list();
  if (!chain) {
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::Other, "a stored lineage chain does not decode: " +
                                        std::string(compact::to_text(chain.error())))));
  }
  return std::move(*chain);
}

// Returns the encoded bytes, which decode_lineage_chain turns into ids. If the account has no
// e-mail, the subquery is NULL, the comparison matches no row and the result is none.
Result<std::optional<std::vector<std::uint8_t>>> stored_root_lineage(AccountStore& store,
                                                                     const Id& root) {
  return rows::read_one<std::vector<std::uint8_t>>(
      store,
      "SELECT chain FROM root_lineage WHERE root = ?1 AND email = (SELECT email FROM account "
      "WHERE id = 0)",
      [&](Statement& st) { return st.bind_blob(1, root); },
      [](const Statement& st) { return rows::blob(st, 0); });
}

// The e-mail is taken from the account row inside the statement. Without an e-mail the SELECT
// yields nothing, no chain is filed and the call still succeeds. A second call for the same root
// replaces its chain. The WHERE clause is also needed by the parser, as SQLite could otherwise
// read ON as a join condition.
Result<void> set_root_lineage(AccountStore& store, const Id& root, std::span<const Id> chain) {
  const std::vector<std::uint8_t> encoded = encode_lineage_chain(chain);
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  auto changed = rows::run(
      **conn,
      "INSERT INTO root_lineage (email, root, chain) SELECT email, ?1, ?2 FROM account WHERE id = "
      "0 AND email IS NOT NULL ON CONFLICT(email, root) DO UPDATE SET chain = excluded.chain",
      [&](Statement& st) -> sqlstore::StoreResult<void> {
        if (auto r = st.bind_blob(1, root); !r) return r;
        return st.bind_blob(2, encoded);
      });
  // Runs before the error return so that failures are observed too.
  rows::observe(store, changed);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// The vault_id argument says which vault the record is filed under, while the root and vault_id
// inside the transition form the Rejoin that is stored.
Result<void> Store::record_pending_transition(
    std::string_view vault_id, const kernel::account::PendingTransition& transition) {
  return transition::store_pending_transition(
      *this, vault_id, transition::Rejoin{transition.root, transition.vault_id});
}

Result<void> Store::clear_pending_transition(std::string_view vault_id) {
  return transition::clear_pending_transition(*this, vault_id);
}

}  // namespace nolvi::features::sync::account

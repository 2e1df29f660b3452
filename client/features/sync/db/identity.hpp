#pragma once

// The vault's identity row as sync reads and writes it (vault id, wrapped
// data key, cached root, enabled flag), and the transition intents a page
// file operation states before the file changes. `SyncDb` runs these
// tables' calls; the in-transaction readers are here for the probes and
// the doctor, which read an identity row on a connection of their own.
//
//   auto id = identity::read_vault_id(conn, NullVaultId::ReadsAsNone);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/store.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::sync::db {

enum class KeySource { Derived };

// The vault's permanent root as cached in the identity row.
struct CachedRoot {
  RootId root{};
  Bytes wrapped_root;
  KeySource key_source = KeySource::Derived;
  std::optional<Bytes> kit_wrap;  // none, never empty
  std::int64_t epoch = 0;
};

// ---- The identity row, store copies and transition intents ----

// The vault's identity as sync reads it from the store.
struct SyncIdentity {
  std::optional<VaultId> vault_id;
  std::optional<Bytes> wrapped_dek;
  bool enabled = false;
};

// What a store probe makes of an identity row whose vault id is NULL:
// the column-type error, or no vault id (the row names no vault yet).
enum class NullVaultId { Fails, ReadsAsNone };

namespace identity {

// The identity row's vault id: none without a row; a NULL or non-blob
// column fails with the column-type error, a blob of another length with
// "sync_identity.vault_id is not 16 bytes".
Result<std::optional<VaultId>> read_vault_id(sqlstore::Connection& conn);

// read_vault_id, with a NULL vault id read as `null_id` says.
Result<std::optional<VaultId>> read_vault_id(sqlstore::Connection& conn, NullVaultId null_id);
// The wrapped data key: none without a row or for NULL, else the blob of
// any length; another type fails with the column-type error.
Result<std::optional<Bytes>> read_wrapped_dek(sqlstore::Connection& conn);
// The enabled flag: false without a row, any non-zero integer true;
// another type fails with the column-type error.
Result<bool> read_enabled(sqlstore::Connection& conn);

}  // namespace identity

// A page file operation's intent, stated before the file changes: a move
// of `path` to `dest`, or a deletion of `path` (no `dest`). Paths are
// vault-relative and compared as exact bytes.
struct TransitionIntent {
  std::string path;
  std::optional<std::string> dest;

  static TransitionIntent move(std::string path, std::string dest) {
    return {std::move(path), std::move(dest)};
  }
  static TransitionIntent deletion(std::string path) { return {std::move(path), std::nullopt}; }
  bool is_move() const { return dest.has_value(); }
  // "move" or "delete", as stored.
  std::string_view kind() const { return is_move() ? "move" : "delete"; }
  friend bool operator==(const TransitionIntent&, const TransitionIntent&) = default;
};

// The intent a fold found at a path before writing it, if any.
struct PriorIntent {
  std::string path;
  std::optional<TransitionIntent> prior;
  friend bool operator==(const PriorIntent&, const PriorIntent&) = default;
};

// A fold's intents in the caller's order, and one prior per distinct path
// in order of first appearance: what a withdrawal puts back.
struct FoldedIntents {
  std::vector<TransitionIntent> intents;
  std::vector<PriorIntent> priors;
};

namespace intents {

// A stored row: kind exactly "move" with a destination is a move; every
// other row reads as a deletion of its path. Never fails.
TransitionIntent decode_stored_intent(std::string path, std::string_view kind,
                                      std::optional<std::string> dest);

}  // namespace intents

// Deletes the row that holds exactly this intent (path, kind and
// destination); another row at the path, or none, is left as it is.
Result<void> delete_transition_intent(sqlstore::Connection& conn, const TransitionIntent& intent);

inline constexpr std::string_view kWithdrawFailed =
    "could not withdraw the intents of a failed transition";

// ---- End of the identity row, store copies and transition intents ----

}  // namespace nolvi::features::sync::db

#pragma once

// Binding a vault to its root at the relay, fenced by the key epoch.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/features/sync/relay_client/account.hpp"

namespace nolvi::features::sync::relay_client {

// ---- Binding a vault to its root ------------------------------------------------

// {"current": id or null}: the vault already has a current root.
struct RootHasCurrent {
  std::optional<RootBytes> current;
  static std::optional<RootHasCurrent> from_body(std::string_view body);
  friend bool operator==(const RootHasCurrent&, const RootHasCurrent&) = default;
};
struct Bound {
  friend bool operator==(const Bound&, const Bound&) = default;
};
// The vault is bound to another root.
struct AlreadyBound {
  RootBytes root{};
  friend bool operator==(const AlreadyBound&, const AlreadyBound&) = default;
};
using BindAnswer = std::variant<Bound, AlreadyBound, RootHasCurrent>;

// "PUT /vaults/<vault hex>/root", fenced by the client's key epoch, which
// the caller sets under its hold of the lock. Both capabilities are the
// caller's; their hexadecimal texts are wiped when the call ends.
Result<FencedOutcome<BindAnswer>> bind_root(RelayClient& client, const RootBytes& vault,
                                            const RootBytes& root,
                                            const sync_protocol::Key& vault_write,
                                            const sync_protocol::Key& account_write);

}  // namespace nolvi::features::sync::relay_client

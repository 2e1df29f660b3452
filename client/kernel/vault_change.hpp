#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/platform/shell/invocation.hpp"

namespace nolvi::platform::shell {
class App;
}

// The news that files of a vault changed outside the editor's own saves, so
// the front end re-reads what it shows.
namespace nolvi::kernel::vault_change {

inline constexpr std::string_view kEvent = "vault://changed";

struct Rename {
  std::string from;
  std::string to;
};

// Anything in the vault may have changed.
struct All {};

// Vault-relative paths of what changed.
struct Paths {
  std::vector<std::string> markdown;
  std::vector<std::string> assets;
  std::vector<std::string> removed;
  std::vector<Rename> renamed;
};

using VaultChangeScope = std::variant<All, Paths>;

platform::shell::Json serialize_scope(const VaultChangeScope& scope);

// The event's payload {"vault_id":…,"scope":…}, or none when the scope
// names no changed page or file (removals and renames alone send nothing).
std::optional<platform::shell::Json> payload(std::string_view vault_id,
                                             const VaultChangeScope& scope);

// Emits "vault://changed". Best effort: it never blocks on the front end and
// never fails; a failure to emit is logged as a warning.
void emit_vault_changed(platform::shell::App& app, std::string_view vault_id,
                        VaultChangeScope scope);

}  // namespace nolvi::kernel::vault_change

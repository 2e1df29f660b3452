#include "client/kernel/fs/read.hpp"
#include "client/base/path_text.hpp"
#include "client/features/files/files.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "markdown/parse.hpp"

namespace nolvi::features::files {

Result<NotePage> read_note(kernel::config::AppState& state, std::string_view vault_id,
                           std::string_view rel_path) {
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // The path rules first, so a refused path reports its own error rather
  // than whatever the open would say.
  if (auto file = kernel::fs::resolve_vault_path(*root, rel_path); !file) {
    return std::unexpected(std::move(file.error()));
  }
  auto bytes = kernel::fs::read_if_present_in_vault(*root, rel_path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string hash = content_hash(*bytes);
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(CommandError::io(vaults::error_into_io(*bytes)));
  }
  return NotePage{markdown::parse::parse_page(*bytes), std::move(hash)};
}

}  // namespace nolvi::features::files

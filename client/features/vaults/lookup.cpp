/*
 * Lookups go from a vault id to its folder through configured_vault_path, and from that folder and
 * a page path to a file through resolve_vault_path, which runs before the extension is looked at.
 */
#include <fmt/format.h>

#include "client/base/ascii.hpp"
#include "client/base/path_text.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/config/utf8_check.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::vaults {
namespace stdfs = std::filesystem;

Result<stdfs::path> lookup_vault_path(kernel::config::AppState& state, std::string_view id) {
  return kernel::cache_db::configured_vault_path(state, id);
}

Result<stdfs::path> resolve_vault_root(kernel::config::AppState& state, std::string_view id) {
  return lookup_vault_path(state, id);
}

Result<stdfs::path> resolve_note_path(const stdfs::path& root, std::string_view rel) {
  auto file = kernel::fs::resolve_vault_path(root, rel);
  if (!file) return file;
  // extension() includes the dot, which is dropped below: "Plan.MD" gives "MD" and passes, while
  // "Plan" and ".md" have no extension and are refused.
  std::string extension = file->extension().native();
  if (!extension.empty()) extension.erase(0, 1);
  if (!base::is_valid_utf8(extension) || !base::ascii_iequals(extension, "md")) {
    return std::unexpected(CommandError::invalid_path(fmt::format("not a note: {}", rel)));
  }
  return file;
}

IoError error_into_io(std::string_view bytes) {
  auto why = kernel::config::utf8_error(bytes);
  // The fixed text stands in when utf8_error reports nothing.
  return IoError(IoErrorKind::InvalidData, why ? *why : "stream did not contain valid UTF-8");
}

}  // namespace nolvi::features::vaults

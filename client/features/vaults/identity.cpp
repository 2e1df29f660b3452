/*
 * A folder path becomes a vault id in steps: canonicalize_lenient resolves links, canonical_root
 * insists on UTF-8, and root_fingerprint hashes the text. Because folders that don't exist yet
 * resolve too, place_recovered_vault can compare the id a candidate would get with ids already in
 * use. Names for new vaults pass through join_vault_name before they become paths. The functions
 * share no state, but those that resolve or probe paths depend on what is on disk at the time.
 */
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "client/base/echo.hpp"
#include "client/base/path_text.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/platform/known_folders.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace nolvi::features::vaults {
namespace {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> real_path(const stdfs::path& path) {
  // Given a null buffer, realpath allocates the result itself, so it must go back to free. Any
  // failure, not just a missing folder, gives none.
  std::unique_ptr<char, decltype(&std::free)> out(::realpath(path.c_str(), nullptr), &std::free);
  if (!out) return std::nullopt;
  return stdfs::path(out.get());
}

// A path as an absolute flag and its names, without empty and "." names.
struct Names {
  bool absolute = false;
  std::vector<std::string> names;

  explicit Names(const stdfs::path& p) : absolute(p.native().starts_with('/')) {
    std::string_view rest(p.native());
    while (!rest.empty()) {
      auto cut = rest.find('/');
      std::string_view name = rest.substr(0, cut);
      // A ".." stays in the list: cancelling it against the name before it would be wrong where
      // that name is a link.
      if (!name.empty() && name != ".") names.emplace_back(name);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
  }
};

bool metadata_readable(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Result<stdfs::path> canonicalize_lenient(const stdfs::path& path) {
  // No call of the system takes a longer path.
  if (path.native().size() >= PATH_MAX) {
    return std::unexpected(CommandError::invalid_path(
        fmt::format("path too long: {}", base::utf8_lossy(base::echoed(path.native())))));
  }
  // For "/home/u/New/Sub" where only "/home/u" exists: the ends are 5, 7, 11 and 15, kept falls
  // from 4 to 2, the text is cut to 7 characters, and "New" and "Sub" are appended to the real
  // path.
  Names names(path);
  // The joined names and where each name ends in it: a step up to the
  // parent cuts the text short, so a long path costs one walk, not one per
  // name.
  std::string joined = names.absolute ? "/" : "";
  std::vector<std::size_t> ends;
  ends.reserve(names.names.size());
  for (std::size_t i = 0; i < names.names.size(); ++i) {
    if (i > 0) joined += '/';
    joined += names.names[i];
    ends.push_back(joined.size());
  }
  std::size_t kept = names.names.size();
  for (bool first = true;; first = false) {
    // The path as given first; then the parent of a single relative name
    // is the current folder.
    const stdfs::path current =
        first ? path : (joined.empty() ? stdfs::path(".") : stdfs::path(joined));
    if (auto resolved = real_path(current)) {
      for (std::size_t i = kept; i < names.names.size(); ++i) *resolved /= names.names[i];
      return *resolved;
    }
    // A missing ".." can't simply be appended later, since the result would still hold an
    // unresolved step up. With no name left there is no shorter path to try, which is also where
    // an empty path ends.
    if (kept == 0 || names.names[kept - 1] == "..") {
      return std::unexpected(CommandError::invalid_path(
          fmt::format("cannot resolve: {}", base::utf8_lossy(base::echoed(path.native())))));
    }
    --kept;
    // An absolute path keeps its leading "/" when the last name goes, so the next try is the root
    // folder and not the current one.
    joined.resize(kept == 0 ? (names.absolute ? 1 : 0) : ends[kept - 1]);
  }
}

Result<std::string> canonical_root(const stdfs::path& path) {
  auto canonical = canonicalize_lenient(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  const std::string& text = canonical->native();
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(CommandError::invalid_path(
        fmt::format("a vault folder's path must be valid UTF-8: {}", base::utf8_lossy(text))));
  }
  return text;
}

std::string root_fingerprint(std::string_view canonical_root) {
  // Padded with zeros to 16 digits, so a hash of 0x2a gives 000000000000002a; is_current_id in the
  // registry tests for this length.
  return fmt::format("{:016x}", base::fnv1a64(canonical_root));
}

Result<std::string> canonical_root_with_key(const stdfs::path& path) {
  auto root = canonical_root(path);
  if (!root) return std::unexpected(std::move(root.error()));
  return root_fingerprint(*root);
}

Result<VaultId> vault_id_from_hex(std::string_view text) {
  std::string_view trimmed = text::trim_white_space(text);
  auto refuse = [&] {
    return std::unexpected(CommandError::sync(fmt::format("not a valid vault id: {}", trimmed)));
  };
  VaultId id;
  if (!nolvi::text::read_hex_bytes(trimmed, id.bytes)) return refuse();
  return id;
}

std::string vault_id_hex(const VaultId& id) { return nolvi::text::hex_lower(id.bytes); }

Result<stdfs::path> default_vault_location() {
  auto base = platform::documents_dir();
  if (!base) base = platform::profile_dir();
  if (!base)
    return std::unexpected(CommandError::vault("no default vault location on this platform"));
  return *base / "Nolvi";
}

Result<stdfs::path> join_vault_name(const stdfs::path& parent, std::string_view name) {
  std::string_view trimmed = text::trim_white_space(name);
  // Trimming comes first, so "Notes/ " ends as "Notes", while a lone "/" is left for the check
  // below to refuse.
  if (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // One folder name this device can store: no separator, no drive, not "."
  // or "..", none of the characters or device names a folder can't have.
  if (trimmed == "." || trimmed == ".." || !kernel::fs::is_storable_name(trimmed)) {
    return std::unexpected(CommandError::invalid_path("vault name must be a single folder name"));
  }
  return parent / trimmed;
}

Result<stdfs::path> default_vault_path(std::string_view name) {
  auto location = default_vault_location();
  if (!location) return location;
  return join_vault_name(*location, name);
}

Result<std::string> place_recovered_vault(const stdfs::path& parent, std::string_view base_name,
                                          const std::set<std::string>& taken_keys,
                                          const std::vector<Vault>& configured) {
  constexpr int kCandidates = 1000;
  for (int n = 1; n <= kCandidates; ++n) {
    std::string candidate = n == 1 ? std::string(base_name) : fmt::format("{} {}", base_name, n);
    auto folder = join_vault_name(parent, candidate);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // The id is checked as well as the disk: a configured vault whose folder is gone still holds
    // its id, and reusing that name would make two vaults share it.
    auto key = canonical_root_with_key(*folder);
    if (!key) return std::unexpected(std::move(key.error()));
    bool taken = metadata_readable(*folder) || taken_keys.contains(*key) ||
                 std::any_of(configured.begin(), configured.end(),
                             [&](const Vault& v) { return v.id == *key; });
    if (!taken) return candidate;
  }
  return std::unexpected(CommandError::vault(fmt::format("no free vault name near {}", base_name)));
}

}  // namespace nolvi::features::vaults

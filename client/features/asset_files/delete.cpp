/*
 * Moves one attachment, or a folder of them, to the Trash once no note mentions it.
 * delete_asset_at checks the path text, resolves it against the vault root, then asks the caller's
 * MentionTest about the name and, for a folder, about the files below it through
 * first_file_in_use. An audio file's ".vtt" sidecar is handled only after the main move has
 * succeeded. On success the optional holds the sidecar's path if that went to the Trash too, and
 * is empty otherwise.
 */
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/base/path_text.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/fs/walk.hpp"
#include "client/platform/trash/trash.hpp"
#include "markdown/embed.hpp"

namespace nolvi::features::asset_files {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kAssetsPrefix = "assets/";

CommandError not_under_assets(std::string_view rel) {
  return CommandError::invalid_path("not an asset path: " + std::string(rel) +
                                    " (only files under assets/ can be deleted here)");
}

CommandError not_an_asset_path(std::string_view rel) {
  return CommandError::invalid_path("not an asset path: " + std::string(rel));
}

// The first file below the folder `dir` that keeps it out of the Trash: one
// whose name a note mentions, or one the unused-asset scan would keep (a
// name that is not UTF-8 or holds "%"). Names are asked about once each, in
// path order.
Result<std::optional<std::string>> first_file_in_use(const stdfs::path& root,
                                                     const stdfs::path& dir,
                                                     const MentionTest& mentioned) {
  std::vector<std::pair<std::string, std::string>> files;  // (path below dir, name)
  auto walked = kernel::fs::walk_tree(dir, [&](const kernel::fs::WalkEntry& e) {
    // Only files are collected, but at any depth and with hidden names included, unlike
    // scan_asset_mentions, which passes over names starting with a dot.
    if (e.type == kernel::fs::EntryType::File) {
      files.emplace_back(e.path.lexically_relative(dir).string(), e.name);
    }
    return kernel::fs::Descend::Into;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Pairs compare by path first, so the file reported for a given tree does not depend on the
  // order in which the walk met the entries.
  std::sort(files.begin(), files.end());
  std::set<std::string> asked;
  for (const auto& [path, name] : files) {
    // The name ends up in the caller's error text, so a name that is not UTF-8 is returned in a
    // readable form instead of its raw bytes.
    if (!base::is_valid_utf8(name)) return base::utf8_lossy(name);
    if (name.find('%') != std::string::npos) return name;
    if (!asked.insert(name).second) continue;
    auto used = mentioned(root, name);
    if (!used) return std::unexpected(std::move(used.error()));
    if (*used) return name;
  }
  // An empty folder also ends here, so it counts as free to go.
  return std::nullopt;
}

}  // namespace

// Only the last extension is replaced: for an audio extension "ext", "assets/a.b.ext" gives
// "assets/a.b.vtt". Nothing is looked up on disk, so the caller has to check that the sidecar
// exists.
std::optional<std::string> transcript_sidecar_path(std::string_view rel_path) {
  if (!markdown::embed::extension_in(rel_path, markdown::embed::AUDIO_EXTENSIONS)) {
    return std::nullopt;
  }
  return std::string(rel_path.substr(0, rel_path.rfind('.'))) + ".vtt";
}

// A path ending in a slash has an empty filename, so "sub/" gives none here and delete_asset_at
// refuses "assets/sub/".
std::optional<std::string> file_name_text(const stdfs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

Result<std::optional<std::string>> delete_asset_at(const stdfs::path& root,
                                                   std::string_view rel_path,
                                                   const MentionTest& mentioned,
                                                   bool with_sidecar) {
  // The bare prefix "assets/" is refused as well, because it names the folder itself and not
  // something in it.
  if (!rel_path.starts_with(kAssetsPrefix) || rel_path.size() == kAssetsPrefix.size()) {
    return std::unexpected(not_under_assets(rel_path));
  }
  auto path = kernel::fs::resolve_vault_path(root, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto name = file_name_text(stdfs::path(rel_path.substr(kAssetsPrefix.size())));
  if (!name) return std::unexpected(not_an_asset_path(rel_path));
  auto used = mentioned(root, *name);
  if (!used) return std::unexpected(std::move(used.error()));
  if (*used) return std::unexpected(CommandError::attachment_in_use(*name));

  // A folder holds attachments of its own: it goes only when none of them
  // would be kept on its own.
  struct stat st {};
  // lstat does not follow links, so a link to a folder is not walked: it is moved as the link it
  // is.
  if (::lstat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    auto in_use = first_file_in_use(root, *path, mentioned);
    if (!in_use) return std::unexpected(std::move(in_use.error()));
    if (*in_use) return std::unexpected(CommandError::attachment_in_use(**in_use));
  }

  if (auto trashed = platform::trash::move_to_trash(*path); !trashed) {
    return std::unexpected(std::move(trashed.error()));
  }

  auto sidecar = transcript_sidecar_path(rel_path);
  if (!sidecar || !with_sidecar) return std::nullopt;
  auto sidecar_path = kernel::fs::resolve_vault_path(root, *sidecar);
  if (!sidecar_path) return std::unexpected(std::move(sidecar_path.error()));
  auto sidecar_name = file_name_text(*sidecar_path);
  if (!sidecar_name) return std::unexpected(not_an_asset_path(rel_path));
  // A missing sidecar is the ordinary case and no error. A folder or a link that happens to have
  // the sidecar's name stays where it is.
  if (::lstat(sidecar_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto sidecar_used = mentioned(root, *sidecar_name);
  if (!sidecar_used) return std::unexpected(std::move(sidecar_used.error()));
  // A transcript that a note still mentions stays, and the call succeeds without naming it.
  if (*sidecar_used) return std::nullopt;
  if (auto trashed = platform::trash::move_to_trash(*sidecar_path); !trashed) {
    return std::unexpected(std::move(trashed.error()));
  }
  return *sidecar;
}

}  // namespace nolvi::features::asset_files

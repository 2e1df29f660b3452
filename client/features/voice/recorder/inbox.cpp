/*
 * Turns inbox recording ids into file names and back, deletes or places those files, and works out
 * a note's text with one embed line changed. The functions keep no state between calls; what ties
 * them is the naming pattern of a fixed prefix, an id and an extension. Failures come back as
 * values, except in remove_stray_file, which logs them. rewrite_embed_line only computes: its
 * caller gets the new text and the hash to save it against.
 */
#include <cerrno>
#include <system_error>

#include "client/base/log.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/features/files/read.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "markdown/splice.hpp"

namespace nolvi::features::voice::recorder::inbox {

namespace stdfs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::recorder::inbox";
constexpr std::size_t kMaxIdChars = 64;

// Compares with explicit ASCII ranges, so the locale has no effect, and uppercase letters, dots
// and slashes are refused.
bool is_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdChars) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}
}  // namespace

stdfs::path record_path(const stdfs::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".json");
}

stdfs::path audio_path(const stdfs::path& dir, std::string_view id) {
  return dir / (std::string(kAudioPrefix) + std::string(id) + ".ogg");
}

std::optional<std::string> audio_id_of_name(std::string_view name) {
  // The matches can't overlap, since the prefix's final "-" occurs nowhere in ".ogg", so both cuts
  // below stay in range. ".nolvi-voice-a1.ogg" gives "a1"; ".nolvi-voice-.ogg" leaves an empty id
  // and gives none.
  if (!name.starts_with(kAudioPrefix) || !name.ends_with(".ogg")) return std::nullopt;
  name.remove_prefix(kAudioPrefix.size());
  name.remove_suffix(4);
  if (!is_id(name)) return std::nullopt;
  return std::string(name);
}

bool is_raw_capture_name(std::string_view name) {
  if (!name.starts_with(kAudioPrefix)) return false;
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "pcm";
}

Result<void> remove_if_present(const stdfs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(CommandError::io(IoError::from_errno(errno, path.string())));
}

void remove_stray_file(const stdfs::path& path) {
  if (auto removed = remove_if_present(path); !removed) {
    log::warn(kTarget, "an inbox recording's file stays",
              {{"error", removed.error().message()}, {"path", path.string()}});
  }
}

Result<std::string> place_audio(const stdfs::path& vault_root, const stdfs::path& source,
                                std::string_view asset_path) {
  if (auto assets = ensure_assets_dir(vault_root); !assets) {
    return std::unexpected(std::move(assets.error()));
  }
  std::string_view name = asset_path;
  // The name is parsed without its folder: "assets/voice-20250301-081500-12.ogg" is split into the
  // stem "voice-20250301-081500" and the number 12.
  if (name.starts_with("assets/")) name.remove_prefix(7);
  auto [stem, number] = parse_recording_name(name);
  return files::paste::drain::place_asset_file(vault_root, source, stem, "ogg", number);
}

Result<std::optional<EmbedRewrite>> rewrite_embed_line(
    kernel::config::AppState& state, std::string_view vault_id, std::string_view note_path,
    std::string_view asset_path, const std::optional<std::string>& replacement) {
  auto note = files::read_note(state, vault_id, note_path);
  if (!note) return std::unexpected(std::move(note.error()));
  const std::string line = "![[" + std::string(asset_path) + "]]";
  markdown::MarkdownPage& page = note->page;
  for (std::size_t i = 0; i < page.blocks.size(); ++i) {
    // The whole block must equal the line; an embed with other text around it is left alone.
    if (page.blocks[i].content != line) continue;
    std::vector<markdown::SpliceEntry> edit;
    // An empty string still counts as a replacement and sets empty content; only nullopt removes
    // the block.
    if (replacement) {
      edit.push_back({markdown::SpliceEntry::SetContent{i, *replacement}});
    } else {
      edit.push_back({markdown::SpliceEntry::Remove{i}});
    }
    if (auto done = page.splice_lines(edit); !done) {
      return std::unexpected(CommandError::editor(markdown::splice::describe(done.error())));
    }
    // Returning at the first match leaves later duplicates in place and avoids using indexes the
    // splice may have shifted.
    return EmbedRewrite{page.to_markdown(), note->hash};
  }
  return std::nullopt;
}

}  // namespace nolvi::features::voice::recorder::inbox

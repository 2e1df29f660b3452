/*
 * Finds out whether notes still mention an attachment, going by its file name alone.
 * mention_needle prepares a name and note_haystack a note, each in a raw and an NFC form, and
 * is_mentioned compares them. notes_mentioning and asset_mentioned_in_notes look for one name,
 * while scan_asset_mentions walks the assets folder and tests its names against the notes in a
 * single pass. A name counts wherever it occurs in a note, link or not, and a note that cannot be
 * read ends the search with an error instead of passing for one without a mention.
 */
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/fs/walk.hpp"
#include "markdown/embed.hpp"
#include "text/case.hpp"
#include "text/hex.hpp"

namespace nolvi::features::asset_files {

namespace {

namespace stdfs = std::filesystem;

// The scan's warnings go out under the attachments' target, the one log
// filters name them by.
constexpr std::string_view kTarget = "nolvi_client_lib::features::assets";

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `pattern` matches somewhere in `text`, byte by byte literally or
// as percent escapes. Without a "%" in the text this is a plain search.
bool escaped_match_anywhere(std::string_view text, std::string_view pattern,
                            bool text_has_percent) {
  // An empty pattern would be found at position 0 of any text and so count as a mention
  // everywhere.
  if (pattern.empty()) return false;
  if (!text_has_percent) return text.find(pattern) != std::string_view::npos;
  const char first = pattern.front();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A match starts with the first byte, literally or escaped.
    if (text[i] != first && text[i] != '%') continue;
    if (match_escaped_at(text, i, pattern)) return true;
  }
  return false;
}

// The resolved path serves only for its error; the read itself goes by root and relative path.
Result<std::string> read_note(const stdfs::path& root, std::string_view rel) {
  auto path = kernel::fs::resolve_vault_path(root, rel);
  if (!path) return std::unexpected(std::move(path.error()));
  return kernel::fs::read_in_vault(root, rel);
}

}  // namespace

// Returns the position just past the match, or none. For the pattern "a b.png" at 0 in
// "a%20b.png", "a" matches literally, the space matches "%20" and moves p from 1 to 4, and the
// rest is literal, so the result is 9. Literal and escaped bytes may be mixed freely.
std::optional<std::size_t> match_escaped_at(std::string_view text, std::size_t p,
                                            std::string_view pattern) {
  for (char c : pattern) {
    if (p < text.size() && text[p] == c) {
      ++p;
      continue;
    }
    auto escaped = nolvi::text::percent_byte_at(text, p);
    // The cast matters where char is signed: the byte 0xC3 would otherwise be -61 and never equal
    // the decoded 195.
    if (!escaped || *escaped != static_cast<std::uint8_t>(c)) return std::nullopt;
    // An escape takes three bytes of text: the "%" and two hex digits.
    p += 3;
  }
  return p;
}

bool mentions_audio_sibling(std::string_view text, std::string_view stem) {
  // The dot keeps the pattern non-empty even for an empty stem, which pattern.front() below relies
  // on.
  const std::string pattern = std::string(stem) + ".";
  const bool has_percent = text.find('%') != std::string_view::npos;
  std::size_t from = 0;
  while (from < text.size()) {
    std::optional<std::size_t> end;
    std::size_t i = from;
    if (!has_percent) {
      // Only literal matches are possible: jump from one to the next.
      i = text.find(pattern, from);
      if (i == std::string_view::npos) return false;
      end = i + pattern.size();
    } else if (text[i] == pattern.front() || text[i] == '%') {
      end = match_escaped_at(text, i, pattern);
    }
    if (end) {
      std::size_t j = *end;
      while (j < text.size() && is_ascii_alnum(text[j])) ++j;
      // The name is rebuilt from the pattern and not cut from the text, where the stem may be
      // written with escapes.
      const std::string name = pattern + std::string(text.substr(*end, j - *end));
      if (markdown::embed::extension_in(name, markdown::embed::AUDIO_EXTENSIONS)) return true;
    }
    // The search resumes one byte after the start of a match, not at its end, because matches can
    // overlap. For the stem "a.a" in "a.a.a.ext", the match at 0 yields "a.a.a", and only the one
    // at 2 yields "a.a.ext".
    from = i + 1;
  }
  return false;
}

// The NFC form lets a file name that spells "é" as "e" plus a combining accent meet a note that
// uses the single character. Transcript names also get their stem, "talk" for a "talk.vtt" that
// counts as a transcript, so that is_mentioned can look for the audio file beside them.
MentionNeedle mention_needle(std::string_view name) {
  MentionNeedle needle{std::string(name), text::nfc(name), std::nullopt};
  if (markdown::embed::extension_in(name, markdown::embed::TRANSCRIPT_EXTENSIONS)) {
    std::string stem(name.substr(0, name.rfind('.')));
    needle.sidecar_stem = MentionNeedle::Stem{stem, text::nfc(stem)};
  }
  return needle;
}

// Escapes are decoded before the text is normalised: "%C3%A9" has to become the two bytes of "é"
// first, since NFC would see nothing but ASCII in the escaped form. A "%" that starts no valid
// escape is copied as it stands.
NoteHaystack note_haystack(std::string bytes) {
  std::string decoded;
  decoded.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (auto b = nolvi::text::percent_byte_at(bytes, i)) {
      decoded.push_back(static_cast<char>(*b));
      i += 3;
    } else {
      decoded.push_back(bytes[i]);
      ++i;
    }
  }
  NoteHaystack note;
  note.text = text::nfc(base::utf8_lossy(decoded));
  // This must come before `bytes` is moved from on the next line. Both conditions are needed: a
  // note without "%" may still have been changed by the UTF-8 repair or by NFC.
  note.plain = bytes.find('%') == std::string::npos && note.text == bytes;
  note.bytes = std::move(bytes);
  return note;
}

bool is_mentioned(const NoteHaystack& note, const MentionNeedle& needle) {
  const bool has_percent = !note.plain && note.bytes.find('%') != std::string::npos;
  if (!needle.raw.empty() && escaped_match_anywhere(note.bytes, needle.raw, has_percent)) {
    return true;
  }
  // A plain note's text is its bytes: only a name that NFC changed can still
  // be found there.
  if (!needle.nfc.empty() && !(note.plain && needle.nfc == needle.raw) &&
      note.text.find(needle.nfc) != std::string::npos) {
    return true;
  }
  // From here on only transcripts matter: a note that names the audio file of the same stem keeps
  // the transcript too, even if it never names the transcript itself.
  if (!needle.sidecar_stem) return false;
  if (mentions_audio_sibling(note.bytes, needle.sidecar_stem->raw)) return true;
  return mentions_audio_sibling(note.text, needle.sidecar_stem->nfc);
}

Result<std::vector<kernel::fs::NoteRef>> notes_mentioning(const stdfs::path& root,
                                                          std::string_view name,
                                                          std::string_view except,
                                                          bool first_only) {
  const MentionNeedle needle = mention_needle(name);
  auto notes = kernel::fs::collect_note_paths(root);
  if (!notes) return std::unexpected(std::move(notes.error()));
  std::vector<kernel::fs::NoteRef> out;
  for (kernel::fs::NoteRef& note : *notes) {
    if (note.rel_path == except) continue;
    auto bytes = read_note(root, note.rel_path);
    // Skipping an unreadable note would turn "unknown" into "not mentioned", and delete_asset_at
    // would then let the file go.
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!is_mentioned(note_haystack(std::move(*bytes)), needle)) continue;
    out.push_back(std::move(note));
    // One hit is enough for a yes or no, so the remaining notes are not read and cannot cause an
    // error.
    if (first_only) break;
  }
  return out;
}

Result<bool> asset_mentioned_in_notes(const stdfs::path& root, std::string_view name) {
  auto notes = notes_mentioning(root, name, {}, true);
  if (!notes) return std::unexpected(std::move(notes.error()));
  return !notes->empty();
}

// Files passed over with a warning below do not appear in the result at all. A caller that looks
// for entries with `mentioned` false therefore never meets them.
Result<std::vector<AssetMention>> scan_asset_mentions(const stdfs::path& root) {
  auto assets_dir = kernel::fs::resolve_vault_path(root, "assets");
  if (!assets_dir) return std::unexpected(std::move(assets_dir.error()));

  // Candidates by rel_path, and the rel_paths of each name.
  std::map<std::string, AssetMention> candidates;
  std::map<std::string, std::vector<std::string>> by_name;
  std::error_code ec;
  // Without an assets folder there are no candidates, so the result is empty and no note is read.
  if (stdfs::is_directory(*assets_dir, ec)) {
    auto walked = kernel::fs::walk_tree(*assets_dir, [&](const kernel::fs::WalkEntry& e) {
      if (e.name.starts_with('.')) return kernel::fs::Descend::Skip;
      if (e.type != kernel::fs::EntryType::File || kernel::fs::is_own_temp_file(e.path)) {
        return kernel::fs::Descend::Into;
      }
      const std::string shown = kernel::fs::log_path(e.path, root);
      struct stat st {};
      if (::lstat(e.path.c_str(), &st) != 0) {
        // Saved at once, because the calls that build and write the warning may overwrite errno.
        const int error = errno;
        log::warn(kTarget, "asset size is unreadable; treating it as referenced",
                  {{"path", shown}, {"error", IoError::from_errno(error).text()}});
        return kernel::fs::Descend::Into;
      }
      if (!base::is_valid_utf8(e.name)) {
        log::warn(kTarget, "asset name is not valid UTF-8; treating it as referenced",
                  {{"path", shown}});
        return kernel::fs::Descend::Into;
      }
      if (e.name.find('%') != std::string::npos) {
        log::warn(kTarget, "asset name contains '%'; treating it as referenced", {{"path", shown}});
        return kernel::fs::Descend::Into;
      }
      auto rel = kernel::fs::vault_rel_path(e.path, root);
      if (!rel) {
        log::warn(kTarget, "asset path is not representable; treating it as referenced",
                  {{"path", shown}});
        return kernel::fs::Descend::Into;
      }
      // Files in different folders can share a name: "assets/a/x.png" and "assets/b/x.png" both go
      // under "x.png", and one mention of it marks them both.
      by_name[e.name].push_back(*rel);
      candidates.emplace(*rel,
                         AssetMention{*rel, e.name, static_cast<std::uint64_t>(st.st_size), false});
      return kernel::fs::Descend::Into;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }

  // One needle per distinct name; a name leaves once a note mentions it.
  std::map<std::string, MentionNeedle> unmatched;
  for (const auto& [name, paths] : by_name) unmatched.emplace(name, mention_needle(name));
  if (!unmatched.empty()) {
    auto notes = kernel::fs::collect_note_paths(root);
    if (!notes) return std::unexpected(std::move(notes.error()));
    for (const kernel::fs::NoteRef& note : *notes) {
      // Once every name has been found, the remaining notes cannot change the result.
      if (unmatched.empty()) break;
      auto bytes = read_note(root, note.rel_path);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      const NoteHaystack haystack = note_haystack(std::move(*bytes));
      for (auto it = unmatched.begin(); it != unmatched.end();) {
        if (!is_mentioned(haystack, it->second)) {
          ++it;
          continue;
        }
        for (const std::string& rel : by_name[it->first]) candidates[rel].mentioned = true;
        // erase returns the next entry, so the iterator is advanced by hand only in the branch for
        // names not found.
        it = unmatched.erase(it);
      }
    }
  }

  // std::map orders the paths by their bytes already.
  std::vector<AssetMention> result;
  result.reserve(candidates.size());
  for (auto& [rel, mention] : candidates) result.push_back(std::move(mention));
  return result;
}

}  // namespace nolvi::features::asset_files

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/fs/notes.hpp"

// Attachment files in a vault folder: whether the vault's notes mention an
// attachment, the scan of every attachment under the vault's "assets" folder
// for whether some note mentions it, and the deletion of an attachment to
// the desktop Trash, never one a note still mentions. The attachment
// commands, note deletion, storage clean-up, sync's asset status, the
// recorder and the export all ask these questions of a vault folder, so they
// sit below each of them and read only the vault's files.
//
//   auto unused = asset_files::scan_asset_mentions(root);      // sorted by rel_path
//   auto used = asset_files::asset_mentioned_in_notes(root, "photo.png");
//   asset_files::delete_asset_at(root, "assets/voice-1.ogg",
//                                asset_files::asset_mentioned_in_notes);
//
// A note mentions an attachment when the attachment's own file name occurs
// in its text: literally, with characters percent-escaped, or in another
// Unicode normalisation. Names are compared, not paths, and no word
// boundaries count: "banana.png" mentions "a.png". The vault-level reads
// take no lock; they run on a command's blocking worker.
namespace nolvi::features::asset_files {

// ------------------------------------------------------------- mentions

// One name as it is looked for.
struct MentionNeedle {
  struct Stem {
    std::string raw;
    std::string nfc;
  };
  std::string raw;  // the name as passed
  std::string nfc;  // the name in Unicode NFC
  // For a transcript sidecar ("vtt" in any case): the name up to its last
  // ".", so that a mention of the recording it belongs to counts.
  std::optional<Stem> sidecar_stem;
};

// One note as it is searched.
struct NoteHaystack {
  std::string bytes;  // as read, not necessarily UTF-8
  // The bytes with every percent escape decoded once, invalid UTF-8
  // replaced by U+FFFD, in NFC.
  std::string text;
  // Neither decoding nor normalising changed anything, and the bytes hold
  // no "%": the literal tests on `bytes` already cover `text`.
  bool plain = false;
};

// An attachment the unused-asset scan judged.
struct AssetMention {
  std::string rel_path;  // components joined by "/"
  std::string name;      // the last component
  std::uint64_t size_bytes = 0;
  bool mentioned = false;
  bool operator==(const AssetMention&) const = default;
};

MentionNeedle mention_needle(std::string_view name);
NoteHaystack note_haystack(std::string bytes);
bool is_mentioned(const NoteHaystack& note, const MentionNeedle& needle);

// Matches `pattern` at `p`, each pattern byte either literally or as a
// percent escape of it (the literal first); the end of the match or none.
std::optional<std::size_t> match_escaped_at(std::string_view text, std::size_t p,
                                            std::string_view pattern);
// Whether `text` names "{stem}.{ext}" for an audio extension: the stem and
// dot matched as above, the extension the longest run of ASCII letters and
// digits after them, compared in any case.
bool mentions_audio_sibling(std::string_view text, std::string_view stem);

// Whether some note of the vault at `root` mentions `name` (a file name,
// not a path). Notes are read in path order and the first mention ends the
// search. Fails when the notes can't be listed or a note can't be read.
Result<bool> asset_mentioned_in_notes(const std::filesystem::path& root, std::string_view name);

// The notes of the vault at `root` that mention `name`, in path order,
// leaving out the note at `except`; with `first_only` the first mention
// ends the search. Fails when the notes can't be listed or one can't be
// read.
Result<std::vector<kernel::fs::NoteRef>> notes_mentioning(const std::filesystem::path& root,
                                                          std::string_view name,
                                                          std::string_view except, bool first_only);

// Every attachment under "assets" with whether a note mentions its name,
// sorted by rel_path in byte order. Files the scan can't judge (an unreadable
// size, a name that is not UTF-8 or holds "%", a path that can't be written
// relative to the vault) are left out with a warning, so no caller offers
// them for deletion; so are hidden entries and Nolvi's temporary files.
// Notes are read only while some name is still unmatched.
Result<std::vector<AssetMention>> scan_asset_mentions(const std::filesystem::path& root);

// ------------------------------------------------------------- deletion

// The WebVTT transcript beside an audio attachment: the path with its
// extension replaced by ".vtt" ("assets/voice-1.ogg" -> "assets/voice-1.vtt");
// none for any other file.
std::optional<std::string> transcript_sidecar_path(std::string_view rel_path);

// The last component of a path as text; none when there is none or it is
// not UTF-8.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// Asked before anything is deleted: does a note of the vault mention this
// file name?
using MentionTest =
    std::function<Result<bool>(const std::filesystem::path& root, std::string_view name)>;

// Moves the attachment `rel_path` (under "assets/") of the vault at `root` to
// the Trash unless `mentioned` says a note mentions its name (AttachmentInUse
// naming it). A folder goes only when no file below it is mentioned or would
// be kept by the scan (a name not UTF-8 or with "%"); else AttachmentInUse
// names the first such file. The transcript sidecar of an audio attachment
// follows it when it is an ordinary file no note mentions (unless
// `with_sidecar` is off); its rel_path is returned then.
Result<std::optional<std::string>> delete_asset_at(const std::filesystem::path& root,
                                                   std::string_view rel_path,
                                                   const MentionTest& mentioned,
                                                   bool with_sidecar = true);

}  // namespace nolvi::features::asset_files

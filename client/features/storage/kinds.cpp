/*
 * Sorts files into kinds by the extension of their path alone, without touching the disk, and
 * derives from the kind whether a file may be opened. The note test comes first and compares the
 * extension as written; the later tests use the lower-case form.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "client/features/storage/storage.hpp"
#include "markdown/embed.hpp"
#include "text/text.hpp"

namespace nolvi::features::storage {

namespace {

namespace embed = markdown::embed;

constexpr std::array<std::string_view, 6> kVideo = {"mp4", "m4v", "mov", "webm", "mkv", "avi"};
constexpr std::array<std::string_view, 16> kDocument = {"pdf",  "md",  "txt",  "rtf", "csv", "json",
                                                        "epub", "doc", "docx", "odt", "xls", "xlsx",
                                                        "ods",  "ppt", "pptx", "odp"};
// Kinds that are handed over, but not these: a picture that can carry
// script, and the old and open office formats whose default applications
// run macros.
constexpr std::array<std::string_view, 7> kKeptInside = {"svg", "doc", "xls", "ppt",
                                                         "odt", "ods", "odp"};

template <std::size_t N>
bool listed(std::string_view ext, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Splits at a backslash too, so the folder part of "a.b\c" does not lend its dot to the name "c".
std::string_view file_name(std::string_view rel_path) {
  const std::size_t slash = rel_path.find_last_of("/\\");
  return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

// The extension as written, before any change of case.
std::string_view raw_extension(std::string_view rel_path) {
  const std::string_view name = file_name(rel_path);
  const std::size_t dot = name.rfind('.');
  // A leading dot counts as an extension's start only if a later one follows: ".hidden" gives
  // nothing, ".a.png" gives "png". A name ending in a dot also gives an empty extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::string_view kind_text(FileKind kind) {
  switch (kind) {
    case FileKind::Note: return "note";
    case FileKind::Image: return "image";
    case FileKind::Audio: return "audio";
    case FileKind::Sidecar: return "sidecar";
    case FileKind::Video: return "video";
    case FileKind::Document: return "document";
    // Leaves the switch rather than returning, so a value outside the enum also reads as "other".
    case FileKind::Other: break;
  }
  return "other";
}

std::string kind_extension(std::string_view rel_path) {
  return text::ascii_lower(raw_extension(rel_path));
}

namespace walk {
// Case matters in both tests: "Notes/A.MD" is no note, and kind_of then finds "md" in kDocument
// and calls it a document.
bool is_note_path(std::string_view rel_path) {
  return raw_extension(rel_path) == "md" && !rel_path.starts_with("assets/");
}
}  // namespace walk

FileKind kind_of(std::string_view rel_path) {
  if (walk::is_note_path(rel_path)) return FileKind::Note;
  const std::string ext = kind_extension(rel_path);
  // Order decides: an extension held by an embed list takes its kind from there, even if kVideo or
  // kDocument were to hold it as well.
  if (listed(ext, embed::IMAGE_EXTENSIONS)) return FileKind::Image;
  if (listed(ext, embed::AUDIO_EXTENSIONS)) return FileKind::Audio;
  if (listed(ext, embed::TRANSCRIPT_EXTENSIONS)) return FileKind::Sidecar;
  if (ext.empty()) return FileKind::Other;
  if (listed(ext, kVideo)) return FileKind::Video;
  if (listed(ext, kDocument)) return FileKind::Document;
  return FileKind::Other;
}

bool is_openable(std::string_view rel_path) {
  switch (kind_of(rel_path)) {
    case FileKind::Image:
    case FileKind::Audio:
    case FileKind::Sidecar:
    case FileKind::Video:
    // The kind admits the file first, then kKeptInside can still hold it back: "report.DOC" is a
    // document but answers false, while "report.docx" answers true.
    case FileKind::Document: return !listed(kind_extension(rel_path), kKeptInside);
    case FileKind::Note:
    case FileKind::Other: break;
  }
  return false;
}

}  // namespace nolvi::features::storage

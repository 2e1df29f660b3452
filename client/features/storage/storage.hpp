#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Storage: what a vault holds on disk, told file by file. For now this is
// the kind of a file, decided from its vault-relative path alone, and
// whether Nolvi hands such a file to another application; the explorer's
// "open in default app" and the storage listings share the one rule.
//
//   storage::kind_of("assets/photo.JPG")      // FileKind::Image
//   storage::kind_text(FileKind::Sidecar)     // "sidecar"
//   storage::is_openable("Docs/plan.pdf")     // true
//   storage::is_openable("Notes/a.md")        // false: notes stay in Nolvi
namespace nolvi::features::storage {

enum class FileKind : std::uint8_t { Note, Image, Audio, Sidecar, Video, Document, Other };

// "note", "image", "audio", "sidecar", "video", "document", "other".
std::string_view kind_text(FileKind kind);

// The extension of a path's file name (the text after the last "/" or
// "\"): what follows the name's last ".", in ASCII lower case; empty when
// the name has no "." or begins with its only one (".hidden").
std::string kind_extension(std::string_view rel_path);

// The first kind that fits: a note (see `walk::is_note_path`), an image,
// an audio file, a transcript sidecar ("vtt"), other when the name has no
// extension, a video, a document, else other. A ".md" under "assets/" is a
// document: attachments are never pages.
FileKind kind_of(std::string_view rel_path);

// True for images, audio, sidecars, videos and documents, except the
// extensions "svg", "doc", "xls", "ppt", "odt", "ods" and "odp"; false for
// notes and other files.
bool is_openable(std::string_view rel_path);

namespace walk {
// A page of the vault: the extension is exactly "md" (lower case) and the
// path does not lie under "assets/".
bool is_note_path(std::string_view rel_path);
}  // namespace walk

}  // namespace nolvi::features::storage

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/export/census/census.hpp"
#include "client/features/export/collect/collect.hpp"
#include "client/features/export/fulfil/fulfil.hpp"

// The exported file itself: one self-contained HTML document around the
// page's fold tree (its fixed head, a security policy that lets only the
// fold script run, the style sheets, a footer with the export's facts, the
// manifest as a JSON island and the fold script), and the writing of that
// document and the attachment files it refers to next to it.
//
//   auto built = document::build(texts, blocks, closed.outcomes, closed.katex, options, 1);
//   if (!built) return built.error();
//   auto written = export_files::write_files(dest, built->text, assets);
namespace nolvi::features::page_export {

// The five facts the document states about itself.
struct DocumentTexts {
  std::string rel_path;
  std::string title;
  std::string digest;
  std::string exported_at;
  std::string generator;
};

struct BuiltDocument {
  std::string text;
  ExportManifest manifest;  // its degradations and censuses are the reply's
};

// An attachment the document refers to, relative to its folder.
struct AssetToWrite {
  std::string rel_path;
  std::string bytes;
};

namespace document {

// The script that folds and unfolds the exported rows, as the file holds it.
std::string_view fold_script();
// "sha256-" and the Base64 SHA-256 of the fold script; computed once.
const std::string& fold_script_hash();
// The document's Content-Security-Policy.
std::string content_security_policy();

// The document and its manifest. Fails with the Editor error "the export
// manifest could not be written: …" when the manifest can't be written.
Result<BuiltDocument> build(const DocumentTexts& texts, const std::vector<ExportBlock>& blocks,
                            const std::map<std::uint32_t, FinalOutcome>& outcomes,
                            const std::optional<KatexAssets>& katex, const ExportOptions& options,
                            std::uint32_t manifest_version);

}  // namespace document

namespace export_files {

// Writes the document at `destination` and the assets beside it. Every
// asset target is checked first, so a conflict refuses the export with
// nothing written: a target that holds other bytes, a folder or a link, or
// whose path is not plain names, is the InvalidPath error "a different file
// is already at …"; one with the same bytes is skipped. The destination,
// its folder and each new target must be places a user's file may go
// (DestinationRefused). The document replaces an existing file whole, never
// in place; attachments are moved into place without replacing anything,
// through folders opened without following links.
Result<void> write_files(const std::filesystem::path& destination, std::string_view document,
                         const std::vector<AssetToWrite>& assets);

// The refusal of an asset target taken by something else.
CommandError target_taken(const std::filesystem::path& target);

namespace detail {
// `write_files`, calling `after_check` once every target was checked and
// before anything is written: tests change the disk there.
Result<void> write_files(const std::filesystem::path& destination, std::string_view document,
                         const std::vector<AssetToWrite>& assets,
                         const std::function<void()>& after_check);
}  // namespace detail

}  // namespace export_files

}  // namespace nolvi::features::page_export

/*
 * Writes an exported note as one self-contained HTML page: a notice in a comment, the head with
 * its policy and styles, the rows, a footer, a JSON manifest and the fold script. `build` appends
 * these in page order to a single string. Drawing the rows also fills the census, so the manifest
 * can be made only after the last row. The policy names the fold script by its hash, which ties
 * `content_security_policy` to the exact bytes that `build` writes.
 */
#include "client/features/export/html/document/document.hpp"

#include <array>

#include "client/base/base64.hpp"
#include "client/features/export/html/css/css.hpp"
#include "client/features/export/html/embedded.hpp"
#include "client/features/export/producer/producer.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::page_export::document {

namespace {

constexpr std::string_view kNotice =
    "This file is for reading. It can't be imported back into Nolvi; your Markdown files are the "
    "originals.";

// A line of the reading notice that can neither hold "--" nor end in "-",
// so the comment around it stays one comment.
std::string notice_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  // A pair of hyphens becomes two en dashes and is skipped as a whole: `a---b` gives two en dashes
  // and one hyphen between the letters. A single hyphen left at the end is replaced after the
  // loop.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '-' && i + 1 < line.size() && line[i + 1] == '-') {
      out += "\u2013\u2013";
      ++i;
    } else {
      out += line[i];
    }
  }
  if (!out.empty() && out.back() == '-') {
    out.pop_back();
    out += "\u2013";
  }
  return out;
}

std::string attribute_text(std::string_view value) {
  std::string out;
  html::escape_plain(value, out);
  return out;
}

std::string text_escaped(std::string_view text) {
  std::string out;
  html::escape_text(text, out);
  return out;
}

void append_manifest(std::string& out, std::string_view json) {
  // "<" never appears raw, so no "</script>" inside a string ends the island.
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string_view fold_script() { return embedded::kFoldScript; }

// Hashes the script exactly as `build` writes it. A single byte more between the script tags, even
// a line feed, would make the browser refuse to run it.
const std::string& fold_script_hash() {
  static const std::string kHash = [] {
    auto digest = sync_protocol::sha256(sync_protocol::ByteView(
        reinterpret_cast<const std::uint8_t*>(fold_script().data()), fold_script().size()));
    return "sha256-" + base::base64(std::span<const std::uint8_t>(digest.data(), digest.size()));
  }();
  return kHash;
}

// Starts from nothing allowed and opens what the page uses: the one hashed script, inline styles,
// and images and fonts from data addresses. The manifest needs no entry, as a JSON script element
// is not executed.
std::string content_security_policy() {
  return "default-src 'none'; script-src '" + fold_script_hash() +
         "'; style-src 'unsafe-inline'; img-src data:; font-src data:; media-src file:; "
         "base-uri 'none'; form-action 'none'";
}

Result<BuiltDocument> build(const DocumentTexts& texts, const std::vector<ExportBlock>& blocks,
                            const std::map<std::uint32_t, FinalOutcome>& outcomes,
                            const std::optional<KatexAssets>& katex, const ExportOptions& options,
                            std::uint32_t manifest_version) {
  const std::string id = document_id(texts.digest);
  ProducerContext ctx{outcomes, options, id};
  CensusState census;
  const TranscoderTable table = producer::transcoder_table();

  BuiltDocument built;
  static constexpr std::array<std::string_view, 4> kLabels = {"Note", "Content hash", "Exported",
                                                              "By"};
  // Runs parallel to `kLabels`: the same index pairs a label with its value in the notice and in
  // the footer.
  const std::array<const std::string*, 4> facts = {&texts.rel_path, &texts.digest,
                                                   &texts.exported_at, &texts.generator};

  std::string& out = built.text;
  out.reserve(64 * 1024);
  out += "<!doctype html>\n";
  out += "<!--\n";
  out += notice_line("Nolvi export");
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    out += '\n';
    out += notice_line(std::string(kLabels[i]) + ": " + *facts[i]);
  }
  out += "\n\n";
  out += notice_line(kNotice);
  out += "\n-->\n";
  out += "<html lang=\"en\">\n<head>\n";
  out += "<meta charset=\"utf-8\">\n";
  // A policy in a meta element governs only what the parser meets after it, so it comes before the
  // styles and scripts.
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
         attribute_text(content_security_policy()) + "\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta name=\"generator\" content=\"" + attribute_text(texts.generator) + "\">\n";
  out += "<title>" + text_escaped(texts.title) + "</title>\n";
  out += "<style>\n";
  out += css::export_style_sheet();
  out += "\n</style>\n";
  // The CSS goes in unescaped, since a style element decodes no entities. It must therefore hold
  // no `</style`, which `validate::stylesheet_passes` refuses.
  if (katex) {
    out += "<style data-katex-faces=\"";
    out += katex->faces == KatexAssets::Faces::Used ? "used" : "full-fallback";
    out += "\">\n";
    out += katex->css;
    out += "\n</style>\n";
  }
  out += "</head>\n<body>\n";

  // Each top-level row is written as soon as it is drawn and then let go:
  // the page's whole HTML tree is never held at once.
  out += "<main class=\"ed-doc\"><ul class=\"ex-tree\">";
  for (const ExportBlock& block : blocks) {
    std::optional<HtmlNode> drawn = producer::produce_row(block, table, ctx, census);
    // A block that draws nothing leaves no row behind.
    if (!drawn) continue;
    std::vector<HtmlNode> row;
    row.push_back(std::move(*drawn));
    fold_tree::mark_bullets(row, 0);
    html::write(row.front(), out);
  }
  out += "</ul></main>";

  built.manifest.version = manifest_version;
  built.manifest.host = census::census_of(census.host);
  built.manifest.transcluded = census::census_of(census.transcluded);
  // Moves the list out of `census`, which must not be used for degradations after this.
  built.manifest.degradations = std::move(census.degradations);
  // On failure the page written so far is discarded with `built`, and the caller gets only the
  // error.
  auto json = manifest::to_pretty_json(built.manifest);
  if (!json) {
    return std::unexpected(
        CommandError::editor("the export manifest could not be written: " + json.error()));
  }

  HtmlNode dl = HtmlNode::element("dl");
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    dl.child(HtmlNode::element("dt").child(HtmlNode::text(std::string(kLabels[i]))));
    dl.child(HtmlNode::element("dd").child(HtmlNode::text(*facts[i])));
  }
  html::write(HtmlNode::element("footer").attr("class", "ex-footer").child(std::move(dl)), out);

  out += "\n<script type=\"application/json\" id=\"" + attribute_text(id) + "-manifest\">";
  append_manifest(out, *json);
  out += "</script>\n";
  // Stands at the end of the body, so the rows are already parsed when the script runs.
  out += "<script>";
  out += fold_script();
  out += "</script>\n</body>\n</html>\n";
  return built;
}

}  // namespace nolvi::features::page_export::document

/*
 * Assembles the exported page's style sheet from embedded sheets, putting the callout icons into
 * the editor's sheet as base64 data addresses. The result is built on first use and shared by
 * later calls.
 */
#include <array>

#include "client/base/base64.hpp"
#include "client/features/export/html/css/css.hpp"
#include "client/features/export/html/embedded.hpp"

namespace nolvi::features::page_export::css {

// The icons must stand in the order of `kCalloutKinds`, as one index serves both. `kind` is not
// checked and must be below that array's size.
std::string_view callout_icon(std::size_t kind) {
  static constexpr std::array<std::string_view, kCalloutKinds.size()> kIcons = {
      embedded::kIconNote,     embedded::kIconAbstract, embedded::kIconInfo,
      embedded::kIconTodo,     embedded::kIconTip,      embedded::kIconSuccess,
      embedded::kIconQuestion, embedded::kIconWarning,  embedded::kIconFailure,
      embedded::kIconDanger,   embedded::kIconBug,      embedded::kIconExample,
      embedded::kIconQuote};
  return kIcons[kind];
}

namespace {

// `from` must not be empty, or the search would never advance. Inserted text is not searched
// again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at);
  text = std::move(out);
}

}  // namespace

namespace {

std::string build_style_sheet() {
  std::string editor(embedded::kEditorSheet);
  for (std::size_t k = 0; k < kCalloutKinds.size(); ++k) {
    std::string placeholder = "url('./callout-icons/" + std::string(kCalloutKinds[k]) + ".svg')";
    std::string address = "url('data:image/svg+xml;base64," + base::base64(callout_icon(k)) + "')";
    replace_all(editor, placeholder, address);
  }
  // Each sheet is stripped separately, so an unclosed comment cannot run into the next one. The
  // order matters: between equally specific rules, the later sheet wins.
  std::string out = strip_comments(embedded::kTokensSheet);
  out += '\n';
  out += strip_comments(embedded::kMotionSheet);
  out += '\n';
  out += strip_comments(editor);
  out += '\n';
  out += strip_comments(embedded::kExportSheet);
  return out;
}

}  // namespace

const std::string& export_style_sheet() {
  // Made of the built-in sheets alone: built once, at the first export.
  static const std::string sheet = build_style_sheet();
  return sheet;
}

}  // namespace nolvi::features::page_export::css

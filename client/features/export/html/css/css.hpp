#pragma once

#include <string>
#include <string_view>

#include "client/features/export/collect/collect.hpp"

// The one style sheet an exported page carries in its head, so that it
// looks like the editor without loading anything: the design tokens, the
// motion values, the editor's block styles and the export's own rules,
// joined in that order. The editor styles name each callout kind's icon
// file; in the export the icon itself takes its place, as a data address.
// Comments are removed on the way.
//
//   std::string sheet = css::export_style_sheet();
namespace nolvi::features::page_export::css {

using collect::kCalloutKinds;

// The 24 by 24 SVG drawing of callout kind `kind` (0 to 12).
std::string_view callout_icon(std::size_t kind);

// The sheet without its comments. Strings and unquoted url() arguments are
// copied as they are, so a "/*" inside them stays; a comment without an end
// runs to the end of the sheet.
std::string strip_comments(std::string_view sheet);

// The four sheets, icons in place, comments removed, joined by line feeds.
// The same text on every call, built once.
const std::string& export_style_sheet();

}  // namespace nolvi::features::page_export::css

#pragma once

// The match key of a page name or a tag name: what two spellings of one
// target share. Link rows store it, and every reader that matches a typed
// name against them computes it the same way.
//
//   markdown::normalize_page("  Project Plan ")   // "project plan"
//   markdown::normalize_page("ΟΔΟΣ")              // "οδος" (final sigma)

#include <string>
#include <string_view>

namespace nolvi::markdown {

// Unicode White_Space trimmed from both ends, then the full Unicode
// lower-case mapping.
std::string normalize_page(std::string_view name);

}  // namespace nolvi::markdown

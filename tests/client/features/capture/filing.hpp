#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/features/capture/capture.hpp"
#include "markdown/parse.hpp"

// Files a capture at the end of a page the way the inbox drain does, so
// tests can compare whole filed lines.
namespace nolvi::features::capture::test {

inline PageStyle style_of(const markdown::MarkdownPage& page) {
  return PageStyle{page.indent.uses_spaces, page.indent.width, page.crlf};
}

// The page text with the capture filed at its end; "<nothing>" when the
// capture files nothing and "<splice error>" when the blocks don't fit.
inline std::string filed(const CaptureRecord& record, std::string_view page_text,
                         const std::vector<std::string>& pictures = {}) {
  markdown::MarkdownPage page = markdown::parse::parse_page(page_text);
  auto filed = append_capture(page, record, pictures);
  if (!filed) {
    return filed.error().message().find("nothing to file") != std::string::npos ? "<nothing>"
                                                                                : "<splice error>";
  }
  return page.to_markdown();
}

}  // namespace nolvi::features::capture::test

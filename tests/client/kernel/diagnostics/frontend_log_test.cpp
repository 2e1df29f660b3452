/*
 * Checks how text from a caller is made fit for a log line. log_safe_text escapes control
 * characters and line separators and caps the length, log_quoted_text also puts the value in
 * quotes so that it stays one field, and to_log_level turns the frontend's levels into the log's
 * own.
 */
#include "client/kernel/diagnostics/frontend_log.hpp"

#include <gtest/gtest.h>

namespace nolvi::kernel::diagnostics {
namespace {

TEST(LogSafeText, EscapesWhatCouldForgeALineOrSteerATerminal) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Accents, symbols and emoji pass unchanged, and so does a backslash. The escaping can't be
  // undone for that reason: a typed backslash and n look the same as an escaped newline.
  const std::vector<Case> cases = {
      {"plain message", "plain message"},
      {"", ""},
      {"two\nlines", "two\\nlines"},
      {"x\r\n2026-01-01T00:00:00.000000Z ERROR nolvi_client_lib: forged",
       "x\\r\\n2026-01-01T00:00:00.000000Z ERROR nolvi_client_lib: forged"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0byte", 8), "nul\\u{0}byte"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x85 next", "c1 \\u{85} next"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u{2028} ps \\u{2029}"},
      {"käse ✓ 😀", "käse ✓ 😀"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_safe_text(c.in, 1000), c.out) << c.in;
}

TEST(LogSafeText, CapsTheLengthAtACharacterBoundary) {
  std::string long_text(10000, 'a');
  // The marker counts the input bytes dropped, 10000 - 8192 = 1808, and comes on top of the cap.
  std::string out = log_safe_text(long_text, 8192);
  EXPECT_EQ(out, std::string(8192, 'a') + "…[truncated 1808 bytes]");
  // A cut never splits a character: "é" is two bytes.
  EXPECT_EQ(log_safe_text("aéé", 4), "aé…[truncated 2 bytes]");
  // Escapes count toward the cap.
  EXPECT_EQ(log_safe_text("ab\n", 3), "ab…[truncated 1 bytes]");
}

TEST(LogQuotedText, NothingInACallersTextReadsAsAnotherField) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Quotes and backslashes are escaped here, so a value can't close its own quotes early and start
  // a field such as err=.
  const std::vector<Case> cases = {
      {"editor", R"("editor")"},
      {"", R"("")"},
      {"x err=forged level=ERROR", R"("x err=forged level=ERROR")"},
      {R"(a" err="b)", R"("a\" err=\"b")"},
      {R"(ends in \)", R"("ends in \\")"},
      {"a\nb", R"("a\nb")"},
  };
  for (const Case& c : cases) EXPECT_EQ(log::log_quoted_text(c.in), c.out) << c.in;
  // The cap covers the text without its quotes: 300 - 256 = 44 bytes are dropped, and the marker
  // stays inside the closing quote.
  EXPECT_EQ(log::log_quoted_text(std::string(300, 'a'), 256),
            '"' + std::string(256, 'a') + "…[truncated 44 bytes]\"");
}

TEST(FrontendLevel, MapsOntoTheLogLevels) {
  EXPECT_EQ(to_log_level(FrontendLevel::Error), log::Level::Error);
  EXPECT_EQ(to_log_level(FrontendLevel::Warn), log::Level::Warn);
  EXPECT_EQ(to_log_level(FrontendLevel::Info), log::Level::Info);
}

}  // namespace
}  // namespace nolvi::kernel::diagnostics

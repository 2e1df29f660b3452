/*
 * Pins the text form of a revision id, page:actor:seq, in both directions: what the formatter
 * writes, what the parser accepts beyond that, and what it refuses. Reading is looser than
 * writing, so several texts may name one id, while a written id must read back unchanged.
 */
#include <gtest/gtest.h>

#include "client/features/history/commands/commands.hpp"

namespace nolvi::features::history::commands {
namespace {

// Sixteen bytes of 0x0f as 32 lower-case digits; the refusals shorten or lengthen it by one digit.
const std::string kPage = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";

TEST(HistoryRevisionId, WrittenAndReadBack) {
  capture::PageId page;
  page.fill(0x0f);
  EXPECT_EQ(format_revision_id(page, 7, 12), kPage + ":7:12");
  const RevisionId expected{page, 7, 12};
  EXPECT_EQ(parse_revision_id(kPage + ":7:12"), expected);
  // Upper-case digits and a plus sign read as the same id.
  EXPECT_EQ(parse_revision_id("0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F:+7:+12"), expected);
  // 2^64 - 1 is the largest actor that fits; one more is among the refusals.
  EXPECT_EQ(parse_revision_id(kPage + ":18446744073709551615:0"),
            (RevisionId{page, 18446744073709551615u, 0}));
  capture::PageId mixed{};
  // Gives 0x00, 0x11 and so on up to 15 * 17 = 255, or 0xff, so each hexadecimal digit is written
  // and read back.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(parse_revision_id(format_revision_id(mixed, 0, 1)), (RevisionId{mixed, 0, 1}));
}

TEST(HistoryRevisionId, RefusalsNameTheWholeText) {
  for (const std::string& text : std::vector<std::string>{
           kPage + ":7:12:",                                      // a fourth, empty part
           kPage + ":7",                                          // two parts
           kPage.substr(1) + ":7:12",                             // 31 digits
           kPage + "0:7:12",                                      // 33 digits
           std::string("0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0g:7:12"),  // not a hexadecimal digit
           kPage + "::12",                                        // empty actor
           kPage + ":7:",                                         // empty seq
           kPage + ":+:12",                                       // only a plus
           kPage + ":7:+",                                        //
           kPage + ":-7:12",                                      // negative
           kPage + ":7: 12",                                      // a space
           kPage + ":7:1 2",                                      //
           kPage + ":++7:12",                                     // two plus signs
           kPage + ":18446744073709551616:1",                     // beyond 64 bits
           kPage + ":1:18446744073709551616",                     //
           std::string(),                                         //
       }) {
    auto id = parse_revision_id(text);
    ASSERT_FALSE(id) << text;
    // The message repeats the input unchanged; for the empty text it simply ends after the colon
    // and space.
    EXPECT_EQ(id.error().message(), "io error: no such revision: " + text);
  }
}

}  // namespace
}  // namespace nolvi::features::history::commands

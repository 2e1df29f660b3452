/*
 * Checks how two texts become a reply of hunks, lines and runs, and how that reply is written as
 * JSON. The small cases go through compare_texts, which picks the kind, and then to_json, and are
 * matched against literal text. The origin and size tests call diff_lines directly, because there
 * the kind is given by hand or does not matter. The size test uses inputs just over and just under
 * the comparison limit.
 */
#include <string>

#include <gtest/gtest.h>

#include "client/features/history/diff/diff.hpp"

namespace nolvi::features::history::diff {
namespace {

// The result is matched as dumped text, so key order counts as well as values: kind must come
// before hunks, and old_line before new_line.
std::string compared(std::string_view older, std::string_view newer) {
  return to_json(compare_texts(older, newer)).dump();
}

// Numbering starts at 0 and each line ends in a line feed, so a count of 2 gives the lines "old 0"
// and "old 1".
std::string numbered(std::string_view prefix, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(prefix) + " " + std::to_string(i) + "\n";
  return out;
}

TEST(HistoryDiff, RepliesAsHunksOfRuns) {
  struct Case {
    std::string_view what;
    std::string older;
    std::string newer;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"byte-identical", "a\nb\n", "a\nb\n",
       R"({"kind":"identical","hunks":[{"kind":"context","lines":[)"
       R"({"old_line":1,"new_line":1,"runs":[{"text":"a","emphasis":false}]},)"
       R"({"old_line":2,"new_line":2,"runs":[{"text":"b","emphasis":false}]}]}]})"},
      {"both empty", "", "", R"({"kind":"identical","hunks":[]})"},
      {"one more final line feed", "a", "a\n",
       R"({"kind":"identical","hunks":[{"kind":"context","lines":[)"
       R"({"old_line":1,"new_line":1,"runs":[{"text":"a","emphasis":false}]}]}]})"},
      {"a carriage return is part of its line", "a\r\n", "a\n",
       R"({"kind":"changed","hunks":[)"
       R"({"kind":"removed","lines":[{"old_line":1,"new_line":null,"runs":[{"text":"a\r","emphasis":true}]}]},)"
       R"({"kind":"added","lines":[{"old_line":null,"new_line":1,"runs":[{"text":"a","emphasis":true}]}]}]})"},
      {"one word replaced", "the quick fox", "the slow fox",
       R"({"kind":"changed","hunks":[)"
       R"({"kind":"removed","lines":[{"old_line":1,"new_line":null,"runs":[{"text":"the ","emphasis":false},)"
       R"({"text":"quick ","emphasis":true},{"text":"fox","emphasis":false}]}]},)"
       R"({"kind":"added","lines":[{"old_line":null,"new_line":1,"runs":[{"text":"the ","emphasis":false},)"
       R"({"text":"slow ","emphasis":true},{"text":"fox","emphasis":false}]}]}]})"},
      {"leading white space is a word of its own", "  a b\tc", "  a x\tc",
       R"({"kind":"changed","hunks":[)"
       R"({"kind":"removed","lines":[{"old_line":1,"new_line":null,"runs":[{"text":"  a ","emphasis":false},)"
       R"({"text":"b\t","emphasis":true},{"text":"c","emphasis":false}]}]},)"
       R"({"kind":"added","lines":[{"old_line":null,"new_line":1,"runs":[{"text":"  a ","emphasis":false},)"
       R"({"text":"x\t","emphasis":true},{"text":"c","emphasis":false}]}]}]})"},
      {"the second of three lines replaced", "a\nb\nc\n", "a\nB\nc\n",
       R"({"kind":"changed","hunks":[)"
       R"({"kind":"context","lines":[{"old_line":1,"new_line":1,"runs":[{"text":"a","emphasis":false}]}]},)"
       R"({"kind":"removed","lines":[{"old_line":2,"new_line":null,"runs":[{"text":"b","emphasis":true}]}]},)"
       R"({"kind":"added","lines":[{"old_line":null,"new_line":2,"runs":[{"text":"B","emphasis":true}]}]},)"
       R"({"kind":"context","lines":[{"old_line":3,"new_line":3,"runs":[{"text":"c","emphasis":false}]}]}]})"},
      {"two removed, three added: no emphasis", "x\na b\nc d\ny\n", "x\na e\nc f\ng\ny\n",
       R"({"kind":"changed","hunks":[)"
       R"({"kind":"context","lines":[{"old_line":1,"new_line":1,"runs":[{"text":"x","emphasis":false}]}]},)"
       R"({"kind":"removed","lines":[{"old_line":2,"new_line":null,"runs":[{"text":"a b","emphasis":false}]},)"
       R"({"old_line":3,"new_line":null,"runs":[{"text":"c d","emphasis":false}]}]},)"
       R"({"kind":"added","lines":[{"old_line":null,"new_line":2,"runs":[{"text":"a e","emphasis":false}]},)"
       R"({"old_line":null,"new_line":3,"runs":[{"text":"c f","emphasis":false}]},)"
       R"({"old_line":null,"new_line":4,"runs":[{"text":"g","emphasis":false}]}]},)"
       R"({"kind":"context","lines":[{"old_line":4,"new_line":5,"runs":[{"text":"y","emphasis":false}]}]}]})"},
      {"an inserted line", "a\nc", "a\nb\nc",
       R"({"kind":"changed","hunks":[)"
       R"({"kind":"context","lines":[{"old_line":1,"new_line":1,"runs":[{"text":"a","emphasis":false}]}]},)"
       R"({"kind":"added","lines":[{"old_line":null,"new_line":2,"runs":[{"text":"b","emphasis":false}]}]},)"
       R"({"kind":"context","lines":[{"old_line":2,"new_line":3,"runs":[{"text":"c","emphasis":false}]}]}]})"},
      {"a tie removes first", "a\nb", "b\na",
       R"({"kind":"changed","hunks":[)"
       R"({"kind":"removed","lines":[{"old_line":1,"new_line":null,"runs":[{"text":"a","emphasis":false}]}]},)"
       R"({"kind":"context","lines":[{"old_line":2,"new_line":1,"runs":[{"text":"b","emphasis":false}]}]},)"
       R"({"kind":"added","lines":[{"old_line":null,"new_line":2,"runs":[{"text":"a","emphasis":false}]}]}]})"},
  };
  // A failing case does not stop the loop, and its label tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(compared(c.older, c.newer), c.json) << c.what;
}

TEST(HistoryDiff, AnOriginIsOneAddedHunk) {
  EXPECT_EQ(to_json(DiffReply{DiffKind::Origin, diff_lines("", "a\n\nb")}).dump(),
            R"({"kind":"origin","hunks":[{"kind":"added","lines":[)"
            R"({"old_line":null,"new_line":1,"runs":[{"text":"a","emphasis":false}]},)"
            R"({"old_line":null,"new_line":2,"runs":[{"text":"","emphasis":false}]},)"
            R"({"old_line":null,"new_line":3,"runs":[{"text":"b","emphasis":false}]}]}]})");
  // An empty text has no lines at all, not one empty line, so there is no hunk; the blank line in
  // the middle of the origin above does count and has one empty run.
  EXPECT_TRUE(diff_lines("", "").empty());
  // These two kinds leave the hunks key out, whereas two empty texts are answered with an empty
  // hunks array.
  EXPECT_EQ(to_json(DiffReply{DiffKind::Missing, {}}).dump(), R"({"kind":"missing"})");
  EXPECT_EQ(to_json(DiffReply{DiffKind::Unreadable, {}}).dump(), R"({"kind":"unreadable"})");
}

TEST(HistoryDiff, LargeComparisonsDegradeBeyondTheCellLimit) {
  // 1,415 × 1,414 differing lines between a shared first and last line.
  const std::string older = "same\n" + numbered("old", 1415) + "end\n";
  const std::string degraded_newer = "same\n" + numbered("new", 1414) + "end\n";
  auto hunks = diff_lines(older, degraded_newer);
  // The indexing below needs this many hunks, so a wrong count ends the test here.
  ASSERT_EQ(hunks.size(), 2u);
  EXPECT_EQ(hunks[0].kind, HunkKind::Removed);
  EXPECT_EQ(hunks[0].lines.size(), 1417u);  // the shared lines too
  EXPECT_EQ(hunks[1].kind, HunkKind::Added);
  EXPECT_EQ(hunks[1].lines.size(), 1416u);
  // 1,415 × 1,414 is 2,000,810 cells, over the limit, so matching is given up for the whole text:
  // even "same" is reported as added.
  EXPECT_EQ(hunks[1].lines[0], (DiffLine{std::nullopt, 1, {{"same", false}}}));

  // 1,414 × 1,414 is compared line by line, words emphasised.
  hunks = diff_lines("same\n" + numbered("old", 1414) + "end\n", degraded_newer);
  // 1,414 × 1,414 is 1,999,396 cells, within the limit: the shared first line, the removed block,
  // the added block and the shared last line.
  ASSERT_EQ(hunks.size(), 4u);
  EXPECT_EQ(hunks[0].lines, (std::vector<DiffLine>{{1, 1, {{"same", false}}}}));
  EXPECT_EQ(hunks[1].lines.size(), 1414u);
  EXPECT_EQ(hunks[1].lines[7], (DiffLine{9, std::nullopt, {{"old ", true}, {"7", false}}}));
  EXPECT_EQ(hunks[2].lines[7], (DiffLine{std::nullopt, 9, {{"new ", true}, {"7", false}}}));
  EXPECT_EQ(hunks[3].lines, (std::vector<DiffLine>{{1416, 1416, {{"end", false}}}}));

  // The words of one line pair have the same limit.
  std::string many_old;
  std::string many_new;
  for (int i = 0; i < 1415; ++i) many_old += "w ";
  for (int i = 0; i < 1414; ++i) many_new += "v ";
  hunks = diff_lines(many_old, many_new);
  ASSERT_EQ(hunks.size(), 2u);
  // Had the words been compared, none would match and the whole run would be emphasised; false is
  // what shows that the limit applied.
  EXPECT_EQ(hunks[0].lines[0].runs, (std::vector<DiffRun>{{many_old, false}}));
  EXPECT_EQ(hunks[1].lines[0].runs, (std::vector<DiffRun>{{many_new, false}}));
}

}  // namespace
}  // namespace nolvi::features::history::diff

/*
 * Checks how a voice engine's vocabulary is gathered: which names a note's links offer, which
 * linked page titles follow them, and what is dropped on the way. The first tests call the single
 * steps with literal rows and pages, the middle ones decode rows from an in-memory database, and
 * the last ones run vault_names over an indexed cache store. A SeenSet carries the names already
 * offered from one call to the next, so results depend on the order of calls.
 */
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::voice::transcribe::vocabulary {
namespace {

using kernel::cache_db::PageRef;

// Every name the sequence yields.
std::vector<std::string> all_names(const std::vector<LinkRowPair>& links,
                                   const std::vector<PageRef>& pages,
                                   const std::vector<std::string>& popular = {}) {
  const auto index = derived::page_name_index(pages);
  SeenSet seen;
  auto names = link_names(links, index, popular, seen);
  std::vector<std::string> out;
  while (auto name = names.next()) out.push_back(std::move(*name));
  return out;
}

TEST(VocabularyLinkNames, EachLinkOffersItsNameAsWrittenItsAliasOrItsPageTitle) {
  const std::vector<PageRef> pages = {{"folder/Meeting Notes.md", "Meeting Notes"},
                                      {"Plan.md", "Plan"}};
  struct Case {
    std::string_view target;
    std::string_view display;
    std::optional<std::string_view> name;
  };
  // The first display only repeats its target, with other capitals and a heading, so the page's
  // title is offered; the second is a true alias and is kept as written. 30 February is no
  // calendar day, so that text passes as an ordinary name.
  const Case cases[] = {
      {"folder/meeting notes", "Folder/Meeting Notes#Agenda", "Meeting Notes"},
      {"meeting notes", "The Big Meeting", "The Big Meeting"},
      {"meeting notes", " Meeting Notes ", "Meeting Notes"},
      // No display: the title of the page the target names, if any.
      {"plan", "", "Plan"},
      {"plan", "  ", "Plan"},
      {"elsewhere", "", std::nullopt},
      // Journal days give nothing, in either form.
      {"2024-05-01", "2024-05-01", std::nullopt},
      {"journal/2024-05-01", "", std::nullopt},
      {"2024-02-30", "2024-02-30", "2024-02-30"},
  };
  for (const Case& c : cases) {
    // Each case gets its own seen set inside all_names; with a shared one the second "Meeting
    // Notes" and the second "Plan" would be dropped as repeats.
    auto names = all_names({{std::string(c.target), std::string(c.display)}}, pages);
    std::vector<std::string> expected;
    if (c.name) expected.emplace_back(*c.name);
    EXPECT_EQ(names, expected) << c.target << " / " << c.display;
  }
}

TEST(VocabularyLinkNames, LinksComeFirstThenPopularTitlesEachNameOnce) {
  const std::vector<PageRef> pages = {{"Plan.md", "Plan"}};
  // The empty display gives the title "Plan", and "PLAN" repeats it. Of the popular titles,
  // "ideas" and "plan" were offered by links already and "Z" is below two characters, which leaves
  // "Garden".
  EXPECT_EQ(all_names({{"plan", ""}, {"plan", "PLAN"}, {"x", "Ideas"}}, pages,
                      {"ideas", "Garden", "plan", "Z"}),
            (std::vector<std::string>{"Plan", "Ideas", "Garden"}));
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(VocabularyAcceptName, TrimsAndBoundsTheLengthInCharacters) {
  struct Case {
    std::string candidate;
    std::optional<std::string> accepted;
  };
  // Lengths from 2 to 64 pass, measured after trimming: "  a  " is five characters long but only
  // one remains. Trimming also takes the no-break space and the ideographic space. As é takes two
  // bytes in UTF-8, 64 of them are 128 bytes and still pass.
  const Case cases[] = {
      {"ab", "ab"},
      {"a", std::nullopt},
      {"  a  ", std::nullopt},
      {"\u00a0Ode\u3000", "Ode"},
      {repeat("x", 64), repeat("x", 64)},
      {repeat("x", 65), std::nullopt},
      // Characters, not bytes.
      {repeat("é", 64), repeat("é", 64)},
      {repeat("é", 65), std::nullopt},
  };
  for (const Case& c : cases) {
    SeenSet seen;
    EXPECT_EQ(accept_name(c.candidate, seen), c.accepted) << c.candidate;
  }
}

// The seen set compares names without regard to letter case, beyond ASCII too (Ü and ü), and after
// trimming, while the accepted name keeps its own spelling. Whichever spelling comes first wins.
TEST(VocabularyAcceptName, ANameDifferingOnlyInLetterCaseIsOfferedOnce) {
  SeenSet seen;
  EXPECT_EQ(accept_name("Über Plan", seen), "Über Plan");
  EXPECT_EQ(accept_name(" ÜBER PLAN", seen), std::nullopt);
  EXPECT_EQ(accept_name("über plan", seen), std::nullopt);
  EXPECT_EQ(accept_name("Other", seen), "Other");
}

TEST(VocabularyPages, TemplatesAndJournalDaysLendNoTitle) {
  struct Case {
    PageRef page;
    bool lends;
  };
  // The template folder is matched with its exact letter case, so "Templates/" is an ordinary
  // folder. A journal name must be a real date: month 13 makes the page lend its title like any
  // other.
  const Case cases[] = {
      {{"Plan.md", "Plan"}, true},
      {{"templates/Plan.md", "Plan"}, false},
      {{"Templates/Plan.md", "Plan"}, true},
      {{"journal/2024-05-01.md", "2024-05-01"}, false},
      {{"2024-05-01.md", "2024-05-01"}, false},
      {{"journal/2024-13-01.md", "2024-13-01"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_name_page(c.page), c.lends) << c.page.rel_path;
}

TEST(VocabularyPages, PopularityThenTitleThenPath) {
  // The three pages with count 2 test the tie-breaks: "Alpha" goes before "Plan" by title, and the
  // two pages titled "Plan" are split by path, a/ before b/. The higher count puts "Zeta" first in
  // spite of its title.
  std::vector<PopularPage> pages = {{{"b/Plan.md", "Plan"}, 2},
                                    {{"Zeta.md", "Zeta"}, 5},
                                    {{"Alpha.md", "Alpha"}, 2},
                                    {{"a/Plan.md", "Plan"}, 2}};
  popularity_order(pages);
  std::vector<std::string> order;
  for (const PopularPage& p : pages) order.push_back(p.page.rel_path);
  EXPECT_EQ(order, (std::vector<std::string>{"Zeta.md", "Alpha.md", "a/Plan.md", "b/Plan.md"}));
}

// The rows decoded from a statement over literal values.
class VocabularyRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlstore::Connection::open_in_memory();
    ASSERT_TRUE(opened.has_value());
    conn_.emplace(std::move(*opened));
  }
  sqlstore::Statement prepare(std::string_view sql) {
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st.has_value());
    return std::move(*st);
  }
  std::optional<sqlstore::Connection> conn_;
};

TEST_F(VocabularyRows, VaultRowsAreReadWholeAndANullEndsTheRead) {
  auto st = prepare("VALUES ('plan', 'a.md'), ('idea', 'b.md')");
  auto rows = read_link_rows(st);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (std::vector<LinkRowPair>{{"plan", "a.md"}, {"idea", "b.md"}}));
  for (std::string_view sql :
       {"VALUES ('plan', 'a.md'), ('idea', NULL)", "VALUES ('plan', 'a.md'), (NULL, 'b.md')"}) {
    auto bad = prepare(sql);
    EXPECT_FALSE(read_link_rows(bad).has_value()) << sql;
  }
}

TEST_F(VocabularyRows, PageRowsReadANullDisplayAsEmpty) {
  auto st = prepare("VALUES ('plan', 'Plan'), ('idea', NULL), (NULL, 'x')");
  // Each call takes one row from the statement and can end three ways: a pair, an error for a null
  // in the first column, or a success holding nullopt once the rows run out.
  EXPECT_EQ(read_page_link(st).value(), LinkRowPair("plan", "Plan"));
  EXPECT_EQ(read_page_link(st).value(), LinkRowPair("idea", ""));
  EXPECT_FALSE(read_page_link(st).has_value());
  auto done = prepare("VALUES ('plan', 'Plan')");
  ASSERT_TRUE(read_page_link(done).has_value());
  EXPECT_EQ(read_page_link(done).value(), std::nullopt);
}

// An engine that takes a vocabulary or not; nothing else is asked of it.
struct Engine final : VoiceEngine {
  bool accepts = true;
  void ensure_detector() override {}
  bool accepts_vocabulary() const override { return accepts; }
};

// A vault "v1" whose cache store the real page indexer fills.
class VaultNames : public ::testing::Test {
 protected:
  void pages(std::vector<std::pair<std::string, std::string>> notes) {
    auto done = cache_.with_conn(
        "v1",
        [&](sqlstore::Connection& conn) -> Result<void> {
          for (const auto& [path, text] : notes)
            if (auto indexed = derived::index_page(conn, path, text); !indexed) return indexed;
          return {};
        },
        kernel::cache_db::Access::Write);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  std::vector<std::string> names(std::optional<std::string_view> note = "Note.md") {
    return vault_names(engine_, cache_, "v1", note);
  }

  nolvi::test::TempDir dir_;
  kernel::exhaustion::ExhaustionState latches_;
  // The cache is handed the folder and the latches, so it is declared after them and destroyed
  // before them.
  kernel::cache_db::CacheDb cache_{dir_.path(), latches_, derived::index_writer()};
  Engine engine_;
};

TEST_F(VaultNames, TheNotesLinksComeFirstThenTheMostLinkedTitles) {
  // Repeated links within one page count separately: Garden gets two from Project Atlas.md and one
  // from Sub Page.md. Project Atlas gets both of its links from Note.md, where "atlas" is a
  // different target.
  pages({
      {"Note.md",
       "- [[Project Atlas]], [[atlas|the Atlas plan]] and [[Folder/Sub Page#Heading]]\n"
       "- [[2024-05-01]] and [[x]] and [[project atlas]]\n"},
      {"Project Atlas.md", "- [[Garden]] [[Garden]] [[Zoo]]\n"},
      {"Folder/Sub Page.md", "- [[Garden]] [[Beta]] [[Zoo]] [[journal/2024-05-01]]\n"},
      {"Garden.md", "- [[Daily]]\n"},
      {"Zoo.md", "- plain\n"},
      {"Beta.md", "- plain\n"},
      {"journal/2024-05-01.md", "- a day\n"},
      // Links written in templates do not count, and templates are not ranked.
      {"templates/Daily.md", "- [[Beta]] [[Beta]] [[Beta]] [[Beta]] [[Daily]]\n"},
  });
  // Counted: Garden 3, Project Atlas 2, Zoo 2, Beta 1, Sub Page 1 (equal
  // counts by title); the journal day and the template are linked but not
  // ranked. The note's own repeat of "project atlas" and its one-letter
  // link offer nothing.
  EXPECT_EQ(names(), (std::vector<std::string>{"Project Atlas", "the Atlas plan", "Sub Page",
                                               "Garden", "Zoo", "Beta"}));
  // Without a note, the ranked titles alone.
  EXPECT_EQ(names(std::nullopt),
            (std::vector<std::string>{"Garden", "Project Atlas", "Zoo", "Beta", "Sub Page"}));
}

TEST_F(VaultNames, AtMost200NamesWithTheNotesLinksKept) {
  // 201 candidates: 150 links of the note, then 51 titles.
  std::string note;
  std::vector<std::pair<std::string, std::string>> notes;
  for (int i = 0; i < 150; ++i) note += fmt::format("- [[Linked {:03}]]\n", i);
  for (int i = 0; i < 51; ++i) {
    notes.push_back({fmt::format("Popular {:03}.md", i), "- x\n"});
    // These lines make the popular names links of the note too, after the 150 in its text, so the
    // cut at 200 falls inside them: indexes 150 to 199 hold 000 to 049, and 050 is dropped.
    note += fmt::format("- [[Popular {:03}|Popular {:03}]]\n", i, i);
  }
  notes.push_back({"Note.md", note});
  pages(notes);
  auto got = names();
  ASSERT_EQ(got.size(), kMaxNames);
  EXPECT_EQ(got.front(), "Linked 000");
  EXPECT_EQ(got[149], "Linked 149");
  EXPECT_EQ(got.back(), "Popular 049");
}

TEST_F(VaultNames, NoVocabularyOrAFailureGivesNoNames) {
  pages({{"Note.md", "- [[Garden]]\n"}, {"Garden.md", "- x\n"}});
  log::CaptureLog capture;
  // The same unusable vault name ".." is tried with and without vocabulary support. Only the
  // second try gets as far as the store, so the log holds one warning at the end, not two.
  engine_.accepts = false;
  EXPECT_TRUE(names().empty());
  // The store is not touched: even a vault that can't be named is no error.
  EXPECT_TRUE(vault_names(engine_, cache_, "..", std::nullopt).empty());
  EXPECT_TRUE(capture.with_message(kNamesNotRead).empty());

  engine_.accepts = true;
  EXPECT_EQ(names(), (std::vector<std::string>{"Garden"}));
  EXPECT_TRUE(vault_names(engine_, cache_, "..", std::nullopt).empty());
  EXPECT_EQ(capture.with_message(kNamesNotRead).size(), 1u);
}

TEST_F(VaultNames, APoisonedStoreGivesNoNamesAndAWarning) {
  pages({{"Note.md", "- [[Garden]]\n"}, {"Garden.md", "- x\n"}});
  // An exception that escapes the callback poisons the store, and with_conn lets it pass on to the
  // caller. The later read then fails with the poisoned message, which vault_names turns into a
  // warning and an empty list.
  EXPECT_THROW(
      (void)cache_.with_conn(
          "v1", [](sqlstore::Connection&) -> Result<void> { throw std::runtime_error("bug"); }),
      std::runtime_error);
  log::CaptureLog capture;
  EXPECT_TRUE(names().empty());
  const auto warned = capture.with_message(kNamesNotRead);
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_TRUE(warned[0].field("error"));
  EXPECT_NE(warned[0].field("error")->find(kernel::cache_db::kPoisonedMessage), std::string::npos)
      << *warned[0].field("error");
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe::vocabulary

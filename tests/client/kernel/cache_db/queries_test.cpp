#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/features/derived/derived.hpp"
#include "client/kernel/cache_db/queries.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::kernel::cache_db {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> paths_of(const std::vector<PageRef>& pages) {
  std::vector<std::string> out;
  for (const PageRef& p : pages) out.push_back(p.rel_path);
  return out;
}

std::vector<std::string> paths_of(const std::vector<BlockHit>& hits) {
  std::vector<std::string> out;
  for (const BlockHit& h : hits) out.push_back(h.rel_path + "#" + std::to_string(h.seq));
  return out;
}

// A cache store whose index the real page indexer fills.
class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_at(dir_ / "cache.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    conn_.emplace(std::move(*opened));
  }

  void page(std::string_view rel_path, std::string_view text) {
    auto done = features::derived::index_page(*conn_, rel_path, text);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  SearchResults search(std::string_view query) {
    auto r = run_search(*conn_, query);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : SearchResults{};
  }

  PageSuggestions suggest_pages(std::string_view query) {
    auto r = rank_page_suggestions(*conn_, query);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : PageSuggestions{};
  }

  TagSuggestions suggest_tags(std::string_view query) {
    auto r = rank_tag_suggestions(*conn_, query);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : TagSuggestions{};
  }

  test_support::TempDir dir_;
  std::optional<sqlstore::Connection> conn_;
};

TEST(TemplatePath, TheFolderNameByteForByte) {
  const std::pair<std::string_view, bool> cases[] = {
      {"templates/day.md", true},   {"templates/", true}, {"Templates/day.md", false},
      {"templates\\day.md", false}, {"templates", false}, {"notes/templates/a.md", false},
  };
  for (const auto& [path, is_template] : cases)
    EXPECT_EQ(is_template_path(path), is_template) << path;
}

TEST(SplitSnippet, MarkersBecomeRunsAndNeverReachTheText) {
  const std::string open = "\xEE\x80\x80";   // U+E000
  const std::string close = "\xEE\x80\x81";  // U+E001
  struct Case {
    std::string snippet;
    std::vector<SnippetRun> runs;
  };
  const Case cases[] = {
      {"a" + open + "b" + close + "c", {{"a", false}, {"b", true}, {"c", false}}},
      {open + "plan" + close + " ahead\u2026", {{"plan", true}, {" ahead\u2026", false}}},
      // An end marker outside a term splits plain text; empty runs never appear.
      {"x" + close + "y", {{"x", false}, {"y", false}}},
      {open + close + open + "é" + close, {{"é", true}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_snippet(c.snippet), c.runs) << c.snippet;
}

TEST(FtsExpression, QuotesEachWordAndMakesTheLastAPrefix) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"proj", R"("proj"*)"},
      {"  proj   plan ", R"("proj" "plan"*)"},
      {"say \"hi\" now", R"("say" """hi""" "now"*)"},
      {"a\u3000b", R"("a" "b"*)"},  // ideographic space is white space
      {" \t", ""},
  };
  for (const auto& [query, expression] : cases) EXPECT_EQ(fts_expression(query), expression);
}

TEST_F(QueriesTest, BlankQueryRunsNoStatement) {
  // A store without any table: a statement would fail.
  auto bare = sqlstore::Connection::open_in_memory();
  ASSERT_TRUE(bare.has_value());
  for (std::string_view q : {"", "   ", "\t\u3000"}) {
    auto r = run_search(*bare, q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->pages.empty());
    EXPECT_TRUE(r->blocks.empty());
    EXPECT_FALSE(r->truncated);
  }
}

TEST_F(QueriesTest, PagesMatchThePathOrTitleHoldingTheWholeQuery) {
  page("Recipes.md", "soup\n");
  page("notes/recurring.md", "weekly\n");
  page("foo and bar.md", "- foo here\n- nothing\n- and bar there, foo too\n");
  page("templates/Recap.md", "template\n");
  page("zeta.md", "other\n");
  page("\xC3\x89tudes.md", "other\n");  // "Études": lowered by the full mapping
  struct Case {
    std::string_view query;
    std::vector<std::string> pages;
  };
  const Case cases[] = {
      {"Rec", {"Recipes.md", "notes/recurring.md", "templates/Recap.md"}},
      {"  REC  ", {"Recipes.md", "notes/recurring.md", "templates/Recap.md"}},
      {"foo bar", {}},
      {"foo and", {"foo and bar.md"}},
      {"notes/", {"notes/recurring.md"}},
      {"\xC3\x89TU", {"\xC3\x89tudes.md"}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_of(search(c.query).pages), c.pages) << c.query;
  // The words of a query may stand anywhere in a block, in any order.
  EXPECT_EQ(paths_of(search("foo bar").blocks), std::vector<std::string>{"foo and bar.md#2"});
}

// The paths and titles are searched as one text: a needle that runs from
// one name's path into its title, or from one page into the next, holds
// in neither and matches nothing; past such a place the search goes on.
// A path may hold a line break itself. (A title is the file's stem.)
TEST_F(QueriesTest, PagesMatchWithinOnePathOrOneTitle) {
  for (std::string_view path :
       {"a/x.md", "b/\npear.md", "c/md.md", "d/plum.md", "k/a.md", "m/a\nm.md"}) {
    page(path, "- x\n");
  }
  struct Case {
    std::string_view query;
    std::vector<std::string> pages;
  };
  const Case cases[] = {
      {"md\nx", {}},       // a path into its title
      {"x\nb", {}},        // a title into the next path
      {"md\n\npear", {}},  // a path into a title that opens with a line break
      {"md\nmd", {}},
      {"b/\npear", {"b/\npear.md"}},  // inside one path
      {"a\nm", {"m/a\nm.md"}},        // first across two pages, then inside the second
      {"pear", {"b/\npear.md"}},
      {"md", {"a/x.md", "b/\npear.md", "c/md.md", "d/plum.md", "k/a.md", "m/a\nm.md"}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_of(search(c.query).pages), c.pages) << c.query;
}

// The pages' names a search keeps between searches follow the store: a
// page written or removed through this connection or another, and one
// written inside a transaction that is then rolled back.
TEST_F(QueriesTest, PagesFollowChangesToTheStore) {
  page("rec/a.md", "x\n");
  page("b.md", "x\n");
  EXPECT_EQ(paths_of(search("rec").pages), std::vector<std::string>{"rec/a.md"});
  page("rec/c.md", "x\n");
  EXPECT_EQ(paths_of(search("rec").pages), (std::vector<std::string>{"rec/a.md", "rec/c.md"}));

  auto other = open_at(dir_ / "cache.db");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(features::derived::index_page(*other, "Recap.md", "x\n").has_value());
  ASSERT_TRUE(features::derived::remove_page(*other, "rec/a.md").has_value());
  EXPECT_EQ(paths_of(search("rec").pages), (std::vector<std::string>{"Recap.md", "rec/c.md"}));

  ASSERT_TRUE(conn_->exec("BEGIN").has_value());
  page("rec/d.md", "x\n");
  EXPECT_EQ(paths_of(search("rec").pages),
            (std::vector<std::string>{"Recap.md", "rec/c.md", "rec/d.md"}));
  ASSERT_TRUE(conn_->exec("ROLLBACK").has_value());
  EXPECT_EQ(paths_of(search("rec").pages), (std::vector<std::string>{"Recap.md", "rec/c.md"}));
}

TEST_F(QueriesTest, PagesStopAtTwentyInPathOrder) {
  for (int i = 24; i >= 0; --i) page(fmt::format("p{:02}.md", i), "x\n");
  const auto pages = search("md").pages;
  ASSERT_EQ(pages.size(), 20u);
  EXPECT_EQ(pages.front().rel_path, "p00.md");
  EXPECT_EQ(pages.back().rel_path, "p19.md");
}

// The first twenty matching pages in byte order of their paths, whatever
// order the pages were written in: upper case before lower, a path before
// the longer one it starts, non-ASCII bytes last; pages that do not match
// take no place.
TEST_F(QueriesTest, PagesKeptAreTheFirstTwentyMatchingPathsInByteOrder) {
  std::vector<std::string> matching;
  for (int i = 0; i < 12; ++i) matching.push_back(fmt::format("k/{:02}.md", i));
  for (std::string_view p : {"K.md", "k.md", "k/0.md", "\xC3\xA9k.md", "Zk.md", "_k.md",
                             "k/\xC3\xA9.md", "kk/kk.md", "a/k.md", "b k.md", "k .md"}) {
    matching.emplace_back(p);
  }
  std::vector<std::string> order = matching;
  for (int i = 0; i < 8; ++i) order.push_back(fmt::format("other/{}.md", i));  // no "k"
  // Written in a scrambled order.
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& path = order[(i * 7) % order.size()];
    page(path, "- text\n");
  }
  ASSERT_EQ(matching.size(), 23u);
  std::sort(matching.begin(), matching.end());
  matching.resize(20);
  EXPECT_EQ(paths_of(search("K").pages), matching);
}

TEST_F(QueriesTest, FullTextWordsAndPrefixes) {
  page("a.md", "- the project plan\n- proj planning\n- well-known place\n- known well\n");
  struct Case {
    std::string_view query;
    std::vector<std::string> blocks;
  };
  const Case cases[] = {
      {"proj", {"a.md#0", "a.md#1"}},
      // Only the last word is a prefix: "proj" must be a whole token.
      {"proj plan", {"a.md#1"}},
      // A hyphenated word is one phrase: its tokens adjacent and in order.
      {"well-known", {"a.md#2"}},
      {"PROJECT", {"a.md#0"}},
      // A quote is doubled inside its string rather than breaking the query.
      {"\"project", {"a.md#0"}},
      {"pro\"ject", {}},
  };
  for (const Case& c : cases) {
    auto blocks = paths_of(search(c.query).blocks);
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(blocks, c.blocks) << c.query;
  }
  const auto hit = search("proj plan").blocks.at(0);
  EXPECT_EQ(hit.title, "a");
  EXPECT_EQ(hit.block_type, "bullet");
  const std::vector<SnippetRun> runs = {{"proj", true}, {" ", false}, {"planning", true}};
  EXPECT_EQ(hit.snippet, runs);
}

TEST_F(QueriesTest, BlocksStopAtFiftyAndSayWhenMoreMatched) {
  std::string fifty, one_more;
  for (int i = 0; i < 50; ++i) fifty += "- alpha " + std::to_string(i) + "\n";
  page("fifty.md", fifty);
  auto exactly = search("alpha");
  EXPECT_EQ(exactly.blocks.size(), 50u);
  EXPECT_FALSE(exactly.truncated);

  page("one.md", "- alpha again\n");
  auto more = search("alpha");
  EXPECT_EQ(more.blocks.size(), 50u);
  EXPECT_TRUE(more.truncated);
}

TEST_F(QueriesTest, AFailingFullTextQueryStillAnswersThePages) {
  page("Recipes.md", "- recipe for soup\n");
  ASSERT_TRUE(conn_->exec("DROP TABLE blocks_fts").has_value());
  auto r = search("rec");
  EXPECT_EQ(paths_of(r.pages), std::vector<std::string>{"Recipes.md"});
  EXPECT_TRUE(r.blocks.empty());
  EXPECT_FALSE(r.truncated);
}

TEST_F(QueriesTest, SearchReplyJson) {
  page("Plan.md", "- plan ahead\n");
  EXPECT_EQ(to_json(search("plan")).dump(),
            R"({"pages":[{"rel_path":"Plan.md","title":"Plan"}],)"
            R"("blocks":[{"rel_path":"Plan.md","title":"Plan","seq":0,"block_type":"bullet",)"
            R"("snippet":[{"text":"plan","highlight":true},{"text":" ahead","highlight":false}]}],)"
            R"("truncated":false})");
}

// The reply written as text is the JSON value's dump, byte for byte, as
// the channel writes it: every escape, bad UTF-8 replaced, empty lists,
// both truncation flags.
TEST_F(QueriesTest, SearchReplyTextIsTheJsonDump) {
  SearchResults none;
  SearchResults full;
  const std::string odd[] = {"plain",
                             "with \"quotes\" and \\",
                             "tab\there\nline",
                             std::string("nul\0x\x01\x1f\x7f", 9),
                             "Études — 🙂",
                             "bad \xff\xfe utf-8 \xc3",
                             ""};
  for (const std::string& text : odd) {
    full.pages.push_back({text + ".md", text});
    full.blocks.push_back({text, text, 4294967295u, text, {{text, true}, {text, false}}});
  }
  full.blocks.push_back({"a.md", "a", 0, "bullet", {}});
  full.truncated = true;
  for (const SearchResults* r : {&none, &full}) {
    EXPECT_EQ(to_json_text(*r), to_json(*r).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  page("Plan.md", "- plan ahead\n");
  const SearchResults found = search("plan");
  EXPECT_EQ(to_json_text(found), to_json(found).dump());
}

TEST_F(QueriesTest, PageListingIncludesTemplates) {
  auto empty = list_page_titles(*conn_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(to_json(*empty).dump(), "[]");
  page("templates/day.md", "x\n");
  page("b.md", "x\n");
  auto pages = list_page_titles(*conn_);
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(to_json(*pages).dump(), R"([{"rel_path":"b.md","title":"b"},)"
                                    R"({"rel_path":"templates/day.md","title":"day"}])");
}

TEST_F(QueriesTest, PageSuggestionsRankPrefixesThenShorterPaths) {
  page("Atlas/Planets.md", "x\n");
  page("Airplane.md", "x\n");
  page("Plan.md", "x\n");
  page("notes/Other.md", "x\n");
  struct Case {
    std::string_view query;
    std::vector<std::string> hits;
  };
  const Case cases[] = {
      {"pla", {"Plan.md", "Atlas/Planets.md", "Airplane.md"}},
      {" PLA ", {"Plan.md", "Atlas/Planets.md", "Airplane.md"}},
      // The folder plays no part.
      {"notes", {}},
      {"", {"Airplane.md", "Atlas/Planets.md", "Plan.md", "notes/Other.md"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> hits;
    for (const auto& h : suggest_pages(c.query).hits) hits.push_back(h.rel_path);
    EXPECT_EQ(hits, c.hits) << c.query;
  }
  EXPECT_EQ(
      to_json(suggest_pages("planets")).dump(),
      R"({"hits":[{"rel_path":"Atlas/Planets.md","title":"Planets","insert_target":"Planets"}],)"
      R"("truncated":false})");
}

TEST_F(QueriesTest, PageSuggestionsStopAtTwenty) {
  for (int i = 0; i < 21; ++i) page(fmt::format("p{:02}.md", i), "x\n");
  auto all = suggest_pages("  ");
  ASSERT_EQ(all.hits.size(), 20u);
  EXPECT_TRUE(all.truncated);
  EXPECT_EQ(all.hits.back().rel_path, "p19.md");
  EXPECT_FALSE(suggest_pages("p0").truncated);
}

TEST(InsertTarget, SharedTitleKeysNameThePath) {
  const std::vector<PageRef> pages = {{"Plan.md", "Plan"},        {"work/plan.md", "plan"},
                                      {"x/ Plan .md", " Plan "},  {"a/Notes.MD", "Notes.MD"},
                                      {"b/notes.MD", "notes.MD"}, {"Solo.md", "Solo"},
                                      {"Straße.md", "Straße"}};
  const TitleCounts counts = title_counts(pages);
  const std::vector<std::string> targets = {"Plan",       "work/plan", "x/ Plan ", "a/Notes.MD",
                                            "b/notes.MD", "Solo",      "Straße"};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(insert_target(counts, pages[i]), targets[i]) << pages[i].rel_path;
  }
}

TEST_F(QueriesTest, TagCountsAndSuggestions) {
  page("a.md", "- #project #product #improve\n- #product #b #b\n");
  page("c.md", "- #product #project #improve #a #b\n- #improve #improve #product\n");
  page("d.md", "- #improve #improve #improve #improve #product\n- #improve\n");
  page("templates/t.md", "- #onlytemplate #product\n");
  auto tags = tag_counts(*conn_);
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(to_json(*tags).dump(),
            R"([{"name":"a","count":1},{"name":"b","count":3},{"name":"improve","count":9},)"
            R"({"name":"product","count":5},{"name":"project","count":2}])");

  struct Case {
    std::string_view query;
    std::vector<std::string> hits;
  };
  const Case cases[] = {
      {"pro", {"product", "project", "improve"}},
      {" PRO", {"product", "project", "improve"}},
      {"", {"improve", "product", "b", "project", "a"}},
      {"onlytemplate", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> hits;
    for (const auto& h : suggest_tags(c.query).hits) hits.push_back(h.name);
    EXPECT_EQ(hits, c.hits) << c.query;
  }
  EXPECT_EQ(to_json(suggest_tags("proj")).dump(),
            R"({"hits":[{"name":"project","count":2}],"truncated":false})");
}

TEST_F(QueriesTest, TagSuggestionsStopAtTwentyMostUsed) {
  std::string text;
  for (int i = 0; i < 21; ++i) {
    for (int n = 0; n <= i; ++n) text += fmt::format("- #t{:02}\n", i);
  }
  page("a.md", text);
  auto top = suggest_tags("");
  ASSERT_EQ(top.hits.size(), 20u);
  EXPECT_TRUE(top.truncated);
  EXPECT_EQ(top.hits.front(), (TagCount{"t20", 21}));
  EXPECT_EQ(top.hits.back(), (TagCount{"t01", 2}));
}

}  // namespace
}  // namespace nolvi::kernel::cache_db

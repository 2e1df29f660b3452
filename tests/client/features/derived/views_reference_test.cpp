#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/features/derived/derived.hpp"
#include "client/features/derived/views_reference.hpp"
#include "client/features/files/paths.hpp"
#include "client/kernel/temp_dir.hpp"
#include "dates/calendar.hpp"

// The vault views (references, unresolved links, task lists, agenda and
// link graph) read only what their replies need. Their answers are checked
// here against the straightforward forms they replaced (views_reference.hpp)
// over the same stores: a table of small vaults made for the corners, and a
// generated vault large enough for every cap.
namespace nolvi::features::derived {
namespace {

namespace cache_db = kernel::cache_db;
using Json = nlohmann::ordered_json;
using Vault = std::vector<std::pair<std::string, std::string>>;

// ---- The vaults ----

// A small generator: the same vault on every run.
struct Lcg {
  std::uint64_t state;
  std::uint32_t below(std::uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33) % n;
  }
};

std::string generated_path(int i) {
  if (i % 97 == 5) return fmt::format("templates/T{}.md", i);
  if (i % 31 == 7) return fmt::format("dup{}/Shared.md", i);
  if (i % 13 == 4) return fmt::format("Topic{}.md", i);
  if (i % 41 == 3) return fmt::format("f{}/Caf\xC3\xA9 {}.md", i % 9, i);
  return fmt::format("f{}/Note {}.md", i % 9, i);
}

// Headings, nested items and tasks (nested under tasks and items, in the
// four states, some dated), paragraphs, and links of every kind: to notes
// by title and by path, to missing pages, block references, shared titles,
// tags, several in one block in either order.
std::string generated_text(int i, int pages) {
  Lcg rng{static_cast<std::uint64_t>(i) * 977 + 3};
  auto page = [&] { return static_cast<int>(rng.below(static_cast<std::uint32_t>(pages))); };
  auto link = [&]() -> std::string {
    const int k = page();
    switch (rng.below(11)) {
      case 0: return fmt::format("[[Note {}]]", k);
      case 1: return fmt::format("[[f{}/Note {}]]", k % 9, k);
      case 2: return fmt::format("[[Missing {}]]", k % 40);
      case 3: return fmt::format("[[Note {}#^a{}]]", k, k % 5);
      case 4: return "[[Shared]]";
      case 5: return fmt::format("[[dup{}/Shared]]", k);
      case 6: return fmt::format("#topic{}", k);
      case 7: return fmt::format("#tag{}", k % 25);
      case 8: return fmt::format("[[T{}]]", k);
      case 9: return fmt::format("[[Note {}]] and [[f{}/note {}]]", k, k % 9, k);
      default: return fmt::format("[[f{}/Note {}]] then [[note {}]]", k % 9, k, k);
    }
  };
  constexpr std::string_view kBoxes[] = {" ", " ", "x", "/", "-"};
  std::string out = fmt::format("# Page {}\n", i);
  int depth = 0;
  const int blocks = 6 + static_cast<int>(rng.below(14));
  for (int b = 0; b < blocks; ++b) {
    const std::uint32_t kind = rng.below(10);
    if (kind == 0) {
      out += fmt::format("\n{} Section {}\n\n", std::string(1 + rng.below(3), '#'), b);
      depth = 0;
      continue;
    }
    if (kind == 1) {
      out += fmt::format("\nA paragraph {} {}\n\n", b, link());
      depth = 0;
      continue;
    }
    depth = static_cast<int>(rng.below(static_cast<std::uint32_t>(std::min(depth + 2, 5))));
    std::string line = std::string(static_cast<std::size_t>(depth) * 2, ' ');
    if (kind <= 5) {
      line += fmt::format("- [{}] task {} {}", kBoxes[rng.below(5)], b, i);
      if (rng.below(2) == 0)
        line += fmt::format(" \xF0\x9F\x93\x85 2025-05-{:02}", 1 + rng.below(28));
      if (rng.below(4) == 0) line += fmt::format(" \xE2\x8F\xB3 2025-06-{:02}", 1 + rng.below(28));
      if (rng.below(6) == 0) line += fmt::format(" \xE2\x9C\x85 2025-04-{:02}", 1 + rng.below(28));
      if (rng.below(2) == 0) line += " " + link();
    } else if (kind == 6) {
      line += fmt::format("{}. step {}", b, link());
    } else {
      line += fmt::format("- {}item {} {}", rng.below(6) == 0 ? "## " : "", b, link());
    }
    if (rng.below(5) == 0) line += fmt::format(" ^a{}", b % 5);
    out += line + "\n";
  }
  return out;
}

Vault generated_vault(int pages) {
  Vault v;
  for (int i = 0; i < pages; ++i) v.emplace_back(generated_path(i), generated_text(i, pages));
  return v;
}

// Vaults for the corners the generated one may miss.
std::vector<std::pair<std::string, Vault>> small_vaults() {
  std::string many = "# Many\n";
  for (int i = 0; i < 520; ++i) many += fmt::format("- [ ] task {} [[Gone]]\n", i);
  std::string deep = "# Deep\n\n## Plans\n\n";
  for (int d = 0; d < 7; ++d) deep += std::string(d * 2, ' ') + fmt::format("- [ ] level {}\n", d);
  deep += "- item\n  - [x] under an item\n    - [ ] under a done task\n";
  return {
      {"empty", {}},
      {"a block naming one page by title and by path, in both orders",
       {{"notes/Plan.md", "# Plan\n- [ ] own task [[Plan]]\n"},
        {"a.md",
         "- see [[Plan]] and [[notes/Plan]]\n- [[notes/plan]] then [[plan]]\n"
         "- block [[Plan#^x1]] [[notes/Plan#^x2]]\n"}}},
      {"shared titles, templates and unresolved targets",
       {{"a/Same.md", "- [[Same]] #same\n"},
        {"b/Same.md", "- [[b/Same]] [[Only Template]] [[Nowhere]]\n"},
        {"templates/Only Template.md", "- [ ] template task [[Nowhere]] #same\n"},
        {"c.md", "- [[nowhere]] [[NOWHERE]] #same #Other\n"}}},
      {"tasks past the caps on one page", {{"Many.md", many}, {"Other.md", "- [ ] [[Many]]\n"}}},
      // The unresolved rows are read one way when few links stay
      // unresolved and another when most do: this vault takes the first.
      {"one unresolved link among many that resolve",
       {{"Hub.md", "- [[Spoke]] [[Spoke]] [[Spoke]]\n- [[Spoke]] [[Nowhere]] [[Spoke]]\n"},
        {"Spoke.md", "# Spoke\n- [[Hub]] [[Hub]]\n"}}},
      {"deep nesting", {{"Deep.md", deep}}},
      // Tasks come out of the store page by page in the order pages were
      // written, and must list by path: upper case first, a path before
      // the longer one it starts, a folder's pages after the page named
      // like it.
      {"tasks on pages written out of path order",
       {{"b.md", "- [ ] b one 📅 2025-05-11\n  - [ ] b nested\n- [x] b done\n"},
        {"a/z.md", "# Z\n- [ ] in a folder 📅 2025-05-10\n"},
        {"B.md", "- [ ] upper case 📅 2025-05-11\n"},
        {"ab.md", "- [ ] ab 📅 2025-05-11\n- [ ] ab two\n"},
        {"a.md", "## Section\n- [ ] a first 📅 2025-05-11\n- item\n  - [ ] a under an item\n"}}},
      // Unresolved links come out of the store link by link in the order
      // they were written and must list by path bytes (upper case first,
      // a path before the longer one it starts, non-ASCII last), then
      // block, then the order of the links within a block.
      {"unresolved links on pages written out of path order",
       {{"b.md", "- [[Gone]] [[Lost]] [[Gone]]\n  - [[Lost]]\n- [[Gone]]\n"},
        {"a/z.md", "# Z\n- [[Gone]] and [[Lost]]\n"},
        {"\xC3\x89t\xC3\xA9.md", "- [[Gone]]\n"},
        {"B.md", "- [[Gone]]\n"},
        {"ab.md", "- [[Lost]] [[Gone]]\n- [[Gone]]\n"},
        {"a.md", "## Section\n- [[Lost]] [[Gone]]\n  - [[Gone]] [[Lost]]\n"}}},
      // An item that opens with a heading marker is the parent of the
      // items nested in it and the heading of the one after it: two
      // different trails from one row.
      {"an item met as a parent and as a heading",
       {{"H.md",
         "- ## Head [[Gone]]\n  - under it [[Gone]]\n  - and [[Gone]]\n"
         "- after it [[Gone]]\n- [ ] then [[Gone]]\n  - [ ] sub [[Gone]]\n"}}},
  };
}

// ---- The comparisons ----

class ViewsMatchTheReference : public ::testing::Test {
 protected:
  void index(const Vault& vault) {
    auto opened = cache_db::open_at(dir_ / fmt::format("cache{}.db", ++stores_));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    conn_.emplace(std::move(*opened));
    auto tx = sqlstore::Transaction::begin(*conn_);
    ASSERT_TRUE(tx.has_value());
    for (const auto& [path, text] : vault) {
      auto done = index_page(*conn_, path, text);
      ASSERT_TRUE(done.has_value()) << path << ": " << done.error().message();
    }
    ASSERT_TRUE(tx->commit().has_value());
  }

  // Every view, new and reference, compared; references for `paths`.
  void compare_all(const std::string& what, const std::vector<std::string>& paths) {
    sqlstore::Connection& conn = *conn_;
    const std::string expected_unresolved = reference::unresolved(conn).dump();
    // In one pass, and in fewer and more stretches than the links' pages.
    for (const std::size_t parts : {1, 2, 3, 8}) {
      const ListingSplit before = listing_split();
      set_listing_split({parts, 0});
      const std::uint64_t answered = split_listings_answered();
      auto unresolved = collect_unresolved_links(conn);
      const bool split = split_listings_answered() > answered;
      set_listing_split(before);  // before any assertion can leave
      ASSERT_TRUE(unresolved.has_value());
      EXPECT_EQ(to_json(*unresolved).dump(), expected_unresolved) << what << ", " << parts;
      // Every listing with two links or more to list is split.
      if (parts > 1 && unresolved->size() > 1) {
        EXPECT_TRUE(split) << what << ", " << parts;
      }
    }

    for (const std::string& path : paths) {
      auto refs = collect_references(conn, path);
      ASSERT_TRUE(refs.has_value());
      EXPECT_EQ(to_json(*refs).dump(), reference::references(conn, path).dump())
          << what << ": " << path;
    }

    auto rows = tasks::load_task_rows(conn);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(tasks::to_json(tasks::group_by_state(std::move(*rows))).dump(),
              reference::task_groups(conn).dump())
        << what;

    // Days before, inside and after the vault's dates, with both settings.
    const std::vector<agenda::AgendaTask> expected_tasks = reference::agenda_tasks(conn);
    auto all = agenda::load_rows(conn);
    ASSERT_TRUE(all.has_value());
    for (const dates::TaskDate today : {dates::TaskDate{2025, 4, 20}, dates::TaskDate{2025, 5, 11},
                                        dates::TaskDate{2025, 7, 1}}) {
      const agenda::AgendaDay day{today, today, "x"};
      for (const features::tasks::config::TaskSchedule& schedule :
           {features::tasks::config::TaskSchedule{7, 14, "00:00"},
            features::tasks::config::TaskSchedule{0, 365, "00:00"}}) {
        const std::string expected =
            agenda::to_json(agenda::assemble(expected_tasks, schedule, day)).dump();
        auto shown = agenda::load_shown_rows(conn, schedule, day);
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(agenda::to_json(agenda::assemble(std::move(*shown), schedule, day)).dump(),
                  expected)
            << what << " on " << dates::format_date(today);
        EXPECT_EQ(agenda::to_json(agenda::assemble(*all, schedule, day)).dump(), expected)
            << what << " on " << dates::format_date(today) << ", every trail";
        auto planned = agenda::load_planned_rows(conn, schedule, day);
        ASSERT_TRUE(planned.has_value());
        EXPECT_EQ(agenda::to_json(agenda::assemble(std::move(*planned), day)).dump(), expected)
            << what << " on " << dates::format_date(today) << ", placed once";
      }
    }

    // The caller's work on the pages is handed the list once, whose
    // elements are those the rows come back with.
    struct Given {
      int calls = 0;
      std::vector<PageRef> pages;
      const PageRef* at = nullptr;
    };
    const auto given_to = [](Given& given) {
      return [&given](const std::vector<PageRef>& pages) {
        ++given.calls;
        given.pages = pages;
        given.at = pages.data();
      };
    };
    Given one_pass;
    auto graph_rows = cache_db::load_graph_rows(conn, {}, given_to(one_pass));
    ASSERT_TRUE(graph_rows.has_value());
    EXPECT_FALSE(graph_rows->read_in_parts) << what;
    EXPECT_EQ(one_pass.calls, 1) << what;
    EXPECT_EQ(one_pass.pages, graph_rows->pages) << what;
    EXPECT_EQ(one_pass.at, graph_rows->pages.data()) << what;
    // Read in ranges at once, the rows are the one pass's, each target
    // kept once where the ranges meet.
    for (const std::size_t parts : {2, 3, 8}) {
      Given beside;
      auto in_ranges =
          cache_db::load_graph_rows(conn, {.parts = parts, .from_pages = 0}, given_to(beside));
      ASSERT_TRUE(in_ranges.has_value());
      EXPECT_EQ(beside.calls, 1) << what << ", " << parts;
      EXPECT_EQ(beside.pages, in_ranges->pages) << what << ", " << parts;
      EXPECT_EQ(beside.at, in_ranges->pages.data()) << what << ", " << parts;
      EXPECT_EQ(in_ranges->pages, graph_rows->pages) << what << ", " << parts;
      EXPECT_EQ(in_ranges->targets, graph_rows->targets) << what << ", " << parts;
      ASSERT_EQ(in_ranges->links.size(), graph_rows->links.size()) << what << ", " << parts;
      for (std::size_t i = 0; i < graph_rows->links.size(); ++i) {
        const auto& a = in_ranges->links[i];
        const auto& b = graph_rows->links[i];
        ASSERT_TRUE(a.source == b.source && a.is_tag == b.is_tag && a.target == b.target)
            << what << ", " << parts << ": link " << i;
      }
      // Every vault with a wikilink is cut.
      if (std::any_of(graph_rows->links.begin(), graph_rows->links.end(),
                      [](const auto& link) { return !link.is_tag; })) {
        EXPECT_TRUE(in_ranges->read_in_parts) << what << ", " << parts;
      }
    }
    const auto pages = reference::pages(conn);
    const auto link_rows = reference::graph_rows(conn);
    for (const GraphFilters& filters :
         {GraphFilters{}, GraphFilters{.include_tags = true, .include_unresolved = true},
          GraphFilters{.include_tags = true}, GraphFilters{.orphans_only = true}}) {
      const std::string expected = to_json(reference::graph(pages, link_rows, filters)).dump();
      EXPECT_EQ(to_json(assemble_graph(*graph_rows, filters, 0)).dump(), expected) << what;
      EXPECT_EQ(to_json(assemble_graph(pages, link_rows, filters, 0)).dump(), expected) << what;
    }
  }

  test_support::TempDir dir_;
  int stores_ = 0;
  std::optional<sqlstore::Connection> conn_;
};

TEST_F(ViewsMatchTheReference, OnSmallVaults) {
  for (const auto& [what, vault] : small_vaults()) {
    index(vault);
    std::vector<std::string> paths = {"missing.md", "Notes/plan.md"};
    for (const auto& [path, text] : vault) paths.push_back(path);
    compare_all(what, paths);
  }
}

// Page ids far apart, as a store that lost many pages has them: the views
// may not lean on ids being dense.
TEST_F(ViewsMatchTheReference, OnSmallVaultsWithScatteredPageIds) {
  for (const auto& [what, vault] : small_vaults()) {
    index(vault);
    ASSERT_TRUE(conn_
                    ->exec("PRAGMA foreign_keys = OFF;"
                           "UPDATE blocks SET page_id = page_id * 1000003 + 7;"
                           "UPDATE links SET page_id = page_id * 1000003 + 7;"
                           "UPDATE pages SET id = id * 1000003 + 7;")
                    .has_value());
    std::vector<std::string> paths = {"missing.md"};
    for (const auto& [path, text] : vault) paths.push_back(path);
    compare_all(what + ", ids scattered", paths);
  }
}

// Links whose row ids run against the order they were written in, as a
// store whose rows were rewritten may hold them: the links of one block
// list by row id, not by the order the store hands them over.
TEST_F(ViewsMatchTheReference, OnSmallVaultsWithLinksStoredBackwards) {
  for (const auto& [what, vault] : small_vaults()) {
    index(vault);
    ASSERT_TRUE(conn_->exec("UPDATE links SET rowid = 1000000000 - rowid;").has_value());
    std::vector<std::string> paths = {"missing.md"};
    for (const auto& [path, text] : vault) paths.push_back(path);
    compare_all(what + ", links backwards", paths);
  }
}

TEST_F(ViewsMatchTheReference, OnAGeneratedVaultPastEveryCap) {
  // Over 2,000 pages and 12,000 edges, and over 500 tasks of a state and of
  // a bucket.
  constexpr int kPages = 2'200;
  index(generated_vault(kPages));
  std::vector<std::string> paths = {"missing.md", "dup38/Shared.md", "Topic4.md"};
  for (int i = 0; i < kPages; i += 211) paths.push_back(generated_path(i));
  compare_all("generated", paths);

  auto graph_rows = cache_db::load_graph_rows(*conn_);
  ASSERT_TRUE(graph_rows.has_value());
  EXPECT_FALSE(
      assemble_graph(*graph_rows, GraphFilters{.include_tags = true}, 0).truncation.empty());
  auto rows = tasks::load_task_rows(*conn_);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(tasks::group_by_state(std::move(*rows))[1].truncated);
}

TEST(GraphMatchesTheReference, WhenBothCapsCut) {
  // 2,100 pages each linking to up to twelve others, some twice, and to
  // tags.
  std::vector<PageRef> pages;
  std::vector<cache_db::GraphLinkRow> rows;
  Lcg rng{7};
  for (int i = 0; i < 2'100; ++i)
    pages.push_back({fmt::format("p/{}.md", i), fmt::format("{}", i)});
  for (int i = 0; i < 2'100; ++i) {
    for (int j = 0; j < 12; ++j) {
      const std::string target = fmt::format("{}", rng.below(2'100));
      for (std::uint32_t n = rng.below(3); n-- > 0;)
        rows.push_back({pages[i].rel_path, false, target});
    }
    rows.push_back({pages[i].rel_path, true, fmt::format("t{}", i % 30)});
    rows.push_back({"gone.md", false, "p/1"});
  }
  for (const GraphFilters& filters :
       {GraphFilters{}, GraphFilters{.include_tags = true, .include_unresolved = true}}) {
    const GraphSnapshot graph = assemble_graph(pages, rows, filters, 0);
    EXPECT_EQ(graph.truncation.size(), 2u);
    EXPECT_EQ(to_json(graph).dump(), to_json(reference::graph(pages, rows, filters)).dump());
  }
}

}  // namespace
}  // namespace nolvi::features::derived

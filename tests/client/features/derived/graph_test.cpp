#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/error/json_text.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/derived/index_fixture.hpp"
#include "client/features/files/page_fixture.hpp"

namespace nolvi::features::derived {
namespace {

namespace cache_db = kernel::cache_db;
using platform::shell::Json;

constexpr GraphFilters kPagesOnly{};
constexpr GraphFilters kEverything{.include_tags = true, .include_unresolved = true};

// A graph of pages and rows made in memory: for the caps and the degree
// scale, which need more rows than a store fixture should hold.
struct Rows {
  std::vector<PageRef> pages;
  std::vector<cache_db::GraphLinkRow> rows;

  void page(const std::string& rel_path) { pages.push_back({rel_path, title_of(rel_path)}); }
  // `times` wikilink rows from `from` naming the page stored at `to`.
  void link(const std::string& from, const std::string& to, int times = 1) {
    for (int i = 0; i < times; ++i) rows.push_back({from, false, title_key(to)});
  }
  static std::string title_of(std::string_view rel_path) {
    rel_path = rel_path.substr(rel_path.rfind('/') + 1);
    return std::string(rel_path.substr(0, rel_path.size() - 3));
  }
  static std::string title_key(std::string_view rel_path) {
    std::string key = title_of(rel_path);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
  }
  GraphSnapshot graph(const GraphFilters& filters = kPagesOnly) const {
    return assemble_graph(pages, rows, filters, 1);
  }
};

std::string keys(const GraphSnapshot& g) {
  std::string out;
  for (const GraphNode& n : g.nodes) out += (out.empty() ? "" : " ") + n.key;
  return out;
}

std::string edges(const GraphSnapshot& g) {
  std::string out;
  for (const GraphEdge& e : g.edges) {
    out += fmt::format("{}{}-{}x{}", out.empty() ? "" : " ", e.source, e.target, e.weight);
  }
  return out;
}

const GraphNode* node(const GraphSnapshot& g, std::string_view key) {
  for (const GraphNode& n : g.nodes) {
    if (n.key == key) return &n;
  }
  return nullptr;
}

// The graph of pages the real indexer wrote.
class GraphOfIndex : public test::IndexedStore {
 protected:
  GraphSnapshot graph(const GraphFilters& filters = kPagesOnly) {
    auto pages = cache_db::load_page_names(*conn_);
    auto rows = cache_db::load_graph_link_rows(*conn_);
    EXPECT_TRUE(pages && rows);
    if (!pages || !rows) return {};
    return assemble_graph(*pages, *rows, filters, 1);
  }
};

TEST_F(GraphOfIndex, AnEmptyVaultIsAnEmptyGraphWithTheBasisSeed) {
  EXPECT_EQ(to_json(graph(kEverything)).dump(),
            R"({"epoch":1,"nodes":[],"edges":[],"truncation":[],)"
            R"("totals":{"nodes":0,"edges":0},"seed":2166136261})");
}

TEST_F(GraphOfIndex, EdgesJoinPagesOnceWhateverTheDirectionAndCountTheRows) {
  page("B.md", "- back to [[A]]\n- self [[b]]\n");
  page("A.md", "- [[B]] and [[ b ]]\n- again [[B|the other]]\n");
  page("Self.md", "- only [[Self]]\n");
  const GraphSnapshot g = graph();
  EXPECT_EQ(keys(g), "page:A.md page:B.md page:Self.md");
  // Three rows from A and one from B, source the end whose key sorts first;
  // a page naming itself draws nothing and stays an orphan.
  EXPECT_EQ(edges(g), "0-1x4");
  EXPECT_EQ(g.nodes[0].degree, 1u);
  EXPECT_EQ(g.nodes[1].vault_degree, 1u);
  EXPECT_TRUE(g.nodes[2].is_orphan);
  EXPECT_EQ(g.totals, (GraphTotals{3, 1}));
}

TEST_F(GraphOfIndex, TagsAndUnresolvedTargetsAreSharedNodes) {
  for (int i = 0; i < 10; ++i) {
    page(fmt::format("p{}.md", i), "- using #Idea and [[Nowhere Yet]]\n");
  }
  const GraphSnapshot g = graph(kEverything);
  const GraphNode* tag = node(g, "tag:idea");
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->label, "#idea");
  EXPECT_EQ(tag->rel_path, std::nullopt);
  EXPECT_EQ(tag->vault_degree, 10u);
  EXPECT_EQ(tag->degree, 10u);
  const GraphNode* unresolved = node(g, "unresolved:nowhere yet");
  ASSERT_NE(unresolved, nullptr);
  EXPECT_EQ(unresolved->label, "nowhere yet");
  EXPECT_EQ(unresolved->vault_degree, 10u);
  // Pages by path, then tags, then unresolved targets.
  EXPECT_EQ(g.nodes.back().key, "unresolved:nowhere yet");
  EXPECT_EQ(g.nodes[g.nodes.size() - 2].key, "tag:idea");
  EXPECT_EQ(g.totals, (GraphTotals{12, 20}));
}

TEST_F(GraphOfIndex, TemplatePagesAndWhatOnlyTheyAnswerTakeNoPart) {
  page("templates/Weekly.md", "- [[Home]] #plan [[Missing]]\n");
  page("templates/Only.md", "- body\n");
  page("Templates/Upper.md", "- [[Only]]\n");
  page("Home.md", "- [[Weekly]] [[Only]]\n");
  const GraphSnapshot g = graph(kEverything);
  // "Templates/" in capitals is no template folder; the links that reach
  // only template pages draw neither an edge nor an unresolved node.
  EXPECT_EQ(keys(g), "page:Home.md page:Templates/Upper.md");
  EXPECT_EQ(edges(g), "");
  EXPECT_EQ(g.totals, (GraphTotals{2, 0}));
}

// The rows as the snapshot reads them draw the graph the rows of every
// link and its page draw: here with link kinds the indexer does not write
// (any kind but "tag" is a wikilink), one target named by three kinds, and
// the rows of one kind ending on the target the next kind's rows begin with.
TEST_F(GraphOfIndex, TheSnapshotsRowsDrawWhatEveryLinkRowDraws) {
  page("A.md", "- #alpha #zeta [[zeta]] [[zz top]]\n");
  page("Zeta.md", "- [[A]]\n");
  page("templates/T.md", "- #alpha\n");
  for (const auto& [kind, target] : {std::pair{"embed", "alpha"}, std::pair{"a", "zeta"},
                                     std::pair{"zz", "alpha"}, std::pair{"zz", "nowhere"}}) {
    ASSERT_TRUE(
        conn_
            ->exec(fmt::format("INSERT INTO links (source_block_id, target, kind, page_id) "
                               "SELECT b.id, '{}', '{}', b.page_id FROM blocks b JOIN pages p ON "
                               "p.id = b.page_id WHERE p.rel_path = 'A.md' ORDER BY b.seq LIMIT 1",
                               target, kind))
            .has_value());
  }
  // In one pass and with the wikilinks in ranges beside the tags.
  for (const std::size_t parts : {1, 3}) {
    auto read = cache_db::load_graph_rows(*conn_, {.parts = parts, .from_pages = 0});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->read_in_parts, parts > 1);
    for (const GraphFilters& filters : {kPagesOnly, kEverything, GraphFilters{.include_tags = true},
                                        GraphFilters{.orphans_only = true}}) {
      EXPECT_EQ(to_json(assemble_graph(*read, filters, 1)).dump(), to_json(graph(filters)).dump())
          << parts;
    }
    // What the caller's work on the pages throws reaches the caller, and
    // the store is read again afterwards.
    EXPECT_THROW((void)cache_db::load_graph_rows(
                     *conn_, {.parts = parts, .from_pages = 0},
                     [](const std::vector<PageRef>&) { throw std::runtime_error("page work"); }),
                 std::runtime_error)
        << parts;
  }
  const GraphSnapshot g = graph(kEverything);
  EXPECT_EQ(keys(g),
            "page:A.md page:Zeta.md tag:alpha tag:zeta unresolved:alpha unresolved:nowhere "
            "unresolved:zz top");
  // A to Zeta: "[[A]]", "[[zeta]]" and the row of kind "a" naming zeta.
  EXPECT_EQ(edges(g), "0-1x3 0-2x1 0-3x1 0-4x2 0-5x1 0-6x1");
}

TEST_F(GraphOfIndex, FiltersChooseTheKindsAndOrphansOnlyOverridesThem) {
  page("Tagged.md", "- only tags #a #b\n");
  page("Linker.md", "- [[Ghost]] and [[Tagged]]\n");
  page("Alone.md", "- nothing\n");
  struct Case {
    GraphFilters filters;
    std::string_view keys;
    std::string_view edges;
  };
  const Case cases[] = {
      {kPagesOnly, "page:Alone.md page:Linker.md page:Tagged.md", "1-2x1"},
      {{.include_tags = true},
       "page:Alone.md page:Linker.md page:Tagged.md tag:a tag:b",
       "1-2x1 2-3x1 2-4x1"},
      {{.include_unresolved = true},
       "page:Alone.md page:Linker.md page:Tagged.md unresolved:ghost",
       "1-2x1 1-3x1"},
      {{.orphans_only = true}, "page:Alone.md", ""},
      {{.include_tags = true, .include_unresolved = true, .orphans_only = true},
       "page:Alone.md",
       ""},
  };
  for (const Case& c : cases) {
    const GraphSnapshot g = graph(c.filters);
    EXPECT_EQ(keys(g), c.keys) << c.keys;
    EXPECT_EQ(edges(g), c.edges) << c.keys;
  }
  // Hidden tags still count as neighbours; only shown edges count as degree.
  const GraphSnapshot g = graph(kPagesOnly);
  const GraphNode* tagged = node(g, "page:Tagged.md");
  ASSERT_NE(tagged, nullptr);
  EXPECT_EQ(tagged->vault_degree, 3u);
  EXPECT_EQ(tagged->degree, 1u);
  EXPECT_FALSE(tagged->is_orphan);
}

TEST(GraphNodeScale, HubAndBucketFollowTheDistinctNeighbours) {
  struct Case {
    int neighbours;
    bool hub;
    std::uint8_t bucket;
  };
  const Case cases[] = {{0, false, 0}, {1, false, 1},  {3, false, 1}, {4, false, 2},  {8, false, 2},
                        {9, false, 3}, {15, false, 3}, {16, true, 4}, {1000, true, 4}};
  for (const Case& c : cases) {
    Rows r;
    r.page("hub.md");
    for (int i = 0; i < c.neighbours; ++i) {
      r.page(fmt::format("n{}.md", i));
      // Repeated rows are one neighbour.
      r.link(fmt::format("n{}.md", i), "hub.md", 2);
    }
    const GraphSnapshot g = r.graph();
    const GraphNode* hub = node(g, "page:hub.md");
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->vault_degree, static_cast<std::uint32_t>(c.neighbours));
    EXPECT_EQ(hub->is_hub, c.hub) << c.neighbours;
    EXPECT_EQ(hub->size_bucket, c.bucket) << c.neighbours;
  }
}

TEST(GraphCaps, PastTwoThousandNodesTheBestConnectedStay) {
  Rows r;
  for (int i = 0; i <= 2000; ++i) r.page(fmt::format("p{:04}.md", i));
  r.link("p2000.md", "p1999.md");
  const GraphSnapshot g = r.graph();
  ASSERT_EQ(g.nodes.size(), 2000u);
  // Degree first, then key: the two linked pages lead, p1998 is cut.
  EXPECT_EQ(g.nodes[0].key, "page:p1999.md");
  EXPECT_EQ(g.nodes[1].key, "page:p2000.md");
  EXPECT_EQ(g.nodes[2].key, "page:p0000.md");
  EXPECT_EQ(g.nodes.back().key, "page:p1997.md");
  EXPECT_EQ(g.nodes.back().idx, 1999u);
  EXPECT_EQ(edges(g), "0-1x1");
  EXPECT_EQ(g.truncation,
            (std::vector<GraphTruncation>{{GraphTruncation::Cause::Nodes, 2000, 2001}}));
  EXPECT_EQ(g.totals, (GraphTotals{2001, 1}));
  EXPECT_EQ(to_json(g)["truncation"].dump(), R"([{"cause":"nodes","shown":2000,"total":2001}])");

  r.pages.pop_back();
  EXPECT_TRUE(r.graph().truncation.empty());
}

TEST(GraphCaps, PastTwelveThousandEdgesTheLightestGo) {
  // 120 x 100 pages joined by every pair, one more pair beside them.
  Rows r;
  for (int i = 0; i < 120; ++i) r.page(fmt::format("a{:03}.md", i));
  for (int j = 0; j < 100; ++j) r.page(fmt::format("b{:03}.md", j));
  r.page("c.md");
  r.page("d.md");
  struct Case {
    int grid_weight;
    int extra_weight;
    std::string_view dropped;  // the two keys of the pair that goes
  };
  const Case cases[] = {
      {2, 1, "page:c.md page:d.md"},
      // Equal weights: the pair whose keys sort last goes.
      {1, 1, "page:c.md page:d.md"},
      {1, 2, "page:a119.md page:b099.md"},
      // The lightest weight kept is above 1 and a heavier pair is kept
      // beside it: of that weight the pair whose keys sort last goes.
      {2, 3, "page:a119.md page:b099.md"},
  };
  for (const Case& c : cases) {
    Rows g_rows = r;
    for (int i = 0; i < 120; ++i) {
      for (int j = 0; j < 100; ++j) {
        g_rows.link(fmt::format("a{:03}.md", i), fmt::format("b{:03}.md", j), c.grid_weight);
      }
    }
    g_rows.link("d.md", "c.md", c.extra_weight);
    const GraphSnapshot g = g_rows.graph();
    EXPECT_EQ(g.truncation,
              (std::vector<GraphTruncation>{{GraphTruncation::Cause::Edges, 12000, 12001}}));
    EXPECT_EQ(g.totals, (GraphTotals{222, 12001}));
    ASSERT_EQ(g.edges.size(), 12000u);
    bool ascending = true;
    for (std::size_t i = 1; i < g.edges.size(); ++i) {
      const auto& [s0, t0, w0] = g.edges[i - 1];
      const auto& [s1, t1, w1] = g.edges[i];
      ascending = ascending && (s0 < s1 || (s0 == s1 && t0 < t1));
    }
    EXPECT_TRUE(ascending);
    std::string gone;
    std::vector<int> touched(g.nodes.size(), 0);
    for (const GraphEdge& e : g.edges) ++touched[e.source], ++touched[e.target];
    for (const GraphNode& n : g.nodes) {
      const int expected = n.key.starts_with("page:a")   ? 100
                           : n.key.starts_with("page:b") ? 120
                                                         : 1;
      if (touched[n.idx] < expected) gone += (gone.empty() ? "" : " ") + n.key;
    }
    EXPECT_EQ(gone, c.dropped) << c.grid_weight << "/" << c.extra_weight;
  }
}

TEST(GraphWeights, ManyRowsSaturateTheWeight) {
  Rows r;
  r.page("a.md");
  r.page("b.md");
  r.link("a.md", "b.md", 65536);
  EXPECT_EQ(edges(r.graph()), "0-1x65535");
}

TEST(GraphSeed, HashesTheShownKeysEachEndedByAZeroByte) {
  Rows r;
  r.page("a.md");
  // FNV-1a 32 of "page:a.md\0".
  std::uint32_t expected = 2166136261u;
  for (char c : std::string("page:a.md") + '\0') {
    expected = (expected ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  EXPECT_EQ(r.graph().seed, expected);
}

TEST(GraphJson, EveryObjectKeepsItsMemberOrder) {
  Rows r;
  r.page("a.md");
  r.page("b.md");
  r.link("a.md", "b.md");
  EXPECT_EQ(to_json(r.graph()).dump(),
            R"({"epoch":1,"nodes":[)"
            R"({"idx":0,"key":"page:a.md","kind":"page","rel_path":"a.md","label":"a","degree":1,)"
            R"("vault_degree":1,"is_orphan":false,"is_hub":false,"size_bucket":1},)"
            R"({"idx":1,"key":"page:b.md","kind":"page","rel_path":"b.md","label":"b","degree":1,)"
            R"("vault_degree":1,"is_orphan":false,"is_hub":false,"size_bucket":1}],)"
            R"("edges":[{"source":0,"target":1,"weight":1}],"truncation":[],)"
            R"("totals":{"nodes":2,"edges":1},"seed":)" +
                std::to_string(r.graph().seed) + "}");
}

// The reply written as text is the JSON value's compact dump, byte for
// byte: escaped and non-ASCII texts, bytes that are not UTF-8, nodes of
// every kind (null rel_path but for pages), both truncation causes and the
// largest numbers.
TEST(GraphJson, TheReplyTextIsTheValuesDump) {
  Rows r;
  for (const char* path : {"a.md", "quote\".md", "back\\slash.md", "tab\there.md",
                           "caf\xc3\xa9/\xe6\x97\xa5\xe8\xa8\x98.md", "bad\xff\xfe.md"}) {
    r.page(path);
  }
  r.link("a.md", "quote\".md", 3);
  r.link("tab\there.md", "caf\xc3\xa9/\xe6\x97\xa5\xe8\xa8\x98.md");
  r.rows.push_back({"a.md", true, "t\xc3\xa9g"});
  r.rows.push_back({"bad\xff\xfe.md", true, "x\"y"});
  r.rows.push_back({"a.md", false, "gone \xe2\x80\x94 \x01"});
  GraphSnapshot capped = r.graph(kEverything);
  capped.epoch = std::numeric_limits<std::uint64_t>::max();
  capped.seed = std::numeric_limits<std::uint32_t>::max();
  capped.totals = {4'000'000'000u, 65'536};
  capped.truncation = {{GraphTruncation::Cause::Nodes, kGraphNodeCap, 4'000'000'000u},
                       {GraphTruncation::Cause::Edges, kGraphEdgeCap, 13'000}};
  for (const GraphSnapshot& g : {GraphSnapshot{}, r.graph(), r.graph(kEverything),
                                 r.graph({.orphans_only = true}), capped}) {
    EXPECT_EQ(to_json_text(g), compact_text(to_json(g)));
  }
  EXPECT_NE(to_json_text(r.graph(kEverything)).find("\"rel_path\":null"), std::string::npos);
}

// The commands of vault "v1" as the shell runs them.
class LinkGraphCommands : public files::test::PageFixture {
 protected:
  LinkGraphCommands() { app().states().manage(index_state_); }

  Reply run(std::string_view command, Json args) {
    if (!args.contains("vaultId")) args["vaultId"] = "v1";
    return call(commands(), command, std::move(args));
  }
  static Json filters(bool tags, bool unresolved, bool orphans) {
    return {{"include_tags", tags}, {"include_unresolved", unresolved}, {"orphans_only", orphans}};
  }

  std::shared_ptr<IndexState> index_state_ = std::make_shared<IndexState>();
};

TEST_F(LinkGraphCommands, SnapshotsCountTheirEpochsAndCheckTheirArguments) {
  put("A.md", "- [[B]] #t\n");
  put("B.md", "- b\n");
  for (std::uint64_t epoch : {1, 2, 3}) {
    auto r = run("graph_snapshot", {{"filters", filters(epoch == 2, false, false)}});
    ASSERT_TRUE(r.ok) << r.message();
    EXPECT_EQ(r.value["epoch"], epoch);
    EXPECT_EQ(r.value["nodes"].size(), epoch == 2 ? 3u : 2u);
  }
  // Members beyond the three are ignored.
  Json extra = filters(false, false, true);
  extra["zoom"] = 3;
  EXPECT_TRUE(run("graph_snapshot", {{"filters", extra}}).ok);

  EXPECT_EQ(run("graph_snapshot", {{"vaultId", "v9"}, {"filters", filters(false, false, false)}})
                .message(),
            "vault error: unknown vault: v9");
  Json partial = {{"include_tags", true}, {"include_unresolved", false}};
  EXPECT_EQ(run("graph_snapshot", {{"filters", partial}}).message(),
            "invalid args `filters` for command `graph_snapshot`: missing field `orphans_only`");
  partial["orphans_only"] = "no";
  EXPECT_FALSE(run("graph_snapshot", {{"filters", partial}}).ok);
  EXPECT_FALSE(run("graph_snapshot", {}).ok);
  // A refused call takes no epoch; other vaults count their own.
  EXPECT_EQ(run("graph_snapshot", {{"filters", filters(false, false, false)}}).value["epoch"], 5);
  EXPECT_EQ(index_state_->next_graph_epoch("v2").value(), 1u);
}

// A snapshot draws what a fresh read of the store draws after every change
// to it since the last snapshot: a link added through the program's own
// connection, a page renamed by another connection (as another process
// commits), a page deleted, and a write not yet committed, then rolled
// back.
TEST_F(LinkGraphCommands, SnapshotsFollowEveryChangeToTheStore) {
  put("A.md", "- [[B]] #t\n");
  put("B.md", "- b\n");
  put("C.md", "- [[A]]\n");
  cache_db::CacheDb& cache = *app().states().try_get<cache_db::CacheDb>();
  const auto without_epoch = [](Json value) {
    value.erase("epoch");
    return value.dump();
  };
  const auto snapshot = [&] {
    auto r = run("graph_snapshot", {{"filters", filters(true, true, false)}});
    EXPECT_TRUE(r.ok) << r.message();
    return without_epoch(r.value);
  };
  // The rows read afresh through the same connection, which sees its own
  // uncommitted rows too.
  const auto fresh = [&] {
    std::string drawn;
    EXPECT_TRUE(cache.with_conn("v1", [&](sqlstore::Connection& c) -> Result<void> {
      auto rows = cache_db::load_graph_rows(c);
      if (!rows) return std::unexpected(std::move(rows.error()));
      drawn = without_epoch(to_json(assemble_graph(*rows, kEverything, 0)));
      return {};
    }));
    return drawn;
  };
  const auto sql = [](sqlstore::Connection& c, std::string_view statement) -> Result<void> {
    if (auto r = c.exec(statement); !r)
      return std::unexpected(cache_db::to_command_error(r.error()));
    return {};
  };
  // `write` in a transaction of its own on `c`.
  const auto committed = [&](sqlstore::Connection& c, const auto& write) -> Result<void> {
    if (auto r = sql(c, "BEGIN"); !r) return r;
    if (auto r = write(c); !r) return r;
    return sql(c, "COMMIT");
  };
  const auto own = [&](const auto& write) {
    EXPECT_TRUE(cache.with_conn(
        "v1", [&](sqlstore::Connection& c) { return write(c); }, cache_db::Access::Write));
  };
  const auto has = [](const std::string& drawn, std::string_view key) {
    return drawn.find(fmt::format("\"key\":\"{}\"", key)) != std::string::npos;
  };

  const std::string first = snapshot();
  EXPECT_EQ(first, fresh());
  EXPECT_EQ(snapshot(), first);
  EXPECT_TRUE(has(first, "page:B.md") && has(first, "tag:t"));

  own([&](sqlstore::Connection& c) {
    return committed(c, [](sqlstore::Connection& w) { return index_page(w, "B.md", "- [[C]]\n"); });
  });
  const std::string linked = snapshot();
  EXPECT_NE(linked, first);
  EXPECT_EQ(linked, fresh());

  {
    auto other =
        sqlstore::Connection::open(data() / "v1" / "cache.db", sqlstore::OpenMode::Existing);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(committed(*other, [](sqlstore::Connection& w) -> Result<void> {
      if (auto r = remove_page(w, "B.md"); !r) return r;
      return index_page(w, "D.md", "- [[C]]\n");
    }));
  }
  const std::string renamed = snapshot();
  EXPECT_TRUE(has(renamed, "page:D.md") && has(renamed, "unresolved:b") &&
              !has(renamed, "page:B.md"));
  EXPECT_EQ(renamed, fresh());

  own([&](sqlstore::Connection& c) {
    return committed(c, [](sqlstore::Connection& w) { return remove_page(w, "C.md"); });
  });
  const std::string deleted = snapshot();
  EXPECT_TRUE(!has(deleted, "page:C.md") && has(deleted, "unresolved:c"));
  EXPECT_EQ(deleted, fresh());

  // Inside a write not yet committed the snapshot shows the write's rows,
  // and after its rollback what was committed.
  own([&](sqlstore::Connection& c) -> Result<void> {
    if (auto r = sql(c, "BEGIN"); !r) return r;
    return index_page(c, "E.md", "- [[A]] #u\n");
  });
  const std::string uncommitted = snapshot();
  EXPECT_TRUE(has(uncommitted, "page:E.md") && has(uncommitted, "tag:u"));
  EXPECT_EQ(uncommitted, fresh());
  own([&](sqlstore::Connection& c) { return sql(c, "ROLLBACK"); });
  EXPECT_EQ(snapshot(), deleted);
  EXPECT_EQ(fresh(), deleted);
}

// The kept graph after each change in a table of them, each committed on
// its own, against the graph drawn afresh from the store (in one pass and
// with the rows read in ranges at once), with every filter.
TEST_F(LinkGraphCommands, SnapshotsAfterEachKindOfChangeAreTheFreshGraph) {
  put("A.md", "- [[B]] #t\n");
  put("B.md", "- b\n");
  put("C.md", "- [[A]] [[Nowhere]] [[a]]\n");
  cache_db::CacheDb& cache = *app().states().try_get<cache_db::CacheDb>();
  struct Filtered {
    bool tags, unresolved, orphans;
  };
  constexpr Filtered kEvery[] = {
      {false, false, false}, {true, false, false}, {true, true, false}, {false, false, true}};
  const auto without_epoch = [](Json value) {
    value.erase("epoch");
    return value.dump();
  };
  using Write = std::function<Result<void>(sqlstore::Connection&)>;
  const auto put_page = [](std::string rel, std::string text) -> Write {
    return [=](sqlstore::Connection& w) { return index_page(w, rel, text); };
  };
  const auto drop_page = [](std::string rel) -> Write {
    return [=](sqlstore::Connection& w) { return remove_page(w, rel); };
  };
  const auto both = [](Write first, Write second) -> Write {
    return [=](sqlstore::Connection& w) -> Result<void> {
      if (auto r = first(w); !r) return r;
      return second(w);
    };
  };
  const std::pair<const char*, Write> changes[] = {
      {"nothing yet", [](sqlstore::Connection&) -> Result<void> { return {}; }},
      {"a page that resolves a dangling link", put_page("Nowhere.md", "- here\n")},
      {"links added", put_page("B.md", "- [[C]] [[c]] [[Elsewhere]]\n")},
      {"a link removed, its tag kept", put_page("A.md", "- #t\n")},
      {"tags added", put_page("C.md", "- [[A]] [[Nowhere]] #u #t\n")},
      {"the last link to a page removed", put_page("A.md", "- plain\n")},
      {"a page removed", drop_page("B.md")},
      {"a page renamed", both(drop_page("C.md"), put_page("sub/C2.md", "- [[A]] #u\n"))},
      {"a template page", put_page("templates/T.md", "- [[A]] [[Only There]] #t\n")},
      {"a link by path", put_page("A.md", "- [[sub/c2]] [[templates/t]]\n")},
      {"a longer path with the same title", put_page("x/y/Nowhere.md", "- [[nowhere]]\n")},
      {"every page removed", both(both(drop_page("A.md"), drop_page("sub/C2.md")),
                                  both(drop_page("Nowhere.md"), drop_page("x/y/Nowhere.md")))},
  };
  for (const auto& [change, write] : changes) {
    ASSERT_TRUE(cache.with_conn(
        "v1",
        [&](sqlstore::Connection& c) -> Result<void> {
          if (auto r = c.exec("BEGIN"); !r)
            return std::unexpected(cache_db::to_command_error(r.error()));
          if (auto r = write(c); !r) return r;
          if (auto r = c.exec("COMMIT"); !r)
            return std::unexpected(cache_db::to_command_error(r.error()));
          return {};
        },
        cache_db::Access::Write))
        << change;
    for (const Filtered& f : kEvery) {
      const GraphFilters filters{
          .include_tags = f.tags, .include_unresolved = f.unresolved, .orphans_only = f.orphans};
      auto r = run("graph_snapshot", {{"filters", this->filters(f.tags, f.unresolved, f.orphans)}});
      ASSERT_TRUE(r.ok) << change << ": " << r.message();
      const std::string kept = without_epoch(r.value);
      for (const std::size_t parts : {1, 3}) {
        auto other =
            sqlstore::Connection::open(data() / "v1" / "cache.db", sqlstore::OpenMode::Existing);
        ASSERT_TRUE(other.has_value());
        auto rows = cache_db::load_graph_rows(*other, {.parts = parts, .from_pages = 0});
        ASSERT_TRUE(rows.has_value()) << change;
        EXPECT_EQ(kept, without_epoch(to_json(assemble_graph(*rows, filters, 0))))
            << change << " (" << parts << " parts, tags " << f.tags << ", unresolved "
            << f.unresolved << ", orphans " << f.orphans << ")";
      }
    }
  }
}

}  // namespace
}  // namespace nolvi::features::derived

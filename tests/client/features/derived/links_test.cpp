#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/features/derived/derived.hpp"
#include "client/features/derived/index_fixture.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::derived {
namespace {

namespace cache_db = kernel::cache_db;
using platform::shell::Json;

TEST(LinkMatchRule, PicksTheShortestThenSmallestPathOfTheKey) {
  struct Case {
    std::vector<std::string> paths;
    std::string_view target;  // already normalised
    std::optional<std::string_view> picked;
  };
  const Case cases[] = {
      {{"b/Note.md", "a/Note.md"}, "note", "a/Note.md"},
      {{"b/Note.md", "a/Note.md", "Note.md"}, "note", "Note.md"},
      {{"Projects/Note.md", "Note.md"}, "projects/note", "Projects/Note.md"},
      {{"Projects/Note.md", "Note.md"}, "note", "Note.md"},
      {{"Note.md"}, "note.md", std::nullopt},
      {{"Projects/Note.md"}, "projects/note.md", std::nullopt},
      {{"Note.md"}, "other/note", std::nullopt},
      {{"Note.md"}, "", std::nullopt},
      // A file named ".md" keeps it as its title; "Plan.md.md" is titled "Plan.md".
      {{".md"}, ".md", ".md"},
      {{"x/Plan.md.md"}, "plan.md", "x/Plan.md.md"},
      {{"Über.md"}, "über", "Über.md"},
  };
  for (const Case& c : cases) {
    std::vector<cache_db::PageRef> pages;
    for (const std::string& path : c.paths) pages.push_back({path, files::note_title(path)});
    auto picked = cache_db::pick_link_target(c.target, pages);
    EXPECT_EQ(picked ? std::optional<std::string_view>(picked->rel_path) : std::nullopt, c.picked)
        << c.target << " among " << fmt::format("{}", fmt::join(c.paths, ", "));
    // The one-target walk and the many-target maps agree.
    const cache_db::PageRef* kept = cache_db::LinkTargets(pages).pick(c.target);
    EXPECT_EQ(kept ? std::optional<std::string_view>(kept->rel_path) : std::nullopt, c.picked)
        << c.target << " among " << fmt::format("{}", fmt::join(c.paths, ", "));
  }
}

// A configured vault "v1" whose index commands run as the shell runs them.
class LinkCommands : public files::test::PageFixture {
 protected:
  LinkCommands() { app().states().manage(index_state_); }

  Reply run(std::string_view command, Json args) {
    args["vaultId"] = "v1";
    return call(commands(), command, std::move(args));
  }
  Reply follow(std::string_view target) { return run("follow_link", {{"target", target}}); }
  Json resolve(std::string_view target) {
    auto r = run("resolve_link", {{"target", target}});
    EXPECT_TRUE(r.ok) << r.message();
    return r.value;
  }

  std::shared_ptr<IndexState> index_state_ = std::make_shared<IndexState>();
};

TEST_F(LinkCommands, ResolveAnswersThePageOrNull) {
  put("Note.md", "# Note\n");
  put("Projects/Note.md", "- p\n");
  EXPECT_EQ(resolve("  NOTE ").dump(), R"({"rel_path":"Note.md","title":"Note"})");
  EXPECT_EQ(resolve("projects/note")["rel_path"], "Projects/Note.md");
  for (std::string_view none : {"Note.md", "", "missing"}) {
    EXPECT_TRUE(resolve(none).is_null()) << none;
  }
  EXPECT_EQ(call(commands(), "resolve_link", {{"target", "x"}, {"vaultId", "v9"}}).message(),
            "vault error: unknown vault: v9");
  EXPECT_FALSE(call(commands(), "resolve_link", {{"vaultId", "v1"}}).ok);
}

TEST_F(LinkCommands, FollowOpensTheJournalDayOrCreatesARootNote) {
  put("Note.md", "# Note\n");
  put("journal/2024-05-02.md", "- kept\n");
  struct Case {
    std::string_view target;
    std::string_view opened;  // "" when the command fails
    std::string_view error = "";
  };
  const Case cases[] = {
      {"note", "Note.md"},
      {"2024-05-01", "journal/2024-05-01.md"},
      {"journal/2024-05-01", "journal/2024-05-01.md"},
      {"journal/2024-05-02", "journal/2024-05-02.md"},
      {"2024-02-30", "2024-02-30.md"},
      {" 2024-06-01", "2024-06-01.md"},
      {"Fresh idea", "Fresh idea.md"},
      {"Journal/2024-07-01", "", "a name may not contain a path separator or a line break"},
      {"folder/New", "", "a name may not contain a path separator or a line break"},
      {"New\n", "", "a name may not contain a path separator or a line break"},
      {"Note.md", "", "a note named Note already exists here"},
      {"  ", "", "the name is empty"},
  };
  for (const Case& c : cases) {
    auto r = follow(c.target);
    if (c.opened.empty()) {
      EXPECT_FALSE(r.ok) << c.target;
      EXPECT_EQ(r.message(), c.error) << c.target;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.target << ": " << r.message();
    EXPECT_EQ(r.value.dump(), fmt::format(R"({{"rel_path":"{}","seq":null}})", c.opened));
    EXPECT_TRUE(std::filesystem::is_regular_file(vault() / c.opened)) << c.opened;
  }
  EXPECT_EQ(on_disk("journal/2024-05-02.md"), "- kept\n");
  EXPECT_EQ(on_disk("Note.md"), "# Note\n");
  // Made notes are indexed at once: the next lookup finds them.
  EXPECT_EQ(resolve("fresh idea")["rel_path"], "Fresh idea.md");
  EXPECT_EQ(resolve("2024-05-01")["rel_path"], "journal/2024-05-01.md");
  EXPECT_FALSE(std::filesystem::exists(vault() / "Journal"));
}

TEST_F(LinkCommands, FollowSeedsTheNewNoteByTheNewFileMode) {
  configure("\n[editor]\nnew_file_mode = \"outliner\"\n");
  ASSERT_TRUE(follow("Plan").ok);
  EXPECT_TRUE(on_disk("Plan.md").starts_with("---\nmode: outliner\n---\n")) << on_disk("Plan.md");
  EXPECT_NE(on_disk("Plan.md").find("# Plan"), std::string::npos);
  configure("\n[editor]\nnew_file_mode = 7\n");
  auto refused = follow("Other");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.message().starts_with("config error: ")) << refused.message();
  EXPECT_FALSE(std::filesystem::exists(vault() / "Other.md"));
}

TEST_F(LinkCommands, FollowBlockRefOpensTheAnchoredBlockOrFallsBackToThePage) {
  put("Target.md", "# Target\n\n- first\n- second ^ab12\n");
  struct Case {
    std::string_view page;
    std::string_view anchor;
    std::string_view reply;
  };
  const Case cases[] = {
      {" target ", "ab12", R"({"rel_path":"Target.md","seq":3})"},
      {"Target", "AB12", R"({"rel_path":"Target.md","seq":null})"},
      {"Target", "zz99", R"({"rel_path":"Target.md","seq":null})"},
      {"Elsewhere", "ab12", R"({"rel_path":"Elsewhere.md","seq":null})"},
      {"2024-05-01", "ab12", R"({"rel_path":"journal/2024-05-01.md","seq":null})"},
  };
  for (const Case& c : cases) {
    auto r = run("follow_block_ref", {{"page", c.page}, {"anchor", c.anchor}});
    ASSERT_TRUE(r.ok) << c.page << ": " << r.message();
    EXPECT_EQ(r.value.dump(), c.reply) << c.page << " ^" << c.anchor;
  }
  EXPECT_EQ(run("follow_block_ref", {{"page", "a/b"}, {"anchor", "x"}}).message(),
            "a name may not contain a path separator or a line break");
}

// The listings over a store the real page indexer fills.
class LinkListings : public test::IndexedStore {
 protected:
  References refs(std::string_view rel_path) {
    auto r = collect_references(*conn_, rel_path);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : References{};
  }
  std::vector<LinkHit> unresolved() {
    auto r = collect_unresolved_links(*conn_);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : std::vector<LinkHit>{};
  }
};

// "path#seq" of each hit.
template <class Hit>
std::vector<std::string> keys(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const Hit& h : hits) out.push_back(fmt::format("{}#{}", h.rel_path, h.seq));
  return out;
}
using Keys = std::vector<std::string>;

TEST_F(LinkListings, ReferencesSortLinksTagsAndBlockRefsToTheChosenPage) {
  page("Target.md", "# Target\n\nself [[Target]] and #target\n");
  page("x/Target.md", "- the longer namesake\n");
  page("notes/a.md",
       "- see [[target#Intro]]\n- ref [[Target#^ab12]]\n- caps [[Target#^AB12]]\n"
       "- two [[Target]] [[TARGET]]\n- tagged #Target #target\n");
  page("templates/t.md", "- [[Target]] #target [[Target#^ab12]]\n");
  page("other.md", "- [[x/Target]] and [[Missing]]\n");

  const References mine = refs("Target.md");
  EXPECT_EQ(keys(mine.linked),
            (Keys{"Target.md#2", "notes/a.md#0", "notes/a.md#2", "notes/a.md#3", "notes/a.md#3"}));
  EXPECT_EQ(keys(mine.block_refs), (Keys{"notes/a.md#1"}));
  const Keys tagged{"Target.md#2", "notes/a.md#4"};
  EXPECT_EQ(keys(mine.tagged), tagged);

  // The namesake only gets what names its path; its tag is the same title.
  const References namesake = refs("x/Target.md");
  EXPECT_EQ(keys(namesake.linked), (Keys{"other.md#0"}));
  EXPECT_TRUE(namesake.block_refs.empty());
  EXPECT_EQ(keys(namesake.tagged), tagged);

  // Paths compare bytewise; a page not indexed still has its tag.
  for (std::string_view other : {"target.md", "gone/Target.md"}) {
    const References r = refs(other);
    EXPECT_TRUE(r.linked.empty() && r.block_refs.empty()) << other;
    EXPECT_EQ(keys(r.tagged), tagged) << other;
  }
}

TEST_F(LinkListings, TrailsFromTheRowsReadForSomeBlocksMatchTheWholeOutline) {
  // Headings inside items and at several levels, items deeper and
  // shallower than later ones, a paragraph between, a page without an
  // outline.
  page("a.md",
       "# A\n\n- one\n  - two\n    - ## three\n  - four\n\n## B\n\ntext\n\n"
       "- [ ] task\n  1. five\n     - six\n- seven\n\n### C\n\n  - eight\n");
  page("b.md", "## B\n\ntext\n\n- [ ] task\n  - under\n");
  page("c.md", "plain\n");
  auto whole = cache_db::load_outline_rows(*conn_);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  struct Block {
    std::int64_t page_id;
    std::string rel_path;
    std::uint32_t seq;
    std::int64_t depth;
  };
  std::vector<Block> blocks;
  {
    auto st = conn_->prepare(
        "SELECT p.id, p.rel_path, b.seq, b.depth FROM blocks b JOIN pages p ON p.id = b.page_id "
        "ORDER BY p.rel_path, b.seq");
    ASSERT_TRUE(st.has_value());
    while (*st->step()) {
      blocks.push_back({st->column_int64(0), *st->column_text(1),
                        static_cast<std::uint32_t>(st->column_int64(2)), st->column_int64(3)});
    }
  }
  ASSERT_GT(blocks.size(), 15u);
  auto trails_agree = [&](const OutlineMap& part, const Block& from, const std::string& what) {
    EXPECT_EQ(context::ancestor_trail(part, from.rel_path, from.seq, from.depth),
              context::ancestor_trail(*whole, from.rel_path, from.seq, from.depth))
        << what << ", from " << from.rel_path << "#" << from.seq;
  };
  // Each block alone, and each with every block of its page above it and
  // no deeper: the rows read for one start serve the climbs from those.
  for (const Block& start : blocks) {
    const std::vector<cache_db::TrailStart> starts{
        {start.page_id, start.rel_path, start.seq, start.depth}};
    OutlineMap part;
    ASSERT_TRUE(cache_db::add_outline_rows(*conn_, starts, part).has_value());
    for (const Block& from : blocks) {
      if (from.page_id != start.page_id || from.seq > start.seq || from.depth > start.depth) {
        continue;
      }
      trails_agree(part, from, fmt::format("read for {}#{}", start.rel_path, start.seq));
    }
  }
  // Every block at once, a page named twice in either order, an id no
  // page has: the climbs from all of them agree.
  std::vector<cache_db::TrailStart> all;
  for (const Block& b : blocks) all.push_back({b.page_id, b.rel_path, b.seq, b.depth});
  all.push_back(all.front());
  all.push_back({999, "gone.md", 4, 0});
  OutlineMap part;
  ASSERT_TRUE(cache_db::add_outline_rows(*conn_, all, part).has_value());
  EXPECT_FALSE(part.contains("gone.md"));
  EXPECT_FALSE(part.contains("c.md"));
  for (const Block& from : blocks) trails_agree(part, from, "read for every block");
  OutlineMap none;
  ASSERT_TRUE(cache_db::add_outline_rows(*conn_, {}, none).has_value());
  EXPECT_TRUE(none.empty());

  // Read for trails, with the texts of only the rows they land on: the
  // trail of each block read for, alone and all at once, is the same.
  for (const Block& start : blocks) {
    const std::vector<cache_db::TrailStart> starts{
        {start.page_id, start.rel_path, start.seq, start.depth}};
    OutlineMap trails;
    ASSERT_TRUE(context::add_trail_rows(*conn_, starts, trails).has_value());
    trails_agree(trails, start, "texts read for it alone");
  }
  OutlineMap trails;
  ASSERT_TRUE(context::add_trail_rows(*conn_, all, trails).has_value());
  EXPECT_FALSE(trails.contains("gone.md"));
  for (const Block& from : blocks) trails_agree(trails, from, "texts read for every block");
  // A row no trail lands on keeps no text (here the heading "B", which a
  // climb to the item "one" above it passes); the trail is the same.
  const Block below{blocks.front().page_id, "a.md", 10, 1};
  const std::vector<cache_db::TrailStart> starts{{below.page_id, below.rel_path, 10, 1}};
  OutlineMap skeleton;
  ASSERT_TRUE(context::add_trail_rows(*conn_, starts, skeleton).has_value());
  trails_agree(skeleton, below, "texts read for a position below");
  const std::vector<OutlineRow>& rows = skeleton.at("a.md");
  EXPECT_TRUE(
      std::any_of(rows.begin(), rows.end(), [](const OutlineRow& r) { return r.content.empty(); }));

  // Reads whose bounds don't pack into one integer a page: a seq or a depth
  // past the bits it gets, or a page whose row id is. Read from such a
  // start alone, with and without the texts, every block of the page above
  // it and no deeper gets the trail the whole outline gives, and the start
  // its own when read for trails.
  auto agree_from = [&](const cache_db::TrailStart& start, const std::string& what) {
    const std::vector<cache_db::TrailStart> one{start};
    OutlineMap rows_read;
    ASSERT_TRUE(cache_db::add_outline_rows(*conn_, one, rows_read).has_value()) << what;
    for (const Block& from : blocks) {
      if (from.page_id != start.page_id || from.seq > start.seq || from.depth > start.depth) {
        continue;
      }
      trails_agree(rows_read, from, what + ", rows read");
    }
    OutlineMap trails_read;
    ASSERT_TRUE(context::add_trail_rows(*conn_, one, trails_read).has_value()) << what;
    trails_agree(trails_read,
                 Block{start.page_id, std::string(start.rel_path), start.seq, start.depth},
                 what + ", trails read");
  };
  for (const Block& b : blocks) {
    agree_from({b.page_id, b.rel_path, std::uint32_t{1} << 24, b.depth}, "a seq past 24 bits");
    agree_from({b.page_id, b.rel_path, b.seq, 256}, "a depth past 8 bits");
  }
  const std::int64_t far_id = std::int64_t{1} << 40;
  ASSERT_TRUE(conn_->exec("PRAGMA foreign_keys=OFF"));
  ASSERT_TRUE(conn_->exec(fmt::format(
      "UPDATE blocks SET page_id = {0} WHERE page_id = (SELECT id FROM pages WHERE rel_path = "
      "'b.md'); UPDATE pages SET id = {0} WHERE rel_path = 'b.md'",
      far_id)));
  ASSERT_TRUE(conn_->exec("PRAGMA foreign_keys=ON"));
  for (Block& b : blocks) {
    if (b.rel_path != "b.md") continue;
    b.page_id = far_id;
    agree_from({b.page_id, b.rel_path, b.seq, b.depth}, "a row id past 31 bits");
  }
}

TEST_F(LinkListings, AnEntryCarriesSnippetTrailAndDisplayText) {
  const std::string long_text(151, 'x');  // with " [[Target]]": 162 characters
  const std::string exact(150, 'y');      // with "[[Target]]": 160
  page("Target.md", "# Target\n");
  page("a.md",
       fmt::format("# Plans\n\n- [[Target|Shown]] item\n  - [[some TARGET]]\n\n{} [[Target]]\n",
                   long_text));
  page("b.md", fmt::format("{}[[Target]]\n", exact));
  ASSERT_TRUE(conn_->exec("UPDATE links SET display = NULL WHERE display = 'some TARGET'"));
  page("some target.md", "");

  const std::vector<LinkHit> linked = refs("Target.md").linked;
  ASSERT_EQ(keys(linked), (Keys{"a.md#2", "a.md#5", "b.md#0"}));
  EXPECT_EQ(to_json(linked[0]).dump(),
            R"({"rel_path":"a.md","title":"a","seq":2,"block_type":"bullet",)"
            R"("snippet":"[[Target|Shown]] item","context":{"kind":"heading","text":"Plans",)"
            R"("chain":["Plans"]},"target":"Shown"})");
  EXPECT_EQ(linked[1].snippet, std::string(151, 'x') + " [[Target…");
  EXPECT_EQ(linked[1].target, "Target");
  EXPECT_EQ(linked[2].snippet, exact + "[[Target]]");
  EXPECT_EQ(linked[2].context, std::nullopt);
  EXPECT_EQ(to_json(linked[2])["context"], nullptr);

  const std::vector<LinkHit> nested = refs("some target.md").linked;
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].target, "") << "no display text";
  ASSERT_TRUE(nested[0].context.has_value());
  EXPECT_EQ(nested[0].context->text, "[[Target|Shown]] item");
}

TEST_F(LinkListings, UnresolvedLinksFollowThePagesThatExistNow) {
  page("b.md", "- [[Missing]] twice [[missing]]\n- [[Tmpl]] [[b]]\n");
  page("a.md", "# Head\n\n[[Some Page|Alias]] and [[Missing#Part]]\n");
  page("templates/Tmpl.md", "- [[Nowhere]]\n");
  const Keys before{"a.md#2", "a.md#2", "b.md#0", "b.md#0"};
  EXPECT_EQ(keys(unresolved()), before);
  EXPECT_EQ(unresolved()[0].target, "Alias");
  EXPECT_EQ(unresolved()[0].context->text, "Head");

  page("notes/MISSING.md", "");
  EXPECT_EQ(keys(unresolved()), (Keys{"a.md#2"}));
  ASSERT_TRUE(remove_page(*conn_, "notes/MISSING.md").has_value());
  EXPECT_EQ(keys(unresolved()), before);

  page("Some Page.md", "");
  page("Missing.md", "");
  EXPECT_TRUE(unresolved().empty());
  EXPECT_EQ(to_json(unresolved()).dump(), "[]");
}

// A listing in stretches reads through connections of their own, which see
// only what is committed: inside a caller's transaction it is one pass on
// the caller's connection, which sees the caller's writes too.
TEST_F(LinkListings, AListingInsideTheCallersTransactionSeesItsWrites) {
  for (int i = 0; i < 6; ++i) page(fmt::format("n{}.md", i), "- [[Gone]] and [[Lost]]\n");
  struct SplitInFour {
    ListingSplit before = listing_split();
    SplitInFour() { set_listing_split({4, 0}); }
    ~SplitInFour() { set_listing_split(before); }
  } split;
  const std::uint64_t answered = split_listings_answered();
  EXPECT_EQ(unresolved().size(), 12u);
  EXPECT_EQ(split_listings_answered(), answered + 1);
  {
    auto tx = sqlstore::Transaction::begin(*conn_);
    ASSERT_TRUE(tx.has_value());
    page("n9.md", "- [[Gone]]\n");
    EXPECT_EQ(keys(unresolved()).back(), "n9.md#0");
    EXPECT_EQ(split_listings_answered(), answered + 1);
  }
  EXPECT_EQ(unresolved().size(), 12u);  // rolled back
}

// A long list's entries are written in parts at once; the array is the
// same as one written entry by entry, as a JSON value and as the text the
// command answers with (its pieces joined), for an empty list and a list of
// one too. Bytes that are not UTF-8 are replaced alike either way.
TEST(LinkHitJson, ALongListIsWrittenAsEachEntryInOrder) {
  const auto dump = [](const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  for (const std::uint32_t count : {0u, 1u, 20'011u}) {
    std::vector<LinkHit> hits;
    for (std::uint32_t i = 0; i < count; ++i) {
      LinkHit hit{
          fmt::format("p{}.md", i % 97), "T", i, "paragraph", fmt::format("s{}", i), std::nullopt,
          fmt::format("t{}", i)};
      if (i % 3 == 0) hit.context = ContextTrail{ContextKind::Heading, "h", {"a", "h"}};
      if (i % 1000 == 7) hit.snippet += "\xff\xfe";
      hits.push_back(std::move(hit));
    }
    std::string expected = "[";
    for (const LinkHit& hit : hits)
      expected += (expected.size() > 1 ? "," : "") + dump(to_json(hit));
    expected += "]";
    const ListingSplit before = listing_split();
    for (const std::size_t parts : {1, 3, 8}) {
      set_listing_split({parts, before.from_links});
      const std::string written = dump(to_json(hits));
      std::string text;
      for (const std::string& piece : to_json_text(hits)) text += piece;
      set_listing_split(before);
      EXPECT_EQ(written, expected) << count << " in " << parts;
      EXPECT_EQ(text, expected) << count << " in " << parts;
    }
  }
}

}  // namespace
}  // namespace nolvi::features::derived

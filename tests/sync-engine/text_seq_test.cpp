#include "sync-engine/text_seq.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>

#include "sync-engine/utf8.hpp"

namespace nolvi::sync_engine {
namespace {

std::string visible(const TextSeq& s) {
  std::u32string out;
  for (const auto& [id, ch] : s.visible()) out.push_back(ch);
  return utf8::encode(out);
}

TEST(TextSeq, ChainOfRightChildren) {
  TextSeq s;
  ASSERT_TRUE(s.insert({1, 0}, std::nullopt, Side::Right, U'a'));
  ASSERT_TRUE(s.insert({1, 1}, ElemId{1, 0}, Side::Right, U'b'));
  ASSERT_TRUE(s.insert({1, 2}, ElemId{1, 1}, Side::Right, U'c'));
  EXPECT_EQ(s.roots(), (std::vector<ElemId>{ElemId{1, 0}}));
  EXPECT_EQ(s.element({1, 0})->right, (std::vector<ElemId>{ElemId{1, 1}}));
  EXPECT_EQ(visible(s), "abc");
}

TEST(TextSeq, SiblingsSortByElemIdAndLeftComesFirst) {
  TextSeq s;
  ASSERT_TRUE(s.insert({5, 0}, std::nullopt, Side::Right, U'm'));
  ASSERT_TRUE(s.insert({9, 0}, ElemId{5, 0}, Side::Right, U'z'));
  ASSERT_TRUE(s.insert({3, 0}, ElemId{5, 0}, Side::Right, U'r'));
  ASSERT_TRUE(s.insert({4, 0}, ElemId{5, 0}, Side::Left, U'l'));
  EXPECT_EQ(visible(s), "lmrz");
  ASSERT_TRUE(s.delete_elem({5, 0}));
  ASSERT_TRUE(s.delete_elem({5, 0}));
  EXPECT_EQ(visible(s), "lrz");
  EXPECT_TRUE(s.element({5, 0})->deleted);
}

TEST(TextSeq, RefusalsLeaveTheSequenceUnchanged) {
  TextSeq s;
  ASSERT_TRUE(s.insert({1, 0}, std::nullopt, Side::Right, U'a'));
  auto left = s.insert({1, 1}, std::nullopt, Side::Left, U'x');
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message, "a document-start insert must anchor Side::Right (malformed op)");
  auto dup = s.insert({1, 0}, std::nullopt, Side::Right, U'x');
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message,
            "duplicate element id ElemId { actor: ActorId(1), counter: 0 }, in a block's sequence "
            "(malformed op stream)");
  auto orphan = s.insert({1, 2}, ElemId{7, 7}, Side::Right, U'x');
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "a text insert integrates only once its parent is present");
  auto gone = s.delete_elem({7, 7});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "a text delete integrates only once its element is present");
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(visible(s), "a");
}

TEST(TextSeq, EntriesListParentsFirstAndRebuildTheSameText) {
  TextSeq s;
  ASSERT_TRUE(s.insert({2, 0}, std::nullopt, Side::Right, U'b'));
  ASSERT_TRUE(s.insert({1, 0}, std::nullopt, Side::Right, U'a'));
  ASSERT_TRUE(s.insert({1, 1}, ElemId{2, 0}, Side::Left, U'x'));
  ASSERT_TRUE(s.insert({1, 2}, ElemId{2, 0}, Side::Right, U'y'));
  ASSERT_TRUE(s.insert({1, 3}, ElemId{1, 1}, Side::Right, U'z'));
  ASSERT_TRUE(s.delete_elem({1, 2}));
  const auto entries = s.entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (TextElem{{1, 0}, std::nullopt, Side::Right, U'a', false}));
  EXPECT_EQ(entries[1], (TextElem{{2, 0}, std::nullopt, Side::Right, U'b', false}));
  EXPECT_EQ(entries[2], (TextElem{{1, 1}, ElemId{2, 0}, Side::Left, U'x', false}));
  EXPECT_EQ(entries[3], (TextElem{{1, 3}, ElemId{1, 1}, Side::Right, U'z', false}));
  EXPECT_EQ(entries[4], (TextElem{{1, 2}, ElemId{2, 0}, Side::Right, U'y', true}));
  TextSeq rebuilt;
  for (const TextElem& e : entries) {
    ASSERT_TRUE(rebuilt.insert(e.id, e.anchor, e.side, e.ch));
    if (e.deleted) {
      ASSERT_TRUE(rebuilt.delete_elem(e.id));
    }
  }
  EXPECT_EQ(visible(rebuilt), visible(s));
  EXPECT_EQ(visible(s), "axzb");
  EXPECT_EQ(rebuilt.entries(), entries);
}

TEST(TextSeq, DeepChainsNeedNoRecursion) {
  TextSeq s;
  std::optional<ElemId> prev;
  for (std::uint64_t i = 0; i < 200000; ++i) {
    ASSERT_TRUE(s.insert({1, i}, prev, Side::Right, U'a' + (i % 26)));
    prev = ElemId{1, i};
  }
  EXPECT_EQ(s.visible().size(), 200000u);
  EXPECT_EQ(s.entries().size(), 200000u);
}

// A chain filled at once is the sequence its inserts, one after the
// other, would build: the same elements, order and child lists, the same
// refusals, and the same answers after further edits on both.
// Each length with prose that holds one kind of wider character now and
// then: the run keeps its characters as narrow as the widest needs, at
// each edge of the one, two and four byte widths.
TEST(TextSeq, FilledChainIsTheChainItsInsertsBuild) {
  const char32_t wide[] = {U'a',      U'\u00e9',     U'\u00ff',     U'\u0100',    U'\u4e2d',
                           U'\uffff', U'\U00010000', U'\U0001f600', U'\U0010ffff'};
  for (std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 300u, 5000u})
    for (char32_t w : wide) {
      SCOPED_TRACE(testing::Message() << n << " characters, U+" << std::hex << std::uint32_t(w));
      std::u32string text;
      for (std::size_t i = 0; i < n; ++i) text.push_back(i % 11 == 0 ? w : U'a' + i % 26);
      TextSeq inserted;
      inserted.reserve(n);
      std::optional<ElemId> prev;
      for (std::uint64_t j = 0; j < n; ++j) {
        ASSERT_TRUE(inserted.insert({0, j}, prev, Side::Right, text[j]));
        prev = ElemId{0, j};
      }
      TextSeq filled;
      filled.fill_chain(0, text);
      const auto same = [&] {
        EXPECT_EQ(filled.entries(), inserted.entries());
        EXPECT_EQ(filled.visible(), inserted.visible());
        EXPECT_EQ(filled.roots(), inserted.roots());
        EXPECT_EQ(filled.size(), inserted.size());
        for (const TextElem& e : inserted.entries()) {
          ASSERT_TRUE(filled.element(e.id));
          EXPECT_EQ(filled.element(e.id)->left, inserted.element(e.id)->left);
          EXPECT_EQ(filled.element(e.id)->right, inserted.element(e.id)->right);
          EXPECT_EQ(filled.first_child(e.id, Side::Right), inserted.first_child(e.id, Side::Right));
        }
      };
      same();
      // Further edits land alike on both, refusals included.
      std::mt19937_64 rng(n);
      for (std::uint64_t k = 0; k < 40; ++k) {
        const std::uint64_t at = n ? rng() % n : 0;
        const std::optional<ElemId> anchor =
            n ? std::optional<ElemId>(ElemId{0, at}) : std::optional<ElemId>();
        const Side side = n && k % 2 ? Side::Left : Side::Right;
        const ElemId id{7 + k % 3, k};
        EXPECT_EQ(filled.insert(id, anchor, side, U'x').has_value(),
                  inserted.insert(id, anchor, side, U'x').has_value());
        if (n) {
          EXPECT_EQ(filled.delete_elem({0, at}).has_value(),
                    inserted.delete_elem({0, at}).has_value());
          EXPECT_EQ(filled.insert({0, at}, std::nullopt, Side::Right, U'y').has_value(),
                    inserted.insert({0, at}, std::nullopt, Side::Right, U'y').has_value());
        }
      }
      same();
      // Filling a sequence that holds elements changes nothing.
      const auto before = filled.entries();
      filled.fill_chain(1, U"zz");
      EXPECT_EQ(filled.entries(), before);
    }
}

// The run read straight from UTF-8 is the run of its decoded characters,
// at every width; text that is not UTF-8 fills nothing.
TEST(TextSeq, AChainFilledFromUtf8IsTheChainOfItsCharacters) {
  const char32_t wide[] = {U'\u00e9', U'\u00ff',     U'\u0100',
                           U'\uffff', U'\U00010000', U'\U0010ffff'};
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 17u, 300u})
    for (char32_t w : wide)
      for (std::size_t every : {1u, 5u, 11u}) {
        SCOPED_TRACE(testing::Message() << n << " characters, U+" << std::hex << std::uint32_t(w)
                                        << " every " << every);
        std::u32string text;
        for (std::size_t i = 0; i < n; ++i) text.push_back(i % every == 0 ? w : U'a' + i % 26);
        TextSeq decoded;
        decoded.fill_chain(3, text);
        TextSeq direct;
        EXPECT_TRUE(direct.fill_chain(3, std::string_view(utf8::encode(text))));
        EXPECT_EQ(direct.entries(), decoded.entries());
        EXPECT_EQ(direct.roots(), decoded.roots());
        EXPECT_EQ(direct.size(), decoded.size());
        EXPECT_EQ(direct.heap_bytes(), decoded.heap_bytes());
        EXPECT_EQ(direct.visible_utf8(), utf8::encode(text));
      }
  for (const char* bad : {"ab\xFF", "\xC3(", "0123456789\xED\xA0\x80"}) {
    TextSeq seq;
    EXPECT_FALSE(seq.fill_chain(3, std::string_view(bad)));
    EXPECT_EQ(seq.size(), 0u);
    EXPECT_TRUE(seq.roots().empty());
    // The sequence stays open to a fill.
    EXPECT_TRUE(seq.fill_chain(3, std::string_view("ok")));
    EXPECT_EQ(seq.visible_utf8(), "ok");
  }
}

// The seeded chain held as a run, against the same chain entered one
// insert at a time: each script of concurrent edits lands alike on both,
// whether it puts an element before or after the run's own next one, hangs
// it on the left, starts a root before or after the run's, deletes run
// elements or reuses the run's actor past its end; refusals included.
TEST(TextSeq, ARunAndItsInsertedChainTakeEditsAlike) {
  struct Edit {
    bool del = false;
    ElemId id;
    std::optional<ElemId> anchor;
    Side side = Side::Right;
    char32_t ch = U'x';
  };
  constexpr ActorId R = 5;  // the run's actor, with actors on both sides of it
  const auto ins = [](ElemId id, std::optional<ElemId> anchor, Side side, char32_t ch) {
    return Edit{false, id, anchor, side, ch};
  };
  const auto del = [](ElemId id) { return Edit{true, id, {}, Side::Right, 0}; };
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    std::string text;  // the visible text after them
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "hello world"},
      {"a split by a lower actor, before the run's next",
       {ins({2, 0}, ElemId{R, 4}, Side::Right, U'!')},
       "hello! world"},
      {"a split by a higher actor, after the run's next",
       {ins({9, 0}, ElemId{R, 4}, Side::Right, U'!')},
       "hello world!"},
      {"concurrent splits at one place",
       {ins({9, 0}, ElemId{R, 4}, Side::Right, U'b'), ins({2, 0}, ElemId{R, 4}, Side::Right, U'a'),
        ins({7, 3}, ElemId{R, 4}, Side::Right, U'c'), ins({3, 1}, ElemId{R, 4}, Side::Right, U'd')},
       "helload worldcb"},
      {"left children of run elements",
       {ins({2, 0}, ElemId{R, 0}, Side::Left, U'<'), ins({9, 0}, ElemId{R, 0}, Side::Left, U'['),
        ins({9, 1}, ElemId{R, 6}, Side::Left, U'|')},
       "<[hello |world"},
      {"roots before and after the run's",
       {ins({2, 0}, std::nullopt, Side::Right, U'A'), ins({9, 0}, std::nullopt, Side::Right, U'Z'),
        ins({R, 20}, std::nullopt, Side::Right, U'M')},
       "Ahello worldMZ"},
      {"after the last element",
       {ins({9, 0}, ElemId{R, 10}, Side::Right, U'.'),
        ins({2, 0}, ElemId{R, 10}, Side::Right, U'?')},
       "hello world?."},
      {"deletes at both ends and inside, one twice",
       {del({R, 0}), del({R, 10}), del({R, 5}), del({R, 5})},
       "elloworl"},
      {"the run's actor past its end",
       {ins({R, 11}, ElemId{R, 10}, Side::Right, U's'),
        ins({R, 12}, ElemId{R, 2}, Side::Right, U'L')},
       "hello worldsL"},
      {"edits on edits",
       {ins({9, 0}, ElemId{R, 4}, Side::Right, U'1'), ins({9, 1}, ElemId{9, 0}, Side::Right, U'2'),
        ins({2, 0}, ElemId{9, 0}, Side::Left, U'0'), del({9, 0}), del({R, 4}),
        ins({3, 0}, ElemId{R, 4}, Side::Right, U'3')},
       "hell3 world02"},
      {"refusals change nothing",
       {ins({R, 3}, ElemId{R, 1}, Side::Right, U'?'), ins({9, 0}, ElemId{R, 11}, Side::Right, U'?'),
        ins({9, 0}, std::nullopt, Side::Left, U'?'), del({R, 11}), del({9, 5}),
        ins({9, 0}, ElemId{R, 1}, Side::Right, U'-'), ins({9, 0}, ElemId{R, 2}, Side::Right, U'?')},
       "hello world-"},
  };
  const std::u32string seeded = U"hello world";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextSeq run;
    run.fill_chain(R, seeded);
    TextSeq chain;
    std::optional<ElemId> prev;
    for (std::uint64_t j = 0; j < seeded.size(); ++j) {
      ASSERT_TRUE(chain.insert({R, j}, prev, Side::Right, seeded[j]));
      prev = ElemId{R, j};
    }
    for (const Edit& e : c.edits) {
      if (e.del) {
        EXPECT_EQ(run.delete_elem(e.id).has_value(), chain.delete_elem(e.id).has_value());
      } else {
        EXPECT_EQ(run.insert(e.id, e.anchor, e.side, e.ch).has_value(),
                  chain.insert(e.id, e.anchor, e.side, e.ch).has_value());
      }
    }
    EXPECT_EQ(visible(run), c.text);
    for (const TextSeq* seq : {&run, &chain}) {
      EXPECT_EQ(seq->visible_utf8(), c.text);
      EXPECT_EQ(utf8::encode(seq->visible_chars()), c.text);
      EXPECT_EQ(seq->visible_size(), seq->visible().size());
    }
    EXPECT_EQ(run.visible(), chain.visible());
    EXPECT_EQ(run.entries(), chain.entries());
    EXPECT_EQ(run.roots(), chain.roots());
    EXPECT_EQ(run.size(), chain.size());
    for (const TextElem& e : chain.entries()) {
      ASSERT_TRUE(run.element(e.id)) << to_text(e.id);
      EXPECT_EQ(run.element(e.id)->left, chain.element(e.id)->left) << to_text(e.id);
      EXPECT_EQ(run.element(e.id)->right, chain.element(e.id)->right) << to_text(e.id);
      EXPECT_EQ(run.element(e.id)->deleted, chain.element(e.id)->deleted) << to_text(e.id);
      for (Side side : {Side::Left, Side::Right})
        EXPECT_EQ(run.first_child(e.id, side), chain.first_child(e.id, side)) << to_text(e.id);
    }
    EXPECT_FALSE(run.contains({R, seeded.size() + 40}));
    EXPECT_FALSE(run.element({4, 0}));
  }
}

// The readers of the visible text alone give what the visible elements
// hold: characters one to four bytes wide in UTF-8 (in runs one, two and
// four bytes a character), and nestings deeper than the walk keeps on the
// call's own stack.
TEST(TextSeq, TheTextReadersGiveTheVisibleElementsText) {
  struct Case {
    const char* name;
    std::u32string seeded;
    std::size_t nested;  // elements each anchored on the left of the one before
  };
  const std::vector<Case> cases = {
      {"empty", U"", 0},
      {"prose", U"plain words", 0},
      {"latin-1 in a one-byte run", U"caf\u00e9 cr\u00e8me", 0},
      {"two-byte run", U"\u4e2d\u6587 text", 0},
      {"four-byte run", U"smile \U0001F600 here", 0},
      {"nested past the inline frames", U"ab", 100},
      {"nested with nothing seeded", U"", 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextSeq s;
    s.fill_chain(3, c.seeded);
    std::optional<ElemId> anchor;
    if (!c.seeded.empty()) anchor = ElemId{3, c.seeded.size() - 1};
    for (std::uint64_t i = 0; i < c.nested; ++i) {
      const ElemId id{8, i};
      ASSERT_TRUE(s.insert(id, anchor, anchor ? Side::Left : Side::Right, U'0' + (i % 10)));
      anchor = id;
    }
    // A few deletes among the nested and the seeded elements.
    for (std::uint64_t i = 0; i < c.nested; i += 7) ASSERT_TRUE(s.delete_elem({8, i}));
    if (c.seeded.size() > 2) ASSERT_TRUE(s.delete_elem({3, 1}));
    std::u32string expected;
    for (const auto& [id, ch] : s.visible()) expected.push_back(ch);
    EXPECT_EQ(s.visible_chars(), expected);
    EXPECT_EQ(s.visible_utf8(), utf8::encode(expected));
    EXPECT_EQ(s.visible_size(), expected.size());
  }
}

// A run weighs a few bytes a character; the elements edited into it weigh
// what the per-character form does.
TEST(TextSeq, ARunWeighsFarLessThanItsInsertedChain) {
  const std::u32string seeded(5000, U'a');
  TextSeq run;
  run.fill_chain(0, seeded);
  TextSeq chain;
  std::optional<ElemId> prev;
  for (std::uint64_t j = 0; j < seeded.size(); ++j) {
    ASSERT_TRUE(chain.insert({0, j}, prev, Side::Right, seeded[j]));
    prev = ElemId{0, j};
  }
  // A byte for each character and one for its flags.
  EXPECT_LE(run.heap_bytes(), 2 * seeded.size() + 64);
  TextSeq wide;
  wide.fill_chain(0, std::u32string(seeded.size(), U'\U0001f600'));
  EXPECT_LE(wide.heap_bytes(), 5 * seeded.size() + 64);
  EXPECT_GE(chain.heap_bytes(), 40 * seeded.size());
  const std::size_t before = run.heap_bytes();
  for (std::uint64_t k = 0; k < 200; ++k)
    ASSERT_TRUE(run.insert({9, k}, ElemId{0, k * 20}, Side::Right, U'b'));
  EXPECT_GE(run.heap_bytes(), before + 200 * 40);
}

// The sequence as a tree of ordered child maps, walked recursively: the
// order the flat sequence must reproduce, written the plainest way.
struct ModelSeq {
  struct Node {
    char32_t ch = 0;
    bool deleted = false;
    std::map<ElemId, bool> left, right;  // ordered child ids
  };
  std::map<ElemId, Node> nodes;
  std::map<ElemId, bool> roots;

  void add(ElemId id, std::optional<ElemId> anchor, Side side, char32_t ch) {
    (!anchor ? roots : side == Side::Left ? nodes[*anchor].left : nodes[*anchor].right)[id] = true;
    nodes[id].ch = ch;
  }

  void visit(const std::map<ElemId, bool>& list, std::u32string& out) const {
    for (const auto& [id, unused] : list) {
      const Node& n = nodes.at(id);
      visit(n.left, out);
      if (!n.deleted) out.push_back(n.ch);
      visit(n.right, out);
    }
  }
  void pre(const std::map<ElemId, bool>& list, std::optional<ElemId> anchor, Side side,
           std::vector<TextElem>& out) const {
    for (const auto& [id, unused] : list) {
      const Node& n = nodes.at(id);
      out.push_back({id, anchor, side, n.ch, n.deleted});
      pre(n.left, id, Side::Left, out);
      pre(n.right, id, Side::Right, out);
    }
  }
};

TEST(TextSeq, InterleavedActorsMatchATreeOfOrderedChildren) {
  // Several actors inserting at random anchors and sides, with deletes,
  // across many index growths; each step compares text and entries.
  for (std::uint32_t seed : {1u, 7u, 42u}) {
    std::mt19937 rng(seed);
    TextSeq s;
    ModelSeq m;
    std::vector<ElemId> ids;
    std::map<ActorId, std::uint64_t> counters;
    for (int step = 0; step < 3000; ++step) {
      const ActorId actor = 1 + rng() % 4;
      const ElemId id{actor, counters[actor]++};
      const char32_t ch = U'a' + rng() % 26;
      if (ids.empty() || rng() % 10 == 0) {
        ASSERT_TRUE(s.insert(id, std::nullopt, Side::Right, ch));
        m.roots[id] = true;
      } else {
        const ElemId anchor = ids[rng() % ids.size()];
        const Side side = rng() % 3 == 0 ? Side::Left : Side::Right;
        ASSERT_TRUE(s.insert(id, anchor, side, ch));
        (side == Side::Left ? m.nodes[anchor].left : m.nodes[anchor].right)[id] = true;
      }
      m.nodes[id].ch = ch;
      ids.push_back(id);
      if (rng() % 5 == 0) {
        const ElemId gone = ids[rng() % ids.size()];
        ASSERT_TRUE(s.delete_elem(gone));
        m.nodes[gone].deleted = true;
      }
      if (step % 250 != 0 && step != 2999) continue;
      std::u32string want;
      m.visit(m.roots, want);
      std::u32string got;
      for (const auto& [e, c] : s.visible()) got.push_back(c);
      ASSERT_EQ(got, want) << "seed " << seed << " step " << step;
      std::vector<TextElem> entries;
      m.pre(m.roots, std::nullopt, Side::Right, entries);
      ASSERT_EQ(s.entries(), entries) << "seed " << seed << " step " << step;
      ASSERT_EQ(s.size(), ids.size());
      for (const ElemId& e : ids) ASSERT_TRUE(s.contains(e));
      EXPECT_FALSE(s.contains({9, 0}));
      const ElemId probe = ids[rng() % ids.size()];
      const auto element = s.element(probe);
      ASSERT_TRUE(element);
      std::vector<ElemId> right;
      for (const auto& [e, unused] : m.nodes[probe].right) right.push_back(e);
      EXPECT_EQ(element->right, right);
      EXPECT_EQ(s.first_child(probe, Side::Right),
                right.empty() ? std::nullopt : std::optional<ElemId>(right.front()));
    }
  }
}

// A seeded run read back after random edits into it: the stretches of
// untouched run elements the readers take whole end at every relinked
// element, around deletes, at the run's end and past it, in runs one, two
// and four bytes a character (a one-byte run holding Latin-1 as well).
TEST(TextSeq, TheReadersOfAnEditedRunMatchATreeOfOrderedChildren) {
  constexpr ActorId R = 5;
  const std::vector<std::u32string> seeds = {
      std::u32string(300, U'w'),
      U"plain prose that runs past eight bytes, caf\u00e9 cr\u00e8me and more prose here",
      U"\u4e2d\u6587 text with a wider run \u00ff and \u0100",
      U"four \U0001F600 bytes \U00010000 wide",
  };
  for (std::uint32_t seed : {3u, 11u}) {
    for (const std::u32string& seeded : seeds) {
      std::mt19937 rng(seed);
      TextSeq s;
      s.fill_chain(R, seeded);
      ModelSeq m;
      std::vector<ElemId> ids;
      for (std::uint64_t j = 0; j < seeded.size(); ++j) {
        const ElemId id{R, j};
        m.add(id, j == 0 ? std::nullopt : std::optional(ElemId{R, j - 1}), Side::Right, seeded[j]);
        ids.push_back(id);
      }
      std::map<ActorId, std::uint64_t> counters{{R, seeded.size()}};
      auto check = [&](int step) {
        std::u32string want;
        m.visit(m.roots, want);
        ASSERT_EQ(s.visible_chars(), want) << "seed " << seed << " step " << step;
        ASSERT_EQ(s.visible_utf8(), utf8::encode(want)) << "seed " << seed << " step " << step;
        ASSERT_EQ(utf8::encode(want), visible(s)) << "seed " << seed << " step " << step;
        ASSERT_EQ(s.visible_size(), want.size());
      };
      check(-1);
      for (int step = 0; step < 400; ++step) {
        if (rng() % 3 == 0) {
          const ElemId gone = ids[rng() % ids.size()];
          ASSERT_TRUE(s.delete_elem(gone));
          m.nodes[gone].deleted = true;
        } else {
          // The run's own actor too, whose later counters sort after the run.
          const ActorId actor = std::array<ActorId, 3>{2, R, 9}[rng() % 3];
          const ElemId id{actor, counters[actor]++};
          const char32_t ch =
              std::array<char32_t, 4>{U'x', U'\u00e9', U'\u4e2d', U'\U0001F600'}[rng() % 4];
          const ElemId anchor = ids[rng() % ids.size()];
          const Side side = rng() % 4 == 0 ? Side::Left : Side::Right;
          ASSERT_TRUE(s.insert(id, anchor, side, ch));
          m.add(id, anchor, side, ch);
          ids.push_back(id);
        }
        if (step % 20 == 0) check(step);
      }
      check(400);
    }
  }
}

}  // namespace
}  // namespace nolvi::sync_engine

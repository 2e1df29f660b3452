#include "sync-engine/text_seq.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nolvi::sync_engine

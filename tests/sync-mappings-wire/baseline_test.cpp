#include "sync-mappings-wire/baseline.hpp"

#include <gtest/gtest.h>

#include "sync-protocol/fixture.hpp"

namespace nolvi::sync_mappings_wire {
namespace {

using sync_protocol::Bytes;
using sync_protocol::testing::from_hex;

Baseline sample() {
  Baseline b;
  b.blocks = {{1, "heading:1", "Title", std::nullopt, 0, "# ", "\n"},
              {2, "bullet", "caf\xC3\xA9", 1, 1, "  - ", "\n"}};
  b.spans = {{1, "# Title\n", "Title", "heading:1", std::nullopt},
             {2, "  - caf\xC3\xA9\n", "caf\xC3\xA9", "bullet", 1}};
  b.observed = {{7, {100, 2}}, {300, {5, 0}}};
  return b;
}

TEST(BaselineCodec, RoundTripsInTheCurrentFormat) {
  Bytes bytes = codec::encode_baseline(sample());
  EXPECT_EQ(bytes[0], 0x02);
  EXPECT_EQ(codec::decode_baseline(bytes), sample());
  EXPECT_EQ(codec::encode_baseline(Baseline{}), from_hex("02 00 00 00"));
  bytes.push_back(0x42);  // ignored
  EXPECT_EQ(codec::decode_baseline(bytes), sample());
}

TEST(BaselineCodec, FormatOneUpgrades) {
  Baseline old = sample();
  old.observed.clear();
  Bytes current = codec::encode_baseline(old);
  // Format 1 is the same without the observed map.
  Bytes v1(current.begin(), current.end() - 1);
  v1[0] = 0x01;
  auto decoded = codec::decode_baseline(v1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, old);
  EXPECT_TRUE(decoded->observed.empty());
  Bytes rewritten = codec::encode_baseline(*decoded);
  EXPECT_EQ(rewritten[0], 0x02);
  EXPECT_EQ(rewritten.back(), 0x00);  // an observed count of 0
}

TEST(BaselineCodec, ObservedKeepsTheLastValueOfARepeatedKey) {
  auto decoded = codec::decode_baseline(from_hex("02 00 00 02 07 01 00 07 09 03"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->observed, (std::map<sync_engine::ActorId, sync_engine::Hlc>{{7, {9, 3}}}));
}

TEST(BaselineCodec, Refusals) {
  Bytes good = codec::encode_baseline(sample());
  const sync_protocol::testing::Refusal cases[] = {
      {"empty", {}, "unsupported blob version None"},
      {"format 3", from_hex("03 00 00 00"), "unsupported blob version Some(3)"},
      {"cut", Bytes(good.begin(), good.end() - 1), "blob payload does not decode"},
      {"parent tag 2", from_hex("02 01 01 00 00 02"), "blob payload does not decode"},
      // 2^40 blocks announced with three bytes left: refused without
      // reserving room for them.
      {"hostile count", from_hex("02 80 80 80 80 80 20 00 00 00"), "blob payload does not decode"},
  };
  sync_protocol::testing::expect_refusals(cases,
                                          [](const Bytes& b) { return codec::decode_baseline(b); });
}

// A span's texts that are its block's bytes (its text and kind, its
// markdown the block's prefix, text and suffix) are taken as checked with
// the block; any other must still be checked. Each case puts text that is
// not UTF-8 into one span field, so near its block's that only a careless
// comparison would let it by; every decoder must refuse it.
TEST(BaselineCodec, ASpanTextOtherThanItsBlocksIsCheckedStill) {
  using Edit = void (*)(BaselineSpan&);
  struct Case {
    const char* name;
    Edit edit;
  };
  const Case cases[] = {
      {"text a byte off its block's", [](BaselineSpan& s) { s.text = "caf\xC3\xFF"; }},
      {"text its block's cut inside a letter", [](BaselineSpan& s) { s.text = "caf\xC3"; }},
      {"text its block's and more", [](BaselineSpan& s) { s.text += "\xC3"; }},
      {"kind a byte off its block's", [](BaselineSpan& s) { s.kind = "bulle\xFF"; }},
      {"markdown with the block's prefix and suffix only",
       [](BaselineSpan& s) { s.markdown = "  - caf\xC3\xFF\n"; }},
      {"markdown the block's text cut between its prefix and suffix",
       [](BaselineSpan& s) { s.markdown = "  - caf\xC3\n"; }},
      {"markdown with the block's text only",
       [](BaselineSpan& s) { s.markdown = "\xFF" + s.text + "\n"; }},
      {"markdown longer than the block's", [](BaselineSpan& s) { s.markdown += "\xFF"; }},
      // Another block's id: nothing is compared, each text is checked.
      {"another block's id",
       [](BaselineSpan& s) {
         s.id = 1;
         s.text = "\xC3";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Baseline b = sample();
    c.edit(b.spans[1]);
    const Bytes bytes = codec::encode_baseline(b);
    const auto whole = codec::decode_baseline(bytes);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().text(), "blob payload does not decode");
    EXPECT_FALSE(codec::decode_baseline_blocks(bytes).has_value());
    EXPECT_FALSE(codec::decode_baseline_block_views(bytes).has_value());
  }
  // Spans whose texts are their blocks' read back as they were written.
  const Baseline good = sample();
  EXPECT_EQ(*codec::decode_baseline(codec::encode_baseline(good)), good);
}

// ---- A baseline written over a stored one ----

// The spans' markdown, in order: the page text they are written over.
std::string text_of(const std::vector<BaselineSpan>& spans) {
  std::string text;
  for (const BaselineSpan& s : spans) text += s.markdown;
  return text;
}

TEST(BaselineCodec, WrittenOverAStoredBaselineIsTheEncodingOfTheWholeOne) {
  // Each next baseline keeps the stored blocks and brings its own spans and
  // observed clocks; written over the stored bytes it must be, byte for
  // byte, the encoding of the decoded blocks with them.
  const Baseline stored = sample();
  Baseline no_observed = stored;
  no_observed.observed.clear();
  Bytes v1 = codec::encode_baseline(no_observed);
  v1.pop_back();
  v1[0] = BASELINE_FORMAT_V1;
  // The same blocks with overlong varints (a count of 2 as "82 00", an id
  // of 1 as "81 00"): read the same, written in their shortest form.
  const Bytes canonical = codec::encode_baseline(stored);
  Bytes overlong = {canonical[0], 0x82, 0x00, 0x81, 0x00};
  overlong.insert(overlong.end(), canonical.begin() + 3, canonical.end());
  ASSERT_EQ(codec::decode_baseline(overlong), stored);
  Baseline many;
  for (std::uint64_t i = 0; i < 300; ++i) {
    const std::string body = "line " + std::to_string(i) + std::string(i % 7, 'x');
    many.blocks.push_back({i + 10, "paragraph", body,
                           i % 3 ? std::optional<std::uint64_t>(i + 9) : std::nullopt, i % 4, "",
                           "\n"});
  }

  struct Case {
    const char* name;
    Bytes stored;
    std::vector<BaselineBlock> blocks;  // the stored blocks, decoded
    std::vector<BaselineSpan> spans;
    std::map<sync_engine::ActorId, sync_engine::Hlc> observed;
  };
  std::vector<BaselineSpan> many_spans;
  for (std::size_t i = 0; i < many.blocks.size(); i += 2) {
    const BaselineBlock& b = many.blocks[i];
    // Every other block as it was, one in five edited, one new block.
    const std::string text = i % 5 ? b.text : b.text + " (edited)";
    many_spans.push_back({b.id, text + "\n", text, b.kind, b.parent});
  }
  many_spans.push_back({9'999, "- new\r\n", "new", "bullet", 11});
  const Case cases[] = {
      {"the spans as stored", canonical, stored.blocks, stored.spans, stored.observed},
      {"nothing at all", codec::encode_baseline(Baseline{}), {}, {}, {}},
      {"no spans, new observed clocks", canonical, stored.blocks, {}, {{1, {2, 3}}}},
      {"a span's text edited, a span moved up, one without a block",
       canonical,
       stored.blocks,
       {{2, "- café!\n", "caf\xC3\xA9!", "bullet", std::nullopt},
        {1, "# Title\n", "Title", "heading:1", std::nullopt},
        {77, "", "", "paragraph", 2}},
       {{7, {101, 0}}}},
      {"a span with a stored block's id but another block's text",
       canonical,
       stored.blocks,
       {{1, "Title\n", "caf\xC3\xA9", "paragraph", 2}},
       {}},
      {"a span re-indented, its text and kind as stored",
       canonical,
       stored.blocks,
       {{1, "# Title\n", "Title", "heading:1", std::nullopt},
        {2, "    - caf\xC3\xA9\n", "caf\xC3\xA9", "bullet", 1}},
       stored.observed},
      {"format 1 stored", v1, stored.blocks, stored.spans, {{300, {6, 1}}}},
      {"overlong varints stored", overlong, stored.blocks, stored.spans, stored.observed},
      {"three hundred blocks",
       codec::encode_baseline(many),
       many.blocks,
       many_spans,
       {{4, {1, 1}}, {5, {2, 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes spans = spans_over(c.blocks, c.spans);
    auto written = codec::encode_baseline_over(c.stored, spans, c.observed);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->text, text_of(c.spans));
    EXPECT_EQ(written->baseline, codec::encode_baseline(Baseline{c.blocks, c.spans, c.observed}));
  }
  // Spans as stored are held in a few bytes each: an id, which fields are
  // the block's, its index, the parent.
  EXPECT_LE(spans_over(stored.blocks, stored.spans).size(), 1u + 2 * 5);
}

TEST(BaselineCodec, WritingOverAStoredBaselineRefuses) {
  const Bytes stored = codec::encode_baseline(sample());
  const Bytes spans = spans_over(sample().blocks, sample().spans);
  // The first span: id 1, every field the block's (7), block 0.
  ASSERT_EQ(Bytes(spans.begin(), spans.begin() + 4), from_hex("02 01 07 00"));
  Bytes past_the_blocks = spans;
  past_the_blocks[3] = 0x02;
  Bytes unknown_field = spans;
  unknown_field[2] = 0x0f;
  Bytes trailing = spans;
  trailing.push_back(0x00);
  struct Case {
    const char* name;
    Bytes stored;
    Bytes spans;
  };
  const Case cases[] = {
      {"a block index past the stored blocks", stored, past_the_blocks},
      {"a field mark not known", stored, unknown_field},
      {"spans cut", stored, Bytes(spans.begin(), spans.end() - 1)},
      {"bytes after the spans", stored, trailing},
      {"stored bytes cut", Bytes(stored.begin(), stored.end() - 1), spans},
      {"stored bytes empty", {}, spans},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(codec::encode_baseline_over(c.stored, c.spans, {}).has_value());
  }
}

// The blocks alone, as a projection reads them: the whole decode's blocks,
// and every damaged form of the bytes refused as the whole decode refuses
// it, in the same words (a cut or a changed byte in the spans or the
// observed clocks included, which the blocks alone never read into).
TEST(BaselineCodec, TheBlocksAloneAreTheWholeDecodesAndRefuseTheSameBytes) {
  Baseline old = sample();
  old.observed.clear();
  Bytes v1 = codec::encode_baseline(old);
  v1.pop_back();
  v1[0] = 0x01;
  for (const Bytes& good : {codec::encode_baseline(sample()), v1}) {
    std::vector<Bytes> forms{good};
    for (std::size_t n = 0; n < good.size(); ++n)
      forms.emplace_back(good.begin(), good.begin() + n);
    for (std::size_t at = 0; at < good.size(); ++at) {
      for (const std::uint8_t flip : {0x01, 0x80, 0xff}) {
        Bytes changed = good;
        changed[at] ^= flip;
        forms.push_back(std::move(changed));
      }
    }
    std::size_t refused = 0;
    for (const Bytes& bytes : forms) {
      SCOPED_TRACE(testing::PrintToString(bytes));
      const auto whole = codec::decode_baseline(bytes);
      const auto blocks = codec::decode_baseline_blocks(bytes);
      ASSERT_EQ(whole.has_value(), blocks.has_value());
      if (whole) {
        EXPECT_EQ(*blocks, whole->blocks);
      } else {
        EXPECT_EQ(blocks.error().text(), whole.error().text());
        ++refused;
      }
    }
    EXPECT_GT(refused, good.size());
  }
}

}  // namespace
}  // namespace nolvi::sync_mappings_wire

// A page engine rebuilt from its stored baseline, as a restore rebuilds
// every page that is not resident, must hold exactly the state the page's
// own seed left, and take every later edit the same way. The digests pinned
// here are of states written out by an earlier build of the engine, so a
// change to how the engine is built that moves a single byte of its state,
// its later ops or its projection shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-mappings/ingest.hpp"
#include "sync-mappings/kinds.hpp"
#include "sync-mappings/project.hpp"
#include "sync-mappings/seed.hpp"

namespace nolvi::sync_mappings {
namespace {

using namespace sync_engine;
namespace codec = sync_mappings_wire::codec;

constexpr ActorId ACTOR = 7;

std::uint64_t fnv(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}
std::uint64_t fnv(const sync_protocol::Bytes& bytes) {
  return fnv(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
std::uint64_t state_digest(const Engine& e) { return fnv(codec::encode_snapshot(e.snapshot())); }

std::string many_blocks() {
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    out += i % 50 == 0   ? "## Section " + std::to_string(i) + "\n"
           : i % 5 == 0  ? "  - nested point " + std::to_string(i) + "\n"
           : i % 17 == 0 ? "\n"
                         : "- point " + std::to_string(i) + " with text\n";
  }
  return out;
}

struct Case {
  const char* name;
  std::string text;
  std::string edited;  // a later save, ingested into the rebuilt engine
  std::uint64_t seeded;
  std::uint64_t after_edit;
  std::uint64_t projected;
};

// Every text run width (one, two and four bytes a character), line-end
// styles, a byte-order mark, a line of 100,000 characters and a long
// outline.
std::vector<Case> cases() {
  const std::string long_line(100000, 'x');
  return {
      {"empty", "", "now a line\n", 16143484649392122322ull, 6169801214980745081ull,
       9696497451828299849ull},
      {"one block", "just one line", "just one changed line", 6755529198353276837ull,
       10032726603554821358ull, 4216431482788681293ull},
      // The block the edit adds is written with the page's "\r\n", as the
      // edit saved it: the projection is the edited text byte for byte.
      {"crlf", "# Title\r\n\r\n- a\r\n- b\r\n", "# Title\r\n\r\n- a\r\n- b2\r\n- c\r\n",
       473826857613912892ull, 15866141028426924860ull, 1174779656391849968ull},
      {"bom", "\xEF\xBB\xBF# Heading\n\ntext\n", "\xEF\xBB\xBF# Heading\n\ntext more\n",
       3628746942933583582ull, 51824858180643860ull, 510495349993043746ull},
      {"long line", long_line + "\n",
       long_line.substr(0, 50000) + "y" + long_line.substr(50000) + "\n", 6296020177456753860ull,
       18428357091468538033ull, 7579193671489352736ull},
      {"many blocks", many_blocks(), many_blocks() + "- appended\n", 13664061369526570598ull,
       2134644274503376563ull, 6746026092354032619ull},
      {"non-ascii",
       "caf\xC3\xA9 na\xC3\xAFve\n\n- \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n- \xF0\x9F\x98\x80 "
       "emoji\n",
       "caf\xC3\xA9\n\n- \xE6\x97\xA5\xE6\x9C\xAC\n- \xF0\x9F\x98\x80\xF0\x9F\x98\x81 emoji\n",
       3013361443159340491ull, 11943438527498069960ull, 12815614761248582258ull},
      {"tasks quote fence", "- [ ] todo\n  - [x] done\n\n> quoted\n\n```js\nlet x;\n```\n",
       "- [x] todo\n\n> quoted more\n\n```js\nlet y;\n```\n", 13062593889807648660ull,
       15975054649416287642ull, 5360106007248614353ull},
      // Runs of ASCII longer than eight bytes between wide characters, at
      // each width's edges: U+00FF and U+0100, U+FFFF and U+10000.
      {"run width edges",
       "- abcdefghijklmnop\xC3\xBF qrstuvwxyz0123456\n"
       "- abcdefghijklmnop\xC4\x80 qrstuvwxyz0123456\xEF\xBF\xBF end\n"
       "- \xF0\x90\x80\x80"
       "abcdefgh12345678\n",
       "- abcdefghijklmnop\xC3\xBF qrstuvwxyz0123456!\n"
       "- abcdefghijklmnop\xC4\x80 qrstuvwxyz\xEF\xBF\xBF end\n"
       "- \xF0\x90\x80\x80"
       "abcdefgh\xF0\x90\x80\x80\n",
       8962940239918883856ull, 5250990949284366248ull, 4191023057588727942ull},
  };
}

// The engine a restore builds: the stored baseline decoded, its blocks
// rendered and seeded into a fresh engine.
Engine rebuilt(const sync_protocol::Bytes& stored) {
  auto baseline = codec::decode_baseline(stored);
  EXPECT_TRUE(baseline);
  Engine e = std::move(*Engine::create(ACTOR));
  auto seeded = seed::seed_engine(e, project::render_blocks_text(baseline->blocks));
  EXPECT_TRUE(seeded) << seeded.error().message;
  return e;
}

TEST(Rebuild, FromTheStoredBaselineHoldsWhatTheSeedHeld) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Engine first = std::move(*Engine::create(ACTOR));
    auto base = seed::seed_page(first, c.text);
    ASSERT_TRUE(base);
    const sync_protocol::Bytes stored = codec::encode_baseline(*base);

    Engine e = rebuilt(stored);
    EXPECT_EQ(e.snapshot(), first.snapshot());
    EXPECT_EQ(state_digest(e), c.seeded);

    // A later save, with the new block ids drawn from a counter so the
    // ops are the same on every run.
    BlockId next_id = 1'000'000;
    auto edit = ingest::ingest_page(e, *base, c.edited, 1'700'000'000'000ull,
                                    [&]() -> EngineResult<BlockId> { return next_id++; });
    ASSERT_TRUE(edit) << edit.error().message;
    const std::uint64_t after_edit_digest = state_digest(e);
    EXPECT_EQ(after_edit_digest, c.after_edit);
    auto projected = project::project_page(e, base->blocks);
    ASSERT_TRUE(projected) << projected.error().message;
    // Nothing else edited the page: it projects back as saved.
    EXPECT_EQ(projected->text, c.edited);
    const std::uint64_t projected_digest =
        fnv(projected->text) * 31 + fnv(codec::encode_baseline(projected->next));
    EXPECT_EQ(projected_digest, c.projected);

    // The edit leaves tombstones in the seeded runs; the state read back
    // from its snapshot is the same state.
    auto reloaded = Engine::from_snapshot(ACTOR, e.snapshot());
    ASSERT_TRUE(reloaded) << reloaded.error().message;
    EXPECT_EQ(reloaded->snapshot(), e.snapshot());
    for (const BaselineBlock& b : base->blocks) {
      EXPECT_EQ(reloaded->visible_utf8(b.id), e.visible_utf8(b.id));
      EXPECT_EQ(reloaded->visible_length(b.id), e.visible_length(b.id));
    }
  }
}

// A restore seeds from the stored bytes without decoding the whole
// baseline: the engine is the one the decoded baseline's blocks seed.
TEST(Rebuild, FromTheStoredBytesAsFromTheDecodedBaseline) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto base = seed::seed_baseline(c.text);
    ASSERT_TRUE(base);
    const sync_protocol::Bytes stored = codec::encode_baseline(*base);
    Engine e = std::move(*Engine::create(ACTOR));
    auto seeded = seed::seed_stored(e, stored);
    ASSERT_TRUE(seeded) << seeded.error().message;
    EXPECT_EQ(e.snapshot(), rebuilt(stored).snapshot());
    EXPECT_EQ(state_digest(e), c.seeded);
  }
}

// Stored bytes the full decode refuses are refused by the seed from the
// stored bytes with the decode's message, wherever the damage is: in the
// blocks the seed keeps or in the spans and clocks it only reads through.
TEST(Rebuild, FromTheStoredBytesRefusesWhatTheDecodeRefuses) {
  auto base = seed::seed_baseline("# T\n\n- a\n  - b\n");
  ASSERT_TRUE(base);
  base->observed = {{3, Hlc{5, 1}}, {9, Hlc{6, 0}}};
  const std::string bad = "x\xFFy";
  std::vector<std::pair<std::string, sync_protocol::Bytes>> inputs;
  const auto with = [&](const char* name, auto&& damage) {
    Baseline b = *base;
    damage(b);
    inputs.emplace_back(name, codec::encode_baseline(b));
  };
  with("as stored", [](Baseline&) {});
  with("block kind", [&](Baseline& b) { b.blocks[1].kind = bad; });
  with("block text", [&](Baseline& b) { b.blocks[2].text = bad; });
  with("block prefix", [&](Baseline& b) { b.blocks[2].prefix = bad; });
  with("block suffix", [&](Baseline& b) { b.blocks[0].suffix = bad; });
  with("span markdown", [&](Baseline& b) { b.spans[0].markdown = bad; });
  with("span text", [&](Baseline& b) { b.spans[1].text = bad; });
  with("span kind", [&](Baseline& b) { b.spans[2].kind = bad; });
  const sync_protocol::Bytes whole = codec::encode_baseline(*base);
  for (std::size_t n = 0; n < whole.size(); ++n)
    inputs.emplace_back("cut to " + std::to_string(n),
                        sync_protocol::Bytes(whole.begin(), whole.begin() + n));
  sync_protocol::Bytes other_format = whole;
  other_format[0] = 0x03;
  inputs.emplace_back("another format", other_format);
  sync_protocol::Bytes trailing = whole;
  trailing.push_back(0xFF);
  inputs.emplace_back("bytes after the last field", trailing);
  // The format before: no observed clocks.
  Baseline unobserved = *base;
  unobserved.observed.clear();
  sync_protocol::Bytes v1 = codec::encode_baseline(unobserved);
  v1.pop_back();
  v1[0] = sync_mappings_wire::BASELINE_FORMAT_V1;
  inputs.emplace_back("format 1", v1);

  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    const auto decoded = codec::decode_baseline(bytes);
    Engine e = std::move(*Engine::create(ACTOR));
    const auto seeded = seed::seed_stored(e, bytes);
    ASSERT_EQ(seeded.has_value(), decoded.has_value());
    if (!decoded) {
      EXPECT_EQ(seeded.error().message, decoded.error().text());
      continue;
    }
    Engine from_decoded = std::move(*Engine::create(ACTOR));
    ASSERT_TRUE(seed::seed_engine(from_decoded, project::render_blocks_text(decoded->blocks)));
    EXPECT_EQ(e.snapshot(), from_decoded.snapshot());
  }
}

// The page text a stored baseline's blocks give, read from the bytes or
// decoded, is each block's own markdown, one after another, whatever the
// blocks before it held: blocks no parse gives (an indented code or raw
// block, a kind that reads as raw, affixes of every length) among
// ordinary ones, so that nothing of one block's kind or strings reaches
// the next. A restore seeds from that text.
TEST(Rebuild, FromTheStoredBytesEachBlockRendersAsItsOwn) {
  const auto block = [](const char* kind, const char* text, const char* prefix,
                        const char* suffix) {
    return BaselineBlock{0, kind, text, std::nullopt, 0, prefix, suffix};
  };
  const struct {
    const char* name;
    std::vector<BaselineBlock> blocks;
  } cases[] = {
      {"none", {}},
      {"an indented code block, then a paragraph",
       {block("code:js", "let x;\nlet y;\n", "  ```js\n", "  ```\n"),
        block("paragraph", "after", "", "\n")}},
      {"an indented raw block, then raw without a prefix",
       {block("raw", "a\n  b\n", "    ", "\n"), block("raw", "c\nd\n", "", "")}},
      {"a long prefix, then none",
       {block("task:done", "ship it", "      - [x] ", "\r\n"),
        block("paragraph", "x", "", "\r\n")}},
      {"a long suffix and text, then empty ones",
       {block("heading:2", "a title long enough", "## ", "\n\n\n"), block("rule", "", "", "")}},
      {"code without its argument reads as raw",
       {block("code", "x\ny\n", "\t", "\n"), block("code:", "z\n", "```\n", "```\n")}},
      {"kinds no device writes",
       {block("unknown", "u", "> ", "\n"), block("heading:300", "h", "# ", "\n"),
        block("", "", "", "\n")}},
      {"text with every byte class",
       {block("bullet", "café 😀 \t<b>", "- ", "\n"), block("quote:2", "", "> > ", "")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    for (const BaselineBlock& b : c.blocks) expected += project::render_baseline_block(b);
    Baseline base;
    base.blocks = c.blocks;
    const sync_protocol::Bytes stored = codec::encode_baseline(base);
    const auto views = codec::decode_baseline_block_views(stored);
    ASSERT_TRUE(views);
    EXPECT_EQ(project::render_blocks_text(*views), expected);
    EXPECT_EQ(project::render_blocks_text(c.blocks), expected);
    Engine from_bytes = std::move(*Engine::create(ACTOR));
    ASSERT_TRUE(seed::seed_stored(from_bytes, stored));
    Engine from_text = std::move(*Engine::create(ACTOR));
    ASSERT_TRUE(seed::seed_engine(from_text, expected));
    EXPECT_EQ(from_bytes.snapshot(), from_text.snapshot());
  }
}

// Bytes that are not UTF-8 reach a seed only from a caller that skipped
// the strict check (a stored baseline holding them does not decode): each
// bad byte becomes one replacement character.
TEST(Rebuild, SeedOfBytesThatAreNotUtf8) {
  Engine e = std::move(*Engine::create(ACTOR));
  ASSERT_TRUE(seed::seed_page(e,
                              "- a\xFF"
                              "b\n- \xC3(\n\n\xF0\x9F\x98 end \xED\xA0\x80\n"));
  EXPECT_EQ(e.visible_utf8(0),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(state_digest(e), 5701365717268357119ull);
}

}  // namespace
}  // namespace nolvi::sync_mappings

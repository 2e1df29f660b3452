// A relay snapshot seated as a page's baseline, then the page projected
// through it as the onboarding lane's eviction keeps it: whatever reached
// the engine before or after the seat, the projection kept is the one
// walking the engine gives.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "client/features/sync/drive/page_write/page_write.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/project.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::onboarding {
namespace {

using replica::test::kPage;
using replica::test::kVault;

constexpr std::string_view kSeed = "# Title\n\n- one\n  - under one\n- two\n";
constexpr std::string_view kEdited = "# Title\n\n- one\n  - under one\n- two\n- three\n";

struct SeatThenKeep : ::testing::Test {
  const sync_protocol::Key key = replica::test::key_of(3);

  // Another device's frames that turn the seeded text into `text`.
  std::vector<sync_protocol::Envelope> peer_frames(std::string_view text) {
    db::test::Fixture peer;
    auto restored =
        replica::restore_page(*peer.db, "v1", kVault, kPage, replica::test::kOther, key);
    EXPECT_TRUE(restored);
    if (!restored) return {};
    std::optional<replica::PageReplica> slot(std::move(*restored));
    EXPECT_TRUE(replica::ingest_page_edit(*peer.db, slot, key, "v1", kSeed));
    EXPECT_TRUE(replica::ingest_page_edit(*peer.db, slot, key, "v1", text));
    return slot ? slot->outbound : std::vector<sync_protocol::Envelope>{};
  }

  void apply(replica::PageReplica& replica, const std::vector<sync_protocol::Envelope>& frames) {
    ASSERT_FALSE(frames.empty());
    std::vector<db::FrameRow> applied;
    for (const auto& e : frames) ASSERT_TRUE(replica::apply_relay_frames(replica, key, e, applied));
  }

  Result<void> seat(db::SyncDb& db, std::optional<replica::PageReplica>& slot,
                    std::string_view text) {
    sync_protocol::Nonce nonce{};
    nonce.fill(9);
    const auto sealed = sync_protocol::seal::seal_frame(
        key, nonce, sync_protocol::FrameKind::Snapshot, kVault, kPage, 0, 0,
        sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return seat_relay_baseline(slot, key, db, "v1", sealed, nonce);
  }
};

TEST_F(SeatThenKeep, TheKeptProjectionIsTheEnginesWhateverReachedIt) {
  struct Case {
    const char* name;
    std::function<void(replica::PageReplica&)> before;
    std::function<void(db::SyncDb&, std::optional<replica::PageReplica>&)> after;
    std::string_view text;
  };
  const auto nothing = [](auto&...) {};
  const std::vector<Case> cases = {
      {"nothing since", nothing, nothing, kSeed},
      {"a peer's frames applied after", nothing,
       [&](db::SyncDb&, std::optional<replica::PageReplica>& slot) {
         apply(*slot, peer_frames(kEdited));
       },
       kEdited},
      {"an own edit ingested after", nothing,
       [&](db::SyncDb& db, std::optional<replica::PageReplica>& slot) {
         ASSERT_TRUE(replica::ingest_page_edit(db, slot, key, "v1", kEdited));
       },
       kEdited},
      {"a peer's frames held before",
       [&](replica::PageReplica& r) { apply(r, peer_frames(kEdited)); }, nothing, kEdited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::test::Fixture fx;
    auto slot = replica::test::restored(*fx.db, key);
    ASSERT_TRUE(slot);
    ASSERT_NO_FATAL_FAILURE(c.before(*slot));
    ASSERT_TRUE(seat(*fx.db, slot, kSeed));
    ASSERT_TRUE(slot);
    ASSERT_NO_FATAL_FAILURE(c.after(*fx.db, slot));
    ASSERT_TRUE(slot);

    auto stored = fx.db->load_baseline("v1", kPage);
    ASSERT_TRUE(stored && *stored);
    auto blocks = sync_mappings_wire::codec::decode_baseline_blocks(**stored);
    ASSERT_TRUE(blocks);
    auto walked = sync_mappings::project::project_page(slot->engine, *blocks);
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->text, c.text);

    auto held = drive::page_write::work_out_kept(*slot, *fx.db, "v1");
    ASSERT_TRUE(held);
    auto written = sync_mappings_wire::codec::encode_baseline_over(**stored, held->projection.spans,
                                                                   held->projection.observed);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->text, walked->text);
    EXPECT_EQ(written->baseline, sync_mappings_wire::codec::encode_baseline(walked->next));
  }
}

// Pages whose seed comes back as them, and pages whose does not (line
// endings, blank runs, stray bytes the parse reads otherwise), with random
// markdown-ish pages, the same on every run.
std::vector<std::string> probe_pages() {
  std::vector<std::string> pages = {
      "",
      "one line without newline",
      "# Title\n\nA paragraph\nover two lines.\n",
      "- top\n\t- tab child\n\t\t- tab grandchild\n",
      "- [ ] todo\n- [x] done\n  - [ ] nested task\n",
      "---\ntitle: x\n---\n# Heading\n",
      "1. first\n2. second\n\n> quoted\n> text\n\n---\n",
      "3. three\n7. seven\n1) paren\n",
      "| a | b |\n|---|---|\n| 1 | 2 |\n",
      "- item\n  ```js\n  let x;\n  ```\n",
      "```\nunclosed fence\n",
      "\n\n\n",
      "text\n\n\n\n",
      "a\r\nb\r\n",
      "- one\r\n- two\r\n  - three\r\n",
      "lone\rcarriage\r",
      "\xEF\xBB\xBFplain after a byte order mark\n",
      "trailing spaces   \nand a tab\t\n",
      "emoji \xF0\x9F\x98\x80 and \xC3\xA9\n",
  };
  const std::vector<std::string> atoms = {"- ",        "* ",    "1. ", "  ",   "\t",   "\n",
                                          "\n\n",      "# ",    "> ",  "```",  "[ ] ", "word",
                                          "two words", "**b**", "`c`", "\r\n", "---"};
  std::mt19937 rng(5821);
  for (int i = 0; i < 300; ++i) {
    std::string page;
    const std::size_t n = 1 + rng() % 40;
    for (std::size_t k = 0; k < n; ++k) page += atoms[rng() % atoms.size()];
    pages.push_back(std::move(page));
  }
  return pages;
}

// The projection an eviction keeps of a page seated with nothing since is
// the same whether the seat's spans stand for it or the stored baseline is
// read back and the engine projected through it, and both are the walk's.
TEST_F(SeatThenKeep, TheSeatsSpansKeepWhatReadingTheBaselineBackKeeps) {
  std::size_t by_the_seat = 0;
  for (const std::string& text : probe_pages()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    db::test::Fixture fx;
    auto slot = replica::test::restored(*fx.db, key);
    ASSERT_TRUE(slot);
    ASSERT_TRUE(seat(*fx.db, slot, text));
    ASSERT_TRUE(slot);
    const bool seat_kept = slot->seed_spans.has_value();
    if (seat_kept) ++by_the_seat;

    auto held = drive::page_write::work_out_kept(*slot, *fx.db, "v1");
    slot->seed_spans.reset();
    auto read_back = drive::page_write::work_out_kept(*slot, *fx.db, "v1");
    ASSERT_EQ(held.has_value(), read_back.has_value());
    if (!held) continue;
    EXPECT_EQ(held->page, read_back->page);
    EXPECT_EQ(held->projection.spans, read_back->projection.spans);
    EXPECT_EQ(held->projection.observed, read_back->projection.observed);

    auto stored = fx.db->load_baseline("v1", kPage);
    ASSERT_TRUE(stored && *stored);
    auto blocks = sync_mappings_wire::codec::decode_baseline_blocks(**stored);
    ASSERT_TRUE(blocks);
    auto walked = sync_mappings::project::project_page(slot->engine, *blocks, slot->layout);
    ASSERT_TRUE(walked);
    auto written = sync_mappings_wire::codec::encode_baseline_over(**stored, held->projection.spans,
                                                                   held->projection.observed);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->text, walked->text);
    EXPECT_EQ(written->baseline, sync_mappings_wire::codec::encode_baseline(walked->next));
    // The seat keeps spans only of a seed that comes back as the text.
    if (seat_kept) {
      EXPECT_EQ(written->text, text);
    }
  }
  // Most of the pages are seeded so; the probe covers the path it serves.
  EXPECT_GT(by_the_seat, probe_pages().size() / 2);
}

}  // namespace
}  // namespace nolvi::features::sync::onboarding

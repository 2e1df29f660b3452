// A relay snapshot seated as a page's baseline, then the page projected
// through it as the onboarding lane's eviction keeps it: whatever reached
// the engine before or after the seat, the projection kept is the one
// walking the engine gives.

#include <gtest/gtest.h>

#include <functional>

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

}  // namespace
}  // namespace nolvi::features::sync::onboarding

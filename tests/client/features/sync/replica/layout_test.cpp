// The layout a page's replica keeps for its projections, against the one a
// projection reads from the stored baseline's blocks.

#include "sync-mappings/ingest.hpp"
#include "sync-mappings/project.hpp"
#include "sync-mappings/seed.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::replica {
namespace {

using namespace test;
namespace project = sync_mappings::project;

const Key kKey = key_of(9);

// The replica projects through the stored blocks with the layout it keeps
// as a projection that reads the layout from those blocks does.
void projects_as_the_stored_seed(SyncDb& db, const PageReplica& r) {
  auto stored = db.load_decoded_baseline("v1", kPage);
  ASSERT_TRUE(stored && *stored);
  ASSERT_TRUE(r.layout);
  EXPECT_EQ(*r.layout, project::seed_layout((*stored)->blocks));
  auto kept = project::project_page(r.engine, (*stored)->blocks, r.layout);
  auto read = project::project_page(r.engine, (*stored)->blocks);
  ASSERT_TRUE(kept && read);
  EXPECT_EQ(kept->text, read->text);
  EXPECT_EQ(kept->next, read->next);
}

// A page seeded with one layout, then edited here into another line ending
// or indentation, then by another device with new nested blocks: each
// state projects with the seed's layout, which the stored blocks keep
// through every edit, and never with the edit's.
TEST(KeptLayout, FollowsTheStoredSeedThroughIngestsRestoresAndServedFrames) {
  const struct {
    const char* name;
    const char* seed;
    const char* edit;   // this device's
    const char* other;  // another device's, from the seed
  } cases[] = {
      {"CRLF seed, edited to LF", "- a\r\n  - b\r\n", "- a\n  - b\n- e\n",
       "- a\r\n  - b\r\n    - c\r\n- d\r\n"},
      {"LF seed, edited to CRLF", "- a\n  - b\n", "- a\r\n  - b\r\n- e\r\n",
       "- a\n  - b\n    - c\n- d\n"},
      {"tab seed, edited to spaces", "- a\n\t- b\n", "- a\n    - b\n    - e\n",
       "- a\n\t- b\n\t\t- c\n- d\n"},
      {"four-space seed, edited to tabs", "# T\n\n- a\n    - b\n", "# T\n\n- a\n\t- b\n\t- e\n",
       "# T\n\n- a\n    - b\n        - c\nx\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto slot = restored(*f.db, kKey);
    ASSERT_TRUE(slot);
    // Nothing stored: nothing to keep. A layout held from before (as a
    // slot seeded otherwise might hold) must give way to the seed's.
    EXPECT_FALSE(slot->layout);
    slot->layout = project::Layout{{false, 8}, true};
    ASSERT_TRUE(ingest_page_edit(*f.db, slot, kKey, "v1", c.seed));
    ASSERT_TRUE(slot);
    projects_as_the_stored_seed(*f.db, *slot);

    ASSERT_TRUE(ingest_page_edit(*f.db, slot, kKey, "v1", c.edit));
    ASSERT_TRUE(slot);
    projects_as_the_stored_seed(*f.db, *slot);

    auto again = restored(*f.db, kKey);
    ASSERT_TRUE(again);
    projects_as_the_stored_seed(*f.db, *again);

    // Another device's edit, served as frames: its new blocks are written
    // fresh, in the seed's layout.
    sync_engine::Engine remote = std::move(*sync_engine::Engine::create(kOther));
    auto remote_seed = sync_mappings::seed::seed_page(remote, c.seed);
    ASSERT_TRUE(remote_seed);
    auto other = sync_mappings::ingest::ingest_page(remote, *remote_seed, c.other, 10);
    ASSERT_TRUE(other);
    std::vector<FrameRow> applied;
    for (std::size_t i = 0; i < other->ops.size(); ++i) {
      ASSERT_TRUE(apply_relay_frames(*again, kKey, envelope_of(kKey, kOther, i + 1, other->ops[i]),
                                     applied));
    }
    ASSERT_EQ(applied.size(), other->ops.size());
    projects_as_the_stored_seed(*f.db, *again);
    store_frames(*f.db, applied);
    ASSERT_TRUE(f.db->store_frontier("v1", kPage, VersionVector{{{kOther, other->ops.size()}}}));
    auto last = restored(*f.db, kKey);
    ASSERT_TRUE(last);
    projects_as_the_stored_seed(*f.db, *last);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::replica

// The frame log: first copies kept, the order replay relies on, per-actor
// pruning and the registry frame store with its clock raise.

#include <gtest/gtest.h>

#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

void insert(SyncDb& db, const PageId& p, ActorId actor, std::uint64_t seq, std::string_view frame) {
  auto r = db.with_conn_write(
      "v1", [&](Connection& c) { return frame_log::insert(c, p, actor, seq, bytes(frame)); });
  ASSERT_TRUE(r) << r.error().message();
}

std::vector<std::pair<ActorId, std::uint64_t>> coordinates(SyncDb& db, const PageId& p) {
  auto rows = db.page_frames("v1", p);
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<std::pair<ActorId, std::uint64_t>> out;
  if (rows) {
    for (const auto& row : *rows) out.emplace_back(row.actor, row.seq);
  }
  return out;
}

TEST(SyncFrameLog, AStoredCoordinateKeepsItsFirstBytes) {
  Fixture f;
  insert(*f.db, page(1), 4, 1, "first");
  insert(*f.db, page(1), 4, 1, "second");
  auto rows = f.db->page_frames("v1", page(1));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<FrameRow>{{4, 1, bytes("first")}}));
}

TEST(SyncFrameLog, PageFramesComeByStoredActorThenSeq) {
  Fixture f;
  EXPECT_TRUE(coordinates(*f.db, page(1)).empty());
  const ActorId high = (ActorId{1} << 63) + 1;
  insert(*f.db, page(1), 9, 2, "x");
  insert(*f.db, page(1), 3, 2, "x");
  insert(*f.db, page(1), 9, 1, "x");
  insert(*f.db, page(1), high, 7, "x");
  insert(*f.db, page(1), 3, 1, "x");
  insert(*f.db, page(2), 1, 1, "other page");
  EXPECT_EQ(coordinates(*f.db, page(1)), (std::vector<std::pair<ActorId, std::uint64_t>>{
                                             {high, 7}, {3, 1}, {3, 2}, {9, 1}, {9, 2}}));
}

TEST(SyncFrameLog, PruneTrimsEachActorAtItsFloorOnly) {
  Fixture f;
  for (std::uint64_t seq = 1; seq <= 65; ++seq) insert(*f.db, page(1), 3, seq, "x");
  insert(*f.db, page(1), 9, 1, "x");
  insert(*f.db, page(1), 5, 1, "x");
  insert(*f.db, page(2), 3, 1, "x");
  VersionVector floor;
  floor.counts = {{3, 64}, {9, 0}};
  ASSERT_TRUE(f.db->prune_frames("v1", page(1), floor));
  EXPECT_EQ(coordinates(*f.db, page(1)),
            (std::vector<std::pair<ActorId, std::uint64_t>>{{3, 65}, {5, 1}, {9, 1}}));
  EXPECT_EQ(coordinates(*f.db, page(2)), (std::vector<std::pair<ActorId, std::uint64_t>>{{3, 1}}));
  ASSERT_TRUE(f.db->prune_frames("v1", page(1), VersionVector{}));
  EXPECT_EQ(coordinates(*f.db, page(1)).size(), 3u);
}

TEST(SyncFrameLog, PageFramesRefuseARowOfTheWrongType) {
  Fixture f;
  insert(*f.db, page(1), 3, 1, "x");
  ASSERT_TRUE(f.db->with_conn_write("v1", [](Connection& c) -> Result<void> {
    EXPECT_TRUE(c.exec("UPDATE sync_frames SET frame = 'text'"));
    return {};
  }));
  auto rows = f.db->page_frames("v1", page(1));
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message().find("Invalid column type"), std::string::npos)
      << rows.error().message();
}

TEST(SyncFrameLog, StoringARegistryFrameRaisesTheClockOnlyToAnInRangeNewerStamp) {
  const std::uint64_t edge = std::uint64_t{1} << 61;
  struct Case {
    const char* name;
    Hlc stamp;
    Hlc clock_after;
  };
  const Case cases[] = {
      {"older", {5, 0}, {5, 2}},
      {"equal", {5, 2}, {5, 2}},
      {"newer", {5, 3}, {5, 3}},
      {"physical out of range", {edge, 0}, {5, 2}},
      {"logical out of range", {6, edge}, {5, 2}},
  };
  for (const auto& c : cases) {
    Fixture f;
    set_clock(*f.db, {5, 2});
    PageRegister reg{c.stamp, 2, false, page(7), "a.md"};
    ASSERT_TRUE(f.db->store_registry_frame("v1", 2, 11, bytes("frame"), reg)) << c.name;
    EXPECT_EQ(clock_of(*f.db), c.clock_after) << c.name;
    auto rows = f.db->page_frames("v1", kRegistryPage);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<FrameRow>{{2, 11, bytes("frame")}})) << c.name;
  }
}

TEST(SyncFrameLog, ARegistryFrameAndItsClockRaiseRollBackTogether) {
  Fixture f;
  set_clock(*f.db, {5, 2});
  // The clock update fails, so the frame must not stay either.
  ASSERT_TRUE(f.db->with_conn_write("v1", [](Connection& c) -> Result<void> {
    EXPECT_TRUE(
        c.exec("CREATE TEMP TRIGGER no_clock BEFORE UPDATE ON main.sync_register_clock "
               "BEGIN SELECT RAISE(ABORT, 'clock refused'); END"));
    return {};
  }));
  PageRegister reg{{9, 0}, 2, false, page(7), "a.md"};
  EXPECT_FALSE(f.db->store_registry_frame("v1", 2, 1, bytes("frame"), reg));
  EXPECT_TRUE(coordinates(*f.db, kRegistryPage).empty());
  EXPECT_EQ(clock_of(*f.db), (Hlc{5, 2}));
}

}  // namespace
}  // namespace nolvi::features::sync::db

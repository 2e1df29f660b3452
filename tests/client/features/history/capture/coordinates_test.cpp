#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/support/test_account_store.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history::capture {
namespace {

using history::test::HistoryFixture;
using history::test::id;

struct AccountFixture : HistoryFixture {
  nolvi::test::TestAccountStore account{dir.path() / "account.db", exhaustion};
  explicit AccountFixture(bool create = true) : HistoryFixture(create) { account.set_actor(77); }

  bool no_coordinate() {
    auto snap = db.health_snapshot("v1");
    auto it = snap.causes.find(cause_name(HistoryHealthCause::NoCoordinate));
    return it != snap.causes.end() && it->second.active;
  }
  db::DrawnCoordinate draw(const CapturePlane& plane) {
    auto source = floor_seq_source(plane);
    auto drawn =
        db::draw_coordinate(conn(), source ? &*source : nullptr, plane.shared, plane.nonce);
    EXPECT_TRUE(drawn) << drawn.error().message();
    return drawn ? *drawn : db::DrawnCoordinate{};
  }
};

TEST(HistoryCoordinates, WhereARecordGoes) {
  struct Case {
    std::string name;
    std::optional<Plane> root;
    bool projection;
    Plane want_plane;
    std::uint8_t want_shared;
  };
  const Plane root = id(0x42);
  for (const Case& c : {
           Case{"no root", std::nullopt, false, Plane{}, 2},
           Case{"a zero root", Plane{}, false, Plane{}, 2},
           Case{"a root", root, false, root, 0},
           Case{"a projection under a root", root, true, root, 2},
       }) {
    SCOPED_TRACE(c.name);
    AccountFixture f;
    if (c.root) f.account.set_root("v1", *c.root);
    const CapturePlane plane = capture_plane(f.db, &f.account, "v1", c.projection);
    EXPECT_EQ(plane.plane, c.want_plane);
    EXPECT_EQ(plane.shared, c.want_shared);
    EXPECT_EQ(plane.nonce.has_value(), c.want_shared == 0);
    EXPECT_EQ(plane.account_store, &f.account);
    EXPECT_EQ(plane.actor, 77u);
    EXPECT_FALSE(f.no_coordinate());

    const db::DrawnCoordinate drawn = f.draw(plane);
    EXPECT_EQ(drawn.actor, 77u);
    EXPECT_EQ(drawn.seq, 1);
    EXPECT_EQ(drawn.shared, c.want_shared);
    EXPECT_EQ(drawn.nonce, plane.nonce);
    EXPECT_FALSE(drawn.degraded);
  }
}

TEST(HistoryCoordinates, TheFloorOutlivesTheHistoryStore) {
  AccountFixture f;
  const CapturePlane plane = capture_plane(f.db, &f.account, "v1", false);
  EXPECT_EQ(f.draw(plane).seq, 1);
  EXPECT_EQ(f.draw(plane).seq, 2);
  f.side.reset();
  std::filesystem::remove(f.store());
  auto slot = f.db.slot("v1");
  auto fresh = db::open_history_connection(f.db, **slot);
  ASSERT_TRUE(fresh);
  f.side = std::move(*fresh);
  EXPECT_EQ(f.draw(plane).seq, 3);
  EXPECT_EQ(f.account.floor(77), 3);
  // Other actors count on their own.
  auto other = draw_floor_seq(f.account, 5);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 1);
}

TEST(HistoryCoordinates, AnUnreadableStoreRecordsLocallyUntilItReadsAgain) {
  AccountFixture f;
  f.account.set_root("v1", id(0x42));
  f.account.available = false;
  {
    log::CaptureLog log;
    const CapturePlane plane = capture_plane(f.db, &f.account, "v1", false);
    EXPECT_EQ(plane.account_store, nullptr);
    EXPECT_EQ(plane.plane, Plane{});
    EXPECT_EQ(plane.shared, 2);
    EXPECT_FALSE(plane.nonce);
    EXPECT_TRUE(f.no_coordinate());
    auto warned = log.with_message(kActorUnreadable);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("vault_id"), "v1");
    EXPECT_EQ(warned[0].field("error"),
              "io error: account DB unavailable this session (degraded launch)");
    EXPECT_EQ(f.draw(plane), (db::DrawnCoordinate{0, 1, 2, std::nullopt, false}));
  }
  f.account.available = true;
  const CapturePlane plane = capture_plane(f.db, &f.account, "v1", false);
  EXPECT_EQ(plane.plane, id(0x42));
  EXPECT_FALSE(f.no_coordinate());
}

TEST(HistoryCoordinates, AnUnreadableRootOrNoStoreAtAll) {
  {
    AccountFixture f;
    f.account.set_root("v1", std::vector<std::uint8_t>(15, 1));
    log::CaptureLog log;
    const CapturePlane plane = capture_plane(f.db, &f.account, "v1", false);
    EXPECT_EQ(plane.account_store, nullptr);
    EXPECT_TRUE(f.no_coordinate());
    auto warned = log.with_message(kRootUnreadable);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), "io error: a stored RootId is not 16 bytes");
  }
  AccountFixture f;
  log::CaptureLog log;
  const CapturePlane plane = capture_plane(f.db, nullptr, "v1", false);
  EXPECT_EQ(plane.account_store, nullptr);
  EXPECT_TRUE(f.no_coordinate());
  EXPECT_TRUE(log.events().empty());
}

TEST(HistoryCoordinates, AFloorDrawThatFailsFallsBackToActorZero) {
  AccountFixture f;
  const CapturePlane plane = capture_plane(f.db, &f.account, "v1", false);
  f.account.available = false;
  log::CaptureLog log;
  EXPECT_EQ(f.draw(plane), (db::DrawnCoordinate{0, 1, 2, std::nullopt, true}));
  auto warned = log.with_message(db::kDrawFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
}

TEST(HistoryCoordinates, TheFloorDrawFeedsTheDataRootLatch) {
  AccountFixture f;
  f.exhaustion.set_disk_full(std::nullopt, true);
  f.account.available = false;
  EXPECT_FALSE(draw_floor_seq(f.account, 1));
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  f.account.available = true;
  EXPECT_TRUE(draw_floor_seq(f.account, 1));
  EXPECT_FALSE(f.exhaustion.is_data_root_full());

  // A floor that went negative is out of range, not a seq.
  f.account.exec("UPDATE history_seq_floor SET floor = -5");
  auto negative = draw_floor_seq(f.account, 1);
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().message().find("out of range"), std::string::npos);
}

TEST(HistoryCoordinates, Encodings) {
  EXPECT_EQ(encode_actors({}), (std::vector<std::uint8_t>{0x00}));
  EXPECT_EQ(encode_actors(std::vector<std::uint64_t>{300}),
            (std::vector<std::uint8_t>{0x01, 0xAC, 0x02}));
  const std::vector<std::uint64_t> many = {0, 1, 127, 128, ~0ull};
  EXPECT_EQ(decode_actors(encode_actors(many)), many);
  auto trailing = encode_actors(many);
  trailing.push_back(0);
  EXPECT_EQ(decode_actors(trailing), std::nullopt);

  EXPECT_EQ(actor_blob(0x0102030405060708ull),
            (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_LT(actor_blob(0x7fffffffffffffffull), actor_blob(0x8000000000000000ull));

  using std::chrono::system_clock;
  EXPECT_EQ(unix_ms(system_clock::time_point(std::chrono::milliseconds(-5))), 0);
  EXPECT_EQ(unix_ms(system_clock::time_point(std::chrono::milliseconds(1234))), 1234);
}

TEST(HistoryCoordinates, TheStoreChecksWhatARecordKindFills) {
  HistoryFixture f;
  f.page(id(1), "a.md");
  NewRecord r = f.revision(id(1), 1);
  r.path.reset();
  auto refused = insert_record(f.conn(), r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::Io);
  f.insert(f.revision(id(1), 1));
  auto again = insert_record(f.conn(), f.revision(id(1), 1));
  EXPECT_FALSE(again);  // the same coordinate twice
}

}  // namespace
}  // namespace nolvi::features::history::capture

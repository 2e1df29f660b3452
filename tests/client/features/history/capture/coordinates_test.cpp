/*
 * Checks where a record goes and which number it gets. capture_plane reads the account store and
 * settles plane, actor, sharing and nonce; a draw then takes the next seq from the actor's floor,
 * a counter kept in the account file rather than in the history store. SeqReserveSpan raises that
 * floor ahead of need so that many draws cost few writes, and gives the unused part back when it
 * closes. The rule behind these tests is that no seq is handed out twice for an actor, while
 * skipped seqs are acceptable. The last tests cover the stored encodings and the checks made on
 * insert.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <span>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/features/history/capture/batch.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/support/test_account_store.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history::capture {
namespace {

using history::test::HistoryFixture;
using history::test::id;

// The actor is set and the root is not, so a plane is local until the test sets one. The flag is
// passed on to the base, which decides whether the history store is created.
struct AccountFixture : HistoryFixture {
  nolvi::test::TestAccountStore account{dir.path() / "account.db", exhaustion};
  explicit AccountFixture(bool create = true) : HistoryFixture(create) { account.set_actor(77); }

  // Reads the active flag rather than the count, since the cause is expected to clear once the
  // account store can be read again.
  bool no_coordinate() {
    auto snap = db.health_snapshot("v1");
    auto it = snap.causes.find(cause_name(HistoryHealthCause::NoCoordinate));
    return it != snap.causes.end() && it->second.active;
  }
  // Takes a planned capture through the same steps as a real draw. A plane without an account
  // store gives no floor source, and the null pointer then makes the draw number the record
  // locally, under actor zero.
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
  // Four outcomes are covered. A root of zeros counts as no root, and a projection goes on the
  // root's plane but keeps shared 2, so being on a plane does not by itself mean being shared.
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
    // A nonce exists exactly when shared is 0, because those are the records that get sealed.
    EXPECT_EQ(plane.nonce.has_value(), c.want_shared == 0);
    EXPECT_EQ(plane.account_store, &f.account);
    EXPECT_EQ(plane.actor, 77u);
    EXPECT_FALSE(f.no_coordinate());

    const db::DrawnCoordinate drawn = f.draw(plane);
    EXPECT_EQ(drawn.actor, 77u);
    EXPECT_EQ(drawn.seq, 1);
    EXPECT_EQ(drawn.shared, c.want_shared);
    // The draw passes on the nonce chosen with the plane instead of making a new one.
    EXPECT_EQ(drawn.nonce, plane.nonce);
    EXPECT_FALSE(drawn.degraded);
  }
}

TEST(HistoryCoordinates, TheFloorOutlivesTheHistoryStore) {
  AccountFixture f;
  const CapturePlane plane = capture_plane(f.db, &f.account, "v1", false);
  EXPECT_EQ(f.draw(plane).seq, 1);
  EXPECT_EQ(f.draw(plane).seq, 2);
  // The connection is closed before its file is removed, then a new one is opened in the same
  // slot, which leaves an empty history store beside the old account file.
  f.side.reset();
  std::filesystem::remove(f.store());
  auto slot = f.db.slot("v1");
  auto fresh = db::open_history_connection(f.db, **slot);
  ASSERT_TRUE(fresh);
  f.side = std::move(*fresh);
  // Seqs 1 and 2 went out before the store was lost, so the next is 3. Counting from the rows of
  // the new store would start at 1 again and repeat a used coordinate.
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
    // One failed read drops the account store from the plane altogether, so the later draw does
    // not try it again.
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
    // The fields are actor 0, seq 1, shared 2, no nonce and not degraded. The last is false
    // because the plane had already given up the account store and no floor draw was tried.
    EXPECT_EQ(f.draw(plane), (db::DrawnCoordinate{0, 1, 2, std::nullopt, false}));
  }
  f.account.available = true;
  // Nothing has to be reset by hand: the next plane that can be read returns to the root and
  // clears the health cause.
  const CapturePlane plane = capture_plane(f.db, &f.account, "v1", false);
  EXPECT_EQ(plane.plane, id(0x42));
  EXPECT_FALSE(f.no_coordinate());
}

TEST(HistoryCoordinates, AnUnreadableRootOrNoStoreAtAll) {
  {
    AccountFixture f;
    // One byte short of the 16 a root needs. It is refused as unreadable, not padded or taken for
    // a missing root.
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
  // With no store there is no failed read to report, so the health cause is set but nothing is
  // logged.
  const CapturePlane plane = capture_plane(f.db, nullptr, "v1", false);
  EXPECT_EQ(plane.account_store, nullptr);
  EXPECT_TRUE(f.no_coordinate());
  EXPECT_TRUE(log.events().empty());
}

TEST(HistoryCoordinates, AFloorDrawThatFailsFallsBackToActorZero) {
  AccountFixture f;
  const CapturePlane plane = capture_plane(f.db, &f.account, "v1", false);
  // Taken away after the plane was read, so the plane still names actor 77 and the failure falls
  // in the draw itself. That is the case marked degraded, the final true below.
  f.account.available = false;
  log::CaptureLog log;
  EXPECT_EQ(f.draw(plane), (db::DrawnCoordinate{0, 1, 2, std::nullopt, true}));
  auto warned = log.with_message(db::kDrawFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
}

TEST(HistoryCoordinates, TheFloorDrawFeedsTheDataRootLatch) {
  AccountFixture f;
  // Sets the latch by hand. A failed draw leaves it set, and the next successful one clears it, as
  // that proves the data root takes writes again.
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

// ---- Seqs drawn ahead through a span ----

// The last seq of each draw of `counts`, in order.
std::vector<std::int64_t> draw_each(kernel::account::AccountStore& store, std::uint64_t actor,
                                    std::span<const std::int64_t> counts) {
  std::vector<std::int64_t> lasts;
  for (std::int64_t count : counts) {
    auto last = draw_floor_seqs(store, actor, count);
    EXPECT_TRUE(last) << last.error().message();
    // A failed draw still fills its place with -1, so the results stay lined up with the counts.
    lasts.push_back(last ? *last : -1);
  }
  return lasts;
}

// The rows the account store's connection changed since `before`: one a
// floor write.
std::int64_t floor_writes(nolvi::test::TestAccountStore& store, std::int64_t before) {
  // The connection's change counter runs from its opening, so only the difference from an earlier
  // reading tells what a stretch of code wrote.
  return store.connection().total_changes() - before;
}

TEST(HistoryCoordinates, DrawsInASpanGiveTheSeqsAndFloorOfDrawsOneByOne) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> floor;  // the stored floor before, none for no row
    std::vector<std::int64_t> counts;
    std::int64_t most_writes;  // floor writes inside the span, at most
  };
  // Forty draws of 64 are 2560 seqs. One by one they would take forty writes; the span may use no
  // more than eight.
  const std::vector<std::int64_t> stretches(40, 64);
  std::vector<std::int64_t> mixed = {100, 100, 10, 90, 4096, 7, 1, 5000, 3};
  const Case cases[] = {
      {"one draw", std::nullopt, {1}, 1},
      {"a few small draws stay exact", 12, {1, 2, 3}, 3},
      {"two stretches stay exact", 12, {64, 64}, 2},
      {"forty stretches", std::nullopt, stretches, 8},
      {"draws of every size", 3, mixed, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two accounts get the same draws, one without a span and one within, so the plain draws serve
    // as the expected result. From floor 12, draws of 1, 2 and 3 end at 13, 15 and 18 in both.
    AccountFixture one;
    AccountFixture span;
    if (c.floor) {
      for (AccountFixture* f : {&one, &span}) {
        f->account.exec("INSERT INTO history_seq_floor (actor, floor) VALUES (77, " +
                        std::to_string(*c.floor) + ")");
      }
    }
    const std::vector<std::int64_t> want = draw_each(one.account, 77, c.counts);
    std::vector<std::int64_t> got;
    {
      SeqReserveSpan draws(&span.account);
      const std::int64_t before = span.account.connection().total_changes();
      got = draw_each(span.account, 77, c.counts);
      // Measured before the span closes, since giving back the reserve can write the floor once
      // more.
      EXPECT_LE(floor_writes(span.account, before), c.most_writes);
      // Whatever is handed out is below the stored floor already.
      EXPECT_GE(span.account.floor(77).value_or(0), got.back());
    }
    EXPECT_EQ(got, want);
    // Closing lowers the floor to the last seq handed out, so a span that ends normally leaves no
    // gap.
    EXPECT_EQ(span.account.floor(77), one.account.floor(77));
    // Drawn once the span closed, a seq continues where draws one by one do.
    EXPECT_EQ(draw_floor_seq(span.account, 77).value_or(-1),
              draw_floor_seq(one.account, 77).value_or(-2));
  }
}

TEST(HistoryCoordinates, ASpanKeepsOtherActorsAndNestedSpansExact) {
  AccountFixture f;
  const std::vector<std::int64_t> stretches(10, 64);
  {
    SeqReserveSpan outer(&f.account);
    // Ten draws of 64 reach 640. The inner span then takes 5 more from the same run and ends at
    // 645, not at the start of a reserve of its own.
    EXPECT_EQ(draw_each(f.account, 77, stretches).back(), 640);
    {
      SeqReserveSpan inner(&f.account);
      EXPECT_EQ(draw_floor_seqs(f.account, 77, 5).value_or(-1), 645);
    }
    // The inner span's close gives nothing back while the outer lives.
    EXPECT_GT(f.account.floor(77).value_or(0), 645);
    // Another actor draws exactly, beside the reserve.
    EXPECT_EQ(draw_floor_seqs(f.account, 5, 3).value_or(-1), 3);
    EXPECT_EQ(f.account.floor(5), 3);
    EXPECT_EQ(draw_floor_seqs(f.account, 77, 1).value_or(-1), 646);
  }
  // With the outer span closed, the floor falls back to 646, the last seq used, and actor 5 keeps
  // its own 3.
  EXPECT_EQ(f.account.floor(77), 646);
  EXPECT_EQ(f.account.floor(5), 3);
}

// A crash while a span holds seqs drawn ahead: the next process (another
// store on the same file) draws above every seq the first handed out or
// still holds, and the first store's close does not lower the floor under
// the second's seqs.
TEST(HistoryCoordinates, ACrashInASpanSkipsSeqsAndNeverHandsOneOutTwice) {
  AccountFixture f;
  std::set<std::int64_t> handed;
  auto take = [&](kernel::account::AccountStore& store, std::int64_t count) {
    auto last = draw_floor_seqs(store, 77, count);
    ASSERT_TRUE(last) << last.error().message();
    // A draw returns its last seq, so a draw of 64 that returns 128 covers 65 to 128. Each one
    // goes into the set, where a repeat fails to insert.
    for (std::int64_t seq = *last - count + 1; seq <= *last; ++seq) {
      EXPECT_TRUE(handed.insert(seq).second) << "seq " << seq << " handed out twice";
    }
  };
  {
    // Held by pointer so that it can be closed partway through, while the second store is still
    // open on the same file.
    auto first = std::make_unique<SeqReserveSpan>(&f.account);
    for (int i = 0; i < 5; ++i) take(f.account, 64);
    // Makes sure the span really holds seqs ahead: 5 draws of 64 hand out 320, and the floor must
    // be above that. Without a reserve the rest would prove nothing.
    ASSERT_GT(f.account.floor(77).value_or(0), *handed.rbegin());
    // The process that comes after the crash.
    nolvi::test::TestAccountStore after(f.dir.path() / "account.db", f.exhaustion);
    {
      SeqReserveSpan second(&after);
      for (int i = 0; i < 5; ++i) take(after, 64);
    }
    const std::int64_t highest = *handed.rbegin();
    // Both draw on for the same actor, the first from what it holds.
    for (int i = 0; i < 8; ++i) {
      take(f.account, 64);
      take(after, 7);
    }
    // The first span now closes with a floor that the second store has since moved. Lowering it to
    // its own last seq would let the second store's seqs be drawn again.
    first.reset();
    EXPECT_GE(f.account.floor(77).value_or(0), *handed.rbegin());
    EXPECT_GT(*handed.rbegin(), highest);
  }
  auto next = draw_floor_seq(f.account, 77);
  ASSERT_TRUE(next);
  EXPECT_GT(*next, *handed.rbegin());
}

TEST(HistoryCoordinates, ASpanDrawsAsTheStoreAllowsAndNothingAheadWithoutIt) {
  AccountFixture f;
  {
    SeqReserveSpan draws(&f.account);
    const std::vector<std::int64_t> stretches(4, 64);
    draw_each(f.account, 77, stretches);
    // An unreadable store fails the draw even with seqs held.
    f.account.available = false;
    // The span could serve this from its reserve, yet the draw fails as it would without a span.
    // It also uses up nothing: 4 draws of 64 end at 256, and the next success is 257.
    EXPECT_FALSE(draw_floor_seqs(f.account, 77, 1));
    f.account.available = true;
    EXPECT_EQ(draw_floor_seqs(f.account, 77, 1).value_or(-1), 257);
    // A store unreadable at the close keeps its floor ahead: seqs skipped.
    f.account.available = false;
  }
  f.account.available = true;
  // The close could not write, so the floor stays where the reserve had put it. The seqs from 258
  // up to it are lost, and drawing goes on right after them.
  const std::int64_t ahead = f.account.floor(77).value_or(0);
  EXPECT_GT(ahead, 257);
  EXPECT_EQ(draw_floor_seq(f.account, 77).value_or(-1), ahead + 1);
  // A span with no store does nothing.
  SeqReserveSpan none(nullptr);
  EXPECT_EQ(draw_floor_seq(f.account, 77).value_or(-1), ahead + 2);
}

TEST(HistoryCoordinates, Encodings) {
  EXPECT_EQ(encode_actors({}), (std::vector<std::uint8_t>{0x00}));
  // The first byte is the number of actors; each then follows in groups of seven bits, lowest
  // first. 300 is 2 * 128 + 44, so it gives 0x2C with the top bit set, 0xAC, and then 0x02.
  EXPECT_EQ(encode_actors(std::vector<std::uint64_t>{300}),
            (std::vector<std::uint8_t>{0x01, 0xAC, 0x02}));
  // Values at the edges of the encoding: 127 is the last that fits one byte, 128 the first that
  // needs two, and ~0 the largest.
  const std::vector<std::uint64_t> many = {0, 1, 127, 128, ~0ull};
  EXPECT_EQ(decode_actors(encode_actors(many)), many);
  auto trailing = encode_actors(many);
  // One byte too many makes the whole list unreadable, rather than being ignored.
  trailing.push_back(0);
  EXPECT_EQ(decode_actors(trailing), std::nullopt);

  EXPECT_EQ(actor_blob(0x0102030405060708ull),
            (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  // With the highest byte first, comparing blobs byte by byte orders actors as unsigned numbers,
  // even across the top bit, where a signed integer would turn negative.
  EXPECT_LT(actor_blob(0x7fffffffffffffffull), actor_blob(0x8000000000000000ull));

  using std::chrono::system_clock;
  // Times before the epoch are clamped to 0, so a stored time is not negative.
  EXPECT_EQ(unix_ms(system_clock::time_point(std::chrono::milliseconds(-5))), 0);
  EXPECT_EQ(unix_ms(system_clock::time_point(std::chrono::milliseconds(1234))), 1234);
}

TEST(HistoryCoordinates, TheStoreChecksWhatARecordKindFills) {
  HistoryFixture f;
  f.page(id(1), "a.md");
  NewRecord r = f.revision(id(1), 1);
  // This revision has to carry a path. Leaving it out must come back as an Io error from the
  // insert, and the complete revision with the same coordinate must still go in afterwards.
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

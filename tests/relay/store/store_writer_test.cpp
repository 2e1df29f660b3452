// The relay store's writer beside other connections to its file: a push
// waits for a write lock another connection holds for a moment instead of
// being refused, and the page roots the writer answers (it keeps each
// actor's window fold from one group to the next) are the roots of the
// frames held, through purges by the writer itself and by another store
// on the same file (as `nolvi-relay accounts` beside a running relay).

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/store_conformance/sync_fixture.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/merkle.hpp"

namespace nolvi::relay::conformance {
namespace {

using namespace std::chrono_literals;

class StoreWriter : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return backend.folder.path() / "db" / "relay.db"; }

  // Pushes frames `from` to `to` of actor 7 to page 1 in pushes of 16, and
  // checks each answer's root against the frames pushed since the page
  // began.
  void push_checked(const Bound& b, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t at = from; at <= to; at += 16) {
      const auto up = frames(1, 7, at, std::min(to, at + 15));
      const SyncResult r = push(*store, b, {ask(1, up)});
      for (const auto& e : up) {
        ASSERT_TRUE(forest.append_leaf(7, e.seq, sync_protocol::encode_envelope(e)));
      }
      ASSERT_EQ(r.pages.size(), 1u);
      ASSERT_EQ(r.pages[0].summary, forest.roots()) << "after seq " << up.back().seq;
    }
  }

  SqliteBackend backend;
  std::unique_ptr<Store> store = backend.open();
  sync_protocol::Forest forest;
};

TEST_F(StoreWriter, APushWaitsForAWriteLockHeldForAMoment) {
  const Bound b = with_devices(*store);
  ASSERT_EQ(push(*store, b, {ask(1, frames(1, 7, 1, 1))}).kind, SyncResult::Kind::Ok);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto pushed = std::async(std::launch::async, [&] {
    return store->sync_batch(batch(b, SyncMode::Push, {ask(1, frames(1, 7, 2, 2))}));
  });
  EXPECT_EQ(pushed.wait_for(300ms), std::future_status::timeout) << "it waits for the lock";
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  const auto r = pushed.get();
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->kind, SyncResult::Kind::Ok);
  ASSERT_EQ(r->pages.size(), 1u);
  EXPECT_FALSE(r->pages[0].refused);
  EXPECT_EQ(r->pages[0].server_vv.counts.at(7), 2u);
}

TEST_F(StoreWriter, AnsweredRootsAreTheFramesHeldThroughPurges) {
  const Bound b = with_devices(*store);
  // Five windows, the last one part full.
  push_checked(b, 1, 300);

  // A purge on the writer between groups: the page begins again.
  ASSERT_EQ(store->purge_page(b.access, id(1), 0)->kind, PurgeResult::Kind::Done);
  forest = {};
  push_checked(b, 1, 100);

  // A purge through another store on the file.
  {
    Clock clock;
    auto s = open_sqlite_store(file(), clock);
    ASSERT_TRUE(s) << s.error().text;
    ASSERT_EQ((*s)->purge_page(b.access, id(1), 0)->kind, PurgeResult::Kind::Done);
  }
  forest = {};
  push_checked(b, 1, 40);
}

// The writer keeps its window folds for its groups alone: a poll, which
// reads on a read connection beside the writer, reads its roots from the
// windows and leaves the folds be, while pushes go on and a purge between
// groups makes the next group drop the folds it kept. Run under the
// sanitizers, a poll that shared the folds reads a node the writer freed.
TEST_F(StoreWriter, PollsBesideTheWriterLeaveItsFoldsAlone) {
  const Bound b = with_devices(*store);
  constexpr std::uint8_t kPages = 16;
  std::vector<sync_protocol::Forest> forests(kPages + 1);
  std::atomic<bool> pushing{true};
  std::atomic<std::size_t> polls{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 2; ++t) {
    pollers.emplace_back([&] {
      std::vector<PageAsk> asks;
      for (std::uint8_t p = 1; p <= kPages; ++p) asks.push_back(have(p));
      while (pushing) {
        auto r = store->sync_batch(batch(b, SyncMode::Poll, asks));
        if (!r || r->kind != SyncResult::Kind::Ok) {
          ADD_FAILURE() << (r ? "not ok" : r.error().text);
          return;
        }
        ++polls;
      }
    });
  }
  // The pushes in a function of their own, so that the pollers stop
  // however they end.
  auto pushes = [&] {
    for (std::uint64_t seq = 1; seq <= 40; ++seq) {
      std::vector<PageAsk> asks;
      for (std::uint8_t p = 1; p <= kPages; ++p) asks.push_back(ask(p, frames(p, 7, seq, seq)));
      const SyncResult r = push(*store, b, asks);
      ASSERT_EQ(r.pages.size(), kPages);
      for (std::uint8_t p = 1; p <= kPages; ++p) {
        ASSERT_TRUE(
            forests[p].append_leaf(7, seq, sync_protocol::encode_envelope(frame(p, 7, seq))));
        ASSERT_EQ(r.pages[p - 1].summary, forests[p].roots())
            << "page " << int(p) << " seq " << seq;
      }
      // A write outside the groups: the next group drops the folds it kept.
      if (seq % 4 == 0) {
        ASSERT_EQ(store->purge_page(b.access, id(100), 0)->kind, PurgeResult::Kind::Done);
      }
    }
  };
  for (int i = 0; polls == 0 && i < 10'000; ++i) std::this_thread::sleep_for(1ms);
  pushes();
  pushing = false;
  for (auto& t : pollers) t.join();
  // What a poll answers is the frames held.
  const SyncResult last = store->sync_batch(batch(b, SyncMode::Poll, {have(1)})).value();
  ASSERT_EQ(last.pages.size(), 1u);
  EXPECT_EQ(last.pages[0].summary, forests[1].roots());
}

}  // namespace
}  // namespace nolvi::relay::conformance

// The relay store's writer beside other connections to its file: a push
// waits for a write lock another connection holds for a moment instead of
// being refused.

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "relay/store_conformance/sync_fixture.hpp"

namespace nolvi::relay::conformance {
namespace {

using namespace std::chrono_literals;

class StoreWriter : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return backend.folder.path() / "db" / "relay.db"; }

  SqliteBackend backend;
  std::unique_ptr<Store> store = backend.open();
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

}  // namespace
}  // namespace nolvi::relay::conformance

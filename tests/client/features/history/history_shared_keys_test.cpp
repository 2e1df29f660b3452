// This device's shared history keys of one plane, as the sync sweep
// snapshots them before it walks the relay's key listing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history::test {
namespace {

using Keys = std::set<std::pair<std::uint64_t, std::uint64_t>>;

TEST(HistorySharedKeys, OnlyThisActorsSharedRecordsOfThePlaneInSeqOrder) {
  HistoryFixture f;
  f.page(id(9), "a.md");
  // (plane byte, actor, seq, shared, nonce)
  const std::vector<std::tuple<std::uint8_t, std::string, int, int, std::string>> rows = {
      {1, "0000000000000064", 3, 1, "NULL"},   // listed
      {1, "0000000000000064", 1, 1, "NULL"},   // listed
      {1, "0000000000000064", 2, 0, "x'00'"},  // not shared yet
      {1, "0000000000000064", 4, 2, "NULL"},   // not shared in that sense
      {1, "00000000000000c8", 5, 1, "NULL"},   // another actor
      {2, "0000000000000064", 6, 1, "NULL"},   // another plane
  };
  // An id(n) is n followed by fifteen zero bytes.
  const auto hex_id = [](std::uint8_t n) {
    return "x'" + fmt::format("{:02x}", n) + std::string(30, '0') + "'";
  };
  for (const auto& [plane, actor, seq, shared, nonce] : rows) {
    f.exec(fmt::format(
        "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
        "nonce) VALUES ({}, x'{}', {}, 'forget', {}, 1, 1, {}, {})",
        hex_id(plane), actor, seq, hex_id(9), shared, nonce));
  }
  auto keys = f.db.own_shared_keys("v1", id(1), 100);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (Keys{{100, 1}, {100, 3}}));
}

TEST(HistorySharedKeys, AVaultWithoutAStoreHasNone) {
  HistoryFixture f(false);
  auto keys = f.db.own_shared_keys("v1", id(1), 100);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_TRUE(keys->empty());
  EXPECT_FALSE(std::filesystem::exists(f.store()));
}

}  // namespace
}  // namespace nolvi::features::history::test

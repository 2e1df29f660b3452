/*
 * Checks the small JSON file that HistoryHealth keeps for a history database, with counts per
 * cause and a list of machine actors. The tests change the state through HistoryHealth and then
 * read the file back through the sidecar functions, so they see what reached the disk and not just
 * what is in memory. A fake clock shared with the object under test drives the spacing of writes.
 * The decoding table and the last test cover files that are rejected and what happens to them on
 * the next write.
 */
#include "client/features/history/sidecar.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::history {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

struct FakeTime {
  std::uint64_t wall_ms = 1'000'000;
  std::chrono::steady_clock::time_point mono{};
  // Moves both clocks together: the wall clock supplies the stamps in the file, the steady one can
  // time the gap between writes.
  void advance(std::chrono::milliseconds d) {
    wall_ms += static_cast<std::uint64_t>(d.count());
    mono += d;
  }
};

HealthClock fake_clock(const std::shared_ptr<FakeTime>& t) {
  // Both lambdas share ownership of the same FakeTime, so a later advance in the test is seen by
  // the HistoryHealth built from this clock.
  return HealthClock{.wall_ms = [t] { return t->wall_ms; }, .monotonic = [t] { return t->mono; }};
}

TEST(HistoryHealthSidecar, OccurrencesAreWrittenFirstThenAtMostEveryFiveSeconds) {
  TempDir dir;
  const auto db = dir.path() / "vault" / "history.db";
  auto t = std::make_shared<FakeTime>();
  HistoryHealth health(fake_clock(t));

  health.count(db, HistoryHealthCause::CaptureTooLarge);
  auto on_disk = sidecar::read_health_file(db);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->causes.at("capture-too-large"), (Tally{1, 1'000'000, 1'000'000, false}));
  // Pins the exact text, including key order, two-space indentation and the lack of a final
  // newline.
  EXPECT_EQ(read_file(sidecar::health_file_path(db)),
            "{\n  \"version\": 1,\n  \"causes\": {\n    \"capture-too-large\": {\n      \"count\": "
            "1,\n      \"first_at_ms\": 1000000,\n      \"last_at_ms\": 1000000,\n      "
            "\"active\": false\n    }\n  },\n  \"machine_actors\": []\n}");

  t->advance(std::chrono::seconds(1));
  health.count(db, HistoryHealthCause::CaptureTooLarge);
  t->advance(std::chrono::seconds(1));
  health.count(db, HistoryHealthCause::CaptureTooLarge);
  // The occurrences at 1 s and 2 s are held back, so the file still shows the count written at 0
  // s.
  EXPECT_EQ(sidecar::read_health_file(db)->causes.at("capture-too-large").count, 1u);

  // 1 + 1 + 3 = 5 seconds since the first write, exactly the limit, so this occurrence is written.
  // It brings the two held back with it: count 4, last seen at 1,000,000 + 5,000.
  t->advance(std::chrono::seconds(3));
  health.count(db, HistoryHealthCause::CaptureTooLarge);
  EXPECT_EQ(sidecar::read_health_file(db)->causes.at("capture-too-large"),
            (Tally{4, 1'000'000, 1'005'000, false}));
}

TEST(HistoryHealthSidecar, ConditionsAndActors) {
  TempDir dir;
  const auto db = dir.path() / "history.db";
  auto t = std::make_shared<FakeTime>();
  HistoryHealth health(fake_clock(t));

  // Clearing a condition that was never set creates nothing.
  health.set_active(db, HistoryHealthCause::StoreOpen, false);
  EXPECT_FALSE(std::filesystem::exists(sidecar::health_file_path(db)));

  health.set_active(db, HistoryHealthCause::StoreOpen, true);
  // Setting a condition that is already active is not a new occurrence, so the count stays 1.
  health.set_active(db, HistoryHealthCause::StoreOpen, true);
  EXPECT_EQ(sidecar::read_health_file(db)->causes.at("store-open"),
            (Tally{1, 1'000'000, 1'000'000, true}));
  // The clock never moves in this test, so this change must reach the file without waiting five
  // seconds. Clearing drops only the active flag; the count and both stamps stay.
  health.set_active(db, HistoryHealthCause::StoreOpen, false);
  EXPECT_EQ(sidecar::read_health_file(db)->causes.at("store-open"),
            (Tally{1, 1'000'000, 1'000'000, false}));

  // The largest 64-bit value, which a signed integer or a double can't hold exactly, must survive
  // the trip through JSON. Adding it again below leaves one entry, in the order of first adding.
  health.add_machine_actor(db, 18'446'744'073'709'551'615u);
  health.add_machine_actor(db, 7);
  health.add_machine_actor(db, 18'446'744'073'709'551'615u);
  EXPECT_EQ(sidecar::read_health_file(db)->machine_actors,
            (std::vector<std::uint64_t>{18'446'744'073'709'551'615u, 7}));
}

TEST(HistoryHealthSidecar, Reading) {
  struct Case {
    std::string_view what;
    std::string_view text;
    // Empty when the text is to be rejected as a whole.
    std::optional<Record> expected;
  };
  Record tally_without_active;
  tally_without_active.causes["no-coordinate"] = Tally{2, 5, 6, false};
  tally_without_active.machine_actors = {3};
  Record plain;
  plain.machine_actors = {9};
  // A missing "active" reads as false, missing causes as none, and the unknown key "later" is
  // skipped, while a repeated key rejects the whole text. The array form gives version, causes and
  // actors by position.
  const std::vector<Case> cases = {
      {"version 2", R"({"version": 2, "machine_actors": []})", std::nullopt},
      {"no machine_actors", R"({"version": 1, "causes": {}})", std::nullopt},
      {"a key twice", R"({"version": 1, "version": 1, "machine_actors": []})", std::nullopt},
      {"a cause twice",
       R"({"version": 1, "causes": {"store-open": {"count": 1, "first_at_ms": 1, "last_at_ms": 1},
           "store-open": {"count": 1, "first_at_ms": 1, "last_at_ms": 1}}, "machine_actors": []})",
       std::nullopt},
      {"tally without active",
       R"({"version": 1, "causes": {"no-coordinate": {"count": 2, "first_at_ms": 5,
           "last_at_ms": 6}}, "machine_actors": [3], "later": {"x": 1}})",
       tally_without_active},
      {"no causes", R"({"version": 1, "machine_actors": [9]})", plain},
      {"array form", R"([1, {}, [9]])", plain},
      {"not JSON", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sidecar::decode(c.text), c.expected) << c.what;
  }
}

TEST(HistoryHealthSidecar, AnIgnoredFileIsReplacedOnTheNextWrite) {
  TempDir dir;
  const auto db = dir.path() / "history.db";
  write_file(sidecar::health_file_path(db), R"({"version": 2, "machine_actors": [5]})");
  HistoryHealth health;
  // The rejected file counts as empty: its actor 5 is not seen here and is not carried into the
  // file written next.
  EXPECT_EQ(health.snapshot(db), Record{});
  health.add_machine_actor(db, 1);
  auto on_disk = sidecar::read_health_file(db);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->version, 1u);
  EXPECT_EQ(on_disk->machine_actors, std::vector<std::uint64_t>{1});
}

}  // namespace
}  // namespace nolvi::features::history

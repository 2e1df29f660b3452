// Attachments shared between two devices of one account through a real
// relay, whole rounds at a time: a picture added on one device arrives on
// the other byte for byte, one the other cannot place fails alone, and
// every one arrives when the relay serves its register a record a poll.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/client/features/sync/drive/run/two_devices_fixture.hpp"

namespace nolvi::features::sync::drive::testing {
namespace {

class AssetRoundTrip : public TwoDevicesFixture {};

TEST_F(AssetRoundTrip, APictureAddedOnAArrivesOnBByteIdentical) {
  // Bytes that are no text: a PNG signature, a zero, bytes that are not
  // UTF-8.
  std::string picture("\x89PNG\r\n\x1a\n", 8);
  picture += std::string("\x00\xff\xfe\xc3\x28\x80", 6);
  for (int i = 0; i < 2048; ++i) picture.push_back(static_cast<char>(i * 7));
  write(A(), "attachments/pic.png", picture);

  std::vector<nlohmann::ordered_json> reports;
  B().inputs->callbacks.asset_progress = [&](const nlohmann::ordered_json& report) {
    reports.push_back(report);
  };
  ASSERT_NO_FATAL_FAILURE(round(A()));
  ASSERT_NO_FATAL_FAILURE(round(B()));
  EXPECT_EQ(read(B(), "attachments/pic.png"), picture);
  EXPECT_EQ(read(A(), "attachments/pic.png"), picture);

  // B's fetch was reported as it went, its last report the whole file.
  bool finished = false;
  for (const auto& r : reports) {
    if (r.value("path", "") != "attachments/pic.png") continue;
    finished = finished || (r.value("done", 0) == 1 && r.value("total", 0) == 1 &&
                            r.value("transferred_bytes", 0u) == picture.size() &&
                            r.value("total_bytes", 0u) == picture.size());
  }
  EXPECT_TRUE(finished) << nlohmann::json(reports).dump();
}

// Eleven pictures, each in a folder of its own. On B the folder of the
// one the lane fetches first (the lowest asset id) is a link to a folder
// outside the vault, so that picture cannot be written there: it is listed
// as failed, and the ten behind it still arrive in the same round.
TEST_F(AssetRoundTrip, OneAttachmentThatCannotBePlacedFailsAloneAndTheRestArrive) {
  std::map<std::string, std::string> pictures;
  for (int i = 0; i <= 10; ++i) {
    pictures[fmt::format("f{}/p.png", i)] = fmt::format("picture {}", i);
  }
  for (const auto& [path, bytes] : pictures) write(A(), path, bytes);
  ASSERT_NO_FATAL_FAILURE(round(A()));

  std::string first = rows_of(A(), "SELECT path FROM sync_assets ORDER BY asset LIMIT 1");
  ASSERT_TRUE(pictures.contains(first.substr(0, first.size() - 1))) << first;
  first.pop_back();
  const std::string folder = first.substr(0, first.find('/'));
  const auto outside = B().device.data.path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, B().folder / folder);

  ASSERT_NO_FATAL_FAILURE(round(B()));
  for (const auto& [path, bytes] : pictures) {
    if (path != first) {
      EXPECT_EQ(read(B(), path), bytes) << path;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(rows_of(B(), "SELECT path FROM sync_assets WHERE cause IS NOT NULL"), first + "\n");
}

// The relay ends an asset register page at its byte budget without
// saying so; here every poll serves one record, the first being served
// whatever its size. B's polls walk the register across those pages, its
// cursor never moving past a record it was not served: every picture
// arrives, and neither side tombstones any.
TEST_F(AssetRoundTrip, EveryAttachmentArrivesWhenTheRelayCutsItsRegisterPages) {
  track_modes_ = false;
  write(A(), "notes/a.md", "# A\n");
  ASSERT_NO_FATAL_FAILURE(round(A()));
  // B's first round sweeps the whole register; the pictures come after it,
  // so B's polls alone bring them.
  ASSERT_NO_FATAL_FAILURE(round(B()));

  constexpr int kPictures = 6;
  std::map<std::string, std::string> pictures;
  for (int i = 0; i < kPictures; ++i) {
    pictures[fmt::format("attachments/p{}.png", i)] =
        fmt::format("picture {} ", i) + std::string(100 * i, static_cast<char>('a' + i));
  }
  for (const auto& [path, bytes] : pictures) write(A(), path, bytes);
  ASSERT_NO_FATAL_FAILURE(round(A()));
  limits({{"asset_bytes", 1}});

  auto held = [&] {
    int n = 0;
    for (const auto& [path, bytes] : pictures) n += read(B(), path) == bytes ? 1 : 0;
    return n;
  };
  // A record a poll: one round a picture, and a few more at most.
  int rounds = 0;
  for (; rounds < kPictures + 3 && held() < kPictures; ++rounds)
    ASSERT_NO_FATAL_FAILURE(round(B()));
  EXPECT_EQ(held(), kPictures) << "after " << rounds << " rounds";
  EXPECT_GE(rounds, 2) << "the relay served more than one record a page";

  ASSERT_NO_FATAL_FAILURE(round(A()));
  for (const auto& [path, bytes] : pictures) EXPECT_EQ(read(A(), path), bytes) << path;
  EXPECT_EQ(rows_of(A(), "SELECT path FROM sync_assets WHERE tombstone = 1"), "");
  EXPECT_EQ(rows_of(B(), "SELECT path FROM sync_assets WHERE tombstone = 1"), "");
}

}  // namespace
}  // namespace nolvi::features::sync::drive::testing

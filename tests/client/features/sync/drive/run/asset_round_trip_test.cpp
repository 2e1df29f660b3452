// Attachments shared between two devices of one account through a real
// relay, whole rounds at a time: a picture added on one device arrives on
// the other byte for byte.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nolvi::features::sync::drive::testing

#include "client/lib/clipper_host.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace nolvi::lib::clipper_host {
namespace {

TEST(ClipperHost, FirstCharacterClasses) {
  struct Case {
    std::string kind;
    std::string_view cls;
    std::size_t len;
  };
  const std::vector<Case> cases = {
      {"", "none", 0},   {"Clip", "upper", 4},       {"clipx", "lower", 5},
      {"9", "digit", 1}, {" a", "punct", 2},         {"\x01", "punct", 1},
      {"~", "punct", 1}, {"énorme", "non-ascii", 6}, {"😀!", "non-ascii", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_char_class(c.kind), c.cls) << c.kind;
    EXPECT_EQ(scalar_count(c.kind), c.len) << c.kind;
  }
}

TEST(ClipperHost, CaptureDayTakesOnlyRealDates) {
  EXPECT_EQ(capture_day("2024-02-29T10:00:00Z"), "2024-02-29");
  EXPECT_EQ(capture_day("2025-12-31"), "2025-12-31");
  const std::string today = capture_day(std::nullopt);
  ASSERT_EQ(today.size(), 10u);
  for (std::string bad : {"2023-02-29T00:00:00Z", "2025-02-30", "2025-13-01", "2025/01/01",
                          "2025-1-01x", "short", "+025-01-01", "2025-00-10"}) {
    EXPECT_EQ(capture_day(bad), today) << bad;
  }
}

TEST(ClipperHost, ClipIdsUseEveryLetterEquallyAndSkipHighBytes) {
  // Bytes 252..255 are skipped; every other byte picks alphabet[b % 36].
  static int calls = 0;
  calls = 0;
  auto fill = +[](std::uint8_t* out, std::size_t n) {
    ++calls;
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<std::uint8_t>(i % 2 == 0 ? 255 : 36 + i);
    return true;
  };
  auto id = mint_clip_id(fill);
  ASSERT_TRUE(id);
  // Odd positions 1, 3, ..., 23 give 37 % 36 = 1, 39 % 36 = 3, ...
  EXPECT_EQ(*id, "13579bdfhjln");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(mint_clip_id(+[](std::uint8_t*, std::size_t) { return false; }));
  auto real = mint_clip_id(&secure_random);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_EQ(real->size(), 12u);
}

TEST(ClipperHost, ReadsTheRequestObject) {
  auto r = read_clip_request(
      R"({"kind":"clip","url":null,"body":"b","bodyFormat":"markdown","other":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "clip");
  EXPECT_FALSE(r->url);
  EXPECT_EQ(r->body, "b");
  EXPECT_EQ(r->body_format, BodyFormat::Markdown);
  for (std::string_view bad : {R"([])", R"({"kind":1,"bodyFormat":"text"})", R"({"kind":"clip"})",
                               R"({"kind":"clip","bodyFormat":"html"})",
                               R"({"kind":"clip","bodyFormat":"text","url":5})", "not json"}) {
    EXPECT_FALSE(read_clip_request(bad)) << bad;
  }
}

TEST(ClipperHost, InboxComesFromThePointerFileBesideTheManifest) {
  auto dir =
      std::filesystem::temp_directory_path() / ("nolvi-clipper-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "app.nolvi.clipper.data-root")
      << "/some/root ";  // used unchanged, no trimming
  EXPECT_EQ(inbox_folder(dir / "m.json"), std::filesystem::path("/some/root ") / "inbox");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nolvi::lib::clipper_host

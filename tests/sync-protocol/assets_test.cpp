// Byte layout of asset entries.
#include <gtest/gtest.h>

#include "sync-protocol/assets.hpp"
#include "sync-protocol/fixture.hpp"

namespace nolvi::sync_protocol {
namespace {

using testing::concat;
using testing::from_hex;

TEST(AssetEntry, Layout) {
  assets::AssetEntry entry{"a.png", Digest{}, std::nullopt, 300, 0};
  Bytes bytes = assets::encode_asset_entry(entry);
  // Version 02, then length 05 and the path, 32 digest bytes, 00 for the absent second digest,
  // then 300 as the varint ac 02 (0x2C plus the continuation bit, then 2) and a final 0: 1 + 1 + 5
  // + 32 + 1 + 2 + 1 = 43 bytes.
  Bytes want = concat({from_hex("0205612e706e67"), Bytes(32, 0), from_hex("00ac0200")});
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(bytes.size(), 43u);
  EXPECT_EQ(assets::decode_asset_entry(bytes), entry);

  Digest second;
  second.fill(0x5A);
  // Takes the branches the first entry leaves out: a non-ASCII path, a present second digest and a
  // number that needs more than 32 bits.
  assets::AssetEntry full{"dir/\xC3\xA9.jpg", second, second, 1ull << 40, 7};
  Bytes full_bytes = assets::encode_asset_entry(full);
  EXPECT_EQ(assets::decode_asset_entry(full_bytes), full);
  full_bytes.push_back(0xEE);  // trailing bytes are ignored
  EXPECT_EQ(assets::decode_asset_entry(full_bytes), full);
}

TEST(AssetEntry, ReaderErrors) {
  Bytes good = assets::encode_asset_entry({"a.png", Digest{}, std::nullopt, 300, 0});
  Bytes bad_tag = good;
  // 1 version + 1 length + 5 path + 32 digest bytes put the second digest's presence byte at index
  // 39; index 2 below is the first path byte.
  bad_tag[39] = 2;
  Bytes bad_utf8 = good;
  bad_utf8[2] = 0xFF;
  const testing::Refusal cases[] = {
      {"empty", {}, "unsupported asset entry version None (expected 2)"},
      {"version 1", from_hex("01"), "unsupported asset entry version Some(1) (expected 2)"},
      {"no flag", Bytes(good.begin(), good.end() - 1), "asset entry frame does not decode"},
      {"second-digest tag 2", bad_tag, "asset entry frame does not decode"},
      {"path not UTF-8", bad_utf8, "asset entry frame does not decode"},
  };
  testing::expect_refusals(cases, [](const Bytes& b) { return assets::decode_asset_entry(b); });
}

TEST(AssetEntry, Truncate256EndsOnACharacterBoundary) {
  // The two-byte character fills indexes 255 and 256, so a cut at 256 would split it and the
  // result backs up to 255.
  std::string two_byte_at_255 =
      std::string(255, 'a') + "\xC3\xA9" + std::string(43, 'b');                  // 300 bytes
  std::string three_byte_at_254 = std::string(254, 'a') + "\xE2\x82\xAC" + "zz";  // € over 256
  struct Case {
    const char* name;
    std::string in;
    std::size_t out_len;
  } cases[] = {
      {"empty", "", 0},
      {"short", "short", 5},
      {"exactly 256", std::string(256, 'x'), 256},
      {"257 ASCII", std::string(257, 'x'), 256},
      {"two-byte character across the cut", two_byte_at_255, 255},
      {"three-byte character across the cut", three_byte_at_254, 254},
      {"character ending at 256", std::string(254, 'a') + "\xC3\xA9" + "z", 256},
  };
  for (const auto& c : cases) {
    std::string out = assets::truncate_256(c.in);
    EXPECT_EQ(out.size(), c.out_len) << c.name;
    // The size alone would not show altered bytes; the result must be an exact prefix of the
    // input.
    EXPECT_EQ(out, c.in.substr(0, c.out_len)) << c.name;
  }
}

}  // namespace
}  // namespace nolvi::sync_protocol

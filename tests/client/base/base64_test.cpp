#include "client/base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolvi::base {
namespace {

// Every length's last group (none, two and one padding characters) comes
// back as written; the texts a strict reader must refuse are refused.
TEST(Base64, ReadsBackWhatItWritesAndRefusesTheRest) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 300; ++n) {
    auto back = unbase64(base64(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes) << n;
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
  for (const char* text :
       {"QQ", "QQ=", "Q===", "====", "QQ==QQ==", "QUJD\n", "QUJ-", "QR==", "QUI=x", "QUK="}) {
    EXPECT_FALSE(unbase64(text)) << text;
  }
  EXPECT_EQ(*unbase64("QUI="), (std::vector<std::uint8_t>{'A', 'B'}));
  // A character outside the alphabet is seen in each place of a group.
  for (std::size_t at = 0; at < 8; ++at) {
    for (char bad : {'!', '=', '\0', '\x80', '\xff'}) {
      std::string text = "QUJDREVG";
      text[at] = bad;
      EXPECT_FALSE(unbase64(text)) << at << " " << int(bad);
    }
  }
}

// Long texts go through the processor's wide path, 32 characters at once,
// and the rest a group at a time: every character of the alphabet decodes
// in every place of a block, and every byte outside it is refused wherever
// it stands, in a block or in the groups after the last one.
TEST(Base64, LongTextsDecodeInBlocksAsTheyDoAGroupAtATime) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t n = 0; n < 3 * 1024 + 2; ++n) {
    bytes.push_back(static_cast<std::uint8_t>((n * 7 + n / 256) & 0xff));
  }
  for (std::size_t size : {36u, 48u, 60u, 96u, 1000u, 3 * 1024u, 3 * 1024u + 1, 3 * 1024u + 2}) {
    const std::vector<std::uint8_t> page(bytes.begin(), bytes.begin() + size);
    auto back = unbase64(base64(page));
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(*back, page) << size;
  }
  const std::string text = base64(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 150));
  ASSERT_EQ(text.size(), 200u);
  for (int c = 0; c < 256; ++c) {
    if (kBase64Standard.find(static_cast<char>(c)) != std::string_view::npos) continue;
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (c == '=' && at + 2 >= text.size()) continue;  // padding may stand there
      std::string bad = text;
      bad[at] = static_cast<char>(c);
      ASSERT_FALSE(unbase64(bad)) << c << " at " << at;
    }
  }
}

}  // namespace
}  // namespace nolvi::base

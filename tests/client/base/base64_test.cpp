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

}  // namespace
}  // namespace nolvi::base

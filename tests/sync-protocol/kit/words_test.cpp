/*
 * Checks the translation between a 32-byte seed and its 24 English words. A word stands for its
 * 11-bit index in the table, so the table's content and order are pinned first by a checksum.
 * Fixed mnemonics then test both directions against another implementation, and random seeds test
 * the round trip and the last word. The remaining tests cover what the reader forgives in typed
 * words and what it refuses; a refusal is an empty optional.
 */
#include "sync-protocol/kit/words.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nolvi::sync_protocol::kit {
namespace {

// Expects 64 hex digits. With fewer, substr or stoi throws and the test fails; digits after the
// 64th are ignored.
Key key_of(const std::string& hex) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < 32; ++i)
    b[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return Key{std::span<const std::uint8_t, 32>(b)};
}

// Extraction with >> skips any run of whitespace, so no empty word can come out of it.
std::vector<std::string> split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::optional<Key> read_back(const std::vector<std::string>& words) {
  // The views borrow the strings in `words`, which outlive the call.
  std::vector<std::string_view> views(words.begin(), words.end());
  return words_to_seed(views);
}

std::string joined(const std::array<std::string_view, word_count>& words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

TEST(KitWords, TableMatchesThePublishedListChecksum) {
  // SHA-256 of the published english.txt (one word per line, final newline).
  std::string file;
  // The hash covers the order as well as the spelling: two swapped words would still be valid
  // words but would stand for other bits.
  for (auto w : english_words) {
    file += w;
    file += '\n';
  }
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(file.data()), file.size(), digest);
  std::string hex;
  for (auto b : digest) {
    static const char* d = "0123456789abcdef";
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  EXPECT_EQ(hex, "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_TRUE(std::is_sorted(english_words.begin(), english_words.end()));
}

// Expected mnemonics made once by Debian's python3-mnemonic:
//   /usr/bin/python3 -c "from mnemonic import Mnemonic;
//     print(Mnemonic('english').to_mnemonic(bytes.fromhex(HEX)))"  (one line)
TEST(KitWords, SeedsGiveTheMnemonicsOfAnIndependentImplementation) {
  struct Case {
    const char* seed;
    const char* words;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon art"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
       "zoo vote"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
       "worth useful legal winner thank year wave sausage worth title"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "abandon amount liar amount expire adjust cage candy arch gather drum bullet absurd math "
       "era live bid rhythm alien crouch range attend journey unaware"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    Key seed = key_of(c.seed);
    // Each direction is held against the fixed text, because a round trip alone would also pass if
    // writer and reader shared one mistake.
    EXPECT_EQ(joined(seed_to_words(seed)), c.words);
    auto back = read_back(split(c.words));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == seed);
  }
}

TEST(KitWords, WordsPointIntoTheTable) {
  auto words = seed_to_words(Key{});
  // Comparing the pointers, not the text, shows that the views refer to the table itself, so they
  // do not depend on a buffer of the call.
  EXPECT_EQ(words[0].data(), english_words[0].data());
  EXPECT_EQ(words[23].data(), english_words[102].data());
}

TEST(KitWords, RandomSeedsRoundTrip) {
  // The fixed seed makes the generator produce the same 200 keys in each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 200; ++round) {
    std::array<std::uint8_t, 32> b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    Key seed{std::span<const std::uint8_t, 32>(b)};
    auto words = seed_to_words(seed);
    // The last word carries the seed's low three bits and the checksum byte.
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(b.data(), b.size(), digest);
    // 23 words of 11 bits carry 253 of the 256 seed bits, which leaves three for the last word.
    // They sit above the checksum byte, hence the factor 256: a final byte of 0x1f gives 7 * 256 =
    // 1792 plus 0 to 255, at most index 2047.
    EXPECT_EQ(words[23], english_words[(b[31] & 7) * 256 + digest[0]]);
    auto back = words_to_seed(words);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == seed);
  }
}

TEST(KitWords, TypingVariationsAreAccepted) {
  auto words = split(joined(
      seed_to_words(key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"))));
  words[0] = "  ABANDON\t";  // capitals and ASCII spaces
  // The literal is split because A is a hex digit: written in one piece, the escape \x80 would run
  // on into "Amount".
  words[1] =
      "\xE3\x80\x80"
      "Amount\n";  // ideographic space, mixed case
  auto back = read_back(words);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
}

TEST(KitWords, RefusesWrongCountsUnknownWordsAndBadChecksums) {
  auto valid = split(joined(seed_to_words(Key{})));

  auto short_list = valid;
  // 23 words here and 25 below: the count must be exactly 24, even when each word is in the table.
  short_list.pop_back();
  auto long_list = valid;
  long_list.push_back("abandon");
  auto unknown = valid;
  unknown[5] = "abandonx";
  auto inner_space = valid;
  // Spaces are forgiven around a word but not inside it.
  inner_space[5] = "aban don";
  // "art" is index 102; "army" (index 96) keeps the top
  // three bits (the seed's) but spells another checksum byte.
  auto bad_checksum = valid;
  // Both indexes are below 256, so the three seed bits stay 0 and only the checksum byte changes,
  // from 102 to 96.
  bad_checksum[23] = "army";
  auto empty_word = valid;
  empty_word[0] = "";

  for (const auto* words :
       {&short_list, &long_list, &unknown, &inner_space, &bad_checksum, &empty_word}) {
    EXPECT_FALSE(read_back(*words).has_value());
  }
  EXPECT_FALSE(words_to_seed({}).has_value());
}

}  // namespace
}  // namespace nolvi::sync_protocol::kit

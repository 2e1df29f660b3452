/*
 * Turns a 32-byte seed into 24 list words and back by treating it as one string of bits. The seed
 * plus one checksum byte makes 264 bits, which split evenly into 24 groups of 11, and a group's
 * value is its word's position in the list. Reading reverses the packing, then recomputes the
 * checksum and compares. Both directions wipe their working buffers before returning.
 */
#include "sync-protocol/kit/words.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "text/text.hpp"

namespace nolvi::sync_protocol::kit {
namespace {

constexpr std::size_t buffer_bytes = 33;  // seed, then one checksum byte

std::uint8_t checksum_of(const std::uint8_t* seed) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(seed, 32, digest);
  std::uint8_t first = digest[0];
  sodium_memzero(digest, sizeof digest);
  return first;
}

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Bytewise comparison with ASCII letters folded to lower case.
int compare_folded(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = fold(static_cast<unsigned char>(a[i]));
    unsigned char y = fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Halves the range [lo, hi) until the word is found or the range is empty. This works only while
// the list is sorted in the order compare_folded gives, so both must change together.
std::optional<std::uint16_t> index_of(std::string_view word) {
  std::size_t lo = 0, hi = english_words.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = compare_folded(english_words[mid], word);
    if (c == 0) return static_cast<std::uint16_t>(mid);
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

}  // namespace

std::array<std::string_view, word_count> seed_to_words(const Key& seed) {
  std::array<std::uint8_t, buffer_bytes> buf;
  std::copy(seed.data(), seed.data() + 32, buf.begin());
  buf[32] = checksum_of(seed.data());

  std::array<std::uint16_t, word_count> indexes{};
  for (std::size_t w = 0; w < word_count; ++w) {
    std::uint16_t index = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      // Bits count from the top of byte 0, so word 1 starts at bit 11, which is byte 1 shifted
      // right by 4. The last word holds the final 3 seed bits and the 8 checksum bits.
      std::size_t bit = 11 * w + b;
      index = static_cast<std::uint16_t>((index << 1) | ((buf[bit / 8] >> (7 - bit % 8)) & 1));
    }
    indexes[w] = index;
  }
  std::array<std::string_view, word_count> words;
  for (std::size_t w = 0; w < word_count; ++w) words[w] = english_words[indexes[w]];

  sodium_memzero(buf.data(), buf.size());
  sodium_memzero(indexes.data(), sizeof indexes);
  return words;
}

std::optional<Key> words_to_seed(std::span<const std::string_view> words) {
  if (words.size() != word_count) return std::nullopt;

  std::array<std::uint16_t, word_count> indexes{};
  std::array<std::uint8_t, buffer_bytes> buf{};
  auto wipe = [&] {
    sodium_memzero(indexes.data(), sizeof indexes);
    sodium_memzero(buf.data(), buf.size());
  };

  for (std::size_t w = 0; w < word_count; ++w) {
    auto index = index_of(text::trim_white_space(words[w]));
    if (!index) {
      wipe();
      return std::nullopt;
    }
    indexes[w] = *index;
  }
  for (std::size_t w = 0; w < word_count; ++w) {
    for (std::size_t b = 0; b < 11; ++b) {
      if ((indexes[w] >> (10 - b)) & 1) {
        std::size_t bit = 11 * w + b;
        buf[bit / 8] = static_cast<std::uint8_t>(buf[bit / 8] | (0x80 >> (bit % 8)));
      }
    }
  }
  // A mistyped word that is still in the list gets this far; the 8-bit checksum lets about 1 in
  // 256 such mistakes through.
  if (checksum_of(buf.data()) != buf[32]) {
    wipe();
    return std::nullopt;
  }
  Key seed(std::span<const std::uint8_t, 32>(buf.data(), 32));
  wipe();
  return seed;
}

}  // namespace nolvi::sync_protocol::kit

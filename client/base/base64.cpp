#include "client/base/base64.hpp"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "text/huge_pages.hpp"

namespace nolvi::base {

std::string base64(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (left == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(left == 2 ? 1 : 2, '=');
  }
  return out;
}

std::string base64(std::string_view bytes, std::string_view alphabet, bool pad) {
  return base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                alphabet, pad);
}

namespace {

constexpr std::uint8_t kNotInAlphabet = 0xff;

constexpr std::array<std::uint8_t, 256> standard_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kBase64Standard.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Standard[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kValues = standard_values();

// The decoding tables of the four places of a group: each holds its
// character's six bits already moved to where they land in the group's
// three bytes (the first byte lowest), so that a group decodes with four
// lookups and three ors. A character outside the alphabet sets a bit above
// the three bytes, which survives the ors.
constexpr std::uint32_t kNotInGroup = 1u << 24;

constexpr std::array<std::array<std::uint32_t, 256>, 4> group_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (std::size_t c = 0; c < 256; ++c) {
    const std::uint32_t v = kValues[c];
    if (v == kNotInAlphabet) {
      for (auto& t : tables) t[c] = kNotInGroup;
      continue;
    }
    tables[0][c] = v << 2;
    tables[1][c] = (v >> 4) | ((v & 0xf) << 12);
    tables[2][c] = ((v >> 2) << 8) | ((v & 0x3) << 22);
    tables[3][c] = v << 16;
  }
  return tables;
}

constexpr auto kGroup = group_tables();

#if defined(__x86_64__)
// Where the processor has AVX2, 32 characters decode at once: each one's
// six bits are found by its two nibbles (three small lookups, which also
// flag every character outside the alphabet), then packed into 24 bytes.
// Decodes whole blocks of 32 from `in` while at least `until` characters
// are left, so that the 32-byte store (24 bytes used) stays inside `to`'s
// room; returns how many characters it decoded, or nullopt at a character
// outside the alphabet.
__attribute__((target("avx2"))) std::optional<std::size_t> unbase64_blocks(const unsigned char* in,
                                                                           std::size_t size,
                                                                           std::size_t until,
                                                                           std::uint8_t* to) {
  // By the low nibble, the set of high nibbles it is invalid with (each
  // high nibble one bit, as lut_hi gives it); bit 4 is every high nibble
  // from 8 up, which no character of the alphabet has.
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b,
                       0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What a valid character's high nibble adds to it to give its value
  // ('/' alone of its nibble is moved to index 1).
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0;
  for (; size - i >= until; i += 32, to += 24) {
    __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) return std::nullopt;
    const __m256i eq_2f = _mm256_cmpeq_epi8(text, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    text = _mm256_add_epi8(text, roll);
    // Six bits of each character into 12 of each pair, 24 of each four,
    // then the three bytes of every four in order, 24 in all.
    __m256i out = _mm256_madd_epi16(_mm256_maddubs_epi16(text, pairs), quads);
    out = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(out, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), out);
  }
  return i;
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // A page's bytes run to megabytes: their room is advised before it is
  // first written, so that it lands in huge pages.
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 - padding);
  text::advise_huge_pages(out.data(), out.capacity());
  out.resize(text.size() / 4 * 3 - padding);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = padding == 0 ? text.size() : text.size() - 4;
  std::uint8_t* to = out.data();
  std::size_t i = 0;
#if defined(__x86_64__)
  // A block's store writes 32 bytes for its 24: blocks go on while at
  // least 48 characters (36 bytes) are left of the whole groups.
  if (has_avx2() && whole >= 48) {
    auto done = unbase64_blocks(in, whole, 48, to);
    if (!done) return std::nullopt;
    i = *done;
    to += i / 4 * 3;
  }
#endif
  // One check per group of four: a character outside the alphabet sets a
  // bit above the group's three bytes, which survives the ors.
  for (; i < whole; i += 4) {
    const std::uint32_t v =
        kGroup[0][in[i]] | kGroup[1][in[i + 1]] | kGroup[2][in[i + 2]] | kGroup[3][in[i + 3]];
    if (v & kNotInGroup) return std::nullopt;
    to[0] = static_cast<std::uint8_t>(v);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v >> 16);
    to += 3;
  }
  if (padding != 0) {
    const unsigned char* last = in + whole;
    const std::uint8_t a = kValues[last[0]], b = kValues[last[1]];
    const std::uint8_t c = padding == 1 ? kValues[last[2]] : 0;
    if ((a | b | c) & 0xc0) return std::nullopt;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    // The bits past the last byte must be zero.
    if ((padding == 2 ? (v & 0xffff) : (v & 0xff)) != 0) return std::nullopt;
    *to++ = static_cast<std::uint8_t>(v >> 16);
    if (padding == 1) *to++ = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace nolvi::base

#include "client/base/base64.hpp"

#include <array>

#include "client/base/huge_pages.hpp"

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

}  // namespace

std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // A page's bytes run to megabytes: their room is advised before it is
  // first written, so that it lands in huge pages.
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 - padding);
  advise_huge_pages(out.data(), out.capacity());
  out.resize(text.size() / 4 * 3 - padding);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = padding == 0 ? text.size() : text.size() - 4;
  std::uint8_t* to = out.data();
  // One check per group of four: a character outside the alphabet has all
  // bits set, which survives the or.
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t v =
        kGroup[0][in[i]] | kGroup[1][in[i + 1]] | kGroup[2][in[i + 2]] | kGroup[3][in[i + 3]];
    if (v & kNotInGroup) return std::nullopt;
    to[0] = static_cast<std::uint8_t>(v);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v >> 16);
    to += 3;
  }
  if (padding != 0) {
    const std::size_t i = whole;
    const std::uint8_t a = kValues[in[i]], b = kValues[in[i + 1]];
    const std::uint8_t c = padding == 1 ? kValues[in[i + 2]] : 0;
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

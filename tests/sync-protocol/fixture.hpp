#pragma once
// Test helpers: hex texts and the known-answer files under fixtures/.

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "build_dirs.hpp"

namespace nolvi::sync_protocol::testing {

// Bytes from hex digits; spaces between bytes are skipped.
inline std::vector<std::uint8_t> from_hex(std::string hex) {
  std::erase(hex, ' ');
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_of(const std::string& hex) {
  std::array<std::uint8_t, N> out{};
  auto bytes = from_hex(hex);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// The bytes of the parts one after another.
inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Ids and nonces of one repeated byte.
inline std::array<std::uint8_t, 16> id_of(std::uint8_t fill) {
  std::array<std::uint8_t, 16> id;
  id.fill(fill);
  return id;
}
inline std::array<std::uint8_t, 24> nonce_of(std::uint8_t fill) {
  std::array<std::uint8_t, 24> n;
  n.fill(fill);
  return n;
}

// A fixture file: blocks of "name=value" lines separated by blank lines;
// lines starting with # are comments.
inline std::vector<std::map<std::string, std::string>> read_fixture(const std::string& name) {
  std::ifstream in(std::string(NOLVI_SOURCE_DIR) + "/tests/sync-protocol/fixtures/" + name);
  std::vector<std::map<std::string, std::string>> blocks;
  std::map<std::string, std::string> block;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty()) {
      if (!block.empty()) blocks.push_back(std::move(block));
      block.clear();
      continue;
    }
    auto eq = line.find('=');
    if (eq != std::string::npos) block[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!block.empty()) blocks.push_back(std::move(block));
  return blocks;
}

// An input a decoder must refuse, and the refusal's text.
struct Refusal {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::string text;
};

// Runs `decode` (bytes -> std::expected<T, E> with E::text()) on every case.
template <class Decode>
void expect_refusals(std::span<const Refusal> cases, Decode decode) {
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

}  // namespace nolvi::sync_protocol::testing

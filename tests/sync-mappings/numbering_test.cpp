#include "sync-mappings/numbering.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace nolvi::sync_mappings {
namespace {

// Numbered far past what it was sized for, with good hashes and with hashes
// that send every value to one slot (each lookup then walks past the others,
// across the end of the slots), values get the numbers of their first
// sighting, as a std::map counting them would give.
TEST(Numbering, EqualValuesShareTheNumberOfTheirFirstSighting) {
  std::mt19937_64 rng(99);
  for (bool weak_hash : {false, true}) {
    for (std::size_t sized_for : {std::size_t{0}, std::size_t{3}, std::size_t{5000}}) {
      std::vector<std::string> values;
      for (int i = 0; i < 3000; ++i) values.push_back("v" + std::to_string(rng() % 1200));
      Numbering numbering(sized_for);
      std::map<std::string, std::uint32_t> want;
      for (std::uint32_t at = 0; at < values.size(); ++at) {
        const std::string& v = values[at];
        const std::uint64_t hash = weak_hash ? 0 : std::hash<std::string>{}(v);
        const std::uint32_t got =
            numbering.number(hash, at, [&](std::uint32_t first) { return values[first] == v; });
        const auto [it, fresh] = want.try_emplace(v, static_cast<std::uint32_t>(want.size()));
        ASSERT_EQ(got, it->second) << v << (weak_hash ? " weak" : "") << " sized " << sized_for;
      }
      EXPECT_EQ(numbering.count(), want.size());
    }
  }
}

}  // namespace
}  // namespace nolvi::sync_mappings

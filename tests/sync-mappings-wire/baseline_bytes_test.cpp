#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sync-mappings-wire/baseline.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::sync_mappings_wire {
namespace {

using sync_protocol::Bytes;

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// Texts of every length class: empty, one length byte, two and three,
// with two- and four-byte characters.
std::string text(Rng& rng) {
  static constexpr std::uint64_t kLengths[] = {0, 1, 9, 127, 128, 300, 17'000};
  const std::uint64_t n = kLengths[rng.below(std::size(kLengths))];
  static constexpr const char* kPieces[] = {"a",  "word ", "caf\xC3\xA9", "\xF0\x9F\x93\x85",
                                            "\n", "- [ ] "};
  std::string out;
  while (out.size() < n) out += kPieces[rng.below(std::size(kPieces))];
  return out;
}

// Ids and clocks of every varint width.
std::uint64_t number(Rng& rng) {
  const unsigned shift = static_cast<unsigned>(rng.below(64));
  return rng.next() >> shift;
}

Baseline seeded(std::uint64_t seed) {
  Rng rng{seed};
  Baseline b;
  const std::uint64_t blocks = rng.below(40);
  for (std::uint64_t i = 0; i < blocks; ++i) {
    BaselineBlock block{number(rng),    text(rng), text(rng), std::nullopt,
                        rng.below(300), text(rng), text(rng)};
    if (rng.below(2) == 0) block.parent = number(rng);
    b.blocks.push_back(std::move(block));
  }
  const std::uint64_t spans = rng.below(40);
  for (std::uint64_t i = 0; i < spans; ++i) {
    BaselineSpan span{number(rng), text(rng), text(rng), text(rng), std::nullopt};
    if (rng.below(3) == 0) span.parent = number(rng);
    b.spans.push_back(std::move(span));
  }
  const std::uint64_t observed = rng.below(5);
  for (std::uint64_t i = 0; i < observed; ++i) {
    // Drawn one by one: the order the digest was taken in, whatever order
    // a compiler gives the operands of one expression.
    const std::uint64_t actor = number(rng);
    const std::uint64_t physical = number(rng);
    const std::uint64_t logical = number(rng);
    b.observed[actor] = sync_engine::Hlc{physical, logical};
  }
  return b;
}

// The bytes of 64 seeded baselines, every field of every width, are those
// the encoder has always written (their digest), and read back as written.
TEST(BaselineBytes, SeededBaselinesKeepTheirBytes) {
  sync_protocol::Sha256 all;
  for (std::uint64_t seed = 1; seed <= 64; ++seed) {
    const Baseline b = seeded(seed);
    const Bytes bytes = codec::encode_baseline(b);
    all.update(bytes);
    auto back = codec::decode_baseline(bytes);
    ASSERT_TRUE(back.has_value()) << seed;
    EXPECT_EQ(*back, b) << seed;
  }
  EXPECT_EQ(sync_protocol::merkle::digest_hex(all.finish()),
            "1d9682077e3b54088dcd01975b75e50652559881040e8f6922ff8f153a0d228b");
}

}  // namespace
}  // namespace nolvi::sync_mappings_wire

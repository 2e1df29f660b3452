/*
 * Pins the envelope's byte layout by comparing the encoder with hand-built bytes, then feeds the
 * decoder changed, cut and extended copies of them. The layout is a version byte, vault, page,
 * actor and seq as varints, kind, nonce, and the ciphertext behind its length. Tests that patch
 * bytes by index rely on the example's actor and seq taking one byte each.
 */
#include "sync-protocol/envelope.hpp"

#include <gtest/gtest.h>

namespace nolvi::sync_protocol {
namespace {

// Actor and seq stay below 128 here, which puts the kind at index 1 + 16 + 16 + 1 + 1 = 35.
Envelope example() {
  Envelope e;
  e.vault.fill(0x11);
  e.page.fill(0x22);
  e.actor = 5;
  e.seq = 1;
  e.kind = FrameKind::Op;
  e.nonce.fill(0x33);
  e.ciphertext = {0xAA, 0xBB, 0xCC};
  return e;
}

// Written out by hand and not through encode_envelope, so an encoder and decoder that agree on a
// wrong layout still fail.
Bytes example_bytes() {
  Bytes b{0x02};
  b.insert(b.end(), 16, 0x11);
  b.insert(b.end(), 16, 0x22);
  b.insert(b.end(), {0x05, 0x01, 0x00});
  b.insert(b.end(), 24, 0x33);
  b.insert(b.end(), {0x03, 0xAA, 0xBB, 0xCC});
  return b;
}

TEST(Envelope, ExampleEncodesByteForByteAndDecodesBack) {
  const Bytes bytes = encode_envelope(example());
  EXPECT_EQ(bytes.size(), 64u);
  EXPECT_EQ(bytes, example_bytes());
  auto back = decode_envelope(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, example());
}

TEST(Envelope, LargerActorAndCiphertext) {
  Envelope e = example();
  e.ciphertext.assign(40, 0x01);
  EXPECT_EQ(encode_envelope(e).size(), 101u);  // actor 5 and seq 1 take one byte each
  e.actor = 300;
  e.ciphertext.assign(40, 0x01);
  const Bytes bytes = encode_envelope(e);
  EXPECT_EQ(bytes.size(), 1 + 16 + 16 + 2 + 1 + 1 + 24 + 1 + 40u);
  // 300 is 2 * 128 + 44: the low seven bits with the continuation bit give 0xAC, then 0x02
  // follows.
  EXPECT_EQ(bytes[33], 0xAC);
  EXPECT_EQ(bytes[34], 0x02);
  EXPECT_EQ(*decode_envelope(bytes), e);
  e.ciphertext.clear();
  const Bytes empty = encode_envelope(e);
  // An empty ciphertext still writes its length, a single zero byte at the end.
  EXPECT_EQ(empty.back(), 0x00);
  EXPECT_EQ(*decode_envelope(empty), e);
}

TEST(Envelope, EveryKindDecodesAndIndexFourDoesNot) {
  for (std::uint8_t k = 0; k < 5; ++k) {
    Bytes b = example_bytes();
    b[35] = k;
    auto r = decode_envelope(b);
    if (k < 4) {
      ASSERT_TRUE(r) << int(k);
      EXPECT_EQ(static_cast<std::uint8_t>(r->kind), k);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "envelope frame does not decode");
    }
  }
}

// The version is judged before anything else, so a lone 0x01 is an unsupported version and not a
// malformed envelope. Empty input counts as having no version.
TEST(Envelope, VersionRefusals) {
  auto empty = decode_envelope({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, EnvelopeError::Kind::UnsupportedVersion);
  EXPECT_EQ(empty.error().text(), "unsupported envelope version None (expected 2)");
  const Bytes one{0x01};
  EXPECT_EQ(decode_envelope(one).error().text(),
            "unsupported envelope version Some(1) (expected 2)");
  Bytes seven = example_bytes();
  seven[0] = 7;
  EXPECT_EQ(decode_envelope(seven).error().text(),
            "unsupported envelope version Some(7) (expected 2)");
}

TEST(Envelope, TruncatedOrTrailingBytesAreMalformed) {
  const Bytes full = example_bytes();
  // Starts at 1 because length 0 is a version refusal, not Malformed.
  for (std::size_t len = 1; len < full.size(); ++len) {
    auto r = decode_envelope(ByteView(full).first(len));
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().kind, EnvelopeError::Kind::Malformed) << len;
  }
  Bytes longer = full;
  longer.push_back(0);
  EXPECT_EQ(decode_envelope(longer).error().kind, EnvelopeError::Kind::Malformed);
}

TEST(Envelope, HugeDeclaredLengthIsRefusedWithoutAllocating) {
  const Bytes full = example_bytes();
  Bytes b(full.begin(), full.begin() + 60);  // up to the nonce
  // ciphertext length 2^40, then only three bytes
  b.insert(b.end(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0xAA, 0xBB, 0xCC});
  // Five 0x80 bytes supply 35 zero bits and 0x20 adds 2^5 above them, which makes the length 2^40.
  auto r = decode_envelope(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EnvelopeError::Kind::Malformed);
}

TEST(Envelope, RoundTripsVariedFields) {
  for (std::uint64_t actor :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{127}, std::uint64_t{128}, UINT64_MAX}) {
    for (std::uint64_t seq : {std::uint64_t{1}, std::uint64_t{16384}, UINT64_MAX}) {
      Envelope e = example();
      e.actor = actor;
      e.seq = seq;
      e.kind = FrameKind::Compaction;
      // The lengths come out as 1, 184 and 15; 184 needs a two-byte length.
      e.ciphertext.assign(static_cast<std::size_t>(seq % 300), 0x5A);
      const Bytes bytes = encode_envelope(e);
      auto back = decode_envelope(bytes);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, e);
      EXPECT_EQ(encode_envelope(*back), bytes);
    }
  }
}

}  // namespace
}  // namespace nolvi::sync_protocol

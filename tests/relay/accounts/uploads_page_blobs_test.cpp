/*
 * Checks that the relay and the client library agree on two binary formats by running one side's
 * encoder into the other's decoder. Containers go from client to relay, and damaged ones must be
 * refused; blob-read answers go from relay to client. The expected values are built separately in
 * the types of the reading side.
 */
#include <gtest/gtest.h>

#include "relay/accounts/uploads.hpp"
#include "sync-protocol/blobs.hpp"

namespace nolvi::relay::uploads {
namespace {

namespace wire = sync_protocol::blobs;

Id16 id(std::uint8_t b) {
  Id16 x{};
  x.fill(b);
  return x;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The relay reads what the client's container encoder writes.
TEST(BlobContainer, ReadsTheClientsEncoding) {
  std::vector<wire::ContainerEntry> in(3);
  in[0] = {id(1), wire::BlobKind::Snapshot, {}, std::nullopt, Bytes(400'000, 1)};
  in[1] = {id(2), wire::BlobKind::Compaction, {}, wire::Frontier{{7, 70}, {300, 1}}, Bytes{}};
  // Its frontier is present but empty, which must not be read back as the missing one in entry 0.
  // The page is also entry 0's, told apart by the kind.
  in[2] = {id(1), wire::BlobKind::Compaction, {}, wire::Frontier{}, Bytes{9, 8}};
  in[1].nonce.fill(5);
  auto out = decode_container(text(wire::encode_container(in)));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*out)[i].page, in[i].page);
    // Relay and client each have their own enum, so the comparison goes through the numbers.
    EXPECT_EQ(static_cast<int>((*out)[i].kind), static_cast<int>(in[i].kind));
    EXPECT_EQ((*out)[i].blob.nonce, in[i].nonce);
    EXPECT_EQ((*out)[i].blob.ciphertext, in[i].ciphertext);
    EXPECT_EQ((*out)[i].blob.cut.has_value(), in[i].frontier.has_value());
    if (in[i].frontier) {
      EXPECT_EQ((*out)[i].blob.cut->counts, *in[i].frontier);
    }
  }
  // A container with no entries is valid and decodes to an empty list, not to a failure.
  EXPECT_EQ(decode_container(text(wire::encode_container({})))->size(), 0u);
}

TEST(BlobContainer, RefusesWhatIsNotAContainer) {
  const Bytes one = wire::encode_container(std::vector<wire::ContainerEntry>(1));
  Bytes kind2 = one;
  // Two header bytes, version and count, and the 16-byte page id put the kind at offset 18.
  kind2[2 + 16] = 2;
  Bytes tag2 = one;
  // After the kind comes a 24-byte nonce, so the tag for the cut is at 2 + 16 + 1 + 24 = 43.
  tag2[2 + 16 + 1 + 24] = 2;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"version 2", "\x02\x00"},
      {"a byte after", text(one) + '\0'},
      {"cut short", text(one).substr(0, one.size() - 1)},
      {"a count past the entries", "\x01\x02" + text(one).substr(2)},
      {"kind 2", text(kind2)},
      {"a cut tag of 2", text(tag2)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_container(c.bytes)) << c.name;
}

// The client's decoder reads the relay's blob-read answer, every tag.
TEST(BlobReads, TheClientReadsTheAnswer) {
  SlotRef ref{SlotKind::Compaction, id(4), 300'000, VersionVector{{{7, 70}}}, {}};
  ref.nonce.fill(6);
  SlotRef snap{SlotKind::Snapshot, id(3), 2, std::nullopt, {}};
  std::vector<SlotRead> reads = {
      {SlotRead::Tag::Blob, id(1), SlotKind::Snapshot, snap, Bytes{1, 2}},
      {SlotRead::Tag::Other, id(1), SlotKind::Compaction, ref, {}},
      {SlotRead::Tag::Other, id(2), SlotKind::Snapshot, std::nullopt, {}},
      {SlotRead::Tag::Large, id(2), SlotKind::Compaction, ref, {}},
      {SlotRead::Tag::Deferred, id(3), SlotKind::Snapshot, std::nullopt, {}},
  };
  const std::string answer = encode_reads(reads);
  auto got = wire::decode_results(Bytes(answer.begin(), answer.end()));
  ASSERT_TRUE(got.has_value());
  // Expected twice, since the Other and the Large entry carry the same reference and differ only
  // in the result type.
  const wire::BlobRef want{wire::BlobKind::Compaction, id(4), 300'000, wire::Frontier{{7, 70}},
                           ref.nonce};
  std::vector<wire::BlobResult> expected = {
      {id(1), wire::BlobKind::Snapshot,
       wire::BlobResult::Blob{id(3), {}, std::nullopt, Bytes{1, 2}}},
      {id(1), wire::BlobKind::Compaction, wire::BlobResult::MaybeRef{want}},
      {id(2), wire::BlobKind::Snapshot, wire::BlobResult::MaybeRef{}},
      {id(2), wire::BlobKind::Compaction, wire::BlobResult::Ref{want}},
      {id(3), wire::BlobKind::Snapshot, wire::BlobResult::Nothing{}},
  };
  EXPECT_EQ(*got, expected);
  // The length is given because the literal would otherwise end at its zero byte.
  EXPECT_EQ(encode_reads({}), std::string("\x01\x00", 2));
}

}  // namespace
}  // namespace nolvi::relay::uploads

// Byte layouts of blob containers and of blob-read results.
#include <gtest/gtest.h>

#include "sync-protocol/blobs.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/fixture.hpp"

namespace nolvi::sync_protocol {
namespace {

using testing::concat;
using testing::from_hex;
using testing::id_of;
using testing::nonce_of;

TEST(BlobContainer, Layout) {
  // An empty container is still two bytes, version 1 and a count of 0.
  EXPECT_EQ(blobs::encode_container({}), from_hex("0100"));

  // Between them the two entries cover both kinds, an absent and a present frontier, and a filled
  // and an empty payload.
  std::vector<blobs::ContainerEntry> entries = {
      {id_of(0x11), blobs::BlobKind::Compaction, nonce_of(0x22), std::nullopt, {0xAA, 0xBB}},
      {id_of(0x33),
       blobs::BlobKind::Snapshot,
       nonce_of(0x44),
       blobs::Frontier{{3, 10}, {300, 1}},
       {}},
  };
  // Each entry is a 16-byte id, a kind byte (compaction 1, snapshot 0), a 24-byte nonce, a
  // frontier presence byte, the map if present, then the payload behind its length. The last run
  // reads 01 present, 02 pairs, 3 to 10, 300 (ac 02) to 1, and 00 for the empty payload.
  Bytes want = concat({from_hex("0102"),
                       Bytes(16, 0x11),
                       {0x01},
                       Bytes(24, 0x22),
                       {0x00},
                       from_hex("02aabb"),
                       Bytes(16, 0x33),
                       {0x00},
                       Bytes(24, 0x44),
                       from_hex("0102030aac020100")});
  EXPECT_EQ(blobs::encode_container(entries), want);
  EXPECT_EQ(blobs::kind_text(blobs::BlobKind::Snapshot), "snapshot");
  EXPECT_EQ(blobs::kind_text(blobs::BlobKind::Compaction), "compaction");
}

// The relay's writer of blob-read results, for building inputs.
void write_ref(compact::Writer& w, const blobs::BlobRef& ref) {
  // The enumerator's numeric value is the wire value, so renumbering BlobKind changes these bytes.
  w.variant(static_cast<std::uint32_t>(ref.kind));
  w.fixed(ref.id);
  w.u64(ref.number);
  w.optional_u64_map(ref.frontier);
  w.fixed(ref.nonce);
}
Bytes relay_results(const std::vector<blobs::BlobResult>& results) {
  // The constructor argument becomes the leading version byte; a Writer made without one starts
  // empty.
  compact::Writer w(1);
  w.count(results.size());
  for (const auto& r : results) {
    w.fixed(r.page);
    w.variant(static_cast<std::uint32_t>(r.kind));
    // The position of an alternative in the outcome variant is its wire tag, so reordering the
    // alternatives changes the format. Nothing matches no branch below and so ends at this tag
    // with no body.
    w.variant(static_cast<std::uint32_t>(r.outcome.index()));
    if (auto* b = std::get_if<blobs::BlobResult::Blob>(&r.outcome)) {
      w.fixed(b->id);
      w.fixed(b->nonce);
      w.optional_u64_map(b->frontier);
      w.bytes(b->ciphertext);
    } else if (auto* m = std::get_if<blobs::BlobResult::MaybeRef>(&r.outcome)) {
      // The presence byte is written even without a reference, which keeps an absent MaybeRef
      // distinct from Nothing, whose result has no body at all.
      w.tag(m->ref.has_value());
      if (m->ref) write_ref(w, *m->ref);
    } else if (auto* f = std::get_if<blobs::BlobResult::Ref>(&r.outcome)) {
      write_ref(w, f->ref);
    }
  }
  return w.take();
}

TEST(BlobResults, ReadsEveryOutcome) {
  blobs::BlobRef ref{blobs::BlobKind::Compaction, id_of(5), 300, blobs::Frontier{{1, 2}},
                     nonce_of(6)};
  // Two results share page id 1 and differ in kind, so the reader has to keep both, in order,
  // rather than merge them by page.
  std::vector<blobs::BlobResult> results = {
      {id_of(1), blobs::BlobKind::Snapshot,
       blobs::BlobResult::Blob{id_of(2), nonce_of(3), std::nullopt, {1, 2, 3}}},
      {id_of(1), blobs::BlobKind::Compaction,
       blobs::BlobResult::Blob{id_of(2), nonce_of(3), blobs::Frontier{{7, 8}}, {}}},
      {id_of(2), blobs::BlobKind::Compaction, blobs::BlobResult::MaybeRef{std::nullopt}},
      {id_of(3), blobs::BlobKind::Compaction, blobs::BlobResult::MaybeRef{ref}},
      {id_of(4), blobs::BlobKind::Snapshot, blobs::BlobResult::Ref{ref}},
      {id_of(5), blobs::BlobKind::Snapshot, blobs::BlobResult::Nothing{}},
  };
  Bytes bytes = relay_results(results);
  auto decoded = blobs::decode_results(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(*decoded, results);

  // A count of zero is a successful, empty list and not an error.
  auto empty = blobs::decode_results(from_hex("0100"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(BlobResults, TellHowManyBytesTheyTook) {
  Bytes bytes =
      relay_results({{id_of(1), blobs::BlobKind::Snapshot, blobs::BlobResult::Nothing{}}});
  const std::size_t whole = bytes.size();
  // The extra byte lies past the one announced result. The call with a second argument must still
  // succeed and report 20 bytes used: version, count, 16-byte page id, kind and outcome.
  bytes.push_back(0);
  std::size_t used = 0;
  auto decoded = blobs::decode_results(bytes, used);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(used, whole);
}

TEST(BlobResults, AnOptionalReferenceIsAPresenceByteAndTheReference) {
  blobs::BlobRef ref{blobs::BlobKind::Snapshot, id_of(5), 9, std::nullopt, nonce_of(6)};
  compact::Writer w;
  w.tag(true);
  write_ref(w, ref);
  const Bytes present = w.take();
  struct Case {
    const char* name;
    Bytes bytes;
    // The outer optional tells whether the read succeeded, the inner one whether a reference was
    // present.
    std::optional<std::optional<blobs::BlobRef>> want;
  };
  // The typed empty optional in the first row gives a filled outer value with nothing inside,
  // meaning read and absent. A bare nullopt empties the outer one, meaning the read failed.
  const Case cases[] = {
      {"absent", from_hex("00"), std::optional<blobs::BlobRef>()},
      {"present", present, std::optional<blobs::BlobRef>(ref)},
      {"presence byte 2", from_hex("02"), std::nullopt},
      {"cut short", Bytes(present.begin(), present.end() - 1), std::nullopt},
  };
  for (const auto& c : cases) {
    compact::Reader r(c.bytes);
    auto got = blobs::read_optional_ref(r);
    std::optional<std::optional<blobs::BlobRef>> read;
    // Assigning the inner optional fills the outer one even when no reference was present, so a
    // failed read is the one case that leaves it empty.
    if (got) read = *got;
    EXPECT_EQ(read, c.want) << c.name;
  }
}

TEST(BlobResults, RefusesDamage) {
  Bytes good = relay_results({{id_of(1), blobs::BlobKind::Snapshot, blobs::BlobResult::Nothing{}}});
  Bytes bad_outcome = good;
  // A Nothing result ends in its outcome byte with the kind byte just before it, which is why the
  // damage is placed by counting from the back. Outcomes run from 0 to 3 and kinds from 0 to 1, so
  // 4 and 2 are the first values out of range.
  bad_outcome.back() = 4;
  Bytes bad_kind = good;
  bad_kind[bad_kind.size() - 2] = 2;
  const testing::Refusal cases[] = {
      {"empty", {}, "unsupported blob results version None (expected 1)"},
      {"version 2", from_hex("0200"), "unsupported blob results version Some(2) (expected 1)"},
      {"no count", from_hex("01"), "blob results frame does not decode"},
      {"cut", Bytes(good.begin(), good.end() - 1), "blob results frame does not decode"},
      {"outcome 4", bad_outcome, "blob results frame does not decode"},
      {"blob kind 2", bad_kind, "blob results frame does not decode"},
      // 2^40 results announced with three bytes left: refused without
      // reserving room for them.
      {"hostile count", from_hex("01808080808020000000"), "blob results frame does not decode"},
  };
  testing::expect_refusals(cases, [](const Bytes& b) { return blobs::decode_results(b); });
}

}  // namespace
}  // namespace nolvi::sync_protocol

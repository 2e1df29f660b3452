// Byte layouts of history records and the history page id.
#include <gtest/gtest.h>

#include "sync-protocol/fixture.hpp"
#include "sync-protocol/history_frame.hpp"
#include "sync-protocol/labels.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::sync_protocol {
namespace {

using testing::concat;
using testing::from_hex;
using testing::id_of;
using testing::nonce_of;

// The minting time 300 takes two bytes, low seven bits first: 300 is 2 * 128 + 44, so 44 with the
// continuation bit gives ac and the rest gives 02. Around it stand version 01 and variant 03, then
// the 16 page bytes, 20 bytes in all.
TEST(HistoryRecord, ForgetLayout) {
  history_frame::HistoryRecord forget{300, history_frame::Forget{id_of(0x77)}};
  Bytes bytes = history_frame::encode_records(forget);
  EXPECT_EQ(bytes, concat({from_hex("01ac0203"), Bytes(16, 0x77)}));
  EXPECT_EQ(history_frame::decode_records(bytes), forget);
}

TEST(HistoryRecord, EveryKindRoundTrips) {
  using namespace history_frame;
  Digest sha;
  sha.fill(0x3C);
  // The list varies each part that can take several shapes: inline, blob and default content,
  // filled and empty parent lists, three forms of provenance, and a checkpoint with and without
  // its text. Record 5 has inline content of zero bytes and record 6 default content, and the two
  // must not decode to the same value.
  std::vector<HistoryRecord> records = {
      {1, Revision{id_of(1),
                   "notes/a.md",
                   RevisionKind::ModeChange,
                   {1, 300},
                   Provenance{},
                   HistoryContent{HistoryContent::Inline{{'h', 'i'}, true}}}},
      {2, Revision{id_of(1),
                   "b.md",
                   RevisionKind::Restore,
                   {},
                   Provenance{Provenance::Kind::Restore, id_of(9), 4, 5},
                   HistoryContent{HistoryContent::Blob{1 << 20, sha, false, nonce_of(8)}}}},
      {3, Revision{id_of(1),
                   "c.md",
                   RevisionKind::Recovery,
                   {7},
                   Provenance{Provenance::Kind::Recovery},
                   HistoryContent{}}},
      {4, Bind{id_of(1), id_of(2), id_of(3)}},
      {5, Checkpoint{id_of(1), id_of(4), 99, HistoryContent{HistoryContent::Inline{{}, false}},
                     "before trip"}},
      {6, Checkpoint{id_of(1), id_of(4), 99, HistoryContent{}, std::nullopt}},
      {7, Forget{id_of(1)}},
  };
  for (const auto& r : records) {
    Bytes bytes = encode_records(r);
    EXPECT_EQ(bytes[0], 1);
    auto back = decode_records(bytes);
    // The message after << is built only on failure, so error() is not called on a result that
    // holds a value. The assert also has to come before *back is read.
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, r);
  }
}

TEST(HistoryRecord, RevisionKindsAndTheirTexts) {
  using namespace history_frame;
  // The position in this array is the kind's numeric value, which is also the byte written to the
  // frame. Reordering the enum would therefore change what stored records mean, and this loop
  // would fail.
  const char* texts[] = {"save",    "external", "restore", "mode-change",
                         "adopted", "created",  "recovery"};
  for (std::uint8_t i = 0; i < 7; ++i) {
    EXPECT_EQ(revision_kind_text(static_cast<RevisionKind>(i)), texts[i]);
    EXPECT_EQ(revision_kind_from_text(texts[i]), static_cast<RevisionKind>(i));
  }
  EXPECT_FALSE(revision_kind_from_text("projection").has_value());
  // The lookup is case-sensitive: "save" has a kind, "Save" has none.
  EXPECT_FALSE(revision_kind_from_text("Save").has_value());
  EXPECT_EQ(provenance_text(Provenance::Kind::Observed), "observed");
  EXPECT_EQ(provenance_text(Provenance::Kind::Restore), "restore");
  EXPECT_EQ(provenance_text(Provenance::Kind::Recovery), "recovery");

  // A revision-kind index past 6 does not decode.
  Bytes rev = encode_records({1, Revision{id_of(1), "a", RevisionKind::Recovery, {}, {}, {}}});
  // The sum is 21. The minting time 1 fits in one byte, and the path "a" takes a length byte plus
  // one character; a longer path or a time above 127 would move the kind byte.
  std::size_t kind_at = 1 + 1 + 1 + 16 + 2;  // version, minted, variant, page, path
  // Recovery is 6, the last kind, which also confirms that the offset is right before the byte is
  // changed to 7.
  ASSERT_EQ(rev[kind_at], 6);
  rev[kind_at] = 7;
  auto r = decode_records(rev);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "history record frame does not decode");
  // A lone version byte is enough for this error: the version is judged before the missing rest of
  // the record could be reported as a frame that does not decode.
  EXPECT_EQ(decode_records(from_hex("02")).error().text(),
            "unsupported history record version Some(2) (expected 1)");
}

TEST(HistoryRecord, AWholeRecordLeavesNoByte) {
  using namespace history_frame;
  const HistoryRecord forget{5, Forget{id_of(2)}};
  Bytes bytes = encode_records(forget);
  EXPECT_EQ(decode_whole_record(bytes), forget);
  bytes.push_back(0);
  // The landed reader passes over the extra byte; the whole-record one does not.
  EXPECT_EQ(decode_records(bytes), forget);
  auto whole = decode_whole_record(bytes);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().text(), "history record frame does not decode");
}

TEST(HistoryRecord, SealedBlobLayout) {
  // The layout is a 01 byte, the 24 nonce bytes, a length of 02 and the ciphertext, 28 bytes
  // together. With the last byte cut off the length still promises two bytes, so the decoder must
  // refuse it.
  Bytes bytes = history_frame::encode_sealed_blob(nonce_of(9), from_hex("aabb"));
  EXPECT_EQ(bytes, concat({{0x01}, Bytes(24, 9), from_hex("02aabb")}));
  auto back = history_frame::decode_sealed_blob(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->nonce, nonce_of(9));
  EXPECT_EQ(back->ciphertext, from_hex("aabb"));
  EXPECT_FALSE(
      history_frame::decode_sealed_blob(Bytes(bytes.begin(), bytes.end() - 1)).has_value());
}

TEST(HistoryPageId, IsOrderedAndLabelled) {
  Id16 a = id_of(0xA), b = id_of(0xB);
  EXPECT_NE(history::history_page_id(a, b), history::history_page_id(b, a));
  // The id is the first 16 of the 32 digest bytes. The label is hashed first, which keeps these
  // ids apart from hashes of the same two ids made for another purpose, and a goes before b, so
  // swapping the arguments gives another id.
  Digest d = Sha256().update(labels::HISTORY_PAGE).update(ByteView(a)).update(ByteView(b)).finish();
  Id16 want;
  std::copy_n(d.begin(), 16, want.begin());
  EXPECT_EQ(history::history_page_id(a, b), want);
}

}  // namespace
}  // namespace nolvi::sync_protocol

// Byte layouts of the side records: blob containers and blob-read results,
// asset entries, history records and heartbeat frames.
#include <gtest/gtest.h>

#include "sync-protocol/assets.hpp"
#include "sync-protocol/blobs.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/fixture.hpp"
#include "sync-protocol/heartbeat/frame.hpp"
#include "sync-protocol/history_frame.hpp"
#include "sync-protocol/labels.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::sync_protocol {
namespace {

using testing::from_hex;

using testing::id_of;
using testing::nonce_of;
// Lets a layout be written piece by piece. Inside the braces {0x01} is a Bytes of one byte, while
// Bytes(16, 0x11) is sixteen equal bytes; with braces that would be two bytes.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- blob containers and results ---------------------------------------------

TEST(BlobContainer, Layout) {
  // The version byte 01, then a count of zero.
  EXPECT_EQ(blobs::encode_container({}), from_hex("0100"));

  // The two entries differ in kind, in having a frontier and in having ciphertext, so both values
  // of the kind and of the presence byte appear in the expected bytes.
  std::vector<blobs::ContainerEntry> entries = {
      {id_of(0x11), blobs::BlobKind::Compaction, nonce_of(0x22), std::nullopt, {0xAA, 0xBB}},
      {id_of(0x33),
       blobs::BlobKind::Snapshot,
       nonce_of(0x44),
       blobs::Frontier{{3, 10}, {300, 1}},
       {}},
  };
  // After the version and the count, an entry is its id, kind, nonce, frontier presence byte,
  // frontier and length-prefixed ciphertext. Integers take seven bits per byte, lowest first, with
  // the top bit set while more follow: 300 becomes ac 02. The last piece thus reads as present,
  // two pairs, 3 to 10, 300 to 1, and a ciphertext of length 0.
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
  // These fields have no names or tags in the bytes, so their order must match what the reader in
  // blobs expects. Two kinds of outcome and the optional-reference test share this helper.
  w.variant(static_cast<std::uint32_t>(ref.kind));
  w.fixed(ref.id);
  w.u64(ref.number);
  w.optional_u64_map(ref.frontier);
  w.fixed(ref.nonce);
}
Bytes relay_results(const std::vector<blobs::BlobResult>& results) {
  compact::Writer w(1);
  w.count(results.size());
  for (const auto& r : results) {
    w.fixed(r.page);
    w.variant(static_cast<std::uint32_t>(r.kind));
    // The variant's index is written as the outcome's tag, so reordering the alternatives of
    // outcome would change the bytes. Nothing matches none of the branches below and ends with its
    // tag.
    w.variant(static_cast<std::uint32_t>(r.outcome.index()));
    if (auto* b = std::get_if<blobs::BlobResult::Blob>(&r.outcome)) {
      w.fixed(b->id);
      w.fixed(b->nonce);
      w.optional_u64_map(b->frontier);
      w.bytes(b->ciphertext);
    } else if (auto* m = std::get_if<blobs::BlobResult::MaybeRef>(&r.outcome)) {
      // The presence byte is written in both cases; the reference follows if there is one.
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
  // Besides the four outcomes, the rows cover a blob with and without a frontier, an empty
  // ciphertext, a MaybeRef with and without its reference, and one page that has a result for both
  // kinds.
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

  auto empty = blobs::decode_results(from_hex("0100"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(BlobResults, TellHowManyBytesTheyTook) {
  Bytes bytes =
      relay_results({{id_of(1), blobs::BlobKind::Snapshot, blobs::BlobResult::Nothing{}}});
  // Measured before the extra byte is added. The two-argument decoder must accept the longer input
  // and report the length of the results alone, so that a caller can find what follows them.
  const std::size_t whole = bytes.size();
  bytes.push_back(0);
  std::size_t used = 0;
  auto decoded = blobs::decode_results(bytes, used);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(used, whole);
}

TEST(BlobResults, AnOptionalReferenceIsAPresenceByteAndTheReference) {
  blobs::BlobRef ref{blobs::BlobKind::Snapshot, id_of(5), 9, std::nullopt, nonce_of(6)};
  // Made without a version argument, so the bytes start at the presence byte, as read_optional_ref
  // expects in the middle of a frame.
  compact::Writer w;
  w.tag(true);
  write_ref(w, ref);
  const Bytes present = w.take();
  struct Case {
    const char* name;
    Bytes bytes;
    // The outer optional tells whether the bytes decoded and the inner one whether a reference was
    // there. An "absent" row therefore holds an empty inner optional, while a plain nullopt means
    // a refusal.
    std::optional<std::optional<blobs::BlobRef>> want;
  };
  const Case cases[] = {
      {"absent", from_hex("00"), std::optional<blobs::BlobRef>()},
      {"present", present, std::optional<blobs::BlobRef>(ref)},
      {"presence byte 2", from_hex("02"), std::nullopt},
      {"cut short", Bytes(present.begin(), present.end() - 1), std::nullopt},
  };
  for (const auto& c : cases) {
    compact::Reader r(c.bytes);
    auto got = blobs::read_optional_ref(r);
    // Moves the reader's result into the same nested form. Assigning *got fills the outer optional
    // even when the inner one is empty, which keeps "absent" apart from "refused".
    std::optional<std::optional<blobs::BlobRef>> read;
    if (got) read = *got;
    EXPECT_EQ(read, c.want) << c.name;
  }
}

TEST(BlobResults, RefusesDamage) {
  Bytes good = relay_results({{id_of(1), blobs::BlobKind::Snapshot, blobs::BlobResult::Nothing{}}});
  Bytes bad_outcome = good;
  // With Nothing as the outcome the frame is version, count, 16 bytes of page, kind and outcome
  // tag. The last byte is therefore the tag and the one before it the kind. Valid tags are 0 to 3
  // and valid kinds 0 and 1, so 4 and 2 are the first values past them.
  bad_outcome.back() = 4;
  Bytes bad_kind = good;
  bad_kind[bad_kind.size() - 2] = 2;
  // A wrong or missing version has its own message naming what was found; damage after the version
  // shares one text. In the row with the huge count, five 80 bytes add nothing but seven bits of
  // shift each, and 20 is 2^5, so the count is 2^5 shifted by 35, or 2^40.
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

// ---- asset entries -------------------------------------------------------------

TEST(AssetEntry, Layout) {
  assets::AssetEntry entry{"a.png", Digest{}, std::nullopt, 300, 0};
  Bytes bytes = assets::encode_asset_entry(entry);
  // Version 02, path length 05 and the five letters, a 32-byte digest, 00 for the absent second
  // digest, ac 02 for 300, and 00 for the last number: 1 + 1 + 5 + 32 + 1 + 2 + 1 = 43 bytes.
  Bytes want = concat({from_hex("0205612e706e67"), Bytes(32, 0), from_hex("00ac0200")});
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(bytes.size(), 43u);
  EXPECT_EQ(assets::decode_asset_entry(bytes), entry);

  Digest second;
  second.fill(0x5A);
  // Covers what the first entry leaves out: a second digest, a path with a two-byte character, and
  // a number that does not fit in 32 bits.
  assets::AssetEntry full{"dir/\xC3\xA9.jpg", second, second, 1ull << 40, 7};
  Bytes full_bytes = assets::encode_asset_entry(full);
  EXPECT_EQ(assets::decode_asset_entry(full_bytes), full);
  full_bytes.push_back(0xEE);  // trailing bytes are ignored
  EXPECT_EQ(assets::decode_asset_entry(full_bytes), full);
}

TEST(AssetEntry, ReaderErrors) {
  Bytes good = assets::encode_asset_entry({"a.png", Digest{}, std::nullopt, 300, 0});
  Bytes bad_tag = good;
  // The second digest's tag follows 1 version byte, 1 length byte, 5 path bytes and 32 digest
  // bytes, which puts it at offset 39. A longer path in good would move it.
  bad_tag[39] = 2;
  Bytes bad_utf8 = good;
  // Offset 2 is the first letter of the path, after the version and the length. The byte FF does
  // not occur in UTF-8.
  bad_utf8[2] = 0xFF;
  const testing::Refusal cases[] = {
      {"empty", {}, "unsupported asset entry version None (expected 2)"},
      {"version 1", from_hex("01"), "unsupported asset entry version Some(1) (expected 2)"},
      {"no flag", Bytes(good.begin(), good.end() - 1), "asset entry frame does not decode"},
      {"second-digest tag 2", bad_tag, "asset entry frame does not decode"},
      {"path not UTF-8", bad_utf8, "asset entry frame does not decode"},
  };
  testing::expect_refusals(cases, [](const Bytes& b) { return assets::decode_asset_entry(b); });
}

TEST(AssetEntry, Truncate256EndsOnACharacterBoundary) {
  std::string two_byte_at_255 =
      std::string(255, 'a') + "\xC3\xA9" + std::string(43, 'b');                  // 300 bytes
  std::string three_byte_at_254 = std::string(254, 'a') + "\xE2\x82\xAC" + "zz";  // € over 256
  // The limit is 256 bytes, not characters, and a character that would cross it is dropped whole.
  // With 255 letters before a two-byte character the cut would fall between its bytes, so 255
  // remain. With 254 letters the same character ends exactly at 256 and is kept.
  struct Case {
    const char* name;
    std::string in;
    std::size_t out_len;
  } cases[] = {
      {"empty", "", 0},
      {"short", "short", 5},
      {"exactly 256", std::string(256, 'x'), 256},
      {"257 ASCII", std::string(257, 'x'), 256},
      {"two-byte character across the cut", two_byte_at_255, 255},
      {"three-byte character across the cut", three_byte_at_254, 254},
      {"character ending at 256", std::string(254, 'a') + "\xC3\xA9" + "z", 256},
  };
  for (const auto& c : cases) {
    std::string out = assets::truncate_256(c.in);
    EXPECT_EQ(out.size(), c.out_len) << c.name;
    // The length alone would not notice altered text, so the result is also compared with the
    // input's own prefix.
    EXPECT_EQ(out, c.in.substr(0, c.out_len)) << c.name;
  }
}

// ---- history records -----------------------------------------------------------

TEST(HistoryRecord, ForgetLayout) {
  history_frame::HistoryRecord forget{300, history_frame::Forget{id_of(0x77)}};
  Bytes bytes = history_frame::encode_records(forget);
  // The version 01, ac 02 for the number 300, 03 for the Forget alternative, then the 16 id bytes.
  EXPECT_EQ(bytes, concat({from_hex("01ac0203"), Bytes(16, 0x77)}));
  EXPECT_EQ(history_frame::decode_records(bytes), forget);
}

TEST(HistoryRecord, EveryKindRoundTrips) {
  using namespace history_frame;
  Digest sha;
  sha.fill(0x3C);
  // The rows vary the parts that can be absent or take another form: content as inline bytes, as a
  // blob or left at its default, provenance with and without its details, lists that are empty or
  // not, and a checkpoint with and without its text. A field lost in either direction shows as an
  // unequal record.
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
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, r);
  }
}

TEST(HistoryRecord, RevisionKindsAndTheirTexts) {
  using namespace history_frame;
  // The position in this array is the enum value, and that value is also the byte stored in a
  // record, so the order pins both the names and the stored numbers.
  const char* texts[] = {"save",    "external", "restore", "mode-change",
                         "adopted", "created",  "recovery"};
  for (std::uint8_t i = 0; i < 7; ++i) {
    EXPECT_EQ(revision_kind_text(static_cast<RevisionKind>(i)), texts[i]);
    EXPECT_EQ(revision_kind_from_text(texts[i]), static_cast<RevisionKind>(i));
  }
  // Unknown names give nothing, and the comparison is case-sensitive.
  EXPECT_FALSE(revision_kind_from_text("projection").has_value());
  EXPECT_FALSE(revision_kind_from_text("Save").has_value());
  EXPECT_EQ(provenance_text(Provenance::Kind::Observed), "observed");
  EXPECT_EQ(provenance_text(Provenance::Kind::Restore), "restore");
  EXPECT_EQ(provenance_text(Provenance::Kind::Recovery), "recovery");

  // A revision-kind index past 6 does not decode.
  Bytes rev = encode_records({1, Revision{id_of(1), "a", RevisionKind::Recovery, {}, {}, {}}});
  // The sum is 21. It holds because the number 1 fits in one byte and the path "a" takes a length
  // byte and a letter; a number of 128 or more, or a longer path, would shift the kind.
  std::size_t kind_at = 1 + 1 + 1 + 16 + 2;  // version, minted, variant, page, path
  // Confirms that the offset points at the kind, Recovery being 6, before the byte is overwritten.
  // Otherwise the refusal below could come from damage to another field.
  ASSERT_EQ(rev[kind_at], 6);
  rev[kind_at] = 7;
  auto r = decode_records(rev);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "history record frame does not decode");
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
  // A leftover byte is reported with the same text as a record that is cut short, so callers
  // cannot tell the two apart by the message.
  auto whole = decode_whole_record(bytes);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().text(), "history record frame does not decode");
}

TEST(HistoryRecord, SealedBlobLayout) {
  Bytes bytes = history_frame::encode_sealed_blob(nonce_of(9), from_hex("aabb"));
  // The version 01, the 24-byte nonce, then the ciphertext behind its length of 2.
  EXPECT_EQ(bytes, concat({{0x01}, Bytes(24, 9), from_hex("02aabb")}));
  auto back = history_frame::decode_sealed_blob(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->nonce, nonce_of(9));
  EXPECT_EQ(back->ciphertext, from_hex("aabb"));
  // The length still announces two bytes but one is left, so the decoder must refuse and not
  // return a shorter ciphertext.
  EXPECT_FALSE(
      history_frame::decode_sealed_blob(Bytes(bytes.begin(), bytes.end() - 1)).has_value());
}

TEST(HistoryPageId, IsOrderedAndLabelled) {
  Id16 a = id_of(0xA), b = id_of(0xB);
  EXPECT_NE(history::history_page_id(a, b), history::history_page_id(b, a));
  // The page id is the first 16 bytes of a SHA-256 over the label and both ids in argument order.
  // Changing the label, the order or the cut would give existing pages other ids.
  Digest d = Sha256().update(labels::HISTORY_PAGE).update(ByteView(a)).update(ByteView(b)).finish();
  Id16 want;
  std::copy_n(d.begin(), 16, want.begin());
  EXPECT_EQ(history::history_page_id(a, b), want);
}

// ---- heartbeat frames ------------------------------------------------------------

heartbeat::HeartbeatFrame sample_heartbeat() {
  Digest side, front;
  side.fill(0x51);
  front.fill(0x52);
  // The first record has filled maps and a set flag, while the second has empty maps, a cleared
  // flag and a 0. That gives the second a size of 84 bytes, which ReaderRefusesDamage counts back
  // over, so a change to it must be carried over there.
  return {1'700'000'000,
          42,
          {{1, 2}, {300, 4}},
          {{id_of(1), {{1, 5}, {2, 7}}, {{1, 1}}, side, front, true, 9},
           {id_of(2), {}, {}, side, front, false, 0}}};
}

TEST(HeartbeatFrame, RoundTripsAndStartsWithItsVersion) {
  auto frame = sample_heartbeat();
  Bytes bytes = heartbeat::encode_heartbeat(frame);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(heartbeat::decode_heartbeat(bytes), frame);

  heartbeat::HeartbeatFrame bare{5, std::nullopt, {}, {}};
  // The version 02, the number 5, then 00 three times: no optional number, an empty map and no
  // records.
  EXPECT_EQ(heartbeat::encode_heartbeat(bare), from_hex("0205000000"));
  EXPECT_EQ(heartbeat::decode_heartbeat(from_hex("0205000000")), bare);
}

TEST(HeartbeatFrame, ReaderRefusesDamage) {
  Bytes good = heartbeat::encode_heartbeat(sample_heartbeat());
  Bytes trailing = good;
  trailing.push_back(0);
  // The first record's `flagged` byte sits 10 bytes before its end
  // (flag_value 9 is one byte), and the second record is 16 + 1 + 1 + 64 + 1 + 1.
  Bytes bad_bool = good;
  std::size_t second_record = 84;
  bad_bool[good.size() - second_record - 2] = 2;
  // Unlike the asset entry decoder and decode_records, this reader refuses a byte left after the
  // last record, so a heartbeat has to fill its buffer exactly.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"one byte after the last record", trailing},
      {"a bool byte of 2", bad_bool},
      {"cut", Bytes(good.begin(), good.end() - 1)},
      {"version 1", concat({{0x01}, Bytes(good.begin() + 1, good.end())})},
      {"empty", {}},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(heartbeat::decode_heartbeat(c.bytes).has_value()) << c.name;
  ASSERT_EQ(good[good.size() - second_record - 2], 1);  // it was the flag
}

}  // namespace
}  // namespace nolvi::sync_protocol

/*
 * Tests sealing with XChaCha20-Poly1305 and the associated data that ties a sealed record to its
 * place. An *_ad function turns a record's ids and numbers into bytes, seal_* authenticates them
 * along with the payload, and open_* rebuilds them from the caller's arguments, so a differing
 * field makes opening return nothing. The layouts are checked on their own first, by length and
 * then byte for byte, and afterwards through the seal and open pairs. Most negative checks stand
 * beside a positive one, since a failure to open proves little if the unchanged input would fail
 * too.
 */
#include "sync-protocol/seal.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "sync-protocol/fixture.hpp"
#include "sync-protocol/labels.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::sync_protocol::seal {
namespace {

using testing::array_of;

// Copies an opened secret into plain Bytes, keeping "did not open" as nullopt.
// SideRecordsOpenOnlyUnderTheirOwnFields needs this so that openers returning SecretBytes fit the
// same std::function type as those returning Bytes.
std::optional<Bytes> plain(const std::optional<SecretBytes>& secret) {
  if (!secret) return std::nullopt;
  return Bytes(secret->span().begin(), secret->span().end());
}
using testing::from_hex;

// The array has no initial value, so it must be filled before the key is built from it.
Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return Key{std::span<const std::uint8_t, 32>(b)};
}
using testing::id_of;
using testing::nonce_of;
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Seal, MatchesAnIndependentImplementation) {
  auto cases = testing::read_fixture("xchacha20poly1305.txt");
  // The count guards against a fixture file that reads as empty, with which the loop would pass
  // without checking a case.
  ASSERT_EQ(cases.size(), 4u);
  for (auto& c : cases) {
    SCOPED_TRACE(c["sealed"]);
    Key key{std::span<const std::uint8_t, 32>(array_of<32>(c["key"]))};
    Nonce nonce = array_of<24>(c["nonce"]);
    Bytes ad = from_hex(c["ad"]);
    Bytes plaintext = from_hex(c["plaintext"]);
    Bytes sealed = from_hex(c["sealed"]);
    // Sealing is compared with the expected bytes before opening. A round trip alone would also
    // pass if both directions shared the same mistake.
    EXPECT_EQ(seal(key, nonce, ad, plaintext), sealed);
    auto opened = open(key, nonce, ad, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(Seal, EmptyPlaintextSealsToOneTag) {
  Key key = key_of(1);
  Bytes sealed = seal(key, nonce_of(2), bytes_of("ad"), {});
  // The sealed size is the plaintext size plus the tag, so an empty plaintext leaves just the
  // 16-byte Poly1305 tag.
  EXPECT_EQ(sealed.size(), TAG_BYTES);
  auto opened = open(key, nonce_of(2), bytes_of("ad"), sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  // Fifteen bytes cannot hold a tag. Opening has to refuse this before it subtracts the tag length
  // from the input length, as it must for the empty input below.
  EXPECT_FALSE(open(key, nonce_of(2), bytes_of("ad"), ByteView(sealed).first(15)).has_value());
  EXPECT_FALSE(open(key, nonce_of(2), bytes_of("ad"), {}).has_value());
}

TEST(Seal, AnyChangedByteFailsToOpen) {
  Key key = key_of(9);
  Nonce nonce = nonce_of(3);
  Bytes ad = *frame_ad(FrameKind::Op, id_of(1), id_of(2), 5, 1);
  Bytes sealed = seal(key, nonce, ad, bytes_of("the payload of one op"));
  // The unchanged input has to open first, or the failures expected below would prove nothing.
  ASSERT_TRUE(open(key, nonce, ad, sealed).has_value());
  // The 21 payload bytes and the 16-byte tag make 37 positions, and one bit is flipped at each in
  // turn.
  for (std::size_t i = 0; i < sealed.size(); ++i) {  // ciphertext and tag
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(open(key, nonce, ad, bad).has_value()) << "sealed byte " << i;
  }
  for (std::size_t i = 0; i < ad.size(); ++i) {
    Bytes bad = ad;
    bad[i] ^= 0x80;
    EXPECT_FALSE(open(key, nonce, bad, sealed).has_value()) << "ad byte " << i;
  }
  // XChaCha20 uses the first 16 nonce bytes to derive a subkey and the last 8 in the stream
  // itself. Going through all 24 covers both parts.
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    Nonce bad = nonce;
    bad[i] ^= 0x01;
    EXPECT_FALSE(open(key, bad, ad, sealed).has_value()) << "nonce byte " << i;
  }
  Key other = key_of(10);
  EXPECT_FALSE(open(other, nonce, ad, sealed).has_value());
}

TEST(Seal, OpFrameAssociatedDataLayout) {
  Bytes ad = *frame_ad(FrameKind::Op, id_of(0x11), id_of(0x22), 5, 1);
  // A received envelope can name a compaction; asking for its frame layout
  // is answered, never a crash.
  EXPECT_FALSE(frame_ad(FrameKind::Compaction, id_of(0x11), id_of(0x22), 5, 1));
  // 58 is 9 for the label, 1 for the format byte, 16 + 16 for the two ids and 8 + 8 for the two
  // numbers.
  ASSERT_EQ(ad.size(), 58u);
  EXPECT_EQ(std::string(ad.begin(), ad.begin() + 9), labels::ad::OP_FRAME);
  EXPECT_EQ(ad[9], 0x02);
  EXPECT_EQ(Bytes(ad.begin() + 10, ad.begin() + 26), Bytes(16, 0x11));
  EXPECT_EQ(Bytes(ad.begin() + 26, ad.begin() + 42), Bytes(16, 0x22));
  // The last 16 bytes are the two numbers, 5 and then 1, as 64-bit big-endian integers.
  Bytes tail(ad.end() - 16, ad.end());
  EXPECT_EQ(tail, from_hex("00000000000000050000000000000001"));
}

// A length here is the label, one format byte and the fixed-width fields. The snapshot layout has
// 15 + 1 + 16 + 16 + 8 + 8 = 64, and the handover layout 15 + 1 + 16 + 8 = 40. The labels come
// from the constants in this test, while the byte-for-byte test below spells them out, so editing
// a constant fails there.
TEST(Seal, EveryLayoutHasItsLengthAndItsOwnLabel) {
  Id16 a = id_of(1), b = id_of(2);
  Digest d{};
  struct Case {
    const char* name;
    Bytes ad;
    std::string_view label;
    std::size_t length;
  } cases[] = {
      {"op", *frame_ad(FrameKind::Op, a, b, 1, 2), labels::ad::OP_FRAME, 58},
      {"snapshot", *frame_ad(FrameKind::Snapshot, a, b, 1, 2), labels::ad::SNAPSHOT_FRAME, 64},
      {"register", *frame_ad(FrameKind::Register, a, b, 1, 2), labels::ad::REGISTER_FRAME, 64},
      {"compaction", compaction_ad(a, b, d), labels::ad::COMPACTION, 82},
      {"dek", dek_ad(a), labels::ad::DATA_ENCRYPTION_KEY, 27},
      {"root key", root_key_ad(a), labels::ad::ROOT_KEY, 28},
      {"recovery root", recovery_root_ad(a), labels::ad::RECOVERY_ROOT, 37},
      {"vault label", vault_label_ad(a), labels::ad::VAULT_LABEL, 29},
      {"root lineage", root_lineage_ad(a), labels::ad::ROOT_LINEAGE, 36},
      {"vault lineage", vault_lineage_ad(a), labels::ad::VAULT_LINEAGE, 37},
      {"handover", handover_ad(a, 3), labels::ad::HANDOVER, 40},
      {"recovery seed", recovery_seed_ad(3), labels::ad::RECOVERY_SEED, 29},
      {"attestation", attestation_ad(3), labels::ad::ATTESTATION, 22},
      {"history blob", history_blob_ad(a, b), labels::ad::HISTORY_BLOB, 52},
      {"history record", history_record_ad(a, 3, 4, b), labels::ad::HISTORY_RECORD, 71},
      {"history record, no blob", history_record_ad(a, 3, 4, std::nullopt),
       labels::ad::HISTORY_RECORD, 71},
      {"asset bytes", asset_ad(true, a, b, 3, 4), labels::ad::ASSET_BYTES, 67},
      {"asset register", asset_ad(false, a, b, 3, 4), labels::ad::ASSET_REGISTER, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.ad.size(), c.length);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(c.ad.data()), c.label.size()),
              c.label);
    // The format byte comes straight after the label, so its offset is the label's own length.
    EXPECT_EQ(c.ad[c.label.size()], 0x02);
  }
}

// The full bytes of every layout: label text, the format byte 02, then the
// fields in order. Ids and the digest count upwards and the two numbers have
// eight different bytes each, so a swapped field, a little-endian integer or
// a misplaced presence byte changes the expected bytes.
TEST(Seal, EveryLayoutIsPinnedByteForByte) {
  const Id16 a = array_of<16>("000102030405060708090a0b0c0d0e0f");
  const Id16 b = array_of<16>("101112131415161718191a1b1c1d1e1f");
  const Digest d = array_of<32>("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
  const std::uint64_t n1 = 0xA1A2A3A4A5A6A7A8, n2 = 0xB1B2B3B4B5B6B7B8;
  const std::string A = "000102030405060708090a0b0c0d0e0f";
  const std::string B = "101112131415161718191a1b1c1d1e1f";
  const std::string D = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
  const std::string N1 = "a1a2a3a4a5a6a7a8", N2 = "b1b2b3b4b5b6b7b8";
  // An absent blob id is written as 16 zero bytes, which is 32 hex digits, so a history record has
  // the same length with or without a blob.
  const std::string ZERO16 = std::string(32, '0');
  // The labels are literals and the fields are hex strings joined in layout order. A new layout
  // needs a row here and one in the test above, with the same length in both.
  struct Case {
    const char* name;
    Bytes ad;
    std::string_view label;
    std::string fields;  // hex, after the byte 02
    std::size_t length;
  } cases[] = {
      {"op", *frame_ad(FrameKind::Op, a, b, n1, n2), "nolvi-op:", A + B + N1 + N2, 58},
      {"snapshot", *frame_ad(FrameKind::Snapshot, a, b, n1, n2), "nolvi-snapshot:", A + B + N1 + N2,
       64},
      {"register", *frame_ad(FrameKind::Register, a, b, n1, n2), "nolvi-register:", A + B + N1 + N2,
       64},
      {"compaction", compaction_ad(a, b, d), "nolvi-compaction:", A + B + D, 82},
      {"dek", dek_ad(a), "nolvi-dek:", A, 27},
      {"root key", root_key_ad(a), "nolvi-root:", A, 28},
      {"recovery root", recovery_root_ad(a), "nolvi-recovery-root:", A, 37},
      {"vault label", vault_label_ad(a), "nolvi-label:", A, 29},
      {"root lineage", root_lineage_ad(a), "nolvi-root-lineage:", A, 36},
      {"vault lineage", vault_lineage_ad(a), "nolvi-vault-lineage:", A, 37},
      {"handover", handover_ad(a, n1), "nolvi-handover:", A + N1, 40},
      {"recovery seed", recovery_seed_ad(n1), "nolvi-recovery-seed:", N1, 29},
      {"attestation", attestation_ad(n1), "nolvi-attest:", N1, 22},
      {"history blob", history_blob_ad(a, b), "nolvi-history-blob:", A + B, 52},
      {"history record", history_record_ad(a, n1, n2, b),
       "nolvi-history-record:", A + N1 + N2 + "01" + B, 71},
      {"history record, no blob", history_record_ad(a, n1, n2, std::nullopt),
       "nolvi-history-record:", A + N1 + N2 + "00" + ZERO16, 71},
      {"asset bytes", asset_ad(true, a, b, n1, n2), "nolvi-asset-bytes:", A + B + N1 + N2, 67},
      {"asset register", asset_ad(false, a, b, n1, n2), "nolvi-asset-register:", A + B + N1 + N2,
       70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected(c.label.begin(), c.label.end());
    expected.push_back(0x02);
    const Bytes fields = from_hex(c.fields);
    expected.insert(expected.end(), fields.begin(), fields.end());
    // This checks the table row itself: a slip in a label or field string shows up as a wrong
    // length before the layouts are compared.
    EXPECT_EQ(expected.size(), c.length);
    EXPECT_EQ(c.ad, expected);
  }
}

TEST(Seal, HistoryRecordLayoutMarksTheBlobsPresence) {
  Id16 plane = id_of(7);
  Bytes with = history_record_ad(plane, 1, 2, Id16{});
  Bytes without = history_record_ad(plane, 1, 2, std::nullopt);
  std::size_t l = labels::ad::HISTORY_RECORD.size();
  // Past the label come 1 format byte, 16 bytes of plane id and 8 + 8 bytes of numbers, which puts
  // the presence byte at l + 33 and the blob id at l + 34.
  EXPECT_EQ(with[l + 33], 1);
  EXPECT_EQ(without[l + 33], 0);
  // An id of zeros that is present has the same 16 bytes as an absent one. The presence byte alone
  // tells them apart, which is why the record sealed below without a blob must not open with
  // Id16{}.
  EXPECT_EQ(Bytes(with.begin() + l + 34, with.end()), Bytes(16, 0));

  Key key = key_of(4);
  Bytes sealed =
      seal_history_record(key, nonce_of(1), plane, 1, 2, std::nullopt, bytes_of("record"));
  EXPECT_TRUE(open_history_record(key, nonce_of(1), plane, 1, 2, std::nullopt, sealed).has_value());
  EXPECT_FALSE(open_history_record(key, nonce_of(1), plane, 1, 2, Id16{}, sealed).has_value());
}

TEST(Seal, FramesOpenOnlyAtTheirCoordinates) {
  Key key = key_of(5);
  Nonce nonce = nonce_of(6);
  Id16 vault = id_of(1), page_a = id_of(0xA), page_b = id_of(0xB);
  Bytes payload = bytes_of("op record");
  Bytes sealed = seal_frame(key, nonce, FrameKind::Op, vault, page_a, 3, 7, payload);
  // Opening needs the same kind, vault, page and both numbers as sealing. The checks after this
  // one change a single coordinate at a time and keep the rest.
  auto opened = open_frame(key, nonce, FrameKind::Op, vault, page_a, 3, 7, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, payload);

  EXPECT_FALSE(open_frame(key, nonce, FrameKind::Op, vault, page_a, 3, 8, sealed).has_value());
  EXPECT_FALSE(
      open_frame(key, nonce, FrameKind::Snapshot, vault, page_a, 3, 7, sealed).has_value());
  EXPECT_FALSE(
      open_frame(key, nonce, FrameKind::Register, vault, page_a, 3, 7, sealed).has_value());
  // Compaction has no frame layout, so frame_ad gives nothing for it and open_frame has to answer
  // with nothing too, without using an empty optional.
  EXPECT_FALSE(
      open_frame(key, nonce, FrameKind::Compaction, vault, page_a, 3, 7, sealed).has_value());
  EXPECT_FALSE(open_frame(key, nonce, FrameKind::Op, vault, page_b, 3, 7, sealed).has_value());
  EXPECT_FALSE(open_frame(key, nonce, FrameKind::Op, id_of(2), page_a, 3, 7, sealed).has_value());
  EXPECT_FALSE(open_frame(key, nonce, FrameKind::Op, vault, page_a, 4, 7, sealed).has_value());
}

TEST(Seal, FrontierDigestSkipsZeroCounts) {
  // A count of zero means the same as no entry, so both spellings of a frontier must give one
  // digest. Otherwise a compaction sealed with the first form could not be opened with the second.
  EXPECT_EQ(frontier_digest({{1, 5}, {2, 0}}), frontier_digest({{1, 5}}));
  EXPECT_NE(frontier_digest({{1, 5}, {2, 1}}), frontier_digest({{1, 5}}));
  EXPECT_EQ(frontier_digest({}), sha256({}));
  EXPECT_EQ(frontier_digest({{9, 0}}), sha256({}));
  // An entry is hashed as two 64-bit big-endian integers, the actor and then the count: actor 1
  // with count 5 gives the 16 bytes written here.
  EXPECT_EQ(frontier_digest({{1, 5}}), sha256(from_hex("00000000000000010000000000000005")));
  // The pairs are given as 2 and then 1, but are hashed in ascending actor order, so the digest
  // does not depend on how the caller listed them.
  EXPECT_EQ(frontier_digest({{2, 1}, {1, 5}}),
            sha256(from_hex("0000000000000001000000000000000500000000000000020000000000000001")));

  Key key = key_of(8);
  Id16 vault = id_of(1), page = id_of(2);
  Bytes sealed =
      seal_compaction(key, nonce_of(1), vault, page, {{1, 5}, {2, 0}}, bytes_of("snapshot"));
  // The frontier itself is not compared, just its digest inside the associated data. Dropping the
  // zero entry therefore still opens, while changing 5 to 6 does not.
  EXPECT_TRUE(open_compaction(key, nonce_of(1), vault, page, {{1, 5}}, sealed).has_value());
  EXPECT_FALSE(open_compaction(key, nonce_of(1), vault, page, {{1, 6}}, sealed).has_value());
  EXPECT_FALSE(open_compaction(key, nonce_of(1), vault, id_of(3), {{1, 5}}, sealed).has_value());
}

TEST(Seal, SealedKeysOpenOnlyAsTheirKind) {
  Key wrapping = key_of(0x55);
  Key secret = key_of(0x77);
  Id16 id = id_of(4);

  SealedKey root = seal_root_key(wrapping, nonce_of(1), id, secret);
  EXPECT_EQ(root.kind, 1);
  // The 32 key bytes plus the 16-byte tag.
  EXPECT_EQ(root.ciphertext.size(), 48u);
  auto opened = open_root_key(wrapping, id, root);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened == secret);
  EXPECT_FALSE(open_root_key(wrapping, id_of(5), root).has_value());
  // Root and recovery root both carry kind 1, so the kind check cannot separate them. The label in
  // the associated data does, here and again in the last check of this test.
  EXPECT_FALSE(open_recovery_root(wrapping, id, root).has_value());  // another layout

  SealedKey dek = seal_dek(wrapping, nonce_of(2), id, secret);
  EXPECT_EQ(dek.kind, 2);
  ASSERT_TRUE(open_dek(wrapping, id, dek).has_value());
  EXPECT_TRUE(*open_dek(wrapping, id, dek) == secret);

  // The wrong kind fails before anything is decrypted, even though the
  // ciphertext itself would open under that layout.
  SealedKey dek_as_root = root;
  dek_as_root.kind = 2;
  EXPECT_FALSE(open_root_key(wrapping, id, dek_as_root).has_value());
  SealedKey root_as_dek = dek;
  root_as_dek.kind = 1;
  EXPECT_FALSE(open_dek(wrapping, id, root_as_dek).has_value());

  SealedKey recovery = seal_recovery_root(wrapping, nonce_of(3), id, secret);
  EXPECT_EQ(recovery.kind, 1);
  ASSERT_TRUE(open_recovery_root(wrapping, id, recovery).has_value());
  EXPECT_FALSE(open_root_key(wrapping, id, recovery).has_value());
}

TEST(Seal, OnlyExactly32BytesOpenAsAKey) {
  Key wrapping = key_of(0x42);
  Id16 id = id_of(1);
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    // Sealed directly under the root key's own layout, so the tag verifies and the kind is right.
    // What is left to refuse the value is the length of the decrypted bytes. Bytes(n, 0xAB) needs
    // its parentheses, because braces would make a list of two bytes.
    SealedKey odd{seal(wrapping, nonce_of(1), root_key_ad(id), Bytes(n, 0xAB)), nonce_of(1), 1};
    EXPECT_FALSE(open_root_key(wrapping, id, odd).has_value()) << n;
  }
  // The same construction with 32 bytes does open, which shows that the refusals above come from
  // the length.
  SealedKey exact{seal(wrapping, nonce_of(1), root_key_ad(id), Bytes(32, 0xAB)), nonce_of(1), 1};
  EXPECT_TRUE(open_root_key(wrapping, id, exact).has_value());
}

TEST(Seal, VaultLabels) {
  Key key = key_of(3);
  Id16 id = id_of(9);
  // C3 A5 is one two-byte UTF-8 character. A hex escape in C++ takes in as many hex digits as
  // follow it, so the letter after \xA5 must not be one; r ends the escape.
  SealedKey label = seal_vault_label(key, nonce_of(1), id, "Notes \xC3\xA5r 2026");
  EXPECT_EQ(label.kind, 1);
  EXPECT_EQ(open_vault_label(key, id, label), "Notes \xC3\xA5r 2026");
  EXPECT_FALSE(open_vault_label(key, id_of(8), label).has_value());

  SealedKey wrong_kind = label;
  wrong_kind.kind = 2;
  EXPECT_FALSE(open_vault_label(key, id, wrong_kind).has_value());

  // C3 starts a two-byte character but 28 is not a continuation byte, so this is not UTF-8.
  // Sealing takes the string as it is, and the refusal is expected when the label is opened.
  SealedKey not_text = seal_vault_label(key, nonce_of(1), id, "\xC3\x28");
  EXPECT_FALSE(open_vault_label(key, id, not_text).has_value());
}

TEST(Seal, SideRecordsOpenOnlyUnderTheirOwnFields) {
  Key key = key_of(0x21);
  Nonce n = nonce_of(0x31);
  Id16 a = id_of(1), b = id_of(2), c = id_of(3);
  Bytes p = bytes_of("side record");
  // open_same repeats the arguments used for sealing and open_moved departs from them in one
  // respect: a number, an id, the asset flag, or the two ids swapped. The lambdas hold the key,
  // nonce and ids by reference, so those locals must outlive the table.
  struct Case {
    const char* name;
    Bytes sealed;
    std::function<std::optional<Bytes>(const Bytes&)> open_same;
    std::function<std::optional<Bytes>(const Bytes&)> open_moved;
  } cases[] = {
      {"handover", seal_handover(key, n, a, 1, p),
       [&](const Bytes& s) { return plain(open_handover(key, n, a, 1, s)); },
       [&](const Bytes& s) { return plain(open_handover(key, n, a, 2, s)); }},
      {"recovery seed", seal_recovery_seed(key, n, 1, p),
       [&](const Bytes& s) { return plain(open_recovery_seed(key, n, 1, s)); },
       [&](const Bytes& s) { return plain(open_recovery_seed(key, n, 2, s)); }},
      {"attestation", seal_attestation(key, n, 7, p),
       [&](const Bytes& s) { return open_attestation(key, n, 7, s); },
       [&](const Bytes& s) { return open_attestation(key, n, 8, s); }},
      {"history blob", seal_history_blob(key, n, a, b, p),
       [&](const Bytes& s) { return open_history_blob(key, n, a, b, s); },
       [&](const Bytes& s) { return open_history_blob(key, n, a, c, s); }},
      {"history record", seal_history_record(key, n, a, 1, 2, b, p),
       [&](const Bytes& s) { return open_history_record(key, n, a, 1, 2, b, s); },
       [&](const Bytes& s) { return open_history_record(key, n, a, 1, 3, b, s); }},
      {"asset bytes", seal_asset(key, n, true, a, b, 1, 2, p),
       [&](const Bytes& s) { return open_asset(key, n, true, a, b, 1, 2, s); },
       [&](const Bytes& s) { return open_asset(key, n, false, a, b, 1, 2, s); }},
      {"asset register", seal_asset(key, n, false, a, b, 1, 2, p),
       [&](const Bytes& s) { return open_asset(key, n, false, a, b, 1, 2, s); },
       [&](const Bytes& s) { return open_asset(key, n, false, b, a, 1, 2, s); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto same = k.open_same(k.sealed);
    // A record that does not open here ends the test, as the open_moved check would then pass for
    // the wrong reason.
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, p);
    EXPECT_FALSE(k.open_moved(k.sealed).has_value());
  }
}

// The index is stored in the first two bytes, low byte first, so ids are distinct for chains of up
// to 65,536. The result depends on the index alone: chain_of(2)[1] equals chain_of(3)[1], which
// the cases below rely on.
std::vector<Id16> chain_of(std::size_t n) {
  std::vector<Id16> chain;
  for (std::size_t i = 0; i < n; ++i) {
    Id16 id{};
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    id[15] = 0xC0;
    chain.push_back(id);
  }
  return chain;
}

TEST(Seal, LineageRecords) {
  Key key = key_of(0x66);
  LineageSubject root{LineageSubject::Kind::Root, id_of(0x10)};
  // Has the same id as root, so the "another subject kind" case differs in the kind alone.
  LineageSubject vault{LineageSubject::Kind::Vault, id_of(0x10)};
  auto record_of = [](LineageSubject subject, std::vector<Id16> chain,
                      std::optional<Id16> head = std::nullopt) {
    // The head defaults to the chain's last id, or to a zero id for an empty chain. Braced
    // initializers are evaluated left to right, so chain.back() is read before the chain is moved
    // away. Moving the chain in an earlier initializer would break this.
    LineageRecord r{subject, head.value_or(chain.empty() ? Id16{} : chain.back()),
                    std::move(chain)};
    return r;
  };

  // A checked chain has 1 to 64 distinct ids and ends at the head. The rows go just past one of
  // these limits at a time, then change the subject, which makes both openers fail.
  struct Case {
    const char* name;
    LineageRecord record;
    LineageSubject expected;
    bool opens;
    // Without the chain's checks: only the seal and the subject count.
    bool opens_unchecked;
  } cases[] = {
      {"one id", record_of(root, chain_of(1)), root, true, true},
      {"64 ids", record_of(vault, chain_of(64)), vault, true, true},
      {"65 ids", record_of(root, chain_of(65)), root, false, true},
      {"empty chain", record_of(root, {}), root, false, true},
      {"repeated id", record_of(root, {chain_of(2)[0], chain_of(2)[1], chain_of(2)[0]}), root,
       false, true},
      {"last id is not the head", record_of(root, chain_of(3), chain_of(2)[1]), root, false, true},
      {"another subject kind", record_of(root, chain_of(2)), vault, false, false},
      {"another subject id", record_of(root, chain_of(2)),
       LineageSubject{LineageSubject::Kind::Root, id_of(1)}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealing does not apply the chain rules: the records with 65 ids, no ids or a repeated id are
    // stored as well. The checks belong to open_lineage_entry. The first stored byte is the
    // version, 1.
    Bytes stored = seal_lineage_entry(key, nonce_of(1), c.record);
    EXPECT_EQ(stored[0], 1);
    auto opened = open_lineage_entry(key, c.expected, stored);
    EXPECT_EQ(opened.has_value(), c.opens);
    if (opened && c.opens) {
      EXPECT_EQ(*opened, c.record);
    }
    // Even a chain that breaks the rules has to come back unaltered from the unchecked opener.
    auto unchecked = open_lineage_entry_unchecked(key, c.expected, stored);
    EXPECT_EQ(unchecked.has_value(), c.opens_unchecked);
    if (unchecked) {
      EXPECT_EQ(*unchecked, c.record);
    }
  }

  LineageRecord good = record_of(root, chain_of(3));
  Bytes stored = seal_lineage_entry(key, nonce_of(2), good);
  Bytes trailing = stored;
  trailing.push_back(0xEE);
  // An extra byte after the entry is passed over. If it were taken as part of the ciphertext, the
  // tag would no longer verify, so the entry itself has to say where the ciphertext ends.
  EXPECT_TRUE(open_lineage_entry(key, root, trailing).has_value());
  Bytes version2 = stored;
  version2[0] = 2;
  EXPECT_FALSE(open_lineage_entry(key, root, version2).has_value());
  EXPECT_FALSE(open_lineage_entry(key, root, {}).has_value());
  // One byte short, the ciphertext is incomplete and the entry is refused.
  EXPECT_FALSE(
      open_lineage_entry(key, root, ByteView(stored).first(stored.size() - 1)).has_value());
  EXPECT_FALSE(open_lineage_entry(key_of(0x67), root, stored).has_value());
}

}  // namespace
}  // namespace nolvi::sync_protocol::seal

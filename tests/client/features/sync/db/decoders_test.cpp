// Opening a stored op frame and decoding a checkpoint's stored compaction.

#include <gtest/gtest.h>

#include "sync-mappings-wire/snapshot.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;
using sync_engine::OpRecord;
using sync_protocol::Envelope;
using sync_protocol::FrameKind;
using sync_protocol::Key;

Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return Key{std::span<const std::uint8_t, 32>(bytes)};
}

// Each case that opens must give exactly this record, whichever payload format it was sealed in.
const OpRecord kRecord{sync_engine::OpId{sync_engine::Hlc{300, 0}, 7},
                       sync_engine::SetType{3, "rule"}};

TEST(OpenStoredFrame, OpensAndDecodesOrSaysWhyNot) {
  const Key key = key_of(9);
  const VaultId vault = page(0xa0);
  const PageId at = page(1);
  const Bytes current = sync_mappings_wire::codec::encode_op_payload(kRecord);
  // The first payload byte is the format number. Changing it alone keeps the rest valid, so a
  // failure can be put down to the format.
  auto with_format = [&](std::uint8_t format) {
    Bytes payload = current;
    payload[0] = format;
    return payload;
  };
  // The sealed_ fields are what the frame is sealed with, while the envelope built below always
  // claims page 1 and seq 4. The defaults agree with each other, so each case changes one thing
  // and its error has one cause.
  struct Case {
    const char* name;
    Bytes payload;
    FrameKind sealed_as = FrameKind::Op;
    // This is the kind the envelope claims, apart from the kind bound into the seal. With a wrong
    // one the frame is refused as "not an op frame", although its seal is that of an op.
    FrameKind kind_byte = FrameKind::Op;
    PageId sealed_at = page(1);
    std::uint64_t sealed_seq = 4;
    std::string error = {};  // empty: opens to kRecord
    // Format 1 decodes to the same record as format 2, so this flag is the one sign that the
    // stored bytes were in the older form.
    bool legacy = false;
  } const cases[] = {
      {.name = "format 2", .payload = current},
      {.name = "format 1 is read into the current form", .payload = with_format(1), .legacy = true},
      {.name = "an op frame whose kind byte says snapshot",
       .payload = current,
       .kind_byte = FrameKind::Snapshot,
       .error = "not an op frame"},
      {.name = "an op frame whose kind byte says register",
       .payload = current,
       .kind_byte = FrameKind::Register,
       .error = "not an op frame"},
      {.name = "format 3",
       .payload = with_format(3),
       .error = "op blob undecodable: unsupported blob version Some(3)"},
      {.name = "empty payload",
       .payload = Bytes{},
       .error = "op blob undecodable: unsupported blob version None"},
      {.name = "cut short",
       .payload = Bytes(current.begin(), current.begin() + 4),
       .error = "op blob undecodable: blob payload does not decode"},
      {.name = "sealed at another page",
       .payload = current,
       .sealed_at = page(2),
       .error = "AEAD open rejected"},
      {.name = "sealed at another seq",
       .payload = current,
       .sealed_seq = 5,
       .error = "AEAD open rejected"},
      {.name = "sealed as a snapshot frame",
       .payload = current,
       .sealed_as = FrameKind::Snapshot,
       .error = "AEAD open rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope envelope;
    envelope.vault = vault;
    envelope.page = at;
    envelope.actor = 7;
    envelope.seq = 4;
    envelope.kind = c.kind_byte;
    envelope.nonce.fill(5);
    // Page, seq and kind are bound into the seal. A frame sealed at seq 5 but read at seq 4 fails
    // to open before its payload is looked at. Payload faults are sealed correctly, so they open
    // first and then fail to decode.
    envelope.ciphertext = sync_protocol::seal::seal_frame(key, envelope.nonce, c.sealed_as, vault,
                                                          c.sealed_at, 7, c.sealed_seq, c.payload);
    auto opened = keys::open_stored_frame(key, vault, at, envelope);
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      // The text is compared in full. An empty payload has no format byte and says None, format 3
      // says Some(3), and four bytes of a good payload pass the format check and fail in the body.
      EXPECT_EQ(opened.error(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->record, kRecord);
    EXPECT_EQ(opened->legacy, c.legacy);
  }

  // The wrong key, or the right frame read for another vault, does not open.
  Envelope envelope;
  envelope.vault = vault;
  envelope.page = at;
  envelope.actor = 7;
  envelope.seq = 4;
  envelope.ciphertext =
      sync_protocol::seal::seal_frame(key, envelope.nonce, FrameKind::Op, vault, at, 7, 4, current);
  // The frame itself is sealed correctly, so only the key, and then the vault passed by the
  // reader, can cause these refusals.
  EXPECT_EQ(keys::open_stored_frame(key_of(8), vault, at, envelope).error(), "AEAD open rejected");
  EXPECT_EQ(keys::open_stored_frame(key, page(0xa1), at, envelope).error(), "AEAD open rejected");
}

TEST(DecodeStoredCompaction, DecodesValidatesOrNamesTheFault) {
  auto engine = sync_engine::Engine::create(5);
  ASSERT_TRUE(engine);
  using namespace sync_engine;
  // The snapshot is taken from a real engine with a block and some text, so the round trip
  // compares content and not just an empty state.
  ASSERT_TRUE(
      engine->commit_local(1, CreateBlock{1, Parent::root(), *Pos::between({}, {}, 5), "p"}));
  ASSERT_TRUE(engine->splice(2, 1, 0, 0, "hi"));
  const sync_engine::Snapshot snapshot = engine->snapshot();
  const Bytes encoded = sync_mappings_wire::codec::encode_snapshot(snapshot);

  // The good case runs first: the broken inputs below are made from the same snapshot, so their
  // failures come from the change made to each.
  auto back = drive::decode_stored_compaction(encoded);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, snapshot);

  sync_engine::Snapshot invalid = snapshot;
  // Actor 0 still encodes without trouble, so this error arises from validation after a successful
  // decode. Bytes that decode are not enough for a checkpoint to be accepted.
  invalid.actor = 0;
  // Two bytes of the good encoding keep the format byte intact, so the error moves from the
  // version to the payload. The empty state has no format byte and reports None.
  const struct {
    const char* name;
    Bytes state;
    std::string error;
  } cases[] = {
      {"fails validation", sync_mappings_wire::codec::encode_snapshot(invalid),
       "sync error: corrupt gc checkpoint: op id minted by the BASELINE actor"},
      {"an unknown format", Bytes{9, 0, 0},
       "sync error: corrupt gc checkpoint: unsupported blob "
       "version Some(9)"},
      {"empty", Bytes{}, "sync error: corrupt gc checkpoint: unsupported blob version None"},
      {"cut short", Bytes(encoded.begin(), encoded.begin() + 2),
       "sync error: corrupt gc checkpoint: blob payload does not decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = drive::decode_stored_compaction(c.state);
    ASSERT_FALSE(r);
    // Decoding and validation faults share the "corrupt gc checkpoint" prefix and differ in the
    // part after it.
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::db

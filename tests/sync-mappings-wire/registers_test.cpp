/*
 * Checks the wire form of page registers and version vectors, and the merge and digests built on
 * them. A register carries a clock, an actor, a removed flag, a page id and a path; merging keeps
 * one register per page, and the map's digest hashes the encoded bodies. Attestation first trims
 * each page's version vector to what may be attested, then sums and hashes the result into a
 * record. Expected digests are rebuilt by hand from the encoders' output, so a change in an
 * encoding moves both sides, and only the literal hex checks catch it.
 */
#include "sync-mappings-wire/registers.hpp"

#include <gtest/gtest.h>

#include "sync-protocol/fixture.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::sync_mappings_wire {
namespace {

using sync_protocol::testing::from_hex;
using sync_protocol::testing::id_of;

// The page byte goes through id_of, which repeats it over the 16 bytes of the id. Most merge cases
// give the incoming register another path, so that a wrong winner shows in the comparison.
PageRegister reg(std::uint64_t physical, std::uint64_t logical, ActorId actor,
                 std::uint8_t page = 0x11, std::string path = "a.md", bool removed = false) {
  return PageRegister{Hlc{physical, logical}, actor, removed, id_of(page), std::move(path)};
}

TEST(RegisterCodec, TheExampleRegisterIs28Bytes) {
  Bytes bytes = codec::encode_register(reg(300, 2, 7));
  // Format 01 and kind 01, physical 300 as AC 02, logical 02, actor 07 and removed 00 make 7
  // bytes. With the 16-byte id, the path's length byte and its 4 letters that is 28.
  Bytes want = from_hex("01 01 AC 02 02 07 00");
  want.insert(want.end(), 16, 0x11);
  for (auto b : from_hex("04 61 2E 6D 64")) want.push_back(b);
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(bytes.size(), 28u);
  EXPECT_EQ(codec::decode_register(bytes), reg(300, 2, 7));

  bytes.push_back(0x99);  // extra bytes are ignored
  EXPECT_EQ(codec::decode_register(bytes), reg(300, 2, 7));
  EXPECT_EQ(codec::decode_register(codec::encode_register(reg(1, 0, 2, 3, "", true))),
            reg(1, 0, 2, 3, "", true));
}

// The weighing's size must be the encoding's for every varint width and
// path length, or the residency budget drifts from what is held.
TEST(RegisterCodec, TheEncodedSizeIsTheEncodingsLength) {
  const std::string long_path(200, 'p');
  // The values sit on varint edges: 127 is the last in one byte, 128 the first in two, 16383 the
  // last in two, and UINT64_MAX takes ten. The 200-byte path needs a two-byte length, and the
  // accented one must be counted in bytes, not characters.
  const PageRegister cases[] = {
      reg(0, 0, 0, 0x11, ""),
      reg(300, 2, 7),
      reg(127, 128, 16383, 0x22, "a/b/c.md", true),
      reg(UINT64_MAX, UINT64_MAX, UINT64_MAX, 0x33, long_path),
      reg(1ull << 35, 1, 1ull << 49, 0x44, "\xc3\xa9t\xc3\xa9.md"),
  };
  for (const PageRegister& r : cases) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(codec::encoded_register_size(r), codec::encode_register(r).size());
  }
}

TEST(RegisterCodec, Refusals) {
  Bytes good = codec::encode_register(reg(300, 2, 7));
  Bytes removed_2 = good;
  // Offset 6 is the removed flag, after two header bytes, two for the physical clock and one each
  // for logical clock and actor. It holds only with the clock and actor chosen here.
  removed_2[6] = 0x02;
  Bytes bad_utf8 = good;
  // Offset 24 is the first letter of the path: 7 bytes before the id, 16 of id, then the length at
  // 23.
  bad_utf8[24] = 0xFF;
  // The kind byte is judged like the format byte, so a lone format byte still gives None and kind
  // 2 gives Some(2). Only after 01 01 does a fault count as a body that does not decode.
  const sync_protocol::testing::Refusal cases[] = {
      {"empty", {}, "unsupported blob version None"},
      {"format byte alone", from_hex("01"), "unsupported blob version None"},
      {"format 2", from_hex("02"), "unsupported blob version Some(2)"},
      {"kind 2", from_hex("01 02"), "unsupported blob version Some(2)"},
      {"removed byte 2", removed_2, "blob payload does not decode"},
      {"path not UTF-8", bad_utf8, "blob payload does not decode"},
      {"path cut short", Bytes(good.begin(), good.end() - 1), "blob payload does not decode"},
      {"no body", from_hex("01 01"), "blob payload does not decode"},
      {"eleven-byte varint", from_hex("01 01 80 80 80 80 80 80 80 80 80 80 00"),
       "blob payload does not decode"},
  };
  sync_protocol::testing::expect_refusals(cases,
                                          [](const Bytes& b) { return codec::decode_register(b); });
}

TEST(VersionVectorCodec, Encoding) {
  Bytes out;
  codec::encode_version_vector(VersionVector{{{3, 10}, {300, 1}}}, out);
  // A count of pairs, then each actor with its counter: 3 and 10, then 300 (AC 02) and 1.
  EXPECT_EQ(out, from_hex("02 03 0A AC 02 01"));
  Bytes empty;
  codec::encode_version_vector(VersionVector{}, empty);
  EXPECT_EQ(empty, from_hex("00"));
  // Appends to what the buffer holds.
  Bytes prefixed = {0xFF};
  codec::encode_version_vector(VersionVector{{{1, 1}}}, prefixed);
  EXPECT_EQ(prefixed, from_hex("FF 01 01 01"));
}

TEST(VersionVectorCodec, Decoding) {
  EXPECT_EQ(codec::decode_version_vector(from_hex("02 03 0A AC 02 01")),
            (VersionVector{{{3, 10}, {300, 1}}}));
  EXPECT_EQ(codec::decode_version_vector(from_hex("00")), VersionVector{});
  // The count is of pairs on the wire, so two pairs for actor 5 leave a vector with one entry.
  EXPECT_EQ(codec::decode_version_vector(from_hex("02 05 01 05 09")),
            (VersionVector{{{5, 9}}}));  // later wins
  EXPECT_EQ(codec::decode_version_vector(from_hex("01 05 01 FF FF")),
            (VersionVector{{{5, 1}}}));  // tail ignored

  // Takes the error without looking for a value first, so pass it only bytes that must be refused.
  auto reason = [](const Bytes& b) {
    return std::string(sync_protocol::compact::to_text(codec::decode_version_vector(b).error()));
  };
  EXPECT_EQ(reason({}), "Hit the end of buffer, expected more data");
  EXPECT_EQ(reason(from_hex("02 03 0A AC")), "Hit the end of buffer, expected more data");
  EXPECT_NE(reason(from_hex("01 80 80 80 80 80 80 80 80 80 80 00 01")).find("varint"),
            std::string::npos);
  // Nine bytes carry 63 bits, so the tenth has room for one more. Here it is 02, which would mean
  // 2^64, whereas the case before it runs to an eleventh byte.
  EXPECT_NE(reason(from_hex("01 80 80 80 80 80 80 80 80 80 02 01")).find("varint"),
            std::string::npos);
}

TEST(RegisterMerge, LastWriterWins) {
  // Registers compare by physical clock, then logical clock, then actor. So {6, 0} from actor 1
  // beats {5, 9} from actor 9, and the actor matters only when both clock parts are equal. A clock
  // part of 2^61 or more is dropped before that order counts: the physical one at the bound is
  // later than the stored 5 and still loses.
  struct Case {
    const char* name;
    std::optional<PageRegister> stored;
    PageRegister incoming;
    bool stored_after;  // whether the stored register stays
  } cases[] = {
      {"lower actor loses a tie", reg(5, 0, 9), reg(5, 0, 7, 0x11, "x.md"), true},
      {"higher actor wins a tie", reg(5, 0, 3), reg(5, 0, 7, 0x11, "x.md"), false},
      {"identical register changes nothing", reg(5, 0, 7), reg(5, 0, 7), true},
      {"later physical wins", reg(5, 9, 9), reg(6, 0, 1, 0x11, "x.md"), false},
      {"later logical wins", reg(5, 1, 9), reg(5, 2, 1, 0x11, "x.md"), false},
      {"older loses", reg(6, 0, 1), reg(5, 9, 9, 0x11, "x.md"), true},
      {"logical at the bound is dropped", std::nullopt, reg(5, 1ull << 61, 1), true},
      {"physical at the bound is dropped", reg(5, 0, 1), reg(1ull << 61, 0, 1, 0x11, "x.md"), true},
      {"just below the bound is taken", std::nullopt, reg((1ull << 61) - 1, (1ull << 61) - 1, 1),
       false},
  };
  for (const auto& c : cases) {
    RegisterMap map;
    if (c.stored) map.emplace(c.stored->page, *c.stored);
    registry::merge_register_change(map, c.incoming);
    if (c.stored_after) {
      if (c.stored) {
        EXPECT_EQ(map.at(c.stored->page), *c.stored) << c.name;
      } else {
        EXPECT_TRUE(map.empty()) << c.name;
      }
    } else {
      // An accepted register replaces the stored one whole, path included, or fills an empty
      // place.
      EXPECT_EQ(map.at(c.incoming.page), c.incoming) << c.name;
    }
  }
}

TEST(RegisterMap, LiveIdsAndDigest) {
  RegisterMap map;
  registry::merge_register_change(map, reg(1, 0, 1, 0x30, "c.md"));
  registry::merge_register_change(map, reg(1, 0, 1, 0x10, "a.md"));
  registry::merge_register_change(map, reg(1, 0, 1, 0x20, "b.md", true));
  // A removed register stays in the map and in the digest below, which counts three entries; only
  // the set of live ids leaves it out.
  EXPECT_EQ(codec::unflagged_ids(map), (std::set<PageId>{id_of(0x10), id_of(0x30)}));

  EXPECT_EQ(codec::register_map_digest({}), sync_protocol::sha256(from_hex("00")));
  // Count, then per entry the key and the register body without 01 01.
  Bytes hashed = {0x03};
  for (const auto& [key, r] : map) {
    hashed.insert(hashed.end(), key.begin(), key.end());
    Bytes blob = codec::encode_register(r);
    // The body still holds the page id, so each id is hashed twice, once as the key and once
    // inside the register.
    hashed.insert(hashed.end(), blob.begin() + 2, blob.end());
  }
  EXPECT_EQ(codec::register_map_digest(map), sync_protocol::sha256(hashed));
  RegisterMap changed = map;
  changed.at(id_of(0x20)).removed = false;
  // Only the removed flag differs, so the digest must cover it and not just ids and paths.
  EXPECT_NE(codec::register_map_digest(changed), codec::register_map_digest(map));
}

TEST(Attestation, AttestedFrontiers) {
  constexpr ActorId own = 9;
  PageId registry_page{};
  FrontierMap frontiers = {
      {registry_page, VersionVector{{{own, 4}}}},
      {id_of(1), VersionVector{{{own, 3}}}},          // only own, no confirmed count: drops out
      {id_of(2), VersionVector{{{own, 3}, {5, 2}}}},  // own replaced by its confirmed count
      {id_of(3), VersionVector{{{own, 3}, {5, 1}}}},  // not live: skipped
      {id_of(4), VersionVector{{{own, 3}}}},          // confirmed 0 counts as none
  };
  std::set<PageId> live = {id_of(1), id_of(2), id_of(4)};
  std::map<PageId, std::uint64_t> confirmed = {{id_of(2), 2}, {id_of(4), 0}};
  // For a live page the own counter gives way to the confirmed one, and a vector left empty drops
  // out: page 2 goes from 3 to 2 and keeps actor 5, while page 4 loses its only entry. The
  // registry page is in neither live nor confirmed, yet passes unchanged.
  FrontierMap got = codec::attested_frontiers(frontiers, live, confirmed, own);
  FrontierMap want = {
      {registry_page, VersionVector{{{own, 4}}}},
      {id_of(2), VersionVector{{{own, 2}, {5, 2}}}},
  };
  EXPECT_EQ(got, want);
}

TEST(Attestation, BuildAndDigest) {
  FrontierMap pages = {
      {id_of(2), VersionVector{{{1, 5}, {2, 1}}}},
      {id_of(1), VersionVector{{{1, 2}}}},
      {id_of(3), VersionVector{}},  // empty vectors are not listed
  };
  sync_protocol::heartbeat::AttestationRecord record;
  Digest side;
  side.fill(0x44);
  codec::build_attestation(record, id_of(0xAA), pages, {{7, 7}}, side, false, 99);
  EXPECT_EQ(record.vault, id_of(0xAA));
  // Totals add up each actor's counters over the pages: actor 1 has 5 + 2 = 7, actor 2 has 1.
  EXPECT_EQ(record.totals, (sync_protocol::heartbeat::Counts{{1, 7}, {2, 1}}));
  EXPECT_EQ(record.side_counts, (sync_protocol::heartbeat::Counts{{7, 7}}));
  EXPECT_EQ(record.side_digest, side);
  EXPECT_FALSE(record.flagged);
  // The 99 passed in is recorded only when the flag is set; otherwise the value is 0.
  EXPECT_EQ(record.flag_value, 0u);

  Bytes hashed = {0x02};
  // Pages are hashed in ascending id order, each id followed by its vector. The count of 2 leaves
  // out page 3, whose vector is empty.
  for (std::uint8_t p : {1, 2}) {
    PageId id = id_of(p);
    hashed.insert(hashed.end(), id.begin(), id.end());
    codec::encode_version_vector(pages.at(id), hashed);
  }
  EXPECT_EQ(record.frontier_digest, sync_protocol::sha256(hashed));

  // The same pages inserted in another order give the same digest.
  FrontierMap reordered;
  reordered.emplace(id_of(3), VersionVector{});
  reordered.emplace(id_of(1), VersionVector{{{1, 2}}});
  reordered.emplace(id_of(2), VersionVector{{{2, 1}, {1, 5}}});
  EXPECT_EQ(codec::frontier_digest(reordered), record.frontier_digest);

  codec::build_attestation(record, id_of(0xAA), pages, {}, side, true, 99);
  EXPECT_TRUE(record.flagged);
  EXPECT_EQ(record.flag_value, 99u);

  sync_protocol::heartbeat::AttestationRecord attested;
  // Actor 42 appears in none of the vectors, so trimming changes nothing and attest must give what
  // build_attestation gives for the untrimmed pages.
  codec::attest(attested, id_of(0xAA), pages, {id_of(1), id_of(2), id_of(3)}, {}, 42, {{7, 7}},
                side);
  // Rebuilt because the call above left the record flagged and without side counts. Equality with
  // a fresh record also shows that nothing of the earlier contents remains.
  codec::build_attestation(record, id_of(0xAA), pages, {{7, 7}}, side, false, 0);
  EXPECT_EQ(attested, record);
}

}  // namespace
}  // namespace nolvi::sync_mappings_wire

// The relay's records read through their member tables: the reading rules
// with their exact fault texts, the refusal and conflict bodies with their
// order of trial, and the account, device, root and vault-index records.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "client/base/log_capture.hpp"
#include "client/features/sync/relay_client/wire_records.hpp"
#include "fuzz/relay_records.hpp"
#include "tests/client/features/sync/relay_client/record_faults.hpp"

namespace nolvi::features::sync::relay_client {
namespace {

using relay_wire::read_whole;

// Builds a JSON array by repeating one number: ids(1, 3) gives [1,1,1] and a count of 0 gives [].
// The number isn't range-checked, which lets ids(256, 16) produce an array of the right length
// whose elements don't fit a byte.
std::string ids(int n, std::size_t count) {
  std::string out = "[";
  // The comma goes before each element except the first, so no trailing comma is left to trim.
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(n);
  return out + "]";
}

// An envelope in object form with one member's value replaced (or, with
// an empty value, left out) and `extra` appended inside the braces.
std::string envelope(std::string_view member = "", std::string_view value = "",
                     std::string_view extra = "") {
  // Each value is raw JSON text, so a string such as the kind carries its own quotes. The members
  // stand in the same order as the elements of the array form used in the tests below.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"vault", ids(1, 16)}, {"page", ids(2, 16)},  {"actor", "7"},         {"seq", "3"},
      {"kind", "\"Op\""},    {"nonce", ids(0, 24)}, {"ciphertext", "[1,2]"}};
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // A member that isn't named keeps its default text. With the default empty `member` no name
    // matches, and the whole record comes out.
    std::string_view text = v;
    if (k == member) {
      // An empty value drops the member altogether. To write an empty JSON string, a caller has to
      // pass the two quote characters.
      if (value.empty()) continue;
      text = value;
    }
    // Tests what has been written, not the loop position, because the first member may be the one
    // left out. envelope("vault", "") must begin with {"page" and not with {,"page".
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + std::string(text);
  }
  // `extra` is pasted in as it stands and has to bring its own leading comma, as in ,"seq":4. That
  // is also how a row gets a repeated member, which the list above can't express.
  return out + std::string(extra) + "}";
}

using testing::fault_of;
using testing::reader;

// Every row goes through a reader that returns the fault text, or an empty string when the text
// reads. The texts are compared whole, so a change of wording in the readers shows up here as a
// failure.
TEST(ReadingRules, OneTableOfFormsAndFaultTexts) {
  using sync_protocol::Envelope;
  // The quotes are part of the value, so it can serve both as the JSON text put into the envelope
  // and as the quoted string inside the expected fault.
  const std::string hex32 = "\"" + std::string(32, 'a') + "\"";
  struct Case {
    std::string name;
    // Hides the record type behind one signature, which lets envelopes, upload outcomes, vectors
    // and the other records share a single table.
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string fault;  // "" reads
  };
  // Some faults depend on where reading stops. The unclosed vault has sixteen ones and no bracket,
  // so the comma before "page" continues the array and the name is met as a seventeenth element: a
  // type fault, not a length fault. In a vault, 256 is faulted against u8, but -1 and 1.0 against
  // u64. The seq 18446744073709551616 is 2^64, one past the largest u64. One unknown member is
  // skipped, yet the same unknown name twice is a duplicate.
  const std::vector<Case> cases = {
      {"an envelope", reader<Envelope>(), envelope(), ""},
      {"a vault as a hex string", reader<Envelope>(), envelope("vault", hex32),
       "invalid type: string " + hex32 + ", expected an array of length 16"},
      {"a vault as a short string", reader<Envelope>(), envelope("vault", "\"ab\""),
       "invalid type: string \"ab\", expected an array of length 16"},
      {"a vault of 15 numbers", reader<Envelope>(), envelope("vault", ids(1, 15)),
       "invalid length 15, expected an array of length 16"},
      {"a vault of 17 numbers", reader<Envelope>(), envelope("vault", ids(1, 17)),
       "invalid length 17, expected an array of length 16"},
      {"a vault element of 256", reader<Envelope>(), envelope("vault", ids(256, 16)),
       "invalid value: integer `256`, expected u8"},
      {"a vault spaced out", reader<Envelope>(),
       envelope("vault", " [ 1 ,1, 1 ,\n1,1,1,1,1,1,1,1,1,1,1,1, 255 ] "), ""},
      {"a vault element with a leading zero", reader<Envelope>(),
       envelope("vault", "[01,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]"), "expected \",\" or \"]\""},
      {"a vault element as a fraction", reader<Envelope>(),
       envelope("vault", "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1.0]"),
       "invalid type: floating point `1.0`, expected u64"},
      {"a negative vault element", reader<Envelope>(),
       envelope("vault", "[1,1,1,1,1,1,1,1,-1,1,1,1,1,1,1,1]"),
       "invalid value: integer `-1`, expected u64"},
      {"a vault element of four digits", reader<Envelope>(),
       envelope("vault", "[1,1,1,1,1,1,1,1,0001,1,1,1,1,1,1,1]"), "expected \",\" or \"]\""},
      {"an unclosed vault", reader<Envelope>(),
       envelope("vault", "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"),
       "invalid type: string \"page\", expected u64"},
      {"a nonce of 16", reader<Envelope>(), envelope("nonce", ids(0, 16)),
       "invalid length 16, expected an array of length 24"},
      {"a ciphertext byte of 256", reader<Envelope>(), envelope("ciphertext", "[1,256]"),
       "invalid value: integer `256`, expected u8"},
      {"an empty ciphertext", reader<Envelope>(), envelope("ciphertext", "[]"), ""},
      {"kind \"op\"", reader<Envelope>(), envelope("kind", "\"op\""),
       "unknown variant `op`, expected one of `Op`, `Snapshot`, `Register`, `Compaction`"},
      {"kind as a one-member object", reader<Envelope>(), envelope("kind", R"({"Register":null})"),
       ""},
      {"kind as an object of two members", reader<Envelope>(),
       envelope("kind", R"({"Op":null,"Snapshot":null})"),
       "invalid length: expected a map with a single key"},
      {"kind as an object with a value", reader<Envelope>(), envelope("kind", R"({"Op":1})"),
       "invalid type: integer `1`, expected unit variant"},
      {"a repeated seq", reader<Envelope>(), envelope("", "", R"(,"seq":4)"),
       "duplicate field `seq`"},
      {"an unknown member", reader<Envelope>(), envelope("", "", R"(,"later":{"x":[1,"y"]})"), ""},
      {"a repeated unknown member", reader<Envelope>(), envelope("", "", R"(,"x":1,"x":2)"),
       "duplicate field `x`"},
      {"a missing actor", reader<Envelope>(), envelope("actor", ""), "missing field `actor`"},
      {"several missing: the first listed", reader<Envelope>(), R"({"ciphertext":[]})",
       "missing field `vault`"},
      {"the seven-element array", reader<Envelope>(),
       "[" + ids(1, 16) + "," + ids(2, 16) + ",7,3,\"Op\"," + ids(0, 24) + ",[1]]", ""},
      {"a six-element array", reader<Envelope>(),
       "[" + ids(1, 16) + "," + ids(2, 16) + ",7,3,\"Op\"," + ids(0, 24) + "]",
       "invalid length 6, expected struct Envelope with 7 elements"},
      {"an eight-element array", reader<Envelope>(),
       "[" + ids(1, 16) + "," + ids(2, 16) + ",7,3,\"Op\"," + ids(0, 24) + ",[],0]",
       "invalid length 8, expected struct Envelope with 7 elements"},
      {"a string for a record", reader<Envelope>(), "\"x\"",
       "invalid type: string \"x\", expected struct Envelope"},
      {"null for a record", reader<Envelope>(), "null",
       "invalid type: null, expected struct Envelope"},
      {"a negative actor", reader<Envelope>(), envelope("actor", "-1"),
       "invalid value: integer `-1`, expected u64"},
      {"a fractional seq", reader<Envelope>(), envelope("seq", "1.0"),
       "invalid type: floating point `1.0`, expected u64"},
      {"a quoted seq", reader<Envelope>(), envelope("seq", "\"3\""),
       "invalid type: string \"3\", expected u64"},
      {"a seq past 64 bits", reader<Envelope>(), envelope("seq", "18446744073709551616"),
       "invalid value: number `18446744073709551616` is out of range, expected u64"},
      {"upload \"ok\"", reader<UploadOutcome>(), "\"ok\"", ""},
      {"upload {\"ok\":null}", reader<UploadOutcome>(), R"({"ok":null})", ""},
      {"upload {\"refused\":{}}", reader<UploadOutcome>(), R"({"refused":{}})",
       "missing field `reason`"},
      {"upload refused as an array", reader<UploadOutcome>(), R"({"refused":["gap"]})", ""},
      {"upload {\"straggler\":{}}", reader<UploadOutcome>(), R"({"straggler":{}})", ""},
      {"upload straggler as an empty array", reader<UploadOutcome>(), R"({"straggler":[]})", ""},
      {"upload \"refused\" bare", reader<UploadOutcome>(), "\"refused\"",
       "invalid type: unit variant, expected struct variant"},
      {"upload refused as a string", reader<UploadOutcome>(), R"({"refused":"gap"})",
       "invalid type: string \"gap\", expected struct variant UploadOutcome::Refused"},
      {"upload with two variants", reader<UploadOutcome>(),
       R"({"straggler":{},"refused":{"reason":"gap"}})",
       "invalid length: expected a map with a single key"},
      {"an unknown upload variant", reader<UploadOutcome>(), R"({"late":{}})",
       "unknown variant `late`, expected one of `ok`, `refused`, `straggler`"},
      {"a vector key of letters", reader<VersionVector>(), R"({"ab":1})",
       "expected key to be a number in quotes"},
      {"a negative counter", reader<VersionVector>(), R"({"7":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"a fractional counter", reader<VersionVector>(), R"({"7":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {"an empty vector", reader<VersionVector>(), "{}", ""},
      {"a blob ref without cut", reader<BlobRef>(),
       R"({"kind":"snapshot","seal":)" + ids(5, 16) + R"(,"total_len":7,"nonce":)" + ids(6, 24) +
           "}",
       ""},
      {"a blob ref without nonce", reader<BlobRef>(),
       R"({"kind":"snapshot","seal":)" + ids(5, 16) + R"(,"total_len":7})",
       "missing field `nonce`"},
      {"a blob kind \"Snapshot\"", reader<BlobRef>(),
       R"({"kind":"Snapshot","seal":)" + ids(5, 16) + R"(,"total_len":7,"nonce":)" + ids(6, 24) +
           "}",
       "unknown variant `Snapshot`, expected `snapshot` or `compaction`"},
      {"a descent without bases", reader<DescentResult>(), R"({"leaves":{"7":[]}})", ""},
      {"a descent without leaves", reader<DescentResult>(), R"({"bases":{}})",
       "missing field `leaves`"},
      {"a summary entry of two", reader<Summary>(), R"({"actors":{"7":[1,2]}})",
       "invalid length 2, expected a tuple of size 3"},
      {"a summary entry as an object", reader<Summary>(), R"({"actors":{"7":{}}})",
       "invalid type: map, expected a tuple of size 3"},
      {"empty snapshot gaps", reader<SnapshotGaps>(), "{}", ""},
      {"snapshot gaps as an empty array", reader<SnapshotGaps>(), "[]", ""},
      {"a page cursor as null", reader<std::optional<db::PageCursor>>(), "null", ""},
      {"a list as null", reader<BatchResponse>(), R"({"verdict":"ok","changed":null})",
       "invalid type: null, expected a sequence"},
      {"a list as an object", reader<BatchResponse>(), R"({"verdict":"ok","truncated":{}})",
       "invalid type: map, expected a sequence"},
      {"a verdict as null", reader<BatchResponse>(), R"({"verdict":null})",
       "invalid type: null, expected a variant name"},
      {"trailing text", reader<BatchResponse>(), R"({"verdict":"ok"} x)",
       "trailing characters after the value"},
  };
  // EXPECT rather than ASSERT, so one failing row doesn't hide the rows after it. The row's name
  // and text are printed because the loop gives each failure the same source position.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.fault) << c.name << ": " << c.text;
}

TEST(ReadingRules, MemberOrderAndArrayFormReadAlike) {
  // The members stand in exactly the reverse of the order envelope() writes them, with the same
  // values.
  const std::string reordered = R"({"ciphertext":[1,2],"nonce":)" + ids(0, 24) +
                                R"(,"kind":"Op","seq":3,"actor":7,"page":)" + ids(2, 16) +
                                R"(,"vault":)" + ids(1, 16) + "}";
  // The array form has no names, so here position alone decides which member an element fills: 7
  // is the actor because it comes third, and 3 the seq because it comes fourth.
  const std::string array =
      "[" + ids(1, 16) + "," + ids(2, 16) + ",7,3,\"Op\"," + ids(0, 24) + ",[1,2]]";
  auto a = read_whole<sync_protocol::Envelope>(envelope());
  auto b = read_whole<sync_protocol::Envelope>(reordered);
  auto c = read_whole<sync_protocol::Envelope>(array);
  // The dereferences below need all three reads to have succeeded; ASSERT leaves the test at once
  // if one didn't.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  // Comparing the three reads with each other wouldn't notice a mistake they all share, so some
  // members of one are also checked against literal values.
  EXPECT_EQ(a->actor, 7u);
  EXPECT_EQ(a->seq, 3u);
  EXPECT_EQ(a->ciphertext, (std::vector<std::uint8_t>{1, 2}));
}

TEST(ReadingRules, VersionVectorsHoldActorsInOrderAndKeepTheLaterOfARepeatedKey) {
  // The keys are chosen so that text order and number order differ: as strings "10" sorts before
  // "9", as numbers 9 comes first. The text also lists 10 first, so keeping the written order
  // would fail too.
  auto v = read_whole<VersionVector>(R"({"10":1,"9":2})");
  ASSERT_TRUE(v);
  std::vector<std::uint64_t> order;
  for (const auto& [actor, counter] : v->counts) order.push_back(actor);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{9, 10}));
  // Key 7 occurs twice, with 1 and then 2. The later counter replaces the earlier one and the map
  // ends with two entries, 7 and 8. Record members behave differently: there a repeated name is a
  // fault.
  auto repeated = read_whole<VersionVector>(R"({"7":1,"8":5,"7":2})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->counts.at(7), 2u);
  EXPECT_EQ(repeated->counts.size(), 2u);
}

TEST(ReadingRules, UploadOutcomesCarryTheirValues) {
  // The variant's object is empty, so this also shows that compaction_ref may be absent and then
  // reads as no value.
  auto straggler = read_whole<UploadOutcome>(R"({"straggler":{}})");
  ASSERT_TRUE(straggler);
  ASSERT_TRUE(std::holds_alternative<upload_outcome::Straggler>(*straggler));
  EXPECT_FALSE(std::get<upload_outcome::Straggler>(*straggler).compaction_ref);
  // The unknown member x sits inside the variant's own object and is skipped there, just as in a
  // plain record.
  auto refused = read_whole<UploadOutcome>(R"({"refused":{"reason":"mismatch","x":1}})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<upload_outcome::Refused>(*refused).reason, UploadRefusalReason::Mismatch);
  // Two levels are checked. The first assertion says that the read succeeded, the second that what
  // was read is an empty optional. A null is thus a value of its own here and not a failure.
  auto none = read_whole<std::optional<UploadOutcome>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// ---- Refusal and conflict bodies ----

RelayClient offline_client() {
  // The conflict readers take a client as an argument. The bodies they are tried on come from the
  // tests' own tables, so the address is merely a loopback one.
  return RelayClient("http://127.0.0.1:1", new_relay_transport("nolvi-client-vtest"));
}

TEST(ConflictBodies, TypedRefusalsReadOrGiveNone) {
  struct Case {
    std::string body;
    std::optional<CommandError> error;  // none: the reader gives none
  };
  // Two kinds, seed_conflict and generation, end in the same stale-generation error, which carries
  // the number from the body. The wrap_required and seed_required errors carry no number, although
  // their bodies have one. In array form the kind comes first, so ["generation",9] gives
  // generation 9. A missing or negative generation, an unknown kind and text that isn't JSON give
  // none.
  const std::vector<Case> kit = {
      {R"({"kind":"seed_conflict","current_kit_generation":7})",
       CommandError::kit_generation_stale(7)},
      {R"({"kind":"generation","current_kit_generation":7})",
       CommandError::kit_generation_stale(7)},
      {R"({"current_kit_generation":2,"kind":"wrap_required"})", CommandError::kit_wrap_required()},
      {R"({"kind":"seed_required","current_kit_generation":0})", CommandError::kit_seed_required()},
      {R"(["generation",9])", CommandError::kit_generation_stale(9)},
      {R"({"kind":"generation"})", std::nullopt},
      {R"({"kind":"unknown","current_kit_generation":1})", std::nullopt},
      {R"({"kind":"generation","current_kit_generation":-1})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : kit) {
    auto r = KitRefusal::from_body(c.body);
    // Must come before the comparison below: once both sides agree on having a value, a present
    // `r` means that `c.error` can be dereferenced.
    ASSERT_EQ(r.has_value(), c.error.has_value()) << c.body;
    if (r) {
      EXPECT_EQ(r->into_error(), *c.error) << c.body;
    }
  }
  // Both bodies gave none in the table above, yet both count as having a kind. The check looks for
  // the member alone, which tells a refusal that couldn't be read from a body that isn't a typed
  // refusal at all.
  EXPECT_TRUE(body_has_kind(R"({"kind":"generation"})"));
  EXPECT_TRUE(body_has_kind(R"({"kind":"unknown","current_kit_generation":1})"));

  // A known kind is handed back as its own text. An unknown kind gives none instead of being
  // passed through, and an extra member doesn't stop the read.
  const std::vector<std::pair<std::string, std::optional<std::string>>> lineage = {
      {R"({"kind":"certificate_differs"})", "certificate_differs"},
      {R"(["certificate_required"])", "certificate_required"},
      {R"({"kind":"certificate_malformed","extra":1})", "certificate_malformed"},
      {R"({"kind":"certificate_lost"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [body, kind] : lineage) {
    auto r = LineageRefusal::from_body(body);
    ASSERT_EQ(r.has_value(), kind.has_value()) << body;
    if (r) {
      EXPECT_EQ(r->kind, *kind) << body;
    }
  }
}

TEST(ConflictBodies, BodyHasKindLooksAtTheTopLevelOfOneObject) {
  // Only the presence of the member counts: its value may be null or an array, and a repeated kind
  // still gives true. The text as a whole has to be one object, so a stray x after the closing
  // brace gives false, as does an array holding the string "kind".
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"kind":null})", true},
      {R"({"kind":1,"kind":2})", true},
      {R"( {"a":1,"kind":[]} )", true},
      {"{}", false},
      {"[]", false},
      {R"({"a":{"kind":1}})", false},
      {R"({"kind":1}x)", false},
      {R"(["kind"])", false},
      {"not json", false},
  };
  for (const auto& [body, has] : cases) EXPECT_EQ(body_has_kind(body), has) << body;
}

TEST(ConflictBodies, TheConflictReaderOnA409) {
  const RelayClient c = offline_client();
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<std::uint64_t> epoch;  // none: no error
  };
  const std::string root = ids(4, 16);
  // The text {"epoch":3} is 11 bytes long, so padding it with 1,048,577 - 11 spaces makes a body
  // one byte over 1 MiB, and with 1,048,576 - 11 a body of exactly 1 MiB. The second still reads,
  // which shows that the trailing spaces do no harm and that the length alone turns the first
  // away. A body with a kind gives no mismatch, even though its epoch is readable.
  const std::vector<Case> cases = {
      {"epoch alone", 409, R"({"epoch":3})", 3},
      {"every member", 409, R"({"epoch":5,"current":)" + root + R"(,"successor":null})", 5},
      {"a kind, even null", 409, R"({"kind":null,"epoch":3})", std::nullopt},
      {"a current as a string", 409, R"({"epoch":3,"current":"ab"})", std::nullopt},
      {"over 1 MiB", 409, R"({"epoch":3})" + std::string(1'048'577 - 11, ' '), std::nullopt},
      {"exactly 1 MiB", 409, R"({"epoch":3})" + std::string(1'048'576 - 11, ' '), 3},
      {"a 410", 410, R"({"epoch":3})", std::nullopt},
      {"a 412", 412, R"({"epoch":3})", std::nullopt},
  };
  for (const auto& c2 : cases) {
    // A new answer is built for each row, because it is handed to the reader as an object of its
    // own and its body is compared with the row afterwards.
    Answer a;
    a.status = c2.status;
    a.body = c2.body;
    auto e = root_mismatch_from_conflict(c, c2.status, a);
    ASSERT_EQ(e.has_value(), c2.epoch.has_value()) << c2.name;
    if (e) {
      EXPECT_EQ(e->kind(), CommandError::Kind::RootMismatch) << c2.name;
      // The error is checked for its kind only. The epoch is checked by reading the same body
      // again as a record.
      auto m = RootMismatch::from_body(c2.body);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->epoch, *c2.epoch);
    }
    // A status other than 409 leaves the body as it was.
    EXPECT_EQ(a.body, c2.body) << c2.name;
  }
  // Only the epoch is required; the other two members read as no value when they are absent.
  auto only_epoch = RootMismatch::from_body(R"({"epoch":3})");
  ASSERT_TRUE(only_epoch);
  EXPECT_FALSE(only_epoch->current || only_epoch->successor);
}

TEST(ConflictBodies, KeyEpochStatementsInTheirOrderOfTrial) {
  const RelayClient c = offline_client();
  // began_at is signed, so -1 is an ordinary value here, unlike the unsigned key epoch and
  // counters.
  auto changing = KeyEpochChanging::from_body(R"({"key_epoch":4,"began_at":-1})");
  ASSERT_TRUE(changing);
  EXPECT_EQ(*changing, (KeyEpochChanging{4, -1}));
  EXPECT_EQ(fault_of(KeyEpochChanging::from_body(R"({"key_epoch":4,"began_at":1.5})")),
            "invalid type: floating point `1.5`, expected i64");
  // The same body that just failed as KeyEpochChanging reads as NoChangeDeclared, for which
  // began_at is only an unknown member to skip. A body with both members can therefore satisfy
  // both records, and the outcome depends on which is tried first.
  EXPECT_EQ(*NoChangeDeclared::from_body(R"({"key_epoch":4,"began_at":1.5})"), NoChangeDeclared{4});

  struct Case {
    std::string body;
    std::string outcome;  // "changing", "none declared", "conflict", "mismatch", "unreadable", ""
  };
  // The rows pin the order. A body with key_epoch and a valid began_at must come out as changing,
  // though it would also read as none declared. An epoch beside key_epoch makes it a root
  // mismatch, and a kind makes it unreadable, so both weigh more than the key_epoch they
  // accompany. A body with only bound_root belongs to none of these and gives no result.
  const std::vector<Case> cases = {
      {R"({"key_epoch":4,"began_at":10})", "changing"},
      {R"({"began_at":10,"key_epoch":4})", "changing"},
      {R"({"key_epoch":4})", "none declared"},
      {R"({"current_key_epoch":6})", "conflict"},
      {R"({"epoch":2,"key_epoch":4})", "mismatch"},
      {R"({"kind":"whatever","key_epoch":4})", "unreadable"},
      {R"({"bound_root":[1]})", ""},
  };
  for (const auto& k : cases) {
    auto r = classify_fenced_conflict(c, k.body);
    // Stays empty when the outer result is none, which is what the last row expects. The outer
    // level says whether the body was recognised, the inner one whether it gave a statement or an
    // error.
    std::string got;
    if (r && *r) {
      if (std::holds_alternative<KeyEpochChanging>(**r)) got = "changing";
      if (std::holds_alternative<NoChangeDeclared>(**r)) got = "none declared";
      if (std::holds_alternative<KeyEpochConflict>(**r)) got = "conflict";
    } else if (r) {
      // The command error inside the failure is optional too, so its presence is tested before its
      // kind is asked for. Whatever isn't a root mismatch is labelled unreadable.
      got = (*r).error().error && (*r).error().error->kind() == CommandError::Kind::RootMismatch
                ? "mismatch"
                : "unreadable";
    }
    EXPECT_EQ(got, k.outcome) << k.body;
  }
}

TEST(ConflictBodies, BoundRootAndPredecessorConflicts) {
  const RelayClient c = offline_client();
  auto bound = BoundRootConflict::from_body(R"({"bound_root":)" + ids(3, 16) + "}");
  ASSERT_TRUE(bound);
  // ids() repeats one number, so the first byte is enough to tell which root was read.
  EXPECT_EQ(bound->bound_root[0], 3);
  // Here an empty object is a fault, because bound_root is required. For the predecessor conflict
  // below the same text reads, as its successor may be absent.
  EXPECT_EQ(fault_of(BoundRootConflict::from_body("{}")), "missing field `bound_root`");

  // A null successor, an empty object and an empty array all mean that there is no successor. The
  // array form with one element fills it by position.
  const std::vector<std::pair<std::string, std::optional<int>>> reads = {
      {R"({"successor":null})", std::nullopt},    {"{}", std::nullopt},        {"[]", std::nullopt},
      {R"({"successor":)" + ids(8, 16) + "}", 8}, {"[" + ids(9, 16) + "]", 9},
  };
  for (const auto& [body, first] : reads) {
    // Two steps: the first reads the body, the second passes a good record through or turns a
    // failed read into a failure that carries a command error.
    auto r =
        relay_wire::predecessor_conflict_or_unreadable(relay_wire::read_root_conflict(body), c);
    ASSERT_TRUE(r) << body;
    ASSERT_EQ(r->successor.has_value(), first.has_value()) << body;
    if (first) {
      EXPECT_EQ((*r->successor)[0], *first);
    }
  }
  // Three different causes, namely text that isn't JSON, a successor of the wrong type and an
  // array of two elements, must all end in one and the same message. The reader's own fault text
  // doesn't appear in it.
  for (const std::string body : {"not json", R"({"successor":"ab"})", R"([null,1])"}) {
    auto r =
        relay_wire::predecessor_conflict_or_unreadable(relay_wire::read_root_conflict(body), c);
    ASSERT_FALSE(r) << body;
    // The message below is reached through an optional, so its presence has to be asserted first.
    ASSERT_TRUE(r.error().error);
    EXPECT_EQ(r.error().error->message(),
              "sync error: the relay answered, but its response couldn't be read. Check that the "
              "relay and the app are compatible versions");
  }
}

// ---- Account, device, key-epoch, root and vault-index records ----

TEST(AccountRecords, ReadOrFailAsTheirTablesSay) {
  // These three texts are left open on purpose so that the rows can finish them. `device` and
  // `root_min` lack only the closing brace, and more members may be appended before it. `vault`
  // stops right after the colon of "bytes", so a row must supply the number first.
  const std::string device = R"({"actor":7,"label":"desk","created_s":1,"last_seen_s":2)";
  const std::string root_min = R"({"root":)" + ids(1, 16) + R"(,"blob":[5],"epoch":3)";
  const std::string vault = R"({"vault":)" + ids(2, 16) + R"(,"created_at":1,"bytes":)";
  struct Case {
    std::string name;
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string fault;
  };
  // In array form a root may stop early, but not before its last required member: epoch is the
  // fifth element, so four elements fail and five read. Null is accepted for key_source, which is
  // optional, but not for retired, which is a plain boolean. A fault inside a list comes out as
  // the inner record's own text: the device holding only an actor reports the missing label, with
  // no mention of the list.
  const std::vector<Case> cases = {
      {"a device without attest", reader<DeviceEntry>(), device + "}", ""},
      {"a device created at 1.0", reader<DeviceEntry>(),
       R"({"actor":7,"label":"desk","created_s":1.0,"last_seen_s":2})",
       "invalid type: floating point `1.0`, expected u64"},
      {"a device list", reader<DevicesResponse>(),
       R"({"read_seq":4,"devices":[)" + device + "}," + device + R"(,"attest":null}]})", ""},
      {"a device list without read_seq", reader<DevicesResponse>(), R"({"devices":[]})",
       "missing field `read_seq`"},
      {"a device list with a bad device", reader<DevicesResponse>(),
       R"({"read_seq":4,"devices":[{"actor":7}]})", "missing field `label`"},
      {"a root of three members", reader<RootRecord>(), root_min + "}", ""},
      {"a root as a four-element array", reader<RootRecord>(), "[" + ids(1, 16) + ",[5],null,null]",
       "invalid length 4, expected struct RootRecord with 14 elements"},
      {"a root as a five-element array", reader<RootRecord>(),
       "[" + ids(1, 16) + ",[5],null,null,3]", ""},
      {"a root key source \"Derived\"", reader<RootRecord>(),
       root_min + R"(,"key_source":"Derived"})", "unknown variant `Derived`, expected `derived`"},
      {"a root key source null", reader<RootRecord>(), root_min + R"(,"key_source":null})", ""},
      {"a root retired as null", reader<RootRecord>(), root_min + R"(,"retired":null})",
       "invalid type: null, expected a boolean"},
      {"a key epoch changing 1", reader<KeyEpochStatus>(), R"({"key_epoch":1,"changing":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"a key epoch status", reader<KeyEpochStatus>(), R"({"changing":true,"key_epoch":1})", ""},
      {"a kit seed", reader<KitSeedRecord>(), R"({"blob":[1,2],"kit_generation":3})", ""},
      {"a kit seed without blob", reader<KitSeedRecord>(), R"({"kit_generation":3})",
       "missing field `blob`"},
      {"a vault index entry", reader<VaultIndexEntry>(), vault + "9}", ""},
      {"a negative byte count", reader<VaultsResponse>(),
       R"({"allowance_bytes":1,"vaults":[)" + vault + "-1}]}",
       "invalid value: integer `-1`, expected u64"},
      {"a vault key source \"derived\"", reader<VaultsResponse>(),
       R"({"allowance_bytes":1,"vaults":[)" + vault + R"(9,"key_source":"derived"}]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.fault) << c.name << ": " << c.text;
}

TEST(AccountRecords, DefaultsAndValues) {
  // Without the member there is no attest value, while an empty list in the next read gives a
  // value that is empty. The two must stay distinct.
  auto plain =
      read_whole<DeviceEntry>(R"({"actor":7,"label":"desk","created_s":1,"last_seen_s":2})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->attest, std::nullopt);
  auto empty = read_whole<DeviceEntry>(
      R"({"actor":7,"label":"desk","created_s":1,"last_seen_s":2,"attest":[]})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->attest);
  EXPECT_TRUE(empty->attest->empty());

  // The three required members are given out of order, and everything else is left to its default.
  auto root = read_whole<RootRecord>(R"({"epoch":3,"blob":[5],"root":)" + ids(1, 16) + "}");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->epoch, 3u);
  // One expression covers nine optionals: a single one holding a value would make it true and fail
  // the check.
  EXPECT_FALSE(root->generation || root->stored_generation || root->key_source || root->parent ||
               root->record || root->successor || root->successor_certificate ||
               root->predecessor || root->predecessor_certificate);
  EXPECT_FALSE(root->retired);
  // kit_wrap isn't an optional, so for it an absent member and an empty list look the same.
  EXPECT_TRUE(root->kit_wrap.empty());

  // The array form follows declaration order.
  auto array = read_whole<RootRecord>("[" + ids(1, 16) + ",[5]," + ids(2, 16) + "," + ids(3, 16) +
                                      ",4,\"derived\"," + ids(5, 16) + ",[6],true," + ids(7, 16) +
                                      ",[8]," + ids(9, 16) + ",[10],[11]]");
  // Each member has a number of its own, from 1 for the root up to 11 for kit_wrap, so two members
  // read in the wrong order would show as swapped numbers below.
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ((*array->generation)[0], 2);
  EXPECT_EQ((*array->stored_generation)[0], 3);
  EXPECT_EQ(array->epoch, 4u);
  EXPECT_EQ(array->key_source, KeySource::Derived);
  EXPECT_EQ((*array->parent)[0], 5);
  EXPECT_EQ(*array->record, std::vector<std::uint8_t>{6});
  EXPECT_TRUE(array->retired);
  EXPECT_EQ((*array->successor)[0], 7);
  EXPECT_EQ(*array->successor_certificate, std::vector<std::uint8_t>{8});
  EXPECT_EQ((*array->predecessor)[0], 9);
  EXPECT_EQ(*array->predecessor_certificate, std::vector<std::uint8_t>{10});
  EXPECT_EQ(array->kit_wrap, std::vector<std::uint8_t>{11});
}

TEST(AccountRecords, KeySourceReaderAndWriter) {
  // A null is a successful read that holds no source. That differs from the failed read of a
  // wrongly capitalised name further down.
  for (const auto& [text, value] :
       {std::pair{std::string("\"derived\""), std::optional<KeySource>(KeySource::Derived)},
        std::pair{std::string("null"), std::optional<KeySource>()}}) {
    relay_wire::WireReader r(text);
    auto k = relay_wire::read_key_source(r);
    ASSERT_TRUE(k) << text;
    EXPECT_EQ(*k, value);
  }
  relay_wire::WireReader bad("\"Derived\"");
  EXPECT_FALSE(relay_wire::read_key_source(bad));

  // The field is written once as the first member and once after another, since the separating
  // comma is needed only in the second case.
  BodyWriter first;
  ser_key_source_field(first);
  EXPECT_EQ(first.finish(), R"({"key_source":"derived"})");
  BodyWriter after;
  after.u64("a", 1);
  ser_key_source_field(after);
  EXPECT_EQ(after.finish(), R"({"a":1,"key_source":"derived"})");
}

// The fuzz target's body over seeds of every record, mutated: every run
// ends in a value or an error (and, in this build, under the sanitizers).
TEST(RelayRecordsMutation, EveryMutantEndsInAValueOrAnError) {
  // The seeds cover three sorts of input: JSON records, binary history frames and relay origins.
  // The frames are built with an explicit length because the first holds a zero byte, at which a
  // string made from the bare literal would end.
  const std::vector<std::string> seeds = {
      envelope(),
      R"({"verdict":"ok","pages":[{"page":)" + ids(2, 16) +
          R"(,"server_vv":{"7":1},"summary":{"actors":{"7":[0,1,)" + ids(9, 32) +
          R"(]}},"has_snapshot":false,"upload":{"straggler":{"compaction_ref":null}},"download":[)" +
          envelope() + R"(]}],"snapshot_gaps":{"pages":[],"next":null},"history":{"a":[1]}})",
      R"({"root":)" + ids(1, 16) + R"(,"blob":[5],"epoch":3,"key_source":"derived"})",
      R"({"read_seq":4,"devices":[{"actor":7,"label":"d","created_s":1,"last_seen_s":2}]})",
      R"({"allowance_bytes":1,"vaults":[{"vault":)" + ids(2, 16) +
          R"(,"created_at":1,"bytes":9}]})",
      R"({"kind":"seed_conflict","current_kit_generation":7})",
      R"({"key_epoch":4,"began_at":-1})",
      R"({"successor":null})",
      R"({"records":[{"actor":7,"seq":1,"blob":null,"nonce":)" + ids(2, 24) +
          R"(,"ciphertext":[1]}],"through":3,"next":[7,2],"writes":[{"actor":7,"seq":1,)"
          R"("outcome":"missing_blob","sentence":"s"}],"deletes":{"other":["x"]},"keys":[[7,1]],)"
          R"("cut":true})",
      R"({"records":[{"asset":)" + ids(4, 16) + R"(,"revision":[3,5],"nonce":)" + ids(1, 24) +
          R"(,"ciphertext":[],"kept":{"revision":{"counter":2,"actor":5},"blob":{"seal":)" +
          ids(5, 16) + R"(,"total_len":9,"nonce":)" + ids(6, 24) + R"(}}}],"writes":[{"asset":)" +
          ids(4, 16) + R"(,"outcome":"stale"}]})",
      R"({"kind":"quota","sentence":"full"})",
      R"({"other":{"sentence":"x"}})",
      // A history frame's part, and gone.
      std::string("\x01\x00\x05\x0a", 4) + std::string(24, '\x07') + "\x03abc",
      std::string("\x01\x01", 2),
      "  HTTPS://Relay.Example.:8443/p?q",
      "http://[::1]:8080",
  };
  // Mostly characters that mean something in JSON: brackets, quotes, digits, signs and the letters
  // needed to spell true, false and null. The last two bytes aren't valid UTF-8 by themselves.
  const std::string alphabet = "{}[]\",:0123456789-.eE tnuflrsa\\\x80\xff";
  // The origin check logs the unusable ones.
  log::CaptureLog quiet;
  // The seed is fixed, so a failure can be repeated with the same build. The standard leaves the
  // algorithm of uniform_int_distribution open, so another standard library may produce different
  // mutants.
  std::mt19937 rng(20260);
  // Gives an index from 0 to n - 1. `n` must not be 0, because n - 1 would then wrap round to the
  // largest size_t.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 6000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    const std::size_t edits = 1 + pick(4);
    // Erasing can use up the whole text: with 2 bytes left, erasing 3 from position 0 leaves
    // nothing. The loop then ends, since pick() can't choose a position in an empty text. The
    // empty text is still passed on.
    for (std::size_t e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = pick(text.size());
      switch (pick(4)) {
        case 0: text[at] = alphabet[pick(alphabet.size())]; break;
        case 1: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        // Removes 1 to 8 bytes; near the end, erase simply takes what is left.
        case 2: text.erase(at, 1 + pick(8)); break;
        // Copies a stretch of 1 to 16 bytes from elsewhere in the text, which can repeat members
        // or open further nesting that single-byte edits would seldom reach. substr makes a
        // separate string, so the insert doesn't read from the text it is changing.
        default: text.insert(at, text.substr(pick(text.size()), 1 + pick(16))); break;
      }
    }
    // Nothing is asserted about the result, since a mutant may still be valid. The test fails only
    // if the call doesn't come back normally.
    nolvi::fuzzing::read_relay_records(text);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client

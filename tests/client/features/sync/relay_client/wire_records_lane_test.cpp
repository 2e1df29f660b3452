// The asset and history lanes' records, the history blob answers and the
// binary history frame, read through their member tables; the request
// member writers, and every written form read back through its reader.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <random>

#include "client/features/sync/relay_client/wire_records.hpp"
#include "sync-protocol/compact.hpp"
#include "tests/client/features/sync/relay_client/record_faults.hpp"

// Under AddressSanitizer its allocation hooks watch what a decoder asks
// for; the runtime has them whether or not its headers are installed.
#if defined(__SANITIZE_ADDRESS__)
#define NOLVI_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The inner test sits on its own line pair because a preprocessor that lacks __has_feature
// couldn't parse the call if both were joined with &&.
#define NOLVI_ALLOCATION_HOOKS 1
#endif
#endif
#if defined(NOLVI_ALLOCATION_HOOKS)
// Declared by hand so the test needs no sanitizer header; the signature has to match the runtime's
// C symbol. The frame test below takes a zero return as a failed install.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace nolvi::features::sync::relay_client {
namespace {

using relay_wire::read_whole;

// nums(5, 3) gives [5,5,5] and a count of 0 gives []. The value is an int, not a byte, so that
// cases can also write 256, the first number a u8 reader has to refuse.
std::string nums(int n, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(n);
  return out + "]";
}

using testing::fault_of;
using testing::reader;

// One row of a table test: `read` parses `text` as one record type and returns the fault text,
// which must equal `fault` in full. A reworded reader message therefore fails the row even when
// the input is still refused.
struct Case {
  std::string name;
  std::function<std::string(std::string_view)> read;
  std::string text;
  std::string fault;  // "" reads
};

// ---- Asset records ----

const std::string kBlob =
    R"({"seal":)" + nums(5, 16) + R"(,"total_len":9,"nonce":)" + nums(6, 24) + "}";

// An asset record with its four required members and `extra` inside.
std::string asset_record(std::string_view extra = "", std::string_view revision = "") {
  // An empty `revision` selects the object form; any other text goes in verbatim, which lets a
  // case pass [3,5] or the too short [3]. `extra` lands right after the ciphertext, so it has to
  // bring its own leading comma.
  const std::string rev = revision.empty() ? R"({"counter":3,"actor":5})" : std::string(revision);
  return R"({"asset":)" + nums(4, 16) + R"(,"revision":)" + rev + R"(,"nonce":)" + nums(1, 24) +
         R"(,"ciphertext":[7,8])" + std::string(extra) + "}";
}

// Absent and null are different things here: `blob` may be either, while `records` may be left out
// but not be null. Array forms differ too: [] reads as an AssetResponse, whose members all have
// defaults, but three elements don't read as an AssetRecord, whose message asks for 6 although two
// of its members may be missing from an object. With several required members missing, the first
// one declared is named.
TEST(AssetRecords, ReadOrFailAsTheirTablesSay) {
  const std::vector<Case> cases = {
      {"the empty answer", reader<AssetResponse>(), "{}", ""},
      {"the empty answer as an array", reader<AssetResponse>(), "[]", ""},
      {"a record without blob and kept", reader<AssetRecord>(), asset_record(), ""},
      {"a record with blob null", reader<AssetRecord>(), asset_record(R"(,"blob":null)"), ""},
      {"a record with a kept slot", reader<AssetRecord>(),
       asset_record(R"(,"kept":{"revision":[2,5],"blob":)" + kBlob + "}"), ""},
      {"a kept slot without blob", reader<AssetRecord>(),
       asset_record(R"(,"kept":{"revision":[2,5]})"), "missing field `blob`"},
      {"a kept slot without revision", reader<AssetRecord>(),
       asset_record(R"(,"kept":{"blob":)" + kBlob + "}"), "missing field `revision`"},
      {"a revision as its two numbers", reader<AssetRecord>(), asset_record("", "[3,5]"), ""},
      {"a revision of one number", reader<AssetRecord>(), asset_record("", "[3]"),
       "invalid length 1, expected struct AssetRevision with 2 elements"},
      {"a seal of 15 numbers", reader<AssetBlobRef>(),
       R"({"seal":)" + nums(5, 15) + R"(,"total_len":9,"nonce":)" + nums(6, 24) + "}",
       "invalid length 15, expected an array of length 16"},
      {"an empty ciphertext", reader<AssetRecord>(),
       R"({"asset":)" + nums(4, 16) + R"(,"revision":[1,1],"nonce":)" + nums(1, 24) +
           R"(,"ciphertext":[]})",
       ""},
      {"a record that stops before its ciphertext", reader<AssetRecord>(),
       "[" + nums(4, 16) + ",[1,1]," + nums(1, 24) + "]",
       "invalid length 3, expected struct AssetRecord with 6 elements"},
      {"a record missing all: the first listed", reader<AssetRecord>(), R"({"kept":null})",
       "missing field `asset`"},
      {"two writes members", reader<AssetResponse>(), R"({"writes":[],"writes":[]})",
       "duplicate field `writes`"},
      {"an outcome \"Stored\"", reader<AssetWriteResult>(),
       R"({"asset":)" + nums(4, 16) + R"(,"outcome":"Stored"})",
       "unknown variant `Stored`, expected one of `stored`, `stale`, `refused`"},
      {"records as null", reader<AssetResponse>(), R"({"records":null})",
       "invalid type: null, expected a sequence"},
      {"a bad record fails the answer", reader<AssetResponse>(),
       R"({"records":[)" + asset_record() + R"(,{"asset":[]}]})",
       "invalid length 0, expected an array of length 16"},
  };
  // EXPECT rather than ASSERT, so one bad row doesn't hide the ones after it. The name and input
  // are printed because the compared strings alone don't tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.fault) << c.name << ": " << c.text;
}

// The table above shows what is accepted; here the parsed values are checked, so that a reader
// which accepts the text but fills the wrong member is noticed.
TEST(AssetRecords, ValuesAndDefaults) {
  auto empty = read_whole<AssetResponse>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->records.empty() && empty->writes.empty());
  EXPECT_FALSE(empty->through || empty->capture || empty->next);

  // Three spellings of one record: optional members absent, the same members null, and the
  // revision as an array. They have to compare equal, so code after the reader can't tell which
  // form the relay sent.
  auto plain = read_whole<AssetRecord>(asset_record());
  auto with_null = read_whole<AssetRecord>(asset_record(R"(,"blob":null,"kept":null)"));
  auto array_revision = read_whole<AssetRecord>(asset_record("", "[3,5]"));
  // This must stay fatal, since the lines below dereference the three results without looking
  // again.
  ASSERT_TRUE(plain && with_null && array_revision);
  EXPECT_FALSE(plain->blob || plain->kept);
  EXPECT_EQ(*plain, *with_null);
  EXPECT_EQ(*plain, *array_revision);
  // The numbers differ on purpose: in [3,5] the counter is first and the actor second, and swapped
  // members would give {5, 3}.
  EXPECT_EQ(plain->revision, (db::AssetRevision{3, 5}));
  EXPECT_EQ(plain->ciphertext, (std::vector<std::uint8_t>{7, 8}));

  // The array form follows declaration order: records, through, capture,
  // next, writes.
  auto answer = read_whole<AssetResponse>(
      "[[" + asset_record(R"(,"blob":)" + kBlob) + "],12,null," + nums(9, 16) +
      ",[{\"asset\":" + nums(4, 16) + R"(,"outcome":"stale"}]])");
  // Traced through the text: the one-record array is `records`, 12 is `through`, null is
  // `capture`, the sixteen nines are `next`, and the last array is `writes`.
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->records.size(), 1u);
  ASSERT_TRUE(answer->records[0].blob);
  EXPECT_EQ(answer->records[0].blob->total_len, 9u);
  EXPECT_EQ(answer->records[0].blob->seal[0], 5);
  EXPECT_EQ(answer->through, 12u);
  // In the array form null holds the place of an absent member. Leaving it out would put the
  // sixteen nines where `capture` is read.
  EXPECT_FALSE(answer->capture);
  EXPECT_EQ((*answer->next)[0], 9);
  ASSERT_EQ(answer->writes.size(), 1u);
  EXPECT_EQ(answer->writes[0].outcome, AssetWriteOutcome::Stale);
}

// ---- History records ----

std::string history_row(std::string_view extra = "", std::string_view nonce = "") {
  // An empty `nonce` means 24 twos; another array can be passed to test lengths of 23 or 25 and
  // byte values out of range. As with the asset records, `extra` starts with a comma.
  const std::string n = nonce.empty() ? nums(2, 24) : std::string(nonce);
  return R"({"actor":7,"seq":42,"nonce":)" + n + R"(,"ciphertext":[1])" + std::string(extra) + "}";
}

// Builds an answer with a single member. Neither argument is escaped, so `value` has to be
// finished JSON.
std::string in_history(std::string_view member, std::string_view value) {
  return "{\"" + std::string(member) + "\":" + std::string(value) + "}";
}

// The outcome types share one pattern. A variant without data reads as a bare string or as an
// object with null under its name, while `other` carries a sentence and so needs a value, as an
// object or a one-element array. Two keys in the object are refused, since they would name two
// outcomes at once. Of the answer's own members, `deletes` may be null, but `records`, `keys`,
// `writes` and `cut` may not.
TEST(HistoryRecords, ReadOrFailAsTheirTablesSay) {
  const auto history = reader<HistoryResponse>();
  const std::vector<Case> cases = {
      {"the empty answer", history, "{}", ""},
      {"deletes null", history, R"({"deletes":null})", ""},
      {"deletes applied", history, R"({"deletes":"applied"})", ""},
      {"deletes other with a record", history, R"({"deletes":{"other":{"sentence":"x"}}})", ""},
      {"deletes other with an array", history, R"({"deletes":{"other":["x"]}})", ""},
      {"deletes other bare", history, R"({"deletes":"other"})",
       "invalid type: unit variant, expected struct variant"},
      {"deletes other without its sentence", history, R"({"deletes":{"other":{}}})",
       "missing field `sentence`"},
      {"deletes applied with a value", history, R"({"deletes":{"applied":1}})",
       "invalid type: integer `1`, expected unit variant"},
      {"deletes of two variants", history, R"({"deletes":{"applied":null,"deferred":null}})",
       "invalid length: expected a map with a single key"},
      {"deletes unknown", history, R"({"deletes":"dropped"})",
       "unknown variant `dropped`, expected one of `applied`, `deferred`, `other`"},
      {"deletes as a number", history, R"({"deletes":3})",
       "invalid type: integer `3`, expected enum HistoryDeleteOutcome"},
      {"records null", history, R"({"records":null})", "invalid type: null, expected a sequence"},
      {"keys null", history, R"({"keys":null})", "invalid type: null, expected a sequence"},
      {"writes null", history, R"({"writes":null})", "invalid type: null, expected a sequence"},
      {"cut null", history, R"({"cut":null})", "invalid type: null, expected a boolean"},
      {"a string for the answer", history, R"("x")",
       "invalid type: string \"x\", expected struct HistoryResponse"},
      {"a row without blob", reader<HistoryRow>(), history_row(), ""},
      {"a row with blob null", reader<HistoryRow>(), history_row(R"(,"blob":null)"), ""},
      {"a row without nonce", reader<HistoryRow>(), R"({"actor":7,"seq":42,"ciphertext":[1]})",
       "missing field `nonce`"},
      {"a row without ciphertext", reader<HistoryRow>(),
       R"({"actor":7,"seq":42,"nonce":)" + nums(2, 24) + "}", "missing field `ciphertext`"},
      {"a nonce of 23", reader<HistoryRow>(), history_row("", nums(2, 23)),
       "invalid length 23, expected an array of length 24"},
      {"a nonce of 25", reader<HistoryRow>(), history_row("", nums(2, 25)),
       "invalid length 25, expected an array of length 24"},
      {"a blob of 15", reader<HistoryRow>(), history_row(R"(,"blob":)" + nums(3, 15)),
       "invalid length 15, expected an array of length 16"},
      {"a ciphertext byte of 256", reader<HistoryRow>(),
       R"({"actor":7,"seq":42,"nonce":)" + nums(2, 24) + R"(,"ciphertext":[1,256]})",
       "invalid value: integer `256`, expected u8"},
      {"a nonce byte of 256", reader<HistoryRow>(), history_row("", nums(256, 24)),
       "invalid value: integer `256`, expected u8"},
      {"a bad row fails the answer", history,
       in_history("records", "[" + history_row("", nums(2, 23)) + "]"),
       "invalid length 23, expected an array of length 24"},
      {"an outcome string", reader<HistoryWriteResult>(),
       R"({"actor":7,"seq":1,"outcome":"missing_blob"})", ""},
      {"an outcome object", reader<HistoryWriteResult>(),
       R"({"actor":7,"seq":1,"outcome":{"missing_blob":null}})", ""},
      {"an unknown outcome", reader<HistoryWriteResult>(),
       R"({"actor":7,"seq":1,"outcome":"lost"})",
       "unknown variant `lost`, expected one of `stored`, `refused`, `missing_blob`, `quota`, "
       "`capped`, `deferred`, `other`"},
      {"a coordinate [7,42]", reader<HistoryCoordinate>(), "[7,42]", ""},
      {"a coordinate [7]", reader<HistoryCoordinate>(), "[7]",
       "invalid length 1, expected struct HistoryCoordinate with 2 elements"},
      {"a coordinate of three", reader<HistoryCoordinate>(), "[7,42,1]",
       "invalid length 3, expected struct HistoryCoordinate with 2 elements"},
      {"a session token", reader<HistorySessionResponse>(), R"({"token":"t"})", ""},
      {"a session without token", reader<HistorySessionResponse>(), "{}", "missing field `token`"},
      {"a session as []", reader<HistorySessionResponse>(), "[]",
       "invalid length 0, expected struct HistorySessionResponse with 1 element"},
      {"a refusal without sentence", reader<HistoryBlobRefusal>(), R"({"kind":"quota"})", ""},
      {"a refusal without kind", reader<HistoryBlobRefusal>(), R"({"sentence":"x"})",
       "missing field `kind`"},
      {"a refusal of an unknown kind", reader<HistoryBlobRefusal>(), R"({"kind":"full"})",
       "unknown variant `full`, expected one of `unbound_vault`, `blob_named`, `blob_differs`, "
       "`part_conflict`, `quota`, `capped`, `staged_cap`, `reset_window`, `other`"},
      {"a commit committed", reader<HistoryCommitOutcome>(), R"("committed")", ""},
      {"a commit other bare", reader<HistoryCommitOutcome>(), R"("other")",
       "invalid type: unit variant, expected struct variant"},
      {"a commit other as a string", reader<HistoryCommitOutcome>(), R"({"other":"x"})",
       "invalid type: string \"x\", expected struct variant HistoryCommitOutcome::Other"},
      {"a commit other as []", reader<HistoryCommitOutcome>(), R"({"other":[]})",
       "invalid length 0, expected struct variant HistoryCommitOutcome::Other with 1 element"},
      {"a commit superseded", reader<HistoryCommitOutcome>(), R"("superseded")",
       "unknown variant `superseded`, expected one of `committed`, `missing_parts`, "
       "`hash_mismatch`, `refused`, `replayed`, `other`"},
      {"a commit of an empty object", reader<HistoryCommitOutcome>(), "{}",
       "invalid length 0, expected a map with a single key"},
  };
  // The comparison includes the list of known variants in a message, so adding a variant to an
  // outcome type means updating the expected texts above.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.fault) << c.name << ": " << c.text;
}

// Checks the values behind the accepted forms: defaults for absent members, equal results for
// alternative spellings, and the position of each member in the array form.
TEST(HistoryRecords, ValuesAndDefaults) {
  auto empty = read_whole<HistoryResponse>("{}");
  ASSERT_TRUE(empty);
  // Compares with a default-constructed answer, so a new member whose default differs between the
  // reader and the struct shows up here. The lines below then pin what those defaults are.
  EXPECT_EQ(*empty, HistoryResponse{});
  EXPECT_FALSE(empty->cut);
  EXPECT_FALSE(empty->through || empty->capture || empty->next || empty->deletes);
  EXPECT_EQ(*read_whole<HistoryResponse>(R"({"deletes":null})"), HistoryResponse{});

  // Alike pairs read the same.
  const std::vector<std::pair<std::string, std::string>> alike = {
      {R"({"writes":[{"actor":7,"seq":1,"outcome":"missing_blob"}]})",
       R"({"writes":[{"actor":7,"seq":1,"outcome":{"missing_blob":null}}]})"},
      {R"({"deletes":{"other":{"sentence":"x"}}})", R"({"deletes":{"other":["x"]}})"},
      {R"({"next":{"actor":7,"seq":42}})", R"({"next":[7,42]})"},
      {"{\"records\":[" + history_row() + "]}",
       "{\"records\":[" + history_row(R"(,"blob":null)") + "]}"},
  };
  // Both spellings have to parse before they are compared; otherwise the dereferences below would
  // touch a result that holds no value.
  for (const auto& [a, b] : alike) {
    auto x = read_whole<HistoryResponse>(a);
    auto y = read_whole<HistoryResponse>(b);
    ASSERT_TRUE(x && y) << a << " / " << b;
    EXPECT_EQ(*x, *y) << a;
  }

  auto other = read_whole<HistoryResponse>(R"({"deletes":{"other":["x"]},"cut":true})");
  ASSERT_TRUE(other && other->deletes);
  // std::get throws if the variant holds another outcome, so a misread variant fails the test here
  // instead of passing unnoticed.
  EXPECT_EQ(std::get<history_delete_outcome::Other>(*other->deletes).sentence, "x");
  EXPECT_TRUE(other->cut);

  auto coordinate = read_whole<HistoryCoordinate>("[7,42]");
  ASSERT_TRUE(coordinate);
  EXPECT_EQ(*coordinate, (HistoryCoordinate{7, 42}));

  auto row = read_whole<HistoryRow>(history_row(R"(,"blob":)" + nums(3, 16)));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->actor, 7u);
  EXPECT_EQ(row->seq, 42u);
  // Looks at the last of the sixteen bytes, which a fill that stopped early would leave unset.
  EXPECT_EQ((*row->blob)[15], 3);

  // The array form follows declaration order.
  auto full = read_whole<HistoryResponse>(
      "[[" + history_row() + R"(],5,6,[7,8],[[7,42,"quota","full"]],"deferred",[[1,2]],true])");
  // Traced in order: one row, `through` 5, `capture` 6, `next` [7,8], one write result, the
  // deletes outcome, one key [1,2], and `cut` true. The values of neighbouring members differ, so
  // a shift by one place is visible.
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->records.size(), 1u);
  EXPECT_EQ(full->through, 5u);
  EXPECT_EQ(full->capture, 6u);
  EXPECT_EQ(full->next, (HistoryCoordinate{7, 8}));
  ASSERT_EQ(full->writes.size(), 1u);
  // The write result was itself an array, [7,42,"quota","full"]: actor, seq, outcome, then the
  // optional text. The object cases in the table above leave that text out.
  EXPECT_EQ(full->writes[0],
            (HistoryWriteResult{7, 42, HistoryWriteOutcome::Quota, std::string("full")}));
  EXPECT_TRUE(std::holds_alternative<history_delete_outcome::Deferred>(*full->deletes));
  EXPECT_EQ(full->keys, (std::vector<HistoryCoordinate>{{1, 2}}));
  EXPECT_TRUE(full->cut);

  auto refusal = relay_wire::read_history_blob_refusal(R"({"kind":"reset_window"})");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, (HistoryBlobRefusal{HistoryBlobRefusalKind::ResetWindow, std::nullopt}));
  // "later" isn't a member of the record. The reader has to skip it, so that an answer with added
  // members still reads.
  auto session = relay_wire::read_history_session_response(R"({"token":"abc","later":1})");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->token, "abc");
  const std::vector<std::pair<std::string, HistoryCommitOutcome>> commits = {
      {R"("committed")", history_commit_outcome::Committed{}},
      {R"({"missing_parts":null})", history_commit_outcome::MissingParts{}},
      {R"("hash_mismatch")", history_commit_outcome::HashMismatch{}},
      {R"("refused")", history_commit_outcome::Refused{}},
      {R"("replayed")", history_commit_outcome::Replayed{}},
      {R"({"other":{"sentence":"gone"}})", history_commit_outcome::Other{"gone"}},
      {R"({"other":["gone"]})", history_commit_outcome::Other{"gone"}},
  };
  // Covers the variants without data in both spellings, string and null-valued object, and `other`
  // in both of its forms. The error text in the assertion is evaluated only on failure, when there
  // is an error to read.
  for (const auto& [text, value] : commits) {
    auto c = relay_wire::read_history_commit_outcome(text);
    ASSERT_TRUE(c) << text << ": " << c.error();
    EXPECT_EQ(*c, value) << text;
  }
}

// ---- The history frame ----

using Bytes = std::vector<std::uint8_t>;

// Builds a part frame by hand: version 1, tag 0, offset and total as variable-length integers, the
// 24 nonce bytes with no length in front, then the slice behind its length. part_frame(0, 4, 3,
// {9,8,7,6}) thus starts 1, 0, 0, 4, followed by twenty-four threes. Nothing here ties the slice
// to the total, so tests can write frames whose numbers don't fit together.
Bytes part_frame(std::uint64_t offset, std::uint64_t total, std::uint8_t nonce_byte,
                 const Bytes& slice) {
  sync_protocol::compact::Writer w(1);
  w.variant(0);
  w.u64(offset);
  w.u64(total);
  Nonce nonce;
  nonce.fill(nonce_byte);
  w.fixed(nonce);
  w.bytes(slice);
  return w.take();
}

// Takes a vector so the cases can be written as plain byte lists; an empty optional is the
// decoder's one sign of failure, with no reason attached.
std::optional<HistoryBlobFrame> decode(const Bytes& bytes) {
  return decode_history_blob_frame(sync_protocol::ByteView(bytes));
}

// A frame must be used up exactly: one byte too many is refused just like one too few.
TEST(HistoryFrame, DecodesPartsAndGoneAndNothingElse) {
  // Version 1, then tag 1; this variant has no fields, so the two bytes are the whole frame.
  auto gone = decode({1, 1});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(std::holds_alternative<history_blob_frame::Gone>(*gone));

  const Bytes slice = {9, 8, 7, 6};
  // Both numbers need several bytes in seven-bit groups, three for the offset and four for the
  // total, so the decoder has to join groups in the right order to get them back.
  auto part = decode(part_frame(1'032'192, 4'194'320, 3, slice));
  ASSERT_TRUE(part);
  Nonce nonce;
  nonce.fill(3);
  EXPECT_EQ(std::get<history_blob_frame::Part>(*part),
            (history_blob_frame::Part{1'032'192, 4'194'320, nonce, slice}));
  // The maximum takes ten bytes, nine groups of seven bits and one last bit, which is the longest
  // form a u64 can need. The empty slice shows that a part without data still decodes.
  auto largest = decode(part_frame(std::numeric_limits<std::uint64_t>::max(),
                                   std::numeric_limits<std::uint64_t>::max(), 0, {}));
  ASSERT_TRUE(largest);
  EXPECT_EQ(std::get<history_blob_frame::Part>(*largest).offset,
            std::numeric_limits<std::uint64_t>::max());

  Bytes longer = part_frame(0, 4, 3, slice);
  longer.push_back(0);
  Bytes shorter = part_frame(0, 4, 3, slice);
  // The declared slice length stays 4 while three bytes are left.
  shorter.pop_back();
  // Each 0x80 holds seven zero bits and the flag that more follows, so this spells 0 in eleven
  // bytes where a u64 needs ten at most.
  Bytes eleven_byte_offset = {1, 0};
  for (int i = 0; i < 10; ++i) eleven_byte_offset.push_back(0x80);
  eleven_byte_offset.push_back(0);
  // The tags are 32-bit numbers in seven-bit groups. The six-byte one spells 1, the valid tag of a
  // gone frame, and is refused for its length alone. In the five-byte one the last group is 16
  // shifted by 28 bits, which is 2^32 and one past the largest tag.
  const std::vector<std::pair<std::string, Bytes>> undecodable = {
      {"nothing", {}},
      {"version 2", {2, 1}},
      {"version 0", {0, 1}},
      {"tag 2", {1, 2}},
      {"a six-byte tag", {1, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"a five-byte tag past 32 bits", {1, 0x80, 0x80, 0x80, 0x80, 0x10}},
      {"gone and one byte more", {1, 1, 0}},
      {"a part and one byte more", longer},
      {"a part one byte short", shorter},
      {"a part without its nonce", {1, 0, 0, 4}},
      {"an eleven-byte offset", eleven_byte_offset},
      {"no tag", {1}},
  };
  for (const auto& [name, bytes] : undecodable) EXPECT_FALSE(decode(bytes)) << name;
}

#if defined(NOLVI_ALLOCATION_HOOKS)
// The largest single allocation while armed.
std::atomic<bool> g_armed{false};
// Atomic because an allocation on any thread can reach the hook while it is armed.
std::atomic<std::size_t> g_largest{0};
// Runs inside the allocator, so it must not allocate itself: that would call the hook again.
void on_malloc(const volatile void*, std::size_t size) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange loads the current maximum into `seen`, so the loop ends either when this
  // size is stored or when another thread has stored one at least as large. A request of 64 after
  // one of 100 leaves 100.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}
// Frees don't change the largest request, but the installer takes a pair of hooks.
void on_free(const volatile void*) {}
#endif

// A length read from the wire has to be checked against the bytes left before it sizes a buffer.
// Otherwise a frame of a few dozen bytes could ask for a terabyte.
TEST(HistoryFrame, ADeclaredLengthPastTheBytesLeftFailsBeforeAnythingIsReserved) {
  sync_protocol::compact::Writer w(1);
  w.variant(0);
  w.u64(0);
  w.u64(std::uint64_t{1} << 40);
  w.fixed(Nonce{});
  // Writes just the slice length, at the place where part_frame writes length and bytes together.
  // The ten bytes appended below are what is really there, against 1,099,511,627,776 declared.
  w.u64(std::uint64_t{1} << 40);
  Bytes frame = w.take();
  frame.insert(frame.end(), 10, 0xaa);
#if defined(NOLVI_ALLOCATION_HOOKS)
  // Static so that repeating the test in one process doesn't install the pair again; installed
  // hooks stay for the life of the process, and g_armed decides when they count.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(installed);
  // Reset before arming, so that no earlier reading is carried into this measurement.
  g_largest = 0;
  g_armed = true;
#endif
  // The decoder call is the one thing measured. Its result is checked at the very end, because
  // assertions may allocate too.
  const auto decoded = decode(frame);
#if defined(NOLVI_ALLOCATION_HOOKS)
  g_armed = false;
  // Nothing near the declared 1 TiB: at most the frame's own few bytes.
  EXPECT_LT(g_largest.load(), std::size_t{4096});
  // The hooks do see what is asked.
  g_armed = true;
  // Asks for 65,536 bytes with the hook armed. Without this, a hook that never ran would also
  // leave a small maximum and the check above would prove nothing.
  auto probe = std::make_unique<std::uint8_t[]>(std::size_t{1} << 16);
  g_armed = false;
  // Gives the buffer a use, as a compiler may leave out an allocation that nothing needs.
  probe[0] = 1;
  EXPECT_GE(g_largest.load(), std::size_t{1} << 16);
#endif
  // Stands outside the conditional blocks, so builds without the sanitizer still check that the
  // frame is refused.
  EXPECT_FALSE(decoded);
}

// ---- The request member writers ----

TEST(MemberWriters, WriteTheirExactForms) {
  BodyWriter nonce;
  ser_nonce_field(nonce, Nonce{});
  EXPECT_EQ(nonce.finish(), R"({"nonce":)" + nums(0, 24) + "}");

  // Puts a plain member first, to show that the comma between members is written when a field
  // function follows another member.
  BodyWriter revision;
  revision.u64("a", 1);
  ser_revision_field(revision, 3, 5);
  EXPECT_EQ(revision.finish(), R"({"a":1,"revision":{"counter":3,"actor":5}})");

  // Keys are strings in JSON but have to go out in numeric order: 9 comes before 10, where sorting
  // them as text would put "10" first.
  std::string vector;
  ser_version_vector(vector, VersionVector{{{10, 1}, {9, 2}}});
  EXPECT_EQ(vector, R"({"9":2,"10":1})");
  std::string empty;
  ser_version_vector(empty, VersionVector{});
  EXPECT_EQ(empty, "{}");

  // The writer doesn't check for repeated names, which lets one body show the spelling of both
  // kinds.
  BodyWriter kinds;
  ser_part_kind_field(kinds, BlobKind::Compaction);
  ser_part_kind_field(kinds, BlobKind::Snapshot);
  EXPECT_EQ(kinds.finish(), R"({"kind":"compaction","kind":"snapshot"})");

  // The bracket put in beforehand has to survive: the function appends to the string, so a caller
  // can build an array piece by piece.
  std::string coordinate = "[";
  relay_wire::write_actor_seq(7, 42, coordinate);
  EXPECT_EQ(coordinate, R"([{"actor":7,"seq":42})");

  // A revision goes out counter first, whatever order the answer had.
  auto read = read_whole<db::AssetRevision>(R"({"actor":5,"counter":3})");
  ASSERT_TRUE(read);
  BodyWriter back;
  ser_revision_field(back, read->counter, read->actor);
  EXPECT_EQ(back.finish(), R"({"revision":{"counter":3,"actor":5}})");
}

// The value of `name` in a written object, read by T's reader.
template <class T>
std::expected<T, std::string> member_of(std::string_view object, std::string_view name) {
  // Walks the whole object even after the member is found, so a fault anywhere in the text is
  // reported, as is anything left over after the object.
  relay_wire::WireReader r(object);
  T out{};
  bool found = false;
  const bool ok = r.object([&](std::string_view key) {
    // The value of another member has to be consumed before the reader can go on to the next name.
    if (key != name) return r.skip();
    found = true;
    return relay_wire::read_value(r, out);
  });
  if (!ok || !r.finish()) return std::unexpected(r.error());
  // Without the flag, an absent member would come back as a default T and could pass for a written
  // zero.
  if (!found) return std::unexpected(std::string("no member ") + std::string(name));
  return out;
}

TEST(MemberWriters, GeneratedValuesReadBackUnchanged) {
  // A fixed seed and a generator whose sequence the standard defines give the same values on each
  // run, so a failing round can be repeated.
  std::mt19937_64 rng(20'109);
  auto u64 = [&] {
    // Edge values now and then, else any.
    switch (rng() % 4) {
      // About a quarter of the draws are 0 and a quarter the maximum; the rest are shifted right
      // by 0 to 63 bits, which spreads them over short and long numbers. The maximum matters
      // because a JSON number that passed through a double would lose digits above 2^53.
      case 0: return std::uint64_t{0};
      case 1: return std::numeric_limits<std::uint64_t>::max();
      default: return rng() >> (rng() % 64);
    }
  };
  auto fill = [&](auto& bytes) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  };
  for (int round = 0; round < 300; ++round) {
    Nonce nonce;
    fill(nonce);
    sync_protocol::Digest digest;
    fill(digest);
    const BlobKind kind = rng() % 2 ? BlobKind::Snapshot : BlobKind::Compaction;
    const db::AssetRevision revision{u64(), u64()};
    VersionVector vector;
    // Adds up to five entries. A key drawn twice, likely with 0 and the maximum, overwrites the
    // earlier one, so the map can be smaller than the count.
    for (std::uint64_t n = rng() % 6; n > 0; --n) vector.counts[u64()] = u64();
    const HistoryCoordinate coordinate{u64(), u64()};

    BodyWriter body;
    ser_nonce_field(body, nonce);
    ser_sha256_field(body, digest);
    ser_part_kind_field(body, kind);
    ser_revision_field(body, revision.counter, revision.actor);
    std::string v;
    ser_version_vector(v, vector);
    // The version vector and coordinate writers produce a bare value, unlike the field writers
    // above, so the member name is given here.
    body.raw("cut", v);
    std::string c;
    relay_wire::write_actor_seq(coordinate.actor, coordinate.seq, c);
    body.raw("from", c);
    const std::string text = body.finish();

    // Each lookup reads the full object again and skips the other members, so every written form
    // also has to pass the reader's skip.
    EXPECT_EQ(member_of<Nonce>(text, "nonce"), nonce) << text;
    EXPECT_EQ(member_of<sync_protocol::Digest>(text, "sha256"), digest) << text;
    EXPECT_EQ(member_of<BlobKind>(text, "kind"), kind) << text;
    EXPECT_EQ(member_of<db::AssetRevision>(text, "revision"), revision) << text;
    EXPECT_EQ(member_of<VersionVector>(text, "cut"), vector) << text;
    EXPECT_EQ(member_of<HistoryCoordinate>(text, "from"), coordinate) << text;
  }
}

// A batch request's lanes carry their writes in the shape the answers
// carry records: each written entry reads back as the answer's record.
TEST(MemberWriters, LaneWritesReadBackAsTheAnswersRecords) {
  std::mt19937_64 rng(20'107);
  BatchRequest request;
  // The lanes are optional; both have to exist before the loop writes through them.
  request.assets.emplace();
  request.history.emplace();
  for (int i = 0; i < 20; ++i) {
    AssetWrite a;
    for (auto& b : a.asset) b = static_cast<std::uint8_t>(rng());
    a.revision = {rng(), rng()};
    for (auto& b : a.nonce) b = static_cast<std::uint8_t>(rng());
    // Lengths run from 0 to 39, so an empty ciphertext can occur.
    a.ciphertext.resize(rng() % 40);
    for (auto& b : a.ciphertext) b = static_cast<std::uint8_t>(rng());
    // The record compared below has no place for this flag, so an entry has to read back the same
    // whether it is set or not.
    a.bytes_follow = rng() % 2;
    request.assets->writes.push_back(a);
    HistoryWrite h;
    h.actor = rng();
    h.seq = rng();
    // Roughly half of the rows carry a blob; for the others the reader has to return an empty
    // optional.
    if (rng() % 2) {
      h.blob.emplace();
      for (auto& b : *h.blob) b = static_cast<std::uint8_t>(rng());
    }
    for (auto& b : h.nonce) b = static_cast<std::uint8_t>(rng());
    h.ciphertext.resize(rng() % 40);
    for (auto& b : h.ciphertext) b = static_cast<std::uint8_t>(rng());
    request.history->writes.push_back(h);
    request.history->deletes.push_back({rng(), rng()});
  }
  request.history->from = FrameCoordinate{rng(), rng()};
  std::string body;
  write_batch_request(request, body);

  // The lanes' members, as the relay would read them.
  struct HistoryLane {
    std::vector<HistoryRow> writes;
    std::vector<HistoryCoordinate> deletes;
    std::optional<HistoryCoordinate> from;
  };
  relay_wire::WireReader r(body);
  std::vector<AssetRecord> asset_writes;
  HistoryLane history;
  // The nested calls share one reader and so one position: a lane's object has to be read to its
  // end before the outer walk can find the next lane.
  ASSERT_TRUE(r.object([&](std::string_view key) {
    if (key == "assets") {
      return r.object([&](std::string_view k) {
        return k == "writes" ? relay_wire::read_value(r, asset_writes) : r.skip();
      });
    }
    if (key == "history") {
      return r.object([&](std::string_view k) {
        if (k == "writes") return relay_wire::read_value(r, history.writes);
        if (k == "deletes") return relay_wire::read_value(r, history.deletes);
        if (k == "from") return relay_wire::read_value(r, history.from);
        return r.skip();
      });
    }
    return r.skip();
  })) << r.error();
  // Fatal, because the loop uses the same index on both lists and a longer result would run past
  // the request's end.
  ASSERT_EQ(asset_writes.size(), request.assets->writes.size());
  for (std::size_t i = 0; i < asset_writes.size(); ++i) {
    const AssetWrite& w = request.assets->writes[i];
    // The two empty members are `blob` and `kept`, which a write doesn't carry. Matching by index
    // also requires the entries to keep their order.
    EXPECT_EQ(asset_writes[i], (AssetRecord{w.asset, w.revision, w.nonce, w.ciphertext, {}, {}}));
  }
  EXPECT_EQ(history.writes, request.history->writes);
  ASSERT_EQ(history.deletes.size(), request.history->deletes.size());
  for (std::size_t i = 0; i < history.deletes.size(); ++i) {
    EXPECT_EQ(history.deletes[i].actor, request.history->deletes[i].actor);
    EXPECT_EQ(history.deletes[i].seq, request.history->deletes[i].seq);
  }
  // A missing `from` would leave the optional empty, which doesn't equal a coordinate, so this
  // also checks that the member was written.
  EXPECT_EQ(history.from,
            (HistoryCoordinate{request.history->from->actor, request.history->from->seq}));
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client

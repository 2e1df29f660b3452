/*
 * Feeds JSON text to VoiceReasonSpec::read_stored and compares the value read or the exact refusal
 * text. Command error descriptions go through the same reader: read_error wraps the text in a
 * host_error reason and hands back the description inside, and error_refusal keeps just the
 * refusal. The tables cover object and array shapes, tags, numbers, optional fields and fields
 * with two names. The later tests cover nesting depth, a round trip of the kinds, and deserialize,
 * which turns a refusal into nullopt and a logged warning.
 */
#include <string>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/error/command_error_description.hpp"
#include "client/error/voice_reason_description.hpp"

namespace nolvi {
namespace {

using Kind = CommandErrorSpec::Kind;

// The message a stored reason is refused with, or "" when it reads.
std::string refusal(std::string_view text) {
  const auto r = VoiceReasonSpec::read_stored(text);
  return r ? std::string() : r.error();
}

// A description read where descriptions are read: inside a stored host error.
std::expected<CommandErrorSpec, std::string> read_error(std::string_view json) {
  // The text is pasted in as it stands, so a caller must pass one complete JSON value.
  const auto r =
      VoiceReasonSpec::read_stored(R"({"kind":"host_error","error":)" + std::string(json) + "}");
  if (!r) return std::unexpected(r.error());
  // r.error() is the refusal text, while r->error() leads to the description the reason holds; it
  // is returned by value because r ends with this function.
  return *r->error();
}

std::string error_refusal(std::string_view json) {
  const auto r = read_error(json);
  return r ? std::string() : r.error();
}

// Kept in the order the unknown-variant refusal lists the tags. The order also gives their
// numbers: counted from 0, too_long is 3 and host_error is 22, so 23 is the first index refused.
const std::string kVoiceTags =
    "`unsupported_language`, `recording_not_here`, `not_ogg_opus`, `too_long`, `no_engine`, "
    "`model_load_failed`, `unknown_model`, `model_not_downloaded`, `download_status`, "
    "`download_interrupted`, `download_damaged`, `download_unwritable`, `helper_stopped`, "
    "`helper_missing`, `helper_silent`, `helper_not_started`, `helper_protocol`, "
    "`path_unsupported`, `below_os_floor`, `speech_data_failed`, `engine_failed`, "
    "`engine_unreachable`, `host_error`";

// An object is read by member name, so the tag may follow the fields, and members such as failure
// or extra are skipped; an array is read by place, the tag first and then the fields.
TEST(StoredReasonRead, ReadsBothShapes) {
  struct Case {
    std::string_view text;
    VoiceReasonSpec expected;
  };
  // 4294967295 and 65535 are the largest values of the 32-bit and 16-bit fields. The last row
  // gives the inner reason's tag as 3, which reads as too_long; the same number as the outermost
  // tag is refused in the next test.
  const Case cases[] = {
      {R"({"failure":true,"kind":"no_engine"})", VoiceReasonSpec::no_engine()},
      {R"( {"minutes":12,"kind":"too_long","extra":[{"deep":1}]} )", VoiceReasonSpec::too_long(12)},
      {R"(["too_long",12])", VoiceReasonSpec::too_long(12)},
      {R"(["no_engine"])", VoiceReasonSpec::no_engine()},
      {R"({"kind":"too_long","minutes":4294967295})", VoiceReasonSpec::too_long(4294967295u)},
      {R"({"kind":"download_status","status":65535})", VoiceReasonSpec::download_status(65535)},
      {R"({"kind":"model_load_failed","detail":"a\"b\\c\nd"})",
       VoiceReasonSpec::model_load_failed("a\"b\\c\nd")},
      {R"({"kind":"host_error","error":{"kind":"TranscriptionFailed","reason_spec":{"kind":3,"minutes":5}}})",
       VoiceReasonSpec::host_error(CommandErrorSpec(
           Kind::TranscriptionFailed, {CommandErrorSpec::Value(VoiceReasonSpec::too_long(5))}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = VoiceReasonSpec::read_stored(c.text);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

// Trouble with the syntax or the outermost tag is reported with the place reached in the text.
// Trouble with a field, an array's length or a nested description comes without a position.
TEST(StoredReasonRead, RefusalsWithTheirTexts) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  // A column is that of the last character read: in {"kind":"TooLong"} the tag's closing quote is
  // the 17th. Array lengths leave out the tag, so ["too_long"] has length 0 and ["too_long",1,2]
  // has length 2, and too few elements are worded differently from too many.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "expected ident at line 1 column 2"},
      {R"({"kind":"too_long","minutes":1,"minutes":2})", "duplicate field `minutes`"},
      {R"({"kind":"too_long"})", "missing field `minutes`"},
      {R"(["no_engine",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["too_long"])",
       "invalid length 0, expected struct variant VoiceReasonSpec::TooLong with 1 element"},
      {R"(["too_long",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"TooLong"})",
       "unknown variant `TooLong`, expected one of " + kVoiceTags + " at line 1 column 17"},
      {R"({"kind":"too_long","minutes":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"too_long","minutes":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"too_long","minutes":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"kind":"too_long","minutes":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"kind":"download_status","status":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"unknown_model","model":null})", "invalid type: null, expected a string"},
      {R"({"kind":3,"minutes":5})",
       "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"kind":"no_engine","kind":"no_engine"})", "duplicate field `kind` at line 1 column 26"},
      // The second tag is refused before the fault that follows it.
      {R"({"kind":"no_engine","kind":x)", "duplicate field `kind` at line 1 column 26"},
      {R"({"minutes":3})", "missing field `kind` at line 1 column 13"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum VoiceReasonSpec at line 1 "
       "column 1"},
      {R"("no_engine")",
       "invalid type: string \"no_engine\", expected internally tagged enum VoiceReasonSpec at "
       "line 1 column 11"},
      {R"({"kind":"no_engine"} x)", "trailing characters at line 1 column 22"},
      {R"({"kind":"host_error","error":{"detail":"x"}})", "missing field `kind`"},
      {R"({"kind":"host_error","error":5})",
       "invalid type: integer `5`, expected internally tagged enum CommandErrorSpec"},
      {R"({"kind":"host_error","error":{"kind":"TranscriptionFailed","reason_spec":"too_long"}})",
       "invalid type: string \"too_long\", expected internally tagged enum VoiceReasonSpec"},
      {R"({"kind":"host_error","error":{"kind":"TranscriptionFailed","reason_spec":{"kind":23}}})",
       "invalid value: integer `23`, expected variant index 0 <= i < 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.text), c.error);
  }
}

TEST(StoredReasonRead, NestedDescriptionRefusals) {
  struct Case {
    std::string_view json;
    std::string error;
  };
  // Built from name_of, so the expected list follows the enum; the cast relies on kinds numbered
  // from 0 without gaps. The 141 in the index row below is a literal and doesn't follow by itself.
  std::string spec_names;
  for (std::size_t i = 0; i < CommandErrorSpec::kind_count; ++i) {
    spec_names +=
        (i ? ", `" : "`") + std::string(CommandErrorSpec::name_of(static_cast<Kind>(i))) + "`";
  }
  // ExportStoreUnchecked takes its text as detail or failure, and the two count as one field: with
  // failure first, true is refused for its type; with detail first, failure is a duplicate before
  // its value is looked at. A null counts as given, so a second vault is a duplicate too.
  // 18446744073709551616 is one above the largest 64-bit value and is read as floating point. A
  // kind may be an index, but the enum fields behind and reason may not. In an array even an
  // optional field needs its place, so ["AccountSuspended"] is refused.
  const Case cases[] = {
      {R"({"kind":"not_found","detail":"x"})",
       "unknown variant `not_found`, expected one of " + spec_names},
      {R"({"kind":200})", "invalid value: integer `200`, expected variant index 0 <= i < 141"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":"Io","kind":"Io","detail":"x"})", "duplicate field `kind`"},
      {R"({"kind":"Io"})", "missing field `detail`"},
      {R"({"kind":"Io","detail":"x","detail":"x"})", "duplicate field `detail`"},
      {R"({"kind":"Io","detail":null})", "invalid type: null, expected a string"},
      {R"({"kind":"Io","detail":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"ExportStoreUnchecked","store":"sync_history","failure":true,"detail":"x"})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"kind":"ExportStoreUnchecked","store":"sync_history","detail":"x","failure":true})",
       "duplicate field `detail`"},
      {R"({"kind":"ImportStoreUnchecked","failure":"x","folder":"f","detail":"y"})",
       "duplicate field `detail`"},
      {R"({"kind":"VaultNameTaken","name":"n","free_name":null})", "missing field `closed`"},
      {R"({"kind":"VaultAdoptable","vault":null,"vault":"v","folder":"f"})",
       "duplicate field `vault`"},
      {R"({"kind":"RootMismatch","current":null})", "missing field `epoch`"},
      {R"({"kind":"ImportSyncHistoryHeld","path":"p"})", "missing field `folder`"},
      {R"({"kind":"ImageTooLarge","max_mib":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"ImageTooLarge","max_mib":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"kind":"ImageTooLarge","max_mib":1e2})",
       "invalid type: floating point `100.0`, expected u64"},
      {R"({"kind":"PasswordTooLong","max_bytes":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"kind":"PasswordTooLong","max_bytes":"1024"})",
       "invalid type: string \"1024\", expected u64"},
      {R"({"kind":"VersionMismatch","behind":"Relay"})",
       "unknown variant `Relay`, expected one of `relay`, `app`, `unknown`"},
      {R"({"kind":"VersionMismatch","behind":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"VersionMismatch","behind":{"app":null,"relay":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"VersionMismatch","behind":{"app":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"kind":"VersionMismatch","behind":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"kind":"ExportStoreUnopenable","store":"SyncHistory"})",
       "unknown variant `SyncHistory`, expected `sync_history` or `revision_history`"},
      {R"({"kind":"ExportStoreUnopenable","store":"sync_history "})",
       "unknown variant `sync_history `, expected `sync_history` or `revision_history`"},
      {R"({"kind":"ReopenStale","reason":2})", "invalid type: integer `2`, expected string or map"},
      {R"(["ExportOverBudget",120])",
       "invalid length 1, expected struct variant CommandErrorSpec::ExportOverBudget with 2 "
       "elements"},
      {R"(["ExportOverBudget",120,100,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["AccountSuspended"])",
       "invalid length 0, expected struct variant CommandErrorSpec::AccountSuspended with 1 "
       "element"},
      {R"(["VaultAdoptable",null,null])",
       "invalid length 2, expected struct variant CommandErrorSpec::VaultAdoptable with 3 "
       "elements"},
      {R"(["Offline",null])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_refusal(c.json), c.error);
  }
}

// An optional field left out of an object reads like a null: VaultAdoptable with just a folder
// equals its array form with two nulls. NotFound skips failure, which is no second name for its
// detail, while StartOverIncomplete does take source as one.
TEST(StoredReasonRead, NestedDescriptionsThatRead) {
  using V = CommandErrorSpec::Value;
  // Names the string alternative outright, because V can also hold an optional string, and values
  // holding different alternatives don't compare equal.
  const auto text = [](std::string s) { return V(std::in_place_type<std::string>, std::move(s)); };
  const auto none = V(std::in_place_type<std::optional<std::string>>);
  struct Case {
    std::string_view json;
    CommandErrorSpec expected;
  };
  // An enum field reads from its name or from a map with that name as the one key, whose value may
  // be null, as for app, or an empty map, as for sync_history.
  const Case cases[] = {
      {R"({"kind":"NotFound","detail":"d","failure":true})",
       CommandErrorSpec(Kind::NotFound, {text("d")})},
      {R"({"kind":1,"detail":"d"})", CommandErrorSpec(Kind::Io, {text("d")})},
      {R"({"kind":"StartOverIncomplete","source":"s"})",
       CommandErrorSpec(Kind::StartOverIncomplete, {text("s")})},
      {R"({"kind":"ExportStoreUnchecked","store":"revision_history","failure":"f"})",
       CommandErrorSpec(Kind::ExportStoreUnchecked, {V(HistoryStore::RevisionHistory), text("f")})},
      {R"({"kind":"ExportStoreUnopenable","store":{"sync_history":{}}})",
       CommandErrorSpec(Kind::ExportStoreUnopenable, {V(HistoryStore::SyncHistory)})},
      {R"({"kind":"VersionMismatch","behind":{"app":null}})",
       CommandErrorSpec(Kind::VersionMismatch, {V(SkewSide::App)})},
      {R"({"kind":"ReopenStale","reason":"already_open"})",
       CommandErrorSpec(Kind::ReopenStale, {V(ReopenStaleReason::AlreadyOpen)})},
      {R"({"kind":"VaultNameTaken","name":"n","closed":true})",
       CommandErrorSpec(Kind::VaultNameTaken, {text("n"), none, V(true)})},
      {R"({"kind":"RootMismatch","epoch":0})",
       CommandErrorSpec(Kind::RootMismatch, {none, V(std::uint64_t{0}), none})},
      {R"({"kind":"VaultAdoptable","folder":"f"})",
       CommandErrorSpec(Kind::VaultAdoptable, {none, none, text("f")})},
      {R"(["VaultAdoptable",null,null,"f"])",
       CommandErrorSpec(Kind::VaultAdoptable, {none, none, text("f")})},
      {R"(["ExportOverBudget",120,100])",
       CommandErrorSpec(Kind::ExportOverBudget, {V(std::uint64_t{120}), V(std::uint64_t{100})})},
      {R"(["AccountSuspended",null])", CommandErrorSpec(Kind::AccountSuspended, {none})},
      {R"({"kind":"PasswordTooLong","max_bytes":18446744073709551615})",
       CommandErrorSpec(Kind::PasswordTooLong, {V(std::uint64_t{18446744073709551615u})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto r = read_error(c.json);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
  // Read under its second name, written back under its own.
  EXPECT_EQ(read_error(R"({"kind":"StartOverIncomplete","source":"s"})")->write_json(),
            R"({"kind":"StartOverIncomplete","detail":"s"})");
}

// Each host error adds two levels: the description and its voice reason.
std::string nested_reason(int host_errors) {
  // Each round opens two objects, which one "}}" closes again, so the text has 2 * host_errors + 1
  // levels: nested_reason(1) has three.
  std::string text;
  for (int i = 0; i < host_errors; ++i) {
    text += R"({"kind":"host_error","error":{"kind":"TranscriptionFailed","reason_spec":)";
  }
  text += R"({"kind":"no_engine"})";
  for (int i = 0; i < host_errors; ++i) text += "}}";
  return text;
}

TEST(StoredReasonRead, NestingToTheLimit) {
  const auto deepest = VoiceReasonSpec::read_stored(nested_reason(63));  // 127 levels
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  // The class is taken through all 63 host errors from the no_engine at the bottom, which is not a
  // failure.
  EXPECT_FALSE(deepest->is_failure());
  // 64 host errors make 129 levels; this helper builds odd depths only, so 128 itself is not
  // tried. The column is left out of the comparison.
  const std::string refused = refusal(nested_reason(64));
  EXPECT_TRUE(refused.starts_with("recursion limit exceeded at line 1 column ")) << refused;
}

// Turns each row of the voice reason list into one sample and sends it through both written forms,
// so a kind added to the list is covered too.
TEST(StoredReasonRead, EveryKindRoundTrips) {
  const CommandErrorSpec io(Kind::Io,
                            {CommandErrorSpec::Value(std::in_place_type<std::string>, "d")});
  // A row's type is pasted onto NOLVI_VR_SAMPLE_ to pick the argument, and its tag names the
  // factory: a U32 row passes 4294967295u, a None row passes nothing. A row with a new type needs
  // a sample macro here before this compiles. The Error sample is the local io, which must stay
  // declared above.
  const std::vector<VoiceReasonSpec> all = {
#define NOLVI_VR_SAMPLE_None
#define NOLVI_VR_SAMPLE_Text "text \"q\" \u201c\u201d"
#define NOLVI_VR_SAMPLE_U32 4294967295u
#define NOLVI_VR_SAMPLE_U16 std::uint16_t{0}
#define NOLVI_VR_SAMPLE_Error io
#define NOLVI_X(Name, tag, type, field, failure, sentence) \
  VoiceReasonSpec::tag(NOLVI_VR_SAMPLE_##type),
      NOLVI_VOICE_REASON_KINDS(NOLVI_X)
#undef NOLVI_X
  };
  ASSERT_EQ(all.size(), VoiceReasonSpec::kind_count);
  for (const auto& reason : all) {
    SCOPED_TRACE(reason.write_json());
    const auto back = VoiceReasonSpec::read_stored(reason.write_json());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, reason);
    // The front-end form reads back to the same value: its flag is ignored.
    const auto front = VoiceReasonSpec::read_stored(reason.serialize_with_failure().dump());
    ASSERT_TRUE(front.has_value()) << front.error();
    EXPECT_EQ(*front, reason);
  }
}

// An absent reason and a readable one are both silent. An unreadable one gives the same nullopt as
// an absent one, so the warning is what tells them apart. The quiet cases run first because their
// checks need the whole capture to be empty.
TEST(StoredReasonDeserialize, NoneSilentlyOrWithAWarning) {
  log::CaptureLog capture;
  EXPECT_EQ(VoiceReasonSpec::deserialize(std::nullopt, "a.ogg"), std::nullopt);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(VoiceReasonSpec::deserialize(R"({"kind":"no_engine"})", "a.ogg"),
            VoiceReasonSpec::no_engine());
  EXPECT_TRUE(capture.events().empty());

  EXPECT_EQ(VoiceReasonSpec::deserialize("", "voice/a.ogg"), std::nullopt);
  // The path passed to deserialize comes back as a field of the warning, next to the reader's
  // refusal text.
  const auto events = capture.with_message("a transcription's stored reason was not read");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "nolvi_client_lib::features::voice::transcribe::store");
  EXPECT_EQ(events[0].field("error"), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(events[0].field("path"), "voice/a.ogg");
}

}  // namespace
}  // namespace nolvi

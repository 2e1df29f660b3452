/*
 * Checks how a command's arguments are read from an Invocation, and the exact words of a refusal,
 * which name the argument and the command. Readers return either a value or an error text; the
 * optional ones put a second, inner optional inside the success for a missing value. Much of the
 * file is about byte lists, which may arrive as an array, as a binary value kept whole or as
 * base64, and must read alike. The rest covers registered state, lists of accepted words and the
 * source text, where a key given twice can still be seen.
 */
#include "client/platform/shell/args.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace nolvi::platform::shell::args {
namespace {

// Every call carries the same command name, so the tests can spell out whole error texts.
Invocation call(Json body) {
  Invocation inv;
  inv.command = "activity_mark_seen";
  inv.body = std::move(body);
  return inv;
}

TEST(Args, IntegersAreCheckedAgainstTheirRange) {
  struct Case {
    Json value;
    std::string error;  // empty: reads
  };
  // A whole number outside the range is an invalid value, anything else an invalid type. The limit
  // is tried on both sides: 4294967295 is 2^32 - 1 and still reads, one more is refused.
  const std::vector<Case> cases = {
      {0, ""},
      {4294967295u, ""},
      {4294967296u, "invalid value: integer `4294967296`, expected u32"},
      {-1, "invalid value: integer `-1`, expected u32"},
      {1.5, "invalid type: floating point `1.5`, expected u32"},
      {"7", "invalid type: string \"7\", expected u32"},
      {Json::array(), "invalid type: sequence, expected u32"},
  };
  for (const Case& c : cases) {
    auto v = required<std::uint32_t>(call({{"seenThrough", c.value}}), "seenThrough");
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.value.dump();
    } else {
      ASSERT_FALSE(v) << c.value.dump();
      EXPECT_EQ(v.error(),
                "invalid args `seenThrough` for command `activity_mark_seen`: " + c.error);
    }
  }
  EXPECT_EQ(*required<std::int64_t>(call({{"n", -5}}), "n"), -5);
}

TEST(Args, OptionalReadsNullAndAbsenceAlike) {
  // The star opens the outer result, so these lines say that the read succeeded and found nothing.
  // A value of the wrong type, as in the last check, fails the outer result instead.
  EXPECT_EQ(*optional<std::string>(call({{"vaultId", nullptr}}), "vaultId"), std::nullopt);
  EXPECT_EQ(*optional<std::string>(call(Json::object()), "vaultId"), std::nullopt);
  EXPECT_EQ(*optional<std::string>(call({{"vaultId", "v"}}), "vaultId"), "v");
  EXPECT_FALSE(optional<std::string>(call({{"vaultId", 1}}), "vaultId"));
}

// A byte list the call reader kept whole is moved out of the call; the
// other forms read as the byte list reader reads them.
TEST(Args, TakenBytesLeaveTheCallAndReadLikeAByteList) {
  Invocation whole = call({{"contents", Json::binary({1, 2, 3})}});
  // Remembers where the bytes lie before they are taken.
  const std::uint8_t* held = std::get<Json>(whole.body)["contents"].get_binary().data();
  auto taken = take_bytes(whole, "contents");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (std::vector<std::uint8_t>{1, 2, 3}));
  // The same address means that the buffer was moved out, not copied, which is what matters for
  // large documents.
  EXPECT_EQ(taken->data(), held);
  Invocation listed = call({{"contents", {4, 5}}});
  EXPECT_EQ(*take_bytes(listed, "contents"), (std::vector<std::uint8_t>{4, 5}));
  Invocation too_large = call({{"contents", {256}}});
  // 256 doesn't fit in a byte. Both ways of reading must refuse it in the same words, so a command
  // can change from one to the other unnoticed.
  EXPECT_EQ(take_bytes(too_large, "contents").error(),
            required<std::vector<std::uint8_t>>(too_large, "contents").error());
  Invocation absent = call(Json::object());
  EXPECT_EQ(take_bytes(absent, "contents").error(),
            "invalid args `contents` for command `activity_mark_seen`: command "
            "activity_mark_seen missing required key contents");
}

// Bytes in base64, bare or as a byte answer writes them; a text that is
// not canonical base64 is refused before anything runs.
TEST(Args, TakenBytesMayComeInBase64) {
  // The first three bytes, 00 61 FF, give AGH/ and the last two, 0A 80, give CoA=. The 0xFF is
  // what brings in the slash, one of the two characters in which the URL-safe alphabet differs.
  const std::vector<std::uint8_t> page{0, 'a', 0xff, '\n', 0x80};
  struct Case {
    const char* name;
    Json value;
    std::optional<std::vector<std::uint8_t>> bytes;  // none: refused
  };
  // Two bytes leave two unused bits in the last character before the padding. A sets them to zero
  // and B doesn't, so CoB= is refused although it would give the same bytes. The empty string is
  // valid and reads as no bytes, not as a refusal.
  const std::vector<Case> cases = {
      {"a string", "AGH/CoA=", page},
      {"a byte answer's shape", {{"bytes", "AGH/CoA="}}, page},
      {"empty", "", std::vector<std::uint8_t>{}},
      {"no padding", "AGH/CoA", std::nullopt},
      {"the URL-safe alphabet", "AGH_CoA=", std::nullopt},
      {"white space", "AGH/ CoA=", std::nullopt},
      {"stray bits in the last group", "AGH/CoB=", std::nullopt},
      {"an object with more members", {{"bytes", "AGH/CoA="}, {"x", 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Made anew for each case, because taking the bytes changes the call.
    Invocation invocation = call({{"contents", c.value}});
    auto taken = take_bytes(invocation, "contents");
    if (c.bytes) {
      ASSERT_TRUE(taken) << c.name << ": " << taken.error();
      EXPECT_EQ(*taken, *c.bytes) << c.name;
    } else {
      EXPECT_FALSE(taken) << c.name;
    }
  }
  Invocation bad = call({{"contents", "AGH/CoA"}});
  EXPECT_EQ(take_bytes(bad, "contents").error(),
            "invalid args `contents` for command `activity_mark_seen`: invalid value: a string "
            "that is not base64 (the standard alphabet with its padding), expected bytes");
}

TEST(Args, UnregisteredStateIsRefusedNamingKeyAndCommand) {
  App app({"nolvi", "1"});
  Invocation inv = call(Json::object());
  inv.app = &app;
  // A type local to this test, so nothing else can have registered it.
  struct AppStateStandIn {};
  auto s = state<AppStateStandIn>(inv, "state");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("`state`"), std::string::npos);
  EXPECT_NE(s.error().find("`activity_mark_seen`"), std::string::npos);
  app.states().emplace<AppStateStandIn>();
  // The same call now succeeds, so the state is looked up at each request and not fixed when the
  // call was made.
  EXPECT_TRUE(state<AppStateStandIn>(inv, "state"));
}

TEST(Args, UnknownVariantsNameEveryAcceptedWord) {
  const std::vector<std::string_view> one = {"a"}, two = {"document", "outliner"},
                                      three = {"auto", "light", "dark"};
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
  // Words are compared with their case: Outliner is not outliner. The accepted words are listed in
  // the order given, and the wording changes with one, two or more of them.
  EXPECT_EQ(unknown_variant("Outliner", two),
            "unknown variant `Outliner`, expected `document` or `outliner`");
  EXPECT_EQ(unknown_variant("x", three),
            "unknown variant `x`, expected one of `auto`, `light`, `dark`");
}

TEST(Args, ListsReadEachElement) {
  EXPECT_EQ(*required<std::vector<std::string>>(call({{"chords", {"a", "b"}}}), "chords"),
            (std::vector<std::string>{"a", "b"}));
  auto bad = required<std::vector<std::string>>(call({{"chords", {"a", 1}}}), "chords");
  ASSERT_FALSE(bad);
  // One bad element refuses the whole list. The error names the list and the element's value, but
  // not its position.
  EXPECT_EQ(bad.error(),
            "invalid args `chords` for command `activity_mark_seen`: invalid type: integer `1`, "
            "expected a string");
}

// A byte list the call reader kept whole reads as the array it was written
// as, by every reader and in every refusal.
TEST(Args, AByteListKeptWholeReadsAsItsArray) {
  std::string list = "[";
  // The values run from 0 to kMinByteList - 1. They must all fit in a byte and the last check
  // reads index 255, so this test holds only while the constant is 256.
  for (std::size_t i = 0; i < kMinByteList; ++i) list += (i ? "," : "") + std::to_string(i);
  list += "]";
  const std::string text = R"({"bytes":)" + list + R"(,"nested":{"x":)" + list + "}}";
  auto kept = read_call_json(text);
  // Makes sure that the list really was kept whole. Otherwise both calls below would hold plain
  // arrays and the comparisons would prove nothing.
  ASSERT_TRUE(kept && holds_byte_list(*kept));
  const Json plain = Json::parse(text);
  // The same arguments twice, a with the list kept whole and b as plain JSON. Each reader below
  // must give the same value, or the same error, for both.
  Invocation a = call(*kept), b = call(plain);

  auto bytes = required<std::vector<std::uint8_t>>(a, "bytes");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, *required<std::vector<std::uint8_t>>(b, "bytes"));
  EXPECT_EQ(*required<std::vector<std::uint32_t>>(a, "bytes"),
            *required<std::vector<std::uint32_t>>(b, "bytes"));
  // Here the kept list lies one level down, so reading the object has to turn it back into an
  // array inside.
  EXPECT_EQ(*required<Json>(a, "nested"), *required<Json>(b, "nested"));
  EXPECT_EQ(required<std::string>(a, "bytes").error(), required<std::string>(b, "bytes").error());
  EXPECT_EQ(required<std::vector<std::string>>(a, "bytes").error(),
            required<std::vector<std::string>>(b, "bytes").error());
  const std::vector<std::string_view> names = {"a"};
  EXPECT_EQ(required_variant<int>(a, "bytes", names).error(),
            required_variant<int>(b, "bytes", names).error());
  auto written = member_as_written(a, "nested");
  // The first test is for a failed read, the second for a missing member.
  ASSERT_TRUE(written && *written);
  const base::json_strict::Array* x = (**written).as_object()->front().value.as_array();
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->size(), kMinByteList);
  EXPECT_EQ(*(*x)[255].as_unsigned(), 255u);
}

TEST(Args, TheWrittenFormKeepsKeysGivenTwice) {
  namespace strict = base::json_strict;
  // Lists the keys in written order and keeps repeats, which the parsed body can't show.
  auto keys = [](const strict::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : *v.as_object()) out.push_back(m.key);
    return out;
  };
  // The source is read the way the parsed body was: the last "args", and in
  // it the last member of the name.
  Invocation inv = call(Json::parse(R"({"config":{"a":2}})"));
  // The first args has a config of 1 and must be ignored. In the second, the later config wins,
  // and its key a appears twice.
  inv.source = R"({"args":{"config":1},"args":{"config":{"a":1},"config":{"a":1,"a":2}}})";
  auto m = member_as_written(inv, "config");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(keys(**m), (std::vector<std::string>{"a", "a"}));

  // Without a source the parsed body answers.
  inv.source.clear();
  m = member_as_written(inv, "config");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(keys(**m), (std::vector<std::string>{"a"}));
  // The parsed body holds a single a with the value 2, so this answer can't have come from the
  // source.
  EXPECT_EQ(*(**m).as_object()->front().value.as_unsigned(), 2u);

  m = member_as_written(inv, "absent");
  // A missing member is a successful read with nothing in it. A body of raw bytes, as in the last
  // check, has no members at all and is an error.
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  inv.body = std::vector<std::uint8_t>{1};
  EXPECT_FALSE(member_as_written(inv, "config"));
}

}  // namespace
}  // namespace nolvi::platform::shell::args

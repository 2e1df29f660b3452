/*
 * Holds parse_strict to two things: a member name repeated within one object is refused, and
 * otherwise its answer is the one detail::parse_strict_general gives. expect_read_alike does the
 * second part by running both readers on one text with one depth. A fixed table, a sweep around
 * the nesting bound and seeded random edits of a sync body all feed it, so those texts carry no
 * expected result of their own.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "relay/json/edits.hpp"
#include "relay/json/json.hpp"

namespace nolvi::relay::json {

TEST(ParseStrict, RepeatedMembersAreRefusedAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // Names clash only within one object: in {"a":{"b":1},"b":2} the two "b" belong to different
  // objects, so it reads.
  const Case cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":1})", R"(repeated member "a")"},
      {R"({"x":{"a":1,"a":2}})", R"(repeated member "a")"},
      {R"([{"a":1},{"a":2}])", nullptr},
      {R"({"a":{"b":1},"b":2})", nullptr},
      {R"({"a":)", "not JSON"},
      {"", "not JSON"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // Members kept sorted by name would come out as "a", "z", so this shows that the order of the
  // text survives.
  EXPECT_EQ(dump(*parse_strict(R"({"z":1,"a":2})")), R"({"z":1,"a":2})");
}

// Whether two trees are alike down to each number's kind (nlohmann's ==
// holds 5 and 5u equal) and each object's member order.
bool same_tree(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_tree(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // The loop below tests only x against its end, so equal sizes are what keep y from running
    // past b's.
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same_tree(*x, *y)) return false;
    return true;
  }
  return a == b;
}

// Reading `text` takes or refuses it as the general builder alone does,
// with the same sentence, and builds the same tree.
void expect_read_alike(const std::string& text, std::size_t depth = kDepthLimit) {
  auto fast = parse_strict(text, depth);
  auto general = detail::parse_strict_general(text, depth);
  // ASSERT leaves only this function, so a caller's loop goes on to its next text. It must come
  // first, since the lines below read both errors or dereference both results.
  ASSERT_EQ(fast.has_value(), general.has_value()) << text;
  if (!fast) {
    EXPECT_EQ(fast.error(), general.error()) << text;
    return;
  }
  EXPECT_TRUE(same_tree(*fast, *general)) << text;
  // The == on leaves holds 0.0 and -0.0 equal, a difference the written text may still show.
  EXPECT_EQ(dump(*fast), dump(*general)) << text;
}

const char* const kSyncBody =
    R"({"pages":[{"page":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,255],"report":{"7":3,)"
    R"("18446744073709551615":0},"have":null,"continue":{"actor":7,"seq":0},)"
    R"("want_snapshot":false,"want_compaction":true,"upload":[{"vault":[0,0,0,0,0,0,0,0,)"
    R"(0,0,0,0,0,0,0,0],"kind":"Op","nonce":[9,99,100,199,200,255],"ciphertext":[0,1,10]}]}],)"
    R"( "history" : { "after" : 12 , "writes" : [ ] , "keys_only" : true } })";

TEST(ParseStrict, ReadsEveryBodyAsTheGeneralBuilderDoes) {
  using namespace std::string_literals;
  // The 20-digit numbers sit around the top of 64 bits: 18446744073709551615 still fits, and
  // 18446744073709551625 is 2^64 + 9, which a sum left to wrap would read as 9. Texts holding a
  // NUL need the s suffix, or the string would end at that byte.
  const std::string cases[] = {
      // Taken.
      kSyncBody,
      "0",
      "7",
      "[]",
      "{}",
      "[0,1,9,10,99,100,255,256,1000000]",
      R"({"a":[[],{}]})",
      " \t\r\n[ 1 , 2 ]\n ",
      "9999999999999999999",
      "true",
      "false",
      "null",
      R"("text")",
      R"({"a":null,"b":true,"c":false,"d":"x y"})",
      R"({"":1})",
      R"(["\u00e9", "a\"b"])",
      "\xEF\xBB\xBF[1]",
      "18446744073709551615",
      "18446744073709551616",
      "17916592458128727109",
      "99999999999999999999",
      "28446744073709551615",
      "18446744073709551625",
      "100000000000000000000",
      R"({"actor":17916592458128727109,"seq":1})",
      "-1",
      "-0",
      "1.5",
      "1e3",
      "1E+3",
      "0.0",
      "[-5,5]",
      R"({"k":"caf\u00e9"})",
      "\"\xC3\xA9\"",
      "\"\x7F\"",
      // Refused.
      "",
      " ",
      "01",
      "00",
      "[01]",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":}",
      "{a:1}",
      "{\"a\":1,}",
      R"({"a":1,"a":2})",
      R"({"x":{"a":1,"a":2}})",
      R"([{"a":1},{"a":1}])",
      "[1]x",
      "[1] [2]",
      "1 2",
      "truex",
      "tru",
      "nul",
      "True",
      "[true1]",
      "1.",
      ".5",
      "1e",
      "+1",
      "--1",
      "0x10",
      "[256",
      "{\"a\":1",
      "\"open",
      "\"a\x01b\"",
      "\"\xC3\"",
      "\"\xFF\"",
      R"("\x")",
      "[1]\x00"s,
      "\x00"s,
      "[0\x00]"s,
      "[\"a\"\"b\"]",
      "[1,\n]",
      "{\"a\"::1}",
      "[0-1]",
      "[1e]",
      "[1.e5]",
      "\xEF\xBB[1]",
  };
  // Only agreement is checked here: a text under "Taken" that both readers refused would pass too.
  for (const std::string& text : cases) expect_read_alike(text);
}

TEST(ParseStrict, NestingBoundIsTheGeneralBuildersOnEveryReader) {
  for (std::size_t depth : {1U, 2U, 3U, 64U}) {
    // At depth 1 the lowest level is 0, which makes the array text empty and the object text a
    // bare 1.
    for (std::size_t levels : {depth - 1, depth, depth + 1}) {
      std::string arrays(levels, '[');
      arrays += std::string(levels, ']');
      expect_read_alike(arrays, depth);
      std::string objects;
      for (std::size_t i = 0; i < levels; ++i) objects += R"({"a":)";
      objects += "1" + std::string(levels, '}');
      expect_read_alike(objects, depth);
    }
  }
  // The sweep only compares the readers with each other, so the sentence itself is pinned here, at
  // the default bound.
  EXPECT_EQ(parse_strict(std::string(65, '[') + std::string(65, ']')).error(), "nested too deeply");
}

// A sync body with one byte changed, inserted or removed at random, many
// times over: whatever the edit makes of it, both readers agree.
TEST(ParseStrict, EditedSyncBodiesReadAlike) {
  const std::string body = kSyncBody;
  // The fixed seed gives the same edits on every run, and one generator carried through all rounds
  // makes them differ from round to round.
  std::mt19937 random(1999);
  for (int round = 0; round < 4000; ++round) expect_read_alike(edited(body, random, kEditAlphabet));
}

}  // namespace nolvi::relay::json

/*
 * Fixes the strict parser's results to the letter: member order, number types, the wording of
 * descriptions and faults, and the position of each fault. Most tests are tables of an input and
 * its exact expected text, so a changed word or column fails here. The last test drives the Reader
 * by hand, one member at a time, instead of parsing the whole text at once.
 */
#include "client/base/json_strict.hpp"

#include <string>

#include <gtest/gtest.h>

namespace nolvi::base::json_strict {
namespace {

// An object is a list, not a map: both "b" members survive, 1 at index 0 and -2 at index 2.
TEST(JsonStrictParse, KeepsMembersInOrderWithDuplicates) {
  const auto v = parse(R"( {"b":1,"a":[true,null,"x"],"b":-2} )");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const Object& o = *v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(*o[0].value.as_unsigned(), 1u);
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[1].value.as_array()->size(), 3u);
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(*o[2].value.as_signed(), -2);
}

TEST(JsonStrictParse, NumbersAndHowFaultsNameThem) {
  struct Case {
    std::string_view text;
    Value::Type type;
    std::string_view what;
  };
  // Integers keep their type up to 2^64 - 1 and down to -2^63; one step beyond either they become
  // floats and lose digits. "-0" is a float because no integer can hold its sign. A number too
  // small, such as 1e-400, becomes 0.0, while one too large is a fault.
  const Case cases[] = {
      {"0", Value::Type::Unsigned, "integer `0`"},
      {"18446744073709551615", Value::Type::Unsigned, "integer `18446744073709551615`"},
      {"18446744073709551616", Value::Type::Float, "floating point `18446744073709552000.0`"},
      {"-1", Value::Type::Signed, "integer `-1`"},
      {"-9223372036854775808", Value::Type::Signed, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Value::Type::Float, "floating point `-9223372036854776000.0`"},
      {"-0", Value::Type::Float, "floating point `-0.0`"},
      {"5.0", Value::Type::Float, "floating point `5.0`"},
      {"2.5", Value::Type::Float, "floating point `2.5`"},
      {"1e2", Value::Type::Float, "floating point `100.0`"},
      {"1E-7", Value::Type::Float, "floating point `0.0000001`"},
      {"0.1", Value::Type::Float, "floating point `0.1`"},
      {"1e-400", Value::Type::Float, "floating point `0.0`"},
      {"true", Value::Type::Bool, "boolean `true`"},
      {"null", Value::Type::Null, "null"},
      {R"("a\"b\\\n")", Value::Type::String, R"(string "a\"b\\\n")"},
      {"[]", Value::Type::Array, "sequence"},
      {"{}", Value::Type::Object, "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(describe(*v), c.what);
  }
}

TEST(JsonStrictParse, StringEscapes) {
  // The raw literal passes the escapes on unread. The two surrogates join into one character:
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  const auto v = parse(R"("\u00e9\ud83d\ude00\/\t")");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->as_string(), "\u00e9\U0001F600/\t");
}

TEST(JsonStrictParse, FaultsWithMessageAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,\n  tru]", "expected ident at line 2 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), c.error);
  }
}

TEST(JsonStrictParse, NestingLimit) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The deepest nesting accepted. One more level fails at its opening bracket, the 128th
  // character, so no closing bracket is looked at.
  EXPECT_TRUE(parse(nested(127)).has_value());
  const auto too_deep = parse(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(too_deep.error().position->column, 128u);
  // Far deeper text is refused the same way, without exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')).has_value());
}

TEST(JsonStrictReader, WalksTheOuterLevelMemberByMember) {
  Reader r(R"({"a": [1], "b": {}})");
  ASSERT_EQ(*r.peek_value(), '{');
  ASSERT_TRUE(r.begin_object().has_value());
  auto key = r.next_key();
  // Two layers: the outer one is empty on a fault, the inner one at the end of the object.
  ASSERT_TRUE(key.has_value() && key->has_value());
  EXPECT_EQ(**key, "a");
  // Column 4 is the closing quote of "a"; the colon is not yet read.
  EXPECT_EQ(r.position(), (Position{1, 4}));
  // Each key's value must be read before the next key is asked for.
  EXPECT_EQ(r.read_member_value()->as_array()->size(), 1u);
  EXPECT_EQ(**r.next_key(), "b");
  EXPECT_TRUE(r.read_member_value()->as_object()->empty());
  // The closing brace gives a success without a key; finish then accepts that nothing follows.
  EXPECT_FALSE(r.next_key()->has_value());
  EXPECT_TRUE(r.finish().has_value());
}

}  // namespace
}  // namespace nolvi::base::json_strict

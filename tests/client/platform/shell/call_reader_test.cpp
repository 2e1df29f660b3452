#include "client/platform/shell/call_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/base/base64.hpp"

namespace nolvi::platform::shell {
namespace {

TEST(CallReader, KeepsMemberOrderAndTheLastValueOfARepeatedKey) {
  auto v = read_call_json(R"({"z":1,"a":{"y":[1,{"b":2,"a":3}],"x":null},"m":"t","z":2})");
  ASSERT_TRUE(v);
  // A repeated key keeps its first place and takes its last value, as the
  // library's own reader does.
  EXPECT_EQ(v->dump(), R"({"z":2,"a":{"y":[1,{"b":2,"a":3}],"x":null},"m":"t"})");
  EXPECT_EQ(*v, Json::parse(R"({"z":1,"a":{"y":[1,{"b":2,"a":3}],"x":null},"m":"t","z":2})"));
}

TEST(CallReader, ReadsNumbersAndTextsAsTheLibraryDoes) {
  const char* texts[] = {
      R"([0,-1,18446744073709551615,18446744073709551616,-9223372036854775809,1.5,2e3,true,false])",
      R"({"s":"\u00e9\ud83d\ude00\n","e":{},"a":[[]]})",
      R"("just a text")",
      R"(  7  )",
  };
  for (const char* text : texts) {
    auto v = read_call_json(text);
    ASSERT_TRUE(v) << text;
    Json expected = Json::parse(text);
    EXPECT_EQ(v->dump(), expected.dump()) << text;
    EXPECT_EQ(v->type(), expected.type()) << text;
  }
}

TEST(CallReader, RefusesWhatIsNotOneJsonValue) {
  const char* texts[] = {"",        "{",        R"({"a":1,})",  R"({"a":1} {"b":2})",
                         "[1,2",    "\"\xff\"", "1e999",        R"({"a":1}x)",
                         "{'a':1}", "nul",      R"(["\ud800"])"};
  for (const char* text : texts) EXPECT_FALSE(read_call_json(text)) << text;
}

// A list of `n` byte values as JSON writes it, with `sep` between.
std::string byte_list(std::size_t n, const char* sep = ",") {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += sep;
    text += std::to_string(i % 256);
  }
  return text + "]";
}

TEST(CallReader, KeepsLongByteListsWholeAndGivesBackWhatTheLibraryReads) {
  const std::string bytes = byte_list(kMinByteList);
  struct Case {
    const char* name;
    std::string text;
    bool kept;  // whether a byte list is kept whole
  };
  const std::vector<Case> cases = {
      {"one list", R"({"args":{"contents":)" + bytes + "}}", true},
      {"spaces after commas", R"({"a":)" + byte_list(300, ", ") + "}", true},
      {"nested and among others",
       R"({"a":[[1,2],)" + bytes + R"(,[3]],"s":"[1,2]","b":)" + bytes + "}", true},
      {"a list as text", R"({"s":")" + bytes + R"("})", false},
      {"one short", R"({"a":)" + byte_list(kMinByteList - 1) + "}", false},
      {"a value past 255", R"({"a":[256,)" + bytes.substr(1) + "}", false},
      {"a negative value", R"({"a":[-1,)" + bytes.substr(1) + "}", false},
      {"a fraction", R"({"a":[1.0,)" + bytes.substr(1) + "}", false},
      {"an exponent", R"({"a":[1e2,)" + bytes.substr(1) + "}", false},
      {"a text among them", R"({"a":["x",)" + bytes.substr(1) + "}", false},
      {"a four-digit value", R"({"a":[1000,)" + bytes.substr(1) + "}", false},
      {"a value past 255 at the end", R"({"a":)" + bytes.substr(0, bytes.size() - 1) + ",256]}",
       false},
      {"spaces around commas", R"({"a":)" + byte_list(300, " , ") + "}", true},
      // The last values stand right at the end of the text.
      {"the whole line", bytes, true},
      {"the whole line, short values last", byte_list(kMinByteList + 10), true},
  };
  for (const Case& c : cases) {
    auto v = read_call_json(c.text);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(holds_byte_list(*v), c.kept) << c.name;
    const Json plain = with_plain_byte_lists(*v);
    EXPECT_EQ(plain.dump(), Json::parse(c.text).dump()) << c.name;
  }
  const std::string id = R"({"id":)" + bytes + R"(,"n":1e400})";
  EXPECT_EQ(read_call_id(id, 128).dump(), Json::parse(bytes).dump());
}

// Long strings with nothing to unescape are copied whole: the value is the
// one the library reads, whatever stands around them (keys as long, escapes,
// byte lists, strings in arrays).
TEST(CallReader, ReadsLongPlainStringsAsTheLibraryDoes) {
  const std::string text(6000, 'Q');
  const std::string quoted = "\"" + text + "\"";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one string", R"({"args":{"contents":)" + quoted + "}}"},
      {"a key as long", "{" + quoted + ":" + quoted + R"(,"b":"x"})"},
      {"among short ones", R"({"a":"x","b":)" + quoted + R"(,"c":["y",)" + quoted + "]}"},
      {"beside a byte list", R"({"a":)" + byte_list(kMinByteList) + R"(,"b":)" + quoted + "}"},
      {"with an escape", R"({"a":")" + text + R"(\n"})"},
      {"with non-ASCII", R"({"a":")" + text + "\xc3\xa9\"}"},
      {"with spaces before the colon", "{" + quoted + " \t: " + quoted + "}"},
      {"a short one", R"({"a":"QQ=="})"},
      // Where each string ends: a quote after an even run of backslashes
      // ends it, after an odd run it is text.
      {"backslash runs",
       R"({"a":")" + text + R"(\\\\","b":")" + text + R"(\\\"\\","c":)" + quoted + "}"},
      {"an escaped quote", R"({"a":")" + text + R"(\"","b":)" + quoted + "}"},
  };
  for (const auto& [name, line] : cases) {
    auto v = read_call_json(line);
    ASSERT_TRUE(v) << name;
    EXPECT_EQ(with_plain_byte_lists(*v).dump(), Json::parse(line).dump()) << name;
  }
  // Control characters in a string are refused, as the library refuses them.
  EXPECT_FALSE(read_call_json(R"({"a":")" + text + "\x01\"}"));
}

// A save's page in base64 is decoded straight from the line into its bytes,
// but only as save_document's own "contents" argument: every other long
// string (another command's arguments, a password or token among them,
// or another member of the save) is the string it was written as, so
// whatever the command does with its strings (a secret's wipe) still
// holds. Apart from that one value, the call reads as the library reads it.
TEST(CallReader, DecodesOnlyASavesPageFromBase64) {
  std::vector<std::uint8_t> page(4500);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const std::string b64 = "\"" + base::base64(page) + "\"";
  const std::string bad = "\"" + std::string(6001, 'Q') + "\"";  // not a multiple of four
  struct Case {
    const char* name;
    std::string line;
    bool decoded;
  };
  const std::vector<Case> cases = {
      {"a save", R"({"id":1,"cmd":"save_document","args":{"contents":)" + b64 + "}}", true},
      {"the command after its arguments",
       R"({"args":{"vaultId":"v","contents":)" + b64 + R"(},"cmd":"save_document"})", true},
      {"spaces around", R"({ "cmd" : "save_document" , "args" : { "contents" : )" + b64 + " } }",
       true},
      {"another command", R"({"cmd":"sync_sign_in","args":{"contents":)" + b64 + "}}", false},
      {"a password of another command", R"({"cmd":"sync_sign_in","args":{"password":)" + b64 + "}}",
       false},
      {"another argument of a save",
       R"({"cmd":"save_document","args":{"expectedHash":)" + b64 + "}}", false},
      {"a contents member outside the arguments",
       R"({"cmd":"save_document","contents":)" + b64 + R"(,"args":{}})", false},
      {"nested deeper in the arguments",
       R"({"cmd":"save_document","args":{"x":{"contents":)" + b64 + "}}}", false},
      {"in an array of arguments", R"({"cmd":"save_document","args":[{"contents":)" + b64 + "}]}",
       false},
      {"the command named twice, the last another",
       R"({"cmd":"save_document","args":{"contents":)" + b64 + R"(},"cmd":"read_file"})", false},
      {"the command named twice, the last a save",
       R"({"cmd":"read_file","args":{"contents":)" + b64 + R"(},"cmd":"save_document"})", true},
      {"the command a string inside another value",
       R"({"x":{"cmd":"save_document"},"args":{"contents":)" + b64 + "}}", false},
      {"a key written with an escape",
       R"({"cmd":"save_document","args":{"con\u0074ents":)" + b64 + "}}", false},
      {"not base64", R"({"cmd":"save_document","args":{"contents":)" + bad + "}}", false},
  };
  for (const Case& c : cases) {
    auto v = read_call_json(c.line);
    ASSERT_TRUE(v) << c.name;
    const Json expected = Json::parse(c.line);
    if (!c.decoded) {
      EXPECT_FALSE(holds_byte_list(*v)) << c.name;
      EXPECT_EQ(v->dump(), expected.dump()) << c.name;
      continue;
    }
    const Json& contents = v->at("args").at("contents");
    ASSERT_TRUE(contents.is_binary()) << c.name;
    EXPECT_TRUE(contents.get_binary() == page) << c.name;
    Json rest = *v;
    rest["args"].erase("contents");
    Json expected_rest = expected;
    expected_rest["args"].erase("contents");
    EXPECT_EQ(rest.dump(), expected_rest.dump()) << c.name;
  }
}

// A large page's bytes: lines of several mebibytes, where the reader takes
// room for the values at once instead of growing into it.
TEST(CallReader, ReadsTheByteListsOfALargePageWhole) {
  const std::size_t n = std::size_t{2} << 20;
  const std::string big = byte_list(n);
  std::vector<std::uint8_t> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<std::uint8_t>(i % 256);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lists;  // the keys that hold the big list
  };
  const std::vector<Case> cases = {
      {"one list", R"({"a":)" + big + "}", {"a"}},
      {"after an array that is no byte list", R"({"s":[1,2,"x"],"a":)" + big + "}", {"a"}},
      {"after a short list", R"({"s":)" + byte_list(300) + R"(,"a":)" + big + "}", {"a"}},
      {"two of them", R"({"a":)" + big + R"(,"b":)" + big + "}", {"a", "b"}},
  };
  for (const Case& c : cases) {
    auto v = read_call_json(c.text);
    ASSERT_TRUE(v) << c.name;
    for (const std::string& key : c.lists) {
      ASSERT_TRUE(v->at(key).is_binary()) << c.name << " " << key;
      const std::vector<std::uint8_t>& got = v->at(key).get_binary();
      EXPECT_TRUE(got == values) << c.name << " " << key;
    }
  }
}

// A long list is read many values at a time where nothing but a comma
// stands between them. Whatever one value among them is, and wherever it
// stands (among the first values or far on, at every place of a block of
// them), the line reads as the library reads it, and its list is kept
// whole exactly when every value is a byte written plainly.
TEST(CallReader, ReadsEveryValueOfALongListAsTheLibraryDoes) {
  struct Case {
    const char* value;  // written in place of one value of the list
    bool kept;          // whether the list is still kept whole
  };
  const std::vector<Case> cases = {
      {"0", true},    {"9", true},    {"10", true},    {"99", true},      {"100", true},
      {"255", true},  {" 7", true},   {"7 ", true},    {"\n7\t", true},   {"256", false},
      {"260", false}, {"300", false}, {"999", false},  {"1000", false},   {"2555", false},
      {"-1", false},  {"1.0", false}, {"1e2", false},  {"[1]", false},    {"\"1\"", false},
      {"01", false},  {"00", false},  {"012", false},  {"", false},       {"x", false},
      {"1,", false},  {"12a", false}, {"\x80", false}, {"25\x80", false},
  };
  // Values of one, two and three digits in no regular order.
  std::vector<std::string> values;
  for (std::size_t i = 0; i < 700; ++i) values.push_back(std::to_string((i * 37 + i / 3) % 256));
  const std::size_t places[] = {0,   1,   2,   100, 254, 255, 256, 257, 300, 301, 302, 303,
                                304, 305, 306, 307, 308, 309, 310, 311, 312, 650, 698, 699};
  for (const Case& c : cases) {
    for (const std::size_t place : places) {
      std::string text = R"({"a":[)";
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ",";
        text += i == place ? std::string(c.value) : values[i];
      }
      text += R"(],"b":1})";
      const std::string name = std::string("\"") + c.value + "\" at " + std::to_string(place);
      Json expected;
      try {
        expected = Json::parse(text);
      } catch (const Json::parse_error&) {
        EXPECT_FALSE(read_call_json(text)) << name;
        continue;
      }
      auto v = read_call_json(text);
      ASSERT_TRUE(v) << name;
      EXPECT_EQ(holds_byte_list(*v), c.kept) << name;
      EXPECT_EQ(with_plain_byte_lists(*v).dump(), expected.dump()) << name;
    }
  }
}

TEST(CallReader, RefusesABrokenLineWithByteListsInIt) {
  const std::string bytes = byte_list(kMinByteList);
  const std::string texts[] = {
      R"({"a":)" + bytes + R"(,})",
      R"({"a":)" + bytes + R"( )" + bytes + "}",
      R"({"a":[01,)" + bytes.substr(1) + "}",
      R"({"a":)" + bytes.substr(0, bytes.size() - 1) + ",012]}",
      R"({"a":[1,,)" + bytes.substr(1) + "}",
      R"({"a":)" + bytes,
      R"({"a":")" + bytes + "}",
  };
  for (const std::string& text : texts) EXPECT_FALSE(read_call_json(text)) << text.substr(0, 40);
}

// The line reader counts nesting in the walk that finds byte lists; it
// must refuse exactly the lines nesting_depth finds too deep.
TEST(CallReader, RefusesTheLinesNestingDepthFindsTooDeep) {
  std::string list = "[";
  for (int i = 0; i < 300; ++i) list += std::to_string(i % 256) + (i + 1 < 300 ? "," : "]");
  const std::vector<std::string> lines = {
      R"({"a":[[1]]})",
      R"({"a":[[[1]]]})",
      R"({"a":{"b":[2]}})",
      R"({"a":[)" + list + "]}",
      R"({"a":[[)" + list + "]]}",
      R"({"a":"[[[[","b":[1]})",
      R"({"a":""[[[[","b":1})",
      R"({"a":[1]]]]],"b":[[2]]})",
      R"({"a":"never closed [[[[[)",
      R"({"a":[)" + list.substr(0, 200) + "x]]]}",
      R"([[[[)",
      "",
  };
  for (const std::string& line : lines) {
    for (std::size_t max = 0; max <= 5; ++max) {
      const CallLine read = read_call_line(line, max);
      const bool too_deep = nesting_depth(line) > max;
      EXPECT_EQ(read.too_deep, too_deep) << line.substr(0, 60) << " max " << max;
      if (too_deep) {
        EXPECT_FALSE(read.value);
      } else {
        EXPECT_EQ(read.value, read_call_json(line)) << line.substr(0, 60);
      }
    }
  }
}

TEST(CallReader, FindsTheIdOfALineThatCannotBeReadWhole) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    const char* name;
    std::string line;
    Json id;
  };
  const std::vector<Case> cases = {
      {"lone surrogate", R"({"id":41,"cmd":"log_frontend","args":{"message":"\ud800"}})", 41},
      {"invalid UTF-8", "{\"id\":42,\"cmd\":\"x\",\"args\":{\"m\":\"\xff\xfe\"}}", 42},
      {"number out of range", R"({"cmd":"x","args":{"n":1e400},"id":"forty-three"})",
       "forty-three"},
      {"nesting too deep", R"({"id":44,"cmd":"x","args":{"a":)" + deep + "}}", 44},
      {"id written twice", R"({"id":1,"cmd":"x","id":45,"args":{"n":1e400}})", 45},
      {"an object as id", R"({"id":{"n":[1,"}"]},"args":"\ud800"})",
       Json::parse(R"({"n":[1,"}"]})")},
      {"spaces around", " {\t\"id\" : 46 , \"x\":\"\\ud800\"} ", 46},
      {"broken after the id", R"({"id":47,"cmd":"x",)", 47},
      {"broken before the id", R"({"cmd":"x" "id":48})", nullptr},
      {"no id", R"({"cmd":"x","args":1e400})", nullptr},
      {"id unreadable itself", R"({"id":1e400,"cmd":"x"})", nullptr},
      {"id nested too deep", R"({"id":)" + deep + "}", nullptr},
      {"not an object", R"([{"id":49}])", nullptr},
      {"unterminated string", R"({"x":"abc,"id":50})", nullptr},
      {"id inside args", R"({"args":{"id":51},"n":1e400})", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(read_call_id(c.line, 128), c.id) << c.name;
}

}  // namespace
}  // namespace nolvi::platform::shell

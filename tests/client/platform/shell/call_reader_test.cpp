#include "client/platform/shell/call_reader.hpp"

#include <gtest/gtest.h>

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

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

}  // namespace
}  // namespace nolvi::platform::shell

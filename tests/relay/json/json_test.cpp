#include <gtest/gtest.h>

#include "relay/json/json.hpp"

namespace nolvi::relay::json {

TEST(ParseStrict, RepeatedMembersAreRefusedAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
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
  EXPECT_EQ(dump(*parse_strict(R"({"z":1,"a":2})")), R"({"z":1,"a":2})");
}

}  // namespace nolvi::relay::json

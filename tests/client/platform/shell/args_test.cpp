#include "client/platform/shell/args.hpp"

#include <gtest/gtest.h>

namespace nolvi::platform::shell::args {
namespace {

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
  EXPECT_EQ(*optional<std::string>(call({{"vaultId", nullptr}}), "vaultId"), std::nullopt);
  EXPECT_EQ(*optional<std::string>(call(Json::object()), "vaultId"), std::nullopt);
  EXPECT_EQ(*optional<std::string>(call({{"vaultId", "v"}}), "vaultId"), "v");
  EXPECT_FALSE(optional<std::string>(call({{"vaultId", 1}}), "vaultId"));
}

TEST(Args, UnregisteredStateIsRefusedNamingKeyAndCommand) {
  App app({"nolvi", "1"});
  Invocation inv = call(Json::object());
  inv.app = &app;
  struct AppStateStandIn {};
  auto s = state<AppStateStandIn>(inv, "state");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("`state`"), std::string::npos);
  EXPECT_NE(s.error().find("`activity_mark_seen`"), std::string::npos);
  app.states().emplace<AppStateStandIn>();
  EXPECT_TRUE(state<AppStateStandIn>(inv, "state"));
}

}  // namespace
}  // namespace nolvi::platform::shell::args

/*
 * Runs the two activity config commands against a real config text and compares replies and file
 * content, so both the setting's default and the way the file is edited are pinned.
 */
#include <gtest/gtest.h>

#include "client/features/activity/activity.hpp"
#include "client/support/command_fixture.hpp"

namespace nolvi::features::activity {
namespace {

using platform::shell::Json;

class ActivitySettings : public test::CommandFixture {
 protected:
  Reply get() { return call(commands(), "get_activity_config"); }
  Reply set(Json config) { return call(commands(), "set_activity_config", {{"config", config}}); }
};

TEST_F(ActivitySettings, TheStripIsShownUnlessTheSectionSaysOtherwise) {
  const std::string head = "version = 1\n# mine\n[editor]\nx = 1\n";
  use_config(head);
  EXPECT_EQ(get().value.dump(), R"({"strip":true})");
  Reply r = set({{"strip", false}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  // With no section yet, one is appended after a blank line, and the text before it stays as it
  // was, comment included.
  EXPECT_EQ(read_config(), head + "\n[activity]\nstrip = false\n");
  EXPECT_EQ(get().value.dump(), R"({"strip":false})");
  // {} is true; other members are ignored.
  ASSERT_TRUE(set({{"other", 1}}).ok);
  EXPECT_EQ(read_config(), head + "\n[activity]\nstrip = true\n");
}

TEST_F(ActivitySettings, ForeignKeysStayAndWrongKindsAreRefused) {
  use_config("version = 1\n[activity]\nstrip = true # kept\nlater = \"x\"\n");
  ASSERT_TRUE(set({{"strip", false}}).ok);
  EXPECT_EQ(read_config(), "version = 1\n[activity]\nstrip = false # kept\nlater = \"x\"\n");

  const std::string text = "version = 1\nactivity = \"on\"\n";
  use_config(text);
  Reply r = set({{"strip", false}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message(), "config error: `activity` is not a table");
  // A refused write must leave the file as it was.
  EXPECT_EQ(read_config(), text);

  use_config("version = 1\n[activity]\nstrip = \"yes\"\n");
  r = get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "Config");

  // The file still holds the unreadable strip = "yes", yet the refusal is about the argument: its
  // type is reported before the file's content matters.
  r = set({{"strip", "no"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message(),
            "invalid args `config` for command `set_activity_config`: invalid type: string "
            "\"no\", expected a boolean");
}

}  // namespace
}  // namespace nolvi::features::activity

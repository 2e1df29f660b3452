#include "client/features/modules/modules.hpp"

#include <gtest/gtest.h>

#include "client/support/config_file.hpp"

namespace nolvi::features::modules {
namespace {

using test::ConfigFile;

const std::vector<std::string> kTaskIds = {"app.tasks",
                                           "tasks.next",
                                           "tasks.previous",
                                           "tasks.extendNext",
                                           "tasks.extendPrevious",
                                           "tasks.cycleState",
                                           "tasks.toggleSelected",
                                           "tasks.clearSelection"};

TEST(Modules, SwitchesAndTheCommandsTheyTakeAway) {
  std::vector<std::string> all_off = {"voice.record", "app.journal"};
  all_off.insert(all_off.end(), kTaskIds.begin(), kTaskIds.end());
  struct Case {
    std::string_view text;
    ModulesConfig config;
    std::vector<std::string> disabled;
  } cases[] = {
      {"", {true, true, true}, {}},
      {"[modules]\ntasks = false\n", {true, false, true}, kTaskIds},
      {"[modules]\njournal = false\ntasks = false\nvoice = false\n",
       {false, false, false},
       all_off},
      {"modules = { voice = false }\n", {true, true, false}, {"voice.record"}},
      {"[modules]\nother = \"x\"\n", {true, true, true}, {}},
  };
  for (const auto& c : cases) {
    ConfigFile file(c.text);
    auto read = read_modules_config(file.state());
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->journal, c.config.journal) << c.text;
    EXPECT_EQ(read->tasks, c.config.tasks) << c.text;
    EXPECT_EQ(read->voice, c.config.voice) << c.text;
    auto ids = disabled_commands(file.state());
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, c.disabled) << c.text;
  }
}

TEST(Modules, AnUnreadableSectionFailsTheReadsButLeavesEveryModuleOn) {
  for (std::string_view text :
       {"[modules]\ntasks = \"no\"\n", "modules = 3\n", "[modules]\nvoice = [true]\n"}) {
    ConfigFile file(text);
    auto read = read_modules_config(file.state());
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind(), CommandError::Kind::Config);
    EXPECT_FALSE(disabled_commands(file.state()));
    ModulesConfig on = enabled_modules(file.state());
    EXPECT_TRUE(on.journal && on.tasks && on.voice) << text;
  }
  ConfigFile file("[modules]\ntasks = \"no\"\n");
  const std::string message = read_modules_config(file.state()).error().message();
  EXPECT_NE(message.find("line 4, column 9"), std::string::npos) << message;
  EXPECT_NE(message.find("invalid type: string, expected a boolean"), std::string::npos) << message;
  // The writer never reads the section, so it repairs it.
  ASSERT_TRUE(write_modules_config(file.state(), {}));
  EXPECT_EQ(file.text(), "[modules]\ntasks = true\njournal = true\nvoice = true\n");
}

TEST(Modules, WritingKeepsCommentsAndForeignKeysAndWritesEverySwitch) {
  ConfigFile file("[modules]\n# hands off\njournal = false\nforeign = 3\n");
  ASSERT_TRUE(write_modules_config(file.state(), {true, true, false}));
  EXPECT_EQ(file.text(),
            "[modules]\n# hands off\njournal = true\nforeign = 3\ntasks = true\n"
            "voice = false\n");
  EXPECT_FALSE(read_modules_config(file.state())->voice);
}

TEST(Modules, AMissingSectionIsAppendedAtTheEnd) {
  ConfigFile file("[editor]\nformatting_bar = false\n");
  ASSERT_TRUE(write_modules_config(file.state(), {false, true, true}));
  EXPECT_EQ(file.text(),
            "[editor]\nformatting_bar = false\n\n[modules]\njournal = false\n"
            "tasks = true\nvoice = true\n");
}

TEST(Modules, AnInlineTableIsReadButNeverWritten) {
  const std::string text = "modules = { voice = false }\n";
  ConfigFile file(text);
  EXPECT_FALSE(enabled_modules(file.state()).voice);
  auto written = write_modules_config(file.state(), {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "config error: `modules` is not a table");
  EXPECT_EQ(file.text(), text);
  EXPECT_FALSE(enabled_modules(file.state()).voice);
}

TEST(Modules, TheConfigArgumentIsReadAsWritten) {
  struct Case {
    std::string_view args;
    std::string error;  // empty: reads
    ModulesConfig read;
  } cases[] = {
      {R"({"config":{"voice":false}})", "", {true, true, false}},
      {R"({"config":{"foreign":1,"foreign":2}})", "", {}},
      {R"({"config":{"tasks":0}})", "invalid type: integer `0`, expected a boolean", {}},
      {R"({"config":{"tasks":false,"tasks":false}})", "duplicate field `tasks`", {}},
      {R"({"config":"all"})", "invalid type: string \"all\", expected struct ModulesConfig", {}},
      {R"({})", "command set_modules_config missing required key config", {}},
  };
  for (const auto& c : cases) {
    platform::shell::Invocation inv;
    inv.command = "set_modules_config";
    inv.source = fmt::format(R"({{"id":1,"cmd":"set_modules_config","args":{}}})", c.args);
    inv.body = platform::shell::Json::parse(c.args);
    auto read = platform::shell::args::required_as_written<ModulesConfig>(inv, "config");
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.args << read.error();
      EXPECT_EQ(read->journal, c.read.journal);
      EXPECT_EQ(read->tasks, c.read.tasks);
      EXPECT_EQ(read->voice, c.read.voice);
    } else {
      ASSERT_FALSE(read) << c.args;
      EXPECT_EQ(read.error(), "invalid args `config` for command `set_modules_config`: " + c.error);
    }
  }
}

}  // namespace
}  // namespace nolvi::features::modules

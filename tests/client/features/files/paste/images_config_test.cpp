/*
 * Sends get_images_config and set_images_config through the command table as JSON and checks the
 * replies, plus the exact text left in the config file after a set. A test puts a TOML text in
 * place with use_config before it calls run, since both commands work on that file. The ceiling in
 * a reply is derived from paste_optimize, which is why many cases store or pass a conflicting
 * number. The two read tests also call config::load on the fixture's state, so the command and the
 * direct load have to agree.
 */
#include <gtest/gtest.h>

#include "client/features/files/paste/paste.hpp"
#include "client/support/command_fixture.hpp"

namespace nolvi::features::files::paste {
namespace {

using platform::shell::Json;

struct Images : test::CommandFixture {
  Reply run(std::string_view name, Json args = Json::object()) {
    return call(commands(), name, std::move(args));
  }
};

// The reply is 26214400 (25 × 1024 × 1024) with optimisation off and 67108864 (64 × 1024 × 1024)
// with it on. A stored 1000 or 4294967295 is accepted but has no effect, and unknown keys such as
// `other` are ignored. An empty file, an empty section and an inline table all load.
TEST_F(Images, TheCeilingFollowsOptimisationWhateverTheFileHolds) {
  struct Case {
    const char* file;
    const char* reply;
  };
  const Case cases[] = {
      {"", R"({"paste_optimize":false,"strip_metadata":false,"rename_on_paste":false,)"
           R"("paste_byte_ceiling":26214400})"},
      {"[images]\n", R"({"paste_optimize":false,"strip_metadata":false,"rename_on_paste":false,)"
                     R"("paste_byte_ceiling":26214400})"},
      {"[images]\npaste_optimize = true\n",
       R"({"paste_optimize":true,"strip_metadata":false,"rename_on_paste":false,)"
       R"("paste_byte_ceiling":67108864})"},
      {"[images]\npaste_byte_ceiling = 1000\nrename_on_paste = true\nother = \"x\"\n",
       R"({"paste_optimize":false,"strip_metadata":false,"rename_on_paste":true,)"
       R"("paste_byte_ceiling":26214400})"},
      {"images = { paste_optimize = true, strip_metadata = true, paste_byte_ceiling = 4294967295 "
       "}\n",
       R"({"paste_optimize":true,"strip_metadata":true,"rename_on_paste":false,)"
       R"("paste_byte_ceiling":67108864})"},
  };
  for (const Case& c : cases) {
    use_config(c.file);
    Reply r = run("get_images_config");
    ASSERT_TRUE(r.ok) << c.file << r.value.dump();
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(r.value.dump(), c.reply) << c.file;
    auto loaded = config::load(state());
    ASSERT_TRUE(loaded.has_value());
    // A load that let the stored 1000 through would fail here even if the command's reply hid it.
    EXPECT_EQ(loaded->paste_byte_ceiling, derived_ceiling(loaded->paste_optimize));
  }
}

// The stored ceiling is ignored as a value but still parsed as a u32: 4294967295 loads in the test
// above, while 4294967296 fails here. One bad key fails the whole load; there is no falling back
// to defaults.
TEST_F(Images, AnUnreadableSectionFailsEveryLoad) {
  struct Case {
    const char* file;
    const char* what;
  };
  const Case cases[] = {
      {"[images]\npaste_byte_ceiling = -1\n", "invalid value: integer `-1`, expected u32"},
      {"[images]\npaste_byte_ceiling = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"[images]\npaste_byte_ceiling = \"25\"\n", "invalid type: string"},
      {"[images]\npaste_optimize = 1\n", "invalid type: integer, expected a boolean"},
      {"[images]\nstrip_metadata = \"true\"\n", "invalid type: string, expected a boolean"},
      {"images = \"on\"\n", "expected a table"},
      {"images = 1979-05-27\n", "expected a table"},
  };
  for (const Case& c : cases) {
    use_config(c.file);
    Reply r = run("get_images_config");
    ASSERT_FALSE(r.ok) << c.file;
    EXPECT_EQ(r.value["kind"], "Config");
    EXPECT_TRUE(r.message().starts_with("config error: TOML parse error at line ")) << r.message();
    // Each case gives just the distinctive part of the message, because the text before it
    // includes the position in the file.
    EXPECT_NE(r.message().find(c.what), std::string::npos) << r.message();
    EXPECT_FALSE(config::load(state()).has_value());
  }
}

TEST_F(Images, SetWritesTheThreeSwitchesAndNeverTheCeiling) {
  use_config(
      "# settings\nversion = 1\n\n[images]\n# the user's own ceiling\npaste_byte_ceiling = 1000\n"
      "strip_metadata = false # was off\n\n[editor]\nx = 1\n");
  // The ceiling of 1 is a valid u32, so the call succeeds, but it reaches neither the reply nor
  // the file.
  Reply r =
      run("set_images_config", {{"config", {{"strip_metadata", true}, {"paste_byte_ceiling", 1}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(),
            R"({"paste_optimize":false,"strip_metadata":true,"rename_on_paste":false,)"
            R"("paste_byte_ceiling":26214400})");
  // The edit is made in place: comments, the stored 1000 and the [editor] section survive, and
  // strip_metadata keeps its position and trailing comment. Switches missing from the section are
  // appended to it, ahead of the next section.
  EXPECT_EQ(read_config(),
            "# settings\nversion = 1\n\n[images]\n# the user's own ceiling\npaste_byte_ceiling = "
            "1000\nstrip_metadata = true # was off\npaste_optimize = false\nrename_on_paste = "
            "false\n\n[editor]\nx = 1\n");

  // With no [images] section, one is added at the end with the switches in a fixed order and no
  // ceiling.
  use_config("version = 1\n");
  ASSERT_TRUE(
      run("set_images_config", {{"config", {{"strip_metadata", true}, {"paste_byte_ceiling", 1}}}})
          .ok);
  EXPECT_EQ(read_config(),
            "version = 1\n\n[images]\npaste_optimize = false\nstrip_metadata = true\n"
            "rename_on_paste = false\n");
  // A set replaces all three switches and does not merge: strip_metadata was true after the
  // previous call and becomes false because it is left out here.
  ASSERT_TRUE(run("set_images_config", {{"config", {{"paste_optimize", true}, {"x", 5}}}}).ok);
  EXPECT_EQ(read_config(),
            "version = 1\n\n[images]\npaste_optimize = true\nstrip_metadata = false\n"
            "rename_on_paste = false\n");
  EXPECT_EQ(run("get_images_config").value["paste_byte_ceiling"], 67108864);
}

// An inline table can be read, as the first test shows, but not edited: the set fails and the file
// keeps its text.
TEST_F(Images, SetRefusesBadArgumentsAndAnInlineTable) {
  const char* file = "images = { paste_optimize = true }\n";
  use_config(file);
  Reply r = run("set_images_config", {{"config", {{"strip_metadata", true}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message(), "config error: `images` is not a table");
  EXPECT_EQ(read_config(), file);

  struct Case {
    Json args;
    const char* text;
  };
  const Case cases[] = {
      {{{"config", {{"paste_byte_ceiling", 5000000000ull}}}},
       "invalid args `config` for command `set_images_config`: invalid value: integer "
       "`5000000000`, expected u32"},
      {{{"config", {{"paste_byte_ceiling", -1}}}},
       "invalid args `config` for command `set_images_config`: invalid value: integer `-1`, "
       "expected u32"},
      {{{"config", {{"paste_optimize", "yes"}}}},
       "invalid args `config` for command `set_images_config`: invalid type: string \"yes\", "
       "expected a boolean"},
      {{{"config", Json::array()}},
       "invalid args `config` for command `set_images_config`: invalid type: sequence, expected "
       "struct ImagesConfig"},
      {Json::object(),
       "invalid args `config` for command `set_images_config`: command set_images_config missing "
       "required key config"},
  };
  // One file serves all the refused calls, so the read after the loop shows that none of them
  // wrote to it.
  use_config("[images]\npaste_optimize = true\n");
  for (const Case& c : cases) {
    Reply refused = run("set_images_config", c.args);
    EXPECT_FALSE(refused.ok);
    // Argument errors arrive as a bare string, unlike config errors, whose value is an object with
    // a `kind`.
    EXPECT_EQ(refused.value, c.text);
  }
  EXPECT_EQ(read_config(), "[images]\npaste_optimize = true\n");
}

}  // namespace
}  // namespace nolvi::features::files::paste

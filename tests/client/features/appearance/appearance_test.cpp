/*
 * Drives the appearance commands end to end against a configuration file that each test writes
 * first. A test sets the text with use_config, calls a command through run, then judges both the
 * reply and the text left on disk. The tables of getters and setters at the top are shared by
 * several tests, which loop over them to show that a rule holds for the whole command set. Later
 * tests call read_appearance, set_list_membership and ui_language directly where a command would
 * hide the detail in question, and the last one calls a handler on an app that has no state.
 */
#include "client/features/appearance/appearance.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/features/activity/activity.hpp"
#include "client/support/command_fixture.hpp"

namespace nolvi::features::appearance {
namespace {

using platform::shell::Json;

struct Appearance_ : test::CommandFixture {
  // Takes args by value and moves them on, so a loop can pass the Json of a table row and use the
  // same row again later.
  Reply run(std::string_view name, Json args = Json::object()) {
    return call(commands(), name, std::move(args));
  }
  // Identifies the file itself rather than its text, which tells a replaced file from an untouched
  // one. EXPECT is used because a gtest ASSERT can't return from a function with a result; if stat
  // fails, the zeroed struct yields inode 0.
  ino_t config_inode() {
    struct stat st {};
    EXPECT_EQ(::stat(config_path().c_str(), &st), 0);
    return st.st_ino;
  }
};

// Each of these is run with an empty argument object, so a getter that needs arguments can't join
// this list.
const char* const kGetters[] = {
    "get_appearance",        "get_sidebar_collapsed",   "get_sidebar_width",
    "get_right_panel_prefs", "get_files_prefs",         "get_editor_font_size",
    "get_editor_font",       "get_editor_line_spacing", "get_readable_line_width",
    "get_ui_language",
};

// One valid call for each setter, with the text to look for afterwards. The text is searched for
// as a substring, so it may be just part of a line.
struct SetterCall {
  const char* name;
  Json args;
  const char* written;  // the line the setter leaves in the file
};

// The values lie inside the accepted ranges, so they reach the file unclamped: 300 fits both the
// sidebar (200 to 480) and the right panel (260 to 560). The folder row matches only the tail
// `"templates"]`, because the list may already hold other entries, as in `["assets",
// "templates"]`.
std::vector<SetterCall> setter_calls() {
  return {
      {"set_appearance", {{"colorScheme", "dark"}}, "color_scheme = \"dark\""},
      {"set_sidebar_collapsed", {{"sidebarCollapsed", true}}, "sidebar_collapsed = true"},
      {"set_sidebar_width", {{"width", 300}}, "sidebar_width = 300"},
      {"set_right_panel_collapsed",
       {{"rightPanelCollapsed", true}},
       "right_panel_collapsed = true"},
      {"set_right_panel_width", {{"width", 300}}, "right_panel_width = 300"},
      {"set_right_panel_section_collapsed",
       {{"id", "structure"}, {"collapsed", true}},
       "right_panel_collapsed_sections = [\"structure\"]"},
      {"set_right_panel_section_hidden",
       {{"id", "properties"}, {"hidden", true}},
       "right_panel_hidden_sections = [\"properties\"]"},
      {"set_files_folder_shown", {{"id", "templates"}, {"shown", true}}, "\"templates\"]"},
      {"set_editor_font_size", {{"editorFontSize", 16}}, "editor_font_size = 16"},
      {"set_editor_font", {{"editorFont", "mono"}}, "editor_font = \"mono\""},
      {"set_editor_line_spacing",
       {{"editorLineSpacing", "loose"}},
       "editor_line_spacing = \"loose\""},
      {"set_readable_line_width", {{"enabled", false}}, "readable_line_width = false"},
      {"set_ui_language", {{"language", "fr"}}, "language = \"fr\""},
  };
}

TEST_F(Appearance_, TheCommandsAreTheTwentyThree) {
  EXPECT_EQ(commands().size(), 23u);
  // 10 getters and 13 setters make 23. This ties the tables to the command set: a new command
  // fails here until it has a row, so the loops below don't silently pass it by.
  EXPECT_EQ(std::size(kGetters) + setter_calls().size(), 23u);
}

TEST_F(Appearance_, WithoutTheSectionEveryGetterServesItsDefault) {
  // An empty file and a file with only a foreign section must behave alike.
  for (const char* text : {"", "version = 1\n[editor]\nx = 1\n"}) {
    use_config(text);
    EXPECT_EQ(run("get_appearance").value, "auto");
    EXPECT_EQ(run("get_sidebar_collapsed").value, false);
    EXPECT_EQ(run("get_sidebar_width").value, 280);
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(run("get_right_panel_prefs").value.dump(),
              R"({"collapsed":false,"width":320,"hidden_sections":[],"collapsed_sections":[]})");
    EXPECT_EQ(run("get_files_prefs").value.dump(), R"({"shown_folders":[]})");
    EXPECT_EQ(run("get_editor_font_size").value, 15);
    EXPECT_EQ(run("get_editor_font").value, "sans");
    EXPECT_EQ(run("get_editor_line_spacing").value, "default");
    EXPECT_EQ(run("get_readable_line_width").value.dump(), R"({"enabled":true,"adjustable":true})");
    // The resolved language depends on the machine running the test, so only the preference is
    // compared, along with its place as the first key.
    Reply language = run("get_ui_language");
    ASSERT_TRUE(language.ok);
    EXPECT_EQ(language.value["preference"], "system");
    EXPECT_EQ(language.value.begin().key(), "preference");
  }
  // The reader reports absent widths as nullopt; numbers such as 280 and 320 come in only when a
  // getter serves them. The enums have no such gap and already hold their default here.
  auto read = read_appearance(state());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->color_scheme, ColorScheme::Auto);
  EXPECT_EQ(read->sidebar_width, std::nullopt);
  EXPECT_EQ(read->readable_line_width, std::nullopt);
  EXPECT_EQ(read->right_panel_width, std::nullopt);
  EXPECT_EQ(read->editor_line_spacing, EditorLineSpacing::Default);
  EXPECT_EQ(read->language.form, LanguageValue::Form::Missing);
}

// A strict key of another form makes every getter fail with the reader's
// message at the value, while every setter still writes.
TEST_F(Appearance_, AnUnreadableSectionFailsEveryGetterButNoSetter) {
  // `where` is the 1-based position of the offending value, not of its key. In `editor_font_size =
  // 1.5` the key takes 16 columns and ` = ` three more, so the value starts at column 20. For a
  // list it is the bad element: the 5 after `["assets", ` sits at column 34.
  struct Case {
    const char* file;
    const char* where;
    const char* what;
  };
  const Case cases[] = {
      {"version = 1\n\n[appearance]\neditor_font_size = 1.5\n", "line 4, column 20", "float"},
      {"version = 1\n\n[appearance]\ncolor_scheme = \"sepia\"\n", "line 4, column 16",
       "unknown variant `sepia`, expected one of `auto`, `light`, `dark`"},
      {"version = 1\n[appearance]\nfiles_shown_folders = [\"assets\", 5]\n", "line 3, column 34",
       "integer"},
      {"version = 1\n[appearance]\nsidebar_collapsed = \"yes\"\n", "line 3, column 21", "string"},
      {"version = 1\nappearance = 3\n", "line 2, column 14", "expected a table"},
  };
  for (const Case& c : cases) {
    use_config(c.file);
    // One bad key fails the getters of unrelated keys too, since the section is read as a whole.
    for (const char* getter : kGetters) {
      Reply r = run(getter);
      ASSERT_FALSE(r.ok) << c.file << getter;
      EXPECT_EQ(r.value["kind"], "Config") << getter;
      EXPECT_TRUE(r.message().starts_with("config error: TOML parse error at ")) << r.message();
      EXPECT_NE(r.message().find(c.where), std::string::npos) << c.file << r.message();
      EXPECT_NE(r.message().find(c.what), std::string::npos) << c.file << r.message();
    }
    // With an integer in place of the table, only the getters are checked; the setter loop is
    // skipped for this row.
    if (std::string_view(c.file).find("appearance = 3") != std::string_view::npos) continue;
    // The setters run one after another on the same file, so their order matters. With `sepia`,
    // set_appearance comes first and overwrites the bad value, and the rest meet a readable
    // section; with `1.5`, eight setters write before set_editor_font_size replaces it.
    for (const SetterCall& s : setter_calls()) {
      Reply r = run(s.name, s.args);
      EXPECT_TRUE(r.ok) << c.file << s.name << r.value.dump();
      // A setter that succeeds answers with null, never with the stored value, so a caller has to
      // ask the getter for what was kept after clamping.
      EXPECT_EQ(r.value, nullptr);
      EXPECT_NE(read_config().find(s.written), std::string::npos) << s.name << "\n"
                                                                  << read_config();
    }
  }
}

TEST_F(Appearance_, LenientKeysReadAsTheirDefaultAndServedValuesAreClampedAndFiltered) {
  // Six lenient keys, each with a wrong type or an unknown token. `Serif` fails on its capital
  // letter alone. `language = 7` has no check of its own here; it must simply not make the other
  // getters fail.
  use_config(
      "[appearance]\n"
      "sidebar_width = \"x\"\n"
      "editor_font = \"Serif\"\n"
      "editor_line_spacing = 2\n"
      "readable_line_width = \"no\"\n"
      "right_panel_width = 1.5\n"
      "language = 7\n");
  EXPECT_EQ(run("get_sidebar_width").value, 280);
  EXPECT_EQ(run("get_editor_font").value, "sans");
  EXPECT_EQ(run("get_editor_line_spacing").value, "default");
  EXPECT_EQ(run("get_readable_line_width").value["enabled"], true);
  EXPECT_EQ(run("get_right_panel_prefs").value["width"], 320);

  // Well-typed values that are out of range or unknown. The right panel width is the smallest
  // 64-bit integer, which still has to clamp to 260.
  use_config(
      "[appearance]\n"
      "sidebar_width = 100\n"
      "editor_font_size = 100\n"
      "right_panel_width = -9223372036854775808\n"
      "right_panel_hidden_sections = [\"structure\", \"outline\", \"structure\"]\n"
      "files_shown_folders = [\"assets\", \"assets\", \"Templates\", \"templates\"]\n"
      "editor_font = \"serif\"\n"
      "readable_line_width = false\n");
  EXPECT_EQ(run("get_sidebar_width").value, 200);
  EXPECT_EQ(run("get_editor_font_size").value, 24);
  // Filtering drops the unknown `outline` but doesn't remove duplicates, so `structure` is served
  // twice.
  EXPECT_EQ(run("get_right_panel_prefs").value.dump(),
            R"({"collapsed":false,"width":260,"hidden_sections":["structure","structure"],)"
            R"("collapsed_sections":[]})");
  // Ids are case-sensitive: `Templates` is dropped while `templates` stays.
  EXPECT_EQ(run("get_files_prefs").value.dump(),
            R"({"shown_folders":["assets","assets","templates"]})");
  EXPECT_EQ(run("get_editor_font").value, "serif");
  EXPECT_EQ(run("get_readable_line_width").value["enabled"], false);
  // The reader keeps what the file holds; only serving filters.
  auto read = read_appearance(state());
  // The same file through the reader: all four folder entries are there, and the width is 100
  // rather than the served 200.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->files_shown_folders.size(), 4u);
  EXPECT_EQ(read->sidebar_width, 100);
}

// Reading accepts `{ ... }` as a section, but a setter needs a table it can add lines to. The
// refusal is the same for each setter, and the file must stay identical to the byte.
TEST_F(Appearance_, AnInlineTableReadsButRefusesEveryWrite) {
  const char* file = "version = 1\nappearance = { color_scheme = \"dark\" }\n";
  use_config(file);
  EXPECT_EQ(run("get_appearance").value, "dark");
  for (const SetterCall& s : setter_calls()) {
    Reply r = run(s.name, s.args);
    EXPECT_FALSE(r.ok) << s.name;
    EXPECT_EQ(r.message(), "config error: `appearance` is not a table") << s.name;
  }
  EXPECT_EQ(read_config(), file);
}

// A number out of range is corrected and accepted, while a value of the wrong type or an unknown
// token is refused before anything is written.
TEST_F(Appearance_, SettersClampAndRefuseIllTypedArguments) {
  use_config("version = 1\n");
  struct Case {
    const char* name;
    Json args;
    const char* written;
  };
  // The bounds in force are 200 to 480 for the sidebar, 260 to 560 for the right panel and 12 to
  // 24 for the font size. The last row sits on its upper bound and must pass through unchanged.
  const Case cases[] = {
      {"set_sidebar_width", {{"width", 1000}}, "sidebar_width = 480"},
      {"set_sidebar_width", {{"width", -7}}, "sidebar_width = 200"},
      {"set_right_panel_width", {{"width", 0}}, "right_panel_width = 260"},
      {"set_right_panel_width", {{"width", 9000}}, "right_panel_width = 560"},
      {"set_editor_font_size", {{"editorFontSize", 11}}, "editor_font_size = 12"},
      {"set_editor_font_size", {{"editorFontSize", 24}}, "editor_font_size = 24"},
  };
  for (const Case& c : cases) {
    Reply r = run(c.name, c.args);
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_NE(read_config().find(c.written), std::string::npos) << read_config();
  }

  // Taken after the clamped writes, so the comparison at the end covers the refused calls alone.
  const std::string before = read_config();
  struct Refused {
    const char* name;
    Json args;
    const char* text;
  };
  // 250.5 is refused, not rounded. 9223372036854775808 is one more than the largest signed 64-bit
  // integer, hence the `ull` suffix and the separate "invalid value" wording. A missing key is
  // reported under its own name even when the other argument is valid.
  const Refused refused[] = {
      {"set_sidebar_width",
       {{"width", 250.5}},
       "invalid args `width` for command `set_sidebar_width`: invalid type: floating point "
       "`250.5`, expected i64"},
      {"set_sidebar_width",
       {{"width", "300"}},
       "invalid args `width` for command `set_sidebar_width`: invalid type: string \"300\", "
       "expected i64"},
      {"set_sidebar_width",
       {{"width", 9223372036854775808ull}},
       "invalid args `width` for command `set_sidebar_width`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"set_sidebar_width", Json::object(),
       "invalid args `width` for command `set_sidebar_width`: command set_sidebar_width missing "
       "required key width"},
      {"set_appearance",
       {{"colorScheme", "Dark"}},
       "invalid args `colorScheme` for command `set_appearance`: unknown variant `Dark`, expected "
       "one of `auto`, `light`, `dark`"},
      {"set_editor_line_spacing",
       {{"editorLineSpacing", 1}},
       "invalid args `editorLineSpacing` for command `set_editor_line_spacing`: invalid type: "
       "integer `1`, expected string or map"},
      {"set_ui_language",
       {{"language", "EN"}},
       "invalid args `language` for command `set_ui_language`: unknown variant `EN`, expected one "
       "of `system`, `en`, `es`, `fr`, `de`"},
      {"set_readable_line_width",
       {{"enabled", 1}},
       "invalid args `enabled` for command `set_readable_line_width`: invalid type: integer `1`, "
       "expected a boolean"},
      {"set_files_folder_shown",
       {{"id", "assets"}},
       "invalid args `shown` for command `set_files_folder_shown`: command set_files_folder_shown "
       "missing required key shown"},
  };
  for (const Refused& c : refused) {
    Reply r = run(c.name, c.args);
    EXPECT_FALSE(r.ok);
    // Argument errors arrive as a plain string, unlike configuration errors, which are objects
    // with a `kind`.
    EXPECT_EQ(r.value, c.text);
  }
  EXPECT_EQ(read_config(), before);
}

TEST_F(Appearance_, ListSettersCheckTheIdThenChangeOnlyMembership) {
  const char* file = "version = 1\n[appearance]\nright_panel_hidden_sections = [\"structure\"]\n";
  use_config(file);
  struct Case {
    const char* name;
    Json args;
    const char* text;
  };
  // Each id is wrong for its own list only: `assets` is a folder but no section, `structure` a
  // section but no folder. The check also runs when the flag is false, where nothing would be
  // added.
  const Case cases[] = {
      {"set_right_panel_section_hidden",
       {{"id", "Properties"}, {"hidden", true}},
       "config error: `Properties` is not a right-panel section id"},
      {"set_right_panel_section_collapsed",
       {{"id", "assets"}, {"collapsed", false}},
       "config error: `assets` is not a right-panel section id"},
      {"set_files_folder_shown",
       {{"id", "structure"}, {"shown", true}},
       "config error: `structure` is not a files folder id"},
  };
  for (const Case& c : cases) {
    Reply r = run(c.name, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value["kind"], "Config");
    EXPECT_EQ(r.message(), c.text);
  }
  EXPECT_EQ(read_config(), file);

  use_config("[appearance]\nfiles_shown_folders = [\"assets\"]\n");
  ASSERT_TRUE(run("set_files_folder_shown", {{"id", "templates"}, {"shown", true}}).ok);
  EXPECT_EQ(run("get_files_prefs").value.dump(), R"({"shown_folders":["assets","templates"]})");
  // Already there: the list stays, the file is still written.
  const std::string before = read_config();
  // The text will be the same before and after, so only a changed inode can show that the file was
  // replaced.
  const ino_t inode = config_inode();
  ASSERT_TRUE(run("set_files_folder_shown", {{"id", "templates"}, {"shown", true}}).ok);
  EXPECT_EQ(read_config(), before);
  EXPECT_NE(config_inode(), inode);
}

// Calls set_list_membership directly, which takes the key as an argument and does not check ids as
// the commands do; the `x` below would be refused there.
TEST_F(Appearance_, ListMembershipKeepsOnlyStringsWhenItWrites) {
  use_config(
      "version = 1\n[appearance]\nfiles_shown_folders = [\"assets\", 5, \"assets\", "
      "\"templates\"]\n");
  // Present already: untouched, the integer stays.
  ASSERT_TRUE(set_list_membership(state(), kFilesShownFolders, "templates", true).has_value());
  EXPECT_NE(read_config().find("[\"assets\", 5, \"assets\", \"templates\"]"), std::string::npos);
  // Removing an id rebuilds the list from its strings. Both copies of `assets` go, and so does the
  // 5, which leaves `templates` alone.
  ASSERT_TRUE(set_list_membership(state(), kFilesShownFolders, "assets", false).has_value());
  EXPECT_EQ(read_config(), "version = 1\n[appearance]\nfiles_shown_folders = [\"templates\"]\n");
  // Absent and not wanted: untouched. A key of another type is replaced
  // when an id joins it.
  use_config("version = 1\n[appearance]\nright_panel_collapsed_sections = \"structure\"\n");
  // The plain string is no list, so `x` counts as absent and there is nothing to remove.
  ASSERT_TRUE(set_list_membership(state(), kRightPanelCollapsedSections, "x", false).has_value());
  EXPECT_EQ(read_config(),
            "version = 1\n[appearance]\nright_panel_collapsed_sections = \"structure\"\n");
  // The string `structure` doesn't count as membership either, so the id is added and a
  // one-element list takes the place of the string.
  ASSERT_TRUE(
      set_list_membership(state(), kRightPanelCollapsedSections, "structure", true).has_value());
  EXPECT_EQ(read_config(),
            "version = 1\n[appearance]\nright_panel_collapsed_sections = [\"structure\"]\n");
}

TEST_F(Appearance_, AWriteAddsAStandardTableAndLeavesTheRestOfTheFile) {
  use_config("# mine\nversion = 1\n\n[editor]\nx = 1 # keep\n");
  // The first write creates the section at the end of the file, after a blank line. The second
  // must find that section and add its key there instead of opening another.
  ASSERT_TRUE(run("set_appearance", {{"colorScheme", "light"}}).ok);
  ASSERT_TRUE(run("set_sidebar_width", {{"width", 250}}).ok);
  EXPECT_EQ(read_config(),
            "# mine\nversion = 1\n\n[editor]\nx = 1 # keep\n\n[appearance]\n"
            "color_scheme = \"light\"\nsidebar_width = 250\n");
  EXPECT_EQ(run("get_appearance").value, "light");
  // A dotted table is a table of its own kind, and takes writes.
  use_config("appearance.color_scheme = \"dark\"\n");
  // Unlike the inline table, a section made of dotted keys can grow. Both getters are asked so
  // that the old key is shown to survive the new one.
  ASSERT_TRUE(run("set_editor_font", {{"editorFont", "serif"}}).ok);
  EXPECT_EQ(run("get_appearance").value, "dark");
  EXPECT_EQ(run("get_editor_font").value, "serif");
}

TEST_F(Appearance_, AFailedWriteLeavesMemoryAsItWas) {
  use_config("[appearance]\nsidebar_width = 300\n");
  // A folder where the file was: the commit can neither read nor replace it.
  std::filesystem::remove(config_path());
  // The child makes the folder non-empty, so it can't be swapped out like an empty one.
  std::filesystem::create_directories(config_path() / "x");
  Reply r = run("set_sidebar_width", {{"width", 400}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "Io");
  EXPECT_TRUE(std::filesystem::is_directory(config_path()));
  // The file can no longer be read, so this answer comes from memory. A setter that stored 400
  // before its commit succeeded would show up here.
  EXPECT_EQ(run("get_sidebar_width").value, 300);
}

TEST_F(Appearance_, LanguageIsJudgedThenResolved) {
  // The flag belongs to the caller and limits the warning to one for each flag, whatever the
  // values met later.
  std::once_flag warned;
  // Tried in order of preference: `pt-BR` is no offered language, `fr-CA` matches French by its
  // primary part, and `en-US` is not reached.
  const std::vector<std::string> system = {"pt-BR", "fr-CA", "en-US"};
  // Must exist before the first ui_language call, or the single warning would be missed.
  log::CaptureLog capture;
  const std::string_view kWarning =
      "`[appearance] language` is not one of the language tokens; following the system language";

  use_config("[appearance]\nlanguage = \"EN\"\n");
  auto choice = ui_language(state(), system, warned);
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->preference, LanguageToken::System);
  EXPECT_EQ(choice->resolved, UiLanguage::French);
  auto events = capture.with_message(kWarning);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].field("value"), "EN");
  EXPECT_EQ(events[0].field("tokens"), "[system, en, es, fr, de]");

  // Later unusable values, equal or not, are silent.
  for (const char* file : {"[appearance]\nlanguage = 5\n", "[appearance]\nlanguage = \"\"\n",
                           "[appearance]\nlanguage = \"EN\"\n"}) {
    use_config(file);
    auto again = ui_language(state(), system, warned);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->preference, LanguageToken::System);
  }
  EXPECT_EQ(capture.with_message(kWarning).size(), 1u);

  // The first value met may be a non-string.
  std::once_flag fresh;
  use_config("[appearance]\nlanguage = 5\n");
  ASSERT_TRUE(ui_language(state(), {}, fresh).has_value());
  ASSERT_EQ(capture.with_message(kWarning).size(), 2u);
  EXPECT_EQ(capture.with_message(kWarning)[1].field("value"), "a non-string value");

  use_config("[appearance]\nlanguage = \"es\"\n");
  // A valid token decides by itself: Spanish is chosen although the system list doesn't contain
  // it.
  choice = ui_language(state(), system, warned);
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->preference, LanguageToken::Es);
  EXPECT_EQ(choice->resolved, UiLanguage::Spanish);
}

TEST_F(Appearance_, SetUiLanguageWritesTheTokenAndWakesGenerationWaiters) {
  use_config("version = 1\n");
  // Read before the thread starts, so a bump that happens before the waiter begins to wait still
  // counts as newer than `seen`.
  const std::uint64_t seen = activity::generation();
  std::atomic<std::uint64_t> woke_at{seen};
  // The time limit lets a missing bump end in a failed check rather than a join that never
  // returns.
  std::thread waiter([&] { woke_at = activity::wait_generation(seen, std::chrono::seconds(30)); });
  Reply r = run("set_ui_language", {{"language", "de"}});
  // The join has to come before the ASSERT, which returns on failure: destroying a thread that is
  // still joinable terminates the program. It also makes sure woke_at has its final value.
  waiter.join();
  ASSERT_TRUE(r.ok);
  EXPECT_GT(woke_at.load(), seen);
  EXPECT_EQ(run("get_ui_language").value.dump(), R"({"preference":"de","resolved":"de"})");

  // A refused write bumps nothing.
  use_config("appearance = { language = \"de\" }\n");
  // Taken after use_config, so the refused setter is the only step between the two readings.
  const std::uint64_t before = activity::generation();
  EXPECT_FALSE(run("set_ui_language", {{"language", "fr"}}).ok);
  EXPECT_EQ(activity::generation(), before);
}

// Builds the invocation by hand, because the fixture's own call path comes with the state this
// test has to do without.
TEST_F(Appearance_, ACommandWithoutTheConfigurationStateIsRefused) {
  platform::shell::App bare({"nolvi", "0.65.0"});
  auto sink = std::make_shared<platform::shell::testing::FakeSink>();
  platform::shell::Invocation inv;
  inv.command = "get_sidebar_width";
  inv.app = &bare;
  inv.body = Json::object();
  inv.reply = platform::shell::ReplyHandle(sink, 1, inv.command);
  // The handler is picked by position, so it must stay in step with the name in inv.command when
  // the order of commands() changes.
  commands()[4].handler(std::move(inv));
  auto replies = sink->take_replies();
  // Exactly one reply is expected, and the ASSERT guards the index below.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value,
            "state not managed for field `state` on command `get_sidebar_width`: it is not "
            "registered");
}

}  // namespace
}  // namespace nolvi::features::appearance

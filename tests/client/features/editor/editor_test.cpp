/*
 * Drives the editor settings' reader, setters and toggle against a small configuration held by
 * ConfigFile, then checks the returned value and often the exact text left behind. Reading turns
 * the whole `editor` section into one struct, so a single bad value fails it, while a setter
 * replaces one key without reading it. The toggle needs both steps, since it must know the old
 * value before writing its opposite.
 */
#include "client/features/editor/editor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "client/support/config_file.hpp"

namespace nolvi::features::editor {
namespace {

using test::ConfigFile;

TEST(Editor, ReadsTheSectionWithItsDefaults) {
  ConfigFile empty("");
  auto defaults = read_editor_config(empty.state());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->new_file_mode, NewFileMode::Document);
  EXPECT_TRUE(defaults->auto_pair_enabled && defaults->paste_html_convert &&
              defaults->formatting_bar && defaults->empty_line_hint);

  ConfigFile inline_table("editor = { formatting_bar = false, new_file_mode = \"outliner\" }\n");
  auto read = read_editor_config(inline_table.state());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->formatting_bar);
  EXPECT_EQ(read->new_file_mode, NewFileMode::Outliner);
}

TEST(Editor, AnUnreadableSectionFailsTheReadsWhileSettersRepairIt) {
  struct Case {
    std::string_view text;
    std::string_view fault;
    Result<void> (*repair)(kernel::config::AppState&);
  } cases[] = {
      {"[editor]\nnew_file_mode = \"Outliner\"\n",
       "unknown variant `Outliner`, expected `document` or `outliner`",
       [](kernel::config::AppState& s) { return set_new_file_mode(s, NewFileMode::Outliner); }},
      {"[editor]\npaste_html_convert = \"yes\"\n", "expected a boolean",
       [](kernel::config::AppState& s) { return set_paste_html_convert(s, true); }},
  };
  for (const auto& c : cases) {
    ConfigFile file(c.text);
    auto read = read_editor_config(file.state());
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().message().find(c.fault), std::string::npos) << read.error().message();
    EXPECT_NE(read.error().message().find("line 4"), std::string::npos) << read.error().message();
    // A toggle depends on the old value, so it fails here and leaves the text untouched.
    EXPECT_FALSE(toggle_formatting_bar(file.state()));
    EXPECT_EQ(file.text(), c.text);
    // A setter of another key still works; the key it writes is not read.
    EXPECT_TRUE(set_auto_pair_enabled(file.state(), false));
    EXPECT_FALSE(read_editor_config(file.state()));
    ASSERT_TRUE(c.repair(file.state()));
    auto repaired = read_editor_config(file.state());
    ASSERT_TRUE(repaired) << file.text();
    EXPECT_FALSE(repaired->auto_pair_enabled);
  }
}

TEST(Editor, SettersWriteOneKeyInPlace) {
  ConfigFile file("[editor]\n# the bar\nformatting_bar = true # shown\nforeign = 1\n");
  ASSERT_TRUE(set_formatting_bar(file.state(), false));
  ASSERT_TRUE(set_new_file_mode(file.state(), NewFileMode::Outliner));
  ASSERT_TRUE(set_empty_line_hint(file.state(), false));
  // The existing key changes where it stands and keeps its trailing comment; the two absent keys
  // are appended in the order of the calls.
  EXPECT_EQ(file.text(),
            "[editor]\n# the bar\nformatting_bar = false # shown\nforeign = 1\n"
            "new_file_mode = \"outliner\"\nempty_line_hint = false\n");
  EXPECT_EQ(toggle_formatting_bar(file.state()), true);
}

TEST(Editor, ToggleOnAnEmptyConfigurationAddsALastSection) {
  ConfigFile file("[modules]\nvoice = true\n");
  // False is the new value, not a failure: the absent key counts as true, and the toggle writes
  // its opposite.
  EXPECT_EQ(toggle_formatting_bar(file.state()), false);
  EXPECT_EQ(file.text(), "[modules]\nvoice = true\n\n[editor]\nformatting_bar = false\n");
  EXPECT_EQ(toggle_formatting_bar(file.state()), true);
}

TEST(Editor, AnInlineTableRefusesEveryWriter) {
  const std::string text = "editor = { formatting_bar = false }\n";
  ConfigFile file(text);
  // Both setters run while the list is built, before the loop looks at either outcome.
  for (auto outcome : {set_auto_pair_enabled(file.state(), true),
                       set_new_file_mode(file.state(), NewFileMode::Document)}) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "config error: `editor` is not a table");
  }
  auto toggled = toggle_formatting_bar(file.state());
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error().message(), "config error: `editor` is not a table");
  EXPECT_EQ(file.text(), text);
}

TEST(Editor, ConcurrentTogglesNeverReadTheSameOldValue) {
  ConfigFile file("");
  auto run = [&] {
    // The truth of the result means success, whichever value the toggle produced.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(toggle_formatting_bar(file.state()));
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  // Two times 200 toggles is an even number, so the default true comes back. Had both threads once
  // read true and both written false, one flip would be lost, and 399 effective flips would end at
  // false.
  EXPECT_TRUE(read_editor_config(file.state())->formatting_bar);
  EXPECT_EQ(file.text(), "[editor]\nformatting_bar = true\n");
}

}  // namespace
}  // namespace nolvi::features::editor

#include "client/features/keybindings/keybindings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/base/log_capture.hpp"
#include "client/features/modules/modules.hpp"
#include "client/support/config_file.hpp"

namespace nolvi::features::keybindings {
namespace {

using keymap::KeybindingEntry;
using keymap::KeybindingValue;
using test::ConfigFile;

TEST(Keybindings, ReadsEntriesInTheOrderWritten) {
  ConfigFile file(
      "[keybindings]\n\"z.last\" = \"mod+z\"\n\"app.palette\" = [\"mod+p\", 3]\n"
      "\"inline.bold\" = { key = \"b\" }\nnumber = 5\ninline.italic = \"mod+i\"\n");
  auto entries = read_section(file.state());
  ASSERT_TRUE(entries);
  const std::vector<KeybindingEntry> expected = {
      {"z.last", KeybindingValue::str("mod+z")},
      {"app.palette",
       KeybindingValue::array({KeybindingValue::str("mod+p"), KeybindingValue::other()})},
      {"inline.bold", KeybindingValue::table()},
      {"number", KeybindingValue::other()},
      // A bare dotted key makes a nested table under "inline".
      {"inline", KeybindingValue::table()},
  };
  EXPECT_EQ(*entries, expected);
}

TEST(Keybindings, ASectionThatIsNoStandardTableReadsAsEmpty) {
  for (std::string_view text : {"", "keybindings = { \"inline.bold\" = \"mod+u\" }\n",
                                "keybindings = 3\n", "[[keybindings]]\na = 1\n"}) {
    ConfigFile file(text);
    auto entries = read_section(file.state());
    ASSERT_TRUE(entries) << text;
    EXPECT_TRUE(entries->empty()) << text;
  }
}

TEST(Keybindings, HoldsBackTheEntriesOfSwitchedOffModules) {
  const std::vector<KeybindingEntry> entries = {{"tasks.next", KeybindingValue::str("n")},
                                                {"inline.bold", KeybindingValue::str("mod+b")}};
  HeldBack off = hold_disabled_modules(entries, {true, false, true});
  ASSERT_EQ(off.module_held.size(), 1u);
  EXPECT_EQ(off.module_held[0].key, "tasks.next");
  EXPECT_EQ(off.module_held[0].title, "Next task in the list");
  EXPECT_EQ(off.module_held[0].chords, (std::vector<keymap::ChordText>{{"n", "N"}}));
  std::vector<std::string> keys;
  for (const auto& e : off.entries) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"inline.bold", "tasks.next", "tasks.previous",
                                            "tasks.extendNext", "tasks.extendPrevious",
                                            "tasks.cycleState", "tasks.toggleSelected",
                                            "tasks.clearSelection"}));
  EXPECT_EQ(off.entries[1].value, KeybindingValue::array({}));

  HeldBack on = hold_disabled_modules(entries, {});
  EXPECT_EQ(on.entries, entries);
  EXPECT_TRUE(on.module_held.empty());
}

TEST(Keybindings, WritingMigratesAliasesAndKeepsPlaces) {
  struct Case {
    std::string_view before;
    std::string_view command;
    std::vector<std::string> texts;
    std::string_view after;
  } cases[] = {
      {"", "inline.bold", {"mod+shift+b"}, "[keybindings]\n\"inline.bold\" = \"mod+shift+b\"\n"},
      {"[keybindings]\n# search\n\"app.search\" = \"mod+shift+p\"\n\"inline.code\" = \"mod+e\"\n",
       "inline.bold",
       {"mod+b"},
       "[keybindings]\n\"inline.code\" = \"mod+e\"\n# search\n\"app.palette\" = \"mod+shift+p\"\n"
       "\"inline.bold\" = \"mod+b\"\n"},
      {"[keybindings]\n\"app.search\" = \"mod+shift+p\"\n\"app.palette\" = \"mod+k\"\n",
       "history.redo",
       {},
       "[keybindings]\n\"app.palette\" = \"mod+k\"\n\"history.redo\" = []\n"},
      {"[keybindings]\n# mine\n\"app.palette\" = \"mod+k\"\nx = 1\n",
       "app.palette",
       {"mod+p", "mod+k"},
       "[keybindings]\n# mine\n\"app.palette\" = [\"mod+p\", \"mod+k\"]\nx = 1\n"},
  };
  for (const auto& c : cases) {
    ConfigFile file(c.before);
    ASSERT_TRUE(write_binding(file.state(), c.command, c.texts)) << c.before;
    EXPECT_EQ(file.text(), c.after) << c.before;
  }
}

TEST(Keybindings, AnInlineSectionRefusesWritesAndLeavesTheFile) {
  const std::string text = "keybindings = { \"inline.bold\" = \"mod+u\" }\n";
  ConfigFile file(text);
  auto written = write_binding(file.state(), "inline.bold", {"mod+b"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "config error: `keybindings` is not a table");
  EXPECT_EQ(file.text(), text);
}

TEST(Keybindings, RemovingRewritesTheFileEvenWhenNothingGoes) {
  ConfigFile file("[keybindings]\n\"inline.bold\" = \"mod+b\"\nnope = \"mod+n\"\n");
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(file.path().c_str(), &before), 0);
  ASSERT_TRUE(remove_keys(file.state(), {"absent"}));
  ASSERT_EQ(::stat(file.path().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file was moved into place
  ASSERT_TRUE(remove_keys(file.state(), {"nope"}));
  EXPECT_EQ(file.text(), "[keybindings]\n\"inline.bold\" = \"mod+b\"\n");
}

TEST(Keybindings, SetKeybindingRefusesAndWritesNothing) {
  struct Case {
    std::string_view command;
    std::vector<std::string> chords;
    std::string_view message;
  } cases[] = {
      {"nope", {}, "no command named `nope`"},
      {"keyboard.dismiss", {}, "`keyboard.dismiss` cannot be bound to a chord"},
      {"inline.bold", {"mod+a"}, "`mod+a` is one of the editor's own keys"},
      {"inline.bold", {"b"}, "`b` needs a modifier other than Shift, or an F-key"},
      {"inline.bold", {"mod+b", "Mod+B"}, "`Mod+B` is listed twice"},
      {"inline.bold", {"ctrl+"}, "`ctrl+` is not a chord: modifiers with no key"},
      {"inline.bold", {"mod+u", "ctrl+"}, "`ctrl+` is not a chord: modifiers with no key"},
  };
  const std::string text = "";
  ConfigFile file(text);
  for (const auto& c : cases) {
    auto outcome = set_keybinding(file.state(), c.command, c.chords);
    ASSERT_FALSE(outcome) << c.message;
    EXPECT_EQ(outcome.error().kind(), CommandError::Kind::Config);
    EXPECT_EQ(outcome.error().message(), "config error: " + std::string(c.message));
  }
  EXPECT_EQ(file.text(), text);

  ASSERT_TRUE(set_keybinding(file.state(), "app.search", {"Mod+Shift+P", "mod+k mod+s"}));
  EXPECT_EQ(file.text(), "[keybindings]\n\"app.palette\" = [\"mod+shift+p\", \"mod+k mod+s\"]\n");
}

TEST(Keybindings, TheViewOfAnEmptyConfiguration) {
  ConfigFile file("");
  auto view = keymap_view_json(file.state());
  ASSERT_TRUE(view);
  std::vector<std::string> members;
  for (const auto& [k, v] : view->items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"groups", "fixed", "conflicts", "issues", "held",
                                               "deltas", "applied", "needsAttention"}));
  EXPECT_EQ((*view)["groups"].size(), 9u);
  EXPECT_EQ((*view)["fixed"].size(), 12u);
  for (const char* empty : {"conflicts", "issues", "held", "deltas"}) {
    EXPECT_TRUE((*view)[empty].empty()) << empty;
  }
  EXPECT_EQ((*view)["applied"], 0);
  EXPECT_EQ((*view)["needsAttention"], false);
  const auto& first = (*view)["groups"][0]["commands"][0];
  std::vector<std::string> command_members;
  for (const auto& [k, v] : first.items()) command_members.push_back(k);
  EXPECT_EQ(command_members,
            (std::vector<std::string>{"command", "title", "icon", "keywords", "surfaces", "chords",
                                      "shownChords", "context", "customized", "conflicted",
                                      "deprecated"}));
}

TEST(Keybindings, TheViewWithTheJournalOffAndAnUnparseableChord) {
  ConfigFile file(
      "[modules]\njournal = false\n\n[keybindings]\n\"inline.bold\" = \"mod+zz\"\n"
      "\"app.journal\" = \"mod+shift+j\"\n\"app.palette\" = []\n");
  auto view = keymap_view_json(file.state());
  ASSERT_TRUE(view);
  for (const auto& g : (*view)["groups"]) {
    for (const auto& c : g["commands"]) EXPECT_NE(c["command"], "app.journal");
  }
  EXPECT_EQ(
      (*view)["deltas"].dump(),
      R"([{"key":"inline.bold","value":{"str":"mod+zz"}},{"key":"app.palette","value":{"array":[]}},)"
      R"({"key":"app.journal","value":{"array":[]}}])");
  EXPECT_EQ((*view)["issues"].dump(),
            R"([{"key":"inline.bold","index":null,"kind":"unparseable_chord",)"
            R"("chordError":{"kind":"unknown_key","token":"zz"}}])");
  EXPECT_EQ((*view)["held"].dump(),
            R"([{"key":"app.journal","chords":[{"chord":"mod+shift+j","label":"Ctrl+Shift+J"}],)"
            R"("title":"Open the journal"}])");
}

TEST(Keybindings, ResetRemovesOnlyCleanEntries) {
  ConfigFile file(
      "[modules]\ntasks = false\n\n[keybindings]\n\"inline.code\" = [\"mod+e\", 5]\n"
      "\"inline.bold\" = \"mod+b\"\n\"tasks.next\" = \"n\"\nnope = \"mod+n\"\n");
  ASSERT_TRUE(reset_keybindings(file.state()));
  EXPECT_EQ(file.text(),
            "[modules]\ntasks = false\n\n[keybindings]\n\"inline.code\" = [\"mod+e\", 5]\n"
            "nope = \"mod+n\"\n");
  auto view = keymap_view_json(file.state());
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["issues"][0]["kind"], "wrong_element_shape");
}

TEST(Keybindings, LoadKeymapLogsWhatItFound) {
  struct Case {
    std::string_view text;
    std::string_view message;
    std::string_view held;
  } cases[] = {
      {"", "keybindings: applied 0 bindings, 0 issues", "0"},
      {"[modules]\ntasks = false\n[keybindings]\n\"inline.bold\" = [\"mod+b\", \"mod+u\"]\n"
       "nope = \"x\"\n\"tasks.next\" = \"n\"\n",
       "keybindings: applied 2 bindings, 1 issues", "2"},
  };
  for (const auto& c : cases) {
    ConfigFile file(c.text);
    log::CaptureLog capture;
    load_keymap(file.state());
    auto events = capture.with_message(c.message);
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_EQ(events[0].field("held"), std::string(c.held));
  }
}

}  // namespace
}  // namespace nolvi::features::keybindings

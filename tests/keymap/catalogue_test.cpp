/*
 * Checks the static keymap data and the small lookups over it: the command catalogue, the table of
 * default binding rows, the bindings built from that table, and the gate that refuses commands of
 * a switched-off module. The two tables are tied together by command id, and a command's index in
 * the second is what command_row returns. Counts and positions are written as literals, so adding,
 * removing or moving a row means updating the numbers here.
 */
#include "keymap/catalogue.hpp"

#include <set>

#include <gtest/gtest.h>

namespace nolvi::keymap {
namespace {

std::string text_of(const Binding& b) { return chord::sequence_canonical_text(b.chords); }

TEST(Catalogue, TablesHoldTogether) {
  const auto& catalogue = catalogue::rows();
  const auto& rows = default_binding_rows();
  // Asserted, not just expected, because the checks at the end of this test index up to rows[113].
  ASSERT_EQ(catalogue.size(), 105u);
  ASSERT_EQ(rows.size(), 114u);

  std::set<std::string_view> ids;
  for (const CommandInfo& info : catalogue) {
    EXPECT_TRUE(ids.insert(info.id).second) << "id twice: " << info.id;
    EXPECT_FALSE(info.icon.empty()) << info.id;
    EXPECT_FALSE(info.deprecated) << info.id;
    EXPECT_TRUE(info.keywords.empty() || (info.keywords.size() >= 2 && info.keywords.size() <= 7))
        << info.id;
  }

  for (std::size_t r = 0; r < rows.size(); ++r) {
    const DefaultBindingRow& row = rows[r];
    SCOPED_TRACE(r);
    // Command rows come first and fixed rows fill the tail, so kCommandRowCount is also the index
    // of the first fixed row.
    EXPECT_EQ(row.fixed, r >= kCommandRowCount);
    EXPECT_EQ(row.command.has_value(), !row.fixed);
    if (row.command) {
      int found = 0;
      for (const CommandInfo& info : catalogue) found += info.id == *row.command;
      EXPECT_EQ(found, 1) << *row.command;
      // An id used on two rows would fail here, since command_row gives one index and it cannot
      // equal both.
      EXPECT_EQ(command_row(*row.command), r);
    } else {
      EXPECT_EQ(row.context, KeyContext::Editor);
    }
    // Every default text parses and is already in canonical form.
    for (std::string_view text : row.chords) {
      auto seq = chord::parse_sequence(text);
      ASSERT_TRUE(seq.has_value()) << text;
      EXPECT_EQ(chord::sequence_canonical_text(*seq), text);
    }
  }
  // A few rows whose place is part of the data model.
  EXPECT_EQ(rows[0].command, "inline.bold");
  EXPECT_EQ(rows[7].command, "app.palette");
  EXPECT_EQ(rows[101].command, "tasks.openRowMenu");
  EXPECT_EQ(rows[112].phase, KeyPhase::Chord);
  EXPECT_EQ(rows[113].chords, (std::vector<std::string_view>{"mod+c", "mod+x"}));
}

TEST(Catalogue, LooksUpByIdThenAlias) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> id;
  } cases[] = {
      {"app.search", "app.palette"}, {"app.palette", "app.palette"},
      {"App.Palette", std::nullopt}, {"keyboard.dismiss", "keyboard.dismiss"},
      {"no.such", std::nullopt},     {"", std::nullopt},
  };
  // Lookup is case-sensitive, so App.Palette finds nothing. A miss is a null pointer, turned into
  // nullopt so that one comparison covers hits and misses.
  for (const Case& c : cases) {
    const CommandInfo* info = catalogue::lookup(c.text);
    EXPECT_EQ(info ? std::optional(info->id) : std::nullopt, c.id) << c.text;
  }
  // The rows outside the bindings table are found but have no row.
  EXPECT_FALSE(command_row("keyboard.dismiss"));
  EXPECT_FALSE(command_row("bar.newListItem"));
  EXPECT_FALSE(command_row("app.search"));  // rows are found by canonical id only
}

TEST(Catalogue, DefaultBindingsInBindingOrder) {
  const std::vector<Binding> bindings = default_bindings();
  ASSERT_EQ(bindings.size(), 48u);
  auto at = [&](std::size_t i) { return std::pair(bindings[i].command, text_of(bindings[i])); };
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(at(0), (P{"tasks.next", "j"}));
  EXPECT_EQ(at(1), (P{"tasks.next", "down"}));

  // Gives bindings.size() when no binding has the context. at() takes only smaller indexes, so
  // each context asked for below needs a default binding.
  auto first_of = [&](KeyContext context) {
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      if (bindings[i].context == context) return i;
    }
    return bindings.size();
  };
  EXPECT_EQ(at(first_of(KeyContext::FileTree)), (P{"files.rename", "f2"}));
  EXPECT_EQ(at(first_of(KeyContext::Editor)), (P{"inline.bold", "mod+b"}));
  EXPECT_EQ(at(first_of(KeyContext::Workspace)), (P{"tab.new", "mod+t"}));
  const std::size_t global = first_of(KeyContext::Global);
  EXPECT_EQ(at(global), (P{"app.palette", "mod+k"}));
  EXPECT_EQ(at(global + 1), (P{"app.palette", "mod+p"}));

  for (std::size_t i = 0; i + 1 < bindings.size(); ++i) {
    // Asks that no neighbour is out of order, not that each strictly precedes the next: the two
    // palette chords come from one row, where neither has to precede the other.
    EXPECT_FALSE(bindings[i + 1].precedes(bindings[i])) << i;
    EXPECT_TRUE(bindings[i].from_default);
  }
  // Both spellings of the settings chord survive, in their order.
  std::vector<std::string> settings;
  for (const Binding& b : bindings) {
    if (b.command == "app.settings") settings.push_back(text_of(b));
  }
  // The texts differ, so neither is dropped as a repeat, although Chord::same_chord takes them for
  // one key press.
  EXPECT_EQ(settings, (std::vector<std::string>{"mod+[comma]", "mod+,"}));
}

TEST(Catalogue, BindingOrder) {
  auto binding = [](bool from_default, KeyContext context, std::size_t row) {
    return Binding{{}, "x", row, from_default, context};
  };
  // The cases take the sort keys in turn. A user binding beats a default, even Global row 90
  // against TasksList row 0; then context beats row, 99 against 0; then the lower row wins, 3
  // before 4. Equal keys give false, as a strict ordering requires.
  struct Case {
    Binding a, b;
    bool a_first;
  } cases[] = {
      {binding(false, KeyContext::Global, 90), binding(true, KeyContext::TasksList, 0), true},
      {binding(true, KeyContext::TasksList, 99), binding(true, KeyContext::Editor, 0), true},
      {binding(true, KeyContext::Editor, 3), binding(true, KeyContext::Editor, 4), true},
      {binding(true, KeyContext::Editor, 4), binding(true, KeyContext::Editor, 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a.precedes(c.b), c.a_first);
}

TEST(Catalogue, ModuleGate) {
  // The flags stand for journal, tasks and voice, in that order. The gate goes by exact id, not by
  // prefix: with tasks off, tasks.next is refused, while tasks.openRowMenu passes and so does
  // TASKS.NEXT. An unknown id passes too.
  struct Case {
    EnabledModules modules;
    std::string_view id;
    bool enabled;
  } cases[] = {
      {{true, false, true}, "tasks.next", false},
      {{true, false, true}, "app.tasks", false},
      {{true, false, true}, "tasks.clearSelection", false},
      {{true, false, true}, "tasks.openRowMenu", true},
      {{true, false, true}, "TASKS.NEXT", true},
      {{false, true, true}, "app.journal", false},
      {{true, true, false}, "voice.record", false},
      {{true, true, false}, "voice.playPause", true},
      {{true, true, true}, "no.such", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(modules::command_enabled(c.modules, c.id), c.enabled) << c.id;
  }
  // With every module off, the gate refuses ten catalogue ids, in this order.
  std::vector<std::string_view> refused;
  for (const CommandInfo& info : catalogue::rows()) {
    if (!modules::command_enabled({false, false, false}, info.id)) refused.push_back(info.id);
  }
  // One voice id, one journal id and eight that go with tasks, in catalogue order because the loop
  // walks the catalogue.
  EXPECT_EQ(refused, (std::vector<std::string_view>{
                         "voice.record", "app.journal", "app.tasks", "tasks.next", "tasks.previous",
                         "tasks.extendNext", "tasks.extendPrevious", "tasks.cycleState",
                         "tasks.toggleSelected", "tasks.clearSelection"}));
}

TEST(Catalogue, NamesForTheFrontEnd) {
  // KeymapView carries such strings, for instance "workspace" as the context of split.right, so
  // changing one changes what the view hands out.
  EXPECT_EQ(context_name(KeyContext::TasksList), "tasks-list");
  EXPECT_EQ(context_name(KeyContext::FileTree), "file-tree");
  EXPECT_EQ(phase_name(KeyPhase::StructuralKey), "structural-key");
  EXPECT_EQ(phase_name(KeyPhase::None), "none");
  EXPECT_EQ(group_key(CommandGroup::Application), "application");
  EXPECT_EQ(group_title(CommandGroup::Workspace), "Workspace");
  EXPECT_EQ(surface_name(Surface::Accessory), "accessory");
}

}  // namespace
}  // namespace nolvi::keymap

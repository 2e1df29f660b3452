/*
 * Follows user keybinding entries along their whole path. resolve sorts them into issues, applied
 * overrides and held entries; apply_overrides lays the overrides over the default bindings;
 * find_conflicts looks for chords that several commands claim in the resulting keymap; and
 * build_view gathers the outcome for display. A table of cases drives the first three steps in
 * that order, each one feeding the next, with small spec structs for the expected results. The
 * later tests take up single rules and the view.
 */
#include "keymap/resolution.hpp"

#include <gtest/gtest.h>

namespace nolvi::keymap {
namespace {

using V = KeybindingValue;
using I = IssueKind;
using Texts = std::vector<std::string>;

V arr(std::vector<V> elements) { return V::array(std::move(elements)); }
V s(std::string text) { return V::str(std::move(text)); }

// index is the position in the array as the user wrote it, counted before any element is dropped.
// It is nullopt when the value is a plain string or the issue concerns the entry as a whole.
struct IssueSpec {
  std::string key;
  std::optional<std::size_t> index;
  IssueKind kind;
};

// command is the canonical id and key is what the user wrote, so an entry for app.search has
// command app.palette and key app.search. Empty sequences are an override too: they unbind the
// command, whereas a rejected entry leaves no override and the default stays.
struct AppliedSpec {
  std::string command;
  std::string key;
  Texts sequences;
};

struct ClaimantSpec {
  std::string command;
  bool from_default;
};

struct ConflictSpec {
  std::string chord;
  std::vector<ClaimantSpec> claimants;  // the first is the winner
};

// Leaving a field out does not mean the same for each of them. issues, applied, held, conflicts
// and resettable are compared whole, so an omitted one states that the result is empty, while
// bound and free check just what they list. The designated initializers in the table must follow
// the order of these members.
struct ResolveCase {
  std::string_view name;
  std::vector<KeybindingEntry> entries;
  std::vector<IssueSpec> issues = {};
  std::vector<AppliedSpec> applied = {};
  std::vector<HeldEntry> held = {};
  // The keymap's bindings of these commands, in keymap order.
  std::vector<std::pair<std::string, Texts>> bound = {};
  // Chords no binding of the keymap takes any more.
  Texts free = {};
  std::vector<ConflictSpec> conflicts = {};
  // Keys as the user wrote them, aliases included. In these cases an entry with an issue is
  // absent, except where the issue is SequenceNotDispatched, which drops nothing from the value.
  Texts resettable = {};
};

Texts texts_of(const std::vector<ChordSequence>& sequences) {
  Texts out;
  for (const ChordSequence& s : sequences) out.push_back(chord::sequence_canonical_text(s));
  return out;
}

// What may be bound depends on the command's context: n alone suits the task list, while b alone
// is refused in the editor. Shift does not count as a modifier for this, and f7 needs none.
// SequenceNotDispatched is the one issue here that leaves its chords in place: mod+k mod+b is
// applied and claims mod+k against the palette.
TEST(Resolution, ResolvesEntries) {
  // Array elements are judged one by one: a number followed by mod+shift+b reports index 0 and
  // applies the second element. If nothing survives, as with a lone number, inline.bold keeps
  // mod+b, unlike an empty array, which unbinds. The shape of a value is judged before its id:
  // other:thing with a table is InlineTableReserved and not held, while my:command with a string
  // is IdSeparatorReserved and held. A held entry keeps an unparseable ctrl+ with the text as its
  // own label, but drops the number.
  const ResolveCase cases[] = {
      {.name = "an empty string unbinds the palette",
       .entries = {{"app.palette", s("")}},
       .applied = {{"app.palette", "app.palette", {}}},
       .bound = {{"app.palette", {}}},
       .free = {"mod+k", "mod+p"},
       .resettable = {"app.palette"}},
      {.name = "a blank string and an empty array unbind too",
       .entries = {{"history.redo", s(" \t")}, {"inline.code", arr({})}},
       .applied = {{"history.redo", "history.redo", {}}, {"inline.code", "inline.code", {}}},
       .bound = {{"history.redo", {}}, {"inline.code", {}}},
       .resettable = {"history.redo", "inline.code"}},
      {.name = "an alias applies to its command",
       .entries = {{"app.search", s("mod+shift+p")}},
       .applied = {{"app.palette", "app.search", {"mod+shift+p"}}},
       .bound = {{"app.palette", {"mod+shift+p"}}},
       .resettable = {"app.search"}},
      {.name = "a later entry of the same command replaces an earlier one",
       .entries = {{"app.palette", s("mod+1")}, {"app.search", s("mod+2")}},
       .applied = {{"app.palette", "app.palette", {"mod+1"}},
                   {"app.palette", "app.search", {"mod+2"}}},
       .bound = {{"app.palette", {"mod+2"}}},
       .resettable = {"app.palette", "app.search"}},
      {.name = "a repeated element is dropped",
       .entries = {{"inline.bold", arr({s("mod+b"), s("Mod+B")})}},
       .issues = {{"inline.bold", 1, I::DuplicateElement}},
       .applied = {{"inline.bold", "inline.bold", {"mod+b"}}},
       .bound = {{"inline.bold", {"mod+b"}}}},
      {.name = "mod+b and ctrl+b are different bindings",
       .entries = {{"inline.bold", arr({s("mod+b"), s("ctrl+b")})}},
       .applied = {{"inline.bold", "inline.bold", {"mod+b", "ctrl+b"}}},
       .bound = {{"inline.bold", {"mod+b", "ctrl+b"}}},
       .resettable = {"inline.bold"}},
      {.name = "a plain key is ineligible in the editor",
       .entries = {{"inline.bold", s("b")}},
       .issues = {{"inline.bold", std::nullopt, I::IneligibleChord}},
       .bound = {{"inline.bold", {"mod+b"}}}},
      {.name = "a plain key is fine in the task list",
       .entries = {{"tasks.next", s("n")}},
       .applied = {{"tasks.next", "tasks.next", {"n"}}},
       .bound = {{"tasks.next", {"n"}}},
       .free = {"j"},
       .resettable = {"tasks.next"}},
      {.name = "shift alone is no modifier, a function key needs none",
       .entries = {{"inline.italic", arr({s("shift+i"), s("f7")})}},
       .issues = {{"inline.italic", 0, I::IneligibleChord}},
       .applied = {{"inline.italic", "inline.italic", {"f7"}}},
       .bound = {{"inline.italic", {"f7"}}}},
      {.name = "the editor's own chords are reserved",
       .entries = {{"inline.bold", s("mod+a")}, {"app.newNote", s("ctrl+up")}},
       .issues = {{"inline.bold", std::nullopt, I::ReservedChord},
                  {"app.newNote", std::nullopt, I::ReservedChord}}},
      {.name = "the task list may take escape but not tab",
       .entries = {{"tasks.clearSelection", s("escape")}, {"tasks.next", s("shift+tab")}},
       .issues = {{"tasks.next", std::nullopt, I::ReservedChord}},
       .applied = {{"tasks.clearSelection", "tasks.clearSelection", {"escape"}}},
       .resettable = {"tasks.clearSelection"}},
      {.name = "tab is reserved for the task list",
       .entries = {{"tasks.clearSelection", s("tab")}},
       .issues = {{"tasks.clearSelection", std::nullopt, I::ReservedChord}},
       .bound = {{"tasks.clearSelection", {"escape"}}}},
      {.name = "a sequence is kept though not dispatched",
       .entries = {{"inline.bold", s("mod+k  mod+b")}},
       .issues = {{"inline.bold", std::nullopt, I::SequenceNotDispatched}},
       .applied = {{"inline.bold", "inline.bold", {"mod+k mod+b"}}},
       .bound = {{"inline.bold", {"mod+k mod+b"}}},
       // Only the first chord takes part in conflicts.
       .conflicts = {{"mod+k", {{"inline.bold", false}, {"app.palette", true}}}},
       .resettable = {"inline.bold"}},
      {.name = "a number among strings",
       .entries = {{"inline.bold", arr({V::other(), s("mod+shift+b")})}},
       .issues = {{"inline.bold", 0, I::WrongElementShape}},
       .applied = {{"inline.bold", "inline.bold", {"mod+shift+b"}}},
       .bound = {{"inline.bold", {"mod+shift+b"}}},
       .conflicts = {{"mod+shift+b", {{"inline.bold", false}, {"app.toggleSidebar", true}}}}},
      {.name = "only a number keeps the default",
       .entries = {{"inline.bold", arr({V::other()})}},
       .issues = {{"inline.bold", 0, I::WrongElementShape}},
       .bound = {{"inline.bold", {"mod+b"}}}},
      {.name = "value shapes",
       .entries = {{"inline.bold", V::other()},
                   {"inline.italic", V::table()},
                   {"windows", V::table()},
                   {"app.palette", arr({arr({s("mod+k")})})}},
       .issues = {{"inline.bold", std::nullopt, I::WrongValueShape},
                  {"inline.italic", std::nullopt, I::InlineTableReserved},
                  {"windows", std::nullopt, I::PlatformTableReserved},
                  {"app.palette", 0, I::WrongElementShape}},
       .bound = {{"inline.bold", {"mod+b"}}, {"app.palette", {"mod+k", "mod+p"}}}},
      {.name = "a colon or an unknown id holds the entry",
       .entries = {{"my:command", s("mod+m")},
                   {"no.such", arr({s("mod+u"), s("ctrl+"), V::other()})},
                   {"other:thing", V::table()}},
       .issues = {{"my:command", std::nullopt, I::IdSeparatorReserved},
                  {"no.such", std::nullopt, I::UnknownCommand},
                  {"other:thing", std::nullopt, I::InlineTableReserved}},
       .held = {{"my:command", {{"mod+m", "Ctrl+M"}}, std::nullopt},
                {"no.such", {{"mod+u", "Ctrl+U"}, {"ctrl+", "ctrl+"}}, std::nullopt}}},
      {.name = "a command outside the bindings table",
       .entries = {{"keyboard.dismiss", s("mod+d")}},
       .issues = {{"keyboard.dismiss", std::nullopt, I::NotBindable}}},
      {.name = "chords that do not parse",
       .entries = {{"inline.bold", arr({s("mod+[enter]"), s("f13"), s("mod+u")})}},
       .issues = {{"inline.bold", 0, I::ScanCodeReserved}, {"inline.bold", 1, I::UnparseableChord}},
       .applied = {{"inline.bold", "inline.bold", {"mod+u"}}}},
      {.name = "a user binding wins a conflict",
       .entries = {{"tab.new", s("mod+k")}},
       .applied = {{"tab.new", "tab.new", {"mod+k"}}},
       .conflicts = {{"mod+k", {{"tab.new", false}, {"app.palette", true}}}},
       .resettable = {"tab.new"}},
      {.name = "the file tree and the task list do not meet",
       .entries = {{"files.rename", s("shift+f10")}},
       .applied = {{"files.rename", "files.rename", {"shift+f10"}}},
       .resettable = {"files.rename"}},
      {.name = "reset leaves entries with issues",
       .entries = {{"inline.bold", s("mod+shift+b")},
                   {"inline.italic", arr({s("mod+i"), V::other()})}},
       .issues = {{"inline.italic", 1, I::WrongElementShape}},
       .applied = {{"inline.bold", "inline.bold", {"mod+shift+b"}},
                   {"inline.italic", "inline.italic", {"mod+i"}}},
       .conflicts = {{"mod+shift+b", {{"inline.bold", false}, {"app.toggleSidebar", true}}}},
       .resettable = {"inline.bold"}},
  };

  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Resolution r = resolve(c.entries);

    // Sizes are asserted first so that the expected list can be indexed in step with the actual
    // one.
    ASSERT_EQ(r.issues.size(), c.issues.size());
    for (std::size_t i = 0; i < r.issues.size(); ++i) {
      EXPECT_EQ(r.issues[i].key, c.issues[i].key) << i;
      EXPECT_EQ(r.issues[i].index, c.issues[i].index) << i;
      EXPECT_EQ(issue_kind_name(r.issues[i].kind), issue_kind_name(c.issues[i].kind)) << i;
      // Checked in both directions: other issues carry no chord error, not even ScanCodeReserved,
      // which also arises from parsing a chord.
      EXPECT_EQ(r.issues[i].chord_error.has_value(), r.issues[i].kind == I::UnparseableChord);
    }
    ASSERT_EQ(r.applied.size(), c.applied.size());
    for (std::size_t i = 0; i < r.applied.size(); ++i) {
      EXPECT_EQ(r.applied[i].command, c.applied[i].command);
      EXPECT_EQ(r.applied[i].key, c.applied[i].key);
      EXPECT_EQ(texts_of(r.applied[i].sequences), c.applied[i].sequences);
    }
    EXPECT_EQ(r.held, c.held);

    // Each case starts again from the defaults. When a command is overridden twice the last
    // override counts: mod+1 and then mod+2 leaves app.palette with mod+2, though both stay in
    // applied.
    const std::vector<Binding> keymap = apply_overrides(default_bindings(), r.applied);
    for (const auto& [command, expected] : c.bound) {
      Texts bound;
      for (const Binding& b : keymap) {
        if (b.command == command) bound.push_back(chord::sequence_canonical_text(b.chords));
      }
      EXPECT_EQ(bound, expected) << command;
    }
    // Compares the canonical text of the whole binding, so a listed mod+k says nothing about
    // ctrl+k or about a sequence that starts with mod+k.
    for (const std::string& text : c.free) {
      for (const Binding& b : keymap) {
        EXPECT_NE(chord::sequence_canonical_text(b.chords), text) << b.command;
      }
    }

    // Searches the whole keymap, so a clash among the defaults themselves would show up in the
    // cases that expect no conflict.
    const std::vector<Conflict> conflicts = find_conflicts(keymap);
    ASSERT_EQ(conflicts.size(), c.conflicts.size());
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
      EXPECT_EQ(conflicts[i].chord.canonical_text(), c.conflicts[i].chord);
      ASSERT_EQ(conflicts[i].claimants.size(), c.conflicts[i].claimants.size());
      for (std::size_t k = 0; k < conflicts[i].claimants.size(); ++k) {
        const Claimant& got = conflicts[i].claimants[k];
        EXPECT_EQ(got.command, c.conflicts[i].claimants[k].command);
        EXPECT_EQ(got.from_default, c.conflicts[i].claimants[k].from_default);
        // The winner heads the list and is the only claimant flagged. User bindings sort ahead of
        // defaults, so tab.new on mod+k wins over the palette's default.
        EXPECT_EQ(got.winner, k == 0);
        EXPECT_EQ(got.title, catalogue::lookup(got.command)->title);
      }
    }
    EXPECT_EQ(resettable_keys(r), c.resettable);
  }
}

TEST(Resolution, UnparseableChordCarriesItsError) {
  const Resolution r = resolve({{"inline.bold", s("ctrl+ctrl+b")}});
  ASSERT_EQ(r.issues.size(), 1u);
  // The issue kind says only that the chord did not parse; the parser's own error comes along with
  // kind and token, which is what its message is built from.
  EXPECT_EQ(r.issues[0].chord_error, (ChordError{ChordErrorKind::DuplicateModifier, "ctrl"}));
}

TEST(Resolution, AppliedCountSumsAcceptedSequences) {
  const Resolution r = resolve({{"inline.bold", arr({s("mod+u"), s("ctrl+u")})},
                                {"app.palette", s("")},
                                {"app.newNote", s("mod+m")}});
  // Two for inline.bold, none for the unbound palette and one for app.newNote: sequences are
  // counted, not entries. mod+u and ctrl+u are different bindings, so neither is dropped as a
  // duplicate.
  EXPECT_EQ(applied_count(r), 3u);
}

TEST(Resolution, ContextsAreJudgedAgainstTheOpeningBinding) {
  // One chord on a task-list, a file-tree and a global command: the task
  // list and the global binding meet; the file tree meets only the global
  // one, whose chord is already reported.
  const Resolution r =
      resolve({{"tasks.next", s("f5")}, {"files.rename", s("f5")}, {"app.newNote", s("f5")}});
  // All three are user bindings, so context decides their order and tasks.next opens the conflict.
  // Comparing the others with app.newNote as well would wrongly draw in files.rename as a third
  // claimant.
  const auto conflicts = find_conflicts(apply_overrides(default_bindings(), r.applied));
  ASSERT_EQ(conflicts.size(), 1u);
  ASSERT_EQ(conflicts[0].claimants.size(), 2u);
  EXPECT_EQ(conflicts[0].claimants[0].command, "tasks.next");
  EXPECT_EQ(conflicts[0].claimants[1].command, "app.newNote");
}

TEST(Resolution, CheckBindable) {
  // A result of nullopt means that the chord may be bound. Reserved chords vary by context: mod+a
  // is refused in Global and Workspace but allowed in the task list. A bare character passes in
  // the file tree, whereas Global refuses shift+f, since shift alone is not enough there; f4
  // passes in the editor without a modifier.
  struct Case {
    std::string_view text;
    KeyContext context;
    std::optional<IssueKind> result;
  } cases[] = {
      {"mod+a", KeyContext::Global, I::ReservedChord},
      {"meta+a", KeyContext::Workspace, I::ReservedChord},  // mod read as the Windows key
      {"mod+a", KeyContext::TasksList, std::nullopt},
      {"shift+tab", KeyContext::FileTree, I::ReservedChord},
      {"down", KeyContext::TasksList, std::nullopt},
      {"(", KeyContext::FileTree, std::nullopt},
      {"mod+k mod+a", KeyContext::Editor, I::ReservedChord},  // any chord of the sequence
      {"f4", KeyContext::Editor, std::nullopt},
      {"alt+f4", KeyContext::Global, std::nullopt},
      {"shift+f", KeyContext::Global, I::IneligibleChord},
  };
  for (const Case& c : cases) {
    auto seq = chord::parse_sequence(c.text);
    ASSERT_TRUE(seq.has_value()) << c.text;
    EXPECT_EQ(check_bindable(*seq, c.context), c.result) << c.text;
  }
}

// The pointer leads into the view's own vectors, so it is valid only while the caller keeps that
// view alive and unchanged. Null means the command is not listed, which the tests below use to
// check for hidden commands.
const CommandEntry* find_command(const KeymapView& view, std::string_view id) {
  for (const CommandGroupEntry& g : view.groups) {
    for (const CommandEntry& e : g.commands) {
      if (e.command == id) return &e;
    }
  }
  return nullptr;
}

TEST(Resolution, ViewOfNothing) {
  // Module flags written as {} are on, not off, which is why app.journal is found further down.
  // The other arguments are the user's entries, the entries held back by the caller, and the
  // resolution.
  const KeymapView view = build_view({}, {}, {}, resolve({}));
  ASSERT_EQ(view.groups.size(), 9u);
  EXPECT_EQ(view.groups[0].key, "formatting");
  EXPECT_EQ(view.groups[8].title, "Workspace");
  EXPECT_EQ(view.fixed.size(), 12u);
  EXPECT_EQ(view.fixed[9].phase, "auto-pair");
  EXPECT_EQ(view.fixed[9].chords[0], (ChordText{"[", "["}));
  EXPECT_EQ(view.fixed[10].chords[0], (ChordText{"mod+a", "Ctrl+A"}));
  EXPECT_TRUE(view.conflicts.empty());
  EXPECT_TRUE(view.issues.empty());
  EXPECT_EQ(view.applied, 0u);
  EXPECT_FALSE(view.needs_attention);

  std::size_t commands = 0;
  for (const CommandGroupEntry& g : view.groups) commands += g.commands.size();
  // The catalogue's 105 commands less the three that have no row in the bindings table; the 12
  // fixed rows make up the rest of that table's 114.
  EXPECT_EQ(commands, 102u);
  // Commands are listed in row order within their group.
  EXPECT_EQ(view.groups[0].commands[0].command, "inline.bold");
  EXPECT_EQ(view.groups[0].commands[3].command, "inline.link");

  const CommandEntry* split = find_command(view, "split.right");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->chords,
            (std::vector<ChordText>{{"mod+[backslash]", "Ctrl+\\"}, {"mod+backslash", "Ctrl+\\"}}));
  // Both spellings are bound but share one label, so shown_chords keeps just the first and the
  // label is not shown twice.
  EXPECT_EQ(split->shown_chords, (std::vector<ChordText>{{"mod+[backslash]", "Ctrl+\\"}}));
  EXPECT_EQ(split->context, "workspace");
  EXPECT_EQ(split->surfaces, (std::vector<std::string_view>{"palette"}));
  EXPECT_FALSE(split->customized);

  const CommandEntry* journal = find_command(view, "app.journal");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->chords, (std::vector<ChordText>{{"mod+j", "Ctrl+J"}}));
  // This command is in the catalogue but has no binding row, so the view does not list it.
  EXPECT_FALSE(find_command(view, "keyboard.dismiss"));
}

TEST(Resolution, ViewHidesSwitchedOffCommandsAndCarriesTheResolution) {
  const std::vector<KeybindingEntry> entries = {
      {"tab.new", s("mod+k")}, {"app.palette", s("")}, {"no.such", s("mod+u")}};
  // Held by the caller and not by resolve. Its third field carries a title, where the entries that
  // resolve holds in the table above have nullopt.
  const std::vector<HeldEntry> module_held = {
      {"app.journal", {{"mod+shift+j", "Ctrl+Shift+J"}}, "Open the journal"}};
  const Resolution r = resolve(entries);
  const KeymapView view = build_view({false, true, true}, entries, module_held, r);

  EXPECT_FALSE(find_command(view, "app.journal"));
  EXPECT_TRUE(find_command(view, "app.tasks"));
  EXPECT_TRUE(find_command(view, "app.palette")->customized);
  // Unbinding empties the chords but leaves the command listed and marked as customized.
  EXPECT_TRUE(find_command(view, "app.palette")->chords.empty());
  EXPECT_TRUE(find_command(view, "tab.new")->customized);
  // The palette gave mod+k up, so nothing conflicts.
  EXPECT_FALSE(find_command(view, "tab.new")->conflicted);
  ASSERT_EQ(view.held.size(), 2u);
  // Entries held by the resolution come first, then those passed in by the caller.
  EXPECT_EQ(view.held[0].key, "no.such");
  EXPECT_EQ(view.held[1], module_held[0]);
  // The entries come back as they were given, including the one that unbinds and the one that is
  // held.
  EXPECT_EQ(view.deltas, entries);
  // tab.new gives one sequence, the unbound palette none, and the held entry is not counted.
  EXPECT_EQ(view.applied, 1u);
  EXPECT_TRUE(view.needs_attention);  // the unknown command
}

TEST(Resolution, ConflictsNeedAttention) {
  const std::vector<KeybindingEntry> entries = {{"tab.new", s("mod+k")}};
  const KeymapView view = build_view({}, entries, {}, resolve(entries));
  ASSERT_EQ(view.conflicts.size(), 1u);
  EXPECT_EQ(view.conflicts[0].chord, "mod+k");
  // Both sides are marked, the winner as well as the command that loses the chord.
  EXPECT_TRUE(find_command(view, "tab.new")->conflicted);
  EXPECT_TRUE(find_command(view, "app.palette")->conflicted);
  // This entry resolves without an issue, so the conflict alone raises the flag.
  EXPECT_TRUE(view.needs_attention);
}

}  // namespace
}  // namespace nolvi::keymap

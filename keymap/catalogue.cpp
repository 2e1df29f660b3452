/*
 * Holds the hand-written list of commands and derives two static tables from it: one for looking
 * commands up by id or alias, and one giving each bindable command its default chords, followed by
 * the chords the editor keeps for itself. Each table is built on first use and then shared
 * read-only for the rest of the run, so references and pointers into it stay valid. Default
 * bindings are made by parsing the chord texts of the second table and sorting the result, and a
 * position in that table serves as the row number that breaks ties. The remaining functions turn
 * enum values into fixed names and tell whether a command's module is switched on.
 */
#include "keymap/catalogue.hpp"

#include <algorithm>

namespace nolvi::keymap {

namespace {

using G = CommandGroup;
using C = KeyContext;
using Surfaces = std::vector<Surface>;
using Texts = std::vector<std::string_view>;

// These shared surface sets keep the command rows short, and each row copies the one it names. The
// commands that use kNone are offered on no surface, and every one of them has at least one
// default chord by which it can be reached.
const Surfaces kNone{};
const Surfaces kP{Surface::Palette};
const Surfaces kA{Surface::Accessory};
const Surfaces kAP{Surface::Accessory, Surface::Palette};
const Surfaces kSP{Surface::Slash, Surface::Palette};
const Surfaces kSAP{Surface::Slash, Surface::Accessory, Surface::Palette};

// One command with its catalogue fields and, for a bindable command, its
// default chords and context. Both tables are read from this one list, so a
// command's row in the default bindings table is its place here.
struct CommandSpec {
  // The views in a row point at string literals, which live as long as the program, so copying
  // them into the derived tables leaves nothing dangling. Text built at run time must not be put
  // here.
  std::string_view id;
  std::string_view title;
  std::string_view icon;
  Texts keywords;
  Surfaces surfaces;
  G group;
  // May be empty: heading.1 has no default chord, yet it still gets a row in the bindings table
  // and so has a row number. Several texts are alternatives for the same command, as with mod+k
  // and mod+p for app.palette, and each becomes a binding of its own.
  Texts chords;
  // Reaches the bindings table only for bindable rows. The catalogue table drops it, along with
  // the chords.
  C context;
  // False keeps the command out of the bindings table while leaving it in the catalogue, so
  // catalogue::lookup finds bar.newListItem and command_row does not.
  bool bindable = true;
  // Stands last so that most rows can leave it out. A row that has aliases must also spell out
  // bindable before them, as app.palette does.
  Texts aliases = {};
};

// The order of this list is data. Non-bindable rows have to stay at the end: one placed earlier
// would be skipped when the bindings table is built, and every later command would then have a row
// number one lower than its place here. Adding or removing a bindable command also means changing
// kCommandRowCount.
const std::vector<CommandSpec>& command_specs() {
  // Initialised once, on the first call, and the rows copy the surface constants above at that
  // moment. The first call must therefore come after this file's own constants are set up, which
  // rules out calling it from a static initialiser in another source file.
  static const std::vector<CommandSpec> specs = {
      // 0
      {"inline.bold", "Bold", "bold", {"bold", "strong"}, kP, G::Formatting, {"mod+b"}, C::Editor},
      {"inline.italic", "Italic", "italic", {"italic", "emphasis"}, kP, G::Formatting, {"mod+i"},
       C::Editor},
      {"inline.code", "Inline code", "code", {"code", "inline", "monospace"}, kP, G::Formatting,
       {"mod+e"}, C::Editor},
      {"history.undo", "Undo", "arrow-back-up", {"undo", "revert"}, kAP, G::History, {"mod+z"},
       C::Editor},
      {"history.redo", "Redo", "arrow-forward-up", {"redo", "repeat"}, kAP, G::History,
       {"mod+shift+z", "mod+y"}, C::Editor},
      {"task.cycle", "Cycle task state", "checkbox", {"task", "cycle", "state", "toggle"}, kAP,
       G::Tasks, {"mod+enter"}, C::Editor},
      {"slash.open", "Open the command menu", "slash", {"slash", "menu", "insert"}, kNone,
       G::Application, {"mod+/"}, C::Editor},
      {"app.palette", "Search and run a command", "search",
       {"search", "find", "palette", "command", "switch", "spotlight"}, kNone, G::Application,
       {"mod+k", "mod+p"}, C::Global, true, {"app.search"}},
      {"heading.1", "Heading 1", "h-1", {"heading", "title", "h1"}, kSP, G::Blocks, {}, C::Editor},
      {"heading.2", "Heading 2", "h-2", {"heading", "subtitle", "h2"}, kSP, G::Blocks, {},
       C::Editor},
      // 10
      {"heading.3", "Heading 3", "h-3", {"heading", "h3"}, kSP, G::Blocks, {}, C::Editor},
      {"turn.task", "Turn into task", "square-check", {"task", "todo", "checkbox"}, kSP, G::Blocks,
       {}, C::Editor},
      {"turn.bullet", "Turn into bullet", "list", {"bullet", "list", "unordered"}, kSP, G::Blocks,
       {}, C::Editor},
      {"turn.code", "Turn into code block", "source-code", {"code", "block", "fence", "snippet"},
       kSP, G::Blocks, {}, C::Editor},
      {"turn.quote", "Turn into quote", "quote", {"quote", "blockquote", "citation"}, kSP,
       G::Blocks, {}, C::Editor},
      {"turn.ordered", "Turn into numbered item", "list-numbers", {"numbered", "ordered", "list"},
       kSP, G::Blocks, {}, C::Editor},
      {"turn.paragraph", "Turn into paragraph", "pilcrow", {"paragraph", "text", "plain"}, kSP,
       G::Blocks, {}, C::Editor},
      {"turn.callout", "Turn into callout\u2026", "info-square-rounded",
       {"callout", "admonition", "note", "tip", "warning"}, kSP, G::Blocks, {}, C::Editor},
      {"turn.maths", "Turn into maths block", "math-function",
       {"maths", "math", "equation", "formula", "latex"}, kSP, G::Blocks, {}, C::Editor},
      {"task.todo", "To do", "square", {"todo", "task", "open"}, kSP, G::Tasks, {}, C::Editor},
      // 20
      {"task.now", "Now", "player-play", {"now", "doing", "progress"}, kSP, G::Tasks, {},
       C::Editor},
      {"task.done", "Done", "square-check", {"done", "complete", "finished"}, kSP, G::Tasks, {},
       C::Editor},
      {"task.cancelled", "Cancelled", "square-x", {"cancelled", "cancel", "dropped"}, kSP,
       G::Tasks, {}, C::Editor},
      {"task.scheduled", "Schedule for\u2026", "calendar-clock",
       {"scheduled", "schedule", "start", "defer", "date", "when"}, kSAP, G::Tasks, {}, C::Editor},
      {"task.due", "Set a due date\u2026", "calendar-due", {"due", "deadline", "date"}, kSP,
       G::Tasks, {}, C::Editor},
      {"task.skip", "Skip this occurrence", "player-skip-forward", {"skip", "occurrence", "repeat"},
       kSP, G::Tasks, {}, C::Editor},
      {"task.rule", "Repeat\u2026", "repeat", {"repeat", "recurring", "rule", "every"}, kSP,
       G::Tasks, {}, C::Editor},
      {"day.today", "Today", "calendar-event", {"today", "date", "now"}, kSP, G::Dates, {},
       C::Editor},
      {"day.tomorrow", "Tomorrow", "calendar-plus", {"tomorrow", "date", "next"}, kSP, G::Dates,
       {}, C::Editor},
      {"day.yesterday", "Yesterday", "calendar-minus", {"yesterday", "date", "previous"}, kSP,
       G::Dates, {}, C::Editor},
      // 30
      {"day.pick", "Pick a date\u2026", "calendar", {"date", "pick", "calendar", "day"}, kSP,
       G::Dates, {}, C::Editor},
      {"tag.insert", "Tag", "tag", {"tag", "label", "hashtag"}, kSP, G::Insert, {}, C::Editor},
      {"image.add", "Add image", "photo", {"image", "picture", "photo", "attach"}, kSAP, G::Insert,
       {}, C::Editor},
      {"insert.table", "Insert table", "table", {"table", "grid", "columns", "rows"}, kSP,
       G::Insert, {}, C::Editor},
      {"insert.divider", "Insert divider", "separator-horizontal",
       {"divider", "rule", "separator", "line"}, kSP, G::Insert, {}, C::Editor},
      {"inline.link", "Insert link", "link", {"link", "url", "hyperlink"}, kP, G::Formatting, {},
       C::Editor},
      {"editor.focusFormattingBar", "Move to the formatting bar", "keyboard",
       {"formatting", "toolbar", "bar", "focus"}, kP, G::Formatting,
       {"mod+alt+[period]", "alt+f10"}, C::Editor},
      {"image.pasteToggleOptimize", "Paste image with the other optimisation setting", "photo-cog",
       {"paste", "image", "optimise", "optimize", "compress", "original", "quality"}, kP,
       G::Insert, {}, C::Editor},
      {"paste.plainText", "Paste as plain text", "clipboard-text",
       {"paste", "plain", "text", "unformatted"}, kP, G::Insert, {"mod+shift+v"}, C::Editor},
      {"block.indent", "Indent", "indent-increase", {"indent", "nest"}, kAP, G::Structure,
       {"mod+[bracketright]"}, C::Editor},
      // 40
      {"block.outdent", "Outdent", "indent-decrease", {}, kAP, G::Structure,
       {"mod+[bracketleft]"}, C::Editor},
      {"block.moveUp", "Move up", "arrow-up", {"move", "up"}, kAP, G::Structure, {}, C::Editor},
      {"block.moveDown", "Move down", "arrow-down", {"move", "down"}, kAP, G::Structure, {},
       C::Editor},
      {"block.fold", "Fold", "chevron-right", {"fold", "collapse"}, kP, G::Structure, {},
       C::Editor},
      {"block.unfold", "Unfold", "chevron-down", {"unfold", "expand"}, kP, G::Structure, {},
       C::Editor},
      {"block.foldAll", "Fold all", "fold", {"fold", "collapse", "all"}, kP, G::Structure, {},
       C::Editor},
      {"block.unfoldAll", "Unfold all", "arrows-vertical", {"unfold", "expand", "all"}, kP,
       G::Structure, {}, C::Editor},
      {"voice.record", "Record a voice note", "microphone", {"voice", "record", "audio", "dictate"},
       kSP, G::Insert, {}, C::Workspace},
      {"voice.playPause", "Play or pause the audio", "player-pause",
       {"voice", "audio", "play", "pause"}, kP, G::Insert, {}, C::Editor},
      {"voice.seekBack", "Skip back 10 seconds", "rewind-backward-10",
       {"voice", "audio", "back", "rewind", "skip", "recording"}, kP, G::Insert, {}, C::Editor},
      // 50
      {"app.toggleSidebar", "Toggle sidebar", "layout-sidebar", {"sidebar", "toggle", "files"}, kP,
       G::Application, {"mod+shift+b"}, C::Global},
      {"app.togglePanel", "Toggle page info", "layout-sidebar-right",
       {"panel", "info", "details", "toggle"}, kP, G::Application, {"mod+alt+b"}, C::Global},
      {"app.settings", "Open settings", "settings", {"settings", "preferences", "options"}, kP,
       G::Application, {"mod+[comma]", "mod+,"}, C::Global},
      {"app.diagnostics", "Show developer diagnostics", "bug",
       {"diagnostics", "developer", "debug", "logs"}, kP, G::Application, {}, C::Global},
      {"app.newNote", "New note", "file-plus", {"new", "note", "page", "create"}, kP,
       G::Application, {"mod+n"}, C::Global},
      {"app.tags", "Browse tags", "tags", {"tags", "browse"}, kP, G::Application, {}, C::Global},
      {"app.hygiene", "Open vault hygiene", "sparkles", {"hygiene", "cleanup", "orphans", "links"},
       kP, G::Application, {}, C::Global},
      {"app.journal", "Open the journal", "notebook", {"journal", "daily", "today", "diary"}, kP,
       G::Application, {"mod+j"}, C::Global},
      {"app.tasks", "Open tasks", "list-check", {"tasks", "todo", "list"}, kP, G::Application, {},
       C::Global},
      {"app.export", "Export note\u2026", "file-export", {"export", "pdf", "html", "save"}, kP,
       G::Application, {}, C::Global},
      // 60
      {"note.moveTo", "Move note to\u2026", "folder-share", {"move", "folder", "relocate"}, kP,
       G::Application, {}, C::Global},
      {"app.showActivity", "Show activity", "activity", {"activity", "background", "progress"}, kP,
       G::Application, {}, C::Global},
      {"editor.find", "Find in note", "file-search", {"find", "search", "note"}, kP,
       G::Application, {"mod+f"}, C::Global},
      {"editor.replace", "Find and replace in note", "replace", {"replace", "find", "substitute"},
       kP, G::Application, {"mod+h"}, C::Global},
      {"editor.toggleFormattingBar", "Show or hide the formatting bar", "layout-navbar",
       {"formatting", "toolbar", "bar", "toggle"}, kP, G::Application, {"mod+alt+f"}, C::Global},
      {"tab.new", "New tab", "plus", {"tab", "new", "open"}, kP, G::Workspace, {"mod+t"},
       C::Workspace},
      {"tab.close", "Close tab", "x", {"tab", "close"}, kP, G::Workspace, {"mod+w"}, C::Workspace},
      {"tab.closeOthers", "Close other tabs", "squares-x", {"tab", "close", "others"}, kP,
       G::Workspace, {}, C::Workspace},
      {"tab.closeToRight", "Close tabs to the right", "arrow-bar-to-right",
       {"tab", "close", "right"}, kP, G::Workspace, {}, C::Workspace},
      {"tab.closeAll", "Close all tabs", "layout-off", {"tab", "close", "all"}, kP, G::Workspace,
       {}, C::Workspace},
      // 70
      {"tab.next", "Next tab", "chevron-right", {"tab", "next", "switch"}, kP, G::Workspace,
       {"ctrl+pagedown"}, C::Workspace},
      {"tab.previous", "Previous tab", "chevron-left", {"tab", "previous", "switch"}, kP,
       G::Workspace, {"ctrl+pageup"}, C::Workspace},
      {"tab.moveLeft", "Move tab left", "arrow-left", {"tab", "move", "left"}, kP, G::Workspace,
       {}, C::Workspace},
      {"tab.moveRight", "Move tab right", "arrow-right", {"tab", "move", "right"}, kP,
       G::Workspace, {}, C::Workspace},
      {"split.right", "Split right", "layout-columns", {"split", "right", "pane", "columns"}, kP,
       G::Workspace, {"mod+[backslash]", "mod+backslash"}, C::Workspace},
      {"split.down", "Split down", "layout-rows", {"split", "down", "pane", "rows"}, kP,
       G::Workspace, {"mod+shift+[backslash]", "mod+shift+backslash"}, C::Workspace},
      {"pane.focusLeft", "Focus pane left", "square-arrow-left", {"pane", "focus", "left"}, kP,
       G::Workspace, {"mod+alt+left"}, C::Workspace},
      {"pane.focusRight", "Focus pane right", "square-arrow-right", {"pane", "focus", "right"},
       kP, G::Workspace, {"mod+alt+right"}, C::Workspace},
      {"pane.focusUp", "Focus pane up", "square-arrow-up", {"pane", "focus", "up"}, kP,
       G::Workspace, {"mod+alt+up"}, C::Workspace},
      {"pane.focusDown", "Focus pane down", "square-arrow-down", {"pane", "focus", "down"}, kP,
       G::Workspace, {"mod+alt+down"}, C::Workspace},
      // 80
      {"pane.moveTab", "Move tab to the next pane", "arrow-move-right", {"pane", "tab", "move"},
       kP, G::Workspace, {}, C::Workspace},
      {"pane.close", "Close pane", "square-x", {"pane", "close"}, kP, G::Workspace, {},
       C::Workspace},
      {"tab.dockLeft", "Dock tab left", "layout-sidebar", {"tab", "dock", "left"}, kP,
       G::Workspace, {}, C::Workspace},
      {"tab.dockRight", "Dock tab right", "layout-sidebar-right", {"tab", "dock", "right"}, kP,
       G::Workspace, {}, C::Workspace},
      {"tab.dockUp", "Dock tab up", "layout-navbar", {"tab", "dock", "up"}, kP, G::Workspace, {},
       C::Workspace},
      {"tab.dockDown", "Dock tab down", "layout-bottombar", {"tab", "dock", "down"}, kP,
       G::Workspace, {}, C::Workspace},
      {"pane.moveLeft", "Move pane left", "arrow-big-left", {"pane", "move", "left"}, kP,
       G::Workspace, {}, C::Workspace},
      {"pane.moveRight", "Move pane right", "arrow-big-right", {"pane", "move", "right"}, kP,
       G::Workspace, {}, C::Workspace},
      {"pane.moveUp", "Move pane up", "arrow-big-up", {"pane", "move", "up"}, kP, G::Workspace,
       {}, C::Workspace},
      {"pane.moveDown", "Move pane down", "arrow-big-down", {"pane", "move", "down"}, kP,
       G::Workspace, {}, C::Workspace},
      // 90
      {"pane.merge", "Merge pane into the next pane", "arrows-join", {"pane", "merge", "join"}, kP,
       G::Workspace, {}, C::Workspace},
      {"tab.moveToPane", "Move tab to pane\u2026", "arrow-right-bar", {"tab", "move", "pane"}, kP,
       G::Workspace, {}, C::Workspace},
      {"pane.mergeIntoPane", "Merge pane into\u2026", "arrows-join-2", {"pane", "merge", "join"},
       kP, G::Workspace, {}, C::Workspace},
      {"files.rename", "Rename in the file tree", "pencil", {}, kNone, G::Workspace, {"f2"},
       C::FileTree},
      {"tasks.next", "Next task in the list", "chevron-down", {"task", "next", "down"}, kNone,
       G::Tasks, {"j", "down"}, C::TasksList},
      {"tasks.previous", "Previous task in the list", "chevron-up", {"task", "previous", "up"},
       kNone, G::Tasks, {"k", "up"}, C::TasksList},
      {"tasks.extendNext", "Extend the selection to the next task", "selector",
       {"task", "select", "extend", "next"}, kNone, G::Tasks, {"shift+down"}, C::TasksList},
      {"tasks.extendPrevious", "Extend the selection to the previous task", "selector",
       {"task", "select", "extend", "previous"}, kNone, G::Tasks, {"shift+up"}, C::TasksList},
      {"tasks.cycleState", "Cycle task state in the list", "checkbox", {"task", "cycle", "state"},
       kNone, G::Tasks, {"t"}, C::TasksList},
      {"tasks.toggleSelected", "Select or deselect a task in the list", "square-check",
       {"task", "select", "toggle"}, kNone, G::Tasks, {"space", "shift+space"}, C::TasksList},
      // 100
      {"tasks.clearSelection", "Clear the task selection", "square-off",
       {"task", "selection", "clear"}, kNone, G::Tasks, {"escape"}, C::TasksList},
      {"tasks.openRowMenu", "Open a task's menu", "dots", {"task", "menu", "actions"}, kNone,
       G::Tasks, {"shift+f10"}, C::TasksList},
      // Accessory-bar commands that can be looked up but not bound.
      {"bar.newListItem", "New list item", "list", {"list", "item", "bullet", "new"}, kA,
       G::Blocks, {}, C::Editor, false},
      {"bar.newTaskItem", "New task item", "list-check", {"task", "item", "new"}, kA, G::Blocks,
       {}, C::Editor, false},
      {"keyboard.dismiss", "Dismiss keyboard", "keyboard-off", {}, kA, G::Application, {},
       C::Editor, false},
  };
  return specs;
}

// A group of the editor's own chords that share one key phase. It carries no context, because each
// of these rows is given the Editor context when it is added to the bindings table.
struct FixedSpec {
  Texts chords;
  KeyPhase phase;
};

}  // namespace

// Written as a switch without a default, so that a compiler which warns about unhandled
// enumerators can point out a new Surface that has no name yet.
std::string_view surface_name(Surface s) {
  switch (s) {
    case Surface::Slash: return "slash";
    case Surface::Accessory: return "accessory";
    case Surface::Palette: return "palette";
  }
  // Reached only by a value that matches no enumerator, for example one cast from an outside
  // number. The result is then an empty view.
  return {};
}

// The enumerator's number is the index, so the names must keep the order of CommandGroup: Tasks is
// 2 and gives "tasks". There is no bounds check, and a value outside the enum would read past the
// array.
std::string_view group_key(CommandGroup g) {
  static constexpr std::string_view kKeys[] = {"formatting", "blocks",    "tasks",
                                               "dates",      "insert",    "history",
                                               "structure",  "application", "workspace"};
  return kKeys[static_cast<std::size_t>(g)];
}

// Runs parallel to group_key: a new or moved group needs the same change in both arrays, or its
// key and its title will disagree.
std::string_view group_title(CommandGroup g) {
  static constexpr std::string_view kTitles[] = {"Formatting", "Blocks",    "Tasks",
                                                 "Dates",      "Insert",    "History",
                                                 "Structure",  "Application", "Workspace"};
  return kTitles[static_cast<std::size_t>(g)];
}

// Indexed by the same numbers that rank bindings in Binding::precedes. Reordering KeyContext
// therefore changes the sort order as well as requiring a new order here. FileTree, for example,
// is 3 and gives "file-tree".
std::string_view context_name(KeyContext c) {
  static constexpr std::string_view kNames[] = {"global", "workspace", "editor", "file-tree",
                                                "tasks-list"};
  return kNames[static_cast<std::size_t>(c)];
}

// Needs one name for each KeyPhase, in enum order, including None at the end: StructuralKey is 5
// and gives "structural-key".
std::string_view phase_name(KeyPhase p) {
  static constexpr std::string_view kNames[] = {
      "selection-matrix", "chord",          "block-select", "table-atom",
      "auto-pair",        "structural-key", "global-bubble", "none"};
  return kNames[static_cast<std::size_t>(p)];
}

namespace catalogue {

// Takes every spec, bindable or not, so its first 102 positions agree with the row numbers of the
// bindings table and the three accessory-bar commands follow at 102 to 104.
const std::vector<CommandInfo>& rows() {
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> out;
    for (const CommandSpec& s : command_specs()) {
      // The values are matched to CommandInfo's members by position, and there the aliases come
      // before the group, unlike in CommandSpec. The last value sets deprecated to false for every
      // row.
      out.push_back({s.id, s.title, s.icon, s.keywords, s.surfaces, s.aliases, s.group, false});
    }
    return out;
  }();
  return table;
}

// The pointer leads into the static table, so the caller neither frees it nor needs to copy the
// row. It is null when neither an id nor an alias matches, and callers have to test for that.
const CommandInfo* lookup(std::string_view text) {
  const auto& table = rows();
  for (const CommandInfo& row : table) {
    if (row.id == text) return &row;
  }
  // A second pass rather than one combined test, so that an id always wins over an alias, even one
  // held by an earlier row. "app.search" matches no id in the first pass and is found here among
  // the aliases of app.palette.
  for (const CommandInfo& row : table) {
    if (std::ranges::find(row.aliases, text) != row.aliases.end()) return &row;
  }
  return nullptr;
}

}  // namespace catalogue

// Commands come first and fixed rows after them. That order lets a row number below
// kCommandRowCount stand for a command, and code that stops at that count never meets a fixed row.
const std::vector<DefaultBindingRow>& default_binding_rows() {
  static const std::vector<DefaultBindingRow> table = [] {
    std::vector<DefaultBindingRow> out;
    for (const CommandSpec& s : command_specs()) {
      // Filtering 105 specs down to 102 leaves the numbering intact because the three dropped ones
      // are the last. The false marks a command row, whose phase is a mere filler.
      if (s.bindable) out.push_back({s.id, s.chords, s.context, false, KeyPhase::None});
    }
    // The editor's own keys, which user bindings may not take where their
    // contexts meet.
    const FixedSpec fixed[] = {
        {{"enter", "shift+enter"}, KeyPhase::StructuralKey},
        {{"backspace", "shift+backspace"}, KeyPhase::StructuralKey},
        {{"delete", "shift+delete"}, KeyPhase::StructuralKey},
        {{"tab", "shift+tab"}, KeyPhase::StructuralKey},
        {{"alt+up", "alt+down", "ctrl+up", "ctrl+down"}, KeyPhase::StructuralKey},
        {{"alt+left", "alt+right"}, KeyPhase::StructuralKey},
        {{"up", "down", "left", "right"}, KeyPhase::StructuralKey},
        {{"shift+up", "shift+down"}, KeyPhase::BlockSelect},
        {{"escape"}, KeyPhase::TableAtom},
        {{"[", "]", "(", ")"}, KeyPhase::AutoPair},
        {{"mod+a"}, KeyPhase::Chord},
        {{"mod+c", "mod+x"}, KeyPhase::SelectionMatrix},
    };
    for (const FixedSpec& f : fixed) {
      // The empty command is what marks these chords as belonging to no command: command_row
      // cannot match it and Binding::from_default_row refuses it. With 102 command rows before
      // them, the 12 fixed rows take positions 102 to 113.
      out.push_back({std::nullopt, f.chords, KeyContext::Editor, true, f.phase});
    }
    return out;
  }();
  return table;
}

// Aliases are not resolved, so "app.search" gives none. A caller holding such a name can pass it
// to catalogue::lookup first and use the id of the row it gets back.
std::optional<std::size_t> command_row(std::string_view id) {
  const auto& table = default_binding_rows();
  // The count keeps the scan off the fixed rows, and the size test keeps it inside the table
  // should the count ever be larger than the table.
  for (std::size_t i = 0; i < kCommandRowCount && i < table.size(); ++i) {
    // An empty optional never equals a string view, so a row without a command could not match
    // here.
    if (table[i].command == id) return i;
  }
  return std::nullopt;
}

// The row number is stored as given and the text is not checked against the row's chords, so the
// caller must pass values that belong together, as default_bindings does.
std::optional<Binding> Binding::from_default_row(const DefaultBindingRow& row,
                                                 std::size_t row_number, std::string_view text) {
  if (!row.command) return std::nullopt;
  // A text that does not parse yields none and no error, so a mistyped default chord would simply
  // be absent from the keymap.
  auto chords = chord::parse_sequence(text);
  if (!chords) return std::nullopt;
  // The command id is copied into a string of the binding's own, and the parsed chords are moved
  // in. The binding therefore does not depend on the row after this.
  return Binding{std::move(*chords), std::string(*row.command), row_number, true, row.context};
}

// Compares one key after another and moves on only when the earlier ones are equal. Two bindings
// equal in all three keys give false both ways, which sorting requires. A user binding in Global
// therefore precedes a default in TasksList, since the context is not looked at until both have
// the same origin.
bool Binding::precedes(const Binding& other) const {
  if (from_default != other.from_default) return !from_default;
  // Greater comes first here, the reverse of the row comparison below: TasksList (4) precedes
  // Editor (2), which precedes Global (0).
  if (context != other.context) return context > other.context;
  return row < other.row;
}

// Stability matters because a command's alternative chords tie on every key. For app.palette,
// mod+k stays ahead of mod+p only because equal elements keep the order in which they were added.
void sort_in_binding_order(std::vector<Binding>& bindings) {
  std::ranges::stable_sort(bindings,
                           [](const Binding& a, const Binding& b) { return a.precedes(b); });
}

// Parses and sorts afresh on each call and hands the caller a vector of its own, which can be
// extended with user bindings and sorted again without touching the static tables.
std::vector<Binding> default_bindings() {
  std::vector<Binding> out;
  const auto& table = default_binding_rows();
  // Unlike command_row, this loop trusts the count alone, so kCommandRowCount must not exceed the
  // table's size. If it were too small, the last commands would lose their default chords.
  for (std::size_t i = 0; i < kCommandRowCount; ++i) {
    for (std::string_view text : table[i].chords) {
      // A row without chords adds nothing, and a row with two adds two bindings that share row
      // number i.
      if (auto b = Binding::from_default_row(table[i], i, text)) out.push_back(std::move(*b));
    }
  }
  // Bindings are collected by row number, so the sort mainly regroups them by context. The
  // TasksList chords, starting with those of tasks.next in row 94, move to the front, then comes
  // f2 for files.rename, then the Editor chords from inline.bold in row 0 onwards.
  sort_in_binding_order(out);
  return out;
}

namespace modules {

// Depends only on its arguments and does not consult the catalogue, so a renamed command has to be
// renamed here too or it will fall through to the final return.
bool command_enabled(const EnabledModules& enabled, std::string_view id) {
  static constexpr std::string_view kTasks[] = {
      "app.tasks",          "tasks.next",           "tasks.previous",
      "tasks.extendNext",   "tasks.extendPrevious", "tasks.cycleState",
      "tasks.toggleSelected", "tasks.clearSelection"};
  if (id == "app.journal") return enabled.journal;
  if (id == "voice.record") return enabled.voice;
  // Compares whole ids, not prefixes. An editor command such as task.cycle is not in the list and
  // stays enabled when the tasks module is off.
  if (std::ranges::find(kTasks, id) != std::end(kTasks)) return enabled.tasks;
  return true;
}

}  // namespace modules

}  // namespace nolvi::keymap

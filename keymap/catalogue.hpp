#pragma once

// The command catalogue and the default bindings: the one list of commands
// the front end runs from the keyboard, the palette, the slash menu and the
// accessory bar, with the chords each command has out of the box and the
// editor's own fixed chords that no user binding may take. Both are static
// tables built into the program; nothing is read from disk.
//
//   if (const CommandInfo* info = catalogue::lookup("app.search")) ...  // app.palette
//   std::vector<Binding> keymap = default_bindings();  // in binding order

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keymap/chord.hpp"

namespace nolvi::keymap {

// Where the front end offers a command besides key bindings.
enum class Surface : std::uint8_t { Slash, Accessory, Palette };

// The heading under which a command is listed.
enum class CommandGroup : std::uint8_t {
  Formatting,
  Blocks,
  Tasks,
  Dates,
  Insert,
  History,
  Structure,
  Application,
  Workspace,
};
inline constexpr std::size_t kCommandGroupCount = 9;

// Where a chord is live. The numbers rank bindings and decide which
// bindings can collide: larger is more specific.
enum class KeyContext : std::uint8_t { Global, Workspace, Editor, FileTree, TasksList };

// The step of the editor's key handling that owns a fixed chord.
enum class KeyPhase : std::uint8_t {
  SelectionMatrix,
  Chord,
  BlockSelect,
  TableAtom,
  AutoPair,
  StructuralKey,
  GlobalBubble,
  None,
};

// The names the front end receives.
std::string_view surface_name(Surface s);
std::string_view group_key(CommandGroup g);
std::string_view group_title(CommandGroup g);
std::string_view context_name(KeyContext c);
std::string_view phase_name(KeyPhase p);

// One row of the command catalogue.
struct CommandInfo {
  std::string_view id;
  std::string_view title;
  std::string_view icon;
  std::vector<std::string_view> keywords;
  std::vector<Surface> surfaces;
  std::vector<std::string_view> aliases;  // earlier ids that still name it
  CommandGroup group = CommandGroup::Application;
  bool deprecated = false;
};

// One row of the default bindings table: a command's default chords, or,
// for a fixed row, chords of the editor's own that name no command.
struct DefaultBindingRow {
  std::optional<std::string_view> command;  // none in fixed rows
  std::vector<std::string_view> chords;     // canonical binding texts
  KeyContext context = KeyContext::Global;
  bool fixed = false;
  KeyPhase phase = KeyPhase::None;  // read only for fixed rows
};

namespace catalogue {

// The 105 rows, in catalogue order.
const std::vector<CommandInfo>& rows();
// The row whose id is `text` exactly, else the first whose aliases hold it.
const CommandInfo* lookup(std::string_view text);

}  // namespace catalogue

// The 102 command rows (numbered 0 to 101) followed by the 12 fixed rows.
const std::vector<DefaultBindingRow>& default_binding_rows();
inline constexpr std::size_t kCommandRowCount = 102;
// The row number of a command id (canonical ids only), or none.
std::optional<std::size_t> command_row(std::string_view id);

// One chord sequence bound to one command.
struct Binding {
  ChordSequence chords;
  std::string command;  // the canonical catalogue id
  std::size_t row = 0;  // the command's row in the default bindings table
  bool from_default = true;
  KeyContext context = KeyContext::Global;

  // A default binding from one of the row's chord texts; none when the text
  // does not parse.
  static std::optional<Binding> from_default_row(const DefaultBindingRow& row,
                                                 std::size_t row_number, std::string_view text);

  // Binding order: user bindings before defaults, then the more specific
  // context, then the smaller row number. Sorts by it are stable.
  bool precedes(const Binding& other) const;
};

// Sorts stably in binding order.
void sort_in_binding_order(std::vector<Binding>& bindings);

// Every default binding, in binding order.
std::vector<Binding> default_bindings();

// Which of the modules that can be switched off are on.
struct EnabledModules {
  bool journal = true;
  bool tasks = true;
  bool voice = true;
};

namespace modules {

// False for the commands of a module that is off; every other id, known or
// not, is enabled. Ids match exactly; an alias is not an id here.
bool command_enabled(const EnabledModules& enabled, std::string_view id);

}  // namespace modules

}  // namespace nolvi::keymap

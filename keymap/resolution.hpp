#pragma once

// Keymap resolution: what the user's key-binding entries do. Each entry
// names a command and gives its chords; `resolve` checks every entry and
// chord against the catalogue, the grammar and the editor's fixed chords,
// records each problem as an issue, and keeps the accepted bindings. The
// keymap is the defaults with those overrides laid over them; the view is
// everything the front end shows about it. Pure computation over the
// entries it is given: nothing fails, every problem becomes an issue.
//
//   Resolution r = resolve(entries);
//   std::vector<Binding> keymap = apply_overrides(default_bindings(), r.applied);
//   KeymapView view = build_view(modules, entries, module_held, r);

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keymap/catalogue.hpp"
#include "keymap/chord.hpp"

namespace nolvi::keymap {

// What an entry's value is, as read from the settings.
struct KeybindingValue {
  enum class Kind : std::uint8_t { Str, Array, Table, Other };
  Kind kind = Kind::Other;
  std::string text;                       // Str
  std::vector<KeybindingValue> elements;  // Array

  static KeybindingValue str(std::string text) { return {Kind::Str, std::move(text), {}}; }
  static KeybindingValue array(std::vector<KeybindingValue> elements) {
    return {Kind::Array, {}, std::move(elements)};
  }
  static KeybindingValue table() { return {Kind::Table, {}, {}}; }
  static KeybindingValue other() { return {Kind::Other, {}, {}}; }

  friend bool operator==(const KeybindingValue&, const KeybindingValue&) = default;
};

// "str", "array", "table", "other".
std::string_view value_kind_name(KeybindingValue::Kind kind);

// One entry of the settings, its key exactly as written.
struct KeybindingEntry {
  std::string key;
  KeybindingValue value;

  friend bool operator==(const KeybindingEntry&, const KeybindingEntry&) = default;
};

enum class IssueKind : std::uint8_t {
  UnknownCommand,
  NotBindable,
  IdSeparatorReserved,
  UnparseableChord,
  IneligibleChord,
  ReservedChord,
  ScanCodeReserved,
  DuplicateElement,
  WrongValueShape,
  WrongElementShape,
  SequenceNotDispatched,
  InlineTableReserved,
  PlatformTableReserved,
};

// "unknown_command", "reserved_chord", ...
std::string_view issue_kind_name(IssueKind kind);

struct KeybindingIssue {
  std::string key;
  std::optional<std::size_t> index;  // the array element concerned
  IssueKind kind = IssueKind::UnknownCommand;
  std::optional<ChordError> chord_error;  // for "unparseable_chord"

  friend bool operator==(const KeybindingIssue&, const KeybindingIssue&) = default;
};

// An entry that took effect: the command's bindings are now `sequences`
// (none unbinds it).
struct AppliedOverride {
  std::string command;  // canonical id
  std::string key;      // as written; may be an alias
  std::vector<ChordSequence> sequences;
};

// A binding text and the label people read.
struct ChordText {
  std::string chord;
  std::string label;

  friend bool operator==(const ChordText&, const ChordText&) = default;
};

// An entry the settings keep but that does not take effect.
struct HeldEntry {
  std::string key;
  std::vector<ChordText> chords;
  std::optional<std::string> title;

  friend bool operator==(const HeldEntry&, const HeldEntry&) = default;
};

struct Resolution {
  std::vector<AppliedOverride> applied;
  std::vector<HeldEntry> held;  // no titles
  std::vector<KeybindingIssue> issues;
};

// A binding as one of the claimants of a chord.
struct Claimant {
  std::string command;
  std::string title;  // empty when the catalogue has no row
  KeyContext context = KeyContext::Global;
  bool from_default = true;  // source "default", else "user"
  bool winner = false;
};

// Bindings of different commands whose first chord is the same key press
// where their contexts meet.
struct Conflict {
  Chord chord;
  std::vector<Claimant> claimants;  // in keymap order; the first wins
};

struct CommandEntry {
  std::string_view command;
  std::string_view title;
  std::string_view icon;
  std::vector<std::string_view> keywords;
  std::vector<std::string_view> surfaces;
  std::vector<ChordText> chords;
  std::vector<ChordText> shown_chords;  // without look-alikes on this platform
  std::string_view context;
  bool customized = false;
  bool conflicted = false;
  bool deprecated = false;
};

struct CommandGroupEntry {
  std::string_view key;
  std::string_view title;
  std::vector<CommandEntry> commands;
};

struct FixedEntry {
  std::vector<ChordText> chords;
  std::string_view phase;
  std::string_view context;
};

// A conflict as shown: its chord in canonical text.
struct ConflictEntry {
  std::string chord;
  std::vector<Claimant> claimants;
};

struct KeymapView {
  std::vector<CommandGroupEntry> groups;
  std::vector<FixedEntry> fixed;
  std::vector<ConflictEntry> conflicts;
  std::vector<KeybindingIssue> issues;
  std::vector<HeldEntry> held;
  std::vector<KeybindingEntry> deltas;
  std::size_t applied = 0;
  bool needs_attention = false;
};

Resolution resolve(const std::vector<KeybindingEntry>& entries);

// None when the sequence may be bound in `context`, else "reserved_chord"
// (it takes one of the editor's fixed chords) or "ineligible_chord" (it
// lacks a modifier where the context needs one).
std::optional<IssueKind> check_bindable(const ChordSequence& sequence, KeyContext context);

// The keymap: the defaults with each override's bindings in place of its
// command's, in binding order.
std::vector<Binding> apply_overrides(std::vector<Binding> defaults,
                                     const std::vector<AppliedOverride>& overrides);

std::vector<Conflict> find_conflicts(const std::vector<Binding>& keymap);

KeymapView build_view(const EnabledModules& modules, const std::vector<KeybindingEntry>& entries,
                      const std::vector<HeldEntry>& module_held, const Resolution& resolution);

// The keys that a reset removes: those of applied overrides with no issue
// but "sequence_not_dispatched".
std::vector<std::string> resettable_keys(const Resolution& resolution);

// Accepted sequences summed over all applied overrides.
std::size_t applied_count(const Resolution& resolution);

}  // namespace nolvi::keymap

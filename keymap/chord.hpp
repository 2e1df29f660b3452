#pragma once

// Key chords: the grammar in which every key binding is written. A binding
// is text such as "mod+shift+z" or the two-chord sequence "mod+k mod+s";
// this module turns such text into `Chord` values, refuses malformed text
// with a `ChordError`, writes a chord back in its one canonical form, builds
// the label people read ("Ctrl+Shift+Z") and decides when two chords are the
// same key press. Everything here is a pure function.
//
//   auto seq = chord::parse_sequence("Ctrl+Shift+K");
//   if (seq) chord::sequence_canonical_text(*seq);  // "ctrl+shift+k"

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nolvi::keymap {

// The keys that are not characters, in their order; the order ranks them.
enum class NamedKeyKind : std::uint8_t {
  Enter,
  Tab,
  Escape,
  Space,
  Backspace,
  Delete,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Minus,
  Equals,
  Backslash,
  Function,  // f1 to f12, with `function` holding the number
};

struct NamedKey {
  NamedKeyKind kind = NamedKeyKind::Enter;
  std::uint8_t function = 0;  // 1 to 12 for a function key, else 0

  static NamedKey function_key(std::uint8_t number) { return {NamedKeyKind::Function, number}; }
  // The one name it is written in ("escape", "pageup", "f10").
  std::string canonical_name() const;
  // "Esc", "PageUp", "F10", "-".
  std::string label() const;

  friend bool operator==(const NamedKey&, const NamedKey&) = default;
  friend auto operator<=>(const NamedKey&, const NamedKey&) = default;
};

// A key named by its place on a US keyboard: a row of the physical key
// table ("Period" with '.').
struct PhysicalKey {
  std::string_view name;
  char32_t character = 0;

  friend bool operator==(const PhysicalKey&, const PhysicalKey&) = default;
};

// The 47 rows of the physical key table, in order.
const std::vector<PhysicalKey>& physical_keys();

// A character key holds one Unicode scalar value in lower case.
struct CharacterKey {
  char32_t character = 0;

  friend bool operator==(const CharacterKey&, const CharacterKey&) = default;
};

// The key of a chord: a character, a named key or a physical key.
struct ChordKey {
  std::variant<CharacterKey, NamedKey, PhysicalKey> value;

  // The key a typed character stands for. Characters that Shift produces on
  // a key name the key itself: "_" is minus, "+" is equals, "|" backslash.
  static ChordKey from_char(char32_t c);

  bool is_function_key() const;
  // Physical keys taken as the character they type on a US keyboard; the
  // form in which two chords are compared as key presses.
  ChordKey plain() const;

  // Exact equality: physical keys by row and character.
  friend bool operator==(const ChordKey&, const ChordKey&) = default;
};

// Why a text is not a chord.
enum class ChordErrorKind : std::uint8_t {
  Empty,
  UnknownModifier,
  UnknownKey,
  DuplicateModifier,
  MissingKey,
  ShiftNotComposable,
  ScanCodeReserved,
  RedundantModifier,
};

struct ChordError {
  ChordErrorKind kind = ChordErrorKind::Empty;
  // The offending part of the text, lower-cased, for the three kinds that
  // carry one (unknown modifier, unknown key, repeated modifier).
  std::optional<std::string> token;

  // The text shown to people ("unknown key `f13`").
  std::string message() const;
  // The name the front end receives ("unknown_key").
  std::string_view kind_name() const;

  friend bool operator==(const ChordError&, const ChordError&) = default;
};

// One key press with its modifiers. `mod` is the platform's primary
// modifier (Ctrl here); a parsed chord never has it with `ctrl` or `meta`.
struct Chord {
  ChordKey key;
  bool mod = false;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;

  static std::expected<Chord, ChordError> parse(std::string_view text);
  std::string canonical_text() const;
  // Whether the two are the same key press on some platform: `mod` read
  // as Ctrl or as the Windows key, physical keys by the character they type.
  static bool same_chord(const Chord& a, const Chord& b);

  // Exact equality of key and all five flags.
  friend bool operator==(const Chord&, const Chord&) = default;
};

// A binding: one or more chords pressed one after the other.
using ChordSequence = std::vector<Chord>;

namespace chord {

// A whole binding: the chords separated by runs of white space.
std::expected<ChordSequence, ChordError> parse_sequence(std::string_view text);
std::string sequence_canonical_text(const ChordSequence& sequence);
std::string sequence_label(const ChordSequence& sequence);
// The label of a binding text, or the text unchanged when it does not parse.
std::string label_for_text(std::string_view text);
// The upper-case form of a character when that is one character of the
// same letter; the character itself otherwise.
std::string char_label(char32_t c);
// "f1" to "f12".
std::string function_key_name(std::uint8_t number);
// Exact equality, chord by chord, with no plain form taken.
bool sequences_equal(const ChordSequence& a, const ChordSequence& b);

}  // namespace chord

}  // namespace nolvi::keymap

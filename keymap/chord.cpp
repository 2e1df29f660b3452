/*
 * Reads key-binding text into `Chord` values and writes those values back as canonical text or as
 * labels. A sequence is cut at white space and each piece goes to `Chord::parse`, which
 * lower-cases it, cuts it at '+' and takes the last part as the key and the parts before it as
 * modifiers. `kNamedKeys` and `physical_keys()` are the tables behind both directions, and
 * `kModifiers` fixes the modifier order for both. Comparing chords as key presses goes through
 * `plain()`, while `==` keeps "[period]" and "." apart. Parsing stops at the first error and
 * returns it as a value.
 */
#include "keymap/chord.hpp"

#include <array>

#include <fmt/format.h>

#include "text/case.hpp"
#include "text/text.hpp"

namespace nolvi::keymap {

namespace {

// Rows stand in the order of `NamedKeyKind`, because `canonical_name` and `label` use the kind as
// the index: `Escape` is 2 and must be the third row. A kind added or moved in the enum needs the
// same change here.
struct NamedKeyRow {
  NamedKeyKind kind;
  std::string_view name;
  std::string_view also;  // a further spelling accepted when reading, or empty
  std::string_view label;
};

// Function keys are not rows: they are "f" and a number.
constexpr std::array<NamedKeyRow, 17> kNamedKeys{{
    {NamedKeyKind::Enter, "enter", "return", "Enter"},
    {NamedKeyKind::Tab, "tab", "", "Tab"},
    {NamedKeyKind::Escape, "escape", "esc", "Esc"},
    {NamedKeyKind::Space, "space", "", "Space"},
    {NamedKeyKind::Backspace, "backspace", "", "Backspace"},
    {NamedKeyKind::Delete, "delete", "del", "Delete"},
    {NamedKeyKind::Up, "up", "", "Up"},
    {NamedKeyKind::Down, "down", "", "Down"},
    {NamedKeyKind::Left, "left", "", "Left"},
    {NamedKeyKind::Right, "right", "", "Right"},
    {NamedKeyKind::Home, "home", "", "Home"},
    {NamedKeyKind::End, "end", "", "End"},
    {NamedKeyKind::PageUp, "pageup", "", "PageUp"},
    {NamedKeyKind::PageDown, "pagedown", "", "PageDown"},
    {NamedKeyKind::Minus, "minus", "", "-"},
    {NamedKeyKind::Equals, "equals", "", "="},
    {NamedKeyKind::Backslash, "backslash", "", "\\"},
}};

// The order is shared with `flags` in `Chord::parse` and `set` in `canonical_text`, which pair
// with these names by index. It is also the order of the canonical text, so "shift+ctrl+k" is
// written back as "ctrl+shift+k".
constexpr std::string_view kModifiers[] = {"mod", "ctrl", "alt", "shift", "meta"};

std::string utf8(char32_t c) {
  std::string out;
  text::append_utf8(out, c);
  return out;
}

// The only character of `s`, or none when it holds more, less or an
// invalid byte.
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  char32_t c = 0;
  std::size_t n = text::decode_utf8(s, 0, c);
  if (n != s.size()) return std::nullopt;
  if (c == 0xFFFD && s != "\xEF\xBF\xBD") return std::nullopt;  // an invalid byte
  return c;
}

std::optional<char32_t> first_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  char32_t c = 0;
  text::decode_utf8(s, 0, c);
  return c;
}

// Gives a string because full lower-casing can yield more than one character: U+0130 becomes "i"
// and a combining dot.
std::string lower_mapping(char32_t c) { return text::to_lower_full(utf8(c)); }

std::optional<NamedKey> named_key_by_name(std::string_view part) {
  for (const NamedKeyRow& row : kNamedKeys) {
    if (part == row.name || (!row.also.empty() && part == row.also)) return NamedKey{row.kind, 0};
  }
  // "f1" to "f12" exactly as written canonically: no "f01", no "f0".
  for (std::uint8_t n = 1; n <= 12; ++n) {
    if (part == chord::function_key_name(n)) return NamedKey::function_key(n);
  }
  return std::nullopt;
}

// Both sides are lower-cased because `Chord::parse` passes lower-cased text while the table holds
// names such as "KeyA". The pointer leads into the static table and stays valid; null means no
// such row.
const PhysicalKey* physical_key_by_name(std::string_view name) {
  for (const PhysicalKey& row : physical_keys()) {
    if (text::ascii_lower(row.name) == text::ascii_lower(name)) return &row;
  }
  return nullptr;
}

bool is_letter_for_shift(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || text::is_alphabetic(c);
}

std::string key_label(const ChordKey& key) {
  if (const auto* named = std::get_if<NamedKey>(&key.value)) return named->label();
  if (const auto* ch = std::get_if<CharacterKey>(&key.value))
    return chord::char_label(ch->character);
  return chord::char_label(std::get<PhysicalKey>(key.value).character);
}

// `mod` and `ctrl` share one "Ctrl", so "mod+k" and "ctrl+k" get the same label. The label is for
// display: "Win" is not a modifier that `Chord::parse` accepts.
std::string chord_label(const Chord& c) {
  std::string out;
  auto add = [&](std::string_view piece) {
    if (!out.empty()) out += '+';
    out += piece;
  };
  if (c.mod || c.ctrl) add("Ctrl");
  if (c.alt) add("Alt");
  if (c.shift) add("Shift");
  if (c.meta) add("Win");
  add(key_label(c.key));
  return out;
}

// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t n = text::decode_utf8(s, i, c);
    if (text::is_white_space(c)) {
      if (i > start) pieces.push_back(s.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (start < s.size()) pieces.push_back(s.substr(start));
  return pieces;
}

}  // namespace

const std::vector<PhysicalKey>& physical_keys() {
  static const std::vector<PhysicalKey> rows = [] {
    // The names must outlive every chord, so they live in static storage.
    static constexpr std::string_view kLetters[] = {
        "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
        "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
        "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
    static constexpr std::string_view kDigits[] = {"Digit0", "Digit1", "Digit2", "Digit3",
                                                   "Digit4", "Digit5", "Digit6", "Digit7",
                                                   "Digit8", "Digit9"};
    std::vector<PhysicalKey> out;
    // The characters are lower case, matching what `from_char` produces, so "[keya]" and "a" share
    // one plain form.
    for (int i = 0; i < 26; ++i) out.push_back({kLetters[i], static_cast<char32_t>(U'a' + i)});
    for (int i = 0; i < 10; ++i) out.push_back({kDigits[i], static_cast<char32_t>(U'0' + i)});
    out.push_back({"Backquote", U'`'});
    out.push_back({"Minus", U'-'});
    out.push_back({"Equal", U'='});
    out.push_back({"BracketLeft", U'['});
    out.push_back({"BracketRight", U']'});
    out.push_back({"Backslash", U'\\'});
    out.push_back({"Semicolon", U';'});
    out.push_back({"Quote", U'\''});
    out.push_back({"Comma", U','});
    out.push_back({"Period", U'.'});
    out.push_back({"Slash", U'/'});
    return out;
  }();
  return rows;
}

std::string NamedKey::canonical_name() const {
  // Function keys are handled first because their kind has no row: its value, 17, lies just past
  // the end of `kNamedKeys`.
  if (kind == NamedKeyKind::Function) return chord::function_key_name(function);
  return std::string(kNamedKeys[static_cast<std::size_t>(kind)].name);
}

std::string NamedKey::label() const {
  if (kind == NamedKeyKind::Function) return fmt::format("F{}", function);
  return std::string(kNamedKeys[static_cast<std::size_t>(kind)].label);
}

ChordKey ChordKey::from_char(char32_t c) {
  switch (c) {
    case U' ': return {NamedKey{NamedKeyKind::Space, 0}};
    case U'-':
    case U'_': return {NamedKey{NamedKeyKind::Minus, 0}};
    case U'=':
    case U'+': return {NamedKey{NamedKeyKind::Equals, 0}};
    case U'\\':
    case U'|': return {NamedKey{NamedKeyKind::Backslash, 0}};
    default: break;
  }
  return {CharacterKey{first_char(lower_mapping(c)).value_or(c)}};
}

bool ChordKey::is_function_key() const {
  const auto* named = std::get_if<NamedKey>(&value);
  return named && named->kind == NamedKeyKind::Function;
}

// "[minus]" becomes the named minus key and "[keya]" the character 'a', because the row's
// character goes through the same `from_char` as typed text.
ChordKey ChordKey::plain() const {
  if (const auto* physical = std::get_if<PhysicalKey>(&value)) {
    return from_char(physical->character);
  }
  return *this;
}

std::string ChordError::message() const {
  std::string_view t = token ? std::string_view(*token) : std::string_view();
  switch (kind) {
    case ChordErrorKind::Empty: return "empty chord";
    case ChordErrorKind::UnknownModifier: return fmt::format("unknown modifier `{}`", t);
    case ChordErrorKind::UnknownKey: return fmt::format("unknown key `{}`", t);
    case ChordErrorKind::DuplicateModifier: return fmt::format("repeated modifier `{}`", t);
    case ChordErrorKind::MissingKey: return "modifiers with no key";
    case ChordErrorKind::ShiftNotComposable:
      return "shift composes only with letters and named keys";
    case ChordErrorKind::ScanCodeReserved:
      return "bracketed spellings cover only the printable keys";
    case ChordErrorKind::RedundantModifier:
      return "`mod` is already ctrl or meta \u2014 write one of them, not both";
  }
  return {};
}

std::string_view ChordError::kind_name() const {
  switch (kind) {
    case ChordErrorKind::Empty: return "empty";
    case ChordErrorKind::UnknownModifier: return "unknown_modifier";
    case ChordErrorKind::UnknownKey: return "unknown_key";
    case ChordErrorKind::DuplicateModifier: return "duplicate_modifier";
    case ChordErrorKind::MissingKey: return "missing_key";
    case ChordErrorKind::ShiftNotComposable: return "shift_not_composable";
    case ChordErrorKind::ScanCodeReserved: return "scan_code_reserved";
    case ChordErrorKind::RedundantModifier: return "redundant_modifier";
  }
  return {};
}

// Errors are found in a fixed order: modifiers from left to right, then the key, then the rules on
// combinations. "mod+ctrl+foo" therefore reports the unknown key and not the redundant modifier.
std::expected<Chord, ChordError> Chord::parse(std::string_view input) {
  auto fail = [](ChordErrorKind kind, std::optional<std::string> token = std::nullopt) {
    return std::unexpected(ChordError{kind, std::move(token)});
  };
  std::string_view trimmed = text::trim_white_space(input);
  if (trimmed.empty()) return fail(ChordErrorKind::Empty);
  // `parts` and `key` are views into this string, so it must live unchanged to the end; error
  // tokens are copied out of it.
  const std::string lowered = text::to_lower_full(trimmed);

  std::vector<std::string_view> parts;
  std::string_view rest = lowered;
  for (;;) {
    std::size_t plus = rest.find('+');
    // A last part without '+' is pushed whole, as `substr` accepts `npos`. At least one part is
    // always pushed, so `parts.back()` below is valid even for "k".
    parts.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }

  Chord chord;
  bool* flags[] = {&chord.mod, &chord.ctrl, &chord.alt, &chord.shift, &chord.meta};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string_view part = parts[i];
    // An empty part before the last means a stray '+', as in "+k" or "ctrl++"; the plus key has to
    // be written as "=" or "equals".
    if (part.empty()) return fail(ChordErrorKind::MissingKey);
    std::size_t m = 0;
    while (m < std::size(kModifiers) && kModifiers[m] != part) ++m;
    if (m == std::size(kModifiers)) return fail(ChordErrorKind::UnknownModifier, std::string(part));
    if (*flags[m]) return fail(ChordErrorKind::DuplicateModifier, std::string(part));
    *flags[m] = true;
  }

  std::string_view key = parts.back();
  if (key.empty()) return fail(ChordErrorKind::MissingKey);
  // The length test leaves "[" and "]" to be read as ordinary characters below. "[period]" looks
  // up "period"; "[enter]" has no row and is refused.
  if (key.size() >= 3 && key.front() == '[' && key.back() == ']') {
    const PhysicalKey* row = physical_key_by_name(key.substr(1, key.size() - 2));
    if (!row) return fail(ChordErrorKind::ScanCodeReserved);
    chord.key = {*row};
  } else if (auto named = named_key_by_name(key)) {
    chord.key = {*named};
  } else if (auto c = single_char(key)) {
    chord.key = ChordKey::from_char(*c);
  } else {
    return fail(ChordErrorKind::UnknownKey, std::string(key));
  }

  if (chord.shift) {
    const auto* ch = std::get_if<CharacterKey>(&chord.key.value);
    // Only character keys are tested: "shift+1" is refused, while "shift+[digit1]" and "shift+-"
    // pass, the latter because '-' has already become a named key.
    if (ch && !is_letter_for_shift(ch->character)) return fail(ChordErrorKind::ShiftNotComposable);
  }
  if (chord.mod && (chord.ctrl || chord.meta)) return fail(ChordErrorKind::RedundantModifier);
  return chord;
}

std::string Chord::canonical_text() const {
  std::string out;
  const bool set[] = {mod, ctrl, alt, shift, meta};
  for (std::size_t m = 0; m < std::size(kModifiers); ++m) {
    if (set[m]) {
      out += kModifiers[m];
      out += '+';
    }
  }
  if (const auto* named = std::get_if<NamedKey>(&key.value)) {
    out += named->canonical_name();
  } else if (const auto* ch = std::get_if<CharacterKey>(&key.value)) {
    text::append_utf8(out, ch->character);
  } else {
    // The brackets keep a physical key physical when the text is read again; a bare "." would come
    // back as a character key.
    out += '[';
    out += text::ascii_lower(std::get<PhysicalKey>(key.value).name);
    out += ']';
  }
  return out;
}

bool Chord::same_chord(const Chord& a, const Chord& b) {
  if (a.alt != b.alt || a.shift != b.shift || a.key.plain() != b.key.plain()) return false;
  // One reading of `mod` must hold for both chords. "mod+k" matches "ctrl+k" in the first and
  // "meta+k" in the second, yet "ctrl+k" and "meta+k" match in neither, so the relation is not
  // transitive and cannot serve for sorting or hashing.
  bool mod_as_ctrl = (a.mod || a.ctrl) == (b.mod || b.ctrl) && a.meta == b.meta;
  bool mod_as_meta = (a.mod || a.meta) == (b.mod || b.meta) && a.ctrl == b.ctrl;
  return mod_as_ctrl || mod_as_meta;
}

namespace chord {

std::expected<ChordSequence, ChordError> parse_sequence(std::string_view text) {
  std::vector<std::string_view> pieces = split_white_space(text);
  if (pieces.empty()) return std::unexpected(ChordError{ChordErrorKind::Empty, std::nullopt});
  ChordSequence out;
  out.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    auto c = Chord::parse(piece);
    // One bad chord refuses the whole sequence, and the error does not hold the position of the
    // piece it came from.
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

std::string sequence_canonical_text(const ChordSequence& sequence) {
  std::string out;
  for (const Chord& c : sequence) {
    if (!out.empty()) out += ' ';
    out += c.canonical_text();
  }
  return out;
}

std::string sequence_label(const ChordSequence& sequence) {
  std::string out;
  for (const Chord& c : sequence) {
    if (!out.empty()) out += ' ';
    out += chord_label(c);
  }
  return out;
}

std::string label_for_text(std::string_view text) {
  auto seq = parse_sequence(text);
  return seq ? sequence_label(*seq) : std::string(text);
}

std::string char_label(char32_t c) {
  // The lower-case round trip rejects an upper case that belongs to another letter: dotless U+0131
  // has upper case 'I', which lowers to 'i', so it is shown unchanged.
  if (auto upper = text::to_upper_single(c); upper && lower_mapping(*upper) == lower_mapping(c)) {
    return utf8(*upper);
  }
  return utf8(c);
}

std::string function_key_name(std::uint8_t number) { return fmt::format("f{}", number); }

bool sequences_equal(const ChordSequence& a, const ChordSequence& b) { return a == b; }

}  // namespace chord

}  // namespace nolvi::keymap

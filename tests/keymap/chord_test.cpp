/*
 * Pins down how binding text becomes chords and back: parsing, canonical text, display label,
 * errors and two notions of sameness. One table drives most of it, sending each text through
 * parse_sequence and then either through its canonical text, label and a second parse, or through
 * the error and its message. Chord::same_chord asks whether two chords can be the same key press,
 * while sequences_equal asks whether two parsed bindings are identical.
 */
#include "keymap/chord.hpp"

#include <gtest/gtest.h>

namespace nolvi::keymap {
namespace {

using K = ChordErrorKind;

// A binding text and what it reads as: its canonical text and label, or the
// error with its token and message.
struct ChordCase {
  std::string_view text;
  std::string_view canonical;  // empty when it fails
  std::string_view label;
  K error = K::Empty;
  // Lower-cased whatever the input, so F01 is reported as f01. It is nullopt where the error has
  // no single piece to blame, as with ShiftNotComposable.
  std::optional<std::string_view> token = std::nullopt;
  std::string_view message = "";
};

ChordCase ok(std::string_view text, std::string_view canonical, std::string_view label) {
  return {text, canonical, label};
}
ChordCase bad(std::string_view text, K kind, std::optional<std::string_view> token,
              std::string_view message) {
  return {text, "", "", kind, token, message};
}

TEST(Chord, ParsesBindingTexts) {
  // The canonical text puts ctrl before shift and folds Esc to escape and _ to minus, but keeps
  // mod as mod; the label shows mod as Ctrl and meta as Win. Win+K is an unknown modifier when
  // read as input, so a label cannot always be parsed back, and only the canonical text is held to
  // that. Shift is refused on the character 1 but accepted on [digit1], which names a key and not
  // a character.
  const ChordCase cases[] = {
      ok("Ctrl+Shift+K", "ctrl+shift+k", "Ctrl+Shift+K"),
      ok("shift+ctrl+k", "ctrl+shift+k", "Ctrl+Shift+K"),
      ok("mod+[PERIOD]", "mod+[period]", "Ctrl+."),
      ok("mod+[bracketright]", "mod+[bracketright]", "Ctrl+]"),
      ok("shift+[digit1]", "shift+[digit1]", "Shift+1"),
      ok("[KeyA]", "[keya]", "A"),
      ok("Mod+Esc", "mod+escape", "Ctrl+Esc"),
      ok("Alt+Return", "alt+enter", "Alt+Enter"),
      ok("Del", "delete", "Delete"),
      ok("f12", "f12", "F12"),
      ok("shift+f10", "shift+f10", "Shift+F10"),
      ok("shift+tab", "shift+tab", "Shift+Tab"),
      ok("shift+up", "shift+up", "Shift+Up"),
      ok("shift+a", "shift+a", "Shift+A"),
      ok("shift+\u00C9", "shift+\u00E9", "Shift+\u00C9"),  // é, upper-cased in the label
      ok("mod+\u00DF", "mod+\u00DF", "Ctrl+\u00DF"),       // ß: its upper case is two letters
      ok("mod+_", "mod+minus", "Ctrl+-"),
      ok("mod+|", "mod+backslash", "Ctrl+\\"),
      ok("mod+=", "mod+equals", "Ctrl+="),
      ok("ctrl+meta+k", "ctrl+meta+k", "Ctrl+Win+K"),
      ok("meta+k", "meta+k", "Win+K"),
      ok("mod+k", "mod+k", "Ctrl+K"),
      ok("ctrl+k", "ctrl+k", "Ctrl+K"),
      ok("  mod+k  ", "mod+k", "Ctrl+K"),
      ok("[", "[", "["),
      ok("mod+k  mod+s", "mod+k mod+s", "Ctrl+K Ctrl+S"),
      ok("mod+k\tmod+s", "mod+k mod+s", "Ctrl+K Ctrl+S"),
      bad("", K::Empty, {}, "empty chord"),
      bad("   ", K::Empty, {}, "empty chord"),
      bad("ctrl+", K::MissingKey, {}, "modifiers with no key"),
      bad("+a", K::MissingKey, {}, "modifiers with no key"),
      bad("ctrl++a", K::MissingKey, {}, "modifiers with no key"),
      bad("ctrl+ +a", K::MissingKey, {}, "modifiers with no key"),
      bad("ctrl+ctrl+k", K::DuplicateModifier, "ctrl", "repeated modifier `ctrl`"),
      bad("Win+K", K::UnknownModifier, "win", "unknown modifier `win`"),
      bad("ctrl+shift", K::UnknownKey, "shift", "unknown key `shift`"),
      bad("ctrl", K::UnknownKey, "ctrl", "unknown key `ctrl`"),
      bad("mod+ctrl+k", K::RedundantModifier, {},
          "`mod` is already ctrl or meta \u2014 write one of them, not both"),
      bad("mod+meta+k", K::RedundantModifier, {},
          "`mod` is already ctrl or meta \u2014 write one of them, not both"),
      bad("shift+1", K::ShiftNotComposable, {}, "shift composes only with letters and named keys"),
      bad("shift+;", K::ShiftNotComposable, {}, "shift composes only with letters and named keys"),
      bad("shift+/", K::ShiftNotComposable, {}, "shift composes only with letters and named keys"),
      bad("mod+[enter]", K::ScanCodeReserved, {},
          "bracketed spellings cover only the printable keys"),
      bad("mod+[]", K::UnknownKey, "[]", "unknown key `[]`"),
      bad("mod+[period", K::UnknownKey, "[period", "unknown key `[period`"),
      bad("f13", K::UnknownKey, "f13", "unknown key `f13`"),
      bad("F01", K::UnknownKey, "f01", "unknown key `f01`"),
      bad("f0", K::UnknownKey, "f0", "unknown key `f0`"),
      bad("mod+ab", K::UnknownKey, "ab", "unknown key `ab`"),
  };
  for (const ChordCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto seq = chord::parse_sequence(c.text);
    if (c.canonical.empty()) {
      // ASSERT leaves the whole test, not just this case, so the texts further down the table are
      // not reached. It also guards the calls to seq.error() below.
      ASSERT_FALSE(seq.has_value());
      EXPECT_EQ(seq.error().kind, c.error);
      EXPECT_EQ(seq.error().token, c.token);
      EXPECT_EQ(seq.error().message(), c.message);
      // A text that is no binding is its own label.
      EXPECT_EQ(chord::label_for_text(c.text), c.text);
      continue;
    }
    ASSERT_TRUE(seq.has_value()) << seq.error().message();
    const std::string canonical = chord::sequence_canonical_text(*seq);
    EXPECT_EQ(canonical, c.canonical);
    EXPECT_EQ(chord::sequence_label(*seq), c.label);
    EXPECT_EQ(chord::label_for_text(c.text), c.label);
    // The canonical text reads back as the same binding.
    auto again = chord::parse_sequence(canonical);
    ASSERT_TRUE(again.has_value());
    // Compares the parsed chords and not their texts, so two different keys that print alike would
    // fail here.
    EXPECT_TRUE(chord::sequences_equal(*again, *seq));
  }
}

TEST(Chord, ErrorKindNames) {
  const std::pair<K, std::string_view> cases[] = {
      {K::Empty, "empty"},
      {K::UnknownModifier, "unknown_modifier"},
      {K::UnknownKey, "unknown_key"},
      {K::DuplicateModifier, "duplicate_modifier"},
      {K::MissingKey, "missing_key"},
      {K::ShiftNotComposable, "shift_not_composable"},
      {K::ScanCodeReserved, "scan_code_reserved"},
      {K::RedundantModifier, "redundant_modifier"},
  };
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  for (const auto& [kind, name] : cases) EXPECT_EQ((ChordError{kind, {}}.kind_name()), name);
}

TEST(Chord, SingleChordRefusesSequences) {
  // parse_sequence reads such a text as two chords. Chord::parse splits at the plus signs alone,
  // giving `mod`, `k mod` and `s`, and takes the last piece as the key.
  auto c = Chord::parse("mod+k mod+s");
  ASSERT_FALSE(c.has_value());
  // The space is no separator inside one chord: "k mod" stands where a
  // modifier must.
  EXPECT_EQ(c.error(), (ChordError{K::UnknownModifier, "k mod"}));
}

Chord chord_of(std::string_view text) {
  auto c = Chord::parse(text);
  // ASSERT cannot be used in a function that returns a value. After a failure is recorded here,
  // the default chord lets the caller carry on.
  EXPECT_TRUE(c.has_value()) << text;
  return c.value_or(Chord{});
}

ChordSequence seq_of(std::string_view text) {
  auto s = chord::parse_sequence(text);
  EXPECT_TRUE(s.has_value()) << text;
  return s.value_or(ChordSequence{});
}

TEST(Chord, SameKeyPressAndExactEquality) {
  // mod stands for ctrl or for meta, so mod+k is the same press as each of them, yet ctrl+k and
  // meta+k differ. The relation is therefore not transitive, and chords must be compared pair by
  // pair instead of being sorted into groups by it. mod does not stand for both at once, hence
  // false for ctrl+meta+k. Equality is stricter: mod+[comma] and mod+, are one press but two
  // bindings.
  struct Case {
    std::string_view a, b;
    bool same_press;
    bool equal;
  } cases[] = {
      {"mod+k", "ctrl+k", true, false},
      {"mod+k", "meta+k", true, false},
      {"ctrl+k", "meta+k", false, false},
      {"mod+[comma]", "mod+,", true, false},
      {"mod+[backslash]", "mod+backslash", true, false},
      {"mod+_", "mod+minus", true, true},
      {"mod+k", "mod+shift+k", false, false},
      {"mod+k", "alt+k", false, false},
      {"mod+k", "mod+K", true, true},
      {"ctrl+meta+k", "mod+k", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(Chord::same_chord(chord_of(c.a), chord_of(c.b)), c.same_press);
    // The swapped call holds same_chord to being symmetric, whichever side the mod is on.
    EXPECT_EQ(Chord::same_chord(chord_of(c.b), chord_of(c.a)), c.same_press);
    EXPECT_EQ(chord::sequences_equal(seq_of(c.a), seq_of(c.b)), c.equal);
  }
  // Sequences differ in length or chord by chord.
  EXPECT_FALSE(chord::sequences_equal(seq_of("mod+k"), seq_of("mod+k mod+s")));
  EXPECT_FALSE(chord::sequences_equal(seq_of("mod+k mod+s"), seq_of("mod+k mod+t")));
  EXPECT_TRUE(chord::sequences_equal(seq_of("mod+k  mod+s"), seq_of("Mod+K Mod+S")));
}

TEST(Chord, KeysFromCharacters) {
  EXPECT_EQ(ChordKey::from_char(U'A'), ChordKey{CharacterKey{U'a'}});
  // The lower case is two code points, an i and a combining dot. A CharacterKey holds one, so the
  // first is kept.
  EXPECT_EQ(ChordKey::from_char(U'\u0130'), ChordKey{CharacterKey{U'i'}});  // İ lower-cases to i̇
  // Space and plus act as separators in binding text, so neither is stored as a character. Plus
  // lands on the named key that = is also written as.
  EXPECT_EQ(ChordKey::from_char(U' '), ChordKey{NamedKey{NamedKeyKind::Space}});
  EXPECT_EQ(ChordKey::from_char(U'+'), ChordKey{NamedKey{NamedKeyKind::Equals}});
  EXPECT_EQ(chord::char_label(U'a'), "A");
  EXPECT_EQ(chord::char_label(U'1'), "1");
  EXPECT_EQ(chord::char_label(U'\u00DF'), "\u00DF");
  EXPECT_EQ(chord::function_key_name(10), "f10");
  EXPECT_EQ(physical_keys().size(), 47u);
}

}  // namespace
}  // namespace nolvi::keymap

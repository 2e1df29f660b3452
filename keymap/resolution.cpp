/*
 * Works out which key bindings apply once the user's entries are laid over the defaults. `resolve`
 * checks the entries and gathers overrides, issues and held entries; `build_view` then applies the
 * overrides, searches the result for conflicts and assembles what is shown. A faulty entry is
 * recorded as an issue and the rest go on. Both steps read `default_binding_rows()`, where rows
 * below `kCommandRowCount` belong to commands and later rows hold fixed chords that
 * `check_bindable` keeps from being taken.
 */
#include "keymap/resolution.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace nolvi::keymap {

namespace {

bool is_platform_name(std::string_view key) {
  return key == "windows" || key == "linux" || key == "macos";
}

// The texts of an entry's value that a held entry shows: a string as
// written (even when empty), an array's string elements.
std::vector<ChordText> chord_texts_of(const KeybindingValue& value) {
  std::vector<ChordText> out;
  auto add = [&](const std::string& t) { out.push_back({t, chord::label_for_text(t)}); };
  if (value.kind == KeybindingValue::Kind::Str) {
    add(value.text);
  } else if (value.kind == KeybindingValue::Kind::Array) {
    for (const KeybindingValue& e : value.elements) {
      if (e.kind == KeybindingValue::Kind::Str) add(e.text);
    }
  }
  return out;
}

// `text` points into the entry, which must outlive it. `index` is the place in the user's array,
// counting elements of a wrong shape: in ["ctrl+k", 5, "alt+j"] the last has index 2 though it is
// second in the list. A plain string has no index.
struct Element {
  const std::string* text;
  std::optional<std::size_t> index;
};

// Checks one entry whose command is known and bindable.
void resolve_bindable(const KeybindingEntry& entry, const CommandInfo& info, KeyContext context,
                      Resolution& out) {
  auto raise = [&](IssueKind kind, std::optional<std::size_t> index,
                   std::optional<ChordError> error = std::nullopt) {
    out.issues.push_back({entry.key, index, kind, std::move(error)});
  };

  std::vector<Element> elements;
  bool had_content = false;
  switch (entry.value.kind) {
    case KeybindingValue::Kind::Str:
      if (!text::is_blank(entry.value.text)) {
        had_content = true;
        elements.push_back({&entry.value.text, std::nullopt});
      }
      break;
    case KeybindingValue::Kind::Array:
      // Any element counts as content, so [""] raises `UnparseableChord` and leaves the defaults,
      // while [] unbinds.
      had_content = !entry.value.elements.empty();
      for (std::size_t i = 0; i < entry.value.elements.size(); ++i) {
        const KeybindingValue& e = entry.value.elements[i];
        if (e.kind == KeybindingValue::Kind::Str) {
          elements.push_back({&e.text, i});
        } else {
          raise(IssueKind::WrongElementShape, i);
        }
      }
      break;
    // Tables are turned away in `resolve` before this call, so this meets the remaining kind,
    // `Other`.
    default: raise(IssueKind::WrongValueShape, std::nullopt); return;
  }

  std::vector<ChordSequence> accepted;
  for (const Element& element : elements) {
    auto sequence = chord::parse_sequence(*element.text);
    if (!sequence) {
      if (sequence.error().kind == ChordErrorKind::ScanCodeReserved) {
        raise(IssueKind::ScanCodeReserved, element.index);
      } else {
        raise(IssueKind::UnparseableChord, element.index, std::move(sequence.error()));
      }
      continue;
    }
    if (auto refusal = check_bindable(*sequence, context)) {
      raise(*refusal, element.index);
      continue;
    }
    // Only single chords are dispatched today; a sequence is still kept so
    // that it takes effect once they are.
    if (sequence->size() > 1) raise(IssueKind::SequenceNotDispatched, element.index);
    // Compares exactly: "Ctrl+K" after "ctrl+k" is a duplicate because parsing lower-cases both,
    // but "mod+k" after "ctrl+k" is kept.
    bool repeated = std::ranges::any_of(
        accepted, [&](const ChordSequence& s) { return chord::sequences_equal(s, *sequence); });
    if (repeated) {
      raise(IssueKind::DuplicateElement, element.index);
      continue;
    }
    accepted.push_back(std::move(*sequence));
  }

  // A value that said something but of which nothing survived leaves the
  // defaults alone; an empty one unbinds the command.
  if (had_content && accepted.empty()) return;
  // An empty `accepted` gets here only from a value without content; `apply_overrides` then
  // removes the command's bindings and adds none.
  out.applied.push_back({std::string(info.id), entry.key, std::move(accepted)});
}

// The form in which two sequences look the same on this platform, where
// `mod` is Ctrl.
bool looks_the_same(const ChordSequence& a, const ChordSequence& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Chord& x = a[i];
    const Chord& y = b[i];
    // Stricter than `Chord::same_chord`: `mod` is read as Ctrl alone, so "mod+k" equals "ctrl+k"
    // but not "meta+k".
    if (x.key.plain() != y.key.plain() || (x.mod || x.ctrl) != (y.mod || y.ctrl) ||
        x.meta != y.meta || x.alt != y.alt || x.shift != y.shift) {
      return false;
    }
  }
  return true;
}

// Global and workspace bindings meet those of any context; two different narrower contexts never
// meet, so they can share a key without conflict.
bool contexts_meet(KeyContext a, KeyContext b) {
  auto broad = [](KeyContext c) { return c == KeyContext::Global || c == KeyContext::Workspace; };
  return a == b || broad(a) || broad(b);
}

ChordText chord_text(const ChordSequence& sequence) {
  return {chord::sequence_canonical_text(sequence), chord::sequence_label(sequence)};
}

}  // namespace

std::string_view value_kind_name(KeybindingValue::Kind kind) {
  switch (kind) {
    case KeybindingValue::Kind::Str: return "str";
    case KeybindingValue::Kind::Array: return "array";
    case KeybindingValue::Kind::Table: return "table";
    case KeybindingValue::Kind::Other: return "other";
  }
  return {};
}

std::string_view issue_kind_name(IssueKind kind) {
  // Indexed by the value of the kind, so the names must follow the order of `IssueKind` and a new
  // kind needs a name here.
  static constexpr std::string_view kNames[] = {"unknown_command",         "not_bindable",
                                                "id_separator_reserved",   "unparseable_chord",
                                                "ineligible_chord",        "reserved_chord",
                                                "scan_code_reserved",      "duplicate_element",
                                                "wrong_value_shape",       "wrong_element_shape",
                                                "sequence_not_dispatched", "inline_table_reserved",
                                                "platform_table_reserved"};
  return kNames[static_cast<std::size_t>(kind)];
}

Resolution resolve(const std::vector<KeybindingEntry>& entries) {
  Resolution out;
  for (const KeybindingEntry& entry : entries) {
    // Keeps the entry's texts beside its issue. Called for reserved and unknown names; table
    // entries and commands that cannot be bound get an issue alone.
    auto hold = [&] { out.held.push_back({entry.key, chord_texts_of(entry.value), std::nullopt}); };
    if (entry.value.kind == KeybindingValue::Kind::Table) {
      out.issues.push_back({entry.key, std::nullopt,
                            is_platform_name(entry.key) ? IssueKind::PlatformTableReserved
                                                        : IssueKind::InlineTableReserved,
                            std::nullopt});
      continue;
    }
    if (entry.key.find(':') != std::string::npos) {
      out.issues.push_back({entry.key, std::nullopt, IssueKind::IdSeparatorReserved, std::nullopt});
      hold();
      continue;
    }
    const CommandInfo* info = catalogue::lookup(entry.key);
    if (!info) {
      out.issues.push_back({entry.key, std::nullopt, IssueKind::UnknownCommand, std::nullopt});
      hold();
      continue;
    }
    auto row = command_row(info->id);
    if (!row) {
      out.issues.push_back({entry.key, std::nullopt, IssueKind::NotBindable, std::nullopt});
      continue;
    }
    resolve_bindable(entry, *info, default_binding_rows()[*row].context, out);
  }
  return out;
}

// Gives the reason for refusing a sequence, or nothing when it may be bound. Every chord is
// compared with the fixed rows, but the modifier rule looks at the first chord alone: in the
// editor "ctrl+k s" meets it and "s ctrl+k" does not.
std::optional<IssueKind> check_bindable(const ChordSequence& sequence, KeyContext context) {
  if (sequence.empty()) return IssueKind::IneligibleChord;
  const auto& rows = default_binding_rows();
  const bool broad = context == KeyContext::Global || context == KeyContext::Workspace;
  for (const Chord& c : sequence) {
    for (std::size_t r = kCommandRowCount; r < rows.size(); ++r) {
      const DefaultBindingRow& row = rows[r];
      // Lists with a context of their own may reuse the editor's keys, but
      // not Tab and Shift+Tab, which move the focus everywhere.
      const bool all = broad || context == row.context;
      // Relies on the order of `KeyContext`: a context before `Editor` that is neither broad nor
      // the row's own skips the row, and the remaining ones are checked against Tab and Shift+Tab
      // alone.
      if (!all && context < KeyContext::Editor) continue;
      for (std::string_view text : row.chords) {
        if (!all && text != "tab" && text != "shift+tab") continue;
        auto fixed = Chord::parse(text);
        // `same_chord` covers both readings of `mod`: a fixed "mod+s" would bar "ctrl+s" and
        // "meta+s" as well.
        if (fixed && Chord::same_chord(*fixed, c)) return IssueKind::ReservedChord;
      }
    }
  }
  if (context == KeyContext::Global || context == KeyContext::Workspace ||
      context == KeyContext::Editor) {
    const Chord& first = sequence.front();
    // Shift alone is not enough: "k" and "shift+k" are refused, "alt+k" and "f5" pass.
    if (!(first.mod || first.ctrl || first.alt || first.meta || first.key.is_function_key())) {
      return IssueKind::IneligibleChord;
    }
  }
  return std::nullopt;
}

std::vector<Binding> apply_overrides(std::vector<Binding> keymap,
                                     const std::vector<AppliedOverride>& overrides) {
  for (const AppliedOverride& o : overrides) {
    // Removes the defaults, and also what an earlier override of the same command added, so the
    // last override wins.
    std::erase_if(keymap, [&](const Binding& b) { return b.command == o.command; });
    auto row = command_row(o.command);
    if (!row) continue;  // resolve only applies bindable commands
    const KeyContext context = default_binding_rows()[*row].context;
    for (const ChordSequence& s : o.sequences) {
      keymap.push_back({s, o.command, *row, false, context});
    }
  }
  // New bindings were appended at the end, and `find_conflicts` depends on the order, as it marks
  // the first claimant it meets.
  sort_in_binding_order(keymap);
  return keymap;
}

std::vector<Conflict> find_conflicts(const std::vector<Binding>& keymap) {
  std::vector<Conflict> out;
  for (const Binding& b : keymap) {
    if (b.chords.empty()) continue;
    const Chord& first = b.chords.front();
    // Without this, each later claimant of a reported chord would report the conflict again.
    bool reported = std::ranges::any_of(
        out, [&](const Conflict& c) { return Chord::same_chord(c.chord, first); });
    if (reported) continue;
    std::vector<const Binding*> claimants;
    for (const Binding& other : keymap) {
      // Just the first chords are compared, so "ctrl+k" and "ctrl+k ctrl+s" claim the same key.
      // `b` matches itself, which keeps `claimants` from being empty when `front()` is read below.
      if (!other.chords.empty() && Chord::same_chord(other.chords.front(), first) &&
          contexts_meet(b.context, other.context)) {
        claimants.push_back(&other);
      }
    }
    bool several = std::ranges::any_of(
        claimants, [&](const Binding* c) { return c->command != claimants.front()->command; });
    if (!several) continue;
    Conflict conflict{first, {}};
    for (const Binding* c : claimants) {
      const CommandInfo* info = catalogue::lookup(c->command);
      // `conflict.claimants.empty()` is read before the element is added, so it is true for the
      // first claimant only. A command the catalogue lacks gets an empty title.
      conflict.claimants.push_back({c->command, info ? std::string(info->title) : std::string(),
                                    c->context, c->from_default, conflict.claimants.empty()});
    }
    out.push_back(std::move(conflict));
  }
  return out;
}

KeymapView build_view(const EnabledModules& modules, const std::vector<KeybindingEntry>& entries,
                      const std::vector<HeldEntry>& module_held, const Resolution& resolution) {
  KeymapView view;
  const std::vector<Binding> keymap = apply_overrides(default_bindings(), resolution.applied);
  const std::vector<Conflict> conflicts = find_conflicts(keymap);
  const auto& rows = default_binding_rows();

  auto conflicted = [&](std::string_view id) {
    return std::ranges::any_of(conflicts, [&](const Conflict& c) {
      return std::ranges::any_of(c.claimants, [&](const Claimant& m) { return m.command == id; });
    });
  };
  auto customized = [&](std::string_view id) {
    return std::ranges::any_of(resolution.applied,
                               [&](const AppliedOverride& o) { return o.command == id; });
  };

  for (std::size_t g = 0; g < kCommandGroupCount; ++g) {
    const auto group = static_cast<CommandGroup>(g);
    CommandGroupEntry entry{group_key(group), group_title(group), {}};
    for (std::size_t r = 0; r < kCommandRowCount; ++r) {
      const std::string_view id = *rows[r].command;
      const CommandInfo* info = catalogue::lookup(id);
      if (!info || info->group != group || !modules::command_enabled(modules, id)) continue;
      CommandEntry command;
      command.command = info->id;
      command.title = info->title;
      command.icon = info->icon;
      command.keywords = info->keywords;
      for (Surface s : info->surfaces) command.surfaces.push_back(surface_name(s));
      std::vector<const ChordSequence*> shown;
      for (const Binding& b : keymap) {
        if (b.command != id) continue;
        ChordText text = chord_text(b.chords);
        command.chords.push_back(text);
        bool look_alike = std::ranges::any_of(
            shown, [&](const ChordSequence* s) { return looks_the_same(*s, b.chords); });
        // `chords` has all bindings, `shown_chords` the first of those that look alike: "mod+k"
        // and "ctrl+k" both read "Ctrl+K", so the label appears once. `text` is moved last, after
        // its copy went to `chords`.
        if (!look_alike) {
          shown.push_back(&b.chords);
          command.shown_chords.push_back(std::move(text));
        }
      }
      command.context = context_name(rows[r].context);
      // True for a command the user unbound too, since its override exists with no sequences.
      command.customized = customized(id);
      command.conflicted = conflicted(id);
      command.deprecated = info->deprecated;
      entry.commands.push_back(std::move(command));
    }
    if (!entry.commands.empty()) view.groups.push_back(std::move(entry));
  }

  for (std::size_t r = kCommandRowCount; r < rows.size(); ++r) {
    FixedEntry fixed{{}, phase_name(rows[r].phase), context_name(rows[r].context)};
    for (std::string_view text : rows[r].chords) {
      fixed.chords.push_back({std::string(text), chord::label_for_text(text)});
    }
    view.fixed.push_back(std::move(fixed));
  }

  for (const Conflict& c : conflicts) {
    view.conflicts.push_back({c.chord.canonical_text(), c.claimants});
  }
  view.issues = resolution.issues;
  view.held = resolution.held;
  view.held.insert(view.held.end(), module_held.begin(), module_held.end());
  view.deltas = entries;
  view.applied = applied_count(resolution);
  // Each issue counts, even `SequenceNotDispatched` on a binding that was kept; held entries do
  // not count by themselves.
  view.needs_attention = !view.issues.empty() || !view.conflicts.empty();
  return view;
}

// Lists the keys of overrides taken without trouble. An array with one refused element is left
// out, while a sequence that is kept but not dispatched does not stop its key from being listed.
std::vector<std::string> resettable_keys(const Resolution& resolution) {
  std::vector<std::string> out;
  for (const AppliedOverride& o : resolution.applied) {
    bool troubled = std::ranges::any_of(resolution.issues, [&](const KeybindingIssue& i) {
      return i.key == o.key && i.kind != IssueKind::SequenceNotDispatched;
    });
    if (!troubled) out.push_back(o.key);
  }
  return out;
}

// Counts sequences, not entries: two chords for one command add 2 and an unbinding adds 0.
std::size_t applied_count(const Resolution& resolution) {
  std::size_t n = 0;
  for (const AppliedOverride& o : resolution.applied) n += o.sequences.size();
  return n;
}

}  // namespace nolvi::keymap

// Reading error descriptions and voice reasons back from JSON. A stored
// voice reason is read from text; the descriptions and reasons nested in it
// are read from the values already parsed. Reading is lenient about members
// a kind does not use and strict about the tag and the fields it needs; every
// fault ends the reading with one message.
#include <limits>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/error/command_error_description.hpp"
#include "client/error/voice_reason_description.hpp"

namespace nolvi {
namespace {

namespace js = base::json_strict;
using Fault = std::unexpected<std::string>;
template <class T>
using Read = std::expected<T, std::string>;

constexpr std::string_view kStoreTarget = "nolvi_client_lib::features::voice::transcribe::store";

// A field's type: one of a description's, or one of a voice reason's.
using ReadType = std::variant<CommandErrorSpec::FieldType, VoiceReasonSpec::FieldType>;

// One field to look for, in terms both types share, so that read_fields can serve descriptions and
// voice reasons alike. An empty alias means the field has no second name.
struct ReadField {
  std::string_view name;
  ReadType type;
  std::string_view alias;
};

// A field value read: a description field, or the description nested in a
// host error.
using Slot = std::variant<CommandErrorSpec::Value, CommandErrorSpec>;

// What follows the tag: the other members of an object, or the other
// elements of an array.
struct Held {
  // Tells which of the two lists below is filled; the other stays empty.
  bool array = false;
  // Both lists only point into values parsed earlier, so those values must outlive this object and
  // must not move while it is in use.
  std::vector<const js::Member*> members;
  std::vector<const js::Value*> elements;
};

std::string invalid_type(const js::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", js::describe(v), expected);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", word, one_of(names));
}

// Reads a whole number from 0 to `max`; `name` is the type word shown in the message. With max
// 65535 and name "u16", 70000 gives "invalid value: integer `70000`, expected u16". A number that
// is available only as signed is refused whatever its size.
Read<std::uint64_t> read_uint(const js::Value& v, std::uint64_t max, std::string_view name) {
  if (const auto* n = v.as_unsigned()) {
    if (*n <= max) return *n;
    return Fault(fmt::format("invalid value: integer `{}`, expected {}", *n, name));
  }
  if (const auto* n = v.as_signed()) {
    return Fault(fmt::format("invalid value: integer `{}`, expected {}", *n, name));
  }
  return Fault(invalid_type(v, name));
}

// A small enumeration: its word as a string, or an object whose one member
// is named by the word and holds null or an empty object.
template <class E>
Read<E> read_enum(const js::Value& v) {
  const auto& words = EnumWords<E>::json;
  const std::span<const std::string_view> names(words.data(), words.size());
  auto by_word = [&](const std::string& word) -> Read<E> {
    if (auto e = enum_from_json_word<E>(word)) return *e;
    return Fault(unknown_variant(word, names));
  };
  if (const auto* s = v.as_string()) return by_word(*s);
  if (const auto* o = v.as_object()) {
    // The object form must have exactly one member, since its key is the word. An empty object is
    // refused here too, before front() is used.
    if (o->size() != 1) return Fault("invalid value: map, expected map with a single key");
    auto e = by_word(o->front().key);
    if (!e) return e;
    const js::Value& unit = o->front().value;
    const auto* inner = unit.as_object();
    // The word carries no data, so "relay", {"relay": null} and {"relay": {}} all read as
    // SkewSide::Relay, while {"relay": 1} is an invalid type.
    if (!unit.is_null() && !(inner != nullptr && inner->empty())) {
      return Fault(invalid_type(unit, "unit"));
    }
    return e;
  }
  return Fault(invalid_type(v, "string or map"));
}

// Names the variant alternative outright, so the value is stored as E itself and debug_value and
// field_json later pick the branch for that enum.
template <class E>
Read<Slot> enum_slot(const js::Value& v) {
  auto e = read_enum<E>(v);
  if (!e) return Fault(e.error());
  return Slot(CommandErrorSpec::Value(std::in_place_type<E>, *e));
}

Read<Slot> read_number(const js::Value& v, std::uint64_t max, std::string_view name) {
  auto n = read_uint(v, max, name);
  if (!n) return Fault(n.error());
  return Slot(CommandErrorSpec::Value(std::in_place_type<std::uint64_t>, *n));
}

Read<Slot> read_text(const js::Value& v) {
  if (const auto* s = v.as_string()) {
    return Slot(CommandErrorSpec::Value(std::in_place_type<std::string>, *s));
  }
  return Fault(invalid_type(v, "a string"));
}

Read<Slot> read_spec_field(CommandErrorSpec::FieldType type, const js::Value& v) {
  using V = CommandErrorSpec::Value;
  using FT = CommandErrorSpec::FieldType;
  switch (type) {
    case FT::Text: return read_text(v);
    case FT::OptText:
      // Null gives an empty optional, whereas a string, even one of no length, gives a filled one.
      if (v.is_null()) return Slot(V(std::in_place_type<std::optional<std::string>>));
      if (const auto* s = v.as_string()) {
        return Slot(V(std::in_place_type<std::optional<std::string>>, *s));
      }
      return Fault(invalid_type(v, "a string"));
    case FT::U64: return read_number(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case FT::Flag:
      if (const auto* b = v.as_bool()) return Slot(V(std::in_place_type<bool>, *b));
      return Fault(invalid_type(v, "a boolean"));
    case FT::SkewSide: return enum_slot<SkewSide>(v);
    case FT::AccountAction: return enum_slot<AccountAction>(v);
    case FT::ReservedFolder: return enum_slot<ReservedFolder>(v);
    case FT::RelayAddressProblem: return enum_slot<RelayAddressProblem>(v);
    case FT::TransferAction: return enum_slot<TransferAction>(v);
    case FT::HistoryStore: return enum_slot<HistoryStore>(v);
    case FT::ReopenStaleReason: return enum_slot<ReopenStaleReason>(v);
    case FT::VoiceReason: {
      // Goes back through the tagged reading, so reasons and descriptions can nest in each other;
      // a fault inside comes out unchanged, with no path added.
      auto r = VoiceReasonSpec::from_json(v);
      if (!r) return Fault(r.error());
      return Slot(V(std::in_place_type<VoiceReasonSpec>, std::move(*r)));
    }
  }
  // Reached only when the type matches none of the cases above.
  return Fault("unreadable field");
}

Read<Slot> read_voice_field(VoiceReasonSpec::FieldType type, const js::Value& v) {
  using FT = VoiceReasonSpec::FieldType;
  switch (type) {
    // voice_from lists no field for a kind of this type, so this case is not met through it.
    case FT::None: break;
    case FT::Text: return read_text(v);
    case FT::U32: return read_number(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case FT::U16: return read_number(v, std::numeric_limits<std::uint16_t>::max(), "u16");
    case FT::Error: {
      auto s = CommandErrorSpec::from_json(v);
      if (!s) return Fault(s.error());
      // The one place that fills a slot with a whole description rather than a Value; voice_from
      // tells the two apart by that.
      return Slot(std::move(*s));
    }
  }
  return Fault("unreadable field");
}

Read<Slot> read_field(const ReadType& type, const js::Value& v) {
  if (const auto* t = std::get_if<CommandErrorSpec::FieldType>(&type))
    return read_spec_field(*t, v);
  return read_voice_field(std::get<VoiceReasonSpec::FieldType>(type), v);
}

// Reads a kind's fields from what followed its tag.
Read<std::vector<Slot>> read_fields(std::string_view type_name, std::string_view kind_name,
                                    std::span<const ReadField> fields, const Held& held) {
  // One slot per field, in table order. An empty slot means the field has not been read yet, which
  // serves to find both duplicates and missing fields.
  std::vector<std::optional<Slot>> slots(fields.size());
  if (held.array) {
    const std::size_t n = held.elements.size();
    // Array elements match fields by position, and none may be left out, not even an optional
    // text. With two fields and one element, the loop stops at i = 1 and reports "invalid length
    // 1".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        return Fault(
            fmt::format("invalid length {}, expected struct variant {}::{} with {} element{}", i,
                        type_name, kind_name, fields.size(), fields.size() == 1 ? "" : "s"));
      }
      auto slot = read_field(fields[i].type, *held.elements[i]);
      if (!slot) return Fault(slot.error());
      slots[i] = std::move(*slot);
    }
    // Surplus elements are checked after the fields are read, so a bad field is reported ahead of
    // a wrong length.
    if (n > fields.size()) {
      return Fault(fmt::format("invalid length {}, expected {} element{} in sequence", n,
                               fields.size(), fields.size() == 1 ? "" : "s"));
    }
  } else {
    // Members are taken in the order they were written, so the first faulty one decides the
    // message, whatever its place in the table.
    for (const js::Member* m : held.members) {
      std::size_t i = 0;
      while (i < fields.size() && m->key != fields[i].name &&
             (fields[i].alias.empty() || m->key != fields[i].alias)) {
        ++i;
      }
      // A member that matches no name or alias is skipped without reading its value. This lets
      // through the extra `failure` member that serialize_json writes, for kinds with no field of
      // that name.
      if (i == fields.size()) continue;
      // A field given once by name and once by alias also counts as a duplicate, and the message
      // shows the main name.
      if (slots[i]) return Fault(fmt::format("duplicate field `{}`", fields[i].name));
      auto slot = read_field(fields[i].type, m->value);
      if (!slot) return Fault(slot.error());
      slots[i] = std::move(*slot);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (slots[i]) continue;
      // Variants compare by alternative first, so a voice reason's type can't equal OptText even
      // if the two enums share the same number.
      if (fields[i].type != ReadType(CommandErrorSpec::FieldType::OptText)) {
        return Fault(fmt::format("missing field `{}`", fields[i].name));
      }
      // An optional text that is left out reads the same as one written as null.
      slots[i] = Slot(CommandErrorSpec::Value(std::in_place_type<std::optional<std::string>>));
    }
  }
  std::vector<Slot> out;
  out.reserve(slots.size());
  // Each slot is filled by now, because both branches return a fault before leaving one empty; the
  // dereference relies on that.
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// The kind a tag names: a name of `names`, or (where allowed) an index.
Read<std::size_t> read_tag(const js::Value& v, std::span<const std::string_view> names,
                           bool allow_index) {
  // A word must match exactly. The position found becomes the kind's number, so `names` must be in
  // the order of the Kind enum.
  if (const auto* s = v.as_string()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *s) return i;
    }
    return Fault(unknown_variant(*s, names));
  }
  // With three names, indexes 0 to 2 are taken and 3 is refused. Where indexes are not allowed, a
  // number falls through to the invalid type message below.
  if (const auto* n = v.as_unsigned(); n != nullptr && allow_index) {
    if (*n < names.size()) return static_cast<std::size_t>(*n);
    return Fault(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", *n,
                             names.size()));
  }
  return Fault(invalid_type(v, "variant identifier"));
}

struct Tagged {
  std::size_t kind;
  Held held;
};

// Splits an already-read value into its tag and the rest.
Read<Tagged> split_tagged(const js::Value& v, std::string_view type_name,
                          std::span<const std::string_view> names) {
  Tagged out{};
  if (const auto* o = v.as_object()) {
    // The tag may stand anywhere among the members; those before and after it are gathered alike.
    std::optional<std::size_t> kind;
    for (const auto& m : *o) {
      if (m.key != "kind") {
        out.held.members.push_back(&m);
        continue;
      }
      // A second tag is refused even if it repeats the first.
      if (kind) return Fault("duplicate field `kind`");
      auto k = read_tag(m.value, names, true);
      if (!k) return Fault(k.error());
      kind = *k;
    }
    if (!kind) return Fault("missing field `kind`");
    out.kind = *kind;
    return out;
  }
  if (const auto* a = v.as_array()) {
    if (a->empty()) return Fault("missing field `kind`");
    auto k = read_tag(a->front(), names, true);
    if (!k) return Fault(k.error());
    out.kind = *k;
    out.held.array = true;
    // Element 0 was the tag, so the fields start at element 1: [tag, 5] leaves just 5, which
    // read_fields matches to field 0.
    for (std::size_t i = 1; i < a->size(); ++i) out.held.elements.push_back(&(*a)[i]);
    return out;
  }
  return Fault(invalid_type(v, fmt::format("internally tagged enum {}", type_name)));
}

// --- the two types' tables, in the reader's terms ---

const std::array<std::string_view, VoiceReasonSpec::kind_count>& voice_tags() {
  // Built once, on first use, and shared from then on. The cast needs the kinds to be numbered
  // from 0 to kind_count - 1 without gaps, since a tag's position here is later cast back to its
  // Kind.
  static const auto tags = [] {
    std::array<std::string_view, VoiceReasonSpec::kind_count> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      t[i] = VoiceReasonSpec::tag_of(static_cast<VoiceReasonSpec::Kind>(i));
    }
    return t;
  }();
  return tags;
}

const std::array<std::string_view, CommandErrorSpec::kind_count>& spec_names() {
  static const auto names = [] {
    std::array<std::string_view, CommandErrorSpec::kind_count> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      t[i] = CommandErrorSpec::name_of(static_cast<CommandErrorSpec::Kind>(i));
    }
    return t;
  }();
  return names;
}

// `index` comes from read_tag over voice_tags, so it is below kind_count and the cast names a real
// kind.
Read<VoiceReasonSpec> voice_from(std::size_t index, const Held& held) {
  using Kind = VoiceReasonSpec::Kind;
  const auto kind = static_cast<Kind>(index);
  std::vector<ReadField> fields;
  // A voice reason has at most one field. For None the list stays empty, so read_fields skips the
  // members of an object but still refuses surplus array elements.
  if (VoiceReasonSpec::field_type_of(kind) != VoiceReasonSpec::FieldType::None) {
    fields.push_back(
        {VoiceReasonSpec::field_name_of(kind), VoiceReasonSpec::field_type_of(kind), {}});
  }
  auto slots = read_fields("VoiceReasonSpec", VoiceReasonSpec::name_of(kind), fields, held);
  if (!slots) return Fault(slots.error());
  if (slots->empty()) return VoiceReasonSpec::from_parts(kind, {}, 0, nullptr);
  // A nested description is moved to the heap, and the new reason takes ownership of it.
  if (auto* spec = std::get_if<CommandErrorSpec>(&(*slots)[0])) {
    return VoiceReasonSpec::from_parts(kind, {}, 0,
                                       std::make_unique<CommandErrorSpec>(std::move(*spec)));
  }
  // What is left is a Value, and for a voice reason read_voice_field makes only a text or a number
  // of it.
  auto& value = std::get<CommandErrorSpec::Value>((*slots)[0]);
  if (auto* text = std::get_if<std::string>(&value)) {
    return VoiceReasonSpec::from_parts(kind, std::move(*text), 0, nullptr);
  }
  // U32 and U16 fields were range-checked when read.
  return VoiceReasonSpec::from_parts(
      kind, {}, static_cast<std::uint32_t>(std::get<std::uint64_t>(value)), nullptr);
}

Read<CommandErrorSpec> spec_from(std::size_t index, const Held& held) {
  const auto kind = static_cast<CommandErrorSpec::Kind>(index);
  std::vector<ReadField> fields;
  // Keeping the table's order matters: read_fields returns its slots in this order, and spec_json
  // pairs values with names by position.
  for (const auto& d : CommandErrorSpec::fields_of(kind))
    fields.push_back({d.name, d.type, d.alias});
  auto slots = read_fields("CommandErrorSpec", CommandErrorSpec::name_of(kind), fields, held);
  if (!slots) return Fault(slots.error());
  std::vector<CommandErrorSpec::Value> values;
  values.reserve(slots->size());
  // The std::get can't throw here, because read_spec_field fills slots with a Value alone, even
  // for a nested voice reason.
  for (auto& s : *slots) values.push_back(std::get<CommandErrorSpec::Value>(std::move(s)));
  return CommandErrorSpec(kind, std::move(values));
}

}  // namespace

// Reads a value that is already parsed. Unlike read_stored, it also takes the tag as an index.
std::expected<CommandErrorSpec, std::string> CommandErrorSpec::from_json(const js::Value& value) {
  auto tagged = split_tagged(value, "CommandErrorSpec", spec_names());
  if (!tagged) return Fault(tagged.error());
  return spec_from(tagged->kind, tagged->held);
}

std::expected<VoiceReasonSpec, std::string> VoiceReasonSpec::from_json(const js::Value& value) {
  auto tagged = split_tagged(value, "VoiceReasonSpec", voice_tags());
  if (!tagged) return Fault(tagged.error());
  return voice_from(tagged->kind, tagged->held);
}

std::expected<VoiceReasonSpec, std::string> VoiceReasonSpec::read_stored(std::string_view text) {
  // The outermost level is walked member by member, so that a second tag or
  // a bad tag is refused where it stands, before anything after it is read.
  js::Reader reader(text);
  // Faults found here go through the reader's fault(), so their text is made the same way as that
  // of the reader's own faults.
  const auto fail = [&reader](std::string message) {
    return Fault(reader.fault(std::move(message)).text());
  };
  auto first = reader.peek_value();
  if (!first) return Fault(first.error().text());
  const auto& tags = voice_tags();
  std::optional<std::size_t> kind;
  // These two own the parsed values. The pointers in `held` are taken only after the loops end,
  // because push_back may move the elements and leave earlier pointers dangling.
  js::Object members;
  js::Array elements;
  Held held;
  if (*first == '{') {
    if (auto r = reader.begin_object(); !r) return Fault(r.error().text());
    for (;;) {
      auto key = reader.next_key();
      if (!key) return Fault(key.error().text());
      // Two levels of emptiness: a failed `key` is a fault in the text, while a good one holding
      // nothing marks the end of the object.
      if (!*key) break;
      const bool is_tag = **key == "kind";
      // Checked before the value is read, so the duplicate is reported even if its value is
      // malformed.
      if (is_tag && kind) return fail("duplicate field `kind`");
      auto value = reader.read_member_value();
      if (!value) return Fault(value.error().text());
      if (!is_tag) {
        members.push_back(js::Member{std::move(**key), std::move(*value)});
        continue;
      }
      // The outermost tag must be a word, so {"kind": 0} is refused here although a nested
      // description or reason may use an index.
      auto k = read_tag(*value, tags, false);
      if (!k) return fail(k.error());
      kind = *k;
    }
    if (!kind) return fail("missing field `kind`");
    for (const auto& m : members) held.members.push_back(&m);
  } else if (*first == '[') {
    if (auto r = reader.begin_array(); !r) return Fault(r.error().text());
    for (;;) {
      auto more = reader.next_element();
      if (!more) return Fault(more.error().text());
      if (!*more) break;
      auto value = reader.read_value();
      if (!value) return Fault(value.error().text());
      // Once the first element has given the kind, the later ones are kept as field values.
      if (kind) {
        elements.push_back(std::move(*value));
        continue;
      }
      auto k = read_tag(*value, tags, false);
      if (!k) return fail(k.error());
      kind = *k;
    }
    if (!kind) return fail("missing field `kind`");
    held.array = true;
    for (const auto& e : elements) held.elements.push_back(&e);
  } else {
    // The value is read in full first, so malformed text gives the reader's own fault rather than
    // the complaint about its type.
    auto value = reader.read_value();
    if (!value) return Fault(value.error().text());
    return fail(invalid_type(*value, "internally tagged enum VoiceReasonSpec"));
  }
  // Fields are read before the end of the text is checked, so a bad field wins over trailing text.
  // Its message is returned as it is, not passed through `fail`.
  auto reason = voice_from(*kind, held);
  if (!reason) return reason;
  // Refuses text left over after the value, even though the reason itself was read.
  if (auto end = reader.finish(); !end) return Fault(end.error().text());
  return reason;
}

std::optional<VoiceReasonSpec> VoiceReasonSpec::deserialize(std::optional<std::string_view> text,
                                                            std::string_view path) {
  // No stored text means no reason, and nothing is logged. Text that can't be read gives the same
  // empty result, so only the warning tells the two apart.
  if (!text) return std::nullopt;
  auto reason = read_stored(*text);
  if (reason) return std::move(*reason);
  log::warn(kStoreTarget, "a transcription's stored reason was not read",
            {{"error", reason.error()}, {"path", path}});
  return std::nullopt;
}

}  // namespace nolvi

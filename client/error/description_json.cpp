// The JSON forms of error descriptions and voice reasons. One builder serves
// the ordered forms (written as text) and the sorted JSON value.
#include <nlohmann/json.hpp>

#include "client/error/command_error_description.hpp"
#include "client/error/json_text.hpp"
#include "client/error/voice_reason_description.hpp"

namespace nolvi {
namespace {

// Declared ahead of its body because the builders call each other: a description can hold a voice
// reason, and a reason can hold a description.
template <class J>
J spec_json(const CommandErrorSpec& spec);

// J picks the member order: nlohmann::ordered_json keeps the order of insertion, nlohmann::json
// sorts by key. An empty `failure` leaves that member out altogether.
template <class J>
J voice_json(const VoiceReasonSpec& reason, std::optional<bool> failure) {
  J out = J::object();
  out["kind"] = std::string(reason.tag());
  const std::string field(reason.field_name());
  switch (reason.field_type()) {
    case VoiceReasonSpec::FieldType::None: break;
    case VoiceReasonSpec::FieldType::Text: out[field] = json_text(reason.text()); break;
    case VoiceReasonSpec::FieldType::U32:
    case VoiceReasonSpec::FieldType::U16:
      out[field] = static_cast<std::uint64_t>(reason.number());
      break;
    // A reason of this type must hold a description, since the pointer is followed without a
    // check.
    case VoiceReasonSpec::FieldType::Error: out[field] = spec_json<J>(*reason.error()); break;
  }
  // Set after the tag and the field, so the ordered form ends with it.
  if (failure) out["failure"] = *failure;
  return out;
}

template <class J>
J field_json(const CommandErrorSpec::Value& value) {
  return std::visit(
      [](const auto& v) -> J {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return J(json_text(v));
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, bool>) {
          return J(v);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          // An absent text is written as null rather than left out, so the field's name still
          // appears in the object.
          return v ? J(json_text(*v)) : J(nullptr);
        } else if constexpr (std::is_same_v<T, VoiceReasonSpec>) {
          // A reason nested in a description carries its own failure flag, which plain_json leaves
          // out for a reason standing alone.
          return voice_json<J>(v, v.is_failure());
        } else {
          return J(std::string(enum_json_word(v)));
        }
      },
      value);
}

template <class J>
J spec_json(const CommandErrorSpec& spec) {
  J out = J::object();
  out["kind"] = std::string(spec.name());
  const auto descs = CommandErrorSpec::fields_of(spec.kind());
  // Names and values are paired by position, so the description must hold a value for each entry
  // of its kind's table, in table order.
  for (std::size_t i = 0; i < descs.size(); ++i) {
    out[std::string(descs[i].name)] = field_json<J>(spec.fields()[i]);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json VoiceReasonSpec::plain_json() const {
  return voice_json<nlohmann::ordered_json>(*this, std::nullopt);
}

std::string VoiceReasonSpec::write_json() const { return compact_text(plain_json()); }

nlohmann::ordered_json VoiceReasonSpec::serialize_fields(bool failure) const {
  return voice_json<nlohmann::ordered_json>(*this, failure);
}

nlohmann::ordered_json CommandErrorSpec::plain_json() const {
  return spec_json<nlohmann::ordered_json>(*this);
}

std::string CommandErrorSpec::write_json() const { return compact_text(plain_json()); }

nlohmann::json CommandErrorSpec::to_json_value() const { return spec_json<nlohmann::json>(*this); }

nlohmann::ordered_json CommandErrorSpec::serialize_json(bool failure) const {
  // Builds on the plain form, so the flag follows the tag and the fields.
  nlohmann::ordered_json out = plain_json();
  out["failure"] = failure;
  return out;
}

namespace errorspec {
void serialize_error_field(nlohmann::ordered_json& object, const CommandErrorSpec& spec) {
  object["error"] = spec.plain_json();
}
}  // namespace errorspec

}  // namespace nolvi

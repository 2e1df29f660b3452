/*
 * Expands the one list of voice reason kinds into a table of per-kind facts and one factory per
 * kind, then answers questions about a reason by looking its kind up in that table. A factory
 * fills at most the one slot its field type calls for: text, number or an owned nested
 * description. HostError hands its failure class and its sentence on to that nested description.
 */
#include "client/error/voice_reason_description.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "client/base/debug_quote.hpp"
#include "client/error/command_error_description.hpp"

namespace nolvi {
namespace {

enum class Class : std::uint8_t { no, yes, error };

struct KindRow {
  std::string_view name;
  std::string_view tag;
  VoiceReasonSpec::FieldType type;
  std::string_view field;
  Class failure;
  std::string_view sentence;
};

// The Kind enum comes from the same list, so a kind's value is its row's position here. One row
// more than kind_count does not compile, while fewer leave empty rows at the end.
constexpr std::array<KindRow, VoiceReasonSpec::kind_count> kRows{{
#define NOLVI_X(Name, tag, type, field, failure, sentence) \
  {#Name, #tag, VoiceReasonSpec::FieldType::type, field, Class::failure, sentence},
    NOLVI_VOICE_REASON_KINDS(NOLVI_X)
#undef NOLVI_X
}};

const KindRow& row(VoiceReasonSpec::Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

}  // namespace

#define NOLVI_VR_SET_None
// Each setter brings its own semicolon, because the None setter expands to nothing in front of the
// return.
#define NOLVI_VR_SET_Text r.text_ = std::move(value);
#define NOLVI_VR_SET_U32 r.number_ = value;
#define NOLVI_VR_SET_U16 r.number_ = value;
#define NOLVI_VR_SET_Error r.error_ = std::make_unique<CommandErrorSpec>(std::move(value));
#define NOLVI_X(Name, tag, type, field, failure, sentence)      \
  VoiceReasonSpec VoiceReasonSpec::tag(NOLVI_VR_PARAM_##type) { \
    VoiceReasonSpec r(Kind::Name);                              \
    NOLVI_VR_SET_##type return r;                               \
  }
NOLVI_VOICE_REASON_KINDS(NOLVI_X)
#undef NOLVI_X

VoiceReasonSpec::VoiceReasonSpec(Kind kind) : kind_(kind) {}

// Stores the parts unchecked. A HostError needs a non-null error, since is_failure, sentence and
// debug dereference it.
VoiceReasonSpec VoiceReasonSpec::from_parts(Kind kind, std::string text, std::uint32_t number,
                                            std::unique_ptr<CommandErrorSpec> error) {
  VoiceReasonSpec r(kind);
  r.text_ = std::move(text);
  r.number_ = number;
  r.error_ = std::move(error);
  return r;
}

VoiceReasonSpec::VoiceReasonSpec(const VoiceReasonSpec& other)
    : kind_(other.kind_),
      number_(other.number_),
      text_(other.text_),
      error_(other.error_ ? std::make_unique<CommandErrorSpec>(*other.error_) : nullptr) {}

VoiceReasonSpec& VoiceReasonSpec::operator=(const VoiceReasonSpec& other) {
  // The copy is complete before this object changes, so a failed allocation leaves it as it was.
  if (this != &other) *this = VoiceReasonSpec(other);
  return *this;
}

// Defaulted here because destroying the unique_ptr needs the full CommandErrorSpec, which the
// header only declares.
VoiceReasonSpec::VoiceReasonSpec(VoiceReasonSpec&&) noexcept = default;
VoiceReasonSpec& VoiceReasonSpec::operator=(VoiceReasonSpec&&) noexcept = default;
VoiceReasonSpec::~VoiceReasonSpec() = default;

std::string_view VoiceReasonSpec::name_of(Kind kind) { return row(kind).name; }
std::string_view VoiceReasonSpec::tag_of(Kind kind) { return row(kind).tag; }
VoiceReasonSpec::FieldType VoiceReasonSpec::field_type_of(Kind kind) { return row(kind).type; }
std::string_view VoiceReasonSpec::field_name_of(Kind kind) { return row(kind).field; }
std::string_view VoiceReasonSpec::name() const { return name_of(kind_); }
std::string_view VoiceReasonSpec::tag() const { return tag_of(kind_); }

bool VoiceReasonSpec::is_failure() const {
  // Comes before the table lookup, where HostError's class is error and would compare as no
  // failure.
  if (kind_ == Kind::HostError) return error_->is_failure();
  return row(kind_).failure == Class::yes;
}

std::string VoiceReasonSpec::sentence() const {
  const std::string_view sentence = row(kind_).sentence;
  switch (field_type()) {
    case FieldType::None: return std::string(sentence);
    case FieldType::Text: return fmt::format(fmt::runtime(sentence), text_);
    case FieldType::U32:
    // The pattern is known only at run time, so its placeholder is not checked when compiling.
    // TooLong with 5 gives "this recording is longer than 5 minutes".
    case FieldType::U16: return fmt::format(fmt::runtime(sentence), number_);
    case FieldType::Error: return error_->debug();
  }
  return std::string(sentence);
}

std::string VoiceReasonSpec::debug() const {
  const std::string_view name = this->name();
  switch (field_type()) {
    case FieldType::None: return std::string(name);
    case FieldType::Text:
      return fmt::format("{} {{ {}: {} }}", name, field_name(), base::debug_quote(text_));
    case FieldType::U32:
    case FieldType::U16: return fmt::format("{} {{ {}: {} }}", name, field_name(), number_);
    case FieldType::Error:
      return fmt::format("{} {{ {}: {} }}", name, field_name(), error_->debug());
  }
  return std::string(name);
}

bool operator==(const VoiceReasonSpec& a, const VoiceReasonSpec& b) {
  if (a.kind_ != b.kind_ || a.number_ != b.number_ || a.text_ != b.text_) return false;
  // Two absent descriptions are equal and a single absent one is not; past this line both can be
  // dereferenced.
  if (!a.error_ || !b.error_) return !a.error_ && !b.error_;
  return *a.error_ == *b.error_;
}

}  // namespace nolvi

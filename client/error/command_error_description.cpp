/*
 * Expands the kind list into a constant table and answers lookups by kind from it. Names, classes
 * and field descriptions come from the row at the kind's index, while the values come from the
 * object. The constructor checks the two against each other, and the other methods then pair them
 * by position.
 */
#include "client/error/command_error_description.hpp"

#include <array>
#include <cassert>
#include <initializer_list>

#include <fmt/format.h>

#include "client/error/debug_value.hpp"

namespace nolvi {
namespace {

enum class Class : std::uint8_t { Refusal, Failure, OfReason };

struct KindRow {
  std::string_view name;
  Class failure;
  // Room for three fields, the widest row in the list; count says how many are used.
  std::array<CommandErrorSpec::FieldDesc, 3> fields;
  std::size_t count;
};

// Runs at compile time for kRows, so a row with a fourth field writes past the array and stops the
// build.
constexpr KindRow make_row(std::string_view name, Class failure,
                           std::initializer_list<CommandErrorSpec::FieldDesc> fields) {
  KindRow row{name, failure, {}, fields.size()};
  std::size_t i = 0;
  for (const auto& f : fields) row.fields[i++] = f;
  return row;
}

#define NOLVI_CLASS_true Class::Failure
#define NOLVI_CLASS_false Class::Refusal
#define NOLVI_CLASS_reason Class::OfReason
#define NOLVI_F(name, type, alias) \
  CommandErrorSpec::FieldDesc { #name, CommandErrorSpec::FieldType::type, alias }
// Pastes the list's true, false or reason onto NOLVI_CLASS_; a row without fields passes an empty
// list.
#define NOLVI_X(Name, failure, ...) make_row(#Name, NOLVI_CLASS_##failure, {__VA_ARGS__}),
constexpr std::array<KindRow, CommandErrorSpec::kind_count> kRows{
    {NOLVI_COMMAND_ERROR_SPEC_KINDS(NOLVI_X, NOLVI_F)}};
#undef NOLVI_X
#undef NOLVI_F

const KindRow& row(CommandErrorSpec::Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

}  // namespace

CommandErrorSpec::CommandErrorSpec(Kind kind, std::vector<Value> fields)
    : kind_(kind), fields_(std::move(fields)) {
#ifndef NDEBUG
  const auto descs = fields_of(kind_);
  assert(descs.size() == fields_.size());
  for (std::size_t i = 0; i < descs.size(); ++i) {
    // Holds only while FieldType and Value's alternatives share one order.
    assert(static_cast<std::size_t>(descs[i].type) == fields_[i].index());
  }
#endif
}

std::string_view CommandErrorSpec::name_of(Kind kind) { return row(kind).name; }

std::optional<CommandErrorSpec::Kind> CommandErrorSpec::kind_named(std::string_view name) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].name == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::span<const CommandErrorSpec::FieldDesc> CommandErrorSpec::fields_of(Kind kind) {
  const KindRow& r = row(kind);
  return {r.fields.data(), r.count};
}

const CommandErrorSpec::Value* CommandErrorSpec::field(std::string_view name) const {
  const auto descs = fields_of(kind_);
  // Stops at the shorter of the two lengths.
  for (std::size_t i = 0; i < descs.size() && i < fields_.size(); ++i) {
    if (descs[i].name == name) return &fields_[i];
  }
  return nullptr;
}

bool CommandErrorSpec::is_failure() const {
  const CommandErrorSpec* spec = this;
  for (;;) {
    const Class c = row(spec->kind_).failure;
    if (c != Class::OfReason) return c == Class::Failure;
    const auto& reason = std::get<VoiceReasonSpec>(spec->fields_.at(0));
    if (reason.kind() != VoiceReasonSpec::Kind::HostError) return reason.is_failure();
    // Follows the held description without copying it: a host error around Io ends as true, one
    // around StaleWrite as false.
    spec = reason.error();
  }
}

std::string CommandErrorSpec::debug() const {
  const auto descs = fields_of(kind_);
  std::string out(name());
  if (descs.empty()) return out;
  out += " { ";
  // Relies on the constructor's rule of one value per described field.
  for (std::size_t i = 0; i < descs.size(); ++i) {
    if (i > 0) out += ", ";
    out += descs[i].name;
    out += ": ";
    out += std::visit([](const auto& v) { return debug_value(v); }, fields_[i]);
  }
  out += " }";
  return out;
}

}  // namespace nolvi

/*
 * Builds the reply for a failed command from a CommandError and writes it as JSON. Both JSON forms
 * go through one template, so they carry the same members.
 */
#include "client/error/command_error_reply.hpp"

#include "client/error/json_text.hpp"

namespace nolvi {
namespace {

// J decides the member order: ordered_json keeps the order of the assignments below, json sorts by
// key.
template <class J>
J reply_json(const CommandErrorReply& reply, J spec) {
  J out = J::object();
  out["kind"] = reply.kind;
  out["message"] = json_text(reply.message);
  out["trace_id"] = reply.trace_id ? J(json_text(*reply.trace_id)) : J(nullptr);
  out["failure"] = reply.failure;
  out["spec"] = std::move(spec);
  return out;
}

}  // namespace

CommandErrorReply CommandErrorReply::from_error(const CommandError& error) {
  CommandErrorSpec spec = error.spec();
  // Read before spec is moved into the reply.
  const bool failure = spec.is_failure();
  std::optional<std::string> trace_id;
  // The text is dereferenced unchecked, so it is asked for only under Traced, which declares that
  // field.
  if (error.kind() == CommandError::Kind::Traced) trace_id = *error.text("trace_id");
  return CommandErrorReply{std::string(error.kind_name()), error.message(), std::move(trace_id),
                           failure, std::move(spec)};
}

nlohmann::ordered_json CommandErrorReply::to_ordered_json() const {
  return reply_json(*this, spec.plain_json());
}

std::string CommandErrorReply::write_json() const { return compact_text(to_ordered_json()); }

nlohmann::json CommandErrorReply::to_json_value() const {
  return reply_json(*this, spec.to_json_value());
}

nlohmann::json CommandError::to_json_value() const {
  return CommandErrorReply::from_error(*this).to_json_value();
}

}  // namespace nolvi

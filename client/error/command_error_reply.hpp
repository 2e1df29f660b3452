#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"

namespace nolvi {

// The error reply the front end receives for a failed command, and the
// payload of "config://error": the kind name, the user sentence, the trace id
// of a traced error, the failure class and the description.
struct CommandErrorReply {
  std::string kind;
  std::string message;
  std::optional<std::string> trace_id;
  bool failure = false;
  CommandErrorSpec spec;

  // Reads the error without changing it. Only an outermost Traced gives a
  // trace id.
  static CommandErrorReply from_error(const CommandError& error);

  // The members in declaration order (kind, message, trace_id, failure,
  // spec), spec in its plain form.
  nlohmann::ordered_json to_ordered_json() const;
  // The same as compact text: the "config://error" payload.
  std::string write_json() const;
  // As a JSON value: the same members, sorted by key at every depth. This is
  // what a command reply carries.
  nlohmann::json to_json_value() const;
};

}  // namespace nolvi

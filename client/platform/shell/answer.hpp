#pragma once

#include <string>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::platform::shell {

// Answers a command's outcome: its result as JSON, or the error reply
// object of its `CommandError`.
void answer(ReplyHandle& reply, Result<Json> outcome);
// A result already written as compact JSON text, in pieces that follow one
// another (a long listing written as it is read, never held whole as a
// JSON value): answered as it is.
struct JsonText {
  std::vector<std::string> pieces;
};
void answer(ReplyHandle& reply, Result<JsonText> outcome);
// A command without a result answers JSON null on success.
void answer(ReplyHandle& reply, const Result<void>& outcome);
// A command's failure.
void answer(ReplyHandle& reply, const CommandError& error);
// A result written as JSON by `to_json`, or its error.
template <class T, class F>
void answer(ReplyHandle& reply, Result<T> outcome, F&& to_json) {
  if (!outcome) return answer(reply, outcome.error());
  answer(reply, Result<Json>(std::forward<F>(to_json)(*outcome)));
}

}  // namespace nolvi::platform::shell

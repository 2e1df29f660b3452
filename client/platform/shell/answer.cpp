/*
 * Settles a command's reply from its outcome: success resolves it with the result, failure goes
 * through reject_with, which the four overloads share. The reply is borrowed, so it must outlive
 * the call.
 */
#include "client/platform/shell/answer.hpp"

namespace nolvi::platform::shell {

namespace {
void reject_with(ReplyHandle& reply, const CommandError& error) {
  try {
    reply.reject(Json(error.to_json_value()));
  } catch (const std::exception& e) {
    // The error object could not be written: the writer's message stands in.
    reply.reject(std::string(e.what()));
  }
}
}  // namespace

void answer(ReplyHandle& reply, Result<Json> outcome) {
  if (outcome) {
    reply.resolve(std::move(*outcome));
  } else {
    reject_with(reply, outcome.error());
  }
}

void answer(ReplyHandle& reply, Result<JsonText> outcome) {
  if (outcome) {
    // outcome was taken by value, so a long listing's pieces are moved on rather than copied.
    reply.resolve_json_text(std::move(outcome->pieces));
  } else {
    reject_with(reply, outcome.error());
  }
}

void answer(ReplyHandle& reply, const Result<void>& outcome) {
  if (outcome) {
    reply.resolve(nullptr);
  } else {
    reject_with(reply, outcome.error());
  }
}

void answer(ReplyHandle& reply, const CommandError& error) { reject_with(reply, error); }

}  // namespace nolvi::platform::shell

#include "client/platform/shell/invocation.hpp"

#include <fmt/format.h>

#include "client/base/wipe.hpp"

namespace nolvi::platform::shell {

ReplyHandle::ReplyHandle(std::shared_ptr<ReplySink> sink, Json id, std::string command)
    : sink_(std::move(sink)), id_(std::move(id)), command_(std::move(command)) {}

ReplyHandle::ReplyHandle(ReplyHandle&& other) noexcept
    : sink_(std::move(other.sink_)),
      id_(std::move(other.id_)),
      command_(std::move(other.command_)) {
  other.sink_ = nullptr;
}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    if (sink_ != nullptr) send(false, unanswered_text(command_));
    sink_ = std::move(other.sink_);
    id_ = std::move(other.id_);
    command_ = std::move(other.command_);
    other.sink_ = nullptr;
  }
  return *this;
}

ReplyHandle::~ReplyHandle() {
  if (sink_ != nullptr) send(false, unanswered_text(command_));
}

std::string ReplyHandle::unanswered_text(std::string_view command) {
  return fmt::format("command {} ended without an answer", command);
}

bool ReplyHandle::resolve(Json value) { return send(true, std::move(value)); }
bool ReplyHandle::reject(Json error) { return send(false, std::move(error)); }

bool ReplyHandle::resolve_bytes(std::vector<std::uint8_t> bytes) {
  return send_with([&](ReplySink& sink) { sink.send_bytes(id_, std::move(bytes)); });
}

void ReplySink::send_secret_json(const Json& id, std::string& value) {
  Json parsed = Json::parse(value, nullptr, false);
  base::wipe_string(value);
  send_reply(id, true, parsed);
}

bool ReplyHandle::resolve_secret_json(std::string value) {
  const bool sent = send_with([&](ReplySink& sink) { sink.send_secret_json(id_, value); });
  // Unsent (the call was answered already), the text is wiped here.
  base::wipe_string(value);
  return sent;
}

void ReplySink::send_json_text(const Json& id, std::vector<std::string>& pieces) {
  std::string text;
  for (std::string& piece : pieces) text += piece;
  pieces.clear();
  send_reply(id, true, Json::parse(text));
}

bool ReplyHandle::resolve_json_text(std::vector<std::string> pieces) {
  return send_with([&](ReplySink& sink) { sink.send_json_text(id_, pieces); });
}

bool ReplyHandle::send(bool ok, Json value) {
  return send_with([&](ReplySink& sink) { sink.send_reply(id_, ok, value); });
}

bool ReplyHandle::send_with(const std::function<void(ReplySink&)>& write) {
  if (sink_ == nullptr) return false;
  std::shared_ptr<ReplySink> sink = std::move(sink_);
  sink_ = nullptr;
  try {
    write(*sink);
  } catch (const std::exception& e) {
    // The answer could not be written (out of memory, say): tell the caller
    // so in a short line rather than leave it waiting for ever.
    try {
      sink->send_reply(
          id_, false, fmt::format("command {} could not write its answer: {}", command_, e.what()));
    } catch (...) {
      // The caller is gone; the answer is spent either way.
    }
  } catch (...) {
    // The caller is gone or its line could not be written; the answer is
    // spent either way.
  }
  return true;
}

}  // namespace nolvi::platform::shell

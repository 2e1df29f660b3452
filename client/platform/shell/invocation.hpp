#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace nolvi::platform::shell {

using Json = nlohmann::ordered_json;

class App;

// Where the answers of one connection go. Implementations write one reply
// line per answer; they must accept calls from any thread.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void send_reply(const Json& id, bool ok, const Json& value) = 0;
  // A successful answer of raw bytes rather than JSON. The channel writes it
  // as {"id":n,"ok":true,"bytes":"<base64>"}; a sink that keeps values
  // (a test's) gets them as a JSON binary value.
  virtual void send_bytes(const Json& id, std::vector<std::uint8_t> bytes) {
    send_reply(id, true, Json::binary(std::move(bytes)));
  }
  // A successful answer whose value is JSON text holding secrets (the
  // recovery kit's words). The channel writes the text as it is and wipes
  // its copies once written; a sink that keeps values (a test's) gets it
  // parsed. Either way `value` is left wiped and empty.
  virtual void send_secret_json(const Json& id, std::string& value);
  // A successful answer whose value is JSON text already written, in
  // pieces that follow one another. The channel writes the pieces as they
  // are (a long answer is never joined into one buffer); a sink that keeps
  // values (a test's) gets the text parsed. `pieces` is left empty.
  virtual void send_json_text(const Json& id, std::vector<std::string>& pieces);
};

// The one-shot answer channel of a pending call. It answers exactly once:
// the first `resolve` or `reject` is sent, later ones are ignored and return
// false. A handle dropped without an answer rejects the call itself, so a
// caller never waits forever on a handler that lost its reply.
class ReplyHandle {
 public:
  ReplyHandle() = default;
  ReplyHandle(std::shared_ptr<ReplySink> sink, Json id, std::string command);
  ReplyHandle(ReplyHandle&& other) noexcept;
  ReplyHandle& operator=(ReplyHandle&& other) noexcept;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle();

  bool resolve(Json value);
  // Answers raw bytes (a decoded window of audio, say) instead of JSON.
  bool resolve_bytes(std::vector<std::uint8_t> bytes);
  // Answers a value given as JSON text that holds secrets: no JSON value
  // of it is made on the way, and the text is wiped once written.
  bool resolve_secret_json(std::string value);
  // Answers a value given as compact JSON text in pieces (see
  // ReplySink::send_json_text): a long answer written as it is made, with
  // no JSON value of the whole built on the way.
  bool resolve_json_text(std::vector<std::string> pieces);
  bool reject(Json error);
  bool answered() const { return sink_ == nullptr; }

  // The text with which a handle dropped unanswered rejects its call.
  static std::string unanswered_text(std::string_view command);

 private:
  bool send(bool ok, Json value);
  bool send_with(const std::function<void(ReplySink&)>& write);
  std::shared_ptr<ReplySink> sink_;
  Json id_;
  std::string command_;
};

// The call's body: a JSON value (normally the object of arguments by key) or
// a raw byte body.
using Body = std::variant<Json, std::vector<std::uint8_t>>;

// One call of a command, handed over by value: whoever holds it owns it and
// with it the duty to answer.
struct Invocation {
  std::string command;
  Body body;
  App* app = nullptr;  // the caller's application: states, events, runtime
  ReplyHandle reply;
  std::vector<std::string> permissions;  // carried along, not interpreted
  // The call's text as it arrived, when it came as text: argument readers
  // that must see what the parsed body hides (a key written twice) read it.
  std::string source;
};

// A command handler takes the whole invocation: it reads its arguments,
// borrows the shared states it needs, runs the command and answers the
// reply handle exactly once.
using CommandHandler = void (*)(Invocation&&);

// A feature's handler for one command of the program's command table; each
// feature lists its own, and the dispatcher binds them by name.
struct CommandBinding {
  std::string_view name;
  CommandHandler handler;
};

}  // namespace nolvi::platform::shell

#pragma once

// Scripted faults of a test relay ("POST /_test/faults"). A rule matches
// requests by method and path prefix; it fires on its nth match and the
// `count` - 1 matches after it. "before" rules answer in the handler's
// place (the handler never runs); "after" rules let the handler run and then
// change its answer. Either may set the status and body, set or drop
// headers, add one header of N bytes, answer a redirect, or hold the answer
// until "POST /_test/release" or for N milliseconds.
//
// Front rules act on the raw connection at the fault front, a second
// listener that passes each client connection through to the relay over a
// connection of its own: drop the request unsent, drop the answer after the
// handler ran, stall before the answer's head, close after K answer bytes,
// or read N body bytes, answer 413 and close.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/json/json.hpp"

namespace nolvi::relay {

struct FaultRule {
  int id = 0;
  std::string method;  // empty: any
  std::string path_prefix;
  int nth = 1;
  int count = 1;
  bool before = true;
  std::optional<int> status;
  std::optional<std::string> body;
  std::size_t pad_to = 0;
  std::vector<std::pair<std::string, std::string>> set_headers;
  std::vector<std::string> drop_headers;
  std::size_t big_header = 0;
  std::optional<std::string> redirect;
  bool hold = false;
  std::optional<int> hold_ms;

  int matched = 0;
  int fired = 0;
};

struct FrontRule {
  enum class Action { DropRequest, DropAnswer, Stall, CloseAfter, ReadBody };
  Action action = Action::DropRequest;
  std::size_t bytes = 0;
  std::string method;
  std::string path_prefix;
  int count = 1;
  int fired = 0;
};

// Whether the text is a header name HTTP allows (a token), and whether it
// can stand as a header value (no line break, no NUL).
bool is_header_name(std::string_view name);
bool is_header_value(std::string_view value);

class Faults {
 public:
  // Replaces every rule with those of {"rules":[...], "front":[...]}.
  std::expected<void, std::string> install(const json::Json& body);
  // The rule that fires for this request, counted; a copy.
  std::optional<FaultRule> match(const std::string& method, const std::string& path);
  std::optional<FrontRule> match_front(const std::string& method, const std::string& path);

  // Blocks until release() or the rule's time; returns at once when the
  // rule holds nothing.
  void hold(const FaultRule& rule);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::uint64_t release_gen_ = 0;
  std::vector<FaultRule> rules_;
  std::vector<FrontRule> front_;
};

}  // namespace nolvi::relay

/*
 * Stands in for both the reply and the event channel, storing what it is sent under one mutex for
 * tests to inspect.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "client/platform/shell/event_emitter.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::platform::shell::testing {

// Records every reply and event line it is sent.
class FakeSink final : public ReplySink, public EventSink {
 public:
  struct Reply {
    Json id;
    bool ok;
    Json value;
  };
  void send_reply(const Json& id, bool ok, const Json& value) override {
    std::lock_guard lock(mutex);
    replies.push_back({id, ok, value});
  }
  bool send_event_line(std::string_view line) override {
    std::lock_guard lock(mutex);
    events.emplace_back(line);
    return true;
  }
  // Leaves the list empty, so a second call returns only replies that came in between; events
  // stay.
  std::vector<Reply> take_replies() {
    std::lock_guard lock(mutex);
    return std::exchange(replies, {});
  }
  std::mutex mutex;
  std::vector<Reply> replies;
  std::vector<std::string> events;
};

}  // namespace nolvi::platform::shell::testing

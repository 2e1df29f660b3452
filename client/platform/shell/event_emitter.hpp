#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/shell/invocation.hpp"

namespace nolvi::platform::shell {

// A connected front end that receives pushed events as whole lines.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Writes one event line; false when the client can no longer be reached.
  virtual bool send_event_line(std::string_view line) = 0;
};

// Events go to every connected client as {"event":name,"payload":...} and to
// the listeners that the program itself subscribed to the name.
class EventEmitter {
 public:
  using Listener = std::function<void(const Json& payload)>;

  // Emits to every client and every listener of `event`. Fails only when
  // the name is unusable or the line cannot be written; a client that has
  // gone away is skipped, not reported.
  std::expected<void, std::string> emit(std::string_view event, const Json& payload);

  // Subscribes a listener; it runs on the emitting thread.
  std::uint64_t listen(std::string event, Listener listener);
  void unlisten(std::uint64_t id);

  // Clients hold their own lifetime; a sink that has expired is dropped.
  void add_sink(std::weak_ptr<EventSink> sink);

  // An event name is non-empty and made of ASCII letters, digits and
  // "-", "/", ":", "_".
  static bool valid_name(std::string_view event);

 private:
  struct Subscription {
    std::uint64_t id;
    std::string event;
    std::shared_ptr<Listener> listener;
  };
  std::mutex mutex_;
  std::vector<std::weak_ptr<EventSink>> sinks_;
  std::vector<Subscription> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace nolvi::platform::shell

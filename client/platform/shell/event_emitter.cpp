#include "client/platform/shell/event_emitter.hpp"

#include <algorithm>

namespace nolvi::platform::shell {

bool EventEmitter::valid_name(std::string_view event) {
  if (event.empty()) return false;
  return std::all_of(event.begin(), event.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::expected<void, std::string> EventEmitter::emit(std::string_view event, const Json& payload) {
  if (!valid_name(event)) {
    return std::unexpected(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  std::string line;
  try {
    Json message = Json::object();
    message["event"] = std::string(event);
    message["payload"] = payload;
    line = message.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  line += '\n';

  std::vector<std::shared_ptr<EventSink>> sinks;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(sinks_, [&](const std::weak_ptr<EventSink>& w) {
      std::shared_ptr<EventSink> s = w.lock();
      if (!s) return true;
      sinks.push_back(std::move(s));
      return false;
    });
    for (const Subscription& s : listeners_) {
      if (s.event == event) listeners.push_back(s.listener);
    }
  }
  // Writes and listeners run outside the lock so a slow client or a
  // listener that emits in turn cannot block other emitters.
  for (const auto& s : sinks) s->send_event_line(line);
  for (const auto& l : listeners) (*l)(payload);
  return {};
}

std::uint64_t EventEmitter::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  listeners_.push_back({id, std::move(event), std::make_shared<Listener>(std::move(listener))});
  return id;
}

void EventEmitter::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Subscription& s) { return s.id == id; });
}

void EventEmitter::add_sink(std::weak_ptr<EventSink> sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

}  // namespace nolvi::platform::shell

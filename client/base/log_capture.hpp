#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/base/log.hpp"
#include "client/base/log_filter.hpp"

namespace nolvi::log {

// One event as it was emitted, fields in the order written.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field of that name, or none.
  std::optional<std::string> field(std::string_view name) const;
};

// While one of these lives, every event of the process is recorded here
// instead of being written anywhere, so tests can look at what was logged.
// Its filter decides `enabled` meanwhile (by default every event passes).
// One capture at a time; threads that emit must be finished before it ends.
class CaptureLog {
 public:
  explicit CaptureLog(Filter filter = *Filter::parse("trace"));
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<CapturedEvent> events() const;
  // The events whose message is exactly `message`.
  std::vector<CapturedEvent> with_message(std::string_view message) const;

  // Called by the logging facility.
  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  void record(Level level, std::string_view target, std::string_view message, Fields fields);

 private:
  Filter filter_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace nolvi::log

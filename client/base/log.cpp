/*
 * Sends an event to at most one destination, found through two global pointers that enabled and
 * emit check in the same order: the active CaptureLog, then the installed Pipeline, then standard
 * error. install fills the pipeline pointer once; a CaptureLog fills the other in its constructor
 * and clears it in its destructor, so it hides the pipeline only while it lives.
 */
#include "client/base/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>

#include "client/base/log_capture.hpp"
#include "client/base/log_pipeline.hpp"

namespace nolvi::log {

namespace {

// Installed once and never freed: events may arrive from any thread until the
// process ends.
std::atomic<Pipeline*> g_pipeline{nullptr};
std::atomic<CaptureLog*> g_capture{nullptr};

// Until the pipeline is installed, events at info and above go to standard
// error in a plain form, so nothing is lost in tests and early start-up.
void early_emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  // Indexed by the numeric value of Level, so the order must follow the enum.
  static constexpr const char* kNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::string line = fmt::format("{:>5} {}: {}", kNames[static_cast<int>(level)], target, message);
  for (const Field& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  if (CaptureLog* c = g_capture.load(std::memory_order_acquire)) return c->enabled(level, target);
  if (Pipeline* p = g_pipeline.load(std::memory_order_acquire)) return p->enabled(level, target);
  // Lower values are more severe: Error (0), Warn (1) and Info (2) pass, Debug (3) does not.
  return level <= Level::Info;
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (CaptureLog* c = g_capture.load(std::memory_order_acquire)) {
    c->record(level, target, message, fields);
  } else if (Pipeline* p = g_pipeline.load(std::memory_order_acquire)) {
    p->emit(level, target, message, fields);
  } else if (level <= Level::Info) {
    early_emit(level, target, message, fields);
  }
}

bool install(std::unique_ptr<Pipeline> pipeline) {
  Pipeline* expected = nullptr;
  // Only the first caller finds null and wins; for a later one the unique_ptr still owns its
  // pipeline and destroys it.
  if (!g_pipeline.compare_exchange_strong(expected, pipeline.get(), std::memory_order_acq_rel)) {
    return false;
  }
  pipeline.release();  // lives until the process ends
  return true;
}

bool installed() { return g_pipeline.load(std::memory_order_acquire) != nullptr; }

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

CaptureLog::CaptureLog(Filter filter) : filter_(std::move(filter)) {
  CaptureLog* expected = nullptr;
  // Runs after the members are initialised, so a thread that loads the pointer finds a ready
  // filter and mutex.
  if (!g_capture.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
    std::fputs("nolvi: only one log capture may be active at a time\n", stderr);
    std::abort();
  }
}

CaptureLog::~CaptureLog() { g_capture.store(nullptr, std::memory_order_release); }

void CaptureLog::record(Level level, std::string_view target, std::string_view message,
                        Fields fields) {
  // emit comes here without asking enabled, so the filter has to be applied here.
  if (!filter_.enabled(level, target)) return;
  CapturedEvent event{level, std::string(target), std::string(message), {}};
  for (const Field& f : fields) event.fields.emplace_back(std::string(f.name), f.value);
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<CapturedEvent> CaptureLog::events() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can read it while other threads go on recording.
  return events_;
}

std::vector<CapturedEvent> CaptureLog::with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

}  // namespace nolvi::log

/*
 * Starts threads and turns exceptions that escape them into crash reports. A thread made by
 * `spawn` catches what its body throws, hands it to `report_crash` and sets a flag that `join`
 * reads, while the process goes on. After `install_crash_hook`, an exception that nothing catches
 * reaches `on_terminate`, which reports it the same way and then ends the process. Both paths use
 * one replaceable hook guarded by a mutex, with `default_report` standing in while none is set.
 */
#include "client/base/diagnostics.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "client/base/log.hpp"

namespace nolvi::base::diagnostics {

namespace {

constexpr std::string_view kNonString = "non-string panic payload";
constexpr std::size_t kOsNameBytes = 15;

// Holds the full name for reports, as the system's copy is cut to 15 bytes. Unset on a thread that
// was never named here, which reports as "unknown".
thread_local std::optional<std::string> t_thread_name;

// The hook in place. Its own lock only guards the swap; the hook runs
// outside it, so crashes on several threads run their hooks at once.
std::mutex g_hook_mutex;
std::shared_ptr<const CrashHook> g_hook;

// Returns a shared reference, so a hook replaced by another thread stays alive until the report
// using it is done.
std::shared_ptr<const CrashHook> current_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

// Loops because write may take only part of the text. An error ends it silently.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Per thread, to tell a crash within this thread's own report from a second thread crashing, which
// the process-wide flag below detects.
thread_local bool t_terminating = false;
std::atomic<bool> g_terminating{false};

[[noreturn]] void on_terminate() {
  // A crash inside the hook itself ends the process at once.
  if (t_terminating) std::_Exit(kFatalExitStatus);
  t_terminating = true;
  // When another thread is already ending the process, let it finish its
  // report rather than cut it short.
  if (g_terminating.exchange(true)) {
    while (true) ::pause();
  }
  // Terminate can also be called with no exception in flight; a string payload then gives the
  // report a message.
  std::exception_ptr payload = std::current_exception();
  if (!payload)
    payload = std::make_exception_ptr(std::string("terminate called without an active exception"));
  report_crash(payload);
  // _Exit does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  std::_Exit(kFatalExitStatus);
}

}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

std::string panic_message(const std::exception_ptr& payload) {
  if (!payload) return std::string(kNonString);
  // An exception_ptr can't be inspected directly; rethrowing it lets the catch clauses sort it by
  // type.
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string(kNonString);
  } catch (...) {
    return std::string(kNonString);
  }
}

std::optional<CrashLocation> location_of(const std::exception_ptr& payload) {
  if (!payload) return std::nullopt;
  try {
    std::rethrow_exception(payload);
  } catch (const Panic& p) {
    const std::source_location& w = p.where();
    if (w.line() == 0) return std::nullopt;
    return CrashLocation{w.file_name(), w.line(), w.column()};
  } catch (...) {
    return std::nullopt;
  }
}

std::string location_text(const std::optional<CrashLocation>& location) {
  if (!location) return "unknown";
  return fmt::format("{}:{}:{}", location->file, location->line, location->column);
}

void default_report(const CrashInfo& info) {
  write_stderr(fmt::format("thread '{}' panicked at {}:\n{}\n", info.thread,
                           location_text(info.location), panic_message(info.payload)));
}

// Leaves no hook in place, so crashes before the next `set_hook` go to `default_report`. The
// returned hook is callable even when none was set.
CrashHook take_hook() {
  std::lock_guard lock(g_hook_mutex);
  std::shared_ptr<const CrashHook> hook = std::move(g_hook);
  g_hook.reset();
  if (!hook) return default_report;
  return *hook;
}

void set_hook(CrashHook hook) {
  auto shared = std::make_shared<const CrashHook>(std::move(hook));
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(shared);
}

void crash_hook(const CrashInfo& info, const CrashHook& replaced) {
  // Asked first so that no fields are built for a record that would be dropped. The replaced hook
  // runs either way.
  if (log::enabled(log::Level::Error, kTarget)) {
    log::error(kTarget, "panic",
               {{"location", location_text(info.location)},
                {"payload", panic_message(info.payload)},
                {"thread", info.thread}});
  }
  if (replaced) replaced(info);
}

// Call this once, from the main thread: it names the calling thread "main" if it has no name, and
// each further call would wrap the previous hook and log every crash again.
void install_crash_hook() {
  if (!t_thread_name) t_thread_name = "main";
  CrashHook replaced = take_hook();
  set_hook([replaced = std::move(replaced)](const CrashInfo& info) { crash_hook(info, replaced); });
  std::set_terminate(on_terminate);
}

void report_crash(const std::exception_ptr& payload) {
  CrashInfo info{payload, location_of(payload), t_thread_name.value_or("unknown")};
  std::shared_ptr<const CrashHook> hook = current_hook();
  try {
    if (hook) {
      (*hook)(info);
    } else {
      default_report(info);
    }
  } catch (...) {
    // The hook must not turn one crash into another.
  }
}

std::string os_thread_name(std::string_view full_name) {
  full_name = full_name.substr(0, full_name.find('\0'));
  if (full_name.size() <= kOsNameBytes) return std::string(full_name);
  // If a two-byte character fills bytes 14 and 15, the cut at 15 lands on its second byte and
  // moves back to 14, dropping the character whole.
  std::size_t cut = kOsNameBytes;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(full_name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(full_name.substr(0, cut));
}

void name_current_thread(const std::string& name) {
  t_thread_name = name;
  ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str());
}

std::optional<std::string> current_thread_name() { return t_thread_name; }

// Shared by the handle and the running thread, so a detached thread can outlive its handle.
struct JoinHandle::State {
  std::optional<std::string> name;
  std::function<void()> body;
  std::atomic<bool> crashed{false};
};

namespace {

extern "C" void* thread_main(void* arg) {
  // The handle keeps its own reference; this one ends with the thread.
  std::shared_ptr<JoinHandle::State>* handoff =
      static_cast<std::shared_ptr<JoinHandle::State>*>(arg);
  std::shared_ptr<JoinHandle::State> state = std::move(*handoff);
  delete handoff;
  if (state->name) name_current_thread(*state->name);
  try {
    // Moved into a local so that the body's captures are destroyed on this thread when it ends,
    // even if a handle still holds the state.
    std::function<void()> body = std::move(state->body);
    body();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish its unwinding
  } catch (...) {
    report_crash(std::current_exception());
    state->crashed.store(true, std::memory_order_release);
  }
  return nullptr;
}

}  // namespace

JoinHandle::JoinHandle(pthread_t thread, std::shared_ptr<State> state)
    : thread_(thread), joinable_(true), state_(std::move(state)) {}

JoinHandle::JoinHandle(JoinHandle&& other) noexcept
    : thread_(other.thread_), joinable_(other.joinable_), state_(std::move(other.state_)) {
  // Without this the moved-from handle would detach a thread it no longer owns.
  other.joinable_ = false;
}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    // The thread held until now is not waited for; it runs on detached.
    detach();
    thread_ = other.thread_;
    joinable_ = other.joinable_;
    state_ = std::move(other.state_);
    other.joinable_ = false;
  }
  return *this;
}

JoinHandle::~JoinHandle() { detach(); }

// False means that the body threw, or that there was nothing to join because the handle was
// already joined, detached or moved from.
bool JoinHandle::join() {
  if (!joinable_) return false;
  ::pthread_join(thread_, nullptr);
  joinable_ = false;
  return !state_->crashed.load(std::memory_order_acquire);
}

void JoinHandle::detach() {
  if (!joinable_) return;
  ::pthread_detach(thread_);
  joinable_ = false;
}

std::expected<JoinHandle, std::error_code> spawn(std::optional<std::string> name,
                                                 std::function<void()> body,
                                                 std::size_t stack_size) {
  auto state = std::make_shared<JoinHandle::State>();
  state->name = std::move(name);
  state->body = std::move(body);

  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0)
    return std::unexpected(std::error_code(rc, std::generic_category()));
  // Zero keeps the system's default size. A size the system rejects is returned as an error before
  // any thread exists.
  if (stack_size != 0) {
    if (int rc = ::pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      ::pthread_attr_destroy(&attr);
      return std::unexpected(std::error_code(rc, std::generic_category()));
    }
  }
  // pthread_create passes a single raw pointer, so the reference travels on the heap. Once
  // creation succeeds the new thread owns and deletes it; on failure it is deleted here.
  auto* handoff = new std::shared_ptr<JoinHandle::State>(state);
  pthread_t thread{};
  int rc = ::pthread_create(&thread, &attr, &thread_main, handoff);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete handoff;
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  return JoinHandle(thread, std::move(state));
}

}  // namespace nolvi::base::diagnostics

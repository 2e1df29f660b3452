#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <pthread.h>

// Crashes and the threads they end. A crash is an exception that escapes a
// thread's body (or the whole program): on a thread started with `spawn` it
// ends that thread and the process goes on; anywhere else it reaches
// std::terminate and the process ends with status 101. Either way the crash
// hook runs first on the crashing thread: it logs the error event "panic"
// and hands the crash to the hook it replaced.
namespace nolvi::base::diagnostics {

inline constexpr std::string_view kTarget = "nolvi_client_lib::kernel::diagnostics";
inline constexpr int kFatalExitStatus = 101;

struct CrashLocation {
  std::string file;
  std::uint32_t line = 0;    // from 1
  std::uint32_t column = 0;  // from 1
};

struct CrashInfo {
  std::exception_ptr payload;
  std::optional<CrashLocation> location;
  std::string thread;  // the crashing thread's full name, or "unknown"
};

using CrashHook = std::function<void(const CrashInfo&)>;

// The program's own fatal check: an exception that remembers where it was
// raised, so the crash line can name the place.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// The message a crash carries: the text of a thrown text or standard
// exception, else "non-string panic payload".
std::string panic_message(const std::exception_ptr& payload);

// Where a crash was raised, when its payload knows.
std::optional<CrashLocation> location_of(const std::exception_ptr& payload);

// "{file}:{line}:{column}", or "unknown".
std::string location_text(const std::optional<CrashLocation>& location);

// The runtime's own report on standard error; the hook in place until one is
// set.
void default_report(const CrashInfo& info);

// Takes the hook now in place out, leaving the default report there.
CrashHook take_hook();
void set_hook(CrashHook hook);

// The crash hook proper: logs "panic" with `location`, `payload` and
// `thread` when the filter takes error events of this target (the payload
// text is made only then), then calls `replaced`.
void crash_hook(const CrashInfo& info, const CrashHook& replaced);

// Installs the crash hook in place of the current one, chained to it, and
// routes std::terminate through it with exit status 101. Called once, early,
// on the main thread before any other thread runs; the calling thread is
// known to the hook as "main" unless it already has a name.
void install_crash_hook();

// Runs the hook in place for a crash of the calling thread.
void report_crash(const std::exception_ptr& payload);

// Names the calling thread: the full name for the log and the hook, and the
// first 15 bytes (whole characters only) as the operating system's name.
void name_current_thread(const std::string& name);
// The full name given to the calling thread, if any.
std::optional<std::string> current_thread_name();
// The name as the operating system can hold it.
std::string os_thread_name(std::string_view full_name);

// A started thread. Dropping it without joining lets the thread run on.
class JoinHandle {
 public:
  JoinHandle(JoinHandle&& other) noexcept;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  // Waits for the thread; true when its body returned, false when it crashed.
  bool join();
  void detach();
  bool joinable() const { return joinable_; }

  struct State;  // shared by the handle and its thread

 private:
  friend std::expected<JoinHandle, std::error_code> spawn(std::optional<std::string>,
                                                          std::function<void()>, std::size_t);
  JoinHandle(pthread_t thread, std::shared_ptr<State> state);
  pthread_t thread_{};
  bool joinable_ = false;
  std::shared_ptr<State> state_;
};

// Starts `body` on a new thread, named when a name is given, with the given
// stack size in bytes (0: the platform's default). An exception escaping the
// body is a crash of that thread: the hook runs and the thread ends. Fails
// when the thread cannot be created.
std::expected<JoinHandle, std::error_code> spawn(std::optional<std::string> name,
                                                 std::function<void()> body,
                                                 std::size_t stack_size = 0);

}  // namespace nolvi::base::diagnostics

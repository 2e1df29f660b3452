#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/io_error.hpp"
#include "client/kernel/locale/locale.hpp"

// One desktop application per data root: an exclusive lock on
// "instance.lock" in the data root, held until the process ends. Right after
// an update restart ("instance.restart" written at most 30 seconds ago) a
// launch waits up to 10 seconds for the old process to let go.
namespace nolvi::kernel::instance_lock {

inline constexpr std::string_view kTarget = "nolvi_client_lib::kernel::instance_lock";
inline constexpr std::string_view kLockFileName = "instance.lock";
inline constexpr std::string_view kRestartMarkerName = "instance.restart";

enum class RefusalKind { AlreadyRunning, Unlockable };

// "already_running" or "unlockable".
std::string_view refusal_kind_name(RefusalKind kind);

struct Refusal {
  RefusalKind kind;
  std::optional<IoError> error;  // the failure, for Unlockable
};

// The taken lock. Keep it for the life of the process: dropping it releases
// the lock. `keep_until_exit` hands it to the process so nothing drops it.
class HeldLock {
 public:
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(HeldLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock();

  void keep_until_exit() &&;

 private:
  int fd_;
};

struct AcquireTiming {
  std::chrono::nanoseconds recent_restart = std::chrono::seconds(30);
  std::chrono::nanoseconds wait_limit = std::chrono::seconds(10);
  std::chrono::nanoseconds retry_interval = std::chrono::milliseconds(50);
};

// Takes the lock in `data_root` (created with its parents when missing).
std::expected<HeldLock, Refusal> acquire(const std::filesystem::path& data_root,
                                         const AcquireTiming& timing = {});

// A restart marker changed at `marker_time` is recent at `now` when it is not
// in the future and at most `window` old (exactly `window` counts).
bool restart_is_recent(std::optional<std::chrono::system_clock::time_point> marker_time,
                       std::chrono::system_clock::time_point now,
                       std::chrono::nanoseconds window = std::chrono::seconds(30));

// The languages the refusal has texts in: the interface languages.
using Language = locale::UiLanguage;

struct RefusalText {
  std::string title;
  std::string body;
};

RefusalText refusal_text(const Refusal& refusal, Language language);

// What a refusal needs of the desktop shell.
class RefusalShell {
 public:
  virtual ~RefusalShell() = default;
  // Hides the window with this label; false when there is none.
  virtual bool hide_window(std::string_view label) = 0;
  // Shows a message dialog with one OK button on the shell's main thread,
  // without waiting for it.
  virtual void show_message_dialog(const std::string& title, const std::string& body) = 0;
};

// Logs "refusing this launch", writes the English title and body to standard
// error, hides the window "main" and shows the dialog in the interface
// language that "system" resolves to over the preferred language names.
void refuse(const Refusal& refusal, RefusalShell& shell,
            const std::vector<std::string>& preferred_languages);
void refuse(const Refusal& refusal, RefusalShell& shell);

}  // namespace nolvi::kernel::instance_lock

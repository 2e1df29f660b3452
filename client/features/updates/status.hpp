#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "client/base/diagnostics.hpp"
#include "client/features/updates/version.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// The record of how far an offered update has come, and the shared state
// that holds it, announces its changes and wakes the update threads.
//
//   auto state = std::make_shared<updates::UpdatesState>(
//       kernel::paths::update_marker_file(), updates::built_in_updater());
//   state->set_status(app, updates::UpdateStatus::downloading(v, 0, 0));
namespace nolvi::features::updates {

enum class UpdateFailureKind : std::uint8_t {
  NotOffered = 0,
  Network = 1,
  Damaged = 2,
  Signature = 3,
  NotWritable = 4,
  Failed = 5,
};
std::string_view kind_text(UpdateFailureKind kind);
// Network, damaged and failed may be tried again.
bool retryable(UpdateFailureKind kind);
// A signature failure hints at tampering.
bool suspect(UpdateFailureKind kind);

// What the front end sees of the status for one version.
struct UpdateStatusView {
  enum class Phase : std::uint8_t { Idle, Downloading, Ready, Installing, Installed, Failed };
  Phase phase = Phase::Idle;
  std::optional<std::uint8_t> percent;                 // downloading with a known total
  UpdateFailureKind kind = UpdateFailureKind::Failed;  // failed only

  static UpdateStatusView failed(UpdateFailureKind kind) {
    return {Phase::Failed, std::nullopt, kind};
  }
  platform::shell::Json to_json() const;
  friend bool operator==(const UpdateStatusView&, const UpdateStatusView&) = default;
};

// How far the download and install of one offered version have come.
struct UpdateStatus {
  struct Idle {};
  struct Downloading {
    UpdateVersion version;
    std::uint64_t received = 0;
    std::uint64_t total = 0;  // 0 while not known
  };
  struct Ready {
    UpdateVersion version;
    std::filesystem::path file;
    platform::shell::Json manifest;
  };
  struct Installing {
    UpdateVersion version;
  };
  struct Installed {
    UpdateVersion version;
  };
  struct Failed {
    UpdateVersion version;
    UpdateFailureKind kind;
  };
  std::variant<Idle, Downloading, Ready, Installing, Installed, Failed> value;

  // The version the status is about; none for Idle.
  std::optional<UpdateVersion> version() const;
  // The view for `v`: idle for a status about another version; a download's
  // percent rounded down and never above 100, none while the total is 0.
  UpdateStatusView view_for(const UpdateVersion& v) const;
};

// Who may replace the running build.
enum class UpdateOwner : std::uint8_t { Nolvi, PackageManager, Download };
std::string_view owner_text(UpdateOwner owner);

// The wake channel of the update check: empty messages, any number of
// senders, one waiting receiver.
class WakeChannel {
 public:
  enum class Wait : std::uint8_t { Woken, TimedOut, Closed };
  void send();
  void close();
  // Waits at most `timeout` for a message (taking every pending one).
  Wait wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t pending_ = 0;
  bool closed_ = false;
};

// The updates feature's shared state for the life of the process. Each
// member has its own mutex; whoever needs several takes them in the order
// offer, status, unconfirmed, and none is held across I/O.
class UpdatesState {
 public:
  UpdatesState(std::filesystem::path record_path, UpdaterSettings settings);

  const std::filesystem::path& record_path() const { return record_path_; }
  const UpdaterSettings& settings() const { return settings_; }
  // "nolvi" only for an executable that replaces itself, else "download";
  // fixed for the life of the process.
  UpdateOwner owner() const { return owner_; }

  std::optional<UpdateVersion> offer() const;
  // Replaces the offer; announces when it changed.
  void set_offer(platform::shell::App& app, std::optional<UpdateVersion> offer);
  // Drops the offer without announcing it.
  void clear_offer();

  void set_waker(std::shared_ptr<WakeChannel> channel);
  // Sends one wake message when a check thread listens; false otherwise.
  bool wake();

  UpdateStatus status() const;
  // Replaces the status and announces it.
  void set_status(platform::shell::App& app, UpdateStatus status);
  // Replaces the status only while it is Downloading for exactly `v`, and
  // then announces when `emit` is set; true when it replaced it.
  bool settle_download(platform::shell::App& app, const UpdateVersion& v, UpdateStatus status,
                       bool emit);
  bool is_downloading(const UpdateVersion& v) const;
  // Runs `change` on the status under its lock (for a test-and-set).
  template <class F>
  auto with_status(F&& change) {
    std::lock_guard lock(status_mutex_);
    return change(status_);
  }

  bool unconfirmed() const;
  // Sets the flag; gives its old value.
  bool set_unconfirmed(bool value);

  // One consistent look at offer, status and unconfirmed, taken in that
  // order and held together while `look` runs.
  template <class F>
  auto snapshot(F&& look) const {
    std::lock_guard a(offer_mutex_);
    std::lock_guard b(status_mutex_);
    std::lock_guard c(unconfirmed_mutex_);
    return look(offer_, status_, unconfirmed_);
  }

  // Emits "updates://changed" with a null payload; a failed emit is logged
  // at debug level.
  static void announce_changed(platform::shell::App& app);

  // The threads of the check and the downloads use the application: they
  // are kept here so that the exit can end them. `exiting` is set first;
  // their transfers stop at the next chance and the wake channel closes.
  void keep_thread(base::diagnostics::JoinHandle thread);
  const std::atomic<bool>& exiting() const { return exiting_; }
  void end_threads();

 private:
  const std::filesystem::path record_path_;
  const UpdaterSettings settings_;
  const UpdateOwner owner_;
  mutable std::mutex offer_mutex_;
  std::optional<UpdateVersion> offer_;
  mutable std::mutex waker_mutex_;
  std::shared_ptr<WakeChannel> waker_;
  mutable std::mutex status_mutex_;
  UpdateStatus status_;
  mutable std::mutex unconfirmed_mutex_;
  bool unconfirmed_ = false;
  std::atomic<bool> exiting_{false};
  std::mutex threads_mutex_;
  std::vector<base::diagnostics::JoinHandle> threads_;
};

}  // namespace nolvi::features::updates

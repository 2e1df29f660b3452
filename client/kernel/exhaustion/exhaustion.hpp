#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"

// Disk-full latches: whether the last write into the data root, and into
// each vault's folder, failed for lack of space. Writers report every
// outcome; a success clears the mark again.
namespace nolvi::kernel::exhaustion {

// True when `error` or any error in its chain of causes is an SQLite
// failure with the primary code SQLITE_FULL, or an io error of kind storage
// full or quota exceeded.
bool is_disk_full(const CommandError& error);

// A handle to one shared record; copies share it (the stores that report
// their own results hold the same record as the registered state).
class ExhaustionState {
 public:
  ExhaustionState();

  // Sets or clears a mark: the data root's without a vault id, else the
  // vault's. Each change is logged once. Returns whether the mark changed;
  // with a broken vault lock nothing changes.
  bool set_disk_full(const std::optional<std::string_view>& vault_id, bool full) const;

  // Feeds the outcome of a write: success clears the mark, a disk-full
  // failure sets it, any other failure leaves it. The result is not changed.
  template <class T>
  void observe_result(const std::optional<std::string_view>& vault_id,
                      const Result<T>& result) const {
    if (result.has_value()) {
      set_disk_full(vault_id, false);
    } else if (is_disk_full(result.error())) {
      set_disk_full(vault_id, true);
    }
  }
  template <class T>
  void observe_data_root_result(const Result<T>& result) const {
    observe_result(std::nullopt, result);
  }
  template <class T>
  void observe_open_result(const Result<T>& result) const {
    observe_result(std::nullopt, result);
  }

  // Whether the vault's folder is marked; a broken lock answers no.
  bool is_vault_full(std::string_view vault_id) const;
  bool is_data_root_full() const;

 private:
  struct Record {
    base::PoisonMutex<std::set<std::string, std::less<>>> vaults;
    std::atomic<bool> data_root_full{false};
  };
  std::shared_ptr<Record> record_;
};

}  // namespace nolvi::kernel::exhaustion

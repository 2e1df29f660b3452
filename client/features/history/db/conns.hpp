#pragma once

// The per-vault history connections. `HistoryDb` is registered once at
// start-up; per vault it keeps a `HistorySlot` with a read and a write
// connection, each opened on first use and kept. A failed open is latched
// for 30 seconds, so a broken store costs one attempt (one quick check over
// the whole file) per window however many callers ask; the refusals in
// between say "history store unavailable: " and the first failure's text.
//
//   auto slot = db.slot(vault_id);                  // "unknown vault: .." refused
//   auto conn = db.lock_slot(**slot, (*slot)->writer);
//   if (!*conn) {
//     auto opened = open_history_connection(db, **slot);   // creates the file
//     if (!opened) return std::unexpected(opened.error());
//     *conn = std::move(*opened);
//   }
//   ... statements on **conn ...
//
// A caller that throws while holding a connection leaves it marked; the
// next lock drops that connection (the next use reopens it), counts
// "connection-poisoned" and logs the rebuild.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/db/open.hpp"
#include "client/features/history/sidecar.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history::db {

inline constexpr std::chrono::seconds kRetryWindow{30};
inline constexpr std::string_view kLatchMessage =
    "history store open failed; latching until the retry window";
inline constexpr std::string_view kPoisonedMessage =
    "history connection was poisoned by a panicking caller; rebuilt";

// A mutex over an optional connection that, unlike a poison mutex, can be
// made whole again: a holder that leaves by an exception marks it, and the
// next lock drops the connection and clears the mark.
class ConnectionCell {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : cell_(std::exchange(other.cell_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    std::optional<sqlstore::Connection>& operator*() { return cell_->conn_; }
    std::optional<sqlstore::Connection>* operator->() { return &cell_->conn_; }

   private:
    friend class ConnectionCell;
    explicit Guard(ConnectionCell& cell);
    ConnectionCell* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Locks; a mark left by a throwing holder drops the connection first and
  // tells the caller through `was_poisoned`.
  Guard lock(bool& was_poisoned);
  bool has_connection();

 private:
  std::mutex mutex_;
  std::optional<sqlstore::Connection> conn_;
  bool poisoned_ = false;
};

// The last failed open of a slot.
struct OpenLatch {
  std::string message;  // the failure's display text
  std::chrono::steady_clock::time_point failed_at;
  IoErrorKind kind = IoErrorKind::Other;
};

struct HistorySlot {
  HistorySlot(std::filesystem::path p, std::shared_ptr<HistoryHealth> h)
      : path(std::move(p)), health(std::move(h)) {}

  const std::filesystem::path path;
  const std::shared_ptr<HistoryHealth> health;
  ConnectionCell reader;
  ConnectionCell writer;
  // The text the writer last stored, read and written under the writer's
  // lock: the page's next capture is stored against it without rebuilding
  // it from the store.
  struct LastText {
    std::array<std::uint8_t, 32> hash{};
    std::vector<std::uint8_t> bytes;
  };
  std::optional<LastText> last_text;
  std::mutex latch_mutex;
  std::optional<OpenLatch> latch;
  std::mutex open_lock;
};

// When a vault's store was last thinned and how many bytes were captured
// since, so that thinning runs often enough without reading every record
// at every save.
struct RetentionGate {
  std::uint64_t pending_bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> last_pass;
};

// A pass is due at once from this many pending bytes, else after this long
// with anything pending.
inline constexpr std::uint64_t kRetentionBytes = 8u * 1024 * 1024;
inline constexpr std::chrono::seconds kRetentionInterval{900};

struct HistoryDbOptions {
  OpenOptions open = default_open_options();
  // The latch's monotonic clock and the health's clocks.
  HealthClock clock = HealthClock::system();
};

// The vault's store folder (unsafe ids refused) joined with "history.db".
Result<std::filesystem::path> history_db_path(const std::filesystem::path& data_root,
                                              std::string_view vault_id);

class HistoryDb {
 public:
  HistoryDb(std::filesystem::path data_root, kernel::exhaustion::ExhaustionState exhaustion,
            HistoryDbOptions options = {});

  const std::filesystem::path& data_root() const { return data_root_; }
  kernel::exhaustion::ExhaustionState& exhaustion() { return exhaustion_; }
  const HistoryDbOptions& options() const { return options_; }
  HistoryHealth& health() { return *health_; }

  // The vault's slot, created empty on first use.
  Result<std::shared_ptr<HistorySlot>> slot(std::string_view vault_id);
  // Locks one of the slot's connections; never fails.
  static ConnectionCell::Guard lock_slot(HistorySlot& slot, ConnectionCell& cell);
  // Opens an existing store only: none when there is no file.
  Result<std::optional<sqlstore::Connection>> open_slot(HistorySlot& slot);
  // Empties both connections and the latch of the vault's slot, if any.
  void release(std::string_view vault_id);

  // The page live at `path`, read on the reader connection of an existing
  // store; none without a store or a live page.
  Result<std::optional<std::array<std::uint8_t, 16>>> page_id_at_path(std::string_view vault_id,
                                                                      std::string_view path);
  // The paths of the vault's live pages, read on the reader connection of
  // an existing store; empty without a store.
  Result<std::vector<std::string>> live_paths(std::string_view vault_id);
  // The alias group of the page live at `path`; empty without a store or a
  // live page.
  Result<std::vector<std::array<std::uint8_t, 16>>> alias_group_at_path(std::string_view vault_id,
                                                                        std::string_view path);

  // This device's records of `plane` that are shared with the relay, as
  // (actor, seq) in seq order, read on the reader connection; empty
  // without a store. The sync sweep holds the relay's key listing against
  // them.
  Result<std::set<std::pair<std::uint64_t, std::uint64_t>>> own_shared_keys(
      std::string_view vault_id, const std::array<std::uint8_t, 16>& plane, std::uint64_t actor);

  void note_cause(std::string_view vault_id, HistoryHealthCause cause);
  void set_no_coordinate(std::string_view vault_id, bool active);
  void add_machine_actor(std::string_view vault_id, std::uint64_t actor);
  // An empty record when the id does not resolve.
  Record health_snapshot(std::string_view vault_id);

  // Adds a recorded capture's length to the vault's pending bytes
  // (saturating).
  void add_captured_bytes(std::string_view vault_id, std::uint64_t bytes);
  // Whether a retention pass is due now; when it is, the gate is reset
  // (nothing pending, last pass now) before the caller runs it.
  bool take_retention_turn(std::string_view vault_id);
  RetentionGate retention_gate(std::string_view vault_id);

 private:
  friend Result<sqlstore::Connection> open_history_connection(HistoryDb& db, HistorySlot& slot);
  enum class Form { Existing, Create };
  Result<std::optional<sqlstore::Connection>> open(HistorySlot& slot, Form form);

  std::filesystem::path data_root_;
  std::shared_ptr<HistoryHealth> health_;
  std::shared_mutex slots_mutex_;
  // Keyed by the vault's id, which names one store folder: the store's
  // path is built only for a vault not seen before (every history read
  // and write asks for its slot).
  std::map<std::string, std::shared_ptr<HistorySlot>, std::less<>> slots_;
  kernel::exhaustion::ExhaustionState exhaustion_;
  HistoryDbOptions options_;
  std::mutex gates_mutex_;
  std::unordered_map<std::string, RetentionGate> gates_;
};

// Opens the slot's store, creating its folder (0700) and file (0600).
Result<sqlstore::Connection> open_history_connection(HistoryDb& db, HistorySlot& slot);

}  // namespace nolvi::features::history::db

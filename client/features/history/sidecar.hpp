#pragma once

// A vault's history health: a small tally per cause of the quiet ways
// history degrades (a store that would not open, a capture over the
// ceiling, a rebuilt connection, ...), kept in memory for the life of the
// process and persisted beside "history.db" in "history-health.json", with
// the device actors this machine has used in the vault. Health operations
// never fail their caller.
//
//   HistoryHealth health;
//   health.count(db_path, HistoryHealthCause::CaptureTooLarge);
//   health.set_active(db_path, HistoryHealthCause::StoreOpen, true);
//   Record now = health.snapshot(db_path);
//
// The first occurrence of a cause and every change of a condition are
// written at once; repeated occurrences at most every 5 seconds.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolvi::features::history {

// In reply order.
enum class HistoryHealthCause {
  StoreOpen,
  CaptureTooLarge,
  EncodingRefusal,
  NoCoordinate,
  ConnectionPoisoned,
  AmbiguousIdentity,
  UnreadableRecord,
  PublishRefused,
};
inline constexpr int kCauseCount = 8;

// "store-open", "capture-too-large", ...
std::string_view cause_name(HistoryHealthCause cause);

struct Tally {
  std::uint64_t count = 0;  // saturates
  std::uint64_t first_at_ms = 0;
  std::uint64_t last_at_ms = 0;
  bool active = false;
  friend bool operator==(const Tally&, const Tally&) = default;
};

// One vault's health as the sidecar holds it.
struct Record {
  std::uint32_t version = 1;
  std::map<std::string, Tally, std::less<>> causes;  // by name, byte order
  std::vector<std::uint64_t> machine_actors;         // in the order added
  friend bool operator==(const Record&, const Record&) = default;
};

struct HealthClock {
  // Unix milliseconds, 0 before 1970.
  std::function<std::uint64_t()> wall_ms;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  static HealthClock system();
};

inline constexpr std::chrono::seconds kRewriteThrottle{5};

class HistoryHealth {
 public:
  explicit HistoryHealth(HealthClock clock = HealthClock::system());

  // Counts one occurrence of `cause` for the store at `db_path`.
  void count(const std::filesystem::path& db_path, HistoryHealthCause cause);
  // Sets or clears a condition; turning it on counts an occurrence.
  void set_active(const std::filesystem::path& db_path, HistoryHealthCause cause, bool active);
  // Adds `actor` to the machine actors when absent, then writes the file.
  void add_machine_actor(const std::filesystem::path& db_path, std::uint64_t actor);
  // A copy of the vault's record (loaded from its sidecar on first use).
  Record snapshot(const std::filesystem::path& db_path);

  // Writes the vault's sidecar from its current record; see sidecar::.
  void write(const std::filesystem::path& db_path);

 private:
  struct VaultHealth {
    Record record;
    std::chrono::steady_clock::time_point last_write;
  };
  VaultHealth& vault_entry(const std::filesystem::path& db_path);  // map mutex held
  void occur(Tally& tally);                                        // map mutex held

  HealthClock clock_;
  std::mutex map_mutex_;
  std::map<std::filesystem::path, VaultHealth> vaults_;
  // Taken before the map mutex, for a whole sidecar write.
  std::mutex write_mutex_;
};

namespace sidecar {

inline constexpr std::string_view kFileName = "history-health.json";

// "history-health.json" beside the store.
std::filesystem::path health_file_path(const std::filesystem::path& db_path);
// The sidecar's record, or none when the file is missing, unreadable,
// malformed or of another version.
std::optional<Record> read_health_file(const std::filesystem::path& db_path);
// Reads a document: an object {"version", "causes"?, "machine_actors"} (or
// an array of the three), duplicate keys refused, unknown keys skipped.
std::optional<Record> decode(std::string_view text);
// The document with two-space indentation.
std::string encode(const Record& record);
// Writes the vault's sidecar; failures are logged at debug level.
void write_health_file(HistoryHealth& health, const std::filesystem::path& db_path);

}  // namespace sidecar

}  // namespace nolvi::features::history

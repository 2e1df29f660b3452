#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "client/error/io_error.hpp"

// The file-system change watcher: one inotify instance read on a delivery
// thread of its own, recursive watches kept as one watch per folder (never
// through a link), and a debouncer that hands the program batches of events
// once their paths have been quiet for a while.
//
//   auto w = watcher::Watcher::create([](watcher::Batch batch) { ... });
//   if (!w) return w.error();
//   if (auto ok = (*w)->watch(root, watcher::Recursive::Yes); !ok) ...;
//   // dropping *w stops the thread; no batch is delivered after that
//
// The handler runs on the delivery thread, one batch at a time, in order.
// The translation of inotify's records into events is a pure function
// (`translate`) so it can be tested with crafted records.
namespace nolvi::platform::watcher {

// What happened, in the shape the program's batch handling reads.
enum class Kind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };
// What a create or remove event concerns.
enum class Target : std::uint8_t { Any, File, Folder, Other };
// What a modify event changed.
enum class Change : std::uint8_t { Any, Data, Metadata, Name, Other };
// Which half of a rename a name change is: the old name, the new one, or
// both (old path first).
enum class RenameMode : std::uint8_t { Any, To, From, Both, Other };

struct EventKind {
  Kind kind = Kind::Any;
  Target target = Target::Any;        // Create and Remove only
  Change change = Change::Any;        // Modify only
  RenameMode mode = RenameMode::Any;  // Modify with Change::Name only

  static EventKind create(Target t) { return {Kind::Create, t, Change::Any, RenameMode::Any}; }
  static EventKind remove(Target t) { return {Kind::Remove, t, Change::Any, RenameMode::Any}; }
  static EventKind modify(Change c) { return {Kind::Modify, Target::Any, c, RenameMode::Any}; }
  static EventKind rename(RenameMode m) { return {Kind::Modify, Target::Any, Change::Name, m}; }
  static EventKind other() { return {Kind::Other, Target::Any, Change::Any, RenameMode::Any}; }

  bool operator==(const EventKind&) const = default;
};

// "create(file)", "modify(name(both))", "remove(folder)", "other": the form
// logs use.
std::string describe(const EventKind& kind);

struct Event {
  EventKind kind;
  std::vector<std::filesystem::path> paths;
  // The kernel's queue overflowed: events were lost and what is on disk has
  // to be looked at again.
  bool rescan = false;

  bool operator==(const Event&) const = default;
};

// Why a watch could not be set up or kept.
struct WatchError {
  enum class Kind : std::uint8_t {
    Generic,
    Io,
    PathNotFound,
    WatchNotFound,
    InvalidConfig,
    MaxFilesWatch
  };
  Kind kind = Kind::Generic;
  IoErrorKind io_kind = IoErrorKind::Other;  // Io only
  std::string message;                       // what failed, for logs
  std::vector<std::filesystem::path> paths;

  // The error of an errno value from placing a watch or reading the queue:
  // ENOENT is PathNotFound, ENOSPC MaxFilesWatch, anything else Io.
  static WatchError from_errno(int code, std::string_view what,
                               std::vector<std::filesystem::path> paths = {});

  // "Generic", "Io(PermissionDenied)", "PathNotFound", "WatchNotFound",
  // "InvalidConfig", "MaxFilesWatch".
  std::string kind_name() const;

  bool operator==(const WatchError&) const = default;
};

// One delivery: the events of quiet paths in arrival order, or the errors
// the watcher met since the last one.
using Batch = std::variant<std::vector<Event>, std::vector<WatchError>>;
using Handler = std::function<void(Batch)>;

enum class Recursive : bool { No = false, Yes = true };

struct Settings {
  // A path's events are held until nothing has happened to it for this long.
  std::chrono::milliseconds timeout{200};
  // How often held events are looked at.
  std::chrono::milliseconds tick{50};
};

// One inotify record as read from the instance, its name already cut at the
// first NUL.
struct RawRecord {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;
};

// A watched folder as the translation sees it: its path, and whether it is
// one the program asked for (rather than one found below a recursive watch).
struct WatchedFolder {
  std::filesystem::path path;
  bool top = false;
};

// Translates records into events. `folder_of` gives the folder of a watch
// descriptor (none for an unknown one, whose records are dropped). Records
// about a watched folder itself (deleted, moved away, unmounted) give an
// event only for a top folder; below it, the parent's record tells.
// IN_MOVED_FROM and IN_MOVED_TO records of one cookie become one rename
// event with mode Both, old path first, at the place of the first half; a
// half without its partner in `records` is a rename From or To. An overflow
// record becomes an Other event with the rescan flag. Records that only
// keep the watch table (IN_IGNORED) give nothing.
std::vector<Event> translate(std::span<const RawRecord> records,
                             const std::function<std::optional<WatchedFolder>(int wd)>& folder_of);

// Splits a buffer read from an inotify descriptor into records; a record cut
// short at the end of the buffer is dropped.
std::vector<RawRecord> parse_records(std::span<const std::byte> buffer);

// Holds events per path and releases them once quiet: an event becomes due
// when none of its paths has seen an event for `timeout` (an event without a
// path when it is itself that old). Pure bookkeeping; the watcher's thread
// feeds it and asks for what is due at every tick.
class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Debouncer(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  void add(Event event, Clock::time_point now);
  // The due events in arrival order; they leave the debouncer.
  std::vector<Event> take_due(Clock::time_point now);
  bool empty() const { return pending_.empty(); }

 private:
  struct Held {
    Event event;
    Clock::time_point at;
  };
  std::chrono::milliseconds timeout_;
  std::vector<Held> pending_;
};

class Watcher {
 public:
  // Opens the inotify instance and starts the delivery thread. Fails when
  // either can't be had (an Io error).
  static std::expected<std::unique_ptr<Watcher>, WatchError> create(Handler handler,
                                                                    Settings settings = {});
  // Stops the delivery thread (waiting for a batch in progress unless called
  // from that thread) and closes the instance, which removes every watch.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the folder `path` (reached through a link if `path` is one);
  // recursively, every folder below it too, added as they appear, never
  // through a link. The path must exist and be a folder.
  std::expected<void, WatchError> watch(const std::filesystem::path& path, Recursive recursive);

  struct Impl;

 private:
  explicit Watcher(std::shared_ptr<Impl> impl);
  // Shared with the delivery thread, which may outlive the handle when the
  // handle is dropped from inside the handler.
  std::shared_ptr<Impl> impl_;
};

}  // namespace nolvi::platform::watcher

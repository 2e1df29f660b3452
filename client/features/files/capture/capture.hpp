#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/capture/capture.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/features/files/writes.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// The capture inbox drain: every record the clipper host (or a share from
// another program) staged in "<data root>/inbox" is filed into the journal
// page of its day in one vault, with its pictures as attachments, then
// witnessed in the vault's cache.db and deleted. A record that breaks the
// record rules is set aside as "<name>.unreadable"; set-aside entries
// expire after 30 days and unclaimed picture folders after a day.
//
//   drain::drain_inbox_into_vault(app, vault_id);        // activation, rescan
//   auto out = drain::drain_share_sheet_inbox(app, vault_id, inbox, std::nullopt,
//                                             drain::DrainMode::Watcher);
//
// Drains of one inbox run at once and interleave record by record under a
// per-inbox lock. Filing is idempotent: a record is deleted only once its
// id is witnessed or its anchor " ^<id>" is found on its day page.
//
// The pictures a shared capture brings along, copied from the capture
// inbox into the drained vault's `assets` folder before the capture is
// filed, so that its page text can embed them.
//
//   Intake intake{.state = state, .exhaustion = &latches};
//   auto assets = drain::place_shared_pictures(intake, vault_id, inbox, record_path,
//                                              record, staged);
//   // one "assets/<name>" or none per staged picture
//
// A picture whose attempt kills the process is retried for a bounded time
// and then set aside: before every attempt a guard is written into the
// record file, and the outcome removes it again. Refused pictures are
// hard-linked into "<inbox>/<id>.unreadable". The record is rewritten after
// every picture; a record whose pictures are all settled is not written.
//
// A capture route asks the application to show a capture. At most one
// waits in `PendingRoute`; the front end takes it with
// `capture_take_pending`, which files what the route needs and answers
// where to go:
//
//   pending.store(route::Record{"k3x9..."});
//   PendingCapture where = capture::take_pending_route(app);   // a day and a block
//
// Nothing in the application stores a route yet: the command answers null
// until something does.
namespace nolvi::features::files::capture {

using features::capture::CaptureRecord;
using features::capture::DecodeFailures;
using Assets = std::vector<std::optional<std::string>>;

// Attempts on one picture count at most once per 10 minutes.
inline constexpr std::uint64_t kTryGapMs = 600'000;
// Past the bound (3 tries spanning a day), unanswered attempts are deaths;
// the second quarantines the picture without another attempt.
inline constexpr std::uint32_t kBoundTries = 3;
inline constexpr std::uint64_t kBoundSpanMs = 86'400'000;
inline constexpr std::uint32_t kDeathLimit = 2;

// What one intake reaches beyond the record. The clock and the store are
// replaceable so that tests can move time and make a store fail.
struct Intake {
  kernel::config::AppState& state;
  const kernel::exhaustion::ExhaustionState* exhaustion = nullptr;  // none: no latch to feed
  std::function<std::uint64_t()> now_ms;                            // empty: the wall clock
  std::function<Result<paste::StoredAsset>(const std::filesystem::path&, paste::PreparedImage,
                                           std::string_view)>
      store;  // empty: paste::store_asset
};

// The MIME type of the picture the bytes start with ("image/png",
// "image/jpeg", "image/gif", "image/webp"); none for anything else.
std::optional<std::string_view> accepted_image_mime(std::span<const std::uint8_t> bytes);

// At least 12 bytes, "ftyp" at 4, and a HEIF major brand at 8.
bool is_heif(std::span<const std::uint8_t> bytes);

namespace drain {

// "assets/" and one plain name that an embed can hold: no further slash,
// no "[[" or "]]", no control character.
bool is_embeddable_asset_path(std::string_view rel);

// Whether picture `index` needs no attempt: its entry is a path to a file
// that still exists inside the vault, or it is null with no open guard.
bool picture_settled(const std::filesystem::path& vault_root, const Assets& assets,
                     const std::map<std::uint64_t, DecodeFailures>& decode_failures,
                     std::size_t index);

// Hard-links the staged picture into "<inbox>/<id>.unreadable" under its
// own name; an existing link of that name counts as done.
Result<void> quarantine_picture(const std::filesystem::path& inbox, std::string_view id,
                                const std::filesystem::path& staged);

// Serializes the whole record and replaces its file atomically.
Result<void> rewrite_record(const std::filesystem::path& record_path, const CaptureRecord& record);

// Places every pending picture of the record and returns one vault path
// (or none) per staged picture. `record` is changed in place: its
// `placed` and `decodeFailures` follow what was done.
Result<Assets> place_shared_pictures(const Intake& intake, std::string_view vault_id,
                                     const std::filesystem::path& inbox,
                                     const std::filesystem::path& record_path,
                                     CaptureRecord& record,
                                     const std::vector<std::filesystem::path>& staged);

// ---- The inbox drain ----

// Who drains, and so how: whether the inbox lock is waited for, whether
// pictures are taken, and whether orphaned folders are swept afterwards.
enum class DrainMode : std::uint8_t { Activation, Route, Watcher, FollowUp };

// Where a filed capture is: its journal day and its top block's index.
struct CaptureLocation {
  std::string day;
  std::uint64_t block = 0;
  bool operator==(const CaptureLocation&) const = default;
};

// What one drain did.
struct DrainOutcome {
  std::vector<std::string> filed_pages;  // in processing order, duplicates kept
  std::vector<std::string> asset_paths;
  std::optional<CaptureLocation> route_target;
  std::uint64_t filed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t deferred = 0;
  std::uint64_t refiled = 0;
  bool busy = false;
};

// The largest record file read, before and after reading.
inline constexpr std::uint64_t kMaxRecordBytes = 76'608;
inline constexpr std::size_t kMaxAttachments = 20;
// An unclaimed picture or staging folder is swept once older than this.
inline constexpr std::chrono::seconds kOrphanAge{86'400};

// What a drain reaches besides the inbox, replaceable by tests: the clock
// (the orphan sweep's and today's day), and two points inside the filing
// of a record, just before its page is written and just after.
struct DrainSeams {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::string_view rel_path)> before_page_write;
  std::function<void(std::string_view rel_path)> after_page_write;
};

// The name an inbox entry is known by: its stem and extension as the
// record rules split them ("a.json" is "a" and "json"; ".json" has no
// extension; "...json" is ".." and "json").
struct EntryName {
  std::string stem;
  std::optional<std::string> extension;
};
EntryName split_entry_name(std::string_view name);

// One or more of 0-9 and a-z: the only names a record's stem and its
// attachment folder may have.
bool is_record_id(std::string_view text);

// The capture's day as the capture rules pick it, today's taken at the
// device's current offset when one is known.
std::string device_capture_day(platform::shell::App& app,
                               const std::optional<std::string>& captured_at,
                               std::chrono::system_clock::time_point now);

// Drains `inbox` into the vault. Never fails: every failure ends in a
// record's verdict and a log event. With `route_id`, the outcome says
// where that record landed.
DrainOutcome drain_share_sheet_inbox(platform::shell::App& app, std::string_view vault_id,
                                     const std::filesystem::path& inbox,
                                     const std::optional<std::string>& route_id, DrainMode mode,
                                     const DrainSeams& seams = {});

// Activation's pass: expires old set-aside entries, drains without
// pictures, and starts (or re-arms) the follow-up task when records or
// picture folders are left.
void drain_inbox_into_vault(platform::shell::App& app, std::string_view vault_id);

// The follow-up task's body: drains for `vault_id`, then once more for each
// vault activated meanwhile (the latest), until none is pending.
void run_follow_up_drains(platform::shell::App& app, const std::filesystem::path& inbox,
                          std::string vault_id);

// Whether a follow-up task for the inbox is running now.
bool follow_up_running(const std::filesystem::path& inbox);

// The first block of the day page whose block anchor is `id`; none on any
// failure (an unknown vault, a refused path, no page, bytes not UTF-8).
std::optional<CaptureLocation> find_filed_capture(kernel::config::AppState& state,
                                                  std::string_view vault_id, std::string_view day,
                                                  std::string_view id);

// The index of the first block whose block anchor is `id`.
std::optional<std::size_t> anchored_block(const markdown::MarkdownPage& page, std::string_view id);

// Appends the capture to its day page (made when missing, even when the
// user deleted that day) through the guarded write, refused when the page
// changed since it was read. Answers the page path and the lead's index.
Result<std::pair<std::string, std::size_t>> file_into_journal_day(
    PageWrites& writes, std::string_view vault_id, std::string_view day,
    const CaptureRecord& record, const std::vector<std::string>& asset_paths,
    const DrainSeams& seams = {});

// Sets an inbox entry aside as "<name>.unreadable" (replacing a set-aside
// file of that name), with a fresh modification time so that its 30 days
// start now. A symbolic link is renamed as it is; nothing is opened.
// Answers the new path or the errno value.
std::expected<std::filesystem::path, int> quarantine_unreadable(const std::filesystem::path& path);

// Deletes the picture and staging folders no record claims once they are
// more than a day older than `now`.
void sweep_orphans(const std::filesystem::path& inbox, std::chrono::system_clock::time_point now);

// Whether the inbox still holds a picture or staging folder, which only a
// drain that takes pictures can settle.
bool holds_picture_folders(const std::filesystem::path& inbox);

}  // namespace drain

// ---- Capture routes ----

namespace route {
// Show that capture once it is filed.
struct Record {
  std::string id;
  bool operator==(const Record&) const = default;
};
// A record route that waits for a vault; `confirm` goes to the front end
// and decides what a route that waited too long becomes.
struct AwaitingVault {
  bool confirm = false;
  bool operator==(const AwaitingVault&) const = default;
};
// Open today's journal page.
struct Bare {
  bool operator==(const Bare&) const = default;
};
}  // namespace route
using CaptureRoute = std::variant<route::Record, route::AwaitingVault, route::Bare>;

// An `AwaitingVault` route is honoured this long after it was stored;
// exactly this long still counts.
inline constexpr std::chrono::seconds kAwaitingVaultLifetime{60};

// The one route waiting in the whole process, stamped with the monotonic
// moment it was stored. An earlier holder that ended abnormally does not
// stop the next.
class PendingRoute {
 public:
  explicit PendingRoute(paste::SteadyClock clock = {});

  // Stores the route now, in place of any held.
  void store(CaptureRoute route);

  struct Taken {
    CaptureRoute route;
    std::chrono::steady_clock::duration waited;
  };
  // The route, taken out of the slot in one locked step.
  std::optional<Taken> take();

 private:
  struct Held {
    CaptureRoute route;
    std::chrono::steady_clock::time_point stored_at;
  };
  paste::SteadyClock clock_;
  base::PoisonMutex<std::optional<Held>> slot_;
};

// Where the front end should go. No value: nowhere (no route, no active
// vault, or the route was dropped).
struct WaitingRecord {
  bool confirm = false;
  bool operator==(const WaitingRecord&) const = default;
};
// A journal day, at the block `seq` or (none) at its end.
struct JournalTarget {
  std::string day;
  std::optional<std::uint64_t> seq;
  bool operator==(const JournalTarget&) const = default;
};
using PendingCapture = std::variant<std::monostate, WaitingRecord, JournalTarget>;

// null, {"kind":"record","confirm"}, or {"kind":"journal","day","target":
// {"kind":"seq","seq"} or {"kind":"append"}}.
nlohmann::ordered_json to_json(const PendingCapture& pending);

// Takes the pending route while a vault is active (none: the route stays)
// and does its file work: a record route drains the inbox into the active
// vault, a bare one makes sure today's journal page exists. `seams.now`
// gives today. Never fails: what can't be placed opens today's journal.
PendingCapture take_pending_route(platform::shell::App& app, const drain::DrainSeams& seams = {});

// Today's journal page at the device's offset, made when missing (a failure
// is only logged); answers its end.
JournalTarget open_bare_route(platform::shell::App& app, std::string_view vault_id,
                              const drain::DrainSeams& seams = {});

// capture_take_pending.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::files::capture

#pragma once

// How the history view lays a page's versions out on a timeline. Every
// shown version is one `VersionRow`; consecutive revisions of one kind by
// the same devices, close enough in time for their age, form a group (one
// stretch of work), rapid saves inside a group form a run, every row has an
// age band, and the rows of a group of two or more carry the group's span.
// Ages are rolling spans from one "now" that the caller passes in, so the
// pages of one listing agree however long apart they are fetched.
//
//   auto rows = timeline::build_rows(page, entries_oldest_first, origin, devices, now);
//   // newest first; list::write_row_json(rows[0]) is the front end's form
//
// The names a row shows come from the page's current checkpoints:
//
//   auto states = label::current_checkpoints(db, vault_id, page);
//   if (auto named = timeline::named_checkpoint_at(*states, stamp, rev.content)) ...

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/decode.hpp"

namespace nolvi::features::history::timeline {

// One shown record: a revision, or a named version listed by itself.
using ListEntry = std::variant<db::decode::HistoryRevision, db::decode::HistoryCheckpoint>;

// Who made a version.
struct DeviceSpec {
  enum class Kind : std::uint8_t { ThisDevice, OtherDevice, External, Device };
  Kind kind = Kind::OtherDevice;
  std::string name;  // Device only
  friend bool operator==(const DeviceSpec&, const DeviceSpec&) = default;
};

// What this device knows of the actors that wrote a page's records.
struct DeviceContext {
  // This device's actor first (when known), then the vault's machine actors.
  std::vector<std::uint64_t> own_actors;
  // (actor, name) in the relay device list's order.
  std::vector<std::pair<std::uint64_t, std::string>> named_devices;
};

// Where a page's history begins, and the names its versions carry.
struct OriginInfo {
  bool has_origin = false;
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  // The current state of every checkpoint, newest first.
  std::vector<db::decode::HistoryCheckpoint> current_checkpoints;
};

enum class RowClass : std::uint8_t {
  Save,
  Projection,
  External,
  Restore,
  ModeChange,
  Adopted,
  Created,
  Recovery,
  Checkpoint,
  Unknown,
};
enum class RowRole : std::uint8_t { Origin, Authored, Foreign };
enum class RowContent : std::uint8_t { Stored, NotText, Missing, Tombstone, Damaged };
enum class Band : std::uint8_t { JustNow, LastHour, EarlierToday, LastWeek, LastMonth, Older };

// A group's span: how long it lasted while recent, its bounds once older.
struct SittingSpec {
  enum class Kind : std::uint8_t { Lasted, Spanned };
  Kind kind = Kind::Lasted;
  std::uint64_t ms = 0;      // Lasted
  std::int64_t from_ms = 0;  // Spanned
  std::int64_t to_ms = 0;    // Spanned
  friend bool operator==(const SittingSpec&, const SittingSpec&) = default;
};

struct VersionRow {
  std::string id;
  std::int64_t stamp = 0;
  RowClass row_class = RowClass::Unknown;
  std::optional<RowRole> role;
  std::vector<DeviceSpec> devices;
  std::string group;
  std::string run;
  bool viewable = false;
  bool restorable = false;
  RowContent content = RowContent::Missing;
  std::optional<std::string> label;
  Band band = Band::Older;
  std::optional<SittingSpec> span;
};

// The front end's texts: "save" ... "unknown"; "origin", "authored",
// "foreign"; "stored" ... "damaged"; "just_now" ... "older".
std::string_view class_label(RowClass value);
std::string_view role_label(RowRole value);
std::string_view content_label(RowContent value);
std::string_view band_label(Band value);

// The moment an entry shows: a revision's stamp, a checkpoint's named one.
std::int64_t stamp_of(const ListEntry& entry);
const db::decode::RowHead& head_of(const ListEntry& entry);

// A point in a page's history, ordered as the views list records:
// (shown_at_ms, actor, seq), ascending.
struct Position {
  std::int64_t shown_at_ms = 0;
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  friend auto operator<=>(const Position&, const Position&) = default;
};
// Where an entry stands in that order.
Position position_of(const ListEntry& entry);

// The age band of a stamp seen at `now` (a future stamp is "just_now").
Band band_at(std::int64_t stamp, std::int64_t now);

// Whether two consecutive entries (older, newer) share a group.
bool same_group(const ListEntry& older, const ListEntry& newer, std::int64_t now);

// The first labelled state (in the list's order) whose named_at_ms is
// `stamp` and whose content matches `content`; none otherwise.
std::optional<db::decode::HistoryCheckpoint> named_checkpoint_at(
    std::span<const db::decode::HistoryCheckpoint> states, std::int64_t stamp,
    const db::decode::ContentRef& content);

// The same, matched by the content's hash (none for content that has none).
std::optional<db::decode::HistoryCheckpoint> named_checkpoint_at(
    std::span<const db::decode::HistoryCheckpoint> states, std::int64_t stamp,
    const std::optional<capture::ContentHash>& hash);

// The name a revision's row shows, from the current checkpoints.
std::optional<std::string> revision_label(std::span<const db::decode::HistoryCheckpoint> states,
                                          const db::decode::HistoryRevision& revision);

// The rows of `entries` (oldest first), newest first; every id is formed
// with `page`.
std::vector<VersionRow> build_rows(const capture::PageId& page, std::span<const ListEntry> entries,
                                   const OriginInfo& origin, const DeviceContext& devices,
                                   std::int64_t now);

}  // namespace nolvi::features::history::timeline

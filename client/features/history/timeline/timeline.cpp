/*
 * Turns a page's revisions and checkpoints, given oldest first, into display rows returned newest
 * first. The central function makes a forward pass in which a row either inherits its group and
 * run from the row before it or opens new ones, then a second pass that measures each group of two
 * or more. Both passes rely on neighbours being adjacent in time order, so the reversal comes
 * last. Ages are taken against the caller's `now`; no clock is read and no state is kept between
 * calls.
 */
#include "client/features/history/timeline/timeline.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "client/features/history/commands/commands.hpp"
#include "client/features/history/commands/list.hpp"
#include "client/features/history/db/reads.hpp"

namespace nolvi::features::history::timeline {
namespace {

using db::decode::ContentRef;
using db::decode::HistoryCheckpoint;
using db::decode::HistoryRevision;

// Milliseconds, used as exclusive upper bounds for the age bands; some serve again as the gap
// allowances in same_group and as the cut between the two span forms.
constexpr std::uint64_t kFiveMinutes = 300'000;
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kWeek = 604'800'000;
constexpr std::uint64_t kThirtyDays = 2'592'000'000;
// Saves this close together (and this close to the run's first) are one run.
constexpr std::uint64_t kRunStep = 59'999;
// Compared with `<` while kRunStep is compared with `<=`, so both admit at most 59,999 ms. Saves
// at 0, 40,000 and 70,000 ms have short steps, but the third is 70,000 from the run's first and
// opens a new run.
constexpr std::uint64_t kRunLength = 60'000;

// later − earlier, 0 when negative; exact over the whole signed range.
std::uint64_t elapsed(std::int64_t later, std::int64_t earlier) {
  if (later <= earlier) return 0;
  // Converting before subtracting avoids signed overflow: for 10 and -5 the unsigned difference
  // wraps to 15, and the widest possible distance still fits.
  return static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier);
}

// The stored kind is a variant; when it holds anything but a known RevisionKind the row is still
// listed, as Unknown.
RowClass class_of(const db::decode::StoredRevisionKind& kind) {
  const auto* known = std::get_if<capture::RevisionKind>(&kind);
  if (known == nullptr) return RowClass::Unknown;
  using K = capture::RevisionKind;
  switch (*known) {
    case K::Save: return RowClass::Save;
    case K::Projection: return RowClass::Projection;
    case K::External: return RowClass::External;
    case K::Restore: return RowClass::Restore;
    case K::ModeChange: return RowClass::ModeChange;
    case K::Adopted: return RowClass::Adopted;
    case K::Created: return RowClass::Created;
    case K::Recovery: return RowClass::Recovery;
  }
  return RowClass::Unknown;
}

// Unknown gets no role at all. The default branch means that a newly added class counts as
// Authored unless it is given a case here.
std::optional<RowRole> role_of(RowClass c) {
  switch (c) {
    case RowClass::Projection:
    case RowClass::External: return RowRole::Foreign;
    case RowClass::Unknown: return std::nullopt;
    default: return RowRole::Authored;
  }
}

// The text flag matters only when the bytes are present. Owed and Gone both show as Missing, and
// build_rows derives viewable and restorable from this result.
RowContent content_kind(const ContentRef& content, db::decode::Utf8 utf8) {
  switch (content.kind) {
    case ContentRef::Kind::Present:
      return utf8 == db::decode::Utf8::Text ? RowContent::Stored : RowContent::NotText;
    case ContentRef::Kind::Owed:
    case ContentRef::Kind::Gone: return RowContent::Missing;
    case ContentRef::Kind::NoBytes: return RowContent::Tombstone;
    case ContentRef::Kind::Damaged: return RowContent::Damaged;
  }
  return RowContent::Damaged;
}

// A checkpoint's key: the page and its checkpoint id, each in hexadecimal.
std::string checkpoint_key(const capture::PageId& page, const HistoryCheckpoint& checkpoint) {
  return fmt::format("{}:{}", db::reads::page_identity_text(page),
                     db::reads::page_identity_text(checkpoint.checkpoint_id));
}

// Duplicates are removed after actors become specs, so two actors that resolve to the same spec
// appear once, in first-seen order. An external change names no device, whatever actors it
// carries.
std::vector<DeviceSpec> revision_devices(const HistoryRevision& revision, RowClass row_class,
                                         const DeviceContext& devices) {
  if (row_class == RowClass::External) return {{DeviceSpec::Kind::External, {}}};
  std::vector<DeviceSpec> out;
  for (std::uint64_t actor : revision.actors) {
    DeviceSpec spec = list::device_spec_for_actor(devices, actor);
    if (std::find(out.begin(), out.end(), spec) == out.end()) out.push_back(std::move(spec));
  }
  return out;
}

}  // namespace

// The label functions return views of string literals, which stay valid for the whole program. The
// return after each switch covers values outside the enumerators.
std::string_view class_label(RowClass value) {
  switch (value) {
    case RowClass::Save: return "save";
    case RowClass::Projection: return "projection";
    case RowClass::External: return "external";
    case RowClass::Restore: return "restore";
    case RowClass::ModeChange: return "mode-change";
    case RowClass::Adopted: return "adopted";
    case RowClass::Created: return "created";
    case RowClass::Recovery: return "recovery";
    case RowClass::Checkpoint: return "checkpoint";
    case RowClass::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view role_label(RowRole value) {
  switch (value) {
    case RowRole::Origin: return "origin";
    case RowRole::Authored: return "authored";
    case RowRole::Foreign: return "foreign";
  }
  return "authored";
}

std::string_view content_label(RowContent value) {
  switch (value) {
    case RowContent::Stored: return "stored";
    case RowContent::NotText: return "not-text";
    case RowContent::Missing: return "missing";
    case RowContent::Tombstone: return "tombstone";
    case RowContent::Damaged: return "damaged";
  }
  return "damaged";
}

std::string_view band_label(Band value) {
  switch (value) {
    case Band::JustNow: return "just_now";
    case Band::LastHour: return "last_hour";
    case Band::EarlierToday: return "earlier_today";
    case Band::LastWeek: return "last_week";
    case Band::LastMonth: return "last_month";
    case Band::Older: return "older";
  }
  return "older";
}

std::int64_t stamp_of(const ListEntry& entry) {
  if (const auto* cp = std::get_if<HistoryCheckpoint>(&entry)) return cp->named_at_ms;
  return std::get<HistoryRevision>(entry).head.minted_at_ms;
}

// The lambda spells out its reference return type; without it the head would be returned by copy
// and the outer reference would dangle. The result lives only as long as the entry.
const db::decode::RowHead& head_of(const ListEntry& entry) {
  return std::visit([](const auto& r) -> const db::decode::RowHead& { return r.head; }, entry);
}

Position position_of(const ListEntry& entry) {
  const db::decode::RowHead& head = head_of(entry);
  return {stamp_of(entry), head.actor, head.seq};
}

// Bounds are exclusive: an age of 299,999 ms is JustNow and 300,000 is LastHour. EarlierToday is a
// rolling 24 hours, not a calendar day.
Band band_at(std::int64_t stamp, std::int64_t now) {
  const std::uint64_t age = elapsed(now, stamp);
  if (age < kFiveMinutes) return Band::JustNow;
  if (age < kHour) return Band::LastHour;
  if (age < kDay) return Band::EarlierToday;
  if (age < kWeek) return Band::LastWeek;
  if (age < kThirtyDays) return Band::LastMonth;
  return Band::Older;
}

bool same_group(const ListEntry& older, const ListEntry& newer, std::int64_t now) {
  const auto* o = std::get_if<HistoryRevision>(&older);
  const auto* n = std::get_if<HistoryRevision>(&newer);
  // A checkpoint on either side ends the group, so it always stands alone between revisions.
  if (o == nullptr || n == nullptr) return false;
  const std::uint64_t age = elapsed(now, n->head.minted_at_ms);
  // The allowance follows the newer entry's age. A ten-minute gap (600,000 ms) separates two
  // revisions made an hour ago, but joins them at three days old, when the allowance is a day.
  // Stamps out of order give a gap of 0.
  const std::uint64_t gap = elapsed(n->head.minted_at_ms, o->head.minted_at_ms);
  // Older work is gathered in wider sittings.
  const std::uint64_t allowed = age < kDay ? kFiveMinutes : age < kThirtyDays ? kDay : kWeek;
  return gap < allowed && o->revision_kind == n->revision_kind && o->actors == n->actors;
}

std::optional<HistoryCheckpoint> named_checkpoint_at(
    std::span<const HistoryCheckpoint> states, std::int64_t stamp,
    const std::optional<capture::ContentHash>& hash) {
  // The first match wins, so with a newest-first list the most recent state supplies the name.
  // Unlabelled states are passed over.
  for (const auto& state : states) {
    if (state.label && state.named_at_ms == stamp &&
        list::contents_match(list::content_hash(state.content), hash)) {
      return state;
    }
  }
  return std::nullopt;
}

std::optional<HistoryCheckpoint> named_checkpoint_at(std::span<const HistoryCheckpoint> states,
                                                     std::int64_t stamp,
                                                     const ContentRef& content) {
  return named_checkpoint_at(states, stamp, list::content_hash(content));
}

std::optional<std::string> revision_label(std::span<const HistoryCheckpoint> states,
                                          const HistoryRevision& revision) {
  auto named = named_checkpoint_at(states, revision.head.minted_at_ms, revision.content);
  if (!named) return std::nullopt;
  return named->label;
}

std::vector<VersionRow> build_rows(const capture::PageId& page, std::span<const ListEntry> entries,
                                   const OriginInfo& origin, const DeviceContext& devices,
                                   std::int64_t now) {
  std::vector<VersionRow> rows;
  rows.reserve(entries.size());
  std::int64_t run_start = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ListEntry& entry = entries[i];
    const db::decode::RowHead& head = head_of(entry);
    VersionRow row;
    row.id = commands::format_revision_id(page, head.actor, static_cast<std::uint64_t>(head.seq));
    row.stamp = stamp_of(entry);
    // has_origin must be tested, since the default actor 0 and seq 0 could otherwise match a real
    // record.
    const bool is_origin =
        origin.has_origin && origin.actor == head.actor && origin.seq == head.seq;
    std::string key = row.id;
    if (const auto* cp = std::get_if<HistoryCheckpoint>(&entry)) {
      key = checkpoint_key(page, *cp);
      row.row_class = RowClass::Checkpoint;
      row.role = is_origin ? RowRole::Origin : RowRole::Authored;
      // Actor 0 on an own record is taken as this device directly, without consulting the actor
      // lists.
      row.devices = {head.actor == 0 && head.own
                         ? DeviceSpec{DeviceSpec::Kind::ThisDevice, {}}
                         : list::device_spec_for_actor(devices, head.actor)};
      row.content = content_kind(cp->content, cp->utf8);
      row.label = cp->label;
    } else {
      const auto& revision = std::get<HistoryRevision>(entry);
      row.row_class = class_of(revision.revision_kind);
      row.role = is_origin ? std::optional(RowRole::Origin) : role_of(row.row_class);
      row.devices = revision_devices(revision, row.row_class, devices);
      row.content = content_kind(revision.content, revision.utf8);
      row.label = revision_label(origin.current_checkpoints, revision);
    }
    // Content that is not text can be restored but not shown; missing, damaged and tombstone rows
    // allow neither.
    row.viewable = row.content == RowContent::Stored;
    row.restorable = row.viewable || row.content == RowContent::NotText;
    row.band = band_at(row.stamp, now);

    // Only the immediate predecessor is compared, so groups chain: recent saves at 0, 4 and 8
    // minutes form one group although its ends are 8 minutes apart. A group carries the key of its
    // oldest row.
    const bool joins_group = i > 0 && same_group(entries[i - 1], entry, now);
    row.group = joins_group ? rows.back().group : key;
    // A labelled row neither joins a run nor lets the next row join its own, so the label must be
    // set before this point.
    const bool joins_run = joins_group && !row.label && !rows.back().label &&
                           elapsed(row.stamp, rows.back().stamp) <= kRunStep &&
                           elapsed(row.stamp, run_start) < kRunLength;
    if (joins_run) {
      row.run = rows.back().run;
    } else {
      row.run = row.id;
      run_start = row.stamp;
    }
    rows.push_back(std::move(row));
  }

  for (std::size_t first = 0; first < rows.size();) {
    std::size_t end = first + 1;
    while (end < rows.size() && rows[end].group == rows[first].group) ++end;
    if (end - first > 1) {
      // The extremes are searched for, not read from the ends, so the span holds even if stamps
      // within the group are not ascending.
      const auto [low, high] = std::minmax_element(
          rows.begin() + first, rows.begin() + end,
          [](const VersionRow& a, const VersionRow& b) { return a.stamp < b.stamp; });
      // The oldest stamp decides the form: a group from 25 to 23 hours ago is Spanned and carries
      // both bounds.
      const SittingSpec span =
          elapsed(now, low->stamp) < kDay
              ? SittingSpec{SittingSpec::Kind::Lasted, elapsed(high->stamp, low->stamp), 0, 0}
              : SittingSpec{SittingSpec::Kind::Spanned, 0, low->stamp, high->stamp};
      for (std::size_t i = first; i < end; ++i) rows[i].span = span;
    }
    first = end;
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

}  // namespace nolvi::features::history::timeline

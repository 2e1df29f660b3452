/*
 * Turns the registry's entries into a picture of the feed, and that picture into JSON.
 * Registry::snapshot passes each entry through entry_view under the content lock, with one clock
 * reading for all of them. From the resulting lines alone, with the lock released, it picks the
 * head line, the badge and the time to the next change. snapshot_json and its helpers then
 * translate the result and decide nothing about visibility.
 */
#include <algorithm>
#include <array>
#include <limits>

#include "client/features/activity/activity.hpp"

namespace nolvi::features::activity {

namespace {

// Used twice: as the delay before a running task shows, and as the least duration an ended task
// needs to be shown.
constexpr std::uint64_t kShowAfterMs = 1000;
constexpr std::uint64_t kHideAfterMs = 4000;
// Both the age at which a task turns stale and the divisor that gives its age in minutes, so
// changing it changes the unit of stale_minutes too.
constexpr std::uint64_t kStaleAfterMs = 60000;

// Whole milliseconds from `from` to `to`, 0 when `to` is earlier.
std::uint64_t ms_between(Instant from, Instant to) {
  // Without this a negative difference would turn into a huge unsigned number in the cast.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Caps at the largest 32-bit value, where a plain cast would wrap 4294967296 to 0.
std::uint32_t saturate(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

// std::visit needs a call for each alternative of the label, so a new label type does not compile
// until it has an overload here.
struct LabelJson {
  Json operator()(const label::Syncing& l) const {
    return {{"kind", "syncing"}, {"vault", l.vault}};
  }
  Json operator()(const label::SyncingAssets&) const { return {{"kind", "syncing_assets"}}; }
  Json operator()(const label::Exporting& l) const {
    return {{"kind", "exporting"}, {"name", l.name}};
  }
  Json operator()(const label::ExportingVault&) const { return {{"kind", "exporting_vault"}}; }
  Json operator()(const label::Importing& l) const {
    return {{"kind", "importing"}, {"name", l.name}};
  }
  Json operator()(const label::ImportingVault&) const { return {{"kind", "importing_vault"}}; }
  Json operator()(const label::FilesNotImported& l) const {
    return {{"kind", "files_not_imported"}, {"count", l.count}};
  }
  Json operator()(const label::UnsavedChangesFound& l) const {
    return {{"kind", "unsaved_changes_found"}, {"note", l.note}};
  }
  Json operator()(const label::Paste& l) const {
    return {{"kind", "paste"}, {"notice", notice_json(l.notice)}};
  }
  Json operator()(const label::Capture& l) const {
    return {{"kind", "capture"}, {"filed", l.filed}, {"skipped", l.skipped}};
  }
  Json operator()(const label::Transcribing& l) const {
    return {{"kind", "transcribing"}, {"name", l.name}};
  }
  Json operator()(const label::Listening& l) const {
    return {{"kind", "listening"}, {"name", l.name}};
  }
  Json operator()(const label::DownloadingModel& l) const {
    return {{"kind", "downloading_model"}, {"name", l.name}, {"bytes", optional_json(l.bytes)}};
  }
  Json operator()(const label::DownloadingDetector& l) const {
    return {{"kind", "downloading_detector"}, {"bytes", l.bytes}};
  }
};

// Indexed by the numeric value of the cause: the order must follow the enum, and a cause without a
// name here would read past the end.
constexpr std::array<std::string_view, 5> kKeptCauses = {
    "gif", "unsupported_type", "unreadable_png", "unreadable_jpeg", "unreadable_webp"};

struct NoticeJson {
  Json operator()(const MetadataRemoved&) const { return {{"kind", "metadata_removed"}}; }
  Json operator()(const MetadataKept& n) const {
    return {{"kind", "metadata_kept"}, {"cause", kKeptCauses[static_cast<std::size_t>(n.cause)]}};
  }
  Json operator()(const Reused& n) const { return {{"kind", "reused"}, {"path", n.path}}; }
  Json operator()(const Resized& n) const {
    return {{"kind", "resized"},
            {"from_width", n.from_width},
            {"from_height", n.from_height},
            {"to_width", n.to_width},
            {"to_height", n.to_height},
            {"saved_bytes", optional_json(n.saved_bytes)}};
  }
  Json operator()(const Converted& n) const {
    return {{"kind", "converted"}, {"saved_bytes", optional_json(n.saved_bytes)}};
  }
};

Json reason_json(const EndReason& reason) {
  switch (reason.kind) {
    case EndReason::Kind::None: return nullptr;
    case EndReason::Kind::EndedUnexpectedly: return {{"kind", "ended_unexpectedly"}};
    case EndReason::Kind::Error: break;
  }
  Json out = Json::object();
  out["kind"] = "error";
  // An Error reason that carries no spec still goes out as an error, with null in this member.
  out["error"] = reason.error ? reason.error->serialize_json(reason.error->is_failure()) : Json();
  return out;
}

Json progress_json(const std::optional<Progress>& p) {
  if (!p) return nullptr;
  return {{"done", p->done}, {"total", p->total}};
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done: return "ok";
    case Outcome::Cancelled: return "cancelled";
    case Outcome::Failed: break;
  }
  // Failed leaves the switch and is sent as "error", as Done is sent as "ok"; the sent names
  // differ from the enum's.
  return "error";
}

}  // namespace

std::string_view source_name(ActivitySource source) {
  // Indexed by the enum value, so a new source needs its name at the matching place.
  static constexpr std::array<std::string_view, 10> kNames = {
      "sync_round", "asset_transfer", "import",   "export",     "note_export",
      "paste",      "capture",        "recovery", "transcribe", "model"};
  return kNames[static_cast<std::size_t>(source)];
}

Json notice_json(const PasteNotice& notice) { return std::visit(NoticeJson{}, notice); }

Json label_json(const ActivityLabel& label) { return std::visit(LabelJson{}, label); }

Json kind_json(ActivityKind kind) {
  if (!kind.task) return {{"kind", "message"}};
  return {{"kind", "task"}, {"determinate", kind.determinate}};
}

Json line_spec_json(const LineSpec& spec) {
  // Follows the order of LineSpec::Kind, which is used as the index.
  static constexpr std::array<std::string_view, 6> kKinds = {"message", "running",   "progress",
                                                             "done",    "cancelled", "failed"};
  Json out = Json::object();
  out["kind"] = kKinds[static_cast<std::size_t>(spec.kind)];
  out["label"] = label_json(spec.label);
  // The extra members depend on the kind: done and total come with progress only, reason with
  // failed only. A reader has to look at kind first.
  if (spec.kind == LineSpec::Kind::Progress) {
    out["done"] = spec.progress.done;
    out["total"] = spec.progress.total;
  } else if (spec.kind == LineSpec::Kind::Failed) {
    out["reason"] = reason_json(spec.reason);
  }
  return out;
}

// Empty optionals are written as null, so the set of keys is the same for each line. since_end_ms
// is not sent; it serves only to choose the head.
Json line_json(const ActivityLine& line) {
  Json out = Json::object();
  out["seq"] = line.seq;
  out["source"] = source_name(line.source);
  out["kind"] = kind_json(line.kind);
  out["lineSpec"] = line_spec_json(line.line_spec);
  out["detail"] = optional_json(line.detail);
  out["staleMinutes"] = optional_json(line.stale_minutes);
  out["progress"] = progress_json(line.progress);
  out["cancellable"] = optional_json(line.cancellable);
  out["outcome"] = line.outcome ? Json(outcome_name(*line.outcome)) : Json();
  out["visible"] = line.visible;
  out["stale"] = line.stale;
  out["showInMs"] = optional_json(line.show_in_ms);
  out["hideInMs"] = optional_json(line.hide_in_ms);
  out["unseen"] = line.unseen;
  return out;
}

// Works from its arguments alone, so lines made with the same `now` can be compared with each
// other. A live entry returns early and leaves the fields about its end at their defaults.
ActivityLine entry_view(const ActivityEntry& entry, bool ended, Instant now,
                        std::uint32_t seen_through) {
  ActivityLine line;
  line.seq = entry.seq;
  line.source = entry.source;
  line.kind = entry.kind;
  line.line_spec.label = entry.label;
  line.detail = entry.detail;
  line.progress = entry.progress;
  line.cancellable = entry.cancellable;
  line.ended = ended;
  if (!ended) {
    const std::uint64_t age = ms_between(entry.started_at, now);
    // A total of 0 gives no share to show, so the line stays a plain running one, though the raw
    // progress is still passed on.
    if (entry.progress && entry.progress->total > 0) {
      line.line_spec.kind = LineSpec::Kind::Progress;
      line.line_spec.progress = *entry.progress;
    } else {
      line.line_spec.kind = LineSpec::Kind::Running;
    }
    line.visible = age >= kShowAfterMs;
    // At an age of 400 ms the line is hidden and due in 600 ms; from 1000 ms on it is visible and
    // has no due time.
    if (age < kShowAfterMs) line.show_in_ms = static_cast<std::uint32_t>(kShowAfterMs - age);
    line.stale = age >= kStaleAfterMs;
    // The division rounds down: an age of 125000 ms gives 2 minutes.
    if (line.stale) line.stale_minutes = saturate(age / kStaleAfterMs);
    return line;
  }
  const std::uint64_t since_end = ms_between(entry.ended_at, now);
  const std::uint64_t duration = ms_between(entry.started_at, entry.ended_at);
  switch (entry.outcome) {
    case Outcome::Done:
      // Entries made by begin are not tasks, so they read as a message rather than as done.
      line.line_spec.kind = entry.kind.task ? LineSpec::Kind::Done : LineSpec::Kind::Message;
      break;
    case Outcome::Cancelled: line.line_spec.kind = LineSpec::Kind::Cancelled; break;
    case Outcome::Failed:
      line.line_spec.kind = LineSpec::Kind::Failed;
      line.line_spec.reason = entry.reason;
      break;
  }
  // A task that ran 300 ms is not shown after its end either; a message has no duration and is
  // exempt from that test. A task that ran 2500 ms and ended 1500 ms ago is visible and hides in
  // 2500 ms.
  line.visible = (!entry.kind.task || duration >= kShowAfterMs) && since_end < kHideAfterMs;
  if (since_end < kHideAfterMs)
    line.hide_in_ms = static_cast<std::uint32_t>(kHideAfterMs - since_end);
  // Independent of visible, so even a very short task that ended unexpectedly counts. With the
  // mark at 7, entry 8 is unseen and entry 7 is not.
  line.unseen = entry.unexpected && entry.seq > seen_through;
  line.outcome = entry.outcome;
  line.since_end_ms = since_end;
  return line;
}

ActivitySnapshot Registry::snapshot() {
  // Read before the lock: the picture is of the moment the call came, also
  // when it had to wait for the lock.
  const Instant now = clock_();
  ActivitySnapshot out;
  {
    // An entry that got in while this call waited may have a later time than `now`; ms_between
    // then gives 0.
    auto content = content_.lock();
    const std::uint32_t seen = content->seen_through;
    out.live.reserve(content->live.size());
    // Walks backwards so that the newest comes first; the choice of the badge below relies on this
    // order in the log.
    for (auto it = content->live.rbegin(); it != content->live.rend(); ++it) {
      out.live.push_back(entry_view(*it, false, now, seen));
    }
    out.log.reserve(content->log.size());
    for (auto it = content->log.rbegin(); it != content->log.rend(); ++it) {
      out.log.push_back(entry_view(*it, true, now, seen));
    }
  }
  // Points into the vectors of `out`, which must not grow until the line has been copied.
  const ActivityLine* head = nullptr;
  for (const ActivityLine& line : out.log) {
    if (!line.visible) continue;
    // The latest end wins: a line that ended 200 ms ago beats one that ended 900 ms ago, and at
    // equal times the higher number wins.
    if (head == nullptr || line.since_end_ms < head->since_end_ms ||
        (line.since_end_ms == head->since_end_ms && line.seq > head->seq)) {
      head = &line;
    }
  }
  // Running tasks are considered only when no ended line is visible, so a fresh result covers them
  // for up to four seconds and then gives way to the most recently started one.
  if (head == nullptr) {
    for (const ActivityLine& line : out.live) {
      if (line.visible && (head == nullptr || line.seq > head->seq)) head = &line;
    }
  }
  if (head != nullptr) out.head = *head;
  for (const ActivityLine& line : out.log) {
    if (!line.unseen) continue;
    // The log runs newest first, so the first unseen line is the one that ended last, and its text
    // goes on the badge.
    if (out.unseen_errors == 0) out.badge_spec = line.line_spec;
    ++out.unseen_errors;
  }
  // Unseen failures keep the strip up even after the last line has been hidden.
  out.strip_visible = out.head.has_value() || out.unseen_errors > 0;
  auto consider = [&](const std::optional<std::uint32_t>& v) {
    // Keeps the smallest wait: with one line due in 600 ms and another hiding in 2500 ms the
    // result is 600. It stays empty when no line has such a time.
    if (v && (!out.next_change_in_ms || *v < *out.next_change_in_ms)) out.next_change_in_ms = v;
  };
  for (const auto* list : {&out.live, &out.log}) {
    for (const ActivityLine& line : *list) {
      consider(line.show_in_ms);
      consider(line.hide_in_ms);
    }
  }
  return out;
}

// Both lists keep the snapshot's newest-first order, and a missing head, badge or next change is
// sent as null rather than left out.
Json snapshot_json(const ActivitySnapshot& snapshot) {
  Json out = Json::object();
  out["head"] = snapshot.head ? line_json(*snapshot.head) : Json();
  Json live = Json::array();
  for (const ActivityLine& line : snapshot.live) live.push_back(line_json(line));
  Json log = Json::array();
  for (const ActivityLine& line : snapshot.log) log.push_back(line_json(line));
  out["live"] = std::move(live);
  out["log"] = std::move(log);
  out["unseenErrors"] = snapshot.unseen_errors;
  out["stripVisible"] = snapshot.strip_visible;
  out["badgeSpec"] = snapshot.badge_spec ? line_spec_json(*snapshot.badge_spec) : Json();
  out["nextChangeInMs"] = optional_json(snapshot.next_change_in_ms);
  return out;
}

}  // namespace nolvi::features::activity

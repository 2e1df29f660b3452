/*
 * Turns the raw bytes of an inotify read into records, the records into events, and holds the
 * events until their paths are quiet. The watcher's thread calls parse_records, translate and
 * Debouncer::add in that order, then take_due when a tick falls due. Only the debouncer keeps
 * state between calls, and nothing here locks. Paths come from the caller's watch table through
 * folder_of, so translate has to run before that table is updated for the same records.
 */
#include <sys/inotify.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/platform/watcher/watcher.hpp"

namespace nolvi::platform::watcher {
namespace {

std::string_view target_name(Target t) {
  switch (t) {
    case Target::Any: return "any";
    case Target::File: return "file";
    case Target::Folder: return "folder";
    case Target::Other: return "other";
  }
  // Reached only by a value outside the enumerators, which still needs a text for the log.
  return "any";
}

std::string_view mode_name(RenameMode m) {
  switch (m) {
    case RenameMode::Any: return "any";
    case RenameMode::To: return "to";
    case RenameMode::From: return "from";
    case RenameMode::Both: return "both";
    case RenameMode::Other: return "other";
  }
  return "any";
}

std::string change_text(const EventKind& k) {
  switch (k.change) {
    case Change::Any: return "any";
    case Change::Data: return "data";
    case Change::Metadata: return "metadata";
    case Change::Name: return fmt::format("name({})", mode_name(k.mode));
    case Change::Other: return "other";
  }
  return "any";
}

}  // namespace

std::string describe(const EventKind& k) {
  switch (k.kind) {
    case Kind::Any: return "any";
    case Kind::Access: return "access";
    case Kind::Create: return fmt::format("create({})", target_name(k.target));
    case Kind::Modify: return fmt::format("modify({})", change_text(k));
    case Kind::Remove: return fmt::format("remove({})", target_name(k.target));
    case Kind::Other: return "other";
  }
  return "any";
}

WatchError WatchError::from_errno(int code, std::string_view what,
                                  std::vector<std::filesystem::path> paths) {
  WatchError e;
  switch (code) {
    case ENOENT: e.kind = Kind::PathNotFound; break;
    case ENOSPC: e.kind = Kind::MaxFilesWatch; break;
    // Only this branch sets io_kind; the two kinds above leave it at its default.
    default:
      e.kind = Kind::Io;
      e.io_kind = io_error_kind_from_errno(code);
      break;
  }
  e.message = fmt::format("{}: {}", what, os_error_text(code));
  e.paths = std::move(paths);
  return e;
}

std::string WatchError::kind_name() const {
  switch (kind) {
    case Kind::Generic: return "Generic";
    case Kind::Io: return fmt::format("Io({})", io_error_kind_name(io_kind));
    case Kind::PathNotFound: return "PathNotFound";
    case Kind::WatchNotFound: return "WatchNotFound";
    case Kind::InvalidConfig: return "InvalidConfig";
    case Kind::MaxFilesWatch: return "MaxFilesWatch";
  }
  return "Generic";
}

std::vector<RawRecord> parse_records(std::span<const std::byte> buffer) {
  std::vector<RawRecord> out;
  std::size_t at = 0;
  // `at` never passes the buffer's end, since a record is checked to fit before it is stepped
  // over, so this unsigned subtraction can't wrap.
  while (buffer.size() - at >= sizeof(inotify_event)) {
    inotify_event head{};
    // Copied out because a byte buffer promises no alignment for the struct.
    std::memcpy(&head, buffer.data() + at, sizeof head);
    const std::size_t size = sizeof head + head.len;
    if (buffer.size() - at < size) break;
    RawRecord r{head.wd, head.mask, head.cookie, {}};
    if (head.len > 0) {
      const char* name = reinterpret_cast<const char*>(buffer.data() + at + sizeof head);
      // len counts the NUL padding after the name: "a.md" may come with len 16, which gives a
      // 4-character name while `at` still moves by the header plus 16.
      r.name.assign(name, ::strnlen(name, head.len));
    }
    out.push_back(std::move(r));
    at += size;
  }
  return out;
}

std::vector<Event> translate(std::span<const RawRecord> records,
                             const std::function<std::optional<WatchedFolder>(int wd)>& folder_of) {
  std::vector<Event> out;
  // Marks second halves already merged into an earlier rename, so that they aren't reported again
  // as a rename To.
  std::vector<bool> taken(records.size(), false);

  for (std::size_t i = 0; i < records.size(); ++i) {
    if (taken[i]) continue;
    const RawRecord& r = records[i];
    // Tested before the folder lookup: an overflow record belongs to no watch and would be dropped
    // there.
    if ((r.mask & IN_Q_OVERFLOW) != 0) {
      out.push_back(Event{EventKind::other(), {}, true});
      continue;
    }
    if ((r.mask & IN_IGNORED) != 0) continue;
    auto folder = folder_of(r.wd);
    if (!folder) continue;
    // A record without a name is about the watched folder itself.
    const std::filesystem::path path = r.name.empty() ? folder->path : folder->path / r.name;
    const Target target = (r.mask & IN_ISDIR) != 0 ? Target::Folder : Target::File;

    if ((r.mask & IN_MOVED_FROM) != 0) {
      // The other half of a rename within the watched folders carries the
      // same cookie and comes right after in the queue.
      std::optional<std::filesystem::path> to;
      // Unrelated records in between are passed over. With cookie 7 on a From for a.md and on a
      // later To for b.md, one event {a.md, b.md} results and the later record is marked taken. If
      // the destination's watch is unknown, the search still ends and the event stays a From.
      for (std::size_t j = i + 1; j < records.size() && r.cookie != 0; ++j) {
        const RawRecord& o = records[j];
        if (taken[j] || (o.mask & IN_MOVED_TO) == 0 || o.cookie != r.cookie) continue;
        if (auto dest = folder_of(o.wd)) {
          to = o.name.empty() ? dest->path : dest->path / o.name;
          taken[j] = true;
        }
        break;
      }
      if (to) {
        out.push_back(Event{EventKind::rename(RenameMode::Both), {path, *to}, false});
      } else {
        out.push_back(Event{EventKind::rename(RenameMode::From), {path}, false});
      }
      continue;
    }
    if ((r.mask & IN_MOVED_TO) != 0) {
      out.push_back(Event{EventKind::rename(RenameMode::To), {path}, false});
      continue;
    }
    // One record gives at most one event, so the first matching bit in this chain decides.
    if ((r.mask & IN_CREATE) != 0) {
      out.push_back(Event{EventKind::create(target), {path}, false});
    } else if ((r.mask & IN_DELETE) != 0) {
      out.push_back(Event{EventKind::remove(target), {path}, false});
    } else if ((r.mask & IN_MODIFY) != 0) {
      out.push_back(Event{EventKind::modify(Change::Data), {path}, false});
    } else if ((r.mask & IN_ATTRIB) != 0) {
      out.push_back(Event{EventKind::modify(Change::Metadata), {path}, false});
    } else if ((r.mask & (IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
      if (folder->top) out.push_back(Event{EventKind::remove(Target::Folder), {path}, false});
    } else if ((r.mask & IN_MOVE_SELF) != 0) {
      // The record doesn't say where the folder went, so only the old path can be given.
      if (folder->top) out.push_back(Event{EventKind::rename(RenameMode::From), {path}, false});
    }
  }
  return out;
}

void Debouncer::add(Event event, Clock::time_point now) {
  // Events are appended and never merged, which keeps arrival order.
  pending_.push_back(Held{std::move(event), now});
}

// Works in two passes, since a later event can hold back an earlier one on the same path. With a
// timeout of 200 ms and events for one path at 0 and 150, nothing is due at 200 and both are
// released at 350.
std::vector<Event> Debouncer::take_due(Clock::time_point now) {
  // The latest moment each path saw an event.
  std::unordered_map<std::string, Clock::time_point> last;
  for (const Held& h : pending_) {
    for (const auto& p : h.event.paths) {
      auto [it, fresh] = last.try_emplace(p.native(), h.at);
      if (!fresh && it->second < h.at) it->second = h.at;
    }
  }
  std::vector<Event> due;
  std::vector<Held> keep;
  for (Held& h : pending_) {
    // The event's own age decides alone when it has no paths, as with an overflow.
    bool quiet = h.at + timeout_ <= now;
    for (const auto& p : h.event.paths) {
      // The first pass entered every path, so this lookup never inserts. A rename with two paths
      // waits until both are quiet.
      if (last[p.native()] + timeout_ > now) quiet = false;
    }
    if (quiet) {
      due.push_back(std::move(h.event));
    } else {
      keep.push_back(std::move(h));
    }
  }
  pending_ = std::move(keep);
  return due;
}

}  // namespace nolvi::platform::watcher

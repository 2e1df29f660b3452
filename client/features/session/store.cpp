/*
 * Reads, repairs and writes the session file. Loading runs read_file, js::parse, read_session and
 * sanitize_workspace_session in that order, and a failure on the way ends in an empty session.
 * Saving first probes the version on disk, then repairs, renders and replaces the file, and
 * reports failure to its caller. Both hold the store's lock throughout, so two calls on one store
 * can't interleave. The reader faults on a wrong type in the strict fields, while layouts and
 * focus paths are repaired or reset instead.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/session/session.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::features::session {

namespace js = base::json_strict;

namespace {

constexpr std::size_t kMaxRecent = 20;
// The largest session file read or written: far above what the configured
// vaults' contexts, each held to its limits, take. A caller can't make a
// file that takes seconds to read.
constexpr std::uint64_t kMaxSessionBytes = 1u << 20;
constexpr std::size_t kMaxExpanded = 500;

using Fault = std::unexpected<std::string>;

std::string invalid_type(const js::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", js::describe(v), expected);
}

// The named keys of one object, each at most once; others are skipped.
template <std::size_t N>
std::expected<std::array<const js::Value*, N>, std::string> named_members(
    const js::Value& value, const std::array<std::string_view, N>& names,
    std::string_view expected) {
  const js::Object* members = value.as_object();
  if (members == nullptr) return Fault(invalid_type(value, expected));
  // Slots follow the order of `names`, so callers pick members by position. A null pointer means
  // the key was absent; a key holding JSON null still fills its slot.
  std::array<const js::Value*, N> out{};
  for (const js::Member& m : *members) {
    auto it = std::ranges::find(names, m.key);
    if (it == names.end()) continue;
    const std::size_t i = static_cast<std::size_t>(it - names.begin());
    if (out[i] != nullptr) return Fault(fmt::format("duplicate field `{}`", m.key));
    out[i] = &m.value;
  }
  return out;
}

// Strict: an absent list, a null or a single element that isn't a string is a fault, while an
// empty list is accepted.
std::expected<std::vector<std::string>, std::string> strings(const js::Value* v,
                                                             std::string_view key) {
  if (v == nullptr) return Fault(fmt::format("missing field `{}`", key));
  const js::Array* items = v->as_array();
  if (items == nullptr) return Fault(invalid_type(*v, "a sequence"));
  std::vector<std::string> out;
  for (const js::Value& item : *items) {
    if (item.as_string() == nullptr) return Fault(invalid_type(item, "a string"));
    out.push_back(*item.as_string());
  }
  return out;
}

// Lenient: anything but a list of whole non-negative numbers is the empty
// list; integral doubles up to 2^64 saturate.
std::vector<std::uint64_t> focused_path(const js::Value* v) {
  if (v == nullptr || v->as_array() == nullptr) return {};
  std::vector<std::uint64_t> out;
  for (const js::Value& item : *v->as_array()) {
    if (const auto* u = item.as_unsigned()) {
      out.push_back(*u);
    } else if (const auto* f = item.as_float(); f != nullptr && std::isfinite(*f) && *f >= 0 &&
                                                std::trunc(*f) == *f &&
                                                *f <= 18446744073709551616.0) {
      // 18446744073709551615.0 rounds to 2^64 as a double, so this test catches exactly 2^64,
      // whose conversion to a 64-bit integer would be undefined. The next double below, 2^64 -
      // 2048, converts as it is.
      out.push_back(*f >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(*f));
    } else {
      return {};
    }
  }
  return out;
}

// A version: an integer from 0 to 255.
std::expected<std::uint8_t, std::string> version_byte(const js::Value& v) {
  if (const std::uint64_t* n = v.as_unsigned()) {
    if (*n <= 255) return static_cast<std::uint8_t>(*n);
    return Fault(fmt::format("invalid value: integer `{}`, expected u8", *n));
  }
  if (const std::int64_t* n = v.as_signed()) {
    return Fault(fmt::format("invalid value: integer `{}`, expected u8", *n));
  }
  return Fault(invalid_type(v, "u8"));
}

// The version of the file on disk as the writer sees it: only "version" is
// looked at (absent counts as the current one), but the file must be JSON
// and the version one byte; none when it is not.
std::optional<std::uint8_t> probe_version(std::string_view bytes) {
  // Files with version 4, version 3 and no version give 4, 3 and 3; of these
  // save_workspace_session leaves only the first in place.
  auto value = js::parse(bytes);
  if (!value) return std::nullopt;
  auto m = named_members(*value, std::array<std::string_view, 1>{"version"}, "struct VersionProbe");
  if (!m) return std::nullopt;
  if ((*m)[0] == nullptr) return kSessionVersion;
  auto v = version_byte(*(*m)[0]);
  return v ? std::optional<std::uint8_t>(*v) : std::nullopt;
}

// A fresh Taken makes ids and singleton views unique within one vault, not across vaults. When no
// tab survives the result is an empty group, so a layout always has a group that can take the
// focus.
layout::LayoutNode repaired(const js::Value& value) {
  layout::Taken taken;
  auto node = layout::repair_node(value, 1, taken);
  return node ? std::move(*node) : layout::LayoutNode{layout::LayoutGroup{}};
}

std::expected<VaultContext, std::string> read_context(const js::Value& value) {
  // "now_strip_collapsed" is never read from input: like any other key
  // it is skipped.
  static constexpr std::array<std::string_view, 5> kNames = {"layout", "focused_group", "recent",
                                                             "expanded", "now_strip_open"};
  auto m = named_members(value, kNames, "struct VaultContext");
  if (!m) return Fault(std::move(m.error()));
  VaultContext out;
  // Without a layout key the field keeps its default, an empty group, as that is the variant's
  // first alternative.
  if ((*m)[0] != nullptr) out.layout = repaired(*(*m)[0]);
  out.focused_group = focused_path((*m)[1]);
  auto recent = strings((*m)[2], "recent");
  if (!recent) return Fault(std::move(recent.error()));
  out.recent = std::move(*recent);
  auto expanded = strings((*m)[3], "expanded");
  if (!expanded) return Fault(std::move(expanded.error()));
  out.expanded = std::move(*expanded);
  if (const js::Value* open = (*m)[4]) {
    if (open->as_bool() == nullptr) return Fault(invalid_type(*open, "a boolean"));
    out.now_strip_open = *open->as_bool();
  }
  return out;
}

// Whether `path` leads from the root through splits to a group.
bool names_a_group(const layout::LayoutNode& root, const std::vector<std::uint64_t>& path) {
  // An empty path names the root, so it fits only a layout that is a single group. For a split of
  // two groups {0} and {1} are valid, while {2} and {0, 0} are not.
  const layout::LayoutNode* at = &root;
  for (std::uint64_t index : path) {
    const auto* split = std::get_if<layout::LayoutSplit>(&at->node);
    if (split == nullptr || index >= split->children.size()) return false;
    at = &split->children[index];
  }
  return at->is_group();
}

// Keeps the first of equal entries, in order, and cuts only afterwards, so duplicates and empty
// entries use up no places: {"a", "", "b", "a"} with limit 2 gives {"a", "b"}.
void keep_distinct(std::vector<std::string>& list, std::size_t limit) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& item : list) {
    // The set stores its own copy, so the item can still be moved out below.
    if (item.empty() || !seen.insert(item).second) continue;
    out.push_back(std::move(item));
  }
  if (out.size() > limit) out.resize(limit);
  list = std::move(out);
}

Json context_json(const VaultContext& c) {
  Json out = Json::object();
  out["layout"] = layout::to_json(c.layout);
  out["focused_group"] = c.focused_group;
  out["recent"] = c.recent;
  out["expanded"] = c.expanded;
  out["now_strip_open"] = c.now_strip_open;
  out["now_strip_collapsed"] = c.now_strip_collapsed;
  return out;
}

// Missing is kept apart from Failed because loading warns about a failed read but stays silent
// about a missing file.
enum class FileRead { Read, Missing, Failed };

// The whole file, or why not.
FileRead read_file(const std::filesystem::path& path, std::string& bytes, std::string& error) {
  // O_NONBLOCK: a FIFO standing at the path is refused by the read, never
  // waited on.
  kernel::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return FileRead::Missing;
    error = IoError::from_errno(errno).text();
    return FileRead::Failed;
  }
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the file that is then read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    error = IoError::from_errno(errno).text();
    return FileRead::Failed;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSessionBytes) {
    error = fmt::format("not a regular file of at most {} bytes", kMaxSessionBytes);
    return FileRead::Failed;
  }
  auto read = kernel::fs::read_all(fd);
  if (!read) {
    error = read.error().detail();
    return FileRead::Failed;
  }
  bytes = std::move(*read);
  return FileRead::Read;
}

}  // namespace

// Any one-byte version passes here, since load_workspace_session compares it later and
// save_workspace_session overwrites it. One faulty vault fails the whole session. An absent
// "vaults" gives no vaults, but a null one is a fault.
std::expected<WorkspaceSession, std::string> read_session(const js::Value& value) {
  static constexpr std::array<std::string_view, 3> kNames = {"version", "active_vault_id",
                                                             "vaults"};
  auto m = named_members(value, kNames, "struct WorkspaceSession");
  if (!m) return Fault(std::move(m.error()));
  WorkspaceSession out;
  const js::Value* version = (*m)[0];
  if (version == nullptr) return Fault("missing field `version`");
  auto v = version_byte(*version);
  if (!v) return Fault(std::move(v.error()));
  out.version = *v;
  if (const js::Value* active = (*m)[1]; active != nullptr && !active->is_null()) {
    if (active->as_string() == nullptr) return Fault(invalid_type(*active, "a string"));
    out.active_vault_id = *active->as_string();
  }
  if (const js::Value* vaults = (*m)[2]) {
    const js::Object* entries = vaults->as_object();
    if (entries == nullptr) return Fault(invalid_type(*vaults, "a map"));
    for (const js::Member& entry : *entries) {
      auto context = read_context(entry.value);
      if (!context) return Fault(std::move(context.error()));
      out.vaults.insert_or_assign(entry.key, std::move(*context));  // the later one stays
    }
  }
  return out;
}

// The order matters: the repair yields unique ids and splits of at least two children, the module
// flags are applied to that tree, merging may change its shape, and only then can the focus path
// be checked against it.
void sanitize_workspace_session(WorkspaceSession& session, const ModuleFlags& flags) {
  for (auto& [id, c] : session.vaults) {
    c.layout = repaired(layout::to_value(c.layout));
    layout::apply_modules(c.layout, flags);
    // Each turn merges one split. With 13 groups, merging a split of three leaves 11 and the loop
    // ends. A lone group can't shrink further, hence the break.
    while (layout::group_count(c.layout) > layout::kMaxGroups) {
      auto [was_group, node] = layout::collapse_deepest(std::move(c.layout));
      c.layout = std::move(node);
      if (was_group) break;
    }
    if (!names_a_group(c.layout, c.focused_group)) {
      c.focused_group = layout::first_group_path(c.layout);
    }
    keep_distinct(c.recent, kMaxRecent);
    keep_distinct(c.expanded, kMaxExpanded);
    c.now_strip_collapsed = true;
  }
  session.vaults.erase("");
}

Json to_json(const WorkspaceSession& session) {
  Json out = Json::object();
  out["version"] = session.version;
  out["active_vault_id"] = session.active_vault_id ? Json(*session.active_vault_id) : Json();
  Json vaults = Json::object();
  for (const auto& [id, c] : session.vaults) vaults[id] = context_json(c);
  out["vaults"] = std::move(vaults);
  return out;
}

Result<std::string> write_pretty(const WorkspaceSession& session) {
  // An exception leaving here while save_workspace_session holds the lock would poison the store
  // for good, so it is turned into an error result.
  try {
    return to_json(session).dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(CommandError::io(IoError(IoErrorKind::Other, e.what())));
  }
}

WorkspaceSession load_workspace_session(WorkspaceSessionStore& store, const ModuleFlags& flags) {
  auto guard = store.lock.lock();
  if (guard.poisoned()) {
    log::warn(kLogTarget, "workspace session lock poisoned; using empty session");
    return {};
  }
  std::string bytes, error;
  switch (read_file(store.path, bytes, error)) {
    case FileRead::Missing: return {};
    case FileRead::Failed:
      log::warn(kLogTarget, "workspace session read failed",
                {{"error", error}, {"path", base::redacted_path(store.path)}});
      return {};
    case FileRead::Read: break;
  }
  auto value = js::parse(bytes);
  // A parse error is put in the same form as a read_session fault, so one branch below logs both.
  auto session =
      value ? read_session(*value)
            : std::expected<WorkspaceSession, std::string>(std::unexpected(value.error().text()));
  if (!session) {
    log::warn(kLogTarget, "workspace session is malformed; using empty session",
              {{"error", session.error()}, {"path", base::redacted_path(store.path)}});
    return {};
  }
  // Compared after the shape, so a file of version 2 or 4 gets here only if it also passes
  // read_session. Loading leaves the file untouched; an older one is replaced by the next
  // successful save.
  if (session->version != kSessionVersion) {
    log::warn(kLogTarget, "unsupported workspace session version; using empty session",
              {{"version", session->version}, {"expected", kSessionVersion}});
    return {};
  }
  sanitize_workspace_session(*session, flags);
  return std::move(*session);
}

Result<void> save_workspace_session(WorkspaceSessionStore& store, WorkspaceSession session,
                                    const ModuleFlags& flags) {
  // The lock covers the probe and the write together; otherwise another save on this store could
  // put a newer file in place between them.
  auto guard = store.lock.lock();
  if (guard.poisoned()) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "workspace session lock poisoned")));
  }
  std::string bytes, error;
  if (read_file(store.path, bytes, error) == FileRead::Read) {
    // A file that can't be read or probed is written over; only a newer
    // one is kept.
    if (auto disk = probe_version(bytes); disk && *disk > kSessionVersion) {
      log::warn(kLogTarget, "workspace session on disk is newer; skipping write",
                {{"disk_version", *disk}, {"expected", kSessionVersion}});
      // Counts as success, so the caller can't tell a skipped write from a finished one.
      return {};
    }
  }
  session.version = kSessionVersion;
  sanitize_workspace_session(session, flags);
  auto text = write_pretty(session);
  if (!text) return std::unexpected(std::move(text.error()));
  // The same limit as in read_file: a larger text could be written but the next load would refuse
  // it. Exactly 1048576 bytes pass both tests.
  if (text->size() > kMaxSessionBytes) {
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::InvalidInput,
                fmt::format("the workspace session would take {} bytes, more than the {} it may",
                            text->size(), kMaxSessionBytes))));
  }
  return kernel::fs::write_atomic(store.path, *text, false);
}

void register_session_states(platform::shell::App& app) {
  // A store registered before stays; the new one is dropped.
  app.states().manage(std::make_shared<WorkspaceSessionStore>(kernel::paths::session_file()));
}

}  // namespace nolvi::features::session

#pragma once

// The workspace session: for every vault the arrangement of split panes,
// tab groups and tabs the front end shows, its focused group, recent list,
// expanded entries and now strip, and which vault was active; kept in
// "session.json" in the state folder. Nothing is kept in memory: every load
// reads the file and every set replaces it. What the front end sends, and
// what a file from another build holds, is repaired to fixed limits on every
// read and every write. Also the [session] launch preference.
//
//   auto flags = modules::enabled_modules(config);     // before the session lock
//   WorkspaceSession s = session::load_workspace_session(store, flags);
//
// Lock order: the module flags (the configuration lock) are read before the
// session lock is taken, never under it.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/base/json_strict.hpp"
#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/modules/modules.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::features::session {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::session";
inline constexpr std::uint8_t kSessionVersion = 3;

using Json = platform::shell::Json;
using ModuleFlags = modules::ModulesConfig;

// ------------------------------------------------------------ the layout tree

namespace layout {

enum class SplitAxis : std::uint8_t { Row, Col };
enum class TabView : std::uint8_t { Editor, Journal, Tasks };

struct LayoutTab {
  std::string id;
  TabView view = TabView::Editor;
  std::optional<std::string> note_path;
  double scroll = 0;
  bool operator==(const LayoutTab&) const = default;
};

struct LayoutNode;
struct LayoutSplit {
  SplitAxis axis = SplitAxis::Row;
  std::vector<double> ratios;
  std::vector<LayoutNode> children;
  bool operator==(const LayoutSplit&) const;
};
struct LayoutGroup {
  std::vector<LayoutTab> tabs;
  std::optional<std::string> active_tab;
  bool operator==(const LayoutGroup&) const = default;
};
struct LayoutNode {
  std::variant<LayoutGroup, LayoutSplit> node;
  bool is_group() const { return std::holds_alternative<LayoutGroup>(node); }
  bool operator==(const LayoutNode&) const = default;
};

inline constexpr std::size_t kMaxSplitDepth = 4;
inline constexpr std::size_t kMaxTabs = 20;
inline constexpr std::size_t kMaxGroups = 12;

// Ids and singleton views ("journal", "tasks") already used while one
// vault's layout is rebuilt.
struct Taken {
  std::set<std::string> ids;
  std::set<std::string> singletons;
};

// The lenient reader: keeps what is usable, repairs or drops the rest;
// none when nothing survives.
std::optional<LayoutNode> repair_node(const base::json_strict::Value& value, std::size_t depth,
                                      Taken& taken);
// The JSON form, to run a stored tree through the reader again.
base::json_strict::Value to_value(const LayoutNode& node);
// Journal and tasks tabs of switched-off modules become editor tabs.
void apply_modules(LayoutNode& node, const ModuleFlags& flags);
std::size_t group_count(const LayoutNode& node);
std::size_t depth(const LayoutNode& node);
// Merges the split reached through the first deepest children; whether the
// node was a group already.
std::pair<bool, LayoutNode> collapse_deepest(LayoutNode node);
LayoutGroup flatten_to_group(const LayoutNode& node);
// At most 20 tabs, keeping a later active tab in the 20th place.
std::vector<LayoutTab> cap_tabs(std::vector<LayoutTab> tabs,
                                const std::optional<std::string>& active);
std::vector<std::uint64_t> first_group_path(const LayoutNode& node);
// The JSON form as written in the file and in replies.
Json to_json(const LayoutNode& node);

}  // namespace layout

// ------------------------------------------------------------ the session

struct VaultContext {
  layout::LayoutNode layout;
  std::vector<std::uint64_t> focused_group;
  std::vector<std::string> recent;
  std::vector<std::string> expanded;
  bool now_strip_open = false;
  bool now_strip_collapsed = true;  // true whenever read
};

struct WorkspaceSession {
  std::uint8_t version = kSessionVersion;
  std::optional<std::string> active_vault_id;
  std::map<std::string, VaultContext> vaults;  // byte-wise order of the id
};

// The session as the file or the front end wrote it, before any repair; the
// message of the first fault when it breaks the input rules (a named key
// twice in one object, a strict key of the wrong type, a missing "version",
// "recent" or "expanded").
std::expected<WorkspaceSession, std::string> read_session(const base::json_strict::Value& value);
// Repairs every entry to the limits, in place.
void sanitize_workspace_session(WorkspaceSession& session, const ModuleFlags& flags);
Json to_json(const WorkspaceSession& session);
// The file's form: two-space indentation, no final newline. A session that
// can't be rendered fails with the renderer's message.
Result<std::string> write_pretty(const WorkspaceSession& session);

// The session file and the lock around every access to it. A holder that
// threw leaves it poisoned for good: loads then give the empty session and
// sets fail.
struct WorkspaceSessionStore {
  explicit WorkspaceSessionStore(std::filesystem::path file) : path(std::move(file)) {}
  std::filesystem::path path;
  base::PoisonMutex<bool> lock;
};

// Never fails: a missing, unreadable, malformed or other-version file gives
// the empty session (all but a missing file with a warning).
WorkspaceSession load_workspace_session(WorkspaceSessionStore& store, const ModuleFlags& flags);
// Normalises and writes `session` as version 3; a file on disk of a newer
// version is left alone (and that is no failure).
Result<void> save_workspace_session(WorkspaceSessionStore& store, WorkspaceSession session,
                                    const ModuleFlags& flags);

// Registers the store for `kernel::paths::session_file()` unless one is
// registered.
void register_session_states(platform::shell::App& app);

// ------------------------------------------------------------ launch

enum class LaunchPreference : std::uint8_t { LastSession, Journal };
inline constexpr std::array<std::string_view, 2> kLaunchNames = {"last_session", "journal"};

struct SessionSection {
  static constexpr std::string_view key = "session";
  LaunchPreference open_at_launch = LaunchPreference::LastSession;
  static kernel::config::ReadResult<SessionSection> read(const toml::node* node);
};

struct LaunchChoice {
  LaunchPreference preference = LaunchPreference::LastSession;
  LaunchPreference resolved = LaunchPreference::LastSession;
};
// The stored preference and the effective one (journal only while the
// journal module is on). The module flags are read after the section's read
// has let the configuration lock go.
Result<LaunchChoice> read_launch(kernel::config::AppState& state);
// Sets [session] open_at_launch, appending the table when the file has none;
// every other byte stays. "`session` is not a table" when the key holds
// anything else, an inline table included; nothing is written then.
Result<void> write_launch(kernel::config::AppState& state, LaunchPreference preference);

// get_workspace_session, set_workspace_session, get_open_at_launch and
// set_open_at_launch.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::session

namespace nolvi::platform::shell::args {

// The `session` argument of set_workspace_session, read by the session's
// own input rules.
template <>
struct WrittenArgReader<features::session::WorkspaceSession> {
  static std::expected<features::session::WorkspaceSession, std::string> read(
      const base::json_strict::Value& value) {
    return features::session::read_session(value);
  }
};

}  // namespace nolvi::platform::shell::args

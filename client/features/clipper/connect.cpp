/*
 * Sets up Firefox to start this executable as the clipper's host, and tells whether that setup
 * still holds. connect_firefox writes the manifest and then the marker, and ends in
 * firefox_status, the same check that current_status runs. Both sides take the executable and data
 * root from host_executable_path and data_root_text, so what is written and what is compared have
 * one form. The command handlers at the end pass these results, and the time of a vault's last
 * clip, to the shell as JSON.
 */
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "client/base/json_strict.hpp"
#include "client/base/path_text.hpp"
#include "client/features/clipper/clipper.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/paths.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::clipper {

namespace {

namespace stdfs = std::filesystem;
namespace strict = base::json_strict;
using Json = nlohmann::ordered_json;

std::string manifest_name() { return std::string(kHostName) + ".json"; }

// The fields of a host manifest that the status compares.
struct HostManifest {
  std::string name;
  std::string path;
  std::string type;
  std::vector<std::string> allowed_extensions;
};

// All five fields, each once and of its type; other fields are ignored.
std::optional<HostManifest> parse_manifest(std::string_view text) {
  // Parsing is all or nothing: one bad field gives none for the whole manifest, which
  // firefox_status reports as not set up.
  auto value = strict::parse(text);
  if (!value) return std::nullopt;
  const strict::Object* object = value->as_object();
  if (!object) return std::nullopt;
  std::optional<std::string> name, description, path, type;
  std::optional<std::vector<std::string>> extensions;
  auto take_text = [](const strict::Value& v, std::optional<std::string>& into) {
    const std::string* s = v.as_string();
    // An `into` already filled means the key came twice, which is refused instead of letting the
    // last one win.
    if (!s || into) return false;
    into = *s;
    return true;
  };
  for (const strict::Member& m : *object) {
    if (m.key == "name") {
      if (!take_text(m.value, name)) return std::nullopt;
    } else if (m.key == "description") {
      if (!take_text(m.value, description)) return std::nullopt;
    } else if (m.key == "path") {
      if (!take_text(m.value, path)) return std::nullopt;
    } else if (m.key == "type") {
      if (!take_text(m.value, type)) return std::nullopt;
    } else if (m.key == "allowed_extensions") {
      const strict::Array* list = m.value.as_array();
      if (!list || extensions) return std::nullopt;
      // Filled before the loop, so an empty list still counts as present; is_ours then turns it
      // down for lacking the id.
      extensions.emplace();
      for (const strict::Value& e : *list) {
        const std::string* s = e.as_string();
        if (!s) return std::nullopt;
        extensions->push_back(*s);
      }
    }
  }
  // The description must be there but is not kept, since its wording has no effect on the status.
  if (!name || !description || !path || !type || !extensions) return std::nullopt;
  // The values are matched to the fields by position, so this order must follow HostManifest's
  // declaration.
  return HostManifest{std::move(*name), std::move(*path), std::move(*type), std::move(*extensions)};
}

// Other extensions may be listed beside ours. The path only has to be non-empty here:
// firefox_status compares it later, to tell a moved executable from a foreign manifest.
bool is_ours(const HostManifest& m) {
  return m.name == kHostName && m.type == "stdio" && !m.path.empty() &&
         std::find(m.allowed_extensions.begin(), m.allowed_extensions.end(), kExtensionId) !=
             m.allowed_extensions.end();
}

}  // namespace

std::string_view clipper_state_text(ClipperState state) {
  switch (state) {
    case ClipperState::NotSetUp: return "notSetUp";
    case ClipperState::NolviMoved: return "nolviMoved";
    case ClipperState::Connected: return "connected";
    case ClipperState::DataFolderMoved: return "dataFolderMoved";
  }
  // Reached only by a value outside the enumerators; a new state needs its own case above.
  return "notSetUp";
}

Json to_json(const ClipperStatus& status) {
  Json out = Json::object();
  out["state"] = clipper_state_text(status.state);
  out["manifestPath"] = status.manifest_path;
  out["manifestPresent"] = status.manifest_present;
  out["dataRoot"] = status.data_root;
  return out;
}

Result<std::string> host_executable_path() {
  stdfs::path exe;
  // Inside an AppImage the running executable lies in a temporary mount that is gone after exit,
  // so the browser could not start it from there later. APPIMAGE names the lasting file.
  if (const char* appimage = std::getenv("APPIMAGE")) {
    exe = appimage;
  } else {
    std::error_code ec;
    exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(CommandError::io(IoError::from_errno(ec.value())));
  }
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(exe, ec);
  // When the path can't be resolved, for instance because the file is missing, it is used as it
  // stands instead of failing.
  return base::utf8_lossy((ec ? exe : canonical).native());
}

std::string data_root_text() { return base::utf8_lossy(kernel::paths::data_dir().native()); }

std::string host_manifest(std::string_view executable) {
  Json manifest = Json::object();
  manifest["name"] = kHostName;
  manifest["description"] = kHostDescription;
  manifest["path"] = executable;
  manifest["type"] = "stdio";
  manifest["allowed_extensions"] = Json::array({kExtensionId});
  // dump throws on text that is not valid UTF-8, so callers must be ready for an exception, as
  // connect_firefox is.
  return manifest.dump(2);
}

ClipperStatus firefox_status(const std::optional<stdfs::path>& folder, std::string_view executable,
                             std::string_view data_root) {
  // The state starts as NotSetUp and changes only once the manifest is known to be ours, so the
  // early returns need not set it.
  ClipperStatus status;
  status.data_root = std::string(data_root);
  if (!folder) return status;
  const stdfs::path manifest = *folder / manifest_name();
  status.manifest_path = base::utf8_lossy(manifest.native());

  std::optional<HostManifest> parsed;
  if (auto bytes = kernel::fs::read_regular_at_most(manifest, kMaxManifestBytes + 1)) {
    // Set before the size check: of a 70,000-byte file 65,537 bytes are asked for, one over the
    // limit, so it is reported as present yet never parsed.
    status.manifest_present = true;
    if (bytes->size() <= kMaxManifestBytes) {
      parsed = parse_manifest(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
  }
  if (!parsed || !is_ours(*parsed)) return status;
  // An exact comparison of text: another spelling of the same file, such as through a link, counts
  // as moved. It comes before the marker check, so NolviMoved wins when both differ.
  if (parsed->path != executable) {
    status.state = ClipperState::NolviMoved;
    return status;
  }
  // marker_path has a value here because the manifest was joined to a folder; `folder` must not be
  // an empty path.
  const auto marker = read_data_root_marker(*marker_path(manifest));
  // A missing or unreadable marker and one naming another root both end as DataFolderMoved.
  status.state = marker && marker->native() == data_root ? ClipperState::Connected
                                                         : ClipperState::DataFolderMoved;
  return status;
}

Result<ClipperStatus> current_status() {
  auto executable = host_executable_path();
  if (!executable) return std::unexpected(std::move(executable.error()));
  return firefox_status(kernel::paths::firefox_native_messaging_dir(), *executable,
                        data_root_text());
}

Result<ClipperStatus> connect_firefox() {
  auto executable = host_executable_path();
  if (!executable) return std::unexpected(std::move(executable.error()));
  const std::optional<stdfs::path> folder = kernel::paths::firefox_native_messaging_dir();
  if (!folder) {
    return std::unexpected(
        CommandError::clipper("Firefox has no native-messaging directory on this platform"));
  }
  // Read once, so that the marker written and the status answered refer to the same root.
  const std::string data_root = data_root_text();
  std::string manifest;
  try {
    manifest = host_manifest(*executable);
  } catch (const std::exception& e) {
    return std::unexpected(CommandError::clipper(e.what()));
  }
  const stdfs::path manifest_file = *folder / manifest_name();
  // If this write fails, the marker is not touched.
  if (auto written = kernel::fs::write_atomic(manifest_file, manifest, false); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // A failed marker leaves the manifest: the status then says the data
  // folder is not known to the browser's side.
  if (auto written = kernel::fs::write_atomic(*marker_path(manifest_file), data_root + "\n", false);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The answer is read back from disk, not assumed. The line feed added to the marker does no
  // harm, as only its first line is compared.
  return firefox_status(folder, *executable, data_root);
}

Result<std::optional<std::uint64_t>> last_clip_ms(
    kernel::cache_db::CacheDb& cache, const kernel::cache_db::ConfiguredVaultLookup& is_configured,
    std::string_view vault_id) {
  // Checked first, so that an unknown vault is an error and not mistaken for one without clips.
  if (auto known = cache.require_known_vault(vault_id, is_configured); !known) {
    return std::unexpected(std::move(known.error()));
  }
  auto latest = cache.latest_capture_filed_ms(vault_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // The outer Result holds a failed query, the inner optional a vault without clips. Negative
  // times must go before the cast: -1 would become 18446744073709551615, while 0 passes as a valid
  // time.
  if (!*latest || **latest < 0) return std::nullopt;
  return static_cast<std::uint64_t>(**latest);
}

namespace {

void clipper_firefox_status_command(platform::shell::Invocation&& call) {
  auto status = platform::shell::run_blocking(call, [] { return current_status(); });
  platform::shell::answer(call.reply, std::move(status), &to_json);
}

void clipper_connect_firefox_command(platform::shell::Invocation&& call) {
  auto status = platform::shell::run_blocking(call, [] { return connect_firefox(); });
  platform::shell::answer(call.reply, std::move(status), &to_json);
}

void clipper_last_clip_command(platform::shell::Invocation&& call) {
  namespace args = platform::shell::args;
  auto vault_id = args::required<std::string>(call, "vaultId");
  // A bad argument is rejected by hand here, while the two lookups below return without a further
  // answer because state_or_reject has dealt with the reply.
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto cache = args::state_or_reject<kernel::cache_db::CacheDb>(call, "cache");
  if (!cache) return;
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  platform::shell::answer(
      call.reply, last_clip_ms(*cache, kernel::cache_db::configured_vaults(*state), *vault_id),
      [](const std::optional<std::uint64_t>& ms) {
        Json out = Json::object();
        // Null stands for no clip, which keeps it apart from a time of 0.
        out["receivedMs"] = ms ? Json(*ms) : Json(nullptr);
        return out;
      });
}

// The handlers are local to this file, so a command can be reached only through its entry here.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"clipper_firefox_status", &clipper_firefox_status_command},
    {"clipper_connect_firefox", &clipper_connect_firefox_command},
    {"clipper_last_clip", &clipper_last_clip_command},
};

}  // namespace

// The span points into an array of static lifetime, so callers may keep it.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::clipper

/*
 * Takes an offered update from its manifest to a checked file on disk. start_update_download
 * claims the shared status as Downloading and starts a thread; on it, run_download works through
 * the manifest, the name and size tests, the ranged fetch and the signature check. UpdatesState is
 * where both sides meet: callers read views of it while the thread records progress, Ready or
 * Failed. Ready is set after the digest and the signature have been accepted, so these steps must
 * keep their order.
 */
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"
#include "client/base/json_strict.hpp"
#include "client/base/log.hpp"
#include "client/features/updates/updates.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::features::updates::install {

namespace stdfs = std::filesystem;
namespace js = base::json_strict;
namespace dl = kernel::net::download;
using platform::shell::Json;
using Kind = UpdateFailureKind;

constexpr std::string_view kInstallTarget = "nolvi_client_lib::features::updates::install";

std::string platform_key() { return fmt::format("{}-{}-bin", kOsName, kArchName); }

bool is_safe_file_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Best effort: a folder that can't be listed ends the sweep, and an entry that can't be removed is
// logged and passed over. Removal is not recursive, so a subfolder with content stays.
void sweep_earlier_files(const stdfs::path& folder, std::string_view name) {
  const stdfs::path keep = folder / name;
  const stdfs::path part = folder / (std::string(name) + ".part");
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path() == keep || it->path() == part) continue;
    std::error_code removed;
    if (!stdfs::remove(it->path(), removed) && removed) {
      log::debug(kInstallTarget, "could not remove an earlier update file",
                 {{"error", removed.message()}});
    }
  }
}

void discard_failed_file(UpdatesState& updates, const stdfs::path& file) {
  // A Ready status points at its file for the later install, so deleting that file would leave the
  // status promising something that is gone.
  const bool ready = updates.with_status([&](const UpdateStatus& s) {
    const auto* r = std::get_if<UpdateStatus::Ready>(&s.value);
    return r != nullptr && r->file == file;
  });
  if (ready) return;
  std::error_code ec;
  if (!stdfs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kInstallTarget, "an update file that failed its check could not be removed",
              {{"error", ec.message()}});
  }
}

namespace {

std::string type_fault(const js::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", js::describe(v), expected);
}

// Reads one platform's entry. A missing signature is accepted here and refused later by download,
// so a manifest stays readable when some platform has none.
std::expected<PlatformEntry, std::string> read_entry(const js::Value& value) {
  const js::Object* members = value.as_object();
  if (members == nullptr) return std::unexpected(type_fault(value, "struct PlatformEntry"));
  PlatformEntry out;
  bool url = false, size = false, sha = false, sig = false;
  for (const js::Member& m : *members) {
    // Picks the flag that belongs to this key; null means an unknown member, which is skipped even
    // when it repeats. The flags also drive the test for missing members after the loop.
    bool* seen = m.key == "url"         ? &url
                 : m.key == "size"      ? &size
                 : m.key == "sha256"    ? &sha
                 : m.key == "signature" ? &sig
                                        : nullptr;
    if (seen == nullptr) continue;
    if (*seen) return std::unexpected(fmt::format("duplicate field `{}`", m.key));
    *seen = true;
    if (m.key == "size") {
      const std::uint64_t* n = m.value.as_unsigned();
      if (n == nullptr) return std::unexpected(type_fault(m.value, "u64"));
      out.size = *n;
      continue;
    }
    // A null signature reads like an absent one, but the flag is already set, so a second
    // `signature` member is still a duplicate.
    if (m.key == "signature" && m.value.is_null()) continue;
    const std::string* text = m.value.as_string();
    if (text == nullptr) return std::unexpected(type_fault(m.value, "a string"));
    if (m.key == "url") out.url = *text;
    if (m.key == "sha256") out.sha256 = *text;
    if (m.key == "signature") out.signature = *text;
  }
  for (auto [present, key] :
       {std::pair{url, "url"}, std::pair{size, "size"}, std::pair{sha, "sha256"}}) {
    if (!present) return std::unexpected(fmt::format("missing field `{}`", key));
  }
  return out;
}

}  // namespace

std::expected<UpdateManifest, std::string> read_update_manifest(std::string_view body) {
  auto value = js::parse(body);
  if (!value) return std::unexpected(value.error().text());
  const js::Object* members = value->as_object();
  if (members == nullptr) return std::unexpected(type_fault(*value, "struct UpdateManifest"));
  UpdateManifest out;
  bool version = false, platforms = false;
  for (const js::Member& m : *members) {
    if (m.key == "version") {
      if (version) return std::unexpected("duplicate field `version`");
      version = true;
      const std::string* text = m.value.as_string();
      if (text == nullptr) return std::unexpected(type_fault(m.value, "a string"));
      out.version = *text;
    } else if (m.key == "platforms") {
      if (platforms) return std::unexpected("duplicate field `platforms`");
      platforms = true;
      const js::Object* entries = m.value.as_object();
      if (entries == nullptr) return std::unexpected(type_fault(m.value, "a map"));
      for (const js::Member& e : *entries) {
        // Refusing repeated keys means at most one entry can match this platform, so download need
        // not choose between two.
        for (const auto& [key, _] : out.platforms) {
          if (key == e.key) return std::unexpected(fmt::format("duplicate field `{}`", e.key));
        }
        auto entry = read_entry(e.value);
        // One malformed entry makes the whole manifest unreadable, even when it belongs to another
        // platform.
        if (!entry) return std::unexpected(std::move(entry.error()));
        out.platforms.emplace_back(e.key, std::move(*entry));
      }
    }
  }
  if (!version) return std::unexpected("missing field `version`");
  if (!platforms) return std::unexpected("missing field `platforms`");
  return out;
}

// Both closures keep a reference to `exiting`, so the flag must outlive the returned services. The
// client is copied into the manifest fetcher.
DownloadServices live_download_services(const UpdateVersion& running,
                                        const std::atomic<bool>& exiting) {
  DownloadServices s;
  s.folder = kernel::paths::updates_dir();
  s.client = check::update_agent(running);
  s.fetch_manifest = [client = s.client, &exiting](const std::string& url) {
    return check::fetch_json(client, url, &exiting);
  };
  s.get_range = [&exiting](const dl::DownloadClient& client, const std::string& url,
                           std::uint64_t first, std::uint64_t last) -> dl::RangeResult {
    // Asked before each range, so an exit takes effect between ranges; a range already under way
    // is not cut short here.
    if (exiting.load()) return std::unexpected(dl::RangeRefusal("the application is exiting"));
    return dl::get_range(client, url, first, last);
  };
  return s;
}

UpdateStatusView start_update_download(platform::shell::App& app,
                                       std::shared_ptr<UpdatesState> shared,
                                       std::function<DownloadServices()> services) {
  UpdatesState& updates = *shared;
  const auto& running = current_release_notes().version;
  const std::optional<UpdateVersion> offer = updates.offer();
  // An offer equal to or older than the running version is refused as NotOffered, as is an update
  // owned by anyone but Nolvi. Without a known running version there is nothing to compare with,
  // which is refused too.
  if (!running || !offer || !(*offer > *running) || updates.owner() != UpdateOwner::Nolvi) {
    return UpdateStatusView::failed(Kind::NotOffered);
  }
  const UpdateVersion v = *offer;
  // A download, a ready file or an install of v never starts twice.
  std::optional<UpdateStatusView> busy = updates.with_status([&](UpdateStatus& s) {
    const UpdateStatusView view = s.view_for(v);
    if (view.phase != UpdateStatusView::Phase::Idle &&
        view.phase != UpdateStatusView::Phase::Failed) {
      return std::optional(view);
    }
    s = UpdateStatus{UpdateStatus::Downloading{v, 0, 0}};
    return std::optional<UpdateStatusView>();
  });
  if (busy) return *busy;
  UpdatesState::announce_changed(app);

  auto started = base::diagnostics::spawn("nolvi-update-download",
                                          [&app, shared, v, services = std::move(services)] {
                                            run_download(app, *shared, v, services());
                                          });
  if (!started) {
    log::warn(kInstallTarget, "the update download could not start",
              {{"error", started.error().message()}});
    // The status already says Downloading at this point. Left that way, it would turn away later
    // attempts as busy although no thread is running.
    updates.set_status(app, UpdateStatus{UpdateStatus::Failed{v, Kind::Failed}});
  } else {
    // Nothing waits for it but the exit: its outcome is the status.
    updates.keep_thread(std::move(*started));
  }
  return updates.status().view_for(v);
}

namespace {

struct Failure {
  Kind kind;
};

// Reads the file in one piece. A failed tellg gives -1 and is caught before the resize, and a file
// that got shorter after it was measured fails the read instead of leaving zero bytes at the end.
std::expected<std::string, Failure> read_whole(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(Failure{Kind::Failed});
  std::string bytes;
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  if (size < 0) return std::unexpected(Failure{Kind::Failed});
  bytes.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(bytes.data(), size);
  if (!in) return std::unexpected(Failure{Kind::Failed});
  return bytes;
}

// Steps 2 to 15 of the download; a failure names its kind.
std::expected<void, Failure> download(platform::shell::App& app, UpdatesState& updates,
                                      const UpdateVersion& v, const DownloadServices& services) {
  const std::string& endpoint = updates.settings().endpoint;
  auto body = services.fetch_manifest(fmt::format("{}/v{}/update.json", endpoint, v.text()));
  if (!body) {
    const check::FetchError& e = body.error();
    // A 404 means the endpoint has no such version, so it counts as NotOffered. A body over the
    // limit is Failed, and other errors, such as a status of 500, are Network.
    if (e.kind == check::FetchError::Kind::HttpStatus && e.status == 404) {
      return std::unexpected(Failure{Kind::NotOffered});
    }
    return std::unexpected(
        Failure{e.kind == check::FetchError::Kind::TooLarge ? Kind::Failed : Kind::Network});
  }
  auto manifest = read_update_manifest(*body);
  if (!manifest) return std::unexpected(Failure{Kind::Failed});
  // A version that can't be parsed gives an empty optional, which never equals v, so it is refused
  // just like a different version.
  if (UpdateVersion::parse(manifest->version) != v) {
    return std::unexpected(Failure{Kind::NotOffered});
  }
  const PlatformEntry* entry = nullptr;
  for (const auto& [key, e] : manifest->platforms) {
    // Points into `manifest`, which therefore has to stay alive and unchanged for the rest of the
    // function.
    if (key == platform_key()) entry = &e;
  }
  if (entry == nullptr) return std::unexpected(Failure{Kind::NotOffered});
  // Refused before the file is fetched, since without a signature it could never become Ready.
  if (!entry->signature) return std::unexpected(Failure{Kind::Signature});
  const std::string prefix = fmt::format("{}/v{}/", endpoint, v.text());
  // The file must lie in the version's own folder below the endpoint. For version 1.4.0,
  // "{endpoint}/v1.4.0/Nolvi_1.4.0_a.bin" leaves the name "Nolvi_1.4.0_a.bin".
  if (!entry->url.starts_with(prefix)) return std::unexpected(Failure{Kind::Failed});
  const std::string name = entry->url.substr(prefix.size());
  // Both tests are needed. The character test refuses "/", so the name can't lead into another
  // folder, and the prefix rules out names like "..", which consist of allowed characters.
  if (!name.starts_with(fmt::format("Nolvi_{}_", v.text())) || !is_safe_file_name(name)) {
    return std::unexpected(Failure{Kind::Failed});
  }
  // Exactly 536870912 bytes still passes and one more is refused, before the folder is touched or
  // a range is asked for.
  if (entry->size > kSizeCeiling) {
    log::warn(kInstallTarget, "the update manifest claims a file above the ceiling",
              {{"size", std::to_string(entry->size)}});
    return std::unexpected(Failure{Kind::Failed});
  }
  // If the status has moved on in the meantime, the folder is left alone, as its files may belong
  // to whatever took over.
  if (updates.is_downloading(v)) sweep_earlier_files(services.folder, name);

  auto last_event = std::chrono::steady_clock::now();
  const std::uint64_t size = entry->size;
  auto fetched = dl::fetch_range(
      services.client, services.get_range, {entry->url, name, entry->sha256, entry->size},
      services.folder, [&](std::uint64_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        // Every callback passes the new byte count on, but emit is true at most once in two
        // seconds. Calls at 0.5, 2.1, 3.0 and 4.2 seconds emit at 2.1 and 4.2.
        const bool emit = now - last_event >= std::chrono::seconds(2);
        if (emit) last_event = now;
        updates.settle_download(app, v, UpdateStatus{UpdateStatus::Downloading{v, bytes, size}},
                                emit);
      });
  if (!fetched) {
    const dl::DownloadFailure& f = fetched.error();
    // A 404 on the file is NotOffered, like one on the manifest. Other request errors and a stall
    // are Network, a wrong digest is Damaged, and the remaining failures are Failed.
    if (const auto* r = std::get_if<dl::Request>(&f)) {
      return std::unexpected(Failure{r->status == 404 ? Kind::NotOffered : Kind::Network});
    }
    if (std::holds_alternative<dl::Stalled>(f)) return std::unexpected(Failure{Kind::Network});
    if (std::holds_alternative<dl::DigestMismatch>(f)) {
      return std::unexpected(Failure{Kind::Damaged});
    }
    return std::unexpected(Failure{Kind::Failed});
  }
  // The signature is checked over the file as it now stands on disk, and the whole of it is held
  // in memory meanwhile.
  auto bytes = read_whole(*fetched);
  if (!bytes) return std::unexpected(bytes.error());
  auto key = minisign::read_public_key(updates.settings().public_key);
  // An unreadable key says nothing about the file, so the file stays; a signature that doesn't
  // match discards it below.
  if (!key) {
    log::warn(kInstallTarget, "could not build the updater", {{"error", key.error()}});
    return std::unexpected(Failure{Kind::Failed});
  }
  auto verified = minisign::verify(
      *key, *entry->signature,
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), v);
  if (!verified) {
    log::warn(kInstallTarget, "an update failed its signature check",
              {{"error", verified.error()}});
    discard_failed_file(updates, *fetched);
    return std::unexpected(Failure{Kind::Signature});
  }
  // Keeps the manifest as received, including members that UpdateManifest ignores. The last
  // argument makes a parse error return a discarded value instead of throwing.
  Json manifest_json = Json::parse(*body, nullptr, false);
  updates.settle_download(app, v, UpdateStatus{UpdateStatus::Ready{v, *fetched, manifest_json}},
                          true);
  return {};
}

}  // namespace

void run_download(platform::shell::App& app, UpdatesState& updates, const UpdateVersion& v,
                  const DownloadServices& services) {
  auto done = download(app, updates, v, services);
  // Success needs nothing more, because download has already recorded Ready itself.
  if (!done) {
    updates.settle_download(app, v, UpdateStatus{UpdateStatus::Failed{v, done.error().kind}}, true);
  }
}

}  // namespace nolvi::features::updates::install

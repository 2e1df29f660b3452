/*
 * Keeps the speech model files: checks those on disk by size and SHA-256 and fetches others on a
 * background thread. A ModelRegistry holds two maps under lock_, records_ for downloads that run
 * or failed and stamps_ for the remembered verdict on a file. start_download writes the record,
 * run_download updates it and then erases it or marks it failed, and model_state joins record and
 * verdict into one answer. Listeners are copied out under a lock of their own and called with
 * neither lock held.
 */
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/kernel/paths.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe::engine::models {
namespace {

constexpr std::string_view kTarget =
    "nolvi_client_lib::features::voice::transcribe::engine::models";
constexpr std::string_view kDownloadFailed = "a model download failed";
// Notices to the front end during a download come at most this often.
constexpr auto kNoticeGap = std::chrono::seconds(2);

namespace stdfs = std::filesystem;
namespace download = kernel::net::download;

// The default ThreadStarter. std::thread throws std::system_error when no thread can be had, which
// start_download catches; a replacement starter has to report failure the same way.
void start_detached(std::function<void()> work) {
  // The default stack of new threads (2 MiB) is plenty for a download.
  std::thread(std::move(work)).detach();
}

// The activity line's name: the catalogue name up to its first "-".
std::string short_name(std::string_view name) {
  // "small-q5_1" becomes "small"; "tiny" has no "-", so find gives npos and substr keeps the whole
  // name.
  return text::ellipsize_middle(name.substr(0, name.find('-')));
}

#ifdef NOLVI_TEST_HOOKS
// One unreadable entry rejects the whole list, and catalogue() then falls back to the built-in
// one. An empty array is accepted and gives an empty catalogue.
std::optional<std::vector<ModelSpec>> test_catalogue() {
  const char* text = std::getenv("NOLVI_TEST_MODEL_CATALOGUE");
  if (text == nullptr) return std::nullopt;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which is_array()
  // refuses below.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_array()) {
    log::warn(kTarget, "the test model catalogue is not a JSON array");
    return std::nullopt;
  }
  std::vector<ModelSpec> out;
  for (const auto& item : json) {
    // is_object() has to come first, as value() throws on anything else. A missing key yields null
    // and so fails its type check; a negative or fractional size is refused too.
    if (!item.is_object() || !item.value("name", nlohmann::json()).is_string() ||
        !item.value("file", nlohmann::json()).is_string() ||
        !item.value("sha256", nlohmann::json()).is_string() ||
        !item.value("url", nlohmann::json()).is_string() ||
        !item.value("size", nlohmann::json()).is_number_unsigned()) {
      log::warn(kTarget, "the test model catalogue has an entry that can't be read");
      return std::nullopt;
    }
    out.push_back({item["name"], item["file"], item["sha256"], item["url"],
                   item["size"].get<std::uint64_t>(), item.value("detector", false)});
  }
  return out;
}
#endif

}  // namespace

// Size and digest must both match the file that is served: is_verified compares the size first and
// hashes only when it fits, so a changed model needs both values updated.
const std::vector<ModelSpec>& builtin_catalogue() {
  static const std::vector<ModelSpec> entries = {
      {"small-q5_1", "ggml-small-q5_1.bin",
       "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb",
       std::string(kWhisperModelsUrl), 190'085'487, false},
      {"tiny", "ggml-tiny.bin", "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21",
       std::string(kWhisperModelsUrl), 77'691'713, false},
      {"silero-v5.1.2", "ggml-silero-v5.1.2.bin",
       "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf",
       std::string(kDetectorModelsUrl), 885'098, true},
  };
  return entries;
}

std::vector<ModelSpec> catalogue() {
#ifdef NOLVI_TEST_HOOKS
  if (auto replaced = test_catalogue()) return std::move(*replaced);
#endif
  return builtin_catalogue();
}

stdfs::path models_dir() { return kernel::paths::models_dir(); }

platform::shell::Json ModelState::to_json() const {
  platform::shell::Json out;
  switch (kind) {
    case Kind::Ready: out["kind"] = "ready"; break;
    case Kind::Downloading:
      out["kind"] = "downloading";
      out["done"] = done;
      out["total"] = total;
      break;
    // A Failed state must carry a reason, since it is dereferenced here without a check.
    case Kind::Failed:
      out["kind"] = "failed";
      out["reason_spec"] = reason->serialize_with_failure();
      break;
    case Kind::Missing: out["kind"] = "missing"; break;
  }
  return out;
}

// Only a request that got an HTTP status reports that status; one without, and a stalled transfer,
// both count as interrupted. Whatever is left falls through to unwritable, so a new failure kind
// needs its own branch above.
VoiceReasonSpec failure_reason(const download::DownloadFailure& failure) {
  if (const auto* request = std::get_if<download::Request>(&failure)) {
    if (request->status) return VoiceReasonSpec::download_status(*request->status);
    return VoiceReasonSpec::download_interrupted();
  }
  if (std::holds_alternative<download::Stalled>(failure))
    return VoiceReasonSpec::download_interrupted();
  if (std::holds_alternative<download::DigestMismatch>(failure))
    return VoiceReasonSpec::download_damaged();
  return VoiceReasonSpec::download_unwritable();
}

std::string failure_text(const download::DownloadFailure& failure) {
  if (const auto* request = std::get_if<download::Request>(&failure)) {
    if (request->status)
      return fmt::format("the download stopped: http status {}", *request->status);
    return "the download stopped: network: " + request->text;
  }
  if (std::holds_alternative<download::Stalled>(failure)) return "a chunk delivered no bytes";
  if (const auto* damaged = std::get_if<download::DigestMismatch>(&failure))
    return fmt::format("the file's digest {} is not the expected one", damaged->found);
  // std::get throws if the failure is not Io, so every other kind has to return before this point.
  return "the download folder could not be written: " +
         std::get<download::Io>(failure).error.text();
}

// ------------------------------------------------------------ registry

std::shared_ptr<ModelRegistry> ModelRegistry::create(stdfs::path folder,
                                                     std::vector<ModelSpec> catalogue,
                                                     RangeFetcher fetcher,
                                                     ThreadStarter start_thread) {
  // Ownership by a shared_ptr is required, because start_download calls shared_from_this. An empty
  // start_thread selects start_detached.
  return std::shared_ptr<ModelRegistry>(
      new ModelRegistry(std::move(folder), std::move(catalogue), std::move(fetcher),
                        start_thread ? std::move(start_thread) : ThreadStarter(start_detached)));
}

ModelRegistry::ModelRegistry(stdfs::path folder, std::vector<ModelSpec> catalogue,
                             RangeFetcher fetcher, ThreadStarter start_thread)
    : folder_(std::move(folder)),
      catalogue_(std::move(catalogue)),
      fetcher_(std::move(fetcher)),
      start_thread_(std::move(start_thread)) {}

// The pointer leads into catalogue_ and must not outlive the registry. The first of several equal
// names wins; an unknown name gives nullptr.
const ModelSpec* ModelRegistry::find(std::string_view name) const {
  for (const auto& entry : catalogue_)
    if (entry.name == name) return &entry;
  return nullptr;
}

const ModelSpec* ModelRegistry::detector() const {
  for (const auto& entry : catalogue_)
    if (entry.detector) return &entry;
  return nullptr;
}

// Goes from cheap to costly: file type, then size, then the remembered verdict, and a full hash
// only if those don't settle it. It takes lock_ itself, so call it without holding that lock.
bool ModelRegistry::is_verified(const ModelSpec& entry) {
  const stdfs::path path = path_of(entry);
  std::error_code ec;
  auto status = stdfs::status(path, ec);
  if (ec || !stdfs::is_regular_file(status)) return false;
  const std::uint64_t length = stdfs::file_size(path, ec);
  if (ec || length != entry.size) return false;
  const auto modified = stdfs::last_write_time(path, ec);
  const bool have_time = !ec;
  if (have_time) {
    std::lock_guard guard(lock_);
    auto it = stamps_.find(entry.name);
    // The same length and modification time stand for an unchanged file. Negative verdicts are
    // remembered as well, so a damaged file isn't hashed again on every query.
    if (it != stamps_.end() && it->second.length == length && it->second.modified == modified)
      return it->second.verified;
  }
  // Hashed without lock_, so that progress updates and state queries don't wait for a large file
  // to be read.
  auto digest = download::sha256_file(path);
  const bool verified = digest && *digest == entry.sha256;
  if (have_time) {
    std::lock_guard guard(lock_);
    // A fresh stamp drops any load failure, which belonged to the file as it was before.
    stamps_[entry.name] = Stamp{length, modified, verified, std::nullopt};
  }
  return verified;
}

// The record is looked up twice because is_verified runs unlocked in between and may take long
// enough for a download to begin.
ModelState ModelRegistry::model_state(const ModelSpec& entry) {
  {
    std::lock_guard guard(lock_);
    auto it = records_.find(entry.name);
    if (it != records_.end() && it->second.downloading)
      return ModelState::downloading(it->second.done, entry.size);
  }
  const bool verified = is_verified(entry);
  std::lock_guard guard(lock_);
  auto it = records_.find(entry.name);
  if (it != records_.end() && it->second.downloading)  // one began meanwhile
    return ModelState::downloading(it->second.done, entry.size);
  if (verified) {
    // The file is what counts: an earlier failed download is forgotten.
    if (it != records_.end()) records_.erase(it);
    // A file whisper.cpp could not load stays failed until it changes.
    if (auto stamp = stamps_.find(entry.name);
        stamp != stamps_.end() && stamp->second.load_failure) {
      return ModelState::failed(*stamp->second.load_failure);
    }
    return ModelState::ready();
  }
  if (it == records_.end()) return ModelState::missing();
  // A record that is not downloading was written by end_failed, which sets the reason, so the
  // dereference holds.
  return ModelState::failed(*it->second.reason);
}

// Notes that a verified file could not be loaded, so that model_state answers failed although the
// digest fits. Nothing is noted if the file can't be examined or has changed since its stamp.
void ModelRegistry::note_load_failure(const ModelSpec& entry, VoiceReasonSpec reason) {
  const stdfs::path path = path_of(entry);
  std::error_code ec;
  const std::uint64_t length = stdfs::file_size(path, ec);
  if (ec) return;
  const auto modified = stdfs::last_write_time(path, ec);
  if (ec) return;
  {
    std::lock_guard guard(lock_);
    auto it = stamps_.find(entry.name);
    // Only the file that was verified and then refused carries it.
    if (it == stamps_.end() || !it->second.verified || it->second.length != length ||
        it->second.modified != modified) {
      return;
    }
    it->second.load_failure = std::move(reason);
  }
  // Called after lock_ is released, so a listener can ask for model_state from within the
  // callback.
  notify_models(listeners());
}

void ModelRegistry::start_download(const ModelSpec& entry) {
  {
    std::lock_guard guard(lock_);
    auto it = records_.find(entry.name);
    // One download per model: the record is set under this same lock before the thread starts, so
    // a second call returns here. A failed record does not stop a retry.
    if (it != records_.end() && it->second.downloading) return;
    std::error_code ec;
    std::uint64_t done = 0;
    const auto part_size = stdfs::file_size(folder_ / (entry.file_name + ".part"), ec);
    // Starts the shown progress at what an earlier attempt left in the .part file. With 30,000,000
    // bytes of "tiny" present it begins at 30,000,000 of 77,691,713; a larger leftover is capped
    // at the full size.
    if (!ec) done = std::min<std::uint64_t>(part_size, entry.size);
    records_[entry.name] = Record{true, done, std::nullopt};
  }
  notify_models(listeners());
  auto self = shared_from_this();
  try {
    // The thread holds the registry through self and its own copy of entry, so neither depends on
    // the caller's lifetime.
    start_thread_([self, entry] { self->run_download(entry); });
  } catch (const std::system_error& e) {
    // Without its thread nothing would ever end the download record, and
    // the model would show as downloading for the life of the process.
    end_failed(entry, VoiceReasonSpec::download_interrupted(),
               fmt::format("the download thread did not start: {}", e.what()));
    ended_.notify_all();
    notify_models(listeners());
  }
}

// Unlike start_download, this leaves a failed download alone: any record, running or failed, ends
// it here. A download that begins during the check is caught by start_download.
void ModelRegistry::prepare_download(const ModelSpec& entry) {
  {
    std::lock_guard guard(lock_);
    if (records_.contains(entry.name)) return;
  }
  if (is_verified(entry)) return;
  start_download(entry);
}

void ModelRegistry::set_listeners(Listeners listeners) {
  std::lock_guard guard(listener_lock_);
  listeners_ = std::move(listeners);
}

Listeners ModelRegistry::listeners() {
  std::lock_guard guard(listener_lock_);
  return listeners_;
}

void ModelRegistry::notify_models(const Listeners& listeners) {
  if (listeners.models_changed) listeners.models_changed();
}

// A model without a record counts as idle, so this returns at once for one never downloaded. False
// means the download was still running at the timeout; true does not mean it succeeded.
bool ModelRegistry::wait_idle(const ModelSpec& entry, std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return ended_.wait_for(guard, timeout, [&] {
    auto it = records_.find(entry.name);
    return it == records_.end() || !it->second.downloading;
  });
}

// Takes lock_, so the caller must not hold it. Waking waiters and telling listeners is left to the
// caller.
void ModelRegistry::end_failed(const ModelSpec& entry, VoiceReasonSpec reason,
                               const std::string& text) {
  std::lock_guard guard(lock_);
  log::warn(kTarget, kDownloadFailed, {{"error", text}, {"model", entry.name}});
  records_[entry.name] = Record{false, 0, std::move(reason)};
}

void ModelRegistry::run_download(const ModelSpec& entry) {
  // Copied once for the whole download: listeners set later hear nothing of this run.
  const Listeners listeners = this->listeners();
  std::optional<activity::ActivityHandle> task;
  if (listeners.models_changed || listeners.activity_changed) {
    activity::ActivityLabel label =
        entry.detector ? activity::ActivityLabel(activity::label::DownloadingDetector{entry.size})
                       : activity::ActivityLabel(
                             activity::label::DownloadingModel{short_name(entry.name), entry.size});
    task = activity::start_task(activity::ActivitySource::Model, std::move(label), true,
                                listeners.activity_changed);
  }
  auto last_notice = std::chrono::steady_clock::now();
  std::optional<std::uint32_t> last_percent;

  std::optional<download::DownloadFailure> failure;
  const stdfs::path path = path_of(entry);
  std::error_code ec;
  if (stdfs::exists(path, ec) && !is_verified(entry)) {
    // remove also returns false when the file was already gone; only an error code counts as
    // failure, and then nothing is fetched.
    if (!stdfs::remove(path, ec) && ec) {
      failure = download::Io{IoError::from_errno(ec.value(), "removing a damaged model")};
    } else {
      std::lock_guard guard(lock_);
      stamps_.erase(entry.name);
    }
  }

  if (!failure) {
    // The address is plain concatenation, so base_url has to end with its separator.
    download::DownloadTarget target{entry.base_url + entry.file_name, entry.file_name, entry.sha256,
                                    entry.size};
    auto progress = [&](std::uint64_t done) {
      {
        std::lock_guard guard(lock_);
        records_[entry.name] = Record{true, done, std::nullopt};
      }
      // Clamped so it never passes 100, and multiplied in 64 bits, as 190,085,487 * 100 would
      // overflow 32. For "tiny", 38,845,856 bytes give 49, since the division rounds down.
      const std::uint32_t percent =
          entry.size == 0
              ? 0
              : static_cast<std::uint32_t>(std::min(done, entry.size) * 100 / entry.size);
      // The activity line is updated only when the whole percentage changes, while the record
      // above follows every call.
      if (task && last_percent != percent) {
        activity::set_progress(*task, percent, 100);
        last_percent = percent;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last_notice >= kNoticeGap) {
        last_notice = now;
        notify_models(listeners);
      }
    };
    auto result = download::fetch_range(fetcher_.client, fetcher_.get, target, folder_, progress);
    if (result) {
      if (task) activity::finish(*task, activity::Outcome::Done);
      std::lock_guard guard(lock_);
      // With the record gone, model_state judges by the file alone; the stamp below marks it
      // verified without another hash.
      records_.erase(entry.name);
      auto length = stdfs::file_size(*result, ec);
      auto modified = stdfs::last_write_time(*result, ec);
      if (!ec) stamps_[entry.name] = Stamp{length, modified, true, std::nullopt};
    } else {
      failure = std::move(result.error());
    }
  }

  if (failure) {
    VoiceReasonSpec reason = failure_reason(*failure);
    // The reason is copied here and moved into end_failed next, so this order matters.
    if (task) activity::fail_with_error(*task, CommandError::transcription_failed(reason));
    end_failed(entry, std::move(reason), failure_text(*failure));
  }
  // The listeners hear of the end before anyone waiting for it wakes, so a
  // waiter finds every notice of the download already given.
  notify_models(listeners);
  ended_.notify_all();
  // A task still running here ends as "ended unexpectedly" when dropped.
}

}  // namespace nolvi::features::voice::transcribe::engine::models

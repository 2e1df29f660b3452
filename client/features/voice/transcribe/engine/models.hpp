#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/voice_reason_description.hpp"
#include "client/kernel/net/download.hpp"
#include "client/platform/shell/invocation.hpp"

// The speech models the engine recognises with, and their download.
//
//   auto registry = models::ModelRegistry::create(models::models_dir(),
//                                                 models::catalogue(), fetcher);
//   registry->prepare_download(*registry->find("tiny"));   // starts it when missing
//   models::ModelState state = registry->model_state(entry);  // {"kind":"downloading",...}
namespace nolvi::features::voice::transcribe::engine {

namespace models {

// One file the engine can use: a recognition model or the voice-activity
// detector. Its download address is `base_url` followed by `file_name`.
struct ModelSpec {
  std::string name;
  std::string file_name;
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::string base_url;
  std::uint64_t size = 0;
  bool detector = false;
  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

// One revision of the published whisper.cpp model repository.
inline constexpr std::string_view kWhisperModelsUrl =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/"
    "5359861c739e955e79d9a303bcbc70fb988958b1/";
// The voice-activity models; no fixed revision is known, the digest pins
// the bytes.
inline constexpr std::string_view kDetectorModelsUrl =
    "https://huggingface.co/ggml-org/whisper-vad/resolve/main/";

// The built-in catalogue, in its order.
const std::vector<ModelSpec>& builtin_catalogue();

// The catalogue in force: the built-in one, unless a build with test hooks
// is given `NOLVI_TEST_MODEL_CATALOGUE` (a JSON array of {"name", "file",
// "sha256", "url", "size", "detector"}; the whole text, not a path). A
// variable that can't be read leaves the built-in catalogue and a warning.
std::vector<ModelSpec> catalogue();

// The models folder (`NOLVI_MODELS`, else base/nolvi/models).
std::filesystem::path models_dir();

// The state of one entry as the front end sees it.
struct ModelState {
  enum class Kind : std::uint8_t { Ready, Downloading, Failed, Missing };
  Kind kind = Kind::Missing;
  std::uint64_t done = 0;                 // Downloading
  std::uint64_t total = 0;                // Downloading
  std::optional<VoiceReasonSpec> reason;  // Failed

  static ModelState ready() { return {Kind::Ready, 0, 0, std::nullopt}; }
  static ModelState missing() { return {Kind::Missing, 0, 0, std::nullopt}; }
  static ModelState downloading(std::uint64_t done, std::uint64_t total) {
    return {Kind::Downloading, done, total, std::nullopt};
  }
  static ModelState failed(VoiceReasonSpec reason) {
    return {Kind::Failed, 0, 0, std::move(reason)};
  }
  // {"kind":"ready"}, {"kind":"downloading","done":n,"total":n},
  // {"kind":"failed","reason_spec":r}, {"kind":"missing"}.
  platform::shell::Json to_json() const;
  friend bool operator==(const ModelState&, const ModelState&) = default;
};

// The reason that records a failed download.
VoiceReasonSpec failure_reason(const kernel::net::download::DownloadFailure& failure);
// The failure's display text ("the download stopped: http status 503").
std::string failure_text(const kernel::net::download::DownloadFailure& failure);

// The HTTP side of downloads.
struct RangeFetcher {
  kernel::net::download::DownloadClient client;
  kernel::net::download::GetRange get = kernel::net::download::get_range;
};

// Told when the models changed (no payload) and when the activity feed did.
struct Listeners {
  std::function<void()> models_changed;
  std::function<void()> activity_changed;
};

// Starts `work` on a new thread and returns at once; throws
// std::system_error when no thread can be started.
using ThreadStarter = std::function<void(std::function<void()> work)>;

// The models the engine knows, their files and their downloads. One per
// process, shared by the engine and every download thread. No operation
// fails; a failed download is a state.
class ModelRegistry : public std::enable_shared_from_this<ModelRegistry> {
 public:
  static std::shared_ptr<ModelRegistry> create(std::filesystem::path folder,
                                               std::vector<ModelSpec> catalogue,
                                               RangeFetcher fetcher,
                                               ThreadStarter start_thread = {});

  const std::filesystem::path& folder() const { return folder_; }
  const std::vector<ModelSpec>& entries() const { return catalogue_; }
  // The entry of that exact name, recognition models and detector alike.
  const ModelSpec* find(std::string_view name) const;
  // The detector's entry; none when the catalogue has none.
  const ModelSpec* detector() const;
  std::filesystem::path path_of(const ModelSpec& entry) const { return folder_ / entry.file_name; }

  // The file is there with the catalogue size and digest. A file whose
  // length and modification time were checked before is not read again.
  bool is_verified(const ModelSpec& entry);
  ModelState model_state(const ModelSpec& entry);
  // Starts a download unless one is under way.
  void start_download(const ModelSpec& entry);
  // Starts a download only when the entry has no download record at all
  // (so a failed one is not retried) and its file is not verified.
  void prepare_download(const ModelSpec& entry);
  // The verified file could not be loaded whole: until the file changes
  // the entry's state is failed with `reason` (the listeners hear of it).
  void note_load_failure(const ModelSpec& entry, VoiceReasonSpec reason);
  void set_listeners(Listeners listeners);
  // Waits until the entry has no running download, or `timeout` passes;
  // true when none runs.
  bool wait_idle(const ModelSpec& entry, std::chrono::milliseconds timeout);

 private:
  struct Record {
    bool downloading = false;
    std::uint64_t done = 0;
    std::optional<VoiceReasonSpec> reason;
  };
  struct Stamp {
    std::uint64_t length = 0;
    std::filesystem::file_time_type modified;
    bool verified = false;
    // Set when whisper.cpp refused this very file.
    std::optional<VoiceReasonSpec> load_failure;
  };

  ModelRegistry(std::filesystem::path folder, std::vector<ModelSpec> catalogue,
                RangeFetcher fetcher, ThreadStarter start_thread);
  void run_download(const ModelSpec& entry);
  void end_failed(const ModelSpec& entry, VoiceReasonSpec reason, const std::string& text);
  void notify_models(const Listeners& listeners);
  Listeners listeners();

  std::filesystem::path folder_;
  std::vector<ModelSpec> catalogue_;
  RangeFetcher fetcher_;
  ThreadStarter start_thread_;

  std::mutex listener_lock_;
  Listeners listeners_;

  std::mutex lock_;
  std::map<std::string, Record> records_;
  std::map<std::string, Stamp> stamps_;
  std::condition_variable ended_;
};

}  // namespace models

}  // namespace nolvi::features::voice::transcribe::engine

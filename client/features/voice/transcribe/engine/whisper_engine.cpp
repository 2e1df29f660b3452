/*
 * Runs whisper.cpp for both whole recordings and live sessions. A recording is converted to engine
 * samples, cut into chunks and decoded chunk by chunk on the calling thread, while a relay thread
 * passes progress and preview segments to the observer. A live session gets a decoder closure with
 * its own whisper state, plus a way of hearing speech. Both paths verify the model, load it
 * through the one-model cache and only then build the prompt, because tokenizing uses the cached
 * context. The shared stop flag ends both, even in the middle of a computation.
 */
#include <sched.h>

#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe::engine {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kNoContext = "Failed to create a new whisper context.";

// whisper.cpp and ggml write their progress to standard error unless told
// otherwise; the engine reports through its own values instead.
void quiet_library() {
  // The log hook is global to the library, so it is installed once per process however many
  // engines are built.
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr); });
}

SpeechError engine_failed(std::string detail) {
  return SpeechError::failed(VoiceReasonSpec::engine_failed(std::move(detail)));
}

// whisper.cpp counts time in units of 10 ms from the start of the audio it was given. With an
// offset of 30000 ms, t = 150 gives 31500; a negative t counts as 0, so a segment can't start
// before its chunk.
std::uint64_t segment_ms(std::uint64_t offset_ms, std::int64_t t) {
  return offset_ms + 10 * static_cast<std::uint64_t>(std::max<std::int64_t>(t, 0));
}

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// ------------------------------------------------------------ the relay

struct ProgressMessage {
  // Progress within the current chunk, not the whole recording; relay_loop converts it.
  std::int32_t percent;
};
struct SegmentMessage {
  std::string text;
  // Both times are in whisper.cpp's 10 ms units, relative to the chunk.
  std::int64_t t0;
  std::int64_t t1;
  std::int32_t index;
};
// Sent last, after decoding has returned; it ends relay_loop.
struct DoneMessage {};
using RelayMessage = std::variant<ProgressMessage, SegmentMessage, DoneMessage>;

// Unbounded, first in first out.
class Channel {
 public:
  // Doesn't wait for the receiver, so a slow observer can't hold up the decoder. The lock is
  // released before the notification, so that the woken receiver can take it at once.
  void send(RelayMessage message) {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(message));
    }
    ready_.notify_one();
  }
  RelayMessage receive() {
    std::unique_lock guard(lock_);
    // The predicate covers messages sent before the wait began as well as spurious wake-ups, so
    // front() is not called on an empty queue.
    ready_.wait(guard, [&] { return !queue_.empty(); });
    RelayMessage message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<RelayMessage> queue_;
};

// Borrows the chunks and the observer; both must outlive the relay thread, which run_chunk ensures
// by joining it before it returns.
struct RelayContext {
  std::span<const audio::Chunk> chunks;
  std::size_t index = 0;
  TranscribeObserver* observer = nullptr;
};

void relay_loop(Channel& channel, const RelayContext& context) {
  for (;;) {
    RelayMessage message = channel.receive();
    // The queue keeps its order, so by the time this message arrives every progress and segment
    // message before it has been delivered.
    if (std::holds_alternative<DoneMessage>(message)) return;
    if (const auto* p = std::get_if<ProgressMessage>(&message)) {
      context.observer->progress(audio::overall_progress(context.chunks, context.index, p->percent),
                                 100);
    } else {
      const auto& s = std::get<SegmentMessage>(message);
      // Only a preview, without confidence or no-speech values; the final segments are read from
      // the state by read_segments once the chunk is done.
      context.observer->segments(
          {audio::preview_segment(context.chunks[context.index], s.text, s.t0, s.t1)});
    }
  }
}

// Decodes one chunk on this thread while a relay thread hands whisper.cpp's
// progress and new segments to the observer.
std::expected<void, SpeechError> run_chunk(whisper_context* ctx, whisper_state* state,
                                           whisper_full_params params,
                                           std::span<const float> samples,
                                           const RelayContext& context,
                                           const RelayStarter& start_relay) {
  Channel channel;
  auto relay = start_relay([&] { relay_loop(channel, context); });
  // Without a relay nothing is decoded: the chunk fails before whisper.cpp is called.
  if (!relay) {
    return std::unexpected(
        engine_failed(fmt::format("the relay thread did not start: {}", relay.error().message())));
  }
  struct Hooks {
    Channel* channel;
    whisper_state* state;
  } hooks{&channel, state};
  // whisper.cpp takes plain function pointers, so the lambdas capture nothing and reach the
  // channel through the user pointer. `hooks` lives on this stack frame, which is enough because
  // the callbacks run only during the call below.
  params.new_segment_callback = [](whisper_context*, whisper_state* st, int n, void* user) {
    auto* h = static_cast<Hooks*>(user);
    const int total = whisper_full_n_segments_from_state(st);
    // The n newest segments are the last ones in the state: with 5 in total and n = 2, indexes 3
    // and 4 are sent. The max keeps the start from going below 0.
    for (int i = std::max(0, total - n); i < total; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(st, i);
      // The text is copied into the message, since the relay may read it after the state has moved
      // on. Invalid UTF-8 is made valid first.
      h->channel->send(SegmentMessage{base::utf8_lossy(text != nullptr ? text : ""),
                                      whisper_full_get_segment_t0_from_state(st, i),
                                      whisper_full_get_segment_t1_from_state(st, i), i});
    }
  };
  params.new_segment_callback_user_data = &hooks;
  params.progress_callback = [](whisper_context*, whisper_state*, int progress, void* user) {
    static_cast<Hooks*>(user)->channel->send(ProgressMessage{progress});
  };
  params.progress_callback_user_data = &hooks;

  const int code =
      whisper_full_with_state(ctx, state, params, samples.data(), static_cast<int>(samples.size()));
  // Sent whether decoding succeeded or not, since the relay would otherwise wait for ever and the
  // join would never return. The join also has to come before any return, as the relay uses
  // `channel` and `context` by reference.
  channel.send(DoneMessage{});
  relay->join();
  if (code != 0) return std::unexpected(engine_failed(full_failure_detail(code)));
  return {};
}

// The decoding parameters of every full transcription: greedy, in the
// given language, primed with the prompt, printing nothing. ggml asks
// `stopped` between the steps of its computation and gives up once it is
// set.
whisper_full_params decoding_params(std::uint32_t threads, const std::vector<std::int32_t>& prompt,
                                    const std::string& language, std::atomic<bool>& stopped) {
  // The result borrows `prompt`, `language` and `stopped` as raw pointers, so all three must stay
  // alive and unmoved for as long as the parameters are in use.
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.abort_callback = [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(); };
  params.abort_callback_user_data = &stopped;
  // Comes into play when whisper.cpp retries a passage at a temperature above zero: it then
  // samples five candidates and keeps the best.
  params.greedy.best_of = 5;
  params.n_threads = static_cast<int>(threads);
  params.translate = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.prompt_tokens = prompt.empty() ? nullptr : prompt.data();
  params.prompt_n_tokens = static_cast<int>(prompt.size());
  params.language = language.c_str();
  params.detect_language = false;
  return params;
}

// Appends the state's segments, their times moved by `offset_ms`, with
// their no-speech probability and mean token confidence.
std::expected<void, SpeechError> read_segments(whisper_state* state, whisper_token eot,
                                               std::uint64_t offset_ms,
                                               std::vector<TranscriptSegment>& out) {
  // The state holds the segments of its latest decoding only, so this has to run after each chunk
  // and before the next one replaces them.
  const int n = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    // Segments already appended stay in `out` on this error; both callers drop the whole list
    // then.
    if (text == nullptr) return std::unexpected(engine_failed("Whisper returned a null pointer."));
    TranscriptSegment segment;
    segment.text = trimmed(base::utf8_lossy(text));
    segment.start_ms = segment_ms(offset_ms, whisper_full_get_segment_t0_from_state(state, i));
    segment.end_ms = segment_ms(offset_ms, whisper_full_get_segment_t1_from_state(state, i));
    segment.no_speech = whisper_full_get_segment_no_speech_prob_from_state(state, i);
    float sum = 0.0F;
    int count = 0;
    for (int t = 0; t < whisper_full_n_tokens_from_state(state, i); ++t) {
      // Ids from the end-of-text token upwards are special tokens and timestamps, not words, and
      // would distort the mean. Word tokens at 0.9 and 0.7 give a confidence of 0.8, whatever a
      // timestamp between them scored.
      if (whisper_full_get_token_id_from_state(state, i, t) >= eot) continue;
      sum += whisper_full_get_token_p_from_state(state, i, t);
      ++count;
    }
    // A segment without word tokens keeps the default confidence, which also avoids a division by
    // zero.
    if (count > 0) segment.confidence = sum / static_cast<float>(count);
    out.push_back(std::move(segment));
  }
  return {};
}

// Reads a model file for whisper.cpp, noting whether the file was whole.
// whisper.cpp's own file loader takes a short read for a full one, so a
// truncated file loads with part of its weights missing, and a file that
// ends before its first tensor loads as an empty model. A whole file comes
// up short only once: at its very end, where the loader probes for another
// tensor with three reads of four bytes, finds nothing and asks whether
// the file has ended (as it asks once a tensor).
struct WholeFileLoader {
  std::ifstream in;
  // Set by the first short read. In a whole file that is the first of the three four-byte reads at
  // the end, which gets nothing; `reads_after_end` then counts the other two, and a third one
  // means the file broke off elsewhere.
  bool ended = false;
  int reads_after_end = 0;
  bool truncated = false;
  // Counts how often the loader asked for the end of the file: once after each tensor header and
  // once at the end. A file with a single tensor gives 2, hence the minimum in whole(); an empty
  // model gives only 1.
  int probes = 0;

  explicit WholeFileLoader(const std::string& path) : in(path, std::ios::binary) {}

  // Some tensor was read and the file ended where another would begin.
  bool whole() const { return ended && !truncated && probes >= 2; }

  // The returned loader holds a pointer to this object, which must stay where it is until
  // whisper.cpp has finished loading.
  whisper_model_loader loader() {
    whisper_model_loader l{};
    l.context = this;
    l.read = [](void* ctx, void* output, std::size_t size) -> std::size_t {
      auto* self = static_cast<WholeFileLoader*>(ctx);
      self->in.read(static_cast<char*>(output), static_cast<std::streamsize>(size));
      const auto got = static_cast<std::size_t>(self->in.gcount());
      if (self->ended) {
        if (size != 4 || got != 0 || ++self->reads_after_end > 2) self->truncated = true;
      } else if (got < size) {
        self->ended = true;
        // Only a four-byte read that gets nothing can be the regular end. A file cut two bytes
        // into a header (got = 2) or inside a tensor's data (a larger size) is marked as
        // truncated.
        if (size != 4 || got != 0) self->truncated = true;
      }
      // What was not there reads as zeros rather than as what the buffer held.
      if (got < size) std::memset(static_cast<char*>(output) + got, 0, size - got);
      // Reports the full size even after a short read; the verdict is kept in the flags and asked
      // for through whole() after loading.
      return size;
    };
    l.eof = [](void* ctx) {
      auto* self = static_cast<WholeFileLoader*>(ctx);
      ++self->probes;
      return self->in.eof();
    };
    l.close = [](void* ctx) { static_cast<WholeFileLoader*>(ctx)->in.close(); };
    return l;
  }
};

// A path or prompt must hold no NUL; the detail names the first one.
std::optional<std::string> nul_detail(std::string_view text) {
  // Such strings go to the library as C strings, which would end silently at the first NUL. The
  // index is a byte offset counted from 0.
  auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return fmt::format("A null byte was detected in a user-provided string. Index: {}", at);
}

// Drops C0 and C1 control characters, then trims.
std::string clean_term(std::string_view term) {
  std::string out;
  std::size_t i = 0;
  while (i < term.size()) {
    const auto c = static_cast<unsigned char>(term[i]);
    // Control characters are removed, not replaced by a space: "a", a tab and "b" become "ab".
    if (c < 0x20 || c == 0x7F) {
      ++i;
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < term.size()) {
      const auto d = static_cast<unsigned char>(term[i + 1]);
      // Other characters that start with C2 keep both bytes: for C2 A0 the first byte is appended
      // below and the second in the next round.
      if (d >= 0x80 && d <= 0x9F) {
        i += 2;
        continue;
      }
    }
    out.push_back(term[i]);
    ++i;
  }
  return trimmed(out);
}

}  // namespace

TranscriptSegment audio::preview_segment(const Chunk& chunk, std::string_view text, std::int64_t t0,
                                         std::int64_t t1) {
  // Chunk positions count samples at 16 kHz, 16 to the millisecond: a chunk that starts at sample
  // 480000 begins at 30000 ms.
  const std::uint64_t offset_ms = chunk.start / 16;
  TranscriptSegment segment;
  segment.text = trimmed(text);
  segment.start_ms = segment_ms(offset_ms, t0);
  segment.end_ms = segment_ms(offset_ms, t1);
  return segment;
}

// Owns one whisper context. It is held through shared_ptr, so a transcription or live session
// keeps its model alive after the cache has moved to another one.
struct WhisperEngine::Loaded {
  whisper_context* ctx = nullptr;
  ~Loaded() {
    if (ctx != nullptr) whisper_free(ctx);
  }
};

std::string full_failure_detail(int code) {
  switch (code) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    // Codes without a text of their own are reported by number, so they can still be told apart.
    default:
      return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}",
                         code);
  }
}

std::uint32_t physical_core_threads() {
  // Cores are the distinct (package, core) pairs of the CPUs this process
  // may run on.
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t logical = 0;
  std::set<std::pair<std::string, std::string>> cores;
  // Respects the process's CPU affinity, so a process confined to two CPUs doesn't start threads
  // for the whole machine.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      ++logical;
      const std::string base = fmt::format("/sys/devices/system/cpu/cpu{}/topology/", cpu);
      std::ifstream package(base + "physical_package_id"), core(base + "core_id");
      std::string p, c;
      // The set merges CPUs that share a core: eight CPUs with two threads per core give 4. A CPU
      // whose topology can't be read adds no pair.
      if (package >> p && core >> c) cores.emplace(p, c);
    }
  }
  // Falls back step by step: to the number of permitted CPUs when no topology was readable, then
  // to the hardware's own figure, and to 1 at the least.
  std::size_t count = cores.empty() ? logical : cores.size();
  if (count == 0) count = std::max(1U, std::thread::hardware_concurrency());
  // whisper.cpp takes the thread count as an int, so a larger number would not fit.
  if (count > 2'147'483'647U) return 1;
  return static_cast<std::uint32_t>(count);
}

std::uint32_t speech_threads(const VoiceSection& settings) {
  // A thread count from the settings is used as it is, even above kThreadCap; 0 counts as not set.
  // The cap limits only the automatic choice.
  if (settings.threads && *settings.threads > 0) return *settings.threads;
  return std::min(physical_core_threads(), kThreadCap);
}

WhisperEngine::WhisperEngine(std::shared_ptr<models::ModelRegistry> registry, std::uint32_t threads,
                             RelayStarter start_relay)
    : registry_(std::move(registry)),
      threads_(std::max(1U, threads)),
      start_relay_(std::move(start_relay)) {
  if (!start_relay_) {
    start_relay_ = [](std::function<void()> body) {
      return base::diagnostics::spawn("speech relay", std::move(body));
    };
  }
  quiet_library();
}

WhisperEngine::~WhisperEngine() = default;

std::optional<std::string> WhisperEngine::normalize_language(std::string_view tag) const {
  std::string_view t = text::trim_white_space(tag);
  // Only the primary subtag counts: "en-US" and "EN_gb" both become "en". Without a separator the
  // search gives npos and the whole tag is kept.
  t = t.substr(0, t.find_first_of("-_"));
  if (t.size() < 2 || t.size() > 3) return std::nullopt;
  std::string code;
  for (char c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') return std::nullopt;
    code.push_back(c);
  }
  const int id = whisper_lang_id(code.c_str());
  if (id < 0) return std::nullopt;
  // The code is read back from the id because whisper_lang_id also accepts full English names:
  // "lao" comes back as "lo".
  const char* canonical = whisper_lang_str(id);
  if (canonical == nullptr) return std::nullopt;
  return std::string(canonical);
}

std::vector<std::string> WhisperEngine::languages() const {
  std::vector<std::string> out;
  for (int id = 0; id <= whisper_lang_max_id(); ++id)
    if (const char* code = whisper_lang_str(id)) out.emplace_back(code);
  std::sort(out.begin(), out.end());
  return out;
}

// The detector shares the catalogue with the recognition models; asking for it by name gives null
// here, so it can't be loaded or downloaded as a recognition model.
const models::ModelSpec* WhisperEngine::recognition_model(std::string_view name) const {
  const auto* entry = registry_->find(name);
  return entry != nullptr && !entry->detector ? entry : nullptr;
}

SpeechReadiness WhisperEngine::readiness(std::string_view language, std::string_view model) {
  using Kind = SpeechReadiness::Kind;
  // The language is checked before the model, so an unknown language is reported even when the
  // model is missing too.
  if (!normalize_language(language))
    return {Kind::UnsupportedLanguage, std::nullopt, std::string(language), std::nullopt};
  const auto* entry = recognition_model(model);
  if (entry == nullptr) {
    // An unknown name is given as a failed state with its reason, so engine_readiness calls it
    // unusable instead of waiting for a model that can't arrive.
    return {Kind::ModelNotReady, std::nullopt, std::string(model),
            models::ModelState::failed(VoiceReasonSpec::unknown_model(std::string(model)))};
  }
  auto state = registry_->model_state(*entry);
  if (state.kind == models::ModelState::Kind::Ready) return {};
  return {Kind::ModelNotReady, std::nullopt, std::string(model), std::move(state)};
}

// Meant for automatic use: a download that failed before is not tried again, unlike with
// download_model.
void WhisperEngine::prepare_model(std::string_view model) {
  if (const auto* entry = recognition_model(model)) registry_->prepare_download(*entry);
}

bool WhisperEngine::download_model(std::string_view model) {
  const auto* entry = recognition_model(model);
  if (entry == nullptr) return false;
  // An explicit request, so an earlier failure doesn't stand in the way. True means that the name
  // is known, not that a download was started.
  if (!registry_->is_verified(*entry)) registry_->start_download(*entry);
  return true;
}

std::optional<models::ModelState> WhisperEngine::detector_state() {
  const auto* entry = registry_->detector();
  if (entry == nullptr) return std::nullopt;
  return registry_->model_state(*entry);
}

bool WhisperEngine::download_detector() {
  const auto* entry = registry_->detector();
  if (entry == nullptr) return false;
  if (!registry_->is_verified(*entry)) registry_->start_download(*entry);
  return true;
}

void WhisperEngine::ensure_detector() {
  if (const auto* entry = registry_->detector()) registry_->prepare_download(*entry);
}

std::vector<ModelListing> WhisperEngine::models() {
  std::vector<ModelListing> out;
  for (const auto& entry : registry_->entries())
    if (!entry.detector) out.push_back({entry.name, registry_->model_state(entry), entry.size});
  return out;
}

// This is the digest from the catalogue; the file is neither read nor required to exist.
std::optional<std::string> WhisperEngine::model_digest(std::string_view model) const {
  const auto* entry = recognition_model(model);
  if (entry == nullptr) return std::nullopt;
  return entry->sha256;
}

void WhisperEngine::set_model_listeners(models::Listeners listeners) {
  registry_->set_listeners(std::move(listeners));
}

bool WhisperEngine::exceeds_window(std::size_t samples_48k) const {
  // Rounds up, so a last partial engine sample counts as a whole one. The limit is 30 seconds at
  // 16 kHz, and exactly 480,000 samples still fit.
  return (samples_48k + audio::kFactor - 1) / audio::kFactor > 480'000;
}

std::uint64_t WhisperEngine::loads() const {
  std::lock_guard guard(const_cast<std::mutex&>(cache_lock_));
  return loads_;
}

std::expected<std::shared_ptr<WhisperEngine::Loaded>, SpeechError> WhisperEngine::load(
    const models::ModelSpec& entry) {
  // Held during the whole load, so two callers that want the same model load it once: the second
  // waits and then finds it in the cache.
  std::lock_guard guard(cache_lock_);
  if (cached_ && cached_name_ == entry.name) return cached_;
  const std::string path = registry_->path_of(entry).string();
  if (!base::is_valid_utf8(path)) {
    return std::unexpected(SpeechError::failed(VoiceReasonSpec::model_load_failed(
        "Invalid UTF-8 detected in a string from Whisper. Index: 0.")));
  }
  if (auto detail = nul_detail(path))
    return std::unexpected(SpeechError::failed(VoiceReasonSpec::model_load_failed(*detail)));
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = 134'217'728;
  auto loaded = std::make_shared<Loaded>();
  WholeFileLoader file(path);
  // A file that can't be opened leaves the context null and takes the same failure path as one
  // that whisper.cpp refuses.
  if (file.in) {
    whisper_model_loader loader = file.loader();
    loaded->ctx = whisper_init_with_params(&loader, params);
  }
  // Counts attempts, failed ones included; an answer from the cache doesn't count.
  ++loads_;
  // Whether the file was whole is known only after loading has reached its end, so a context that
  // whisper.cpp accepted may still be rejected here. The pointer is cleared after the free, or
  // ~Loaded would free it again.
  if (loaded->ctx != nullptr && !file.whole()) {
    whisper_free(loaded->ctx);
    loaded->ctx = nullptr;
  }
  if (loaded->ctx == nullptr) {
    VoiceReasonSpec reason = VoiceReasonSpec::model_load_failed(std::string(kNoContext));
    // The models list shows it too, for as long as this file stays.
    registry_->note_load_failure(entry, reason);
    return std::unexpected(SpeechError::failed(std::move(reason)));
  }
  // Only a successful load replaces the cached model. The previous one is freed when its last
  // holder lets go, which may be a live session that is still open.
  cached_ = loaded;
  cached_name_ = entry.name;
  return loaded;
}

std::expected<std::vector<std::int32_t>, SpeechError> WhisperEngine::prompt_tokens(
    std::span<const std::string> vocabulary) {
  std::vector<std::string> terms;
  for (const auto& term : vocabulary) {
    std::string cleaned = clean_term(term);
    if (!cleaned.empty()) terms.push_back(std::move(cleaned));
  }
  // With no usable terms the prompt is empty and no context is needed, so this works before any
  // model is loaded.
  if (terms.empty()) return std::vector<std::int32_t>{};
  // Tokenizing needs a context; the vocabulary is the same for every model.
  std::shared_ptr<Loaded> loaded;
  {
    std::lock_guard guard(cache_lock_);
    // The copy keeps the context alive while tokenizing even if another load replaces the cache
    // meanwhile. load() must have succeeded before, or the prompt fails.
    loaded = cached_;
  }
  if (!loaded) return std::unexpected(engine_failed(std::string(kNoContext)));
  // Joins the first n terms, for instance " alpha, beta" for two, and tokenizes them as one text,
  // since the separators cost tokens too.
  auto tokenize = [&](std::size_t n) -> std::expected<std::vector<std::int32_t>, SpeechError> {
    std::string text = " ";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) text += ", ";
      text += terms[i];
    }
    if (auto detail = nul_detail(text)) return std::unexpected(engine_failed(*detail));
    // A token covers at least one byte of the text, so one slot per byte is room enough.
    std::vector<whisper_token> tokens(text.size() + 1);
    const int got =
        whisper_tokenize(loaded->ctx, text.c_str(), tokens.data(), static_cast<int>(tokens.size()));
    if (got < 0) {
      return std::unexpected(
          engine_failed("Whisper failed to convert the provided text into tokens."));
    }
    tokens.resize(static_cast<std::size_t>(got));
    return tokens;
  };
  auto all = tokenize(terms.size());
  if (!all || all->size() <= kMaxPromptTokens) return all;
  // Searches for the longest run of leading terms that fits. `low` terms are known to fit and
  // `high` terms are known not to. If 6 of 10 terms fit, it tries 5 (fits), 7 (too long) and 6
  // (fits), then stops. If even the first term is too long, the prompt is empty, which is no
  // error. Earlier terms therefore take precedence over later ones.
  std::size_t low = 0, high = terms.size();
  std::vector<std::int32_t> best;
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    auto tokens = tokenize(middle);
    if (!tokens) return tokens;
    if (tokens->size() > kMaxPromptTokens) {
      high = middle;
    } else {
      low = middle;
      best = std::move(*tokens);
    }
  }
  return best;
}

// Only sets the flag. Running decodings notice it through their abort callback, and later ones
// return cancelled before they begin; nothing here clears it again.
void WhisperEngine::stop() { stopped_->store(true); }

TranscribeResult WhisperEngine::transcribe(TranscribeRequest request,
                                           TranscribeObserver& observer) {
  if (stopped_->load()) return std::unexpected(SpeechError::cancelled());
  const auto* entry = recognition_model(request.model);
  if (entry == nullptr || !registry_->is_verified(*entry))
    return std::unexpected(SpeechError::unavailable(VoiceReasonSpec::model_not_downloaded()));

  const std::vector<float> samples = audio::to_engine_samples(request.samples);
  const std::vector<audio::Chunk> chunks = audio::cut_chunks(samples);
  observer.progress(0, 100);
  // A recording without chunks succeeds with an empty list, and the model isn't loaded for it.
  if (chunks.empty()) return std::vector<TranscriptSegment>{};

  auto loaded = load(*entry);
  if (!loaded) return std::unexpected(loaded.error());
  auto prompt = prompt_tokens(request.vocabulary);
  if (!prompt) return std::unexpected(prompt.error());

  // One state serves all chunks in turn. Its guard is declared after `loaded`, so the state is
  // freed before the context can be.
  whisper_state* state = whisper_init_state((*loaded)->ctx);
  if (state == nullptr) return std::unexpected(engine_failed(std::string(kNoContext)));
  struct StateGuard {
    whisper_state* state;
    ~StateGuard() { whisper_free_state(state); }
  } state_guard{state};

  const whisper_full_params params =
      decoding_params(threads_, *prompt, request.language, *stopped_);

  whisper_context* ctx = (*loaded)->ctx;
  const whisper_token eot = whisper_token_eot(ctx);
  std::vector<TranscriptSegment> result;
  for (std::size_t index = 0; index < chunks.size(); ++index) {
    // The observer's cancellation is seen only here, between chunks; the stop flag also interrupts
    // a running one. Segments of finished chunks are discarded in both cases.
    if (observer.is_cancelled() || stopped_->load())
      return std::unexpected(SpeechError::cancelled());
    const audio::Chunk& chunk = chunks[index];
    // Padding changes the length, so it is done on a copy; `samples` and the chunk positions that
    // point into it stay as they are.
    std::vector<float> piece(samples.begin() + static_cast<std::ptrdiff_t>(chunk.start),
                             samples.begin() + static_cast<std::ptrdiff_t>(chunk.end));
    audio::pad(piece);
    RelayContext context{chunks, index, &observer};
    if (auto ran = run_chunk(ctx, state, params, piece, context, start_relay_); !ran) {
      // A stop aborts the chunk half-way: that is no failure of the engine.
      if (stopped_->load()) return std::unexpected(SpeechError::cancelled());
      return std::unexpected(ran.error());
    }

    if (auto read = read_segments(state, eot, chunk.start / 16, result); !read)
      return std::unexpected(read.error());
    // The relay has been joined by now, so this call can't overlap one of its own. After the last
    // chunk, index + 1 equals chunks.size(), one past the last valid index.
    observer.progress(audio::overall_progress(chunks, index + 1, 0), 100);
  }
  return result;
}

namespace {

constexpr std::string_view kLiveTarget =
    "nolvi_client_lib::features::voice::transcribe::engine::whisper::live";
// Live utterances are short; a shorter audio context decodes them faster.
constexpr int kLiveAudioContext = 768;

// The detector model on whisper.cpp's voice-activity detection; none (the
// warning logged) when it does not load.
std::unique_ptr<hearing::VoiceActivity> detector_mode(const stdfs::path& path) {
  std::optional<std::string> detail;
  const std::string text = base::utf8_lossy(path.native());
  whisper_vad_context* vctx = nullptr;
  if (!base::is_valid_utf8(path.native())) {
    detail = "the detector's path is not UTF-8: " + text;
  } else {
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = 1;
    params.use_gpu = false;
    params.gpu_device = 0;
    vctx = whisper_vad_init_from_file_with_params(path.c_str(), params);
    if (vctx == nullptr) detail = std::string(kNoContext);
  }
  if (detail) {
    log::warn(kLiveTarget, "the speech detector did not load; the live cutter hears by loudness",
              {{"error", engine_failed(*detail).display()}});
    return nullptr;
  }
  // The closure below holds this pointer, so the detector context is freed together with the last
  // copy of the closure.
  std::shared_ptr<whisper_vad_context> owned(vctx, whisper_vad_free);
  return std::make_unique<hearing::DetectorMode>(
      [owned](std::span<const float> buffer) -> std::optional<std::vector<float>> {
        if (!whisper_vad_detect_speech(owned.get(), buffer.data(),
                                       static_cast<int>(buffer.size()))) {
          // A failed detection gives no value, while one that ran without producing probabilities
          // gives an empty list, so the caller can tell them apart.
          return std::nullopt;
        }
        const float* probs = whisper_vad_probs(owned.get());
        const int n = whisper_vad_n_probs(owned.get());
        if (probs == nullptr || n <= 0) return std::vector<float>{};
        return std::vector<float>(probs, probs + n);
      });
}

}  // namespace

std::expected<std::unique_ptr<LiveHearing>, SpeechError> WhisperEngine::open(
    std::string_view language, std::string_view model, LiveOptions options,
    std::shared_ptr<live::DraftSink> sink) {
  const auto* entry = recognition_model(model);
  if (entry == nullptr || !registry_->is_verified(*entry))
    return std::unexpected(SpeechError::unavailable(VoiceReasonSpec::model_not_downloaded()));
  auto loaded = load(*entry);
  if (!loaded) return std::unexpected(loaded.error());
  auto prompt = prompt_tokens(options.vocabulary);
  if (!prompt) return std::unexpected(prompt.error());

  std::optional<stdfs::path> detector;
  if (options.detector) {
    if (const auto* vad = registry_->detector()) {
      if (registry_->is_verified(*vad)) {
        detector = registry_->path_of(*vad);
      } else {
        // This session doesn't wait for the detector: it hears by loudness, and a later session
        // can use the file once it is there.
        registry_->prepare_download(*vad);
      }
    }
  }
  // Logged before the decoder setup is built, since that moves the prompt's tokens away.
  log::info(kLiveTarget, "a whisper live session opened",
            {{"hears_with",
              detector ? fmt::format("Detector(\"{}\")", base::utf8_lossy(detector->native()))
                       : std::string("Room")},
             {"prompt_tokens", prompt->size()}});
  std::unique_ptr<hearing::VoiceActivity> mode;
  if (detector) mode = detector_mode(*detector);
  // Also reached when a verified detector failed to load, so a session never starts without a way
  // of hearing.
  if (!mode) mode = std::make_unique<hearing::RoomMode>();

  // The whisper state is created when this setup runs, not in open(), so its failure is reported
  // through the setup's own result. The captures own or share all they use, the context and the
  // stop flag included, so nothing here refers back to the engine.
  hearing::DecoderSetup setup =
      [model = *loaded, tokens = std::move(*prompt), code = std::string(language),
       threads = threads_,
       stopped = stopped_]() -> std::expected<hearing::Decode, VoiceReasonSpec> {
    whisper_state* raw = whisper_init_state(model->ctx);
    if (raw == nullptr)
      return std::unexpected(VoiceReasonSpec::engine_failed(std::string(kNoContext)));
    std::shared_ptr<whisper_state> state(raw, whisper_free_state);
    const whisper_token eot = whisper_token_eot(model->ctx);
    return [model, state, eot, tokens, code, threads, stopped](
               std::span<const std::int16_t> samples, std::uint64_t offset) -> TranscribeResult {
      if (stopped->load()) return std::unexpected(SpeechError::cancelled());
      std::vector<float> engine_samples = audio::to_engine_samples(samples);
      audio::pad(engine_samples);
      // Built anew for each utterance, as the parameters point into the closure's own `tokens` and
      // `code`.
      whisper_full_params params = decoding_params(threads, tokens, code, *stopped);
      // The full context has 1500 positions for 30 seconds, so this covers about 15 seconds of
      // audio.
      params.audio_ctx = kLiveAudioContext;
      const int result =
          whisper_full_with_state(model->ctx, state.get(), params, engine_samples.data(),
                                  static_cast<int>(engine_samples.size()));
      // A stop makes the decoding fail as well, so the flag is checked first to report a
      // cancellation and not an engine failure.
      if (result != 0 && stopped->load()) return std::unexpected(SpeechError::cancelled());
      if (result != 0) return std::unexpected(engine_failed(full_failure_detail(result)));
      std::vector<TranscriptSegment> heard;
      // `offset` counts samples at 48 kHz, unlike the chunk positions in transcribe: 96000 gives
      // 2000 ms. Multiplying before dividing keeps the milliseconds that whole seconds would lose.
      if (auto read = read_segments(state.get(), eot, offset * 1'000 / 48'000, heard); !read)
        return std::unexpected(read.error());
      return heard;
    };
  };
  return hearing::start_session(std::move(sink), std::move(mode), std::move(setup));
}

}  // namespace nolvi::features::voice::transcribe::engine

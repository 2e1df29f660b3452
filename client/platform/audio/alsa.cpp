#include <alsa/asoundlib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"
#include "client/platform/audio/audio.hpp"

namespace nolvi::platform::audio {

std::string_view format_name(SampleFormat format) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "i8", "i16", "i24", "i32", "i64", "u8", "u16", "u24", "u32", "u64", "f32", "f64"};
  return kNames[static_cast<std::size_t>(format)];
}

namespace {

constexpr std::size_t kThreadStack = 2u << 20;
constexpr int kWaitMs = 100;

// alsa-lib prints its complaints on standard error; the facility reports
// failures through its own results instead.
void quiet(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa_lib() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&quiet); });
}

std::string alsa_text(long err) { return snd_strerror(static_cast<int>(err)); }

// The formats this facility delivers, in the order it asks for them.
struct Offered {
  snd_pcm_format_t alsa;
  SampleFormat format;
};
constexpr Offered kWanted[] = {{SND_PCM_FORMAT_S16_LE, SampleFormat::I16},
                               {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32},
                               {SND_PCM_FORMAT_U16_LE, SampleFormat::U16}};
// Further formats, only to name what a device offers instead.
constexpr Offered kNamed[] = {
    {SND_PCM_FORMAT_S8, SampleFormat::I8},         {SND_PCM_FORMAT_U8, SampleFormat::U8},
    {SND_PCM_FORMAT_S24_LE, SampleFormat::I24},    {SND_PCM_FORMAT_S24_3LE, SampleFormat::I24},
    {SND_PCM_FORMAT_U24_LE, SampleFormat::U24},    {SND_PCM_FORMAT_U24_3LE, SampleFormat::U24},
    {SND_PCM_FORMAT_S32_LE, SampleFormat::I32},    {SND_PCM_FORMAT_U32_LE, SampleFormat::U32},
    {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::F64}};

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return 4;
    default: return 2;
  }
}

FaultKind fault_of(long err) {
  switch (-err) {
    case EPIPE:
    case ESTRPIPE:
      // A suspended stream resumes having lost audio, as after an overrun.
      return FaultKind::Xrun;
    case ENODEV:
    case ENOENT:
    case ENXIO: return FaultKind::DeviceNotAvailable;
    case EBUSY: return FaultKind::DeviceBusy;
    case EBADFD: return FaultKind::StreamInvalidated;
    case EACCES:
    case EPERM: return FaultKind::PermissionDenied;
    case EINVAL: return FaultKind::InvalidInput;
    case ENOMEM: return FaultKind::ResourceLimit;
    case ENOSYS: return FaultKind::OperationNotSupported;
    default: return FaultKind::Unclassified;
  }
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() { snd_pcm_hw_params_free(p); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
};

class AlsaStream final : public InputStream {
 public:
  AlsaStream(Pcm pcm, InputConfig config, DataCallback on_data, FaultCallback on_fault)
      : pcm_(std::move(pcm)),
        config_(config),
        on_data_(std::move(on_data)),
        on_fault_(std::move(on_fault)) {}

  std::expected<void, DeviceError> start() {
    auto thread = base::diagnostics::spawn(
        "voice-capture", [this] { run(); }, kThreadStack);
    if (!thread) return std::unexpected(DeviceError{thread.error().message()});
    thread_.emplace(std::move(*thread));
    return {};
  }

  ~AlsaStream() override {
    stop_.store(true);
    if (thread_) thread_->join();
  }

 private:
  void run() {
    // Buffers of 10 ms: small enough for a prompt meter, few enough wake-ups.
    const std::size_t frames = std::max<std::size_t>(1, config_.sample_rate / 100);
    std::vector<std::byte> buffer(frames * config_.channels * sample_bytes(config_.format));
    snd_pcm_t* pcm = pcm_.get();
    if (long started = snd_pcm_start(pcm); started < 0 && started != -EBADFD) {
      on_fault_({fault_of(started), alsa_text(started)});
      return;
    }
    while (!stop_.load()) {
      const int ready = snd_pcm_wait(pcm, kWaitMs);
      if (stop_.load()) break;
      if (ready == 0) continue;
      snd_pcm_sframes_t got = ready < 0 ? ready : snd_pcm_readi(pcm, buffer.data(), frames);
      if (got == -EAGAIN || got == 0) continue;
      if (got < 0) {
        on_fault_({fault_of(got), alsa_text(got)});
        if (got != -EPIPE && got != -ESTRPIPE) return;
        if (long mended = snd_pcm_recover(pcm, static_cast<int>(got), 1); mended < 0) {
          on_fault_({fault_of(mended), alsa_text(mended)});
          return;
        }
        snd_pcm_start(pcm);
        continue;
      }
      // A read that returned after the stream began to stop is not delivered.
      if (stop_.load()) break;
      on_data_(InputBuffer{config_.format, buffer.data(),
                           static_cast<std::size_t>(got) * config_.channels});
    }
  }

  Pcm pcm_;
  InputConfig config_;
  DataCallback on_data_;
  FaultCallback on_fault_;
  std::atomic<bool> stop_{false};
  std::optional<base::diagnostics::JoinHandle> thread_;
};

class AlsaDevice final : public CaptureDevice {
 public:
  explicit AlsaDevice(Pcm pcm) : pcm_(std::move(pcm)) {}

  std::expected<InputConfig, DeviceError> default_input_config() override {
    HwParams hw;
    snd_pcm_t* pcm = pcm_.get();
    if (int err = snd_pcm_hw_params_any(pcm, hw.p); err < 0) {
      return std::unexpected(DeviceError{alsa_text(err)});
    }
    InputConfig config;
    unsigned channels = 0;
    if (int err = snd_pcm_hw_params_set_channels_first(pcm, hw.p, &channels); err < 0) {
      return std::unexpected(DeviceError{alsa_text(err)});
    }
    unsigned rate = 48'000;
    int dir = 0;
    if (int err = snd_pcm_hw_params_set_rate_near(pcm, hw.p, &rate, &dir); err < 0) {
      return std::unexpected(DeviceError{alsa_text(err)});
    }
    config.channels = channels;
    config.sample_rate = rate;
    for (const Offered& o : kWanted) {
      if (snd_pcm_hw_params_test_format(pcm, hw.p, o.alsa) == 0) {
        config.format = o.format;
        return config;
      }
    }
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
      const auto format = static_cast<snd_pcm_format_t>(f);
      if (snd_pcm_hw_params_test_format(pcm, hw.p, format) != 0) continue;
      for (const Offered& o : kNamed) {
        if (o.alsa == format) {
          config.format = o.format;
          return config;
        }
      }
      std::string name = snd_pcm_format_name(format);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return std::unexpected(DeviceError{"unsupported format " + name});
    }
    return std::unexpected(DeviceError{"the device offers no sample format"});
  }

  std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(
      const InputConfig& config, DataCallback on_data, FaultCallback on_fault) override {
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    for (const Offered& o : kWanted) {
      if (o.format == config.format) format = o.alsa;
    }
    if (format == SND_PCM_FORMAT_UNKNOWN || !pcm_) {
      return std::unexpected(
          DeviceError{fmt::format("unsupported format {}", format_name(config.format))});
    }
    snd_pcm_t* pcm = pcm_.get();
    HwParams hw;
    int err = snd_pcm_hw_params_any(pcm, hw.p);
    if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw.p, format);
    if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw.p, config.channels);
    if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw.p, config.sample_rate, 0);
    if (err >= 0) err = snd_pcm_hw_params(pcm, hw.p);
    if (err < 0) return std::unexpected(DeviceError{alsa_text(err)});
    auto stream = std::make_unique<AlsaStream>(std::move(pcm_), config, std::move(on_data),
                                               std::move(on_fault));
    if (auto started = stream->start(); !started) return std::unexpected(started.error());
    return stream;
  }

 private:
  Pcm pcm_;
};

class AlsaFacility final : public CaptureFacility {
 public:
  std::expected<std::unique_ptr<CaptureDevice>, DeviceError> default_capture_device() override {
    silence_alsa_lib();
    snd_pcm_t* pcm = nullptr;
    const int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0);
    if (err == -ENOENT || err == -ENODEV || err == -ENXIO) {
      return std::unexpected(DeviceError{std::nullopt});
    }
    if (err < 0) return std::unexpected(DeviceError{alsa_text(err)});
    return std::make_unique<AlsaDevice>(Pcm(pcm));
  }
};

}  // namespace

std::shared_ptr<CaptureFacility> alsa_facility() { return std::make_shared<AlsaFacility>(); }

}  // namespace nolvi::platform::audio

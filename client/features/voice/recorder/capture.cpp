/*
 * Turns microphone buffers into mono 16-bit samples at kSampleRate and sends them on as messages.
 * `Microphone::open` ties one `CaptureConverter` to a device stream, whose callback feeds it
 * buffers to mix, resample and pass to the `SampleSink`. Faults travel apart from the audio,
 * through `on_stream_fault` to the `FaultHook`. The converter keeps state from buffer to buffer,
 * so it serves one stream and needs its buffers in order.
 */
#include <cmath>
#include <cstring>

#include "client/base/log.hpp"
#include "client/features/voice/recorder/recorder.hpp"

namespace nolvi::features::voice::recorder {

namespace audio = platform::audio;

namespace {
constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::recorder::capture";
constexpr float kFromI16 = 1.0f / 32768.0f;

template <class T>
T load(const void* data, std::size_t index) {
  T value;
  std::memcpy(&value, static_cast<const std::byte*>(data) + index * sizeof(T), sizeof(T));
  return value;
}

float sample_at(const audio::InputBuffer& buffer, std::size_t index) {
  switch (buffer.format) {
    case audio::SampleFormat::F32: return load<float>(buffer.data, index);
    case audio::SampleFormat::U16:
      // U16 has its silence at 32,768. Subtracting as int lets lower values go negative: 0 becomes
      // −1.0 and 49,152 becomes 0.5.
      return static_cast<float>(static_cast<int>(load<std::uint16_t>(buffer.data, index)) - 32768) *
             kFromI16;
    default: return static_cast<float>(load<std::int16_t>(buffer.data, index)) * kFromI16;
  }
}

// Must match the cases of `sample_at`, which reads any other format as signed 16-bit.
bool delivered_here(audio::SampleFormat format) {
  return format == audio::SampleFormat::F32 || format == audio::SampleFormat::I16 ||
         format == audio::SampleFormat::U16;
}

}  // namespace

void SampleSink::operator()(std::span<const std::int16_t> chunk) const {
  (void)sender_.send({RecorderMessage::Kind::Samples, {chunk.begin(), chunk.end()}});
}

void FaultHook::operator()() const {
  (void)sender_.send({RecorderMessage::Kind::MicrophoneStopped, {}});
}

// Both minimums matter: the channel count is a divisor, and with a rate of 0 the loop in
// `resample` would never end.
CaptureConverter::CaptureConverter(std::uint32_t channels_in, std::uint64_t input_rate_in,
                                   SampleSink sink_in)
    : channels(std::max<std::uint32_t>(channels_in, 1)),
      input_rate(std::max<std::uint64_t>(input_rate_in, 1)),
      sink(std::move(sink_in)) {
  frame.reserve(channels);
}

void CaptureConverter::take(const audio::InputBuffer& buffer) {
  chunk.clear();
  for (std::size_t i = 0; i < buffer.samples; ++i) {
    frame.push_back(sample_at(buffer, i));
    // An unfinished frame stays in `frame` for the next call, so a buffer may end between two
    // channels.
    if (frame.size() < channels) continue;
    float sum = 0.0f;
    for (float v : frame) sum += v;
    frame.clear();
    resample(sum / static_cast<float>(channels));
  }
  sink(chunk);
}

void CaptureConverter::resample(float x) {
  if (!previous) {
    previous = x;
    return;
  }
  const float a = *previous;
  previous = x;
  const std::uint64_t n = ++frames_in;
  // Interpolates linearly between the last two frames. At an input rate a third of kSampleRate,
  // each pair gives samples at t = 0, 1/3 and 2/3; at twice kSampleRate, every second pair gives
  // one. Whole-number counters keep rounding from building up over time. The previous call stopped
  // at or past (n − 1) × kSampleRate, so the subtraction below can't wrap.
  while (input_rate * samples_out < n * kSampleRate) {
    const float t =
        static_cast<float>(input_rate * samples_out - (n - 1) * kSampleRate) / float{kSampleRate};
    const float value = std::round((t * (x - a) + a) * 32768.0f);
    chunk.push_back(static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f)));
    ++samples_out;
  }
}

// An absent text means there is no device. `probe` and `open` turn a configuration failure without
// text into an empty string, so that it still counts as a failed opening.
CommandError microphone_error(const MicrophoneError& error) {
  if (!error.text) return CommandError::no_capture_device("no microphone is available");
  return CommandError::capture_failed("the microphone could not be opened: " + *error.text);
}

void on_stream_fault(const audio::StreamFault& fault, const FaultHook& hook) {
  switch (fault.kind) {
    case audio::FaultKind::RouteChanged:
    case audio::FaultKind::RealtimeDenied:
    case audio::FaultKind::Xrun:
      log::warn(kTarget, "the microphone reported a recoverable fault", {{"error", fault.text}});
      return;
    default:
      log::warn(kTarget, "the microphone stopped delivering audio", {{"error", fault.text}});
      hook();
  }
}

Microphone::Microphone(std::shared_ptr<audio::CaptureFacility> facility)
    : facility_(std::move(facility)) {}

std::expected<void, MicrophoneError> Microphone::probe() {
  auto device = facility_->default_capture_device();
  if (!device) return std::unexpected(MicrophoneError{device.error().text});
  auto config = (*device)->default_input_config();
  if (!config) return std::unexpected(MicrophoneError{config.error().text.value_or("")});
  return {};
}

std::expected<void, MicrophoneError> Microphone::open(SampleSink sink, FaultHook hook) {
  auto device = facility_->default_capture_device();
  if (!device) return std::unexpected(MicrophoneError{device.error().text});
  auto config = (*device)->default_input_config();
  if (!config) return std::unexpected(MicrophoneError{config.error().text.value_or("")});
  config->channels = std::max<std::uint32_t>(config->channels, 1);
  config->sample_rate = std::max<std::uint32_t>(config->sample_rate, 1);
  if (!delivered_here(config->format)) {
    return std::unexpected(
        MicrophoneError{"unsupported format " + std::string(audio::format_name(config->format))});
  }
  auto converter =
      std::make_shared<CaptureConverter>(config->channels, config->sample_rate, std::move(sink));
  auto stream = (*device)->build_input_stream(
      *config, [converter](const audio::InputBuffer& buffer) { converter->take(buffer); },
      [hook = std::move(hook)](const audio::StreamFault& fault) { on_stream_fault(fault, hook); });
  if (!stream) return std::unexpected(MicrophoneError{stream.error().text.value_or("")});
  // Replaced only on success, so a failed open leaves an earlier stream in place.
  stream_ = std::move(*stream);
  return {};
}

void Microphone::close() { stream_.reset(); }

}  // namespace nolvi::features::voice::recorder

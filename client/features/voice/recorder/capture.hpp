#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/voice/recorder/channel.hpp"
#include "client/platform/audio/audio.hpp"

// Microphone capture: what the device delivers, turned into 16-bit mono
// samples at 48,000 per second and sent over the control channel.
//
//   microphone.open(recorder::SampleSink{control}, recorder::FaultHook{control});
namespace nolvi::features::voice::recorder {

// Copies each chunk into a Samples message; a chunk the thread can no
// longer take is dropped without a word.
class SampleSink {
 public:
  explicit SampleSink(ControlSender sender) : sender_(std::move(sender)) {}
  void operator()(std::span<const std::int16_t> chunk) const;

 private:
  ControlSender sender_;
};

// Tells the thread that the microphone stopped delivering audio.
class FaultHook {
 public:
  explicit FaultHook(ControlSender sender) : sender_(std::move(sender)) {}
  void operator()() const;

 private:
  ControlSender sender_;
};

// The data callback's state: gathers interleaved frames, averages them to
// mono and resamples to 48,000 per second by straight-line interpolation
// between neighbouring input frames. Output sample k lies at input position
// k × input_rate ÷ 48,000; the first input frame is position 0.
struct CaptureConverter {
  CaptureConverter(std::uint32_t channels, std::uint64_t input_rate, SampleSink sink);

  // Converts one delivered buffer and hands its chunk (even an empty one) to
  // the sink. A frame cut at the buffer's end is completed by the next.
  void take(const platform::audio::InputBuffer& buffer);
  // One mono input sample through the resampler, into `chunk`.
  void resample(float x);

  std::vector<float> frame;
  std::vector<std::int16_t> chunk;
  std::optional<float> previous;
  std::uint32_t channels = 1;
  std::uint64_t input_rate = 1;
  std::uint64_t frames_in = 0;
  std::uint64_t samples_out = 0;
  SampleSink sink;
};

// Why the microphone can't be used: no text when there is no device.
struct MicrophoneError {
  std::optional<std::string> text;
};

// NoCaptureDevice "no microphone is available" without a text, else
// CaptureFailed "the microphone could not be opened: {text}".
CommandError microphone_error(const MicrophoneError& error);

// Sorts a stream fault: a route change, refused real-time scheduling or an
// under- or overrun only logs "the microphone reported a recoverable
// fault"; anything else logs "the microphone stopped delivering audio" and
// calls the hook.
void on_stream_fault(const platform::audio::StreamFault& fault, const FaultHook& hook);

// The recorder's microphone over the capture facility: empty until `open`,
// holding the running stream until `close`. Used under the recorder lock.
class Microphone {
 public:
  explicit Microphone(std::shared_ptr<platform::audio::CaptureFacility> facility);
  Microphone(Microphone&&) noexcept = default;
  Microphone& operator=(Microphone&&) noexcept = default;

  // Checks that a default device exists and tells its configuration.
  std::expected<void, MicrophoneError> probe();
  // Starts a stream on the default device delivering to `sink`, its fatal
  // faults to `hook`. Formats other than f32, i16 and u16 fail with
  // "unsupported format {name}".
  std::expected<void, MicrophoneError> open(SampleSink sink, FaultHook hook);
  // Stops and drops the stream; harmless when nothing is open.
  void close();
  bool is_open() const { return stream_ != nullptr; }

 private:
  std::shared_ptr<platform::audio::CaptureFacility> facility_;
  std::unique_ptr<platform::audio::InputStream> stream_;
};

}  // namespace nolvi::features::voice::recorder

#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Audio capture from the system's default input device: the device, its
// default input configuration, and an input stream that delivers buffers of
// interleaved samples to a data callback and its faults, sorted into kinds,
// to an error callback. Both callbacks run on the stream's own thread.
//
//   auto facility = audio::alsa_facility();
//   auto device = facility->default_capture_device();   // error without text: none
//   auto config = (*device)->default_input_config();
//   auto stream = (*device)->build_input_stream(*config, on_data, on_fault);  // running
//   stream->reset();                                    // stops and joins
//
// On Linux the facility is ALSA's "default" device, which reaches PipeWire
// or PulseAudio through their plugins when one of them runs.
namespace nolvi::platform::audio {

// Sample formats as the facility names them ("i16", "f32", ...).
enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// The short name of a format: "i24", "f64".
std::string_view format_name(SampleFormat format);

struct InputConfig {
  std::uint32_t channels = 1;
  std::uint32_t sample_rate = 48'000;
  SampleFormat format = SampleFormat::I16;
};

// What went wrong with a running stream, as the facility sorts it.
enum class FaultKind : std::uint8_t {
  DeviceBusy,
  RouteChanged,  // the stream was moved to another device
  DeviceNotAvailable,
  HostUnavailable,
  InvalidInput,
  PermissionDenied,
  RealtimeDenied,  // real-time scheduling refused
  ResourceLimit,
  StreamInvalidated,  // the stream's configuration is no longer valid
  ConfigNotSupported,
  OperationNotSupported,
  Xrun,  // buffer underrun or overrun
  Unclassified,
};

struct StreamFault {
  FaultKind kind = FaultKind::Unclassified;
  std::string text;
};

// The facility's description of a failure; none when there is no device.
struct DeviceError {
  std::optional<std::string> text;
};

// One delivered buffer: `samples` interleaved values of the stream's format
// (little-endian), frames possibly cut at the buffer's end.
struct InputBuffer {
  SampleFormat format = SampleFormat::I16;
  const void* data = nullptr;
  std::size_t samples = 0;
};

using DataCallback = std::function<void(const InputBuffer&)>;
using FaultCallback = std::function<void(const StreamFault&)>;

// A running stream; destroying it stops capture and waits for its thread,
// after which neither callback runs again.
class InputStream {
 public:
  virtual ~InputStream() = default;
};

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  // The channel count, rate and format the device offers by default.
  virtual std::expected<InputConfig, DeviceError> default_input_config() = 0;
  // Builds and starts a stream with `config`; the device is used up by it.
  virtual std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(
      const InputConfig& config, DataCallback on_data, FaultCallback on_fault) = 0;
};

class CaptureFacility {
 public:
  virtual ~CaptureFacility() = default;
  virtual std::expected<std::unique_ptr<CaptureDevice>, DeviceError> default_capture_device() = 0;
};

// The ALSA facility. Its default configuration is the smallest channel
// count, the rate nearest 48,000 and the first of S16_LE, FLOAT_LE and
// U16_LE that the device takes, else the first format it offers. Opening
// fails without text when the device does not exist (ENOENT, ENODEV,
// ENXIO). The stream's thread "voice-capture" waits at most 100 ms at a
// time; an overrun (EPIPE) or suspend (ESTRPIPE) is reported as Xrun and
// recovered, any other error is reported and ends the stream.
std::shared_ptr<CaptureFacility> alsa_facility();

}  // namespace nolvi::platform::audio

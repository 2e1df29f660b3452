#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/platform/audio/audio.hpp"

namespace nolvi::test {

// A capture facility the test drives: it says whether a device exists and
// what it offers, and the test delivers buffers and faults on its own
// thread in place of the facility's capture thread.
class FakeCapture final : public platform::audio::CaptureFacility {
 public:
  using Config = platform::audio::InputConfig;
  using DeviceError = platform::audio::DeviceError;

  // What the fake offers; changed by the test between calls.
  bool present = true;
  Config config{1, 48'000, platform::audio::SampleFormat::I16};
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;

  std::expected<std::unique_ptr<platform::audio::CaptureDevice>, DeviceError>
  default_capture_device() override {
    if (!present) return std::unexpected(DeviceError{std::nullopt});
    return std::make_unique<Device>(*this);
  }

  bool running() const {
    std::lock_guard hold(lock_);
    return static_cast<bool>(data_);
  }
  int streams_built() const {
    std::lock_guard hold(lock_);
    return built_;
  }
  Config stream_config() const {
    std::lock_guard hold(lock_);
    return stream_config_;
  }

  // One buffer of interleaved values of the stream's format.
  template <class T>
  void deliver(const std::vector<T>& samples) {
    std::lock_guard hold(lock_);
    if (data_) data_({stream_config_.format, samples.data(), samples.size()});
  }
  void fault(platform::audio::FaultKind kind, std::string text) {
    std::lock_guard hold(lock_);
    if (fault_) fault_({kind, std::move(text)});
  }

 private:
  struct Stream final : platform::audio::InputStream {
    explicit Stream(FakeCapture& owner) : owner(owner) {}
    ~Stream() override {
      std::lock_guard hold(owner.lock_);
      owner.data_ = nullptr;
      owner.fault_ = nullptr;
    }
    FakeCapture& owner;
  };

  struct Device final : platform::audio::CaptureDevice {
    explicit Device(FakeCapture& owner) : owner(owner) {}
    std::expected<Config, DeviceError> default_input_config() override {
      if (owner.config_error) return std::unexpected(DeviceError{owner.config_error});
      return owner.config;
    }
    std::expected<std::unique_ptr<platform::audio::InputStream>, DeviceError> build_input_stream(
        const Config& config, platform::audio::DataCallback on_data,
        platform::audio::FaultCallback on_fault) override {
      if (owner.build_error) return std::unexpected(DeviceError{owner.build_error});
      std::lock_guard hold(owner.lock_);
      owner.stream_config_ = config;
      owner.data_ = std::move(on_data);
      owner.fault_ = std::move(on_fault);
      ++owner.built_;
      return std::make_unique<Stream>(owner);
    }
    FakeCapture& owner;
  };

  mutable std::recursive_mutex lock_;
  platform::audio::DataCallback data_;
  platform::audio::FaultCallback fault_;
  Config stream_config_;
  int built_ = 0;
};

}  // namespace nolvi::test

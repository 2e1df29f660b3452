#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

// The control channel of the recorder thread: unbounded, one receiver, any
// number of senders (the recording's own, capture's sample sink and fault
// hook). Sending never blocks.
//
//   auto [control, receiver] = recorder::control_channel();
//   control.send({RecorderMessage::Kind::Finish});
namespace nolvi::features::voice::recorder {

struct RecorderMessage {
  enum class Kind : std::uint8_t { Samples, MicrophoneStopped, Finish };
  Kind kind = Kind::Samples;
  std::vector<std::int16_t> samples;  // Samples only; may be empty
};

struct ChannelState;

class ControlSender {
 public:
  explicit ControlSender(std::shared_ptr<ChannelState> state);
  ControlSender(const ControlSender& other);
  ControlSender& operator=(const ControlSender& other);
  ControlSender(ControlSender&& other) noexcept;
  ControlSender& operator=(ControlSender&& other) noexcept;
  ~ControlSender();
  // False when the receiver is gone; the message is dropped.
  bool send(RecorderMessage message) const;

 private:
  void drop();
  std::shared_ptr<ChannelState> state_;
};

class ControlReceiver {
 public:
  explicit ControlReceiver(std::shared_ptr<ChannelState> state);
  ControlReceiver(ControlReceiver&&) noexcept = default;
  ControlReceiver& operator=(ControlReceiver&&) noexcept = default;
  ~ControlReceiver();
  // The next message, waiting for one; none once every sender is gone and
  // nothing is left.
  std::optional<RecorderMessage> receive();

 private:
  std::shared_ptr<ChannelState> state_;
};

std::pair<ControlSender, ControlReceiver> control_channel();

}  // namespace nolvi::features::voice::recorder

/*
 * Carries messages between threads through one shared state: senders push onto a queue under its
 * lock and wake the receiver, which sleeps until a message is there or the sender count reaches
 * zero. When the receiver ends, it clears the queue and later sends are turned away.
 */
#include "client/features/voice/recorder/recorder.hpp"

namespace nolvi::features::voice::recorder {

struct ChannelState {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<RecorderMessage> queue;
  std::size_t senders = 0;
  bool receiver = true;
};

ControlSender::ControlSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {
  if (!state_) return;
  std::lock_guard hold(state_->lock);
  ++state_->senders;
}

ControlSender::ControlSender(const ControlSender& other) : ControlSender(other.state_) {}

ControlSender& ControlSender::operator=(const ControlSender& other) {
  if (this != &other) *this = ControlSender(other);
  return *this;
}

// Takes over the other sender's place in the count, so the count stays as it is; the moved-from
// sender holds null and its sends return false.
ControlSender::ControlSender(ControlSender&& other) noexcept : state_(std::move(other.state_)) {}

ControlSender& ControlSender::operator=(ControlSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

ControlSender::~ControlSender() { drop(); }

void ControlSender::drop() {
  if (!state_) return;
  {
    std::lock_guard hold(state_->lock);
    --state_->senders;
  }
  // Wakes the receiver to look at the count again; without this it would wait for ever once the
  // last sender had left an empty queue.
  state_->ready.notify_all();
  state_.reset();
}

bool ControlSender::send(RecorderMessage message) const {
  if (!state_) return false;
  {
    std::lock_guard hold(state_->lock);
    if (!state_->receiver) return false;
    state_->queue.push_back(std::move(message));
  }
  state_->ready.notify_one();
  return true;
}

ControlReceiver::ControlReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

ControlReceiver::~ControlReceiver() {
  if (!state_) return;
  std::lock_guard hold(state_->lock);
  state_->receiver = false;
  state_->queue.clear();
}

std::optional<RecorderMessage> ControlReceiver::receive() {
  std::unique_lock hold(state_->lock);
  state_->ready.wait(hold, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // An empty queue here means the count is zero: messages queued before the last sender left are
  // handed out first.
  if (state_->queue.empty()) return std::nullopt;
  RecorderMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  return message;
}

std::pair<ControlSender, ControlReceiver> control_channel() {
  auto state = std::make_shared<ChannelState>();
  return {ControlSender(state), ControlReceiver(state)};
}

}  // namespace nolvi::features::voice::recorder

// The running transfer's slot, the lock that keeps transfers one at a
// time, and the operation ids.

#include "client/features/sync/transfer/transfer.hpp"

namespace nolvi::features::sync::transfer {

// A holder that threw leaves the slot as it stands; it is used as found.
void TransferSlot::register_operation(std::string operation) {
  auto g = content_.lock();
  g->operation = std::move(operation);
  g->state = SlotState::Running;
}

void TransferSlot::request_cancel(std::string_view operation) {
  auto g = content_.lock();
  if (g->operation == operation && g->state == SlotState::Running) {
    g->state = SlotState::CancelRequested;
  }
}

bool TransferSlot::cancel_requested(std::string_view operation) {
  auto g = content_.lock();
  return g->operation == operation && g->state == SlotState::CancelRequested;
}

Result<bool> TransferSlot::enter_publish(std::string_view operation) {
  auto g = content_.lock();
  if (g->operation != operation) return false;
  if (g->state == SlotState::CancelRequested) {
    return std::unexpected(CommandError::transfer_cancelled());
  }
  g->state = SlotState::Publishing;
  return true;
}

void TransferSlot::clear() {
  auto g = content_.lock();
  g->operation.reset();
  g->state = SlotState::Running;
}

TransferSlot::Content TransferSlot::content() {
  auto g = content_.lock();
  return *g;
}

TransferSlot& transfer_slot() {
  static TransferSlot slot;
  return slot;
}

std::mutex& transfer_lock() {
  static std::mutex lock;
  return lock;
}

std::string next_operation_id() {
  static std::atomic<std::uint64_t> counter{0};
  return "transfer-" + std::to_string(counter.fetch_add(1));
}

}  // namespace nolvi::features::sync::transfer

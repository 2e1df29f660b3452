// The delivery of a nothing-or-error reply.

#include "client/features/sync/reachability/reachability.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"

namespace nolvi::features::sync::scheduler {

std::uint8_t SchedulerReply::send_unit(ReplySender& sender, Result<void> result) {
  const auto verdict = static_cast<std::uint8_t>(reachability::verdict_of(result));
  Reply reply = result ? Reply(ReplyValue()) : Reply(std::unexpected(std::move(result.error())));
  // A command that stopped waiting only loses the value.
  sender.send(std::move(reply));
  return verdict;
}

}  // namespace nolvi::features::sync::scheduler

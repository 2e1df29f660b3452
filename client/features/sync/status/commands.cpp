// `sync_status`: the gathering reads several stores, so it runs on the
// blocking pool and the command runtime stays free.

#include "client/features/sync/seat/seat.hpp"
#include "client/features/sync/status/status.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::sync::status {
namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;

// Answers the call once on whichever path it takes: rejected for a bad vaultId, answered with the
// not-initialised error when there is no application, otherwise answered with the gathered record
// or its error.
void sync_status(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  if (call.app == nullptr) {
    return platform::shell::answer(call.reply, seat::not_initialised());
  }
  platform::shell::App& app = *call.app;
  // The lambda borrows vault_id and app from this frame. That holds because run_blocking hands
  // back the finished result before the function goes on.
  Result<SyncStatus> record = platform::shell::run_blocking(call, [&]() -> Result<SyncStatus> {
    auto sources = sources_of(app);
    // A missing shared object becomes the record's error, so it leaves through the same answer
    // call below.
    if (!sources) return std::unexpected(std::move(sources.error()));
    return gather(*vault_id, *sources);
  });
  platform::shell::answer(call.reply, std::move(record), &write_sync_status);
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"sync_status", &sync_status},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::sync::status

#pragma once

// The marks of a round's transfers: each transfer runs under a mark that
// shows its path as in flight and counts it in the round's tally, all of a
// round's transfers share one budget of bytes and time, and the round ends
// with one summary line:
//
//   lane::ProgressContext ctx{round.scope().tally, state, vault_id, sink};
//   auto mark = lane::InFlightMark::begin(ctx, row.path, size);
//   // ... the transfer; a failure: moving::degrade_failed_transfer(vault_id, row.asset, ...)
//   mark->finish();
//   moving::log_round_transfers(ctx);

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/assets.hpp"
#include "client/features/sync/drive/assets/scan.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "sync-protocol/bytes.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}

namespace nolvi::features::sync::drive::assets::lane {

// ---- Transfer marks and the round's transfer budget ----

// A round's transfers stop starting new parts once they moved this many
// bytes.
inline constexpr std::uint64_t kRoundTransferBudget = 33'554'432;

// What the round's transfers did; the lane raises the counters.
struct TransferTally {
  std::uint32_t done = 0;     // finished, whatever the outcome
  std::uint32_t planned = 0;  // uploads plus fetches planned, set before the legs
  std::uint32_t uploaded = 0;
  std::uint32_t fetched = 0;
  std::uint32_t replaced = 0;
  std::uint32_t failed = 0;
};

// One progress record for the front end's "sync://asset-progress".
struct TransferProgress {
  std::string path;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  std::uint32_t done = 0;
  std::uint32_t planned = 0;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};
using TransferProgressSink = std::function<void(const TransferProgress&)>;

// What every transfer of one round shares.
struct ProgressContext {
  const relay_client::RoundBudget& budget;  // the round's start and allowed duration
  state::SyncState& state;
  std::string vault_id;  // the local id
  TransferProgressSink progress;
  std::uint64_t bytes_spent = 0;
  TransferTally tally;
};

// Whether the round's transfers should stop: more than 33,554,431 bytes
// moved, or the round's allowed duration elapsed since its start (a clock
// that went backwards counts as no time), by the round's clock or at `now`.
bool budget_spent(const relay_client::RoundBudget& budget, std::uint64_t bytes_spent);
bool budget_spent(const relay_client::RoundBudget& budget, std::uint64_t bytes_spent,
                  std::chrono::steady_clock::time_point now);

// The guard of one running transfer: its path sits in the vault's in-flight
// set from `begin` until `finish` or `release` (or the guard's end, which
// releases).
class InFlightMark {
 public:
  // Marks the path and reports progress 0 of `total`; fails only on a
  // poisoned sync-state lock.
  static Result<InFlightMark> begin(ProgressContext& context, std::string path,
                                    std::uint64_t total);
  InFlightMark(InFlightMark&& other) noexcept;
  InFlightMark& operator=(InFlightMark&&) = delete;
  InFlightMark(const InFlightMark&) = delete;
  ~InFlightMark();

  // Counts `bytes` moved for this transfer and for the round.
  void advance(std::uint64_t bytes);
  void report() const;
  // Transferred = total, one more done, mark cleared, progress reported.
  void finish();
  // Clears the mark without counting.
  void release();

  ProgressContext& context() const { return *context_; }
  const std::string& path() const { return path_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t transferred() const { return transferred_; }

 private:
  InFlightMark(ProgressContext& context, std::string path, std::uint64_t total)
      : context_(&context), path_(std::move(path)), total_(total) {}
  ProgressContext* context_;
  std::string path_;
  std::uint64_t total_ = 0;
  std::uint64_t transferred_ = 0;
  bool active_ = true;
};

}  // namespace nolvi::features::sync::drive::assets::lane

namespace nolvi::features::sync::drive::assets::moving {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::assets::moving";

// Removes the mark's path from the vault's in-flight set; a poisoned lock
// is logged and dropped (the next round's snapshot clears it).
void clear_in_flight(const lane::InFlightMark& mark);

// `TransferFailed` for a failure of this asset alone, after a warning; the
// error itself when it concerns the whole round.
Result<AssetCause> degrade_failed_transfer(std::string_view vault_id, const AssetId& asset,
                                           std::string_view path, const CommandError& error);

// The round's one summary line of its transfers; nothing when none was
// planned.
void log_round_transfers(const lane::ProgressContext& context);

}  // namespace nolvi::features::sync::drive::assets::moving

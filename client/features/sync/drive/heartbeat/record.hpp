#pragma once

// The heartbeat's sources reach the sync state's heartbeat record through
// this one helper, so that every operation on it takes the lock once and a
// poisoned lock comes out as the state's own error. Included by the
// heartbeat's .cpp files only; others go through heartbeat.hpp.
//
//   auto held = with_record(state, [&](state::HeartbeatRecord& r) { return r.claims.size(); });

#include <type_traits>
#include <utility>

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/state/state.hpp"

namespace nolvi::features::sync::drive::heartbeat {

// Calls `f` on the record under its lock; f's value (or nothing) comes back.
template <class F>
auto with_record(state::SyncState& state, F&& f)
    -> Result<decltype(f(std::declval<state::HeartbeatRecord&>()))> {
  auto guard = state.heartbeat.lock();
  if (guard.poisoned()) return std::unexpected(state::lock_poisoned_error());
  if constexpr (std::is_void_v<decltype(f(*guard))>) {
    f(*guard);
    return {};
  } else {
    return f(*guard);
  }
}

}  // namespace nolvi::features::sync::drive::heartbeat

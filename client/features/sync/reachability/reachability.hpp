#pragma once

// Whether the relay can be reached right now: one byte for the whole
// process, shared by the sync worker, the status, the round scheduler and
// the front end's network signal. The rules that move it are pure
// functions of the current value and an event; the writers apply them in
// compare-and-swap loops, so a change made meanwhile by another thread is
// re-read and the rule applied again.
//
//   auto shared = std::make_shared<ReachabilityState>();       // unknown
//   reachability::set_from_signal(shared->value, false);      // offline
//   auto now = reachability::probe_health(relay, shared->value);  // reads after_probe
//   reachability::worker_update(shared.get(), kind, verdict_of(result));
//
// The commands: `sync_set_reachability` (the front end's signal, answered
// at once) and `sync_relay_health` (a probe of the relay, answered with the
// new value's text).

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::features::sync::reachability {

enum class Value : std::uint8_t {
  Online = 0,
  Offline = 1,
  RelayUnreachable = 2,
  Unknown = 3,
  // Part of the vocabulary; no rule here produces it, readers take it as
  // unknown.
  Unconfigured = 4,
};

// "online", "offline", "relay-unreachable", "unknown", "unconfigured"; a
// byte above 4 reads as unknown.
std::string_view text(std::uint8_t value);
Value value_of(std::uint8_t byte);

// The shared state "reachability"; unknown until something is learnt.
struct ReachabilityState {
  relay_client::Reachability value{static_cast<std::uint8_t>(Value::Unknown)};
};

// ---- The rules ------------------------------------------------------------

// The front end's signal: no network is offline; the network back turns
// offline and relay-unreachable into unknown and leaves the rest.
std::uint8_t after_signal(std::uint8_t current, bool online);

// What a probe of "/health" learnt.
enum class Probe : std::uint8_t { RelayAnswered, OtherAnswered, NoAnswer };
// The relay's answer is online, anyone else's relay-unreachable; no answer
// keeps offline and is relay-unreachable otherwise.
std::uint8_t after_probe(std::uint8_t current, Probe probe);

// A sync worker request's outcome: the relay answered (success), the relay
// was out of reach (RelayUnreachable through trace wrappers), or anything
// else, which proves nothing either way.
enum class Verdict : std::uint8_t { Answered = 0, Unreachable = 1, None = 2 };
Verdict verdict_of(const CommandError* failure);
template <class T>
Verdict verdict_of(const Result<T>& result) {
  return verdict_of(result ? nullptr : &result.error());
}
std::uint8_t after_request(std::uint8_t current, Verdict verdict);

// Applies `rule` to the shared byte until the swap holds; the value stored.
template <class Rule>
std::uint8_t update(relay_client::Reachability& value, Rule rule) {
  std::uint8_t current = value.load();
  std::uint8_t next = rule(current);
  while (!value.compare_exchange_weak(current, next)) next = rule(current);
  return next;
}

std::uint8_t set_from_signal(relay_client::Reachability& value, bool online);

// Whether a request of the sync worker's kind `kind` (0 to 40) moves the
// value: the relay-talking requests do; the probe (0) sets it itself, and
// sign-out, unlock, the relay change, the kit's local steps and the device
// refresh leave it.
bool kind_updates(std::uint8_t kind);

// The worker's update after serving a request of `kind`: nothing when the
// state is missing or the kind leaves the value.
void worker_update(ReachabilityState* state, std::uint8_t kind, Verdict verdict);

// ---- The probe ------------------------------------------------------------

// Asks the relay's "/health" once, judging only whether the answer carries
// the "nolvi-relay" header: then 0; any other answer 2; no answer keeps 1
// and turns anything else into 2. Any answer clears the transport-failure
// mark. Takes the relay-client lock itself; its one error is the lock's.
Result<std::uint8_t> probe_health(relay_client::SharedRelayClient& relay,
                                  relay_client::Reachability& reachability);

// The RelayHealth handler: probes the relay and answers the new value; Sync
// "sync state is not initialised" without the shared value. The relay
// client's own lock error is the only other failure.
Result<std::uint8_t> relay_health(relay_client::SharedRelayClient& relay, ReachabilityState* state);

// The feature's commands.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::sync::reachability

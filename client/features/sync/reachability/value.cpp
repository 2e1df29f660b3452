#include <array>

#include "client/features/sync/reachability/reachability.hpp"

// The value's vocabulary and the rules that move it.
namespace nolvi::features::sync::reachability {
namespace {

constexpr std::array<std::string_view, 5> kTexts = {"online", "offline", "relay-unreachable",
                                                    "unknown", "unconfigured"};

constexpr std::uint8_t byte(Value v) { return static_cast<std::uint8_t>(v); }

}  // namespace

Value value_of(std::uint8_t b) {
  return b < kTexts.size() ? static_cast<Value>(b) : Value::Unknown;
}

std::string_view text(std::uint8_t value) { return kTexts[byte(value_of(value))]; }

std::uint8_t after_signal(std::uint8_t current, bool online) {
  if (!online) return byte(Value::Offline);
  switch (value_of(current)) {
    case Value::Offline:
    case Value::RelayUnreachable: return byte(Value::Unknown);
    case Value::Online:
    case Value::Unconfigured: return current;
    // A byte out of range counts as unknown and stays unknown.
    case Value::Unknown: return byte(Value::Unknown);
  }
  return current;
}

std::uint8_t after_probe(std::uint8_t current, Probe probe) {
  switch (probe) {
    case Probe::RelayAnswered: return byte(Value::Online);
    case Probe::OtherAnswered: return byte(Value::RelayUnreachable);
    case Probe::NoAnswer: break;
  }
  // The front end's offline stands until it says otherwise.
  return current == byte(Value::Offline) ? current : byte(Value::RelayUnreachable);
}

Verdict verdict_of(const CommandError* failure) {
  if (failure == nullptr) return Verdict::Answered;
  if (relay_client::untraced(*failure).kind() == CommandError::Kind::RelayUnreachable) {
    return Verdict::Unreachable;
  }
  return Verdict::None;
}

std::uint8_t after_request(std::uint8_t current, Verdict verdict) {
  switch (verdict) {
    case Verdict::Answered: return byte(Value::Online);
    case Verdict::Unreachable:
      return current == byte(Value::Offline) ? current : byte(Value::RelayUnreachable);
    // A refusal from the relay neither proves nor disproves reachability.
    case Verdict::None: break;
  }
  return current;
}

std::uint8_t set_from_signal(relay_client::Reachability& value, bool online) {
  return update(value, [online](std::uint8_t current) { return after_signal(current, online); });
}

bool kind_updates(std::uint8_t kind) {
  // The kinds that talk to the relay on the account's behalf: registration,
  // verification, the reset family, sign-in, account deletion, the password
  // change, the vault and page operations, the kit's relay steps and a
  // device's retirement.
  switch (kind) {
    case 0:   // RelayHealth: the probe sets the value itself
    case 12:  // Logout
    case 13:  // StartOver
    case 15:  // Unlock
    case 21:  // SetRelayUrl
    case 22:  // RebindRelay
    case 33:  // RevealRecoveryKit
    case 34:  // SaveRecoveryKit
    case 35:  // AcknowledgeRecoveryKit
    case 39:  // RefreshDevices
      return false;
    default: return kind <= 40;
  }
}

void worker_update(ReachabilityState* state, std::uint8_t kind, Verdict verdict) {
  if (state == nullptr || !kind_updates(kind)) return;
  update(state->value, [verdict](std::uint8_t current) { return after_request(current, verdict); });
}

}  // namespace nolvi::features::sync::reachability

#pragma once

// The relay writes that move a vault's lineage on: superseding a relay
// vault by its successor, retiring a root in favour of a new root, and
// handing a root over to a fresh generation. Each is an account write
// made inside the caller's hold of the relay-client lock (callers wrap
// them in the session-refresh retry); each derives the account-write
// capability itself from the wrapping key and the client's relay address
// and wipes it, and its text, when the call ends.
//
//   auto answer = relay_client::retire_root(*guard, wrapping_key, old_root, new_root, certificate);
//   if (!answer) return std::unexpected(answer.error());
//   if (auto* lost = std::get_if<relay_client::HandoverConflict>(&*answer)) follow(lost->current);

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::relay_client {

// A retire or hand-over refused because the account's password was reset
// less than a day ago. The account deletion's sentence speaks of deleting
// the account; this one speaks of the vault.
inline constexpr std::string_view kLineageResetWindow =
    "this account's password was reset less than 24 hours ago, so the vault's synced copy can't "
    "be changed until 24 hours have passed. Nothing was changed";

// An accepted retire or hand-over: the root's epoch on the relay and the
// root it names as current. Array form: [epoch, current].
struct HandoverOutcome {
  std::uint64_t epoch = 0;
  std::optional<RootBytes> current;
  friend bool operator==(const HandoverOutcome&, const HandoverOutcome&) = default;
};
// A refused compare-and-set: the state the relay holds for the root.
// Array form: [current, epoch, key_source, successor].
struct HandoverConflict {
  std::optional<RootBytes> current;
  std::uint64_t epoch = 0;
  std::optional<KeySource> key_source;
  std::optional<RootBytes> successor;
  friend bool operator==(const HandoverConflict&, const HandoverConflict&) = default;
};
using HandoverAnswer = std::variant<HandoverOutcome, HandoverConflict>;

namespace relay_wire {
std::expected<HandoverOutcome, std::string> read_handover_outcome(std::string_view body);
std::expected<HandoverConflict, std::string> read_handover_conflict(std::string_view body);
}  // namespace relay_wire

// "POST /vaults/<hex>/supersede" with {"successor","certificate"}. A 403
// is read as the relay's refusal; a 409 lineage refusal is LineageRefused,
// any other 409 the "equivocation" status fault; every status outside 2xx
// is final (a busy relay is not asked again: the transition resumes later).
Result<void> supersede_vault(RelayClient& client, const sync_protocol::Key& wrapping_key,
                             const RootBytes& vault, const RootBytes& successor,
                             std::span<const std::uint8_t> certificate);

// "POST /roots/<hex>/retire" with {"parent","certificate"}: the root is
// retired in favour of `parent`. A 409 reset-window refusal is Sync
// kLineageResetWindow, a lineage refusal LineageRefused, another typed
// refusal or an unreadable body the unreadable-answer error; a conflict
// record is an answer, not an error.
Result<HandoverAnswer> retire_root(RelayClient& client, const sync_protocol::Key& wrapping_key,
                                   const RootBytes& root, const RootBytes& parent,
                                   std::span<const std::uint8_t> certificate);

// "POST /roots/<hex>/handover": the root moves to the fresh `generation`
// at `epoch`, with the sealed lineage record and the verifier of the
// generation's write capability (never the capability). Answers as
// retire_root.
Result<HandoverAnswer> hand_over_root(RelayClient& client, const sync_protocol::Key& wrapping_key,
                                      const RootBytes& root, const RootBytes& parent,
                                      const RootBytes& generation, std::uint64_t epoch,
                                      std::span<const std::uint8_t> record,
                                      const std::array<std::uint8_t, 32>& write_verifier);

}  // namespace nolvi::features::sync::relay_client

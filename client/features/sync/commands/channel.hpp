#pragma once

// The command side of the sync commands: a sync command hands its work to
// the worker. It reads its arguments by their camelCase keys into one
// request's payload, exactly as they came (nothing trimmed or checked: the
// worker does that), sends it and waits for the one reply off the runtime's
// threads, on the one helper every sync command that sends a request shares
// (`ask`):
//
//   constexpr commands::Argument kArgs[] = {{"email", commands::Field::Email},
//                                           {"masterPassword", commands::Field::Password}};
//   if (auto reply = commands::ask(call, RequestKind::Login, kArgs))
//     platform::shell::answer(call.reply, commands::reply_json(std::move(*reply)));
//
// Passwords, codes and kit words go straight into the wiped string type,
// and the call's own copies of them are wiped once read. The tables of the
// account and kit commands are declared here too; the vault commands' table
// is in vaults.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/scheduler/requests.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::features::sync::commands {

// Where an argument goes in the payload.
enum class Field : std::uint8_t {
  Email,
  DeviceName,
  Invitation,
  VaultId,
  Path,
  Url,
  Password,
  NewPassword,
  Token,
  Words,  // a list of strings
};
struct Argument {
  std::string_view key;
  Field field;
};

// Reads each argument into its field. A missing one, or one of another
// type, is the shell's argument error.
std::expected<scheduler::Payload, std::string> read_payload(platform::shell::Invocation& call,
                                                            std::span<const Argument> arguments);

// The round trip of one request for the call: the registered Scheduler
// ("scheduler"), then `Scheduler::ask` on the blocking pool. None when the
// call was refused (its reply sent), and nothing was queued.
std::optional<scheduler::Reply> ask(platform::shell::Invocation& call, scheduler::RequestKind kind,
                                    scheduler::Payload payload);
// The arguments read, then the round trip.
std::optional<scheduler::Reply> ask(platform::shell::Invocation& call, scheduler::RequestKind kind,
                                    std::span<const Argument> arguments);

// A reply as the command's JSON: null for a kind without a value, a JSON
// value as it is; any other form is the worker's fault.
Result<platform::shell::Json> reply_json(scheduler::Reply reply);
// The whole command: `ask` with the arguments, then the reply answered as
// `shape` writes it (`reply_json` unless given).
using ReplyShape = Result<platform::shell::Json> (*)(scheduler::Reply);
void ask_and_answer(platform::shell::Invocation&& call, scheduler::RequestKind kind,
                    std::span<const Argument> arguments = {}, ReplyShape shape = &reply_json);

// The account commands (`sync_register`, `sync_login`, `sync_logout`,
// `sync_unlock`, `sync_change_master_password`, `sync_delete_account`,
// `sync_start_over`, `sync_set_relay_url`, `sync_rebind_relay`).
std::span<const platform::shell::CommandBinding> commands();
// The recovery-kit, password-reset and address-verification commands
// (`sync_set_up_recovery_kit`, `sync_rotate_recovery_kit` with
// {"adopted_winner"}, `sync_reveal_recovery_kit` with the 24 words,
// `sync_save_recovery_kit`, `sync_acknowledge_recovery_kit`,
// `sync_request_address_verification`, `sync_verify_address`,
// `sync_reset_request`, `sync_reset_complete`, `sync_reset_undo`,
// `sync_reset_cancel`, `sync_reset_with_kit_words` and
// `sync_reset_with_kit_file` with {"reopened","unopenable"}, and
// `sync_reset_mint_account_kit` with {"minted"}).
std::span<const platform::shell::CommandBinding> kit_and_reset_commands();

}  // namespace nolvi::features::sync::commands

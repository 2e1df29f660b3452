// The command side of the sync worker's channel: reading a command's
// arguments into one request's payload, the round trip off the runtime's
// threads, and the account commands built on them.

#include "client/features/sync/commands/channel.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::sync::commands {
namespace {

namespace args = platform::shell::args;
namespace shell = platform::shell;
using scheduler::Payload;
using scheduler::Reply;
using scheduler::ReplyValue;
using scheduler::RequestKind;
using sync_protocol::SecretText;

// Decides two things at once: which slot read_arguments fills and whether read_payload wipes the
// call's copy. A new secret field must be added here, or it is stored as plain text and its
// argument stays in the call.
bool is_secret(Field field) {
  return field == Field::Password || field == Field::NewPassword || field == Field::Token ||
         field == Field::Words;
}

// For plain fields only. A plain field added to the enum needs a case here, or its text lands in
// the payload's name.
std::optional<std::string>& text_slot(Payload& payload, Field field) {
  switch (field) {
    case Field::Email: return payload.email;
    case Field::DeviceName: return payload.device_name;
    case Field::Invitation: return payload.invitation;
    case Field::VaultId: return payload.vault_id;
    case Field::Path: return payload.path;
    case Field::Url: return payload.url;
    default: break;
  }
  return payload.name;  // not reached: the secret fields have their own slots
}

// Password is the fallthrough. The new password has a slot of its own, so a password change can
// carry the old and the new one in the same payload.
std::optional<SecretText>& secret_slot(Payload& payload, Field field) {
  if (field == Field::NewPassword) return payload.new_password;
  if (field == Field::Token) return payload.token;
  return payload.password;
}

// Wipes the call's own copies of a secret argument: the parsed value and
// the text the call arrived as.
void wipe_argument(shell::Invocation& call, std::string_view key) {
  // A body that isn't a JSON object has no member to look up, and neither a missing key nor a
  // value of another type is an error here: the arguments may already have been refused.
  if (auto* body = std::get_if<shell::Json>(&call.body); body != nullptr && body->is_object()) {
    auto it = body->find(key);
    if (it != body->end()) {
      if (it->is_string()) {
        // The reference reaches the string inside the parsed body; wiping a copy would leave the
        // original where it was.
        sync_protocol::wipe_string(it->get_ref<std::string&>());
      } else if (it->is_array()) {
        // Kit words arrive as a list. Items that aren't strings are passed over, so a malformed
        // list still has its strings wiped.
        for (auto& item : *it) {
          if (item.is_string()) sync_protocol::wipe_string(item.get_ref<std::string&>());
        }
      }
    }
  }
  // The source holds the whole call, so it is wiped whole, whether or not the key was found. The
  // arguments must have been read by then.
  sync_protocol::wipe_string(call.source);
}

// Stops at the first argument that doesn't read, so the order of the table decides which error is
// reported. It takes the call as const and leaves the wiping to read_payload.
std::expected<Payload, std::string> read_arguments(const shell::Invocation& call,
                                                   std::span<const Argument> arguments) {
  Payload payload;
  for (const Argument& arg : arguments) {
    if (arg.field == Field::Words) {
      // The list is read as a whole before any word is moved, so one item of a wrong type refuses
      // the list and no partial set of words reaches the payload.
      auto words = args::required<std::vector<std::string>>(call, arg.key);
      if (!words) return std::unexpected(std::move(words.error()));
      for (std::string& word : *words) payload.words.push_back(SecretText::take(word));
    } else if (is_secret(arg.field)) {
      auto text = args::required<std::string>(call, arg.key);
      if (!text) return std::unexpected(std::move(text.error()));
      secret_slot(payload, arg.field) = SecretText::take(*text);
    } else {
      auto text = args::required<std::string>(call, arg.key);
      if (!text) return std::unexpected(std::move(text.error()));
      text_slot(payload, arg.field) = std::move(*text);
    }
  }
  return payload;
}

}  // namespace

std::expected<Payload, std::string> read_payload(shell::Invocation& call,
                                                 std::span<const Argument> arguments) {
  // Reading and wiping are two passes because the first can return early. With the arguments
  // newUrl and masterPassword, a missing newUrl ends the read before the password is looked at,
  // yet the loop below still wipes the password.
  auto read = read_arguments(call, arguments);
  // Read or refused, the call keeps no copy of a secret.
  for (const Argument& arg : arguments) {
    if (is_secret(arg.field)) wipe_argument(call, arg.key);
  }
  return read;
}

std::optional<Reply> ask(shell::Invocation& call, RequestKind kind, Payload payload) {
  auto scheduler = args::state_or_reject<scheduler::Scheduler>(call, "scheduler");
  // The call has been rejected already when no scheduler is found, so a caller that gets none must
  // not answer it again.
  if (!scheduler) return std::nullopt;
  return shell::run_blocking(call, [&] { return scheduler->ask(kind, std::move(payload)); });
}

std::optional<Reply> ask(shell::Invocation& call, RequestKind kind,
                         std::span<const Argument> arguments) {
  auto payload = read_payload(call, arguments);
  if (!payload) {
    // The message is rejected as plain text, the form of the shell's own argument errors, and not
    // as a CommandError. Nothing has been sent to the worker at this point.
    call.reply.reject(payload.error());
    return std::nullopt;
  }
  return ask(call, kind, std::move(*payload));
}

// Handles an error, no value and a JSON value. A reply in another form, such as a flag or the
// address a registration waits on, ends in the error below, which is why those commands pass a
// shape of their own.
Result<shell::Json> reply_json(Reply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (std::holds_alternative<std::monostate>(*reply)) return shell::Json(nullptr);
  if (auto* json = std::get_if<shell::Json>(&*reply)) return std::move(*json);
  return std::unexpected(CommandError::sync("sync answered in a form this command can't read"));
}

// An empty result means the call has its answer already, so this returns silently. The shape
// receives the reply with its error still inside and has to test for it before reading the value.
void ask_and_answer(shell::Invocation&& call, RequestKind kind, std::span<const Argument> arguments,
                    ReplyShape shape) {
  auto reply = ask(call, kind, arguments);
  if (!reply) return;
  shell::answer(call.reply, shape(std::move(*reply)));
}

namespace {

// A blank invitation passes through here untouched; the registration handler later counts it as
// none.
constexpr Argument kRegister[] = {{"email", Field::Email},
                                  {"masterPassword", Field::Password},
                                  {"deviceName", Field::DeviceName},
                                  {"invitation", Field::Invitation}};
constexpr Argument kLogin[] = {{"email", Field::Email},
                               {"masterPassword", Field::Password},
                               {"deviceName", Field::DeviceName}};
constexpr Argument kPassword[] = {{"masterPassword", Field::Password}};
// The old password takes the ordinary password slot and only the new one the other, so the
// worker's code must read them in that sense.
constexpr Argument kChangePassword[] = {{"oldPassword", Field::Password},
                                        {"newPassword", Field::NewPassword}};
constexpr Argument kUrl[] = {{"url", Field::Url}};
// Shares the url field with sync_set_relay_url although the key differs; the request kind tells
// the worker which of the two was meant.
constexpr Argument kRebind[] = {{"newUrl", Field::Url}, {"masterPassword", Field::Password}};

// RegisterOutcome: the address the relay waits to see verified, or none
// once this device signed in.
Result<shell::Json> register_outcome(Reply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The reply's value is itself an optional, so there are two levels: the pointer tells whether
  // the reply has this form, and the optional behind it whether an address is waiting.
  const auto* waiting = std::get_if<std::optional<std::string>>(&*reply);
  // Any other form falls back to the common rule, so an empty reply becomes null and an unexpected
  // one the usual error.
  if (waiting == nullptr) return reply_json(std::move(reply));
  shell::Json outcome = shell::Json::object();
  if (*waiting) {
    outcome["kind"] = "pending-verification";
    outcome["email"] = **waiting;
  } else {
    outcome["kind"] = "registered";
  }
  return outcome;
}

void sync_register(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::Register, kRegister, &register_outcome);
}

void sync_login(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::Login, kLogin);
}
void sync_logout(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::Logout, {});
}
void sync_unlock(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::Unlock, kPassword);
}
void sync_change_master_password(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::ChangeMasterPassword, kChangePassword);
}
void sync_delete_account(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::DeleteAccount, kPassword);
}
void sync_start_over(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::StartOver, {});
}
void sync_set_relay_url(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::SetRelayUrl, kUrl);
}
void sync_rebind_relay(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::RebindRelay, kRebind);
}

// The front end calls the commands by these names, so a handler left out of the table can't be
// reached and a changed name breaks its callers.
constexpr shell::CommandBinding kCommands[] = {
    {"sync_register", &sync_register},
    {"sync_login", &sync_login},
    {"sync_logout", &sync_logout},
    {"sync_unlock", &sync_unlock},
    {"sync_change_master_password", &sync_change_master_password},
    {"sync_delete_account", &sync_delete_account},
    {"sync_start_over", &sync_start_over},
    {"sync_set_relay_url", &sync_set_relay_url},
    {"sync_rebind_relay", &sync_rebind_relay},
};

}  // namespace

// The span points into a constant table with static storage, so it stays valid for the whole run.
std::span<const shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::sync::commands

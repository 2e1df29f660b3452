// The recovery-kit, password-reset and address-verification commands: each
// sends one request to the sync worker through the sync commands' one
// helper and answers the worker's reply, checking nothing itself.

#include "client/features/sync/commands/channel.hpp"
#include "client/platform/shell/answer.hpp"

namespace nolvi::features::sync::commands {
namespace {

namespace shell = platform::shell;
using scheduler::Reply;
using scheduler::RequestKind;

// A flag reply as the object {"<name>": flag}.
Result<shell::Json> flag_named(std::string_view name, Reply reply) {
  // The error is passed on before the value is looked at. A reply without a flag is refused
  // instead of being read as false, so the front end can tell "no" from a reply it should not have
  // got.
  if (!reply) return std::unexpected(std::move(reply.error()));
  const bool* flag = std::get_if<bool>(&*reply);
  if (flag == nullptr) {
    return std::unexpected(CommandError::sync("sync answered in a form this command can't read"));
  }
  shell::Json out = shell::Json::object();
  out[std::string(name)] = *flag;
  return out;
}
// A shape is a plain function pointer that takes the reply and nothing else, so it can't carry the
// member's name. Each name therefore gets a small function: a true flag here becomes {"minted":
// true}.
Result<shell::Json> minted(Reply reply) { return flag_named("minted", std::move(reply)); }
Result<shell::Json> adopted_winner(Reply reply) {
  return flag_named("adopted_winner", std::move(reply));
}

constexpr Argument kEmail[] = {{"email", Field::Email}};
// The password goes into the ordinary slot, where the verification handler looks for it.
constexpr Argument kVerify[] = {
    {"email", Field::Email}, {"token", Field::Token}, {"masterPassword", Field::Password}};
// The password goes into the new-password slot here, unlike in the table above, because the reset
// handler reads that one. Swapping the two would make the handler see an empty password.
constexpr Argument kResetComplete[] = {{"email", Field::Email},
                                       {"token", Field::Token},
                                       {"newPassword", Field::NewPassword},
                                       {"deviceName", Field::DeviceName}};
// The previous password travels in the ordinary password slot; the payload has no separate field
// for it in this table.
constexpr Argument kResetUndo[] = {{"email", Field::Email}, {"previousPassword", Field::Password}};
constexpr Argument kToken[] = {{"token", Field::Token}};
constexpr Argument kWords[] = {{"words", Field::Words}};
// The file to read and the file to write share the path field, so the request kind alone says
// which way the path is used.
constexpr Argument kSrc[] = {{"src", Field::Path}};
constexpr Argument kDest[] = {{"dest", Field::Path}};

void sync_request_address_verification(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::RequestAddressVerification, kEmail);
}
void sync_verify_address(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::VerifyAddress, kVerify);
}
void sync_reset_request(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::ResetRequest, kEmail);
}
void sync_reset_complete(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::ResetComplete, kResetComplete);
}
void sync_reset_undo(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::ResetUndo, kResetUndo);
}
void sync_reset_cancel(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::ResetCancel, kToken);
}
void sync_reset_with_kit_words(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::ResetWithKitWords, kWords);
}
void sync_reset_with_kit_file(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::ResetWithKitFile, kSrc);
}
void sync_reset_mint_account_kit(shell::Invocation&& call) {
  // The empty braces stand for no arguments and are needed because the shape comes after them.
  // Commands without a shape of their own can leave both out.
  ask_and_answer(std::move(call), RequestKind::ResetMintAccountKit, {}, &minted);
}
void sync_set_up_recovery_kit(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::SetUpRecoveryKit);
}
void sync_rotate_recovery_kit(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::RotateRecoveryKit, {}, &adopted_winner);
}

// The JSON array of the words, written into one buffer of its final size
// so that no regrown copy of them is left behind.
std::string words_json(const std::vector<sync_protocol::SecretText>& words) {
  // These sizes must match what the loop below writes: two characters for a quote or backslash,
  // six for a control character, one for the rest. If a size were too small, the string could grow
  // and leave its old buffer behind with the words in it.
  auto escaped_size = [](char c) -> std::size_t {
    if (c == '"' || c == '\\') return 2;
    // The cast matters where char is signed: a UTF-8 byte of 0x80 or more would be negative there
    // and be counted as a control character.
    return static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
  };
  // Two brackets and a comma between neighbours. The empty list is handled apart because its size
  // minus one would wrap round to a huge number. For the words ab and c this gives 3, then 4 and 3
  // more with their quotes: 10, the length of ["ab","c"].
  std::size_t size = 2 + (words.empty() ? 0 : words.size() - 1);
  for (const auto& word : words) {
    size += 2;
    for (char c : word.view()) size += escaped_size(c);
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : words[i].view()) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[(c >> 4) & 0xf];
        out += kHex[c & 0xf];
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// The 24 words stay in the wiped text type from the kit to the reply line.
void sync_reveal_recovery_kit(shell::Invocation&& call) {
  // The span is spelled out because empty braces could equally mean an empty payload, which the
  // other overload of ask takes.
  auto reply = ask(call, RequestKind::RevealRecoveryKit, std::span<const Argument>{});
  if (!reply) return;
  // This command answers by itself instead of through a shape, since a shape returns a JSON value
  // and the words would then be copied into one. The error and the wrong form must therefore be
  // handled here.
  if (!*reply) return shell::answer(call.reply, reply->error());
  // Three layers are opened: the optional that ask returns, the reply that may be an error, and
  // the value with its several forms. The two tests above make this access valid.
  const auto* words = std::get_if<scheduler::SecretWords>(&**reply);
  if (words == nullptr) {
    return shell::answer(call.reply,
                         CommandError::sync("sync answered in a form this command can't read"));
  }
  // Takes finished JSON text, so what words_json writes must be valid JSON as it stands, escapes
  // included.
  call.reply.resolve_secret_json(words_json(words->words));
}
void sync_save_recovery_kit(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::SaveRecoveryKit, kDest);
}
void sync_acknowledge_recovery_kit(shell::Invocation&& call) {
  ask_and_answer(std::move(call), RequestKind::AcknowledgeRecoveryKit);
}

constexpr shell::CommandBinding kCommands[] = {
    {"sync_request_address_verification", &sync_request_address_verification},
    {"sync_verify_address", &sync_verify_address},
    {"sync_reset_request", &sync_reset_request},
    {"sync_reset_complete", &sync_reset_complete},
    {"sync_reset_undo", &sync_reset_undo},
    {"sync_reset_cancel", &sync_reset_cancel},
    {"sync_reset_with_kit_words", &sync_reset_with_kit_words},
    {"sync_reset_with_kit_file", &sync_reset_with_kit_file},
    {"sync_reset_mint_account_kit", &sync_reset_mint_account_kit},
    {"sync_set_up_recovery_kit", &sync_set_up_recovery_kit},
    {"sync_rotate_recovery_kit", &sync_rotate_recovery_kit},
    {"sync_reveal_recovery_kit", &sync_reveal_recovery_kit},
    {"sync_save_recovery_kit", &sync_save_recovery_kit},
    {"sync_acknowledge_recovery_kit", &sync_acknowledge_recovery_kit},
};

}  // namespace

// A table apart from the account commands' one, so the code that registers commands has to take
// both spans.
std::span<const shell::CommandBinding> kit_and_reset_commands() { return kCommands; }

}  // namespace nolvi::features::sync::commands

#pragma once

// The requests the sync commands hand the worker and the replies they wait
// for: the request kinds (their numbers fixed), a request's payload, the
// reply values and the one-shot channel a reply travels on. A command builds
// one `SchedulerRequest`, submits it and waits on its receiver:
//
//   auto [sender, receiver] = SchedulerReply::channel();
//   scheduler.submit({RequestKind::RelayHealth, std::move(sender), {}});
//   std::optional<Reply> reply = receiver.recv();  // none: closed unanswered

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::scheduler {

// The 41 request kinds; the numbers are fixed, the commands and the
// dispatcher agree on them.
enum class RequestKind : std::uint8_t {
  RelayHealth = 0,
  Register = 1,
  RequestAddressVerification = 2,
  VerifyAddress = 3,
  ResetRequest = 4,
  ResetComplete = 5,
  ResetUndo = 6,
  ResetCancel = 7,
  ResetWithKitWords = 8,
  ResetWithKitFile = 9,
  ResetMintAccountKit = 10,
  Login = 11,
  Logout = 12,
  StartOver = 13,
  DeleteAccount = 14,
  Unlock = 15,
  ChangeMasterPassword = 16,
  EnableVault = 17,
  RebuildVault = 18,
  NewVaultIdentity = 19,
  ReestablishVault = 20,
  SetRelayUrl = 21,
  RebindRelay = 22,
  ListRemoteVaults = 23,
  RecoverVault = 24,
  ResetVault = 25,
  RejoinVault = 26,
  RejoinTarget = 27,
  AdoptPage = 28,
  SupersedePage = 29,
  AdoptAllPages = 30,
  SupersedeAllPages = 31,
  SupersedeVault = 32,
  RevealRecoveryKit = 33,
  SaveRecoveryKit = 34,
  AcknowledgeRecoveryKit = 35,
  RotateRecoveryKit = 36,
  SetUpRecoveryKit = 37,
  ResumeKitRotation = 38,
  RefreshDevices = 39,
  RetireDevice = 40,
};
inline constexpr std::size_t kRequestKinds = 41;
// The kind's name ("RelayHealth").
std::string_view kind_name(RequestKind kind);

// A request's payload: the owned copies of the submitting command's
// arguments, by their argument names. Passwords, codes and kit words are
// secrets and wipe themselves.
struct Payload {
  std::optional<std::string> email;                       // email
  std::optional<std::string> device_name;                 // deviceName
  std::optional<std::string> invitation;                  // invitation
  std::optional<std::string> vault_id;                    // vaultId
  std::optional<std::string> vault_hex;                   // vaultHex
  std::optional<std::string> url;                         // url, newUrl
  std::optional<std::string> path;                        // path, src, dest, destPath
  std::optional<std::string> name;                        // name
  std::optional<std::string> actor;                       // actor
  std::optional<sync_protocol::Id16> expected;            // expected
  bool fresh_copy = false;                                // freshCopy
  std::optional<sync_protocol::SecretText> password;      // masterPassword, oldPassword,
                                                          // previousPassword
  std::optional<sync_protocol::SecretText> new_password;  // newPassword
  std::optional<sync_protocol::SecretText> token;         // token
  std::vector<sync_protocol::SecretText> words;           // words
};

// Secret words (the recovery kit's, revealed): kept in the wiped text type
// until the command writes its answer. A copy clones each word, so every
// copy wipes itself too.
struct SecretWords {
  std::vector<sync_protocol::SecretText> words;

  SecretWords() = default;
  explicit SecretWords(std::vector<sync_protocol::SecretText> w) : words(std::move(w)) {}
  SecretWords(const SecretWords& other) { *this = other; }
  SecretWords& operator=(const SecretWords& other) {
    if (this == &other) return *this;
    std::vector<sync_protocol::SecretText> copy;
    copy.reserve(other.words.size());
    for (const auto& word : other.words) copy.push_back(word.clone());
    words = std::move(copy);
    return *this;
  }
  SecretWords(SecretWords&&) noexcept = default;
  SecretWords& operator=(SecretWords&&) noexcept = default;
  ~SecretWords() = default;
  // Word by word, each compared without leaking where it differs.
  friend bool operator==(const SecretWords&, const SecretWords&) = default;
};

// A kind's reply value: nothing, the reachability byte (RelayHealth), a
// flag (`minted`, `adopted_winner`), an optional text (Register's address
// waiting for verification), secret words or a structured value.
using ReplyValue = std::variant<std::monostate, std::uint8_t, bool, std::optional<std::string>,
                                platform::shell::Json, SecretWords>;
using Reply = Result<ReplyValue>;

// What a command that got no answer fails with.
inline constexpr std::string_view kNoAnswer =
    "sync didn't respond. Restart Nolvi if this keeps happening";

namespace detail {
struct ReplyChannel;
}

// The sending end of a request's reply channel: it sends at most one value;
// dropping it unsent closes the channel. A value whose receiver has gone is
// dropped without notice.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplyChannel> channel);
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  // Never waits (the channel holds one value). False when the receiver has
  // gone or a value was already sent.
  bool send(Reply value);

 private:
  void close();
  std::shared_ptr<detail::ReplyChannel> channel_;
};

// The receiving end, kept by the command.
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyChannel> channel);
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = delete;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  // Drops whatever reply is left in the channel.
  ~ReplyReceiver();
  // Waits, without a time-out, for the value; none when the channel closed
  // without one.
  std::optional<Reply> recv();

 private:
  std::shared_ptr<detail::ReplyChannel> channel_;
};

// The reply channel of one request: capacity 1, never reused.
struct SchedulerReply {
  static std::pair<ReplySender, ReplyReceiver> channel();
  // Offers a nothing-or-error result to the waiting command without
  // waiting (dropped when it has gone) and returns the reachability
  // verdict: 0 success, 1 RelayUnreachable through the wrappers, 2 any
  // other error.
  static std::uint8_t send_unit(ReplySender& sender, Result<void> result);
};

struct SchedulerRequest {
  RequestKind kind = RequestKind::RelayHealth;
  ReplySender reply;
  Payload payload;
};

}  // namespace nolvi::features::sync::scheduler

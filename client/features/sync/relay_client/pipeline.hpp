#pragma once

// The relay client: the HTTP side of sync. Every relay operation runs
// through one pipeline: it starts a request with the client's identity,
// sends it over the shared transport, checks the relay's protocol version,
// classifies the answer, re-issues after a transient failure with short
// pauses, and turns a final failure into a CommandError, logging one event.
//
//   SharedRelayClient relay(RelayClient(url, new_relay_transport(lib::kBuildIdentity)));
//   auto guard = relay.lock();
//   if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
//   auto answer = relay_client::run_attempts(*guard, ops::kProbeHealth, ProtocolCheck::Presence,
//       [&](const RelayClient& c) { return begin_get(c, ops::kProbeHealth,
//                                                   join_relay_url(c.relay, "/health")); },
//       [](RelayClient& c, Answer& a) { return status_failure(c, a.status); });
//
// The relay-client lock is held for a whole operation, pauses included, so
// relay operations of the process run one at a time. Clock and sleep are
// the client's own members so that tests can fix time and record pauses.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/base/json_strict.hpp"
#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/transport.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::relay_client {

// ---- The client ----------------------------------------------------------

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Sleep = std::function<void(std::chrono::milliseconds)>;

struct RelayClient {
  RelayClient(std::string relay_address, RelayTransport transport);

  std::string relay;  // trimmed
  RelayTransport transport;
  // The session: the bearer token of every session request and the
  // expiry the relay gave it (seconds since the Unix epoch).
  std::optional<sync_protocol::SecretText> access_token;
  std::optional<std::int64_t> access_expiry;
  bool transport_failure_mark = false;
  bool account_write_refused = false;
  std::uint64_t key_epoch = 0;
  std::uint64_t kit_generation = 0;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  Sleep sleep;  // the real sleep when empty
};

// The relay client behind the relay-client lock.
using SharedRelayClient = base::PoisonMutex<RelayClient>;

// "relay client lock poisoned".
CommandError lock_poisoned_error();

// ---- Failures ------------------------------------------------------------

struct RelayFailure {
  enum class Class : std::uint8_t { Wire, WireMidBody, Terminal, Transient };
  Class cls = Class::Terminal;
  std::optional<TransportError> transport;  // wire classes
  std::optional<CommandError> error;        // terminal and transient
  std::optional<std::chrono::seconds> retry_after;

  static RelayFailure wire(TransportError e);
  static RelayFailure wire_mid_body(TransportError e);
  static RelayFailure terminal(CommandError e);
  static RelayFailure transient(CommandError e, std::optional<std::chrono::seconds> retry_after);
  std::string_view label() const;
};

// ---- Request starters and helpers ----------------------------------------

std::string join_relay_url(std::string_view relay, std::string_view path);
Request begin_get(const RelayClient& client, const RelayOp& op, std::string url);
Request begin_post(const RelayClient& client, const RelayOp& op, std::string url);
Request begin_put(const RelayClient& client, const RelayOp& op, std::string url);
Request begin_delete(const RelayClient& client, const RelayOp& op, std::string url);
Result<std::string> bearer_header(const RelayClient& client);
std::string require_bound_root(const std::optional<std::array<std::uint8_t, 16>>& root);
LastTrace last_trace(const RelayClient& client);

// None takes any answer, relay or not: the health probe judges the header
// itself.
enum class ProtocolCheck : std::uint8_t { None, Presence, Full };
// The answer, or a wire failure for a transport error, or a terminal one
// for a failed protocol check.
std::expected<Answer, RelayFailure> check_relay_answer(RelayClient& client,
                                                       std::expected<Answer, TransportError> sent,
                                                       ProtocolCheck check);
Result<void> check_relay_version(const RelayClient& client, const Answer& answer);
std::expected<std::string, RelayFailure> read_body_limited(const RelayClient& client,
                                                           Answer& answer, std::size_t limit);
std::optional<std::uint64_t> retry_after_secs(const Answer& answer,
                                              std::chrono::system_clock::time_point now);
std::uint64_t reissue_jitter_ms(std::chrono::system_clock::time_point now);
std::optional<std::chrono::milliseconds> retry_delay(const RelayOp& op, const RelayFailure& failure,
                                                     std::uint32_t attempt,
                                                     std::chrono::system_clock::time_point now);
bool is_final_transport_error(const TransportError& error);
CommandError transport_failure(RelayClient& client, const TransportError& error);
std::optional<RelayFailure> status_failure(const RelayClient& client, int status);

// ---- Faults --------------------------------------------------------------

struct RelayFault {
  enum class Kind : std::uint8_t {
    NoProtocolHeader,
    Unauthorized,
    Gone,
    Status,
    Busy,
    ServerError,
    Unreadable,
    UnreadableVersion,
    Suspended,
    WriteRefused,
    AccountWriteRefused,
  };
  Kind kind = Kind::Unreadable;
  bool detail = false;
  int status = 0;
  std::string status_kind;
  std::optional<std::string> sentence;

  static RelayFault from_status(int status, bool detail);
  // A 403 whose body is a recognised refusal: its fault. Raises the
  // client's account-write-refused flag for that refusal.
  static std::optional<RelayFault> from_forbidden(RelayClient& client, int status,
                                                  const Answer& answer);
  CommandError into_error(std::string_view relay) const;
};

struct AuthRefusal {
  std::string kind;  // address_unverified, invitation_refused, suspended, account_write_refused
  std::optional<std::string> sentence;
};

namespace fault {
std::optional<AuthRefusal> from_forbidden_body(std::string_view body);
std::optional<RelayFault> fault_of_refusal(const AuthRefusal& refusal);
CommandError upload_status_error(const RelayClient& client, int status);
CommandError unrecognised_refusal(const std::optional<std::string>& body);
CommandError unreadable(const RelayClient& client);
}  // namespace fault

CommandError rejected_fault(const RelayClient& client, int status);

// ---- Answer reading and body writing ---------------------------------------

// One lenient reader of relay answers: members in any order, unknown members
// skipped, absent or null optional members none; a member given twice, a
// missing required one or a value of the wrong type makes the answer
// unreadable.
class AnswerObject {
 public:
  // None when the text is not one JSON object or repeats a member.
  static std::optional<AnswerObject> parse(std::string_view text);
  // The same of a value already read.
  static std::optional<AnswerObject> from_value(const base::json_strict::Value& value);
  bool has(std::string_view key) const;
  // The value, null when absent.
  const base::json_strict::Value* get(std::string_view key) const;

  // Readers of one member: the outer expected fails on a wrong type or a
  // missing required member.
  std::optional<std::uint64_t> u64(std::string_view key) const;
  std::optional<std::int64_t> i64(std::string_view key) const;
  std::optional<std::string> text(std::string_view key) const;
  std::optional<std::optional<std::string>> opt_text(std::string_view key) const;
  std::optional<std::optional<std::array<std::uint8_t, 16>>> opt_id16(std::string_view key) const;
  std::optional<std::array<std::uint8_t, 16>> id16(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::vector<std::uint8_t>> bytes(std::string_view key) const;
  std::optional<std::optional<std::vector<std::uint8_t>>> opt_bytes(std::string_view key) const;

 private:
  base::json_strict::Object members_;
};

// A 16-byte id from a JSON array of exactly 16 numbers 0 to 255.
std::optional<std::array<std::uint8_t, 16>> read_id16(const base::json_strict::Value& value);
// A byte string from a JSON array of numbers 0 to 255.
std::optional<std::vector<std::uint8_t>> read_bytes(const base::json_strict::Value& value);

// A compact JSON object writer: members in the order written, no blanks.
class BodyWriter {
 public:
  BodyWriter();
  BodyWriter& text(std::string_view key, std::string_view value);
  BodyWriter& opt_text(std::string_view key, const std::optional<std::string>& value);
  BodyWriter& u64(std::string_view key, std::uint64_t value);
  BodyWriter& i64(std::string_view key, std::int64_t value);
  BodyWriter& boolean(std::string_view key, bool value);
  BodyWriter& bytes(std::string_view key, const std::uint8_t* data, std::size_t size);
  BodyWriter& raw(std::string_view key, std::string_view json);
  std::string finish();

 private:
  void key(std::string_view key);
  std::string out_;
  bool first_ = true;
};

// ---- Refusal and conflict bodies ---------------------------------------------
//
// A relay write it refuses answers with a body of one of two families:
// typed refusals carry a top-level "kind" (KitRefusal, LineageRefusal, and
// refusals other operations own); conflict records carry none and tell the
// state the relay holds instead. Each reader takes the whole body. Where a
// status can carry several, they are tried in this order, the first that
// reads deciding: KitRefusal, LineageRefusal, body_has_kind (any other
// "kind" is an answer this client cannot read), RootMismatch,
// KeyEpochChanging, NoChangeDeclared, KeyEpochConflict, BoundRootConflict,
// then read_root_conflict with predecessor_conflict_or_unreadable. Parse
// errors are the readers' texts and never reach a user.

// The body is one JSON object with a top-level "kind" member, whatever its
// value; a repeated member does not matter here.
bool body_has_kind(std::string_view body);

struct RootMismatch {
  std::uint64_t epoch = 0;
  std::optional<std::array<std::uint8_t, 16>> current;
  std::optional<std::array<std::uint8_t, 16>> successor;
  static std::expected<RootMismatch, std::string> from_body(std::string_view body);
};

// On a 409 whose body (at most 1 MiB) is a RootMismatch without a "kind":
// the RootMismatch error; none otherwise, and for any other status without
// a look at the body.
std::optional<CommandError> root_mismatch_from_conflict(const RelayClient& client, int status,
                                                        const Answer& answer);

// The other 409 bodies of fenced key writes. Each reader yields none when
// the body is not one JSON object holding its required members in range.

// A refusal over the account's recovery kit: "generation" and
// "seed_conflict" (with the relay's current kit generation), "wrap_required"
// or "seed_required". None when the body does not read as one, an unknown
// kind included.
struct KitRefusal {
  std::string kind;
  std::uint64_t current_kit_generation = 0;
  static std::optional<KitRefusal> from_body(std::string_view body);
  // KitGenerationStale, KitWrapRequired or KitSeedRequired.
  CommandError into_error() const;
};

// A lineage change refused over its certificate: "certificate_required",
// "certificate_malformed" or "certificate_differs".
struct LineageRefusal {
  std::string kind;
  static std::optional<LineageRefusal> from_body(std::string_view body);
};

// The relay's statements about the account's key epoch that a fenced write
// gets in place of its effect: results, never errors.
struct KeyEpochConflict {
  std::uint64_t current_key_epoch = 0;
  static std::expected<KeyEpochConflict, std::string> from_body(std::string_view body);
  friend bool operator==(const KeyEpochConflict&, const KeyEpochConflict&) = default;
};
struct KeyEpochChanging {
  std::uint64_t key_epoch = 0;
  std::int64_t began_at = 0;
  static std::expected<KeyEpochChanging, std::string> from_body(std::string_view body);
  friend bool operator==(const KeyEpochChanging&, const KeyEpochChanging&) = default;
};
struct NoChangeDeclared {
  std::uint64_t key_epoch = 0;
  static std::expected<NoChangeDeclared, std::string> from_body(std::string_view body);
  friend bool operator==(const NoChangeDeclared&, const NoChangeDeclared&) = default;
};

// The vault the write's vault-write capability names is bound to another
// root than the predecessor given.
struct BoundRootConflict {
  std::array<std::uint8_t, 16> bound_root{};
  static std::expected<BoundRootConflict, std::string> from_body(std::string_view body);
  friend bool operator==(const BoundRootConflict&, const BoundRootConflict&) = default;
};

// The predecessor has another successor already (none when the relay did
// not say which).
struct PredecessorConflict {
  std::optional<std::array<std::uint8_t, 16>> successor;
  friend bool operator==(const PredecessorConflict&, const PredecessorConflict&) = default;
};

namespace relay_wire {
// A PredecessorConflict: its one member has a default, so "{}" and "[]"
// read as one with no successor.
std::expected<PredecessorConflict, std::string> read_root_conflict(std::string_view body);
// The conflict read, or the unreadable-answer failure for a parse error.
std::expected<PredecessorConflict, RelayFailure> predecessor_conflict_or_unreadable(
    const std::expected<PredecessorConflict, std::string>& read, const RelayClient& client);
}  // namespace relay_wire

// predecessor_conflict_or_unreadable of the body read.
std::expected<PredecessorConflict, RelayFailure> root_conflict_or_unreadable(
    const RelayClient& client, std::string_view body);

// The result of a fenced write: its own payload (Done, alternative 0), or
// the relay's statement about the key epoch. What follows is the caller's
// decision; the pipeline neither re-issues nor logs these.
template <class T>
struct Done {
  T payload;
  friend bool operator==(const Done&, const Done&) = default;
};
using EpochStatement = std::variant<KeyEpochConflict, KeyEpochChanging, NoChangeDeclared>;
template <class T>
using FencedOutcome = std::variant<Done<T>, KeyEpochConflict, KeyEpochChanging, NoChangeDeclared>;

// The 409 body of a fenced write, tried in this order: an object with a
// "kind" member is the terminal unreadable-answer failure, a RootMismatch
// the terminal RootMismatch failure, then the key-epoch statements. None
// when the body is none of these.
std::optional<std::expected<EpochStatement, RelayFailure>> classify_fenced_conflict(
    const RelayClient& client, std::string_view body);

// A refusal body of the seed publication or the password change, read in
// the order above: a typed refusal or a RootMismatch is the error it makes
// for this client's relay (Fault), a key-epoch statement is itself, and
// anything else is Unrecognised.
struct UnrecognisedBody {
  friend bool operator==(const UnrecognisedBody&, const UnrecognisedBody&) = default;
};
using RefusalBody = std::variant<CommandError, KeyEpochConflict, KeyEpochChanging, NoChangeDeclared,
                                 UnrecognisedBody>;
RefusalBody parse_json_reply(std::string_view body, const RelayClient& client);

// ---- The runner ------------------------------------------------------------

using BuildFn = std::function<Request(const RelayClient&)>;
using ClassifyFn = std::function<std::optional<RelayFailure>(RelayClient&, Answer&)>;

// Sends attempts until one succeeds or the re-issue policy stops; on success
// the answer of that attempt, else the final error (Traced when the last
// answer carried a trace id), after the "relay request failed" event.
Result<Answer> run_attempts(RelayClient& client, const RelayOp& op, ProtocolCheck check,
                            const BuildFn& build, const ClassifyFn& classify);

// The same with a reader of the successful answer, whose failures take part
// in the re-issue policy as well.
template <class T>
Result<T> run(RelayClient& client, const RelayOp& op, ProtocolCheck check, const BuildFn& build,
              const ClassifyFn& classify,
              const std::function<std::expected<T, RelayFailure>(RelayClient&, Answer&)>& read) {
  std::optional<T> value;
  auto answer = run_attempts(client, op, check, build, [&](RelayClient& c, Answer& a) {
    if (auto f = classify(c, a)) return f;
    auto v = read(c, a);
    if (!v) return std::optional<RelayFailure>(std::move(v.error()));
    value = std::move(*v);
    return std::optional<RelayFailure>();
  });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(*value);
}

// GET `path` with the session's bearer and "nolvi-relay": "2"
// ("authed_get_json"). A 2xx body of at most `limit` bytes goes to `decode`,
// whose false is the terminal unreadable-answer fault; a 403 is its refusal,
// any other status its rejected fault. False when `absent_on_404` and the
// relay answered 404. Without a session nothing is sent.
Result<bool> authed_get_json(RelayClient& client, std::string_view path, std::size_t limit,
                             bool absent_on_404,
                             const std::function<bool(std::string_view)>& decode);

// ---- The relay's reachability ------------------------------------------------

// The relay's reachability, one byte that the sync worker, the status and
// the front end's network signal share, changed only by compare-and-swap.
// The values this client reads or writes; the others belong to the status.
using Reachability = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t kRelayAnswered = 0;
inline constexpr std::uint8_t kOffline = 1;  // set by the front end alone
inline constexpr std::uint8_t kRelayUnreachable = 2;

}  // namespace nolvi::features::sync::relay_client

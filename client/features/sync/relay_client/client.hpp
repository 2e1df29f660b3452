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
#include "sync-protocol/secret.hpp"

namespace nolvi::kernel::account {
class AccountStore;
}

namespace nolvi::features::sync::relay_client {

// The protocol version this application speaks, and the highest relay
// version it accepts.
inline constexpr std::uint32_t kAppProtocol = 2;
inline constexpr std::uint32_t kHighestAccepted = 3;
// The default cap on an answer body the client reads.
inline constexpr std::size_t kBodyLimit = 1024 * 1024;
// The cap on an answer's head (status line and headers).
inline constexpr std::size_t kHeadLimit = 64 * 1024;

// ---- Operations ----------------------------------------------------------

// The static descriptor of one relay operation.
struct RelayOp {
  std::string_view label;
  // 0 to 3; class 3 is never sent twice, 0 to 2 behave alike here.
  std::uint8_t resend_class = 0;
  bool may_reissue = false;
  // A failure while the answer body is read is never re-issued.
  bool final_once_answered = false;
  // The request never reuses a pooled connection.
  bool fresh_connection = false;
};

namespace ops {
// label, resend class, may re-issue, final once answered, fresh connection
inline constexpr RelayOp kLogout{"logout", 0, false, true, true};
inline constexpr RelayOp kRefresh{"refresh", 2, false, true, true};
inline constexpr RelayOp kProbeHealth{"probe_health", 0, false, true, false};
inline constexpr RelayOp kRequestVerification{"request_verification", 3, false, true, true};
inline constexpr RelayOp kResetRequest{"reset_request", 3, false, true, true};
inline constexpr RelayOp kResetUndo{"reset_undo", 3, false, true, true};
inline constexpr RelayOp kResetCancel{"reset_cancel", 3, false, true, true};
inline constexpr RelayOp kResetComplete{"reset_complete", 3, false, true, true};
inline constexpr RelayOp kVerifyAddress{"verify_address", 3, false, true, true};
inline constexpr RelayOp kRegister{"register", 3, false, true, true};
inline constexpr RelayOp kLogin{"login", 3, false, true, true};
inline constexpr RelayOp kRebind{"rebind", 0, true, true, true};
inline constexpr RelayOp kChangePassword{"change_password", 2, true, true, true};
inline constexpr RelayOp kRetireDevice{"retire_device", 0, true, true, false};
inline constexpr RelayOp kAuthedGetJson{"authed_get_json", 0, true, false, false};
inline constexpr RelayOp kPutRoot{"put_root", 0, true, false, false};
inline constexpr RelayOp kAuthedPutBytes{"authed_put_bytes", 0, true, true, false};
inline constexpr RelayOp kBatch{"batch", 1, true, false, false};
inline constexpr RelayOp kPurgePage{"purge_page", 0, true, true, false};
inline constexpr RelayOp kAuthedGetBytes{"authed_get_bytes", 0, true, false, false};
inline constexpr RelayOp kPostBlobReads{"post_blob_reads", 0, true, false, false};
inline constexpr RelayOp kOpenPartSession{"open_part_session", 3, false, true, false};
inline constexpr RelayOp kPutPart{"put_part", 0, true, true, false};
inline constexpr RelayOp kGetBlobPart{"get_blob_part", 0, true, false, false};
inline constexpr RelayOp kPostBlobs{"post_blobs", 1, true, false, false};
inline constexpr RelayOp kSupersedeVault{"supersede_vault", 0, true, true, false};
inline constexpr RelayOp kBindRoot{"bind_root", 0, true, false, false};
inline constexpr RelayOp kLineageTransition{"lineage_transition", 0, true, false, false};
inline constexpr RelayOp kBeginKeyEpoch{"begin_key_epoch", 0, true, false, false};
inline constexpr RelayOp kDeleteAccount{"delete_account", 3, false, true, false};
inline constexpr RelayOp kRegisterDevice{"register_device", 1, true, true, false};
inline constexpr RelayOp kAuthedPutBytesJson{"authed_put_bytes_json", 0, true, false, false};
inline constexpr RelayOp kPutHistoryBlob{"put_history_blob", 0, true, true, false};
inline constexpr RelayOp kOpenHistorySession{"open_history_session", 3, false, true, false};
inline constexpr RelayOp kPutHistoryPart{"put_history_part", 0, true, true, false};
inline constexpr RelayOp kCommitHistoryBlob{"commit_history_blob", 1, true, false, false};
inline constexpr RelayOp kGetHistoryFrame{"get_history_frame", 0, true, false, false};
inline constexpr RelayOp kDeleteHistoryBlob{"delete_history_blob", 0, true, true, false};
inline constexpr RelayOp kGetAssetPart{"get_asset_part", 0, true, false, false};
inline constexpr RelayOp kCommitAsset{"commit_asset", 1, true, false, false};
inline constexpr RelayOp kOpenAssetSession{"open_asset_session", 3, false, true, false};
inline constexpr RelayOp kPutAssetPart{"put_asset_part", 0, true, true, false};
}  // namespace ops

// ---- Transport -----------------------------------------------------------

// A transport failure: no answer, or an answer whose body could not be read.
struct TransportError {
  std::string text;
  // A failure a second attempt cannot change (TLS, a refused plain-http
  // address, an unresolvable host, a redirect, a head over its cap, ...).
  bool final = false;
};

// A request ready to send.
struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // The body carries a secret: zeroed once sent, as "authorization"
  // values always are.
  bool secret_body = false;
  bool fresh_connection = false;
  // How much of the answer body to keep; none discards it unread.
  std::optional<std::size_t> body_limit = kBodyLimit;
};

// An answer the relay sent.
struct Answer {
  int status = 0;
  // Header names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body was longer than the request's limit.
  bool body_over_limit = false;
  // Reading the body failed in transit.
  std::optional<TransportError> body_error;

  const std::string* header(std::string_view name) const;
};

// The trace id of the last answer that carried a well-formed "traceparent".
struct LastTrace {
  bool present = false;
  std::array<std::uint8_t, 16> id{};
};

// The shared slot the transport fills as answers arrive.
class TraceSlot {
 public:
  void clear();
  void set(const std::array<std::uint8_t, 16>& id);
  LastTrace get() const;

 private:
  mutable std::mutex mu_;
  LastTrace trace_;
};

// The trace id of a W3C "traceparent" value, or none when it has not that
// form (or its ids are all zero).
std::optional<std::array<std::uint8_t, 16>> parse_traceparent(std::string_view value);

struct TransportSettings {
  // The "nolvi-client" value: the build identity, "; ", then "linux".
  std::string identity;
  // PEM certificates trusted in place of the system store (tests).
  std::optional<std::string> ca_pem;
  // The overall limit of every request; none by default.
  std::optional<std::chrono::milliseconds> overall_timeout;
};

// The HTTP side of the client over libcurl: https only (plain http only to a
// loopback IP host, which also takes no proxy), environment proxies, a
// shared pool of kept-alive connections, no redirects followed.
class RelayTransport {
 public:
  explicit RelayTransport(TransportSettings settings);
  ~RelayTransport();
  RelayTransport(RelayTransport&&) noexcept;
  RelayTransport& operator=(RelayTransport&&) noexcept;

  const std::string& identity() const;
  // What it was made with: a second transport made from them speaks alike
  // but shares no connections with this one.
  const TransportSettings& settings() const;
  bool has_overall_timeout() const;
  TraceSlot& trace() const;
  std::expected<Answer, TransportError> send(const Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The identity value for a build identity ("nolvi-client-v0.65.0+43d9cdd81").
std::string client_identity(std::string_view build_identity);
RelayTransport new_relay_transport(std::string_view build_identity,
                                   std::optional<std::string> ca_pem = std::nullopt);

// True when the URL's host is an IP address of 127.0.0.0/8, ::1 or
// ::ffff:127.x.y.z; host names (also "localhost") are not.
bool is_loopback_url(std::string_view url);
// The same test of a host without brackets: a literal IP address only.
bool is_loopback_host(const std::string& host);

// A relay address's canonical origin: scheme "://" host ":" port, lower
// case, the port always written. Everything that binds state to a relay
// (the session, the account's bound origin, the password's auth hash) uses
// the origin rather than the address as typed, so that every address that
// names one relay binds alike and any other relay differently. The same
// check decides whether an address may be used at all:
//
//   auto origin = relay_client::relay_origin(" HTTPS://Relay.Example. ");
//   // "https://relay.example:443"
//   if (!origin) show(origin.error().message());  // RelayAddressInvalid
//
// Plain "http" is taken only for a literal loopback IP host: a relay on
// this device. The error's reason: NotAUrl when the text is no HTTP
// request target, HttpsRequired without scheme or host, for a scheme other
// than http and https, or for http to anything but a loopback IP; Unusable
// for port 0 or a host that is no ASCII name or IP literal (the fault is
// logged at info level, never shown).
Result<std::string> relay_origin(std::string_view address);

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

// ---- The session -----------------------------------------------------------

// The relay's token answer, read from a JSON object (members in any order)
// or a JSON array of the members in this order.
struct TokenResponse {
  sync_protocol::SecretText access_token;
  sync_protocol::SecretText refresh_token;
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;
  std::array<std::uint8_t, 16> account_instance{};
  std::optional<std::uint64_t> key_epoch;
  bool kit_required = false;

  // Reads at most 1 MiB of the answer's body and wipes it; a longer body or
  // one that does not read is the terminal unreadable-answer failure.
  static std::expected<TokenResponse, RelayFailure> read(const RelayClient& client, Answer& answer);
};

// Trades the installed refresh token for a new pair ("POST /auth/refresh",
// sent once on a fresh connection). Takes the relay-client lock itself and
// holds it to the end; the account store's lock is taken inside it, only
// around the refresh-token update. The rotated refresh token is stored
// where the old one was (account.db or the keyring) before the new access
// token is installed. A refused session drops the access token, raises the
// session-expired flag and fails with SessionExpired.
Result<void> refresh(SharedRelayClient& relay, kernel::account::AccountStore& store);

// Ends the session at the relay ("POST /auth/logout", sent once), under
// the relay-client lock its caller holds. Changes no local state besides
// the transport-failure mark.
Result<void> logout(RelayClient& client);

// The error inside every Traced wrapper.
const CommandError& untraced(const CommandError& error);

// The error says the relay refused the session: SignInRefused, or a Sync
// text opening with "relay session unauthorized (401)", through Traced.
bool is_unauthorized(const CommandError& error);

// The relay's suspension of the account, with its optional sentence.
struct Suspension {
  std::optional<std::string> sentence;
};
// AccountSuspended through Traced wrappers; none for every other error.
std::optional<Suspension> suspension_of(const CommandError& error);
// Records the suspension notice (replacing an earlier one) and raises it.
void mark_suspended(kernel::account::AccountStore& store, std::optional<std::string> sentence);

// `fresh`, wrapped as Traced with `old`'s trace id when `old` was Traced.
CommandError strip_error_context(CommandError fresh, const CommandError& old);

// ---- The account: devices and the vault index ---------------------------------
//
// Account-level writes carry the account-write capability, which proves to
// the relay that this device holds the account's current wrapping key for
// this very relay:
//
//   auto cap = relay_client::account_write_capability(relay_address, keys.wrapping_key);
//   relay_client::delete_device(relay, keys.wrapping_key, actor);   // takes the lock
//   auto guard = relay.lock();                                 // the lists run inside it
//   auto devices = relay_client::list_devices(*guard);

// HKDF-SHA256 of the wrapping key over the account-write label and the
// relay's origin text: one relay, one capability, whatever form its address
// takes. Never stored. Fails with the origin's RelayAddressInvalid.
Result<sync_protocol::Key> account_write_capability(std::string_view relay_address,
                                                    const sync_protocol::Key& wrapping_key);

// Retires the device `actor` of the account ("DELETE /devices/<actor>").
// Takes the relay-client lock itself and holds it to the end; the
// capability and its text are wiped on every path.
Result<void> delete_device(SharedRelayClient& relay, const sync_protocol::Key& wrapping_key,
                           std::uint64_t actor);

struct DeviceEntry {
  std::uint64_t actor = 0;
  std::string label;
  std::uint64_t created_s = 0;
  std::uint64_t last_seen_s = 0;
  std::optional<std::vector<std::uint8_t>> attest;
};
struct DevicesResponse {
  std::vector<DeviceEntry> devices;
  std::uint64_t read_seq = 0;
};

// The only key source the relay names.
enum class KeySource : std::uint8_t { Derived };

struct VaultIndexEntry {
  std::array<std::uint8_t, 16> vault{};
  std::uint64_t created_at = 0;
  std::uint64_t bytes = 0;
  std::optional<std::array<std::uint8_t, 16>> root;
  std::optional<KeySource> key_source;
  std::optional<std::array<std::uint8_t, 16>> superseded_by;
  std::optional<std::vector<std::uint8_t>> superseded_by_certificate;
};
struct VaultsResponse {
  std::vector<VaultIndexEntry> vaults;
  std::uint64_t allowance_bytes = 0;
};

class BodyWriter;

// Writes "key_source":"derived", the one key source, as the next member of
// an object being written.
void ser_key_source_field(BodyWriter& body);

namespace relay_wire {
class WireReader;
// The "devices" and "vaults" members with the reader at their value:
// arrays of their entries in array order; any entry that fails fails the
// whole answer with the reader's text.
std::expected<std::vector<DeviceEntry>, std::string> read_device_entry(WireReader& devices);
std::expected<std::vector<VaultIndexEntry>, std::string> read_vault_index_entry(WireReader& vaults);
// A "key_source" value: "derived" or null.
std::expected<std::optional<KeySource>, std::string> read_key_source(WireReader& reader);

// The whole answers of the account's reads.
std::expected<DevicesResponse, std::string> read_devices_response(std::string_view body);
std::expected<VaultsResponse, std::string> read_vaults_response(std::string_view body);
}  // namespace relay_wire

// The answer bodies the lists read at most.
inline constexpr std::size_t kDeviceListLimit = 5 * 1024 * 1024;
inline constexpr std::size_t kVaultIndexLimit = 1024 * 1024;

// "GET /devices" and "GET /vaults", inside the caller's hold of the lock.
Result<DevicesResponse> list_devices(RelayClient& client);
Result<VaultsResponse> list_vaults(RelayClient& client);

// ---- Root records ---------------------------------------------------------------

using RootBytes = std::array<std::uint8_t, 16>;

struct RootRecord {
  RootBytes root{};
  std::vector<std::uint8_t> blob;
  std::uint64_t epoch = 0;
  std::optional<RootBytes> generation;
  std::optional<RootBytes> stored_generation;
  std::optional<KeySource> key_source;
  std::optional<RootBytes> predecessor;
  std::optional<std::vector<std::uint8_t>> predecessor_certificate;
  std::optional<RootBytes> successor;
  std::optional<std::vector<std::uint8_t>> successor_certificate;
  std::optional<RootBytes> parent;
  std::optional<std::vector<std::uint8_t>> record;
  bool retired = false;
  std::vector<std::uint8_t> kit_wrap;  // empty when the relay holds none
};

// The root the new one succeeds.
struct PredecessorLink {
  RootBytes predecessor{};
  std::vector<std::uint8_t> certificate;  // may be empty
  RootBytes founding_generation{};
  // The vault's write capability, which the relay checks for the vault
  // bound to the predecessor.
  sync_protocol::Key vault_write;
};

// The Done payload of a root write.
struct RootStored {
  friend bool operator==(const RootStored&, const RootStored&) = default;
};
using RootWrite = std::variant<RootStored, PredecessorConflict, BoundRootConflict>;

namespace relay_wire {
std::expected<RootRecord, std::string> read_root_record(std::string_view body);
}  // namespace relay_wire

// "GET /roots/<hex>" inside the caller's hold of the lock: the record, or
// none when the relay has no such root. A record that names another root
// than the one asked for is an unreadable answer.
Result<std::optional<RootRecord>> get_root(RelayClient& client, const RootBytes& root);

// "PUT /roots/<hex>", fenced by the client's key epoch and kit generation,
// which the caller sets under its hold of the lock. The relay answers a
// repeat of a stored write as it answered the write, so a write whose
// answer was lost may be sent again.
Result<FencedOutcome<RootWrite>> put_root(RelayClient& client, const RootBytes& root,
                                          std::span<const std::uint8_t> blob,
                                          std::span<const std::uint8_t> kit_wrap,
                                          const std::optional<PredecessorLink>& link,
                                          const sync_protocol::Key& account_write);

// The body of a root write, compact JSON.
std::string write_root_body(std::span<const std::uint8_t> blob,
                            std::span<const std::uint8_t> kit_wrap,
                            const std::optional<PredecessorLink>& link);

// ---- The key epoch and the kit seed -------------------------------------------

struct KeyEpochStatus {
  std::uint64_t key_epoch = 0;
  bool changing = false;
};

struct KitSeedRecord {
  std::vector<std::uint8_t> blob;
  std::uint64_t kit_generation = 0;
};

namespace relay_wire {
std::expected<KeyEpochStatus, std::string> read_key_epoch_status(std::string_view body);
std::expected<KitSeedRecord, std::string> read_kit_seed_record(std::string_view body);
}  // namespace relay_wire

// "GET /account/key-epoch" and "GET /account/kit-seed" (none when the relay
// holds no seed), inside the caller's hold of the lock.
Result<KeyEpochStatus> get_key_epoch(RelayClient& client);
Result<std::optional<KitSeedRecord>> get_kit_seed(RelayClient& client);

// "PUT /account/kit-seed", fenced by the client's key epoch alone; the kit
// generation travels in the body.
Result<FencedOutcome<std::monostate>> put_kit_seed(RelayClient& client,
                                                   std::span<const std::uint8_t> blob,
                                                   std::uint64_t kit_generation,
                                                   const sync_protocol::Key& account_write);

// {"blob":[...],"kit_generation":n}, appended to `out`.
void write_kit_seed_body(std::span<const std::uint8_t> blob, std::uint64_t kit_generation,
                         std::string& out);

// ---- The relay's reachability ------------------------------------------------

// The relay's reachability, one byte that the sync worker, the status and
// the front end's network signal share, changed only by compare-and-swap.
// The values this client reads or writes; the others belong to the status.
using Reachability = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t kRelayAnswered = 0;
inline constexpr std::uint8_t kOffline = 1;  // set by the front end alone
inline constexpr std::uint8_t kRelayUnreachable = 2;

// ---- Sign-in and registration -------------------------------------------------
//
// The operations before a session exists, each sent once inside the
// caller's hold of the relay-client lock, without "authorization" or
// "nolvi-relay". The e-mail is already normalised (email_required_error);
// the auth hash is the derived hash's hexadecimal text.
//
//   auto guard = relay.lock();
//   auto tokens = relay_client::login(*guard, email, auth_hash, verifier);
//   auto done = relay_client::reset_code_refusal(relay_client::reset_complete(*guard, ...));

// The digest that lets the relay check the account-write capability later.
using AccountVerifier = std::array<std::uint8_t, 32>;

struct RegisterResponse {
  // The relay still waits for the address to be verified.
  bool pending_verification = false;
};

// "POST /auth/login": the new session's tokens. A 401 is SignInRefused; a
// 403 refusal "suspended" is AccountSuspended with its sentence,
// "address_unverified" AddressUnverified (logged at debug); any other 403
// is the status fault.
Result<TokenResponse> login(RelayClient& client, std::string_view email,
                            const sync_protocol::SecretText& auth_hash,
                            const AccountVerifier& verifier);

// "POST /auth/register", "invitation" null without one. A 403 refusal
// "invitation_refused" is InvitationRefused (logged at debug).
Result<RegisterResponse> register_account(
    RelayClient& client, std::string_view email, const sync_protocol::SecretText& auth_hash,
    const std::optional<sync_protocol::SecretText>& invitation);

// "POST /auth/verify" with the code the relay mailed; the answer is dropped.
Result<void> verify_address(RelayClient& client, std::string_view email,
                            const sync_protocol::SecretText& token,
                            const sync_protocol::SecretText& auth_hash);

// "POST /auth/reset/complete" with the mailed reset code: the new session's
// tokens. A refused code is the 401 fault until reset_code_refusal reads it.
Result<TokenResponse> reset_complete(RelayClient& client, std::string_view email,
                                     const sync_protocol::SecretText& token,
                                     const sync_protocol::SecretText& new_auth_hash,
                                     const AccountVerifier& verifier);

// A refused session (the 401 fault, through trace wrappers) becomes
// ResetCodeRefused, the error it replaces dropped; anything else passes.
CommandError reset_code_refusal(CommandError error);
template <class T>
Result<T> reset_code_refusal(Result<T> result) {
  if (result) return result;
  return std::unexpected(reset_code_refusal(std::move(result.error())));
}

// ---- Account operations with a session ----------------------------------------
//
// Deleting the account, rebinding its authentication to a new auth hash and
// beginning a new key epoch. The auth hashes are the derived hashes'
// hexadecimal texts; they travel in a body the pipeline wipes once sent.
// Callers refresh a refused session and run the operation once more.
//
//   auto guard = relay.lock();
//   auto gone = relay_client::delete_account(*guard, auth_hash);
//   auto moved = relay_client::rebind(*guard, current_hash, new_hash);
//   auto begun = relay_client::begin_key_epoch(relay, auth_key);   // takes the lock

// {"kind":"reset_window"}: the password was reset less than a day ago.
struct ResetWindowRefusal {
  static std::optional<ResetWindowRefusal> from_body(std::string_view body);
};
// {"kind":"superseded"}: another device changed the password.
struct DeleteSupersededRefusal {
  static std::optional<DeleteSupersededRefusal> from_body(std::string_view body);
};
// {"key_epoch":n}: the epoch the relay opened.
struct KeyEpochBegun {
  std::uint64_t key_epoch = 0;
  static std::optional<KeyEpochBegun> from_body(std::string_view body);
};

// What beginning a key epoch came to: Begun with the epoch opened,
// Conflict with the relay's current epoch, Changing (a change already under
// way) or NoChange with the epoch the relay names.
struct KeyEpochBeginOutcome {
  enum class Kind : std::uint8_t { Begun, Conflict, Changing, NoChange };
  Kind kind = Kind::Begun;
  std::uint64_t key_epoch = 0;  // 0 for Changing
  friend bool operator==(const KeyEpochBeginOutcome&, const KeyEpochBeginOutcome&) = default;
};

// "DELETE /account", sent once, inside the caller's hold of the lock. A 409
// reset-window refusal is ResetWindowActive, a 412 supersession
// MasterPasswordSuperseded.
Result<void> delete_account(RelayClient& client, const sync_protocol::SecretText& auth_hash);

// "POST /auth/rebind", inside the caller's hold of the lock. A 409
// reset-window refusal is ResetWindowActive, a key-epoch change under way
// KeyEpochChanging.
Result<void> rebind(RelayClient& client, const sync_protocol::SecretText& current_auth_hash,
                    const sync_protocol::SecretText& new_auth_hash);

// "POST /account/key-epoch/begin" with the auth key's hexadecimal text.
// Takes the relay-client lock itself and holds it to the end, pauses
// included; 408, 429 and 503 are re-issued after their Retry-After.
Result<KeyEpochBeginOutcome> begin_key_epoch(SharedRelayClient& relay,
                                             const sync_protocol::Key& auth_key);

// What a password flip sends beside the two auth hashes: the staged kit
// seed (none when the account has no kit) and the digest of the new
// account-write capability.
struct PasswordFlip {
  bool retune = false;
  std::optional<KitSeedRecord> kit_seed;
  AccountVerifier account_verifier{};
};

// "POST /auth/change-password", fenced by the client's key epoch, inside
// the caller's hold of the lock. A refusal naming the kit is its kit
// error; a superseded lease (a key-epoch conflict, or no change declared)
// is KeyEpochStale, another device's change under way KeyEpochChanging;
// the old auth hash refused is the 401 fault.
Result<void> change_password(RelayClient& client, const sync_protocol::Key& old_auth_hash,
                             const sync_protocol::Key& new_auth_hash, const PasswordFlip& flip);

// ---- Devices: registration and attestation ------------------------------------
//
//   auto guard = relay.lock();
//   auto registered = relay_client::register_device(*guard, actor, "laptop", account_write);
//   guard = {};
//   auto seq = relay_client::put_device_attestation(relay, attestation, account_write);

// The largest attestation the relay keeps.
inline constexpr std::size_t kAttestLimit = 32 * 1024;

// {"put_seq":n}: the relay's sequence number of the stored attestation.
struct PutAttestResponse {
  std::uint64_t put_seq = 0;
  static std::optional<PutAttestResponse> from_body(std::string_view body);
};

// "POST /devices" with {"actor_id":…,"label":…}, inside the caller's hold
// of the lock. A device already registered (409) counts as registered; a
// 403 that is not an account-write refusal or a suspension is the device
// limit (DeviceLimitReached).
Result<void> register_device(RelayClient& client, std::uint64_t actor, std::string_view label,
                             const sync_protocol::Key& account_write);

// "PUT /devices/attest" with the attestation bytes as they are: the
// relay's put_seq. Takes the relay-client lock itself. More than
// kAttestLimit bytes fail with AttestOversize before anything is sent, as
// does the relay's 413.
Result<std::uint64_t> put_device_attestation(SharedRelayClient& relay,
                                             std::span<const std::uint8_t> attestation,
                                             const sync_protocol::Key& account_write);

// ---- Binding a vault to its root ------------------------------------------------

// {"current": id or null}: the vault already has a current root.
struct RootHasCurrent {
  std::optional<RootBytes> current;
  static std::optional<RootHasCurrent> from_body(std::string_view body);
  friend bool operator==(const RootHasCurrent&, const RootHasCurrent&) = default;
};
struct Bound {
  friend bool operator==(const Bound&, const Bound&) = default;
};
// The vault is bound to another root.
struct AlreadyBound {
  RootBytes root{};
  friend bool operator==(const AlreadyBound&, const AlreadyBound&) = default;
};
using BindAnswer = std::variant<Bound, AlreadyBound, RootHasCurrent>;

// "PUT /vaults/<vault hex>/root", fenced by the client's key epoch, which
// the caller sets under its hold of the lock. Both capabilities are the
// caller's; their hexadecimal texts are wiped when the call ends.
Result<FencedOutcome<BindAnswer>> bind_root(RelayClient& client, const RootBytes& vault,
                                            const RootBytes& root,
                                            const sync_protocol::Key& vault_write,
                                            const sync_protocol::Key& account_write);

}  // namespace nolvi::features::sync::relay_client

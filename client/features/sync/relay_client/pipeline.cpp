/*
 * Runs a relay operation from the built request to a result or a final error. run_attempts builds,
 * sends, checks the protocol header and lets the caller's classifier judge the answer; whatever
 * went wrong becomes a RelayFailure, and retry_delay alone decides from it whether to pause and go
 * round again. A failure carries either a transport error or a finished command error, and the end
 * of the loop relies on one of them being set. The client holds what outlasts one attempt: the
 * trace of the last exchange, the mark that keeps transport warnings from repeating, and the
 * replaceable clock and sleep.
 */
#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/relay_client/pipeline.hpp"
#include "sync-protocol/hex.hpp"
#include "text/hex.hpp"

// The request pipeline: starters, the protocol-version check, the re-issue
// policy with its pauses and the Retry-After reader, and the runner.
namespace nolvi::features::sync::relay_client {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::client";
constexpr std::string_view kTransportTarget = "nolvi_client_lib::features::sync::client::transport";
constexpr std::string_view kVersionMessage = "the relay's version doesn't match this app";

// Accepts tab and 0x20 to 0x7e. A header value with any other byte, such as a line feed or a byte
// above ASCII, is not interpreted by the readers below.
bool printable(std::string_view v) {
  return std::ranges::all_of(v, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}

// Accepts plain decimal digits and nothing else. The digit test comes first because from_chars
// would take a minus sign for a signed type. A number too large for N gives nothing: "4294967296"
// fails for a 32-bit value instead of wrapping to 0.
template <class N>
std::optional<N> parse_digits(std::string_view v) {
  if (v.empty() || !std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  N n{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

Request begin(const RelayClient& client, const RelayOp& op, std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.emplace_back("nolvi-client", client.transport.identity());
  // libcurl silently sends a request again on a new connection when a
  // reused one closes before any answer; a request that must never be sent
  // twice therefore never rides a reused connection.
  r.fresh_connection = op.fresh_connection || op.resend_class == 3 || !op.may_reissue;
  return r;
}

// With a jitter of 0 to 249 the first pause is 100 to 349 ms, the second 200 to 449 ms and the
// third 300 to 549 ms.
std::chrono::milliseconds linear_pause(std::uint32_t attempt, std::uint64_t jitter) {
  return std::chrono::milliseconds(100 * (attempt + 1) + jitter);
}

// The common test of every class that may be re-issued.
bool may_reissue(const RelayOp& op, std::uint32_t attempt) {
  // The attempt number counts the re-issues already made, so 0, 1 and 2 pass and 3 does not: at
  // most four sends in all.
  return op.resend_class != 3 && attempt <= 2 && op.may_reissue;
}

// Looks through Traced wrappers to the error inside, whose kind decides the log level. The kinds
// listed are logged at debug level, all others as warnings.
bool is_debug_error(const CommandError& e) {
  const CommandError* inner = &e;
  while (inner->kind() == CommandError::Kind::Traced) inner = inner->source();
  switch (inner->kind()) {
    case CommandError::Kind::KitSeedRequired:
    case CommandError::Kind::KitGenerationStale:
    case CommandError::Kind::AddressUnverified:
    case CommandError::Kind::InvitationRefused: return true;
    default: return false;
  }
}

// Once sent, a request's session secrets and capability texts are of no
// further use.
void wipe_secrets(Request& request) {
  // Names are compared exactly and in lower case, so a builder has to spell these headers the same
  // way, and a new header that carries a secret has to be added here. Only this request's copies
  // are wiped; the next attempt builds new ones.
  for (auto& [name, value] : request.headers)
    if (name == "authorization" || name == "nolvi-account-write" || name == "nolvi-vault-write")
      sync_protocol::wipe_string(value);
  if (request.secret_body && request.body) sync_protocol::wipe_string(*request.body);
}

}  // namespace

CommandError lock_poisoned_error() { return CommandError::sync("relay client lock poisoned"); }

RelayClient::RelayClient(std::string relay_address, RelayTransport t)
    : relay(trim(relay_address)), transport(std::move(t)) {}

// The two wire constructors set transport and the other two set error. retry_delay dereferences
// transport for both wire classes without a test, so a failure of those classes must not be made
// without it.
RelayFailure RelayFailure::wire(TransportError e) {
  RelayFailure f;
  f.cls = Class::Wire;
  f.transport = std::move(e);
  return f;
}
RelayFailure RelayFailure::wire_mid_body(TransportError e) {
  RelayFailure f;
  f.cls = Class::WireMidBody;
  f.transport = std::move(e);
  return f;
}
RelayFailure RelayFailure::terminal(CommandError e) {
  RelayFailure f;
  f.cls = Class::Terminal;
  f.error = std::move(e);
  return f;
}
// Without a wait asked for by the relay, retry_delay falls back to the linear pause.
RelayFailure RelayFailure::transient(CommandError e, std::optional<std::chrono::seconds> after) {
  RelayFailure f;
  f.cls = Class::Transient;
  f.error = std::move(e);
  f.retry_after = after;
  return f;
}
std::string_view RelayFailure::label() const {
  switch (cls) {
    case Class::Wire: return "wire";
    case Class::WireMidBody: return "wire-mid-body";
    case Class::Terminal: return "terminal";
    case Class::Transient: return "transient";
  }
  return "terminal";
}

std::string join_relay_url(std::string_view relay, std::string_view path) {
  while (relay.ends_with('/')) relay.remove_suffix(1);
  return std::string(relay) + std::string(path);
}

Request begin_get(const RelayClient& c, const RelayOp& op, std::string url) {
  return begin(c, op, "GET", std::move(url));
}
Request begin_post(const RelayClient& c, const RelayOp& op, std::string url) {
  return begin(c, op, "POST", std::move(url));
}
Request begin_put(const RelayClient& c, const RelayOp& op, std::string url) {
  return begin(c, op, "PUT", std::move(url));
}
Request begin_delete(const RelayClient& c, const RelayOp& op, std::string url) {
  return begin(c, op, "DELETE", std::move(url));
}

Result<std::string> bearer_header(const RelayClient& client) {
  if (!client.access_token)
    return std::unexpected(CommandError::sync("you're not signed in. Sign in first"));
  return "Bearer " + std::string(client.access_token->view());
}

// The word cannot be mistaken for an id, since 16 bytes in hex are always 32 characters.
std::string require_bound_root(const std::optional<std::array<std::uint8_t, 16>>& root) {
  if (!root) return "unbound";
  return nolvi::text::hex_lower(*root);
}

LastTrace last_trace(const RelayClient& client) { return client.transport.trace().get(); }

Result<void> check_relay_version(const RelayClient& client, const Answer& answer) {
  const std::string* value = answer.header("nolvi-relay");
  // An answer without this header is not taken as coming from a relay, whatever its status says.
  if (value == nullptr) return std::unexpected(CommandError::relay_unreachable(client.relay));
  // Surrounding blanks are not part of the number: trim once, then judge.
  std::string_view v = printable(*value) ? trim(*value) : std::string_view();
  // " 2 " reads as 2, while "2.0", "+2" and an empty value are unreadable. A value with
  // unprintable bytes was replaced by an empty one above and ends the same way.
  auto version = parse_digits<std::uint32_t>(v);
  if (!version) {
    RelayFault unrecognised;
    unrecognised.kind = RelayFault::Kind::UnreadableVersion;
    return std::unexpected(unrecognised.into_error(client.relay));
  }
  // The max keeps the app's own version acceptable even if kHighestAccepted is lower. If the app
  // spoke 2 and the highest accepted were 3, then 2 and 3 would pass, 4 would mean the app is
  // behind and 1 that the relay is.
  if (*version >= kAppProtocol && *version <= std::max(kHighestAccepted, kAppProtocol)) return {};
  if (*version > kAppProtocol) {
    return std::unexpected(CommandError::version_mismatch(
        WireSkew{.relay = *version, .app = kAppProtocol, .behind = SkewSide::App},
        fmt::format("{}: this app is out of date, so update the app (the app speaks version {}, "
                    "the relay version {})",
                    kVersionMessage, kAppProtocol, *version)));
  }
  return std::unexpected(CommandError::version_mismatch(
      WireSkew{.relay = *version, .app = kAppProtocol, .behind = SkewSide::Relay},
      fmt::format("{}: the relay is out of date, so update the relay server (the app speaks "
                  "version {}, the relay version {})",
                  kVersionMessage, kAppProtocol, *version)));
}

// Runs before the classifier sees the status, so under Presence or Full a 503 without the relay
// header ends as an unreachable relay, not as a busy one. Failures of the header check are
// terminal; a failed send stays a wire failure that may be re-issued.
std::expected<Answer, RelayFailure> check_relay_answer(RelayClient& client,
                                                       std::expected<Answer, TransportError> sent,
                                                       ProtocolCheck check) {
  if (!sent) return std::unexpected(RelayFailure::wire(std::move(sent.error())));
  if (check == ProtocolCheck::None) return std::move(*sent);
  if (check == ProtocolCheck::Presence) {
    if (sent->header("nolvi-relay") == nullptr)
      return std::unexpected(RelayFailure::terminal(CommandError::relay_unreachable(client.relay)));
    return std::move(*sent);
  }
  if (auto ok = check_relay_version(client, *sent); !ok)
    return std::unexpected(RelayFailure::terminal(std::move(ok.error())));
  return std::move(*sent);
}

std::expected<std::string, RelayFailure> read_body_limited(const RelayClient& client,
                                                           Answer& answer, std::size_t limit) {
  // Tested before the transfer error, so that a body over the limit is final even when its
  // transfer also broke off. A re-issue would only fetch the same oversized body.
  if (answer.body_over_limit || answer.body.size() > limit)
    return std::unexpected(RelayFailure::terminal(fault::unreadable(client)));
  if (answer.body_error) return std::unexpected(RelayFailure::wire_mid_body(*answer.body_error));
  // Moves the body out, so it can be read only once for each answer.
  return std::move(answer.body);
}

std::optional<std::uint64_t> retry_after_secs(const Answer& answer,
                                              std::chrono::system_clock::time_point now) {
  const std::string* raw = answer.header("retry-after");
  if (raw == nullptr || !printable(*raw)) return std::nullopt;
  std::string_view v = trim(*raw);
  if (v.empty() || v == "+" || v == "-") return std::nullopt;
  // One leading plus is allowed, so "+5" means 5 seconds. "-5" is no number here and then fails
  // the date test too.
  std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
  if (auto n = parse_digits<std::uint64_t>(digits)) return n;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (v.size() != 29 || v[3] != ',' || v[4] != ' ' || v.substr(25) != " GMT" || v[7] != ' ' ||
      v[11] != ' ' || v[16] != ' ' || v[19] != ':' || v[22] != ':')
    return std::nullopt;
  // The fields sit at fixed offsets: in the example above the day is at 5, the month at 8, the
  // year at 12 and the time from 17. The weekday is not compared with the date.
  auto day = parse_digits<unsigned>(v.substr(5, 2));
  auto year = parse_digits<int>(v.substr(12, 4));
  auto hour = parse_digits<unsigned>(v.substr(17, 2));
  auto minute = parse_digits<unsigned>(v.substr(20, 2));
  auto second = parse_digits<unsigned>(v.substr(23, 2));
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto month = std::ranges::find(kMonths, v.substr(8, 3));
  // Second 60 is let through for leap seconds. The day is only held to 1 to 31, not to the length
  // of the month; the conversion below counts on from the first, so 31 Nov becomes 1 Dec.
  if (!day || !year || !hour || !minute || !second || month == kMonths.end() || *day < 1 ||
      *day > 31 || *hour > 23 || *minute >= 60 || *second > 60)
    return std::nullopt;
  std::chrono::year_month_day ymd{
      std::chrono::year(*year),
      std::chrono::month(static_cast<unsigned>(month - kMonths.begin()) + 1),
      std::chrono::day(*day)};
  auto date_s = std::chrono::sys_days(ymd).time_since_epoch() / std::chrono::seconds(1) +
                *hour * 3600 + *minute * 60 + *second;
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A date that is now or past gives nothing rather than 0. The two differ in retry_delay: nothing
  // means the linear pause, while an explicit "0" leaves only the jitter.
  if (now_s < 0 || date_s <= now_s) return std::nullopt;
  return static_cast<std::uint64_t>(date_s - now_s);
}

// Derives 0 to 249 ms from the clock's position within the current second, mixing the bits so that
// close readings give unlike results. The same time always gives the same jitter, so a fixed
// client clock makes pauses repeatable. A time before the epoch counts as position 0.
std::uint64_t reissue_jitter_ms(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  std::uint64_t nanos = 0;
  if (since.count() >= 0) {
    nanos = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since % std::chrono::seconds(1))
            .count());
  }
  std::uint64_t z = nanos + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  return z % 250;
}

// Gives the pause before the next attempt, or nothing when the failure is final. The attempt is
// the number of re-issues made so far.
std::optional<std::chrono::milliseconds> retry_delay(const RelayOp& op, const RelayFailure& failure,
                                                     std::uint32_t attempt,
                                                     std::chrono::system_clock::time_point now) {
  using Class = RelayFailure::Class;
  switch (failure.cls) {
    case Class::Terminal: return std::nullopt;
    case Class::Wire:
      if (is_final_transport_error(*failure.transport) || !may_reissue(op, attempt))
        return std::nullopt;
      return linear_pause(attempt, reissue_jitter_ms(now));
    case Class::WireMidBody:
      // The relay had already begun to answer, so an op marked final_once_answered stops here,
      // although the same op may be re-issued after a plain wire failure.
      if (is_final_transport_error(*failure.transport) || op.final_once_answered ||
          !may_reissue(op, attempt))
        return std::nullopt;
      return linear_pause(attempt, reissue_jitter_ms(now));
    case Class::Transient:
      if (!may_reissue(op, attempt)) return std::nullopt;
      if (failure.retry_after) {
        // A longer wait is neither served nor shortened; the operation fails at once. Exactly 10
        // seconds is still accepted and becomes 10.000 to 10.249 s with the jitter.
        if (*failure.retry_after > std::chrono::seconds(10)) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(*failure.retry_after) +
               std::chrono::milliseconds(reissue_jitter_ms(now));
      }
      return linear_pause(attempt, reissue_jitter_ms(now));
  }
  return std::nullopt;
}

bool is_final_transport_error(const TransportError& error) { return error.final; }

CommandError transport_failure(RelayClient& client, const TransportError& error) {
  // Warns once for a run of transport failures. The mark stays set until run_attempts sees an
  // operation succeed, so an answer that is itself a failure does not bring the warning back.
  if (!client.transport_failure_mark) {
    log::warn(kTarget, "relay transport failure — no HTTP response",
              {{"base_url", client.relay}, {"cause", error.text}});
  }
  client.transport_failure_mark = true;
  return CommandError::relay_unreachable(client.relay);
}

std::optional<RelayFailure> status_failure(const RelayClient& client, int status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  return RelayFailure::terminal(RelayFault::from_status(status, false).into_error(client.relay));
}

// Blocks the calling thread, pauses included, until the operation succeeds or retry_delay gives
// up.
Result<Answer> run_attempts(RelayClient& client, const RelayOp& op, ProtocolCheck check,
                            const BuildFn& build, const ClassifyFn& classify) {
  std::uint32_t attempt = 0;
  while (true) {
    // Cleared for each attempt, so that a send that gets no answer is not reported under the trace
    // id of the one before it.
    client.transport.trace().clear();
    // Built anew each time, because the secrets in the previous request have been wiped.
    Request request = build(client);
    auto sent = client.transport.send(request);
    // Done before the result is examined, so it covers failed sends as well as answered ones.
    wipe_secrets(request);
    auto answer = check_relay_answer(client, std::move(sent), check);
    std::optional<RelayFailure> failure;
    if (!answer) {
      failure = std::move(answer.error());
    } else {
      failure = classify(client, *answer);
    }
    if (!failure) {
      client.transport_failure_mark = false;
      return std::move(*answer);
    }
    if (auto pause = retry_delay(op, *failure, attempt, client.clock())) {
      ++attempt;
      log::debug(kTransportTarget, "re-issuing a relay operation",
                 {{"base_url", client.relay},
                  {"op", op.label},
                  {"attempt", attempt},
                  {"pause_ms", pause->count()}});
      // A client with its own sleep function replaces the real wait.
      if (client.sleep) {
        client.sleep(*pause);
      } else {
        std::this_thread::sleep_for(*pause);
      }
      continue;
    }
    // Terminal and transient failures bring their error with them. Only a wire failure gets here
    // without one, and it is turned into an unreachable relay, with a warning if the mark is not
    // set.
    CommandError error = failure->error ? std::move(*failure->error)
                                        : transport_failure(client, *failure->transport);
    LastTrace trace = last_trace(client);
    std::string trace_id = trace.present ? sync_protocol::session::id_hex(trace.id) : "-";
    // Decided: a failure without a trace id warns as well, so a relay that
    // cannot be reached is never silent at the default level.
    auto level = is_debug_error(error) ? log::Level::Debug : log::Level::Warn;
    log::emit(level, kTarget, "relay request failed",
              {{"op", op.label}, {"fault", failure->label()}, {"trace_id", trace_id}});
    // Wrapped only after the log level was chosen, and only if the last attempt left a trace.
    // Callers that compare kinds therefore have to look inside Traced, as is_debug_error does.
    if (trace.present) return std::unexpected(CommandError::traced(trace_id, std::move(error)));
    return std::unexpected(std::move(error));
  }
}

}  // namespace nolvi::features::sync::relay_client

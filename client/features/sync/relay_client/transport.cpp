/*
 * Sends one request to the relay and turns what comes back into an Answer or a TransportError.
 * RelayTransport::send checks the URL, sets up an easy handle and runs it while on_header and
 * on_body fill an Exchange on its stack, then decides whether the outcome counts as an answer. An
 * answer whose body broke off is still an Answer, with body_error set. The handles of one
 * transport share connections, name lookups and TLS sessions behind mutexes that live in Impl, and
 * the header callback leaves the latest trace id in a locked slot.
 */
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "client/features/sync/relay_client/transport.hpp"
#include "sync-protocol/secret.hpp"
#include "text/hex.hpp"

// The relay transport over libcurl. One share handle keeps the pool of
// kept-alive connections; each request runs on an easy handle of its own
// that uses the share. Phases are approximated as downloads do: connecting
// (with name resolution) 22 s, no byte for 30 s while waiting for the head
// or the body ends the request, 1 s for a 100-continue answer.
namespace nolvi::features::sync::relay_client {
namespace {

constexpr long kPoolConnections = 10;
// A pooled connection idle for longer than this is not reused, which lowers the chance of sending
// on one the other end has already closed.
constexpr long kIdleSeconds = 15;
constexpr long kBufferBytes = 128 * 1024;

// libcurl wants its global setup done before other calls; call_once keeps it to one run however
// many transports are made, on whatever threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // may hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host of an "http(s)://" URL, brackets removed; none when there is none.
std::optional<std::string> url_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, close - 1));
  }
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Text without "://" gives an empty scheme, which send refuses.
std::string_view url_scheme(std::string_view url) {
  auto scheme = url.find("://");
  return scheme == std::string_view::npos ? std::string_view() : url.substr(0, scheme);
}

// Failures a second attempt cannot change.
bool final_code(CURLcode code) {
  // Codes not listed, such as a timeout or a refused connection, leave room for another attempt.
  // The result only fills TransportError::final; whether a request is sent again is decided by the
  // caller.
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_USE_SSL_FAILED:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP3: return true;
    default: return false;
  }
}

// The state of one send, given to both callbacks as their user pointer. It lives on send's stack,
// which is enough because the callbacks run only inside curl_easy_perform.
struct Exchange {
  const RelayTransport* transport = nullptr;
  TraceSlot* trace = nullptr;
  Answer answer;
  std::size_t head_bytes = 0;
  bool head_over = false;
  bool head_done = false;
  std::optional<std::size_t> limit;
};

// libcurl calls this for each header line, the status line and the closing blank line included.
// Returning anything but n aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex->head_bytes += n;
  // The total runs over all heads of the exchange, interim ones included, and is not reset at a
  // new status line. Exactly 65536 bytes still pass; one more stops the transfer.
  if (ex->head_bytes > kHeadLimit) {
    ex->head_over = true;
    return 0;
  }
  std::string_view line(data, n);
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after a 100-continue, say): forget the previous one.
    ex->answer.headers.clear();
    // Back to false, so that a connection lost between a 100-continue and the real head does not
    // count as answered.
    ex->head_done = false;
    return n;
  }
  // The blank line closes the head. send relies on this flag to tell an answer with a broken body
  // from no answer.
  if (line.empty()) {
    ex->head_done = true;
    return n;
  }
  // Split at the first colon, so a value may hold more of them: "X-Note: a:b " is kept as "x-note"
  // and "a:b".
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Stored as soon as the line arrives, so the trace survives a body that fails later. A malformed
  // value leaves the slot's earlier trace in place.
  if (name == "traceparent") {
    if (auto id = parse_traceparent(value)) ex->trace->set(*id);
  }
  ex->answer.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

// Header lines may hold a bearer token: zeroed before they are freed.
void free_wiped(curl_slist* list) {
  for (curl_slist* l = list; l != nullptr; l = l->next)
    if (l->data != nullptr) sodium_memzero(l->data, std::strlen(l->data));
  curl_slist_free_all(list);
}

// With no limit the bytes are reported as consumed and dropped, and the transfer runs to its end.
// With a limit of 10, a chunk of 3 after 8 kept bytes makes 11 and stops the transfer; the 8 bytes
// stay in the body.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (!ex->limit) return n;
  if (ex->answer.body.size() + n > *ex->limit) {
    ex->answer.body_over_limit = true;
    return 0;
  }
  ex->answer.body.append(data, n);
  return n;
}

// The head arrived and the body is as long as its "content-length" says.
bool answer_complete(CURL* e, const Exchange& ex) {
  // libcurl reports -1 for a length the answer did not state, a chunked body for instance, so such
  // an answer never counts as complete here.
  curl_off_t length = -1;
  curl_off_t got = 0;
  if (!ex.head_done ||
      curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &got) != CURLE_OK)
    return false;
  return length >= 0 && got == length;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void TraceSlot::clear() {
  std::lock_guard lock(mu_);
  trace_ = LastTrace{};
}
// The flag and the id change under one lock, so get cannot return a set flag with half of another
// id.
void TraceSlot::set(const std::array<std::uint8_t, 16>& id) {
  std::lock_guard lock(mu_);
  trace_.present = true;
  trace_.id = id;
}
LastTrace TraceSlot::get() const {
  std::lock_guard lock(mu_);
  return trace_;
}

std::optional<std::array<std::uint8_t, 16>> parse_traceparent(std::string_view v) {
  // version "-" 32 hex trace id "-" 16 hex parent id "-" flags
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // The size test comes first because it makes the indexing valid. The dashes follow from the
  // field widths: 2, then 2+1+32 = 35, then 35+1+16 = 52, and the two flag digits end at 55.
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  if (!std::ranges::all_of(v, [](char c) { return c > 0x20 && c < 0x7f; })) return std::nullopt;
  auto all_hex = [&](std::string_view s) { return std::ranges::all_of(s, hex); };
  if (!all_hex(v.substr(0, 2)) || !all_hex(v.substr(3, 32)) || !all_hex(v.substr(36, 16)) ||
      !all_hex(v.substr(53, 2)))
    return std::nullopt;
  // Version ff is invalid in the standard, and version 00 is exactly 55 characters long; only a
  // higher version may carry more after the flags.
  if (v.substr(0, 2) == "ff" || (v.size() > 55 && v.substr(0, 2) == "00")) return std::nullopt;
  auto zero = [](std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return c == '0'; });
  };
  if (zero(v.substr(3, 32)) || zero(v.substr(36, 16))) return std::nullopt;
  return nolvi::text::parse_hex_bytes<16>(v.substr(3, 32), nolvi::text::HexLetters::LowerOnly);
}

bool is_loopback_url(std::string_view url) {
  auto host = url_host(url);
  return host && is_loopback_host(*host);
}

// inet_pton parses literals and looks up no names, so the answer cannot depend on a resolver or a
// hosts file.
bool is_loopback_host(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
  if (std::memcmp(&v6, &loop, sizeof v6) == 0) return true;
  const auto* b = v6.s6_addr;
  bool mapped = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
                b[11] == 0xff;
  return mapped && b[12] == 127;
}

std::string client_identity(std::string_view build_identity) {
  return std::string(build_identity) + "; linux";
}

// Sets no overall timeout, so a long transfer that keeps moving is bounded only by the limits on
// connecting and on silence.
RelayTransport new_relay_transport(std::string_view build_identity,
                                   std::optional<std::string> ca_pem) {
  return RelayTransport(
      TransportSettings{client_identity(build_identity), std::move(ca_pem), std::nullopt});
}

// libcurl keeps the address of share_mu, so this object must not move; moving a RelayTransport
// moves only the pointer to it. A moved-from transport holds no Impl and may only be destroyed or
// assigned to.
struct RelayTransport::Impl {
  TransportSettings settings;
  CURLSH* share = nullptr;
  // One lock for each kind of shared data: libcurl may hold one while it
  // takes another.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;
  mutable TraceSlot trace;

  // The destructor's body runs before the members go, so the mutexes still exist while
  // curl_share_cleanup locks through them. No send may be running by then, as its easy handle uses
  // the share.
  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

RelayTransport::RelayTransport(TransportSettings settings) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->settings = std::move(settings);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  using Locks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, &impl_->share_mu);
  curl_share_setopt(
      impl_->share, CURLSHOPT_LOCKFUNC,
      +[](CURL*, curl_lock_data data, curl_lock_access, void* locks) {
        (*static_cast<Locks*>(locks))[data].lock();
      });
  curl_share_setopt(
      impl_->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* locks) {
        (*static_cast<Locks*>(locks))[data].unlock();
      });
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
RelayTransport::~RelayTransport() = default;
RelayTransport::RelayTransport(RelayTransport&&) noexcept = default;
RelayTransport& RelayTransport::operator=(RelayTransport&&) noexcept = default;

const std::string& RelayTransport::identity() const { return impl_->settings.identity; }
const TransportSettings& RelayTransport::settings() const { return impl_->settings; }
bool RelayTransport::has_overall_timeout() const {
  return impl_->settings.overall_timeout.has_value();
}
TraceSlot& RelayTransport::trace() const { return impl_->trace; }

// An HTTP error status such as 500 is an Answer, not a TransportError. Errors stand for a refused
// address, a failed setup, no complete head, a head over its cap or a redirect.
std::expected<Answer, TransportError> RelayTransport::send(const Request& request) const {
  const bool loopback = is_loopback_url(request.url);
  const std::string scheme = lower(url_scheme(request.url));
  if (scheme != "https" && !(scheme == "http" && loopback)) {
    return std::unexpected(
        TransportError{fmt::format("the relay address must use https: {}", request.url), true});
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected(TransportError{"the HTTP client could not be created", false});
  CURL* e = easy.get();
  char error_text[CURL_ERROR_SIZE] = {};
  Exchange ex;
  ex.transport = this;
  ex.trace = &impl_->trace;
  ex.limit = request.body_limit;

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    std::string line = k + ": " + v;
    // The list takes its own copy of the line, so the local one can be wiped at once; free_wiped
    // zeroes the list's copy later.
    headers = curl_slist_append(headers, line.c_str());
    sync_protocol::wipe_string(line);  // a bearer value is a session secret
  }
  // No "Expect: 100-continue" wait on small bodies; the relay answers at once.
  headers = curl_slist_append(headers, "Expect:");
  // The body's bytes, the request's own or borrowed.
  std::optional<std::string_view> body;
  if (request.body) {
    body = *request.body;
  } else if (request.borrowed_body) {
    body = std::string_view(reinterpret_cast<const char*>(request.borrowed_body->data()),
                            request.borrowed_body->size());
  }
  // A body sent without a type goes without one, not as a form.
  if (body && std::ranges::none_of(request.headers,
                                   [](const auto& h) { return lower(h.first) == "content-type"; }))
    headers = curl_slist_append(headers, "Content-Type:");
  // libcurl uses the list without copying it, so the guard keeps it until send returns, on every
  // path from here.
  std::unique_ptr<curl_slist, decltype(&free_wiped)> header_list(headers, &free_wiped);

  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // This replaces only the method word on the wire. How the transfer runs is chosen by HTTPGET and
  // by the body options below.
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (body) {
    // An empty view may hold no address, which libcurl would take for
    // "read the body from a callback".
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
    // The body is not copied, so the request must stay unchanged until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // A redirect then arrives as a plain status, which is refused below, and the request's headers
  // are not carried on to another address.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
  // An empty string switches off the proxies named in the environment, through which a loopback
  // request would otherwise leave the device.
  if (loopback) curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 22'000L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1'000L);
  // With the next option: a transfer averaging under 1 byte a second for 30 seconds is ended,
  // while a slow one that keeps moving goes on.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 30L);
  if (impl_->settings.overall_timeout)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(impl_->settings.overall_timeout->count()));
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, kPoolConnections);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferBytes);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kBufferBytes);
  // A pooled connection may already be dead when it is picked, and that would cost an operation
  // that is sent once its only attempt.
  if (request.fresh_connection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (impl_->settings.ca_pem) {
    // The copy flag makes libcurl take its own copy, so blob may go out of scope before the
    // transfer, and the const_cast leads to no write.
    curl_blob blob{const_cast<char*>(impl_->settings.ca_pem->data()),
                   impl_->settings.ca_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);

  CURLcode code = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  auto text = [&] {
    return error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
  };
  // Tested before the code, since the callback's abort would otherwise be reported as a general
  // write error.
  if (ex.head_over)
    return std::unexpected(TransportError{"the relay's answer head is over its size limit", true});
  // Once the whole head is in, the relay has answered and its status must not be lost. A
  // connection cut before that is an error; one cut after a 200 head goes on to become an Answer
  // with body_error.
  if (code != CURLE_OK && !(ex.head_done && status > 0)) {
    return std::unexpected(TransportError{text(), final_code(code)});
  }
  if (is_redirect(static_cast<int>(status))) {
    return std::unexpected(
        TransportError{fmt::format("the relay answered a redirect ({})", status), true});
  }
  ex.answer.status = static_cast<int>(status);
  // A relay may answer before it has read the whole request body (a 413,
  // say) and close: the send then fails, but an answer whose head and whole
  // body arrived is that answer. libcurl closes such a connection rather
  // than pooling it.
  if (code == CURLE_SEND_ERROR && answer_complete(e, ex)) code = CURLE_OK;
  // on_body's stop at the limit also ends with an error code. body_over_limit already tells of it,
  // so it is not reported as a failure in transit.
  if (code != CURLE_OK && !ex.answer.body_over_limit) {
    ex.answer.body_error = TransportError{text(), final_code(code)};
  }
  return std::move(ex.answer);
}

}  // namespace nolvi::features::sync::relay_client

#pragma once

// The relay client's wire below its pipeline: the protocol versions and
// answer caps it speaks, the static descriptor of every relay operation,
// the transport that sends one request and reads its answer (with the
// trace it leaves), the client identity it sends, and the relay origin
// that names one relay whatever form its address takes.
//
//   RelayTransport transport = new_relay_transport(lib::kBuildIdentity);
//   auto origin = relay_client::relay_origin("https://relay.example:443/");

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

#include "client/error/command_error.hpp"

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
  // A body sent in place of an unset `body` without being copied into the
  // request, for bytes the caller holds until the call returns (a blob
  // container runs to a megabyte, and each attempt sends it again). Never
  // a secret: it is the caller's, not wiped here.
  std::optional<std::span<const std::uint8_t>> borrowed_body;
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

}  // namespace nolvi::features::sync::relay_client

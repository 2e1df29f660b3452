#pragma once

// The relay's HTTP server: an event-driven front (Boost.Asio and
// Boost.Beast, TLS through OpenSSL when a certificate is given) that holds
// idle connections without a thread each, and a bounded pool of handler
// threads apart from it, so slow store work never stops accepting and
// reading. Steps register routes; routes see the request as `Call` gives it,
// never the HTTP library's types. The server gives every route the same
// treatment before and after its handler:
//
// - every answer carries "nolvi-relay: 2" and a fresh random "traceparent"
//   ("00-<32 hex>-<16 hex>-01"), whose trace id is also in the log line and
//   the journal;
// - deadlines (FrontLimits): a whole header within 10 s, keep-alive idle
//   30 s, a body at a floor rate after its first 10 s; connections capped
//   per address and in all; a header of more than 100 fields or 64 KiB
//   answers 431;
// - a body is bounded before a byte of it is read: a Content-Length over the
//   route's limit answers 413 (also to "Expect: 100-continue"), a chunked
//   body 411, and either closes the connection;
// - a route's `before_body` check (the session of an authenticated route)
//   runs on the headers alone and may answer before the body is read;
// - a JSON body deeper than 64 levels, or that names a member twice,
//   answers 400; errors that are not typed refusals are {"error": sentence};
// - a route's rate bucket, keyed by the peer's address, answers 429 with a
//   "retry-after" of at most 10 seconds;
// - with test hooks (loopback only) the journal, the clock, the limits and
//   the fault script of faults.hpp are served under "/_test/"; where nodes
//   share one database, moving the clock and lowering limits are filed in
//   it (`TestChanges`) and every node applies them in their order before
//   it screens its next request, so they hold on every node at once (the
//   journal and the fault script stay the node's own);
// - a raw route's body reaches its handler as bytes; a prefix route serves
//   every path below its own ("/devices/" for "/devices/42");
// - stop() stops accepting, closes idle connections, lets requests in
//   flight finish within the drain deadline, then closes the rest.
//
//   relay::Server server(options, clock);
//   server.add_route({"GET", "/health", [](const Call&) { return Answer{}; }});
//   auto port = server.bind();
//   server.run();   // until stop()

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/clock/clock.hpp"
#include "relay/json/json.hpp"
#include "relay/server/faults.hpp"
#include "relay/server/journal.hpp"
#include "relay/server/limits.hpp"

namespace nolvi::relay {

inline constexpr std::size_t kJsonBodyLimit = 1'048'576;

// One request as the front read it.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded
  std::string query;   // after "?", as sent
  HeaderList headers;  // names as sent
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  std::uint64_t connection = 0;
  // The value of the first header of that name (any case); empty if none.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// One request as a route's handler sees it.
struct Call {
  const Request& request;
  // The JSON body (an empty body reads as {}); only for JSON routes.
  const json::Json& body;
  std::string peer;
  std::string header(const std::string& name) const;
  // A query parameter, percent-decoded; nothing when the query lacks it.
  std::optional<std::string> query(const std::string& name) const;
  // The body's bytes as they came (a raw route's whole input).
  const std::string& raw_body() const;
  const std::string& path() const;
};

struct Answer {
  int status = 200;
  std::string body = "{}";
  HeaderList headers;
  std::string content_type = "application/json";
  // The answer is not written before this time (steady clock); the
  // connection waits for it without a thread.
  std::chrono::steady_clock::time_point not_before{};
};

// {"error": sentence} with the status.
Answer error_answer(int status, std::string_view sentence);
// A JSON body with the status.
Answer json_answer(int status, const json::Json& body);

using Handler = std::function<Answer(const Call&)>;

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  // Bucket taken per peer address before the handler runs; empty: none.
  std::string bucket;
  std::size_t body_limit = kJsonBodyLimit;
  // The body is bytes for the handler (Call::request.body), not JSON.
  bool raw = false;
  // Run on the headers alone (Call::body is {} and raw_body() empty) before
  // a byte of the body is read; an answer refuses the request there.
  std::function<std::optional<Answer>(const Call&)> before_body = nullptr;
  // `path` ends in "/" and the route takes every path below it that no
  // route names exactly for the method.
  bool prefix = false;
  // The handler is cheap and never waits (no store, no lock held long): a
  // request without a body is answered on the connection's own thread,
  // without the hop to the pool. Test hooks (whose fault rules may hold an
  // answer) send it to the pool all the same.
  bool light = false;
};

// Where the nodes of one database file the changes made through the test
// hooks, each with its number.
class TestChanges {
 public:
  virtual ~TestChanges() = default;
  // Files the change; its number, above every one given before.
  virtual std::expected<std::int64_t, std::string> add(std::string_view change) = 0;
  // The changes numbered after `after`, in order.
  virtual std::expected<std::vector<std::pair<std::int64_t, std::string>>, std::string> after(
      std::int64_t after) = 0;
};

// A limit other than a rate that the test hook "/_test/limits" may lower:
// it gets the member's value and answers a sentence when it is refused.
using LimitHook = std::function<std::optional<std::string>(const json::Json& value)>;

// What the front lets one connection, one address and all of them hold.
struct FrontLimits {
  double header_s = 10;          // the whole request head, from its first byte
  double idle_s = 30;            // keep-alive between requests
  double body_grace_s = 10;      // a body's first seconds, free of the floor
  double body_min_rate = 4096;   // bytes/s a body keeps on average after them
  std::size_t per_address = 64;  // open connections from one address
  std::size_t connections = 10'000;
  double drain_s = 30;  // requests in flight at stop() finish within this
  std::size_t header_fields = 100;
  std::size_t header_bytes = 64 * 1024;
  std::size_t json_depth = 64;
  unsigned loop_threads = 2;       // the connection loop
  unsigned handler_threads = 128;  // the pool that runs routes
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8470;
  std::filesystem::path cert;
  std::filesystem::path key;
  bool test_hooks = false;
  FrontLimits front;
  // Where the log goes; nothing: standard error.
  std::function<void(const std::string& line)> log;
};

// Whether the text is an address in 127.0.0.0/8 or ::1.
bool is_loopback_address(const std::string& host);

class Server {
 public:
  Server(ServerOptions options, Clock& clock);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void add_route(Route route);
  RateLimits& limits() { return limits_; }
  void add_limit_hook(std::string name, LimitHook hook);
  // Where the test hooks' changes are shared; set once, before bind().
  void share(TestChanges* changes);
  Clock& clock() { return clock_; }
  // The front's limits, among them the JSON nesting bound of bodies.
  const FrontLimits& front_limits() const { return options_.front; }
  void log(const std::string& line);

  // Binds the listener (port 0: a free one) and, with test hooks, the fault
  // front; the bound port, or why not.
  std::expected<int, std::string> bind();
  std::optional<int> front_port() const;
  bool tls() const;
  // Whether the test hooks are served: asked for, on a loopback address.
  bool hooks() const { return options_.test_hooks && is_loopback_address(options_.host); }
  // Serves until stop(); requests in flight finish first.
  void run();
  void stop();

  // The front's insides (server.cpp).
  struct Impl;

 private:
  ServerOptions options_;
  Clock& clock_;
  RateLimits limits_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvi::relay

#pragma once

// The relay's HTTP server (cpp-httplib, TLS through OpenSSL when a
// certificate is given). Steps register routes; the server gives every
// route the same treatment before and after its handler:
//
// - every answer carries "nolvi-relay: 2" and a fresh random "traceparent"
//   ("00-<32 hex>-<16 hex>-01"), whose trace id is also in the log line and
//   the journal;
// - a body is bounded before a byte of it is read: a Content-Length over the
//   route's limit answers 413 (also to "Expect: 100-continue"), a chunked
//   body 411, and either closes the connection;
// - a JSON body that names a member twice answers 400; errors that are not
//   typed refusals are {"error": sentence};
// - a route's rate bucket, keyed by the peer's address, answers 429 with a
//   "retry-after" of at most 10 seconds;
// - with test hooks (loopback only) the journal, the clock, the limits and
//   the fault script of faults.hpp are served under "/_test/";
// - a raw route's body reaches its handler as bytes; a prefix route serves
//   every path below its own ("/devices/" for "/devices/42").
//
//   relay::Server server(options, clock);
//   server.add_route({"GET", "/health", [](const Call&) { return Answer{}; }});
//   auto port = server.bind();
//   server.run();   // until stop()

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/clock/clock.hpp"
#include "relay/json/json.hpp"
#include "relay/server/faults.hpp"
#include "relay/server/journal.hpp"
#include "relay/server/limits.hpp"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace nolvi::relay {

inline constexpr std::size_t kJsonBodyLimit = 1'048'576;

// One request as a route's handler sees it.
struct Call {
  const httplib::Request& request;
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
  // `path` ends in "/" and the route takes every path below it that no
  // route names exactly for the method.
  bool prefix = false;
};

// A limit other than a rate that the test hook "/_test/limits" may lower:
// it gets the member's value and answers a sentence when it is refused.
using LimitHook = std::function<std::optional<std::string>(const json::Json& value)>;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8470;
  std::filesystem::path cert;
  std::filesystem::path key;
  bool test_hooks = false;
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
  Clock& clock() { return clock_; }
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

 private:
  struct Impl;
  ServerOptions options_;
  Clock& clock_;
  RateLimits limits_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvi::relay

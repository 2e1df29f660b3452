#include "relay/server/server.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "relay/server/front.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::relay {
namespace {

constexpr std::size_t kJournalBodyHead = 64 * 1024;

// What the callbacks of one request share. cpp-httplib runs a request's
// pre-routing, handler, post-routing and logger on one worker thread, one
// after another; the logger, always last, clears it.
struct RequestState {
  std::string trace_id;
  std::optional<FaultRule> rule;
  bool close = false;
};
thread_local RequestState t_state;

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  randombytes_buf(b.data(), b.size());
  return sync_protocol::hex_lower(b);
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// cpp-httplib adds the connection's addresses to a request's headers in
// upper case; they were not sent.
HeaderList header_list(const httplib::Headers& headers) {
  HeaderList out;
  for (const auto& [k, v] : headers) {
    if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT")
      continue;
    out.emplace_back(k, v);
  }
  return out;
}

// The hooks that script and read the test relay stay out of its journal and
// its fault rules; the other hooks ("/_test/clock") are requests like any.
bool is_control_path(const std::string& path) {
  return path == "/_test/journal" || path == "/_test/faults" || path == "/_test/release";
}

std::optional<std::uint64_t> content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string v = req.get_header_value("Content-Length");
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return UINT64_MAX;
  return n;
}

bool is_chunked(const httplib::Request& req) {
  const std::string te = req.get_header_value("Transfer-Encoding");
  return !te.empty();
}

void write_answer(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  res.set_content(a.body, a.content_type);
}

// Applies a fired rule to the answer: the status of an "after" rule (held
// first when it holds), then body, redirect and headers of either kind.
void apply_fault_to(Faults& faults, const FaultRule& r, httplib::Response& res) {
  if (!r.before) {
    faults.hold(r);
    if (r.status) res.status = *r.status;
  }
  if (r.body || r.pad_to > res.body.size()) {
    std::string b = r.body.value_or(res.body);
    if (b.size() < r.pad_to) b.append(r.pad_to - b.size(), ' ');
    res.set_content(b, "application/json");
    // cpp-httplib counted the handler's body before this callback.
    res.headers.erase("Content-Length");
    res.set_header("Content-Length", std::to_string(b.size()));
  }
  if (r.redirect) {
    res.status = 302;
    res.set_header("location", *r.redirect);
  }
  for (const auto& [k, v] : r.set_headers) {
    res.headers.erase(k);
    res.set_header(k, v);
  }
  for (const auto& k : r.drop_headers) res.headers.erase(k);
  if (r.big_header > 0) res.set_header("x-nolvi-fill", std::string(r.big_header, 'x'));
}
}  // namespace

std::string Call::header(const std::string& name) const { return request.get_header_value(name); }
std::optional<std::string> Call::query(const std::string& name) const {
  if (!request.has_param(name)) return std::nullopt;
  return request.get_param_value(name);
}
const std::string& Call::raw_body() const { return request.body; }
const std::string& Call::path() const { return request.path; }

Answer error_answer(int status, std::string_view sentence) {
  return json_answer(status, json::Json{{"error", sentence}});
}

Answer json_answer(int status, const json::Json& body) {
  return Answer{status, json::dump(body), {}};
}

bool is_loopback_address(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct Server::Impl {
  std::unique_ptr<httplib::Server> http;
  std::map<std::string, std::map<std::string, Route>> routes;  // path -> method -> route
  std::map<std::string, std::map<std::string, Route>> prefixes;
  std::map<std::string, LimitHook> limit_hooks;
  std::size_t largest_limit = kJsonBodyLimit;
  Journal journal;
  Faults faults;
  bool hooks = false;
  std::mutex log_mu;
  std::mutex conn_mu;
  std::map<std::pair<std::string, int>, std::uint64_t> connections;
  std::uint64_t next_connection = 1;
  std::unique_ptr<FaultFront> front;
  int port = 0;
  std::mutex run_mu;
  bool running = false;
  bool stopped = false;

  const Route* find(const std::string& method, const std::string& path, bool& path_known) const {
    path_known = false;
    if (auto p = routes.find(path); p != routes.end()) {
      path_known = true;
      if (auto m = p->second.find(method); m != p->second.end()) return &m->second;
    }
    for (const auto& [prefix, methods] : prefixes) {
      if (!path.starts_with(prefix)) continue;
      path_known = true;
      if (auto m = methods.find(method); m != methods.end()) return &m->second;
    }
    return nullptr;
  }

  std::uint64_t connection_of(const httplib::Request& req) {
    std::lock_guard lock(conn_mu);
    auto [it, fresh] = connections.try_emplace({req.remote_addr, req.remote_port}, next_connection);
    if (fresh) ++next_connection;
    return it->second;
  }
};

Server::Server(ServerOptions options, Clock& clock)
    : options_(std::move(options)), clock_(clock), limits_(clock), impl_(std::make_unique<Impl>()) {
  if (sodium_init() < 0) std::abort();
}

Server::~Server() = default;

void Server::log(const std::string& line) {
  if (options_.log) {
    options_.log(line);
    return;
  }
  std::lock_guard lock(impl_->log_mu);
  std::fputs((line + "\n").c_str(), stderr);
}

void Server::add_route(Route route) {
  impl_->largest_limit = std::max(impl_->largest_limit, route.body_limit);
  std::string path = route.path;
  std::string method = route.method;
  auto& table = route.prefix ? impl_->prefixes : impl_->routes;
  table[path][method] = std::move(route);
}

void Server::add_limit_hook(std::string name, LimitHook hook) {
  impl_->limit_hooks[std::move(name)] = std::move(hook);
}

bool Server::tls() const { return !options_.cert.empty(); }

std::optional<int> Server::front_port() const {
  if (!impl_->front) return std::nullopt;
  return impl_->front->port();
}

std::expected<int, std::string> Server::bind() {
  Impl& I = *impl_;
  if (tls()) {
    auto ssl = std::make_unique<httplib::SSLServer>(options_.cert.c_str(), options_.key.c_str());
    if (!ssl->is_valid())
      return std::unexpected(std::string("the certificate or key can't be used"));
    I.http = std::move(ssl);
  } else {
    I.http = std::make_unique<httplib::Server>();
  }
  I.hooks = hooks();
  httplib::Server& s = *I.http;
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.set_payload_max_length(I.largest_limit);
  s.set_keep_alive_max_count(1000);
  // An answer goes out as head and body in two writes; without this the
  // second waits for the client's delayed acknowledgement.
  s.set_tcp_nodelay(true);

  if (I.hooks) {
    add_route(
        {"GET", "/_test/journal",
         [this](const Call& c) {
           std::uint64_t after = 0;
           const std::string a = c.request.get_param_value("after");
           std::from_chars(a.data(), a.data() + a.size(), after);
           // A page at a time: a long journal is read in several calls.
           std::size_t limit = 2000;
           const std::string l = c.request.get_param_value("limit");
           std::from_chars(l.data(), l.data() + l.size(), limit);
           return json_answer(200, json::Json{{"entries", impl_->journal.after(after, limit)}});
         },
         ""});
    add_route({"POST", "/_test/clock",
               [this](const Call& c) {
                 const auto s = c.body.value("advance_s", 0.0);
                 clock_.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9)));
                 return json_answer(200, json::Json{{"now", clock_.now_s()}});
               },
               ""});
    add_route({"POST", "/_test/limits",
               [this](const Call& c) {
                 for (const auto& [name, v] : c.body.items()) {
                   if (auto hook = impl_->limit_hooks.find(name);
                       hook != impl_->limit_hooks.end()) {
                     if (auto refused = hook->second(v)) return error_answer(400, *refused);
                     continue;
                   }
                   if (v.is_object() && v.value("lift", false)) {
                     if (!limits_.lift(name)) return error_answer(400, "no such bucket: " + name);
                     continue;
                   }
                   Rate r{v.value("count", 1.0), v.value("window_s", 1.0)};
                   if (r.count <= 0 || r.window_s <= 0) return error_answer(400, "bad rate");
                   if (!limits_.lower(name, r)) return error_answer(400, "no such bucket: " + name);
                 }
                 return json_answer(200, json::Json::object());
               },
               ""});
    add_route({"POST", "/_test/faults",
               [this](const Call& c) {
                 auto r = impl_->faults.install(c.body);
                 if (!r) return error_answer(400, r.error());
                 return json_answer(200, json::Json::object());
               },
               ""});
    add_route({"POST", "/_test/release",
               [this](const Call&) {
                 impl_->faults.release();
                 return json_answer(200, json::Json::object());
               },
               ""});
  }

  s.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    bool known = false;
    const Route* route = impl_->find(req.method, req.path, known);
    const std::size_t limit = route ? route->body_limit : kJsonBodyLimit;
    if (auto len = content_length(req); len && *len > limit) {
      write_answer(res, error_answer(413, "the request body is too large"));
      t_state.close = true;
      return 413;
    }
    return 100;
  });

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    Impl& I = *impl_;
    // A request whose body never arrived left no answer to clear this.
    t_state = RequestState{};
    bool known = false;
    const Route* route = I.find(req.method, req.path, known);
    if (!route) {
      write_answer(res, known ? error_answer(405, "method not allowed")
                              : error_answer(404, "no such route"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (is_chunked(req)) {
      write_answer(res, error_answer(411, "a request body needs a Content-Length"));
      t_state.close = true;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (auto len = content_length(req); len && *len > route->body_limit) {
      write_answer(res, error_answer(413, "the request body is too large"));
      t_state.close = true;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!route->bucket.empty()) {
      if (auto wait = limits_.take(route->bucket, req.remote_addr)) {
        Answer a = error_answer(429, "too many requests; try again shortly");
        a.headers.emplace_back("retry-after", std::to_string(*wait));
        write_answer(res, a);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (I.hooks && !is_control_path(req.path)) {
      t_state.rule = I.faults.match(req.method, req.path);
      if (t_state.rule && t_state.rule->before) {
        I.faults.hold(*t_state.rule);
        res.status = t_state.rule->status.value_or(503);
        res.set_content("{\"error\":\"scripted fault\"}", "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    bool known = false;
    const Route* route = impl_->find(req.method, req.path, known);
    if (!route) {
      write_answer(res, error_answer(404, "no such route"));
      return;
    }
    json::Json body = json::Json::object();
    if (!route->raw && !req.body.empty()) {
      auto parsed = json::parse_strict(req.body);
      if (!parsed) {
        write_answer(res, error_answer(400, parsed.error()));
        return;
      }
      body = std::move(*parsed);
    }
    Call call{req, body, req.remote_addr};
    write_answer(res, route->handler(call));
  };
  s.Get(".*", dispatch);
  s.Post(".*", dispatch);
  s.Put(".*", dispatch);
  s.Delete(".*", dispatch);
  s.Patch(".*", dispatch);

  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    write_answer(res, error_answer(500, "internal error"));
  });

  // The last callback before the answer is written: the common headers, an
  // "after" fault, then the log line and the journal entry, so that a test
  // reading the journal after its answer finds the request there.
  s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    RequestState st = std::move(t_state);
    t_state = RequestState{};
    st.trace_id = random_hex(16);
    res.set_header("nolvi-relay", "2");
    res.set_header("traceparent", fmt::format("00-{}-{}-01", st.trace_id, random_hex(8)));
    if (st.close) res.set_header("Connection", "close");
    if (st.rule) apply_fault_to(impl_->faults, *st.rule, res);
    log(fmt::format("request method={} path={} status={} trace_id={}", req.method, req.path,
                    res.status, st.trace_id));
    if (!impl_->hooks || is_control_path(req.path)) return;
    JournalEntry e;
    e.connection = impl_->connection_of(req);
    e.peer_port = req.remote_port;
    e.method = req.method;
    e.target = req.target;
    e.headers = header_list(req.headers);
    e.body_sha256 = sync_protocol::merkle::digest_hex(sync_protocol::sha256(sync_protocol::ByteView(
        reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size())));
    e.body_size = req.body.size();
    e.body_head = base64(std::string_view(req.body).substr(0, kJournalBodyHead));
    e.status = res.status;
    e.answer_headers = header_list(res.headers);
    e.trace_id = st.trace_id;
    if (st.rule) e.rule = st.rule->id;
    impl_->journal.add(std::move(e));
  });

  if (options_.port == 0) {
    I.port = s.bind_to_any_port(options_.host);
    if (I.port < 0) return std::unexpected(fmt::format("can't listen on {}", options_.host));
  } else {
    if (!s.bind_to_port(options_.host, options_.port)) {
      return std::unexpected(fmt::format("can't listen on {}:{}", options_.host, options_.port));
    }
    I.port = options_.port;
  }
  if (I.hooks && !tls()) {
    I.front = std::make_unique<FaultFront>(I.port, I.faults);
    if (auto r = I.front->bind(); !r) return std::unexpected(r.error());
  }
  return I.port;
}

void Server::run() {
  {
    std::lock_guard lock(impl_->run_mu);
    if (impl_->stopped) return;
    impl_->running = true;
    // Started under the lock, so a stop either comes first (and nothing
    // starts) or finds the front's thread there to join.
    if (impl_->front) impl_->front->start();
  }
  impl_->http->listen_after_bind();
}

void Server::stop() {
  bool running = false;
  {
    std::lock_guard lock(impl_->run_mu);
    impl_->stopped = true;
    running = impl_->running;
  }
  if (impl_->front) impl_->front->stop();
  impl_->faults.release();
  if (!impl_->http || !running) return;
  // A stop that comes before the listener runs would be lost, and the
  // listener would then serve on: wait for it to run first.
  while (!impl_->http->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->http->stop();
}

}  // namespace nolvi::relay

#include "relay/server/server.hpp"

#include <arpa/inet.h>
#include <sodium.h>

// Boost 1.74's Asio uses std::exchange without including its header.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "relay/server/front.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"
#include "text/hex.hpp"

namespace nolvi::relay {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clockwork = std::chrono::steady_clock;

// What a journal entry keeps of a request body: a soak journals every
// request of its rounds, so only a head, unless a test asks for whole
// bodies ("POST /_test/journal").
constexpr std::size_t kJournalBodyHead = 64 * 1024;
// What a refusal that leaves input unread still reads and drops before it
// closes (a lingering close), so that a peer still sending its body reads
// the answer instead of a reset. Memory stays one small buffer.
constexpr std::size_t kLingerBytes = 64 << 20;
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr auto kLingerQuiet = std::chrono::seconds(1);

// A body is read in pieces of up to this much: left at the room the head's
// read made (a few KiB), a body of megabytes took a read, a deadline re-arm
// and a pass through the strand for every few KiB. The room goes back once
// the body is in, so that an idle connection holds no more than before.
constexpr std::size_t kBodyPiece = 64 * 1024;
constexpr std::size_t kIdleRoom = 4096;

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

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void erase_header(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
}

// %XX sequences decoded; with `plus`, "+" reads as a space (a query's form).
std::string percent_decode(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (auto b = nolvi::text::percent_byte_at(s, i)) {
      out.push_back(static_cast<char>(*b));
      i += 2;
      continue;
    }
    out.push_back(plus && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// The hooks that script and read the test relay stay out of its journal and
// its fault rules; the other hooks ("/_test/clock") are requests like any.
bool is_control_path(const std::string& path) {
  return path == "/_test/journal" || path == "/_test/faults" || path == "/_test/release";
}

std::optional<std::uint64_t> content_length(const Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string v = req.header("Content-Length");
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return UINT64_MAX;
  return n;
}

// What the pool hands back to the connection: the answer to write and
// whether the connection closes after it.
struct Outgoing {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool close = false;
  std::chrono::steady_clock::time_point not_before{};
};

// Whether an answer of this status carries no body.
bool bodiless(int status) { return status < 200 || status == 204 || status == 304; }

// The answer's head as it goes on the wire: the status line, the headers
// in their order (a line HTTP could not carry is left out), then the
// framing, which is the server's alone. The HTTP library's own answer type
// caps a header at 64 KiB and throws beyond it; written here, any answer a
// route or a fault rule makes goes out as made. Nothing for a status
// outside 100-999, which no status line can carry.
std::optional<std::string> answer_head(const Outgoing& out, bool close, std::size_t body_size) {
  if (out.status < 100 || out.status > 999) return std::nullopt;
  const auto known = http::obsolete_reason(static_cast<http::status>(out.status));
  const std::string_view reason = known == "<unknown-status>"
                                      ? std::string_view()
                                      : std::string_view(known.data(), known.size());
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", out.status, reason);
  for (const auto& [k, v] : out.headers) {
    if (same_name(k, "Content-Length") || same_name(k, "Transfer-Encoding") ||
        (close && same_name(k, "Connection")) || !is_header_name(k) || !is_header_value(v)) {
      continue;
    }
    head.append(k).append(": ").append(v).append("\r\n");
  }
  if (close) head.append("Connection: close\r\n");
  if (!bodiless(out.status)) head.append(fmt::format("Content-Length: {}\r\n", body_size));
  head.append("\r\n");
  return head;
}

// Applies a fired rule to the answer: the status of an "after" rule (held
// first when it holds), then body, redirect and headers of either kind.
void apply_fault_to(Faults& faults, const FaultRule& r, Outgoing& out) {
  if (!r.before) {
    faults.hold(r);
    if (r.status) out.status = *r.status;
  }
  if (r.body || r.pad_to > out.body.size()) {
    std::string b = r.body.value_or(out.body);
    if (b.size() < r.pad_to) b.append(r.pad_to - b.size(), ' ');
    out.body = std::move(b);
    erase_header(out.headers, "Content-Type");
    out.headers.emplace_back("Content-Type", "application/json");
  }
  if (r.redirect) {
    out.status = 302;
    out.headers.emplace_back("location", *r.redirect);
  }
  for (const auto& [k, v] : r.set_headers) {
    erase_header(out.headers, k);
    out.headers.emplace_back(k, v);
  }
  for (const auto& k : r.drop_headers) erase_header(out.headers, k);
  if (r.big_header > 0) out.headers.emplace_back("x-nolvi-fill", std::string(r.big_header, 'x'));
}

enum class HeadError { TooManyFields = 1 };

struct HeadErrorCategory : boost::system::error_category {
  const char* name() const noexcept override { return "nolvi.head"; }
  std::string message(int) const override { return "too many header fields"; }
};
const HeadErrorCategory kHeadErrors;

// Reads one request into our own Request: the head with a bound on its
// fields, the body as bytes up to the limit the route set once the head was
// seen.
class RequestParser : public http::basic_parser<true> {
 public:
  RequestParser(Request& out, std::size_t max_fields) : out_(out), max_fields_(max_fields) {}
  std::uint64_t body_read() const { return read_; }

 private:
  static std::string str(beast::string_view v) { return std::string(v.data(), v.size()); }
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int,
                       beast::error_code&) override {
    out_.method = str(method);
    out_.target = str(target);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (out_.headers.size() >= max_fields_) {
      ec = beast::error_code(static_cast<int>(HeadError::TooManyFields), kHeadErrors);
      return;
    }
    out_.headers.emplace_back(str(name), str(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // The route's limit was checked against the length before the body.
    if (length) out_.body.reserve(*length);
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    out_.body.append(body.data(), body.size());
    read_ += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& out_;
  std::size_t max_fields_;
  std::uint64_t read_ = 0;
};

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return {};
}
bool Request::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return true;
  }
  return false;
}

std::string Call::header(const std::string& name) const { return request.header(name); }
std::optional<std::string> Call::query(const std::string& name) const {
  std::string_view q = request.query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string()
                                          : percent_decode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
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

// A connection as the server's stop sees it.
class FrontConnection {
 public:
  virtual ~FrontConnection() = default;
  // Closes the connection now unless a request on it is in flight; with
  // `hard`, closes it whatever it does.
  virtual void shut(bool hard) = 0;
};

struct Server::Impl {
  Server& self;
  FrontLimits limits;
  std::map<std::string, std::map<std::string, Route>> routes;  // path -> method -> route
  std::map<std::string, std::map<std::string, Route>> prefixes;
  std::map<std::string, LimitHook> limit_hooks;
  // The test hooks' changes shared with other nodes, and the last one this
  // node applied (under apply_mu, which also keeps them in order).
  TestChanges* changes = nullptr;
  std::mutex apply_mu;
  std::int64_t applied = 0;
  std::size_t largest_limit = kJsonBodyLimit;
  Journal journal;
  std::atomic<bool> journal_whole_bodies{false};
  Faults faults;
  bool hooks = false;
  std::mutex log_mu;
  std::unique_ptr<FaultFront> front;
  int port = 0;

  // The open connections, by id, and how many each address holds.
  std::mutex conn_mu;
  std::condition_variable conn_gone;
  std::map<std::uint64_t, std::weak_ptr<FrontConnection>> open;
  std::map<std::string, std::size_t> per_address;
  std::uint64_t next_connection = 1;

  std::mutex run_mu;
  bool running = false;
  bool stopped = false;
  std::atomic<bool> stopping{false};

  // Declared last, so that they go first: the loop's pending work and the
  // pool's tasks hold connections, which leave the registry above.
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<net::thread_pool> pool;

  explicit Impl(Server& s) : self(s) {}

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

  // A slot for a new connection from `addr`: its id, or nothing when the
  // address or the server holds all it may.
  std::optional<std::uint64_t> admit(const std::string& addr) {
    std::lock_guard lock(conn_mu);
    if (stopping || open.size() >= limits.connections) return std::nullopt;
    auto& n = per_address[addr];
    if (n >= limits.per_address) {
      if (n == 0) per_address.erase(addr);
      return std::nullopt;
    }
    ++n;
    return next_connection++;
  }

  void enlist(std::uint64_t id, std::weak_ptr<FrontConnection> c) {
    std::lock_guard lock(conn_mu);
    open[id] = std::move(c);
  }

  void release(std::uint64_t id, const std::string& addr) {
    std::lock_guard lock(conn_mu);
    open.erase(id);
    if (auto it = per_address.find(addr); it != per_address.end() && --it->second == 0) {
      per_address.erase(it);
    }
    conn_gone.notify_all();
  }

  void shut_all(bool hard) {
    std::vector<std::shared_ptr<FrontConnection>> live;
    {
      std::lock_guard lock(conn_mu);
      for (auto& [id, w] : open) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) c->shut(hard);
  }

  // Applies one test-hook change to this node: {"advance_ns": n} moves the
  // clock, {"limits": {...}} lowers limits as "/_test/limits" asks; its
  // answer. Under apply_mu.
  Answer apply(const json::Json& change) {
    if (change.contains("advance_ns")) {
      self.clock_.advance(std::chrono::nanoseconds(change["advance_ns"].get<std::int64_t>()));
      return json_answer(200, json::Json{{"now", self.clock_.now_s()}});
    }
    for (const auto& [name, v] : change["limits"].items()) {
      if (auto hook = limit_hooks.find(name); hook != limit_hooks.end()) {
        if (auto refused = hook->second(v)) return error_answer(400, *refused);
        continue;
      }
      if (v.is_object() && v.value("lift", false)) {
        if (!self.limits_.lift(name)) return error_answer(400, "no such bucket: " + name);
        continue;
      }
      Rate r{v.value("count", 1.0), v.value("window_s", 1.0)};
      if (r.count <= 0 || r.window_s <= 0) return error_answer(400, "bad rate");
      if (!self.limits_.lower(name, r)) return error_answer(400, "no such bucket: " + name);
    }
    return json_answer(200, json::Json::object());
  }

  using Changes = std::vector<std::pair<std::int64_t, std::string>>;

  // Applies the changes read that this node has not, in order; the answer
  // of the one numbered `own`. Under apply_mu.
  std::optional<Answer> apply_all(const Changes& got, std::int64_t own = 0) {
    std::optional<Answer> out;
    for (const auto& [seq, body] : got) {
      if (seq <= applied) continue;
      auto change = json::parse_strict(body, 64);
      Answer a = change ? apply(*change) : error_answer(500, "a test-hook change can't be read");
      if (seq == own) out = std::move(a);
      applied = seq;
    }
    return out;
  }

  // Brings this node up to the shared changes. The read runs outside the
  // lock, so requests do not queue behind each other's look at the store;
  // a change read twice is applied once.
  void catch_up() {
    if (!changes) return;
    std::int64_t from = 0;
    {
      std::lock_guard lock(apply_mu);
      from = applied;
    }
    auto got = changes->after(from);
    if (!got) {
      self.log("the test hooks' changes can't be read: " + got.error());
      return;
    }
    std::lock_guard lock(apply_mu);
    apply_all(*got);
  }

  // A test-hook change: filed for every node and applied here after those
  // before it; where nothing is shared, applied here alone. The lock is
  // held throughout, so no other request of this node applies it first.
  Answer change(const json::Json& c) {
    std::lock_guard lock(apply_mu);
    if (!changes) return apply(c);
    auto seq = changes->add(c.dump());
    if (!seq) return error_answer(503, "the test hooks' change can't be filed");
    auto got = changes->after(applied);
    if (!got) return error_answer(503, "the test hooks' changes can't be read");
    if (auto a = apply_all(*got, *seq)) return *a;
    return error_answer(503, "the test hooks' change can't be applied");
  }

  // The request's answer before its body: the route's refusals, its bucket,
  // a "before" fault and its `before_body` check. Runs on the pool.
  std::optional<Outgoing> screen(Request& req, const Route* route, bool known,
                                 std::optional<FaultRule>& rule) {
    if (hooks) catch_up();
    if (!route) {
      return finish(
          req, known ? error_answer(405, "method not allowed") : error_answer(404, "no such route"),
          rule, false);
    }
    if (req.has_header("Transfer-Encoding")) {
      return finish(req, error_answer(411, "a request body needs a Content-Length"), rule, true);
    }
    if (auto len = content_length(req); len && *len > route->body_limit) {
      return finish(req, error_answer(413, "the request body is too large"), rule, true);
    }
    if (!route->bucket.empty()) {
      if (auto wait = self.limits_.take(route->bucket, req.remote_addr)) {
        Answer a = error_answer(429, "too many requests; try again shortly");
        a.headers.emplace_back("retry-after", std::to_string(*wait));
        return finish(req, std::move(a), rule, false);
      }
    }
    if (hooks && !is_control_path(req.path)) {
      rule = faults.match(req.method, req.path);
      if (rule && rule->before) {
        faults.hold(*rule);
        Answer a{rule->status.value_or(503), "{\"error\":\"scripted fault\"}", {}};
        return finish(req, std::move(a), rule, false);
      }
    }
    if (route->before_body) {
      const json::Json empty = json::Json::object();
      Call call{req, empty, req.remote_addr};
      if (auto refused = route->before_body(call)) {
        return finish(req, std::move(*refused), rule, false);
      }
    }
    return std::nullopt;
  }

  // The route's own answer to a whole request. Runs on the pool.
  Outgoing handle(Request& req, const Route& route, std::optional<FaultRule>& rule) {
    json::Json body = json::Json::object();
    if (!route.raw && !req.body.empty()) {
      auto parsed = json::parse_strict(req.body, limits.json_depth);
      if (!parsed) return finish(req, error_answer(400, parsed.error()), rule, false);
      body = std::move(*parsed);
    }
    Call call{req, body, req.remote_addr};
    Answer a;
    try {
      a = route.handler(call);
    } catch (...) {
      a = error_answer(500, "internal error");
    }
    json::discard(body);
    return finish(req, std::move(a), rule, false);
  }

  // The common headers, an "after" fault, then the log line and the journal
  // entry, so that a test reading the journal after its answer finds the
  // request there.
  // The answer's body moves into the outgoing one: it may run to megabytes.
  Outgoing finish(const Request& req, Answer&& a, const std::optional<FaultRule>& rule,
                  bool close) {
    Outgoing out;
    out.status = a.status;
    out.body = std::move(a.body);
    out.close = close;
    out.not_before = a.not_before;
    out.headers.emplace_back("Content-Type", a.content_type);
    for (const auto& h : a.headers) out.headers.push_back(h);
    const std::string trace_id = random_hex(16);
    out.headers.emplace_back("nolvi-relay", "2");
    out.headers.emplace_back("traceparent", fmt::format("00-{}-{}-01", trace_id, random_hex(8)));
    if (rule) apply_fault_to(faults, *rule, out);
    self.log(fmt::format("request method={} path={} status={} trace_id={}", req.method, req.path,
                         out.status, trace_id));
    if (!hooks || is_control_path(req.path)) return out;
    JournalEntry e;
    e.connection = req.connection;
    e.peer_port = req.remote_port;
    e.method = req.method;
    e.target = req.target;
    e.headers = req.headers;
    e.body_sha256 = sync_protocol::merkle::digest_hex(sync_protocol::sha256(sync_protocol::ByteView(
        reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size())));
    e.body_size = req.body.size();
    e.body_head = base64(std::string_view(req.body).substr(
        0, journal_whole_bodies.load() ? req.body.size() : kJournalBodyHead));
    e.status = out.status;
    e.answer_headers = out.headers;
    e.trace_id = trace_id;
    if (rule) e.rule = rule->id;
    journal.add(std::move(e));
    return out;
  }
};

namespace {

using Impl = Server::Impl;

template <class T>
struct IsTls : std::false_type {};
template <>
struct IsTls<beast::ssl_stream<beast::tcp_stream>> : std::true_type {};

// One connection: its reads and writes run on its strand, its routes on the
// server's pool. Between requests it waits idle without a thread.
template <class Stream>
class Session : public FrontConnection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Impl& server, std::uint64_t id, std::string addr, int port, Args&&... args)
      : server_(server),
        id_(id),
        addr_(std::move(addr)),
        port_(port),
        stream_(std::forward<Args>(args)...) {}
  ~Session() override { server_.release(id_, addr_); }

  void start() {
    auto self = this->shared_from_this();
    net::dispatch(stream_.get_executor(), [self] {
      if constexpr (IsTls<Stream>::value) {
        self->lowest().expires_after(self->seconds(self->server_.limits.header_s));
        self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) return self->close();
          self->next(true);
        });
      } else {
        self->next(true);
      }
    });
  }

  void shut(bool hard) override {
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self, hard] {
      self->closing_ = true;
      if (hard || !self->busy_) self->close();
    });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  static Clockwork::duration seconds(double s) {
    return std::chrono::duration_cast<Clockwork::duration>(std::chrono::duration<double>(s));
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  // Waits for the next request: a new connection's head must come whole
  // within the header deadline; a kept-alive one may first idle.
  void next(bool first) {
    if (closing_) return close();
    req_ = Request{};
    // Assigning a fresh request leaves the last body's buffer in place (the
    // empty string is copied into it), so an idle kept-alive connection
    // would hold the room of the largest body it ever posted.
    req_.body.shrink_to_fit();
    req_.remote_addr = addr_;
    req_.remote_port = port_;
    req_.connection = id_;
    parser_.emplace(req_, server_.limits.header_fields);
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.header_bytes));
    // The route's own limit is checked against the length before the body.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto self = this->shared_from_this();
    if (first || buffer_.size() > 0) return read_head();
    lowest().expires_after(seconds(server_.limits.idle_s));
    idle_ = true;
    stream_.async_read_some(buffer_.prepare(4096), [self](beast::error_code ec, std::size_t n) {
      self->idle_ = false;
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    if (closing_) return close();
    auto self = this->shared_from_this();
    lowest().expires_after(seconds(server_.limits.header_s));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::header_limit || ec.category() == kHeadErrors) {
      return refuse(431, "the request header is too large");
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::eof || ec == net::error::connection_reset || closing_) {
      return close();
    }
    if (ec) {
      server_.self.log("unreadable request: " + ec.message());
      return refuse(400, "the request can't be read");
    }
    lowest().expires_never();
    const std::size_t q = req_.target.find('?');
    req_.path = percent_decode(std::string_view(req_.target).substr(0, q), false);
    if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
    keep_alive_ = parser_->keep_alive();
    busy_ = true;
    route_ = server_.find(req_.method, req_.path, known_);
    const bool no_body = !req_.has_header("Transfer-Encoding") &&
                         content_length(req_).value_or(0) == 0 && parser_->is_done();
    if (route_ && route_->light && no_body && !server_.hooks) return answer_here();
    auto self = this->shared_from_this();
    net::post(*server_.pool, [self, no_body] {
      self->guarded([&] {
        self->rule_.reset();
        auto refused = self->server_.screen(self->req_, self->route_, self->known_, self->rule_);
        if (refused) return self->send(std::move(*refused), !no_body);
        if (no_body) {
          return self->send(self->server_.handle(self->req_, *self->route_, self->rule_));
        }
        net::post(self->stream_.get_executor(), [self] { self->read_body(); });
      });
    });
  }

  // A light route's answer, on this connection's strand.
  void answer_here() {
    try {
      rule_.reset();
      auto refused = server_.screen(req_, route_, known_, rule_);
      write(refused ? std::move(*refused) : server_.handle(req_, *route_, rule_), false);
    } catch (const std::exception& e) {
      server_.self.log(std::string("a request's answer failed: ") + e.what());
      busy_ = false;
      close();
    }
  }

  // Runs pool work for this connection. Whatever it throws ends this
  // connection alone: a throw out of a pool thread would end the relay.
  template <class F>
  void guarded(F&& work) {
    try {
      work();
    } catch (const std::exception& e) {
      server_.self.log(std::string("a request's answer failed: ") + e.what());
      fail();
    } catch (...) {
      server_.self.log("a request's answer failed");
      fail();
    }
  }
  void fail() {
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self] {
      self->busy_ = false;
      self->close();
    });
  }

  void read_body() {
    body_room();
    if (same_name(req_.header("Expect"), "100-continue")) {
      auto self = this->shared_from_this();
      continue_ = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      lowest().expires_after(seconds(server_.limits.header_s));
      net::async_write(stream_, net::buffer(*continue_), [self](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->body_from_ = Clockwork::now();
        self->read_more();
      });
      return;
    }
    body_from_ = Clockwork::now();
    read_more();
  }

  // Room for a body's pieces, up to what is left of it; never more than
  // its length, which the route's limit was checked against.
  void body_room() {
    const std::uint64_t length = content_length(req_).value_or(0);
    const std::uint64_t left = length > parser_->body_read() ? length - parser_->body_read() : 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBodyPiece));
    if (buffer_.capacity() < want) buffer_.reserve(want);
  }

  // A body piece by piece; each piece moves the deadline to when the body
  // would fall under the floor rate.
  void read_more() {
    if (parser_->is_done()) return on_body();
    const auto& L = server_.limits;
    const double floor_s =
        L.body_grace_s + static_cast<double>(parser_->body_read()) / std::max(1.0, L.body_min_rate);
    lowest().expires_at(body_from_ + seconds(floor_s));
    auto self = this->shared_from_this();
    http::async_read_some(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->read_more();
    });
  }

  void on_body() {
    lowest().expires_never();
    if (buffer_.capacity() > kIdleRoom) buffer_.shrink_to_fit();
    auto self = this->shared_from_this();
    net::post(*server_.pool, [self] {
      self->guarded(
          [&] { self->send(self->server_.handle(self->req_, *self->route_, self->rule_)); });
    });
  }

  // The answer to a head that could not be read at all.
  void refuse(int status, std::string_view sentence) {
    busy_ = true;
    rule_.reset();
    send(server_.finish(req_, error_answer(status, sentence), rule_, true), true);
  }

  // Called from any thread: writes the answer on the strand.
  void send(Outgoing out, bool unread = false) {
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self, out = std::move(out), unread]() mutable {
      self->write(std::move(out), unread);
    });
  }

  void write(Outgoing out, bool unread) {
    if (closed_) return;
    if (out.not_before > Clockwork::now()) {
      auto self = this->shared_from_this();
      auto timer = std::make_shared<net::steady_timer>(stream_.get_executor(), out.not_before);
      out.not_before = {};
      timer->async_wait([self, timer, out = std::move(out), unread](beast::error_code) mutable {
        self->write(std::move(out), unread);
      });
      return;
    }
    const bool last = out.close || unread || !keep_alive_ || closing_;
    // HTTP allows no body with an interim, 204 or 304 answer.
    if (bodiless(out.status)) out.body.clear();
    struct Wire {
      std::string head;
      std::string body;
    };
    auto wire = std::make_shared<Wire>();
    try {
      auto head = answer_head(out, last, out.body.size());
      if (!head) {
        server_.self.log(fmt::format("an answer with status {} can't be sent", out.status));
        busy_ = false;
        return close();
      }
      wire->head = std::move(*head);
    } catch (const std::exception& e) {
      server_.self.log(std::string("an answer can't be sent: ") + e.what());
      busy_ = false;
      return close();
    }
    wire->body = std::move(out.body);
    auto self = this->shared_from_this();
    // A large answer to a slow reader gets the time the floor rate allows.
    const auto& L = server_.limits;
    lowest().expires_after(
        seconds(L.idle_s + static_cast<double>(wire->head.size() + wire->body.size()) /
                               std::max(1.0, L.body_min_rate)));
    const std::array<net::const_buffer, 2> buffers{net::buffer(wire->head),
                                                   net::buffer(wire->body)};
    net::async_write(stream_, buffers,
                     [self, wire, last, unread](beast::error_code ec, std::size_t) {
                       self->busy_ = false;
                       if (ec) return self->close();
                       if (!last) return self->next(false);
                       if (unread) return self->linger();
                       self->close();
                     });
  }

  // After a refusal that left input unread: stop sending, and read what
  // is still coming for a little while, so the peer sees the answer.
  void linger() {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_until_ = Clockwork::now() + kLingerTime;
    drain_ = std::make_shared<std::array<char, 16384>>();
    drain_more(0);
  }
  // Ends at the total time, or once the peer has sent nothing for a second.
  void drain_more(std::size_t seen) {
    auto self = this->shared_from_this();
    lowest().expires_at(std::min(linger_until_, Clockwork::now() + kLingerQuiet));
    lowest().async_read_some(net::buffer(*drain_),
                             [self, seen](beast::error_code ec, std::size_t n) {
                               if (ec || seen + n > kLingerBytes) return self->close();
                               self->drain_more(seen + n);
                             });
  }

  Impl& server_;
  std::uint64_t id_;
  std::string addr_;
  int port_;
  Stream stream_;
  beast::flat_buffer buffer_;
  Request req_;
  std::optional<RequestParser> parser_;
  const Route* route_ = nullptr;
  bool known_ = false;
  std::optional<FaultRule> rule_;
  bool keep_alive_ = true;
  bool busy_ = false;
  bool idle_ = false;
  bool closing_ = false;
  bool closed_ = false;
  Clockwork::time_point body_from_;
  Clockwork::time_point linger_until_;
  std::shared_ptr<std::string> continue_;
  std::shared_ptr<std::array<char, 16384>> drain_;
};

void accept_next(Impl& I) {
  I.acceptor->async_accept(net::make_strand(I.io), [&I](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted || !I.acceptor->is_open()) return;
    if (!ec) {
      beast::error_code e2;
      const auto peer = s.remote_endpoint(e2);
      if (!e2) {
        const std::string addr = peer.address().to_string();
        if (auto id = I.admit(addr)) {
          s.set_option(tcp::no_delay(true), e2);
          if (I.tls) {
            auto c = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                I, *id, addr, peer.port(), std::move(s), *I.tls);
            I.enlist(*id, c);
            c->start();
          } else {
            auto c = std::make_shared<Session<beast::tcp_stream>>(I, *id, addr, peer.port(),
                                                                  std::move(s));
            I.enlist(*id, c);
            c->start();
          }
        }
        // A connection over the caps closes unanswered.
      }
    }
    accept_next(I);
  });
}

}  // namespace

Server::Server(ServerOptions options, Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      limits_(clock),
      impl_(std::make_unique<Impl>(*this)) {
  if (sodium_init() < 0) std::abort();
  impl_->limits = options_.front;
}

Server::~Server() {
  if (impl_->pool) impl_->pool->join();
}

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

void Server::share(TestChanges* changes) { impl_->changes = changes; }

bool Server::tls() const { return !options_.cert.empty(); }

std::optional<int> Server::front_port() const {
  if (!impl_->front) return std::nullopt;
  return impl_->front->port();
}

std::expected<int, std::string> Server::bind() {
  Impl& I = *impl_;
  if (tls()) {
    I.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    I.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1,
                       ec);
    I.tls->use_certificate_chain_file(options_.cert.string(), ec);
    if (!ec) I.tls->use_private_key_file(options_.key.string(), ssl::context::pem, ec);
    if (ec) return std::unexpected(std::string("the certificate or key can't be used"));
  }
  I.hooks = hooks();

  if (I.hooks) {
    add_route(
        {"GET", "/_test/journal",
         [this](const Call& c) {
           std::uint64_t after = 0;
           const std::string a = c.query("after").value_or("");
           std::from_chars(a.data(), a.data() + a.size(), after);
           // A page at a time: a long journal is read in several calls.
           std::size_t limit = 2000;
           const std::string l = c.query("limit").value_or("");
           std::from_chars(l.data(), l.data() + l.size(), limit);
           return json_answer(200, json::Json{{"entries", impl_->journal.after(after, limit)}});
         },
         ""});
    add_route({"POST", "/_test/journal",
               [this](const Call& c) {
                 const auto whole = c.body.find("whole_bodies");
                 if (whole == c.body.end() || !whole->is_boolean()) {
                   return error_answer(400, "whole_bodies must be true or false");
                 }
                 impl_->journal_whole_bodies = whole->get<bool>();
                 return json_answer(200, json::Json::object());
               },
               ""});
    add_route(
        {"POST", "/_test/clock",
         [this](const Call& c) {
           const auto s = c.body.value("advance_s", 0.0);
           return impl_->change(json::Json{{"advance_ns", static_cast<std::int64_t>(s * 1e9)}});
         },
         ""});
    add_route({"POST", "/_test/limits",
               [this](const Call& c) {
                 return impl_->change(json::Json{{"limits", c.body}});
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

  beast::error_code ec;
  const auto address = net::ip::make_address(options_.host, ec);
  if (ec) return std::unexpected(fmt::format("can't listen on {}", options_.host));
  I.acceptor.emplace(I.io);
  const tcp::endpoint at(address, static_cast<unsigned short>(options_.port));
  I.acceptor->open(at.protocol(), ec);
  if (!ec) I.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) I.acceptor->bind(at, ec);
  if (!ec) I.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    if (options_.port == 0)
      return std::unexpected(fmt::format("can't listen on {}", options_.host));
    return std::unexpected(fmt::format("can't listen on {}:{}", options_.host, options_.port));
  }
  I.port = I.acceptor->local_endpoint().port();
  if (I.hooks && !tls()) {
    I.front = std::make_unique<FaultFront>(I.port, I.faults);
    if (auto r = I.front->bind(); !r) return std::unexpected(r.error());
  }
  return I.port;
}

void Server::run() {
  Impl& I = *impl_;
  {
    std::lock_guard lock(I.run_mu);
    if (I.stopped || !I.acceptor) return;
    I.running = true;
    // Started under the lock, so a stop either comes first (and nothing
    // starts) or finds the front's thread there to join.
    if (I.front) I.front->start();
    I.pool = std::make_unique<net::thread_pool>(std::max(1u, I.limits.handler_threads));
    I.work.emplace(I.io.get_executor());
  }
  accept_next(I);
  std::vector<std::thread> loop;
  for (unsigned i = 1; i < std::max(1u, I.limits.loop_threads); ++i) {
    loop.emplace_back([&I] { I.io.run(); });
  }
  I.io.run();
  for (auto& t : loop) t.join();
  I.pool->join();
}

void Server::stop() {
  Impl& I = *impl_;
  bool running = false;
  {
    std::lock_guard lock(I.run_mu);
    I.stopped = true;
    running = I.running;
  }
  if (I.front) I.front->stop();
  I.faults.release();
  if (!running) return;
  {
    std::lock_guard lock(I.conn_mu);
    I.stopping = true;
  }
  // No new connection; idle ones close now, busy ones after their answer.
  net::post(I.io, [&I] {
    beast::error_code ec;
    I.acceptor->close(ec);
  });
  I.shut_all(false);
  {
    std::unique_lock lock(I.conn_mu);
    I.conn_gone.wait_for(lock, std::chrono::duration<double>(I.limits.drain_s),
                         [&] { return I.open.empty(); });
  }
  I.shut_all(true);
  {
    std::unique_lock lock(I.conn_mu);
    I.conn_gone.wait_for(lock, std::chrono::seconds(2), [&] { return I.open.empty(); });
  }
  I.work.reset();
  I.io.stop();
}

}  // namespace nolvi::relay

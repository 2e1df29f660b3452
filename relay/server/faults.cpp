/*
 * Holds scripted faults and decides which request meets which one. install reads a JSON script
 * into two lists, one for answers and one for the front, and swaps both in together; match and
 * match_front then pick the first rule due for a request and count its use. hold parks the calling
 * thread until its time is up or release is called. One mutex guards the lists, their counters and
 * the release generation.
 */
#include "relay/server/faults.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>

namespace nolvi::relay {
namespace {

// An absent member and a null one both give nothing, so the caller's default applies. A member of
// the wrong type throws, which install turns into a refusal.
template <class T>
std::optional<T> opt(const json::Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// What a scripted answer may grow to: room for every answer limit a client
// has, and an allocation any build makes.
constexpr std::size_t kFaultBytes = 256 << 20;

std::expected<FaultRule, std::string> read_rule(const json::Json& j, int id) {
  FaultRule r;
  r.id = id;
  r.method = opt<std::string>(j, "method").value_or("");
  r.path_prefix = opt<std::string>(j, "path").value_or("/");
  r.nth = opt<int>(j, "nth").value_or(1);
  r.count = opt<int>(j, "count").value_or(1);
  const std::string run = opt<std::string>(j, "run").value_or("before");
  if (run != "before" && run != "after") return std::unexpected("run must be before or after");
  r.before = run == "before";
  r.status = opt<int>(j, "status");
  r.body = opt<std::string>(j, "body");
  // When both are given, this replaces the plain body, and it can carry bytes that JSON text
  // can't.
  if (auto b64 = opt<std::string>(j, "body_base64")) {
    // Base64 decodes to fewer bytes than it has characters, four giving at most three, so its own
    // length is room enough.
    std::string bytes(b64->size(), '\0');
    std::size_t len = 0;
    // No characters are set to be skipped and no end pointer is taken, so a space, a line break or
    // trailing text makes the whole body refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64->data(),
                          b64->size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
      return std::unexpected("body_base64 is not base64");
    }
    bytes.resize(len);
    r.body = std::move(bytes);
  }
  r.pad_to = opt<std::size_t>(j, "pad_to").value_or(0);
  // A set_headers that isn't an object is passed over, but a value in it that isn't a string
  // throws. drop_headers treats its array likewise.
  if (auto set = j.find("set_headers"); set != j.end() && set->is_object()) {
    for (const auto& [k, v] : set->items()) r.set_headers.emplace_back(k, v.get<std::string>());
  }
  if (auto drop = j.find("drop_headers"); drop != j.end() && drop->is_array()) {
    for (const auto& v : *drop) r.drop_headers.push_back(v.get<std::string>());
  }
  r.big_header = opt<std::size_t>(j, "big_header").value_or(0);
  r.redirect = opt<std::string>(j, "redirect");
  r.hold = opt<bool>(j, "hold").value_or(false);
  r.hold_ms = opt<int>(j, "hold_ms");
  if (r.nth < 1 || r.count < 1) return std::unexpected("nth and count start at 1");
  if (r.status && (*r.status < 100 || *r.status > 999)) {
    return std::unexpected("status must be from 100 to 999");
  }
  // Also catches negative numbers: read as std::size_t, -1 wraps to the largest value, far over
  // the bound.
  if (r.pad_to > kFaultBytes || r.big_header > kFaultBytes) {
    return std::unexpected("pad_to and big_header are at most 268,435,456 bytes");
  }
  for (const auto& [k, v] : r.set_headers) {
    if (!is_header_name(k) || !is_header_value(v)) {
      return std::unexpected("set_headers holds a header HTTP can't carry: " + k);
    }
  }
  if (r.redirect && !is_header_value(*r.redirect)) {
    return std::unexpected("redirect holds a line break or a NUL");
  }
  return r;
}

std::expected<FrontRule, std::string> read_front(const json::Json& j) {
  FrontRule r;
  const std::string action = opt<std::string>(j, "action").value_or("");
  using A = FrontRule::Action;
  if (action == "drop_request")
    r.action = A::DropRequest;
  else if (action == "drop_answer")
    r.action = A::DropAnswer;
  else if (action == "stall")
    r.action = A::Stall;
  else if (action == "close_after")
    r.action = A::CloseAfter;
  else if (action == "read_body")
    r.action = A::ReadBody;
  else
    return std::unexpected("unknown front action");
  r.bytes = opt<std::size_t>(j, "bytes").value_or(0);
  r.method = opt<std::string>(j, "method").value_or("");
  r.path_prefix = opt<std::string>(j, "path").value_or("/");
  r.count = opt<int>(j, "count").value_or(1);
  return r;
}

bool matches(const std::string& want_method, const std::string& prefix, const std::string& method,
             const std::string& path) {
  // An empty method matches any. The path is compared as plain text, not by segments: "/a/b" also
  // matches "/a/bc".
  return (want_method.empty() || want_method == method) && path.starts_with(prefix);
}

}  // namespace

bool is_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view value) {
  // The length is given because the NUL would otherwise end the literal and drop out of the set.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Reads the whole script before taking the lock, so a refused one leaves the rules in force as
// they were. A list the script leaves out becomes empty.
std::expected<void, std::string> Faults::install(const json::Json& body) {
  std::vector<FaultRule> rules;
  std::vector<FrontRule> front;
  try {
    if (auto it = body.find("rules"); it != body.end()) {
      for (const auto& j : *it) {
        // Ids are places in the script, starting at 1.
        auto r = read_rule(j, static_cast<int>(rules.size()) + 1);
        if (!r) return std::unexpected(r.error());
        rules.push_back(std::move(*r));
      }
    }
    if (auto it = body.find("front"); it != body.end()) {
      for (const auto& j : *it) {
        auto r = read_front(j);
        if (!r) return std::unexpected(r.error());
        front.push_back(std::move(*r));
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("a rule has a member of the wrong type"));
  }
  std::lock_guard lock(mu_);
  rules_ = std::move(rules);
  front_ = std::move(front);
  return {};
}

std::optional<FaultRule> Faults::match(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& r : rules_) {
    if (!matches(r.method, r.path_prefix, method, path)) continue;
    ++r.matched;
    // With nth 2 and count 2, a rule fires on its second and third matching requests. On the first
    // it only counts, and the search goes on to later rules. Once a rule fires the search ends, so
    // rules after it don't count that request.
    if (r.matched >= r.nth && r.fired < r.count) {
      ++r.fired;
      // Returned as a copy, so the caller can use it without the lock while install replaces the
      // list.
      return r;
    }
  }
  return std::nullopt;
}

std::optional<FrontRule> Faults::match_front(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& r : front_) {
    // There is no nth here: a rule fires from its first match, and once its count is used up the
    // request goes on to the next rule.
    if (r.fired >= r.count || !matches(r.method, r.path_prefix, method, path)) continue;
    ++r.fired;
    return r;
  }
  return std::nullopt;
}

void Faults::hold(const FaultRule& rule) {
  if (!rule.hold && !rule.hold_ms) return;
  std::unique_lock lock(mu_);
  // Remembering the generation means that just a release made after this point ends the wait; an
  // earlier one doesn't count. It also lets a spurious wakeup go back to waiting.
  const std::uint64_t gen = release_gen_;
  auto released = [&] { return release_gen_ != gen; };
  // A given hold_ms takes precedence over hold. Either wait gives up the mutex meanwhile, so
  // matching and release go on.
  if (rule.hold_ms) {
    released_.wait_for(lock, std::chrono::milliseconds(*rule.hold_ms), released);
  } else {
    // A forgotten release must not keep a test relay from stopping.
    released_.wait_for(lock, std::chrono::minutes(5), released);
  }
}

void Faults::release() {
  std::lock_guard lock(mu_);
  // Changed under the lock, so a thread in hold can't miss it between its check and its wait.
  // Every thread waiting then goes on.
  ++release_gen_;
  released_.notify_all();
}

}  // namespace nolvi::relay

// Devices, the account key epoch with its lease and fence, the kit seed and
// the password flip.

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "relay/accounts/accounts.hpp"
#include "relay/accounts/requests.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::relay {
namespace {

using json::Json;
using namespace requests;

// Largest attestation body in bytes, 32 KiB, set as the body limit of the attest route.
inline constexpr std::size_t kAttestLimit = 32'768;

// Writes the store's own text to the server log, while the client gets only the general answer
// that store_trouble picks.
Answer store_failed(Server& server, const StoreFailure& f) {
  server.log("store failure: " + f.text);
  return store_trouble(f);
}

Capability digest_of(std::span<const std::uint8_t> bytes) {
  return sync_protocol::sha256(sync_protocol::ByteView(bytes.data(), bytes.size()));
}

// Appends the bytes as a JSON array of decimal numbers without building a JSON tree: the bytes 0
// and 255 become [0,255].
void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  // A byte has at most three digits (255), so to_chars cannot run out of room here. It writes no
  // terminator, which is why the append stops at the returned end.
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bytes[i]);
    out.append(digits, end);
  }
  out.push_back(']');
}

// Gives the same array shape as append_bytes, but as a JSON value to nest in an answer. It makes
// one node for each byte, which suits a single seed better than a whole device list.
Json byte_json(std::span<const std::uint8_t> bytes) {
  Json a = Json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

Answer kit_refused(const KitRefusal& k) {
  const char* kind = k.kind == KitRefusal::Kind::Generation ? "generation" : "seed_conflict";
  return json_answer(409, Json{{"kind", kind}, {"current_kit_generation", k.current}});
}

// A kit seed as a request member: {"blob": bytes, "kit_generation": n}.
Read<KitSeed> read_seed(const Json& body) {
  auto blob = read_bytes(body, "blob");
  if (!blob) return std::unexpected(blob.error());
  auto g = body.find("kit_generation");
  // Negative numbers and fractions are not unsigned and are refused. The upper bound matters
  // because the generation is kept signed: a value above INT64_MAX would turn negative in the cast
  // below.
  if (g == body.end() || !g->is_number_unsigned() ||
      g->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(bad("kit_generation must be a whole number"));
  }
  return KitSeed{std::move(*blob), static_cast<std::int64_t>(g->get<std::uint64_t>())};
}

// Holds what the key and device handlers share. A handler settles who is calling, checks the shape
// of the request, makes its store call and turns the outcome into an answer. Capability, epoch and
// kit refusals come back from the store as outcomes; the handlers do not decide them. The server
// and store are held by reference and must outlive this object.
class Keys {
 public:
  Keys(Server& server, Store& store, const AccountSettings& settings)
      : server_(server), store_(store), settings_(settings) {}

  Answer register_device(const Call& c) {
    auto w = account_writer(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&w)) return *refused;
    // These names refer into w, so w has to stay alive for the rest of the handler.
    auto& [who, capability] = std::get<AccountWriter>(w);
    auto device = read_device(c.body);
    if (!device) return device.error();
    // Only the label is moved out of the device; its actor is still read for the log line. The
    // limit is loaded anew for each registration, so a lowered one applies from the next call.
    auto r = store_.register_device(
        DeviceRegistration{who.account.id, who.session_id, device->actor, std::move(device->label),
                           capability, device_limit_.load(), server_.clock().now_s()});
    if (!r) return store_failed(server_, r.error());
    switch (*r) {
      case DeviceOutcome::Registered:
        server_.log(
            fmt::format("device registered account={} actor={}", who.account.id, device->actor));
        return json_answer(200, Json::object());
      case DeviceOutcome::Known: return error_answer(409, "this device is registered already");
      case DeviceOutcome::LimitReached:
        return error_answer(403, "this account has no device slots left");
      // A refused capability leaves the switch for the shared 403 below. With no default case,
      // compilers can warn when an outcome is added and not handled here.
      case DeviceOutcome::CapabilityRefused: break;
    }
    return write_refused();
  }

  Answer put_attestation(const Call& c) {
    auto w = account_writer(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&w)) return *refused;
    auto& [who, capability] = std::get<AccountWriter>(w);
    // The attestation is filed under the actor of the session itself, not one named in the
    // request, so a session without a device has nowhere to put it.
    if (!who.actor) return error_answer(409, "this session has registered no device");
    // The body is kept byte for byte and never parsed here; the route is registered as raw for
    // this.
    const std::string& body = c.raw_body();
    auto r = store_.put_attestation(Attestation{who.account.id, *who.actor, capability,
                                                std::vector<std::uint8_t>(body.begin(), body.end()),
                                                server_.clock().now_s()});
    if (!r) return store_failed(server_, r.error());
    switch (r->kind) {
      case AttestResult::Kind::Stored: return json_answer(200, Json{{"put_seq", r->put_seq}});
      case AttestResult::Kind::UnknownDevice: return error_answer(404, "no such device");
      case AttestResult::Kind::CapabilityRefused: break;
    }
    return write_refused();
  }

  Answer list_devices(const Call& c) {
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    auto list = store_.devices(std::get<BearerRow>(auth).account.id);
    if (!list) return store_failed(server_, list.error());
    // Written by hand: ten attestations of 32 KiB are most of the answer.
    std::string out = "{\"devices\":[";
    for (std::size_t i = 0; i < list->devices.size(); ++i) {
      const DeviceRow& d = list->devices[i];
      if (i > 0) out.push_back(',');
      // Doubled braces print as single ones. The label is the only free text, so it goes through
      // the JSON writer for quotes and escapes; the other values are written as they are.
      fmt::format_to(std::back_inserter(out),
                     "{{\"actor\":{},\"label\":{},\"created_s\":{},\"last_seen_s\":{},\"attest\":",
                     d.actor, json::dump(Json(d.label)), d.created_s, d.last_seen_s);
      if (d.attest) {
        append_bytes(out, *d.attest);
      } else {
        out += "null";
      }
      out.push_back('}');
    }
    // The last three braces are the end of the placeholder and an escaped closing brace: a
    // read_seq of 7 ends the text with "read_seq":7}.
    fmt::format_to(std::back_inserter(out), "],\"read_seq\":{}}}", list->read_seq);
    return Answer{200, std::move(out), {}};
  }

  Answer retire_device(const Call& c) {
    auto w = account_writer(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&w)) return *refused;
    auto& [who, capability] = std::get<AccountWriter>(w);
    constexpr std::string_view kPrefix = "/devices/";
    // The route matches by prefix, so the path is at least as long as the prefix and substr cannot
    // throw. For "/devices/42" the parser sees "42".
    auto actor = parse_decimal(std::string_view(c.path()).substr(kPrefix.size()));
    if (!actor) return bad("a device is named by its actor id in decimal");
    auto r = store_.retire_device(who.account.id, *actor, capability);
    if (!r) return store_failed(server_, r.error());
    switch (*r) {
      case RetireOutcome::Retired:
        server_.log(fmt::format("device retired account={} actor={}", who.account.id, *actor));
        return json_answer(200, Json::object());
      case RetireOutcome::Unknown: return error_answer(404, "no such device");
      case RetireOutcome::CapabilityRefused: break;
    }
    return write_refused();
  }

  Answer get_key_epoch(const Call& c) {
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    auto s = store_.key_epoch(std::get<BearerRow>(auth).account.id, server_.clock().now_s());
    if (!s) return store_failed(server_, s.error());
    return json_answer(200, Json{{"key_epoch", s->key_epoch}, {"changing", s->lease.has_value()}});
  }

  // Opens the lease under which a key change is made. It asks for the password proof instead of
  // the account-write capability.
  Answer begin_key_epoch(const Call& c) {
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    const BearerRow& who = std::get<BearerRow>(auth);
    // The hash is read before the proof, so a malformed request does not use up one of the
    // account's sign-in tries.
    auto hash = read_hex64(c.body, "auth_hash");
    if (!hash) return hash.error();
    if (auto refused = prove_owner(server_, who.account, *hash)) return *refused;
    auto r = store_.begin_key_epoch(who.account.id, who.session_id, server_.clock().now_s());
    if (!r) return store_failed(server_, r.error());
    // When no lease was begun, the result carries the one that stands in the way, and the client
    // learns its epoch and start time.
    if (!r->begun) return changing(r->lease);
    server_.log(fmt::format("key epoch lease account={} session={} key_epoch={}", who.account.id,
                            who.session_id, r->lease.key_epoch));
    return json_answer(200, Json{{"key_epoch", r->lease.key_epoch}});
  }

  Answer get_kit_seed(const Call& c) {
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    auto seed = store_.kit_seed(std::get<BearerRow>(auth).account.id);
    if (!seed) return store_failed(server_, seed.error());
    // The outer result tells whether the store call worked, the inner one whether a seed exists.
    if (!*seed) return error_answer(404, "this account has no kit seed");
    return json_answer(
        200, Json{{"blob", byte_json((*seed)->blob)}, {"kit_generation", (*seed)->kit_generation}});
  }

  Answer put_kit_seed(const Call& c) {
    auto w = account_writer(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&w)) return *refused;
    auto& [who, capability] = std::get<AccountWriter>(w);
    auto epoch = declared_epoch(c);
    if (!epoch) return epoch.error();
    auto seed = read_seed(c.body);
    if (!seed) return seed.error();
    // The declared epoch, the capability and the seed go to the store in one record, and the kind
    // that comes back says which check refused. Nothing is compared in this handler.
    auto r = store_.put_kit_seed(
        KitWrite{FencedWrite{who.account.id, who.session_id, *epoch, server_.clock().now_s()},
                 capability, std::move(*seed)});
    if (!r) return store_failed(server_, r.error());
    switch (r->kind) {
      case KitWriteResult::Kind::Stored: return json_answer(200, Json::object());
      case KitWriteResult::Kind::CapabilityRefused: return write_refused();
      case KitWriteResult::Kind::Fenced: return fence_refused(r->fence);
      case KitWriteResult::Kind::Kit: break;
    }
    return kit_refused(r->kit);
  }

  // Replaces the password hash, the account verifier and, when given, the kit seed in one store
  // call. The order is: recognise a repeat, check the shape of every member, prove the old
  // password, hash the new one, write.
  Answer change_password(const Call& c) {
    auto auth = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
    const BearerRow& who = std::get<BearerRow>(auth);
    const AccountRow& a = who.account;
    auto epoch = declared_epoch(c);
    if (!epoch) return epoch.error();
    // A lost answer reads as a lost race; the same request from the same
    // session after its flip answers as the flip did.
    const std::string request = c.header("nolvi-key-epoch") + "\n" + c.raw_body();
    const Digest32 digest =
        digest_of(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    // This has to come before the password proof: after a successful flip the old auth hash no
    // longer matches, and an honest repeat would get 401. The session must match as well, so the
    // same bytes from another session go through the full check.
    if (a.flip_session == who.session_id && a.flip_digest &&
        std::ranges::equal(*a.flip_digest, digest)) {
      return json_answer(200, Json::object());
    }
    auto old_hash = read_hex64(c.body, "old_auth_hash");
    if (!old_hash) return old_hash.error();
    auto new_hash = read_hex64(c.body, "new_auth_hash");
    if (!new_hash) return new_hash.error();
    if (auto it = c.body.find("retune"); it == c.body.end() || !it->is_boolean()) {
      return bad("retune must be true or false");
    }
    std::optional<KitSeed> seed;
    // The member must be present: null says that no seed comes with the change, while leaving it
    // out is a 400, so a client cannot forget the seed unnoticed.
    if (auto it = c.body.find("kit_seed"); it == c.body.end() || !it->is_null()) {
      if (it == c.body.end() || !it->is_object()) return bad("kit_seed must be an object or null");
      auto s = read_seed(*it);
      if (!s) return s.error();
      seed = std::move(*s);
    }
    auto verifier = read_verifier(c.body);
    if (!verifier) return verifier.error();
    // The reader can succeed without finding a verifier; a password change needs one, so that case
    // is refused too.
    if (!*verifier) return bad("account_verifier must be 32 numbers from 0 to 255");
    // The proof comes after the shape checks, so malformed requests cost no sign-in try, and
    // before the costly Argon2 hash of the new password.
    if (auto refused = prove_owner(server_, a, *old_hash)) return *refused;
    std::string password_hash = secrets::hash_password(*new_hash, settings_.argon2);
    // An empty string means that hashing failed. Stopping here keeps an empty hash from being
    // stored as the password.
    if (password_hash.empty()) return error_answer(500, "internal error");
    // The hash the proof was checked against goes along with the new one, and the digest is
    // recorded for recognising a repeat. If the store answers Changed, the client gets the same
    // 401 as for a wrong password.
    auto r = store_.change_password(PasswordFlip{
        FencedWrite{a.id, who.session_id, *epoch, server_.clock().now_s()}, a.password_hash,
        std::move(password_hash), std::move(**verifier), std::move(seed), digest});
    if (!r) return store_failed(server_, r.error());
    switch (r->kind) {
      case FlipResult::Kind::Flipped:
        server_.log(fmt::format("password changed account={} key_epoch={}", a.id, r->key_epoch));
        return json_answer(200, Json::object());
      case FlipResult::Kind::Changed: return unauthorized();
      case FlipResult::Kind::Fenced: return fence_refused(r->fence);
      case FlipResult::Kind::Kit: break;
    }
    return kit_refused(r->kit);
  }

  // Test hook that sets an account's key epoch or opens a lease without a holder. The account is
  // found by e-mail, since no session is involved. When both members are given, key_epoch wins and
  // "changing" is not looked at.
  Answer test_key_epoch(const Call& c) {
    auto email = read_email(c.body);
    if (!email) return email.error();
    StoreResult<bool> done = false;
    if (auto it = c.body.find("key_epoch"); it != c.body.end()) {
      if (!it->is_number_unsigned() ||
          it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return bad("key_epoch must be a whole number");
      }
      done = store_.set_key_epoch(*email, static_cast<std::int64_t>(it->get<std::uint64_t>()));
    } else if (c.body.value("changing", false)) {
      done = store_.open_unheld_lease(*email, server_.clock().now_s());
    } else {
      return bad("give key_epoch or \"changing\":true");
    }
    if (!done) return store_failed(server_, done.error());
    if (!*done) return error_answer(404, "no such account");
    return json_answer(200, Json::object());
  }

  // Returns nothing when the new limit is taken, else the text of the complaint. The range ends at
  // kDeviceLimit, so the hook can lower the limit and restore it but not raise it beyond the
  // normal one.
  std::optional<std::string> lower_device_limit(const Json& v) {
    if (!v.is_object() || !v.contains("count") || !v["count"].is_number_unsigned() ||
        v["count"].get<std::uint64_t>() > static_cast<std::uint64_t>(kDeviceLimit)) {
      return fmt::format("devices takes a count from 0 to {}", kDeviceLimit);
    }
    device_limit_ = static_cast<std::int64_t>(v["count"].get<std::uint64_t>());
    return std::nullopt;
  }

 private:
  // Checks only that the header is a decimal number. Whether that epoch is current, stale or ahead
  // is for the store's fence to say.
  Read<std::uint64_t> declared_epoch(const Call& c) {
    auto e = parse_decimal(c.header("nolvi-key-epoch"));
    if (!e) return std::unexpected(bad("nolvi-key-epoch must be a key epoch in decimal"));
    return *e;
  }

  Server& server_;
  Store& store_;
  AccountSettings settings_;
  // Atomic because a test hook may store a new limit while a registration on another thread loads
  // it.
  std::atomic<std::int64_t> device_limit_{kDeviceLimit};
};

}  // namespace

std::variant<AccountWriter, Answer> account_writer(const Call& c, Store& store,
                                                   const Clock& clock) {
  // The session is settled first, so a caller without one gets 401 even when the capability header
  // is malformed too.
  auto auth = authenticate(c, store, clock);
  if (auto* refused = std::get_if<Answer>(&auth)) return *refused;
  // Only the digest travels on; it is compared with the account's verifier in the store, which
  // reports a mismatch as CapabilityRefused.
  auto digest = capability_digest(c.header("nolvi-account-write"));
  if (!digest) return bad("nolvi-account-write must be 64 lowercase hexadecimal digits");
  return AccountWriter{std::move(std::get<BearerRow>(auth)), *digest};
}

Answer write_refused() { return refusal("account_write_refused"); }

Answer changing(const Lease& lease) {
  return json_answer(409, Json{{"key_epoch", lease.key_epoch}, {"began_at", lease.began_at}});
}

// The epoch in the refusal means something different for each kind, so the member name differs.
// With the account at 4, a stale declaration of 3 gets {"current_key_epoch":4}, and a declaration
// of 5 without a lease gets {"key_epoch":4}. An open lease adds its start time.
Answer fence_refused(const FenceRefusal& f) {
  switch (f.kind) {
    case FenceRefusal::Kind::Changing:
      // The answer reads only the epoch and the start time, so the lease's last member can stay
      // empty.
      return changing(Lease{f.key_epoch, f.began_at, std::nullopt});
    case FenceRefusal::Kind::Stale:
      return json_answer(409, Json{{"current_key_epoch", f.key_epoch}});
    case FenceRefusal::Kind::NoChange: break;
  }
  return json_answer(409, Json{{"key_epoch", f.key_epoch}});
}

// An empty result means the proof holds. The rate is charged before the hash is checked, so a
// throttled caller costs no password hashing, and a correct password uses up a try as well.
std::optional<Answer> prove_owner(Server& server, const AccountRow& a, std::string_view auth_hash) {
  if (auto wait = server.limits().take("login", a.email)) return busy(*wait);
  if (secrets::check_password(a.password_hash, auth_hash)) return std::nullopt;
  server.log(fmt::format("password proof refused account={}", a.id));
  return unauthorized();
}

void install_key_routes(Server& server, Store& store, const AccountSettings& settings) {
  // One instance serves all the routes, and each handler holds a share of it, so it lives as long
  // as they do. Sharing also lets the limit hook reach the same device limit that registration
  // reads.
  auto k = std::make_shared<Keys>(server, store, settings);
  auto route = [&](std::string method, std::string path, Answer (Keys::*fn)(const Call&)) {
    Route r{std::move(method), std::move(path), [k, fn](const Call& c) { return ((*k).*fn)(c); },
            ""};
    // Refuses a request without a valid session from its headers; the handler authenticates again
    // when it runs.
    r.before_body = session_first(store, server.clock());
    return r;
  };
  server.add_route(route("POST", "/devices", &Keys::register_device));
  Route attest = route("PUT", "/devices/attest", &Keys::put_attestation);
  attest.raw = true;
  attest.body_limit = kAttestLimit;
  server.add_route(std::move(attest));
  server.add_route(route("GET", "/devices", &Keys::list_devices));
  Route retire = route("DELETE", "/devices/", &Keys::retire_device);
  // Without this the route would match only the bare path, and the actor id after it would never
  // reach the handler.
  retire.prefix = true;
  server.add_route(std::move(retire));
  server.add_route(route("GET", "/account/key-epoch", &Keys::get_key_epoch));
  server.add_route(route("POST", "/account/key-epoch/begin", &Keys::begin_key_epoch));
  server.add_route(route("GET", "/account/kit-seed", &Keys::get_kit_seed));
  server.add_route(route("PUT", "/account/kit-seed", &Keys::put_kit_seed));
  server.add_route(route("POST", "/auth/change-password", &Keys::change_password));
  if (server.hooks()) {
    Route test = route("POST", "/_test/key-epoch", &Keys::test_key_epoch);
    // The helper gives every route the session check. Test callers have no session, so it is
    // removed here.
    test.before_body = nullptr;
    server.add_route(std::move(test));
    server.add_limit_hook("devices", [k](const Json& v) { return k->lower_device_limit(v); });
  }
}

}  // namespace nolvi::relay

/*
 * Talks to the relay about the account. A read passes a path, a size limit and a decoder to
 * get_json, which has authed_get_json send the request and check the status before the decoder
 * sees the body. Decoding is strict: one missing or malformed required field makes the whole
 * answer unreadable, so callers get no partial records. Retiring a device is the one write; it
 * takes the client's lock itself, while the reads are handed a client directly.
 */
#include <fmt/format.h>

#include "client/features/sync/client/client.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"

// The account as a whole: the account-write capability, retiring a device,
// the device list, the vault index, the key epoch and the kit seed, and the
// authenticated JSON read they share.
namespace nolvi::features::sync::client {
namespace {

namespace js = base::json_strict;
using sync_protocol::SecretText;

// Gives the final failure for an unwanted status. A 403 is first read for a named refusal; when it
// holds none, or for another status, the error is built from the status alone. Both forms are
// terminal.
std::optional<RelayFailure> forbidden_or_rejected(RelayClient& c, const Answer& a) {
  if (a.status == 403)
    if (auto f = RelayFault::from_forbidden(c, a.status, a))
      return RelayFailure::terminal(f->into_error(c.relay));
  return RelayFailure::terminal(rejected_fault(c, a.status));
}

// An absent key and a bad value both return nothing, so ok tells them apart: absent leaves it
// untouched, while unreadable text or a word other than "derived" clears it. It is never set to
// true here, so the caller must start it that way.
std::optional<KeySource> key_source_or_fail(const AnswerObject& o, std::string_view key, bool& ok) {
  auto text = o.opt_text(key);
  if (!text || (*text && **text != "derived")) {
    ok = false;
    return std::nullopt;
  }
  return *text ? std::optional(KeySource::Derived) : std::nullopt;
}

// Every element of an array read by `read`; none when it is no array or an
// element does not read.
template <class T, class F>
std::optional<std::vector<T>> read_array(const js::Value& value, F read) {
  const auto* a = value.as_array();
  if (a == nullptr) return std::nullopt;
  std::vector<T> out;
  // An empty array gives an empty list, not a failure. One bad element discards the rest: of three
  // devices, a second one without a label means no list at all.
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto o = AnswerObject::from_value(e);
    if (!o) return std::nullopt;
    auto entry = read(*o);
    if (!entry) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  return out;
}

// All fields are read first and tested together. For attest the outer layer says whether the field
// was readable and the inner one whether it was there, so a device without one is still accepted.
std::optional<DeviceEntry> read_device(const AnswerObject& o) {
  auto actor = o.u64("actor");
  auto label = o.text("label");
  auto created = o.u64("created_s");
  auto seen = o.u64("last_seen_s");
  auto attest = o.opt_bytes("attest");
  if (!actor || !label || !created || !seen || !attest) return std::nullopt;
  return DeviceEntry{*actor, std::move(*label), *created, *seen, std::move(*attest)};
}

// The root, the successor and its certificate may be absent without failing the entry, but a
// malformed one rejects it.
std::optional<VaultIndexEntry> read_vault(const AnswerObject& o) {
  auto vault = o.id16("vault");
  auto created = o.u64("created_at");
  auto bytes = o.u64("bytes");
  auto root = o.opt_id16("root");
  auto superseded_by = o.opt_id16("superseded_by");
  auto certificate = o.opt_bytes("superseded_by_certificate");
  // Starts true because key_source_or_fail only ever clears it; a missing key source then passes
  // the test below as an empty value.
  bool ok = true;
  auto source = key_source_or_fail(o, "key_source", ok);
  if (!vault || !created || !bytes || !root || !superseded_by || !certificate || !ok)
    return std::nullopt;
  return VaultIndexEntry{
      *vault, *created, *bytes, *root, source, *superseded_by, std::move(*certificate)};
}

std::optional<DevicesResponse> decode_devices(std::string_view body) {
  auto o = AnswerObject::parse(body);
  if (!o) return std::nullopt;
  const js::Value* devices = o->get("devices");
  auto read_seq = o->u64("read_seq");
  // Both parts are needed: a device list without its read_seq is rejected even if the list itself
  // reads well.
  if (devices == nullptr || !read_seq) return std::nullopt;
  auto entries = relay_wire::read_device_entry(*devices);
  if (!entries) return std::nullopt;
  return DevicesResponse{std::move(*entries), *read_seq};
}

std::optional<VaultsResponse> decode_vaults(std::string_view body) {
  auto o = AnswerObject::parse(body);
  if (!o) return std::nullopt;
  const js::Value* vaults = o->get("vaults");
  auto allowance = o->u64("allowance_bytes");
  if (vaults == nullptr || !allowance) return std::nullopt;
  // The array goes through the shared reader, so this answer and any other use of that reader
  // accept the same entries.
  auto entries = relay_wire::read_vault_index_entry(*vaults);
  if (!entries) return std::nullopt;
  return VaultsResponse{std::move(*entries), *allowance};
}

std::optional<KeyEpochStatus> decode_key_epoch(std::string_view body) {
  auto o = AnswerObject::parse(body);
  if (!o) return std::nullopt;
  auto epoch = o->u64("key_epoch");
  auto changing = o->boolean("changing");
  if (!epoch || !changing) return std::nullopt;
  return KeyEpochStatus{*epoch, *changing};
}

// The blob is taken as bytes and not looked into; only its presence and its generation number are
// checked here.
std::optional<KitSeedRecord> decode_kit_seed(std::string_view body) {
  auto o = AnswerObject::parse(body);
  if (!o) return std::nullopt;
  auto blob = o->bytes("blob");
  auto generation = o->u64("kit_generation");
  if (!blob || !generation) return std::nullopt;
  return KitSeedRecord{std::move(*blob), *generation};
}

// Reads the answer as T: the value, or none on a 404 taken as absence.
template <class T, class Decode>
Result<std::optional<T>> get_json(RelayClient& client, std::string path, std::size_t limit,
                                  bool absent_on_404, Decode decode) {
  std::optional<T> value;
  // The decoder's value is kept through the captured variable, because authed_get_json only learns
  // whether decoding worked. On an accepted 404 the decoder does not run and value stays empty.
  auto found = authed_get_json(client, path, limit, absent_on_404, [&](std::string_view body) {
    value = decode(body);
    return value.has_value();
  });
  if (!found) return std::unexpected(std::move(found.error()));
  return value;
}

}  // namespace

// Gives true once decode has accepted a body, false for a 404 the caller takes as absence, and an
// error for the rest. The decoded value itself leaves through whatever the callback captures.
Result<bool> authed_get_json(RelayClient& client, std::string_view path, std::size_t limit,
                             bool absent_on_404,
                             const std::function<bool(std::string_view)>& decode) {
  // Checked before any attempt, because the request builder below dereferences the bearer header
  // without a test.
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  bool found = false;
  const RelayOp& op = ops::kAuthedGetJson;
  auto answer = run_attempts(
      client, op, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_get(c, op, join_relay_url(c.relay, path));
        r.headers.emplace_back("authorization", *bearer_header(c));
        r.headers.emplace_back("nolvi-relay", "2");
        // The same limit is set on the request and applied again when the body is read.
        r.body_limit = limit;
        return r;
      },
      [&](RelayClient& c, Answer& a) -> std::optional<RelayFailure> {
        // Reset for each answer, so that an earlier attempt cannot leave a stale true behind.
        found = false;
        // This must precede the range check, which would turn the 404 into a failure.
        if (absent_on_404 && a.status == 404) return std::nullopt;
        if (a.status < 200 || a.status > 299) return forbidden_or_rejected(c, a);
        auto body = read_body_limited(c, a, limit);
        if (!body) return std::move(body.error());
        // A body that arrived whole but does not decode is a terminal failure and not an absence.
        if (!decode(*body)) return RelayFailure::terminal(fault::unreadable(c));
        found = true;
        return std::nullopt;
      });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return found;
}

// Derives the key that permits account writes from the wrapping key and the relay's origin. The
// same wrapping key used with another origin gives another capability, so one cannot be reused
// between relays.
Result<sync_protocol::Key> account_write_capability(std::string_view relay_address,
                                                    const sync_protocol::Key& wrapping_key) {
  auto origin = credential::relay_origin(relay_address);
  if (!origin) return std::unexpected(origin.error());
  // The byte view borrows from origin, which has to live until the derivation returns.
  return sync_protocol::derive::account_write_key(
      wrapping_key, sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(origin->data()),
                                            origin->size()));
}

// Retires one device, holding the client's lock from before the capability is derived until the
// last attempt has ended.
Result<void> delete_device(SharedRelayClient& relay, const sync_protocol::Key& wrapping_key,
                           std::uint64_t actor) {
  auto guard = relay.lock();
  // A poisoned lock means an earlier holder did not finish properly, so the client is not used at
  // all.
  if (guard.poisoned()) return std::unexpected(lock_poisoned_error());
  RelayClient& client = *guard;
  // The address is read from the locked client, so the capability matches the relay the request
  // goes to.
  auto capability = account_write_capability(client.relay, wrapping_key);
  if (!capability) return std::unexpected(capability.error());
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  // Both wipe themselves whichever way the call ends.
  const SecretText hex = SecretText::take(sync_protocol::hex_lower(capability->span()));
  // The hex text is all the request needs, so the raw key is wiped before the network attempts
  // instead of lasting through them.
  capability->wipe();
  const std::string path = fmt::format("/devices/{}", actor);
  const RelayOp& op = ops::kRetireDevice;
  auto answer = run_attempts(
      client, op, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_delete(c, op, join_relay_url(c.relay, path));
        r.headers.emplace_back("authorization", *bearer_header(c));
        r.headers.emplace_back("nolvi-account-write", std::string(hex.view()));
        // A success's body is ignored, but a 403's names the refusal.
        return r;
      },
      [](RelayClient& c, Answer& a) -> std::optional<RelayFailure> {
        // Any 2xx status counts as retired.
        if (a.status >= 200 && a.status <= 299) return std::nullopt;
        return forbidden_or_rejected(c, a);
      });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

namespace relay_wire {
// Makes the file-local reader usable from outside; it takes the array value itself and not a whole
// answer body.
std::optional<std::vector<DeviceEntry>> read_device_entry(const js::Value& devices) {
  return read_array<DeviceEntry>(devices, read_device);
}
std::optional<std::vector<VaultIndexEntry>> read_vault_index_entry(const js::Value& vaults) {
  return read_array<VaultIndexEntry>(vaults, read_vault);
}
}  // namespace relay_wire

Result<DevicesResponse> list_devices(RelayClient& client) {
  auto r = get_json<DevicesResponse>(client, "/devices", kDeviceListLimit, false, decode_devices);
  if (!r) return std::unexpected(std::move(r.error()));
  // The double dereference relies on passing false above: without accepted absence, a success has
  // always decoded a value. Passing true would break it.
  return std::move(**r);
}

Result<VaultsResponse> list_vaults(RelayClient& client) {
  auto r = get_json<VaultsResponse>(client, "/vaults", kVaultIndexLimit, false, decode_vaults);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(**r);
}

Result<KeyEpochStatus> get_key_epoch(RelayClient& client) {
  auto r =
      get_json<KeyEpochStatus>(client, "/account/key-epoch", kBodyLimit, false, decode_key_epoch);
  if (!r) return std::unexpected(std::move(r.error()));
  // As with the lists, a 404 is an error here, so the value is present whenever the call
  // succeeded.
  return **r;
}

// The only read that takes a 404 as an answer: an account without a kit seed gives success with an
// empty value, which callers must tell apart from an error.
Result<std::optional<KitSeedRecord>> get_kit_seed(RelayClient& client) {
  return get_json<KitSeedRecord>(client, "/account/kit-seed", kBodyLimit, true, decode_kit_seed);
}

}  // namespace nolvi::features::sync::client

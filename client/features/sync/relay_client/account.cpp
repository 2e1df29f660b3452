/*
 * Sends authenticated requests to the relay and turns its answers into typed values or errors. The
 * reads share one path: a list or record function calls get_json, which hands a decoder to
 * authed_get_json, where run_attempts builds each request and judges each answer. Retiring a
 * device runs its own attempts, because it adds a capability derived from the wrapping key, but
 * maps refused statuses in the same way. The reads work on a client the caller has already locked,
 * while delete_device takes the lock itself.
 */
#include <fmt/format.h>

#include "client/features/sync/relay_client/account.hpp"
#include "client/features/sync/relay_client/wire_records.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"

// The account as a whole: the account-write capability, retiring a device,
// the device list, the vault index, the key epoch and the kit seed, and the
// authenticated JSON read they share.
namespace nolvi::features::sync::relay_client {
namespace {

using sync_protocol::SecretText;

// Both outcomes are terminal: a 403 whose refusal can be read gives that refusal's error, and
// anything else, an unreadable 403 included, gives the plain rejected fault. A 429 or 503 is
// terminal here too, unlike in read_begin.
std::optional<RelayFailure> forbidden_or_rejected(RelayClient& c, const Answer& a) {
  if (a.status == 403)
    if (auto f = RelayFault::from_forbidden(c, a.status, a))
      return RelayFailure::terminal(f->into_error(c.relay));
  return RelayFailure::terminal(rejected_fault(c, a.status));
}

// The whole body as T, none when it does not read.
template <class T>
std::optional<T> decode(std::string_view body) {
  // The reader's error text is dropped here; authed_get_json reports any failed decode as an
  // unreadable answer.
  auto r = relay_wire::read_whole<T>(body);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Reads the answer as T: the value, or none on a 404 taken as absence.
template <class T, class Decode>
Result<std::optional<T>> get_json(RelayClient& client, std::string path, std::size_t limit,
                                  bool absent_on_404, Decode decode) {
  // The callback fills this from inside authed_get_json, so the body never has to outlive the
  // attempt that read it. After success, none can only mean a 404 taken as absence, because a
  // failed decode is returned as an error.
  std::optional<T> value;
  auto found = authed_get_json(client, path, limit, absent_on_404, [&](std::string_view body) {
    value = decode(body);
    return value.has_value();
  });
  if (!found) return std::unexpected(std::move(found.error()));
  return value;
}

}  // namespace

Result<bool> authed_get_json(RelayClient& client, std::string_view path, std::size_t limit,
                             bool absent_on_404,
                             const std::function<bool(std::string_view)>& decode) {
  // Checked once up front because the request builder below has no way to report an error and
  // dereferences bearer_header directly. The header itself is built anew for each attempt from the
  // client handed in.
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  bool found = false;
  const RelayOp& op = ops::kAuthedGetJson;
  auto answer = run_attempts(
      client, op, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_get(c, op, join_relay_url(c.relay, path));
        r.headers.emplace_back("authorization", *bearer_header(c));
        r.headers.emplace_back("nolvi-relay", "2");
        r.body_limit = limit;
        return r;
      },
      [&](RelayClient& c, Answer& a) -> std::optional<RelayFailure> {
        // Reset on every answer, so the result reflects the last attempt alone.
        found = false;
        // Must come before the status range check, which would turn the 404 into a rejection.
        if (absent_on_404 && a.status == 404) return std::nullopt;
        if (a.status < 200 || a.status > 299) return forbidden_or_rejected(c, a);
        auto body = read_body_limited(c, a, limit);
        if (!body) return std::move(body.error());
        if (!decode(*body)) return RelayFailure::terminal(fault::unreadable(c));
        found = true;
        return std::nullopt;
      });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return found;
}

Result<sync_protocol::Key> account_write_capability(std::string_view relay_address,
                                                    const sync_protocol::Key& wrapping_key) {
  // The key is bound to the origin, not to the address as given, so two spellings of one relay
  // with the same origin derive the same capability.
  auto origin = relay_client::relay_origin(relay_address);
  if (!origin) return std::unexpected(origin.error());
  return sync_protocol::derive::account_write_key(
      wrapping_key, sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(origin->data()),
                                            origin->size()));
}

Result<void> delete_device(SharedRelayClient& relay, const sync_protocol::Key& wrapping_key,
                           std::uint64_t actor) {
  auto guard = relay.lock();
  // The guard is tested before the client behind it is used; a poisoned lock ends the call with
  // nothing sent.
  if (guard.poisoned()) return std::unexpected(lock_poisoned_error());
  RelayClient& client = *guard;
  // Derived from the address of the locked client, the same one the request goes to, so capability
  // and destination cannot differ.
  auto capability = account_write_capability(client.relay, wrapping_key);
  if (!capability) return std::unexpected(capability.error());
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  // Both wipe themselves whichever way the call ends.
  const SecretText hex = SecretText::take(sync_protocol::hex_lower(capability->span()));
  // Only the hexadecimal text is needed from here on, so the raw key is wiped before the first
  // attempt instead of living through all of them.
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
        // Any other status fails, a 404 included: a device the relay does not find is reported as
        // an error, not as already retired.
        if (a.status >= 200 && a.status <= 299) return std::nullopt;
        return forbidden_or_rejected(c, a);
      });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

namespace relay_wire {
// Reads the whole array, not a single entry. The result is handed out only when read_value
// succeeds, so entries read before a bad one are not returned.
std::expected<std::vector<DeviceEntry>, std::string> read_device_entry(WireReader& devices) {
  std::vector<DeviceEntry> out;
  if (!read_value(devices, out)) return std::unexpected(devices.error());
  return out;
}
std::expected<std::vector<VaultIndexEntry>, std::string> read_vault_index_entry(
    WireReader& vaults) {
  std::vector<VaultIndexEntry> out;
  if (!read_value(vaults, out)) return std::unexpected(vaults.error());
  return out;
}
// Two layers of absence: the outer error means the value could not be read, the inner none is a
// value that was read and names no source.
std::expected<std::optional<KeySource>, std::string> read_key_source(WireReader& reader) {
  std::optional<KeySource> out;
  if (!read_value(reader, out)) return std::unexpected(reader.error());
  return out;
}
std::expected<DevicesResponse, std::string> read_devices_response(std::string_view body) {
  return read_whole<DevicesResponse>(body);
}
std::expected<VaultsResponse, std::string> read_vaults_response(std::string_view body) {
  return read_whole<VaultsResponse>(body);
}
std::expected<KeyEpochStatus, std::string> read_key_epoch_status(std::string_view body) {
  return read_whole<KeyEpochStatus>(body);
}
std::expected<KitSeedRecord, std::string> read_kit_seed_record(std::string_view body) {
  return read_whole<KitSeedRecord>(body);
}
}  // namespace relay_wire

Result<DevicesResponse> list_devices(RelayClient& client) {
  // With absent_on_404 false, a 404 is an error, so a successful result holds a value and the
  // double dereference below is sound. The same holds for list_vaults and get_key_epoch; passing
  // true there would break it.
  auto r = get_json<DevicesResponse>(client, "/devices", kDeviceListLimit, false,
                                     decode<DevicesResponse>);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(**r);
}

Result<VaultsResponse> list_vaults(RelayClient& client) {
  auto r =
      get_json<VaultsResponse>(client, "/vaults", kVaultIndexLimit, false, decode<VaultsResponse>);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(**r);
}

Result<KeyEpochStatus> get_key_epoch(RelayClient& client) {
  auto r = get_json<KeyEpochStatus>(client, "/account/key-epoch", kBodyLimit, false,
                                    decode<KeyEpochStatus>);
  if (!r) return std::unexpected(std::move(r.error()));
  return **r;
}

Result<std::optional<KitSeedRecord>> get_kit_seed(RelayClient& client) {
  // Here a 404 is a regular answer, an account without a seed, so the optional is passed on and
  // callers must test both the result and the value inside it.
  return get_json<KitSeedRecord>(client, "/account/kit-seed", kBodyLimit, true,
                                 decode<KitSeedRecord>);
}

}  // namespace nolvi::features::sync::relay_client

/*
 * Builds and judges the relay requests for a vault's label, the deletion of a page and batched
 * blob reads. Each call first gathers what its headers need, so a missing credential ends it
 * before a request is built. It then gives run_attempts or run a builder for the request and a
 * judge for the answer's status; the two reads add a step that turns the body into a value. A
 * judge returns nothing for an answer that may go on, and a RelayFailure for one that ends or
 * delays the call.
 */
#include "client/base/log.hpp"
#include "client/base/random.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/seal.hpp"

// The vault label, the purge of a page and batched blob reads.
namespace nolvi::features::sync::relay_client {
namespace {

using sync_protocol::SecretText;

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::client";

// The rest brings its own leading slash: "/meta" gives "/vaults/", the vault's hex and "/meta",
// joined to the relay's address.
std::string vault_path(std::string_view relay, const Id16& vault, std::string_view rest) {
  return join_relay_url(relay,
                        "/vaults/" + sync_protocol::session::id_hex(vault) + std::string(rest));
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// The answer of a write that reads no body: a recognised 403 refusal is its
// error, any other status outside 2xx its status fault.
std::optional<RelayFailure> write_answer_failure(RelayClient& c, Answer& a) {
  // Failures from this judge are terminal whatever the status: a 503 ends the call here, where
  // upload_answer_failure makes it transient.
  if (is_2xx(a.status)) return std::nullopt;
  if (auto refusal = RelayFault::from_forbidden(c, a.status, a))
    return RelayFailure::terminal(refusal->into_error(c.relay));
  return RelayFailure::terminal(RelayFault::from_status(a.status, false).into_error(c.relay));
}

}  // namespace

Result<SecretText> bearer_secret(const RelayClient& client) {
  auto bearer = bearer_header(client);
  if (!bearer) return std::unexpected(std::move(bearer.error()));
  return SecretText::take(*bearer);
}

Result<VaultCallAuth> vault_call_auth(const RelayScope& scope, VaultWrite write) {
  // Counted before anything can fail: a call that sends nothing counts too.
  ++scope.tally.relay_calls;
  auto authorization = bearer_secret(scope.client);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  VaultCallAuth auth{std::move(*authorization), require_bound_root(scope.bound_root), std::nullopt};
  // Without leaves auth.write empty, and add_vault_headers then leaves the write header out, so a
  // read does not send the capability.
  if (write == VaultWrite::With)
    auth.write = SecretText::take(sync_protocol::hex_lower(scope.write_capability.span()));
  return auth;
}

// The auth is read and not used up, so one VaultCallAuth serves however many requests a builder
// makes.
void add_vault_headers(Request& r, const VaultCallAuth& auth) {
  r.headers.emplace_back("authorization", std::string(auth.authorization.view()));
  r.headers.emplace_back("nolvi-relay", "2");
  r.headers.emplace_back("nolvi-vault-root", auth.root);
  if (auth.write) r.headers.emplace_back("nolvi-vault-write", std::string(auth.write->view()));
}

std::optional<RelayFailure> upload_answer_failure(RelayClient& c, Answer& a) {
  if (is_2xx(a.status)) return std::nullopt;
  // The specific errors are tried before the general one. A 409 that is no root mismatch falls
  // through to the upload status fault below and is terminal.
  if (auto mismatch = root_mismatch_from_conflict(c, a.status, a))
    return RelayFailure::terminal(std::move(*mismatch));
  if (auto refusal = RelayFault::from_forbidden(c, a.status, a))
    return RelayFailure::terminal(refusal->into_error(c.relay));
  CommandError error = fault::upload_status_error(c, a.status);
  if (a.status == 408 || a.status == 429 || a.status == 503) {
    std::optional<std::chrono::seconds> after;
    // Retry-After may hold a date instead of a number of seconds, and a date becomes a wait only
    // against a clock. With 30 seconds in the answer a 503 is transient with a wait of 30; with no
    // usable value it is still transient, and the wait stays empty.
    if (auto secs = retry_after_secs(a, c.clock())) after = std::chrono::seconds(*secs);
    return RelayFailure::transient(std::move(error), after);
  }
  return RelayFailure::terminal(std::move(error));
}

// The order of these writes is the stored format. The nonce has a fixed width and goes without a
// length, while the ciphertext carries one: a 24-byte nonce and 40 bytes of ciphertext make 1 + 24
// + 1 + 40 = 66 bytes.
sync_protocol::Bytes encode_sealed_key(const sync_protocol::seal::SealedKey& sealed) {
  sync_protocol::compact::Writer out;
  out.u8(sealed.kind);
  out.fixed(sealed.nonce);
  out.bytes(sealed.ciphertext);
  return out.take();
}

Result<void> put_vault_meta(RelayClient& client, kernel::account::UnlockedKeys& keys,
                            const Id16& vault, const std::optional<Id16>& bound_root,
                            std::span<const std::uint8_t> label) {
  // The key's copy wipes itself on every way out.
  auto key = keys.vault_key(vault);
  // Two different outcomes are told apart here: the outer result is a look-up that failed, the
  // inner optional a look-up that found no key.
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(CommandError::sync("vault is locked"));
  Nonce nonce{};
  // Two labels sealed under one key must not share a nonce, so a failed random source ends the
  // call instead of sealing with the zeroed nonce.
  if (!base::secure_random(nonce.data(), nonce.size()))
    return std::unexpected(CommandError::sync("the secure random source failed"));
  const auto sealed = sync_protocol::seal::seal_vault_label(
      **key, nonce, vault,
      std::string_view(reinterpret_cast<const char*>(label.data()), label.size()));
  // Sealing is done before run_attempts and not in its builder, so each attempt of this call sends
  // the same nonce and ciphertext.
  const sync_protocol::Bytes body = encode_sealed_key(sealed);
  // The write capability is derived from the vault key already at hand, which is why this call
  // takes none as a parameter, unlike purge_page.
  const SecretText write = SecretText::take(
      sync_protocol::hex_lower(sync_protocol::derive::write_capability(**key).span()));
  auto authorization = bearer_secret(client);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  const std::string root = require_bound_root(bound_root);

  auto answer = run_attempts(
      client, ops::kAuthedPutBytes, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_put(c, ops::kAuthedPutBytes, vault_path(c.relay, vault, "/meta"));
        r.headers.emplace_back("authorization", std::string(authorization->view()));
        r.headers.emplace_back("nolvi-relay", "2");
        r.headers.emplace_back("nolvi-vault-write", std::string(write.view()));
        r.headers.emplace_back("nolvi-vault-root", root);
        // An empty value keeps the HTTP layer from naming a type of its own.
        r.headers.emplace_back("content-type", "");
        // The body is binary and may hold zero bytes; building the string from a range keeps its
        // full length.
        r.body = std::string(body.begin(), body.end());
        return r;
      },
      write_answer_failure);
  // Success rests on the status alone, and nothing of the answer is handed back.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>> get_vault_meta(
    RelayClient& client, const Id16& vault, const std::optional<Id16>& bound_root) {
  auto authorization = bearer_secret(client);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  const std::string root = require_bound_root(bound_root);
  using Label = std::optional<std::vector<std::uint8_t>>;
  return run<Label>(
      client, ops::kAuthedGetBytes, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_get(c, ops::kAuthedGetBytes, vault_path(c.relay, vault, "/meta"));
        r.headers.emplace_back("authorization", std::string(authorization->view()));
        r.headers.emplace_back("nolvi-relay", "2");
        r.headers.emplace_back("nolvi-vault-root", root);
        // The same limit is given to read_body_limited below; change both together.
        r.body_limit = kBodyLimit;
        return r;
      },
      [](RelayClient& c, Answer& a) -> std::optional<RelayFailure> {
        // A 404 has to pass as no failure, because the last step turns it into an empty Label and
        // would not be reached otherwise.
        if (is_2xx(a.status) || a.status == 404) return std::nullopt;
        if (auto mismatch = root_mismatch_from_conflict(c, a.status, a))
          return RelayFailure::terminal(std::move(*mismatch));
        if (auto refusal = RelayFault::from_forbidden(c, a.status, a))
          return RelayFailure::terminal(refusal->into_error(c.relay));
        return status_failure(c, a.status);
      },
      [](RelayClient& c, Answer& a) -> std::expected<Label, RelayFailure> {
        // Tested before the body is read, or the text of a 404 answer would come back as a label.
        // A 2xx answer with an empty body is something else: a Label that holds zero bytes.
        if (a.status == 404) return Label();
        auto body = read_body_limited(c, a, kBodyLimit);
        if (!body) return std::unexpected(std::move(body.error()));
        return Label(std::vector<std::uint8_t>(body->begin(), body->end()));
      });
}

Result<void> purge_page(RelayClient& client, const Id16& vault,
                        const std::optional<Id16>& bound_root,
                        const sync_protocol::Key& write_capability, const Id16& page) {
  auto authorization = bearer_secret(client);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  const std::string root = require_bound_root(bound_root);
  // The capability comes from the caller, so this call looks up no vault key and has no locked
  // case of its own.
  const SecretText write = SecretText::take(sync_protocol::hex_lower(write_capability.span()));
  auto answer = run_attempts(
      client, ops::kPurgePage, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_delete(
            c, ops::kPurgePage,
            vault_path(c.relay, vault, "/pages/" + sync_protocol::session::id_hex(page)));
        r.headers.emplace_back("authorization", std::string(authorization->view()));
        r.headers.emplace_back("nolvi-relay", "2");
        r.headers.emplace_back("nolvi-vault-root", root);
        r.headers.emplace_back("nolvi-vault-write", std::string(write.view()));
        return r;
      },
      write_answer_failure);
  // write_answer_failure makes no exception for 404, so a purge the relay answers that way is an
  // error, unlike the same status in get_vault_meta.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Each item is a finished object of its own, joined by hand with commas: two refs give two objects
// in the array, and an empty span gives {"refs":[]}. The span is written whole; it is not split by
// kBlobReadBatch here.
std::string write_blob_reads(std::span<const BlobReadItem> refs) {
  std::string out = R"({"refs":[)";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i != 0) out += ',';
    BodyWriter item;
    item.bytes("page", refs[i].page.data(), refs[i].page.size());
    ser_part_kind_field(item, refs[i].kind);
    item.bytes("seal", refs[i].seal.data(), refs[i].seal.size());
    out += item.finish();
  }
  return out + "]}";
}

Result<std::vector<sync_protocol::blobs::BlobResult>> post_blob_reads(
    const RelayScope& scope, const Id16& vault, std::span<const BlobReadItem> refs) {
  RelayClient& client = scope.client;
  // Asked for once, outside the builder, so the tally grows by one for the call and not by one for
  // each attempt.
  auto auth = vault_call_auth(scope, VaultWrite::Without);
  if (!auth) return std::unexpected(std::move(auth.error()));
  using Results = std::vector<sync_protocol::blobs::BlobResult>;
  return run<Results>(
      client, ops::kPostBlobReads, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_post(c, ops::kPostBlobReads, vault_path(c.relay, vault, "/blobs/read"));
        add_vault_headers(r, *auth);
        r.headers.emplace_back("content-type", "application/json; charset=utf-8");
        r.body = write_blob_reads(refs);
        r.body_limit = kBlobReadAnswerLimit;
        return r;
      },
      upload_answer_failure,
      [](RelayClient& c, Answer& a) -> std::expected<Results, RelayFailure> {
        auto body = read_body_limited(c, a, kBlobReadAnswerLimit);
        if (!body) return std::unexpected(std::move(body.error()));
        const sync_protocol::ByteView bytes(reinterpret_cast<const std::uint8_t*>(body->data()),
                                            body->size());
        std::size_t used = 0;
        auto results = sync_protocol::blobs::decode_results(bytes, used);
        // The decoder reports through used how far it read, and the records must fill the body
        // exactly: with 96 of 100 bytes used, even well-formed results are refused. The results
        // are tested first, so used counts only after a successful decode.
        if (!results || used != bytes.size()) {
          log::debug(kTarget, "the relay's blob-read answer does not read",
                     {{"cause", results ? std::string("bytes after the last record")
                                        : results.error().text()}});
          // The caller gets the general unreadable fault, as a terminal failure; the exact cause
          // goes to the debug log alone.
          return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
        }
        return std::move(*results);
      });
}

}  // namespace nolvi::features::sync::relay_client

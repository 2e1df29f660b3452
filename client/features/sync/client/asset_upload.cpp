/*
 * Opens an upload session for one asset on the relay and sends the asset's bytes in parts. The
 * opening posts the revision, total length, hash and nonce as JSON and hands back the token from
 * the answer; each part is then put under that token with its offset, so the opening has to come
 * first. Both calls take the client, the bound root and the write capability from the round's
 * scope, raise its call tally and send the same set of headers. Failures come back as values, and
 * a part answered with 410 gets an error of its own.
 */
#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/client/round_relay.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "sync-protocol/hex.hpp"

// The asset lane's upload session on the relay: the opening and one part.
namespace nolvi::features::sync::client {
namespace {

using sync_protocol::SecretText;

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::client";
// The session answer is read up to this many bytes.
constexpr std::size_t kSessionAnswerLimit = 1'048'576;

// The rest is appended exactly as given, query included, so a caller must encode whatever it puts
// there.
std::string asset_url(const RelayClient& c, const Id16& vault, const Id16& asset,
                      std::string_view rest) {
  return join_relay_url(c.relay, "/vaults/" + sync_protocol::session::id_hex(vault) + "/assets/" +
                                     sync_protocol::session::id_hex(asset) + std::string(rest));
}

// The headers every asset upload request carries, in the relay's order.
void vault_headers(Request& r, const SecretText& authorization, const std::string& root,
                   const SecretText& write, std::string_view content_type) {
  r.headers.emplace_back("authorization", std::string(authorization.view()));
  r.headers.emplace_back("nolvi-relay", "2");
  r.headers.emplace_back("nolvi-vault-root", root);
  r.headers.emplace_back("nolvi-vault-write", std::string(write.view()));
  r.headers.emplace_back("content-type", std::string(content_type));
}

}  // namespace

std::string write_asset_session_open(const AssetSessionOpen& open) {
  BodyWriter writer;
  // The doubled braces are fmt's escape for literal ones: counter 7 and actor 3 give
  // {"counter":7,"actor":3}.
  writer.raw("revision", fmt::format(R"({{"counter":{},"actor":{}}})", open.counter, open.actor));
  writer.u64("total_len", open.total_len);
  ser_sha256_field(writer, open.sha256);
  ser_nonce_field(writer, open.nonce);
  return writer.finish();
}

Result<std::string> open_asset_session(const RoundRelay& round, const Id16& vault,
                                       const Id16& asset, const AssetSessionOpen& open) {
  const RelayScope& scope = round.scope();
  // Counted before anything can fail: a call that sends nothing counts too.
  ++scope.tally.relay_calls;
  RelayClient& client = scope.client;
  auto authorization = bearer_secret(client);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  const std::string root = require_bound_root(scope.bound_root);
  // The capability's text wipes itself when the call ends.
  const SecretText write =
      SecretText::take(sync_protocol::hex_lower(scope.write_capability.span()));
  // Built once, outside the lambda that makes the request, so a request made again carries the
  // same nonce and the same bytes.
  const std::string body = write_asset_session_open(open);
  return run<std::string>(
      client, ops::kOpenAssetSession, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r =
            begin_post(c, ops::kOpenAssetSession, asset_url(c, vault, asset, "/part-session"));
        vault_headers(r, *authorization, root, write, "application/json; charset=utf-8");
        r.body = body;
        r.body_limit = kSessionAnswerLimit;
        return r;
      },
      upload_answer_failure,
      [](RelayClient& c, Answer& a) -> std::expected<std::string, RelayFailure> {
        auto text = read_body_limited(c, a, kSessionAnswerLimit);
        if (!text) return std::unexpected(std::move(text.error()));
        // The parser's cause goes to the debug log alone; the caller gets a terminal failure that
        // says the answer was unreadable.
        auto read = relay_wire::read_asset_session_response(*text);
        if (!read) {
          log::debug(kTarget, "the relay's asset session answer does not read",
                     {{"cause", read.error()}});
          return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
        }
        return std::move(read->token);
      });
}

Result<void> put_asset_part(const RoundRelay& round, const Id16& vault, const Id16& asset,
                            std::string_view token, std::uint64_t offset,
                            std::span<const std::uint8_t> bytes) {
  const RelayScope& scope = round.scope();
  // Raised first, as in the opening, so a part that stops at the missing authorization is still in
  // the tally.
  ++scope.tally.relay_calls;
  RelayClient& client = scope.client;
  auto authorization = bearer_secret(client);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  const std::string root = require_bound_root(scope.bound_root);
  const SecretText write =
      SecretText::take(sync_protocol::hex_lower(scope.write_capability.span()));
  // The token is encoded so that a character such as & cannot split the query: token a&b at offset
  // 4096 gives /part?token=a%26b&offset=4096.
  const std::string rest =
      "/part?token=" + percent_encode(token) + "&offset=" + std::to_string(offset);
  // The length is passed along, so zero bytes inside the part are kept. The request lambda copies
  // from this string and leaves it whole for a further request.
  const std::string body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto answer = run_attempts(
      client, ops::kPutAssetPart, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_put(c, ops::kPutAssetPart, asset_url(c, vault, asset, rest));
        vault_headers(r, *authorization, root, write, "application/octet-stream");
        r.body = body;
        return r;
      },
      [](RelayClient& c, Answer& a) -> std::optional<RelayFailure> {
        // The relay no longer keeps the token (expired, lost or already
        // committed): the lane opens a new session over the same bytes.
        if (a.status == 410)
          return RelayFailure::terminal(CommandError::sync(std::string(drive::kUploadExpired)));
        return upload_answer_failure(c, a);
      });
  // Success carries no value: the body of the answer is not read here.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace nolvi::features::sync::client

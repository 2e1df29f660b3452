/*
 * Moves an asset's bytes to and from the relay in parts. An upload first opens a session, whose
 * answer yields a token; each part is then put under that token at its own offset, until a 410
 * says the token is gone and a new session is needed. A download asks for one part of a revision
 * by seal and offset and decodes a binary answer, which is either data or word that the revision
 * was superseded. The three calls share one shape: vault headers are made once, then a callback
 * builds a new request for each attempt.
 */
#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/reading.hpp"

// The asset lane's transfers on the relay: an upload session's opening and
// one of its parts, and one part of a revision's stored bytes.
namespace nolvi::features::sync::relay_client {
namespace {

using sync_protocol::SecretText;

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::client";
// The session answer is read up to this many bytes.
constexpr std::size_t kSessionAnswerLimit = 1'048'576;

// Joins `rest` on as it stands, query included, so the caller must already have percent-encoded
// whatever needs it.
std::string asset_url(const RelayClient& c, const Id16& vault, const Id16& asset,
                      std::string_view rest) {
  return join_relay_url(c.relay, "/vaults/" + sync_protocol::session::id_hex(vault) + "/assets/" +
                                     sync_protocol::session::id_hex(asset) + std::string(rest));
}

}  // namespace

std::string write_asset_session_open(const AssetSessionOpen& open) {
  BodyWriter writer;
  // The doubled braces are literal ones in the format string: counter 3 and actor 5 give
  // {"counter":3,"actor":5}, put in as a finished JSON value.
  writer.raw("revision", fmt::format(R"({{"counter":{},"actor":{}}})", open.counter, open.actor));
  writer.u64("total_len", open.total_len);
  ser_sha256_field(writer, open.sha256);
  ser_nonce_field(writer, open.nonce);
  return writer.finish();
}

Result<std::string> open_asset_session(const RoundRelay& round, const Id16& vault,
                                       const Id16& asset, const AssetSessionOpen& open) {
  const RelayScope& scope = round.scope();
  RelayClient& client = scope.client;
  // Made before the first attempt and captured by reference, so a failure here sends nothing and
  // every attempt carries the same headers.
  auto auth = vault_call_auth(scope, VaultWrite::With);
  if (!auth) return std::unexpected(std::move(auth.error()));
  // Serialised once, outside the request callback, so a repeated attempt sends the same hash and
  // nonce byte for byte.
  const std::string body = write_asset_session_open(open);
  return run<std::string>(
      client, ops::kOpenAssetSession, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r =
            begin_post(c, ops::kOpenAssetSession, asset_url(c, vault, asset, "/part-session"));
        add_vault_headers(r, *auth);
        r.headers.emplace_back("content-type", "application/json; charset=utf-8");
        r.body = body;
        r.body_limit = kSessionAnswerLimit;
        return r;
      },
      upload_answer_failure,
      [](RelayClient& c, Answer& a) -> std::expected<std::string, RelayFailure> {
        auto text = read_body_limited(c, a, kSessionAnswerLimit);
        if (!text) return std::unexpected(std::move(text.error()));
        auto read = relay_wire::read_asset_session_response(*text);
        if (!read) {
          log::debug(kTarget, "the relay's asset session answer does not read",
                     {{"cause", read.error()}});
          // Terminal, so an answer that arrived whole but does not parse is not asked for again;
          // the cause goes only to the debug log.
          return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
        }
        return std::move(read->token);
      });
}

Result<void> put_asset_part(const RoundRelay& round, const Id16& vault, const Id16& asset,
                            std::string_view token, std::uint64_t offset,
                            std::span<const std::uint8_t> bytes) {
  const RelayScope& scope = round.scope();
  RelayClient& client = scope.client;
  auto auth = vault_call_auth(scope, VaultWrite::With);
  if (!auth) return std::unexpected(std::move(auth.error()));
  // The token stands in a query string, where a raw "&" or "+" would change how the query is split
  // or read; the offset is plain decimal digits and needs no encoding.
  const std::string rest =
      "/part?token=" + percent_encode(token) + "&offset=" + std::to_string(offset);
  // Copies the part into an owned string, which is copied again into each attempt's request, so a
  // repeat has the full body even after an earlier request used up its own.
  const std::string body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto answer = run_attempts(
      client, ops::kPutAssetPart, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_put(c, ops::kPutAssetPart, asset_url(c, vault, asset, rest));
        add_vault_headers(r, *auth);
        r.headers.emplace_back("content-type", "application/octet-stream");
        r.body = body;
        return r;
      },
      [](RelayClient& c, Answer& a) -> std::optional<RelayFailure> {
        // The relay no longer keeps the token (expired, lost or already
        // committed): the lane opens a new session over the same bytes.
        if (a.status == 410)
          return RelayFailure::terminal(
              CommandError::sync(std::string(relay_client::kUploadExpired)));
        // Any status but 410 is judged by the check the other asset calls use; an empty result
        // means the part was accepted.
        return upload_answer_failure(c, a);
      });
  // Nothing is read from the answer's body: passing the status check is the whole result.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Layout: a leading byte that must be 1, then a variant. Variant 1 means superseded, with a
// presence tag and, if set, the blob reference that replaces it; variant 0 is a data part. Each
// field is read in wire order, so moving a NOLVI_READ line changes the format that is accepted.
std::optional<AssetPartAnswer> decode_asset_part_answer(sync_protocol::ByteView bytes) {
  namespace compact = sync_protocol::compact;
  auto read = [](compact::Reader& r) -> compact::ReadResult<AssetPartAnswer> {
    NOLVI_READ(variant, r.variant(2));
    if (variant == 1) {
      NOLVI_READ(present, r.tag());
      // Superseded with no reference is a valid answer, distinct from the nullopt that marks
      // unreadable bytes.
      if (!present) return AssetSuperseded{};
      AssetBlobRef ref;
      NOLVI_READ(seal, r.fixed<16>());
      NOLVI_READ(total_len, r.u64());
      NOLVI_READ(nonce, r.fixed<24>());
      ref.seal = seal;
      ref.total_len = total_len;
      ref.nonce = nonce;
      return AssetSuperseded{ref};
    }
    AssetDataPart part;
    NOLVI_READ(seal, r.fixed<16>());
    NOLVI_READ(offset, r.u64());
    NOLVI_READ(total, r.u64());
    // A view in place: the declared length was held against the bytes left.
    NOLVI_READ(view, r.bytes_view());
    part.seal = seal;
    part.offset = offset;
    part.total = total;
    // Copied out because the view points into the input, which in get_asset_part is a local string
    // gone once its callback returns.
    part.bytes.assign(view.begin(), view.end());
    return part;
  };
  // The empty test has to come first: both bytes[0] and subspan(1) need at least one byte.
  if (bytes.empty() || bytes[0] != 1) return std::nullopt;
  compact::Reader r(bytes.subspan(1));
  auto answer = read(r);
  // Bytes left over after a complete record make the whole answer unreadable, so a longer layout
  // is not mistaken for this one.
  if (!answer || !r.at_end()) return std::nullopt;
  return std::move(*answer);
}

Result<AssetPartAnswer> get_asset_part(const RoundRelay& round, const Id16& vault,
                                       const Id16& asset, const db::AssetRevision& revision,
                                       const Id16& seal, std::uint64_t offset) {
  const RelayScope& scope = round.scope();
  RelayClient& client = scope.client;
  auto auth = vault_call_auth(scope, VaultWrite::Without);
  if (!auth) return std::unexpected(std::move(auth.error()));
  // No encoding is needed here: the seal goes in as hex and the other values as numbers.
  const std::string rest =
      fmt::format("/blob-part?counter={}&actor={}&seal={}&offset={}", revision.counter,
                  revision.actor, sync_protocol::session::id_hex(seal), offset);
  auto answer = run<AssetPartAnswer>(
      client, ops::kGetAssetPart, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_get(c, ops::kGetAssetPart, asset_url(c, vault, asset, rest));
        add_vault_headers(r, *auth);
        r.body_limit = kAssetPartAnswerLimit;
        return r;
      },
      upload_answer_failure,
      [](RelayClient& c, Answer& a) -> std::expected<AssetPartAnswer, RelayFailure> {
        auto text = read_body_limited(c, a, kAssetPartAnswerLimit);
        if (!text) return std::unexpected(std::move(text.error()));
        auto decoded = decode_asset_part_answer(sync_protocol::ByteView(
            reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
        if (!decoded) {
          log::debug(kTarget, "the relay's asset part answer does not read", {});
          return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
        }
        return std::move(*decoded);
      });
  // Only a data part counts as progress; a superseded answer leaves the flag as it was, and so
  // does an error.
  if (answer && std::holds_alternative<AssetDataPart>(*answer)) scope.tally.relay_progressed = true;
  return answer;
}

}  // namespace nolvi::features::sync::relay_client

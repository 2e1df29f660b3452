#include <fmt/format.h>

#include "client/base/json_strict.hpp"
#include "client/base/log.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/reading.hpp"
#include "sync-protocol/sha256.hpp"

// Part sessions (open, then every part, then covered) and the part-by-part
// download of a page blob.
namespace nolvi::features::sync::relay_client {
namespace {

using sync_protocol::SecretText;
namespace js = base::json_strict;
namespace compact = sync_protocol::compact;

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::client";

constexpr std::string_view kUpsertSession =
    "INSERT INTO sync_part_sessions (page, kind, token, sha256, nonce, ciphertext, cut, floor, "
    "state, covered) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0) ON CONFLICT(page, kind) DO "
    "UPDATE SET token = excluded.token, sha256 = excluded.sha256, nonce = excluded.nonce, "
    "ciphertext = excluded.ciphertext, cut = excluded.cut, floor = excluded.floor, state = "
    "excluded.state, covered = 0";

std::string page_path(std::string_view relay, const Id16& vault, const Id16& page,
                      std::string_view rest) {
  return join_relay_url(relay, "/vaults/" + sync_protocol::session::id_hex(vault) + "/pages/" +
                                   sync_protocol::session::id_hex(page) + std::string(rest));
}

db::PartKind part_kind(BlobKind kind) {
  return kind == BlobKind::Snapshot ? db::PartKind::Snapshot : db::PartKind::Compaction;
}

// The cut as the relay's JSON writes a version vector, or null.
std::string cut_json(const std::optional<VersionVector>& cut) {
  if (!cut) return "null";
  std::string out;
  ser_version_vector(out, *cut);
  return out;
}

db::rows::Param blob_param(const std::optional<std::vector<std::uint8_t>>& blob) {
  if (!blob) return std::monostate{};
  return std::span<const std::uint8_t>(*blob);
}

// The relay's answer to an open: {"token": text} with other members
// skipped, or the one-element sequence [text]; white space around it.
std::optional<std::string> read_part_session_response(std::string_view body) {
  auto parsed = js::parse(body);
  if (!parsed) return std::nullopt;
  if (const js::Array* items = parsed->as_array()) {
    if (items->size() != 1 || (*items)[0].as_string() == nullptr) return std::nullopt;
    return *(*items)[0].as_string();
  }
  auto object = AnswerObject::from_value(*parsed);
  if (!object) return std::nullopt;
  return object->text("token");
}

}  // namespace

BlobRef client_ref(const sync_protocol::blobs::BlobRef& r) {
  BlobRef out;
  out.kind = r.kind;
  out.seal = r.id;
  out.total_len = r.number;
  out.nonce = r.nonce;
  if (r.frontier) out.cut = VersionVector{*r.frontier};
  return out;
}

namespace codec {
std::optional<sync_protocol::Bytes> encode_labelled_version_vector(
    const std::optional<VersionVector>& vv, std::string_view /*label*/) {
  if (!vv) return std::nullopt;
  return db::codec::encode_version_vector(*vv);
}
}  // namespace codec

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '.' || b == '_' || b == '~';
    if (plain) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

void ser_part_kind_field(BodyWriter& body, BlobKind kind) {
  body.text("kind", sync_protocol::blobs::kind_text(kind));
}
void ser_sha256_field(BodyWriter& body, const std::array<std::uint8_t, 32>& digest) {
  body.bytes("sha256", digest.data(), digest.size());
}
void ser_nonce_field(BodyWriter& body, const Nonce& nonce) {
  body.bytes("nonce", nonce.data(), nonce.size());
}

Result<std::string> open_part_session(const RelayScope& scope, db::SyncDb& store,
                                      std::string_view vault_id, const Id16& vault, BlobKind kind,
                                      const PartUpload& upload) {
  const sync_protocol::Digest digest = sync_protocol::sha256(upload.ciphertext);
  RelayClient& client = scope.client;
  auto auth = vault_call_auth(scope, VaultWrite::With);
  if (!auth) return std::unexpected(std::move(auth.error()));
  BodyWriter writer;
  writer.bytes("page", upload.page.data(), upload.page.size());
  ser_part_kind_field(writer, kind);
  writer.u64("total_len", upload.ciphertext.size());
  ser_sha256_field(writer, digest);
  ser_nonce_field(writer, upload.nonce);
  writer.raw("cut", cut_json(upload.cut));
  const std::string body = writer.finish();

  auto token = run<std::string>(
      client, ops::kOpenPartSession, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_post(c, ops::kOpenPartSession,
                               page_path(c.relay, vault, upload.page, "/part-session"));
        add_vault_headers(r, *auth);
        r.headers.emplace_back("content-type", "application/json; charset=utf-8");
        r.body = body;
        r.body_limit = kPartSessionAnswerLimit;
        return r;
      },
      upload_answer_failure,
      [](RelayClient& c, Answer& a) -> std::expected<std::string, RelayFailure> {
        auto text = read_body_limited(c, a, kPartSessionAnswerLimit);
        if (!text) return std::unexpected(std::move(text.error()));
        auto token = read_part_session_response(*text);
        if (!token) {
          log::debug(kTarget, "the relay's part-session answer does not read", {});
          return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
        }
        return std::move(*token);
      });
  if (!token) return std::unexpected(std::move(token.error()));

  const auto cut = codec::encode_labelled_version_vector(upload.cut, "part session cut");
  const auto floor = codec::encode_labelled_version_vector(upload.floor, "part session floor");
  auto stored = store.with_conn_write(vault_id, [&](sqlstore::Connection& conn) {
    return db::rows::run(
        conn, kUpsertSession,
        {std::span<const std::uint8_t>(upload.page), db::part_kind_label(part_kind(kind)),
         std::string_view(*token), std::span<const std::uint8_t>(digest),
         std::span<const std::uint8_t>(upload.nonce),
         std::span<const std::uint8_t>(upload.ciphertext), blob_param(cut), blob_param(floor),
         blob_param(upload.state)});
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(*token);
}

Result<std::string> put_part(const RelayScope& scope, db::SyncDb& store, std::string_view vault_id,
                             const Id16& vault, BlobKind kind, const PartUpload& upload,
                             std::string token) {
  RelayClient& client = scope.client;
  const std::string query = "/part?token=" + percent_encode(token) + "&offset=";
  const std::string root = require_bound_root(scope.bound_root);
  const SecretText write =
      SecretText::take(sync_protocol::hex_lower(scope.write_capability.span()));
  const std::span<const std::uint8_t> whole(upload.ciphertext);
  for (std::size_t offset = 0; offset < whole.size(); offset += kUploadPartSize) {
    const auto part = whole.subspan(offset, std::min(kUploadPartSize, whole.size() - offset));
    ++scope.tally.relay_calls;
    auto authorization = bearer_secret(client);
    if (!authorization) return std::unexpected(std::move(authorization.error()));
    auto answer = run_attempts(
        client, ops::kPutPart, ProtocolCheck::Full,
        [&](const RelayClient& c) {
          Request r =
              begin_put(c, ops::kPutPart,
                        page_path(c.relay, vault, upload.page, query + std::to_string(offset)));
          r.headers.emplace_back("authorization", std::string(authorization->view()));
          r.headers.emplace_back("nolvi-relay", "2");
          r.headers.emplace_back("nolvi-vault-root", root);
          r.headers.emplace_back("nolvi-vault-write", std::string(write.view()));
          r.headers.emplace_back("content-type", "application/octet-stream");
          r.body = std::string(reinterpret_cast<const char*>(part.data()), part.size());
          return r;
        },
        [](RelayClient& c, Answer& a) -> std::optional<RelayFailure> {
          // A token the relay no longer keeps (expired, lost or already
          // committed): the caller opens a new session over the same bytes.
          if (a.status == 410)
            return RelayFailure::terminal(
                CommandError::sync("the relay no longer has this upload (410 upload expired)"));
          return upload_answer_failure(c, a);
        });
    if (!answer) return std::unexpected(std::move(answer.error()));
  }
  if (auto covered = store.set_part_session_covered(vault_id, upload.page, part_kind(kind), true);
      !covered)
    return std::unexpected(std::move(covered.error()));
  return token;
}

std::optional<BlobPartAnswer> decode_blob_part_answer(sync_protocol::ByteView bytes) {
  auto read = [](compact::Reader& r) -> compact::ReadResult<BlobPartAnswer> {
    NOLVI_READ(variant, r.variant(2));
    if (variant == 1) {
      NOLVI_READ(ref, sync_protocol::blobs::read_optional_ref(r));
      if (!ref) return NewerRef{};
      return NewerRef{client_ref(*ref)};
    }
    NOLVI_READ(seal, r.fixed<16>());
    NOLVI_READ(offset, r.u64());
    NOLVI_READ(total, r.u64());
    NOLVI_READ(part, r.bytes_view());
    return BlobPart{seal, offset, total, part};
  };
  if (bytes.empty() || bytes[0] != 1) return std::nullopt;
  compact::Reader r(bytes.subspan(1));
  auto answer = read(r);
  if (!answer || !r.at_end()) return std::nullopt;
  return std::move(*answer);
}

Result<std::variant<FetchedBlob, NewerRef>> get_blob_part(const RelayScope& scope,
                                                          const Id16& vault, const Id16& page,
                                                          const BlobRef& blob) {
  using Outcome = std::variant<FetchedBlob, NewerRef>;
  if (blob.total_len == 0) return Outcome(FetchedBlob{blob, {}});
  // The length is the relay's word: nothing larger than a page blob can be
  // is reserved on it.
  if (blob.total_len > relay_client::kPageBlobCap) {
    return std::unexpected(CommandError::sync(
        fmt::format("the relay announced a blob of {} bytes for page {}, more than the {} bytes a "
                    "page blob may hold",
                    blob.total_len, db::page_id_debug(page), relay_client::kPageBlobCap)));
  }
  const InFlightHold held(2 * static_cast<std::int64_t>(blob.total_len));
  std::vector<std::uint8_t> assembled;
  assembled.reserve(blob.total_len);
  RelayClient& client = scope.client;
  const std::string root = require_bound_root(scope.bound_root);
  const std::string query =
      "/blob-part?kind=" + std::string(sync_protocol::blobs::kind_text(blob.kind)) +
      "&seal=" + sync_protocol::session::id_hex(blob.seal) + "&offset=";
  const std::string out_of_cover =
      "relay served page " + db::page_id_debug(page) + " a part outside the cover it promised";
  while (assembled.size() < blob.total_len) {
    const std::uint64_t offset = assembled.size();
    ++scope.tally.relay_calls;
    auto authorization = bearer_secret(client);
    if (!authorization) return std::unexpected(std::move(authorization.error()));
    auto body = run<std::string>(
        client, ops::kGetBlobPart, ProtocolCheck::Full,
        [&](const RelayClient& c) {
          Request r = begin_get(c, ops::kGetBlobPart,
                                page_path(c.relay, vault, page, query + std::to_string(offset)));
          r.headers.emplace_back("authorization", std::string(authorization->view()));
          r.headers.emplace_back("nolvi-relay", "2");
          r.headers.emplace_back("nolvi-vault-root", root);
          r.body_limit = kBlobPartAnswerLimit;
          return r;
        },
        upload_answer_failure,
        [](RelayClient& c, Answer& a) -> std::expected<std::string, RelayFailure> {
          auto text = read_body_limited(c, a, kBlobPartAnswerLimit);
          if (!text) return std::unexpected(std::move(text.error()));
          const sync_protocol::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text->data()),
                                              text->size());
          if (!decode_blob_part_answer(bytes)) {
            log::debug(kTarget, "the relay's blob-part answer does not read", {});
            return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
          }
          return std::move(*text);
        });
    if (!body) return std::unexpected(std::move(body.error()));
    auto answer = decode_blob_part_answer(
        sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
    if (auto* newer = std::get_if<NewerRef>(&*answer)) return Outcome(std::move(*newer));
    const BlobPart& part = std::get<BlobPart>(*answer);
    // Something arrived, whatever the checks below make of it.
    scope.tally.relay_progressed = true;
    if (part.seal != blob.seal || part.offset != offset || part.total != blob.total_len)
      return std::unexpected(CommandError::sync(out_of_cover));
    if (part.bytes.empty()) {
      return std::unexpected(CommandError::sync("the relay sent an empty part for note " +
                                                db::page_id_debug(page) +
                                                ", so it can't be completed"));
    }
    assembled.insert(assembled.end(), part.bytes.begin(), part.bytes.end());
  }
  if (assembled.size() != blob.total_len) {
    return std::unexpected(
        CommandError::sync(fmt::format("page {} assembled {} bytes against a {} -byte cover",
                                       db::page_id_debug(page), assembled.size(), blob.total_len)));
  }
  return Outcome(FetchedBlob{blob, std::move(assembled)});
}

}  // namespace nolvi::features::sync::relay_client

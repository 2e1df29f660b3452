/*
 * Turns each history blob operation into one authorized relay call and sorts the answer into a
 * value, a refusal or a failure. An operation fills a BlobCall with its path, body and limits, and
 * blob_call runs it: authorization first, then building the request, judging the status and
 * decoding the body. A refusal found while judging is handed to the decoding step through a shared
 * local, so it leaves as a value. Except for opening a session, blob results then pass through
 * marking, which notes progress in the round's tally. The asset commit takes a similar path with
 * the upload status rule and has no refusal value.
 */
#include "client/features/sync/relay_client/round_relay.hpp"

#include <functional>

#include "client/base/log.hpp"
#include "sync-protocol/hex.hpp"

// The history blob operations over the relay client, the round's budget
// test, and the asset commit.
namespace nolvi::features::sync::relay_client {
namespace {

using sync_protocol::SecretText;

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::client";

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// `rest` is appended as it stands, so a caller that puts free text in it must escape it first.
// With "/commit" the result is "/vaults/<vault>/history-blobs/<blob>/commit".
std::string blob_path(const Id16& vault, const Id16& blob, std::string_view rest = {}) {
  return "/vaults/" + sync_protocol::session::id_hex(vault) + "/history-blobs/" +
         sync_protocol::session::id_hex(blob) + std::string(rest);
}

// The history blob answer rule for an answer that is not 2xx. A 409 or 507
// whose body reads as a refusal is no failure: the refusal is kept in
// `refusal` and ends the attempts as the call's value.
std::optional<RelayFailure> blob_answer_failure(RelayClient& c, Answer& a,
                                                std::optional<HistoryBlobRefusal>& refusal) {
  // Cleared for each answer judged: a refusal left from an earlier attempt would otherwise be
  // returned in place of a later 2xx value.
  refusal.reset();
  if (is_2xx(a.status)) return std::nullopt;
  if (a.status == 409 || a.status == 507) {
    // A body that cannot be read whole counts as empty: no refusal then.
    if (!a.body_over_limit && !a.body_error && a.body.size() <= kHistoryAnswerLimit) {
      if (auto read = relay_wire::read_history_blob_refusal(a.body)) {
        refusal = std::move(*read);
        // Reporting no failure lets the run go on to the decoding step, which looks at `refusal`
        // before it reads any value.
        return std::nullopt;
      }
    }
    // Tried only once the body has proved not to be a refusal. A root mismatch is terminal; any
    // other 409 or 507 is left to the general status rule.
    if (auto mismatch = root_mismatch_from_conflict(c, a.status, a))
      return RelayFailure::terminal(std::move(*mismatch));
    return status_failure(c, a.status);
  }
  if (auto forbidden = RelayFault::from_forbidden(c, a.status, a))
    return RelayFailure::terminal(forbidden->into_error(c.relay));
  // Built before the retry decision, so a transient and a terminal failure carry the same error
  // for the same status.
  CommandError error = RelayFault::from_status(a.status, false).into_error(c.relay);
  // Of the statuses that reach this point, only these three are transient. A 503 that names a wait
  // of 5 seconds gives a transient failure with `after` at 5 s, without one `after` stays empty,
  // and a 500 is terminal at once.
  if (a.status == 408 || a.status == 429 || a.status == 503) {
    std::optional<std::chrono::seconds> after;
    if (auto secs = retry_after_secs(a, c.clock())) after = std::chrono::seconds(*secs);
    return RelayFailure::transient(std::move(error), after);
  }
  return RelayFailure::terminal(std::move(error));
}

// One blob operation's request, beside its path.
struct BlobCall {
  using Begin = Request (*)(const RelayClient&, const RelayOp&, std::string);
  BlobCall(const RelayOp& o, Begin b, std::string p) : op(o), begin(b), path(std::move(p)) {}

  // Kept by reference, so the operation must outlive the call.
  const RelayOp& op;
  Begin begin;
  std::string path;
  // Asks for the vault's write authorization; the frame read is the one operation that turns it
  // off.
  bool vault_write = true;
  std::string_view content_type;  // none when empty
  // Unset for the frame read and the delete, which send no body.
  std::optional<std::string> body;
  std::size_t answer_limit = kHistoryAnswerLimit;
  // A 410 to a part is the expired upload, before the version check.
  bool upload_expiry = false;
};

// A 2xx body read as the operation's value, none when it does not read;
// no reader: the body is ignored.
template <class T>
using Decode = std::function<std::optional<T>(std::string_view)>;

// Runs one operation from authorization to decoded value. `call` and `decode` are borrowed by the
// three callbacks below, so they must stay alive until run returns.
template <class T>
Result<HistoryBlobAnswer<T>> blob_call(const RelayScope& scope, const BlobCall& call,
                                       const Decode<T>& decode) {
  using Out = HistoryBlobAnswer<T>;
  RelayClient& client = scope.client;
  auto auth = vault_call_auth(scope, call.vault_write ? VaultWrite::With : VaultWrite::Without);
  // Without authorization the call ends here, before a request is built.
  if (!auth) return std::unexpected(std::move(auth.error()));
  const std::string url = join_relay_url(client.relay, call.path);
  // Lives outside the callbacks because two of them share it: the status step fills it and the
  // decoding step takes it.
  std::optional<HistoryBlobRefusal> refusal;
  // A part upload switches off the built-in protocol check because its 410 has to be seen first;
  // the status step then checks the version itself.
  return run<Out>(
      client, call.op, call.upload_expiry ? ProtocolCheck::None : ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = call.begin(c, call.op, url);
        add_vault_headers(r, *auth);
        if (!call.content_type.empty())
          r.headers.emplace_back("content-type", std::string(call.content_type));
        // Copied, not moved, so the same call can build its request again for another attempt.
        r.body = call.body;
        r.body_limit = call.answer_limit;
        return r;
      },
      [&](RelayClient& c, Answer& a) -> std::optional<RelayFailure> {
        if (call.upload_expiry) {
          if (a.status == 410)
            return RelayFailure::terminal(CommandError::sync(std::string(kUploadExpired)));
          if (auto ok = check_relay_version(c, a); !ok)
            return RelayFailure::terminal(std::move(ok.error()));
        }
        return blob_answer_failure(c, a, refusal);
      },
      [&](RelayClient& c, Answer& a) -> std::expected<Out, RelayFailure> {
        // Must come before any decoding: the body of a refusal is not a T and would be reported as
        // unreadable.
        if (refusal) return Out(std::in_place_index<1>, std::move(*refusal));
        // Any 2xx is enough for such an operation, and the answer is a default T.
        if (!decode) return Out(std::in_place_index<0>);
        auto body = read_body_limited(c, a, call.answer_limit);
        if (!body) return std::unexpected(std::move(body.error()));
        auto value = decode(*body);
        if (!value) {
          log::debug(kTarget, "the relay's history blob answer does not read",
                     {{"op", call.op.label}});
          // Terminal although the status was 2xx: the relay may already have done the work, so an
          // unreadable answer is no ground for sending again.
          return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
        }
        return Out(std::in_place_index<0>, std::move(*value));
      });
}

// The length is passed along with the pointer, so zero bytes inside the blob survive the copy.
std::string bytes_body(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Progress: a value that did work at the relay.
template <class T, class Worked>
Result<HistoryBlobAnswer<T>> marking(const RelayScope& scope, Result<HistoryBlobAnswer<T>> answer,
                                     Worked worked) {
  // The order of the tests matters: the answer must hold a result before its index is read, and
  // index 0 is the value while 1 is a refusal. The flag is only ever set here, so a later call
  // without progress does not undo an earlier one.
  if (answer && answer->index() == 0 && worked(std::get<0>(*answer)))
    scope.tally.relay_progressed = true;
  return answer;
}

// For stores and deletes, whose HistoryBlobDone has nothing to inspect: being accepted is the
// progress.
constexpr auto kAlways = [](const auto&) { return true; };

}  // namespace

std::string write_history_session_open(const HistorySessionOpen& open) {
  BodyWriter writer;
  writer.u64("total_len", open.total_len);
  ser_sha256_field(writer, open.sha256);
  ser_nonce_field(writer, open.nonce);
  return writer.finish();
}

// Uses the same scope as the blob operations, so batches and blobs work with one tally.
Result<BatchResponse> RoundRelay::exchange_batch(const BatchRequest& request) {
  return post_sync_batch(scope_, request);
}

// A question about time only. blob_call has no such test among its own steps, so the lane asks
// between operations.
bool RoundRelay::budget_spent() const { return scope_.tally.out_of_time(); }

Result<HistoryBlobAnswer<HistoryBlobDone>> RoundRelay::put_history_blob(
    const Id16& vault, const Id16& blob, std::span<const std::uint8_t> bytes) {
  BlobCall call{ops::kPutHistoryBlob, begin_put, blob_path(vault, blob)};
  call.content_type = "application/octet-stream";
  call.body = bytes_body(bytes);
  return marking(scope_, blob_call<HistoryBlobDone>(scope_, call, nullptr), kAlways);
}

Result<HistoryBlobAnswer<std::string>> RoundRelay::open_history_session(
    const Id16& vault, const Id16& blob, const HistorySessionOpen& open) {
  BlobCall call{ops::kOpenHistorySession, begin_post, blob_path(vault, blob, "/part-session")};
  call.content_type = "application/json; charset=utf-8";
  call.body = write_history_session_open(open);
  // Returned without marking: a token alone stores nothing, so it does not count as progress.
  return blob_call<std::string>(scope_, call,
                                [](std::string_view body) -> std::optional<std::string> {
                                  auto read = relay_wire::read_history_session_response(body);
                                  if (!read) return std::nullopt;
                                  return std::move(read->token);
                                });
}

Result<HistoryBlobAnswer<HistoryBlobDone>> RoundRelay::put_history_part(
    const Id16& vault, const Id16& blob, std::string_view token, std::uint64_t offset,
    std::span<const std::uint8_t> bytes) {
  // The token sits in a query string, where a raw "&" would end it early. Token "a&b" at offset
  // 1024 becomes "/part?token=a%26b&offset=1024".
  BlobCall call{
      ops::kPutHistoryPart, begin_put,
      blob_path(vault, blob,
                "/part?token=" + percent_encode(token) + "&offset=" + std::to_string(offset))};
  call.content_type = "application/octet-stream";
  call.body = bytes_body(bytes);
  // Set for this operation alone, since only here does a 410 mean that the upload session is gone.
  call.upload_expiry = true;
  return marking(scope_, blob_call<HistoryBlobDone>(scope_, call, nullptr), kAlways);
}

Result<HistoryBlobAnswer<HistoryCommitOutcome>> RoundRelay::commit_history_blob(
    const Id16& vault, const Id16& blob, std::string_view token) {
  BlobCall call{ops::kCommitHistoryBlob, begin_post, blob_path(vault, blob, "/commit")};
  call.content_type = "application/json; charset=utf-8";
  // Here the token travels as a JSON member, so it is not percent-encoded as it is for a part.
  call.body = BodyWriter().text("token", token).finish();
  auto answer = blob_call<HistoryCommitOutcome>(
      scope_, call, [](std::string_view body) -> std::optional<HistoryCommitOutcome> {
        auto read = relay_wire::read_history_commit_outcome(body);
        if (!read) return std::nullopt;
        return std::move(*read);
      });
  // The other outcomes still reach the lane as values, but leave the progress flag as it was.
  return marking(scope_, std::move(answer), [](const HistoryCommitOutcome& o) {
    return std::holds_alternative<history_commit_outcome::Committed>(o);
  });
}

Result<HistoryBlobAnswer<HistoryBlobFrame>> RoundRelay::get_history_frame(const Id16& vault,
                                                                          const Id16& blob,
                                                                          std::uint64_t offset) {
  BlobCall call{ops::kGetHistoryFrame, begin_get,
                blob_path(vault, blob, "?offset=" + std::to_string(offset))};
  call.vault_write = false;
  // A frame carries blob bytes and may exceed the 1,048,576 byte default, so the limit rises to
  // 2,461,984.
  call.answer_limit = kHistoryFrameLimit;
  auto answer = blob_call<HistoryBlobFrame>(
      scope_, call, [](std::string_view body) -> std::optional<HistoryBlobFrame> {
        return decode_history_blob_frame(sync_protocol::ByteView(
            reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      });
  // Word that the blob is gone is a valid value too, but it moved no bytes and does not count.
  return marking(scope_, std::move(answer), [](const HistoryBlobFrame& f) {
    return std::holds_alternative<history_blob_frame::Part>(f);
  });
}

Result<HistoryBlobAnswer<HistoryBlobDone>> RoundRelay::delete_history_blob(const Id16& vault,
                                                                           const Id16& blob) {
  BlobCall call{ops::kDeleteHistoryBlob, begin_delete, blob_path(vault, blob)};
  return marking(scope_, blob_call<HistoryBlobDone>(scope_, call, nullptr), kAlways);
}

// ---- The asset commit ---------------------------------------------------------

Result<AssetCommitOutcome> commit_asset(const RoundRelay& round, const Id16& vault,
                                        const Id16& asset, std::string_view token) {
  const RelayScope& scope = round.scope();
  RelayClient& client = scope.client;
  // Obtained once and reused by the request builder; a failure returns before anything is sent.
  auto auth = vault_call_auth(scope, VaultWrite::With);
  if (!auth) return std::unexpected(std::move(auth.error()));
  const std::string url =
      join_relay_url(client.relay, "/vaults/" + sync_protocol::session::id_hex(vault) + "/assets/" +
                                       sync_protocol::session::id_hex(asset) + "/commit");
  const std::string body = BodyWriter().text("token", token).finish();
  auto outcome = run<AssetCommitOutcome>(
      client, ops::kCommitAsset, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_post(c, ops::kCommitAsset, url);
        add_vault_headers(r, *auth);
        r.headers.emplace_back("content-type", "application/json; charset=utf-8");
        r.body = body;
        r.body_limit = kHistoryAnswerLimit;
        return r;
      },
      upload_answer_failure,
      [](RelayClient& c, Answer& a) -> std::expected<AssetCommitOutcome, RelayFailure> {
        // Read under the limit first, so an oversized or broken body fails here and never reaches
        // the outcome reader.
        auto text = read_body_limited(c, a, kHistoryAnswerLimit);
        if (!text) return std::unexpected(std::move(text.error()));
        auto read = relay_wire::read_asset_commit_outcome(*text);
        if (!read) {
          log::debug(kTarget, "the relay's asset commit answer does not read",
                     {{"cause", read.error()}});
          return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
        }
        return *read;
      });
  // The outcome may be dereferenced only after the test that there is one. Any other outcome is
  // returned without marking progress.
  if (outcome && *outcome == AssetCommitOutcome::Committed) scope.tally.relay_progressed = true;
  return outcome;
}

}  // namespace nolvi::features::sync::relay_client

/*
 * Sends the account-authorised lineage writes to the relay and reads what comes back. Each write
 * derives the capability text, makes sure a bearer token is there, and passes its body and a
 * request builder to the shared attempt loop. Superseding only needs to know whether it worked, so
 * a classifier judges the answer; retiring and handing over share post_lineage, which turns the
 * answer into an outcome or a conflict. The builder borrows the capability text by reference, so
 * that text has to live in the calling function until the loop has returned.
 */
#include "client/features/sync/relay_client/lineage.hpp"
#include "client/features/sync/relay_client/wire_records.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::sync_protocol::exchange::wire {

template <>
struct Record<features::sync::relay_client::HandoverOutcome> {
  using H = features::sync::relay_client::HandoverOutcome;
  // The field count stands in the template argument, in the second message and in the length of
  // the list, so a new field means changing all three together.
  static constexpr RecordTable<H, 2> table{
      "struct HandoverOutcome",
      "struct HandoverOutcome with 2 elements",
      {{required<&H::epoch>("epoch"), defaulted<&H::current>("current")}}};
};
template <>
struct Record<features::sync::relay_client::HandoverConflict> {
  using H = features::sync::relay_client::HandoverConflict;
  static constexpr RecordTable<H, 4> table{
      "struct HandoverConflict",
      "struct HandoverConflict with 4 elements",
      {{defaulted<&H::current>("current"), required<&H::epoch>("epoch"),
        defaulted<&H::key_source>("key_source"), defaulted<&H::successor>("successor")}}};
};

}  // namespace nolvi::sync_protocol::exchange::wire

// The account writes that move a vault's lineage on: superseding a relay
// vault by its successor, retiring a root in favour of a new one, and
// handing a root over to a fresh generation.
namespace nolvi::features::sync::relay_client {
namespace {

using sync_protocol::SecretText;

// The capability's text, derived under the caller's hold of the lock; the
// key itself is wiped when this returns, the text by its owner.
Result<SecretText> capability_text(const RelayClient& client, const sync_protocol::Key& wrapping) {
  auto cap = account_write_capability(client.relay, wrapping);
  if (!cap) return std::unexpected(std::move(cap.error()));
  return SecretText::take(sync_protocol::hex_lower(cap->span()));
}

BuildFn account_post(const RelayOp& op, std::string path, const SecretText& capability,
                     std::string body) {
  // The loop calls this builder once for each attempt, so it owns the path and the body and copies
  // them into every request. The op and the capability are only referred to and must outlive the
  // run.
  return [&op, path = std::move(path), &capability, body = std::move(body)](const RelayClient& c) {
    Request r = begin_post(c, op, join_relay_url(c.relay, path));
    // Dereferenced without a test, because both users of this builder call bearer_header first and
    // return its error when there is no token.
    r.headers.emplace_back("authorization", *bearer_header(c));
    r.headers.emplace_back("nolvi-relay", "2");
    // The request gets its own copy: run_attempts wipes this header value after each send, while
    // the SecretText stays intact for the next attempt.
    r.headers.emplace_back("nolvi-account-write", std::string(capability.view()));
    r.headers.emplace_back("content-type", "application/json; charset=utf-8");
    r.body = body;
    return r;
  };
}

CommandError status_error(const RelayClient& client, int status) {
  return RelayFault::from_status(status, false).into_error(client.relay);
}

// Returns nothing for a 2xx answer and a terminal failure for every other one, so a supersede that
// was answered is not re-issued. Only a failure of the send itself can still lead to another
// attempt, if the op allows it.
std::optional<RelayFailure> classify_supersede(RelayClient& c, Answer& a) {
  const int status = a.status;
  if (status >= 200 && status <= 299) return std::nullopt;
  // A 403 that from_forbidden does not recognise falls through to the plain status error at the
  // end.
  if (status == 403)
    if (auto f = RelayFault::from_forbidden(c, status, a))
      return RelayFailure::terminal(f->into_error(c.relay));
  // The body only serves to find a more exact reason. If it is too long, broken off or no lineage
  // refusal, the read error is dropped and the caller gets the error for status 409.
  if (status == 409) {
    auto body = read_body_limited(c, a, kBodyLimit);
    if (body)
      if (auto lineage = LineageRefusal::from_body(*body))
        return RelayFailure::terminal(CommandError::lineage_refused(lineage->kind));
  }
  // Busy and unavailable answers are final here as well: the caller
  // resumes the whole transition later.
  return RelayFailure::terminal(status_error(c, status));
}

// The answer of a retire or hand-over. The body is read for every status;
// one that cannot be read counts as empty.
std::expected<HandoverAnswer, RelayFailure> read_lineage_answer(RelayClient& c, Answer& a) {
  const int status = a.status;
  // Handled before the body is read, since read_body_limited moves the body out of the answer and
  // from_forbidden is given the answer whole.
  if (status == 403) {
    // An account-write refusal raises the client's flag; a suspension
    // carries its sentence; anything else is the status fault.
    if (auto f = RelayFault::from_forbidden(c, status, a))
      return std::unexpected(RelayFailure::terminal(f->into_error(c.relay)));
    return std::unexpected(RelayFailure::terminal(status_error(c, 403)));
  }
  auto read = read_body_limited(c, a, kBodyLimit);
  // Dropping the read error lets the status decide: a 500 whose body broke off is still reported
  // as a 500, not as a transport failure.
  const std::string body = read ? std::move(*read) : std::string();
  const auto unreadable = [&c] {
    return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
  };
  if (status == 409) {
    // A reset-window refusal is an object with a "kind" too: it is asked
    // for first.
    if (ResetWindowRefusal::from_body(body))
      return std::unexpected(
          RelayFailure::terminal(CommandError::sync(std::string(kLineageResetWindow))));
    if (auto lineage = LineageRefusal::from_body(body))
      return std::unexpected(RelayFailure::terminal(CommandError::lineage_refused(lineage->kind)));
    // A kind that neither reader above accepted marks a refusal this code does not know. It must
    // not go on to be read as a conflict.
    if (body_has_kind(body)) return unreadable();
    auto conflict = relay_wire::read_handover_conflict(body);
    if (!conflict) return unreadable();
    // A conflict is a value here, not an error, so callers of retire_root and hand_over_root must
    // look at what a successful result holds before they take the change as done.
    return HandoverAnswer(std::move(*conflict));
  }
  // Comes after the 409 branch, because that status can carry a usable answer although it lies
  // outside 2xx.
  if (status < 200 || status > 299)
    return std::unexpected(RelayFailure::terminal(status_error(c, status)));
  auto outcome = relay_wire::read_handover_outcome(body);
  if (!outcome) return unreadable();
  return HandoverAnswer(std::move(*outcome));
}

// The common path of retire and hand-over. The classifier given to run accepts every answer, which
// leaves all judging of status and body to read_lineage_answer; a classifier that refused non-2xx
// answers would lose the conflicts.
Result<HandoverAnswer> post_lineage(RelayClient& client, const sync_protocol::Key& wrapping_key,
                                    std::string path, std::string body) {
  auto capability = capability_text(client, wrapping_key);
  if (!capability) return std::unexpected(std::move(capability.error()));
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  const RelayOp& op = ops::kLineageTransition;
  return run<HandoverAnswer>(
      client, op, ProtocolCheck::Full,
      account_post(op, std::move(path), *capability, std::move(body)),
      [](RelayClient&, Answer&) { return std::optional<RelayFailure>(); }, &read_lineage_answer);
}

// With "retire" as the last part this gives "/roots/<id in hex>/retire". The leading slash is
// needed, as join_relay_url strips slashes from the relay address and adds none.
std::string root_path(const RootBytes& root, std::string_view what) {
  return "/roots/" + sync_protocol::session::id_hex(root) + "/" + std::string(what);
}

}  // namespace

namespace relay_wire {
std::expected<HandoverOutcome, std::string> read_handover_outcome(std::string_view body) {
  return read_whole<HandoverOutcome>(body);
}
std::expected<HandoverConflict, std::string> read_handover_conflict(std::string_view body) {
  return read_whole<HandoverConflict>(body);
}
}  // namespace relay_wire

// Success means that the relay answered 2xx with an accepted protocol version; the body of such an
// answer is not looked at.
Result<void> supersede_vault(RelayClient& client, const sync_protocol::Key& wrapping_key,
                             const RootBytes& vault, const RootBytes& successor,
                             std::span<const std::uint8_t> certificate) {
  auto capability = capability_text(client, wrapping_key);
  if (!capability) return std::unexpected(std::move(capability.error()));
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  std::string body = BodyWriter()
                         .bytes("successor", successor.data(), successor.size())
                         .bytes("certificate", certificate.data(), certificate.size())
                         .finish();
  const RelayOp& op = ops::kSupersedeVault;
  auto answer = run_attempts(
      client, op, ProtocolCheck::Full,
      account_post(op, "/vaults/" + sync_protocol::session::id_hex(vault) + "/supersede",
                   *capability, std::move(body)),
      &classify_supersede);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

Result<HandoverAnswer> retire_root(RelayClient& client, const sync_protocol::Key& wrapping_key,
                                   const RootBytes& root, const RootBytes& parent,
                                   std::span<const std::uint8_t> certificate) {
  std::string body = BodyWriter()
                         .bytes("parent", parent.data(), parent.size())
                         .bytes("certificate", certificate.data(), certificate.size())
                         .finish();
  return post_lineage(client, wrapping_key, root_path(root, "retire"), std::move(body));
}

// Always states "derived" as the key source. As with retire_root, the root acted on is named in
// the path only and the parent in the body.
Result<HandoverAnswer> hand_over_root(RelayClient& client, const sync_protocol::Key& wrapping_key,
                                      const RootBytes& root, const RootBytes& parent,
                                      const RootBytes& generation, std::uint64_t epoch,
                                      std::span<const std::uint8_t> record,
                                      const std::array<std::uint8_t, 32>& write_verifier) {
  std::string body = BodyWriter()
                         .bytes("parent", parent.data(), parent.size())
                         .bytes("generation", generation.data(), generation.size())
                         .u64("epoch", epoch)
                         .text("key_source", "derived")
                         .bytes("record", record.data(), record.size())
                         .bytes("write_verifier", write_verifier.data(), write_verifier.size())
                         .finish();
  return post_lineage(client, wrapping_key, root_path(root, "handover"), std::move(body));
}

}  // namespace nolvi::features::sync::relay_client

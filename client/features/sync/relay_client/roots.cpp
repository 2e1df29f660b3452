/*
 * Reads a root record from the relay and sends two fenced writes: a root with its kit wrap, and
 * the kit seed. The read goes through authed_get_json. Each write first makes sure of a bearer,
 * prepares its body and capability text once, and hands run_fenced a lambda that builds the
 * request and one that judges the answer. run_fenced rides on run_attempts, so judging a status
 * transient or terminal is all that a write says about re-issuing. A key-epoch statement from the
 * relay comes back as a result, not as an error.
 */
#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/relay_client/account.hpp"
#include "client/features/sync/relay_client/wire_records.hpp"
#include "sync-protocol/hex.hpp"

// Root records and the kit seed: the reads, the fenced writes with their
// bodies, and the reading of the 409 answers those writes get.
namespace nolvi::features::sync::relay_client {
namespace {

using sync_protocol::SecretText;

constexpr std::string_view kFaultTarget = "nolvi_client_lib::features::sync::client::fault";

// None stands for a body that does not parse and for a record of another root alike, so get_root
// reports both as the same unreadable answer.
std::optional<RootRecord> decode_root(std::string_view body, const RootBytes& asked) {
  auto r = relay_wire::read_whole<RootRecord>(body);
  // The key code trusts the record to be the root it asked for.
  if (!r || r->root != asked) return std::nullopt;
  return std::move(*r);
}

// A 409 body as the write reads it: one that cannot be read, or is too
// long, counts as empty.
std::string conflict_body(const RelayClient& client, Answer& answer) {
  // The read failure is dropped on purpose of the flow: an empty text is no JSON object, so the
  // refusal and statement readers pass it over and the 409 ends as unreadable.
  auto body = read_body_limited(client, answer, kBodyLimit);
  return body ? std::move(*body) : std::string();
}

// The statuses after which the same write may be sent again: a 503 is handed to the re-issue
// policy, while a 500 or a 502 ends the operation at once.
bool transient_status(int status) { return status == 408 || status == 429 || status == 503; }

std::optional<std::chrono::seconds> retry_after(const RelayClient& client, const Answer& answer) {
  auto secs = retry_after_secs(answer, client.clock());
  if (!secs) return std::nullopt;
  return std::chrono::seconds(*secs);
}

template <class T>
FencedOutcome<T> outcome_of(const EpochStatement& statement) {
  // Each alternative of EpochStatement is also one of FencedOutcome, so the visit only widens the
  // type and never yields Done. A statement type added to EpochStatement alone stops this from
  // compiling.
  return std::visit([](const auto& s) { return FencedOutcome<T>(s); }, statement);
}

// Runs a fenced write whose answers `classify` turns into an outcome or a
// failure; the outcome of the attempt that ended the operation.
template <class T>
Result<FencedOutcome<T>> run_fenced(
    RelayClient& client, const RelayOp& op, const BuildFn& build,
    const std::function<std::expected<FencedOutcome<T>, RelayFailure>(RelayClient&, Answer&)>&
        classify) {
  // run_attempts hands back only the answer, so the outcome leaves the classifier through this
  // variable.
  std::optional<FencedOutcome<T>> outcome;
  auto answer = run_attempts(client, op, ProtocolCheck::Full, build,
                             [&](RelayClient& c, Answer& a) -> std::optional<RelayFailure> {
                               auto o = classify(c, a);
                               if (!o) return std::move(o.error());
                               // Returning no failure ends the attempts, so a key-epoch statement
                               // counts as success here and is neither re-issued nor logged.
                               outcome = std::move(*o);
                               return std::nullopt;
                             });
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Safe to dereference only because run_attempts succeeds after a classifier call that returned
  // no failure, and that call has set the outcome.
  return std::move(*outcome);
}

}  // namespace

namespace relay_wire {
// Parses only: unlike decode_root it does not compare the record's root with an expected one, so
// that check stays with the caller.
std::expected<RootRecord, std::string> read_root_record(std::string_view body) {
  return read_whole<RootRecord>(body);
}
}  // namespace relay_wire

void ser_key_source_field(BodyWriter& body) { body.text("key_source", "derived"); }

// Three results to tell apart: an error, an empty optional when the relay answered 404, and the
// record.
Result<std::optional<RootRecord>> get_root(RelayClient& client, const RootBytes& root) {
  std::optional<RootRecord> record;
  auto found = authed_get_json(client, "/roots/" + sync_protocol::session::id_hex(root), kBodyLimit,
                               true, [&](std::string_view body) {
                                 record = decode_root(body, root);
                                 return record.has_value();
                               });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<RootRecord>();
  return record;
}

// Without a link both members are still written, as nulls, so the body ends in
// "certificate":null,"founding":null}. With one, the certificate and the founding object take
// their place.
std::string write_root_body(std::span<const std::uint8_t> blob,
                            std::span<const std::uint8_t> kit_wrap,
                            const std::optional<PredecessorLink>& link) {
  BodyWriter body;
  body.bytes("blob", blob.data(), blob.size()).bytes("kit_wrap", kit_wrap.data(), kit_wrap.size());
  if (!link) return body.raw("certificate", "null").raw("founding", "null").finish();
  // The nested object gets a writer of its own and goes in through raw, since text would turn it
  // into a quoted string.
  const std::string founding = [&] {
    BodyWriter founding_body;
    founding_body.bytes("generation", link->founding_generation.data(),
                        link->founding_generation.size());
    ser_key_source_field(founding_body);
    return founding_body.finish();
  }();
  return body.bytes("certificate", link->certificate.data(), link->certificate.size())
      .raw("founding", founding)
      .finish();
}

Result<FencedOutcome<RootWrite>> put_root(RelayClient& client, const RootBytes& root,
                                          std::span<const std::uint8_t> blob,
                                          std::span<const std::uint8_t> kit_wrap,
                                          const std::optional<PredecessorLink>& link,
                                          const sync_protocol::Key& account_write) {
  using Outcome = FencedOutcome<RootWrite>;
  // The request builder dereferences bearer_header unchecked, so a client without a usable bearer
  // must be turned away before the first attempt.
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  // The capability texts wipe themselves whichever way the call ends.
  const SecretText account_hex = SecretText::take(sync_protocol::hex_lower(account_write.span()));
  // Filled only when there is a link; the builder reads both under that same condition.
  std::optional<SecretText> vault_hex;
  std::string predecessor;
  if (link) {
    vault_hex = SecretText::take(sync_protocol::hex_lower(link->vault_write.span()));
    predecessor = sync_protocol::session::id_hex(link->predecessor);
  }
  const std::string path = "/roots/" + sync_protocol::session::id_hex(root);
  const std::string body = write_root_body(blob, kit_wrap, link);
  const RelayOp& op = ops::kPutRoot;
  return run_fenced<RootWrite>(
      client, op,
      [&](const RelayClient& c) {
        Request r = begin_put(c, op, join_relay_url(c.relay, path));
        r.headers.emplace_back("authorization", *bearer_header(c));
        r.headers.emplace_back("nolvi-relay", "2");
        r.headers.emplace_back("nolvi-account-write", std::string(account_hex.view()));
        // Epoch and generation are read from the client as each attempt is built, while path, body
        // and capabilities stay fixed for the whole operation.
        r.headers.emplace_back("nolvi-key-epoch", fmt::format("{}", c.key_epoch));
        r.headers.emplace_back("nolvi-kit-generation", fmt::format("{}", c.kit_generation));
        if (link) {
          r.headers.emplace_back("nolvi-root-predecessor", predecessor);
          r.headers.emplace_back("nolvi-vault-write", std::string(vault_hex->view()));
        }
        r.headers.emplace_back("content-type", "application/json; charset=utf-8");
        // Copied, not moved: the builder runs again for a re-issue and needs the body intact.
        r.body = body;
        return r;
      },
      [](RelayClient& c, Answer& a) -> std::expected<Outcome, RelayFailure> {
        const int status = a.status;
        if (status >= 200 && status <= 299) return Outcome(Done<RootWrite>{RootStored{}});
        if (status == 409) {
          const std::string conflict = conflict_body(c, a);
          // The order matters. classify_fenced_conflict makes any body with a "kind" unreadable,
          // so the typed refusals come first: "certificate_required" tried after it would never
          // become lineage_refused.
          if (auto kit = KitRefusal::from_body(conflict))
            return std::unexpected(RelayFailure::terminal(kit->into_error()));
          if (auto lineage = LineageRefusal::from_body(conflict))
            return std::unexpected(
                RelayFailure::terminal(CommandError::lineage_refused(lineage->kind)));
          // The outer optional is empty when the body is none of its forms; the inner expected
          // holds either a terminal failure or the statement to return.
          if (auto fenced = classify_fenced_conflict(c, conflict)) {
            if (!*fenced) return std::unexpected(std::move(fenced->error()));
            return outcome_of<RootWrite>(**fenced);
          }
          // Done does not mean stored: the two root conflicts travel as payloads of Done too, so a
          // caller must look at which RootWrite it holds.
          if (auto bound = BoundRootConflict::from_body(conflict))
            return Outcome(Done<RootWrite>{*bound});
          // Last, because even "{}" reads as a predecessor conflict, one without a successor.
          auto predecessor_conflict = root_conflict_or_unreadable(c, conflict);
          if (!predecessor_conflict)
            return std::unexpected(std::move(predecessor_conflict.error()));
          return Outcome(Done<RootWrite>{*predecessor_conflict});
        }
        // A 403 with no recognised refusal falls through to the plain status fault below and is
        // terminal.
        if (status == 403)
          if (auto f = RelayFault::from_forbidden(c, status, a))
            return std::unexpected(RelayFailure::terminal(f->into_error(c.relay)));
        // Taken out before the general status fault so that the caller gets the limit error, which
        // is not re-issued.
        if (status == 507) {
          log::info(kFaultTarget, "the relay refused a synced copy over the account's limit",
                    {{"status", status}});
          return std::unexpected(RelayFailure::terminal(CommandError::root_limit_reached()));
        }
        CommandError error = RelayFault::from_status(status, false).into_error(c.relay);
        if (transient_status(status))
          return std::unexpected(RelayFailure::transient(std::move(error), retry_after(c, a)));
        return std::unexpected(RelayFailure::terminal(std::move(error)));
      });
}

// Appends to out without clearing it, so the caller passes an empty string. The generation is the
// argument's, not the client's kit_generation that put_root sends as a header.
void write_kit_seed_body(std::span<const std::uint8_t> blob, std::uint64_t kit_generation,
                         std::string& out) {
  out += BodyWriter()
             .bytes("blob", blob.data(), blob.size())
             .u64("kit_generation", kit_generation)
             .finish();
}

Result<FencedOutcome<std::monostate>> put_kit_seed(RelayClient& client,
                                                   std::span<const std::uint8_t> blob,
                                                   std::uint64_t kit_generation,
                                                   const sync_protocol::Key& account_write) {
  using Outcome = FencedOutcome<std::monostate>;
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  const SecretText account_hex = SecretText::take(sync_protocol::hex_lower(account_write.span()));
  std::string body;
  write_kit_seed_body(blob, kit_generation, body);
  const RelayOp& op = ops::kAuthedPutBytes;
  return run_fenced<std::monostate>(
      client, op,
      [&](const RelayClient& c) {
        Request r = begin_put(c, op, join_relay_url(c.relay, "/account/kit-seed"));
        r.headers.emplace_back("authorization", *bearer_header(c));
        r.headers.emplace_back("nolvi-relay", "2");
        r.headers.emplace_back("nolvi-account-write", std::string(account_hex.view()));
        r.headers.emplace_back("nolvi-key-epoch", fmt::format("{}", c.key_epoch));
        r.headers.emplace_back("content-type", "application/json; charset=utf-8");
        r.body = body;
        return r;
      },
      [](RelayClient& c, Answer& a) -> std::expected<Outcome, RelayFailure> {
        const int status = a.status;
        if (status >= 200 && status <= 299) return Outcome(Done<std::monostate>{});
        // This write knows no lineage or root conflicts: a "certificate_required" body fails as
        // unreadable inside classify_fenced_conflict, and a body without a known form does so at
        // the end of this branch.
        if (status == 409) {
          const std::string conflict = conflict_body(c, a);
          if (auto kit = KitRefusal::from_body(conflict))
            return std::unexpected(RelayFailure::terminal(kit->into_error()));
          if (auto fenced = classify_fenced_conflict(c, conflict)) {
            if (!*fenced) return std::unexpected(std::move(fenced->error()));
            return outcome_of<std::monostate>(**fenced);
          }
          return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
        }
        if (status == 403)
          if (auto f = RelayFault::from_forbidden(c, status, a))
            return std::unexpected(RelayFailure::terminal(f->into_error(c.relay)));
        if (transient_status(status))
          return std::unexpected(
              RelayFailure::transient(rejected_fault(c, status), retry_after(c, a)));
        return std::unexpected(RelayFailure::terminal(rejected_fault(c, status)));
      });
}

}  // namespace nolvi::features::sync::relay_client

#include <fmt/format.h>

#include "client/features/sync/relay_client/bind.hpp"
#include "sync-protocol/hex.hpp"

// Binding a relay vault to its root: a fenced key write whose 409 answers
// name the binding the relay already holds or the state of the key epoch.
namespace nolvi::features::sync::relay_client {
namespace {

using sync_protocol::SecretText;
using Outcome = FencedOutcome<BindAnswer>;

Outcome outcome_of(const EpochStatement& statement) {
  return std::visit([](const auto& s) { return Outcome(s); }, statement);
}

// The 409 body, tried in order: every reader skips members it does not
// know, so a body with both "key_epoch" and "began_at" is a change under
// way, never a declaration of no change.
std::expected<Outcome, RelayFailure> read_conflict(const RelayClient& c, std::string_view body) {
  if (auto fenced = classify_fenced_conflict(c, body)) {
    if (!*fenced) return std::unexpected(std::move(fenced->error()));
    return outcome_of(**fenced);
  }
  if (auto bound = BoundRootConflict::from_body(body))
    return Outcome(Done<BindAnswer>{AlreadyBound{bound->bound_root}});
  if (auto has = RootHasCurrent::from_body(body)) return Outcome(Done<BindAnswer>{*has});
  return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
}

std::expected<Outcome, RelayFailure> classify_bind(RelayClient& c, Answer& a) {
  const int status = a.status;
  if (status >= 200 && status <= 299) return Outcome(Done<BindAnswer>{Bound{}});
  if (status == 409) {
    // A body that cannot be read counts as empty, which no reader takes.
    auto body = read_body_limited(c, a, kBodyLimit);
    return read_conflict(c, body ? std::string_view(*body) : std::string_view());
  }
  if (status == 403)
    if (auto f = RelayFault::from_forbidden(c, status, a))
      return std::unexpected(RelayFailure::terminal(f->into_error(c.relay)));
  CommandError error = RelayFault::from_status(status, false).into_error(c.relay);
  if (status == 408 || status == 429 || status == 503) {
    std::optional<std::chrono::seconds> after;
    if (auto secs = retry_after_secs(a, c.clock())) after = std::chrono::seconds(*secs);
    return std::unexpected(RelayFailure::transient(std::move(error), after));
  }
  return std::unexpected(RelayFailure::terminal(std::move(error)));
}

}  // namespace

Result<Outcome> bind_root(RelayClient& client, const RootBytes& vault, const RootBytes& root,
                          const sync_protocol::Key& vault_write,
                          const sync_protocol::Key& account_write) {
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  // Both wipe themselves whichever way the call ends.
  const SecretText vault_hex = SecretText::take(sync_protocol::hex_lower(vault_write.span()));
  const SecretText account_hex = SecretText::take(sync_protocol::hex_lower(account_write.span()));
  const std::string root_hex = sync_protocol::session::id_hex(root);
  const std::string path = "/vaults/" + sync_protocol::session::id_hex(vault) + "/root";
  const std::string body =
      BodyWriter().bytes("root", root.data(), root.size()).text("key_source", "derived").finish();
  const RelayOp& op = ops::kBindRoot;
  std::optional<Outcome> outcome;
  auto answer = run_attempts(
      client, op, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_put(c, op, join_relay_url(c.relay, path));
        r.headers.emplace_back("authorization", *bearer_header(c));
        r.headers.emplace_back("nolvi-relay", "2");
        r.headers.emplace_back("nolvi-vault-root", root_hex);
        r.headers.emplace_back("nolvi-vault-write", std::string(vault_hex.view()));
        r.headers.emplace_back("nolvi-account-write", std::string(account_hex.view()));
        r.headers.emplace_back("nolvi-key-epoch", fmt::format("{}", c.key_epoch));
        r.headers.emplace_back("content-type", "application/json; charset=utf-8");
        r.body = body;
        return r;
      },
      [&](RelayClient& c, Answer& a) -> std::optional<RelayFailure> {
        auto o = classify_bind(c, a);
        if (!o) return std::move(o.error());
        outcome = std::move(*o);
        return std::nullopt;
      });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(*outcome);
}

}  // namespace nolvi::features::sync::relay_client

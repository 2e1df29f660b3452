/*
 * Builds a relay in two stages: the constructor sets up mail and the HTTP server from the
 * settings, then open attaches the store and installs the routes that use it. StoreShare passes
 * shared rate buckets and test changes on to the store, turning its errors into plain text. Server
 * and store are given the same clock.
 */
#include "relay/app/app.hpp"

#include "relay/accounts/accounts.hpp"
#include "relay/sync/sync.hpp"

namespace nolvi::relay {
namespace {

ServerOptions server_options(const ServeSettings& s, std::function<void(const std::string&)> log) {
  ServerOptions o;
  o.host = s.host;
  o.port = s.port;
  o.cert = s.cert;
  o.key = s.key;
  o.test_hooks = s.test_hooks;
  o.front = s.front;
  o.log = std::move(log);
  return o;
}

}  // namespace

std::expected<std::optional<int>, std::string> StoreShare::take(const std::string& name,
                                                                std::string_view key,
                                                                const Rate& rate,
                                                                Clock::time_point now) {
  auto r = store_.take_token(name, key, rate, now);
  if (!r) return std::unexpected(r.error().text);
  return *r;
}

std::expected<std::int64_t, std::string> StoreShare::add(std::string_view change) {
  auto r = store_.add_test_change(change);
  if (!r) return std::unexpected(r.error().text);
  return *r;
}

std::expected<std::vector<std::pair<std::int64_t, std::string>>, std::string> StoreShare::after(
    std::int64_t after) {
  auto r = store_.test_changes(after);
  if (!r) return std::unexpected(r.error().text);
  // Returning *r as it stands would copy the whole vector, since *r is an lvalue.
  return std::move(*r);
}

// store_ and share_ stay null until open fills them. Members are destroyed in reverse order of
// declaration, so server_, declared last, goes before the share and the store it was handed.
Relay::Relay(const ServeSettings& settings, std::function<void(const std::string&)> log)
    : settings_(settings),
      mail_(settings.spool),
      server_(server_options(settings, std::move(log)), clock_) {}

std::expected<std::unique_ptr<Relay>, OpenRefusal> Relay::open(
    const ServeSettings& settings, std::function<void(const std::string&)> log) {
  // Checked before the store is opened, so a refused address leaves the database untouched.
  if (settings.cert.empty() && !is_loopback_address(settings.host)) {
    return std::unexpected(OpenRefusal{
        2,
        "nolvi-relay: plain http is only served on a loopback address; give a certificate and "
        "key"});
  }
  std::unique_ptr<Relay> relay(new Relay(settings, std::move(log)));
  auto store = open_store(settings.db.string(), relay->clock_,
                          StoreOpening{.create = settings.create, .integrity_check = true});
  if (!store) {
    return std::unexpected(OpenRefusal{store.error().exit_code(), store.error().sentence()});
  }
  // StoreShare binds a reference to *store_, and install_routes dereferences it too, so the store
  // must be in place before both.
  relay->store_ = std::move(*store);
  relay->share_ = std::make_unique<StoreShare>(*relay->store_);
  relay->server_.limits().share(relay->share_.get());
  relay->server_.share(relay->share_.get());
  relay->install_routes();
  return relay;
}

void Relay::install_routes() {
  Route health{"GET", "/health", [](const Call&) { return Answer{}; }, "health"};
  health.light = true;
  server_.add_route(std::move(health));
  // Generous: a health probe is cheap, and clients probe on every round.
  server_.limits().declare("health", Rate{100'000, 1});
  install_account_routes(server_, *store_, mail_, settings_.accounts);
  install_key_routes(server_, *store_, settings_.accounts);
  // The vault routes go in first, as their result is an argument here.
  install_sync_routes(server_, *store_, install_vault_routes(server_, *store_));
}

}  // namespace nolvi::relay

#pragma once

// One relay: its store, its HTTP server and every route of the protocol,
// put together from the serve settings. `nolvi-relay serve` runs one;
// relay::testing::Server runs one inside a test process.
//
//   auto relay = relay::Relay::open(settings);   // opens relay.db
//   auto port = (*relay)->bind();
//   (*relay)->run();                             // until stop()

#include <expected>
#include <memory>
#include <string>

#include "relay/clock/clock.hpp"
#include "relay/config/config.hpp"
#include "relay/mail/mail.hpp"
#include "relay/server/server.hpp"
#include "relay/store/store.hpp"

namespace nolvi::relay {

struct OpenRefusal {
  int exit_code = 1;
  std::string message;  // the whole line, "nolvi-relay: ..."
};

// What the nodes of one database share, kept in the store: the rate
// buckets keyed by an e-mail and the test hooks' changes.
class StoreShare final : public SharedBuckets, public TestChanges {
 public:
  explicit StoreShare(Store& store) : store_(store) {}
  std::expected<std::optional<int>, std::string> take(const std::string& name, std::string_view key,
                                                      const Rate& rate,
                                                      Clock::time_point now) override;
  std::expected<std::int64_t, std::string> add(std::string_view change) override;
  std::expected<std::vector<std::pair<std::int64_t, std::string>>, std::string> after(
      std::int64_t after) override;

 private:
  Store& store_;
};

class Relay {
 public:
  static std::expected<std::unique_ptr<Relay>, OpenRefusal> open(
      const ServeSettings& settings, std::function<void(const std::string&)> log = {});

  std::expected<int, std::string> bind() { return server_.bind(); }
  void run() { server_.run(); }
  void stop() { server_.stop(); }
  Server& server() { return server_; }
  Store& store() { return *store_; }
  Clock& clock() { return clock_; }

 private:
  Relay(const ServeSettings& settings, std::function<void(const std::string&)> log);
  void install_routes();

  ServeSettings settings_;
  Clock clock_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<StoreShare> share_;
  SpoolMailOut mail_;
  Server server_;
};

}  // namespace nolvi::relay

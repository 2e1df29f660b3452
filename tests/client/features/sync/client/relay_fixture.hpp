#pragma once

// A real `nolvi-relay serve --test-hooks` on loopback for relay client
// tests, with its journal, fault script, fault front and clock at hand,
// and a relay client whose clock is fixed on a whole second and whose
// pauses are recorded instead of slept.

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/features/sync/client/client.hpp"
#include "client/lib/build_info.hpp"
#include "relay/testing/testing.hpp"

namespace nolvi::features::sync::client::testing {

class RelayFixture : public ::testing::Test {
 protected:
  // A whole second: the jitter of every pause is then 35 ms.
  static constexpr std::chrono::seconds kNow{1'800'000'000};

  void SetUp() override {
    relay_ = std::make_unique<relay::testing::Process>(NOLVI_BINARY_DIR "/relay/nolvi-relay");
    ASSERT_TRUE(relay_->started());
  }

  relay::testing::Process& relay() { return *relay_; }

  RelayClient client(const std::string& url, std::optional<std::string> ca_pem = std::nullopt) {
    RelayClient c(url, new_relay_transport(lib::kBuildIdentity, std::move(ca_pem)));
    c.clock = [] { return std::chrono::system_clock::time_point(kNow); };
    c.sleep = [this](std::chrono::milliseconds ms) { pauses_.push_back(ms.count()); };
    return c;
  }

  // The requests the relay answered, oldest first.
  nlohmann::json journal() {
    httplib::Client hooks(relay_->url());
    auto res = hooks.Get("/_test/journal?after=0&limit=2000");
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return nlohmann::json::array();
    return nlohmann::json::parse(res->body)["entries"];
  }

  // Scripts the relay: {"rules":[...],"front":[...]}.
  void faults(const nlohmann::json& script) {
    httplib::Client hooks(relay_->url());
    auto res = hooks.Post("/_test/faults", script.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // Moves the relay's test clock forward.
  void advance_clock(std::uint64_t seconds) {
    httplib::Client hooks(relay_->url());
    auto res = hooks.Post("/_test/clock", nlohmann::json{{"advance_s", seconds}}.dump(),
                          "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  static std::string header_of(const nlohmann::json& headers, std::string_view name) {
    for (const auto& h : headers)
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return "";
  }

  std::vector<long> pauses_;
  std::unique_ptr<relay::testing::Process> relay_;
};

}  // namespace nolvi::features::sync::client::testing

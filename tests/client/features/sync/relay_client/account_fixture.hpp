#pragma once

// A signed-in account on a real relay for the account-level relay
// operations: the sign-in sets the digest of the account-write capability
// that this client derives for the relay's address, so the relay takes the
// writes made with it. Devices are registered with the same capability.

#include <string>
#include <vector>

#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {

class AccountFixture : public RelayFixture {
 protected:
  static constexpr const char* kEmail = "ada@example.com";

  void SetUp() override {
    RelayFixture::SetUp();
    for (std::size_t i = 0; i < wrapping_.size(); ++i)
      wrapping_.data()[i] = static_cast<std::uint8_t>(i + 1);
    auto cap = account_write_capability(relay().url(), wrapping_);
    ASSERT_TRUE(cap) << cap.error().message();
    capability_ = *cap;
    tokens_ = sign_in(kEmail, std::string(64, 'a'), sync_protocol::sha256(capability_.span()));
    ASSERT_FALSE(tokens_.access.empty());
  }

  // A client of `url` (the relay's own by default) in the signed-in session.
  RelayClient signed_in(std::optional<std::string> url = std::nullopt) {
    RelayClient c = client(url.value_or(relay().url()));
    c.access_token = sync_protocol::SecretText(tokens_.access);
    return c;
  }

  std::string capability_hex() const { return sync_protocol::hex_lower(capability_.span()); }

  httplib::Headers writer_headers() const {
    return {{"authorization", "Bearer " + tokens_.access},
            {"nolvi-account-write", capability_hex()}};
  }

  // Registers a device of the account the way a signed-in device does.
  void register_device(std::uint64_t actor, const std::string& label) {
    httplib::Client http(relay().url());
    const nlohmann::json body{{"actor_id", actor}, {"label", label}};
    auto res = http.Post("/devices", writer_headers(), body.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // Puts the account's key epoch at `epoch`, or opens a change of it that
  // no session holds.
  void set_key_epoch(const nlohmann::json& change) {
    httplib::Client hooks(relay().url());
    nlohmann::json body = change;
    body["email"] = kEmail;
    auto res = hooks.Post("/_test/key-epoch", body.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // The requests the relay answered for `method` and `target`, oldest first.
  std::vector<nlohmann::json> sent(std::string_view method, std::string_view target) {
    std::vector<nlohmann::json> out;
    for (const auto& e : journal())
      if (e["method"] == method && e["target"] == target) out.push_back(e);
    return out;
  }

  sync_protocol::Key wrapping_;
  sync_protocol::Key capability_;
  Tokens tokens_;
};

}  // namespace nolvi::features::sync::relay_client::testing

#pragma once

// This device on a real relay on loopback with two enrolled vaults and its
// device registered, for the heartbeat's tests and the status replies that
// read what it found: this device's attestation as it publishes it, other
// devices of the account in sessions of their own, and their attestations
// sealed as those devices seal them.
//
//   class MyTest : public heartbeat::testing::HeartbeatRelay {};
//   ASSERT_TRUE(publish("a-notes", kAt));
//   attest_as(sibling(7, "phone"), 7, frame, attest_key_);

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/drive/heartbeat/heartbeat.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/relay_client/account_fixture.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::drive::heartbeat::testing {

namespace hb = sync_protocol::heartbeat;
using scheduler::testing::SyncApp;
inline constexpr std::uint64_t kSibling = 7;
inline constexpr std::uint64_t kAt = 1'800'000'000;

inline sync_protocol::Key key_of(std::uint8_t n) {
  sync_protocol::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(n + i);
  return k;
}

inline db::VaultId vault_of(std::uint8_t n) {
  db::VaultId v{};
  v.fill(n);
  return v;
}

class HeartbeatRelay : public relay_client::testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    app_.emplace(config(), signed_in());
    db_ = app_->app.states().try_get<db::SyncDb>();
    state_ = app_->app.states().try_get<state::SyncState>();
    auto actor = app_->store->device_actor_id();
    ASSERT_TRUE(actor);
    actor_ = *actor;
    {
      auto guard = app_->scheduler->relay.lock();
      auto registered = relay_client::register_device(*guard, actor_, "laptop", capability_);
      ASSERT_TRUE(registered) << registered.error().message();
    }
    // Two vaults whose ids sort the other way round from their local ids.
    enroll("a-notes", vault_of(0xb0));
    enroll("b-work", vault_of(0x10));
  }
  void TearDown() override { app_.reset(); }

  // The text of this device's config.toml.
  virtual std::string config() { return "version = 1\n"; }

  void enroll(const std::string& local, const db::VaultId& vault) {
    ASSERT_TRUE(db_->store_vault_id(local, vault));
    ASSERT_TRUE(app_->unlocked->insert_key(vault, key_of(vault[0])));
  }

  Result<void> publish(std::string_view local, std::uint64_t now, bool ok = true) {
    return publish_attestation(app_->scheduler->relay, *db_, *app_->unlocked, *app_->store, *state_,
                               attest_key_, capability_, local, ok, now);
  }

  Result<void> classify(std::string_view local, std::uint64_t now) {
    return classify_siblings(app_->scheduler->relay, *db_, *app_->store, *state_, attest_key_,
                             local, true, true, now);
  }

  std::size_t puts() { return sent("PUT", "/devices/attest").size(); }

  // This device's slot as the relay lists it, opened.
  std::optional<hb::HeartbeatFrame> stored_frame() {
    auto guard = app_->scheduler->relay.lock();
    auto listed = relay_client::list_devices(*guard);
    EXPECT_TRUE(listed);
    if (!listed) return std::nullopt;
    for (const auto& d : listed->devices) {
      if (d.actor != actor_ || !d.attest || d.attest->size() < 24) continue;
      sync_protocol::Nonce nonce{};
      std::copy_n(d.attest->begin(), 24, nonce.begin());
      const sync_protocol::ByteView rest(d.attest->data() + 24, d.attest->size() - 24);
      // Bound to this device's actor: it opens under that one only.
      EXPECT_FALSE(sync_protocol::seal::open_attestation(attest_key_, nonce, actor_ + 1, rest));
      auto plain = sync_protocol::seal::open_attestation(attest_key_, nonce, actor_, rest);
      EXPECT_TRUE(plain);
      if (!plain) return std::nullopt;
      EXPECT_EQ((*plain)[0], hb::HEARTBEAT_VERSION);
      auto frame = hb::decode_heartbeat(*plain);
      EXPECT_TRUE(frame);
      if (frame) return *frame;
    }
    return std::nullopt;
  }

  // A second device of the account, in a session of its own.
  relay_client::SharedRelayClient& sibling(std::uint64_t actor, const std::string& label) {
    httplib::Client http(relay().url());
    nlohmann::json who{{"email", kEmail},
                       {"auth_hash", std::string(64, 'a')},
                       {"account_verifier", sync_protocol::sha256(capability_.span())}};
    auto login = http.Post("/auth/login", who.dump(), "application/json");
    EXPECT_TRUE(login && login->status == 200);
    relay_client::RelayClient c = client(relay().url());
    c.access_token = sync_protocol::SecretText(
        nlohmann::json::parse(login->body)["access_token"].get<std::string>());
    siblings_.push_back(std::make_unique<relay_client::SharedRelayClient>(std::move(c)));
    auto guard = siblings_.back()->lock();
    auto registered = relay_client::register_device(*guard, actor, label, capability_);
    EXPECT_TRUE(registered) << registered.error().message();
    return *siblings_.back();
  }

  void attest_as(relay_client::SharedRelayClient& relay, std::uint64_t actor,
                 const hb::HeartbeatFrame& frame, const sync_protocol::Key& key) {
    sync_protocol::Nonce nonce{};
    nonce.fill(3);
    sync_protocol::Bytes bytes(nonce.begin(), nonce.end());
    auto sealed =
        sync_protocol::seal::seal_attestation(key, nonce, actor, hb::encode_heartbeat(frame));
    bytes.insert(bytes.end(), sealed.begin(), sealed.end());
    auto put = relay_client::put_device_attestation(relay, bytes, capability_);
    ASSERT_TRUE(put) << put.error().message();
  }

  std::optional<SyncApp> app_;
  std::shared_ptr<db::SyncDb> db_;
  std::shared_ptr<state::SyncState> state_;
  std::uint64_t actor_ = 0;
  sync_protocol::Key attest_key_ = key_of(40);
  std::vector<std::unique_ptr<relay_client::SharedRelayClient>> siblings_;
};

}  // namespace nolvi::features::sync::drive::heartbeat::testing

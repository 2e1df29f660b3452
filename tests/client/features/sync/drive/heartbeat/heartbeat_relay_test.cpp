// The heartbeat against a real relay on loopback, two devices of one
// account: this device's attestation as the relay stores it and when it is
// sent again, and the heartbeat leg over the device list the relay serves.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "client/base/log_capture.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/devices/devices.hpp"
#include "client/features/sync/drive/heartbeat/heartbeat.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/client/account_fixture.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::drive::heartbeat {
namespace {

namespace hb = sync_protocol::heartbeat;
using scheduler::testing::SyncApp;
constexpr std::uint64_t kSibling = 7;
constexpr std::uint64_t kAt = 1'800'000'000;
constexpr std::string_view kOversize =
    "the device attestation is too large for the relay's slot and was not published";
constexpr std::string_view kSkipped =
    "heartbeat could not read the device list; fork detection skipped this round";

sync_protocol::Key key_of(std::uint8_t n) {
  sync_protocol::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(n + i);
  return k;
}

db::VaultId vault_of(std::uint8_t n) {
  db::VaultId v{};
  v.fill(n);
  return v;
}

class HeartbeatRelay : public client::testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    app_.emplace("version = 1\n", signed_in());
    db_ = app_->app.states().try_get<db::SyncDb>();
    state_ = app_->app.states().try_get<state::SyncState>();
    auto actor = app_->store->device_actor_id();
    ASSERT_TRUE(actor);
    actor_ = *actor;
    {
      auto guard = app_->scheduler->relay.lock();
      auto registered = client::register_device(*guard, actor_, "laptop", capability_);
      ASSERT_TRUE(registered) << registered.error().message();
    }
    // Two vaults whose ids sort the other way round from their local ids.
    enroll("a-notes", vault_of(0xb0));
    enroll("b-work", vault_of(0x10));
  }
  void TearDown() override { app_.reset(); }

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
    auto listed = client::list_devices(*guard);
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
  client::SharedRelayClient& sibling(std::uint64_t actor, const std::string& label) {
    httplib::Client http(relay().url());
    nlohmann::json who{{"email", kEmail},
                       {"auth_hash", std::string(64, 'a')},
                       {"account_verifier", sync_protocol::sha256(capability_.span())}};
    auto login = http.Post("/auth/login", who.dump(), "application/json");
    EXPECT_TRUE(login && login->status == 200);
    client::RelayClient c = client(relay().url());
    c.access_token = sync_protocol::SecretText(
        nlohmann::json::parse(login->body)["access_token"].get<std::string>());
    siblings_.push_back(std::make_unique<client::SharedRelayClient>(std::move(c)));
    auto guard = siblings_.back()->lock();
    auto registered = client::register_device(*guard, actor, label, capability_);
    EXPECT_TRUE(registered) << registered.error().message();
    return *siblings_.back();
  }

  void attest_as(client::SharedRelayClient& relay, std::uint64_t actor,
                 const hb::HeartbeatFrame& frame, const sync_protocol::Key& key) {
    sync_protocol::Nonce nonce{};
    nonce.fill(3);
    sync_protocol::Bytes bytes(nonce.begin(), nonce.end());
    auto sealed =
        sync_protocol::seal::seal_attestation(key, nonce, actor, hb::encode_heartbeat(frame));
    bytes.insert(bytes.end(), sealed.begin(), sealed.end());
    auto put = client::put_device_attestation(relay, bytes, capability_);
    ASSERT_TRUE(put) << put.error().message();
  }

  std::optional<SyncApp> app_;
  std::shared_ptr<db::SyncDb> db_;
  std::shared_ptr<state::SyncState> state_;
  std::uint64_t actor_ = 0;
  sync_protocol::Key attest_key_ = key_of(40);
  std::vector<std::unique_ptr<client::SharedRelayClient>> siblings_;
};

TEST_F(HeartbeatRelay, ThePublishedSlotOpensToEveryVaultInIdOrderAndIsSentOnlyWhenDue) {
  ASSERT_TRUE(publish("a-notes", kAt));
  ASSERT_TRUE(publish("b-work", kAt));
  auto frame = stored_frame();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->vaults.size(), 2u);
  EXPECT_EQ(frame->vaults[0].vault, vault_of(0x10));
  EXPECT_EQ(frame->vaults[1].vault, vault_of(0xb0));
  EXPECT_FALSE(frame->marker);
  // The second vault's entry changed the map: published at once, one
  // second on from the first in the same second.
  EXPECT_EQ(frame->issued_s, kAt + 1);
  EXPECT_EQ(puts(), 2u);

  // Unchanged: nothing until six hours have passed; the heard list alone
  // changes nothing.
  state_->heartbeat.lock()->heard_siblings = state::HeardSiblings{9, {{kSibling, kAt}}};
  ASSERT_TRUE(publish("a-notes", kAt + 100));
  ASSERT_TRUE(publish("a-notes", kAt + 21'599));
  EXPECT_EQ(puts(), 2u);
  ASSERT_TRUE(publish("a-notes", kAt + 21'601));
  EXPECT_EQ(puts(), 3u);
  frame = stored_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->marker, 9u);
  EXPECT_EQ(frame->pairs, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{kSibling, kAt}}));

  // A failed round takes its vault out at once.
  ASSERT_TRUE(publish("b-work", kAt + 21'602, false));
  EXPECT_EQ(puts(), 4u);
  frame = stored_frame();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->vaults.size(), 1u);
  EXPECT_EQ(frame->vaults[0].vault, vault_of(0xb0));

  // A stored time 6 s or more ahead is replaced by now.
  state_->heartbeat.lock()->published_attestation->issued_at = kAt + 30'000 + 6;
  ASSERT_TRUE(publish("b-work", kAt + 30'000));
  frame = stored_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->issued_s, kAt + 30'000);
  EXPECT_EQ(state_->heartbeat.lock()->published_attestation->put_seq > 0, true);

  // A device whose only vaults failed publishes nothing.
  ASSERT_TRUE(publish("a-notes", kAt + 40'000, false));
  ASSERT_TRUE(publish("b-work", kAt + 40'000, false));
  EXPECT_EQ(puts(), 6u);
}

TEST_F(HeartbeatRelay, AnAttestationTooLargeForTheSlotIsShownNotSent) {
  {
    // Enough vault entries to outgrow the relay's 32 KiB slot.
    auto beat = state_->heartbeat.lock();
    for (int i = 0; i < 400; ++i) {
      hb::AttestationRecord r;
      r.vault = vault_of(static_cast<std::uint8_t>(i));
      r.vault[1] = static_cast<std::uint8_t>(i >> 8);
      r.totals = {{1, 1}, {2, 2}};
      beat->vaults["v" + std::to_string(i)] = r;
    }
  }
  log::CaptureLog capture;
  ASSERT_TRUE(publish("a-notes", kAt));
  EXPECT_EQ(puts(), 0u);
  auto logged = capture.with_message(kOversize);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("vaults"), "401");
  EXPECT_GT(std::stoul(*logged[0].field("bytes")), client::kAttestLimit);
  auto entry = state_->clone_vault_entry("a-notes");
  ASSERT_TRUE(entry && entry->last_error);
  EXPECT_EQ(*entry->last_error, CommandError::attest_oversize().message());
  EXPECT_FALSE(state_->heartbeat.lock()->published_attestation);
}

TEST_F(HeartbeatRelay, TheLegComparesReadableSiblingsAndKeepsWhatItHeard) {
  ASSERT_TRUE(publish("a-notes", kAt));

  // Only this device: nothing heard, the alarm untouched.
  state_->entries.lock()->operator[]("a-notes").integrity = state::Integrity{1, 0, "old"};
  ASSERT_TRUE(classify("a-notes", kAt));
  {
    auto beat = state_->heartbeat.lock();
    ASSERT_TRUE(beat->heard_siblings);
    EXPECT_TRUE(beat->heard_siblings->heard.empty());
  }
  EXPECT_TRUE(state_->clone_vault_entry("a-notes")->integrity);

  // A sibling that agrees, one with no attestation and one sealed under
  // another key.
  hb::HeartbeatFrame agreeing;
  agreeing.issued_s = kAt - 5;
  agreeing.vaults.push_back(state_->heartbeat.lock()->vaults.at("a-notes"));
  attest_as(sibling(kSibling, "phone"), kSibling, agreeing, attest_key_);
  sibling(8, "tablet");
  attest_as(sibling(9, "desk"), 9, agreeing, key_of(90));
  // A demand of a device that left the account.
  state_->heartbeat.lock()->demands[state::kPagesDemands]["a-notes"][55] = hb::Suspicion{};

  log::CaptureLog capture;
  ASSERT_TRUE(classify("a-notes", kAt));
  {
    auto beat = state_->heartbeat.lock();
    EXPECT_EQ(beat->heard_siblings->heard,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{kSibling, kAt - 5}}));
    EXPECT_GT(beat->heard_siblings->read_seq, 0u);
  }
  EXPECT_FALSE(*state_->vault_demand_in_fourth_table("a-notes"));
  // Heard and in agreement with nothing standing: the alarm clears.
  EXPECT_FALSE(state_->clone_vault_entry("a-notes")->integrity);
  EXPECT_EQ(
      capture
          .with_message("the integrity alarm CLEARED: every sibling is heard and no demand stands")
          .size(),
      1u);
  auto check = *state_->fork_check.lock();
  ASSERT_TRUE(check && check->result);
  EXPECT_EQ(check->outcome, 0u);
  EXPECT_EQ(check->recorded_ms, kAt * 1000);
  EXPECT_EQ(check->result->siblings.size(), 3u);

  // A time whose milliseconds overflow saturates.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 1000 + 1;
  ASSERT_TRUE(classify("a-notes", huge));
  EXPECT_EQ(state_->fork_check.lock()->value().recorded_ms,
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(HeartbeatRelay, TheDeviceListComparesSiblingsWithThisDevicesOwnAttestation) {
  {
    auto conn = app_->store->lock();
    ASSERT_TRUE(conn);
    auto st = (*conn)->prepare("UPDATE account SET device_label = 'laptop' WHERE id = 0");
    ASSERT_TRUE(st && st->step());
  }
  // Before this device attested anything there is nothing to compare with.
  hb::HeartbeatFrame empty;
  empty.issued_s = kAt - 5;
  attest_as(sibling(kSibling, "phone"), kSibling, empty, attest_key_);
  auto before = devices::refresh(app_->scheduler->relay, *app_->store, *db_, *state_, &attest_key_);
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(before->devices.size(), 2u);
  EXPECT_FALSE(before->devices[1].agreement);

  ASSERT_TRUE(publish("a-notes", kAt));
  hb::HeartbeatFrame agreeing;
  agreeing.issued_s = kAt - 5;
  agreeing.vaults.push_back(state_->heartbeat.lock()->vaults.at("a-notes"));
  hb::HeartbeatFrame ahead = agreeing;
  ahead.vaults[0].totals[77] += 3;
  struct Case {
    std::uint64_t actor;
    const char* label;
    const hb::HeartbeatFrame& frame;
    std::optional<devices::DeviceView::Agreement> agreement;
  } const cases[] = {
      {kSibling, "phone", agreeing, devices::DeviceView::Agreement::InAgreement},
      {9, "desk", ahead, devices::DeviceView::Agreement::Behind},
  };
  attest_as(*siblings_.front(), kSibling, agreeing, attest_key_);
  attest_as(sibling(9, "desk"), 9, ahead, attest_key_);
  auto list = devices::refresh(app_->scheduler->relay, *app_->store, *db_, *state_, &attest_key_);
  ASSERT_TRUE(list) << list.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto row = std::find_if(list->devices.begin(), list->devices.end(),
                            [&](const auto& d) { return d.label == c.label; });
    ASSERT_NE(row, list->devices.end());
    EXPECT_EQ(row->agreement, c.agreement);
  }
  // Without the attestation key nothing can be compared.
  auto locked = devices::refresh(app_->scheduler->relay, *app_->store, *db_, *state_, nullptr);
  ASSERT_TRUE(locked);
  for (std::size_t i = 1; i < locked->devices.size(); ++i)
    EXPECT_FALSE(locked->devices[i].agreement) << locked->devices[i].label;
}

TEST_F(HeartbeatRelay, MoreThanThirtyTwoSiblingsAreAllComparedAndTheFirstThirtyTwoHeard) {
  const std::string raise = std::string(NOLVI_BINARY_DIR "/relay/nolvi-relay") +
                            " accounts set-device-limit " + kEmail + " 40 --db '" +
                            (relay().folder() / "db" / "relay.db").string() + "' >/dev/null";
  ASSERT_EQ(std::system(raise.c_str()), 0);
  httplib::Client hooks(relay().url());
  auto lifted = hooks.Post("/_test/limits", R"({"login":{"lift":true}})", "application/json");
  ASSERT_TRUE(lifted && lifted->status == 200);
  ASSERT_TRUE(publish("a-notes", kAt));
  // Every sibling attests another registry digest at the same clock.
  hb::HeartbeatFrame diverging;
  diverging.issued_s = kAt;
  diverging.vaults.push_back(state_->heartbeat.lock()->vaults.at("a-notes"));
  diverging.vaults[0].side_digest.fill(0xee);
  for (std::uint64_t i = 0; i < 33; ++i) {
    const std::uint64_t actor = 1000 + i;
    attest_as(sibling(actor, "device " + std::to_string(i)), actor, diverging, attest_key_);
  }
  log::CaptureLog quiet;  // one "armed" line per sibling
  ASSERT_TRUE(classify("a-notes", kAt));
  auto beat = state_->heartbeat.lock();
  EXPECT_EQ(beat->heard_siblings->heard.size(), 32u);
  EXPECT_EQ(beat->demands[state::kRegistryDigestDemands].at("a-notes").size(), 33u);
}

TEST_F(HeartbeatRelay, AnUnreadableDeviceListSkipsTheRunAndSaysSo) {
  ASSERT_TRUE(publish("a-notes", kAt));
  state_->heartbeat.lock()->demands[state::kPagesDemands]["a-notes"][55] = hb::Suspicion{};
  faults({{"rules", {{{"method", "GET"}, {"path", "/devices"}, {"status", 503}}}}});
  log::CaptureLog capture;
  ASSERT_TRUE(classify("a-notes", kAt));
  auto logged = capture.with_message(kSkipped);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("local_id"), "a-notes");
  EXPECT_TRUE(logged[0].field("error"));
  // Nothing was touched.
  EXPECT_TRUE(*state_->vault_demand_in_fourth_table("a-notes"));
  EXPECT_FALSE(state_->heartbeat.lock()->heard_siblings);
  EXPECT_FALSE(state_->fork_check.lock()->has_value());
}

TEST_F(HeartbeatRelay, ARefusedSessionIsRefreshedOnceForThePutAndTheList) {
  auto origin = credential::relay_origin(relay().url());
  ASSERT_TRUE(origin);
  account::session::NewSession stored;
  stored.email = kEmail;
  stored.origin = *origin;
  stored.bound_origin = *origin;
  stored.refresh_token = sync_protocol::SecretText(tokens_.refresh);
  ASSERT_TRUE(account::session::install_session(*app_->store, stored));

  app_->scheduler->relay.lock()->access_token = sync_protocol::SecretText(std::string("stale"));
  ASSERT_TRUE(publish("a-notes", kAt));
  EXPECT_EQ(puts(), 2u);
  EXPECT_EQ(sent("POST", "/auth/refresh").size(), 1u);
  EXPECT_TRUE(state_->heartbeat.lock()->published_attestation);

  faults({{"rules", {{{"method", "GET"}, {"path", "/devices"}, {"status", 401}}}}});
  ASSERT_TRUE(classify("a-notes", kAt));
  // The refused list is refreshed after and sent once more (a token near
  // its end may be refreshed before as well).
  EXPECT_EQ(sent("GET", "/devices").size(), 2u);
  EXPECT_GE(sent("POST", "/auth/refresh").size(), 2u);
  EXPECT_TRUE(state_->heartbeat.lock()->heard_siblings);
}

TEST_F(HeartbeatRelay, AVaultWithoutAnEntryOrAnIdIsLeftAlone) {
  ASSERT_TRUE(classify("a-notes", kAt));  // no entry yet
  ASSERT_TRUE(classify("nowhere", kAt));  // no vault id
  EXPECT_TRUE(sent("GET", "/devices").empty());
}

}  // namespace
}  // namespace nolvi::features::sync::drive::heartbeat

// The heartbeat against a real relay on loopback, two devices of one
// account: this device's attestation as the relay stores it and when it is
// sent again, and the heartbeat leg over the device list the relay serves.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "build_dirs.hpp"
#include "client/base/log_capture.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/devices/devices.hpp"
#include "tests/client/features/sync/drive/heartbeat/heartbeat_relay_fixture.hpp"

namespace nolvi::features::sync::drive::heartbeat {
namespace {

namespace hb = sync_protocol::heartbeat;
using testing::HeartbeatRelay;
using testing::kAt;
using testing::key_of;
using testing::kSibling;
using testing::vault_of;
constexpr std::string_view kOversize =
    "the device attestation is too large for the relay's slot and was not published";
constexpr std::string_view kSkipped =
    "heartbeat could not read the device list; fork detection skipped this round";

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
  EXPECT_GT(std::stoul(*logged[0].field("bytes")), relay_client::kAttestLimit);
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
  auto origin = relay_client::relay_origin(relay().url());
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

// The device list and device retirement requests, served as the sync worker
// serves them, against a real relay on loopback with two devices of one
// account.

#include "client/features/sync/devices/devices.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/kernel/clock.hpp"
#include "tests/client/features/sync/relay_client/account_fixture.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::devices {
namespace {

using platform::shell::Json;
using scheduler::Payload;
using scheduler::Reply;
using scheduler::RequestKind;
using scheduler::testing::SyncApp;

// The limit is on the value and not on the number of digits.
TEST(SyncDeviceActorId, ReadsHexWithAnOptionalPlusAndAtMostSixtyFourBits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // "+00ff" drops its plus and leading zeros and gives 255. The long run of zeros ending in 1 is
  // still 1, while "1ffffffffffffffff" needs 65 bits and is refused. One plus may lead, but a lone
  // plus or an empty text has no digits. Spaces, a minus and a 0x prefix are refused, not skipped.
  const Case cases[] = {
      {"+00ff", 255},
      {"00FF", 255},
      {"ffffffffffffffff", 18'446'744'073'709'551'615ULL},
      {"0000000000000000000000001", 1},
      {"0x1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1ffffffffffffffff", std::nullopt},
      {"g", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_actor_id(c.text), c.value);
  }
}

// Runs an app whose config points at the base fixture's relay. The tests send it one request at a
// time and check both the reply and what the relay's journal recorded, which tells an answer from
// the cache from one that went to the relay.
class SyncDevices : public relay_client::testing::AccountFixture {
 protected:
  void SetUp() override {
    // The base goes first, since the config below needs the relay's address.
    AccountFixture::SetUp();
    app_.emplace("version = 1\n[sync]\nemail = \"" + std::string(kEmail) + "\"\nrelay_url = \"" +
                     relay().url() + "\"\n",
                 signed_in());
    auto actor = app_->store->device_actor_id();
    ASSERT_TRUE(actor);
    actor_ = *actor;
    // This name lives in the account store. Tests register the device at the relay under another
    // name, so a label shows which source it came from.
    label("laptop");
  }
  void TearDown() override { app_.reset(); }

  // Writes the account row directly, so a test can store a blank name. The lock is held until the
  // function returns, after the statement is gone.
  void label(std::string_view text) {
    auto conn = app_->store->lock();
    ASSERT_TRUE(conn);
    auto st = (*conn)->prepare("UPDATE account SET device_label = ?1 WHERE id = 0");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, text));
    ASSERT_TRUE(st->step());
  }

  // The form the device list uses: sixteen lower-case digits padded with zeros, so 0x2a is
  // 000000000000002a.
  std::string own_hex() const { return fmt::format("{:016x}", actor_); }

  Json refresh() {
    Reply r = app_->step(RequestKind::RefreshDevices);
    EXPECT_TRUE(r) << r.error().message();
    // EXPECT_TRUE records a failure and carries on, so this return keeps std::get from reading a
    // Reply that holds an error.
    if (!r) return Json();
    return std::get<Json>(*r);
  }

  std::size_t listings() { return sent("GET", "/devices").size(); }
  // Counts every DELETE whatever its path, so a zero shows that no device at all was asked to be
  // removed.
  std::size_t deletes() {
    std::size_t n = 0;
    for (const auto& e : journal())
      if (e["method"] == "DELETE") ++n;
    return n;
  }

  // Optional because the app can be built only once the relay runs and its address is known.
  std::optional<SyncApp> app_;
  std::uint64_t actor_ = 0;
};

TEST_F(SyncDevices, ARefreshListsThisDeviceFirstThenAnswersFromTheCacheForFiveSeconds) {
  register_device(actor_, "laptop (relay)");
  register_device(0x2a, "phone");
  Json j = refresh();
  ASSERT_EQ(j["devices"].size(), 2u);
  const Json& mine = j["devices"][0];
  EXPECT_EQ(mine["actor"], own_hex());
  EXPECT_EQ(mine["actor"].get<std::string>().size(), 16u);
  EXPECT_EQ(mine["this_device"], true);
  // The relay's name for this device is shown after a successful read.
  EXPECT_EQ(mine["label"], "laptop (relay)");
  EXPECT_TRUE(mine["last_seen_ms"].is_number());
  EXPECT_TRUE(mine["agreement"].is_null());
  const Json& phone = j["devices"][1];
  EXPECT_EQ(phone["actor"], "000000000000002a");
  EXPECT_EQ(phone["label"], "phone");
  EXPECT_EQ(phone["this_device"], false);
  EXPECT_TRUE(phone["last_heard_s"].is_null());
  EXPECT_EQ(phone["stale"], false);
  EXPECT_EQ(j["others_status"], "ok");
  EXPECT_TRUE(j["refreshed_at_ms"].is_number());
  // A whole number of seconds, although the field is in milliseconds.
  EXPECT_EQ(j["refreshed_at_ms"].get<std::uint64_t>() % 1000, 0u);
  std::vector<std::string> order;
  // The order of the keys is checked as well as their names, so adding, dropping or moving a field
  // fails here.
  for (auto it = phone.begin(); it != phone.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"actor", "label", "last_seen_ms", "this_device",
                                             "last_heard_s", "agreement", "stale"}));
  EXPECT_EQ(listings(), 1u);

  // Within five seconds: no relay call, the cached rows with this device's
  // own row built from the account store.
  Json again = refresh();
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(again["devices"][0]["label"], "laptop");
  EXPECT_EQ(again["devices"][1], phone);
  EXPECT_EQ(again["refreshed_at_ms"], j["refreshed_at_ms"]);

  // The same through the synchronous reader, and the kernel's view names
  // both devices.
  auto state = app_->app.states().try_get<drive::state::SyncState>();
  // No request is sent: the list is built from the account store and the shared state, and it must
  // write out exactly as the throttled reply did.
  auto cached = cached_list(*app_->store, *state);
  ASSERT_TRUE(cached);
  EXPECT_EQ(write_device_list(*cached), again);
  auto names = state->device_entries();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);

  // Once the throttle has passed, the relay is read again.
  app_->scheduler->clock = [] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(6);
  };
  refresh();
  EXPECT_EQ(listings(), 2u);
}

TEST_F(SyncDevices, WithTheRelayStoppedThisDeviceAloneAndTheRequestSucceeds) {
  register_device(0x2a, "phone");
  // The phone is registered before the relay goes, so its absence from the list comes from the
  // failed read. The failure is reported in others_status while the request itself succeeds.
  relay_.reset();
  Json j = refresh();
  ASSERT_EQ(j["devices"].size(), 1u);
  EXPECT_EQ(j["devices"][0]["actor"], own_hex());
  EXPECT_EQ(j["devices"][0]["label"], "laptop");
  EXPECT_TRUE(j["devices"][0]["last_seen_ms"].is_null());
  EXPECT_EQ(j["others_status"], "unreachable");
  EXPECT_TRUE(j["refreshed_at_ms"].is_null());
  // Nothing is cached from a failed read.
  auto state = app_->app.states().try_get<drive::state::SyncState>();
  auto cached = cached_list(*app_->store, *state);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->others_status, OthersStatus::Unreachable);
  EXPECT_EQ(cached->devices.size(), 1u);
}

// Both halves start from an access token the relay refuses. What differs is the stored session:
// without one the status is "unauthorized", and with one whose refresh token is refused too it is
// "session-expired".
TEST_F(SyncDevices, ARefusedSessionIsUnauthorizedOrExpiredWhenTheRefreshTokenIsRefused) {
  app_->scheduler->relay.lock()->access_token = sync_protocol::SecretText(std::string("stale"));
  // No stored session: the refresh cannot run, the relay refused the session.
  Json refused = refresh();
  EXPECT_EQ(refused["others_status"], "unauthorized");
  EXPECT_EQ(refused["devices"].size(), 1u);

  // A stored session whose refresh token the relay refuses.
  auto origin = relay_client::relay_origin(relay().url());
  ASSERT_TRUE(origin);
  account::session::NewSession fresh;
  fresh.email = kEmail;
  fresh.origin = *origin;
  fresh.bound_origin = *origin;
  fresh.refresh_token = sync_protocol::SecretText(std::string("not-a-token"));
  ASSERT_TRUE(account::session::install_session(*app_->store, fresh));
  app_->scheduler->relay.lock()->access_token = sync_protocol::SecretText(std::string("stale"));
  // Moves time well past the throttle, so the second refresh cannot be answered from the first.
  app_->scheduler->clock = [] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(60);
  };
  Json expired = refresh();
  EXPECT_EQ(expired["others_status"], "session-expired");
  // The expiry is also recorded in the account store, and the cached list below reports it without
  // another request.
  EXPECT_TRUE(app_->store->session_expired());
  auto state = app_->app.states().try_get<drive::state::SyncState>();
  auto cached = cached_list(*app_->store, *state);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->others_status, OthersStatus::SessionExpired);
}

// A suspension has no status of its own in the list, which says "unreachable". The reason and the
// relay's sentence go to the account store's notice, and the next successful listing takes the
// notice down again.
TEST_F(SyncDevices, TheListingKeepsTheSuspensionNoticeInStep) {
  faults({{"rules",
           {{{"method", "GET"},
             {"path", "/devices"},
             {"status", 403},
             {"body", R"({"kind":"suspended","sentence":"Unpaid since May."})"}}}}});
  Json suspended = refresh();
  EXPECT_EQ(suspended["others_status"], "unreachable");
  auto notice = app_->store->suspension_notice();
  EXPECT_TRUE(notice.raised);
  EXPECT_EQ(notice.sentence, "Unpaid since May.");

  // An empty rule set replaces the 403, so the relay answers the listing itself again.
  faults({{"rules", nlohmann::json::array()}});
  app_->scheduler->clock = [] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(60);
  };
  EXPECT_EQ(refresh()["others_status"], "ok");
  EXPECT_FALSE(app_->store->suspension_notice().raised);
}

// A name of spaces counts as no name, and the whole request fails. This differs from a relay that
// cannot be reached, where the reply still lists this device.
TEST_F(SyncDevices, ADeviceWithoutANameFailsTheRefresh) {
  for (const char* blank : {"  ", ""}) {
    SCOPED_TRACE(blank);
    label(blank);
    Reply r = app_->step(RequestKind::RefreshDevices);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync error: this device has no name. Sign in again");
  }
  // Spaces matter for the blank test alone: a name with other characters is returned with its
  // padding.
  label(" padded ");
  auto kept = local_label(*app_->store);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, " padded ");
}

// Text that does not parse and this device's own id are turned down by separate checks, each with
// its own message, and both come before the relay is asked to delete.
TEST_F(SyncDevices, RetireSendsTheActorAndRefusesBeforeAnyRelayCall) {
  register_device(255, "old phone");
  // The held account key is the one the relay's capability was made with.
  ASSERT_TRUE(
      app_->session->cache_keys(kEmail, wrapping_, wrapping_, kernel::clock::unix_now_secs()));
  struct Case {
    std::string text;
    std::string error;
  };
  // The message repeats the text as given, which is why the " 1" case has two spaces after the
  // colon.
  const std::vector<Case> refusals = {
      {"0x1", "sync error: invalid device actor id: 0x1"},
      {"-1", "sync error: invalid device actor id: -1"},
      {" 1", "sync error: invalid device actor id:  1"},
      {"1ffffffffffffffff", "sync error: invalid device actor id: 1ffffffffffffffff"},
      {own_hex(), "sync error: this is the current device. Use Sign out to remove it, not Retire"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.text);
    Payload p;
    p.actor = c.text;
    Reply r = app_->step(RequestKind::RetireDevice, std::move(p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Checked once after the loop, so it covers all the refusals together.
  EXPECT_EQ(deletes(), 0u);

  Payload p;
  p.actor = "+00ff";
  Reply r = app_->step(RequestKind::RetireDevice, std::move(p));
  ASSERT_TRUE(r) << r.error().message();
  // The id is read as hex but sent in decimal: "+00ff" becomes /devices/255, the device registered
  // above.
  auto sent_delete = sent("DELETE", "/devices/255");
  ASSERT_EQ(sent_delete.size(), 1u);
  EXPECT_EQ(sent_delete[0]["status"], 200);
}

// The device is registered and "ff" is a valid id for it. Unlike the test above, no account keys
// are cached, so the request stops with an error asking for the unlock and no DELETE is sent.
TEST_F(SyncDevices, RetireWhileLockedNeedsTheUnlock) {
  register_device(255, "old phone");
  Payload p;
  p.actor = "ff";
  Reply r = app_->step(RequestKind::RetireDevice, std::move(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommandError::Kind::AccountWriteNeedsUnlock);
  EXPECT_EQ(deletes(), 0u);
}

}  // namespace
}  // namespace nolvi::features::sync::devices

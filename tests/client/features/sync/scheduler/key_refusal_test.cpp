// The worker after the relay refused this device's key: against a real
// relay whose fault script refuses one request, and the classification of
// which password the refusal calls for.

#include <gtest/gtest.h>

#include <future>

#include "client/base/log_capture.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/kernel/clock.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

using testing::id_of;
using testing::key_of;
using testing::SyncApp;
using namespace std::chrono_literals;

// The config, the session and the cached keys have to name the same account, so they share this
// constant.
constexpr std::string_view kEmail = "ada@example.com";

// Sets up a signed-in device whose RetireDevice request the relay answers with a refused account
// key. The device holds a session, cached account keys and two unlocked vault keys, so that a test
// can see each of them go.
class SyncKeyRefusal : public relay_client::testing::RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    tokens_ = sign_in(std::string(kEmail));
    relay_client::RelayClient c = client(relay().url());
    c.access_token = sync_protocol::SecretText(tokens_.access);
    // The app is built late, and held in an optional, because its config needs the relay's URL and
    // its client needs the access token from the sign-in.
    app_.emplace("version = 1\n[sync]\nemail = \"" + std::string(kEmail) + "\"\nrelay_url = \"" +
                     relay().url() + "\"\n",
                 std::move(c));
    SyncApp& s = *app_;
    auto origin = relay_client::relay_origin(relay().url());
    ASSERT_TRUE(origin);
    account::session::NewSession fresh;
    fresh.email = std::string(kEmail);
    fresh.origin = *origin;
    fresh.bound_origin = *origin;
    fresh.refresh_token = sync_protocol::SecretText(tokens_.refresh);
    // Gives the account row an origin and a refresh token. The test later reads session_origin as
    // NULL, which means something because it was set here.
    ASSERT_TRUE(account::session::install_session(*s.store, fresh));
    // One key goes in the current map and one in the history map, so a clean-up that forgot just
    // one of the maps would show.
    ASSERT_TRUE(s.unlocked->insert_key(id_of(1), key_of(1)));
    ASSERT_TRUE(s.unlocked->insert_history_key(id_of(2), key_of(2)));
    ASSERT_TRUE(
        s.session->cache_keys(kEmail, key_of(3), key_of(4), kernel::clock::unix_now_secs()));
    // The device retirement is refused as a key the relay no longer takes.
    faults({{"rules",
             {{{"method", "DELETE"},
               {"path", "/devices/5"},
               {"status", 403},
               {"body", R"({"kind":"account_write_refused"})"}}}}});
    // This handler makes one request to the path the fault rule matches and passes the relay's
    // error on unchanged, since the worker has to recognise the refusal from the reply.
    s.bind(RequestKind::RetireDevice, [](HandlerContext& c) -> Reply {
      // The account key is still held while the request is served; it is dropped afterwards.
      EXPECT_TRUE(c.account_key);
      auto r = relay_client::delete_device(c.scheduler.relay, key_of(9), 5);
      if (!r) return std::unexpected(r.error());
      return ReplyValue();
    });
  }

  void TearDown() override { app_.reset(); }

  // Gives the relay's journal as "METHOD target" strings in journal order, so that two requests
  // can be compared by position.
  std::vector<std::string> relay_requests() {
    std::vector<std::string> out;
    for (const auto& e : journal()) {
      out.push_back(e["method"].get<std::string>() + " " + e["target"].get<std::string>());
    }
    return out;
  }

  log::CaptureLog capture_;
  relay_client::testing::Tokens tokens_;
  std::optional<SyncApp> app_;
};

// Runs the worker through one refused request and checks the order of events: the reply, then the
// end of the session, with the refused request ahead of the logout at the relay.
TEST_F(SyncKeyRefusal, TheReplyGoesFirstThenTheSessionEndsAndEveryKeyIsForgotten) {
  SyncApp& s = *app_;
  auto [request, receiver] = SyncApp::request(RequestKind::RetireDevice);
  std::optional<Reply> reply_at_end;
  int ended = 0;
  // Lets the test thread wait for an event that is raised while the worker handles the refusal.
  std::promise<void> done;
  s.app.events().listen("sync://session-ended", [&](const platform::shell::Json& payload) {
    EXPECT_TRUE(payload.is_null());
    // The request was served in full before: its reply is waiting.
    if (ended++ == 0) {
      // Taking the reply inside the listener is what proves the order: the handling is still under
      // way, so the reply must have been sent before it began. The count guards the promise,
      // because a second set_value would throw, while a repeated event still shows in the count
      // checked below.
      reply_at_end = receiver.recv();
      done.set_value();
    }
  });
  s.start();
  s.scheduler->submit(std::move(request));
  ASSERT_EQ(done.get_future().wait_for(120s), std::future_status::ready);
  // One more request round trip: the worker is past the handling.
  s.bind(RequestKind::RelayHealth, [](HandlerContext&) -> Reply { return ReplyValue(); });
  // The session-ended event comes in the middle of the handling, so the promise alone does not
  // show that the keys and the row are done. A later request that has been answered does.
  EXPECT_TRUE(s.scheduler->ask(RequestKind::RelayHealth, {}));
  s.stop();

  ASSERT_TRUE(reply_at_end);
  ASSERT_FALSE(*reply_at_end);
  EXPECT_EQ(relay_client::untraced(reply_at_end->error()).kind(),
            CommandError::Kind::AccountWriteRefused);
  EXPECT_EQ(ended, 1);

  auto sent = relay_requests();
  auto refused = std::find(sent.begin(), sent.end(), "DELETE /devices/5");
  auto logout = std::find(sent.begin(), sent.end(), "POST /auth/logout");
  ASSERT_NE(refused, sent.end());
  ASSERT_NE(logout, sent.end());
  // Both iterators point into the same vector, so the smaller one is the earlier request.
  EXPECT_LT(refused, logout);

  // Reads as one row: 1 says that session_origin is NULL, and the second column records which
  // password is asked for. No re-wraps were staged here, so it is the master password.
  EXPECT_EQ(s.rows("SELECT session_origin IS NULL, key_refused FROM account"),
            "1|master-password\n");
  EXPECT_FALSE(*s.unlocked->contains(id_of(1)));
  EXPECT_FALSE(*s.unlocked->contains(id_of(2), kernel::account::UnlockedKeys::Map::History));
  auto held = s.session->held_or_cached(kEmail, credential::kDefaultKeyLifetime,
                                        kernel::clock::unix_now_secs());
  ASSERT_TRUE(held);
  // The lookup itself succeeds but holds no key: neither the memory nor the cache still has one.
  EXPECT_FALSE(*held);
  // The shared client must lose its access token as well, and its refusal mark is reset so that
  // the same refusal is not handled twice.
  EXPECT_FALSE(s.scheduler->relay.lock()->access_token);
  EXPECT_FALSE(s.scheduler->relay.lock()->account_write_refused);

  auto warned = capture_.with_message(
      "the relay refused this device's key for the account; signed out until the master password "
      "is entered");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, "nolvi_client_lib::features::sync::scheduler");
  EXPECT_EQ(warned[0].field("refusal"), "MasterPassword");
}

// ---- Which password ----

// An account with [sync]'s e-mail, a held key and staged re-wraps as a
// case needs them.
struct Staged {
  // No relay_url is set, since these cases work on the local store and keys.
  SyncApp s{"version = 1\n[sync]\nemail = \"ada@example.com\"\n"};

  // A vault key sealed under `key` for the vault `vault`.
  static std::vector<std::uint8_t> wrapped_under(const sync_protocol::Key& key,
                                                 const sync_protocol::VaultId& vault) {
    sync_protocol::Nonce nonce{};
    // A fixed nonce makes the wrap the same on each run. The sealed key, key_of(0x55), does not
    // vary between the cases; what counts is whether the wrap opens.
    nonce.fill(7);
    return keys::encode_sealed_key(sync_protocol::seal::seal_dek(key, nonce, vault, key_of(0x55)));
  }

  void stage(const sync_protocol::Key& under) {
    account::PendingRewrapRow row;
    row.local_vault_id = "v1";
    // The wrap below is sealed for the vault this row names, which leaves the sealing key as the
    // one thing that differs between an opening and a non-opening case.
    row.vault_id.assign(16, 0x11);
    row.new_wrapped = wrapped_under(under, id_of(0x11));
    ASSERT_TRUE(account::write_pending_rewraps(*s.store, {row}, 1));
  }

  void hold(const sync_protocol::Key& key) {
    ASSERT_TRUE(
        s.session->cache_keys("ada@example.com", key, key_of(4), kernel::clock::unix_now_secs()));
  }
};

// Joins the Staged helpers to a gtest fixture for TEST_F. The table test below uses plain TEST
// because it needs a new Staged for each case.
struct KeyRefusalKind : ::testing::Test, Staged {};

TEST(SyncKeyRefusalKind, OnlyAHeldKeyThatOpensTheStagedWrapsIsTheOldPassword) {
  struct Case {
    const char* name;
    bool held;
    bool staged;
    bool opens;
    KeyRefusal expected;
  };
  // `opens` matters when something is staged: true stages under key_of(3), the key that is held,
  // and false under key_of(8). So the third case can open its wrap and means the password from
  // before the change, while the fourth holds key 3 against a wrap of key 8 and falls back to the
  // master password.
  const Case cases[] = {
      {"no held key", false, true, true, KeyRefusal::MasterPassword},
      {"nothing staged", true, false, false, KeyRefusal::MasterPassword},
      {"the held key opens the re-wraps", true, true, true, KeyRefusal::PasswordBeforeChange},
      {"the re-wraps are another key's", true, true, false, KeyRefusal::MasterPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and key cache for each case, so that a key or a row from the case before cannot
    // decide this one.
    Staged fresh;
    if (c.held) fresh.hold(key_of(3));
    if (c.staged) fresh.stage(c.opens ? key_of(3) : key_of(8));
    EXPECT_EQ(classify_key_refusal(fresh.s.app, *fresh.s.store), c.expected);
  }
}

TEST_F(KeyRefusalKind, TheWorkerRecordsPasswordBeforeChangeAndTellsTheFrontEnd) {
  log::CaptureLog capture;
  hold(key_of(3));
  stage(key_of(3));
  int ended = 0;
  s.app.events().listen("sync://session-ended", [&](const platform::shell::Json&) { ++ended; });
  // Called directly on the test's thread with no worker started, so the event has been raised by
  // the time the call returns.
  handle_key_refusal(s.app, *s.scheduler);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(s.rows("SELECT key_refused FROM account"), "password-before-change\n");
  auto warned = capture.with_message(
      "the relay refused this device's key for the account; signed out until the master password "
      "is entered");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("refusal"), "PasswordBeforeChange");
}

TEST_F(KeyRefusalKind, AnUnreadableStoreLeavesTheMasterPasswordAndSaysSo) {
  log::CaptureLog capture;
  hold(key_of(3));
  // The guard is a temporary that is released at the end of this statement, so the lock below can
  // be taken.
  ASSERT_TRUE(s.store->lock());
  {
    // The inner scope gives the connection back before the classification, which has to read
    // through the same store.
    auto conn = s.store->lock();
    ASSERT_TRUE((*conn)->exec("DROP TABLE pending_rewrap"));
  }
  // The failed read is not passed on as an error. It falls back to the master password and leaves
  // a warning, even though a key is held.
  EXPECT_EQ(classify_key_refusal(s.app, *s.store), KeyRefusal::MasterPassword);
  auto warned = capture.with_message(
      "could not read whether this device holds an open password change's key");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "nolvi_client_lib::features::sync::key_refusal");
}

}  // namespace
}  // namespace nolvi::features::sync::scheduler

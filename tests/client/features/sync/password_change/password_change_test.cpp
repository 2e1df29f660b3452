// The master-password change on a real relay: devices of one account, each
// with its own data root (account.db, the vaults' sync.db files and a
// config.toml), whose account was registered under a real password's keys.
// The change, its resume and take-over, its plan and write-back, and its
// settling at sign-in and unlock.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/password_change/password_change.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"
#include "tests/client/support/config_file.hpp"
#include "tests/client/support/sql_rows.hpp"

namespace nolvi::features::sync::password_change::testing {
namespace {

namespace derive = sync_protocol::derive;
namespace seal = sync_protocol::seal;
using sync_protocol::Bytes;
using sync_protocol::Id16;
using sync_protocol::Key;
using sync_protocol::SecretText;
using Kind = CommandError::Kind;

constexpr const char* kEmail = "ada@example.com";
// The account is registered under kOld and changes go to kNew. kOther is the third password, used
// as a competing target, a further change or a wrong guess.
constexpr const char* kOld = "correct horse battery staple";
constexpr const char* kNew = "a brand new passphrase here";
constexpr const char* kOther = "quite another passphrase";

const CommandError& untraced(const CommandError& e) { return relay_client::untraced(e); }

// One device with everything a password change touches. The folder is declared first and so
// destroyed last, after the stores that keep files in it.
struct Device {
  relay::testing::TempFolder data;
  std::shared_ptr<account::Store> store;
  std::unique_ptr<relay_client::SharedRelayClient> relay;
  std::unique_ptr<db::SyncDb> sync;
  std::unique_ptr<credential::SessionKeys> session;
  std::unique_ptr<test::ConfigFile> config;
  kernel::account::UnlockedKeys unlocked;

  // Made anew for each call from the members device() fills in; before that the pointers are null.
  Context ctx() { return {*relay, *sync, *session, *store, config->state()}; }
  // Reads account.db under the store's lock, held for the length of the query.
  std::string rows(std::string_view sql) {
    auto conn = store->lock();
    EXPECT_TRUE(conn);
    return conn ? test::sql_rows(**conn, sql) : "";
  }
  // A load error fails the test and then reads as no kit, so a caller need only check for a value.
  std::optional<account::StoredRecoveryKit> kit() {
    auto k = account::load_recovery_kit(*store);
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : std::nullopt;
  }
};

// One account on a real relay and as many devices as a test asks for. device() builds them;
// give_kit(), root_vault() and dek_vault() give them keys to rewrap; change() runs the code under
// test. since(), pending() and kdf() then show what was sent and what is still open on the device.
class PasswordChange : public relay_client::testing::RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    auto origin = relay_client::relay_origin(relay().url());
    ASSERT_TRUE(origin);
    // Has to be set before the first call to keys(), since the origin goes into the derivation and
    // the results are cached.
    origin_ = *origin;
    tokens_ = relay_client::testing::Tokens{};
    const auto& old = keys(kOld);
    // Registers the account under the old password. What goes to the relay is the auth hash and
    // the verifier, both derived; the password itself is not sent.
    tokens_ = sign_in(kEmail, sync_protocol::hex_lower(old.auth_hash.span()), verifier(kOld));
    ASSERT_FALSE(tokens_.access.empty());
  }

  // The password's keys, derived once per test (the Argon2 work is slow).
  const derive::PasswordKeys& keys(const std::string& password) {
    // The returned reference stays good while further passwords are derived, because std::map does
    // not move its elements on insertion. Tests rely on this when they hold on to keys(kNew) and
    // call keys() again.
    auto it = derived_.find(password);
    if (it == derived_.end()) {
      auto k = derive::password_keys(
          kEmail,
          sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(password.data()),
                                  password.size()),
          1, origin_);
      EXPECT_TRUE(k);
      it = derived_.emplace(password, std::move(*k)).first;
    }
    return it->second;
  }
  // Depends on both the password's wrapping key and the relay's origin, so one password gives
  // different write keys at different relays.
  Key write_key(const std::string& password) {
    return derive::account_write_key(
        keys(password).wrapping_key,
        sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(origin_.data()),
                                origin_.size()));
  }
  // The SHA-256 of the write key. Registration takes this value, while a kit upload presents the
  // write key itself.
  std::array<std::uint8_t, 32> verifier(const std::string& password) {
    const Key w = write_key(password);
    return sync_protocol::sha256(w.span());
  }

  // A device signed in to the account with the vaults `ids` configured;
  // device A also holds the session's refresh token.
  std::unique_ptr<Device> device(const std::string& access, const std::vector<std::string>& ids,
                                 bool with_refresh = false) {
    // Builds the device in dependency order: the account store, the relay client, sync.db, the
    // session keys, then the config that names the vaults.
    auto d = std::make_unique<Device>();
    d->store = account::open_or_degrade(d->data.path(), kernel::exhaustion::ExhaustionState());
    EXPECT_TRUE(d->store->device_actor_id());
    d->relay = std::make_unique<relay_client::SharedRelayClient>(client(relay().url()));
    // The token is placed in the client directly, so building a device makes no sign-in request of
    // its own.
    d->relay->lock()->access_token = SecretText(access);
    d->sync =
        std::make_unique<db::SyncDb>(d->data.path(), kernel::exhaustion::ExhaustionState(), false);
    d->session = std::make_unique<credential::SessionKeys>(nullptr);
    std::string text =
        "[sync]\nrelay_url = \"" + relay().url() + "\"\nemail = \"" + kEmail + "\"\n\n";
    // An empty list gives a config without vaults. Being listed here does not give a vault any
    // keys; the helpers below do that.
    for (const auto& id : ids) {
      text += "[[vaults]]\nid = \"" + id + "\"\nname = \"Vault " + id + "\"\npath = \"/srv/" + id +
              "\"\n\n";
    }
    d->config = std::make_unique<test::ConfigFile>(text);
    // The stored session is what allows a token refresh. One test needs it, to see a wrong
    // password refused after the session was refreshed.
    if (with_refresh) {
      account::session::NewSession s;
      s.email = kEmail;
      s.origin = origin_;
      s.bound_origin = origin_;
      s.refresh_token = SecretText(tokens_.refresh);
      auto r = account::session::install_session(*d->store, s);
      EXPECT_TRUE(r) << r.error().message();
    }
    auto conn = d->store->lock();
    // Runs after install_session(), so that devices with and without a stored session end up with
    // the same version and address in the account row.
    EXPECT_TRUE(
        (*conn)->exec(std::string("UPDATE account SET kdf_version = 1, email = '") + kEmail + "'"));
    return d;
  }

  // Gives a further device a token of its own. Once a change has gone through, kNew has to be
  // passed, because the relay then refuses the old password.
  std::string login_access(const std::string& password = kOld) {
    httplib::Client http(relay().url());
    nlohmann::json body{{"email", kEmail},
                        {"auth_hash", sync_protocol::hex_lower(keys(password).auth_hash.span())}};
    auto res = http.Post("/auth/login", body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res && res->status == 200
               ? nlohmann::json::parse(res->body)["access_token"].get<std::string>()
               : "";
  }

  // The account's kit: generation 0 under the old password, not yet
  // published (turning the first vault on publishes it).
  void give_kit(Device& d) {
    // Seals the fixed seed under the old password for generation 0. A change moves the kit on to
    // generation 1.
    auto wrap = keys::seal_with_random_nonce(keys(kOld).wrapping_key, 0, seed_);
    ASSERT_TRUE(wrap);
    account::StoredRecoveryKit k;
    k.email = kEmail;
    k.wrapped_seed = *wrap;
    ASSERT_TRUE(account::store_recovery_kit(*d.store, k));
  }
  // A vault turned on for sync: a root minted, published and bound.
  void root_vault(Device& d, const std::string& id) {
    // The root is wrapped under the old password, so this belongs before a change. A test that
    // needs a root on a device signed in with kNew copies the row from another device instead.
    auto r = keys::unlock_vault_key(*d.relay, *d.sync, *d.store, d.unlocked, id,
                                    keys(kOld).wrapping_key);
    ASSERT_TRUE(r) << r.error().message();
  }
  // A vault whose sync store holds only a data key wrapped under `under`.
  void dek_vault(Device& d, const std::string& id, const Key& under, bool enabled, std::uint8_t n) {
    // `n` fills the vault id and is also the first byte of the data key. A test can therefore
    // rebuild the id when it opens the key: a vault made with 4 has an id of sixteen bytes of 4.
    // Passing a key that no password gives as `under` makes a vault the change cannot open.
    Id16 vault;
    vault.fill(n);
    Key dek;
    dek.data()[0] = n;
    ASSERT_TRUE(d.sync->store_vault_id(id, vault));
    // The wrap is tied to the vault id, so opening it later needs the same id as well as the right
    // key.
    auto wrapped = keys::fenced::seal_with_fresh_nonce(under, vault, dek);
    ASSERT_TRUE(wrapped);
    ASSERT_TRUE(d.sync->store_wrapped_dek(id, *wrapped));
    ASSERT_TRUE(d.sync->set_enabled(id, enabled));
  }

  Result<void> change(Device& d, const std::string& current, const std::string& next,
                      bool current_refused = false) {
    // Named locals, so that both passwords live until the call has returned.
    const SecretText now(current), then(next);
    return change_master_password(d.ctx(), {now, then, 1, 1, false, current_refused});
  }
  Result<CurrentPasswordCheck> check(Device& d, const std::string& password) {
    return verify_current_password(*d.relay, kEmail, SecretText(password));
  }

  // A position in the journal, to be taken after the setup: creating a root sends requests of its
  // own, which would otherwise be counted with the change's.
  std::size_t mark() { return journal().size(); }
  // "METHOD /path" of the requests since `from`, ids cut off after
  // "/roots/", test hooks left out.
  std::vector<std::string> since(std::size_t from) {
    std::vector<std::string> out;
    const auto all = journal();
    for (std::size_t i = from; i < all.size(); ++i) {
      std::string target = all[i]["target"];
      if (target.starts_with("/_test/")) continue;
      // Root ids are random, so they are cut off: "/roots/" is seven characters, and "/roots/00ff"
      // becomes "/roots/".
      if (auto at = target.find("/roots/"); at != std::string::npos) target.resize(at + 7);
      out.push_back(std::string(all[i]["method"]) + " " + target);
    }
    return out;
  }
  // Drops what came before the lease request, so that expected lists begin at the same point. If
  // no lease was asked for, the list is empty.
  std::vector<std::string> after_begin(std::size_t from) {
    auto all = since(from);
    auto it = std::find(all.begin(), all.end(), "POST /account/key-epoch/begin");
    return std::vector<std::string>(it, all.end());
  }
  std::size_t count_of(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // Sets the account's key epoch behind the devices' backs, as a change made elsewhere would. It
  // also ends a lease that is open; several tests use it for that.
  void hook_key_epoch(const nlohmann::json& change) {
    httplib::Client hooks(relay().url());
    nlohmann::json body = change;
    body["email"] = kEmail;
    auto res = hooks.Post("/_test/key-epoch", body.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // The open change's records on `d`: rows as "local|put_done|epoch".
  std::string pending(Device& d) {
    // Example: "v1|1|1\nv3|0|1\n" says that v1's new wrap has been put, v3's is still owed, and
    // both were stamped at epoch 1. No rows, and so an empty string, means no vault is waiting.
    return d.rows("SELECT local_vault_id, put_done, key_epoch FROM pending_rewrap ORDER BY 1");
  }
  // Reads "1|NULL|NULL" when no change is open and "1|1|1" while one is, since change() keeps the
  // version the same on both sides.
  std::string kdf(Device& d) {
    return d.rows("SELECT kdf_version, change_from_kdf, change_to_kdf FROM account");
  }

  // A change to kNew whose flip the relay takes while every answer to it
  // is lost: the rows all put, the staged seed on the relay.
  void lose_flip_answers(Device& d) {
    // With "run" set to "after" the relay carries out the request and the answer is then replaced
    // by the 400. The count of 10 leaves room for the client to ask again and still learn nothing.
    faults({{"rules",
             {{{"method", "POST"},
               {"path", "/auth/change-password"},
               {"run", "after"},
               {"status", 400},
               {"count", 10}}}}});
    ASSERT_FALSE(change(d, kOld, kNew));
    EXPECT_NE(pending(d), "");
    // Lifts the rule, so that whatever the test does next gets the relay's real answers.
    faults({{"rules", nlohmann::json::array()}});
  }

  std::string origin_;
  relay_client::testing::Tokens tokens_;
  std::map<std::string, derive::PasswordKeys> derived_;
  // Fixed bytes counting up from 0x60.
  Key seed_ = [] {
    Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(0x60 + i);
    return k;
  }();
};

// Follows one undisturbed change through all its results: the order of the requests, the body of
// the flip, which password the relay takes afterwards, and the wraps in account.db, in sync.db and
// on the relay.
TEST_F(PasswordChange, AFreshChangeRewrapsEveryKeyThenFlipsAndWritesBack) {
  auto a = device(tokens_.access, {"v1", "v2", "v3"});
  give_kit(*a);
  root_vault(*a, "v1");
  root_vault(*a, "v2");
  // v3 is held under v1's root: two rows naming one root.
  auto v1 = a->store->load_vault_root("v1");
  ASSERT_TRUE(v1 && *v1);
  Id16 g3;
  g3.fill(0x33);
  {
    // The copy keeps v1's root but gets its own generation, and sync.db has to carry that
    // generation as the vault's id for the two stores to agree.
    auto row = **v1;
    row.generation = g3;
    ASSERT_TRUE(a->store->set_vault_root("v3", row));
    ASSERT_TRUE(a->sync->store_vault_id("v3", g3));
    ASSERT_TRUE(a->sync->set_enabled("v3", true));
  }

  const auto from = mark();
  auto done = change(*a, kOld, kNew);
  ASSERT_TRUE(done) << done.error().message();
  // Three vaults but two roots, so two PUTs and two GETs: v3 shares v1's root and adds none. The
  // flip comes last, because from then on the relay accepts only the new password and the roots
  // must already open under it.
  EXPECT_EQ(after_begin(from),
            (std::vector<std::string>{"POST /account/key-epoch/begin", "PUT /roots/", "PUT /roots/",
                                      "GET /vaults", "GET /roots/", "GET /roots/",
                                      "POST /auth/change-password"}));
  const auto flips = journal();
  nlohmann::json flip;
  for (const auto& e : flips)
    if (e["target"] == "/auth/change-password") flip = e;
  const std::string body = body_of(flip);
  // Collects where each field name begins in the raw body, since the parsed object no longer shows
  // the order they were sent in. The comparison turns the positions back into numbers; as text,
  // "100" would sort before "99".
  std::vector<std::string> order;
  for (const char* m : {"\"old_auth_hash\"", "\"new_auth_hash\"", "\"retune\"", "\"kit_seed\"",
                        "\"account_verifier\""})
    order.push_back(std::to_string(body.find(m)));
  EXPECT_TRUE(std::is_sorted(
      order.begin(), order.end(),
      [](const std::string& x, const std::string& y) { return std::stoul(x) < std::stoul(y); }))
      << body;
  const auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["retune"], false);
  // The kit was at generation 0, and the change stages its seed for the next one.
  EXPECT_EQ(parsed["kit_seed"]["kit_generation"], 1);
  EXPECT_EQ(header_of(flip["headers"], "nolvi-key-epoch"), "1");

  // The relay takes the new password and refuses the old.
  auto fresh = check(*a, kNew);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->accepted);
  auto stale = check(*a, kOld);
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_FALSE(stale->accepted);

  // Nothing is left open, and every key opens under the new password in
  // both stores.
  EXPECT_EQ(pending(*a), "");
  EXPECT_EQ(kdf(*a), "1|NULL|NULL\n");
  auto kit = a->kit();
  ASSERT_TRUE(kit);
  EXPECT_EQ(kit->kit_generation, 1);
  // The staged seed has become the kit's current one, so the field that held it during the change
  // must be empty.
  EXPECT_FALSE(kit->new_wrapped_seed);
  EXPECT_TRUE(kit->seed_published);
  EXPECT_TRUE(keys::open_device_recovery_kit(keys(kNew).wrapping_key, 1, kit->wrapped_seed));
  const Key& next = keys(kNew).wrapping_key;
  for (const char* id : {"v1", "v2", "v3"}) {
    auto row = a->store->load_vault_root(id);
    ASSERT_TRUE(row && *row) << id;
    EXPECT_TRUE(keys::sealed_root_opens(next, (*row)->root, (*row)->wrapped_root)) << id;
    auto cached = a->sync->identity_root(id);
    ASSERT_TRUE(cached && *cached) << id;
    // Both stores must hold the same wrap, byte for byte, and not merely two wraps that open under
    // the same password.
    EXPECT_EQ((*cached)->wrapped_root, (*row)->wrapped_root) << id;
    auto dek = a->sync->wrapped_dek(id);
    ASSERT_TRUE(dek && *dek) << id;
    auto sealed = keys::decode_saved_vault_key(**dek);
    ASSERT_TRUE(sealed);
    // Opened with the vault's own generation. For v3 that is g3, although its root is v1's.
    EXPECT_TRUE(seal::open_dek(next, (*row)->generation, *sealed)) << id;
    ASSERT_TRUE((*row)->kit_wrap) << id;
    // The kit key is reached through the device's kit under the new password, so this checks the
    // kit and the vault's kit wrap together.
    auto kit_key = keys::kit::account_kit_key(next, *a->store);
    ASSERT_TRUE(kit_key && *kit_key);
    EXPECT_TRUE(keys::kit::open_kit_wrap(**kit_key, (*row)->root, *(*row)->kit_wrap)) << id;
  }
  // `v1` was read before the change. Its root id can still be used, because rewrapping replaces
  // the blob stored under the id and not the id.
  auto relay_root = relay_client::get_root(*a->relay->lock(), (**v1).root);
  ASSERT_TRUE(relay_root && *relay_root);
  EXPECT_TRUE(keys::sealed_root_opens(next, (**v1).root, (*relay_root)->blob));
}

TEST_F(PasswordChange, AnInterruptedChangeResumesWithTheSamePasswordOnly) {
  auto a = device(tokens_.access, {"v1", "v2", "v3"});
  give_kit(*a);
  for (const char* id : {"v1", "v2", "v3"}) root_vault(*a, id);
  // The third PUT fails, so the change stops with v1 and v2 written and v3 owed.
  faults({{"rules", {{{"method", "PUT"}, {"path", "/roots/"}, {"nth", 3}, {"status", 400}}}}});
  auto failed = change(*a, kOld, kNew);
  ASSERT_FALSE(failed);
  EXPECT_EQ(pending(*a), "v1|1|1\nv2|1|1\nv3|0|1\n");
  EXPECT_EQ(kdf(*a), "1|1|1\n");

  // Part of the keys are already wrapped under kNew. Starting over with another password would
  // leave keys under two different ones, so the device insists on finishing the first.
  auto other = change(*a, kOld, kOther);
  ASSERT_FALSE(other);
  EXPECT_EQ(untraced(other.error()).kind(), Kind::PasswordChangePending);
  EXPECT_EQ(other.error().message(),
            "sync error: a different password change is already waiting on this device. Finish it "
            "with that password first");

  // The same lease: only the row still owed is written.
  const auto from = mark();
  {
    log::CaptureLog log;
    auto resumed = change(*a, kOld, kNew);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_TRUE(log.with_message("the pending master-password change was begun at another "
                                 "epoch; re-sweeping")
                    .empty());
  }
  const auto lines = after_begin(from);
  ASSERT_FALSE(lines.empty());
  // v1 and v2 keep their put_done mark, because the lease is still the one they were written
  // under.
  EXPECT_EQ(count_of(lines, "PUT /roots/"), 1u);
  EXPECT_EQ(pending(*a), "");
  auto fresh = check(*a, kNew);
  ASSERT_TRUE(fresh && fresh->accepted);
}

// The rows here are marked as put, yet the roots are written again. A put counts only for the
// epoch it was made at, and the new lease has another.
TEST_F(PasswordChange, ANewLeaseReStampsTheRowsAndWritesEveryRootAgain) {
  auto a = device(tokens_.access, {"v1", "v2"});
  give_kit(*a);
  root_vault(*a, "v1");
  root_vault(*a, "v2");
  faults({{"rules", {{{"method", "POST"}, {"path", "/auth/change-password"}, {"status", 400}}}}});
  ASSERT_FALSE(change(*a, kOld, kNew));
  EXPECT_EQ(pending(*a), "v1|1|1\nv2|1|1\n");
  // The lease is gone; the account's epoch moved on without a change.
  hook_key_epoch({{"key_epoch", 5}});

  const auto from = mark();
  log::CaptureLog log;
  auto resumed = change(*a, kOld, kNew);
  ASSERT_TRUE(resumed) << resumed.error().message();
  const auto warned = log.with_message(
      "the pending master-password change was begun at another epoch; re-sweeping");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("key_epoch"), "6");
  EXPECT_EQ(count_of(after_begin(from), "PUT /roots/"), 2u);
}

// A lost lease is met with one new start. If the lease is lost again on that second pass, the
// error goes to the caller and there is no further try.
TEST_F(PasswordChange, ATakenOverLeaseRestartsOnceAndASecondStaleIsReturned) {
  auto a = device(tokens_.access, {"v1"});
  give_kit(*a);
  root_vault(*a, "v1");
  // Another device's change moves the account's epoch past A's lease while
  // the lease's answer is on its way: once the relay shows the lease, and
  // not after a guessed delay, which a slow machine can outrun.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/account/key-epoch/begin"},
             {"run", "after"},
             {"hold_ms", 20000}}}}});
  // Polls up to 2000 times, 10 ms apart, about the 20000 ms the relay holds the answer for. The
  // epoch is moved first and the answer released after, so that device A learns of its lease when
  // the lease is already out of date.
  std::thread mover([&] {
    // The main thread is blocked inside change() meanwhile, so this thread uses an HTTP client of
    // its own.
    httplib::Client relay_api(relay().url());
    const httplib::Headers bearer{{"Authorization", "Bearer " + tokens_.access}};
    for (int i = 0; i < 2000; ++i) {
      auto res = relay_api.Get("/account/key-epoch", bearer);
      if (res && res->status == 200 &&
          nlohmann::json::parse(res->body, nullptr, false).value("changing", false)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    hook_key_epoch({{"key_epoch", 7}});
    relay_api.Post("/_test/release", "{}", "application/json");
  });
  {
    log::CaptureLog log;
    auto done = change(*a, kOld, kNew);
    // Joined before the first fatal assertion: leaving the test with a thread still joinable would
    // end the whole program.
    mover.join();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(log.with_message("the master-password change was taken over; re-declaring and "
                               "re-sweeping")
                  .size(),
              1u);
  }
  // The mover left the account at 7, and the second lease took the next epoch, 8.
  EXPECT_EQ(a->rows("SELECT key_epoch FROM account_key_epoch"), "8\n");
  EXPECT_EQ(pending(*a), "");

  // Taken over on both passes: the second is returned.
  auto b = device(login_access(kNew), {"v1"});
  // A count of 4 covers the single root's PUT on both passes, so neither of them can get through.
  faults({{"rules",
           {{{"method", "PUT"},
             {"path", "/roots/"},
             {"status", 409},
             {"count", 4},
             {"body", R"({"current_key_epoch":99})"}}}}});
  log::CaptureLog again;
  // Device B takes over A's row and vault id. That gives it a root the relay already knows,
  // wrapped under kNew, without creating one.
  ASSERT_TRUE(b->store->set_vault_root("v1", *a->store->load_vault_root("v1").value()));
  ASSERT_TRUE(b->sync->store_vault_id("v1", a->store->load_vault_root("v1").value()->generation));
  auto twice = change(*b, kNew, kOther);
  ASSERT_FALSE(twice);
  EXPECT_EQ(untraced(twice.error()).kind(), Kind::KeyEpochStale);
  EXPECT_EQ(again
                .with_message("the master-password change was taken over; re-declaring and "
                              "re-sweeping")
                .size(),
            1u);
}

TEST_F(PasswordChange, AnotherDevicesLeaseAndAWrongCurrentPasswordAreRefused) {
  auto a = device(tokens_.access, {}, true);
  auto b = device(login_access(), {});
  auto held = relay_client::begin_key_epoch(*b->relay, keys(kOld).auth_hash);
  ASSERT_TRUE(held && held->kind == relay_client::KeyEpochBeginOutcome::Kind::Begun);
  auto changing = change(*a, kOld, kNew);
  ASSERT_FALSE(changing);
  EXPECT_EQ(untraced(changing.error()).kind(), Kind::KeyEpochChanging);
  // Moves the epoch on and so ends B's lease. Left open, it would make the last change below fail
  // for the lease and not for the wrong password.
  hook_key_epoch({{"key_epoch", 2}});

  auto refused = check(*a, kOther);
  // A wrong password is an answer and not an error: the call succeeds and `accepted` is false.
  // Errors are left for checks that could not be made.
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(refused->accepted);
  auto accepted = check(*a, kOld);
  ASSERT_TRUE(accepted && accepted->accepted);
  // The shared client's session is the one it had: the check signed in on
  // a client of its own.
  EXPECT_EQ(a->relay->lock()->access_token->view(), tokens_.access);

  // The lease request refuses the wrong password's auth hash, after one
  // refresh of the session.
  auto wrong = change(*a, kOther, kNew, true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(untraced(wrong.error()).kind(), Kind::PasswordChangeCurrentRejected);
  // The refusal came with the lease request, so no vault may be left waiting.
  EXPECT_EQ(pending(*a), "");
}

// Whether a key that does not open stops the change depends on the vault. A disabled one is logged
// and passed over; an enabled one ends the change, since going on would leave a vault in use with
// a key the new password cannot open.
TEST_F(PasswordChange, ThePlanSkipsADisabledVaultAndStopsAtAnEnabledOne) {
  auto a = device(tokens_.access, {"v1", "v2", "v3"});
  // A key that does not come from any of the passwords, so a wrap made under it does not open
  // during the plan.
  Key stranger;
  stranger.data()[0] = 9;
  dek_vault(*a, "v1", keys(kOld).wrapping_key, true, 1);
  dek_vault(*a, "v2", stranger, false, 2);
  // v3 has no sync store at all.
  {
    log::CaptureLog log;
    auto done = change(*a, kOld, kNew);
    ASSERT_TRUE(done) << done.error().message();
    const auto skipped = log.with_message(
        "disabled vault's key does not open under the current password; skipping it in the "
        "password change");
    // Exactly one entry: v3, which has no sync store, is passed over without this warning.
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field("vault"), "v2");
  }
  auto dek = a->sync->wrapped_dek("v1");
  ASSERT_TRUE(dek && *dek);
  auto sealed = keys::decode_saved_vault_key(**dek);
  Id16 v1;
  // The id dek_vault() gave v1, which was made with 1.
  v1.fill(1);
  EXPECT_TRUE(seal::open_dek(keys(kNew).wrapping_key, v1, *sealed));

  auto b = device(login_access(kNew), {"v1"});
  dek_vault(*b, "v1", stranger, true, 1);
  const auto from = mark();
  auto unopened = change(*b, kNew, kOther);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(untraced(unopened.error()).kind(), Kind::PasswordChangeVaultKeyUnopened);
  // The plan is checked before the relay is asked for a lease, so a refusal here leaves nothing to
  // undo on the relay or on the device.
  EXPECT_EQ(count_of(since(from), "POST /account/key-epoch/begin"), 0u);
  EXPECT_EQ(kdf(*b), "1|NULL|NULL\n");
}

TEST_F(PasswordChange, AFlipAlreadyAtTheRelayIsFinishedWithoutALease) {
  auto a = device(tokens_.access, {"v1"});
  give_kit(*a);
  root_vault(*a, "v1");
  // The relay already has the new password, but the device still believes its change is open.
  lose_flip_answers(*a);
  const auto from = mark();
  auto done = change(*a, kOld, kNew);
  ASSERT_TRUE(done) << done.error().message();
  // With the flip already done there is nothing left to protect with a lease. What remains is
  // writing the new wraps back on the device.
  EXPECT_EQ(count_of(since(from), "POST /account/key-epoch/begin"), 0u);
  EXPECT_EQ(pending(*a), "");
  EXPECT_EQ(kdf(*a), "1|NULL|NULL\n");
  EXPECT_EQ(a->kit()->kit_generation, 1);
}

// What decides is whether the relay took the flip. Device A's change got that far and is finished
// from the new password's keys; device B's did not, and stays as it is.
TEST_F(PasswordChange, SettlingFinishesAFlippedChangeAndLeavesAnUnflippedOneOpen) {
  auto a = device(tokens_.access, {"v1"});
  give_kit(*a);
  root_vault(*a, "v1");
  lose_flip_answers(*a);
  const auto& next = keys(kNew);
  auto settled = settle_at_sign_in(*a->relay, *a->sync, *a->session, *a->store, kEmail,
                                   next.wrapping_key, next.attest_key, true);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(pending(*a), "");
  EXPECT_EQ(kdf(*a), "1|NULL|NULL\n");
  auto row = a->store->load_vault_root("v1");
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE(keys::sealed_root_opens(next.wrapping_key, (*row)->root, (*row)->wrapped_root));
  // Settling also leaves the new password's wrapping key with the session.
  auto held = a->session->held_or_cached(kEmail, 1000, 0);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->account, next.wrapping_key);

  // A change whose row is still owed never reached its flip.
  auto b = device(login_access(kNew), {"v1"});
  ASSERT_TRUE(b->store->set_vault_root("v1", **row));
  ASSERT_TRUE(b->sync->store_vault_id("v1", (*row)->generation));
  faults({{"rules", {{{"method", "PUT"}, {"path", "/roots/"}, {"status", 400}}}}});
  ASSERT_FALSE(change(*b, kNew, kOther));
  const std::string open = pending(*b);
  // One row with its PUT still owed. Its epoch is 2, because A's change used 1.
  EXPECT_EQ(open, "v1|0|2\n");
  const auto& other = keys(kOther);
  // Runs once as an unlock and once as a sign-in. Neither may finish the change or drop it.
  for (bool at_sign_in : {false, true}) {
    ASSERT_TRUE(settle_at_sign_in(*b->relay, *b->sync, *b->session, *b->store, kEmail,
                                  other.wrapping_key, other.attest_key, at_sign_in));
    EXPECT_EQ(pending(*b), open);
    EXPECT_EQ(kdf(*b), "1|1|1\n");
  }
}

// Device A's change is stuck before its flip when the account gets a kit that opens under the same
// new password. Sign-in then drops the local change, while an unlock leaves it alone.
TEST_F(PasswordChange, SignInLetsGoAChangeTheAccountMovedOnFrom) {
  auto a = device(tokens_.access, {"v0", "v1"});
  give_kit(*a);
  dek_vault(*a, "v0", keys(kOld).wrapping_key, true, 4);
  root_vault(*a, "v1");
  const auto old_dek = a->sync->wrapped_dek("v1");
  faults({{"rules", {{{"method", "PUT"}, {"path", "/roots/"}, {"status", 400}}}}});
  ASSERT_FALSE(change(*a, kOld, kNew));
  // v0 has no root to put on the relay, so its row is done at once. v1's PUT was refused and is
  // still owed.
  EXPECT_EQ(pending(*a), "v0|1|1\nv1|0|1\n");

  // Meanwhile the account took another kit at the next generation, one
  // that opens under the new password: another device's change won.
  hook_key_epoch({{"key_epoch", 3}});
  Key other_seed;
  other_seed.data()[0] = 0x77;
  // Sealed for generation 1, the one device A's own staged kit was meant to take, and under the
  // new password, but with a different seed.
  auto blob = keys::seal_with_random_nonce(keys(kNew).wrapping_key, 1, other_seed);
  ASSERT_TRUE(blob);
  {
    auto guard = a->relay->lock();
    // The hook moved the epoch without this client hearing of it, so the client is told by hand
    // before it writes.
    guard->key_epoch = 3;
    // The flip never happened, so the relay still holds the verifier of the old password's write
    // key.
    auto put = relay_client::put_kit_seed(*guard, *blob, 1, write_key(kOld));
    ASSERT_TRUE(put) << put.error().message();
    ASSERT_EQ(put->index(), 0u);
  }
  const auto& next = keys(kNew);
  ASSERT_TRUE(settle_at_sign_in(*a->relay, *a->sync, *a->session, *a->store, kEmail,
                                next.wrapping_key, next.attest_key, false));
  EXPECT_EQ(pending(*a), "v0|1|1\nv1|0|1\n") << "an unlock never lets a change go";

  log::CaptureLog log;
  // The same call as above except for the last argument, which marks a sign-in.
  ASSERT_TRUE(settle_at_sign_in(*a->relay, *a->sync, *a->session, *a->store, kEmail,
                                next.wrapping_key, next.attest_key, true));
  const auto let_go = log.with_message(
      "the account already holds this device's unfinished password change's password; letting "
      "the change go");
  ASSERT_EQ(let_go.size(), 1u);
  EXPECT_EQ(let_go[0].field("generation"), "1");
  EXPECT_EQ(pending(*a), "");
  EXPECT_EQ(kdf(*a), "1|NULL|NULL\n");
  auto kit = a->kit();
  ASSERT_TRUE(kit);
  EXPECT_FALSE(kit->new_wrapped_seed);
  EXPECT_FALSE(kit->key_epoch);
  // The staged seed is dropped and not taken over, so the device's own kit stays at the generation
  // it had.
  EXPECT_EQ(kit->kit_generation, 0);
  // Only the vault without a root takes its new data-key wrap.
  auto v0 = a->sync->wrapped_dek("v0");
  ASSERT_TRUE(v0 && *v0);
  Id16 id0;
  id0.fill(4);
  EXPECT_TRUE(seal::open_dek(next.wrapping_key, id0, *keys::decode_saved_vault_key(**v0)));
  // v1 keeps its old data-key wrap, byte for byte: it has a root, and its new wrap never reached
  // the relay.
  EXPECT_EQ(a->sync->wrapped_dek("v1").value(), old_dek.value());
}

}  // namespace
}  // namespace nolvi::features::sync::password_change::testing

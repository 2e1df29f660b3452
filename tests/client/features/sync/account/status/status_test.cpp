// The account status and account info replies, over a real account store
// in a temporary data root, with rows written as the cases need them.

#include "client/features/sync/account/status/status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/kernel/clock.hpp"
#include "client/kernel/config/warnings.hpp"
#include "client/kernel/network_fs/network_fs.hpp"
#include "client/kernel/paths.hpp"
#include "client/kernel/read_storm/read_storm.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::account::status {
namespace {

using platform::shell::Json;
using scheduler::testing::key_of;
using scheduler::testing::SyncApp;
using scheduler::testing::Without;

// The one account address of this file. The config text, the account row, the stored kit and the
// root rows carry it by default, so a case makes a mismatch just by writing another address into
// one of them.
constexpr std::string_view kEmail = "ada@example.com";

// `extra` goes between the version and the `[sync]` header, so it has to bring its own table
// headers. With the vault list as `extra`, that header also closes the last `[[vaults]]` table;
// with the email placed above it, the address would become a key of vault d.
std::string with_email(std::string_view extra = "") {
  return "version = 1\n" + std::string(extra) + "\n[sync]\nemail = \"" + std::string(kEmail) +
         "\"\n";
}

// Four vaults under the app's folder, in this order: a, b, c, d.
std::string four_vaults(const std::filesystem::path& dir) {
  // Makes the folders on disk and returns just the config text, which the caller still has to hand
  // to the app through with_email(). Each id doubles as folder name and suffix of the display
  // name: "c" gives the path dir/c and the name "Vault c", which later checks rely on.
  std::string out;
  for (const char* id : {"a", "b", "c", "d"}) {
    std::filesystem::create_directories(dir / id);
    out += fmt::format("[[vaults]]\nid = \"{}\"\nname = \"Vault {}\"\npath = \"{}\"\n", id, id,
                       (dir / id).string());
  }
  return out;
}

// A failed ASSERT leaves this helper but not the calling test, which runs on with the failure
// recorded.
void exec(SyncApp& s, std::string_view sql) {
  // The locked connection lives until the helper returns, so a status call made after it finds the
  // store free again.
  auto conn = s.store->lock();
  ASSERT_TRUE(conn) << conn.error().message();
  auto r = (*conn)->exec(sql);
  ASSERT_TRUE(r) << r.error().message();
}

// An error is recorded as a test failure and null JSON comes back, so the case never dereferences
// a failed result. Cases that expect an error call account_status() themselves.
Json status_of(SyncApp& s) {
  auto r = account_status(s.app);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Json();
}

// The lookup is dereferenced unchecked, so the app must have this state registered. The reference
// borrows from the app's states and must not outlive `s`.
drive::state::SyncState& sync_state(SyncApp& s) {
  return *s.app.states().try_get<drive::state::SyncState>();
}

// Vector equality is positional, so this pins the order of the keys as well as their names: a key
// added, dropped or moved fails here.
TEST(SyncAccountStatus, WithoutAnAccountEveryKeyInOrderAtItsQuietValue) {
  SyncApp s;
  Json j = status_of(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "session", "reachability", "store_unavailable", "integrity_alert",
                      "storage_full", "data_root_on_network", "read_storm", "recovery_kit",
                      "suspended", "relay_address_invalid_spec", "key_refused"}));
  EXPECT_EQ(j["session"], "no-account");
  EXPECT_EQ(j["reachability"], "unknown");
  EXPECT_EQ(j["store_unavailable"], false);
  // Comparing the dumped text fixes the key order and the value types inside the kit as well, for
  // example 0 rather than null for the roots behind.
  EXPECT_EQ(j["recovery_kit"].dump(),
            R"({"state":"none","roots_behind":0,"needs_unlock":true,"reset_path":"unknown"})");
  EXPECT_TRUE(j["key_refused"].is_null());
  EXPECT_TRUE(j["suspended"].is_null());
  EXPECT_TRUE(j["relay_address_invalid_spec"].is_null());
  EXPECT_TRUE(j["integrity_alert"].is_null());
}

// Shows which of the two sources wins. The byte gives the answer while the relay address is
// usable; an unusable address overrides even byte 0, which would otherwise read as online.
TEST(SyncAccountStatus, ReachabilityIsTheSharedByteUnlessTheAddressCannotBeUsed) {
  struct Case {
    const char* name;
    const char* sync;
    // As the cases show, 0 is online, 1 offline, 2 relay-unreachable and 3 unknown. A value
    // outside that range, such as 9, also reads as unknown instead of failing the command.
    std::uint8_t byte;
    const char* reach;
  };
  const Case cases[] = {
      {"default relay, nothing learnt", "", 3, "unknown"},
      {"default relay, offline", "", 1, "offline"},
      {"default relay, online", "", 0, "online"},
      {"usable address", "relay_url = \"https://relay.example\"\n", 2, "relay-unreachable"},
      {"byte beyond the vocabulary", "", 9, "unknown"},
      {"ftp address", "relay_url = \"ftp://x\"\n", 0, "unconfigured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app per case keeps one case's config and byte out of the next. The fragment lands
    // under `[sync]`; an empty one leaves that table without an address, which selects the default
    // relay.
    SyncApp s(std::string("version = 1\n[sync]\n") + c.sync);
    s.reach->value.store(c.byte);
    Json j = status_of(s);
    EXPECT_EQ(j["reachability"], c.reach);
    // The string_view makes this a comparison of text; two plain `const char*` values would be
    // compared as pointers.
    if (std::string_view(c.reach) == "unconfigured") {
      // Fatal on purpose, since the two checks below index into the object.
      ASSERT_TRUE(j["relay_address_invalid_spec"].is_object());
      EXPECT_EQ(j["relay_address_invalid_spec"]["kind"], "sync_off");
      // Just the presence of a reason is required, so its wording can change without touching this
      // test.
      EXPECT_FALSE(j["relay_address_invalid_spec"]["reason"].get<std::string>().empty());
    } else {
      EXPECT_TRUE(j["relay_address_invalid_spec"].is_null());
    }
  }
}

// A session origin in the row makes the account signed in, and the expiry flag turns that into an
// expired session. The stored refusal is reported in the signed-out state alone: the last two
// cases store one and still expect null.
TEST(SyncAccountStatus, SessionStatesAndTheStoredKeyRefusal) {
  struct Case {
    const char* name;
    bool session;
    bool expired;
    const char* refused;  // stored key_refused, or null
    const char* state;
    const char* key_refused;  // the reply's JSON
  };
  const Case cases[] = {
      {"signed out, nothing refused", false, false, nullptr, "signed-out", "null"},
      {"signed out after a change", false, false, "password-before-change", "signed-out",
       R"({"password":"password-before-change"})"},
      {"signed out, master password", false, false, "master-password", "signed-out",
       R"({"password":"master-password"})"},
      {"signed in reports no refusal", true, false, "password-before-change", "signed-in", "null"},
      {"expired session", true, true, "master-password", "session-expired", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncApp s(with_email());
    // Each value brings its own SQL quotes, because NULL has to stay bare: 'NULL' in quotes would
    // be stored as ordinary text and would count as an origin or a refusal.
    exec(s, fmt::format("UPDATE account SET email = '{}', session_origin = {}, key_refused = {}",
                        kEmail, c.session ? "'http://127.0.0.1:1'" : "NULL",
                        c.refused ? fmt::format("'{}'", c.refused) : "NULL"));
    // Expiry is set on the store object, apart from the row written above. The expired case needs
    // both, the origin in the row and this flag.
    s.store->set_session_expired(c.expired);
    Json j = status_of(s);
    EXPECT_EQ(j["session"], c.state);
    EXPECT_EQ(j["key_refused"].dump(), c.key_refused);
  }
}

TEST(SyncAccountStatus, AKeyRefusalThisBuildDoesNotKnowFailsTheCommand) {
  SyncApp s(with_email());
  // The value has a space where the known one has a hyphen, and the table's check constraint would
  // reject it. The check is switched off for this one UPDATE and then on again, so later writes on
  // the same connection are checked as before.
  exec(s,
       "PRAGMA ignore_check_constraints = ON;"
       "UPDATE account SET key_refused = 'master password';"
       "PRAGMA ignore_check_constraints = OFF;");
  // Called directly, because status_of() would record the expected error as a failure.
  auto r = account_status(s.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sync error: a stored key refusal is not one this app knows: master password");
}

TEST(SyncAccountStatus, ADegradedAccountStoreStillAnswers) {
  // The app is built without its usual account store, so that the degraded one registered below
  // takes its place. The cast registers it under the base type AccountStore.
  SyncApp s(with_email(), std::nullopt, Without{.account_store = true});
  auto degraded = std::make_shared<Store>(std::nullopt, kernel::exhaustion::ExhaustionState());
  s.app.states().manage(std::static_pointer_cast<kernel::account::AccountStore>(degraded));
  Json j = status_of(s);
  EXPECT_EQ(j["store_unavailable"], true);
  // The config still names an email, so the reply is signed-out and not the no-account of an app
  // without one, even though no account row can be read.
  EXPECT_EQ(j["session"], "signed-out");
  EXPECT_EQ(j["recovery_kit"]["state"], "none");
  EXPECT_EQ(j["recovery_kit"]["reset_path"], "unknown");
  EXPECT_TRUE(j["key_refused"].is_null());

  // Unlike the status, the info command has no quiet fallback: it passes the store's error on.
  auto info = account_info(s.app);
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().message().find("degraded launch"), std::string::npos);
}

TEST(SyncAccountStatus, NeedsUnlockFollowsTheHeldKey) {
  SyncApp s(with_email());
  EXPECT_EQ(status_of(s)["recovery_kit"]["needs_unlock"], true);
  // The keys are cached for the configured email and stamped with the current time, so the lookup
  // made by the next status call finds them.
  ASSERT_TRUE(s.session->cache_keys(kEmail, key_of(1), key_of(2), kernel::clock::unix_now_secs()));
  EXPECT_EQ(status_of(s)["recovery_kit"]["needs_unlock"], false);
  // A lookup that fails reads as held.
  s.session->poison();
  EXPECT_EQ(status_of(s)["recovery_kit"]["needs_unlock"], false);
}

// ---- The recovery kit ----

class SyncAccountKit : public ::testing::Test {
 protected:
  // Builds the app from a config that names the vault folders, then writes the email into the
  // account row. The row and the config must agree here, since the reset path depends on that
  // match.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path());
    app_.emplace(with_email(four_vaults(dir_.path())));
    exec(*app_, fmt::format("UPDATE account SET email = '{}'", kEmail));
  }

  // Stores the account's kit. The rotation passed here is the one that root rows are measured
  // against; the seed bytes are filler and the generation stays at 1.
  void store_kit(bool pending, std::int64_t rotation) {
    StoredRecoveryKit kit;
    kit.email = std::string(kEmail);
    kit.wrapped_seed = {1, 2, 3};
    kit.kit_generation = 1;
    kit.kit_rotation = rotation;
    kit.kit_pending = pending;
    ASSERT_TRUE(store_recovery_kit(*app_->store, kit));
  }

  // A root row for the vault: with a kit wrap at `rotation`, or without one.
  void root(std::string_view vault, std::optional<std::int64_t> rotation,
            std::string_view email = kEmail) {
    // The wrap and its rotation are set or left NULL together. So root("a", 2) writes a wrap at
    // rotation 2 for the account's email, root("b", 2, "") the same with a NULL email, and a
    // nullopt rotation a row without a wrap.
    exec(*app_, fmt::format("INSERT INTO vault_roots (local_vault_id, root, wrapped_root, "
                            "generation, key_source, epoch, kit_wrap, kit_rotation, email) "
                            "VALUES ('{}', x'00', x'00', x'00', 'derived', 1, {}, {}, {})",
                            vault, rotation ? "x'01'" : "NULL",
                            rotation ? std::to_string(*rotation) : "NULL",
                            email.empty() ? "NULL" : fmt::format("'{}'", email)));
  }

  // Asks for a new status on each call, so a change made between two calls shows in the second.
  Json kit() { return status_of(*app_)["recovery_kit"]; }

  // Declared before the app, so the app is destroyed first, while its vault folders still exist.
  test::TempDir dir_;
  std::optional<SyncApp> app_;
};

// The answer "no-kit" is given while the row's email matches the configured one. Once the row
// holds another address, the absence of a kit says nothing about this account and the path turns
// unknown.
TEST_F(SyncAccountKit, WithoutAKitTheResetPathFollowsTheStoredEmail) {
  EXPECT_EQ(kit()["state"], "none");
  EXPECT_EQ(kit()["reset_path"], "no-kit");
  exec(*app_, "UPDATE account SET email = 'other@example.com'");
  EXPECT_EQ(kit()["reset_path"], "unknown");
}

// The root of vault a has no wrap and would count as one behind a finished kit. While the kit is
// pending the count stays at 0.
TEST_F(SyncAccountKit, APendingKitIsPendingWhateverTheRoots) {
  store_kit(true, 2);
  root("a", std::nullopt);
  EXPECT_EQ(kit().dump(),
            R"({"state":"pending","roots_behind":0,"needs_unlock":true,"reset_path":"kit"})");
}

// The kit is at rotation 2. Roots a and b match it and c has no wrap, so one is behind; vault d
// has no row yet and adds nothing.
TEST_F(SyncAccountKit, RootsBehindTheCurrentRotationAmongTheSyncedVaults) {
  store_kit(false, 2);
  EXPECT_EQ(kit()["state"], "ready");
  root("a", 2);
  root("b", 2, "");  // unclaimed: the account's
  root("c", std::nullopt);
  EXPECT_EQ(kit()["state"], "rotation-incomplete");
  EXPECT_EQ(kit()["roots_behind"], 1);
  EXPECT_EQ(kit()["reset_path"], "kit");

  // Behind by rotation, and another account's row, which does not count.
  exec(*app_, "UPDATE vault_roots SET kit_rotation = 1 WHERE local_vault_id = 'a'");
  root("d", std::nullopt, "other@example.com");
  // Now a is at rotation 1 and c still has no wrap, which makes two. The row of d also lacks a
  // wrap but belongs to another email.
  EXPECT_EQ(kit()["roots_behind"], 2);

  // A locked vault is not synced here, so its root is not counted.
  (*sync_state(*app_).entries.lock())["a"].locked = true;
  // Locking a takes its outdated root out of the count and leaves c. The guard used above was a
  // temporary, released at the end of its statement, before the status is read.
  EXPECT_EQ(kit()["roots_behind"], 1);
}

TEST_F(SyncAccountKit, NoSyncedVaultIsReady) {
  store_kit(false, 2);
  root("c", std::nullopt);
  {
    // Indexing creates an entry for each id. The braces release the guard before kit() asks for
    // the status. With all four vaults locked, the unwrapped root of c no longer counts, so the
    // kit is ready.
    auto entries = sync_state(*app_).entries.lock();
    for (const char* id : {"a", "b", "c", "d"}) (*entries)[id].locked = true;
  }
  EXPECT_EQ(kit()["state"], "ready");
  EXPECT_EQ(kit()["roots_behind"], 0);
}

// ---- Machine-wide warnings ----

TEST(SyncAccountStatus, IntegrityAlertOfAnEntry) {
  namespace st = drive::state;
  struct Case {
    const char* name;
    std::optional<st::Integrity> alarm;
    // An alarm takes precedence over this flag: the registry case sets both and still answers
    // registry-diverged. The flag alone gives a tamper alert that names no device.
    bool tamper;
    const char* json;  // or "null"
  };
  const Case cases[] = {
      {"withheld frames", st::Integrity{st::kWithheldFrames, 7, "laptop"}, false,
       R"({"kind":"forked","vault":"/v","device":"laptop","missing_count":7})"},
      {"registry", st::Integrity{st::kRegistryDiverged, 0, "phone"}, true,
       R"({"kind":"registry-diverged","vault":"/v","device":"phone","missing_count":null})"},
      {"pages", st::Integrity{st::kPagesDiverged, 0, "phone"}, false,
       R"({"kind":"pages-diverged","vault":"/v","device":"phone","missing_count":null})"},
      {"suppressed", st::Integrity{st::kHeartbeatSuppressed, 0, "tab"}, false,
       R"({"kind":"heartbeat-suppressed","vault":"/v","device":"tab","missing_count":null})"},
      {"tamper alone", std::nullopt, true,
       R"({"kind":"tamper","vault":"/v","device":null,"missing_count":null})"},
      {"nothing", std::nullopt, false, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st::VaultSyncEntry entry;
    entry.integrity = c.alarm;
    entry.tamper = c.tamper;
    // The folder is passed in because the entry doesn't know its own path. The count of 7 is
    // reported for withheld frames; the other kinds answer null, not 0.
    auto alert = sync::account::status::integrity_alert_of(entry, "/v");
    EXPECT_EQ(alert ? sync::account::status::to_json(*alert).dump() : "null", c.json);
  }
}

// The order of the vaults in the config decides, not the order in which the entries were filled: d
// is flagged first, yet c comes earlier in the list and is the one reported.
TEST(SyncAccountStatus, TheFirstConfiguredVaultWithAnAlertNamesItsFolder) {
  test::TempDir dir;
  SyncApp s(with_email(four_vaults(dir.path())));
  {
    // The guard must be gone before status_of() reads the entries, hence the inner block.
    auto entries = sync_state(s).entries.lock();
    (*entries)["d"].tamper = true;
    (*entries)["c"].integrity = drive::state::Integrity{drive::state::kPagesDiverged, 0, "x"};
  }
  Json j = status_of(s);
  EXPECT_EQ(j["integrity_alert"]["kind"], "pages-diverged");
  EXPECT_EQ(j["integrity_alert"]["vault"], (dir.path() / "c").string());
}

TEST(SyncAccountStatus, ReadStormIsLabelledWithTheVaultAndGoesOnceDismissed) {
  test::TempDir dir;
  SyncApp s(with_email(four_vaults(dir.path())));
  // Files a report for a folder through the real reporting call. The count is stored beforehand,
  // since that call decides from it whether the reads are excessive.
  auto storm = [](const std::filesystem::path& root) {
    kernel::read_storm::ReadStormReport report;
    report.root = root;
    report.seam = "index rebuild";
    report.reads->store(10'000);
    kernel::read_storm::report_if_excessive(report);
  };
  storm(dir.path() / "b");
  Json j = status_of(s);
  ASSERT_TRUE(j["read_storm"].is_object());
  EXPECT_EQ(j["read_storm"]["root"], (dir.path() / "b").string());
  EXPECT_EQ(j["read_storm"]["label"], "Vault b");

  // A folder that is no vault is labelled with its last component.
  storm(dir.path() / "elsewhere");
  EXPECT_EQ(status_of(s)["read_storm"]["label"], "elsewhere");

  // The report for the other folder had replaced this one, so vault b is reported again; otherwise
  // the dismissal below would name a folder that isn't the one on show.
  storm(dir.path() / "b");
  auto state = s.app.states().try_get<kernel::config::AppState>();
  ASSERT_TRUE(kernel::read_storm::dismiss_read_storm_warning(*state, (dir.path() / "b").string()));
  EXPECT_TRUE(status_of(s)["read_storm"].is_null());
}

TEST(SyncAccountStatus, StorageNetworkAndSuspension) {
  SyncApp s(with_email());
  kernel::exhaustion::ExhaustionState exhaustion;
  // The app gets a copy of the record, yet the change made to the local one further down shows in
  // its reply: copies share their state. The mount is shared by pointer, to the same effect.
  s.app.states().manage(std::make_shared<kernel::exhaustion::ExhaustionState>(exhaustion));
  auto mount = std::make_shared<kernel::network_fs::DataRootMount>();
  s.app.states().manage(mount);
  // Taken with both states already registered, so the false values come from the states themselves
  // and not from their absence.
  Json quiet = status_of(s);
  EXPECT_EQ(quiet["storage_full"], false);
  EXPECT_EQ(quiet["data_root_on_network"], false);

  exhaustion.set_disk_full(std::nullopt, true);
  mount->on_network = true;
  s.store->record_suspension(std::nullopt);
  Json loud = status_of(s);
  EXPECT_EQ(loud["storage_full"], true);
  EXPECT_EQ(loud["data_root_on_network"], true);
  EXPECT_EQ(loud["suspended"].dump(), R"({"sentence_spec":{"kind":"suspended"}})");

  // Replaces the suspension recorded before without a reason, and the reply changes its kind as
  // well as adding the text.
  s.store->record_suspension("unpaid");
  auto state = s.app.states().try_get<kernel::config::AppState>();
  // The mount still says it is on a network; the warning goes because the data root's path is now
  // in the dismissed list.
  ASSERT_TRUE(kernel::config::dismiss_root(*state, kernel::config::kDismissedNetworkRoots,
                                           kernel::paths::data_dir().string()));
  Json later = status_of(s);
  EXPECT_EQ(later["data_root_on_network"], false);
  EXPECT_EQ(later["suspended"].dump(),
            R"({"sentence_spec":{"kind":"suspended_with_reason","reason":"unpaid"}})");
}

TEST(SyncAccountStatus, DismissedRootsCompareByteForByte) {
  SyncApp s(
      "version = 1\n[warnings]\ndismissed_network_roots = [\"/srv/notes\"]\n"
      "dismissed_read_storm_roots = [\"/srv/storm\"]\n");
  auto state = s.app.states().try_get<kernel::config::AppState>();
  // Each list answers for its own warning, so a root dismissed for one is still reported for the
  // other. A trailing slash or a change of case makes a different root.
  EXPECT_TRUE(warnings::network_root_dismissed(*state, "/srv/notes"));
  EXPECT_FALSE(warnings::network_root_dismissed(*state, "/srv/notes/"));
  EXPECT_FALSE(warnings::network_root_dismissed(*state, "/srv/storm"));
  EXPECT_TRUE(warnings::read_storm_root_dismissed(*state, "/srv/storm"));
  EXPECT_FALSE(warnings::read_storm_root_dismissed(*state, "/SRV/storm"));
}

// ---- Account info ----

TEST(SyncAccountInfo, NothingConfiguredThenEverything) {
  // With nothing configured the relay address is null, while the default is still reported beside
  // it, so a caller can tell a chosen relay from the fallback.
  SyncApp bare;
  auto none = account_info(bare.app);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->dump(),
            R"({"email":null,"relay_url":null,"default_relay_url":"http://127.0.0.1:8470",)"
            R"("device_name":null})");

  SyncApp s(
      "version = 1\n[sync]\nemail = \"ada@example.com\"\nrelay_url = \"https://r.example\"\n");
  // The device name comes from the account row, whereas the email and the relay address come from
  // the config.
  exec(s, "UPDATE account SET device_label = 'laptop'");
  auto all = account_info(s.app);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->dump(), R"({"email":"ada@example.com","relay_url":"https://r.example",)"
                         R"("default_relay_url":"http://127.0.0.1:8470","device_name":"laptop"})");
}

}  // namespace
}  // namespace nolvi::features::sync::account::status

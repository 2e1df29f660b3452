// The recovery-kit requests on a real relay: revealing and saving the kit,
// setting it up and acknowledging it, publishing the seed or taking on the
// kit that won, and taking the kit back after a password reset.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "client/base/log_capture.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/kit/kit.hpp"
#include "sync-protocol/kit/words.hpp"
#include "tests/client/features/sync/keys/key_fence_fixture.hpp"
#include "tests/client/support/config_file.hpp"
#include "tests/client/support/scoped_env.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::keys::testing {
namespace {

namespace seal = sync_protocol::seal;
using keys::kit::RewrapCounts;
using sync_protocol::SecretText;

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<SecretText> words_of(const Key& seed) {
  std::vector<SecretText> out;
  for (auto w : sync_protocol::kit::seed_to_words(seed)) out.emplace_back(w);
  return out;
}

// Both devices share one relay and one config, and each has its own sync.db. A test seeds a kit
// row or the relay, runs a request through ctx(), then compares the device's row with what the
// relay holds. The three keys are built from different values, so the seed a row opens to tells
// whose kit it holds.
class KitRequests : public KeyFenceFixture {
 protected:
  const Key root_key_ = key_of(0x40);
  const Key seed_ = key_of(0x60);
  const Key other_seed_ = key_of(0x70);

  // two_devices() has to run after the base set-up and before the sync databases, which are opened
  // on the paths of a_ and b_. The config starts without vaults; KitReset puts in its own later.
  void SetUp() override {
    KeyFenceFixture::SetUp();
    two_devices();
    sync_a_ =
        std::make_unique<db::SyncDb>(a_->data.path(), kernel::exhaustion::ExhaustionState(), false);
    sync_b_ =
        std::make_unique<db::SyncDb>(b_->data.path(), kernel::exhaustion::ExhaustionState(), false);
    configure("");
  }

  void configure(std::string_view vaults) { config_ = std::make_unique<test::ConfigFile>(vaults); }
  // Pairs a device's store and relay client with its own sync database. The choice goes by
  // address: the device a_ points to gets sync_a_, and any other gets sync_b_.
  keys::kit::Context ctx(Device& d) {
    return {*d.store, *d.relay, &d == a_.get() ? *sync_a_ : *sync_b_, config_->state()};
  }

  // Counts every write of the device's kit row from here on, on the
  // store's own connection.
  void count_kit_writes(Device& d) {
    // TEMP objects belong to the connection that creates them, and SQLite fires these triggers
    // once per row written, not per statement. An UPDATE that writes the value already there still
    // counts, while one that matches no row does not. A second call on the same connection would
    // be an SQL error, since the table exists.
    d.run("CREATE TEMP TABLE kit_writes(n INTEGER)");
    for (const char* what : {"INSERT", "UPDATE", "DELETE"}) {
      d.run(
          fmt::format("CREATE TEMP TRIGGER kit_{0} AFTER {0} ON recovery_kit BEGIN INSERT INTO "
                      "kit_writes VALUES (1); END",
                      what));
    }
  }

  // The seed of the device's kit row under `password_key`.
  std::optional<Key> row_seed(Device& d, const Key& password_key) {
    // No row and a row that does not open both come back as nullopt; a caller that must tell them
    // apart looks at d.kit() as well.
    auto k = d.kit();
    if (!k) return std::nullopt;
    auto seed = open_device_recovery_kit(password_key, k->kit_generation, k->wrapped_seed);
    if (!seed) return std::nullopt;
    return std::move(*seed);
  }
  // Reads through A's session, whichever device put the kit there. An empty result means that the
  // relay holds no kit, or that the request failed and the test is already marked failed. The GET
  // counts among the requests since an earlier mark().
  std::optional<relay_client::KitSeedRecord> relay_kit() {
    auto r = relay_client::get_kit_seed(*a_->relay->lock());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }

  std::unique_ptr<db::SyncDb> sync_a_;
  std::unique_ptr<db::SyncDb> sync_b_;
  std::unique_ptr<test::ConfigFile> config_;
};

// ---- Reveal and save ----

TEST_F(KitRequests, RevealAndSaveNeedAKitRow) {
  test::TempDir dir;
  auto revealed = keys::kit::reveal(wrapping_, *a_->store);
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error().message(), "sync error: this account has no recovery kit");
  auto saved = keys::kit::save(wrapping_, *a_->store, (dir / "kit.txt").string());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "sync error: this account has no recovery kit");
  EXPECT_FALSE(std::filesystem::exists(dir / "kit.txt"));
}

TEST_F(KitRequests, RevealGivesTheWordsOfTheDevicesKit) {
  store_kit(*a_, kit_row(seed_wrap(3, seed_), 3, true));
  auto words = keys::kit::reveal(wrapping_, *a_->store);
  ASSERT_TRUE(words) << words.error().message();
  const auto expected = sync_protocol::kit::seed_to_words(seed_);
  ASSERT_EQ(words->size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ((*words)[i].view(), expected[i]);
  // Another password does not open the kit.
  EXPECT_FALSE(keys::kit::reveal(key_of(9), *a_->store));
}

TEST_F(KitRequests, SaveWritesAnOwnerOnlyKitFileInPlaceOfAnyOld) {
  store_kit(*a_, kit_row(seed_wrap(3, seed_), 3, true));
  test::TempDir dir;
  // The state folder is moved to a directory of its own, because save refuses destinations inside
  // it. The variable stays set until env goes out of scope at the end of the test.
  test::TempDir state;
  test::ScopedEnv env{{"NOLVI_STATE", state.path().c_str()}};
  const auto dest = dir / "kit.txt";
  // An older file at the destination, and a second name for it: the save
  // puts a new file in place, so the old one is never cut short.
  { std::ofstream(dest) << std::string(4096, 'x'); }
  ::chmod(dest.c_str(), 0644);
  std::filesystem::create_hard_link(dest, dir / "old-name");

  auto saved = keys::kit::save(wrapping_, *a_->store, dest.string());
  ASSERT_TRUE(saved) << saved.error().message();
  const std::string text = file_text(dest);
  auto back = keys::kit::read_kit_text(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, seed_);
  EXPECT_TRUE(text.starts_with("nolvi-recovery-kit v1\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The old file at this name was 0644, so 0600 shows that the new one did not take over its mode.
  // The mask keeps the set-id and sticky bits in the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Both names led to one file before the save. Writing in place would have changed what this name
  // reads as well; the 4096 bytes of x show that kit.txt now leads to another file.
  EXPECT_EQ(file_text(dir / "old-name"), std::string(4096, 'x'));

  // Saved again through a file URL: one copy of the text.
  auto again = keys::kit::save(wrapping_, *a_->store, "file://" + dest.string());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(file_text(dest), text);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // kit.txt and old-name, no temporary left
}

TEST_F(KitRequests, SaveRefusesTheStateFolderAndOtherUrls) {
  store_kit(*a_, kit_row(seed_wrap(3, seed_), 3, true));
  test::TempDir state;
  test::ScopedEnv env{{"NOLVI_STATE", state.path().c_str()}};
  std::filesystem::create_directories(state / "logs");
  { std::ofstream(state / "logs" / "existing.txt") << "log"; }

  // An empty message marks the destinations inside the state folder, where the kind is enough. The
  // URL case compares the full text too, which repeats the destination.
  struct Case {
    std::string dest;
    std::string message;
  };
  const std::vector<Case> cases = {
      {(state / "logs" / "existing.txt").string(), ""},
      {(state / "logs" / "new-kit.txt").string(), ""},
      {(state / "kit.txt").string(), ""},
      {"https://x/k", "invalid path: not a file path or file URL: https://x/k"},
  };
  for (const auto& c : cases) {
    auto r = keys::kit::save(wrapping_, *a_->store, c.dest);
    ASSERT_FALSE(r) << c.dest;
    if (c.message.empty()) {
      EXPECT_EQ(r.error().kind(), Kind::ExportDestinationInLogDir) << c.dest;
    } else {
      EXPECT_EQ(r.error().kind(), Kind::InvalidPath) << c.dest;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_EQ(file_text(state / "logs" / "existing.txt"), "log");
  EXPECT_FALSE(std::filesystem::exists(state / "logs" / "new-kit.txt"));
  EXPECT_FALSE(std::filesystem::exists(state / "kit.txt"));
}

// ---- Set-up and acknowledgement ----

TEST_F(KitRequests, SetUpRefusesADeviceThatHoldsAKit) {
  // The row is still pending, with its words not yet acknowledged, but it counts as a kit all the
  // same, and the refusal comes before the relay is asked.
  store_kit(*a_, kit_row(seed_wrap(0, seed_), 0, false, 0, true));
  const auto from = mark();
  auto r = keys::kit::set_up(wrapping_, ctx(*a_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sync error: this account already has a recovery kit. Replace it instead");
  EXPECT_TRUE(requests_since(from).empty());
}

// A first kit starts at generation 0 and rotation 0. It stays pending until it is acknowledged,
// even though its seed is already on the relay.
TEST_F(KitRequests, SetUpMintsAndPublishesTheFirstKit) {
  const auto from = mark();
  auto r = keys::kit::set_up(wrapping_, ctx(*a_));
  ASSERT_TRUE(r) << r.error().message();
  auto row = a_->kit();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kit_generation, 0);
  EXPECT_EQ(row->kit_rotation, 0);
  EXPECT_TRUE(row->kit_pending);
  EXPECT_TRUE(row->seed_published);
  EXPECT_TRUE(row_seed(*a_, wrapping_));
  auto held = relay_kit();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kit_generation, 0u);
  EXPECT_EQ(held->blob, row->wrapped_seed);
  const auto sent = requests_since(from);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "PUT /account/kit-seed"), 1);
}

// A has no row of its own but shares the password key with B, so it can open the wrapped seed that
// the relay serves. It keeps those bytes unchanged and sends no PUT.
TEST_F(KitRequests, SetUpTakesOnAKitAnotherDeviceSetUp) {
  ASSERT_TRUE(keys::kit::set_up(wrapping_, ctx(*b_)));
  const auto from = mark();
  auto r = keys::kit::set_up(wrapping_, ctx(*a_));
  ASSERT_TRUE(r) << r.error().message();
  auto row = a_->kit();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kit_generation, 0);
  EXPECT_EQ(row->wrapped_seed, b_->kit()->wrapped_seed);
  EXPECT_TRUE(row->seed_published);
  auto seed = row_seed(*a_, wrapping_);
  ASSERT_TRUE(seed);
  EXPECT_EQ(*seed, *row_seed(*b_, wrapping_));
  const auto sent = requests_since(from);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "PUT /account/kit-seed"), 0);
}

// B's first read gets the faked 404, so B mints a seed of its own for generation 0. The relay
// already holds A's kit at 0, so B's publish loses, and the adopted record replaces the kit B had
// just made.
TEST_F(KitRequests, TwoDevicesSettingUpAtOnceEndWithTheWinnersKit) {
  ASSERT_TRUE(keys::kit::set_up(wrapping_, ctx(*a_)));
  // B asked the relay before A's kit landed there.
  faults({{"rules",
           {{{"method", "GET"}, {"path", "/account/kit-seed"}, {"nth", 1}, {"status", 404}}}}});
  log::CaptureLog logs;
  auto r = keys::kit::set_up(wrapping_, ctx(*b_));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(b_->kit()->wrapped_seed, a_->kit()->wrapped_seed);
  EXPECT_EQ(*row_seed(*b_, wrapping_), *row_seed(*a_, wrapping_));
  EXPECT_TRUE(b_->kit()->kit_pending);
  EXPECT_EQ(logs.with_message("the adopted recovery-kit record replaces this device's kit").size(),
            1u);
}

TEST_F(KitRequests, AcknowledgeClearsThePendingFlagOnce) {
  auto none = keys::kit::acknowledge(*a_->store);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "sync error: this account has no recovery kit");

  store_kit(*a_, kit_row(seed_wrap(0, seed_), 0, true, 0, true));
  // The triggers go in after store_kit, so that seeding the row is not counted.
  count_kit_writes(*a_);
  ASSERT_TRUE(keys::kit::acknowledge(*a_->store));
  EXPECT_FALSE(a_->kit()->kit_pending);
  const std::string after_first = a_->rows("SELECT count(*) FROM kit_writes");
  // Shows that the triggers see the store's writes. With a count stuck at 0, the comparison after
  // the second call would pass without proving anything.
  EXPECT_NE(after_first, "0\n");
  // Acknowledging again succeeds but writes nothing, not even the same value, which the UPDATE
  // trigger would count.
  ASSERT_TRUE(keys::kit::acknowledge(*a_->store));
  EXPECT_EQ(a_->rows("SELECT count(*) FROM kit_writes"), after_first);
}

// ---- Publish or adopt ----

TEST_F(KitRequests, PublishingTheSeedOrAdoptingTheKitThatWon) {
  // Nothing on the relay: the device's seed goes up.
  store_kit(*a_, kit_row(seed_wrap(0, seed_), 0, false, 0, true));
  // The lock taken here is a temporary that lives to the end of the statement, so the session is
  // free again before a later call needs it.
  auto published = keys::kit::publish_or_adopt_kit_seed(wrapping_, *a_->store, *a_->relay->lock());
  ASSERT_TRUE(published) << published.error().message();
  // The result says whether another kit was adopted and which generation is in force: false and 0
  // after A's publish, true and 0 after B's adoption below.
  EXPECT_EQ(*published, (keys::kit::KitSeedPublish{false, 0}));
  EXPECT_TRUE(a_->kit()->seed_published);

  // B's own seed at the same generation loses to A's: B adopts.
  store_kit(*b_, kit_row(seed_wrap(0, other_seed_), 0, false, 0, false));
  log::CaptureLog logs;
  auto adopted = keys::kit::publish_or_adopt_kit_seed(wrapping_, *b_->store, *b_->relay->lock());
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(*adopted, (keys::kit::KitSeedPublish{true, 0}));
  EXPECT_EQ(*row_seed(*b_, wrapping_), seed_);
  auto info = logs.with_message(
      "another device's kit won this account's slot; adopting it instead of publishing this "
      "device's");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].field("generation"), "0");
}

TEST_F(KitRequests, AnOlderRelayKitIsRefusedAndTheRowKept) {
  relay_holds(*b_, seed_wrap(5, other_seed_), 5);
  // Generation 6 would follow the relay's 5; 7 does not, so the relay
  // refuses it as stale and the adoption meets a kit older than the row.
  const auto row = kit_row(seed_wrap(7, seed_), 7, false, 2, false);
  store_kit(*a_, row);
  log::CaptureLog logs;
  auto r = keys::kit::publish_or_adopt_kit_seed(wrapping_, *a_->store, *a_->relay->lock());
  ASSERT_FALSE(r);
  EXPECT_EQ(untraced(r.error()).kind(), Kind::KitSeedRefused);
  auto warned = logs.with_message(
      "the relay served a recovery-kit record older than this device's; keeping the local one");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("event"), "kit_seed_rolled_back");
  auto now = a_->kit();
  ASSERT_TRUE(now);
  // Taking the relay's kit would have moved A from generation 7 back to 5. Row and relay both stay
  // as they were, and seed_published stays false, so the row does not claim that the relay holds
  // its seed.
  EXPECT_EQ(now->wrapped_seed, row.wrapped_seed);
  EXPECT_EQ(now->kit_generation, 7);
  EXPECT_FALSE(now->seed_published);
  EXPECT_EQ(relay_kit()->kit_generation, 5u);
}

// ---- Reset with the kit ----

class KitReset : public KitRequests {
 protected:
  const Key new_wrapping_ = key_of(9);
  const Id16 r1_ = id_of(0x11);
  const Id16 r2_ = id_of(0x12);

  // The account's kit at generation 1 on the relay and on A; root R1 under
  // the kit, listed by two vaults and held by A as vault v1; root R2 with a
  // kit wrap of another kit.
  void SetUp() override {
    KitRequests::SetUp();
    const Bytes wrap = seed_wrap(1, seed_);
    // The kit goes to the relay before the roots, because publish() declares kit generation 1 with
    // its requests, and the relay refuses a root declared under a generation other than its own.
    relay_holds(*b_, wrap, 1);
    store_kit(*a_, kit_row(wrap, 1, true, 1));
    // R1 is listed by two vaults, so a sweep that went vault by vault would handle it twice. R2 is
    // wrapped with other_seed_, which the words of seed_ cannot open.
    publish(r1_, seed_, {id_of(0x21), id_of(0x22)});
    publish(r2_, other_seed_, {id_of(0x23)});
    configure("[[vaults]]\nid = \"v1\"\nname = \"One\"\npath = \"/srv/one\"\n");
    kernel::account::StoredVaultRoot row;
    row.root = r1_;
    row.wrapped_root = wrapped_root(wrapping_, r1_, root_key_);
    row.generation = id_of(0x21);
    row.epoch = 1;
    row.kit_wrap = kit_wrap_of(seed_, r1_);
    row.kit_rotation = 1;
    ASSERT_TRUE(a_->store->set_vault_root("v1", row));
  }

  Bytes kit_wrap_of(const Key& seed, const Id16& root) {
    auto b =
        keys::kit::seal_kit_root_wrap(sync_protocol::derive::kit_seed_key(seed), root, root_key_);
    EXPECT_TRUE(b);
    return b ? *b : Bytes{};
  }

  void publish(const Id16& root, const Key& seed, std::vector<Id16> vaults) {
    // The lock is held for the whole helper, so the generation and epoch set on the session are
    // still the ones in force when its requests go out. An ASSERT that fails in here leaves the
    // helper, not the set-up that called it.
    auto guard = b_->relay->lock();
    guard->kit_generation = 1;
    guard->key_epoch = 0;
    auto put = relay_client::put_root(*guard, root, wrapped_root(wrapping_, root, root_key_),
                                      kit_wrap_of(seed, root), std::nullopt, capability_);
    ASSERT_TRUE(put) << put.error().message();
    ASSERT_EQ(put->index(), 0u);
    for (const Id16& vault : vaults) {
      auto bound = relay_client::bind_root(*guard, vault, root, key_of(vault[0]), capability_);
      ASSERT_TRUE(bound) << bound.error().message();
    }
  }

  // The password reset with the code the relay mailed: A signs in again
  // under the new password.
  void reset_password() {
    httplib::Client http(relay().url());
    auto asked = http.Post("/auth/reset/request", nlohmann::json{{"email", email_}}.dump(),
                           "application/json");
    ASSERT_TRUE(asked && asked->status == 200);
    auto cap = relay_client::account_write_capability(relay().url(), new_wrapping_);
    ASSERT_TRUE(cap);
    const auto verifier = sync_protocol::sha256(cap->span());
    const nlohmann::json body{{"email", email_},
                              {"token", spool_code(email_)},
                              {"new_auth_hash", std::string(64, 'c')},
                              {"account_verifier", verifier}};
    auto done = http.Post("/auth/reset/complete", body.dump(), "application/json");
    ASSERT_TRUE(done && done->status == 200) << (done ? done->body : "no answer");
    const std::string access = nlohmann::json::parse(done->body)["access_token"];
    // The requests that follow go out with the token of the new sign-in. A's kit row and vault row
    // are still sealed under the old password; bringing those over is the work of the reset
    // functions under test.
    a_->relay->lock()->access_token = SecretText(access);
  }

  // Takes the place of the sign-in check and counts its calls, so a test can tell whether the
  // reset got that far. The closure holds this and must not outlive the fixture.
  keys::kit::SignedIn signed_in() {
    return [this]() -> Result<Key> {
      ++sign_in_checks_;
      return new_wrapping_;
    };
  }

  // Whether `blob` opens under `password_key` to the root key.
  bool opens(const Key& password_key, const Id16& root, const Bytes& blob) {
    auto k = open_wrapped_with_key(password_key, root, blob);
    return k && *k == root_key_;
  }

  int sign_in_checks_ = 0;
};

TEST_F(KitReset, WordsThatAreNoKitReachNothing) {
  reset_password();
  auto words = words_of(seed_);
  words.pop_back();
  test::TempDir dir;
  { std::ofstream(dir / "kit.txt") << "nolvi-recovery-kit v2\n"; }
  const auto from = mark();
  auto by_words = keys::kit::reset_with_words(words, signed_in(), ctx(*a_));
  auto by_file = keys::kit::reset_with_file((dir / "kit.txt").string(), signed_in(), ctx(*a_));
  auto missing = keys::kit::reset_with_file((dir / "none.txt").string(), signed_in(), ctx(*a_));
  auto url = keys::kit::reset_with_file("https://x/k", signed_in(), ctx(*a_));
  ASSERT_FALSE(by_words);
  EXPECT_EQ(by_words.error().kind(), Kind::NotARecoveryKit);
  ASSERT_FALSE(by_file);
  EXPECT_EQ(by_file.error().kind(), Kind::NotARecoveryKit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Io);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "invalid path: not a file path or file URL: https://x/k");
  // The kit is judged before the sign-in check is called and before anything is sent, so a
  // mistyped kit costs no request.
  EXPECT_EQ(sign_in_checks_, 0);
  EXPECT_TRUE(requests_since(from).empty());
}

TEST_F(KitReset, TheKitOpensEveryRootItWrappedAgainUnderTheNewPassword) {
  reset_password();
  log::CaptureLog logs;
  const auto from = mark();
  auto counts = keys::kit::reset_with_words(words_of(seed_), signed_in(), ctx(*a_));
  ASSERT_TRUE(counts) << counts.error().message();
  // R1 is the one reopened, counted once although two vaults list it and A holds a row for it. R2
  // is the one that does not open, being wrapped by another kit.
  EXPECT_EQ(*counts, (RewrapCounts{1, 1}));
  EXPECT_EQ(sign_in_checks_, 1);
  const auto kinds = kinds_since(from);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "PUT /roots/"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "PUT /account/kit-seed"), 1);
  auto done =
      logs.with_message("re-wrapped this account's roots under the master password the reset set");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("reopened"), "1");
  EXPECT_EQ(done[0].field("unopenable"), "1");

  // The relay's R1 and A's row open under the new password; the cache follows.
  auto published = relay_client::get_root(*a_->relay->lock(), r1_);
  ASSERT_TRUE(published && *published);
  EXPECT_TRUE(opens(new_wrapping_, r1_, (*published)->blob));
  EXPECT_FALSE(opens(wrapping_, r1_, (*published)->blob));
  auto row = a_->store->load_vault_root("v1");
  ASSERT_TRUE(row && *row);
  // Account row and relay carry the same bytes, and the cache is checked against the row below, so
  // the three copies cannot have been sealed separately.
  EXPECT_EQ((*row)->wrapped_root, (*published)->blob);
  EXPECT_EQ((*row)->kit_wrap, (*published)->kit_wrap);
  // The stamp of the vault row stays at the 1 it had in SetUp, while the rotation of the kit row,
  // checked further down, goes from 1 to 0.
  EXPECT_EQ((*row)->kit_rotation, 1);
  auto cached = sync_a_->identity_root("v1");
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->wrapped_root, (*row)->wrapped_root);
  // R2 is left as another kit wrapped it.
  auto other = relay_client::get_root(*a_->relay->lock(), r2_);
  ASSERT_TRUE(other && *other);
  EXPECT_TRUE(opens(wrapping_, r2_, (*other)->blob));

  // The seed, sealed under the new password, is the account's kit at 2.
  auto kit_row = a_->kit();
  ASSERT_TRUE(kit_row);
  EXPECT_EQ(kit_row->kit_generation, 2);
  EXPECT_EQ(kit_row->kit_rotation, 0);
  EXPECT_TRUE(kit_row->seed_published);
  // The seed is kept and sealed anew as generation 2, one above the 1 in SetUp, so the words the
  // user has written down go on opening the kit.
  EXPECT_EQ(*row_seed(*a_, new_wrapping_), seed_);
  auto held = relay_kit();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kit_generation, 2u);
  EXPECT_EQ(held->blob, kit_row->wrapped_seed);
}

// Unlock checks the password against the vault's saved key, so the reset
// seals it again with the root; a store that names another generation
// keeps the key it had.
TEST_F(KitReset, TheSavedKeyOfTheVaultTheRootNamesOpensUnderTheNewPassword) {
  // Both cases run on one account. The second pass starts with R1 and the kit already under the
  // new password, and R1 is reopened and counted again.
  reset_password();
  const Id16 other = id_of(0x99);
  const struct {
    const char* what;
    Id16 store_generation;
    bool resealed;
  } cases[] = {
      {"the store names the root's generation", id_of(0x21), true},
      {"the store names another generation", other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto row = a_->store->load_vault_root("v1");
    ASSERT_TRUE(row && *row);
    kernel::account::StoredVaultRoot cached = **row;
    // The generation is changed in the copy that goes into sync.db; the account row keeps the one
    // from SetUp.
    cached.generation = c.store_generation;
    const Key data_key = sync_protocol::derive::generation_key(root_key_, c.store_generation);
    auto saved = keys::fenced::seal_with_fresh_nonce(wrapping_, c.store_generation, data_key);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(sync_a_->install_identity("v1", cached, *saved));

    auto counts = keys::kit::reset_with_words(words_of(seed_), signed_in(), ctx(*a_));
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->reopened, 1u);
    auto now = sync_a_->wrapped_dek("v1");
    ASSERT_TRUE(now && *now);
    auto sealed = decode_saved_vault_key(**now);
    ASSERT_TRUE(sealed);
    if (c.resealed) {
      auto opened = seal::open_dek(new_wrapping_, c.store_generation, *sealed);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, data_key);
      EXPECT_FALSE(seal::open_dek(wrapping_, c.store_generation, *sealed));
    } else {
      // The reset leaves the saved key byte for byte as it was, still sealed under the old
      // password.
      EXPECT_EQ(**now, *saved);
    }
  }
}

TEST_F(KitReset, AKitGenerationThatMovesMidSweepIsDeclaredAgain) {
  reset_password();
  test::TempDir dir;
  test::TempDir state;
  test::ScopedEnv env{{"NOLVI_STATE", state.path().c_str()}};
  ASSERT_TRUE(keys::kit::save(wrapping_, *a_->store, (dir / "kit.txt").string()));
  // The first read of the kit generation still sees generation 0.
  nlohmann::json older{{"blob", seed_wrap(0, seed_)}, {"kit_generation", 0}};
  faults({{"rules",
           {{{"method", "GET"},
             {"path", "/account/kit-seed"},
             {"run", "after"},
             {"body", older.dump()}}}}});
  log::CaptureLog logs;
  const auto from = mark();
  auto counts =
      keys::kit::reset_with_file("file://" + (dir / "kit.txt").string(), signed_in(), ctx(*a_));
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (RewrapCounts{1, 1}));
  auto moved = logs.with_message(
      "this account's kit generation moved under a kit-keyed root publish; declaring it again");
  // A reads generation 0 and declares it with R1; the relay is at 1 and refuses; A reads again,
  // gets 1 and sends R1 once more. That makes two PUTs for one reopened root, and the counts do
  // not show the retry.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].field("declared"), "0");
  EXPECT_EQ(moved[0].field("refreshed"), "1");
  const auto puts = entries_since(from, "PUT", "/roots/");
  ASSERT_EQ(puts.size(), 2u);
  auto published = relay_client::get_root(*a_->relay->lock(), r1_);
  ASSERT_TRUE(published && *published);
  EXPECT_TRUE(opens(new_wrapping_, r1_, (*published)->blob));
}

}  // namespace
}  // namespace nolvi::features::sync::keys::testing

// Fenced key writes on a real relay, device A after device B's moves: the
// relay's test hooks move the account key epoch or open a change of it,
// the relay applies its fences, and the fault script gives the odd 409
// bodies.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "tests/client/features/sync/keys/key_fence_fixture.hpp"

namespace nolvi::features::sync::keys::testing {
namespace {

namespace seal = sync_protocol::seal;

// Writes an id as a JSON array of its byte values, the form used in the scripted conflict bodies.
// For id_of(7) that is sixteen sevens, with a comma before each but the first.
std::string ids_json(const Id16& id) {
  std::string out = "[";
  for (std::size_t i = 0; i < id.size(); ++i) out += (i ? "," : "") + std::to_string(id[i]);
  return out + "]";
}

// The tests write at two depths: publish runs the whole turn-on, from kit seed to root to vault
// binding, while write_root sends just the root and so meets the key-epoch fence by itself.
class KeyFence : public KeyFenceFixture {
 protected:
  // Fixed and different from the seed, so a test can derive the expected keys itself and can tell
  // a root key from a seed that was opened by mistake.
  const Key root_key_ = key_of(0x40);
  const Key seed_ = key_of(0x60);

  // The root key is wrapped for this root id under the fixture's wrapping key, so publish can open
  // it with the same password. A test that wants a wrong password replaces the wrap afterwards.
  keys::fenced::VaultKeyRecord record(const Id16& root, const Id16& vault) {
    return {wrapped_root(wrapping_, root, root_key_), root, vault};
  }

  // The relay guard is a temporary that lasts for this call, so a test may lock the same relay
  // again straight after it.
  Result<keys::fenced::VaultKeySet> publish(Device& d, const keys::fenced::VaultKeyRecord& r) {
    return keys::fenced::publish_new_vault_root(*d.store, *d.relay->lock(), wrapping_, r);
  }

  // A plain root write of A under the stored fence values.
  Result<void> write_root(const Id16& root) {
    // Generation 0 and the empty last argument leave the recovery kit out of the write, so a
    // refusal here comes down to the key epoch.
    const Bytes blob = wrapped_root(wrapping_, root, root_key_);
    auto guard = a_->relay->lock();
    return keys::fenced::republish_root_under_kit(*a_->store, *guard, 0, root, blob, capability_,
                                                  {});
  }

  // Hides the fixture's function of the same name and adds the outer object, so tests pass just
  // the list of rules. The qualified name is needed, as a plain call would recurse.
  void faults(const nlohmann::json& rules) { RelayFixture::faults({{"rules", rules}}); }
};

// Each case brings the relay and device A into disagreement, then checks the kind of error and the
// log line of one root write. A change under way is a wait and logs at info; a superseded epoch
// logs at warn.
TEST_F(KeyFence, KeyEpochRefusalsBecomeChangingOrStale) {
  const std::string kOut = "a wrap write is fenced out by another device's master-password change";
  const std::string kSuperseded =
      "the relay refused a wrap write under a superseded account key epoch";
  struct Case {
    std::string_view name;
    std::function<void()> setup;
    Kind kind;
    std::string message;  // the log line, with its level
    // The epoch the log must name, as text. It is the relay's figure and not the device's: the
    // last case stores 5 on the device and still expects 0.
    std::string key_epoch;
  };
  const Case cases[] = {
      {"another device is changing the password",
       [&] {
         relay_key_epoch({{"changing", true}});
       },
       Kind::KeyEpochChanging, "info " + kOut, "1"},
      {"another device changed the password",
       [&] {
         relay_key_epoch({{"key_epoch", 3}});
       },
       Kind::KeyEpochStale, "warn " + kSuperseded, "3"},
      {"changed, and the status read fails",
       [&] {
         // The refusal itself already names epoch 3. When the follow-up read of the status fails,
         // the write can't learn of a change under way and ends as stale, with the same line as in
         // the case before.
         relay_key_epoch({{"key_epoch", 3}});
         faults(
             {{{"method", "GET"}, {"path", "/account/key-epoch"}, {"status", 500}, {"count", 5}}});
       },
       Kind::KeyEpochStale, "warn " + kSuperseded, "3"},
      {"a superseded epoch while a change is under way",
       [&] {
         // The scripted refusal gives epoch 4, which alone would read as stale. The status read
         // then reports the open change, and that decides the kind, while the log keeps the 4.
         relay_key_epoch({{"changing", true}});
         faults({{{"method", "PUT"},
                  {"path", "/roots/"},
                  {"status", 409},
                  {"body", R"({"current_key_epoch":4})"}}});
       },
       Kind::KeyEpochChanging, "info " + kOut, "4"},
      {"this device believes in an epoch the relay never declared",
       [&] { ASSERT_TRUE(account::store_key_epoch(*a_->store, 5)); }, Kind::KeyEpochStale,
       "warn the relay refused a wrap write as though it were a password flip", "0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets an account of its own, because the relay keeps the epoch that an earlier
    // case moved and would carry it into the next.
    two_devices("epoch" + std::to_string(++n) + "@example.com");
    c.setup();
    log::CaptureLog log;
    auto r = write_root(id_of(0x10));
    ASSERT_FALSE(r);
    EXPECT_EQ(untraced(r.error()).kind(), c.kind) << r.error().message();
    std::vector<std::string> lines;
    // Lines of other log targets are skipped, and the rest is compared as a whole list, so a
    // second line from the fenced writes fails the case just as a missing one does.
    for (const auto& e : log.events()) {
      if (e.target != keys::fenced::kLogTarget) continue;
      lines.push_back(std::string(e.level == log::Level::Info ? "info " : "warn ") + e.message);
      EXPECT_EQ(e.field("key_epoch"), c.key_epoch);
    }
    EXPECT_EQ(lines, std::vector<std::string>{c.message});
  }
  EXPECT_EQ(CommandError::key_epoch_changing().message(),
            "a password change is in progress on another device. Nolvi will try again shortly");
}

// The device's record claims more than the relay holds. The refusal corrects the record, and the
// correction makes the next publish send the seed first.
TEST_F(KeyFence, AMissingSeedIsMarkedUnpublishedAndPublishedBeforeTheNextWrite) {
  two_devices();
  // This device believes the relay holds its seed; the relay never got it.
  store_kit(*a_, kit_row(seed_wrap(1, seed_), 1, true));
  // No seed is sent on this attempt, since the row says it is published. The relay refuses the
  // root write that relies on it, and the flag is cleared.
  auto refused = publish(*a_, record(id_of(0x10), id_of(0x20)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(untraced(refused.error()).kind(), Kind::KitSeedRequired);
  EXPECT_FALSE(a_->kit()->seed_published);

  // The order matters: the root write declares a kit generation, so the relay must hold that kit's
  // seed first, and the vault is bound only to a root that exists.
  const auto from = mark();
  auto set = publish(*a_, record(id_of(0x10), id_of(0x20)));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(kinds_since(from),
            (std::vector<std::string>{"PUT /account/kit-seed", "PUT /roots/", "PUT /vaults/"}));
  EXPECT_TRUE(a_->kit()->seed_published);
  // No epoch row: the writes declare 0.
  for (const auto& e : entries_since(from, "PUT", "/"))
    EXPECT_EQ(header_of(e["headers"], "nolvi-key-epoch"), "0");
  auto roots = entries_since(from, "PUT", "/roots/");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(header_of(roots[0]["headers"], "nolvi-kit-generation"), "1");

  // A row whose seed is marked unpublished already is left as it is.
  auto row = a_->kit();
  // The publish above turned the flag on, so it is turned off by hand. The scripted refusal then
  // finds nothing to correct, and the row must come out equal in every field.
  row->seed_published = false;
  store_kit(*a_, *row);
  faults({{{"method", "PUT"},
           {"path", "/roots/"},
           {"status", 409},
           {"body", R"({"kind":"seed_required","current_kit_generation":0})"}}});
  // Calls the root write directly, because publish would send the unpublished seed first. The
  // one-byte wrap is enough here, as the answer is scripted.
  auto again = keys::fenced::republish_root_under_kit(
      *a_->store, *a_->relay->lock(), 1, id_of(0x11),
      wrapped_root(wrapping_, id_of(0x11), root_key_), capability_, Bytes{1});
  ASSERT_FALSE(again);
  EXPECT_EQ(untraced(again.error()).kind(), Kind::KitSeedRequired);
  EXPECT_EQ(a_->kit(), row);
}

// The first root write is refused under generation 1. The device then fetches the newer kit, wraps
// the root key again under its seed and repeats the write under generation 2, all within one
// publish call.
TEST_F(KeyFence, ANewerKitOfAnotherDeviceIsAdoptedAndTheRootPublishedUnderIt) {
  two_devices();
  // Both devices hold the kit at generation 1; B then makes a new kit.
  const Bytes first = seed_wrap(1, seed_);
  store_kit(*a_, kit_row(first, 1, true));
  relay_holds(*b_, first, 1);
  const Key new_seed = key_of(0x70);
  // From here on the relay is at generation 2, while A's row still says 1 and counts its seed as
  // published.
  relay_holds(*b_, seed_wrap(2, new_seed), 2);

  log::CaptureLog log;
  const auto from = mark();
  auto set = publish(*a_, record(id_of(0x10), id_of(0x20)));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(kinds_since(from), (std::vector<std::string>{"PUT /roots/", "GET /account/kit-seed",
                                                         "PUT /roots/", "PUT /vaults/"}));
  auto roots = entries_since(from, "PUT", "/roots/");
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(header_of(roots[0]["headers"], "nolvi-kit-generation"), "1");
  EXPECT_EQ(header_of(roots[1]["headers"], "nolvi-kit-generation"), "2");
  auto moved = log.with_message(
      "this account's recovery-kit record moved elsewhere; re-wrapping the vault's key and "
      "publishing again");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].field("generation"), "2");
  // The adopted kit is stored on the device too, so its next write starts from generation 2 and
  // isn't refused again.
  EXPECT_EQ(a_->kit()->kit_generation, 2);

  // The published kit wrap opens under the new kit, to the root key.
  auto wrap = keys::kit::decode_kit_wrap(set->kit_wrap);
  ASSERT_TRUE(wrap);
  // Opening with the new seed shows that the wrap was made afresh: one left from the first attempt
  // would be sealed under seed_ and wouldn't open here.
  auto opened =
      seal::open_recovery_root(sync_protocol::derive::kit_seed_key(new_seed), id_of(0x10), *wrap);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, root_key_);
  // Read through B's session, so the comparison is with what the relay serves to another device
  // and not with anything A kept.
  auto relay_root = relay_client::get_root(*b_->relay->lock(), id_of(0x10));
  ASSERT_TRUE(relay_root && *relay_root);
  EXPECT_EQ((*relay_root)->kit_wrap, set->kit_wrap);

  // The key set of the vault.
  EXPECT_EQ(set->generation_key, sync_protocol::derive::generation_key(root_key_, id_of(0x20)));
  EXPECT_EQ(set->history_key, sync_protocol::derive::history_key(root_key_));
  EXPECT_EQ(set->root, id_of(0x10));
  EXPECT_EQ(set->vault, id_of(0x20));
  // The saved data key is tied to the vault's id as well as to the wrapping key, so both are
  // needed to open it, and it must give the generation key returned in the same set.
  auto dek = decode_saved_vault_key(set->wrapped_dek);
  ASSERT_TRUE(dek);
  EXPECT_EQ(seal::open_dek(wrapping_, id_of(0x20), *dek), set->generation_key);
}

// The counterpart of the missing seed: here the relay does hold what the row claims, so the
// publish goes straight to the root and neither sends nor fetches the kit.
TEST_F(KeyFence, APublishedSeedIsNotSentAgain) {
  two_devices();
  const Bytes held = seed_wrap(1, seed_);
  store_kit(*a_, kit_row(held, 1, true));
  relay_holds(*b_, held, 1);
  const auto from = mark();
  ASSERT_TRUE(publish(*a_, record(id_of(0x10), id_of(0x20))));
  EXPECT_EQ(kinds_since(from), (std::vector<std::string>{"PUT /roots/", "PUT /vaults/"}));
}

// Turning sync on must not attach a new vault to something that exists already. The expected
// requests show how far each case gets, from none at all to the refused binding.
TEST_F(KeyFence, TurningOnANewVaultRefusesWhatIsNotNew) {
  const std::string kNoPredecessor =
      "sync error: the relay refused a root publish that named no predecessor";
  // Root and vault ids are the relay's, across accounts: each case has its own.
  struct Case {
    std::string_view name;
    std::function<void(const Id16& vault)> setup;
    bool wrong_password;
    std::string error;
    // Counted from after the setup, so B's own publish in the second case isn't part of the list.
    std::vector<std::string> requests;
  };
  // Device A has no kit row in these cases, so the relay is asked for one before the root write
  // and again before the binding.
  const std::string kGet = "GET /account/kit-seed";
  const Case cases[] = {
      {"a root that does not open under the password",
       [](const Id16&) {},
       true,
       "sync error: wrong password",
       {}},
      {"a vault bound to another device's root",
       [&](const Id16& vault) { ASSERT_TRUE(publish(*b_, record(id_of(0x0b), vault))); },
       false,
       "sync error: the relay says this new vault already belongs to another synced copy "
       "(0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b). Sync wasn't turned on",
       {kGet, "PUT /roots/", kGet, "PUT /vaults/"}},
      {"a vault with a history",
       [&](const Id16&) {
         // The vault is refused although no current root is named, which is what sets this answer
         // apart from a vault bound to another root.
         faults({{{"method", "PUT"},
                  {"path", "/vaults/"},
                  {"status", 409},
                  {"body", R"({"current":null})"}}});
       },
       false,
       "sync error: the relay says this new vault already has a history. Sync wasn't turned on",
       {kGet, "PUT /roots/", kGet, "PUT /vaults/"}},
      {"a conflict record for the publish",
       [&](const Id16&) {
         // The publish named no predecessor, so a conflict record is no fitting answer to it. The
         // call stops at the root write and never tries to bind the vault.
         faults({{{"method", "PUT"},
                  {"path", "/roots/"},
                  {"status", 409},
                  {"body", R"({"bound_root":)" + ids_json(id_of(7)) + "}"}}});
       },
       false,
       kNoPredecessor,
       {kGet, "PUT /roots/"}},
  };
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    two_devices("vault" + std::to_string(n) + "@example.com");
    // The counter keeps the ids apart: the first case uses root 0x11 and vault 0x21, the fourth
    // 0x14 and 0x24. None of them meets the root 0x0b that B publishes.
    const Id16 root = id_of(static_cast<std::uint8_t>(0x10 + n));
    const Id16 vault = id_of(static_cast<std::uint8_t>(0x20 + n));
    c.setup(vault);
    keys::fenced::VaultKeyRecord r = record(root, vault);
    // Wrapped under another key than the one publish gets, the root can't be opened, and the call
    // ends before any request.
    if (c.wrong_password) r.wrapped_root = wrapped_root(key_of(2), root, root_key_);
    const auto from = mark();
    auto published = publish(*a_, r);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message(), c.error);
    EXPECT_EQ(kinds_since(from), c.requests);
  }
}

// A restore publishes the root first and binds the vault second. When the binding is refused the
// first step isn't undone, so the relay still serves the root afterwards.
TEST_F(KeyFence, ARestoreTheRelayWillNotBindKeepsThePublishedRoot) {
  two_devices();
  ASSERT_TRUE(publish(*b_, record(id_of(0x0b), id_of(0x20))));
  const Bytes blob = wrapped_root(wrapping_, id_of(0x10), root_key_);
  // Vault 0x20 already belongs to B's root 0x0b, so the binding fails and the error names that
  // root.
  auto r = keys::fenced::restore_vault_root(*a_->relay, wrapping_, *a_->store, id_of(0x10),
                                            root_key_, blob, id_of(0x20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sync error: the relay wouldn't restore this vault "
            "(AlreadyBound(0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b)). It may already have been restored "
            "from another device");
  // The outer result covers the request and the inner one the root: a root the relay doesn't hold
  // would be a success with nothing in it, so both are checked.
  auto kept = relay_client::get_root(*a_->relay->lock(), id_of(0x10));
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->blob, blob);

  // A vault of its own is restored, and the wrap it published comes back.
  store_kit(*a_, kit_row(seed_wrap(1, seed_), 1, false));
  const Bytes own = wrapped_root(wrapping_, id_of(0x12), root_key_);
  // Both ids are new to the relay, so the root write and the binding go through. With a kit on the
  // device, the wrap handed back isn't empty.
  auto restored = keys::fenced::restore_vault_root(*a_->relay, wrapping_, *a_->store, id_of(0x12),
                                                   root_key_, own, id_of(0x22));
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_FALSE(restored->empty());
  auto relay_root = relay_client::get_root(*a_->relay->lock(), id_of(0x12));
  ASSERT_TRUE(relay_root && *relay_root);
  EXPECT_EQ((*relay_root)->kit_wrap, *restored);
}

TEST_F(KeyFence, BindingDeclaresTheStoredFenceValues) {
  two_devices();
  ASSERT_TRUE(account::store_key_epoch(*a_->store, 0));
  // Two roots are published, so that the second binding below names a root the relay really holds
  // and is refused for the vault alone.
  for (const Id16& root : {id_of(0x10), id_of(0x11)}) {
    // The guard is dropped at the end of each turn, which leaves the relay free to be locked again
    // for the bindings.
    auto guard = a_->relay->lock();
    ASSERT_TRUE(keys::fenced::republish_root_under_kit(
        *a_->store, *guard, 0, root, wrapped_root(wrapping_, root, root_key_), capability_, {}));
  }
  const auto from = mark();
  auto guard = a_->relay->lock();
  keys::fenced::Binding binding{id_of(0x20), id_of(0x10), key_of(0x33)};
  auto bound = keys::fenced::bind_vault_root(*a_->store, *guard, capability_, binding);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_TRUE(std::holds_alternative<relay_client::Bound>(*bound));
  // The same vault is offered to the second root. This isn't an error: the call succeeds with
  // AlreadyBound, which names root 0x10 as the holder.
  auto again =
      keys::fenced::bind_vault_root(*a_->store, *guard, capability_,
                                    keys::fenced::Binding{id_of(0x20), id_of(0x11), key_of(0x33)});
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(std::holds_alternative<relay_client::AlreadyBound>(*again));
  EXPECT_EQ(std::get<relay_client::AlreadyBound>(*again).root, id_of(0x10));
  // Two requests show that the second binding was turned down by the relay and not by a check on
  // the device.
  auto binds = entries_since(from, "PUT", "/vaults/");
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(header_of(binds[0]["headers"], "nolvi-key-epoch"), "0");
}

}  // namespace
}  // namespace nolvi::features::sync::keys::testing

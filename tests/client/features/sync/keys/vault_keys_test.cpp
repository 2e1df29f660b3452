// A vault's keys on a real relay: two devices of one account, each with its
// own data root holding a real account.db and sync.db. Turning sync on,
// taking the root the relay binds a vault to, taking up an unfinished root
// publish, and adopting a root another device re-wrapped.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/password_change/password_change.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "tests/client/features/sync/keys/key_fence_fixture.hpp"
#include "tests/client/features/sync/keys/lineage_certificates.hpp"

namespace nolvi::features::sync::keys::testing {
namespace {

namespace seal = sync_protocol::seal;
namespace derive = sync_protocol::derive;
using Resume = keys::lineage::RootPublishResume;

// The local id both devices give the vault. The SQL in marker() and the expected log fields spell
// out the same "v1", so a change here has to be made there as well.
constexpr std::string_view kVault = "v1";

// SQLite's hex() prints upper case while hex_lower gives lower case, so ids and blobs pass through
// here before they are compared with rows that select hex(column). The byte 0xab becomes "ab",
// then "AB".
std::string upper_hex(sync_protocol::ByteView bytes) {
  std::string h = sync_protocol::hex_lower(bytes);
  std::transform(h.begin(), h.end(), h.begin(), [](char c) { return std::toupper(c); });
  return h;
}

// Writes bytes as a JSON array of decimal numbers, the form the scripted 409 bodies use for a root
// id. The bytes 01 ff become "[1,255]", and no bytes at all become "[]".
std::string json_bytes(sync_protocol::ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

// The fixture adds to the two devices a lazily opened sync store for each, plus helpers that run
// one step of the key handling (unlock, take, resume) or read back what that step left in
// account.db, in sync.db and on the relay.
class VaultKeys : public KeyFenceFixture {
 protected:
  const Key seed_ = key_of(0x60);

  // Opens a device's store on first use and then keeps handing out the same object. The slot is
  // chosen by comparing with A's data path, and any other device gets B's slot. A filled slot is
  // not checked against the path again, so a test that calls two_devices() in a loop must reset
  // the slots it uses first, or it would go on reading the previous round's store.
  db::SyncDb& sync_of(Device& d) {
    auto& slot = d.data.path() == a_->data.path() ? sync_a_ : sync_b_;
    if (!slot) {
      slot =
          std::make_unique<db::SyncDb>(d.data.path(), kernel::exhaustion::ExhaustionState(), false);
    }
    return *slot;
  }
  // Rows come back as text: columns joined by "|", a newline after each row, and a missing value
  // as "NULL". A failed query is recorded as a test failure and gives "", so an expectation of ""
  // can't hide it.
  std::string sync_rows(Device& d, std::string_view sql) {
    auto r = sync_of(d).with_conn(kVault, [&](sqlstore::Connection& c) -> Result<std::string> {
      return test::sql_rows(c, sql);
    });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : "";
  }
  // EXPECT is used here because gtest's ASSERT macros return without a value and so can't be used
  // in a function that returns one. On failure the empty path is returned.
  std::filesystem::path store_folder(Device& d) {
    auto p = db::connection::sync_db_path(d.data.path(), kVault);
    EXPECT_TRUE(p);
    return p ? p->parent_path() : std::filesystem::path();
  }
  // Lists the stores that were set aside when a vault moved to another identity; they lie beside
  // sync.db under a prefixed name. With the error code passed in, a folder that can't be opened
  // gives an empty list instead of an exception.
  std::vector<std::filesystem::path> replaced_stores(Device& d) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(store_folder(d), ec))
      if (e.path().filename().string().starts_with("sync.db.replaced-")) out.push_back(e.path());
    return out;
  }

  // The kind of the transition waiting in account.db, as "enable\n" or "rejoin\n", or "" when none
  // is waiting. Tests compare the whole string, newline included.
  std::string marker(Device& d) {
    return d.rows("SELECT kind FROM pending_transition WHERE local_vault_id = 'v1'");
  }
  // A failed ASSERT leaves only this helper: the test that called it goes on, with the failure
  // recorded.
  void store_marker(Device& d, const transition::LineageTransition& t) {
    auto r = transition::store_pending_transition(*d.store, kVault, t);
    ASSERT_TRUE(r) << r.error().message();
  }

  // The vault's sync store names `vault`, enabled, with `dek` wrapped under
  // `wrapping`, as a store another device's vault gave this one.
  void give_identity(Device& d, const Id16& vault, const std::optional<Key>& dek) {
    auto& sync = sync_of(d);
    ASSERT_TRUE(sync.store_vault_id(kVault, vault));
    // Without a data key the store names the vault but has no wrapped DEK, which the unlock cases
    // need in order to see what happens when there is nothing to fall back on.
    if (dek) {
      auto wrapped = keys::fenced::seal_with_fresh_nonce(wrapping_, vault, *dek);
      ASSERT_TRUE(wrapped);
      ASSERT_TRUE(sync.store_wrapped_dek(kVault, *wrapped));
    }
    // Enabling comes last and happens in each case; a test that needs a disabled vault turns it
    // off again afterwards.
    ASSERT_TRUE(sync.set_enabled(kVault, true));
  }

  // A publish of a minted root for `generation`, as the marker holds it.
  transition::RootPublish minted_publish(const Id16& generation, const Key& under,
                                         std::optional<Id16> predecessor = std::nullopt) {
    // The root is new and random, but the generation is the caller's and not the vault id that
    // minting also returns. That lets a test aim the publish at the vault its store already names,
    // or at a different one. Passing an older key as `under` gives a publish this device can't
    // open.
    auto minted = onboarding::mint_vault_root(under, predecessor);
    EXPECT_TRUE(minted);
    return {minted->root, minted->wrapped_root, generation, kernel::account::KeySource::Derived,
            predecessor};
  }

  // Hands over the relay itself, unlike take() and resume(), which lock it here and pass the guard
  // on.
  Result<void> unlock(Device& d, kernel::account::UnlockedKeys& keys) {
    return unlock_vault_key(*d.relay, sync_of(d), *d.store, keys, kVault, wrapping_);
  }
  // One round's step for the root. The guard lives until the call returns, so the test can lock
  // the relay again straight afterwards.
  Result<BoundRootOutcome> take(Device& d, kernel::account::UnlockedKeys& keys) {
    auto guard = d.relay->lock();
    return take_bound_root(*guard, sync_of(d), *d.store, keys, kVault, wrapping_);
  }
  // Runs only the taking up of an unfinished publish, without the rest of the round, so a test can
  // see the Resume kind and answer that take() turns into an outcome.
  Result<Resume> resume(Device& d) {
    auto guard = d.relay->lock();
    return keys::lineage::resume_root_publish(*guard, sync_of(d), *d.store, kVault, wrapping_);
  }

  // Keeps just the writes among the requests made since a mark(), in the order they were made, so
  // that reads may come and go without upsetting an expectation about write order.
  std::vector<std::string> puts_since(std::size_t from) {
    std::vector<std::string> out;
    for (const auto& line : kinds_since(from))
      if (line.starts_with("PUT ")) out.push_back(line);
    return out;
  }

  // Takes the bare list of rules and wraps it as {"rules": [...]}. It hides the base's function of
  // the same name, so the qualified call is needed to reach that one and not this helper again.
  void faults(const nlohmann::json& rules) { RelayFixture::faults({{"rules", rules}}); }

  std::unique_ptr<db::SyncDb> sync_a_;
  std::unique_ptr<db::SyncDb> sync_b_;
};

// Device B turns sync on for a new vault: the vault's id and data key.
struct Enabled {
  Id16 vault{};
  Id16 root{};
  Key dek;
};

TEST_F(VaultKeys, ANewVaultPublishesThenBindsWithTheMarkerHeldMeanwhile) {
  two_devices();
  // With a kit in place, unlocking has to settle the kit's seed with the relay before it writes
  // the root. That is why the expected writes begin with the kit seed and why the stored row must
  // carry a kit wrap.
  store_kit(*a_, kit_row(seed_wrap(1, seed_), 1, false));
  // The relay stores the root, then holds its answer a while: the marker
  // must be in account.db for the whole of it.
  faults({{{"method", "PUT"}, {"path", "/roots/"}, {"run", "after"}, {"hold_ms", 1500}}});
  kernel::account::UnlockedKeys keys;
  const auto from = mark();
  // The flag is set after `unlocked` is written, and `unlocked` is read only after the join, so
  // the two threads never touch the result at the same time.
  std::atomic<bool> done{false};
  Result<void> unlocked = std::unexpected(CommandError::sync("not run"));
  std::thread run([&] {
    unlocked = unlock(*a_, keys);
    done = true;
  });
  std::string seen;
  // Ends at the first marker seen or when the unlock is over. Without the second condition, a
  // marker that was never written would leave the test polling for ever.
  while (!done && seen.empty()) {
    seen = marker(*a_);
    // A poll every 20 ms against an answer held for 1500 ms gives about 75 chances to see the
    // marker while the publish is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joined before the first ASSERT: leaving the test with the thread still joinable would end the
  // whole process through std::terminate.
  run.join();
  ASSERT_TRUE(unlocked) << unlocked.error().message();
  EXPECT_EQ(seen, "enable\n");
  // The order matters: the binding names the root, so the root is stored first. The marker covers
  // the gap between the two writes, when a root exists that no vault is bound to.
  EXPECT_EQ(puts_since(from),
            (std::vector<std::string>{"PUT /account/kit-seed", "PUT /roots/", "PUT /vaults/"}));
  EXPECT_EQ(marker(*a_), "");

  auto row = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(row && *row);
  const auto& held = **row;
  EXPECT_EQ(held.epoch, 0);
  ASSERT_TRUE(held.kit_wrap);
  // The guard is a temporary, so the relay is unlocked again at the end of this statement.
  auto relay_root = relay_client::get_root(*a_->relay->lock(), held.root);
  ASSERT_TRUE(relay_root && *relay_root);
  EXPECT_EQ((*relay_root)->kit_wrap, *held.kit_wrap);
  EXPECT_EQ((*relay_root)->blob, held.wrapped_root);
  // The sync store repeats what account.db holds for the root, and its vault_id is the row's
  // generation. The tail "|0|derived" is the epoch and the key source.
  EXPECT_EQ(sync_rows(*a_,
                      "SELECT hex(vault_id), enabled, hex(root), hex(wrapped_root), hex(kit_wrap), "
                      "epoch, key_source FROM sync_identity"),
            upper_hex(held.generation) + "|1|" + upper_hex(held.root) + "|" +
                upper_hex(held.wrapped_root) + "|" + upper_hex(*held.kit_wrap) + "|0|derived\n");

  // Both keys are seated, and the data key derives from the root.
  auto root_key = open_wrapped_with_key(wrapping_, held.root, held.wrapped_root);
  ASSERT_TRUE(root_key);
  auto dek = keys.vault_key(held.generation);
  ASSERT_TRUE(dek && *dek);
  // The data key is computed from the root key and the generation rather than drawn at random, so
  // a device that can open the root can work out the key without being sent it.
  EXPECT_EQ(**dek, derive::generation_key(*root_key, held.generation));
  auto history = keys.get_history_key(held.root);
  ASSERT_TRUE(history && *history);
  EXPECT_EQ(**history, derive::history_key(*root_key));
  auto wrapped_dek = sync_of(*a_).wrapped_dek(kVault);
  ASSERT_TRUE(wrapped_dek && *wrapped_dek);
  auto sealed = decode_saved_vault_key(**wrapped_dek);
  ASSERT_TRUE(sealed);
  // The saved copy is sealed under the account key for this generation, and opening it must give
  // the very key that was seated in memory.
  EXPECT_EQ(seal::open_dek(wrapping_, held.generation, *sealed), **dek);
}

TEST_F(VaultKeys, AFailedPublishKeepsTheMarkerForTheNextRound) {
  two_devices();
  // Only the binding is refused. The root write before it goes through, so the failure falls
  // between the two writes, which is the case the marker exists for.
  faults({{{"method", "PUT"}, {"path", "/vaults/"}, {"status", 400}}});
  kernel::account::UnlockedKeys keys;
  auto failed = unlock(*a_, keys);
  ASSERT_FALSE(failed);
  EXPECT_EQ(untraced(failed.error()).message(),
            "sync error: the relay refused the request (400 mismatch)");
  EXPECT_EQ(marker(*a_), "enable\n");
  // The vault has no identity yet, so the round skips it; nothing was
  // recorded.
  auto row = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  const auto from = mark();
  // The marker is still waiting, yet the round stops at the missing identity before it looks at
  // the publish. Finishing it is left to a later unlock.
  auto skipped = take(*a_, keys);
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(*skipped, BoundRootOutcome::Skipped);
  EXPECT_TRUE(requests_since(from).empty());
}

// Unlocking a vault that already has an identity works from local data alone: first the held root,
// then the wrapped DEK, and if neither opens, the error. Success also turns sync on.
TEST_F(VaultKeys, UnlockingAVaultWithAnIdentity) {
  struct Case {
    std::string_view name;
    // Has no effect in the last case, where no root is stored at all.
    bool held_root_opens;  // else sealed under an older key
    bool wrapped_dek;
    // When both sources fail, the root's error is the one reported. The general 404 text appears
    // only when there was no root to try, so there is no earlier error to pass on.
    std::string error;  // empty: enabled
    bool fallback_logged;
  };
  const Case cases[] = {
      {"the held root opens", true, false, "", false},
      {"a held root under an older key falls back to the wrapped DEK", false, true, "", true},
      {"an older root and no wrapped DEK fail with the root's error", false, false,
       "sync error: wrong password", true},
      {"no root and no wrapped DEK", true, false,
       "sync error: the relay refused the request (404 rejected)", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store of the previous case must be let go before two_devices() sets up a new account,
    // because sync_of() would otherwise keep returning it.
    sync_a_.reset();
    two_devices("unlock" + std::to_string(++n) + "@example.com");
    const Id16 vault = id_of(0x20), root = id_of(0x10);
    const Key root_key = key_of(0x40);
    // Derived from the same root, so the root and the wrapped DEK lead to one data key and a
    // single expectation serves both ways of unlocking.
    const Key dek = derive::generation_key(root_key, vault);
    give_identity(*a_, vault, c.wrapped_dek ? std::optional<Key>(dek) : std::nullopt);
    // Sync starts switched off, so a 1 read back later was written by the unlock, and a 0 shows
    // that a failed unlock left the setting alone.
    ASSERT_TRUE(sync_of(*a_).set_enabled(kVault, false));
    // The fourth case is the one without a held root. It is picked by its place in the table, so a
    // row added above it means changing this number.
    if (n != 4) {
      kernel::account::StoredVaultRoot row;
      row.root = root;
      row.wrapped_root = wrapped_root(c.held_root_opens ? wrapping_ : key_of(9), root, root_key);
      row.generation = vault;
      ASSERT_TRUE(a_->store->set_vault_root(kVault, row));
    }
    log::CaptureLog log;
    kernel::account::UnlockedKeys keys;
    const auto from = mark();
    auto r = unlock(*a_, keys);
    // Checked before looking at the result, so it holds for the failing cases too: nothing here is
    // asked of the relay.
    EXPECT_TRUE(requests_since(from).empty());
    EXPECT_EQ(
        log.with_message(
               "the held vault root does not open under this key; falling back to the wrapped DEK")
            .size(),
        c.fallback_logged ? 1u : 0u);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(sync_rows(*a_, "SELECT enabled FROM sync_identity"), "0\n");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(sync_rows(*a_, "SELECT enabled FROM sync_identity"), "1\n");
    auto held = keys.vault_key(vault);
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(**held, dek);
    auto history = keys.get_history_key(root);
    ASSERT_TRUE(history);
    // The history key derives from the root key only. After the fallback the device has the data
    // key but not the root, so the vault is usable while its history key stays absent.
    EXPECT_EQ(history->has_value(), c.held_root_opens);
  }
}

TEST_F(VaultKeys, TakingTheBoundRoot) {
  two_devices();
  // B turns sync on; A holds B's vault in its sync store with the data key
  // but no root.
  kernel::account::UnlockedKeys b_keys;
  ASSERT_TRUE(unlock(*b_, b_keys));
  auto b_row = b_->store->load_vault_root(kVault);
  ASSERT_TRUE(b_row && *b_row);
  const Id16 vault = (**b_row).generation, root = (**b_row).root;
  auto dek = b_keys.vault_key(vault);
  ASSERT_TRUE(dek && *dek);

  // Nothing to do: no identity, or not enabled. Nothing is asked of the relay.
  kernel::account::UnlockedKeys keys;
  // One mark covers both skipped rounds, the one without an identity and the one with sync off, so
  // a request from either would show up in the check below.
  auto from = mark();
  auto none = take(*a_, keys);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, BoundRootOutcome::Skipped);
  give_identity(*a_, vault, **dek);
  ASSERT_TRUE(sync_of(*a_).set_enabled(kVault, false));
  auto off = take(*a_, keys);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, BoundRootOutcome::Skipped);
  EXPECT_TRUE(requests_since(from).empty());
  ASSERT_TRUE(sync_of(*a_).set_enabled(kVault, true));

  // The relay has no record of the root it binds the vault to.
  faults({{{"method", "GET"}, {"path", "/roots/"}, {"status", 404}}});
  auto missing = take(*a_, keys);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "sync error: the relay pointed to a synced copy it doesn't have. Nothing was recorded");
  // A binding to a root that can't be fetched must leave no trace. A half-written row would make
  // the next round believe the root is held and never ask again.
  auto nothing = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  {
    log::CaptureLog log;
    // The 404 rule isn't cleared in between, so this take depends on the failed one having used it
    // up.
    auto took = take(*a_, keys);
    ASSERT_TRUE(took) << took.error().message();
    EXPECT_EQ(*took, BoundRootOutcome::Took);
    auto info = log.with_message("the vault took the root its generation is bound to");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("local_vault_id"), "v1");
  }
  auto row = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).root, root);
  EXPECT_EQ((**row).generation, vault);
  // Both devices share one account key, so A keeps the relay's sealed bytes as they are and ends
  // up with the same blob as B.
  EXPECT_EQ((**row).wrapped_root, (**b_row).wrapped_root);
  EXPECT_EQ(sync_rows(*a_, "SELECT hex(root), epoch FROM sync_identity"), upper_hex(root) + "|0\n");
  auto history = keys.get_history_key(root);
  ASSERT_TRUE(history && *history);
  auto b_history = b_keys.get_history_key(root);
  ASSERT_TRUE(b_history && *b_history);
  // The data key was given to A beforehand but the history key was not. Equal history keys
  // therefore show that A really opened the root it took.
  EXPECT_EQ(**history, **b_history);

  // Held now: the next round asks the relay nothing.
  from = mark();
  // With the root on file the round ends before any request, which keeps repeated rounds cheap.
  auto held = take(*a_, keys);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, BoundRootOutcome::RootHeld);
  EXPECT_TRUE(requests_since(from).empty());
}

// Two reasons to leave a root alone, neither of them an error: the relay's bound root doesn't
// derive the data key A already uses, or the relay lists no vault under A's id. In both,
// account.db and the sync store must stay without a root.
TEST_F(VaultKeys, ABoundRootOfAnotherGenerationOrNoneIsNotTaken) {
  struct Case {
    std::string_view name;
    bool listed;  // the relay's index lists the vault
    BoundRootOutcome outcome;
    std::string_view warning;
  };
  const Case cases[] = {
      {"the bound root derives another data key", true, BoundRootOutcome::NotTaken,
       "the vault's bound root does not derive this generation's key"},
      {"the relay lists no such vault", false, BoundRootOutcome::NotBound, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync_a_.reset();
    // B unlocks in each case here, so its store has to be let go as well as A's.
    sync_b_.reset();
    two_devices("bound" + std::to_string(++n) + "@example.com");
    kernel::account::UnlockedKeys b_keys;
    ASSERT_TRUE(unlock(*b_, b_keys));
    auto b_row = b_->store->load_vault_root(kVault);
    ASSERT_TRUE(b_row && *b_row);
    // The key 0x77... is unrelated to B's root. In the listed case the vault id matches and only
    // the key is wrong; in the other, the id 0x55... is unknown to the relay, so the key is never
    // the question.
    give_identity(*a_, c.listed ? (**b_row).generation : id_of(0x55), key_of(0x77));
    log::CaptureLog log;
    kernel::account::UnlockedKeys keys;
    auto r = take(*a_, keys);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.outcome);
    EXPECT_EQ(log.with_message(c.warning).size(), c.warning.empty() ? 0u : 1u);
    auto row = a_->store->load_vault_root(kVault);
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
    EXPECT_EQ(sync_rows(*a_, "SELECT root FROM sync_identity"), "NULL\n");
  }
}

// Taking a successor root needs proof that it follows its predecessor. With a good certificate the
// root is taken and its chain filed; otherwise the take fails and neither store nor the key set
// learns of the root.
TEST_F(VaultKeys, ATakenRootsLineageIsCertifiedOrNothingIsRecorded) {
  // B's vault gets a successor root whose predecessor certificate each
  // case writes; A then takes the successor the relay binds its vault to.
  using namespace lineage_certificates;
  int n = 0;
  for (const CertCase& c : kCertCases) {
    SCOPED_TRACE(c.name);
    sync_a_.reset();
    sync_b_.reset();
    two_devices("lineage" + std::to_string(++n) + "@example.com");
    kernel::account::UnlockedKeys b_keys;
    ASSERT_TRUE(unlock(*b_, b_keys));
    auto b_row = b_->store->load_vault_root(kVault);
    ASSERT_TRUE(b_row && *b_row);
    const Id16 predecessor = (**b_row).root;

    // Each case gets a generation of its own, 0x41 for the first, 0x42 for the second and so on,
    // so that no case meets a vault founded by an earlier one.
    const Id16 generation = id_of(static_cast<std::uint8_t>(0x40 + n));
    const Successor next =
        publish_successor(*b_->relay, *b_->store, sync_of(*b_), kVault, wrapping_, capability_,
                          generation, predecessor, c.cert);
    const Id16& root = next.root;

    // A is given the data key the successor really derives. The check of the generation's key
    // therefore passes, and the certificate alone decides the case.
    give_identity(*a_, generation, next.generation_key);
    kernel::account::UnlockedKeys keys;
    auto took = take(*a_, keys);
    // Read before the branch because both results are judged by it: one filed chain when
    // certified, no row at all when not.
    auto lineage = a_->rows("SELECT lower(hex(root)), lower(hex(chain)) FROM root_lineage");
    if (c.certified) {
      ASSERT_TRUE(took) << took.error().message();
      EXPECT_EQ(*took, BoundRootOutcome::Took);
      // The chain (a count, then the roots oldest first) is filed for the root.
      EXPECT_EQ(lineage, sync_protocol::hex_lower(root) + "|02" +
                             sync_protocol::hex_lower(predecessor) +
                             sync_protocol::hex_lower(root) + "\n");
      continue;
    }
    ASSERT_FALSE(took);
    EXPECT_EQ(took.error().kind(), CommandError::Kind::LineageUncertified);
    EXPECT_EQ(lineage, "");
    auto row = a_->store->load_vault_root(kVault);
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
    EXPECT_EQ(sync_rows(*a_, "SELECT root FROM sync_identity"), "NULL\n");
    // The key must not stay seated in memory either, or history could be opened under a root whose
    // lineage was refused.
    auto history = keys.get_history_key(root);
    ASSERT_TRUE(history);
    EXPECT_FALSE(*history);
  }
}

// ---- Taking up an unfinished root publish ----

TEST_F(VaultKeys, AnUnfinishedPublishIsTakenUpBeforeTheRound) {
  const std::string kCapability =
      "the relay refused an unfinished root publish's founding for its capability; discarding "
      "the marker";
  const std::string kRefused =
      "the relay refused an unfinished root publish's founding; discarding the marker";
  const std::string kUnopened =
      "an unfinished root publish no longer opens under this device's key; discarding it";
  // Each case leaves an Enable marker, breaks the publish in one way and runs a round. What
  // differs is whether the round fails or goes on, and whether the marker survives.
  struct Case {
    std::string_view name;
    std::function<void()> setup;
    bool sealed_under_old_key;
    std::string error;  // empty: an outcome
    BoundRootOutcome outcome;
    std::string marker_after;
    std::string warning;
  };
  const Id16 vault = id_of(0x20);
  // The marker is kept only when the relay fails, since trying again may succeed. A refused
  // founding or a root that no longer opens would end the same way each time, so there the marker
  // is dropped, with a warning, and the round returns an outcome.
  const Case cases[] = {
      {"the relay fails",
       [&] {
         faults({{{"method", "PUT"}, {"path", "/roots/"}, {"status", 400}}});
       },
       false,
       "sync error: the relay refused the request (400 mismatch)",
       {},
       "enable\n",
       ""},
      {"the relay refuses the founding for its capability",
       [&] {
         faults({{{"method", "PUT"}, {"path", "/vaults/"}, {"status", 423}}});
       },
       false, "", BoundRootOutcome::NotTaken, "", kCapability},
      {"the vault is bound to another root",
       [&] {
         // The scripted refusal names the root that holds the vault, and the warning must repeat
         // that root in its verdict field.
         faults({{{"method", "PUT"},
                  {"path", "/vaults/"},
                  {"status", 409},
                  {"body", R"({"bound_root":)" + json_bytes(id_of(0x99)) + "}"}}});
       },
       false, "", BoundRootOutcome::NotBound, "", kRefused},
      {"the root was sealed under an older key", [] {}, true, "", BoundRootOutcome::NotBound, "",
       kUnopened},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync_a_.reset();
    two_devices("resume" + std::to_string(++n) + "@example.com");
    give_identity(*a_, vault, key_of(0x77));
    // In the last case the root is sealed under key_of(9), standing for the account key before a
    // change, so this device can't open it with wrapping_.
    const auto publish = minted_publish(vault, c.sealed_under_old_key ? key_of(9) : wrapping_);
    store_marker(*a_, transition::Enable{publish});
    c.setup();
    // Kept in an optional so that log.reset() can end this capture before the second one in the
    // first case begins.
    std::optional<log::CaptureLog> log(std::in_place);
    kernel::account::UnlockedKeys keys;
    const auto from = mark();
    auto r = take(*a_, keys);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(untraced(r.error()).message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.outcome);
    }
    EXPECT_EQ(marker(*a_), c.marker_after);
    // The check that the root opens comes before any write, so a root this device could never read
    // is not left on the relay.
    if (c.sealed_under_old_key) {
      EXPECT_TRUE(puts_since(from).empty());
    }
    std::vector<std::string> warnings;
    for (const auto& e : log->events()) {
      // Only warnings from the lineage code are counted; others logged during the round don't
      // affect the comparison with the exact list below.
      if (e.target != keys::lineage::kLogTarget || e.level != log::Level::Warn) continue;
      warnings.push_back(e.message);
      EXPECT_EQ(e.field("local_vault_id"), "v1");
      if (e.message == kRefused) {
        EXPECT_EQ(e.field("verdict"),
                  "AlreadyBound(" + sync_protocol::hex_lower(id_of(0x99)) + ")");
      }
    }
    EXPECT_EQ(warnings,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    // Nothing was recorded.
    auto row = a_->store->load_vault_root(kVault);
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);

    log.reset();
    // Only the first case kept its marker. The publish records the root by itself, so the round
    // that follows finds it held and answers RootHeld rather than Took.
    if (n == 1) {
      // The failure cleared, the next round finishes the publish.
      log::CaptureLog again;
      auto resumed = take(*a_, keys);
      ASSERT_TRUE(resumed) << resumed.error().message();
      EXPECT_EQ(*resumed, BoundRootOutcome::RootHeld);
      EXPECT_EQ(again.with_message("an interrupted root publish was resumed").size(), 1u);
      EXPECT_EQ(marker(*a_), "");
    }
  }
}

// Finishing a publish either fills in the identity the store already has or moves the vault to a
// new one. Content belongs to one generation, so in the second case the old store is renamed and a
// fresh one begun, and unsent work stays readable in the old file.
TEST_F(VaultKeys, TheSameGenerationKeepsItsStoreAndAnotherIsSetAside) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "same generation" : "another identity");
    sync_a_.reset();
    two_devices(same ? "same@example.com" : "other@example.com");
    // One relay serves both accounts: each publish founds its own vault.
    const Id16 generation = same ? id_of(0x20) : id_of(0x22);
    // In the first pass the store and the publish both name 0x20. In the second the store names
    // 0x21 and the publish 0x22, which is what forces the change of store.
    give_identity(*a_, same ? generation : id_of(0x21), key_of(0x77));
    // A frame this device has not sent yet stands for the store's content.
    ASSERT_TRUE(sync_of(*a_).with_conn_write(kVault, [](sqlstore::Connection& c) -> Result<void> {
      auto r = c.exec("INSERT INTO sync_failures (page, reason) VALUES (x'01', 'unsent')");
      if (!r) return std::unexpected(CommandError::sync(r.error().text()));
      return {};
    }));
    const auto publish = minted_publish(generation, wrapping_);
    store_marker(*a_, transition::Enable{publish});
    auto r = resume(*a_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, Resume::Kind::Settled);
    EXPECT_EQ(marker(*a_), "");
    auto row = a_->store->load_vault_root(kVault);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row).root, publish.root);
    EXPECT_EQ((**row).generation, generation);

    // The same device object is used before and after, so it must read the fresh store once the
    // old file has been moved away.
    EXPECT_EQ(sync_rows(*a_, "SELECT hex(vault_id), hex(root), epoch, enabled FROM sync_identity"),
              upper_hex(generation) + "|" + upper_hex(publish.root) + "|0|1\n");
    EXPECT_EQ(sync_rows(*a_, "SELECT reason FROM sync_failures"), same ? "unsent\n" : "");
    const auto aside = replaced_stores(*a_);
    if (same) {
      EXPECT_TRUE(aside.empty());
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    // Opened as an existing file, so the check reads what was set aside and doesn't create an
    // empty database of its own.
    auto old = sqlstore::Connection::open(aside[0], sqlstore::OpenMode::Existing);
    ASSERT_TRUE(old);
    EXPECT_EQ(test::sql_rows(*old, "SELECT reason FROM sync_failures"), "unsent\n");
    // The fresh store's data key is the publish's, wrapped under the
    // account key.
    auto wrapped = sync_of(*a_).wrapped_dek(kVault);
    ASSERT_TRUE(wrapped && *wrapped);
    auto sealed = decode_saved_vault_key(**wrapped);
    ASSERT_TRUE(sealed);
    auto root_key = open_wrapped_with_key(wrapping_, publish.root, publish.wrapped_root);
    ASSERT_TRUE(root_key);
    EXPECT_EQ(seal::open_dek(wrapping_, generation, *sealed),
              derive::generation_key(*root_key, generation));
  }
}

TEST_F(VaultKeys, ASuccessorPublishAndItsPredecessorAnswers) {
  two_devices();
  // A's vault is on the relay; a successor of its root waits in a marker.
  kernel::account::UnlockedKeys keys;
  ASSERT_TRUE(unlock(*a_, keys));
  auto held = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(held && *held);
  const Id16 predecessor = (**held).root;
  // These cases turn on whether a certificate is present, not on what it contains.
  const Bytes certificate{1, 2, 3};

  struct Case {
    std::string_view name;
    // "self" puts the publish's own root in the answer and other text puts `other` there. Without
    // a value no answer is scripted and the relay decides.
    std::optional<std::string> answer;  // a scripted 409 body of the root write
    bool certified;
    std::string error;
    Resume::Kind kind;
    bool recorded;
  };
  const Id16 other = id_of(0x99);
  int n = 0;
  // The cases share one device, one account and one vault, so their order counts: the ones that
  // must change nothing run before the one that moves the vault to its successor. The predecessor
  // stays the root held at the start throughout.
  auto run_case = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const Id16 generation = id_of(static_cast<std::uint8_t>(0x30 + ++n));
    const auto publish = minted_publish(generation, wrapping_, predecessor);
    if (c.certified)
      store_marker(*a_, transition::CertifiedEnable{publish, certificate});
    else
      store_marker(*a_, transition::Enable{publish});
    if (c.answer) {
      faults({{{"method", "PUT"},
               {"path", "/roots/"},
               {"status", 409},
               {"body", std::string(R"({"successor":)") +
                            (*c.answer == "self" ? json_bytes(publish.root) : json_bytes(other)) +
                            "}"}}});
    }
    log::CaptureLog log;
    auto r = resume(*a_);
    // Cleared before the checks, since the error branch returns early and a rule left behind would
    // reach the next case.
    faults({});
    // A marker that names a predecessor but has no certificate is an error, not something to drop:
    // it stays in place and the held root is untouched.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(marker(*a_), "enable\n");
      return;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, c.kind);
    auto now = a_->store->load_vault_root(kVault);
    ASSERT_TRUE(now && *now);
    // A root is held in each case because the vault was unlocked at the start, so the test is
    // whether it is now the publish's root. The marker goes only when it is.
    EXPECT_EQ((**now).root == publish.root, c.recorded);
    EXPECT_EQ(marker(*a_), c.recorded ? "" : "enable\n");
    if (c.kind == Resume::Kind::PredecessorTaken) {
      // The caller gets the relay's answer with the winning root in it, and the marker is left for
      // the caller to deal with.
      ASSERT_TRUE(r->answer);
      EXPECT_EQ(*r->answer, relay_client::RootWrite(relay_client::PredecessorConflict{other}));
      EXPECT_EQ(
          log.with_message("another device's new vault identity won the predecessor link").size(),
          1u);
    }
  };
  run_case({"no certificate",
            std::nullopt,
            false,
            "io error: a stored lineage transition names a predecessor but carries no certificate",
            {},
            false});
  run_case({"another device's successor holds the link", "other", true, "",
            Resume::Kind::PredecessorTaken, false});
  // The relay stores the successor under the capability of the vault bound
  // to the predecessor, and the vault moves to the new identity.
  run_case({"the relay links the successor", std::nullopt, true, "", Resume::Kind::Settled, true});
  auto linked = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(linked && *linked);
  auto record = relay_client::get_root(*a_->relay->lock(), (**linked).root);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->predecessor, predecessor);
  // One store was set aside, by the case that settled. The two before it left the vault on its
  // first identity and so replaced nothing.
  EXPECT_EQ(replaced_stores(*a_).size(), 1u);
  // A successor answer naming this very root counts as bound.
  run_case({"the answer names this root", "self", true, "", Resume::Kind::Settled, true});
}

// A waiting rejoin is not a root publish, so resuming has nothing to do. Settled here means that
// no publish stands in the way, not that the marker is gone: it is still there, and the relay was
// asked nothing.
TEST_F(VaultKeys, OtherTransitionsAreLeftAlone) {
  two_devices();
  store_marker(*a_, transition::Rejoin{id_of(1), id_of(2)});
  const auto from = mark();
  auto r = resume(*a_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, Resume::Kind::Settled);
  EXPECT_EQ(marker(*a_), "rejoin\n");
  EXPECT_TRUE(requests_since(from).empty());
}

// ---- Roots re-wrapped by another device ----

TEST_F(VaultKeys, ARootReWrappedElsewhereIsAdopted) {
  two_devices();
  kernel::account::UnlockedKeys keys;
  ASSERT_TRUE(unlock(*a_, keys));
  auto held = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(held && *held);
  const Id16 root = (**held).root, vault = (**held).generation;
  auto root_key = open_wrapped_with_key(wrapping_, root, (**held).wrapped_root);
  ASSERT_TRUE(root_key);
  // Stands for the account key after the master password was changed on another device. A's held
  // root is still sealed under wrapping_.
  const Key new_key = key_of(0x90);

  // The entered key is the one the root still opens under: nothing to do.
  auto from = mark();
  EXPECT_FALSE(password_change::adopt_rewrapped_roots(*a_->relay, *a_->store, sync_of(*a_),
                                                      wrapping_, vault, kVault));
  EXPECT_TRUE(requests_since(from).empty());

  // B re-publishes the root under the new account key.
  const Bytes rewrapped = wrapped_root(new_key, root, *root_key);
  {
    auto guard = b_->relay->lock();
    ASSERT_TRUE(keys::fenced::republish_root_under_kit(*b_->store, *guard, 0, root, rewrapped,
                                                       capability_, {}));
  }

  // Under a key the relay's copy does not open under either: nothing.
  EXPECT_FALSE(password_change::adopt_rewrapped_roots(*a_->relay, *a_->store, sync_of(*a_),
                                                      key_of(0x91), vault, kVault));
  // A wrong password must not cost the device its working copy: the relay's blob replaces the held
  // one only after it has opened under the entered key.
  auto unchanged = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_EQ((**unchanged).wrapped_root, (**held).wrapped_root);

  // The root is adopted in both passes, but a data key is returned only when the generation asked
  // for is the one the root belongs to. With 0x44... the row changes and the result is empty.
  for (const bool current : {false, true}) {
    SCOPED_TRACE(current ? "the current generation" : "another generation");
    // Puts the old wrapping back so that the second pass again has something to adopt.
    ASSERT_TRUE(a_->store->set_vault_root(kVault, **held));
    log::CaptureLog log;
    auto adopted = password_change::adopt_rewrapped_roots(
        *a_->relay, *a_->store, sync_of(*a_), new_key, current ? vault : id_of(0x44), kVault);
    EXPECT_EQ(log.with_message(
                     "adopted the vault root re-wrapped by another device's master-password change")
                  .size(),
              1u);
    auto row = a_->store->load_vault_root(kVault);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row).wrapped_root, rewrapped);
    EXPECT_EQ(sync_rows(*a_, "SELECT hex(wrapped_root) FROM sync_identity"),
              upper_hex(rewrapped) + "\n");
    if (!current) {
      EXPECT_FALSE(adopted);
      continue;
    }
    ASSERT_TRUE(adopted);
    EXPECT_EQ(*adopted, derive::generation_key(*root_key, vault));
    auto wrapped = sync_of(*a_).wrapped_dek(kVault);
    ASSERT_TRUE(wrapped && *wrapped);
    auto sealed = decode_saved_vault_key(**wrapped);
    ASSERT_TRUE(sealed);
    // The saved data key is sealed again under the new account key. Left under the old one, it
    // would be no use as a fallback at the next unlock.
    EXPECT_EQ(seal::open_dek(new_key, vault, *sealed), *adopted);
  }

  // This device's kit still opens only under the old key: the root is
  // adopted without a kit wrap, and the warning names the vault.
  store_kit(*a_, kit_row(seed_wrap(1, seed_), 1, true));
  ASSERT_TRUE(a_->store->set_vault_root(kVault, **held));
  log::CaptureLog log;
  EXPECT_TRUE(password_change::adopt_rewrapped_roots(*a_->relay, *a_->store, sync_of(*a_), new_key,
                                                     vault, kVault));
  auto warned = log.with_message(
      "could not settle this root's recovery-kit wrap while adopting the re-wrapped root; the "
      "next unlock's repair is what fills it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("local_id"), "v1");
  auto row = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).wrapped_root, rewrapped);
  // A missing kit wrap doesn't stop the adoption. The row is stored without one, so the gap is
  // visible to whatever fills it later.
  EXPECT_FALSE((**row).kit_wrap);
}

// ---- The round's fenced writes ----

TEST_F(VaultKeys, TheRoundsWritesAskForAnUnlockWhenTheKitMoved) {
  two_devices();
  const Bytes first = seed_wrap(1, seed_);
  store_kit(*a_, kit_row(first, 1, true));
  // The relay gets generation 1 and then generation 2 from B, while A's stored kit stays at 1. A's
  // next fenced write is therefore one generation behind.
  relay_holds(*b_, first, 1);
  relay_holds(*b_, seed_wrap(2, key_of(0x70)), 2);
  const Id16 root = id_of(0x10);
  const Bytes blob = wrapped_root(wrapping_, root, key_of(0x40));
  const auto from = mark();
  auto guard = a_->relay->lock();
  // A round passes no account key here, unlike put_successor_root below, so it has nothing to open
  // the newer kit with. The write ends at the first refusal and isn't tried again with the moved
  // kit.
  auto r = keys::fenced::put_root_for_round(*a_->store, *guard, capability_, root, blob, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(untraced(r.error()).kind(), Kind::KitGenerationStale);
  // No adoption, no second write.
  EXPECT_EQ(puts_since(from), std::vector<std::string>{"PUT /roots/"});
  EXPECT_EQ(a_->kit()->kit_generation, 1);
  // Moves the result away, so this comes after the checks on the original error. The mapping turns
  // a stale kit into a request to unlock, which is when the account key is at hand.
  auto mapped = keys::fenced::kit_errors_need_unlock(std::move(r));
  ASSERT_FALSE(mapped);
  EXPECT_EQ(untraced(mapped.error()).kind(), Kind::KitWrapNeedsUnlock);
}

// A caller that holds the account key can recover by itself: the first write is refused for its
// old kit generation, the newer kit is taken from the relay and opened, the root is wrapped for
// it, and the write is repeated once.
TEST_F(VaultKeys, ASuccessorPublishTakesAMovedKitAndPublishesOnceMore) {
  two_devices();
  const Bytes first = seed_wrap(1, seed_);
  store_kit(*a_, kit_row(first, 1, true));
  relay_holds(*b_, first, 1);
  kernel::account::UnlockedKeys keys;
  ASSERT_TRUE(unlock(*a_, keys));
  auto held = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(held && *held);
  auto old_key = open_wrapped_with_key(wrapping_, (**held).root, (**held).wrapped_root);
  ASSERT_TRUE(old_key);
  // B moves the kit on; A publishes a successor of its vault's root.
  const Key new_seed = key_of(0x70);
  relay_holds(*b_, seed_wrap(2, new_seed), 2);
  const Id16 root = id_of(0x50);
  const Key root_key = key_of(0x41);
  // The link proves the right to follow the old root through a write capability derived step by
  // step: the old root's key gives its generation key, and that gives the capability.
  const relay_client::PredecessorLink link{
      (**held).root, Bytes{1, 2, 3}, id_of(0x51),
      derive::write_capability(derive::generation_key(*old_key, (**held).generation))};
  const auto from = mark();
  auto guard = a_->relay->lock();
  auto r =
      keys::fenced::put_successor_root(*a_->store, *guard, wrapping_, capability_, root, root_key,
                                       wrapped_root(wrapping_, root, root_key), link);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->answer, relay_client::RootWrite(relay_client::RootStored{}));
  auto roots = entries_since(from, "PUT", "/roots/");
  // Two writes in all: the refused one and its repeat. The second must carry generation 2 and
  // still name the predecessor, or the root would be stored outside its lineage.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(header_of(roots[1]["headers"], "nolvi-kit-generation"), "2");
  EXPECT_EQ(header_of(roots[1]["headers"], "nolvi-root-predecessor"),
            sync_protocol::hex_lower((**held).root));
  auto wrap = keys::kit::decode_kit_wrap(r->kit_wrap);
  ASSERT_TRUE(wrap);
  // The returned wrap opens with the new seed, so the recovery kit now in force can recover this
  // root. A wrap for the old seed would leave the root out of that kit's reach.
  EXPECT_EQ(seal::open_recovery_root(derive::kit_seed_key(new_seed), root, *wrap), root_key);
}

// Both kit errors become a request to unlock and other errors keep their kind. An error that came
// with a trace id keeps it, so the failure can still be matched with its request after the change.
TEST(VaultKeyErrors, KitErrorsBecomeAnUnlockInsideTheSameTrace) {
  using E = CommandError;
  struct Case {
    std::string_view name;
    E in;
    Kind out;
    std::optional<std::string> trace;
  };
  const Case cases[] = {
      {"traced stale kit", E::traced("t-1", E::kit_generation_stale(2)), Kind::KitWrapNeedsUnlock,
       "t-1"},
      {"kit wrap required", E::kit_wrap_required(), Kind::KitWrapNeedsUnlock, std::nullopt},
      {"another error", E::traced("t-2", E::write_refused()), Kind::WriteRefused, "t-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = keys::fenced::kit_errors_need_unlock(Result<int>(std::unexpected(c.in)));
    ASSERT_FALSE(r);
    EXPECT_EQ(untraced(r.error()).kind(), c.out);
    // The trace is an outer error around the real one. The kind is therefore read through
    // untraced(), while the wrapper is checked on the error itself.
    if (c.trace) {
      ASSERT_EQ(r.error().kind(), Kind::Traced);
      EXPECT_EQ(*r.error().text("trace_id"), *c.trace);
    } else {
      EXPECT_NE(r.error().kind(), Kind::Traced);
    }
  }
  // A success passes through with its value unchanged.
  EXPECT_EQ(*keys::fenced::kit_errors_need_unlock(Result<int>(7)), 7);
  // Without an earlier error the general 404 text stands in; with one, that error is returned as
  // it was. The unlock cases above rely on this for the root's own error.
  EXPECT_EQ(missing_key_error(std::nullopt).message(),
            "sync error: the relay refused the request (404 rejected)");
  EXPECT_EQ(missing_key_error(E::sync("earlier")).message(), "sync error: earlier");
}

// A sealed root opens only when the account key, the root id and the whole blob all match. The
// root id is part of the sealing, so even the right key fails when the vault's id is given in its
// place.
TEST(VaultKeyErrors, AMintedRootOpensUnderItsKeyAlone) {
  const Key key = key_of(1);
  auto minted = onboarding::mint_vault_root(key, id_of(7));
  ASSERT_TRUE(minted) << minted.error().message();
  EXPECT_EQ(minted->predecessor, id_of(7));
  EXPECT_NE(minted->root, minted->vault);
  EXPECT_TRUE(sealed_root_opens(key, minted->root, minted->wrapped_root));
  EXPECT_FALSE(sealed_root_opens(key_of(2), minted->root, minted->wrapped_root));
  EXPECT_FALSE(sealed_root_opens(key, minted->vault, minted->wrapped_root));
  // A blob too short to hold a sealed root gives false like any other mismatch, so callers need no
  // length check first.
  EXPECT_FALSE(sealed_root_opens(key, minted->root, Bytes{1, 2}));
  // The random source can be passed in, and this one reports failure. Minting then has to return
  // an error, since going on would seal a root made of bytes that were never filled.
  auto failed = onboarding::mint_vault_root(key, std::nullopt,
                                            [](std::uint8_t*, std::size_t) { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sync error: the secure random source failed");
}

}  // namespace
}  // namespace nolvi::features::sync::keys::testing

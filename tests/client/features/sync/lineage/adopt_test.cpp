// Adopting a vault identity across the sync store, an account store, the
// unlocked keys and the sync status, with recording doubles for the stores
// this build does not have yet.

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "client/features/sync/lineage/lineage.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::lineage {
namespace {

using db::test::Fixture;
using db::test::query;
using db::test::raw;
using sqlstore::Connection;

// Runs adopt_vault_identity against the fixture's sync store, with doubles for the account store
// and the sync hooks that append their names to one shared call list. An Adoption owns the faults,
// the calls and the unlocked keys, and both doubles refer to them, so the order of calls across
// the two can be compared as one list. old_store writes earlier contents where a test needs them;
// adopt then runs once, and the test reads back the store, the account fields, the key map and the
// list. An Adoption serves a single run, because adopt moves its keys out.
CommandError injected() { return CommandError::sync("injected"); }

VaultId vault(std::uint8_t b) {
  VaultId id{};
  id.fill(b);
  return id;
}

sync_protocol::Key key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return sync_protocol::Key(std::span<const std::uint8_t, 32>(bytes));
}

// Used on keys that have been moved from, so it relies on a move zeroing the source bytes instead
// of leaving a copy behind.
bool is_zero(const sync_protocol::Key& k) {
  return std::all_of(k.data(), k.data() + k.size(), [](std::uint8_t b) { return b == 0; });
}

// Steps that can be made to fail, by the number of the adoption step.
struct Faults {
  // The doubles ask about steps 1, 2, 5, 6 and 8 to 11 only. Step 0 means no failure, and 3, 4 and
  // 7 fail in the sync store or the key map, so a test has to arrange those itself.
  std::set<int> at;
  bool fails(int step) const { return at.contains(step); }
};

// Overrides that take part in the adoption record their name before they consult the faults, so a
// failing step still ends the call list. State changes come after the fault check: a refused step
// leaves stored and pending as they were.
struct FakeAccount final : kernel::account::AccountStore {
  const Faults& faults;
  std::vector<std::string>& calls;
  std::optional<kernel::account::StoredVaultRoot> stored;
  std::map<std::string, kernel::account::PendingTransition, std::less<>> pending;

  FakeAccount(const Faults& f, std::vector<std::string>& c)
      : AccountStore(kernel::exhaustion::ExhaustionState()), faults(f), calls(c) {}

  Result<kernel::account::AccountLock> lock() override { return std::unexpected(injected()); }
  Result<std::uint64_t> device_actor_id() override { return 9; }
  Result<std::optional<kernel::account::StoredVaultRoot>> load_vault_root(
      std::string_view) override {
    calls.push_back("load_vault_root");
    if (faults.fails(1)) return std::unexpected(injected());
    return stored;
  }
  Result<void> record_pending_transition(std::string_view id,
                                         const kernel::account::PendingTransition& t) override {
    calls.push_back("record_pending_transition");
    if (faults.fails(2)) return std::unexpected(injected());
    pending[std::string(id)] = t;
    return {};
  }
  Result<void> set_vault_root(std::string_view,
                              const kernel::account::StoredVaultRoot& root) override {
    calls.push_back("set_vault_root");
    if (faults.fails(5)) return std::unexpected(injected());
    stored = root;
    return {};
  }
  Result<void> clear_pending_transition(std::string_view id) override {
    calls.push_back("clear_pending_transition");
    if (faults.fails(6)) return std::unexpected(injected());
    pending.erase(std::string(id));
    return {};
  }
};

struct FakeHooks final : VaultSyncHooks {
  const Faults& faults;
  std::vector<std::string>& calls;
  kernel::account::UnlockedKeys& keys;
  // Empty both before any seating and after a seating without an earlier root, so it tells
  // something only once seat_vault_key is known to have stored its arguments.
  std::optional<RootId> previous;
  sync_protocol::Key seated;

  FakeHooks(const Faults& f, std::vector<std::string>& c, kernel::account::UnlockedKeys& k)
      : faults(f), calls(c), keys(k) {}

  Result<void> seat_vault_key(std::string_view, const std::optional<RootId>& prev, const RootId&,
                              sync_protocol::Key root_key) override {
    calls.push_back("seat_vault_key");
    if (faults.fails(8)) return std::unexpected(injected());
    previous = prev;
    seated = std::move(root_key);
    // The retired key's removal that follows fails on a broken map.
    if (faults.fails(9)) keys.poison();
    // Succeeds even after poisoning the map: step 9 must fail in the key removal that follows,
    // with the map's own error and not the injected one.
    return {};
  }
  Result<void> clear_vault_sync_state(std::string_view) override {
    calls.push_back("clear_vault_sync_state");
    if (faults.fails(10)) return std::unexpected(injected());
    return {};
  }
  Result<void> mark_vault_replaced(std::string_view) override {
    calls.push_back("mark_vault_replaced");
    if (faults.fails(11)) return std::unexpected(injected());
    return {};
  }
};

kernel::account::StoredVaultRoot record_for(const VaultId& v) {
  kernel::account::StoredVaultRoot r;
  r.root.fill(0x21);
  r.wrapped_root = {1, 2, 3};
  r.generation = v;
  r.epoch = 4;
  return r;
}

// Differs from the vault ids 1 and 2 used as store identities, so finding or missing this entry in
// the key map speaks for the retired key alone.
const VaultId kRetired = vault(0xEE);

// One adoption of vault(1) over whatever the store holds.
struct Adoption {
  // The doubles keep references to faults, calls and keys, so these are declared first and outlive
  // both doubles on destruction.
  Faults faults;
  std::vector<std::string> calls;
  kernel::account::UnlockedKeys keys;
  FakeAccount account{faults, calls};
  FakeHooks hooks{faults, calls, keys};
  // The two keys have different bytes, so a data key and a root key that changed places would fail
  // the comparisons.
  sync_protocol::Key dek = key(0xD1);
  sync_protocol::Key root_key = key(0x71);
  bool break_keys = false;  // the unlocked keys fail once the retired one is held

  Result<void> adopt(db::SyncDb& sync, const VaultId& v = vault(1)) {
    EXPECT_TRUE(keys.insert_key(kRetired, key(0x99)));
    // Has to follow the insertion, whose own expectation would fail on a poisoned map.
    if (break_keys) keys.poison();
    AdoptedIdentity adopted{.retired_key = kRetired,
                            .vault = v,
                            .dek = std::move(dek),
                            .root_key = std::move(root_key),
                            .wrapped_dek = {0xAB},
                            .root = record_for(v)};
    return adopt_vault_identity(sync, keys, account, hooks, "v1", std::move(adopted));
  }
};

// A store that names `v` (or no vault id when none) and holds one frame.
void old_store(db::SyncDb& sync, std::optional<VaultId> v) {
  auto r = sync.with_conn_write("v1", [&](Connection& c) -> Result<void> {
    // The frame marks the old contents: actor 3, seq 1 and byte 0F read back as "3|1|0F", which
    // shows whether this store was kept, set aside or replaced.
    if (auto i = db::frame_log::insert(c, db::PageId{}, 3, 1, db::Bytes{0x0F}); !i) return i;
    if (!v) {
      return db::rows::run(c, "INSERT INTO sync_identity (id, key_source) VALUES (0, 'derived')",
                           {});
    }
    return db::rows::run(c,
                         "INSERT INTO sync_identity (id, vault_id, key_source) VALUES (0, ?1, "
                         "'derived')",
                         {std::span<const std::uint8_t>(*v)});
  });
  // A failed ASSERT leaves only this helper; the calling test is marked failed but carries on.
  ASSERT_TRUE(r) << r.error().message();
}

// Lists whatever lies beside sync.db, sidecar files included, so an empty result means that
// nothing was set aside and nothing was left over.
std::vector<std::string> replaced_files(const Fixture& f) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(f.store().parent_path())) {
    const std::string name = e.path().filename().string();
    if (name != "sync.db") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// SQLite's hex() turns NULL into empty text, so a row with a NULL vault id and no wrapped key
// reads "|\n", while a missing row reads as an empty string.
constexpr std::string_view kIdentity = "SELECT hex(vault_id), hex(wrapped_dek) FROM sync_identity";
constexpr std::string_view kFrames = "SELECT actor, seq, hex(frame) FROM sync_frames";

TEST(AdoptVaultIdentity, TheSameVaultKeepsItsStore) {
  Fixture f;
  old_store(*f.db, vault(1));
  Adoption run;
  auto r = run.adopt(*f.db);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(replaced_files(f).empty());
  EXPECT_EQ(query(*f.db, "v1", kFrames), "3|1|0F\n");
  // The wrapped key AB shows that the kept row was updated with the adopted identity, although its
  // vault id was already right.
  EXPECT_EQ(query(*f.db, "v1", kIdentity), "01010101010101010101010101010101|AB\n");
}

TEST(AdoptVaultIdentity, AnotherOrNoVaultIdSetsTheOldStoreAside) {
  struct Case {
    std::string name;
    std::function<void(db::SyncDb&)> before;
    std::string old_identity;  // in the set-aside file; empty: no file
  };
  const std::vector<Case> cases = {
      {"another vault", [](db::SyncDb& s) { old_store(s, vault(2)); },
       "02020202020202020202020202020202|\n"},
      {"a NULL vault id", [](db::SyncDb& s) { old_store(s, std::nullopt); }, "|\n"},
      {"no identity row",
       [](db::SyncDb& s) {
         old_store(s, vault(2));
         // Deleting the row makes a different case from a NULL id: the store still holds a frame
         // but has no identity row to read.
         ASSERT_TRUE(db::test::exec(s, "DELETE FROM sync_identity"));
       },
       ""},
      {"no store", [](db::SyncDb&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.before(*f.db);
    const bool had_store = std::filesystem::exists(f.store());
    if (had_store) {
      ASSERT_TRUE(f.db->close_vault("v1"));
      // Gives the set-aside a sidecar to cope with. An empty rollback journal has nothing to roll
      // back, so the frame survives; the vault is closed first so that no open connection is using
      // the files.
      db::test::write_file(sqlstore::journal_path(f.store()), "");
    }
    Adoption run;
    auto r = run.adopt(*f.db);
    ASSERT_TRUE(r) << r.error().message();
    const auto files = replaced_files(f);
    if (!had_store) {
      EXPECT_TRUE(files.empty()) << ::testing::PrintToString(files);
    } else {
      // More than one file may be set aside. Sorting puts the database ahead of longer names built
      // on it, and a leftover sync.db-journal would come first of all, since '-' sorts before '.',
      // and fail the pattern.
      ASSERT_GE(files.size(), 1u);
      EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(sync\.db\.replaced-[0-9]+)")))
          << files[0];
      Connection aside = raw(f.store().parent_path() / files[0]);
      EXPECT_EQ(query(aside, kFrames), "3|1|0F\n");
      // The case without an identity row has no old identity to compare, so its set-aside file is
      // checked for the frame only.
      if (!c.old_identity.empty()) {
        EXPECT_EQ(query(aside, kIdentity), c.old_identity);
      }
    }
    EXPECT_EQ(query(*f.db, "v1", kFrames), "");
    EXPECT_EQ(query(*f.db, "v1", kIdentity), "01010101010101010101010101010101|AB\n");
  }
}

TEST(AdoptVaultIdentity, AFailureAtEachStepShowsWhichRan) {
  const std::vector<std::string> all = {"load_vault_root",    "record_pending_transition",
                                        "set_vault_root",     "clear_pending_transition",
                                        "seat_vault_key",     "clear_vault_sync_state",
                                        "mark_vault_replaced"};
  // The calls up to and including `last`: upto("set_vault_root") gives the first three. `last`
  // must be in `all`, or end + 1 would run past the end of the vector.
  auto upto = [&](std::string_view last) {
    auto end = std::find(all.begin(), all.end(), last);
    return std::vector<std::string>(all.begin(), end + 1);
  };
  struct Case {
    int step;
    std::vector<std::string> calls;
    bool pending;       // the "rejoin" mark left behind
    bool installed;     // the identity row names the new vault
    bool dek_seated;    // the unlocked keys hold the new data key
    bool retired_kept;  // the retired key still held
  };
  // A step that is no recorded call ends the list at the call before it: 3 and 4 stop at
  // record_pending_transition, 7 at clear_pending_transition, 9 at seat_vault_key. The mark is
  // left behind for steps 3 to 6, after it was recorded and before it was cleared.
  const std::vector<Case> cases = {
      {0, all, false, true, true, false},
      // A root that can't be read is only no previous root.
      {1, all, false, true, true, false},
      {2, upto("record_pending_transition"), false, false, false, true},
      {3, upto("record_pending_transition"), true, false, false, true},
      {4, upto("record_pending_transition"), true, false, false, true},
      {5, upto("set_vault_root"), true, true, false, true},
      {6, upto("clear_pending_transition"), true, true, false, true},
      {7, upto("clear_pending_transition"), false, true, false, true},
      {8, upto("seat_vault_key"), false, true, true, true},
      {9, upto("seat_vault_key"), false, true, true, true},
      {10, upto("clear_vault_sync_state"), false, true, true, false},
      {11, all, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("failing step " + std::to_string(c.step));
    Fixture f;
    Adoption run;
    run.faults.at = {c.step};
    // Naming the adopted vault keeps the store in place, so its identity row is updated and the
    // trigger of step 4 gets to fire.
    old_store(*f.db, vault(1));
    if (c.step == 3) {
      ASSERT_TRUE(db::test::exec(*f.db, "UPDATE sync_identity SET vault_id = x'0102'"));
    }
    if (c.step == 4) {
      // A TEMP trigger exists only on the connection that created it, so this reaches the adoption
      // because the store keeps using that connection.
      ASSERT_TRUE(db::test::exec(*f.db,
                                 "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON main.sync_identity "
                                 "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    }
    run.break_keys = c.step == 7;

    auto r = run.adopt(*f.db);
    // The caller's keys were taken over, and are wiped whatever happened.
    EXPECT_TRUE(is_zero(run.dek));
    EXPECT_TRUE(is_zero(run.root_key));
    if (c.step == 0 || c.step == 1) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      const std::string expected = c.step == 3 ? "io error: sync_identity.vault_id is not 16 bytes"
                                   : c.step == 4 ? "io error: injected"
                                   : c.step == 7 || c.step == 9
                                       ? "sync error: unlocked-keys lock poisoned"
                                       : "sync error: injected";
      EXPECT_EQ(r.error().message(), expected);
    }
    EXPECT_EQ(run.calls, c.calls);
    EXPECT_EQ(run.account.pending.contains("v1"), c.pending);
    if (c.step >= 2) {
      EXPECT_EQ(run.account.pending.empty() ? std::string() : "rejoin", c.pending ? "rejoin" : "");
    }
    const std::string identity = query(*f.db, "v1", kIdentity);
    // The old row names vault(1) from the start, so it is the wrapped key AB that tells an
    // installed identity from the earlier one.
    EXPECT_EQ(identity == "01010101010101010101010101010101|AB\n", c.installed) << identity;
    // A poisoned map answers lookups with an error, so after steps 7 and 9 there is no key state
    // to compare.
    if (c.step != 7 && c.step != 9) {
      auto dek = run.keys.vault_key(vault(1));
      ASSERT_TRUE(dek);
      EXPECT_EQ(dek->has_value(), c.dek_seated);
      if (*dek) {
        EXPECT_EQ(**dek, key(0xD1));
      }
      auto retired = run.keys.vault_key(kRetired);
      ASSERT_TRUE(retired);
      EXPECT_EQ(retired->has_value(), c.retired_kept);
    }
    // The fifth call is seat_vault_key. At step 8 it was made but refused before it stored
    // anything, so there is nothing to look at.
    if (c.calls.size() >= 5 && c.step != 8) {
      EXPECT_EQ(run.hooks.seated, key(0x71));
      EXPECT_EQ(run.hooks.previous, std::nullopt);
    }
  }
}

TEST(AdoptVaultIdentity, ThePreviousRootIsHandedToTheSeating) {
  Fixture f;
  Adoption run;
  kernel::account::StoredVaultRoot before;
  before.root.fill(0x42);
  run.account.stored = before;
  ASSERT_TRUE(run.adopt(*f.db));
  RootId expected{};
  expected.fill(0x42);
  EXPECT_EQ(run.hooks.previous, expected);
  // The new root 0x21 has replaced 0x42 here, so the previous root must have been read before
  // set_vault_root overwrote it.
  ASSERT_TRUE(run.account.stored);
  EXPECT_EQ(run.account.stored->root, record_for(vault(1)).root);
}

}  // namespace
}  // namespace nolvi::features::sync::lineage

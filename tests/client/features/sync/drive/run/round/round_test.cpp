// The round entry and the round driver against a real relay and real store
// files; the legs a test needs are its own.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/run/entry/entry.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/features/sync/drive/state/faults.hpp"
#include "client/kernel/sqlite_failure.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"

namespace nolvi::features::sync::drive::run {
namespace {

using leg::LegEnd;
using leg::LegSlot;
using leg::RoundContext;
using leg::RoundState;
using relay_client::testing::StoreRelayFixture;
using relay_client::testing::Tokens;

constexpr std::int64_t kNowSecs = 1'800'000'000;  // the fixture client's clock
// Store file, sync state and account rows are all looked up under this one local id, so each test
// deals with a single vault.
constexpr std::string_view kLocal = "work";

// Every byte is the same, so an id is easy to spot in a path: id_of(7) shows up in relay targets
// as 07 repeated sixteen times. Root ids, page ids and root generations are built with it too.
db::VaultId id_of(std::uint8_t b) {
  db::VaultId v{};
  v.fill(b);
  return v;
}

// Equal bytes give equal keys, so key_of(3) stands for the vault's key throughout while key_of(9)
// is a different one.
sync_protocol::Key key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(b);
  return sync_protocol::Key(std::span<const std::uint8_t, 32>(raw));
}

// The outer kind is the unspecific Other, so the SQLite result code travels only in the nested
// SqliteFailure. The classification tests depend on the code under test looking there rather than
// at the kind.
CommandError sqlite_io(int code, std::string text) {
  return CommandError::io(
      IoError(IoErrorKind::Other, std::make_unique<SqliteFailure>(code, std::move(text))));
}

// Binary mode keeps the bytes exact, which the before-and-after comparisons of store files need. A
// file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Holds one vault's complete round inputs over real store files. Tests arrange the stores, replace
// legs, call enter() and then read what the round left in the state, the store directory and the
// relay's journal. Stores and state live on between calls to enter(), so a test can run several
// rounds in a row and watch what carries over.
class RoundEntryTest : public StoreRelayFixture {
 protected:
  // The base fixture goes first because the data directory, the relay client and the account store
  // used below come from it. The inputs work on the members of this fixture, so what a test
  // changes in them later is what the next round sees; inputs_ is declared after them and is
  // therefore destroyed before them.
  void SetUp() override {
    StoreRelayFixture::SetUp();
    folder_ = data_.path() / "vault";
    std::filesystem::create_directories(folder_);
    // The short busy timeout lets a round that meets a held database lock fail after about 50 ms,
    // so the test that holds one does not wait long.
    db_ = std::make_unique<db::SyncDb>(
        data_.path() / "data", kernel::exhaustion::ExhaustionState(), false,
        db::SyncDbOptions{.busy_timeout = std::chrono::milliseconds(50)});
    inputs_ = std::make_unique<leg::RoundInputs>(leg::RoundInputs{
        .relay = *shared_,
        .sync_db = *db_,
        .unlocked = unlocked_,
        .account = *store_,
        .state = state_,
        .write_lock = write_lock_,
        .local_id = std::string(kLocal),
        .folder = folder_,
        .name = "Work",
    });
    // These tests are about the round's entry and close-out over a vault
    // the relay never saw and without a session; the poll has tests of its
    // own.
    inputs_->legs[static_cast<std::size_t>(LegSlot::Inbound)] = nullptr;
    // Both clocks read the members at call time, so a leg can move time forward in the middle of a
    // round. Nothing else advances them: time stands still unless a test changes it.
    inputs_->clock = [this] { return now_; };
    inputs_->wall_ms = [this] { return wall_ms_; };
    // Counting these calls shows how many boundaries a round got through.
    inputs_->callbacks.serve_requests = [this] { ++served_; };
    inputs_->callbacks.vault_changed = [this](const kernel::vault_change::VaultChangeScope& s) {
      changes_.push_back(s);
    };
  }

  // The session as sign-in leaves it, its access token far from expiry.
  Tokens install_session() {
    Tokens t = sign_in("ada@example.com");
    auto conn = store_->lock();
    EXPECT_TRUE(conn);
    auto st = (*conn)->prepare(
        "UPDATE account SET email = ?1, session_origin = ?2, refresh_token = ?3 WHERE id = 0");
    // The chain stops at the first bind that fails, so the statement runs only with all three
    // values in place. An UPDATE changes the row with id 0 but would not create it.
    EXPECT_TRUE(st && st->bind(1, std::string_view("ada@example.com")) &&
                st->bind(2, std::string_view(relay().url())) &&
                st->bind(3, std::string_view(t.refresh)) && st->run());
    auto guard = shared_->lock();
    guard->access_token.emplace(t.access);
    // One hour ahead of the fixture client's clock, so a refresh seen in the journal was caused by
    // a 401 and not by an expired token.
    guard->access_expiry = kNowSecs + 3600;
    return t;
  }

  // The vault enabled for sync as `vault`, its key held.
  void enable(const db::VaultId& vault = id_of(7), bool hold_key = true) {
    // ASSERT in a void helper leaves only the helper, so a test carries on after a failure here.
    // Calling enable() again is allowed and puts the stored id back to `vault`, which the
    // supersede test uses between its cases.
    ASSERT_TRUE(db_->store_vault_id(kLocal, vault));
    if (hold_key) {
      ASSERT_TRUE(unlocked_.insert_key(vault, key_of(3)));
    }
  }

  // A null leg leaves the slot empty. Slots a test does not touch keep the leg that RoundInputs
  // starts with, and a replaced leg stays for later rounds, so whatever it captures by reference
  // must still be alive at the next enter().
  void leg(LegSlot slot, leg::Leg leg) {
    inputs_->legs[static_cast<std::size_t>(slot)] = std::move(leg);
  }

  // Counts over the whole journal, including requests made before the round, and the target has to
  // match exactly. Use it only for requests the setup does not send itself.
  std::size_t sent(std::string_view method, std::string_view target) {
    std::size_t n = 0;
    for (const auto& e : journal())
      if (e["method"] == method && e["target"] == target) ++n;
    return n;
  }
  // Keeps the journal's order, so a test can check the sequence of requests and not just their
  // number.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& e : journal()) out.push_back(e["target"]);
    return out;
  }

  // This is a snapshot: fetch it again after a round, because an entry taken earlier does not
  // follow later changes.
  state::VaultSyncEntry entry() { return state_.clone_vault_entry(kLocal).value(); }
  std::filesystem::path store_path() {
    return db::connection::sync_db_path(db_->data_root(), kLocal).value();
  }
  // The trailing dot in the prefix keeps out the live store as well as SQLite's side files, which
  // add "-wal", "-shm" or "-journal" to the database name. What is left are the copies that were
  // moved out of the way.
  std::vector<std::string> set_aside() {
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(store_path().parent_path())) {
      const std::string name = f.path().filename().string();
      if (name.starts_with("sync.db.")) names.push_back(name);
    }
    return names;
  }

  Result<bool> enter() { return entry::enter_round(*inputs_); }

  std::filesystem::path folder_;
  std::unique_ptr<db::SyncDb> db_;
  kernel::account::UnlockedKeys unlocked_;
  state::SyncState state_;
  kernel::fs::FileWriteLock write_lock_;
  std::unique_ptr<leg::RoundInputs> inputs_;
  leg::Instant now_ = leg::Instant(std::chrono::hours(1000));
  // The same moment as kNowSecs, in milliseconds.
  std::uint64_t wall_ms_ = 1'800'000'000'000;
  int served_ = 0;
  std::vector<kernel::vault_change::VaultChangeScope> changes_;
};

// ---- Entry gates ----

TEST_F(RoundEntryTest, AVaultWithoutASyncIdentityFailsBeforeAnythingIsSent) {
  // The fixture may have talked to the relay already, so the test compares against the count at
  // this point and not against zero.
  const std::size_t before = journal().size();
  bool ran = false;
  leg(LegSlot::Prepare, [&](RoundContext&, RoundState&) -> Result<LegEnd> {
    ran = true;
    return LegEnd::Continue;
  });
  auto r = enter();
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), "vault is not enabled for sync");
  EXPECT_FALSE(ran);
  // A round refused at the entry still leaves its trace: the error and the time of the attempt are
  // recorded although no leg ran.
  auto e = entry();
  ASSERT_TRUE(e.last_error_spec);
  EXPECT_EQ(e.last_error_spec->name(), "round_failed");
  EXPECT_EQ(e.last_attempt_ms, wall_ms_);
  EXPECT_EQ(journal().size(), before);
}

TEST_F(RoundEntryTest, AKeyNotHeldMarksTheVaultAndAsksTheIndexOnce) {
  install_session();
  // The id is stored but the key is left out. With a session installed the round can still ask the
  // relay for its vault list, and that request must go out exactly once.
  enable(id_of(7), false);
  auto r = enter();
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), "vault is locked; unlock it first");
  EXPECT_TRUE(entry().vault_key_mismatch);
  EXPECT_EQ(sent("GET", "/vaults"), 1u);
}

// ---- A refused access token ----

class RefusedTokenTest : public RoundEntryTest {
 protected:
  // The session is installed and the vault enabled up front, so a 401 can come only from the fault
  // rules each test sets.
  void SetUp() override {
    RoundEntryTest::SetUp();
    install_session();
    enable();
    // One POST /sync a run; only a refused session fails the leg.
    leg(LegSlot::Inbound, [this](RoundContext& ctx, RoundState&) -> Result<LegEnd> {
      // Each run notes the start of its budget. The number of entries tells how often the leg ran,
      // and equal values tell that a rerun got no fresh time.
      starts_.push_back(ctx.budget.started);
      auto guard = session::lock_relay_client(ctx.inputs.relay);
      if (!guard) return std::unexpected(guard.error());
      relay_client::RelayScope scope{**guard, ctx.budget, key_of(9), std::nullopt};
      relay_client::BatchRequest request{.vault = ctx.vault};
      auto answer = relay_client::post_sync_batch(scope, request);
      // Other refusals are swallowed on purpose: the relay does not know this vault, and its
      // answer to that must not fail the round.
      if (!answer && relay_client::is_unauthorized(answer.error()))
        return std::unexpected(answer.error());
      return LegEnd::Continue;
    });
  }
  std::vector<leg::Instant> starts_;
};

TEST_F(RefusedTokenTest, A401IsRefreshedOnceAndTheRoundRunsOnceMoreInTheSameBudget) {
  // With a count of 1 the rule is used up by the first POST /sync, so the rerun's request gets
  // through to the relay.
  faults({{"rules", {{{"method", "POST"}, {"path", "/sync"}, {"status", 401}, {"count", 1}}}}});
  const std::size_t before = journal().size();
  auto r = enter();
  ASSERT_TRUE(r) << r.error().message();
  auto all = targets();
  // Cuts off the traffic of the setup, leaving only what this round sent.
  std::vector<std::string> seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // The rerun prepares again: the root gate's label read, which this
  // relay refuses for a vault it never bound, is asked once more.
  const std::string meta = "/vaults/07070707070707070707070707070707/meta";
  EXPECT_EQ(seen, (std::vector<std::string>{meta, "/sync", "/auth/refresh", meta, "/sync"}));
  ASSERT_EQ(starts_.size(), 2u);
  EXPECT_EQ(starts_[0], starts_[1]);
}

TEST_F(RefusedTokenTest, AFailedRefreshIsTheResult) {
  // The counts of 5 are higher than the number of requests expected, so an extra attempt would be
  // refused as well and show up in the totals below.
  faults({{"rules",
           {{{"method", "POST"}, {"path", "/sync"}, {"status", 401}, {"count", 5}},
            {{"method", "POST"}, {"path", "/auth/refresh"}, {"status", 401}, {"count", 5}}}}});
  auto r = enter();
  ASSERT_FALSE(r);
  // The caller gets the refresh's own failure, not the 401 that led to it. The trace wrapper has
  // to come off before the kind can be compared.
  EXPECT_EQ(relay_client::untraced(r.error()).kind(), CommandError::Kind::SessionExpired)
      << r.error().debug();
  EXPECT_EQ(sent("POST", "/sync"), 1u);
  EXPECT_EQ(sent("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(starts_.size(), 1u);
}

TEST_F(RefusedTokenTest, ASecond401AfterARefreshNeverRunsAThirdTime) {
  faults({{"rules", {{{"method", "POST"}, {"path", "/sync"}, {"status", 401}, {"count", 5}}}}});
  auto r = enter();
  ASSERT_FALSE(r);
  // The refresh itself worked here, so the second 401 is returned as it is: two runs, one refresh,
  // no further attempt.
  EXPECT_TRUE(relay_client::is_unauthorized(r.error())) << r.error().debug();
  EXPECT_EQ(starts_.size(), 2u);
  EXPECT_EQ(sent("POST", "/sync"), 2u);
  EXPECT_EQ(sent("POST", "/auth/refresh"), 1u);
}

// ---- Unusable sync stores ----

class StoreFaultTest : public RoundEntryTest {
 protected:
  // Writes the same 4096 bytes each time and truncates an existing file. The first byte is 17,
  // where a SQLite file starts with the letter S (83), so the header check already rejects it. A
  // fixed pattern lets a test prove that a file was moved or kept unchanged.
  void write_garbage() {
    std::filesystem::create_directories(store_path().parent_path());
    std::ofstream out(store_path(), std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 131 + 17) & 0xff));
  }
  // A resident page of the vault that names `vault`.
  void resident_page(const db::VaultId& vault) {
    // When the store is unreadable, such a page is where the round can still learn the vault's
    // relay id. The page's own id, 0x44, plays no part in that; the `vault` field does.
    auto pages = state_.residency.lock();
    state::ResidentPage page{.engine = sync_engine::Engine::create(1).value(), .vault = vault};
    (*pages)[std::string(kLocal)].emplace(id_of(0x44), std::move(page));
  }
};

// A store that cannot be read is not known to name no identity (no
// account store beside the vault stores says the vault never synced): the
// open keeps it, and the round sets it aside and reseeds it from the key
// it holds.
TEST_F(StoreFaultTest, ACorruptStoreWithItsKeyHeldIsSetAsideAndReseeded) {
  write_garbage();
  const std::string garbage = read_file(store_path());
  // Reseeding needs two things the damaged file cannot supply: the relay id, here from the
  // resident page, and the key, here from the unlocked keys. The next test takes away one of them
  // at a time.
  resident_page(id_of(7));
  ASSERT_TRUE(unlocked_.insert_key(id_of(7), key_of(3)));
  log::CaptureLog capture;
  auto r = enter();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(capture.with_message("sync.db unusable — auto-reseeding").size(), 1u);
  auto aside = set_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].starts_with("sync.db.corrupt-")) << aside[0];
  // The damaged file is kept byte for byte under its new name, so nothing is lost by the reseed.
  EXPECT_EQ(read_file(store_path().parent_path() / aside[0]), garbage);
  auto identity = db_->load_identity(kLocal);
  ASSERT_TRUE(identity && *identity);
  EXPECT_EQ((*identity)->vault_id, id_of(7));
  // Reads the row straight from the new store, since the loaded identity is only checked for its
  // vault id here. A reseeded store records its key source as "derived".
  auto source = db_->with_conn(kLocal, [](sqlstore::Connection& c) -> Result<std::string> {
    auto st = c.prepare("SELECT key_source FROM sync_identity WHERE id = 0");
    EXPECT_TRUE(st && *st->step());
    return st->column_text(0).value_or("");
  });
  EXPECT_EQ(source.value(), "derived");
  EXPECT_TRUE(entry().recovered);
}

TEST_F(StoreFaultTest, ACorruptStoreThatCannotBeReseededStaysAsItIs) {
  // Each case lacks one ingredient. Without the key the caller gets the store fault itself; with
  // the key but no relay id it gets the unrecoverable message followed by some detail. In both the
  // damaged file stays where it is.
  struct Case {
    std::string name;
    bool resident;
    bool key;
    bool unrecoverable;
  };
  const std::vector<Case> cases = {
      {"key not held", true, false, false},
      {"no relay id anywhere", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is shared by the cases, so the resident page of the first must be gone before the
    // second, which depends on no page naming a relay id.
    state_.forget_vault(kLocal).value();
    write_garbage();
    const std::string garbage = read_file(store_path());
    if (c.resident) resident_page(id_of(7));
    if (c.key) {
      ASSERT_TRUE(unlocked_.insert_key(id_of(7), key_of(3)));
    }
    auto r = enter();
    ASSERT_FALSE(r);
    if (c.unrecoverable) {
      EXPECT_TRUE(r.error().text()->starts_with(entry::kUnrecoverable)) << r.error().message();
      EXPECT_GT(r.error().text()->size(), entry::kUnrecoverable.size());
    } else {
      EXPECT_TRUE(drive::state::is_store_fault(r.error())) << r.error().debug();
    }
    EXPECT_EQ(read_file(store_path()), garbage);
    EXPECT_TRUE(set_aside().empty());
    EXPECT_FALSE(entry().recovered);
    // Clears the key for the next case. Removing a key that was never held succeeds too, as the
    // first case shows.
    ASSERT_TRUE(unlocked_.remove_key(id_of(7)));
  }
}

// In a vault the machine's account store records no sync for, the open
// itself sets the store aside: the round meets a vault without an identity
// and reseeds nothing.
TEST_F(StoreFaultTest, ACorruptStoreOfAVaultThatNeverSyncedIsSetAsideAtTheOpen) {
  // Opening the account store here puts one beside the vault stores, with no sync recorded for
  // this vault. That is the difference from the tests above, where no such store exists; it must
  // be in place before the round opens the damaged file.
  ASSERT_FALSE(account::open_or_degrade(db_->data_root(), kernel::exhaustion::ExhaustionState())
                   ->degraded());
  write_garbage();
  const std::string garbage = read_file(store_path());
  ASSERT_TRUE(unlocked_.insert_key(id_of(7), key_of(3)));
  log::CaptureLog capture;
  auto r = enter();
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), "vault is not enabled for sync");
  // Holding the key is not enough for a reseed: the open has already replaced the file with a
  // store that names no vault, so the round ends at the ordinary entry gate.
  EXPECT_TRUE(capture.with_message("sync.db unusable — auto-reseeding").empty());
  auto aside = set_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(store_path().parent_path() / aside[0]), garbage);
  auto identity = db_->load_identity(kLocal);
  // The identity row exists but carries no vault id, which is how a vault that is not enabled for
  // sync looks.
  ASSERT_TRUE(identity && *identity);
  EXPECT_FALSE((*identity)->vault_id.has_value());
  EXPECT_FALSE(entry().recovered);
}

TEST_F(StoreFaultTest, AFullDiskOrAHeldLockNeverMovesTheStore) {
  enable();
  resident_page(id_of(7));
  const std::string before = read_file(store_path());
  struct Case {
    std::string name;
    CommandError error;
  };
  const std::vector<Case> cases = {
      {"damage with a full disk",
       StoreDamage::mark(sqlite_io(SQLITE_FULL, "database or disk is full"))},
      {"damage while busy", StoreDamage::mark(sqlite_io(SQLITE_BUSY, "database is locked"))},
      {"a poisoned lock", CommandError::sync("sync-db lock poisoned")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leg(LegSlot::Inbound,
        [&](RoundContext&, RoundState&) -> Result<LegEnd> { return std::unexpected(c.error); });
    auto r = enter();
    ASSERT_FALSE(r);
    // The error must come out unchanged, with nothing wrapped around it by the recovery path.
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(set_aside().empty());
  }

  // Another connection holds the store's write lock.
  leg(LegSlot::Inbound, nullptr);
  // Closing the vault makes the next round open the file again and run into the lock held by the
  // other connection.
  ASSERT_TRUE(db_->close_vault(kLocal));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = enter();
  // The lock is released before the first check, so a failing assertion cannot leave the second
  // connection open.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(r);
  EXPECT_FALSE(drive::state::is_store_fault(r.error())) << r.error().debug();
  EXPECT_TRUE(set_aside().empty());
  EXPECT_EQ(read_file(store_path()), before);
}

// ---- Boundaries ----

TEST_F(RoundEntryTest, TheBudgetRunsOutAtTheNextBoundaryNotInsideALeg) {
  enable();
  int boundaries = 0;
  leg(LegSlot::Inbound, [&](RoundContext& ctx, RoundState&) -> Result<LegEnd> {
    // Time is set relative to the budget's start. At 0 and 119 seconds the boundary lets the leg
    // go on, at 120 it returns the error, so the limit itself already counts as used up.
    for (auto at :
         {std::chrono::seconds(0), std::chrono::seconds(119), std::chrono::seconds(120)}) {
      now_ = ctx.budget.started + at;
      auto gone = leg::boundary(ctx);
      if (!gone) return std::unexpected(gone.error());
      ++boundaries;
    }
    return LegEnd::Continue;
  });
  log::CaptureLog capture;
  auto r = enter();
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), leg::kOutOfTime);
  // Only the first two boundaries are counted, because the third returns before the increment. It
  // serves no requests either: one in the preparation plus two here make the 3 below.
  EXPECT_EQ(boundaries, 2);
  // The preparation's own boundary, then the leg's two.
  EXPECT_EQ(served_, 3);
  auto warned = capture.with_message("sync round exceeded its elapsed budget");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("elapsed_ms"), "120000");
}

TEST_F(RoundEntryTest, ASupersedeMarkOrAGoneVaultStopsTheRoundQuietly) {
  struct Case {
    std::string name;
    std::function<void()> make_gone;
  };
  const std::vector<Case> cases = {
      {"supersede mark", [this] { state_.set_round_mark(kLocal, 3); }},
      {"another vault id", [this] { ASSERT_TRUE(db_->store_vault_id(kLocal, id_of(8))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stores id 7 again at the start of each case, so the change a case makes comes during the
    // round and not before it.
    enable();
    std::vector<LegSlot> ran;
    for (std::size_t i = 0; i < leg::kLegCount; ++i) {
      const auto slot = static_cast<LegSlot>(i);
      // The slot is captured by value because the loop variable is gone by the time the leg runs.
      // The other captures outlive the enter() call below.
      leg(slot, [&, slot](RoundContext& ctx, RoundState&) -> Result<LegEnd> {
        ran.push_back(slot);
        if (slot != LegSlot::Inbound) return LegEnd::Continue;
        // Leaves a progress value behind, so the check that it is empty afterwards proves the
        // stopped round cleared it.
        state_.report_progress(kLocal, 1, 2, nullptr);
        c.make_gone();
        auto gone = leg::boundary(ctx);
        if (!gone) return std::unexpected(gone.error());
        // A boundary has three answers: an error ends the round as failed, true means the vault is
        // no longer this round's and asks for a stop, false lets the leg go on.
        return *gone ? LegEnd::Stop : LegEnd::Continue;
      });
    }
    log::CaptureLog capture;
    auto r = enter();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ran.back(), LegSlot::Inbound);
    auto e = entry();
    // A quiet stop counts neither as a sync nor as a failure, so neither the sync time nor an
    // error may appear.
    EXPECT_FALSE(e.last_sync_ms);
    EXPECT_FALSE(e.progress);
    EXPECT_FALSE(e.last_error_spec);
    EXPECT_EQ(capture.with_message("vault lineage replaced mid-round").size(), 1u);
  }
}

TEST_F(RoundEntryTest, APushOrProjectionStopSkipsTheLaterLegs) {
  enable();
  for (LegSlot stopper : {LegSlot::Push, LegSlot::Projection}) {
    std::vector<LegSlot> ran;
    for (std::size_t i = 0; i < leg::kLegCount; ++i) {
      const auto slot = static_cast<LegSlot>(i);
      leg(slot, [&, slot](RoundContext&, RoundState& st) -> Result<LegEnd> {
        ran.push_back(slot);
        st.shared_history_keys_filled = st.relay_history_keys_filled = true;
        return slot == stopper ? LegEnd::Stop : LegEnd::Continue;
      });
    }
    ASSERT_TRUE(state_.note_stream_mark(kLocal));
    auto r = enter();
    ASSERT_TRUE(r) << r.error().message();
    // Legs run in the order of their slot numbers, so the stopper's index plus one is the number
    // of legs that ran, the stopper included.
    EXPECT_EQ(ran.size(), static_cast<std::size_t>(stopper) + 1);
    EXPECT_EQ(ran.back(), stopper);
    EXPECT_FALSE(entry().last_sync_ms);
  }
}

TEST_F(RoundEntryTest, TheAssetAndHistoryLegsNeverStopTheRound) {
  enable();
  std::vector<LegSlot> ran;
  for (std::size_t i = 0; i < leg::kLegCount; ++i) {
    const auto slot = static_cast<LegSlot>(i);
    leg(slot, [&, slot](RoundContext&, RoundState&) -> Result<LegEnd> {
      ran.push_back(slot);
      // These two return the same Stop that ends the round when Push or Projection gives it. Here
      // the driver must go on, so the count of legs that ran has to reach kLegCount.
      return slot == LegSlot::Asset || slot == LegSlot::History ? LegEnd::Stop : LegEnd::Continue;
    });
  }
  ASSERT_TRUE(enter());
  EXPECT_EQ(ran.size(), leg::kLegCount);
}

TEST_F(RoundEntryTest, ARoundThatRunsToItsEndClosesOutTheVault) {
  enable();
  // The repair leg reports its own progress; only the close-out's is asked
  // about here.
  leg(LegSlot::Repair,
      [](RoundContext&, RoundState&) -> Result<LegEnd> { return LegEnd::Continue; });
  std::uint8_t mark_during = 0;
  leg(LegSlot::History, [&](RoundContext&, RoundState& st) -> Result<LegEnd> {
    mark_during = *state_.round_mark(kLocal);
    // The leg leaves 2 of 5. The close-out reports the total as both numbers, so the single
    // callback expected is 5 of 5.
    st.progress = {2, 5};
    return LegEnd::Continue;
  });
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  inputs_->callbacks.progress = [&](std::uint32_t synced, std::uint32_t total) {
    progress.emplace_back(synced, total);
  };
  auto r = enter();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(mark_during, 1);  // a vault that never synced
  // The mark is held only while the round runs; afterwards it is back at the value for no round.
  EXPECT_EQ(*state_.round_mark(kLocal), state::kNoRoundMark);
  EXPECT_EQ(entry().last_sync_ms, wall_ms_);
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 5}}));
}

// The relay refuses writes to a root-bound vault unless they name its
// root, so every leg sees the root the stores hold for the vault.
TEST_F(RoundEntryTest, TheLegsRunUnderTheRootTheStoresHold) {
  enable();
  // Runs a round just to see which root the legs are given. The leg it installs refers to this
  // call's locals, so it must not run after the call returns; the next call replaces it before
  // entering.
  auto root_seen = [&]() -> std::optional<db::RootId> {
    bool ran = false;
    std::optional<db::RootId> seen;
    leg(LegSlot::Prepare, [&](RoundContext& ctx, RoundState&) -> Result<LegEnd> {
      EXPECT_EQ(ctx.root_named, ctx.root_id.has_value());
      EXPECT_FALSE(ctx.root_key);
      ran = true;
      seen = ctx.root_id;
      return LegEnd::Stop;
    });
    auto r = enter();
    EXPECT_TRUE(r) << r.error().message();
    // Without this check a round that never reached the leg would look the same as one that found
    // no root.
    EXPECT_TRUE(ran);
    return seen;
  };
  EXPECT_EQ(root_seen(), std::nullopt);

  kernel::account::StoredVaultRoot row;
  row.root = id_of(0x11);
  row.wrapped_root = {1, 2, 3};
  // The generation has to equal the vault's relay id for the root to count. With 7 it matches the
  // enabled vault and the legs see 0x11; with 8 they see no root.
  row.generation = id_of(7);
  row.epoch = 1;
  ASSERT_TRUE(store_->set_vault_root(kLocal, row));
  EXPECT_EQ(root_seen(), id_of(0x11));
  // A root of another generation is not this vault's.
  row.generation = id_of(8);
  ASSERT_TRUE(store_->set_vault_root(kLocal, row));
  EXPECT_EQ(root_seen(), std::nullopt);
}

// ---- After the round ----

TEST_F(RoundEntryTest, WrittenPathsGiveOneChangeEventAndNoneWrittenLeavesTheRest) {
  enable();
  // Nothing written: removed and renamed paths wait for a later round.
  ASSERT_TRUE(state::note_removed_path(state_, kLocal, "gone.md"));
  ASSERT_TRUE(state::note_rename(state_, kLocal, "old.md", "new.md"));
  ASSERT_TRUE(enter());
  EXPECT_TRUE(changes_.empty());

  // The paths come unsorted, with a duplicate and one in a hidden folder. The event must list each
  // Markdown file once in order, put the picture under assets and leave the hidden path out.
  for (std::string_view p : {"b.md", "a.md", "pics/c.png", ".hidden/x.md", "a.md"})
    ASSERT_TRUE(state::note_written_path(state_, kLocal, p));
  ASSERT_TRUE(enter());
  ASSERT_EQ(changes_.size(), 1u);
  const auto* paths = std::get_if<kernel::vault_change::Paths>(&changes_[0]);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->markdown, (std::vector<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(paths->assets, (std::vector<std::string>{"pics/c.png"}));
  // The removal and the rename noted before the first round were kept and travel with this event.
  // Sending it empties the lists, so the next round has nothing to announce.
  EXPECT_EQ(paths->removed, (std::vector<std::string>{"gone.md"}));
  ASSERT_EQ(paths->renamed.size(), 1u);
  EXPECT_EQ(paths->renamed[0].from, "old.md");
  EXPECT_EQ(paths->renamed[0].to, "new.md");
  EXPECT_TRUE(state_.take_removed_paths(kLocal)->empty());

  ASSERT_TRUE(enter());
  EXPECT_EQ(changes_.size(), 1u);
}

TEST_F(RoundEntryTest, TheAdvisoryWatchKeepsItsStartWhileTheConfirmedFrontierStands) {
  enable();
  auto exec = [&](std::string sql) {
    ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
      EXPECT_TRUE(c.exec(sql)) << sql;
      return {};
    }));
  };
  // Adds one frame for the same page and actor as the confirmed row below, so each call raises the
  // watch's frame count by one.
  auto frame = [&](int seq) {
    exec("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (x'01', 1, " +
         std::to_string(seq) + ", x'00')");
  };
  // Confirms the first frame along with an advisory value. The watch compares later rounds with
  // this value to decide whether its start still holds.
  exec("INSERT INTO sync_confirmed (page, actor, through, advisory) VALUES (x'01', 1, 1, x'aa')");
  frame(1);
  ASSERT_TRUE(enter());
  auto w = db_->advisory_watch(kLocal).value();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->since_ms, static_cast<std::int64_t>(wall_ms_));
  EXPECT_EQ(w->frames_since, 1);

  // Unchanged: the start stays, the current count moves.
  const auto first = wall_ms_;
  wall_ms_ += 5000;
  frame(2);
  ASSERT_TRUE(enter());
  w = db_->advisory_watch(kLocal).value();
  EXPECT_EQ(w->since_ms, static_cast<std::int64_t>(first));
  EXPECT_EQ(w->frames_since, 1);
  // The start time and the count at the start stay as they were at 1, while the current count
  // follows the store to 2.
  EXPECT_EQ(w->frames_now, 2);

  // A changed advisory value starts the watch again.
  wall_ms_ += 5000;
  exec("UPDATE sync_confirmed SET advisory = x'bb'");
  ASSERT_TRUE(enter());
  w = db_->advisory_watch(kLocal).value();
  EXPECT_EQ(w->since_ms, static_cast<std::int64_t>(wall_ms_));
  // The changed value restarts the watch at the present: both counts are now 2 and the start is
  // the current wall time, 10 seconds after the first.
  EXPECT_EQ(w->frames_since, 2);
  EXPECT_EQ(w->frames_now, 2);
}

// ---- Verdicts ----

TEST_F(RoundEntryTest, RelayVerdictsEndTheEntrySuccessfullyAndOtherErrorsAreRecorded) {
  // `flag` picks the state field the error must raise. `succeeds` tells whether the entry treats
  // the error as a verdict and reports success, and `warning` is the log line expected then.
  struct Case {
    std::string name;
    CommandError error;
    bool succeeds;
    std::function<bool(const state::VaultSyncEntry&)> flag;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"root mismatch",
       CommandError::traced("t-1", CommandError::root_mismatch(std::nullopt, 0, std::nullopt)),
       true, [](const auto& e) { return e.vault_root_mismatch; },
       "the relay disagrees about this vault's synced identity — nothing was written"},
      {"write refused", CommandError::write_refused(), true,
       [](const auto& e) { return e.vault_key_mismatch; },
       "the relay refused this device's write capability for the vault — its key is not the "
       "vault's"},
      {"relay lost", CommandError::relay_lost(), true,
       [](const auto& e) { return e.vault_relay_lost; },
       "the relay holds no root for this vault and this device has lineage history — "
       "re-establishing it is the user's call"},
      {"diverged history", CommandError::sync("relay history diverges from this device's"), false,
       [](const auto& e) { return e.offers_reset; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New state for each case keeps a flag raised by one verdict from satisfying the next. The
    // inputs point at this local, so they are rebuilt in every pass and must not be used after the
    // loop.
    state::SyncState fresh;
    inputs_ = std::make_unique<leg::RoundInputs>(leg::RoundInputs{.relay = *shared_,
                                                                  .sync_db = *db_,
                                                                  .unlocked = unlocked_,
                                                                  .account = *store_,
                                                                  .state = fresh,
                                                                  .write_lock = write_lock_,
                                                                  .local_id = std::string(kLocal),
                                                                  .folder = folder_});
    enable();
    // Plants an older error first. A verdict has to clear it, which an entry that was empty from
    // the start could not show.
    ASSERT_TRUE(
        fresh.record_error(kLocal, "earlier", state::SyncErrorSpec::internal("x"), std::nullopt));
    leg(LegSlot::Inbound,
        [&](RoundContext&, RoundState&) -> Result<LegEnd> { return std::unexpected(c.error); });
    log::CaptureLog capture;
    auto r = entry::enter_round(*inputs_);
    auto e = fresh.clone_vault_entry(kLocal).value();
    EXPECT_TRUE(c.flag(e));
    if (c.succeeds) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(e.last_error_spec);
      EXPECT_EQ(capture.with_message(c.warning).size(), 1u);
    } else {
      ASSERT_FALSE(r);
      ASSERT_TRUE(e.last_error_spec);
      EXPECT_EQ(e.last_error_spec->name(), "round_failed");
      // An error that is no verdict replaces the planted one with its own message, even though it
      // raises a flag as well.
      EXPECT_EQ(e.last_error, c.error.message());
    }
  }
}

TEST_F(RoundEntryTest, TheTamperFlagFollowsTheRoundsThatMeetAChangedRegisterList) {
  enable();
  // The cases build on each other and their order matters: all four rounds share one state, and
  // the second and fourth check that an unrelated failure keeps the flag as the round before left
  // it.
  struct Case {
    const char* name;
    std::optional<CommandError> error;  // the inbound leg's; none: the round completes
    bool tamper;
  };
  const Case cases[] = {
      {"some of the list's entries don't open",
       CommandError::traced("t-2", CommandError::sync("1 of 3 entries in the relay's list of notes "
                                                      "couldn't be read. " +
                                                      std::string(registry::kTamperedList))),
       true},
      {"another failure leaves the flag", CommandError::sync("the relay hiccuped"), true},
      {"a completed round lowers it", std::nullopt, false},
      {"another failure leaves it down", CommandError::sync("the relay hiccuped"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < leg::kLegCount; ++i) {
      // All legs are replaced by ones that succeed, so a round fails only through the error put
      // into the inbound slot afterwards.
      leg(static_cast<LegSlot>(i), [](RoundContext&, RoundState& st) -> Result<LegEnd> {
        st.shared_history_keys_filled = st.relay_history_keys_filled = true;
        return LegEnd::Continue;
      });
    }
    if (c.error) {
      leg(LegSlot::Inbound,
          [&](RoundContext&, RoundState&) -> Result<LegEnd> { return std::unexpected(*c.error); });
    }
    auto r = enter();
    EXPECT_EQ(r.has_value(), !c.error);
    EXPECT_EQ(entry().tamper, c.tamper);
  }
}

// ---- Failure scope and store faults ----

TEST(RoundScopeTest, RelayAndContentionErrorsEndTheRoundOthersOnlyThePage) {
  struct Case {
    std::string name;
    CommandError error;
    bool scoped;
  };
  // The same text is used bare and traced. Bare, it is contention on this device and ends the
  // round; inside a trace it must not be taken for that, while relay errors count with or without
  // a trace.
  const CommandError poisoned = CommandError::sync("sync-db lock poisoned");
  // SQLite puts extended details above the low byte of a result code. SQLITE_LOCKED | (1 << 8) is
  // 262, and only its low byte, 6, equals SQLITE_LOCKED, so the check has to reduce the code
  // first. Busy also counts when it sits inside a damage mark, whereas corruption concerns only
  // the page.
  const std::vector<Case> cases = {
      {"server error, traced",
       CommandError::traced("t", CommandError::sync("the relay hit a server error (500)")), true},
      {"unreadable answer",
       CommandError::sync("the relay answered, but its response couldn't be read. Check that the "
                          "relay and the app are compatible versions"),
       true},
      {"busy relay", CommandError::sync("the relay is busy handling other requests; retry"), true},
      {"401", CommandError::sync("relay session unauthorized (401)"), true},
      {"sign-in refused, traced", CommandError::traced("t", CommandError::sign_in_refused()), true},
      {"unreachable", CommandError::relay_unreachable("http://127.0.0.1:1"), true},
      {"relay refused", CommandError::relay_refused("no"), true},
      {"write refused, traced", CommandError::traced("t", CommandError::write_refused()), true},
      {"poisoned lock, bare", poisoned, true},
      {"poisoned lock, traced", CommandError::traced("t", poisoned), false},
      {"io poisoned", CommandError::io(IoError(IoErrorKind::Other, "history lock poisoned")), true},
      {"sqlite busy", sqlite_io(SQLITE_BUSY, "database is locked"), true},
      {"sqlite locked", sqlite_io(SQLITE_LOCKED | (1 << 8), "database table is locked"), true},
      {"sqlite busy in damage", StoreDamage::mark(sqlite_io(SQLITE_BUSY, "database is locked")),
       true},
      {"corrupt register", CommandError::sync("corrupt local register for page 01"), false},
      {"sqlite corrupt", sqlite_io(SQLITE_CORRUPT, "database disk image is malformed"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leg::is_round_scoped(c.error), c.scoped) << c.name;
  }
}

TEST(StoreFaultClassTest, OnlyMarkedDamageCountsAndNeverContentionOrAFullDisk) {
  struct Case {
    std::string name;
    CommandError error;
    bool fault;
  };
  const CommandError damage = StoreDamage::mark(sqlite_io(SQLITE_CORRUPT, "malformed"));
  // Corruption counts only when marked as damage or wrapped as a rebuild demand; the same SQLite
  // code without a mark does not. A trace around the mark changes nothing, and a full disk or a
  // busy database inside it cancels it.
  const std::vector<Case> cases = {
      {"damage", damage, true},
      {"damage, traced", CommandError::traced("t", damage), true},
      {"rebuild demand", db::ReseedRequired::wrap(sqlite_io(SQLITE_NOTADB, "not a database")),
       true},
      {"unmarked corruption", sqlite_io(SQLITE_CORRUPT, "malformed"), false},
      {"damage on a full disk", StoreDamage::mark(sqlite_io(SQLITE_FULL, "full")), false},
      {"damage while busy", StoreDamage::mark(sqlite_io(SQLITE_BUSY, "locked")), false},
      {"poisoned lock", CommandError::sync("sync-db lock poisoned"), false},
      {"io poisoned", CommandError::io(IoError(IoErrorKind::Other, "lock poisoned")), false},
      {"plain sync", CommandError::sync("relay history diverges"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(drive::state::is_store_fault(c.error), c.fault) << c.name;
}

TEST(KeyRefusalTest, OnlyAnInnermostWriteRefusalRecordsTheVerdict) {
  state::SyncState st;
  // The returned bool tells whether the error was a key refusal. For other errors it is false and
  // the entry stays untouched.
  EXPECT_FALSE(drive::state::on_key_refusal(st, "v", CommandError::sync("no")).value());
  EXPECT_FALSE(st.clone_vault_entry("v")->vault_key_mismatch);
  // The refusal is wrapped in a trace, so the check has to look through to the innermost error
  // before it records the mismatch.
  EXPECT_TRUE(drive::state::on_key_refusal(st, "v",
                                           CommandError::traced("t", CommandError::write_refused()))
                  .value());
  EXPECT_TRUE(st.clone_vault_entry("v")->vault_key_mismatch);
}

}  // namespace
}  // namespace nolvi::features::sync::drive::run

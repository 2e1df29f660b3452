/*
 * Drives the switch of the active vault, the clearing of it and the closing of a vault against
 * real folders, store files and a configuration file in a temporary folder. The shared fixture
 * registers the watcher, active-vault and history states with the app and supplies hooks that note
 * their calls, so a test can activate a vault and then read back both the states and the order of
 * the hook calls. A test that needs a scheduler or a sync store registers it before its first
 * activation. The closing tests use the same fixture and compare the configuration text exactly,
 * so that a lost comment or a moved table shows up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/features/history/history.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/watch/watch.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::vaults {
namespace {

namespace stdfs = std::filesystem;
using Ids = std::set<std::string, std::less<>>;

// The refusal test uses the upper-case form of kA as its unknown id, so ids have to match in case
// as well.
constexpr std::string_view kA = "aaaaaaaaaaaaaaaa";
constexpr std::string_view kB = "bbbbbbbbbbbbbbbb";
// In decimal this is 4660, the text the health file test looks for.
constexpr std::uint64_t kActor = 0x1234;

// A file that can't be opened reads as an empty string, not as a failure, so a caller that
// compares two reads should also check that something was read.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two vault folders listed in the configuration, the data root in the
// environment, and the states activation meets at start-up. The log capture
// is made first and the watcher stopped in TearDown, so that the watcher's
// thread never logs into a capture that is gone.
class Activation : public test::CommandFixture {
 protected:
  log::CaptureLog capture;
  stdfs::path base = stdfs::canonical(tmp().path());
  // Members are initialised in the order they are declared, so base has to stay above this one and
  // above the vault paths built from it.
  test::ScopedEnv env{{"NOLVI_DATA", (base / "data").c_str()}};
  stdfs::path vault_a = base / "A";
  stdfs::path vault_b = base / "B";
  std::shared_ptr<watch::WatchState> watch = std::make_shared<watch::WatchState>();
  std::shared_ptr<ActiveVaultState> active = std::make_shared<ActiveVaultState>();
  std::shared_ptr<history::db::HistoryDb> history;
  // One entry for each noted hook call, such as "inbox aaaaaaaaaaaaaaaa", in the order of the
  // calls. Tests clear it to look at a single activation.
  std::vector<std::string> called;
  ActivationHooks hooks;

  // Both folders must exist, since activation fails on a listed vault whose folder is missing. No
  // scheduler or sync store is registered here, so the tests that add none also show that
  // activation succeeds without them.
  void SetUp() override {
    stdfs::create_directories(vault_a);
    stdfs::create_directories(vault_b);
    app().states().manage(watch);
    app().states().manage(active);
    kernel::exhaustion::ExhaustionState exhaustion;
    history = std::make_shared<history::db::HistoryDb>(base / "data", exhaustion);
    app().states().manage(history);
    use_config(listing());
    hooks.local_actors = [](platform::shell::App&) { return std::vector<std::uint64_t>{kActor}; };
    // The word is captured by value, so that each hook keeps its own after this lambda has
    // returned. The fixture is captured by pointer, so the hooks must not outlive it.
    auto note = [this](std::string what) {
      return [this, what](platform::shell::App&, std::string_view id) {
        called.push_back(what + " " + std::string(id));
      };
    };
    hooks.reconcile_notifications = note("notifications");
    hooks.drain_inbox = note("inbox");
    hooks.recover_recordings = note("recordings");
    hooks.resume_transcriptions = note("transcriptions");
  }
  // The app was given the same WatchState, so the watcher is emptied in place instead of relying
  // on the fixture's own pointer going away.
  void TearDown() override { watch->watcher.lock()->reset(); }

  // The extra text follows straight after B's path line. It must open with a table header of its
  // own, or its keys would become part of B's table.
  std::string listing(std::string_view extra = "") const {
    return fmt::format(
        "version = 1\n\n[[vaults]]\nid = \"{}\"\nname = \"A\"\npath = \"{}\"\n\n"
        "[[vaults]]\nid = \"{}\"\nname = \"B\"\npath = \"{}\"\n{}",
        kA, vault_a.string(), kB, vault_b.string(), extra);
  }
  // The first star opens the lock's result and the second the guard. The id is copied out and the
  // lock released on return, so a test that already holds the guard reads **held instead.
  std::optional<std::string> active_id() { return **active->lock(); }
  // Call it before activating: the tests read the queue and the wake count through the returned
  // pointer, and both are filled in by activations.
  std::shared_ptr<sync::scheduler::Scheduler> with_scheduler() {
    auto scheduler = std::make_shared<sync::scheduler::Scheduler>();
    app().states().manage(scheduler);
    return scheduler;
  }
  Result<void> activate_now(std::string_view id) { return activate(app(), id, hooks); }
};

TEST_F(Activation, MakesTheVaultActiveAndBringsItUpToDate) {
  auto scheduler = with_scheduler();
  auto done = activate_now(kA);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(active_id(), kA);
  // The count starts at 0, as the poisoned-state test shows, so 1 means a single watcher set-up.
  EXPECT_EQ(watch->generation.load(), 1u);
  EXPECT_EQ((*watch->observed.lock())->vault_id(), kA);
  // Neither picture is ever created, so the grant goes by the path under the vault folder and not
  // by what is on disk.
  EXPECT_TRUE(app().asset_scope().allows(vault_a / "assets" / "a.png"));
  EXPECT_FALSE(app().asset_scope().allows(vault_b / "a.png"));
  // Comparing whole vectors checks the order of the hooks too, and that none ran twice.
  EXPECT_EQ(called, (std::vector<std::string>{
                        fmt::format("notifications {}", kA), fmt::format("inbox {}", kA),
                        fmt::format("recordings {}", kA), fmt::format("transcriptions {}", kA)}));
  EXPECT_EQ(scheduler->queue.lock()->active_vault, kA);

  // A then B: both due, the worker woken for each; A's grant stays.
  ASSERT_TRUE(activate_now(kB).has_value());
  // This guard keeps the queue locked to the end of the test, so no further activation can follow
  // it here.
  auto q = scheduler->queue.lock();
  EXPECT_EQ(q->active_vault, kB);
  EXPECT_EQ(q->due, (Ids{std::string(kA), std::string(kB)}));
  EXPECT_EQ(scheduler->wakes(), 2u);
  EXPECT_TRUE(app().asset_scope().allows(vault_a));
  EXPECT_EQ(active_id(), kB);
}

TEST_F(Activation, TheStandardInboxPassIsTheRegisteredOne) {
  // The hook is fetched before any pass is registered, yet the second call reaches the pass. It
  // therefore looks the pass up at each call, and the order of start-up registration doesn't
  // matter to it.
  const VaultHook pass = ActivationHooks::standard().drain_inbox;
  pass(app(), kA);  // none registered: skipped
  app().states().manage(std::make_shared<CaptureInboxPass>(
      CaptureInboxPass{[this](platform::shell::App&, std::string_view id) {
        called.push_back(fmt::format("pass {}", id));
      }}));
  pass(app(), kB);
  EXPECT_EQ(called, std::vector<std::string>{fmt::format("pass {}", kB)});
}

TEST_F(Activation, RefusalsLeaveThePreviousVaultAndWatcher) {
  ASSERT_TRUE(activate_now(kA).has_value());
  // Emptied so that the last check proves neither refusal ran a hook.
  called.clear();
  auto unknown = activate_now("AAAAAAAAAAAAAAAA");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "vault error: unknown vault: AAAAAAAAAAAAAAAA");

  // B is still listed, so this activation gets past the id check and fails at the watch set-up
  // instead.
  stdfs::remove_all(vault_b);
  auto missing = activate_now(kB);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "io error: filesystem watch setup failed: PathNotFound");

  // Both refusals come before anything visible has changed hands: A is still active and still
  // watched, with the count at 1 and not 2.
  EXPECT_EQ(active_id(), kA);
  EXPECT_EQ(watch->generation.load(), 1u);
  EXPECT_EQ((*watch->observed.lock())->vault_id(), kA);
  EXPECT_TRUE(called.empty());
}

TEST_F(Activation, APoisonedStateRefusesWithNothingChanged) {
  {
    auto held = active->lock();
    try {
      // A lock is poisoned when its guard is destroyed by a passing exception. The guard is moved
      // into the try block for that, because held itself outlives the catch and would be released
      // in the normal way.
      auto inner = std::move(*held);
      throw std::runtime_error("a holder crashed");
    } catch (const std::runtime_error&) {
    }
  }
  auto refused = activate_now(kA);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "io error: active vault state lock poisoned");
  // Still 0, so the poisoned lock is noticed before a watcher is set up for the vault.
  EXPECT_EQ(watch->generation.load(), 0u);
}

TEST_F(Activation, BrokenStoresAfterTheSwitchDoNotFailIt) {
  // A sync store that is not a database and a history store that is a
  // folder: the store open, retention and the health record all fail.
  stdfs::create_directories(base / "data" / kA / "history.db");
  std::ofstream(base / "data" / kA / "sync.db") << "not a database";
  kernel::exhaustion::ExhaustionState exhaustion;
  // Both broken stores are already in place under the vault's id, so the first activation meets
  // them. The vault counts as switched by then, and their failures are not handed back to the
  // caller.
  app().states().manage(std::make_shared<sync::db::SyncDb>(base / "data", exhaustion, false));
  auto done = activate_now(kA);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(active_id(), kA);
}

TEST_F(Activation, OpensTheSyncStoreWithoutACacheDatabase) {
  kernel::exhaustion::ExhaustionState exhaustion;
  app().states().manage(std::make_shared<sync::db::SyncDb>(base / "data", exhaustion, false));
  ASSERT_TRUE(activate_now(kA).has_value());
  EXPECT_TRUE(stdfs::exists(base / "data" / kA / "sync.db"));
  // Activation may create the sync store, but must not leave an empty cache database beside it.
  EXPECT_FALSE(stdfs::exists(base / "data" / kA / "cache.db"));
}

TEST_F(Activation, ResumesTranscriptionsOnlyWithVoiceOn) {
  struct Case {
    const char* modules;
    bool resumed;
  };
  // Only a readable voice = false stops the resuming. Turning another module off, as in the third
  // case, has no effect on it.
  const Case cases[] = {
      {"", true},
      {"\n[modules]\nvoice = false\n", false},
      {"\n[modules]\nvoice = true\njournal = false\n", true},
      // A section that can't be read leaves every module on.
      {"\n[modules]\nvoice = \"off\"\n", true},
  };
  // The same vault is activated again in each round, which shows that the modules section is read
  // anew every time and that the hooks also run for a vault that is already active.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modules);
    use_config(listing(c.modules));
    called.clear();
    ASSERT_TRUE(activate_now(kA).has_value());
    const std::string resumed = fmt::format("transcriptions {}", kA);
    EXPECT_EQ(std::count(called.begin(), called.end(), resumed), c.resumed ? 1 : 0);
    // Recovering recordings doesn't depend on the voice setting, so it is expected once in every
    // case.
    EXPECT_EQ(std::count(called.begin(), called.end(), fmt::format("recordings {}", kA)), 1);
  }
}

TEST_F(Activation, RecordsThisDeviceInTheHistoryHealthOnce) {
  const stdfs::path file = base / "data" / kA / "history-health.json";
  ASSERT_TRUE(activate_now(kA).has_value());
  EXPECT_EQ(history->health_snapshot(kA).machine_actors, std::vector<std::uint64_t>{kActor});
  const std::string first = read(file);
  EXPECT_NE(first.find(std::to_string(kActor)), std::string::npos) << first;
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  ASSERT_TRUE(activate_now(kA).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // Equal text alone would not reveal a rewrite with the same bytes. The same inode rules out a
  // replaced file, and the same modification time rules out a write in place.
  EXPECT_EQ(read(file), first);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // Without an actor source nothing is recorded for a vault.
  hooks.local_actors = nullptr;
  // B is used because A's record already holds the actor from the activations above.
  ASSERT_TRUE(activate_now(kB).has_value());
  EXPECT_TRUE(history->health_snapshot(kB).machine_actors.empty());
}

TEST_F(Activation, ReconcileClearsOnlyAnUnlistedActiveVault) {
  auto scheduler = with_scheduler();
  ASSERT_TRUE(activate_now(kA).has_value());

  // Another name and path for the same id: still listed.
  use_config(
      fmt::format("version = 1\n\n[[vaults]]\nid = \"{}\"\nname = \"Renamed\"\n"
                  "path = \"{}\"\n",
                  kA, vault_b.string()));
  {
    // reconcile_active_vault works on the locked value, so its caller holds the lock. The block
    // ends before active_id() or the deferred form is called, as those take the lock themselves.
    auto held = active->lock();
    ASSERT_TRUE(reconcile_active_vault(app(), **held).has_value());
    EXPECT_EQ(**held, kA);
  }
  EXPECT_EQ(scheduler->queue.lock()->active_vault, kA);

  // A list that does not read keeps it, and the deferred form says so.
  use_config("version = 1\nvaults = 5\n");
  {
    auto held = active->lock();
    auto failed = reconcile_active_vault(app(), **held);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), CommandError::Kind::Config);
    EXPECT_EQ(**held, kA);
  }
  // This form returns nothing, so a failure is only seen as a logged warning with an error field.
  reconcile_active_vault_later(app());
  auto warned = capture.with_message("failed deferred active-vault reconciliation");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].field("error").has_value());
  EXPECT_EQ(active_id(), kA);

  // The active vault's table removed by hand.
  use_config(fmt::format("version = 1\n\n[[vaults]]\nid = \"{}\"\nname = \"B\"\npath = \"{}\"\n",
                         kB, vault_b.string()));
  reconcile_active_vault_later(app());
  // B is listed, but it doesn't take A's place: the result is no active vault, and the scheduler
  // is told the same.
  EXPECT_EQ(active_id(), std::nullopt);
  EXPECT_EQ(scheduler->queue.lock()->active_vault, std::nullopt);
  // The capture spans the whole test, so 1 is the earlier warning and the successful run added
  // none.
  EXPECT_EQ(capture.with_message("failed deferred active-vault reconciliation").size(), 1u);
  // With none active there is nothing to do, whatever the file holds.
  use_config("version = 1\nvaults = 5\n");
  auto held = active->lock();
  // The same text failed above while A was active, so success here shows that the list isn't read
  // at all.
  EXPECT_TRUE(reconcile_active_vault(app(), **held).has_value());
}

class Closing : public Activation {};

TEST_F(Closing, MovesTheTableToTheClosedRecordsKeepingComments) {
  use_config(fmt::format(
      "version = 1\n# my vaults\n\n[[vaults]]\nid = \"{}\" # first\nname = \"A\"\npath = \"{}\"\n\n"
      "# older\n[[vaults]]\nid = \"notes\"\nname = \"N\"\npath = \"{}\"\n\n[[vaults]]\n"
      "id = \"{}\"\nname = \"B\"\npath = \"{}\"\n",
      kA, vault_a.string(), vault_b.string(), kB, vault_b.string()));
  ASSERT_TRUE(close_vault(app(), kA).has_value());
  ASSERT_TRUE(close_vault(app(), "notes").has_value());
  // Both vaults get a closed record with id and path, in the order they were closed, but only
  // "notes" also joins closed_vault_ids. That key goes above the first table header, since below
  // one it would belong to that table. The comment on A's own id line goes with its table, while
  // "# older" stays though the table under it is gone.
  EXPECT_EQ(read_config(),
            fmt::format("version = 1\nclosed_vault_ids = [\"notes\"]\n# my vaults\n\n# older\n"
                        "[[vaults]]\n"
                        "id = \"{}\"\nname = \"B\"\npath = \"{}\"\n\n[[closed_vaults]]\n"
                        "id = \"{}\"\npath = \"{}\"\n\n[[closed_vaults]]\nid = \"notes\"\n"
                        "path = \"{}\"\n",
                        kB, vault_b.string(), kA, vault_a.string(), vault_b.string()));
}

TEST_F(Closing, ClosingAgainKeepsOneRecordWithTheNewestPath) {
  ASSERT_TRUE(close_vault(app(), "notes").has_value());  // no table: nothing to record
  EXPECT_EQ(read_config(), listing());
  use_config(listing(fmt::format("\n[[vaults]]\nid = \"notes\"\nname = \"N\"\npath = \"{}\"\n",
                                 vault_a.string())));
  ASSERT_TRUE(close_vault(app(), "notes").has_value());
  // Lists "notes" again, this time at B's path and below the closed record left by the first
  // close.
  use_config(read_config() + fmt::format("\n[[vaults]]\nid = \"notes\"\nname = \"N\"\n"
                                         "path = \"{}\"\n",
                                         vault_b.string()));
  ASSERT_TRUE(close_vault(app(), "notes").has_value());
  const std::string text = read_config();
  // The first close recorded A's path. The second replaces it with B's instead of adding a record,
  // and the id stays in closed_vault_ids once.
  EXPECT_EQ(text, fmt::format("version = 1\nclosed_vault_ids = [\"notes\"]\n\n"
                              "[[vaults]]\nid = \"{}\"\nname = \"A\"\npath = \"{}\"\n\n"
                              "[[vaults]]\nid = \"{}\"\nname = \"B\"\npath = \"{}\"\n\n"
                              "[[closed_vaults]]\nid = \"notes\"\npath = \"{}\"\n",
                              kA, vault_a.string(), kB, vault_b.string(), vault_b.string()));
}

TEST_F(Closing, TheActiveVaultLeavesNoneActiveAndTheWatcherWithoutAVault) {
  auto scheduler = with_scheduler();
  ASSERT_TRUE(activate_now(kA).has_value());
  // Closing a vault that isn't active must leave the watcher alone, hence the count still at 1.
  ASSERT_TRUE(close_vault(app(), kB).has_value());
  EXPECT_EQ(active_id(), kA);
  EXPECT_EQ(watch->generation.load(), 1u);

  ASSERT_TRUE(close_vault(app(), kA).has_value());
  EXPECT_EQ(active_id(), std::nullopt);
  // The count goes up although no vault is watched afterwards, so anything that remembers 1 can
  // tell that A's watcher is over.
  EXPECT_EQ(watch->generation.load(), 2u);
  EXPECT_FALSE(watch->observed.lock()->has_value());
  EXPECT_EQ(scheduler->queue.lock()->active_vault, std::nullopt);
}

TEST_F(Closing, SectionsOfTheWrongShapeWriteNothing) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string a =
      fmt::format("[[vaults]]\nid = \"notes\"\nname = \"N\"\npath = \"{}\"\n", vault_a.string());
  // The second case holds the same data as a [[vaults]] table but written inline, and is refused
  // as well. In the last two the vault table is sound, so the refusal can only come from the
  // closed sections, which must be checked before the table is removed.
  const Case cases[] = {
      {"version = 1\nvaults = 3\n", "config error: `vaults` is not an array of tables"},
      {"version = 1\nvaults = [{ id = \"notes\", name = \"N\", path = \"/n\" }]\n",
       "config error: `vaults` is not an array of tables"},
      {"version = 1\nclosed_vaults = 3\n" + a,
       "config error: `closed_vaults` is not an array of tables"},
      {"version = 1\nclosed_vault_ids = \"notes\"\n" + a,
       "config error: `closed_vault_ids` is not an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    use_config(c.text);
    auto refused = close_vault(app(), "notes");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(read_config(), c.text);
  }
  // A table without a string path goes, but leaves no closed record.
  use_config(
      "version = 1\n\n[[vaults]]\nid = \"notes\"\npath = 7\n\n[[vaults]]\n"
      "id = \"notes\"\npath = \"/later\"\n");
  // Both "notes" tables go. The first one alone decides the record: its path is a number, so the
  // "/later" of the second isn't recorded either.
  ASSERT_TRUE(close_vault(app(), "notes").has_value());
  EXPECT_EQ(read_config(), "version = 1\n\n");
  // An id already in closed_vault_ids is not added twice.
  use_config("version = 1\nclosed_vault_ids = [\"notes\", \"x\"]\n" + a);
  ASSERT_TRUE(close_vault(app(), "notes").has_value());
  EXPECT_NE(read_config().find("closed_vault_ids = [\"notes\", \"x\"]\n"), std::string::npos);
}

TEST_F(Closing, CommandsAnswerNullOrTheVaultError) {
  auto closed = call(commands(), "close_vault", {{"id", kB}});
  EXPECT_TRUE(closed.ok);
  EXPECT_TRUE(closed.value.is_null());
  auto activated = call(commands(), "activate_vault", {{"id", kA}});
  EXPECT_TRUE(activated.ok);
  EXPECT_TRUE(activated.value.is_null());
  auto unknown = call(commands(), "activate_vault", {{"id", "nope"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.message(), "vault error: unknown vault: nope");
  // A missing kind yields the empty default, so the comparison fails with a message instead of
  // throwing.
  EXPECT_EQ(unknown.value.value("kind", ""), "Vault");
}

}  // namespace
}  // namespace nolvi::features::vaults

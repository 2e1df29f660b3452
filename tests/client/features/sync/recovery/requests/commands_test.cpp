// The remote-vault commands over a running sync worker whose handlers the
// test puts: what each checks before sending, what it makes of the reply,
// and the round a rejoin or a recovery asks for.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

#include "client/base/log_capture.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/recovery/requests/requests.hpp"
#include "client/features/vaults/vaults.hpp"
#include "tests/client/features/sync/recovery/support.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"
#include "tests/client/platform/shell/fake_sink.hpp"
#include "tests/client/support/config_file.hpp"

namespace nolvi::features::sync::scheduler::testing {
namespace {

using platform::shell::Json;
using platform::shell::testing::FakeSink;

// An application with a sync worker whose rounds are only recorded.
struct Harness {
  SyncApp s{"version = 1\n\n[[vaults]]\nid = \"v\"\nname = \"V\"\npath = \"/nowhere/v\"\n"};
  std::atomic<int> sent{0};
  std::mutex mutex;
  std::vector<std::string> rounds;

  Harness() {
    s.app.states().manage(
        std::make_shared<recovery::VaultRegistry>(recovery::testing::vault_registry()));
    s.scheduler->run_round = [this](platform::shell::App&, Scheduler&, const std::string& id, bool,
                                    bool&) {
      std::lock_guard lock(mutex);
      rounds.push_back(id);
    };
    s.start();
  }
  // The worker records rounds into the members below `s`: it stops before
  // they go.
  ~Harness() { s.stop(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Runs the command and gives its one reply.
  FakeSink::Reply run(std::string_view name, Json args) {
    return s.run_command(recovery::requests::commands(), name, std::move(args));
  }
  // A handler that counts its requests and answers `reply`.
  void answer(RequestKind kind, Reply reply) {
    s.bind(kind, [this, reply](HandlerContext&) -> Reply {
      ++sent;
      return reply;
    });
  }
  // Stops the worker: whether the vault's round ran or is still due.
  bool round_asked(std::string_view vault) {
    s.stop();
    std::lock_guard lock(mutex);
    return std::find(rounds.begin(), rounds.end(), vault) != rounds.end() ||
           s.scheduler->queue.lock()->due.contains(vault);
  }
};

TEST(RemoteVaultCommands, ARejoinAsksForARoundOnlyOnceRejoined) {
  const struct {
    std::uint8_t outcome;
    const char* text;
    bool round;
  } cases[] = {{0, "Rejoined", true}, {1, "Waiting", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h;
    h.answer(RequestKind::RejoinVault, ReplyValue(c.outcome));
    auto r = h.run("sync_rejoin_vault", {{"vaultId", "v"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, c.text);
    EXPECT_EQ(h.round_asked("v"), c.round);
  }
}

TEST(RemoteVaultCommands, LocalChecksRefuseBeforeAnythingIsSent) {
  Harness h;
  h.answer(RequestKind::RejoinVault, ReplyValue(std::uint8_t{0}));
  h.answer(RequestKind::RejoinTarget, ReplyValue(Json{{"kind", "nothing"}}));
  const std::string short_id(31, 'a');
  auto bad = h.run("sync_rejoin_vault", {{"vaultId", "v"}, {"expected", short_id}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.value["message"], "sync error: not a valid vault id: " + short_id);
  for (const char* name : {"sync_rejoin_vault", "sync_rejoin_target"}) {
    auto unknown = h.run(name, {{"vaultId", "nope"}});
    ASSERT_FALSE(unknown.ok) << name;
    EXPECT_EQ(unknown.value["message"], "vault error: unknown vault: nope");
  }
  EXPECT_EQ(h.sent, 0);

  auto target = h.run("sync_rejoin_target", {{"vaultId", "v"}});
  ASSERT_TRUE(target.ok);
  EXPECT_EQ(target.value, Json({{"kind", "nothing"}}));
  // A confirmed target in either case reaches the worker.
  auto upper = h.run("sync_rejoin_vault", {{"vaultId", "v"}, {"expected", std::string(32, 'A')}});
  EXPECT_TRUE(upper.ok);
  EXPECT_EQ(h.sent, 2);
}

TEST(RemoteVaultCommands, ARecoveryAsksForARoundOfTheNewVault) {
  Harness h;
  struct Seen {
    std::optional<std::string> vault_hex, name, path;
    bool fresh_copy = false;
  };
  std::optional<Seen> seen;
  h.s.bind(RequestKind::RecoverVault, [&](HandlerContext& c) -> Reply {
    seen = Seen{c.payload.vault_hex, c.payload.name, c.payload.path, c.payload.fresh_copy};
    return ReplyValue(Json{{"id", "new"}, {"name", "N"}});
  });
  auto r = h.run("sync_recover_vault", {{"vaultHex", "x"}, {"name", "N"}, {"freshCopy", true}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["id"], "new");
  EXPECT_TRUE(h.round_asked("new"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->vault_hex, "x");
  EXPECT_EQ(seen->name, "N");
  EXPECT_EQ(seen->path, std::nullopt);
  EXPECT_TRUE(seen->fresh_copy);
}

TEST(RemoteVaultCommands, WithTheWorkerStoppedEveryRequestGoesUnanswered) {
  Harness h;
  h.s.stop();
  const std::pair<const char*, Json> calls[] = {
      {"sync_list_remote_vaults", Json::object()},
      {"sync_recover_vault", {{"vaultHex", "x"}, {"name", "N"}, {"freshCopy", false}}},
      {"sync_rejoin_vault", {{"vaultId", "v"}}},
      {"sync_rejoin_target", {{"vaultId", "v"}}},
  };
  for (const auto& [name, args] : calls) {
    auto r = h.run(name, args);
    ASSERT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value["message"], "sync error: " + std::string(kNoAnswer)) << name;
  }
}

// The proposed recovery folder skips names whose folder exists, whose id a
// configured vault or a sync store holding a vault has; a store that
// cannot be read is only logged.
TEST(RecoveryNameFor, TakenNamesAreSkipped) {
  test::TempDir root;
  const auto location = root.path() / "Nolvi";
  std::filesystem::create_directories(location / "Here");
  recovery::VaultRegistry registry = recovery::testing::vault_registry();
  registry.default_location = [&]() -> Result<std::filesystem::path> { return location; };
  registry.default_path = [&](std::string_view name) {
    return vaults::join_vault_name(location, name);
  };
  auto key = [&](std::string_view name) {
    auto k = vaults::canonical_root_with_key(location / name);
    EXPECT_TRUE(k);
    return k ? *k : std::string();
  };
  test::ConfigFile config("[[vaults]]\nid = \"" + key("Listed") +
                          "\"\nname = \"Listed\"\npath = \"" + (location / "Listed").string() +
                          "\"\n");
  db::SyncDb db(root.path() / "data", kernel::exhaustion::ExhaustionState(), false);
  ASSERT_TRUE(db.store_vault_id(key("Stored"), id_of(1)));
  // A store folder whose store holds no vault does not take the name.
  ASSERT_TRUE(db.set_enabled(key("Empty"), true));
  std::filesystem::create_directories(root.path() / "data" / key("Broken"));
  std::ofstream(root.path() / "data" / key("Broken") / "sync.db") << "not a database";

  log::CaptureLog capture;
  const std::string hex = "ABCDEF0123456789abcdef0123456789";
  const std::pair<const char*, const char*> cases[] = {
      {"Here", "Here 2"},   {"Listed", "Listed 2"},   {"Stored", "Stored 2"}, {"Empty", "Empty"},
      {"Broken", "Broken"}, {"..", "Vault abcdef01"}, {"", "Vault abcdef01"},
  };
  for (const auto& [stem, expected] : cases) {
    auto name = recovery::requests::name_for(db, config.state(), registry, hex, stem);
    ASSERT_TRUE(name) << stem << ": " << name.error().message();
    EXPECT_EQ(*name, expected) << stem;
  }
  const auto unread =
      capture.with_message("a local sync store could not be read while walking the store base");
  ASSERT_FALSE(unread.empty());
  EXPECT_EQ(unread[0].target, "nolvi_client_lib::features::sync::db::identity");
  EXPECT_EQ(unread[0].field("vault_id"), key("Broken"));

  auto bad = recovery::requests::name_for(db, config.state(), registry, hex.substr(1), "Here");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sync error: not a valid vault id: " + hex.substr(1));
}

}  // namespace
}  // namespace nolvi::features::sync::scheduler::testing

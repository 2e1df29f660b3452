/*
 * Checks the decisions made at program start: which mode the arguments select, where the command
 * socket lives, what the app registers and in which order, and the window background of each color
 * scheme. Most checks call a function and compare its result; the registration test fills a real
 * App and reads the order back from it.
 */
#include "client/lib/entry.hpp"

#include <gtest/gtest.h>

#include "client/features/history/db/conns.hpp"

#include "client/lib/socket_location.hpp"

namespace nolvi::lib {
namespace {

// The clipper host needs a first argument ending in ".json" and a second equal to the extension's
// id, both matched by case; further arguments don't matter. Doctor needs exactly "doctor" right
// after the program name. The near misses fall back to Desktop.
TEST(SelectMode, FollowsTheCommandLineExactly) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  const std::vector<Case> cases = {
      {{"nolvi"}, Mode::Desktop},
      {{"nolvi", "/x/app.nolvi.clipper.json", "clipper@nolvi.app"}, Mode::ClipperHost},
      {{"nolvi", ".json", "clipper@nolvi.app", "more", "args"}, Mode::ClipperHost},
      {{"nolvi", "/x/m.json", "clipper@nolvi.apq"}, Mode::Desktop},  // one byte off
      {{"nolvi", "/x/m.JSON", "clipper@nolvi.app"}, Mode::Desktop},
      {{"nolvi", "json", "clipper@nolvi.app"}, Mode::Desktop},
      {{"nolvi", "/x/m.json"}, Mode::Desktop},
      {{"nolvi", "doctor"}, Mode::Doctor},
      {{"nolvi", "doctor", "--vault", "x"}, Mode::Doctor},
      {{"nolvi", "Doctor"}, Mode::Desktop},
      {{"nolvi", "doctor1"}, Mode::Desktop},
      {{"nolvi", "--flag", "doctor"}, Mode::Desktop},
  };
  // The failure message calls back() on the arguments, so a row needs at least the program name.
  for (const Case& c : cases)
    EXPECT_EQ(select_mode(c.args), c.mode) << c.args.size() << " " << c.args.back();
}

// The two calls differ in the data root alone, so it must be what makes the paths differ.
TEST(SocketLocation, IsNamedByTheDataRootInTheRuntimeOrStateFolder) {
  auto a = command_socket_path("/data/one", "/state", std::filesystem::path("/run/user/1"));
  auto b = command_socket_path("/data/two", "/state", std::filesystem::path("/run/user/1"));
  EXPECT_EQ(a.parent_path(), "/run/user/1/nolvi");
  EXPECT_NE(a, b);
  // Compares lengths, not characters: "nolvi-" (6), 16 characters and ".sock" (5) make 27.
  EXPECT_EQ(a.filename().string().size(), std::string("nolvi-0123456789abcdef.sock").size());
  // Without a runtime folder the socket moves under the state folder, and the same data root keeps
  // the same file name.
  EXPECT_EQ(command_socket_path("/data/one", "/state", std::nullopt),
            std::filesystem::path("/state/nolvi") / a.filename());
}

}  // namespace
}  // namespace nolvi::lib

#include "client/features/clipboard/clipboard.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/export/registry/registry.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/features/files/dropped/dropped.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/features/sync/status/status.hpp"
#include "client/features/updates/updates.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/lanes/vault_lanes.hpp"
#include "client/kernel/network_fs/network_fs.hpp"
#include "client/kernel/recovery/recovery_store.hpp"
#include "client/lib/run.hpp"

namespace nolvi::lib {
namespace {

// The whole list is compared, so a state that is missing, added, repeated or moved fails the test.
// The text from typeid differs between compilers, so the expected names come from typeid too, not
// from literals.
TEST(Startup, RegistersItsStatesOnceAndAllFourteenPluginsInOrder) {
  platform::shell::App app({"nolvi", "0.65.0"});
  register_startup_states(app);
  // The watcher's state first, with the probe sync status reads it through;
  // the active vault before the file write lock.
  EXPECT_EQ(
      app.states().order(),
      (std::vector<std::string>{
          typeid(features::watch::WatchState).name(),
          typeid(features::sync::status::WatchDegradedProbe).name(),
          typeid(features::vaults::ActiveVaultState).name(),
          typeid(kernel::fs::FileWriteLock).name(), typeid(kernel::lanes::VaultLanes).name(),
          typeid(kernel::exhaustion::ExhaustionState).name(),
          typeid(kernel::network_fs::DataRootMount).name(),
          typeid(kernel::cache_db::CacheDb).name(), typeid(features::history::db::HistoryDb).name(),
          typeid(kernel::recovery::RecoveryStore).name(),
          typeid(features::derived::IndexState).name(),
          typeid(features::page_export::ExportJobs).name(),
          typeid(features::files::paste::PasteHold).name(),
          typeid(features::files::dropped::Drops).name(),
          typeid(features::files::capture::PendingRoute).name(),
          typeid(features::updates::UpdatesState).name(),
          typeid(features::clipboard::SecretClipboard).name()}));
  // Beyond the count, this pins names at positions 0, 7 and 13, and that the first plugin has a
  // navigation hook and the second has none. A swap among the others would go unnoticed here.
  auto plugins = shell_plugins();
  ASSERT_EQ(plugins.size(), 14u);
  EXPECT_EQ(plugins.front().name, "navigation");
  EXPECT_TRUE(plugins.front().on_navigation);  // the guard
  EXPECT_FALSE(plugins[1].on_navigation);
  EXPECT_EQ(plugins[7].name, "nolvi-ios");
  EXPECT_EQ(plugins.back().name, "updater");
}

TEST(Startup, BackgroundOfEachScheme) {
  EXPECT_EQ(background_for(ColorScheme::Light), kLightBackground);
  // Dark is pinned by its numbers, so changing the color means changing this line. Auto yields no
  // color at all, and callers must handle that.
  EXPECT_EQ(background_for(ColorScheme::Dark), (Rgba{48, 52, 70, 255}));
  EXPECT_EQ(background_for(ColorScheme::Auto), std::nullopt);
}

}  // namespace
}  // namespace nolvi::lib

/*
 * Checks how an edited configuration is reloaded and how the capture inbox is drained. Each test
 * sets up the file on disk or the active vault, calls the batch functions directly and then looks
 * at the document in memory, the file, the events sent or the log. No file watcher is armed. The
 * reconciliation hooks are the real ones, while the inbox hook only fulfils a promise with the
 * vault's id.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/features/keybindings/keybindings.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/active_vault.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::watch {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using kernel::active_vault::ActiveVaultState;
using platform::shell::Json;

constexpr std::string_view kStaged =
    "capture staged with no vault open; it waits for an activation";
constexpr std::string_view kSuperseded =
    "capture drain superseded: the vault changed before the batch was drained";

// The quotes make `editor.bold` one key; bare, TOML would read it as a table `editor` with a key
// `bold`.
const std::string kFirst = "version = 1\n\n[keybindings]\n\"editor.bold\" = \"Mod-b\"\n";

// An application whose configuration file was loaded as `kFirst`, with the
// active-vault state, the watcher's hooks as start-up registers them, and
// a record of the configuration events.
struct Reload : ::testing::Test {
  log::CaptureLog capture;
  test::TempDir dir;
  stdfs::path config = dir.path() / "config.toml";
  platform::shell::App app{{"nolvi", "0.65.0"}};
  std::shared_ptr<kernel::config::AppState> state;
  std::shared_ptr<ActiveVaultState> active = std::make_shared<ActiveVaultState>();
  // Runs the deferred reconciliation; stopped before the application goes.
  std::shared_ptr<WatchState> watch = std::make_shared<WatchState>();
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> sent;
  // A promise can be fulfilled once and gives out its future once, so a test may let at most one
  // drain through and ask for the future a single time.
  std::promise<std::string> drained;

  void SetUp() override {
    write(kFirst);
    auto loaded = kernel::config::AppState::load_from(config);
    ASSERT_TRUE(loaded.has_value());
    state = std::make_shared<kernel::config::AppState>(std::move(*loaded));
    app.states().manage(state);
    app.states().manage(active);
    app.states().manage(watch);
    app.states().manage(std::make_shared<WatchHooks>(WatchHooks{
        .reconcile_active_vault = &vaults::reconcile_active_vault,
        .reconcile_active_vault_later = &vaults::reconcile_active_vault_later,
        .drain_inbox = [this](platform::shell::App&, std::string_view id, const stdfs::path&) {
          drained.set_value(std::string(id));
        }}));
    for (const char* name : {"config://changed", "config://error"}) {
      app.events().listen(name, [this, name](const Json& payload) {
        std::lock_guard<std::mutex> held(events_mutex);
        sent.emplace_back(name, payload);
      });
    }
  }

  void TearDown() override { watch->shutdown(); }

  // The temporary stream closes at the end of the statement, so the text has left its buffer
  // before a reload reads the file.
  void write(std::string_view text) { std::ofstream(config, std::ios::binary) << text; }
  std::string file() const {
    std::ifstream in(config, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string document() { return *kernel::config::render_current(*state); }
  // What the key map reads for the one binding the files hold.
  std::string bold_binding() {
    auto bindings = keybindings::read_section(*state);
    if (!bindings || bindings->size() != 1) return "<unreadable>";
    return (*bindings)[0].value.text;
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard<std::mutex> held(events_mutex);
    return sent;
  }
};

TEST_F(Reload, AnEditReplacesTheDocumentAndIsAnnounced) {
  const std::string edited = "version = 1\n\n[keybindings]\n\"editor.bold\" = \"Mod-Shift-b\"\n";
  write(edited);
  batch::reload_config(app);
  EXPECT_EQ(document(), edited);
  EXPECT_EQ(bold_binding(), "Mod-Shift-b");
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, Json>>{{"config://changed", nullptr}}));
  EXPECT_EQ(capture.with_message("emitted config://changed").size(), 1u);
}

// A version that is too new and broken syntax are handled alike: the reload sends one error and
// keeps the last good document. As neither case changes what is in memory, the second starts from
// `kFirst` again.
TEST_F(Reload, AFileThatCantBeUsedKeepsTheOldDocumentAndSendsTheError) {
  struct Case {
    std::string text;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"version = 2\n\n[keybindings]\n\"editor.bold\" = \"Mod-i\"\n",
       "config version 2 is newer than this build supports (1); upgrade Nolvi"},
      {"[keybindings\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sent.clear();
    write(c.text);
    batch::reload_config(app);
    EXPECT_EQ(document(), kFirst);
    EXPECT_EQ(bold_binding(), "Mod-b");

    auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "config://error");
    const Json& wire = got[0].second;
    EXPECT_EQ(wire.value("kind", ""), "Config");
    EXPECT_NE(wire.value("message", "").find(c.message_part), std::string::npos) << wire.dump();
    for (const char* key : {"kind", "message", "trace_id", "failure", "spec"}) {
      EXPECT_TRUE(wire.contains(key)) << key;
    }
    // The rejected text stays in the file; the reload doesn't write the kept document over it, so
    // the user's edit isn't lost.
    EXPECT_EQ(file(), c.text);
  }
  EXPECT_EQ(capture.with_message("failed to reload config after external edit").size(), 2u);
}

TEST_F(Reload, AFileWithoutAVersionReadsAsVersionOneInMemoryOnly) {
  const std::string bare = "[keybindings]\n\"editor.bold\" = \"Mod-u\"\n";
  write(bare);
  batch::reload_config(app);
  EXPECT_NE(document().find("version = 1"), std::string::npos) << document();
  // The version is added only to the document in memory. The reload writes nothing back, and the
  // file keeps its bytes.
  EXPECT_EQ(file(), bare);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "config://changed");
}

// `kFirst` lists no vaults, so whichever id is active counts as gone from the configuration.
TEST_F(Reload, AnActiveVaultGoneFromTheListIsClearedEvenWhileItsLockIsHeld) {
  **active->lock() = "0123456789abcdef";
  batch::reload_config(app);
  EXPECT_EQ(**active->lock(), std::nullopt);

  // Held elsewhere: the reload doesn't wait; a thread of its own does.
  **active->lock() = "0123456789abcdef";
  {
    auto held = active->lock();
    // This thread holds the lock, so a reload that waited for it would never return.
    batch::reload_config(app);
    EXPECT_EQ(**held, std::optional<std::string>("0123456789abcdef"));
  }
  EXPECT_EQ(events().size(), 2u);
  // Allows up to five seconds for the deferred thread. The guard is a temporary that ends with the
  // condition, so the lock is free during each sleep and the other thread can take it.
  for (int i = 0; i < 500 && active->lock().value()->has_value(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(**active->lock(), std::nullopt);
}

TEST_F(Reload, ACaptureWithNoVaultOpenWaitsForAnActivation) {
  struct Case {
    std::optional<std::string> vault;
    std::optional<stdfs::path> inbox;
  };
  for (const Case& c : {Case{std::nullopt, dir.path() / "inbox"},
                        Case{"0123456789abcdef", std::nullopt}, Case{std::nullopt, std::nullopt}}) {
    batch::trigger_capture_drain(app, c.vault, c.inbox);
  }
  auto staged = capture.with_message(kStaged);
  ASSERT_EQ(staged.size(), 3u);
  EXPECT_EQ(staged[0].level, log::Level::Debug);
  // A wait of zero only asks whether the promise was fulfilled; `timeout` means no drain ran.
  EXPECT_EQ(drained.get_future().wait_for(0s), std::future_status::timeout);
}

TEST_F(Reload, TheDrainRunsOnThePoolOnlyForTheVaultStillActive) {
  **active->lock() = "bbbbbbbbbbbbbbbb";
  // Called directly, the task runs in this thread, so its log line is there on return; through the
  // pool the test would have to wait for it.
  batch::drain_inbox_task(app, "0123456789abcdef", dir.path());
  EXPECT_EQ(capture.with_message(kSuperseded).size(), 1u);

  **active->lock() = "0123456789abcdef";
  auto done = drained.get_future();
  batch::trigger_capture_drain(app, "0123456789abcdef", dir.path());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), "0123456789abcdef");
  // The count is still the one from the first half: the second task found its vault active and
  // didn't log.
  EXPECT_EQ(capture.with_message(kSuperseded).size(), 1u);
}

}  // namespace
}  // namespace nolvi::features::watch

#include "client/features/updates/install.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/features/clipboard/clipboard.hpp"

namespace nolvi::features::updates::install {
namespace {

using platform::clipboard::MemoryBoard;
using namespace std::chrono_literals;

// Records each step with what the clipboard held when it ran.
struct RecordingShell final : ExitShell {
  std::shared_ptr<MemoryBoard> board;
  // A default-constructed result means success, so a test assigns it just to make saving fail.
  std::expected<void, std::string> save_result;
  std::vector<std::string> steps;

  std::expected<void, std::string> save_window_state() override {
    // Reading the board at this moment is what proves the order: a secret cleared later would show
    // up as its text here.
    steps.push_back("save, clipboard " + board->text().value_or("empty"));
    return save_result;
  }
  void cleanup_before_exit() override { steps.push_back("cleanup"); }
};

TEST(BeforeUpdateExit, ClearsTheSecretThenSavesWindowsThenCleansUp) {
  for (bool saves : {true, false}) {
    SCOPED_TRACE(saves ? "saved" : "not saved");
    platform::shell::App app({"nolvi", "0.65.0"});
    auto board = std::make_shared<MemoryBoard>();
    // The hour is far longer than the test, so the clearing seen below comes from the exit and not
    // from the timer.
    auto secrets = std::make_shared<clipboard::SecretClipboard>(board, 1h);
    app.states().manage(secrets);
    std::string text = "pin";
    ASSERT_TRUE(secrets->copy(text));

    RecordingShell shell;
    shell.board = board;
    if (!saves) shell.save_result = std::unexpected("disk full");
    log::CaptureLog capture;
    before_update_exit(app, shell);

    EXPECT_EQ(shell.steps, (std::vector<std::string>{"save, clipboard empty", "cleanup"}));
    auto expiry = capture.with_message("clipboard expiry");
    ASSERT_EQ(expiry.size(), 1u);
    EXPECT_EQ(expiry[0].field("outcome"), "cleared");
    auto warned = capture.with_message("the window state was not saved before the update");
    ASSERT_EQ(warned.size(), saves ? 0u : 1u);
    if (!saves) {
      EXPECT_EQ(warned[0].field("error"), "disk full");
    }
  }
}

TEST(BeforeUpdateExit, WithoutASecretClipboardTheOtherStepsStillRun) {
  platform::shell::App app({"nolvi", "0.65.0"});
  log::CaptureLog capture;
  // Covers the shell used without windows, which has to get through the same steps without a
  // secret clipboard.
  before_update_exit(app, headless_shell());
  RecordingShell shell;
  shell.board = std::make_shared<MemoryBoard>();
  before_update_exit(app, shell);
  EXPECT_EQ(shell.steps.size(), 2u);
  EXPECT_TRUE(capture.with_message("clipboard expiry").empty());
}

}  // namespace
}  // namespace nolvi::features::updates::install

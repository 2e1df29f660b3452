/*
 * Exercises the clipboard board that works by running command line tools, and the clipboard
 * features built on it. Shell scripts in a temporary folder take the tools' places through PATH,
 * so no display is needed. Tests and scripts talk through files in that folder: a test sets the
 * content or the mode, calls the board, then reads back what the script received. Real processes
 * run, so the timeout and the signal state a tool inherits are tested as well.
 */
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/base/log_capture.hpp"
#include "client/features/clipboard/clipboard.hpp"
#include "client/platform/clipboard/board.hpp"
#include "client/support/child_process.hpp"
#include "client/support/pictures.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::platform::clipboard {
namespace {

namespace fs = std::filesystem;

// Long enough for a fake tool to start on a loaded machine, short of the
// busy fake's ten seconds.
constexpr auto kToolTimeout = std::chrono::seconds(2);

// Stand-ins for xclip, wl-copy and wl-paste: each call appends its
// arguments to "argv", a write keeps its standard input in "board", a read
// prints "board"; "mode" makes them hang ("busy") or find nothing ("empty").
class FakeTools {
 public:
  // PATH holds this folder alone, so an installed xclip can't be picked up by mistake. For the
  // same reason the script calls cat, rm and sleep by their full paths.
  FakeTools() : env_({{"PATH", dir_.path().c_str()}}) {
    const std::string d = dir_.path().string();
    const std::string script =
        "#!/bin/sh\n"
        "D='" +
        d +
        "'\n"
        "echo \"${0##*/} $*\" >> \"$D/argv\"\n"
        "mode=$(/bin/cat \"$D/mode\" 2>/dev/null)\n"
        "if [ \"$mode\" = busy ]; then exec /bin/sleep 10; fi\n"
        "case \"${0##*/} $*\" in\n"
        "  *--clear*) /bin/rm -f \"$D/board\"; exit 0;;\n"
        "  *-out*|wl-paste*)\n"
        "    if [ \"$mode\" = empty ] || [ ! -f \"$D/board\" ]; then\n"
        "      echo 'Error: target UTF8_STRING not available' >&2; exit 1; fi\n"
        "    /bin/cat \"$D/board\"; exit 0;;\n"
        "  *) /bin/cat > \"$D/board\"; exit 0;;\n"
        "esac\n";
    for (const char* name : {"xclip", "wl-copy", "wl-paste"}) {
      const fs::path p = dir_.path() / name;
      // The temporary stream closes at the end of the statement, so the script is complete before
      // anything runs it. The file isn't created executable, hence the permissions below.
      std::ofstream(p) << script;
      fs::permissions(p, fs::perms::owner_all);
    }
  }
  // A missing file reads as "", the same as an empty one.
  std::string read(const char* name) const {
    std::ifstream in(dir_.path() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool has(const char* name) const { return fs::exists(dir_.path() / name); }
  // Replaces the whole file, and has closed it by the time it returns, so the next tool call sees
  // the new text.
  void set(const char* name, const std::string& text) const {
    std::ofstream(dir_.path() / name) << text;
  }

 private:
  // Must stay declared before env_, whose initializer uses its path.
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST(ToolBoard, ContractsOverBothToolSets) {
  for (Tools tools : {Tools::X11, Tools::Wayland}) {
    SCOPED_TRACE(tools == Tools::X11 ? "xclip" : "wl-copy");
    // Made anew for each tool set, so no board, mode or logged argument carries over.
    FakeTools fake;
    auto board = tool_board(tools, kToolTimeout);
    log::CaptureLog capture;

    // Both "\r\n" and a lone "\r" become "\n": 7 bytes go in and 6 are written, and the log line
    // counts the 6.
    ASSERT_TRUE(features::clipboard::copy_text(*board, "a\r\nb\rc\n"));
    EXPECT_EQ(fake.read("board"), "a\nb\nc\n");
    auto lines = capture.with_message("clipboard write");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("route"), "text");
    EXPECT_EQ(lines[0].field("bytes"), "6");
    EXPECT_EQ(lines[0].field("outcome"), "written");

    // Put straight into the file, past the board's own write, to show that reading converts line
    // ends too.
    fake.set("board", "x\r\ny");
    EXPECT_EQ(features::clipboard::read_clipboard_text(*board), "x\ny");

    // The secret travels on standard input only: never in an argument,
    // never in a log line.
    std::string secret = "hunter2-secret";
    features::clipboard::SecretClipboard secrets(board, std::chrono::hours(1));
    ASSERT_TRUE(secrets.copy(secret));
    // The copy empties the caller's string.
    EXPECT_EQ(secret, "");
    EXPECT_EQ(fake.read("board"), "hunter2-secret");
    // The script appends to "argv", so this covers each call made so far, not just the last.
    EXPECT_EQ(fake.read("argv").find("hunter2"), std::string::npos);
    for (const auto& event : capture.events()) {
      for (const auto& [name, value] : event.fields)
        EXPECT_EQ(value.find("hunter2"), std::string::npos);
      EXPECT_EQ(event.message.find("hunter2"), std::string::npos);
    }
    // The exit check finds it and takes it off.
    EXPECT_EQ(features::clipboard::secret::expire(*board, *secrets.slot(), std::nullopt),
              features::clipboard::ExpiryOutcome::Cleared);
    EXPECT_EQ(features::clipboard::read_clipboard_text(*board), "");

    // The tool now exits with 1 and an error text. That means there is no text to read, and gives
    // "" instead of an error.
    fake.set("mode", "empty");
    EXPECT_EQ(features::clipboard::read_clipboard_text(*board), "");

    // The tool sleeps for ten seconds, past the two of kToolTimeout, and the timeout is reported
    // as a clipboard held by someone else.
    fake.set("mode", "busy");
    auto busy = features::clipboard::read_clipboard_text(*board);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(),
              "clipboard error: The native clipboard is not accessible due to being held by "
              "another party.");
    // Still in busy mode: the call returns no result to check, so it passes by coming back without
    // throwing.
    board->set_primary_selection("never fails");
  }
}

TEST(ToolBoard, PicturesAreReadAsRgbaFromTheirPngForm) {
  namespace pics = test::pictures;
  const auto as_text = [](const pics::Bytes& b) { return std::string(b.begin(), b.end()); };
  // Two pixels, (0, 1, 2, 0x40) and (100, 101, 102, 0x40). The partial alpha shows whether it
  // survives the trip.
  const auto rgba = pics::picture(2, 1, 4, [](auto x, auto, int c) {
    return static_cast<std::uint8_t>(c == 3 ? 0x40 : x * 100 + c);
  });
  // Row 0 is 0, 1, 2 and row 1 is 50, 51, 52; the expected pixels below are these with 0xff put
  // after each three.
  const auto rgb = pics::picture(
      1, 2, 3, [](auto, auto y, int c) { return static_cast<std::uint8_t>(y * 50 + c); });
  struct Case {
    const char* name;
    std::string board;  // what the tool prints
    const char* mode;
    // The limit counts pixels, not bytes. The 2 by 1 picture has 2, so a limit of 1 yields its
    // size with no pixel data.
    std::uint64_t max_pixels;
    std::optional<RgbaImage> image;
    // Set in exactly the rows without an image; the failure branch dereferences it unchecked.
    std::optional<ErrorKind> error;
  };
  const Case cases[] = {
      {"rgba", as_text(pics::png(rgba)), "", 100, RgbaImage{2, 1, rgba.pixels}, {}},
      {"rgb gains opaque alpha",
       as_text(pics::png(rgb)),
       "",
       100,
       RgbaImage{1, 2, {0, 1, 2, 0xff, 50, 51, 52, 0xff}},
       {}},
      {"over the limit: its size only", as_text(pics::png(rgba)), "", 1, RgbaImage{2, 1, {}}, {}},
      {"no picture", "", "empty", 100, {}, ErrorKind::ContentNotAvailable},
      {"not a picture", "plain words", "", 100, {}, ErrorKind::ConversionFailure},
      {"busy", as_text(pics::png(rgba)), "busy", 100, {}, ErrorKind::Occupied},
  };
  for (Tools tools : {Tools::X11, Tools::Wayland}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tools == Tools::X11 ? "xclip " : "wl-paste ") + c.name);
      FakeTools fake;
      fake.set("board", c.board);
      fake.set("mode", c.mode);
      auto board = tool_board(tools, kToolTimeout);
      auto image = board->read_image(c.max_pixels);
      if (c.image) {
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_EQ(image->width, c.image->width);
        EXPECT_EQ(image->height, c.image->height);
        EXPECT_EQ(image->rgba, c.image->rgba);
      } else {
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().kind, *c.error);
      }
      // Holds for the failing rows as well, since the script logs its arguments before it hangs or
      // fails.
      EXPECT_NE(fake.read("argv").find("image/png"), std::string::npos);
    }
  }
}

TEST(ToolBoard, PicturesAreWrittenAsPngOnStandardInput) {
  namespace pics = test::pictures;
  const auto rgba = pics::picture(3, 2, 4, [](auto x, auto y, int c) {
    return static_cast<std::uint8_t>(c == 3 ? 0x80 : x * 60 + y * 7 + c);
  });
  const struct {
    Tools tools;
    const char* argv;
  } cases[] = {{Tools::X11, "xclip -selection clipboard -t image/png -i"},
               {Tools::Wayland, "wl-copy --type image/png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv);
    FakeTools fake;
    auto board = tool_board(c.tools, kToolTimeout);
    ASSERT_TRUE(board->write_image(RgbaImage{3, 2, rgba.pixels}));
    EXPECT_NE(fake.read("argv").find(c.argv), std::string::npos) << fake.read("argv");
    // The PNG bytes depend on the encoder, so the picture is decoded again and its pixels are
    // compared instead.
    const std::string png = fake.read("board");
    auto back = image::decode(
        image::ByteView(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()), 100);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 3u);
    EXPECT_EQ(back->height, 2u);
    EXPECT_EQ(image::to_rgba(*back), rgba.pixels);
    // The pixels must fill the size they claim.
    auto bad = board->write_image(RgbaImage{3, 3, rgba.pixels});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::ConversionFailure);
  }
  // The picture itself is valid here, so the error can come only from having no tool.
  auto none = tool_board(Tools::None)->write_image(RgbaImage{3, 2, rgba.pixels});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NotSupported);
}

// The fake keeps one "board" for both selections, so just the arguments can show which one was
// meant.
TEST(ToolBoard, PrimarySelectionGoesToItsOwnSelection) {
  FakeTools fake;
  auto board = tool_board(Tools::X11, kToolTimeout);
  board->set_primary_selection("mid");
  EXPECT_NE(fake.read("argv").find("xclip -selection primary -in"), std::string::npos);
}

// A tool started by a thread that blocks the exit signals, in a process
// that ignores SIGPIPE, starts with neither: a tool left running can be
// stopped.
TEST(ToolBoard, ToolsStartWithDefaultSignals) {
  test::TempDir dir;
  const fs::path tool = dir / "xclip";
  // The exec turns the shell into grep, so /proc/self is the tool's own process, and the blocked
  // and ignored signals it prints are those the tool was started with.
  std::ofstream(tool) << "#!/bin/sh\nexec /bin/grep -E '^Sig(Blk|Ign)' /proc/self/status > '"
                      << (dir / "signals").string() << "'\n";
  fs::permissions(tool, fs::perms::owner_all);
  // Runs in a child process, so the changed PATH, signal mask and SIGPIPE handling don't reach the
  // other tests.
  auto result = nolvi::test::run_child(dir.path(), [&] {
    ::setenv("PATH", dir.path().c_str(), 1);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return tool_board(Tools::X11, kToolTimeout)->clear() ? 0 : 1;
  });
  EXPECT_EQ(result.status, 0) << result.err;
  // Nothing blocked; nothing ignored but the C library's own two real-time
  // signals (32 and 33), which its spawn always hands over ignored.
  EXPECT_EQ(nolvi::test::read_file(dir / "signals"),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n");
}

TEST(ToolBoard, WithoutADisplayEveryOperationIsNotSupported) {
  auto board = tool_board(Tools::None);
  const std::string expected =
      "clipboard error: The selected clipboard is not supported with the current system "
      "configuration.";
  EXPECT_EQ(features::clipboard::copy_text(*board, "x").error().message(), expected);
  EXPECT_EQ(features::clipboard::read_clipboard_text(*board).error().message(), expected);
  // Returns nothing, so without a display the request is dropped silently.
  board->set_primary_selection("x");
}

TEST(ToolBoard, EnvironmentPicksWaylandThenX11) {
  struct Case {
    const char* wayland;
    const char* display;
    Tools expected;
  };
  // Wayland wins when both variables are set. An empty WAYLAND_DISPLAY doesn't count as set, so ""
  // with ":0" gives X11.
  const Case cases[] = {{"wayland-0", ":0", Tools::Wayland},
                        {nullptr, ":0", Tools::X11},
                        {"", ":0", Tools::X11},
                        {nullptr, nullptr, Tools::None}};
  for (const auto& c : cases) {
    test::ScopedEnv env({{"WAYLAND_DISPLAY", c.wayland}, {"DISPLAY", c.display}});
    EXPECT_EQ(tools_from_environment(), c.expected);
  }
}

}  // namespace
}  // namespace nolvi::platform::clipboard

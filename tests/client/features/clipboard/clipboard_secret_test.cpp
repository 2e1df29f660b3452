/*
 * Exercises newline normalization, plain clipboard reads and writes, and the life of a copied
 * secret, from the copy that arms a slot to the expiry that clears the board, leaves it alone or
 * fails to read it. The expiry tests keep their own hold on the board, so they can change its
 * contents or make it fail between copy and expiry. The log capture has to exist before the copy
 * whose expiry it records. Where a timer or a late read does the work, the test polls the log up
 * to a deadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/features/clipboard/clipboard.hpp"

namespace nolvi::features::clipboard {
namespace {

using platform::clipboard::BoardError;
using platform::clipboard::BoardResult;
using platform::clipboard::ErrorKind;
using platform::clipboard::MemoryBoard;
using platform::clipboard::RgbaImage;
using namespace std::chrono_literals;

TEST(NormalizeNewlines, EveryLineEndBecomesALineFeed) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A CR followed by LF counts as one line end and any other CR as its own. In "\r\r\n" the first
  // CR becomes one line feed and the pair after it another, so two come out, not three.
  const Case cases[] = {{"a\r\nb\rc\n", "a\nb\nc\n"},
                        {"end\r", "end\n"},
                        {"\r\r\n", "\n\n"},
                        {"", ""},
                        {"\n\n", "\n\n"},
                        {"é\r\nü", "é\nü"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_newlines(c.in), c.out) << c.in;
}

TEST(ClipboardText, ReadsAndWritesThroughTheBoard) {
  MemoryBoard board;
  log::CaptureLog capture;
  EXPECT_EQ(read_clipboard_text(board), "");
  board.put_image(RgbaImage{1, 1, {0, 0, 0, 0}});
  EXPECT_EQ(read_clipboard_text(board), "");
  EXPECT_TRUE(capture.events().empty());  // reads log nothing

  // The failure set here lasts past the write: the read at the end of the test fails too, where an
  // empty board gave an empty string.
  board.fail_with(BoardError::of(ErrorKind::Occupied));
  auto refused = copy_text(board, "x\r\n");
  ASSERT_FALSE(refused);
  auto line = capture.with_message("clipboard write");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].field("outcome"), "refused");
  // The count is taken after normalization: "x\r\n" is three bytes, "x\n" is two.
  EXPECT_EQ(line[0].field("bytes"), "2");
  EXPECT_EQ(line[0].field("error"), refused.error().message());
  EXPECT_FALSE(read_clipboard_text(board));
}

std::vector<std::string> expiry_outcomes(const log::CaptureLog& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.with_message("clipboard expiry")) out.push_back(*e.field("outcome"));
  return out;
}

// With no generation given, the check applies to whatever secret is armed, where a numbered call
// gives way to a newer copy.
ExpiryOutcome expire_now(SecretClipboard& s) {
  return secret::expire(*s.board(), *s.slot(), std::nullopt);
}

TEST(SecretClipboard, ExpiryLeavesWhatTheUserCopiedSince) {
  struct Case {
    const char* name;
    void (*after)(MemoryBoard&);
    ExpiryOutcome expected;
    const char* logged;
  };
  const Case cases[] = {
      {"untouched", [](MemoryBoard&) {}, ExpiryOutcome::Cleared, "cleared"},
      {"other text", [](MemoryBoard& b) { (void)b.write_text("mine"); }, ExpiryOutcome::Changed,
       "changed"},
      {"an image",
       [](MemoryBoard& b) {
         b.put_image(RgbaImage{1, 1, {1, 2, 3, 4}});
       },
       ExpiryOutcome::Changed, "changed"},
      {"emptied", [](MemoryBoard& b) { (void)b.clear(); }, ExpiryOutcome::Changed, "changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = std::make_shared<MemoryBoard>();
    // Short enough for the real timer to fire during the test. The tests below arm for an hour
    // instead, so that only their own calls expire the secret.
    SecretClipboard secrets(board, 20ms);
    log::CaptureLog capture;
    std::string text = "s3cret\r\n";
    ASSERT_TRUE(secrets.copy(text));
    // Expiry has to compare the board with this normalized form; against the "\r\n" text passed
    // in, the untouched case would come out as changed.
    EXPECT_EQ(board->text(), "s3cret\n");
    c.after(*board);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (expiry_outcomes(capture).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(expiry_outcomes(capture), std::vector<std::string>{c.logged});
    if (c.expected == ExpiryOutcome::Cleared) {
      EXPECT_EQ(board->text(), std::nullopt);
    }
    if (std::string(c.name) == "other text") {
      EXPECT_EQ(board->text(), "mine");
    }
    // The slot is disarmed in all four cases, also where the board was left as the user had it.
    EXPECT_FALSE(secrets.slot()->slot.armed);
  }
}

TEST(SecretClipboard, ANewerSecretReplacesTheOlderTimer) {
  auto board = std::make_shared<MemoryBoard>();
  SecretClipboard secrets(board, 1h);
  log::CaptureLog capture;
  std::string a = "A", b = "B";
  ASSERT_TRUE(secrets.copy(a));
  ASSERT_TRUE(secrets.copy(b));
  // The copies took generations 1 and 2. A timer for 1 finds 2 armed, so it touches neither the
  // board nor the slot, and the call for 2 can still clear "B".
  EXPECT_EQ(secret::expire(*board, *secrets.slot(), 1), ExpiryOutcome::Replaced);
  EXPECT_EQ(board->text(), "B");
  EXPECT_EQ(secret::expire(*board, *secrets.slot(), 2), ExpiryOutcome::Cleared);
  EXPECT_EQ(board->text(), std::nullopt);
  EXPECT_EQ(expiry_outcomes(capture), (std::vector<std::string>{"replaced", "cleared"}));
}

TEST(SecretClipboard, ExitClearsAndTheTimerThenFindsNothing) {
  auto board = std::make_shared<MemoryBoard>();
  auto secrets = std::make_shared<SecretClipboard>(board, 1h);
  log::CaptureLog capture;
  std::string text = "pin";
  ASSERT_TRUE(secrets->copy(text));
  secret::clear_at_exit(secrets);
  EXPECT_EQ(board->text(), std::nullopt);
  EXPECT_EQ(secret::expire(*board, *secrets->slot(), 1), ExpiryOutcome::NothingArmed);
  EXPECT_EQ(expiry_outcomes(capture), std::vector<std::string>{"cleared"});

  // Nothing armed: nothing logged.
  secret::clear_at_exit(secrets);
  EXPECT_EQ(expire_now(*secrets), ExpiryOutcome::NothingArmed);
  EXPECT_EQ(expiry_outcomes(capture).size(), 1u);
}

TEST(SecretClipboard, FailuresAreRefusalsAndKeepTheArmedSecret) {
  auto board = std::make_shared<MemoryBoard>();
  SecretClipboard secrets(board, 1h);
  log::CaptureLog capture;
  std::string first = "one";
  ASSERT_TRUE(secrets.copy(first));
  board->fail_with(BoardError::of(ErrorKind::Occupied));
  std::string second = "two";
  auto refused = secrets.copy(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(second, "");  // zeroed even when the write fails
  EXPECT_TRUE(secrets.slot()->slot.armed);
  // A refused copy neither arms nor takes a new number, so "one" is still the secret due for
  // expiry.
  EXPECT_EQ(secrets.slot()->slot.generation, 1u);
  // A failed read ends the check as refused, and disarms.
  EXPECT_EQ(expire_now(secrets), ExpiryOutcome::Refused);
  EXPECT_FALSE(secrets.slot()->slot.armed);
  auto lines = capture.with_message("clipboard expiry");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("error"), refused.error().message());
}

// A clipboard whose read answers only when the test lets it (or, as a guard
// against a hang, after half a minute).
class HangingBoard final : public platform::clipboard::Board {
 public:
  BoardResult<void> write_text(const std::string&) override { return {}; }
  BoardResult<std::string> read_text() override {
    (void)released_.wait_for(30s);
    // Set only after the wait ends, so the test can tell a read still blocked from one that
    // returned.
    answered_ = true;
    return std::string();
  }
  BoardResult<void> clear() override { return {}; }
  BoardResult<RgbaImage> read_image(std::uint64_t) override {
    return std::unexpected(BoardError::of(ErrorKind::ContentNotAvailable));
  }
  BoardResult<void> write_image(const RgbaImage&) override { return {}; }
  void set_primary_selection(const std::string&) override {}

  // May be called once per board: a promise throws when its value is set again.
  void release() { release_.set_value(); }
  bool answered() const { return answered_; }

 private:
  // Declared before released_, whose initializer takes the future from it; members are initialized
  // in declaration order.
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> answered_{false};
};

TEST(SecretClipboard, AHangingReadAtExitTimesOut) {
  auto board = std::make_shared<HangingBoard>();
  auto secrets = std::make_shared<SecretClipboard>(board, 1h);
  log::CaptureLog capture;
  std::string text = "x";
  ASSERT_TRUE(secrets->copy(text));
  secret::clear_at_exit(secrets, 50ms);
  // The exit went on while the read was still hanging.
  EXPECT_FALSE(board->answered());
  EXPECT_EQ(expiry_outcomes(capture), std::vector<std::string>{"timed_out"});
  // Let the checker end before the capture does.
  board->release();
  const auto guard = std::chrono::steady_clock::now() + 30s;
  // The timeout logged one line; the late read brings the second once the board lets go.
  while (expiry_outcomes(capture).size() < 2 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(expiry_outcomes(capture).size(), 2u);
}

}  // namespace
}  // namespace nolvi::features::clipboard

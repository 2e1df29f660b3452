/*
 * Checks how a full disk is recognised in an error and remembered. is_disk_full looks through
 * wrapped errors for a cause that means no space. ExhaustionState takes the results of operations,
 * keeps one mark for each vault and one for the data root, and logs a line when a mark changes.
 * The tests read those lines back through CaptureLog, which therefore has to exist before the
 * state is used.
 */
#include "client/kernel/exhaustion/exhaustion.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/kernel/sqlite_failure.hpp"

namespace nolvi::kernel::exhaustion {
namespace {

CommandError os(int code) { return CommandError::io(IoError::from_errno(code)); }
// The io error's kind is Other, which says nothing of a full disk, so the answer has to come from
// the SQLite code held inside it.
CommandError sqlite(int code) {
  return CommandError::io(
      IoError(IoErrorKind::Other, std::make_unique<SqliteFailure>(code, "sqlite says")));
}
// Adds one more layer round an error, to show that the search goes deeper than the outermost one.
CommandError traced(CommandError e) {
  return CommandError::traced("00112233445566778899aabbccddeeff", std::move(e));
}

TEST(IsDiskFull, WalksTheChainOfCauses) {
  struct Case {
    const char* what;
    CommandError error;
    bool full;
  };
  // An extended SQLite code keeps its primary code in the low byte: SQLITE_FULL is 13, so 13 | 256
  // = 269 still counts as full. A store damage mark doesn't decide the answer, the cause beneath
  // it does. The words "disk full" in a text error count for nothing.
  const Case cases[] = {
      {"no space", os(ENOSPC), true},
      {"quota", os(EDQUOT), true},
      {"permission", os(EACCES), false},
      {"storage full kind without a code", CommandError::io(IoError(IoErrorKind::StorageFull)),
       true},
      {"sqlite full", sqlite(SQLITE_FULL), true},
      {"sqlite full, extended code", sqlite(SQLITE_FULL | (1 << 8)), true},
      {"sqlite corrupt", sqlite(SQLITE_CORRUPT), false},
      {"traced", traced(os(ENOSPC)), true},
      {"store damage in an io error in a traced error",
       traced(StoreDamage::mark(sqlite(SQLITE_FULL))), true},
      {"store damage of another failure", traced(StoreDamage::mark(sqlite(SQLITE_IOERR))), false},
      {"inner error of start over", CommandError::start_over_incomplete(os(ENOSPC)), true},
      {"a text error", CommandError::config("disk full"), false},
      {"trash io", CommandError::trash(IoError::from_errno(ENOSPC)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_disk_full(c.error), c.full) << c.what;
}

// The "full" fields of the vault change lines logged so far, in order.
std::vector<std::string> vault_lines(const log::CaptureLog& capture, std::string_view vault_id) {
  std::vector<std::string> out;
  for (const auto& e : capture.with_message("a vault root's disk-full state changed")) {
    // The level is checked on each captured line, before the filter, so a line for another vault
    // is covered too.
    EXPECT_EQ(e.level, log::Level::Warn);
    if (e.field("vault_id") == vault_id) out.push_back(*e.field("full"));
  }
  return out;
}

std::vector<std::string> data_root_lines(const log::CaptureLog& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.with_message("the data root's disk-full state changed")) {
    EXPECT_EQ(e.level, log::Level::Warn);
    out.push_back(*e.field("full"));
  }
  return out;
}

TEST(ExhaustionState, MarksChangeAndLogOnceOnlyOnDiskFullOrSuccess) {
  log::CaptureLog capture;
  ExhaustionState state;
  // One success and two failures are enough to drive the marks: full sets a mark, ok clears it,
  // and denied must leave it as it is.
  const Result<void> ok;
  const Result<void> full = std::unexpected(os(ENOSPC));
  const Result<int> denied = std::unexpected(os(EACCES));
  const std::optional<std::string_view> v1("v1"), v2("v2");

  state.observe_result(v1, full);
  state.observe_result(v1, full);  // a second failure changes (and logs) nothing
  EXPECT_TRUE(state.is_vault_full("v1"));
  EXPECT_EQ(vault_lines(capture, "v1"), (std::vector<std::string>{"true"}));
  state.observe_result(v1, denied);
  EXPECT_TRUE(state.is_vault_full("v1"));  // other failures leave the mark
  state.observe_result(v1, ok);
  EXPECT_FALSE(state.is_vault_full("v1"));
  state.observe_result(v1, ok);  // a second success logs nothing
  EXPECT_EQ(vault_lines(capture, "v1"), (std::vector<std::string>{"true", "false"}));
  // set_disk_full tells whether the mark changed. v1 is already clear, so clearing it again gives
  // false.
  EXPECT_FALSE(state.set_disk_full("v1", false));

  // Vaults and the data root are independent.
  state.observe_result(v2, full);
  EXPECT_TRUE(state.is_vault_full("v2"));
  EXPECT_FALSE(state.is_vault_full("v1"));
  EXPECT_FALSE(state.is_data_root_full());
  EXPECT_TRUE(data_root_lines(capture).empty());
  state.observe_data_root_result(full);
  EXPECT_TRUE(state.is_data_root_full());
  // No vault id means the data root, which is already marked full, so this changes nothing either.
  EXPECT_FALSE(state.set_disk_full(std::nullopt, true));
  // Opening successfully clears the data root's mark whatever value the result carries. The second
  // call finds it clear and adds no line, which leaves just "true" and "false" in the log.
  state.observe_open_result(Result<int>(3));
  state.observe_open_result(Result<int>(3));
  EXPECT_FALSE(state.is_data_root_full());
  EXPECT_EQ(data_root_lines(capture), (std::vector<std::string>{"true", "false"}));
  EXPECT_TRUE(state.is_vault_full("v2"));
  EXPECT_EQ(vault_lines(capture, "v2"), (std::vector<std::string>{"true"}));
}

TEST(ExhaustionState, CopiesShareOneRecord) {
  ExhaustionState state;
  // Both objects use the same marks, so what is observed through the copy must show in the
  // original. A state handed on by value thus still reports to its source.
  ExhaustionState store_copy = state;
  store_copy.observe_data_root_result(Result<void>(std::unexpected(os(EDQUOT))));
  store_copy.set_disk_full("v", true);
  EXPECT_TRUE(state.is_data_root_full());
  EXPECT_TRUE(state.is_vault_full("v"));
}

}  // namespace
}  // namespace nolvi::kernel::exhaustion

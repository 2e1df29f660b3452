/*
 * Pins the command table as a whole, so that adding or dropping a command shows up here. Counts by
 * name length, mode and owner are compared with fixed numbers that must be updated together with
 * the table, and find_command is tried on each name and on near misses.
 */
#include "client/lib/command_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace nolvi::lib {
namespace {

TEST(CommandTable, HoldsTheWholeCommandSurface) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 260u);
  std::set<std::string_view> names;
  std::map<std::size_t, int> by_length;
  int sync = 0;
  for (const CommandEntry& e : table) {
    names.insert(e.name);
    ++by_length[e.name.size()];
    if (e.mode == Mode::Sync) ++sync;
    // lower-case words joined by single underscores
    ASSERT_FALSE(e.name.starts_with('_') || e.name.ends_with('_') ||
                 e.name.find("__") != std::string_view::npos)
        << e.name;
    for (char c : e.name) ASSERT_TRUE((c >= 'a' && c <= 'z') || c == '_') << e.name;
  }
  // The set drops repeats, so 260 here means that no name occurs twice.
  EXPECT_EQ(names.size(), 260u);
  EXPECT_EQ(sync, 105);
  EXPECT_EQ(static_cast<int>(table.size()) - sync, 155);
  // Maps a name length to the number of commands of that length; the counts add up to 260.
  const std::map<std::size_t, int> expected = {
      {6, 1},   {9, 7},   {10, 5},  {11, 14}, {12, 12}, {13, 14}, {14, 14}, {15, 19},
      {16, 16}, {17, 34}, {18, 28}, {19, 16}, {20, 15}, {21, 13}, {22, 13}, {23, 19},
      {24, 5},  {25, 5},  {26, 2},  {27, 3},  {28, 1},  {29, 1},  {30, 1},  {33, 2}};
  EXPECT_EQ(by_length, expected);
}

TEST(CommandTable, CountsPerOwner) {
  std::map<int, int> per_owner;
  for (const CommandEntry& e : command_table()) ++per_owner[e.owner];
  const std::map<int, int> expected = {
      {1, 3},   {3, 1},  {4, 31},  {5, 14}, {6, 8},  {7, 16}, {8, 14}, {9, 39},  {10, 16}, {11, 10},
      {12, 18}, {13, 4}, {14, 10}, {15, 8}, {20, 6}, {21, 8}, {22, 7}, {28, 38}, {29, 9}};
  EXPECT_EQ(per_owner, expected);
}

TEST(CommandTable, FindsEveryNameAndOnlyExactNames) {
  for (const CommandEntry& e : command_table()) {
    const CommandEntry* found = find_command(e.name);
    ASSERT_NE(found, nullptr) << e.name;
    // Compares addresses, not contents: find_command must return the entry inside the table
    // itself.
    EXPECT_EQ(found, &e);
  }
  const CommandEntry* read_file = find_command("read_file");
  ASSERT_NE(read_file, nullptr);
  EXPECT_EQ(read_file->mode, Mode::Async);
  EXPECT_EQ(find_command("log_frontend")->mode, Mode::Sync);

  for (std::string_view miss :
       {"READ_FILE", "read_file ", " read_file", "read_fil", "read_file1", "Read_file", "",
        "plugin:dialog|open", "sync_request_address_verification_",
        "a_name_that_is_far_longer_than_any_command"}) {
    EXPECT_EQ(find_command(miss), nullptr) << miss;
  }
  // A name of a length that no command has, and the same bytes with an
  // embedded NUL, are not found either.
  EXPECT_EQ(find_command(std::string_view("read_file\0", 10)), nullptr);
}

}  // namespace
}  // namespace nolvi::lib

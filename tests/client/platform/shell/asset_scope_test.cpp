/*
 * Checks which paths AssetScope lets through once folders are granted, and how repeated grants of
 * one folder are merged. Each test builds its own scope, so no grant carries over.
 */
#include "client/platform/shell/asset_scope.hpp"

#include <gtest/gtest.h>

namespace nolvi::platform::shell {
namespace {

TEST(AssetScope, AllowsWhatLiesUnderARecursiveGrantOnly) {
  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory("/home/u/Notes", true).has_value());
  ASSERT_TRUE(scope.allow_directory("/home/u/Flat/", false).has_value());
  struct Case {
    const char* path;
    bool allowed;
  };
  // Whole path components count, after dot-dot steps: /home/u/Notes/../Secret/a.png means
  // /home/u/Secret/a.png, and NotesX merely shares its first letters with Notes.
  const Case cases[] = {
      {"/home/u/Notes", true},
      {"/home/u/Notes/", true},
      {"/home/u/Notes/assets/a.png", true},
      {"/home/u/Notes/../Secret/a.png", false},
      {"/home/u/NotesX/a.png", false},
      {"/home/u", false},
      {"/home/u/Flat", true},
      {"/home/u/Flat/a.png", false},
      {"Notes/a.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
}

TEST(AssetScope, RecordsEachFolderOnceAndRefusesRelativePaths) {
  AssetScope scope;
  EXPECT_TRUE(scope.allow_directory("/v", false).has_value());
  // The trailing slash makes no second folder: this widens the recorded /v to recursive and leaves
  // it first.
  EXPECT_TRUE(scope.allow_directory("/v/", true).has_value());
  EXPECT_TRUE(scope.allow_directory("/w", true).has_value());
  EXPECT_EQ(scope.grants(), (std::vector<AssetScope::Grant>{{"/v", true}, {"/w", true}}));
  EXPECT_FALSE(scope.allow_directory("v", true).has_value());
  EXPECT_FALSE(scope.allow_directory("", true).has_value());
  EXPECT_EQ(scope.grants().size(), 2u);
}

}  // namespace
}  // namespace nolvi::platform::shell

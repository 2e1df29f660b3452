/*
 * Resolves vault ids to store directories: an id found on disk or in the configuration gives a
 * path, others are refused as unknown, and resolving a configured id does not create its
 * directory.
 */
#include <gtest/gtest.h>

#include "client/features/history/commands/commands.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::history::commands {
namespace {

using test_support::TempDir;

TEST(HistoryCommands, ResolveVaultStore) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "on-disk");
  int asked = 0;
  // Counts its calls, so the test can bound them by the three well-formed ids; ".." and "a/b"
  // should not add to the count.
  kernel::cache_db::ConfiguredVaultLookup lookup = [&](std::string_view id) -> Result<bool> {
    ++asked;
    return id == "configured";
  };
  struct Case {
    std::string_view id;
    bool ok;
  };
  for (const Case& c : {Case{"on-disk", true}, Case{"configured", true}, Case{"nope", false},
                        Case{"..", false}, Case{"a/b", false}}) {
    auto r = resolve_vault_store(dir.path(), c.id, lookup);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (r) {
      EXPECT_EQ(*r, dir.path() / c.id);
    } else {
      EXPECT_EQ(r.error().message(), "vault error: unknown vault: " + std::string(c.id));
    }
  }
  // Unsafe ids are refused before the configuration is asked.
  EXPECT_LE(asked, 3);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "configured"));
}

}  // namespace
}  // namespace nolvi::features::history::commands

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/features/lifecycle/lifecycle.hpp"

namespace nolvi::features::lifecycle {
namespace {

TEST(PathsUnder, FindsExactlyThePathsBelowAFolder) {
  // "a-b/…" and "a.md" sort between "a" and "a/": the range must start at
  // "a/" and stop at the first path that is not below it.
  const PathSet known = {"a-b/x.md", "a.md", "a/b.md", "a/c/d.md", "ab/x.md", "b.md"};
  struct Case {
    std::string folder;
    std::vector<std::string> under;
  };
  const std::vector<Case> cases = {
      {"a", {"a/b.md", "a/c/d.md"}},
      {"a/c", {"a/c/d.md"}},
      {"ab", {"ab/x.md"}},
      {"a/b.md", {}},
      {"b", {}},
      {"z", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    for (const PathChange& change : paths_under(known, c.folder)) {
      const auto& p = std::get<Presence>(change);
      EXPECT_TRUE(p.via_folder) << c.folder;
      found.push_back(p.path);
    }
    EXPECT_EQ(found, c.under) << c.folder;
    EXPECT_EQ(has_path_under(known, c.folder), !c.under.empty()) << c.folder;
    auto first = range_under(known, c.folder);
    if (!c.under.empty()) {
      EXPECT_EQ(*first, c.under.front()) << c.folder;
    }
  }
}

TEST(PathsUnder, AFoldersRenameMapsItsPagesAndStopsAtTheFirstPathOutside) {
  const PathSet known = {"notes.md", "notes/x/y.md", "notes/z.md", "notes2/z.md", "other.md"};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      renamed_paths_under(known, "notes", "archive/notes"),
      (Pairs{{"notes/x/y.md", "archive/notes/x/y.md"}, {"notes/z.md", "archive/notes/z.md"}}));
  EXPECT_EQ(renamed_paths_under(known, "notes/x", "x"), (Pairs{{"notes/x/y.md", "x/y.md"}}));
  EXPECT_TRUE(renamed_paths_under(known, "note", "n").empty());
}

}  // namespace
}  // namespace nolvi::features::lifecycle

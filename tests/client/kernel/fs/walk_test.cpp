// The folder walk: what each entry is handed with, and the rules it keeps
// (links never followed, a skipped folder not entered).

#include "client/kernel/fs/walk.hpp"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "tests/client/kernel/temp_dir.hpp"

namespace nolvi::kernel::fs {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

struct Seen {
  std::string rel;
  EntryType type;
  std::size_t depth;
  bool operator==(const Seen&) const = default;
};

TEST(WalkTree, EachEntryCarriesItsPathBelowTheStartAsTheFileSystemNamesIt) {
  TempDir tmp;
  for (const char* rel : {"a.md", "sub/deeper/b.png", "bad\xff/c.md", "skipped/d.md"})
    write_file(tmp / "vault" / rel, "x");
  stdfs::create_directory_symlink(tmp / "vault/sub", tmp / "vault/linked");
  // The start spelled with a trailing separator and a "." joins the same.
  for (const stdfs::path start : {tmp / "vault", tmp / "vault/", tmp / "./vault"}) {
    std::map<std::string, Seen> seen;
    auto walked = walk_tree(start, [&](const WalkEntry& e) {
      EXPECT_EQ(e.path, start / e.rel);
      EXPECT_EQ(stdfs::path(e.rel).filename(), e.name);
      seen.emplace(e.rel, Seen{e.rel, e.type, e.depth});
      return e.name == "skipped" ? Descend::Skip : Descend::Into;
    });
    ASSERT_TRUE(walked) << walked.error().message();
    const std::map<std::string, Seen> expected = {
        {"a.md", {"a.md", EntryType::File, 1}},
        {"sub", {"sub", EntryType::Folder, 1}},
        {"sub/deeper", {"sub/deeper", EntryType::Folder, 2}},
        {"sub/deeper/b.png", {"sub/deeper/b.png", EntryType::File, 3}},
        {"bad\xff", {"bad\xff", EntryType::Folder, 1}},
        {"bad\xff/c.md", {"bad\xff/c.md", EntryType::File, 2}},
        {"skipped", {"skipped", EntryType::Folder, 1}},
        {"linked", {"linked", EntryType::Link, 1}},
    };
    EXPECT_EQ(seen, expected) << start;
  }
}

}  // namespace
}  // namespace nolvi::kernel::fs

// The on-disk notes a pass of agreed files reads: the folder each file is
// in, as a look at the file's own folder tells it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/kernel/fs/vault_parent.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::drive {
namespace {

db::PageId page_of(std::uint8_t b) {
  db::PageId p{};
  p.fill(b);
  return p;
}

// The folder one look at the file alone notes: none for a file absent
// from its folder or refused on the way.
std::optional<kernel::fs::FolderIdentity> looked_alone(const std::filesystem::path& root,
                                                       const std::string& path) {
  auto look = kernel::fs::look_at_parent_in_vault(root, path);
  if (!look || look->entry_absent) return std::nullopt;
  return look->folder;
}

TEST(ReadAgreements, EachNoteTellsTheFolderItsOwnFileIsIn) {
  db::test::Fixture f;
  state::SyncState state;
  const std::filesystem::path vault = f.dir.path() / "vault";
  db::test::write_file(vault / "top.md", "top");
  db::test::write_file(vault / "Notes/one.md", "one");
  db::test::write_file(vault / "Notes/two.md", "two");
  db::test::write_file(vault / "Notes/Deep/three.md", "three");
  db::test::write_file(vault / "Other/four.md", "four");
  std::filesystem::create_symlink("top.md", vault / "link.md");
  std::filesystem::create_symlink("Notes", vault / "Linked");

  // Files of one folder apart and together, a folder inside another, a
  // file gone from a folder told already, links at the file and on the way.
  const std::vector<std::string> paths = {
      "Notes/one.md", "top.md",  "Notes/gone.md", "Other/four.md",  "Notes/Deep/three.md",
      "Notes/two.md", "link.md", "Linked/one.md", "Missing/five.md"};
  std::vector<exchange::AgreedFile> files;
  for (std::size_t i = 0; i < paths.size(); ++i)
    files.push_back({page_of(static_cast<std::uint8_t>(i + 1)), paths[i], "text"});

  exchange::AgreedFiles read = exchange::read_agreements(state, *f.db, "v1", vault, files);
  ASSERT_TRUE(read.failed);
  ASSERT_EQ(read.unstored.size(), paths.size());
  std::size_t told = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const db::OnDiskNote& note = read.unstored[i];
    EXPECT_EQ(note.page, files[i].page);
    EXPECT_EQ(note.path, paths[i]);
    EXPECT_EQ(note.folder, looked_alone(vault, paths[i]));
    if (note.folder) ++told;
  }
  // The folders told apart: the root, Notes, Notes/Deep and Other.
  EXPECT_EQ(told, 5u);
  EXPECT_NE(read.unstored[0].folder, read.unstored[1].folder);
  EXPECT_NE(read.unstored[0].folder, read.unstored[4].folder);
  EXPECT_EQ(read.unstored[0].folder, read.unstored[5].folder);
}

}  // namespace
}  // namespace nolvi::features::sync::drive

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/features/files/page_fixture.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::files {
namespace {

using test::PageFixture;
namespace stdfs = std::filesystem;

constexpr std::string_view kOutliner = "[editor]\nnew_file_mode = \"outliner\"\n";
constexpr std::string_view kUnreadableEditor = "[editor]\nnew_file_mode = 3\n";

std::size_t entries_in(const stdfs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
}

class FreeName : public PageFixture {};

TEST_F(FreeName, TakesTheFirstFreeNumber) {
  struct Case {
    std::vector<std::string_view> present;
    std::string_view extension;
    std::string_view expected;
  };
  const Case cases[] = {
      {{}, ".md", "Untitled.md"},
      {{"Untitled.md"}, ".md", "Untitled 2.md"},
      // The first gap, not the number after the highest.
      {{"Untitled.md", "Untitled 3.md"}, ".md", "Untitled 2.md"},
      // A folder takes a name as much as a file does.
      {{"Untitled.md/", "Untitled 2.md"}, ".md", "Untitled 3.md"},
      {{"Untitled/"}, "", "Untitled 2"},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(vault() / "f");
    stdfs::create_directories(vault() / "f");
    for (std::string_view rel : c.present) {
      if (rel.ends_with('/')) {
        stdfs::create_directories(vault() / "f" / rel);
      } else {
        put(fmt::format("f/{}", rel), "x");
      }
    }
    auto name = free_name(vault(), "f", "Untitled", c.extension);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, c.expected) << c.present.size();
  }
}

TEST_F(FreeName, RefusesAFolderOutsideTheVault) {
  auto escaped = free_name(vault(), "../elsewhere", "Untitled", ".md");
  ASSERT_FALSE(escaped);
  auto resolved = kernel::fs::resolve_vault_path(vault(), "../elsewhere/Untitled.md");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(escaped.error().message(), resolved.error().message());
}

class NoteInFolder : public PageFixture {
 protected:
  Reply create(std::string_view parent) {
    return call(commands(), "create_note_in_folder", {{"vaultId", "v1"}, {"parent", parent}});
  }
};

TEST_F(NoteInFolder, StartsAsTheNewFileModeSays) {
  stdfs::create_directories(vault() / "Plans");
  auto top = create("");
  ASSERT_TRUE(top.ok) << top.message();
  EXPECT_EQ(top.value.dump(), R"({"rel_path":"Untitled.md","name":"Untitled"})");
  EXPECT_EQ(on_disk("Untitled.md"), "");
  EXPECT_EQ(revisions("Untitled.md"), "created\n");

  configure(kOutliner);
  auto nested = create("Plans");
  ASSERT_TRUE(nested.ok) << nested.message();
  EXPECT_EQ(nested.value["rel_path"], "Plans/Untitled.md");
  EXPECT_EQ(on_disk("Plans/Untitled.md"), "---\nmode: outliner\n---\n");
  auto second = create("/Plans/");
  ASSERT_TRUE(second.ok) << second.message();
  EXPECT_EQ(second.value["rel_path"], "Plans/Untitled 2.md");
}

TEST_F(NoteInFolder, RefusalsWriteNothing) {
  stdfs::create_directories(vault() / "full");
  for (int n = 1; n <= 200; ++n) {
    put(n == 1 ? "full/Untitled.md" : fmt::format("full/Untitled {}.md", n), "x");
  }
  auto full = create("full");
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.message(), "invalid path: no free name for Untitled in this folder");
  EXPECT_EQ(entries_in(vault() / "full"), 200u);

  configure(kUnreadableEditor);
  auto unreadable = create("");
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.value["kind"], "Config");

  configure("");
  auto gone = create("gone");
  EXPECT_EQ(gone.message(), "the folder gone has been moved or deleted");
  auto unknown = call(commands(), "create_note_in_folder", {{"vaultId", "v2"}, {"parent", ""}});
  EXPECT_EQ(unknown.message(), "vault error: unknown vault: v2");
  EXPECT_EQ(entries_in(vault()), 1u);
}

class NamedNote : public PageFixture {
 protected:
  Reply create(std::string_view name) {
    return call(commands(), "create_file", {{"vaultId", "v1"}, {"name", name}});
  }
};

TEST_F(NamedNote, CarriesItsTitleAndIsMadeOnce) {
  auto plan = create("  Plan ");
  ASSERT_TRUE(plan.ok) << plan.message();
  EXPECT_EQ(plan.value.dump(), R"({"rel_path":"Plan.md","name":"Plan"})");
  EXPECT_EQ(indexed("Plan.md").substr(0, 5), "Plan\n");
  EXPECT_TRUE(on_disk("Plan.md").starts_with("# Plan\n")) << on_disk("Plan.md");
  EXPECT_EQ(revisions("Plan.md"), "created\n");
  const std::string first = on_disk("Plan.md");

  auto again = create("Plan.md");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value["kind"], "NoteNameTaken");
  EXPECT_EQ(again.message(), "a note named Plan already exists here");
  EXPECT_EQ(on_disk("Plan.md"), first);

  configure(kOutliner);
  auto outline = create("Outline");
  ASSERT_TRUE(outline.ok) << outline.message();
  EXPECT_TRUE(on_disk("Outline.md").starts_with("---\nmode: outliner\n---\n# Outline\n"))
      << on_disk("Outline.md");
}

TEST_F(NamedNote, RefusesBadNamesAndAnUnreadableEditorSection) {
  struct Case {
    std::string_view name;
    std::string_view kind;
  };
  const Case cases[] = {
      {"a/b", "NameInvalidCharacter"},
      {"a\\b", "NameInvalidCharacter"},
      {"x\ny", "NameInvalidCharacter"},
      // A leading dot would make a note no listing shows ("." would be
      // "..md", ".." "...md").
      {".", "NameInvalidCharacter"},
      {"..", "NameInvalidCharacter"},
      {".hidden", "NameInvalidCharacter"},
      {" .md ", "NameInvalidCharacter"},
      {"   ", "NameEmpty"},
  };
  for (const Case& c : cases) {
    auto refused = create(c.name);
    EXPECT_FALSE(refused.ok) << c.name;
    EXPECT_EQ(refused.value["kind"], c.kind) << c.name;
  }
  configure(kUnreadableEditor);
  auto unreadable = create("Plan");
  EXPECT_EQ(unreadable.value["kind"], "Config");
  EXPECT_EQ(entries_in(vault()), 0u);
}

}  // namespace
}  // namespace nolvi::features::files

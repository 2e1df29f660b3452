/*
 * Checks how a folder is registered as a vault in the config file, and which closed records
 * disappear with it. The fixture sets up a config file, a data root and a notes folder; a test
 * loads its text, calls register_vault and compares both the loaded state and the file. Many
 * comparisons are byte for byte, because the comments and layout in the file belong to the user.
 * The last tests call the helpers for closed records and relative paths directly, without a config
 * file.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/features/vaults/vaults.hpp"
#include "client/kernel/temp_dir.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::vaults {
namespace {

namespace stdfs = std::filesystem;
namespace config = kernel::config;
using nolvi::test::ScopedEnv;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The word "struct" is needed here because the function stat has the same name and would hide the
// type.
struct stat stat_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st;
}

// A config file, a data root and a folder to register, all in one
// temporary folder.
class Registry : public ::testing::Test {
 protected:
  // The members below are built from this one in order, so it has to stay first.
  TempDir tmp;
  stdfs::path config_path = tmp / "config.toml";
  stdfs::path notes = tmp / "Notes";
  // Places the data root inside the temporary folder for as long as the fixture lives.
  // Registration compares folders with this root, so without it the results would depend on the
  // user's own data folder.
  ScopedEnv env{{"NOLVI_DATA", (tmp / "data").c_str()}};

  void SetUp() override { stdfs::create_directories(notes); }

  config::AppState load(std::string_view text) {
    write_file(config_path, text);
    auto state = config::AppState::load_from(config_path);
    EXPECT_TRUE(state) << state.error().message();
    return std::move(*state);
  }
  // The result is dereferenced unchecked, so the folder's path must be one that can be resolved.
  std::string id_of(const stdfs::path& folder) { return *canonical_root_with_key(folder); }
};

TEST_F(Registry, FirstRegistrationAppendsTheEntryAndKeepsEveryOtherByte) {
  const std::string original =
      "# my settings\nversion = 1 # layout\n\n[appearance]\n# dark at night\ncolor_scheme = "
      "\"dark\"\n";
  auto state = load(original);
  auto vault = register_vault(state, notes.native(), std::nullopt);
  ASSERT_TRUE(vault) << vault.error().message();
  EXPECT_EQ(vault->id, id_of(notes));
  // No name was passed, so the last part of the folder's path is used.
  EXPECT_EQ(vault->name, "Notes");
  EXPECT_EQ(vault->path, notes.native());
  // The new table goes after the old text, with a blank line between them; the comments and the
  // spacing before it stay as they were.
  EXPECT_EQ(read_file(config_path), original + "\n[[vaults]]\nid = \"" + vault->id +
                                        "\"\nname = \"Notes\"\npath = \"" + notes.native() +
                                        "\"\n");
  // The loaded state must show the new vault too, without a reload from disk.
  EXPECT_EQ(*config::vaults(state), std::vector<Vault>{*vault});
}

TEST_F(Registry, AnotherSpellingOfAListedFolderAddsNothing) {
  stdfs::create_directory_symlink(notes, tmp / "link");
  auto state = load("");
  ASSERT_TRUE(register_vault(state, notes.native(), std::nullopt));
  const std::string after_first = read_file(config_path);
  const auto before = stat_of(config_path);

  // Through a link, and under a name of its own: the listed entry stays.
  auto again = register_vault(state, (tmp / "link").native() + "/", std::string("Work"));
  ASSERT_TRUE(again) << again.error().message();
  // The caller gets the name it asked for, while the list keeps "Notes"; the id is the same, as it
  // comes from the folder behind the link.
  EXPECT_EQ(again->name, "Work");
  EXPECT_EQ(again->id, id_of(notes));
  EXPECT_EQ(read_file(config_path), after_first);
  const auto after = stat_of(config_path);
  // Equal bytes alone would not tell whether the file was written again with the same content, so
  // the time of the last change is compared down to the nanosecond.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(config::vaults(state)->size(), 1u);
  EXPECT_EQ((*config::vaults(state))[0].name, "Notes");
}

TEST_F(Registry, RefusalsLeaveTheFileByteForByte) {
  const std::string id = id_of(notes);
  // The inner folder has to exist, or its row would fail with "not found" and not reach the check
  // against the data root.
  stdfs::create_directories(tmp / "data" / "inner");
  write_file(tmp / "file.txt", "x");
  struct Case {
    std::string text;
    std::string folder;
    std::string message;
  } cases[] = {
      {"closed_vault_ids = \"x\"\n", notes.native(),
       "config error: `closed_vault_ids` is not an array"},
      {"[closed_vaults]\nid = \"x\"\n", notes.native(),
       "config error: `closed_vaults` is not an array of tables"},
      {"closed_vaults = [{ id = \"x\", path = \"/x\" }]\n", notes.native(),
       "config error: `closed_vaults` is not an array of tables"},
      {"vaults = [{ id = \"a\", name = \"A\", path = \"/a\" }]\n", notes.native(),
       "config error: `vaults` is not an array of tables"},
      {"vaults = []\n", notes.native(), "config error: `vaults` is not an array of tables"},
      {"[[vaults]]\nid = \"a\"\npath = \"/a\"\n", notes.native(), "missing field `name`"},
      {"", (tmp / "missing").native(), "invalid path: not found: " + (tmp / "missing").native()},
      {"", (tmp / "file.txt").native(),
       "vault error: not a directory: " + (tmp / "file.txt").native()},
      // The data root itself, a folder inside it, and one that holds it.
      {"", (tmp / "data").native(),
       "vault error: this folder holds or lies inside Nolvi's data folder, so it can't be a "
       "vault: " +
           (tmp / "data").native()},
      {"", (tmp / "data" / "inner").native(),
       "vault error: this folder holds or lies inside Nolvi's data folder, so it can't be a "
       "vault: " +
           (tmp / "data" / "inner").native()},
      {"", tmp.path().native(),
       "vault error: this folder holds or lies inside Nolvi's data folder, so it can't be a "
       "vault: " +
           tmp.path().native()},
  };
  // The faulty texts still load; the fault comes up when a vault is registered. Inline lists are
  // refused even where they can be read, since a new entry is appended as a table of its own.
  for (const auto& c : cases) {
    const std::string original = "# keep me\n" + c.text;
    auto state = load(original);
    auto vault = register_vault(state, c.folder, std::nullopt);
    ASSERT_FALSE(vault) << c.text << c.folder;
    // A part of the message is searched for, because the expected text need not be the whole of
    // it, as with the missing field.
    EXPECT_NE(vault.error().message().find(c.message), std::string::npos)
        << vault.error().message();
    EXPECT_EQ(read_file(config_path), original);
  }
}

TEST_F(Registry, InlineVaultListsReadButAreNotAddedTo) {
  auto state =
      load("vaults = [{ id = \"a\", name = \"A\", path = \"/a\" }, [\"b\", \"B\", \"/b\"]]\n");
  auto listed = config::vaults(state);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<Vault>{{"a", "A", "/a"}, {"b", "B", "/b"}}));
}

TEST_F(Registry, ANonUtf8FolderIsRefused) {
  const stdfs::path odd = tmp / "Notes\xff";
  stdfs::create_directory(odd);
  const std::string original = "# keep\n";
  auto state = load(original);
  auto vault = register_vault(state, odd.native(), std::nullopt);
  ASSERT_FALSE(vault);
  // The folder is "Notes" and one bad byte, so the message shows the path of "Notes" followed by
  // the replacement character. The path must be text, as it would be stored in the config.
  EXPECT_EQ(vault.error().message(), "invalid path: a vault folder's path must be valid UTF-8: " +
                                         notes.native() + "\xef\xbf\xbd");
  EXPECT_EQ(read_file(config_path), original);
}

TEST_F(Registry, RegisteringForgetsTheClosedRecordsOfTheId) {
  const std::string id = id_of(notes);
  // The id stands twice in each list, around an entry of another vault, to show that the two lists
  // are cleared differently.
  auto state = load("closed_vault_ids = [\"" + id + "\", \"other\", \"" + id +
                    "\"]\n\n[[closed_vaults]]\nid = \"" + id +
                    "\"\npath = \"/old\"\n\n[[closed_vaults]]\nid = \"other\"\npath = "
                    "\"/o\"\n\n[[closed_vaults]]\nid = \"" +
                    id + "\"\npath = \"/older\"\n");
  ASSERT_TRUE(register_vault(state, notes.native(), std::nullopt));
  auto ids = config::closed_vault_ids(state);
  ASSERT_TRUE(ids) << ids.error().message();
  // Just the first match leaves the list of ids: [id, other, id] becomes [other, id]. From the
  // tables below, both records of the id go.
  EXPECT_EQ(*ids, (std::vector<std::string>{"other", id})) << read_file(config_path);
  EXPECT_EQ(*config::closed_vaults(state), (std::vector<ClosedVault>{{"other", "/o"}}));
  ASSERT_EQ(config::vaults(state)->size(), 1u);
}

TEST(ClosedVaultIds, OnlyTheFirstMatchingStringGoes) {
  auto doc = config::Document::parse("closed_vault_ids = [3, \"a\", \"b\", \"a\"] # kept\n");
  ASSERT_TRUE(doc);
  // The number 3 is no string and is passed over, and the second "a" and the trailing comment
  // stay.
  ASSERT_TRUE(remove_closed_vault_id(*doc, "a"));
  EXPECT_EQ(doc->render(), "closed_vault_ids = [3, \"b\", \"a\"] # kept\n");
  // An id that is not there changes nothing, not even the layout.
  auto spaced = config::Document::parse("closed_vault_ids = [ \"b\" ]\n");
  // An id that is not in the list counts as success, so callers need not look first.
  ASSERT_TRUE(remove_closed_vault_id(*spaced, "a"));
  EXPECT_EQ(spaced->render(), "closed_vault_ids = [ \"b\" ]\n");
}

TEST(ClosedVaultTables, RetainTest) {
  // True means that the table is kept. A table is dropped when its id is a string equal to the
  // given one; a number or a missing id never matches, so such records survive.
  toml::table mine{{"id", "a"}}, other{{"id", "b"}}, numeric{{"id", 1}}, none;
  EXPECT_FALSE(is_other_closed_vault("a", mine));
  EXPECT_TRUE(is_other_closed_vault("a", other));
  EXPECT_TRUE(is_other_closed_vault("a", numeric));
  EXPECT_TRUE(is_other_closed_vault("a", none));
}

TEST(Absolutize, RelativePathsJoinTheBaseOnlyWhenGiven) {
  EXPECT_EQ(absolutize_root("/a/b", stdfs::path("/base")), "/a/b");
  EXPECT_EQ(absolutize_root("a/b", stdfs::path("/base")), "/base/a/b");
  // Without a base the relative path comes back unchanged and is not joined to the working
  // directory.
  EXPECT_EQ(absolutize_root("a/b", std::nullopt), "a/b");
}

}  // namespace
}  // namespace nolvi::features::vaults

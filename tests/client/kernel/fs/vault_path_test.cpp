#include "client/kernel/fs/vault_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "client/kernel/fs/vault_parent.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::kernel::fs {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

// A vault with a real folder, a link to a folder outside it and a link to a
// file outside it.
class VaultFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(vault / "notes");
    test_support::write_file(vault / "notes/a.md", "a");
    test_support::write_file(outside / "secret.md", "secret");
    stdfs::create_directory_symlink(outside.path(), vault / "linked");
    stdfs::create_symlink(outside / "secret.md", vault / "notes/link.md");
  }
  TempDir vault;
  TempDir outside;
};

TEST_F(VaultFixture, ResolveVaultPathRefusals) {
  struct Case {
    std::string rel;
    std::string message;  // empty: passes
  };
  const std::string unstorable = "io error: this device can't store the name ";
  const Case cases[] = {
      {"", unstorable},
      {"notes/", unstorable + "notes/"},
      {"/notes", unstorable + "/notes"},
      {"a//b", unstorable + "a//b"},
      {"../x", unstorable + "../x"},
      {"./x", unstorable + "./x"},
      {"x.", unstorable + "x."},
      {"x ", unstorable + "x "},
      {"C:/x", unstorable + "C:/x"},
      {"a\\b", unstorable + "a\\b"},
      {"aux", unstorable + "aux"},
      {"notes/Com1", unstorable + "notes/Com1"},
      {"LPT\u00b3", unstorable + "LPT\u00b3"},
      {"CON.md", ""},
      {"aux.md", ""},
      {"com10", ""},
      {"console", ""},
      {"notes/a.md", ""},
      {"notes/new.md", ""},
      {"new-folder/deeper/new.md", ""},
      {"linked/secret.md", "invalid path: symlink in path not allowed: linked/secret.md"},
      {"linked/missing.md", "invalid path: symlink in path not allowed: linked/missing.md"},
      {"notes/link.md", "invalid path: symlink in path not allowed: notes/link.md"},
      {"notes/a.md/x", ""},
      {"notes/out/secret.md", "invalid path: symlink in path not allowed: notes/out/secret.md"},
      {"notes/out/deeper/x.md", "invalid path: symlink in path not allowed: notes/out/deeper/x.md"},
  };
  stdfs::create_directory_symlink(outside.path(), vault / "notes/out");
  // The checks for many paths answer as the one-path check does, the
  // second time over from the folders they already looked at.
  VaultPathChecks checks(vault.path());
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& c : cases) {
      auto r = pass == 0 ? resolve_vault_path(vault.path(), c.rel) : checks.resolve(c.rel);
      if (c.message.empty()) {
        ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error().message();
        EXPECT_EQ(*r, vault.path() / c.rel);
      } else {
        ASSERT_FALSE(r.has_value()) << c.rel;
        EXPECT_EQ(r.error().message(), c.message) << c.rel;
      }
    }
  }
  // The unstorable name is an io error of kind invalid filename.
  auto r = resolve_vault_path(vault.path(), "aux");
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::InvalidFilename);
  EXPECT_EQ(resolve_vault_path(vault.path(), "linked/x").error().kind(),
            CommandError::Kind::InvalidPath);
}

// A hostile vault: what the many-path checks refuse, against the one-path
// check, each case on a vault changed just before the checks are made.
TEST(VaultPathChecks, RefuseWhatTheOnePathCheckRefusesInAHostileVault) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& vault, const stdfs::path& outside)> change;
    std::string rel;
    bool refused;
  };
  const auto folder_swapped = [](const stdfs::path& vault, const stdfs::path& outside) {
    stdfs::rename(vault / "notes", outside / "moved");
    stdfs::create_directory_symlink(outside / "moved", vault / "notes");
  };
  const Case cases[] = {
      {"a folder swapped for a link to outside", folder_swapped, "notes/a.md", true},
      {"a new page below the swapped folder", folder_swapped, "notes/new.md", true},
      {"a folder of the path, deep down, a link",
       [](const stdfs::path& vault, const stdfs::path& outside) {
         stdfs::create_directories(vault / "notes/b");
         stdfs::create_directory_symlink(outside, vault / "notes/b/c");
       },
       "notes/b/c/d/e.md", true},
      {"a link to a folder inside the vault",
       [](const stdfs::path& vault, const stdfs::path&) {
         stdfs::create_directory_symlink(vault / "notes", vault / "alias");
       },
       "alias/a.md", true},
      {"the page a link to a page inside the vault",
       [](const stdfs::path& vault, const stdfs::path&) {
         stdfs::create_symlink(vault / "notes/a.md", vault / "notes/b.md");
       },
       "notes/b.md", true},
      {"the page a dangling link",
       [](const stdfs::path& vault, const stdfs::path& outside) {
         stdfs::create_symlink(outside / "gone.md", vault / "notes/b.md");
       },
       "notes/b.md", true},
      {"the page a link to a folder outside",
       [](const stdfs::path& vault, const stdfs::path& outside) {
         stdfs::create_directory_symlink(outside, vault / "notes/b.md");
       },
       "notes/b.md", true},
      {"a parent traversal", [](const stdfs::path&, const stdfs::path&) {}, "notes/../../x.md",
       true},
      {"an absolute path", [](const stdfs::path&, const stdfs::path&) {}, "/etc/passwd", true},
      {"a folder of the path a plain file", [](const stdfs::path&, const stdfs::path&) {},
       "notes/a.md/b.md", false},
      {"a page whose folder is not there yet", [](const stdfs::path&, const stdfs::path&) {},
       "new/deeper/b.md", false},
      {"a plain page", [](const stdfs::path&, const stdfs::path&) {}, "notes/a.md", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir vault;
    TempDir outside;
    test_support::write_file(vault / "notes/a.md", "a");
    c.change(vault.path(), outside.path());
    auto one = resolve_vault_path(vault.path(), c.rel);
    VaultPathChecks checks(vault.path());
    // Twice: the second time from the folders already looked at.
    for (int pass = 0; pass < 2; ++pass) {
      auto checked = checks.check(c.rel);
      auto resolved = checks.resolve(c.rel);
      ASSERT_EQ(one.has_value(), !c.refused);
      ASSERT_EQ(checked.has_value(), !c.refused);
      ASSERT_EQ(resolved.has_value(), !c.refused);
      if (c.refused) {
        EXPECT_EQ(checked.error().message(), one.error().message());
        EXPECT_EQ(resolved.error().message(), one.error().message());
      } else {
        EXPECT_EQ(*resolved, *one);
      }
    }
  }
}

// A root that is not there: nothing below it is a link, so every plain path
// passes, as the one-path check lets it.
TEST(VaultPathChecks, ARootThatIsNotThereRefusesOnlyByTheText) {
  TempDir parent;
  const stdfs::path root = parent / "missing";
  VaultPathChecks checks(root);
  EXPECT_TRUE(checks.check("notes/a.md").has_value());
  EXPECT_EQ(*checks.resolve("notes/a.md"), root / "notes/a.md");
  EXPECT_EQ(checks.check("../a.md").error().message(),
            resolve_vault_path(root, "../a.md").error().message());
}

// A page path of a megabyte is refused by its length, before it is split or
// walked, by every entry point; the refusal repeats only its start.
TEST_F(VaultFixture, OverlongPagePathsAreRefusedByLength) {
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "a/";
  huge += "a.md";
  const std::string message = "io error: this device can't store the name " + huge.substr(0, 256) +
                              "\u2026 (1048580 bytes)";
  const std::string longest = "notes/" + std::string(PATH_MAX - 7, 'x');
  const std::string too_long = longest + "x";
  std::vector<CommandError> refusals;
  for (const std::string& rel : {huge, too_long}) {
    refusals.push_back(resolve_vault_path(vault.path(), rel).error());
    refusals.push_back(open_in_vault(vault.path(), rel, O_RDONLY).error());
    refusals.push_back(detail::open_in_vault_by_walk(vault.path(), rel, O_RDONLY, 0).error());
    refusals.push_back(open_dir_in_vault(vault.path(), rel, true).error());
    refusals.push_back(check_page_path(rel).error());
  }
  for (const CommandError& e : refusals) {
    ASSERT_NE(e.io_error(), nullptr) << e.message();
    EXPECT_EQ(e.io_error()->kind(), IoErrorKind::InvalidFilename);
  }
  EXPECT_EQ(refusals.front().message(), message);
  EXPECT_LT(refusals.back().message().size(), 400u);
  // One byte shorter is a path like any other: resolved, and refused by the
  // system only when something is opened.
  EXPECT_TRUE(resolve_vault_path(vault.path(), longest).has_value());
  EXPECT_TRUE(check_page_path(longest).has_value());
  EXPECT_FALSE(stdfs::exists(vault / "notes" / "a"));
}

// The text rules alone, for page paths kept as keys.
TEST(CheckPagePath, RefusesWhatNoPageCanBeNamed) {
  const std::string with_nul("a\0.md", 5);
  for (const std::string& rel : {std::string("../x.md"), with_nul, std::string("/x.md"),
                                 std::string("a//b.md"), std::string(""), std::string("x.")}) {
    auto r = check_page_path(rel);
    ASSERT_FALSE(r.has_value()) << rel;
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::InvalidFilename);
  }
  for (std::string_view rel : {"a.md", "notes/b.md", "assets/rec.ogg", "no/such/folder.md"}) {
    EXPECT_TRUE(check_page_path(rel).has_value()) << rel;
  }
}

std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

using OpenFn = Result<UniqueFd> (*)(const stdfs::path&, std::string_view, int, mode_t);

class SafeOpen : public VaultFixture, public ::testing::WithParamInterface<OpenFn> {};

TEST_P(SafeOpen, OpensPlainPathsAndRefusesLinksAtTheOpen) {
  OpenFn open = GetParam();
  auto fd = open(vault.path(), "notes/a.md", O_RDONLY, 0);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  EXPECT_EQ(read_fd(fd->get()), "a");

  for (const char* rel : {"linked/secret.md", "notes/link.md"}) {
    auto refused = open(vault.path(), rel, O_RDONLY, 0);
    ASSERT_FALSE(refused.has_value()) << rel;
    EXPECT_EQ(refused.error().message(),
              std::string("invalid path: symlink in path not allowed: ") + rel);
  }
  // Creating through a link to a folder must not create outside the vault.
  auto created = open(vault.path(), "linked/planted.md", O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_FALSE(created.has_value());
  EXPECT_FALSE(stdfs::exists(outside / "planted.md"));

  auto fresh = open(vault.path(), "notes/fresh.md", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_TRUE(stdfs::exists(vault / "notes/fresh.md"));

  // Asking for a folder does not change how a link at the end is refused.
  auto linked_dir = open(vault.path(), "linked", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_FALSE(linked_dir.has_value());
  EXPECT_EQ(linked_dir.error().message(), "invalid path: symlink in path not allowed: linked");

  // A mode given with an open that can't create is ignored, as open(2) does.
  auto folder = open(vault.path(), "notes", O_RDONLY | O_DIRECTORY, 0644);
  ASSERT_TRUE(folder.has_value()) << folder.error().message();

  auto missing = open(vault.path(), "nowhere/x.md", O_RDONLY, 0);
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().io_error(), nullptr);
  EXPECT_EQ(missing.error().io_error()->kind(), IoErrorKind::NotFound);
  EXPECT_FALSE(open(vault.path(), "../x", O_RDONLY, 0).has_value());
}

TEST_P(SafeOpen, ALinkSwappedInAfterTheCheckIsStillRefused) {
  OpenFn open = GetParam();
  ASSERT_TRUE(resolve_vault_path(vault.path(), "later/secret.md").has_value());
  // Between the check and the open, a folder of the path becomes a link.
  stdfs::create_directory_symlink(outside.path(), vault / "later");
  auto fd = open(vault.path(), "later/secret.md", O_RDONLY, 0);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().kind(), CommandError::Kind::InvalidPath);
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, SafeOpen,
                         ::testing::Values(&open_in_vault, &detail::open_in_vault_by_walk));

// One object answers many paths, keeping the folders it opened: each
// answer is still the entry itself, never reached through a link.
TEST_F(VaultFixture, EntryStatsSeeEntriesAsTheSafeOpenReachesThem) {
  test_support::write_file(vault / "top.md", "top");
  stdfs::create_directories(vault / "notes/deep");
  test_support::write_file(vault / "notes/deep/b.md", "bb");
  EntryStats stats(vault.path());
  struct Case {
    std::string rel;
    std::optional<off_t> size;  // none: no answer
    bool link = false;
  };
  const Case cases[] = {
      {"notes/a.md", 1},
      {"top.md", 3},
      {"notes/deep/b.md", 2},
      {"notes/link.md", std::nullopt, true},
      {"linked/secret.md", {}},
      {"notes/missing.md", {}},
      {"nowhere/x.md", {}},
      {"notes/a.md/x", {}},
      {"../x", {}},
      {"/etc/passwd", {}},
      {"notes/../notes/a.md", {}},
      {"", {}},
  };
  // Twice over: the second pass answers from folders already open.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      auto st = stats.lstat(c.rel);
      if (c.link) {
        ASSERT_TRUE(st.has_value()) << c.rel;
        EXPECT_TRUE(S_ISLNK(st->st_mode)) << c.rel << ": the link itself, not its target";
      } else if (c.size) {
        ASSERT_TRUE(st.has_value()) << c.rel;
        EXPECT_TRUE(S_ISREG(st->st_mode)) << c.rel;
        EXPECT_EQ(st->st_size, *c.size) << c.rel;
      } else {
        EXPECT_FALSE(st.has_value()) << c.rel;
      }
    }
  }
  // A folder turned into a link after it was opened: the open folder is
  // still the one inside the vault, and a new object refuses the link.
  stdfs::rename(vault / "notes/deep", vault / "moved");
  stdfs::create_directory_symlink(outside.path(), vault / "notes/deep");
  test_support::write_file(outside / "b.md", "outside");
  auto kept = stats.lstat("notes/deep/b.md");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->st_size, 2);
  EXPECT_FALSE(EntryStats(vault.path()).lstat("notes/deep/b.md").has_value());
  EXPECT_FALSE(EntryStats(vault / "absent").lstat("notes/a.md").has_value()) << "no root";
}

// A folder's identity, as a fresh look and the folders a pass keeps open
// take it: the same folder answers alike, and one removed and made anew
// is another folder, also when the file system gives it the old one's
// inode number back (ext4 often does), where birth times are kept.
TEST_F(VaultFixture, AFolderMadeAnewIsAnotherFolderEvenOnItsOldInode) {
  const auto look = [&] {
    auto parent = look_at_parent_in_vault(vault.path(), "notes/a.md");
    EXPECT_TRUE(parent.has_value()) << parent.error().message();
    return parent ? parent->folder : FolderIdentity{};
  };
  const FolderIdentity first = look();
  EXPECT_EQ(EntryStats(vault.path()).folder_identity("notes/a.md"), first);
  EXPECT_EQ(look(), first);
  if (!first.born_ns) GTEST_SKIP() << "this file system keeps no birth times";
  int reused = 0;
  for (int n = 0; n < 10; ++n) {
    const FolderIdentity before = look();
    // Birth times are kept to the file system's clock tick: the new folder
    // is made a moment after the old one, as any made after a round is.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stdfs::remove_all(vault / "notes");
    stdfs::create_directory(vault / "notes");
    const FolderIdentity after = look();
    reused += after.inode == before.inode ? 1 : 0;
    EXPECT_FALSE(same_folder(before, after)) << n;
    EXPECT_TRUE(same_folder(after, look())) << n;
    test_support::write_file(vault / "notes/a.md", "a");
  }
  RecordProperty("inode_reused", reused);
}

// The folders on the way to a page path: the deepest one there stands for
// those missing below it (none is made), the root for a path none of whose
// folders is there; a link or a file on the way is refused, not walked past.
// Whether the nearest is the page's own folder, and whether it is empty.
TEST_F(VaultFixture, TheNearestFolderOnTheWayStandsForTheMissingOnes) {
  stdfs::create_directories(vault / "notes/deep");
  const auto identity = [&](std::string_view rel_dir) {
    auto dir = open_dir_in_vault(vault.path(), rel_dir, false);
    EXPECT_TRUE(dir.has_value()) << rel_dir;
    return dir ? identify_folder(dir->get()) : std::nullopt;
  };
  struct Case {
    std::string rel;
    std::string nearest;  // the folder that stands for it
    std::string refusal;  // empty: looked at
    bool holds_it = false;
    bool empty = false;
  };
  const Case cases[] = {
      {"notes/a.md", "notes", "", true, false},
      {"notes/deep/b.md", "notes/deep", "", true, true},
      {"notes/gone/b.md", "notes", "", false, false},
      {"notes/deep/gone/gone/c.md", "notes/deep", "", false, true},
      {"gone/b.md", "", "", false, false},
      {"top.md", "", "", true, false},
      {"linked/secret.md", "", "invalid path: symlink in path not allowed: linked/secret.md"},
      {"notes/a.md/b.md", "", "io error"},
  };
  const auto root = identity("");
  ASSERT_TRUE(root);
  for (const Case& c : cases) {
    auto way = look_along_parent_in_vault(vault.path(), c.rel);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(way.has_value()) << c.rel;
      EXPECT_TRUE(way.error().message().starts_with(c.refusal)) << way.error().message();
      continue;
    }
    ASSERT_TRUE(way.has_value()) << c.rel << ": " << way.error().message();
    EXPECT_EQ(way->root, *root) << c.rel;
    EXPECT_EQ(way->nearest, identity(c.nearest)) << c.rel;
    EXPECT_EQ(way->nearest_is_root, c.nearest.empty()) << c.rel;
    EXPECT_EQ(way->nearest_path, c.nearest) << c.rel;
    EXPECT_EQ(way->nearest_holds_it, c.holds_it) << c.rel;
    EXPECT_EQ(way->nearest_empty, c.empty) << c.rel;
  }
  EXPECT_FALSE(stdfs::exists(vault / "notes/gone")) << "a folder was made";
  EXPECT_FALSE(stdfs::exists(vault / "gone")) << "a folder was made";
}

// Two identities, one of which may tell no birth time (a note taken where
// none could be read): then its device and inode alone tell the folder.
TEST(SameFolder, ComparesBirthTimesOnlyWhereBothTellOne) {
  struct Case {
    FolderIdentity then;
    FolderIdentity now;
    bool same;
  };
  const Case cases[] = {
      {{1, 9, 5}, {1, 9, 5}, true},
      {{1, 9, 5}, {1, 9, 6}, false},
      {{1, 9, 5}, {1, 8, 5}, false},
      {{1, 9, 5}, {2, 9, 5}, false},
      {{1, 9, std::nullopt}, {1, 9, 5}, true},
      {{1, 9, 5}, {1, 9, std::nullopt}, true},
      {{1, 9, std::nullopt}, {1, 8, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_folder(c.then, c.now), c.same)
        << c.then.device << ":" << c.then.inode << " vs " << c.now.device << ":" << c.now.inode;
  }
}

TEST_F(VaultFixture, OpenDirInVaultCreatesFoldersButNotThroughLinks) {
  auto dir = open_dir_in_vault(vault.path(), "x/y/z", true);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_TRUE(stdfs::is_directory(vault / "x/y/z"));
  auto root = open_dir_in_vault(vault.path(), "", false);
  ASSERT_TRUE(root.has_value());

  auto refused = open_dir_in_vault(vault.path(), "linked/sub", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid path: symlink in path not allowed: linked/sub");
  EXPECT_FALSE(stdfs::exists(outside / "sub"));
}

}  // namespace
}  // namespace nolvi::kernel::fs

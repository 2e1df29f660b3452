/*
 * Checks the way from a vault id in the config to a folder, from there to a note's path and text,
 * and the lock around the active vault. The fixture writes a config file and loads it into an
 * AppState, which the lookups and read_note take their vault list from. The tests of the active
 * vault need no config and stand apart from the fixture.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/features/files/paths.hpp"
#include "client/features/files/read.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::vaults {
namespace {

namespace stdfs = std::filesystem;
namespace config = kernel::config;
using test_support::TempDir;
using test_support::write_file;

class Lookup : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, so it has to be declared after it. The folder itself is made in with_vault;
  // tests that check just the text of a path go without it.
  stdfs::path vault = tmp / "vault";

  config::AppState load(std::string_view text) {
    write_file(tmp / "config.toml", text);
    auto state = config::AppState::load_from(tmp / "config.toml");
    // GoogleTest's ASSERT macros return without a value, so a helper that returns the state has to
    // use EXPECT.
    EXPECT_TRUE(state) << state.error().message();
    return std::move(*state);
  }
  // Both entries name the same existing folder. When "inbox" is refused, the cause can then be its
  // id and not its path.
  config::AppState with_vault() {
    stdfs::create_directories(vault);
    return load("[[vaults]]\nid = \"abc\"\nname = \"V\"\npath = \"" + vault.native() +
                "\"\n\n[[vaults]]\nid = \"inbox\"\nname = \"I\"\npath = \"" + vault.native() +
                "\"\n");
  }
};

TEST_F(Lookup, FindsIdsByteForByteAndNeverTheReservedOne) {
  auto state = with_vault();
  EXPECT_EQ(lookup_vault_path(state, "abc"), vault);
  EXPECT_EQ(resolve_vault_root(state, "abc"), vault);
  // "ABC" differs in case and "abd" in one letter, while "inbox" is listed and still reported as
  // unknown, in the same words as an id that is not there.
  for (std::string id : {"ABC", "inbox", "abd", "", "../abc"}) {
    auto r = resolve_vault_root(state, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "vault error: unknown vault: " + id);
  }
}

TEST_F(Lookup, ARelativePathIsTakenFromTheConfigFilesFolder) {
  auto state = load("[[vaults]]\nid = \"rel\"\nname = \"R\"\npath = \"notes/work\"\n");
  EXPECT_EQ(lookup_vault_path(state, "rel"), tmp / "notes/work");
  // The path is made absolute during the lookup; the listed entry keeps the text of the file.
  EXPECT_EQ((*config::vaults(state))[0].path, "notes/work");
}

TEST_F(Lookup, ListErrorsPassThrough) {
  auto state = load("[[vaults]]\nid = \"a\"\n");
  auto r = lookup_vault_path(state, "a");
  ASSERT_FALSE(r);
  // A broken entry must show as a config error, not as an unknown vault, which would hide the
  // cause.
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Config);
}

TEST_F(Lookup, NotePathsNeedTheMdExtensionInAnyCase) {
  struct Case {
    const char* rel;
    const char* error;  // null: resolves
  } cases[] = {
      {"Notes/Plan.MD", nullptr},
      {"Notes/Plan.md", nullptr},
      {"Plan.Md", nullptr},
      {"Notes/Plan.txt", "invalid path: not a note: Notes/Plan.txt"},
      {"Notes/Plan", "invalid path: not a note: Notes/Plan"},
      {"Notes/.md", "invalid path: not a note: Notes/.md"},
      {"Notes/Plan.m\xff", "invalid path: not a note: Notes/Plan.m\xff"},
  };
  // No file or folder is made for these rows, so a path resolves by its form. "Notes/.md" fails
  // because std::filesystem sees a leading dot as part of the name and not as the start of an
  // extension.
  for (const auto& c : cases) {
    auto r = resolve_note_path(vault, c.rel);
    if (c.error == nullptr) {
      EXPECT_EQ(r, vault / c.rel);
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The vault path rules come first.
  auto escape = resolve_note_path(vault, "../x.md");
  ASSERT_FALSE(escape);
  // The path breaks out of the vault but has a valid extension, so the error must speak of
  // something other than the extension.
  EXPECT_EQ(escape.error().message().find("not a note"), std::string::npos);
}

TEST_F(Lookup, ReadNoteReadsAnyUtf8FileAndRefusesOtherBytes) {
  auto state = with_vault();
  write_file(vault / "Notes/Plan.txt", "- one\n");
  write_file(vault / "bad.md", "\xff\xfe");

  auto plan = files::read_note(state, "abc", "Notes/Plan.txt");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->page.source, "- one\n");
  EXPECT_EQ(plan->hash, files::content_hash("- one\n"));

  auto missing = files::read_note(state, "abc", "Nope.md");
  // A page without a file is not an error: it reads as empty text, with the same hash as
  // content_hash gives for "".
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->page.source, "");
  EXPECT_EQ(missing->hash, "cbf29ce484222325");

  auto bad = files::read_note(state, "abc", "bad.md");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().io_error(), nullptr);
  EXPECT_EQ(bad.error().io_error()->kind(), IoErrorKind::InvalidData);
  // The byte ff can't start a UTF-8 sequence, so the error names index 0 and a length of one byte.
  EXPECT_EQ(bad.error().message(), "io error: invalid utf-8 sequence of 1 bytes from index 0");

  // The link leads out of the vault to the config file, which exists and is readable text. What is
  // refused is leaving the vault through a link.
  stdfs::create_directory_symlink(tmp.path(), vault / "out");
  auto linked = files::read_note(state, "abc", "out/config.toml");
  ASSERT_FALSE(linked);

  EXPECT_EQ(files::read_note(state, "zzz", "a.md").error().message(),
            "vault error: unknown vault: zzz");
}

TEST(ActiveVault, StartsEmptyAndReportsAPoisonedLock) {
  ActiveVaultState state;
  {
    // The guard lives in a block of its own so that the lock is free again before it is next
    // taken.
    auto guard = state.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, std::nullopt);
    **guard = "abc";
  }
  EXPECT_EQ(**state.lock(), std::optional<std::string>("abc"));
  try {
    auto guard = state.lock();
    // The exception unwinds the stack while the guard is held, and that poisons the lock. The
    // guard that left its block normally above did not.
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  auto poisoned = state.lock();
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().io_error()->kind(), IoErrorKind::Other);
  EXPECT_EQ(poisoned.error().message(), "io error: active vault state lock poisoned");
}

}  // namespace
}  // namespace nolvi::features::vaults

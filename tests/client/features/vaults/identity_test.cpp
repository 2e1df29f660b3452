/*
 * Checks the rules that turn names and paths into note titles, vault folders and vault ids, and
 * the choice of a default or recovered folder for a vault. The first test is a table of closures
 * whose results are flattened to text, so that values and errors compare in the same way. The
 * later ones that deal with ids make folders and links in a temporary folder, because an id is the
 * fingerprint of the canonical path and so depends on what is on disk. Expected ids are computed
 * through root_fingerprint or canonical_root_with_key, as the temporary path is not known
 * beforehand.
 */
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "client/features/files/paths.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/temp_dir.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::vaults {
namespace {

namespace stdfs = std::filesystem;
using nolvi::test::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// A result as one text: the value, or "error: " and the error's sentence.
template <class T>
std::string shown(const Result<T>& r) {
  // The error has to be handled before the value is read; a failed row then shows its sentence
  // instead of dereferencing a Result that holds no value.
  if (!r) return "error: " + r.error().message();
  // The choice is made at compile time, so the string conversion below is compiled just for types
  // other than path.
  if constexpr (std::is_same_v<T, stdfs::path>) {
    return r->native();
  } else {
    return std::string(*r);
  }
}

std::string shown_bool(bool b) { return b ? "true" : "false"; }

// The rules of page paths, note titles, typed names, vault folder names and
// reserved folders, one row each. `vault` holds "lone" (a vault without an
// "assets" folder) and "both" (one with "assets" and "Assets").
TEST(PathRules, EdgeCases) {
  TempDir tmp;
  const stdfs::path lone = tmp / "lone";
  const stdfs::path both = tmp / "both";
  stdfs::create_directories(lone);
  // Both spellings must exist side by side, which needs a case-sensitive file system. Where case
  // is folded, the second call would find the first folder, and "Assets/x" could not be told apart
  // from "assets/x".
  stdfs::create_directories(both / "assets");
  stdfs::create_directories(both / "Assets");
  // The test creates nothing here, so the join rows rest on the text of the name and not on a
  // folder being present.
  const stdfs::path parent = "/p";
  const std::string refused_name = "error: invalid path: vault name must be a single folder name";

  // The call is stored, not its result: each row runs in the loop at the end, and a mismatch is
  // reported under the row's own label.
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string expected;
  };
  // Closures that capture do so by reference, so the table must not outlive the folders and
  // strings above. Some rows mark a border: "Work/" loses its trailing slash and passes while "/"
  // alone is refused, and "Plan.MD" gains a second extension because just the lower-case ".md"
  // counts as present. A day is judged by its shape, so 30 February passes while month 13 and day
  // 00 do not.
  const std::vector<Case> cases = {
      {"title of Plan.md", [] { return files::note_title("Plan.md"); }, "Plan"},
      {"title of a/b/c.md", [] { return files::note_title("a/b/c.md"); }, "c"},
      {"title of notes/.md", [] { return files::note_title("notes/.md"); }, ".md"},
      {"title of readme", [] { return files::note_title("readme"); }, "readme"},
      {"join /work/", [] { return files::join_rel_path("/work/", "a.md"); }, "work/a.md"},
      {"join empty", [] { return files::join_rel_path("", "a.md"); }, "a.md"},
      {"join /", [] { return files::join_rel_path("/", "a.md"); }, "a.md"},
      {"file name trimmed", [] { return shown(files::note_file_name("  Plan  ")); }, "Plan.md"},
      {"file name kept", [] { return shown(files::note_file_name("Plan.md")); }, "Plan.md"},
      {"file name MD", [] { return shown(files::note_file_name("Plan.MD")); }, "Plan.MD.md"},
      {"file name slash", [] { return shown(files::note_file_name("a/b")); },
       "error: a name may not contain a path separator or a line break"},
      {"file name backslash", [] { return shown(files::note_file_name("a\\b")); },
       "error: a name may not contain a path separator or a line break"},
      {"file name line feed", [] { return shown(files::note_file_name("x\ny")); },
       "error: a name may not contain a path separator or a line break"},
      {"file name spaces", [] { return shown(files::note_file_name("   ")); },
       "error: the name is empty"},
      {"vault name Work", [&] { return shown(join_vault_name(parent, "Work")); }, "/p/Work"},
      {"vault name Work/", [&] { return shown(join_vault_name(parent, "Work/")); }, "/p/Work"},
      {"vault name trimmed", [&] { return shown(join_vault_name(parent, " Work ")); }, "/p/Work"},
      {"vault name a/b", [&] { return shown(join_vault_name(parent, "a/b")); }, refused_name},
      {"vault name ..", [&] { return shown(join_vault_name(parent, "..")); }, refused_name},
      {"vault name .", [&] { return shown(join_vault_name(parent, ".")); }, refused_name},
      {"vault name empty", [&] { return shown(join_vault_name(parent, "")); }, refused_name},
      {"vault name spaces", [&] { return shown(join_vault_name(parent, "   ")); }, refused_name},
      {"vault name C:", [&] { return shown(join_vault_name(parent, "C:")); }, refused_name},
      {"vault name /", [&] { return shown(join_vault_name(parent, "/")); }, refused_name},
      {"vault name /abs", [&] { return shown(join_vault_name(parent, "/abs")); }, refused_name},
      {"day 2025-02-30",
       [] { return shown_bool(files::journal::note_day("journal/2025-02-30.md")); }, "true"},
      {"day .bak", [] { return shown_bool(files::journal::note_day("journal/2025-03-05.md.bak")); },
       "false"},
      {"day month 13", [] { return shown_bool(files::journal::note_day("journal/2025-13-01.md")); },
       "false"},
      {"day in sub",
       [] { return shown_bool(files::journal::note_day("journal/sub/2025-03-05.md")); }, "false"},
      {"day at top", [] { return shown_bool(files::journal::note_day("2025-03-05.md")); }, "false"},
      {"day .MD", [] { return shown_bool(files::journal::note_day("journal/2025-03-05.MD")); },
       "false"},
      {"day Journal", [] { return shown_bool(files::journal::note_day("Journal/2025-03-05.md")); },
       "false"},
      {"day 00", [] { return shown_bool(files::journal::is_day_shape("2025-03-00")); }, "false"},
      {"day of path",
       [] {
         // The dash stands for an empty optional, so a path without a day would show up as a plain
         // mismatch.
         return std::string(files::journal::day_of_path("journal/2025-03-05.md").value_or("-"));
       },
       "2025-03-05"},
      {"Assets/x without assets",
       [&] { return shown_bool(files::folders::is_closed_to_moves(lone, "Assets/x")); }, "true"},
      {"Assets/x with both",
       [&] { return shown_bool(files::folders::is_closed_to_moves(both, "Assets/x")); }, "false"},
      {"assets/x with both",
       [&] { return shown_bool(files::folders::is_closed_to_moves(both, "assets/x")); }, "true"},
      {"journal day closed",
       [&] {
         // The vault "lone" has no journal folder, so the answer follows from the path's form and
         // not from a file on disk.
         return shown_bool(files::folders::is_closed_to_moves(lone, "journal/2025-03-05.md"));
       },
       "true"},
      {"other folder open",
       [&] { return shown_bool(files::folders::is_closed_to_moves(lone, "Notes/x.md")); }, "false"},
      {"hidden segment", [] { return shown_bool(files::folders::has_hidden_segment("a/.b/c")); },
       "true"},
      {"key of abc", [] { return root_fingerprint("abc"); }, "e71fa2190541574b"},
      {"cannot resolve empty", [] { return shown(canonicalize_lenient("")); },
       "error: invalid path: cannot resolve: "},
      {"cannot resolve ..", [] { return shown(canonicalize_lenient("nowhere/..")); },
       "error: invalid path: cannot resolve: nowhere/.."},
      {"missing tail kept", [&] { return shown(canonicalize_lenient(lone / "New" / "Deeper")); },
       (lone / "New" / "Deeper").native()},
      {"a long missing tail kept",
       [&] {
         stdfs::path deep = lone;
         // Each step adds "/a", so the path grows by 2000 bytes. On Linux, where PATH_MAX is 4096,
         // that stays below the limit for a usual temporary folder, and the row tests depth and
         // not length.
         for (int i = 0; i < 1000; ++i) deep /= "a";
         // Comparing here keeps a failure down to one word; returning the path would print over
         // 2000 bytes. The "too long" row cuts its text for the same reason: the first 37
         // characters are the sentence and one slash.
         return shown(canonicalize_lenient(deep)) == deep.native() ? "kept" : "changed";
       },
       "kept"},
      {"too long",
       [] { return shown(canonicalize_lenient(std::string(PATH_MAX, '/'))).substr(0, 37); },
       "error: invalid path: path too long: /"},
      {"content hash of nothing", [] { return files::content_hash(""); }, "cbf29ce484222325"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

// One folder must have one id however its path is spelled, or the same vault could be listed
// twice.
TEST(CanonicalRoot, LinksAndRelativeStepsResolveToOneId) {
  TempDir tmp;
  stdfs::create_directories(tmp / "real" / "sub");
  stdfs::create_directory_symlink(tmp / "real", tmp / "link");
  auto direct = canonical_root_with_key(tmp / "real");
  // Without this check the comparisons below could pass with the same error on both sides.
  ASSERT_TRUE(direct);
  EXPECT_EQ(canonical_root_with_key(tmp / "link"), direct);
  // The step back goes through a folder that exists, so it can be resolved; the table above shows
  // "nowhere/.." being refused.
  EXPECT_EQ(canonical_root_with_key(tmp / "real" / "sub" / ".."), direct);
  // A vault about to be created already has its final id.
  auto later = canonical_root_with_key(tmp / "link" / "Later");
  // The link is followed although the last part is missing: link/Later becomes real/Later before
  // the fingerprint is taken. The expected text is built from the temporary folder's own path, so
  // that path must itself be free of links.
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, root_fingerprint((tmp / "real" / "Later").native()));
}

TEST(CanonicalRoot, RefusesAPathThatIsNotUtf8) {
  TempDir tmp;
  // Two folders whose names differ only in bytes that are not UTF-8 would
  // read as the same text and so get the same id.
  for (std::string name : {std::string("Notes\xff"), std::string("Notes\xfe")}) {
    // The folder is really made, so the refusal comes from the bytes of its name and not from a
    // missing folder.
    stdfs::create_directory(tmp / name);
    auto root = canonical_root(tmp / name);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().kind(), CommandError::Kind::InvalidPath);
    // The bad byte is shown as the replacement character U+FFFD, which is ef bf bd in UTF-8. Both
    // names therefore give the same sentence, which is just the clash that the refusal prevents.
    EXPECT_EQ(root.error().message(), "invalid path: a vault folder's path must be valid UTF-8: " +
                                          (tmp / "Notes").native() + "\xef\xbf\xbd");
  }
}

TEST(VaultIdText, ParsesThirtyTwoDigitsAndRefusesOtherForms) {
  // Two digits make one byte, so these 32 give 16 bytes: the pair "55" at offset 10 is byte 5, and
  // the last pair "fF" is byte 15. The mixed case checks that both cases are read.
  const std::string digits = "00112233445566778899aAbBcCdDeEfF";
  // White space around the digits is dropped, as a pasted id may carry a line end.
  auto id = vault_id_from_hex("  " + digits + "\n");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->bytes[0], 0x00);
  EXPECT_EQ(id->bytes[5], 0x55);
  EXPECT_EQ(id->bytes[15], 0xff);
  // Writing uses lower case, so an id that was read in mixed case comes back in a single form.
  EXPECT_EQ(vault_id_hex(*id), "00112233445566778899aabbccddeeff");
  // The forms are 31 digits, 33 digits, a letter past f, a sign, and nothing. The "g" and "+" rows
  // have the right length of 32, so a length check alone would let them through; a sign is also
  // something that common number parsers accept.
  for (std::string bad : {digits.substr(1), digits + "0", "g" + digits.substr(1),
                          "+" + digits.substr(1), std::string()}) {
    auto refused = vault_id_from_hex(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "sync error: not a valid vault id: " + bad);
  }
}

TEST(DefaultLocation, DocumentsFolderElseHome) {
  TempDir tmp;
  // The comment and the desktop entry have to be skipped to reach the documents entry, and $HOME
  // inside the value has to be replaced: with HOME at /home/u, "$HOME/Papers" becomes
  // /home/u/Papers, and "Nolvi" is added below it.
  write_file(tmp / "config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  write_file(tmp / "abs" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  {
    ScopedEnv env{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", (tmp / "config").c_str()}};
    EXPECT_EQ(shown(default_vault_location()), "/home/u/Papers/Nolvi");
    EXPECT_EQ(shown(default_vault_path("Work")), "/home/u/Papers/Nolvi/Work");
    // The default location applies the same name rule as join_vault_name, so a name cannot reach
    // into a deeper folder.
    EXPECT_EQ(shown(default_vault_path("a/b")),
              "error: invalid path: vault name must be a single folder name");
  }
  {
    // An absolute entry is taken as it is, without HOME in front.
    ScopedEnv env{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", (tmp / "abs").c_str()}};
    EXPECT_EQ(shown(default_vault_location()), "/srv/docs/Nolvi");
  }
  {
    // The folder "none" is never made, so there is no user-dirs file to read and the location
    // falls back to HOME itself, not to a guessed documents folder.
    ScopedEnv env{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", (tmp / "none").c_str()}};
    EXPECT_EQ(shown(default_vault_location()), "/home/u/Nolvi");
  }
  {
    // With neither variable there is no base to build on, and the answer is an error, not a
    // relative path.
    ScopedEnv env{{"HOME", nullptr}, {"XDG_CONFIG_HOME", nullptr}};
    EXPECT_EQ(shown(default_vault_location()),
              "error: vault error: no default vault location on this platform");
  }
}

TEST(RecoveredVault, TakesTheFirstFreeNumberedName) {
  TempDir tmp;
  stdfs::create_directory(tmp / "Work");
  stdfs::create_directory(tmp / "Work 2");
  // Numbering starts at 2 after the bare name, so with "Work" and "Work 2" on disk the next is
  // "Work 3". The result is the folder's name alone, without its parent.
  EXPECT_EQ(shown(place_recovered_vault(tmp.path(), "Work", {}, {})), "Work 3");

  // A name whose id is taken by the caller or by a configured vault is
  // passed over like an existing folder.
  auto key3 = canonical_root_with_key(tmp / "Work 3");
  auto key4 = canonical_root_with_key(tmp / "Work 4");
  ASSERT_TRUE(key3 && key4);
  // The configured path points elsewhere on purpose: it is the id that makes "Work 4" taken.
  std::vector<Vault> configured = {Vault{*key4, "W", "/elsewhere"}};
  // "Work" and "Work 2" exist on disk, "Work 3" is in the caller's set and "Work 4" is configured,
  // which leaves "Work 5".
  EXPECT_EQ(shown(place_recovered_vault(tmp.path(), "Work", {*key3}, configured)), "Work 5");
  EXPECT_EQ(shown(place_recovered_vault(tmp.path(), "a/b", {}, {})),
            "error: invalid path: vault name must be a single folder name");
}

TEST(RecoveredVault, RefusesWhenAllThousandNamesAreTaken) {
  TempDir tmp;
  std::set<std::string> taken;
  for (int n = 1; n <= 1000; ++n) {
    // The first name has no number and there is no "Work 1", so the thousand names run from "Work"
    // to "Work 1000".
    std::string name = n == 1 ? "Work" : "Work " + std::to_string(n);
    // No folder is made: an id can be computed for a missing folder, and a taken id is enough to
    // block its name.
    taken.insert(*canonical_root_with_key(tmp / name));
  }
  // The search has an end; it gives up here and does not go on to "Work 1001".
  EXPECT_EQ(shown(place_recovered_vault(tmp.path(), "Work", taken, {})),
            "error: vault error: no free vault name near Work");
}

}  // namespace
}  // namespace nolvi::features::vaults

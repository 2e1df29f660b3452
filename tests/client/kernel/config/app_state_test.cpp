/*
 * Exercises loading, committing and reloading the config document against real files in a
 * temporary folder, checking both the bytes on disk and the text held in memory. A test usually
 * loads with `AppState::load_from`, edits through `commit_document` or the file itself, then
 * compares `render_current` with the file. The two may differ after a load, because a missing
 * version is added in memory first and reaches the file with a later successful commit. A commit
 * or reload that fails must leave both as they were. Changes to the process, such as its
 * environment or resource limits, are undone within the test that makes them.
 */
#include "client/kernel/config/app_state.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/kernel/config/file_text.hpp"
#include "client/kernel/config/utf8_check.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::kernel::config {
namespace {

using nolvi::test::TempDir;
using testing::read_text;
using testing::write_text;

// Renders the document the state holds, without looking at the file. A failed render marks the
// test as failed and yields an empty string, so the caller's comparison still runs instead of
// reading an absent value.
std::string memory_text(AppState& state) {
  auto text = render_current(state);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Commits one string value through the same path as any other edit. A missing section is created
// by `doc.table`, so this also serves to add tables. The value is always written as a TOML string:
// setting `x = 1` to 2 this way gives `x = "2"`.
Result<void> set_in(AppState& state, std::string section, std::string key, std::string value) {
  return commit_document(state, [=](Document& doc) -> Result<void> {
    auto t = doc.table(section);
    // A section that is no table and a key that can't be set end in the same config error, which
    // makes `commit_document` give up the write.
    if (!t || !t->set(key, value)) return std::unexpected(CommandError::config("not a table"));
    return {};
  });
}

// Gives each test its own folder and a config path in it. No file exists at that path until the
// test writes one.
class ConfigFile : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from `dir`, so it has to stay declared after it: members are initialised in
  // declaration order.
  std::filesystem::path path = dir.path() / "config.toml";

  // Loads `path` and hands over the state. With no state to return, a failed load aborts the whole
  // test program, after the expectation above has recorded the error text.
  AppState load_ok() {
    auto state = AppState::load_from(path);
    EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().message());
    if (!state) std::abort();
    return std::move(*state);
  }
  // Loads `path` expecting a refusal and returns its message. An unexpected success gives an empty
  // string, which fails the caller's comparison too.
  std::string load_error() {
    auto state = AppState::load_from(path);
    EXPECT_FALSE(state.has_value());
    return state ? std::string() : state.error().message();
  }
};

TEST_F(ConfigFile, NoFileLoadsVersionOneAndCreatesOnlyTheFolder) {
  // Two levels of the path are missing, so the load has to create parents and not just the last
  // folder.
  path = dir.path() / "nested" / "nolvi" / "config.toml";
  AppState state = load_ok();
  EXPECT_EQ(memory_text(state), "version = 1\n");
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ConfigFile, LoadFindsTheFileNamedByTheEnvironment) {
  write_text(path, "[a]\nx = 1\n");
  ::setenv("NOLVI_CONFIG", path.c_str(), 1);
  auto state = AppState::load();
  ::unsetenv("NOLVI_CONFIG");
  // The variable is already unset here. An ASSERT returns from the test at once, and set any later
  // the variable would leak into the tests that follow.
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->config_path(), path);
  EXPECT_EQ(memory_text(*state), "version = 1\n\n[a]\nx = 1\n");
}

// The version line appears in memory, while the file keeps its zero bytes: loading alone never
// counts as a reason to write.
TEST_F(ConfigFile, EmptyFileLoadsLikeNoFileAndIsNotWritten) {
  write_text(path, "");
  AppState state = load_ok();
  EXPECT_EQ(memory_text(state), "version = 1\n");
  EXPECT_EQ(read_text(path), "");
}

TEST_F(ConfigFile, InvalidUtf8GivesTheDecodersText) {
  // The text before the bad byte, `a = "12345`, is ten bytes long, so 0xFF sits at index 10.
  write_text(path, "a = \"12345\xFF");
  EXPECT_EQ(load_error(), "config error: invalid utf-8 sequence of 1 bytes from index 10");
}

// The index is where the valid text ends, and the length counts the bytes that still formed a
// legal start. In `a\xE2\x82x` two bytes fit a three-byte sequence before `x` breaks it, giving 2
// bytes from index 1. In `a\xE0\x80\x80` the second byte is already illegal after E0, giving 1.
// Input that simply stops inside a sequence is called incomplete instead.
TEST(Utf8Error, NamesTheBadSequenceAndWhereTheValidTextEnds) {
  struct Case {
    std::string_view bytes;
    const char* text;
  } cases[] = {
      {"plain ascii", nullptr},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr},
      {"0123456789\xFF", "invalid utf-8 sequence of 1 bytes from index 10"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"ok\xF0", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    auto err = utf8_error(c.bytes);
    if (c.text == nullptr) {
      EXPECT_FALSE(err.has_value()) << *err;
    } else {
      // Bytes wrongly accepted show up as the word "valid" in the failure output rather than as
      // access to an empty optional.
      EXPECT_EQ(err.value_or("valid"), c.text);
    }
  }
}

TEST_F(ConfigFile, SyntaxErrorGivesThePositionAndTheMarkedLine) {
  // The second equals sign is the error: twelve letters of key, a space, the first sign and
  // another space put it in column 16.
  write_text(path, "[appearance]\ncolor_scheme = = \"dark\"\n");
  std::string message = load_error();
  EXPECT_TRUE(
      message.starts_with("config error: TOML parse error at line 2, column 16\n"
                          "  |\n"
                          "2 | color_scheme = = \"dark\"\n"
                          "  |                ^\n"))
      << message;
}

TEST_F(ConfigFile, UnreadableContentIsAnIoError) {
  // A directory at the path is reported as an io error, unlike the pipe and device in the next
  // test, which are refused as config errors by their file type.
  std::filesystem::create_directory(path);
  EXPECT_TRUE(load_error().starts_with("io error: ")) << load_error();
}

TEST_F(ConfigFile, OnlyASmallRegularFileIsReadAndAtOnce) {
  // A pipe without a writer would block the start for ever; a device or a
  // huge file would read until memory runs out.
  struct Case {
    const char* name;
    // Puts the case's object at the given path, which must be free when this runs.
    std::function<void(const std::filesystem::path&)> make;
    std::string message;
  };
  const Case cases[] = {
      {"pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "config error: the config file is a pipe, not a regular file; nothing was read"},
      {"endless device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "config error: the config file is a character device, not a regular file; nothing was "
       "read"},
      {"50 MB file",
       [](const auto& p) {
         write_text(p, "version = 1\n");
         // Grows the file to its size without writing the content out, so the case stays cheap.
         // 50,000,000 is well over the bound of 4,194,304 bytes.
         std::filesystem::resize_file(p, 50'000'000);
       },
       "config error: the config file holds 50000000 bytes, more than the 4194304 a config file "
       "may hold"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left. `remove` doesn't follow a symlink, so this takes away
    // the link and not `/dev/zero`; in the first round there is nothing to remove, which is no
    // error.
    std::filesystem::remove(path);
    c.make(path);
    EXPECT_EQ(load_error(), c.message) << c.name;
  }
}

TEST_F(ConfigFile, ALinkedFileIsWrittenThroughToItsTarget) {
  // Dotfile managers keep the file as a link into their own folder.
  std::filesystem::path target = dir.path() / "dotfiles" / "nolvi.toml";
  std::filesystem::create_directories(target.parent_path());
  write_text(target, "[appearance]\ncolor_scheme = \"dark\"\n");
  // Sets the mode explicitly, so the check below doesn't depend on the umask. A write that
  // replaces the file has to carry these bits over to the new one.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // The link's text is relative and resolves against the folder that holds the link, not the
  // working directory. The commit must leave both the link and this text alone.
  std::filesystem::create_symlink("dotfiles/nolvi.toml", path);
  AppState state = load_ok();
  ASSERT_TRUE(set_in(state, "appearance", "color_scheme", "light"));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(std::filesystem::read_symlink(path), "dotfiles/nolvi.toml");
  EXPECT_EQ(read_text(target), "version = 1\n\n[appearance]\ncolor_scheme = \"light\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Masks off the file type that `st_mode` also holds, leaving the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The write's temporary file lived in the target's folder, and is gone.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".nolvi-write-")) << e.path();
}

// A file is swept only if its name is the prefix plus six characters and it is old enough. The
// four files vary one condition at a time, so a looser match on name or age would delete one that
// must stay.
TEST_F(ConfigFile, LoadingSweepsTemporaryFilesOfInterruptedWritesOnly) {
  auto make = [&](const std::string& name, std::chrono::minutes age) {
    write_text(dir.path() / name, "a whole copy of the config");
    auto when = std::filesystem::file_time_type::clock::now() - age;
    std::filesystem::last_write_time(dir.path() / name, when);
  };
  make(".nolvi-write-AbC123", std::chrono::minutes(30));       // left by a kill
  make(".nolvi-write-Zz9yX0", std::chrono::minutes(0));        // a write running now
  make(".nolvi-write-longer-name", std::chrono::minutes(30));  // not ours
  // The pattern has to match the whole name: here it stands at the end, behind other text.
  make("notes.nolvi-write-AbC123", std::chrono::minutes(30));
  // Starts before the load, since the sweep and its log record happen inside it.
  log::CaptureLog capture;
  load_ok();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".nolvi-write-AbC123"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".nolvi-write-Zz9yX0"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".nolvi-write-longer-name"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "notes.nolvi-write-AbC123"));
  auto swept = capture.with_message("removed temporary files left by interrupted config writes");
  // One record covers the whole sweep and carries the number of files as text.
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].field("count"), "1");
}

// Refusal needs an integer greater than 1. Everything else loads, including `"7"` and `2.5`, which
// are larger in value but aren't integers.
TEST_F(ConfigFile, OnlyANewerIntegerVersionIsRefused) {
  write_text(path, "version = 2\n");
  EXPECT_EQ(load_error(),
            "config error: config version 2 is newer than this build supports (1); upgrade Nolvi");

  for (std::string version : {"1", "0", "-3", "\"7\"", "2.5", "true"}) {
    std::string text = "version = " + version + "   # kept\n\n[a]\nx = 1\n";
    write_text(path, text);
    AppState state = load_ok();
    // Committing shows that an existing version key is left exactly as written, comment included,
    // whatever its type. Only a document without the key gains one.
    ASSERT_TRUE(set_in(state, "a", "x", "changed"));
    std::string expected = text;
    expected.replace(expected.find("x = 1"), 5, "x = \"changed\"");
    EXPECT_EQ(read_text(path), expected) << version;
  }
}

// Mixes uneven spacing, a tab indent, doubled blank lines, trailing comments and both quote
// styles, so a writer that reformats anything changes some byte. It has no version, and vault `b`
// stands before `a`, so sorting would show as well.
const char* const kFixture =
    "# My Nolvi settings\n"
    "\n"
    "# Looks\n"
    "[appearance]\n"
    "color_scheme   =  \"dark\"   # or light\n"
    "\tsidebar_width=300\n"
    "\n"
    "\n"
    "[sync]   # relay\n"
    "  relay = 'https://relay.example'\n"
    "\n"
    "[[vaults]]\n"
    "id = \"b\"\n"
    "name = \"Beta\"\n"
    "path = \"notes\"\n"
    "\n"
    "[[vaults]]\n"
    "id = \"a\"\n"
    "name = \"Alpha\"\n"
    "path = '/home/me/Alpha'  # absolute\n";

TEST_F(ConfigFile, ASectionWriteChangesNoOtherByte) {
  write_text(path, kFixture);
  AppState state = load_ok();
  ASSERT_TRUE(set_in(state, "sync", "relay", "https://other.example"));
  std::string expected = kFixture;
  // The version goes after the opening comment but above `# Looks`, which belongs to the
  // `[appearance]` header below it.
  expected.insert(expected.find("# Looks"), "version = 1\n\n");
  // The 23 bytes replaced are the old address with its single quotes; the new value comes out in
  // double quotes. The two spaces of indent before the key stay.
  expected.replace(expected.find("'https://relay.example'"), 23, "\"https://other.example\"");
  EXPECT_EQ(read_text(path), expected);
  EXPECT_EQ(memory_text(state), expected);

  // The second write adds no second version.
  log::CaptureLog capture;
  ASSERT_TRUE(set_in(state, "appearance", "color_scheme", "light"));
  expected.replace(expected.find("\"dark\""), 6, "\"light\"");
  EXPECT_EQ(read_text(path), expected);
  // Only the second commit falls within the capture, so exactly one record is expected.
  auto committed = capture.with_message("config write committed");
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].level, log::Level::Debug);
  EXPECT_EQ(committed[0].target, "nolvi_client_lib::kernel::config");
  // The caller is named relative to the source tree, not the build machine.
  EXPECT_TRUE(committed[0].field("caller").value_or("").starts_with(
      "tests/client/kernel/config/app_state_test.cpp:"))
      << committed[0].field("caller").value_or("");
}

TEST_F(ConfigFile, VaultsComeInFileOrderWithPathsAsWritten) {
  write_text(path, kFixture);
  AppState state = load_ok();
  auto list = vaults(state);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_EQ((*list)[0].name, "Beta");
  // A relative path is returned untouched, not resolved against the config folder.
  EXPECT_EQ((*list)[0].path, "notes");
  EXPECT_EQ((*list)[1].id, "a");
  EXPECT_EQ((*list)[1].path, "/home/me/Alpha");
}

// Each of these texts is valid TOML and loads without complaint. A wrong shape comes to light only
// when `vaults` reads the entries, and an absent list is simply an empty one.
TEST_F(ConfigFile, VaultsThatDontReadAreConfigErrors) {
  struct Case {
    const char* text;
    const char* message_start;
  } cases[] = {
      {"", nullptr},
      // Positions are those of the document as held, which gained its version.
      {"[[vaults]]\nid = \"a\"\nname = \"A\"\n",
       "config error: TOML parse error at line 3, column 1\n  |\n3 | [[vaults]]\n  | ^\nmissing "
       "field `path`"},
      {"version = 1\nvaults = \"x\"\n", "config error: TOML parse error at line 2, column 10\n"},
      {"[[vaults]]\nid = \"a\"\nname = \"A\"\npath = 3\n",
       "config error: TOML parse error at line 6, column 8\n"},
  };
  for (const auto& c : cases) {
    write_text(path, c.text);
    AppState state = load_ok();
    auto list = vaults(state);
    if (c.message_start == nullptr) {
      ASSERT_TRUE(list);
      EXPECT_TRUE(list->empty());
      continue;
    }
    ASSERT_FALSE(list) << c.text;
    EXPECT_EQ(list.error().kind(), CommandError::Kind::Config);
    EXPECT_TRUE(list.error().message().starts_with(c.message_start)) << list.error().message();
  }
}

// Keeps files from growing past a few bytes in this process, so that a write
// fails the way a full disk makes it fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write that crosses the
    // limit return an error instead, so this must come before the limit is lowered.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Lowers the soft limit only. An unprivileged process may raise that again up to the hard
    // limit, but could not undo a lowered hard limit.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the constructor's steps in reverse, so the signal stays ignored for as long as the
  // small limit is in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

TEST_F(ConfigFile, AFailedWriteLeavesMemoryAndFileAsTheyWere) {
  write_text(path, "[a]\nx = \"old\"\n");
  AppState state = load_ok();
  std::string before = memory_text(state);
  Result<void> r;
  {
    // The limit covers the whole process, including test output that goes to a file, so it is held
    // for this one call and lifted before the checks.
    FileSizeLimit limit(4);
    r = set_in(state, "a", "x", "new");
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Io);
  EXPECT_EQ(memory_text(state), before);
  EXPECT_EQ(read_text(path), "[a]\nx = \"old\"\n");
  // The config file must be the only entry left, which proves that a failed write cleans up its
  // temporary file.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "config.toml");
}

TEST_F(ConfigFile, AnOwnersRefusalWritesNothing) {
  write_text(path, "[a]\nx = 1\n");
  AppState state = load_ok();
  // The callback changes the document first and then refuses. The change must reach neither the
  // file nor the document in memory, so an owner may return an error halfway through its edits.
  auto r = commit_document(state, [](Document& doc) -> Result<void> {
    (void)doc.table("a")->set("x", 2);
    return std::unexpected(CommandError::config("`a` is not what I expected"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(path), "[a]\nx = 1\n");
  EXPECT_EQ(memory_text(state), "version = 1\n\n[a]\nx = 1\n");
}

TEST_F(ConfigFile, AWriteThatWouldOutgrowTheReaderIsRefused) {
  write_text(path, "[a]\nx = 1\n");
  AppState state = load_ok();
  // Just under the bound is written; one byte more would leave a file that
  // no later start could load.
  const std::string fits_text = "version = 1\n\n[a]\nx = 1\ny = \"\"\n";
  // The text around the empty value takes 30 bytes, so a value of this length fills the file to
  // exactly `kMaxConfigBytes`. The bound itself is still allowed.
  const std::size_t room = kMaxConfigBytes - fits_text.size();
  ASSERT_TRUE(set_in(state, "a", "y", std::string(room, 'f')));
  const std::string fitting = read_text(path);
  EXPECT_EQ(fitting.size(), kMaxConfigBytes);

  // Replaces the value just written with one a byte longer, for a total of one over the bound. The
  // message has to report that full size, not the size of the value.
  auto r = set_in(state, "a", "y", std::string(room + 1, 'g'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("config error: the config file would hold {} bytes, more than the {} a "
                        "config file may hold; nothing was written",
                        kMaxConfigBytes + 1, kMaxConfigBytes));
  EXPECT_EQ(read_text(path), fitting);
  EXPECT_EQ(memory_text(state), fitting);
  EXPECT_TRUE(AppState::load_from(path).has_value());
}

TEST_F(ConfigFile, AHolderThatThrowsBreaksTheLockForGood) {
  write_text(path, "[a]\nx = 1\n");
  AppState state = load_ok();
  // The exception passes through to the caller, but it leaves the lock marked as broken, since the
  // edit may have stopped partway.
  EXPECT_THROW((void)commit_document(
                   state, [](Document&) -> Result<void> { throw std::runtime_error("crash"); }),
               std::runtime_error);
  const std::string poisoned = "config error: config lock poisoned";
  EXPECT_EQ(lock_config(state).error().message(), poisoned);
  EXPECT_EQ(vaults(state).error().message(), poisoned);
  EXPECT_EQ(set_in(state, "a", "x", "2").error().message(), poisoned);
  // A good file on disk doesn't repair the state. `reload` fails on the lock like the other calls,
  // and the file keeps the outside text.
  write_text(path, "[a]\nx = 3\n");
  EXPECT_EQ(reload(state).error().message(), poisoned);
  EXPECT_EQ(read_text(path), "[a]\nx = 3\n");
}

TEST_F(ConfigFile, ReloadTakesInAnOutsideEditOrKeepsTheOldDocument) {
  write_text(path, "[a]\nx = 1\n");
  AppState state = load_ok();
  write_text(path, "[a]\nx = 2 # edited\n");
  ASSERT_TRUE(reload(state));
  EXPECT_EQ(memory_text(state), "version = 1\n\n[a]\nx = 2 # edited\n");
  // A refused file replaces nothing: the edit taken in by the earlier reload stays in memory.
  write_text(path, "version = 9\n");
  EXPECT_EQ(reload(state).error().message(),
            "config error: config version 9 is newer than this build supports (1); upgrade Nolvi");
  EXPECT_EQ(memory_text(state), "version = 1\n\n[a]\nx = 2 # edited\n");
}

TEST_F(ConfigFile, AWriteNeverOverwritesAnOutsideEditItCouldNotRead) {
  write_text(path, "[a]\nx = 1\n");
  AppState state = load_ok();
  const std::string typo = "[a]\nx = 1\ny = \"unterminated\n# my careful notes\n";
  write_text(path, typo);
  ASSERT_FALSE(reload(state));

  auto r = set_in(state, "b", "k", "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("config error: TOML parse error at line 3, column"))
      << r.error().message();
  EXPECT_EQ(read_text(path), typo);
  EXPECT_EQ(memory_text(state), "version = 1\n\n[a]\nx = 1\n");

  // Once the file reads again, the write lands on top of the user's text.
  const std::string fixed = "[a]\nx = 1\ny = \"terminated\"\n# my careful notes\n";
  write_text(path, fixed);
  ASSERT_TRUE(set_in(state, "b", "k", "v"));
  // The outside edit survives with its comment, the version is added, and the new table follows
  // after a blank line.
  EXPECT_EQ(read_text(path), "version = 1\n\n" + fixed + "\n[b]\nk = \"v\"\n");
  EXPECT_EQ(memory_text(state), read_text(path));
}

// A file that is gone or empty when a write comes (deleted, or truncated by
// an editor about to rewrite it) holds nothing to keep: the write builds on
// the document in memory and every other section survives.
TEST_F(ConfigFile, AWriteToAGoneOrEmptiedFileKeepsTheOtherSections) {
  const std::string original = "# keep\n[a]\nx = \"1\"\n\n[[vaults]]\nid = \"v\"\n";
  // The first round deletes the file, the second leaves it there with zero bytes.
  for (const bool remove : {true, false}) {
    write_text(path, original);
    AppState state = load_ok();
    if (remove) {
      std::filesystem::remove(path);
    } else {
      write_text(path, "");
    }
    ASSERT_TRUE(set_in(state, "c", "z", "3"));
    const std::string text = read_text(path);
    // Searches for the pieces that must survive, so the test doesn't fix where the version and the
    // new section land.
    EXPECT_NE(text.find("# keep\n[a]\nx = \"1\""), std::string::npos) << text;
    EXPECT_NE(text.find("[[vaults]]\nid = \"v\""), std::string::npos) << text;
    EXPECT_NE(text.find("[c]\nz = \"3\""), std::string::npos) << text;
    EXPECT_EQ(memory_text(state), text);
  }
}

TEST_F(ConfigFile, AWriteRefusesAFileThatBecameTooNew) {
  write_text(path, "[a]\nx = 1\n");
  AppState state = load_ok();
  // The file turns too new after the load, so only the fresh read inside the commit can notice it.
  // The version check applies there just as it does at the start.
  write_text(path, "version = 3\n[a]\nx = 1\n");
  auto r = set_in(state, "a", "x", "2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "config error: config version 3 is newer than this build supports (1); upgrade Nolvi");
  EXPECT_EQ(read_text(path), "version = 3\n[a]\nx = 1\n");
}

}  // namespace
}  // namespace nolvi::kernel::config

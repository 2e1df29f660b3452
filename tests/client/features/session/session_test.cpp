/*
 * Calls the workspace session and open-at-launch commands from outside and compares the reply, the
 * captured log and the text left on disk. Reading a session never fails here: a bad file becomes
 * the empty session with a warning. Setting one refuses arguments of the wrong shape, repairs the
 * rest and writes it as version 3, unless the file on disk is newer. The session tests share one
 * store over state/session.json and a config that names the vaults, while the launch preference
 * lives in the config file itself.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/base/path_text.hpp"
#include "client/features/session/session.hpp"
#include "client/support/command_fixture.hpp"

namespace nolvi::features::session {
namespace {

namespace js = base::json_strict;

constexpr std::string_view kEmpty = R"({"version":3,"active_vault_id":null,"vaults":{}})";

// extra is pasted in before the closing brace, so it must bring its own leading comma. recent and
// expanded are both required: an entry without one of them makes the whole file malformed.
std::string context(std::string_view extra = "") {
  return fmt::format(R"({{"recent":[],"expanded":[]{}}})", extra);
}

class SessionFile : public test::CommandFixture {
 protected:
  // The vaults the sessions name are configured: a session keeps contexts
  // only for those.
  SessionFile() {
    // store is already built here, since member initialisers run before the constructor body. The
    // fixture keeps the same pointer, so a test can reach the lock that the commands use.
    app().states().manage(store);
    std::string text = "version = 1\n";
    // An entry for an id outside this list, such as "gone", is dropped when a session is set.
    for (const char* id : {"v", "v1", "v2", "a", "b", "g", "w", "x", "y", "z"}) {
      const std::filesystem::path folder = tmp() / "vaults" / id;
      std::filesystem::create_directories(folder);
      text += fmt::format("\n[[vaults]]\nid = \"{}\"\nname = \"{}\"\npath = \"{}\"\n", id, id,
                          folder.string());
    }
    use_config(text);
  }
  std::filesystem::path file() const { return tmp() / "state" / "session.json"; }
  // Writes any text at all, valid JSON or not. The temporary stream closes at the end of the
  // statement, so the text is on disk before the next command reads it.
  void put(std::string_view text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  std::string on_disk() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Reply get() { return call(commands(), "get_workspace_session"); }
  // The text goes through Json::parse first, so it has to be valid JSON; broken text can only be
  // tried through put().
  Reply set(std::string_view session) {
    return call(commands(), "set_workspace_session", {{"session", Json::parse(session)}});
  }
  std::shared_ptr<WorkspaceSessionStore> store = std::make_shared<WorkspaceSessionStore>(file());
};

TEST_F(SessionFile, NoFileIsTheEmptySessionSilently) {
  log::CaptureLog logs;
  EXPECT_EQ(get().value.dump(), kEmpty);
  EXPECT_TRUE(logs.events().empty());
}

// Both versions read as empty, but only the older file is replaced. For the newer one the set
// still answers ok with null, and just the log tells that nothing was written.
TEST_F(SessionFile, OtherVersionsAreEmptyAndANewerFileIsNeverOverwritten) {
  for (int version : {2, 4}) {
    const std::string text =
        fmt::format(R"({{"version":{},"vaults":{{"v":{}}}}})", version, context());
    put(text);
    log::CaptureLog logs;
    EXPECT_EQ(get().value.dump(), kEmpty);
    const auto warned =
        logs.with_message("unsupported workspace session version; using empty session");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("version"), std::to_string(version));
    EXPECT_EQ(warned[0].field("expected"), "3");
    Reply r = set(R"({"version":3,"active_vault_id":"v"})");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_null());
    if (version == 2) {
      EXPECT_EQ(on_disk(),
                "{\n  \"version\": 3,\n  \"active_vault_id\": \"v\",\n  \"vaults\": {}\n}");
    } else {
      EXPECT_EQ(on_disk(), text);
      const auto skipped = logs.with_message("workspace session on disk is newer; skipping write");
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].field("disk_version"), "4");
    }
  }
}

TEST_F(SessionFile, MalformedFilesAreEmptyAndReplacedByTheNextSet) {
  // A version of 300 counts as malformed, not as unsupported like 2 or 4. One bad entry costs the
  // good ones too: b lacks recent, so a is lost with it. A repeated version or layout key is also
  // malformed, unlike a repeated vault id.
  const std::string cases[] = {
      R"({"version":300})",
      fmt::format(R"({{"version":3,"vaults":{{"a":{},"b":{{"expanded":[]}}}}}})", context()),
      R"({"version":3,"version":3})",
      R"({"version":3,"vaults":{"v":{"recent":[],"layout":null,"layout":{},"expanded":[]}}})",
      R"({"version":3} x)",
      "",
  };
  for (const std::string& text : cases) {
    put(text);
    log::CaptureLog logs;
    EXPECT_EQ(get().value.dump(), kEmpty) << text;
    EXPECT_EQ(logs.with_message("workspace session is malformed; using empty session").size(), 1u)
        << text;
    // The version in the argument is not what gets stored: 0 goes in and 3 is written.
    ASSERT_TRUE(set(R"({"version":0})").ok);
    EXPECT_EQ(on_disk(), "{\n  \"version\": 3,\n  \"active_vault_id\": null,\n  \"vaults\": {}\n}");
  }
}

TEST_F(SessionFile, AFileThatCannotBeReadIsTheEmptySession) {
  std::filesystem::create_directories(file().parent_path());
  // Run one by one in the loop below, each on a cleared path, because both create something at the
  // same place.
  const std::function<void()> makers[] = {
      [&] { std::filesystem::create_directory(file()); },
      // Waiting for a writer of a FIFO would hang the command for good.
      [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
  };
  for (const auto& make : makers) {
    std::filesystem::remove_all(file());
    make();
    log::CaptureLog logs;
    EXPECT_EQ(get().value.dump(), kEmpty);
    const auto warned = logs.with_message("workspace session read failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("path"), base::redacted_path(file()));
    EXPECT_NE(warned[0].field("error"), std::nullopt);
  }
}

TEST_F(SessionFile, AVaultIdGivenTwiceInTheFileKeepsTheLaterEntry) {
  // "now_strip_collapsed" is never read, so neither its type nor a second
  // one matters.
  put(R"({"version":3,"vaults":{"v":{"recent":["a"],"expanded":[]},)"
      R"("v":{"recent":["b"],"expanded":[],"now_strip_collapsed":1,"now_strip_collapsed":false}}})");
  // The later entry replaces the earlier one whole; the two recent lists are not joined.
  // now_strip_collapsed comes back as true although the file ends with false.
  const Json got = get().value;
  EXPECT_EQ(got["vaults"]["v"]["recent"].dump(), R"(["b"])");
  EXPECT_EQ(got["vaults"]["v"]["now_strip_collapsed"], true);
}

TEST_F(SessionFile, EntriesAreRepairedOnTheWayIn) {
  std::string recent;
  // Items 3 and 9 are empty and 5, 7 and 11 repeat r0, so 20 of the 25 remain, in their first
  // order.
  for (int i = 0; i < 25; ++i) {
    const std::string item = i == 3 || i == 9              ? ""
                             : i == 5 || i == 7 || i == 11 ? "r0"
                                                           : fmt::format("r{}", i);
    recent += (i ? "," : "") + fmt::format("\"{}\"", item);
  }
  // The tree has three groups: a at path [0,0], b at [0,1] and c at [1]. The inner col split
  // carries no ratios.
  const std::string two_groups =
      R"("layout":{"kind":"split","axis":"row","ratios":[1,1],"children":[)"
      R"({"kind":"split","axis":"col","children":[{"kind":"group","tabs":[{"id":"a"}]},)"
      R"({"kind":"group","tabs":[{"id":"b"}]}]},{"kind":"group","tabs":[{"id":"c"}]}]})";
  // The contexts below fill the ids in this order, with y twice: first the entry focused on
  // "first", then the one focused on [1].
  const std::string session = fmt::format(
      R"({{"version":0,"vaults":{{"":{},"g":{},"gone":{},"v":{},"w":{},"x":{},"y":{},"y":{},"z":{}}}}})",
      context(), context(R"(,"now_strip_open":true,"now_strip_collapsed":false)"), context(),
      fmt::format(R"({{"recent":[{}],"expanded":["e","e",""]}})", recent),
      context("," + two_groups + R"(,"focused_group":[0,7])"),
      context("," + two_groups + R"(,"focused_group":[1.0])"),
      context(R"(,"focused_group":"first")"), context(R"(,"focused_group":[1])"),
      context("," + two_groups + R"(,"focused_group":"first")"));
  ASSERT_TRUE(set(session).ok);
  const Json got = get().value;
  EXPECT_FALSE(got["vaults"].contains(""));
  EXPECT_EQ(got["vaults"]["g"]["now_strip_collapsed"], true);
  EXPECT_EQ(got["vaults"]["g"]["now_strip_open"], true);
  EXPECT_FALSE(got["vaults"].contains("gone"));  // no vault of that id is configured
  Json want_recent = Json::array();
  for (int i = 0; i < 25 && want_recent.size() < 20; ++i) {
    if (i == 3 || i == 9 || i == 5 || i == 7 || i == 11) continue;
    want_recent.push_back(fmt::format("r{}", i));
  }
  EXPECT_EQ(got["vaults"]["v"]["recent"], want_recent);
  EXPECT_EQ(got["vaults"]["v"]["expanded"].dump(), R"(["e"])");
  // Path [0,7] leads to no group, so the focus falls back to the first group at [0,0], as it does
  // for the string in z. In x, 1.0 is taken as the index 1.
  EXPECT_EQ(got["vaults"]["w"]["focused_group"].dump(), "[0,0]");
  EXPECT_EQ(got["vaults"]["x"]["focused_group"].dump(), "[1]");
  EXPECT_EQ(got["vaults"]["y"]["focused_group"].dump(), "[]");  // the later entry; root a group
  EXPECT_EQ(got["vaults"]["y"]["layout"].dump(), R"({"kind":"group","tabs":[],"active_tab":null})");
  EXPECT_EQ(got["vaults"]["z"]["focused_group"].dump(), "[0,0]");
  const std::string file = on_disk();
  EXPECT_TRUE(file.ends_with("}")) << file;
  // The indentation picks out the inner col split: its keys stand 12 spaces in and the root
  // split's only 8. It was given no ratios and is written with equal ones.
  EXPECT_NE(file.find("\"ratios\": [\n              1.0,\n              1.0\n            ]"),
            std::string::npos)
      << file;
}

TEST_F(SessionFile, ArgumentsBreakingTheRulesAreRefusedAndWriteNothing) {
  // In order: no version, a version that is too large, a number among the recent items, a number
  // for a boolean and a number for the active id. Repair doesn't reach wrong types; they refuse
  // the whole argument.
  const std::string_view cases[] = {
      R"({"vaults":{}})",
      R"({"version":256})",
      R"({"version":3,"vaults":{"v":{"recent":[1],"expanded":[]}}})",
      R"({"version":3,"vaults":{"v":{"recent":[],"expanded":[],"now_strip_open":1}}})",
      R"({"version":3,"active_vault_id":5})",
  };
  for (std::string_view text : cases) {
    Reply r = set(text);
    EXPECT_FALSE(r.ok) << text;
    EXPECT_TRUE(
        r.message().starts_with("invalid args `session` for command `set_workspace_session`"))
        << r.message();
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SessionFile, APoisonedLockGivesTheEmptySessionAndRefusesWrites) {
  put(fmt::format(R"({{"version":3,"active_vault_id":"v","vaults":{{"v":{}}}}})", context()));
  // The file holds a good session, so the empty reply below comes from the lock alone. Reading
  // falls back with a warning, while writing reports an error.
  store->lock.poison();
  log::CaptureLog logs;
  EXPECT_EQ(get().value.dump(), kEmpty);
  EXPECT_EQ(logs.with_message("workspace session lock poisoned; using empty session").size(), 1u);
  Reply r = set(R"({"version":3})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message(), "io error: workspace session lock poisoned");
}

TEST_F(SessionFile, RegisteringKeepsTheStoreAlreadyRegistered) {
  // The fixture's constructor has registered store already, so a second registration must leave
  // that pointer in place.
  register_session_states(app());
  EXPECT_EQ(app().states().try_get<WorkspaceSessionStore>(), store);
}

// Works on the config file only; no session store is registered here.
class LaunchPreferenceTest : public test::CommandFixture {
 protected:
  Reply get() { return call(commands(), "get_open_at_launch"); }
  Reply set(Json value) {
    return call(commands(), "set_open_at_launch", {{"openAtLaunch", value}});
  }
};

// preference is what the config says and resolved is what applies now. Without a section both are
// last_session, and with the journal module off a journal preference resolves to last_session but
// stays stored.
TEST_F(LaunchPreferenceTest, ReadsResolvesAndWritesTheSection) {
  const std::string head = "version = 1\n# top\n[editor]\nx = 1\n";
  use_config(head);
  EXPECT_EQ(get().value.dump(), R"({"preference":"last_session","resolved":"last_session"})");
  ASSERT_TRUE(set("journal").ok);
  // The new section goes to the end after a blank line, and the text before it, comment included,
  // stays as it was.
  EXPECT_EQ(read_config(), head + "\n[session]\nopen_at_launch = \"journal\"\n");
  EXPECT_EQ(get().value.dump(), R"({"preference":"journal","resolved":"journal"})");

  use_config(
      "version = 1\n[modules]\njournal = false\n[session]\nopen_at_launch = \"journal\"\nkept = "
      "1\n");
  EXPECT_EQ(get().value.dump(), R"({"preference":"journal","resolved":"last_session"})");
  ASSERT_TRUE(set("last_session").ok);
  // Only the value changes; the unrelated key in the same section survives.
  EXPECT_EQ(read_config(),
            "version = 1\n[modules]\njournal = false\n[session]\nopen_at_launch = "
            "\"last_session\"\nkept = 1\n");
}

// An inline table can be read, but set refuses to edit it and leaves the file as it was.
TEST_F(LaunchPreferenceTest, AnInlineTableReadsButIsNotWritten) {
  const std::string text = "version = 1\nsession = { open_at_launch = \"journal\" }\n";
  use_config(text);
  EXPECT_EQ(get().value["preference"], "journal");
  Reply r = set("last_session");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message(), "config error: `session` is not a table");
  EXPECT_EQ(read_config(), text);

  use_config("version = 1\n[session]\nopen_at_launch = \"later\"\n");
  EXPECT_EQ(get().value["kind"], "Config");
  ASSERT_TRUE(set("journal").ok);  // a bad value is replaced

  // The value is matched by case, and a wrong one is refused as an argument before it can become a
  // config error.
  r = set("Journal");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message().starts_with("invalid args `openAtLaunch`")) << r.message();
}

}  // namespace
}  // namespace nolvi::features::session

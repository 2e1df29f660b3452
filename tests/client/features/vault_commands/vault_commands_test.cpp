/*
 * Runs the vault commands against real folders, config text and SQLite stores in a temporary
 * directory, and checks both the reply and what is left on disk. VaultCommands sets up the shared
 * state and a fake adoption probe whose answer and call count the tests control. Reopen builds on
 * it with a closed vault that already has a sync store. A vault's id is derived from its folder
 * path and also names its folder under the data root, which is why moving a vault means moving its
 * store. Most refusals are followed by checks that config, stores and probe count haven't changed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/vault_commands/vault_commands.hpp"
#include "client/features/watch/watch.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/sql_rows.hpp"

namespace nolvi::features::vault_commands {
namespace {

namespace stdfs = std::filesystem;
using platform::shell::Json;

// Sixteen bytes as lower-case hex. It contains letters, so that an upper-case copy differs from it
// as text while naming the same bytes.
constexpr std::string_view kHex = "00112233445566778899aabbccddeeff";

// A megabyte of "a/a/...": far past PATH_MAX, refused before any walk.
std::string long_path() {
  // Grows by two bytes a turn and so stops at exactly 2^20, the 1048576 that the refusal below
  // quotes.
  std::string path;
  while (path.size() < (1u << 20)) path += "/a";
  return path;
}
std::string long_path_refusal() {
  // The message shows just the first 256 bytes of the path, then an ellipsis and the full length,
  // so a huge path doesn't end up whole in a dialog or a log.
  return "invalid path: path too long: " + long_path().substr(0, 256) + "\u2026 (1048576 bytes)";
}

// Returns the bytes unchanged. A file that can't be opened gives an empty string, so compare with
// known content where the file has to exist.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A line feed at the end closes the last line and doesn't start an empty one, so the count equals
// the number of line feeds in a text that ends with one.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The states the commands meet at start-up, with the data root and the home
// folder (the default vault location) in a temporary folder. The watcher is
// stopped in TearDown, before the log capture goes.
class VaultCommands : public test::CommandFixture {
 protected:
  log::CaptureLog capture;
  // Symbolic links are resolved up front, because the expected messages and config entries contain
  // these paths and are compared as exact text. The order of these members matters: data and home
  // are built from base, and env takes pointers into both.
  stdfs::path base = stdfs::canonical(tmp().path());
  stdfs::path data = base / "data";
  stdfs::path home = base / "home";
  // Points the data root and the home folder into the temporary directory before any command runs,
  // so a vault created by name lands there and not in the real home folder.
  test::ScopedEnv env{
      {"NOLVI_DATA", data.c_str()}, {"HOME", home.c_str()}, {"XDG_CONFIG_HOME", nullptr}};
  std::shared_ptr<watch::WatchState> watch = std::make_shared<watch::WatchState>();
  std::shared_ptr<vaults::ActiveVaultState> active = std::make_shared<vaults::ActiveVaultState>();
  // What the fake probe reports back: how often it was asked, and the moved store it will claim to
  // have found. Unset means that it finds none.
  int probes = 0;
  std::optional<MovedStore> probed;

  void SetUp() override {
    stdfs::create_directories(home);
    app().states().manage(watch);
    app().states().manage(active);
    app().states().manage(
        std::make_shared<history::db::HistoryDb>(data, kernel::exhaustion::ExhaustionState()));
  }
  void TearDown() override { watch->watcher.lock()->reset(); }

  // Ignores the folder it is asked about and answers with probed as it stands at the time of the
  // call, so a test can change the answer between two commands.
  AdoptionProbe counting_probe() {
    return [this](std::string_view) -> Result<std::optional<MovedStore>> {
      ++probes;
      return probed;
    };
  }
  // Copies the id out while the lock is held; the lock is released when the statement ends.
  std::optional<std::string> active_id() { return **active->lock(); }
  stdfs::path folder(std::string_view name) {
    stdfs::create_directories(base / name);
    return base / name;
  }
  // The id that a folder gets from its path. The result is dereferenced without a check, so pass
  // only paths that can be resolved to a key; the folder itself may be missing, as in the list
  // test.
  std::string key(const stdfs::path& p) { return *vaults::canonical_root_with_key(p); }
  // The config entry for one vault, exactly as the program writes it. It starts with a blank line,
  // so entries can be appended straight after the head or after each other.
  std::string listing(const stdfs::path& p, std::string_view name) {
    return fmt::format("\n[[vaults]]\nid = \"{}\"\nname = \"{}\"\npath = \"{}\"\n", key(p), name,
                       p.string());
  }
};

TEST_F(VaultCommands, TheWelcomePageHasItsShape) {
  // The page is fixed text built into the program. Its line count and headings are written out
  // here, so a change to the page needs a change here too.
  const auto lines = lines_of(welcome_page());
  EXPECT_EQ(lines.size(), 41u);
  EXPECT_TRUE(welcome_page().ends_with("\n"));
  EXPECT_EQ(welcome_page().find('\r'), std::string_view::npos);
  EXPECT_EQ(lines.front(), "# Welcome to Nolvi");
  std::vector<std::string> headings;
  for (const auto& line : lines) {
    if (line.starts_with("#")) headings.push_back(line);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"# Welcome to Nolvi", "## Try the basics",
                                                "## Write faster", "## Find your way around"}));
}

// All refusals run first and the disk is checked once at the end, so a single case that creates
// something is enough to fail the test.
TEST_F(VaultCommands, CreateRefusesBeforeMakingAnything) {
  const stdfs::path store = data / "0000000000000001";
  // An existing store inside the data root gives the cases a real folder to aim at, and its file
  // shows afterwards that nothing touched it.
  stdfs::create_directories(store);
  std::ofstream(store / "cache.db") << "old";
  const auto inside_data = [](const stdfs::path& p) {
    return "vault error: this folder holds or lies inside Nolvi's data folder, so it can't be a "
           "vault: " +
           p.string();
  };
  struct Case {
    std::optional<std::string> path, name;
    std::string message;
  };
  // Exactly one of path and name must be given, and a name can't reach into another folder. The
  // data root itself, a store in it and a folder yet to be made in that store are all refused. The
  // length 3 is needed for the NUL case, since a string built from the bare literal would end
  // before the NUL.
  const Case cases[] = {
      {std::nullopt, std::nullopt,
       "invalid path: create vault requires exactly one of path or name"},
      {(base / "x").string(), "x",
       "invalid path: create vault requires exactly one of path or name"},
      {std::nullopt, "a/b", "invalid path: vault name must be a single folder name"},
      {data.string(), std::nullopt, inside_data(data)},
      {store.string(), std::nullopt, inside_data(store)},
      {(store / "new").string(), std::nullopt, inside_data(store / "new")},
      // The system would read the path up to the NUL, or from the working
      // folder, or walk a megabyte of it.
      {(base / "x").string() + std::string("\0/y", 3), std::nullopt,
       "invalid path: a path can't contain a NUL character"},
      {"x", std::nullopt, "invalid path: not an absolute path: x"},
      {"", std::nullopt, "invalid path: not an absolute path: "},
      {long_path(), std::nullopt, long_path_refusal()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("") + " " + c.name.value_or(""));
    auto made = create_vault(app(), c.path, c.name);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.message);
  }
  EXPECT_FALSE(stdfs::exists(home / "Nolvi"));
  EXPECT_FALSE(stdfs::exists(base / "x"));
  // The relative path x would have been created in the working directory of the test.
  EXPECT_FALSE(stdfs::exists("x"));
  EXPECT_EQ(read_config(), "");
  // Neither a welcome page nor a history store for a vault never listed.
  std::vector<std::string> left;
  for (const auto& entry : stdfs::recursive_directory_iterator(data)) {
    left.push_back(stdfs::relative(entry.path(), data).string());
  }
  // With one folder holding one file, the walk can only give them in this order, so the list needs
  // no sorting.
  EXPECT_EQ(left, (std::vector<std::string>{"0000000000000001", "0000000000000001/cache.db"}));
}

// A name alone places the vault under Nolvi in the home folder. The test then follows all the
// effects: the welcome page, the reply, the config entry, the active vault and the history.
TEST_F(VaultCommands, CreateByNameMakesAWelcomedActiveVault) {
  auto reply = call(commands(), "create_vault", {{"name", "Work"}});
  ASSERT_TRUE(reply.ok) << reply.message();
  const stdfs::path work = home / "Nolvi" / "Work";
  const std::string id = key(work);
  EXPECT_EQ(read(work / "Welcome.md"), welcome_page());
  EXPECT_EQ(reply.value, vaults::to_json({id, "Work", work.string(), work.string(), true}));
  EXPECT_EQ(read_config(), "version = 1\n" + listing(work, "Work"));
  EXPECT_EQ(active_id(), id);
  // Opened read-only, so the check can't create the database that it is looking for.
  auto history = sqlstore::Connection::open(data / id / "history.db", sqlstore::OpenMode::ReadOnly);
  ASSERT_TRUE(history);
  // One row in total: the welcome page is recorded in the history as created, once.
  EXPECT_EQ(test::sql_rows(*history,
                           "SELECT p.path, r.revision_kind FROM history_records r "
                           "JOIN history_pages p ON p.id = r.page"),
            "Welcome.md|created\n");
}

// The welcome page is only for a vault that starts out empty. A folder that already holds notes is
// listed and made active, with no file added.
TEST_F(VaultCommands, CreateLeavesAFolderOfNotesAsItIs) {
  const stdfs::path notes = folder("Notes");
  std::ofstream(notes / "Plan.md") << "# Plan\n";
  auto made = create_vault(app(), notes.string(), std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(stdfs::exists(notes / "Welcome.md"));
  EXPECT_EQ(made->name, "Notes");
  EXPECT_EQ(active_id(), key(notes));
  // Created again: listed once, nothing written.
  ASSERT_TRUE(create_vault(app(), notes.string(), std::nullopt));
  EXPECT_EQ(read_config(), "version = 1\n" + listing(notes, "Notes"));
}

// The adoption argument has three states. False opens the folder as it is without asking the
// probe, unset asks and opens if nothing is found, and true insists on adopting a store.
TEST_F(VaultCommands, OpenAsksTheProbeOnlyWhenAdoptionIsOpen) {
  const stdfs::path notes = folder("Notes");
  auto opened = open_vault(app(), notes.string(), false, counting_probe());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(active_id(), key(notes));

  const stdfs::path other = folder("Other");
  ASSERT_TRUE(open_vault(app(), other.string(), std::nullopt, counting_probe()));
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(active_id(), key(other));
  EXPECT_EQ(read_config(), "version = 1\n" + listing(notes, "Notes") + listing(other, "Other"));

  // True with a probe that finds nothing is an error. Opening the folder as a new vault instead
  // would start an empty history where the user had chosen to keep the old one.
  auto unavailable = open_vault(app(), (base / "Third").string(), true, counting_probe());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(),
            "vault error: Nolvi no longer has history or sync state for this folder. Open it "
            "again: " +
                (base / "Third").string());

  // With adoption left unset, a found store turns the call into a question: the error has a kind
  // of its own, and its text names the old vault and the place where it was last seen.
  probed = MovedStore{"0000000000000001", vaults::Vault{"0000000000000001", "Old", "/gone/Old"}};
  auto offered = open_vault(app(), notes.string(), std::nullopt, counting_probe());
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error().kind(), CommandError::Kind::VaultAdoptable);
  EXPECT_EQ(offered.error().message(),
            "this folder is the vault “Old”, which Nolvi last saw at /gone/Old: Nolvi still holds "
            "its history and sync state. Keep them, or open " +
                notes.string() +
                " as a new vault, which starts an empty history and leaves the "
                "old one where it is?");
}

TEST_F(VaultCommands, OpenRefusesWhatIsNotAnAbsolutePath) {
  const stdfs::path notes = folder("Notes");
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {notes.string() + std::string("\0/elsewhere", 11),
       "invalid path: a path can't contain a NUL character"},
      {".", "invalid path: not an absolute path: ."},
      {"Notes", "invalid path: not an absolute path: Notes"},
      {long_path(), long_path_refusal()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Both states that could otherwise open a new vault are tried. The path has to be refused
    // before the probe is reached, which the count of zero below confirms.
    for (std::optional<bool> adopt : {std::optional<bool>(), std::optional<bool>(false)}) {
      auto opened = open_vault(app(), c.path, adopt, counting_probe());
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind(), CommandError::Kind::InvalidPath);
      EXPECT_EQ(opened.error().message(), c.message);
    }
  }
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(read_config(), "");
  EXPECT_EQ(active_id(), std::nullopt);
}

TEST_F(VaultCommands, OpenWithAdoptionMovesTheStores) {
  const stdfs::path moved = folder("Moved");
  stdfs::create_directories(data / "0000000000000001");
  std::ofstream(data / "0000000000000001" / "cache.db") << "old";
  // A store can be found although no vault entry for it is known; adoption works without a name or
  // an old path.
  probed = MovedStore{"0000000000000001", std::nullopt};
  auto opened = open_vault(app(), moved.string(), true, counting_probe());
  ASSERT_TRUE(opened) << opened.error().message();
  // The store folder is renamed from the old id to the id of the new path. The old folder must be
  // gone, so that there are never two copies of one history.
  EXPECT_TRUE(stdfs::exists(data / key(moved) / "cache.db"));
  EXPECT_FALSE(stdfs::exists(data / "0000000000000001"));
  EXPECT_EQ(active_id(), key(moved));
}

TEST_F(VaultCommands, ListAndReconfirm) {
  const stdfs::path notes = folder("Notes");
  // The second entry points to a folder that was never made. It must still be listed, marked as
  // not existing, so that the user can see it.
  use_config(fmt::format("version = 1\n{}{}", listing(notes, "Notes"),
                         listing(base / "Deleted", "Deleted")));
  auto listed = call(commands(), "list_vaults");
  ASSERT_TRUE(listed.ok) << listed.message();
  ASSERT_EQ(listed.value.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : listed.value[0].items()) keys.push_back(k);
  // The order of the keys is checked too, as the JSON keeps the order in which they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "display_path", "exists",
                                            "unavailable", "root_on_network"}));
  EXPECT_EQ(listed.value[0]["exists"], true);
  EXPECT_EQ(listed.value[1]["exists"], false);
  EXPECT_EQ(listed.value[1]["name"], "Deleted");

  auto again = call(commands(), "reconfirm_vault", {{"id", key(notes)}});
  ASSERT_TRUE(again.ok) << again.message();
  // Reconfirming one vault gives the same object as its entry in the list, so a caller can put it
  // in place of the old one.
  EXPECT_EQ(again.value, listed.value[0]);
  // Ids are matched as exact text, so the upper-case form names no known vault. The cast to
  // unsigned char is needed because toupper is undefined for a negative char.
  std::string upper = key(notes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto unknown = call(commands(), "reconfirm_vault", {{"id", upper}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.message(), "vault error: unknown vault: " + upper);
}

// ------------------------------------------------------------------- reopen

// Each case runs twice: with the read-write sync store the running program
// always registers, whose connections the look-up must not create or
// migrate a store through, and without one.
class Reopen : public VaultCommands, public ::testing::WithParamInterface<bool> {
 protected:
  // These initialisers already use folder() and key(), which works because the base class, with
  // its temporary directory, is complete by then.
  stdfs::path notes = folder("Notes");
  std::string id = key(notes);

  // A closed vault: its store with an identity, its closed records.
  void SetUp() override {
    // The base set-up has to come first: it registers the states that the commands need, and the
    // sync store joins them only in one of the two runs.
    VaultCommands::SetUp();
    if (GetParam()) {
      app().states().manage(
          std::make_shared<sync::db::SyncDb>(data, kernel::exhaustion::ExhaustionState(), false));
    }
    store_identity(id, std::string(kHex));
    use_config(fmt::format(
        "version = 1\nclosed_vault_ids = [\"{0}\"]\n\n[[closed_vaults]]\nid = \"{0}\"\npath = "
        "\"{1}\"\n",
        id, notes.string()));
  }
  // Makes the store's sync.db with this build's schema, with an identity row
  // unless `hex` is empty.
  void store_identity(const std::string& store, const std::string& hex) {
    // Uses a SyncDb of its own and not the registered one, so the store can be made in both runs
    // and the object is gone again when this returns.
    sync::db::SyncDb db(data, kernel::exhaustion::ExhaustionState(), false);
    auto made = db.with_conn_write(store, [&](sqlstore::Connection& c) -> Result<void> {
      // Returning here still leaves a sync.db with its tables but no identity row, which the
      // changed-vault test needs for store 2.
      if (hex.empty()) return {};
      auto r = c.exec(fmt::format(
          "INSERT INTO sync_identity (id, vault_id, key_source) VALUES (0, x'{}', 'derived')",
          hex));
      EXPECT_TRUE(r.has_value());
      return {};
    });
    ASSERT_TRUE(made) << made.error().message();
  }
  // Fills in the app and the counting probe. It takes the folder as a path, so the test for
  // malformed paths calls reopen_vault directly.
  Result<VaultEntry> reopen(std::string_view store, std::string_view hex, const stdfs::path& p) {
    return reopen_vault(app(), store, hex, p.string(), counting_probe());
  }
};

// The folder still gives the id of the closed vault, so no adoption is needed and the probe isn't
// asked. The vault is listed again and queued for a sync round, but it doesn't become the active
// one.
TEST_P(Reopen, AnUnmovedFolderIsListedAgainAndDueForARound) {
  auto scheduler = std::make_shared<sync::scheduler::Scheduler>();
  app().states().manage(scheduler);
  const stdfs::path sync_db = data / id / "sync.db";
  // Taken before the call, along with the file times, to show afterwards that the identity look-up
  // only read the store.
  const std::string bytes = read(sync_db);
  struct stat before {};
  ASSERT_EQ(::stat(sync_db.c_str(), &before), 0);

  // The spaces and the line feed around the hex are there on purpose: the identity is accepted
  // with blanks around it.
  auto reopened = reopen(id, fmt::format("  {} \n", kHex), notes);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(*reopened, (VaultEntry{id, "Notes", notes.string(), notes.string(), true}));
  // Both traces of the closing are gone: the id is out of the closed list, and the closed record
  // with its path has been removed.
  EXPECT_EQ(read_config(), "version = 1\nclosed_vault_ids = []\n" + listing(notes, "Notes"));
  EXPECT_EQ(scheduler->queue.lock()->due.count(id), 1u);
  EXPECT_EQ(active_id(), std::nullopt);
  EXPECT_EQ(probes, 0);

  struct stat after {};
  ASSERT_EQ(::stat(sync_db.c_str(), &after), 0);
  EXPECT_EQ(read(sync_db), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Equal bytes alone would miss a rewrite with the same content; the modification time, down to
  // the nanosecond, shows that too.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Between showing the list and choosing from it, a store may have been replaced, emptied, damaged
// or opened again. Each of these has its own reason at the end of one common message.
TEST_P(Reopen, AnythingChangedSinceTheOfferRefuses) {
  store_identity("0000000000000002", "");
  stdfs::create_directories(data / "0000000000000003");
  stdfs::create_directories(data / "0000000000000004");
  std::ofstream(data / "0000000000000004" / "sync.db") << "not a database at all, just text";
  std::string upper(kHex);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string listed = fmt::format(
      "version = 1\n\n[[vaults]]\nid = \"0000000000000005\"\n"
      "name = \"L\"\npath = \"{}\"\n",
      notes.string());
  struct Case {
    std::string store, hex, reason;
  };
  // The hex is compared as text, so even the upper-case form of the right identity counts as
  // another vault. Store 2 has no identity row and store 3 has no sync.db, and both count as gone;
  // store 4 holds text that isn't a database.
  const Case cases[] = {
      {id, upper, "OtherVault"},
      {id, "ffffffffffffffffffffffffffffffff", "OtherVault"},
      {"0000000000000002", std::string(kHex), "Gone"},
      {"0000000000000003", std::string(kHex), "Gone"},
      {"0000000000000004", std::string(kHex), "Unreadable"},
  };
  const std::string config = read_config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store + " " + c.hex);
    auto refused = reopen(c.store, c.hex, notes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "vault error: this vault has changed on this device since the list was shown, so "
              "nothing was opened. Check the list again (" +
                  c.reason + ")");
    EXPECT_EQ(read_config(), config);
  }
  // Opening a missing database for writing would create it, so its absence shows that the look-up
  // made nothing. The damaged file must also keep its text.
  EXPECT_FALSE(stdfs::exists(data / "0000000000000003" / "sync.db"));
  EXPECT_EQ(read(data / "0000000000000004" / "sync.db"), "not a database at all, just text");

  // Done last because it replaces the config that the cases above compare against. Store 5 is
  // listed as an open vault, and that is reported although it has no store folder at all.
  use_config(listed);
  auto open = reopen("0000000000000005", kHex, notes);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message().substr(open.error().message().rfind('(')), "(AlreadyOpen)");
}

// The store id becomes part of a path under the data root, so it must have the form of an id
// before it is used. Otherwise ../x would lead to a folder beside the data root, and inbox to one
// that exists there but is no vault store.
TEST_P(Reopen, IdsThatNameNoStoreFolderOpenNothing) {
  stdfs::create_directories(data / "inbox");
  for (std::string_view store : {"../x", "inbox", "INBOX", ".."}) {
    auto refused = reopen(store, kHex, notes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("vault error: unknown vault: {}", store));
  }
  EXPECT_FALSE(stdfs::exists(data / "inbox" / "sync.db"));
  EXPECT_FALSE(stdfs::exists(base / "x"));
}

// The closed vault and its identity are valid here, so the path alone causes the refusal, with the
// config unchanged and the probe never asked.
TEST_P(Reopen, AFolderThatIsNotAnAbsolutePathOpensNothing) {
  const std::string config = read_config();
  const std::pair<std::string, std::string> cases[] = {
      {notes.string() + std::string("\0x", 2),
       "invalid path: a path can't contain a NUL character"},
      {"Notes", "invalid path: not an absolute path: Notes"},
      {long_path(), long_path_refusal()},
  };
  for (const auto& [path, message] : cases) {
    auto refused = reopen_vault(app(), id, kHex, path, counting_probe());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), message);
  }
  EXPECT_EQ(read_config(), config);
  EXPECT_EQ(probes, 0);
}

// The folder's path gives another id than the closed vault's, so the probe decides. If it finds
// nothing, the folder is refused; if it names the closed vault's store, that store moves to the
// new id.
TEST_P(Reopen, AMovedFolderTakesTheStoreOnlyByAdoption) {
  const stdfs::path moved = folder("Moved");
  auto mismatch = reopen(id, kHex, moved);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "vault error: this folder isn't the vault that was closed on this device, so Nolvi "
            "didn't open it. Choose that vault's folder, or recover a fresh copy: " +
                moved.string());
  EXPECT_EQ(probes, 1);

  // The probe now reports the very store that is being reopened, which is what makes this folder
  // acceptable.
  probed = MovedStore{id, std::nullopt};
  auto adopted = reopen(id, kHex, moved);
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(adopted->id, key(moved));
  EXPECT_TRUE(stdfs::exists(data / key(moved) / "sync.db"));
  // The store was moved, not copied, and the config below lists only the new path under its new
  // id.
  EXPECT_FALSE(stdfs::exists(data / id));
  EXPECT_EQ(read_config(), "version = 1\nclosed_vault_ids = []\n" + listing(moved, "Moved"));
}

// Bool() gives false and true, and the function turns them into readable test names, so a failure
// shows at once whether the sync store was registered.
INSTANTIATE_TEST_SUITE_P(SyncStore, Reopen, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Registered" : "Unregistered";
                         });

}  // namespace
}  // namespace nolvi::features::vault_commands

/*
 * Covers the watcher from arming down to the change scope it announces. The tests built on the
 * fixture arm a real watcher over temporary folders, write files and read the outcome mostly from
 * the log, because batches arrive on another thread and `settle` gives them time. The others arm
 * nothing: they pass events, paths and presence reports straight to the batch functions, or use
 * the observed-files map, the state and the path check by themselves.
 */
#include "client/features/watch/watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/shell/app.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::watch {
namespace {

namespace stdfs = std::filesystem;
namespace vault_change = kernel::vault_change;
using namespace std::chrono_literals;

constexpr std::string_view kReceived = "watch batch received";

void write_file(const stdfs::path& p, std::string_view text = "") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// `lstat` doesn't follow links, so a symbolic link gives its own identity, while hard links to one
// file give the same pair.
FileIdentity identity_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A temporary data root, configuration folder and vault, an application
// with the watcher's state registered, and a capture of everything logged.
// The capture is declared first so it outlives the watcher's thread.
struct Armed : ::testing::Test {
  log::CaptureLog capture;
  test::TempDir dir;
  stdfs::path base = stdfs::canonical(dir.path());
  test::ScopedEnv env{{"NOLVI_DATA", (base / "data").c_str()}};
  stdfs::path config = base / "cfg" / "config.toml";
  stdfs::path inbox = base / "data" / "inbox";
  stdfs::path vault = base / "vault";
  platform::shell::App app{{"nolvi", "0.65.0"}};
  std::shared_ptr<WatchState> state = std::make_shared<WatchState>();

  void SetUp() override {
    stdfs::create_directories(vault);
    ASSERT_TRUE(app.states().manage(state));
  }
  void TearDown() override { state->watcher.lock()->reset(); }

  std::vector<log::CapturedEvent> batches() const { return capture.with_message(kReceived); }

  // Waits until at least `n` batches were logged, then a little longer so
  // that a batch that should not come would have.
  std::vector<log::CapturedEvent> settle(std::size_t n) {
    for (int i = 0; i < 500 && batches().size() < n; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(400ms);
    return batches();
  }

  // Sums the events over all batches, because several events may share a batch and the number of
  // batches depends on timing.
  std::size_t events_logged() const {
    std::size_t total = 0;
    for (const auto& b : batches()) total += std::stoul(*b.field("count"));
    return total;
  }

  ArmedVault the_vault() const { return {"0123456789abcdef", vault}; }
};

TEST_F(Armed, WithoutAVaultWatchesOnlyTheConfigurationFolderAndTheInbox) {
  // Leftovers of an earlier watcher, which a successful arm must clear: without a vault there is
  // neither a map nor a degraded mark, and the budget starts again at zero.
  state->observed.lock()->emplace("old", 7);
  state->degraded_vault.lock()->emplace("old");
  state->rearm_count = 3;
  ASSERT_TRUE(start_watcher(app, std::nullopt, config).has_value());
  EXPECT_EQ(state->generation.load(), 1u);
  EXPECT_EQ(state->rearm_count.load(), 0u);
  EXPECT_FALSE(state->observed.lock()->has_value());
  EXPECT_FALSE(state->degraded_vault.lock()->has_value());
  EXPECT_TRUE(stdfs::is_directory(inbox));  // made by the arm

  // One empty file is one event: the vault's file adds none.
  write_file(vault / "unwatched.md");
  write_file(inbox / "clip.json");
  settle(1);
  EXPECT_EQ(events_logged(), 1u);
  write_file(config, "version = 1\n");
  settle(2);
  EXPECT_GE(batches().size(), 2u);
}

TEST_F(Armed, AConfigurationPathWithoutAParentGetsNoWatch) {
  // A bare file name has an empty parent path, so there is no folder to watch; the arm still
  // succeeds and the vault is watched as usual.
  ASSERT_TRUE(start_watcher(app, the_vault(), "config.toml").has_value());
  write_file(vault / "note.md");
  auto seen = settle(1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().field("paths"), "[\"note.md\"]");
  EXPECT_EQ(seen.front().field("kinds"), "[\"create(file)\"]");
}

TEST_F(Armed, TwoArmsRaiseTheGenerationByTwoAndSilenceTheFirstWatcher) {
  write_file(vault / "a.md");
  ASSERT_TRUE(start_watcher(app, the_vault(), config).has_value());
  ASSERT_TRUE(start_watcher(app, the_vault(), config).has_value());
  EXPECT_EQ(state->generation.load(), 2u);
  {
    auto map = state->observed.lock();
    ASSERT_TRUE(map->has_value());
    // The map carries the generation of the arm that built it, so one left from generation 1 would
    // fail `valid_for` even for the same vault.
    EXPECT_EQ((*map)->generation(), 2u);
    EXPECT_TRUE((*map)->valid_for("0123456789abcdef", 2));
  }
  // Both watchers would see this; only the second is left.
  write_file(inbox / "one.json");
  settle(1);
  EXPECT_EQ(events_logged(), 1u);
}

// The missing root makes the setup fail before anything is replaced: generation, budget and map
// keep their values from before the failed call, and the first watcher still delivers the write
// made afterwards.
TEST_F(Armed, AFailedArmLeavesThePreviousWatcherAndCounters) {
  ASSERT_TRUE(start_watcher(app, the_vault(), config).has_value());
  state->rearm_count = 3;
  auto failed = start_watcher(app, ArmedVault{"feedfeedfeedfeed", base / "missing"}, config);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "io error: filesystem watch setup failed: PathNotFound");
  EXPECT_EQ(state->generation.load(), 1u);
  EXPECT_EQ(state->rearm_count.load(), 3u);
  EXPECT_EQ((*state->observed.lock())->vault_id(), "0123456789abcdef");

  write_file(vault / "still.md");
  auto seen = settle(1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().field("paths"), "[\"still.md\"]");
}

TEST_F(Armed, APoisonedMainLockRefusesEveryStart) {
  state->watcher.poison();
  auto refused = start_watcher(app, std::nullopt, config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "io error: watch state lock poisoned");
  EXPECT_EQ(state->generation.load(), 0u);
}

// Five entries count: `a.md`, `h1.md`, `sub/b.md`, `sub/deeper/c.md` and `sub/h2.md`. Left out are
// the picture, the hidden folder and file, the temporary file and both symbolic links, though
// `alias.md` points to a note in the vault.
TEST_F(Armed, TheMapHoldsTheNotesAndNothingBehindLinksOrHiddenFolders) {
  write_file(vault / "a.md");
  write_file(vault / "sub" / "b.md");
  write_file(vault / "sub" / "deeper" / "c.md");
  write_file(vault / "sub" / "picture.png");
  write_file(vault / ".hidden" / "d.md");
  write_file(vault / "sub" / ".e.md");
  write_file(vault / ".nolvi-write-abc123");
  write_file(vault / "h1.md");
  stdfs::create_hard_link(vault / "h1.md", vault / "sub" / "h2.md");
  const stdfs::path outside = base / "outside";
  write_file(outside / "o.md");
  stdfs::create_directory_symlink(outside, vault / "link");
  stdfs::create_symlink(vault / "a.md", vault / "alias.md");

  ASSERT_TRUE(start_watcher(app, the_vault(), config).has_value());
  auto built = capture.with_message("observed-files map built at arm");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].field("files"), "5");
  EXPECT_EQ(built[0].field("generation"), "1");
  {
    auto map = state->observed.lock();
    ASSERT_TRUE(map->has_value());
    std::vector<std::string> paths;
    for (const auto& [p, id] : (*map)->by_path()) paths.push_back(p);
    EXPECT_EQ(paths, (std::vector<std::string>{"a.md", "h1.md", "sub/b.md", "sub/deeper/c.md",
                                               "sub/h2.md"}));
    EXPECT_EQ((*map)->unique_path_for(identity_of(vault / "a.md")), "a.md");
    // `h1.md` and `sub/h2.md` are hard links to one file, so its identity has two paths and no
    // unique one; answering with either would be a guess.
    EXPECT_EQ((*map)->unique_path_for(identity_of(vault / "h1.md")), std::nullopt);
    EXPECT_EQ((*map)->unique_path_for(FileIdentity{1, 2}), std::nullopt);
  }

  // A write behind the link is not watched; a write in the vault is.
  write_file(outside / "behind.md");
  // The pause gives an event from behind the link time to arrive before the marker is written; its
  // path would then show up in a batch.
  std::this_thread::sleep_for(100ms);
  write_file(vault / "marker.md");
  auto seen = settle(1);
  for (const auto& b : seen) EXPECT_EQ(b.field("paths"), "[\"marker.md\"]");
}

TEST(HandleBatch, LogsWhatArrivedWithVaultPathsOnly) {
  log::CaptureLog capture;
  platform::shell::App app({"nolvi", "0.65.0"});
  using platform::watcher::Event;
  using platform::watcher::EventKind;
  using platform::watcher::RenameMode;
  using platform::watcher::Target;
  const std::vector<Event> events = {
      {EventKind::create(Target::File), {"/v/a.md"}},
      {EventKind::rename(RenameMode::Both), {"/v/b.md", "/v/d/c.md"}},
      {EventKind::create(Target::File), {"/data/inbox/clip.json"}},
      {EventKind::other(), {}, true}};
  // Paths are logged relative to the root: `/v/d/c.md` becomes `d/c.md`, a rename gives both its
  // paths, and the inbox file, being outside the vault, shows only in the count and the kinds.
  batch::handle_batch(app, 1, "v", stdfs::path("/v"), "/cfg/config.toml", "/data/inbox", events);
  batch::handle_batch(app, 1, std::nullopt, std::nullopt, "/cfg/config.toml", "/data/inbox",
                      events);
  auto received = capture.with_message(kReceived);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].level, log::Level::Debug);
  EXPECT_EQ(received[0].field("count"), "4");
  EXPECT_EQ(received[0].field("kinds"),
            R"x(["create(file)", "modify(name(both))", "create(file)", "other"])x");
  EXPECT_EQ(received[0].field("paths"), R"x(["a.md", "b.md", "d/c.md"])x");
  EXPECT_EQ(received[1].field("paths"), "[]");

  platform::watcher::WatchError full;
  full.kind = platform::watcher::WatchError::Kind::MaxFilesWatch;
  // The element type picks the overload: a list of `WatchError` takes the path for failures. No
  // watch state is managed in this application, so both overloads have to cope without one.
  batch::handle_batch(app, 1, "v", stdfs::path("/v"), "/cfg/config.toml", "/data/inbox",
                      std::vector<platform::watcher::WatchError>{full});
  auto errors = capture.with_message("filesystem watch error batch; entering a degraded episode");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::Warn);
  EXPECT_EQ(errors[0].field("kinds"), R"x(["MaxFilesWatch"])x");
}

TEST(ObservedFilesMap, KeepsBothIndexesInStep) {
  ObservedFiles map("v", 1);
  map.insert("a.md", {1, 10});
  map.insert("b.md", {1, 10});
  EXPECT_EQ(map.unique_path_for({1, 10}), std::nullopt);
  map.remove("a.md");
  EXPECT_EQ(map.unique_path_for({1, 10}), "b.md");
  // Pointing a path at a new file must also take it out from under its old identity. Otherwise {1,
  // 10} would go on naming `b.md`, and a lookup by identity would return a path that now holds
  // another file.
  map.insert("b.md", {1, 11});  // the path now names another file
  EXPECT_EQ(map.unique_path_for({1, 10}), std::nullopt);
  EXPECT_EQ(map.by_identity().size(), 1u);
  EXPECT_EQ(map.by_path().at("b.md"), (FileIdentity{1, 11}));
  EXPECT_FALSE(map.valid_for("v", 2));
  EXPECT_FALSE(map.valid_for("w", 1));
}

TEST(WatchDegraded, IsTrueOnlyForTheMarkedVault) {
  WatchState state;
  EXPECT_FALSE(state.watch_degraded("a"));
  state.degraded_vault.lock()->emplace("a");
  EXPECT_TRUE(state.watch_degraded("a"));
  EXPECT_FALSE(state.watch_degraded("b"));
  // The mark still says `a`, but behind a poisoned lock the answer is false, not an exception.
  state.degraded_vault.poison();
  EXPECT_FALSE(state.watch_degraded("a"));
}

// ------------------------------------------------------------ scopes

const stdfs::path kRoot = "/vault";

vault_change::Paths paths_of(const ChangeScope& scope) {
  const auto* p = std::get_if<vault_change::Paths>(&scope);
  EXPECT_NE(p, nullptr) << "the scope is All";
  return p ? *p : vault_change::Paths{};
}

// Even numbers give notes and odd ones other files, so 256 paths are 128 of each and the limit is
// tested on both lists together.
std::vector<stdfs::path> notes_and_files(std::size_t n) {
  std::vector<stdfs::path> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kRoot / (i % 2 == 0 ? fmt::format("n{}.md", i) : fmt::format("f{}.png", i)));
  }
  return out;
}

TEST(ChangeScope, IsAllBeyondTwoHundredFiftySixPaths) {
  auto at_limit = paths_of(batch::change_scope(notes_and_files(256), {}, {}, kRoot));
  EXPECT_EQ(at_limit.markdown.size() + at_limit.assets.size(), 256u);
  EXPECT_TRUE(std::holds_alternative<vault_change::All>(
      batch::change_scope(notes_and_files(257), {}, {}, kRoot)));
  // Removals and renames don't count towards the limit.
  std::vector<std::string> removed(300, "gone.md");
  EXPECT_TRUE(std::holds_alternative<vault_change::Paths>(
      batch::change_scope(notes_and_files(256), removed, {}, kRoot)));
}

TEST(ChangeScope, IsAllBeyondSixtyFourKibibytesOfText) {
  // `name_length` includes the three characters of `.md`: a length of 10 gives seven letters and
  // the extension. The letters need no JSON escapes, so one more in the name is one more byte of
  // text.
  auto scope_of_length = [](std::size_t name_length) {
    std::string name(name_length - 3, 'x');
    return batch::change_scope({kRoot / (name + ".md")}, {}, {}, kRoot);
  };
  // The text around one markdown entry, measured rather than assumed.
  const std::size_t overhead =
      vault_change::serialize_scope(paths_of(scope_of_length(10))).dump().size() - 10;
  // The name fills what the overhead leaves, which brings the text to exactly 65536 bytes, still
  // allowed. One more letter makes 65537 and the scope becomes `All`.
  auto exact = scope_of_length(batch::kMaxScopeText - overhead);
  EXPECT_EQ(vault_change::serialize_scope(exact).dump().size(), 65536u);
  EXPECT_TRUE(std::holds_alternative<vault_change::Paths>(exact));
  EXPECT_TRUE(std::holds_alternative<vault_change::All>(
      scope_of_length(batch::kMaxScopeText - overhead + 1)));
}

TEST(ChangeScope, SortsEachListAndLeavesOutWhatIsNotTheVaults) {
  const std::string bad_utf8 = "caf\xe9.md";
  struct Case {
    std::string name;
    std::vector<stdfs::path> changed;
    std::vector<std::string> markdown;
    std::vector<std::string> assets;
  };
  // `A.MD` lands among the assets because the extension is compared with its case. A hidden
  // folder's note is dropped, while its picture is kept as an asset.
  const std::vector<Case> cases = {
      {"a note reported three times",
       {kRoot / "b.md", kRoot / "a.md", kRoot / "b.md", kRoot / "b.md"},
       {"a.md", "b.md"},
       {}},
      {"a hidden folder's note and other file",
       {kRoot / ".x" / "a.md", kRoot / ".x" / "pic.png"},
       {},
       {".x/pic.png"}},
      {"own temporary files and paths outside",
       {kRoot / ".nolvi-write-abc123", kRoot / "d" / ".nolvi-paste-x.png", "/elsewhere/a.md"},
       {},
       {}},
      {"notes by their extension only",
       {kRoot / "A.MD", kRoot / "d" / "b.md"},
       {"d/b.md"},
       {"A.MD"}},
  };
  for (const Case& c : cases) {
    auto p = paths_of(batch::change_scope(c.changed, {}, {}, kRoot));
    EXPECT_EQ(p.markdown, c.markdown) << c.name;
    EXPECT_EQ(p.assets, c.assets) << c.name;
  }
  // One path that isn't valid UTF-8 widens the whole scope, even beside a good one; leaving it out
  // would hide a change from the receiver.
  EXPECT_TRUE(std::holds_alternative<vault_change::All>(
      batch::change_scope({kRoot / "a.md", kRoot / bad_utf8}, {}, {}, kRoot)));

  auto p = paths_of(batch::change_scope(
      {}, {"z.md", "a.md", "z.md"},
      {{"b.md", "c.md"}, {"a.md", "z.md"}, {"b.md", "c.md"}, {"a.md", "y.md"}}, kRoot));
  // Doubles are dropped, and renames are sorted by source, then target: four go in and three come
  // out. `a.md` stays in both lists, as a removal doesn't cancel a rename of the same path.
  EXPECT_EQ(p.removed, (std::vector<std::string>{"a.md", "z.md"}));
  ASSERT_EQ(p.renamed.size(), 3u);
  EXPECT_EQ(std::tie(p.renamed[0].from, p.renamed[0].to), std::tie("a.md", "y.md"));
  EXPECT_EQ(std::tie(p.renamed[1].from, p.renamed[1].to), std::tie("a.md", "z.md"));
  EXPECT_EQ(std::tie(p.renamed[2].from, p.renamed[2].to), std::tie("b.md", "c.md"));
}

TEST(WireFilter, AnnouncesOnlyWhatIsCertainlyGone) {
  log::CaptureLog capture;
  test::TempDir dir;
  const stdfs::path root = dir.path();
  write_file(root / "here.md");
  write_file(root / "moved-back.md");
  // The link leads back to the root, so `link/gone.md` names nothing that exists; it is held back
  // because the path goes through a link.
  stdfs::create_directory_symlink(dir.path(), root / "link");

  // Reports are checked against the disk before they are announced, and only `gone.md` and
  // `old.md` are certainly missing. A rename is judged by its source: `new.md` exists in neither
  // case, yet one of the two is held back.
  auto lists = batch::wire_filter(
      root, {Presence{"here.md", false}, Presence{"gone.md", true}, Presence{"../x.md", false},
             Presence{"link/gone.md", false}, Rename{"moved-back.md", "new.md", false},
             Rename{"old.md", "new.md", true}});
  EXPECT_EQ(lists.removed, std::vector<std::string>{"gone.md"});
  ASSERT_EQ(lists.renamed.size(), 1u);
  EXPECT_EQ(lists.renamed[0].from, "old.md");
  EXPECT_EQ(lists.renamed[0].to, "new.md");

  auto removal = capture.with_message("removal filtered at the wire: the file is present");
  ASSERT_EQ(removal.size(), 3u);  // the present file and the two unresolvable paths
  EXPECT_EQ(removal[0].level, log::Level::Debug);
  EXPECT_EQ(removal[0].field("path"), "here.md");
  auto rename = capture.with_message("rename filtered at the wire: the source is present");
  ASSERT_EQ(rename.size(), 1u);
  EXPECT_EQ(rename[0].level, log::Level::Info);
  EXPECT_EQ(rename[0].field("from"), "moved-back.md");
  EXPECT_EQ(rename[0].field("to"), "new.md");
}

TEST(MayExistInVault, IsFalseOnlyForACertainlyAbsentPath) {
  test::TempDir dir;
  write_file(dir / "a.md");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string rel;
    bool expected;
  };
  // The answer `false` needs proof of absence, and a missing parent folder is enough, as in
  // `sub/b.md`. Paths that lead out of the vault, are absolute or use a reserved Windows name such
  // as `con` give `true`. So does a dangling link, which is itself an entry though its target is
  // missing.
  const std::vector<Case> cases = {
      {"a.md", true},     {"b.md", false},       {"sub/b.md", false},
      {"../a.md", true},  {"/etc/passwd", true}, {"con", true},
      {"dangling", true}, {"a.md/x", true},  // the question fails: not a folder
  };
  for (const Case& c : cases)
    EXPECT_EQ(kernel::fs::may_exist_in_vault(dir.path(), c.rel), c.expected) << c.rel;
}

}  // namespace
}  // namespace nolvi::features::watch

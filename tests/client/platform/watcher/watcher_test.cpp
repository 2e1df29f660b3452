/*
 * Tests the watcher in three layers, from raw kernel records up to delivered batches. Hand-written
 * records go through translate and parse_records, and a Debouncer is fed invented times, so these
 * parts need neither a real folder nor any waiting. The live tests then change files below a
 * temporary folder while a Watcher hands batches to a Collector, whose mutex and condition
 * variable let the test wait for an expected event. To show that something is not reported, they
 * first wait for a later event that must be.
 */
#include "client/platform/watcher/watcher.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "client/support/temp_dir.hpp"

namespace nolvi::platform::watcher {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

// ------------------------------------------------------------ translation

std::optional<WatchedFolder> table(int wd) {
  // The flag marks a folder that was itself asked for: 1 and 3 are such tops, 2 lies below 1.
  // Other numbers give nullopt, which is how the tests stand in for a watch that is gone.
  static const std::map<int, WatchedFolder> folders = {
      {1, {"/v", true}}, {2, {"/v/sub", false}}, {3, {"/cfg", true}}};
  auto it = folders.find(wd);
  if (it == folders.end()) return std::nullopt;
  return it->second;
}

std::vector<Event> run(std::vector<RawRecord> records) { return translate(records, table); }

Event ev(EventKind kind, std::vector<stdfs::path> paths) { return Event{kind, std::move(paths)}; }

TEST(Translate, EachMaskWithItsFileAndFolderForm) {
  struct Case {
    RawRecord record;
    std::vector<Event> events;
  };
  // IN_ISDIR picks the folder form for creation and removal; metadata changes and renames carry no
  // target, so both forms give the same event. A lower folder's own removal or move stays silent
  // because its parent's watch reports the same change by name. An overflow has no folder or path,
  // so it sets the rescan flag instead.
  const std::vector<Case> cases = {
      {{1, IN_CREATE, 0, "a.md"}, {ev(EventKind::create(Target::File), {"/v/a.md"})}},
      {{1, IN_CREATE | IN_ISDIR, 0, "d"}, {ev(EventKind::create(Target::Folder), {"/v/d"})}},
      {{2, IN_DELETE, 0, "a.md"}, {ev(EventKind::remove(Target::File), {"/v/sub/a.md"})}},
      {{2, IN_DELETE | IN_ISDIR, 0, "d"}, {ev(EventKind::remove(Target::Folder), {"/v/sub/d"})}},
      {{1, IN_MODIFY, 0, "a.md"}, {ev(EventKind::modify(Change::Data), {"/v/a.md"})}},
      {{1, IN_ATTRIB, 0, "a.md"}, {ev(EventKind::modify(Change::Metadata), {"/v/a.md"})}},
      {{1, IN_ATTRIB | IN_ISDIR, 0, "d"}, {ev(EventKind::modify(Change::Metadata), {"/v/d"})}},
      {{1, IN_MOVED_FROM, 7, "a.md"}, {ev(EventKind::rename(RenameMode::From), {"/v/a.md"})}},
      {{1, IN_MOVED_FROM | IN_ISDIR, 7, "d"}, {ev(EventKind::rename(RenameMode::From), {"/v/d"})}},
      {{1, IN_MOVED_TO, 7, "b.md"}, {ev(EventKind::rename(RenameMode::To), {"/v/b.md"})}},
      {{1, IN_MOVED_TO | IN_ISDIR, 7, "e"}, {ev(EventKind::rename(RenameMode::To), {"/v/e"})}},
      // The watched folders themselves: only a top folder reports.
      {{1, IN_DELETE_SELF, 0, ""}, {ev(EventKind::remove(Target::Folder), {"/v"})}},
      {{2, IN_DELETE_SELF, 0, ""}, {}},
      {{1, IN_MOVE_SELF, 0, ""}, {ev(EventKind::rename(RenameMode::From), {"/v"})}},
      {{2, IN_MOVE_SELF, 0, ""}, {}},
      {{3, IN_UNMOUNT, 0, ""}, {ev(EventKind::remove(Target::Folder), {"/cfg"})}},
      {{1, IN_IGNORED, 0, ""}, {}},
      {{9, IN_CREATE, 0, "x.md"}, {}},  // a watch no longer known
      {{-1, IN_Q_OVERFLOW, 0, ""}, {Event{EventKind::other(), {}, true}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run({c.record}), c.events) << std::hex << c.record.mask << " wd " << c.record.wd;
  }
}

TEST(Translate, JoinsTheHalvesOfOneCookieOldPathFirst) {
  // The halves with cookie 42 become one event in the place of the first half, ahead of the x.md
  // change that lay between them. Cookies 43 and 44 find no partner and stay halves.
  auto events = run({{1, IN_CREATE, 0, "x.md"},
                     {1, IN_MOVED_FROM, 42, "a.md"},
                     {1, IN_MODIFY, 0, "x.md"},
                     {2, IN_MOVED_TO, 42, "b.md"},
                     {1, IN_MOVED_FROM, 43, "gone.md"},
                     {3, IN_MOVED_TO, 44, "came.md"}});
  EXPECT_EQ(events, (std::vector<Event>{
                        ev(EventKind::create(Target::File), {"/v/x.md"}),
                        ev(EventKind::rename(RenameMode::Both), {"/v/a.md", "/v/sub/b.md"}),
                        ev(EventKind::modify(Change::Data), {"/v/x.md"}),
                        ev(EventKind::rename(RenameMode::From), {"/v/gone.md"}),
                        ev(EventKind::rename(RenameMode::To), {"/cfg/came.md"}),
                    }));
  // A second half whose folder is no longer known leaves the first alone.
  EXPECT_EQ(run({{1, IN_MOVED_FROM, 5, "a.md"}, {9, IN_MOVED_TO, 5, "b.md"}}),
            (std::vector<Event>{ev(EventKind::rename(RenameMode::From), {"/v/a.md"})}));
}

TEST(Translate, KindsAreDescribedForLogs) {
  EXPECT_EQ(describe(EventKind::create(Target::Folder)), "create(folder)");
  // A rename is described as a change of the name, hence the outer modify.
  EXPECT_EQ(describe(EventKind::rename(RenameMode::Both)), "modify(name(both))");
  EXPECT_EQ(describe(EventKind::modify(Change::Metadata)), "modify(metadata)");
  EXPECT_EQ(describe(EventKind::remove(Target::File)), "remove(file)");
  EXPECT_EQ(describe(EventKind::other()), "other");
}

TEST(Translate, ErrorsNameTheirKind) {
  EXPECT_EQ(WatchError::from_errno(ENOENT, "x").kind_name(), "PathNotFound");
  // When a watch is added, ENOSPC means that the limit on inotify watches is reached, not that the
  // disk is full.
  EXPECT_EQ(WatchError::from_errno(ENOSPC, "x").kind_name(), "MaxFilesWatch");
  EXPECT_EQ(WatchError::from_errno(EACCES, "x").kind_name(), "Io(PermissionDenied)");
  EXPECT_EQ(WatchError::from_errno(ENOTDIR, "x").kind_name(), "Io(NotADirectory)");
}

// Appends one record in the kernel's layout: a fixed head, then a name field of `padded` bytes.
// The name must not be longer than that field.
void put_record(std::vector<std::byte>& buf, int wd, std::uint32_t mask, std::uint32_t cookie,
                std::string_view name, std::uint32_t padded) {
  inotify_event head{};
  head.wd = wd;
  head.mask = mask;
  head.cookie = cookie;
  head.len = padded;
  // An offset is kept, not a pointer, since resize may move the buffer. The bytes resize adds are
  // zero, which supplies the padding after the name.
  std::size_t at = buf.size();
  buf.resize(at + sizeof head + padded);
  std::memcpy(buf.data() + at, &head, sizeof head);
  std::memcpy(buf.data() + at + sizeof head, name.data(), name.size());
}

TEST(ParseRecords, ReadsNamesUpToTheirPaddingAndDropsACutRecord) {
  std::vector<std::byte> buf;
  put_record(buf, 1, IN_CREATE, 0, "a.md", 16);
  put_record(buf, 2, IN_MOVED_FROM, 9, "", 0);
  put_record(buf, 3, IN_DELETE, 0, "cut-short.md", 16);
  // The last record keeps 12 of the 16 name bytes its head announces. Those hold the whole of
  // cut-short.md, so the parser must go by the announced length, not by whether a name can be
  // read.
  buf.resize(buf.size() - 4);
  auto records = parse_records(buf);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "a.md");
  EXPECT_EQ(records[0].wd, 1);
  EXPECT_EQ(records[1].cookie, 9u);
  EXPECT_EQ(records[1].name, "");
}

// ------------------------------------------------------------ debouncing

TEST(Debouncer, DeliversAPathOnlyOnceItHasBeenQuiet) {
  Debouncer d(milliseconds(200));
  // The debouncer is told the time in each call, so the test can step through milliseconds without
  // sleeping.
  const auto t0 = Debouncer::Clock::time_point{} + std::chrono::hours(1);
  d.add(ev(EventKind::create(Target::File), {"/v/a.md"}), t0);
  d.add(ev(EventKind::modify(Change::Data), {"/v/b.md"}), t0 + milliseconds(20));
  d.add(ev(EventKind::modify(Change::Data), {"/v/a.md"}), t0 + milliseconds(150));
  // This event names two paths. b.md alone would have been due at 220 ms; being named again at 210
  // ms moves it to 410.
  d.add(ev(EventKind::rename(RenameMode::Both), {"/v/b.md", "/v/c.md"}), t0 + milliseconds(210));

  // At 200 ms a.md has been quiet for just 50 ms, and b.md is renamed later still.
  EXPECT_TRUE(d.take_due(t0 + milliseconds(200)).empty());
  // a.md has been quiet since 150 ms; b.md moved at 210 ms, so its first
  // event waits with the rename.
  auto first = d.take_due(t0 + milliseconds(350));
  // Both events of a.md come out, in the order they were added and not merged into one.
  EXPECT_EQ(first, (std::vector<Event>{ev(EventKind::create(Target::File), {"/v/a.md"}),
                                       ev(EventKind::modify(Change::Data), {"/v/a.md"})}));
  EXPECT_TRUE(d.take_due(t0 + milliseconds(400)).empty());
  auto second = d.take_due(t0 + milliseconds(410));
  ASSERT_EQ(second.size(), 2u);
  // The held change of b.md precedes the rename, so a reader meets the old name while it is still
  // valid.
  EXPECT_EQ(second[0].paths, std::vector<stdfs::path>{"/v/b.md"});
  EXPECT_EQ(second[1].kind, EventKind::rename(RenameMode::Both));
  EXPECT_TRUE(d.empty());
}

TEST(Debouncer, AnEventWithoutPathWaitsItsOwnTime) {
  Debouncer d(milliseconds(200));
  const auto t0 = Debouncer::Clock::time_point{} + std::chrono::hours(1);
  d.add(Event{EventKind::other(), {}, true}, t0);
  // With no path there is nothing a later event could prolong, so the wait is exactly the 200 ms:
  // not yet at 199, due at 200.
  EXPECT_TRUE(d.take_due(t0 + milliseconds(199)).empty());
  auto due = d.take_due(t0 + milliseconds(200));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(due[0].rescan);
}

// ------------------------------------------------------------ real inotify

// Collects what a watcher delivers and lets the test wait for it.
class Collector {
 public:
  // The returned handler keeps a pointer to this collector, which must therefore outlive the
  // watcher that calls it.
  Handler handler() {
    return [this](Batch b) {
      std::lock_guard lock(mutex_);
      // A batch holds either events or errors; just the event batches are counted.
      if (auto* events = std::get_if<std::vector<Event>>(&b)) {
        ++batches_;
        for (Event& e : *events) events_.push_back(std::move(e));
      } else {
        for (WatchError& e : std::get<std::vector<WatchError>>(b)) errors_.push_back(e);
      }
      cv_.notify_all();
    };
  }

  // Waits until an event of that kind names those paths; false after 10 s.
  bool wait_for(const Event& wanted) {
    std::unique_lock lock(mutex_);
    // The search covers everything received so far, so an event that came before the call counts
    // too. The lock is released while waiting, which lets the handler add more.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(events_.begin(), events_.end(), wanted) != events_.end();
    });
  }

  // Returns a copy, so the caller can loop over it without holding the lock.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // True if an event names p or something below it.
  bool saw_path(const stdfs::path& p) const {
    std::lock_guard lock(mutex_);
    for (const Event& e : events_) {
      for (const auto& q : e.paths) {
        // Paths are compared part by part, and reaching the end of p means it is a leading part of
        // q: /v/a matches /v/a/b.md but not /v/ab.
        auto [end, _] = std::mismatch(p.begin(), p.end(), q.begin(), q.end());
        if (end == p.end()) return true;
      }
    }
    return false;
  }
  int batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  // Mutable because the const readers lock it as well.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<WatchError> errors_;
  int batches_ = 0;
};

void write_file(const stdfs::path& p, std::string_view text = "x") { std::ofstream(p) << text; }

struct LiveWatch : ::testing::Test {
  test::TempDir dir;
  // The vault sits one level down, so a test can put folders beside it, out of the watch's sight.
  // Links are resolved because events are compared by full path.
  stdfs::path root = stdfs::canonical(dir.path()) / "vault";
  // Declared before the watcher, so it is destroyed after it and the handler's pointer stays
  // valid.
  Collector seen;
  std::unique_ptr<Watcher> watcher;

  void SetUp() override {
    // Made before a watch exists, so its creation is not among the events.
    stdfs::create_directories(root / "old");
    auto w = Watcher::create(seen.handler());
    ASSERT_TRUE(w.has_value());
    watcher = std::move(*w);
  }
  // Drops the watcher while the collector and the folder still exist.
  void TearDown() override { watcher.reset(); }
};

TEST_F(LiveWatch, ReportsWritesRenamesAndNewFoldersBelowARecursiveWatch) {
  ASSERT_TRUE(watcher->watch(root, Recursive::Yes).has_value());
  write_file(root / "old" / "a.md");
  ASSERT_TRUE(seen.wait_for(ev(EventKind::create(Target::File), {root / "old" / "a.md"})));

  // The two halves come from different watches, old and the vault itself, and must still be
  // joined.
  stdfs::rename(root / "old" / "a.md", root / "b.md");
  EXPECT_TRUE(seen.wait_for(
      ev(EventKind::rename(RenameMode::Both), {root / "old" / "a.md", root / "b.md"})));

  // Files made in a new folder before its watch was placed still show, found
  // by the scan that follows the watch; so do files made after it.
  stdfs::create_directories(root / "n1" / "n2");
  write_file(root / "n1" / "n2" / "early.md");
  EXPECT_TRUE(seen.wait_for(ev(EventKind::create(Target::Folder), {root / "n1"})));
  EXPECT_TRUE(
      seen.wait_for(ev(EventKind::create(Target::File), {root / "n1" / "n2" / "early.md"})));
  write_file(root / "n1" / "n2" / "late.md");
  EXPECT_TRUE(seen.wait_for(ev(EventKind::create(Target::File), {root / "n1" / "n2" / "late.md"})));

  // A watched folder that is renamed keeps reporting, under its new name.
  stdfs::rename(root / "n1", root / "m1");
  ASSERT_TRUE(seen.wait_for(ev(EventKind::rename(RenameMode::Both), {root / "n1", root / "m1"})));
  // An inotify watch belongs to the folder, not to its path. n2 was not renamed itself, so this
  // checks that the new name also reaches the folders below m1.
  write_file(root / "m1" / "n2" / "after.md");
  EXPECT_TRUE(
      seen.wait_for(ev(EventKind::create(Target::File), {root / "m1" / "n2" / "after.md"})));
}

TEST_F(LiveWatch, MovesInAndOutOfSightAreHalvesAndLinksAreNotFollowed) {
  const stdfs::path outside = dir.path() / "outside";
  stdfs::create_directories(outside);
  write_file(outside / "in.md");
  // The link is in place before the watch, so the first walk through the vault has to pass it by.
  stdfs::create_directory_symlink(outside, root / "link");
  ASSERT_TRUE(watcher->watch(root, Recursive::Yes).has_value());

  // Only the vault is watched, so the kernel reports one half of each of these moves.
  stdfs::rename(outside / "in.md", root / "in.md");
  EXPECT_TRUE(seen.wait_for(ev(EventKind::rename(RenameMode::To), {root / "in.md"})));
  stdfs::rename(root / "in.md", outside / "away.md");
  EXPECT_TRUE(seen.wait_for(ev(EventKind::rename(RenameMode::From), {root / "in.md"})));

  // A write behind the link shows nowhere; a later write in the vault
  // proves the watcher was still delivering meanwhile.
  write_file(outside / "behind-the-link.md");
  write_file(root / "marker.md");
  ASSERT_TRUE(seen.wait_for(ev(EventKind::create(Target::File), {root / "marker.md"})));
  // Following the link could show up under the link's name or under the real folder's, so both are
  // checked.
  EXPECT_FALSE(seen.saw_path(root / "link" / "behind-the-link.md"));
  EXPECT_FALSE(seen.saw_path(outside));
}

TEST_F(LiveWatch, ANonRecursiveWatchSeesOnlyItsOwnEntries) {
  ASSERT_TRUE(watcher->watch(root, Recursive::No).has_value());
  // Written first, so that a report of it would be expected by the time top.md arrives.
  write_file(root / "old" / "deep.md");
  write_file(root / "top.md");
  ASSERT_TRUE(seen.wait_for(ev(EventKind::create(Target::File), {root / "top.md"})));
  EXPECT_FALSE(seen.saw_path(root / "old" / "deep.md"));
}

TEST_F(LiveWatch, SetUpErrorsNameTheirKind) {
  // A folder that cannot be watched is reported in the return value of watch, not through the
  // handler.
  auto missing = watcher->watch(root / "missing", Recursive::Yes);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind_name(), "PathNotFound");
  write_file(root / "file.md");
  auto file = watcher->watch(root / "file.md", Recursive::No);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind_name(), "Io(NotADirectory)");
}

TEST_F(LiveWatch, EventsOfOnePathInQuickSuccessionComeInOneBatch) {
  ASSERT_TRUE(watcher->watch(root, Recursive::No).has_value());
  {
    std::ofstream out(root / "burst.md");
    // Each flush passes the line to the kernel as its own write, giving several changes in a row.
    // The block closes the file before the wait begins.
    for (int i = 0; i < 5; ++i) out << "line\n" << std::flush;
  }
  ASSERT_TRUE(seen.wait_for(ev(EventKind::create(Target::File), {root / "burst.md"})));
  // The create event is held until burst.md has gone quiet, so by the time it is seen the later
  // changes have come with it.
  EXPECT_EQ(seen.batches(), 1);
  for (const Event& e : seen.events())
    EXPECT_EQ(e.paths, std::vector<stdfs::path>{root / "burst.md"});
}

TEST_F(LiveWatch, ADroppedWatcherFallsSilentEvenWhenDroppedFromItsOwnHandler) {
  ASSERT_TRUE(watcher->watch(root, Recursive::No).has_value());
  watcher.reset();
  write_file(root / "after-drop.md");

  // Dropping from inside the handler must not wait for itself.
  std::mutex m;
  std::condition_variable cv;
  bool dropped = false;
  std::unique_ptr<Watcher> self;
  auto w = Watcher::create([&](Batch) {
    // The same mutex guards `self`, which the test fills in below on its own thread.
    std::lock_guard lock(m);
    // Destroys the watcher on the very thread that is delivering its batch; waiting here for that
    // thread to end would hang.
    self.reset();
    dropped = true;
    cv.notify_all();
  });
  ASSERT_TRUE(w.has_value());
  {
    // Held until `self` is set and the watch is placed, so the handler cannot reset an empty
    // pointer and leave the watcher alive.
    std::lock_guard lock(m);
    self = std::move(*w);
    ASSERT_TRUE(self->watch(root, Recursive::No).has_value());
  }
  write_file(root / "drop-me.md");
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return dropped; }));
  // Checked last, so a stray event from the first watcher has had the whole of the second part to
  // arrive.
  EXPECT_FALSE(seen.saw_path(root / "after-drop.md"));
}

}  // namespace
}  // namespace nolvi::platform::watcher

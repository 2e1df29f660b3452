/*
 * Drains a share-sheet inbox under a temporary data root into a temporary vault and compares the
 * files left behind with what the drain reports. A test stages record files and picture folders,
 * runs a drain or the activation entry point, then reads the day page, the inbox, the witness
 * rows, the log or the change events. Much rests on one order of effects: the page is written
 * before the witness row is added and before the staged record goes, so a drain that stops in
 * between can be repeated without filing a clip twice. Seams and a child process bring about the
 * races and deaths that real time would rarely produce.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/support/child_process.hpp"
#include "client/support/pictures.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::files::capture::drain {
namespace {

namespace stdfs = std::filesystem;
namespace pics = nolvi::test::pictures;
using features::capture::CaptureRecord;
using features::capture::StagedAttachment;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr std::string_view kQuarantined =
    "an unreadable capture record was quarantined rather than filed";
constexpr std::string_view kLeft = "a staged capture was left in the inbox";
constexpr std::string_view kDay = "2025-03-05";
constexpr std::string_view kDayPage = "journal/2025-03-05.md";

// A failed write marks the test as failed but still returns whatever text was produced, so the
// caller carries on with it.
std::string json_of(const CaptureRecord& r) {
  std::string out;
  EXPECT_TRUE(features::capture::write_capture_record(r, out).has_value());
  return out;
}

CaptureRecord clip(std::string id, std::string body = "read later") {
  CaptureRecord r;
  r.id = std::move(id);
  r.url = "https://x.org/" + r.id;
  r.title = "T " + r.id;
  r.body = std::move(body);
  r.captured_at = std::string(kDay) + "T10:00:00Z";
  return r;
}

// Sets the modification time of an entry (not of a link's target).
void set_mtime(const stdfs::path& p, Clock::time_point at) {
  // Both fields come from one nanosecond count, so a fraction of a second survives: 1'800'000'000
  // s plus 250 ms gives tv_sec 1800000000 and tv_nsec 250000000. The times must not lie before
  // 1970, where the remainder would turn negative.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

Clock::time_point mtime_of(const stdfs::path& p) {
  // Reads a link's own time, to match what set_mtime writes.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The vault "v1" (and "v2") of the page fixture, with the inbox under its
// data root, the data root in the environment, the active vault state, and
// every "vault://changed" payload kept.
class Drain : public files::test::PageFixture {
 public:
  log::CaptureLog log;
  nolvi::test::ScopedEnv env{{"NOLVI_DATA", (tmp() / "data").c_str()}};
  // Shared with the application's state store, so make_active changes the very object the
  // application was given.
  std::shared_ptr<vaults::ActiveVaultState> active = std::make_shared<vaults::ActiveVaultState>();
  std::vector<std::string> changes;
  // Change events can come from the follow-up's pool thread as well as from the test's own, so the
  // list is only touched under this lock.
  std::mutex changes_mutex;

  Drain() {
    stdfs::create_directories(inbox());
    stdfs::create_directories(vault2());
    // Only the entry for "v2" is passed here. A later configure("") drops it again while "v1"
    // keeps working, which the test of pictures placed elsewhere needs.
    configure(fmt::format("\n[[vaults]]\nid = \"v2\"\nname = \"Other\"\npath = \"{}\"\n",
                          vault2().string()));
    app().states().manage(active);
    app().events().listen("vault://changed", [this](const platform::shell::Json& payload) {
      std::lock_guard<std::mutex> held(changes_mutex);
      changes.push_back(payload.dump());
    });
    make_active("v1");
  }
  ~Drain() override {
    // The follow-up task runs on the application's pool; it must end
    // before the fixture does.
    while (follow_up_running(inbox())) std::this_thread::sleep_for(5ms);
  }

  stdfs::path inbox() const { return data() / "inbox"; }
  stdfs::path vault2() const { return tmp() / "vault2"; }
  void make_active(std::string id) { **active->lock() = std::move(id); }

  void stage(const std::string& name, std::string_view bytes) {
    nolvi::test_support::write_file(inbox() / name, bytes);
  }
  // Names the file after the id, as a valid record requires. Tests that need a name and an id that
  // disagree use the overload above.
  void stage(const CaptureRecord& r) { stage(r.id + ".json", json_of(r)); }
  // A record with `n` staged PNG pictures.
  CaptureRecord with_pictures(std::string id, std::size_t n) {
    CaptureRecord r = clip(std::move(id));
    stdfs::create_directories(inbox() / r.id);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = fmt::format("{}.png", i);
      const auto png = pics::png(pics::noise(8, 8, static_cast<std::uint32_t>(i + 1)));
      nolvi::test_support::write_file(
          inbox() / r.id / name,
          std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
      r.attachments.push_back(StagedAttachment{r.id + "/" + name, fmt::format("{}-{}", r.id, i)});
    }
    stage(r);
    return r;
  }

  // Files into "v1" whichever vault is active, and returns when the pass is over. Only the
  // activation entry point, called directly by some tests, starts a follow-up.
  DrainOutcome drain(DrainMode mode = DrainMode::Watcher, const DrainSeams& seams = {},
                     std::optional<std::string> route = std::nullopt) {
    return drain_share_sheet_inbox(app(), "v1", inbox(), route, mode, seams);
  }
  void wait_follow_up() {
    // Gives up after 2000 waits of 5 ms, about ten seconds, and fails the assertion below. The
    // destructor has no such limit.
    for (int i = 0; i < 2000 && follow_up_running(inbox()); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(follow_up_running(inbox()));
  }
  // Empties the list as it reads it, so the next call reports only the events sent in between.
  std::vector<std::string> taken_changes() {
    std::lock_guard<std::mutex> held(changes_mutex);
    return std::exchange(changes, {});
  }
  std::size_t logged(std::string_view message) const { return log.with_message(message).size(); }
  // The witness rows; none while the vault's cache store was never opened.
  std::string witnesses() {
    const std::string found = rows("cache.db", "SELECT id, day FROM capture_witness ORDER BY id");
    return found == "(no store)" ? "" : found;
  }
};

// Each of the four modes must log exactly one debug event and no summary, and none may create the
// folder it failed to find.
TEST_F(Drain, AMissingInboxIsOnlyADebugEventInEveryMode) {
  stdfs::remove_all(inbox());
  for (DrainMode mode :
       {DrainMode::Activation, DrainMode::Route, DrainMode::Watcher, DrainMode::FollowUp}) {
    const DrainOutcome out = drain(mode);
    EXPECT_EQ(out.filed + out.deferred + out.skipped, 0u);
    EXPECT_FALSE(out.busy);
  }
  const auto events = log.with_message("no share-sheet inbox to drain");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].field("inbox"), inbox().string());
  EXPECT_EQ(logged("drained the share-sheet inbox"), 0u);
  EXPECT_TRUE(taken_changes().empty());
  EXPECT_FALSE(stdfs::exists(inbox()));
}

// "b2" is staged first but "a1" must come first on the page, so the order is that of the names and
// not of arrival. The other two files hold valid record text; their names alone keep them from
// being read, and they are neither moved nor reported.
TEST_F(Drain, OnlyLowerCaseJsonNamesAreRecordsAndTheyGoInByteOrder) {
  stage(clip("b2"));
  stage(clip("a1"));
  stage("A.JSON", json_of(clip("a")));
  stage("a.json.unreadable", json_of(clip("a")));
  const DrainOutcome out = drain();
  EXPECT_EQ(out.filed, 2u);
  // One entry for each filed record rather than for each page, so the same page appears twice.
  EXPECT_EQ(out.filed_pages,
            (std::vector<std::string>{std::string(kDayPage), std::string(kDayPage)}));
  const std::string page = on_disk(kDayPage);
  EXPECT_LT(page.find(" ^a1"), page.find(" ^b2"));
  EXPECT_TRUE(stdfs::exists(inbox() / "A.JSON"));
  EXPECT_TRUE(stdfs::exists(inbox() / "a.json.unreadable"));
  EXPECT_FALSE(stdfs::exists(inbox() / "a1.json"));
  EXPECT_EQ(logged(kQuarantined), 0u);
}

TEST_F(Drain, RecordsThatBreakTheRulesAreSetAsideFreshlyStamped) {
  // Old enough to tell a fresh stamp from a kept one: a plain rename preserves the modification
  // time, so an entry set aside without a new stamp would still be 400 hours old. The expiry of
  // quarantined entries counts from that time.
  const auto old = Clock::now() - 400h;
  struct Case {
    std::string name;  // the file staged in the inbox
    std::function<void(Drain&, const std::string&)> make;
    std::optional<std::string> folder;  // a picture folder that goes with it
  };
  // Writes the record under the name of the case and not under its id. "x.json" therefore holds
  // the id "y", and "up.json" an id that is upper case. The record is captured by value because
  // the returned function runs after this one has ended.
  auto record = [](CaptureRecord r) {
    return [r](Drain& d, const std::string& name) { d.stage(name, json_of(r)); };
  };
  // Stages real pictures and then, if a name is given, makes the last attachment point at it and
  // stages the record again. Only "0.png" exists for "three" and "jpeg", so their records ask for
  // "000.png" and "0.jpeg". With an empty name the number of pictures alone breaks the rules, as
  // with the 21 of "many21".
  auto pictures = [](std::string id, std::size_t n, std::string file) {
    return [=](Drain& d, const std::string&) {
      CaptureRecord r = d.with_pictures(id, n);
      if (!file.empty()) r.attachments.back().file = id + "/" + file;
      d.stage(r);
    };
  };
  const std::vector<Case> cases = {
      {"up.json", record(clip("UP")), std::nullopt},
      {"empty.json", record(clip("")), std::nullopt},
      {"many21.json", pictures("many21", 21, ""), "many21"},
      {"three.json", pictures("three", 1, "000.png"), "three"},
      {"jpeg.json", pictures("jpeg", 1, "0.jpeg"), "jpeg"},
      // "..." has the stem "..": the data root itself must never be taken
      // for its picture folder.
      {"...json", record(clip("dots")), std::nullopt},
      {"x.json", record(clip("y")), std::nullopt},
      {"fifo.json",
       [](Drain& d, const std::string& name) {
         // Opening a pipe for reading normally blocks until something writes to it, so a drain
         // that simply opened each record would hang here.
         ASSERT_EQ(::mkfifo((d.inbox() / name).c_str(), 0600), 0);
       },
       std::nullopt},
      {"fifopic.json",
       [](Drain& d, const std::string&) {
         // The record itself is well formed here. One picture that is not a regular file is enough
         // to set aside both the record and its folder.
         d.with_pictures("fifopic", 1);
         const stdfs::path picture = d.inbox() / "fifopic" / "0.png";
         stdfs::remove(picture);
         ASSERT_EQ(::mkfifo(picture.c_str(), 0600), 0);
       },
       "fifopic"},
      {"notjson.json", [](Drain& d, const std::string& name) { d.stage(name, "{\"id\":"); },
       std::nullopt},
  };
  nolvi::test_support::write_file(data() / "keep", "kept");
  for (const Case& c : cases) c.make(*this, c.name);
  // The folder is found through the file's stem "x", not through the id "y" inside it, so this one
  // must move along with the record.
  stdfs::create_directories(inbox() / "x");        // the stem's folder of "x.json"
  stage("x.json.unreadable", "set aside before");  // gives way to the newer one
  // Has to come after all the staging, since writing a file or adding to a folder would set its
  // time to now again.
  for (const Case& c : cases) set_mtime(inbox() / c.name, old);

  // The second of slack allows for file times that lag a little behind the system clock.
  const auto before = Clock::now() - 1s;
  const DrainOutcome out = drain();
  EXPECT_EQ(out.filed, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path aside = inbox() / (c.name + ".unreadable");
    // Looks at the entry itself and never opens or follows it, so the same check serves pipes and
    // regular files.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(inbox() / c.name)));
    ASSERT_TRUE(stdfs::exists(stdfs::symlink_status(aside)));
    EXPECT_GE(mtime_of(aside), before);
    if (c.folder) {
      EXPECT_TRUE(stdfs::is_directory(inbox() / (*c.folder + ".unreadable")));
      EXPECT_FALSE(stdfs::exists(inbox() / *c.folder));
    }
  }
  EXPECT_TRUE(stdfs::is_fifo(inbox() / "fifo.json.unreadable"));
  EXPECT_TRUE(stdfs::is_directory(inbox() / "x.unreadable"));
  EXPECT_EQ(logged(kQuarantined), cases.size());
  // Most of these records have no picture folder, and its absence must not be logged as a failed
  // move.
  EXPECT_EQ(logged("could not quarantine a capture's images"), 0u);
  // The newer record has replaced the text "set aside before" under the same name.
  EXPECT_EQ(nolvi::test_support::read_file(inbox() / "x.json.unreadable"), json_of(clip("y")));
  // The data root and what it holds are where they were.
  EXPECT_EQ(nolvi::test_support::read_file(data() / "keep"), "kept");
  EXPECT_FALSE(stdfs::exists(tmp() / "data.unreadable"));
  EXPECT_FALSE(stdfs::exists(vault() / kDayPage));
}

// Pads two valid records with spaces to exactly the bound and to one byte more. Content is ruled
// out as the cause, so the size alone decides that "fits" is filed and "over" is set aside. The
// warning must carry the size of the file, not the bound.
TEST_F(Drain, TheRecordBoundIsInclusive) {
  for (const auto& [id, size] : std::vector<std::pair<std::string, std::size_t>>{
           {"fits", kMaxRecordBytes}, {"over", kMaxRecordBytes + 1}}) {
    std::string bytes = json_of(clip(id));
    bytes.append(size - bytes.size(), ' ');  // white space after the object is allowed
    stage(id + ".json", bytes);
  }
  const DrainOutcome out = drain();
  EXPECT_EQ(out.filed, 1u);
  EXPECT_NE(on_disk(kDayPage).find(" ^fits"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(inbox() / "over.json.unreadable"));
  const auto big = log.with_message("a capture record is larger than this build will parse");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].field("bytes"), std::to_string(kMaxRecordBytes + 1));
}

TEST_F(Drain, AnAddressThatIsNotTheWebAloneIsDeletedWithoutAPageWrite) {
  // Built by hand because clip() gives a title and a web address. Here the body is only white
  // space and the scheme is not a web one, so nothing remains to file: the record goes without
  // being counted, witnessed or announced, and no journal folder appears.
  CaptureRecord r;
  r.id = "ftp1";
  r.url = "ftp://files.example/x";
  r.body = "  \n";
  stage(r);
  const DrainOutcome out = drain();
  EXPECT_EQ(out.filed + out.skipped + out.refiled, 0u);
  EXPECT_FALSE(stdfs::exists(inbox() / "ftp1.json"));
  EXPECT_FALSE(stdfs::exists(vault() / "journal"));
  EXPECT_TRUE(taken_changes().empty());
  EXPECT_EQ(witnesses(), "");
}

TEST_F(Drain, TwoClipsLandInACrlfDayPageWithOneEventAndOneActivityEntry) {
  // The line ending already on the page decides that of the new lines, so the "\n" inside the
  // first clip's body also comes out as "\r\n", as two sub-items.
  put(kDayPage, "- morning\r\n");
  stage(clip("aa1", "first\nsecond"));
  stage(clip("bb2"));
  // The log is process-wide and keeps only the latest entries, so count by
  // sequence number rather than by its length.
  const auto before = activity::log_entries();
  // With an empty log the floor is 0, so entries numbered from 1 up count as new.
  const std::uint32_t last_seq = before.empty() ? 0 : before.back().seq;
  const DrainOutcome out = drain();
  EXPECT_EQ(out.filed, 2u);
  EXPECT_EQ(on_disk(kDayPage),
            "- morning\r\n"
            "- [T aa1](https://x.org/aa1) ^aa1\r\n"
            "  - first\r\n"
            "  - second\r\n"
            "- [T bb2](https://x.org/bb2) ^bb2\r\n"
            "  - read later\r\n");
  EXPECT_EQ(witnesses(), "aa1|2025-03-05\nbb2|2025-03-05\n");
  // Both clips went to one page, so a single event names that page once.
  EXPECT_EQ(
      taken_changes(),
      (std::vector<std::string>{
          R"({"vault_id":"v1","scope":{"kind":"paths","markdown":["journal/2025-03-05.md"],"assets":[],"removed":[],"renamed":[]}})"}));
  const auto entries = activity::log_entries();
  ASSERT_EQ(std::ranges::count_if(entries, [&](const auto& e) { return e.seq > last_seq; }), 1);
  EXPECT_EQ(entries.back().source, activity::ActivitySource::Capture);
  EXPECT_EQ(activity::label_json(entries.back().label).dump(),
            R"({"kind":"capture","filed":2,"skipped":0})");
  EXPECT_TRUE(stdfs::is_empty(inbox()));
  // Although there is one event, the clips are written one by one: the text that was there is
  // adopted first, then each clip adds a save.
  EXPECT_EQ(revisions(kDayPage), "adopted\nsave\nsave\n");
}

TEST_F(Drain, AWitnessedIdIsDeletedWithoutTouchingItsPage) {
  // The witness names 1 March while the clip was captured on 5 March. The id alone decides: the
  // record is dropped without counting as filed or refiled, and the route looks for the witnessed
  // day, not for the day in the record.
  ASSERT_TRUE(writes().cache->record_capture_witness("v1", "seen1", "2025-03-01").has_value());
  put(kDayPage, "- kept\n");
  stage(clip("seen1"));
  const DrainOutcome out = drain(DrainMode::Route, {}, "seen1");
  EXPECT_EQ(out.filed + out.refiled, 0u);
  EXPECT_FALSE(stdfs::exists(inbox() / "seen1.json"));
  EXPECT_EQ(on_disk(kDayPage), "- kept\n");
  EXPECT_TRUE(taken_changes().empty());
  EXPECT_EQ(out.route_target, std::nullopt);  // its recorded day has no page
}

TEST_F(Drain, AfterACacheRebuildTheAnchorOnThePageStopsASecondFiling) {
  const CaptureRecord r = clip("re1");
  stage(r);
  ASSERT_EQ(drain().filed, 1u);
  const std::string page = on_disk(kDayPage);
  // Throws away the first drain's event, so that the count at the end covers the second drain
  // only.
  taken_changes();

  // The cache store is rebuilt, with no witness, and the record is staged
  // again.
  rows("cache.db", "DELETE FROM capture_witness");
  stage(r);
  const DrainOutcome out = drain(DrainMode::Route, {}, "re1");
  EXPECT_EQ(out.filed, 0u);
  // The page already carries " ^re1", so the drain counts the record as refiled, adds the lost
  // witness again and leaves the page byte for byte as it was. A change event is still sent, and
  // the route still gets its target.
  EXPECT_EQ(out.refiled, 1u);
  EXPECT_EQ(out.route_target, (CaptureLocation{std::string(kDay), 0}));
  EXPECT_EQ(on_disk(kDayPage), page);
  EXPECT_EQ(witnesses(), "re1|2025-03-05\n");
  EXPECT_FALSE(stdfs::exists(inbox() / "re1.json"));
  EXPECT_EQ(taken_changes().size(), 1u);
}

TEST_F(Drain, APageChangedBeforeItsWriteLeavesTheRecordForTheNextDrain) {
  put(kDayPage, "- one\n");
  stage(clip("late1"));
  DrainSeams seams;
  // Runs after the drain has read the page and just before it writes, which is where another
  // program's edit would be lost if the write did not check for it.
  seams.before_page_write = [this](std::string_view rel) { put(rel, "- one\n- two\n"); };
  const DrainOutcome first = drain(DrainMode::Watcher, seams);
  EXPECT_EQ(first.filed, 0u);
  EXPECT_TRUE(stdfs::exists(inbox() / "late1.json"));
  const auto left = log.with_message(kLeft);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].field("error")->find("file changed on disk"), std::string::npos);
  EXPECT_EQ(witnesses(), "");

  // Without the seam the second drain starts from the two-line page, so the foreign edit and the
  // clip both survive.
  EXPECT_EQ(drain().filed, 1u);
  EXPECT_EQ(on_disk(kDayPage),
            "- one\n- two\n- [T late1](https://x.org/late1) ^late1\n  - read later\n");
}

TEST_F(Drain, ADrainKilledBetweenPageAndWitnessLeavesARecordFoundOnItsPage) {
  stage(clip("crash1"));
  const auto child = nolvi::test::run_child(tmp().path(), [&] {
    DrainSeams seams;
    // SIGKILL cannot be caught, so no destructor or handler tidies up. What the parent then finds
    // is what a real death at this point leaves: the page written, no witness, and the record
    // still staged.
    seams.after_page_write = [](std::string_view) { ::raise(SIGKILL); };
    (void)drain(DrainMode::Watcher, seams);
    return 0;
  });
  // The helper reports death by signal as a negative number; an exit code would be positive.
  ASSERT_EQ(child.status, -SIGKILL);
  EXPECT_TRUE(stdfs::exists(inbox() / "crash1.json"));
  EXPECT_EQ(witnesses(), "");

  const DrainOutcome out = drain();
  // The anchor on the page stands in for the missing witness, so the clip is recognised and the
  // page holds it once.
  EXPECT_EQ(out.refiled, 1u);
  EXPECT_EQ(out.filed, 0u);
  const std::string page = on_disk(kDayPage);
  EXPECT_EQ(page, "- [T crash1](https://x.org/crash1) ^crash1\n  - read later\n");
  EXPECT_FALSE(stdfs::exists(inbox() / "crash1.json"));
  EXPECT_EQ(witnesses(), "crash1|2025-03-05\n");
}

TEST_F(Drain, ActivationDefersPicturesAndItsFollowUpFilesThem) {
  with_pictures("pic1", 2);
  // A direct activation drain only counts the record as deferred and leaves it staged. The entry
  // point called further down makes the same kind of pass and then hands the pictures to a
  // background task.
  const DrainOutcome first = drain(DrainMode::Activation);
  EXPECT_EQ(first.deferred, 1u);
  EXPECT_TRUE(stdfs::exists(inbox() / "pic1.json"));

  drain_inbox_into_vault(app(), "v1");
  wait_follow_up();
  EXPECT_FALSE(stdfs::exists(inbox() / "pic1.json"));
  EXPECT_FALSE(stdfs::exists(inbox() / "pic1"));
  const std::string page = on_disk(kDayPage);
  EXPECT_NE(page.find(" ^pic1"), std::string::npos);
  EXPECT_NE(page.find("![[assets/pic1-1.png]]"), std::string::npos) << page;
  EXPECT_TRUE(stdfs::exists(vault() / "assets" / "pic1-0.png"));
}

TEST_F(Drain, AHeldInboxMakesActivationBusyAndTheFollowUpServesTheLatestVault) {
  stage(clip("hold1"));
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  DrainSeams seams;
  seams.before_page_write = [&](std::string_view) {
    // May run only once, since a second set_value would throw. That holds because "hold1" is the
    // only record staged when the holder starts.
    entered.set_value();
    released.wait();
  };
  std::thread holder([&] { (void)drain(DrainMode::Watcher, seams); });
  // From here on the holder is inside its page write and owns the inbox, so the passes below are
  // sure to find it busy.
  entered.get_future().wait();

  // Staged after the holder listed the inbox: only the follow-up sees it.
  with_pictures("pic2", 1);
  drain_inbox_into_vault(app(), "v1");
  EXPECT_TRUE(follow_up_running(inbox()));
  // Another vault is opened meanwhile: its pass is busy too and re-arms
  // the running task for it.
  make_active("v2");
  drain_inbox_into_vault(app(), "v2");
  // The holder must be released before it is joined, or both threads would wait for ever.
  release.set_value();
  holder.join();
  wait_follow_up();

  // The first summary logged is that of the activation pass, as the holder is still blocked when
  // it ends.
  EXPECT_EQ(log.with_message("drained the share-sheet inbox")[0].field("busy"), "true");
  EXPECT_EQ(logged("shared images wait: another vault opened while they were drained"), 1u);
  EXPECT_NE(on_disk(kDayPage).find(" ^hold1"), std::string::npos);
  EXPECT_EQ(on_disk(kDayPage).find(" ^pic2"), std::string::npos);
  EXPECT_NE(nolvi::test_support::read_file(vault2() / kDayPage).find(" ^pic2"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(vault2() / "assets" / "pic2-0.png"));
  EXPECT_FALSE(stdfs::exists(inbox() / "pic2.json"));
}

TEST_F(Drain, PicturesPlacedInAnotherVaultWaitForItUntilItIsGone) {
  CaptureRecord r = with_pictures("away1", 1);
  // Claims that the picture already landed in "v2", though no such file exists there. While "v2"
  // is configured, a drain into "v1" must neither file the record nor store its picture a second
  // time.
  r.placed = features::capture::Placed{"v2", {std::string("assets/away1-0.png")}};
  stage(r);
  const DrainOutcome waiting = drain();
  EXPECT_EQ(waiting.filed, 0u);
  EXPECT_TRUE(stdfs::exists(inbox() / "away1.json"));
  EXPECT_EQ(logged("a shared capture waits for the vault its images landed in"), 1u);

  // "v2" leaves the configuration: the pictures land here instead.
  configure("");
  EXPECT_EQ(drain().filed, 1u);
  EXPECT_EQ(logged("a shared capture's vault is gone; its images land here"), 1u);
  EXPECT_TRUE(stdfs::exists(vault() / "assets" / "away1-0.png"));
  EXPECT_NE(on_disk(kDayPage).find("![[assets/away1-0.png]]"), std::string::npos);
}

TEST_F(Drain, QuarantinedEntriesExpireAfterThirtyDaysAtTheActivationPass) {
  const auto now = Clock::now();
  // 720 hours are thirty days. This pass uses the real clock, so the entries sit 60 seconds on
  // either side of the limit to absorb the time the test takes. A stamp in the future has no age
  // and is kept.
  const std::vector<std::pair<std::string, Clock::time_point>> entries = {
      {"gone.json.unreadable", now - 720h - 60s},
      {"kept.json.unreadable", now - 720h + 60s},
      {"future.json.unreadable", now + 48h},
  };
  for (const auto& [name, at] : entries) {
    stage(name, "x");
    set_mtime(inbox() / name, at);
  }
  drain_inbox_into_vault(app(), "v1");
  EXPECT_FALSE(stdfs::exists(inbox() / "gone.json.unreadable"));
  EXPECT_TRUE(stdfs::exists(inbox() / "kept.json.unreadable"));
  EXPECT_TRUE(stdfs::exists(inbox() / "future.json.unreadable"));
}

TEST_F(Drain, OrphanedFoldersAreSweptPastADayByWatcherAndFollowUpOnly) {
  // A fixed time with a fraction of a second, so the limit can be tested to the second: a folder
  // exactly 86'400 s old stays, one of 86'401 s goes.
  const auto now = Clock::time_point(std::chrono::seconds(1'800'000'000)) + 250ms;
  struct Case {
    std::string name;
    Clock::time_point mtime;
    bool swept;
  };
  // Only names of 12 characters, or ".staging-" followed by 12, can be swept. Names one character
  // shorter or longer stay however old they are.
  const std::vector<Case> cases = {
      {"aaaaaaaaaaa1", now - 86'400s, false},
      {"aaaaaaaaaaa2", now - 86'401s, true},
      {"aaaaaaaaaaa3", now + 86'400s * 3, false},  // dated in the future
      {"aaaaaaaaaaa4", now - 800h, false},         // its record is staged
      {"aaaaaaaaaaa5", now - 800h, false},         // its record was set aside
      {".staging-bbbbbbbbbbbb", now - 86'401s, true},
      {".staging-bbbbbbbbbbb", now - 800h, false},
      {".staging-bbbbbbbbbbbbb", now - 800h, false},
      {"aaaaaaaaaaaa1", now - 800h, false},  // 13 characters
  };
  // The inner folder shows that the sweep removes a folder with its contents.
  for (const Case& c : cases) stdfs::create_directories(inbox() / c.name / "x");
  stage("aaaaaaaaaaa5.json.unreadable", "");
  // A link named like a picture folder, to an old folder elsewhere.
  stdfs::create_directories(tmp() / "elsewhere");
  stdfs::create_directory_symlink(tmp() / "elsewhere", inbox() / "cccccccccccc");
  set_mtime(tmp() / "elsewhere", now - 800h);
  set_mtime(inbox() / "cccccccccccc", now - 800h);
  // Set last, because creating the inner folders changed these times.
  for (const Case& c : cases) set_mtime(inbox() / c.name, c.mtime);

  DrainSeams seams;
  seams.now = [now] { return now; };
  for (DrainMode mode : {DrainMode::Activation, DrainMode::Route}) {
    (void)drain_share_sheet_inbox(app(), "v1", inbox(), std::nullopt, mode, seams);
  }
  for (const Case& c : cases) EXPECT_TRUE(stdfs::exists(inbox() / c.name)) << c.name;

  // Staged only now, since an empty file is no valid record and the drains above might have set it
  // aside. Its mere presence protects the folder.
  stage("aaaaaaaaaaa4.json", "");
  sweep_orphans(inbox(), now);
  for (const Case& c : cases) EXPECT_EQ(stdfs::exists(inbox() / c.name), !c.swept) << c.name;
  EXPECT_TRUE(stdfs::is_symlink(inbox() / "cccccccccccc"));
  EXPECT_TRUE(stdfs::exists(tmp() / "elsewhere"));
  // The two are "aaaaaaaaaaa2" and the ".staging-" folder with 12 characters.
  EXPECT_EQ(logged("swept a share's orphaned images"), 2u);

  // The same sweep ends a watcher's drain.
  stdfs::create_directories(inbox() / "dddddddddddd");
  set_mtime(inbox() / "dddddddddddd", now - 86'401s);
  (void)drain(DrainMode::Watcher, seams);
  EXPECT_FALSE(stdfs::exists(inbox() / "dddddddddddd"));
}

TEST(EntryNames, StemAndExtensionAsTheRecordRulesSplitThem) {
  struct Case {
    std::string name;
    std::string stem;
    std::optional<std::string> extension;
  };
  // The split is at the last dot, unless that dot comes first in the name: "...json" gives ".."
  // and "json", while ".json" has no extension. The name ".." stays whole.
  const std::vector<Case> cases = {
      {"a.json", "a", "json"},    {".json", ".json", std::nullopt},
      {"...json", "..", "json"},  {"a.json.unreadable", "a.json", "unreadable"},
      {"..", "..", std::nullopt}, {"noext", "noext", std::nullopt},
      {"A.JSON", "A", "JSON"},
  };
  for (const Case& c : cases) {
    const EntryName split = split_entry_name(c.name);
    EXPECT_EQ(split.stem, c.stem) << c.name;
    EXPECT_EQ(split.extension, c.extension) << c.name;
  }
  EXPECT_TRUE(is_record_id("0az9"));
  // An id also names the picture folder, so an empty one or ".." would point at the inbox itself
  // or at its parent.
  for (std::string_view bad : {"", "..", "Ab", "a-b", "a.b"})
    EXPECT_FALSE(is_record_id(bad)) << bad;
}

}  // namespace
}  // namespace nolvi::features::files::capture::drain

// The asset lane's scan: conflict-copy names and moves, which paths are
// attachments, reading and hashing under the size cap, and a scan over a
// real vault folder and sync store (ownership, renames, vanished files,
// contested paths and the rows it writes).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/scan.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/platform/shell/app.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/drive/asset_vault.hpp"
#include "tests/client/kernel/temp_dir.hpp"

namespace nolvi::features::sync::drive::assets {
namespace {

namespace fsys = std::filesystem;
using asset_testing::digest_of;
using asset_testing::fixed_clock;
using asset_testing::id_of;
using asset_testing::kStampSecs;
using asset_testing::kVault;
using db::AssetLocal;
using db::AssetRegister;
using db::AssetRevision;
using db::SyncDb;
using scan::AssetPathVerdict;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The cap is inclusive: a file of exactly 26,214,400 bytes is hashed, and one byte more makes it
// TooLarge. The tests build both sides of the boundary from this value.
constexpr std::uint64_t kCap = scan::kAssetSizeCap;

// The shared vault, and the scan run over it.
struct Vault : asset_testing::Vault {
  // A failed scan is recorded as a test failure but comes back as an empty list, so callers assert
  // the row count or a non-null row before they dereference anything. A test that expects the scan
  // to fail must call scan_assets itself.
  std::vector<AssetRow> scan(const scan::ScanOptions& options = {}) {
    auto rows = scan::scan_assets(*db, lock, kVault, root(), options);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
    return rows ? *rows : std::vector<AssetRow>{};
  }
  std::vector<AssetRow> stored() {
    auto rows = db->asset_rows(kVault);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<AssetRow>{};
  }
  // SQLite's total is a running count of rows inserted, updated or deleted on this connection, so
  // a single reading means little and tests compare two. A failed read gives -1, which no real
  // count can equal.
  std::int64_t store_changes() {
    auto n = db->with_conn(kVault, [](sqlstore::Connection& c) -> Result<std::int64_t> {
      return sqlite3_total_changes64(c.handle());
    });
    EXPECT_TRUE(n.has_value());
    return n ? *n : -1;
  }
};

// The pointer aims into the caller's vector, so that vector must outlive it. Where two identities
// share a path only the first match is returned; tests with contested paths look rows up by id
// instead.
const AssetRow* at_path(const std::vector<AssetRow>& rows, std::string_view path) {
  for (const AssetRow& row : rows) {
    if (row.path == path) return &row;
  }
  return nullptr;
}

const AssetRow* with_id(const std::vector<AssetRow>& rows, const AssetId& id) {
  for (const AssetRow& row : rows) {
    if (row.asset == id) return &row;
  }
  return nullptr;
}

// A set drops order and repeated paths, so tests that need the number of rows check the vector's
// size as well.
std::set<std::string> paths_of(const std::vector<AssetRow>& rows) {
  std::set<std::string> out;
  for (const AssetRow& row : rows) out.insert(row.path);
  return out;
}

// ---- Conflict copies ----

TEST(ConflictCopyName, FollowsTheNameAndTheStamp) {
  struct Case {
    std::string_view rel;
    std::int64_t secs;
    unsigned attempt;
    std::string_view want;
  };
  // The stamp goes before the last dot of the file name, so archive.tar.gz keeps only .gz behind
  // it. A leading dot starts no extension (.hidden), and neither does a dot in a folder name
  // (a.b/noext). Attempt 0 adds no number, and a time before 1970 is written as the epoch.
  const Case cases[] = {
      {"assets/photo.png", kStampSecs, 0, "assets/photo.conflict-20250303-140509.png"},
      {"assets/photo.png", kStampSecs, 1, "assets/photo.conflict-20250303-140509-1.png"},
      {"assets/photo.png", kStampSecs, 999, "assets/photo.conflict-20250303-140509-999.png"},
      {"photo.png", kStampSecs, 0, "photo.conflict-20250303-140509.png"},
      {".hidden", kStampSecs, 0, ".hidden.conflict-20250303-140509"},
      {"a/archive.tar.gz", kStampSecs, 0, "a/archive.tar.conflict-20250303-140509.gz"},
      {"a.b/noext", kStampSecs, 2, "a.b/noext.conflict-20250303-140509-2"},
      {"a/trail.", kStampSecs, 0, "a/trail.conflict-20250303-140509."},
      {"x.png", -5, 0, "x.conflict-19700101-000000.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conflict_copy_name(c.rel, c.secs, c.attempt), c.want) << c.rel;
  }
}

TEST(PreserveConflictCopy, MovesAsideToTheFirstFreeName) {
  Vault v;
  const std::vector<std::string> none;
  // The clock is fixed, so both moves of this photo get the same stamp. That is what forces the
  // second one to look for another name.
  v.put("assets/photo.png", "one");
  auto first =
      preserve_conflict_copy(*v.db, kVault, v.root(), "assets/photo.png", none, fixed_clock);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "assets/photo.conflict-20250303-140509.png");
  EXPECT_EQ(read_file(v.root() / *first), "one");
  EXPECT_FALSE(fsys::exists(v.root() / "assets/photo.png"));

  // Again in the same second: the taken name is skipped through the failed
  // move, and the file there stays as it was.
  v.put("assets/photo.png", "two");
  auto second =
      preserve_conflict_copy(*v.db, kVault, v.root(), "assets/photo.png", none, fixed_clock);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "assets/photo.conflict-20250303-140509-1.png");
  EXPECT_EQ(read_file(v.root() / *second), "two");
  EXPECT_EQ(read_file(v.root() / *first), "one");

  // A file in the vault folder itself gets no folder part.
  v.put("top.png", "three");
  auto top = preserve_conflict_copy(*v.db, kVault, v.root(), "top.png", none, fixed_clock);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, "top.conflict-20250303-140509.png");
}

TEST(PreserveConflictCopy, SkipsNamesARowOrTheCallerHolds) {
  Vault v;
  // A live row holds the first name though no file is there: skipped
  // without trying the disk (the move would have succeeded).
  AssetRow row;
  // Attempt 0 is taken by this row and attempt 1 by the reserved list, so the copy must land on
  // attempt 2. Neither name exists on disk, which shows that both are ruled out without a file
  // being there.
  row.asset = id_of(1);
  row.path = "assets/photo.conflict-20250303-140509.png";
  v.put_row(row);
  const std::vector<std::string> reserved = {"assets/photo.conflict-20250303-140509-1.png"};
  v.put("assets/photo.png", "bytes");
  auto copy =
      preserve_conflict_copy(*v.db, kVault, v.root(), "assets/photo.png", reserved, fixed_clock);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*copy, "assets/photo.conflict-20250303-140509-2.png");
  // Nothing was moved to the row's name on the way to the free one.
  EXPECT_FALSE(fsys::exists(v.root() / row.path));
}

TEST(PreserveConflictCopy, GivesUpAfterAThousandTakenNamesLeavingTheFile) {
  Vault v;
  // Rows for attempts 0 to 999 use up every name that will be tried. The vector gets its full size
  // up front because the batch keeps pointers into it, and growing it would leave them dangling.
  std::vector<AssetRow> rows(1000);
  std::vector<const AssetRow*> batch;
  for (unsigned i = 0; i < rows.size(); ++i) {
    rows[i].asset = id_of(0);
    // The index is spread over two bytes because one holds only 256 values. Row 999 gets 3 and
    // 231, since 3 * 256 + 231 = 999, so all thousand ids differ.
    rows[i].asset[0] = static_cast<std::uint8_t>(i >> 8);
    rows[i].asset[1] = static_cast<std::uint8_t>(i);
    rows[i].path = conflict_copy_name("assets/photo.png", kStampSecs, i);
    batch.push_back(&rows[i]);
  }
  ASSERT_TRUE(v.db->put_assets(kVault, batch));
  v.put("assets/photo.png", "occupant");
  auto copy = preserve_conflict_copy(*v.db, kVault, v.root(), "assets/photo.png", {}, fixed_clock);
  // Running out of names is an error, and the occupant must still be at its old path with its
  // bytes intact. A caller may not take the path as free after a failure.
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(),
            "invalid path: too many conflict-copy name collisions for assets/photo.png");
  EXPECT_EQ(read_file(v.root() / "assets/photo.png"), "occupant");
}

TEST(PreserveConflictCopy, RefusesAPathOutsideTheVault) {
  Vault v;
  auto copy = preserve_conflict_copy(*v.db, kVault, v.root(), "../x.png", {}, fixed_clock);
  EXPECT_FALSE(copy);
}

// ---- Which paths are attachments ----

TEST(ClassifyAssetPath, JudgesComponentsFromTheLeft) {
  // The first component that fails decides the verdict. In the last case the backslash in the
  // folder name is met before the hidden file name, so the path is Malformed and not Hidden. The
  // app's own temp names also start with a dot but get their own verdict, so that check has to win
  // over the general hidden one.
  const std::pair<std::string_view, AssetPathVerdict> cases[] = {
      {"photo.png", AssetPathVerdict::Counts},
      {"deep/er/voice.ogg", AssetPathVerdict::Counts},
      {".a/x.png", AssetPathVerdict::Hidden},
      {"a/.x.png", AssetPathVerdict::Hidden},
      {".nolvi-paste-ab12cd", AssetPathVerdict::OwnTempFile},
      {"a/.nolvi-write-ab12cd", AssetPathVerdict::OwnTempFile},
      {"a.md", AssetPathVerdict::NotEmbeddable},
      {"", AssetPathVerdict::Malformed},
      {"/a.png", AssetPathVerdict::Malformed},
      {"a/", AssetPathVerdict::Malformed},
      {"a//b.png", AssetPathVerdict::Malformed},
      {"a\\b.png", AssetPathVerdict::Malformed},
      {"a\\b/c.png", AssetPathVerdict::Malformed},
      {"a\\b/.c.png", AssetPathVerdict::Malformed},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(scan::classify_asset_path(path), want) << path;
  }
}

TEST(MtimeToUnixMs, TruncatesAndFloorsAtTheEpoch) {
  // This time is 4.5 seconds before the epoch, as the nanoseconds count forward from -5. The
  // result is clamped to 0 and never goes negative.
  EXPECT_EQ(scan::mtime_to_unix_ms({-5, 500'000'000}), 0);
  EXPECT_EQ(scan::mtime_to_unix_ms({0, 0}), 0);
  // 999,999,999 ns is cut to 999 ms and not rounded up, giving 1000 + 999 = 1999.
  EXPECT_EQ(scan::mtime_to_unix_ms({1, 999'999'999}), 1999);
}

// ---- Reading under the cap ----

// An opener that counts its opens and may act on the file first.
struct CountingOpener {
  // The map is shared because the opener is copied into a std::function and the scan options. Each
  // copy must count into the map the test reads afterwards.
  std::shared_ptr<std::map<std::string, int>> opens =
      std::make_shared<std::map<std::string, int>>();
  // The hook is copied when opener() is called, so it has to be set before that; a later
  // assignment does not reach an opener already handed out.
  std::function<void(const fsys::path&, std::string_view)> before;

  scan::Opener opener() {
    return [opens = opens, before = before](const fsys::path& root, std::string_view rel) {
      // Counted before the hook and the real open, so an attempt on a file that turns out to be
      // gone is counted too.
      ++(*opens)[std::string(rel)];
      // This runs after the walk has taken the file's size and just before the open, which lets a
      // test change the file in exactly that gap.
      if (before) before(root, rel);
      return scan::open_for_read(root, rel);
    };
  }
};

TEST(ReadAndHash, ExcludesWithoutOpeningOrHashesOrFindsNothing) {
  Vault v;
  v.put("a.png", "bytes");
  std::string long_path;
  // Five folder names of 200 characters with their slashes, plus x.png, make 5 * 201 + 5 = 1010
  // characters.
  for (int i = 0; i < 5; ++i) long_path += std::string(200, 'd') + "/";
  long_path += "x.png";
  CountingOpener counter;
  // Neither the long path nor big.png exists on disk. They are excluded on the path and the walked
  // size alone, whereas gone.png passes both checks and is found missing only when it is opened.
  const std::pair<scan::WalkedFile, scan::AssetReadOutcome> cases[] = {
      {{"a.png", 5, 1}, scan::Hashed{digest_of("bytes")}},
      {{"gone.png", 5, 1}, scan::Vanished{}},
      {{long_path, 5, 1}, scan::Excluded{AssetCause::PathTooLong}},
      {{"big.png", kCap + 1, 1}, scan::Excluded{AssetCause::TooLarge}},
  };
  for (const auto& [file, want] : cases) {
    auto got = scan::read_and_hash(v.root(), file, counter.opener());
    ASSERT_TRUE(got) << file.path << ": " << got.error().message();
    EXPECT_EQ(*got, want) << file.path;
  }
  EXPECT_EQ(counter.opens->size(), 2u);  // the excluded two were never opened
  // A path that leaves the vault is an error, not one of the ordinary outcomes, so it cannot be
  // mistaken for a vanished or excluded file.
  auto outside = scan::read_and_hash(v.root(), {"../a.png", 5, 1}, counter.opener());
  EXPECT_FALSE(outside);
}

TEST(AssetScan, HashesUpToTheCapAndLeavesLargerFilesUnopened) {
  Vault v;
  v.put("at-cap.png", "");
  // Growing an empty file fills it with zero bytes, so its digest can be checked against a string
  // of kCap zeros.
  fsys::resize_file(v.root() / "at-cap.png", kCap);
  v.put("over.png", "");
  fsys::resize_file(v.root() / "over.png", kCap + 1);
  CountingOpener counter;
  log::CaptureLog capture;
  auto rows = v.scan({fixed_clock, counter.opener()});

  const AssetRow* at = at_path(rows, "at-cap.png");
  ASSERT_NE(at, nullptr);
  ASSERT_TRUE(at->local && at->local->hash);
  EXPECT_EQ(*at->local->hash, digest_of(std::string(kCap, '\0')));
  EXPECT_EQ(at->cause, std::nullopt);

  const AssetRow* over = at_path(rows, "over.png");
  ASSERT_NE(over, nullptr);
  ASSERT_TRUE(over->local);
  // An excluded file still gets a local half with its size and time from the walk. Only the hash
  // stays empty, because the content was never read.
  EXPECT_EQ(over->local->size, static_cast<std::int64_t>(kCap + 1));
  EXPECT_GT(over->local->mtime_ms, 0);
  EXPECT_EQ(over->local->hash, std::nullopt);
  EXPECT_EQ(over->cause, AssetCause::TooLarge);
  // count() is used here because indexing the map would insert an entry for a file that was never
  // opened.
  EXPECT_EQ(counter.opens->count("over.png"), 0u);
  EXPECT_EQ((*counter.opens)["at-cap.png"], 1);

  auto events =
      capture.with_message("asset stays local-only: its own properties exclude it from sync");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("path"), "over.png");
  EXPECT_EQ(events[0].field("cause"), "TooLarge");
  EXPECT_EQ(events[0].field("cap"), "26214400");
  EXPECT_EQ(v.stored(), rows);
}

TEST(AssetScan, PicksOutEmbeddableFilesOnlyAndFollowsNoLink) {
  Vault v;
  v.put("assets/a.png", "a");
  v.put("notes/deep/b.jpg", "b");
  v.put("c.ogg", "c");
  v.put(".trash/d.png", "d");
  v.put("e/.f.png", "f");
  v.put("e/.nolvi-paste-ab12cd", "g");
  v.put("page.md", "# page");
  // Both links lead to an embeddable file. If the walk followed them, link.png and linked/a.png
  // would turn up beside the three expected paths.
  fsys::create_symlink(v.root() / "assets/a.png", v.root() / "link.png");
  fsys::create_directory_symlink(v.root() / "assets", v.root() / "linked");
  auto rows = v.scan();
  EXPECT_EQ(paths_of(rows), (std::set<std::string>{"assets/a.png", "notes/deep/b.jpg", "c.ogg"}));
}

TEST(AssetScan, ARenameKeepsItsIdentity) {
  Vault v;
  v.put("assets/a.png", "same bytes");
  auto first = v.scan();
  ASSERT_EQ(first.size(), 1u);
  AssetRow published = first[0];
  // Stands in for a published asset: the register holds the same hash and the 10 bytes of the
  // file, under the path it had then.
  published.reg = AssetRegister{{1, 7}, "assets/a.png", digest_of("same bytes"), 10, false, {}, {}};
  v.put_row(published);

  fsys::rename(v.root() / "assets/a.png", v.root() / "b.png");
  auto second = v.scan();
  // One row, not two: the path that vanished and the path that appeared have equal hashes and
  // nothing else competes for them, so they are read as one move. The local path follows the file.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].asset, published.asset);
  EXPECT_EQ(second[0].path, "b.png");
  EXPECT_EQ(second[0].reg->path, "assets/a.png");  // until the lane publishes the move
  EXPECT_EQ(second[0].local->hash, digest_of("same bytes"));
}

TEST(AssetScan, AFileThatGrowsPastTheCapBeforeTheReadStaysLocal) {
  Vault v;
  v.put("grows.png", "0123456789");
  CountingOpener counter;
  counter.before = [](const fsys::path& root, std::string_view rel) {
    // The walk has already seen 10 bytes, so its size check lets the file through. Only a check at
    // the time of the read can catch the growth.
    fsys::resize_file(root / std::string(rel), kCap + 1);
  };
  log::CaptureLog capture;
  auto rows = v.scan({fixed_clock, counter.opener()});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cause, AssetCause::TooLarge);
  ASSERT_TRUE(rows[0].local);
  EXPECT_EQ(rows[0].local->size, 10);  // what the walk saw
  EXPECT_EQ(rows[0].local->hash, std::nullopt);
  auto events = capture.with_message(
      "asset grew past the cap between the walk's stat and the read; it stays local-only");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("stat_size"), "10");
}

TEST(AssetScan, AFileGoneBeforeItsReadChangesNothing) {
  Vault v;
  v.put("known.png", "old");
  auto first = v.scan();
  ASSERT_EQ(first.size(), 1u);

  // The length goes from 3 to 11 bytes, so the change shows even if both writes fall in the same
  // timestamp. The scan then has to read the file, and finds it gone.
  v.put("known.png", "newer bytes");
  v.put("fresh.png", "fresh");
  CountingOpener counter;
  counter.before = [](const fsys::path& root, std::string_view rel) {
    fsys::remove(root / std::string(rel));
  };
  auto second = v.scan({fixed_clock, counter.opener()});
  // The known row keeps its old local half and fresh.png gets no row at all. A file lost between
  // walk and read is not recorded as deleted by that scan.
  EXPECT_EQ(second, first);
  EXPECT_EQ(v.stored(), first);
}

// ---- Identities claiming bytes and paths ----

// A reader that changes the vault right after listing one folder: the
// change lands between the walk's listing and its look at the files.
class ChangingReader final : public kernel::fs::DirReader {
 public:
  ChangingReader(fsys::path folder, std::function<void()> change)
      : folder_(std::move(folder)), change_(std::move(change)) {}
  // The real listing is taken first and the change is made afterwards, so the walk is handed
  // entries that no longer match the disk.
  Result<std::vector<kernel::fs::DirEntry>> read(const fsys::path& folder, bool start) override {
    auto listed = kernel::fs::system_dir_reader().read(folder, start);
    // The exchange clears the stored change before running it, so it happens once even if the
    // folder is read again. The folder must equal the path the walk passes in, or the change never
    // runs.
    if (folder == folder_ && change_) std::exchange(change_, nullptr)();
    return listed;
  }

 private:
  fsys::path folder_;
  std::function<void()> change_;
};

// A file the listing showed but that is not there to look at fails the
// scan, with nothing written: taken for gone, a moved file would give up
// its local half and its move would reach the other devices as a copy.
// The next scan sees the change whole: a move keeps the identity.
TEST(AssetScan, AFileChangedAfterItsFolderWasListedFailsTheScanAndTheNextSeesItWhole) {
  struct Case {
    const char* name;
    std::function<void(const fsys::path&)> change;
    const char* now_at;  // null: gone
  };
  const Case cases[] = {
      {"renamed in its folder",
       [](const fsys::path& r) { fsys::rename(r / "img/a.png", r / "img/b.png"); }, "img/b.png"},
      {"its folder renamed", [](const fsys::path& r) { fsys::rename(r / "img", r / "pics"); },
       "pics/a.png"},
      {"removed", [](const fsys::path& r) { fsys::remove(r / "img/a.png"); }, nullptr},
      {"its folder replaced by a file",
       [](const fsys::path& r) {
         // The new file takes the folder's own name, so looking up img/a.png now meets a file
         // where a folder was listed. The scan must fail here just as it does for a plain removal.
         fsys::remove_all(r / "img");
         write_file(r / "img", "not a folder");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    Vault v;
    v.put("img/a.png", "moving");
    v.put("keep.png", "kept");
    auto first = v.scan();
    ASSERT_EQ(first.size(), 2u) << c.name;
    const AssetId moving = at_path(first, "img/a.png")->asset;

    const fsys::path root = v.root();
    ChangingReader reader(root / "img", [&] { c.change(root); });
    scan::ScanOptions options{fixed_clock};
    // The options hold only a pointer, so the reader has to live until the scan returns.
    options.folders = &reader;
    // Called directly because the vault's own scan helper would report the expected error as a
    // test failure.
    auto failed = scan::scan_assets(*v.db, v.lock, kVault, root, options);
    EXPECT_FALSE(failed.has_value()) << c.name;
    EXPECT_EQ(v.stored(), first) << c.name;

    // The change is complete by now and this scan uses the default reader, so listing and disk
    // agree again.
    auto next = v.scan();
    const AssetRow* row = with_id(next, moving);
    ASSERT_NE(row, nullptr) << c.name;
    if (c.now_at != nullptr) {
      EXPECT_EQ(next.size(), 2u) << c.name;
      EXPECT_EQ(row->path, c.now_at) << c.name;
      EXPECT_TRUE(row->local.has_value()) << c.name;
    } else {
      // The identity that lost its file keeps its row in this scan's result, only without a local
      // half.
      EXPECT_FALSE(row->local.has_value()) << c.name;
    }
    EXPECT_EQ(*at_path(next, "keep.png"), *at_path(first, "keep.png")) << c.name;
  }
}

TEST(AssetScan, EqualBytesAppearingTwiceAreNewIdentities) {
  Vault v;
  v.put("a.png", "shared");
  auto first = v.scan();
  ASSERT_EQ(first.size(), 1u);
  const AssetId old = first[0].asset;

  fsys::remove(v.root() / "a.png");
  // Two files now match the one that vanished. Giving the old identity to either would be a guess,
  // so both get new ones.
  v.put("b.png", "shared");
  v.put("c.png", "shared");
  log::CaptureLog capture;
  auto rows = v.scan();
  auto events = capture.with_message(
      "equal-hash rename ambiguity; reading it as delete plus create rather than guessing an "
      "identity");
  // Both events carry the same counts, 2 appeared against 1 disappeared.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.field("appeared"), "2");
    EXPECT_EQ(e.field("disappeared"), "1");
    EXPECT_EQ(e.field("local_id"), "v1");
  }
  ASSERT_EQ(rows.size(), 3u);
  // The old identity stays as a row without local bytes, which with the two new files makes three
  // rows.
  const AssetRow* gone = with_id(rows, old);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->local, std::nullopt);
  EXPECT_NE(at_path(rows, "b.png")->asset, old);
  EXPECT_NE(at_path(rows, "c.png")->asset, old);
  EXPECT_NE(at_path(rows, "b.png")->asset, at_path(rows, "c.png")->asset);
  EXPECT_EQ(v.stored(), rows);
}

TEST(AssetScan, ATombstoneWithoutLocalBytesClaimsNothing) {
  Vault v;
  AssetRow dead;
  dead.asset = id_of(9);
  dead.path = "a.png";
  // The true marks the register as deleted. With no local half beside it, the row has no claim on
  // a.png, although its path is the same.
  dead.reg = AssetRegister{{3, 1}, "a.png", digest_of("gone"), 4, true, {}, {}};
  v.put_row(dead);
  v.put("a.png", "new file");
  auto rows = v.scan();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*with_id(rows, dead.asset), dead);
  // Both rows have the path a.png, so a lookup by path could return the tombstone. The new row is
  // found by its differing id.
  const AssetRow* fresh = nullptr;
  for (const AssetRow& r : rows) {
    if (r.asset != dead.asset) fresh = &r;
  }
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->path, "a.png");
  EXPECT_EQ(fresh->local->hash, digest_of("new file"));
}

// Two identities at "p.png": the owner at revision {5, 1}, the loser at
// {2, 9}; the file there holds `bytes`, modified at `mtime_secs` (the
// owner recorded 1,700,000,000).
struct Contest {
  Vault v;
  AssetRow owner;
  AssetRow loser;

  Contest(std::string_view bytes, std::int64_t mtime_secs) {
    v.put("p.png", bytes);
    // The owner, loser and stray contents are all 11 bytes long, so size cannot tell them apart.
    // The modification time and the hash have to show whose file it is.
    v.touch("p.png", mtime_secs);
    owner.asset = id_of(1);
    owner.path = "p.png";
    owner.reg = AssetRegister{{5, 1}, "p.png", digest_of("owner bytes"), 11, false, {}, {}};
    owner.local = AssetLocal{11, 1'700'000'000'000, digest_of("owner bytes")};
    owner.materialized = AssetRevision{5, 1};
    loser.asset = id_of(2);
    loser.path = "p.png";
    // The first number of the revision outranks the second: {5, 1} beats {2, 9} although 9 is
    // greater than 1.
    loser.reg = AssetRegister{{2, 9}, "p.png", digest_of("loser bytes"), 11, false, {}, {}};
    loser.local = AssetLocal{11, 1'600'000'000'000, digest_of("loser bytes")};
    loser.materialized = AssetRevision{2, 9};
    // Set only so that the test can see it cleared when this identity loses the path.
    loser.held_hash = digest_of("held");
    v.put_row(owner);
    v.put_row(loser);
  }
};

TEST(AssetScan, TheHigherRevisionOwnsAContestedPathAndKeepsItsFile) {
  // The bytes and the time both match the owner's record, so the file is the owner's and must stay
  // where it is.
  Contest c("owner bytes", 1'700'000'000);
  log::CaptureLog capture;
  auto rows = c.v.scan({fixed_clock, scan::open_for_read});
  auto warned = capture.with_message(
      "more than one live identity claims one asset path; the highest revision owns it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("claimants"), "2");
  EXPECT_EQ(warned[0].field("owner"), db::asset_id_debug(c.owner.asset));
  EXPECT_TRUE(capture
                  .with_message("the losing occupant of a contested asset path was preserved as "
                                "a conflict copy")
                  .empty());
  EXPECT_EQ(read_file(c.v.root() / "p.png"), "owner bytes");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*with_id(rows, c.owner.asset), c.owner);
  const AssetRow* loser = with_id(rows, c.loser.asset);
  // The loser gives up everything that tied it to a file on this device. Had it kept its local
  // half, it would go on claiming bytes that belong to the owner.
  EXPECT_EQ(loser->local, std::nullopt);
  EXPECT_EQ(loser->materialized, std::nullopt);
  EXPECT_EQ(loser->held_hash, std::nullopt);
  EXPECT_EQ(c.v.stored(), rows);
}

TEST(AssetScan, ALosersFileOnAContestedPathIsPreservedAndScannedAsNew) {
  // This time matches neither record, which say 1,700,000,000 and 1,600,000,000 seconds, and the
  // bytes match neither hash. The file is therefore not the owner's and is moved aside.
  Contest c("stray bytes", 1'650'000'000);
  log::CaptureLog capture;
  auto rows = c.v.scan({fixed_clock, scan::open_for_read});
  const std::string copy = "p.conflict-20250303-140509.png";
  auto preserved = capture.with_message(
      "the losing occupant of a contested asset path was preserved as a conflict copy");
  ASSERT_EQ(preserved.size(), 1u);
  EXPECT_EQ(preserved[0].field("preserved"), copy);
  EXPECT_FALSE(fsys::exists(c.v.root() / "p.png"));
  EXPECT_EQ(read_file(c.v.root() / copy), "stray bytes");

  ASSERT_EQ(rows.size(), 3u);
  // The owner loses its local half as well, because moving the stray file away leaves nothing at
  // p.png. Its materialized revision has to go with it, or the row would claim content that is not
  // on disk.
  EXPECT_EQ(with_id(rows, c.owner.asset)->local, std::nullopt);
  EXPECT_EQ(with_id(rows, c.owner.asset)->materialized, std::nullopt);
  EXPECT_EQ(with_id(rows, c.loser.asset)->local, std::nullopt);
  const AssetRow* fresh = at_path(rows, copy);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->local->hash, digest_of("stray bytes"));
  // The copy starts as a new identity with no register, so the stray bytes are not credited to
  // either claimant.
  EXPECT_EQ(fresh->reg, std::nullopt);
  EXPECT_EQ(c.v.stored(), rows);
}

TEST(AssetScan, DeletesOrphansAndFallsBackToTheRegistersPath) {
  Vault v;          // no file at p.png, so nothing there is moved aside
  AssetRow orphan;  // neither half, on a path another identity owns
  orphan.asset = id_of(1);
  orphan.path = "p.png";
  AssetRow owner;
  owner.asset = id_of(2);
  owner.path = "p.png";
  owner.reg = AssetRegister{{1, 1}, "p.png", digest_of("owned"), 5, false, {}, {}};
  AssetRow moved;  // renamed, never published, and its file is gone
  moved.asset = id_of(3);
  moved.path = "renamed.png";
  moved.reg = AssetRegister{{1, 1}, "original.png", digest_of("x"), 1, false, {}, {}};
  AssetRow intended = moved;  // the same, but a delete intent names it
  intended.asset = id_of(4);
  intended.path = "other.png";
  for (const AssetRow* r : {&orphan, &owner, &moved, &intended}) v.put_row(*r);
  // The intent names both the path and the identity of this row. It is the only thing that sets it
  // apart from the moved row in how its path is treated.
  ASSERT_TRUE(v.db->put_asset_intent(kVault, "other.png", intended.asset));

  auto rows = v.scan();
  EXPECT_EQ(with_id(rows, orphan.asset), nullptr);
  // No file backs the local rename any more, so the path goes back to the register's. The row with
  // the delete intent keeps other.png, so the intent still finds its row under the path it names.
  EXPECT_EQ(with_id(rows, moved.asset)->path, "original.png");
  EXPECT_EQ(with_id(rows, intended.asset)->path, "other.png");
  EXPECT_EQ(*with_id(rows, owner.asset), owner);
  EXPECT_EQ(v.stored(), rows);
}

TEST(AssetScan, AScanThatChangesNothingWritesNothing) {
  Vault v;
  v.put("a.png", "a");
  v.put("b/c.jpg", "c");
  auto first = v.scan();
  ASSERT_EQ(first.size(), 2u);
  // Read after the first scan, whose own inserts would otherwise be counted.
  const std::int64_t before = v.store_changes();
  CountingOpener counter;
  auto second = v.scan({fixed_clock, counter.opener()});
  EXPECT_EQ(second, first);
  // SQLite counts an updated row even when the new values equal the old ones, so an equal total
  // means that no row was rewritten, not just that the contents match.
  EXPECT_EQ(v.store_changes(), before);
  EXPECT_TRUE(counter.opens->empty());  // unchanged files are not read
}

// ---- The recorded vault witness ----

TEST(RecordedVaultWitness, NeedsTheCacheState) {
  TempDir dir;
  platform::shell::App app({"nolvi", "1.2.3"});
  // Without a managed CacheDb the answer is empty, not an error.
  EXPECT_EQ(scan::recorded_vault_witness(app, "v1"), std::nullopt);
  kernel::exhaustion::ExhaustionState exhaustion;
  app.states().manage(
      std::make_shared<kernel::cache_db::CacheDb>(dir / "data", exhaustion, nullptr));
  auto lookup = scan::witness_lookup(app);
  auto found = lookup("v1");
  ASSERT_TRUE(found.has_value());
  // The lookup must give the same identity as a direct query on the data folder the CacheDb was
  // opened with.
  EXPECT_EQ(*found, kernel::witness::recorded_identity_for(dir / "data", "v1"));
}

}  // namespace
}  // namespace nolvi::features::sync::drive::assets

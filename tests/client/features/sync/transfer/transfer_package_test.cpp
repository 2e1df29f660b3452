/*
 * Tests how a transfer package is staged, filled, published and taken in as a store, working on
 * real folders under a `TempDir`. A package is built in a marked staging folder beside its
 * destination, filled by `copy_vault_files` or by hand, and then moved over the destination by
 * `publish_staging`. The `Staging` guard owns such a folder and removes it when a publish did not
 * take it away. Failures of the device are brought in through replaceable functions for the rename
 * and the flushes, so the tests can see the order of steps and what is left behind. The cancel
 * test works on the slot behind `transfer_slot()`, which keeps its state between calls and so has
 * to be cleared at the end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/features/history/db/open.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/kernel/temp_dir.hpp"
#include "tests/client/support/test_account_store.hpp"

namespace nolvi::features::sync::transfer {
namespace {

namespace stdfs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Uses `lstat`, so a symbolic link to a folder is not counted as a folder.
bool is_folder(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// `lstat` makes a dangling link count as present. Any failure of the call, not just a missing
// entry, reads as absent.
bool present(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Hidden names are included, which lets callers notice a marker left behind.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Staging folders ----

TEST(TransferStagingFolder, IsMadeBesideTheDestinationWithItsMarker) {
  TempDir dir;
  // The folder `parent` does not exist yet, so `create_staging` has to make it as well as the
  // staging inside it.
  auto staging = create_staging(dir / "parent" / "dest", kExportPrefix);
  ASSERT_TRUE(staging) << staging.error().message();
  EXPECT_EQ(staging->parent_path(), dir / "parent");
  const std::string name = staging->filename();
  // The name is the prefix and six characters. The prefix `.nolvi-export-` is 14 characters long,
  // so the search below starts at 14 and finds nothing when the whole suffix is letters and
  // digits.
  ASSERT_EQ(name.size(), kExportPrefix.size() + 6);
  EXPECT_TRUE(name.starts_with(".nolvi-export-"));
  EXPECT_EQ(
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 14),
      std::string::npos);
  // The marker is compared to the byte, its closing newline included, because cleanup removes only
  // folders whose marker matches exactly.
  const std::string marker = read_file(*staging / ".nolvi-staging");
  EXPECT_EQ(marker.size(), 33u);
  EXPECT_EQ(marker, "nolvi transfer staging (ADR-278)\n");
  // Staging alone leaves the destination absent; it comes into being at the publish.
  EXPECT_FALSE(present(dir / "parent" / "dest"));

  { Staging owned(*staging); }
  // The guard in the block above went out of scope without a publish, so its destructor removed
  // the folder along with the marker in it.
  EXPECT_FALSE(present(*staging));

  // The root has no folder beside it in which a staging could be made, so the call fails with a
  // message that ends in the path.
  auto rooted = create_staging("/", kImportPrefix);
  ASSERT_FALSE(rooted);
  EXPECT_EQ(rooted.error().message(),
            "invalid path: a transfer destination needs a parent folder: /");
}

TEST(TransferStagingFolder, OnlyDeadStagingsWithTheExactMarkerAreRemoved) {
  TempDir dir;
  const stdfs::path parent = dir / "p";
  stdfs::create_directories(parent);
  // With `nullopt` the folder gets no marker file at all, which is a different case from a marker
  // with wrong content. Each folder also gets a note, so that a removal has to clear a folder that
  // is not empty.
  auto staging_with = [&](const std::string& name, const std::optional<std::string>& marker) {
    stdfs::create_directories(parent / name);
    write_file(parent / name / "note.md", "kept?");
    if (marker) write_file(parent / name / ".nolvi-staging", *marker);
  };
  const std::string exact(kMarker);
  std::string off_by_one = exact;
  // Flips one bit and keeps the length: the space after `nolvi` becomes `!`. A check of the
  // marker's size alone would take this for a real staging.
  off_by_one[5] ^= 1;
  staging_with(".nolvi-export-ab12CD", exact);
  staging_with(".nolvi-import-ab12CD", exact);
  staging_with(".nolvi-export-xy34EF", off_by_one);
  staging_with(".nolvi-export-nomark", std::nullopt);
  staging_with(".nolvi-export-longer", exact + "x");
  staging_with("nolvi-export-ab12CD", exact);  // not the prefix
  // A plain file under the import prefix is what an interrupted store copy leaves. Creating a
  // staging passes it over, while installing a store further down removes it.
  write_file(parent / ".nolvi-import-file01", "stale store copy");
  // A link named like a staging, to a real staging elsewhere: never
  // followed, never removed.
  const stdfs::path elsewhere = dir / "elsewhere";
  stdfs::create_directories(elsewhere);
  write_file(elsewhere / ".nolvi-staging", exact);
  // The link's target holds an exact marker, so a cleanup that followed links would accept it and
  // delete the folder outside `parent`.
  stdfs::create_directory_symlink(elsewhere, parent / ".nolvi-export-linked");

  // A staging's creation leaves files alone.
  auto made = create_staging(parent / "dest", kExportPrefix);
  ASSERT_TRUE(made) << made.error().message();
  // Takes ownership of the new staging, so it is removed when the test ends.
  Staging owned(*made);
  // Missing from this list are `.nolvi-export-ab12CD` and `.nolvi-import-ab12CD`. Both go although
  // the new staging is an export, so the cleanup covers both prefixes.
  std::vector<std::string> want = {".nolvi-export-linked",   ".nolvi-export-longer",
                                   ".nolvi-export-nomark",   ".nolvi-export-xy34EF",
                                   ".nolvi-import-file01",   "nolvi-export-ab12CD",
                                   made->filename().string()};
  // The new staging's suffix differs from run to run, so its place in the order is not known
  // beforehand.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(parent), want);
  EXPECT_TRUE(present(elsewhere / ".nolvi-staging"));

  // A store installation in the folder removes the stale file too.
  const stdfs::path source = dir / "source.db";
  // SQLite reads a file of zero bytes as a valid database without tables.
  write_file(source, "");  // an empty store
  auto installed = install_store_copy(source, parent / "sync.db", sync_schema());
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_FALSE(present(parent / ".nolvi-import-file01"));
  {
    auto conn = sqlstore::Connection::open(parent / "sync.db", sqlstore::OpenMode::ReadOnly);
    ASSERT_TRUE(conn);
    // The source had no tables, so the ledger table itself must come from the installation. It is
    // there and holds no rows.
    EXPECT_EQ(conn->query_text("SELECT COUNT(*) FROM refinery_schema_history")->value_or(""), "0");
  }
  // The near misses outlive the second cleanup too, with their contents.
  EXPECT_TRUE(present(parent / ".nolvi-export-xy34EF" / "note.md"));
  EXPECT_TRUE(is_folder(parent / ".nolvi-export-nomark"));
}

// ---- Publishing ----

TEST(TransferPublish, MovesTheStagingIntoPlaceOrLeavesTheDestinationAsItWas) {
  TempDir dir;
  {
    auto staging = create_staging(dir / "out", kExportPrefix);
    ASSERT_TRUE(staging);
    write_file(*staging / "a.md", "A");
    // The last argument tells whether an empty destination folder was there beforehand. Here there
    // was none, so the staging is moved to a free name.
    ASSERT_TRUE(publish_staging(*staging, dir / "out", false));
    // The marker is gone from the published folder; only the package's own file is left.
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"a.md"});
    EXPECT_FALSE(present(*staging));
  }
  {
    // An empty destination folder is replaced by the staging.
    stdfs::create_directories(dir / "empty");
    auto staging = create_staging(dir / "empty", kExportPrefix);
    ASSERT_TRUE(staging);
    write_file(*staging / "b.md", "B");
    ASSERT_TRUE(publish_staging(*staging, dir / "empty", true));
    EXPECT_EQ(names_in(dir / "empty"), std::vector<std::string>{"b.md"});
  }
  {
    // A file system without the no-replace move: nothing moves, the empty
    // folder is back.
    stdfs::create_directories(dir / "again");
    auto staging = create_staging(dir / "again", kImportPrefix);
    ASSERT_TRUE(staging);
    Staging owned(*staging);
    // Stands in for the rename call and reports its failure by returning the errno value itself,
    // not -1. `EINVAL` is what a file system without support for the no-replace flag answers.
    const kernel::fs::RenameAt unsupported = [](int, const char*, int, const char*) {
      return EINVAL;
    };
    auto published = publish_staging(*staging, dir / "again", true, unsupported);
    ASSERT_FALSE(published);
    EXPECT_TRUE(published.error().is_io(IoErrorKind::Unsupported));
    EXPECT_EQ(published.error().message(),
              "io error: this filesystem can't move a folder atomically; nothing was moved: " +
                  (dir / "again").string());
    // The empty folder had to make way for the move, so it must be there again after the move was
    // refused.
    EXPECT_TRUE(is_folder(dir / "again"));
    EXPECT_TRUE(names_in(dir / "again").empty());
  }
  {
    // A destination that appeared meanwhile is never replaced.
    auto staging = create_staging(dir / "taken", kImportPrefix);
    ASSERT_TRUE(staging);
    // A failed publish leaves the staging where it is, so the guard is needed to remove it.
    Staging owned(*staging);
    // The file is written after the staging was made and while `false` is still passed below,
    // which plays the part of another program taking the name in between. The no-replace move must
    // then fail with `AlreadyExists`.
    write_file(dir / "taken", "a file");
    auto published = publish_staging(*staging, dir / "taken", false);
    ASSERT_FALSE(published);
    EXPECT_TRUE(published.error().is_io(IoErrorKind::AlreadyExists));
    EXPECT_EQ(read_file(dir / "taken"), "a file");
  }
}

// The package reaches the device before it is moved into place: by one
// flush of its file system through the folder the transfer's `Staging`
// holds open since before its first file was written, or, when that flush
// fails (the failure may be any program's), by each file's own flush. A
// file whose own flush fails fails the publish: nothing is moved, the
// destination stays absent and the staging keeps its files and marker.
TEST(TransferPublish, FlushesThePackageWholeOrEachFileAndPublishesNothingAFlushFailed) {
  // `whole_fails` is the errno value for the flush of the whole file system, with 0 for a real
  // flush. `file_flushes` is an exact count when the publish succeeds and an upper bound when it
  // fails.
  struct Case {
    const char* name;
    int whole_fails;
    bool file_fails;  // the copy of the sync store fails its own flush
    int file_flushes;
    bool published;
  };
  const Case cases[] = {
      {"the whole flush holds", 0, false, 0, true},
      {"the whole flush fails, each file holds", EIO, false, 4, true},
      {"the whole flush fails, a file's fails too", EIO, true, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto made = create_staging(dir / "out", kExportPrefix);
    ASSERT_TRUE(made);
    Staging staging(*made);
    // The guard holds an open descriptor of the staging folder. It has to be valid before the
    // files are written, as the whole flush goes through it.
    ASSERT_GE(staging.folder(), 0);
    write_file(*made / "a.md", "A");
    write_file(*made / "deep" / "er" / "b.md", "B");
    write_file(*made / ".nolvi-sync" / "sync.db", "rows");
    // The flush function gets a descriptor and no path, so the store is recognised by its inode
    // number.
    struct stat store {};
    ASSERT_EQ(::stat((*made / ".nolvi-sync" / "sync.db").c_str(), &store), 0);

    std::vector<int> wholes;
    int files = 0;
    kernel::fs::StagedFlush flush;
    // Records each descriptor it is given, then either returns the case's error or does the real
    // flush. Like the fake rename, it returns an errno value, with 0 for success.
    flush.filesystem = [&](int fd) {
      wholes.push_back(fd);
      return c.whole_fails != 0 ? c.whole_fails : kernel::fs::sync_filesystem(fd);
    };
    flush.file = [&](int fd) {
      ++files;
      struct stat st {};
      ::fstat(fd, &st);
      // Only the sync store's flush fails. For the last case, `a.md`, `b.md` and the marker may be
      // flushed before or after it, depending on the order of the walk.
      return c.file_fails && st.st_ino == store.st_ino ? EIO : kernel::fs::sync_file(fd);
    };
    auto published = publish_staging(staging, dir / "out", false, flush);

    // One entry, equal to the guard's descriptor, shows that the whole flush is tried exactly once
    // and through the folder opened early.
    EXPECT_EQ(wholes, std::vector<int>{staging.folder()});
    // The three files and the marker; past a failed one, no more.
    if (c.published)
      EXPECT_EQ(files, c.file_flushes);
    else
      EXPECT_LE(files, c.file_flushes);
    EXPECT_EQ(published.has_value(), c.published);
    if (c.published) {
      // `.nolvi-sync` belongs to the package and is published though it is hidden, whereas the
      // marker is not.
      EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{".nolvi-sync", "a.md", "deep"}));
      EXPECT_EQ(read_file(dir / "out" / "deep" / "er" / "b.md"), "B");
      EXPECT_FALSE(present(*made));
    } else {
      // The `EIO` of the file's own flush comes through as an uncategorized I/O error. The earlier
      // failure of the whole flush is not fatal, as the second case shows.
      EXPECT_TRUE(published.error().is_io(IoErrorKind::Uncategorized))
          << published.error().message();
      EXPECT_FALSE(present(dir / "out"));
      // After the failure the staging must be complete. With its marker still in place, a later
      // cleanup can recognise it.
      EXPECT_EQ(read_file(*made / "a.md"), "A");
      EXPECT_TRUE(present(*made / ".nolvi-staging"));
    }
  }
}

// The move itself reaches the device: once the staging is renamed into
// place the parent folder is flushed, so a crash soon after a reported
// export cannot take the move back and strand the package under its
// staging name (its marker already gone). The move stands even when that
// flush fails, as an import's record must go on from it.
TEST(TransferPublish, FlushesTheDestinationsParentAfterTheMove) {
  // `destination_was_empty` both makes the folder before staging and is passed on to
  // `publish_staging`, so the two agree in each case.
  struct Case {
    const char* name;
    bool destination_was_empty;
    int parent_fails;
  };
  const Case cases[] = {
      {"into an absent destination", false, 0},
      {"over an empty folder", true, 0},
      {"the parent's flush fails", false, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.destination_was_empty) stdfs::create_directories(dir / "out");
    auto made = create_staging(dir / "out", kExportPrefix);
    ASSERT_TRUE(made);
    Staging staging(*made);
    write_file(*made / "a.md", "A");
    // Taken before the publish so that the fake flush can tell the parent from other folders by
    // inode and device together; an inode number is unique only within one device.
    struct stat parent {};
    ASSERT_EQ(::stat(dir.path().c_str(), &parent), 0);

    int parent_flushes = 0;
    bool moved_first = false;
    kernel::fs::StagedFlush flush;
    // The publish may flush other folders through the same function. Those calls go to the real
    // flush and are not counted.
    flush.folder = [&](int fd) {
      struct stat st {};
      ::fstat(fd, &st);
      if (st.st_ino != parent.st_ino || st.st_dev != parent.st_dev) {
        return kernel::fs::sync_folder(fd);
      }
      ++parent_flushes;
      // Looked at during the flush itself, because afterwards the order could no longer be seen.
      // The file must be under its new name and the old staging name gone at that moment.
      moved_first = present(dir / "out" / "a.md") && !present(*made);
      return c.parent_fails != 0 ? c.parent_fails : kernel::fs::sync_folder(fd);
    };
    auto published = publish_staging(staging, dir / "out", c.destination_was_empty, flush);

    // This holds for the `EIO` case too: by then the folder has been moved, so a failed parent
    // flush is not reported as a failed publish.
    ASSERT_TRUE(published) << published.error().message();
    EXPECT_EQ(parent_flushes, 1);
    EXPECT_TRUE(moved_first);
    EXPECT_EQ(read_file(dir / "out" / "a.md"), "A");
  }
}

// ---- Copying files ----

class TransferFileCopy : public ::testing::Test {
 public:
  // Builds a source with three ordinary files and three hidden in different ways: a hidden file at
  // the top, a file in a hidden top folder, and one in a hidden folder below an ordinary one. The
  // counts in the tests rest on these three ordinary files.
  TransferFileCopy() {
    stdfs::create_directories(staging_);
    write_file(src_ / "b.md", "B");
    write_file(src_ / "a" / "c.md", "C");
    // The length is given because the content begins with a zero byte, at which a plain C string
    // would end. This checks that binary files are copied whole.
    write_file(src_ / "assets" / "pic.png", std::string("\0\1\2", 3));
    write_file(src_ / ".hidden.md", "no");
    write_file(src_ / ".nolvi-sync" / "sync.db", "no");
    write_file(src_ / "a" / ".trash" / "x.md", "no");
  }
  // Must stay declared before the two paths, whose initializers use it; members are initialized in
  // the order of declaration.
  TempDir dir_;
  stdfs::path src_ = dir_ / "src";
  stdfs::path staging_ = dir_ / "staging";
};

TEST_F(TransferFileCopy, CarriesOrdinaryFilesVerbatimAndNoHiddenOnes) {
  // Paths come back relative to the source, with forward slashes and in sorted order.
  auto listed = list_package_files(src_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"a/c.md", "assets/pic.png", "b.md"}));
  // Strict and lenient copies differ only over irregular or oversized files, so on this tree both
  // must give the same result and skip nothing.
  for (CopyMode mode : {CopyMode::Strict, CopyMode::Lenient}) {
    stdfs::remove_all(staging_);
    stdfs::create_directories(staging_);
    auto skipped = copy_vault_files(src_, staging_, mode, "transfer-none", nullptr);
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_TRUE(skipped->empty());
    EXPECT_EQ(read_file(staging_ / "a" / "c.md"), "C");
    EXPECT_EQ(read_file(staging_ / "assets" / "pic.png"), std::string("\0\1\2", 3));
    EXPECT_EQ(names_in(staging_), (std::vector<std::string>{"a", "assets", "b.md"}));
  }
}

// Strict mode fails at the first irregular entry and names it; lenient mode leaves it out, reports
// it and carries on.
TEST_F(TransferFileCopy, ALinkStopsAnExportAndIsPassedOverByAnImport) {
  struct Case {
    const char* name;
    // Plants one link just before the case runs. Planting all of them at once would leave more
    // than one irregular entry in the source.
    std::function<void()> plant;
    std::string rel;
  };
  const std::vector<Case> cases = {
      {"a linked file", [&] { stdfs::create_symlink(src_ / "b.md", src_ / "link.md"); }, "link.md"},
      {"a linked folder on the way",
       [&] { stdfs::create_directory_symlink(src_ / "a", src_ / "z"); }, "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    stdfs::remove_all(staging_);
    stdfs::create_directories(staging_);
    auto strict = copy_vault_files(src_, staging_, CopyMode::Strict, "transfer-none", nullptr);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind(), CommandError::Kind::ExportHasIrregularFile);
    EXPECT_EQ(*strict.error().text("path"), c.rel);

    stdfs::remove_all(staging_);
    stdfs::create_directories(staging_);
    auto lenient = copy_vault_files(src_, staging_, CopyMode::Lenient, "transfer-none", nullptr);
    ASSERT_TRUE(lenient) << lenient.error().message();
    ASSERT_EQ(lenient->size(), 1u);
    // A linked folder is reported once, as `z`, and not once for each file that could be reached
    // through it.
    EXPECT_EQ((*lenient)[0], (SkippedFile{c.rel, SkippedFile::Reason::Irregular}));
    EXPECT_EQ(to_json((*lenient)[0]).dump(),
              "{\"path\":\"" + c.rel + "\",\"reason\":{\"kind\":\"irregular\"}}");
    EXPECT_FALSE(present(staging_ / c.rel));
    // Removes the link and not what it points to, so the next case starts from the fixture's own
    // files.
    stdfs::remove(src_ / c.rel);
  }
}

TEST_F(TransferFileCopy, AnImportLeavesOutFilesAbove32MiB) {
  // The limit is inclusive: a file of exactly `kLenientLimitBytes` is copied, and one byte more
  // makes it oversized.
  write_file(src_ / "exact.bin", std::string(kLenientLimitBytes, 'x'));
  write_file(src_ / "over.bin", std::string(kLenientLimitBytes + 1, 'y'));
  auto lenient = copy_vault_files(src_, staging_, CopyMode::Lenient, "transfer-none", nullptr);
  ASSERT_TRUE(lenient) << lenient.error().message();
  ASSERT_EQ(lenient->size(), 1u);
  EXPECT_EQ((*lenient)[0], (SkippedFile{"over.bin", SkippedFile::Reason::Oversized}));
  EXPECT_EQ(to_json((*lenient)[0]).dump(),
            R"({"path":"over.bin","reason":{"kind":"oversized","limit_mib":32}})");
  EXPECT_EQ(stdfs::file_size(staging_ / "exact.bin"), kLenientLimitBytes);
  EXPECT_FALSE(present(staging_ / "over.bin"));

  // An export carries both.
  stdfs::remove_all(staging_);
  // The lenient copy left files here, so the folder is made anew before the strict copy.
  stdfs::create_directories(staging_);
  auto strict = copy_vault_files(src_, staging_, CopyMode::Strict, "transfer-none", nullptr);
  ASSERT_TRUE(strict) << strict.error().message();
  EXPECT_EQ(stdfs::file_size(staging_ / "over.bin"), kLenientLimitBytes + 1);
}

TEST_F(TransferFileCopy, ACancelRequestStopsTheCopyAtAChunkBoundary) {
  // 130 files: three chunks.
  for (int i = 0; i < 127; ++i) write_file(src_ / "many" / (std::to_string(i) + ".md"), "n");
  activity::Registry registry;
  auto handle = registry.start_task(activity::ActivitySource::Export,
                                    activity::label::ExportingVault{}, true, [] {});
  const std::string op = next_operation_id();
  // The slot must know the operation before a cancel for its id can count.
  transfer_slot().register_operation(op);
  auto copied = copy_vault_files(src_, staging_, CopyMode::Strict, op, &handle);
  ASSERT_TRUE(copied);
  ASSERT_TRUE(registry.live_entries()[0].progress.has_value());
  // Progress counts files, and at the end done equals total.
  EXPECT_EQ(*registry.live_entries()[0].progress, (activity::Progress{130, 130}));

  // A cancel for another id changes nothing; for this one, the copy stops
  // before its first chunk.
  stdfs::remove_all(staging_);
  stdfs::create_directories(staging_);
  transfer_slot().request_cancel("transfer-other");
  EXPECT_FALSE(transfer_slot().cancel_requested(op));
  transfer_slot().request_cancel(op);
  // The request was made before this call and is still pending, so the copy fails without creating
  // anything in the staging.
  auto cancelled = copy_vault_files(src_, staging_, CopyMode::Strict, op, &handle);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "the transfer was cancelled. Nothing was written");
  EXPECT_TRUE(names_in(staging_).empty());

  // The publish check sees it too; once publishing, a cancel changes
  // nothing.
  auto entered = transfer_slot().enter_publish(op);
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error().kind(), CommandError::Kind::TransferCancelled);
  // Registering the same id again drops the pending cancel; otherwise the next `enter_publish`
  // would fail like the one above.
  transfer_slot().register_operation(op);
  ASSERT_TRUE(transfer_slot().enter_publish(op).value());
  transfer_slot().request_cancel(op);
  EXPECT_EQ(transfer_slot().content().state, SlotState::Publishing);
  // An id that does not hold the slot is no error: the call succeeds with the value `false`,
  // unlike a cancelled operation, which gets an error.
  EXPECT_FALSE(transfer_slot().enter_publish("transfer-other").value());
  // The slot outlives this test, so it is emptied here to keep the operation from being seen by
  // later ones.
  transfer_slot().clear();
  EXPECT_FALSE(transfer_slot().content().operation.has_value());
  activity::finish(handle, activity::Outcome::Done);
}

// ---- Store copies ----

TEST(TransferStoreCopy, AnImportedHistoryKeepsOtherDevicesPendingRowsLocal) {
  TempDir dir;
  const stdfs::path store = dir / "package" / "history.db";
  stdfs::create_directories(store.parent_path());
  {
    // The package's store gets three records: one of actor 7 and one of actor 9, both unshared and
    // with a nonce, and a second one of actor 9 that is already shared and has none.
    auto conn = history::db::create_and_open(store, history::db::default_open_options());
    ASSERT_TRUE(conn) << conn.error().text();
    auto r = conn->exec(
        "INSERT INTO history_pages (id) VALUES (x'00000000000000000000000000000001');"
        "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
        "nonce) VALUES "
        "(x'00', x'0000000000000007', 1, 'forget', x'00000000000000000000000000000001', 1, 1, 0, "
        "zeroblob(24)),"
        "(x'00', x'0000000000000009', 1, 'forget', x'00000000000000000000000000000001', 1, 0, 0, "
        "zeroblob(24)),"
        "(x'00', x'0000000000000009', 2, 'forget', x'00000000000000000000000000000001', 1, 0, 1, "
        "NULL)");
    ASSERT_TRUE(r) << r.error().text();
  }
  // Gives one line for each record, such as `0000000000000009/1 shared 0 nonce`. Ordering by actor
  // and sequence fixes the positions, so a row can be picked by its index.
  auto rows = [](const stdfs::path& p) {
    auto conn = sqlstore::Connection::open(p, sqlstore::OpenMode::ReadOnly);
    EXPECT_TRUE(conn);
    auto st = conn->prepare(
        "SELECT hex(actor), seq, shared, nonce IS NULL FROM history_records ORDER BY actor, seq");
    std::vector<std::string> out;
    while (st->step().value()) {
      out.push_back(*st->column_text(0) + "/" + *st->column_text(1) + " shared " +
                    *st->column_text(2) + (st->column_int64(3) ? " no nonce" : " nonce"));
    }
    return out;
  };

  TempDir data;
  kernel::exhaustion::ExhaustionState exhaustion;
  test::TestAccountStore account(data / "account.db", exhaustion);
  // Makes actor 7 this device, so the records of actor 9 count as foreign.
  account.set_actor(7);
  const stdfs::path target = data / "vault1" / "history.db";
  // The result has two layers: the outer one and the one inside it can each hold an error, and
  // only `**outcome` is the path of the staged copy. Both must be checked before it is used.
  auto outcome = stage_store_copy(store, target, history_schema());
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_TRUE(*outcome) << outcome->error().message();
  const stdfs::path staged = **outcome;
  // The copy lies in the target's own folder, so it can be renamed into place. Its import prefix
  // lets a later installation clear it away if it is left over.
  EXPECT_EQ(staged.parent_path(), target.parent_path());
  EXPECT_TRUE(staged.filename().string().starts_with(".nolvi-import-"));
  // Runs on the staged copy before it is put in place, so the target does not show foreign records
  // as still waiting to be shared.
  ASSERT_TRUE(localize_foreign_history(&account, staged));
  ASSERT_TRUE(persist_store_copy(staged, target));
  // Only the foreign unshared record changes: 9/1 goes from shared 0 with a nonce to shared 2
  // without one. The own record 7/1 keeps its nonce, and 9/2, already shared, stays at 1.
  EXPECT_EQ(rows(target), (std::vector<std::string>{"0000000000000007/1 shared 0 nonce",
                                                    "0000000000000009/1 shared 2 no nonce",
                                                    "0000000000000009/2 shared 1 no nonce"}));
  EXPECT_FALSE(present(staged));
  // The package is as it was.
  EXPECT_EQ(rows(store)[1], "0000000000000009/1 shared 0 nonce");
}

}  // namespace
}  // namespace nolvi::features::sync::transfer

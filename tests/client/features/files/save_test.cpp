#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/features/files/page_fixture.hpp"

namespace nolvi::features::files {
namespace {

using history::capture::Provenance;
using history::capture::RevisionKind;
using test::PageFixture;
namespace stdfs = std::filesystem;
using Json = platform::shell::Json;

const std::string kEmpty = "cbf29ce484222325";

TEST(Baseline, ReadsHexadecimalHashesAndRefusesEverythingElse) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"+00cbf29ce484222325", kEmptyHash},
      {"CBF29CE484222325", kEmptyHash},
      {"cbf29ce484222325", kEmptyHash},
      {"0", 0},
      {"ffffffffffffffff", UINT64_MAX},
      {"0000000000000000000001", 1},
      {"-1", std::nullopt},
      {"0x1", std::nullopt},
      {"g", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"10000000000000000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_baseline(c.text), c.value) << c.text;
  EXPECT_EQ(hash_text(0x1a), "000000000000001a");
  EXPECT_EQ(content_hash(""), kEmpty);
}

class Save : public PageFixture {
 protected:
  Result<std::string> save(std::string_view rel, std::string_view bytes, std::string_view baseline,
                           RevisionKind kind = RevisionKind::Save,
                           WriteMode mode = WriteMode::Replace) {
    return write_page_locked(writes(), "v1", rel, bytes, baseline, kind, Provenance::observed(),
                             mode);
  }
  // A save whose derived work runs on the lane given to the writes.
  Result<std::string> lane_save(std::string_view rel, std::string_view text,
                                std::string_view baseline) {
    return save_page(writes(), "v1", rel, std::vector<std::uint8_t>(text.begin(), text.end()),
                     baseline, RevisionKind::Save);
  }
  Reply save_command(Json args) { return call(commands(), "save_document", std::move(args)); }
  static Json bytes_json(std::string_view text) {
    Json out = Json::array();
    for (unsigned char c : text) out.push_back(c);
    return out;
  }
};

TEST_F(Save, TargetsRefuseWrongVaultsPathsAndBaselines) {
  struct Case {
    std::string_view vault, rel, baseline, message;
  };
  const Case cases[] = {
      {"nope", "notes/a.md", kEmpty, "vault error: unknown vault: nope"},
      {"v1", "notes/a.txt", kEmpty, "invalid path: not a note: notes/a.txt"},
      {"v1", "notes/a", kEmpty, "invalid path: not a note: notes/a"},
      {"v1", "notes/a.md", "-1",
       "invalid path: notes/a.md: the save's baseline isn't a content hash"},
      {"v1", "notes/a.md", "10000000000000000",
       "invalid path: notes/a.md: the save's baseline isn't a content hash"},
  };
  for (const Case& c : cases) {
    auto target = save::resolve_save_target(state(), c.vault, c.rel, c.baseline);
    ASSERT_FALSE(target) << c.rel;
    EXPECT_EQ(target.error().message(), c.message);
  }
  auto upper = save::resolve_save_target(state(), "v1", "Notes/Plan.MD", "+0");
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_EQ(upper->page_file, vault() / "Notes/Plan.MD");
  EXPECT_EQ(upper->baseline, 0u);
}

TEST_F(Save, ASaveAgainstAStaleBaselineIsRefusedAndChangesNothing) {
  put("notes/a.md", "one\n");
  const std::string first = content_hash("one\n");
  auto second = save("notes/a.md", "two\n", first);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, content_hash("two\n"));
  EXPECT_EQ(on_disk("notes/a.md"), "two\n");

  log::CaptureLog log;
  auto stale = save("notes/a.md", "three\n", first);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "file changed on disk since it was opened: notes/a.md");
  EXPECT_EQ(on_disk("notes/a.md"), "two\n");
  auto refused = log.with_message("save refused: the bytes on disk moved under us");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("rel_path"), "notes/a.md");

  // The hash the save answered is the next baseline.
  EXPECT_TRUE(save("notes/a.md", "three\n", *second));
  EXPECT_EQ(revisions("notes/a.md"), "adopted\nsave\nsave\n");
}

// The bytes on disk and the new ones are hashed side by side: whichever is
// longer, the answer is the new bytes' hash, and the next save is checked
// against it.
TEST_F(Save, EachSaveAnswersItsOwnHashWhateverTheLengthOfTheBytesItReplaces) {
  const std::string long_text = std::string(5000, 'x') + "\n";
  const std::vector<std::string> texts = {"a\n", long_text, "", "- b\n", long_text + "y", "a\n"};
  put("notes/l.md", "start\n");
  std::string baseline = content_hash("start\n");
  for (const std::string& text : texts) {
    auto saved = save("notes/l.md", text, baseline);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, content_hash(text)) << text.size();
    EXPECT_EQ(on_disk("notes/l.md"), text);
    EXPECT_FALSE(save("notes/l.md", "stale\n", content_hash(text + "z")));
    baseline = *saved;
  }
}

TEST_F(Save, BytesOnDiskThatHistoryNeverSawAreRecordedBeforeTheyAreReplaced) {
  // Copied in from outside: no reconcile has captured it yet.
  put("a.md", "from outside\n");
  auto first = save("a.md", "mine\n", content_hash("from outside\n"));
  ASSERT_TRUE(first) << first.error().message();
  // Saved again over what the last save wrote: nothing new was on disk.
  auto second = save("a.md", "mine, again\n", *first);
  ASSERT_TRUE(second) << second.error().message();
  // Changed outside after that, then saved over.
  put("a.md", "edited elsewhere\n");
  ASSERT_TRUE(save("a.md", "mine at last\n", content_hash("edited elsewhere\n")));
  // Under Either an absent page is no bytes and nothing is recorded for it.
  ASSERT_TRUE(save("b.md", "made\n", kEmpty, RevisionKind::Recovery, WriteMode::Either));

  EXPECT_EQ(rows("history.db",
                 "SELECT r.path, r.revision_kind, CAST(c.bytes AS TEXT) FROM history_records r "
                 "JOIN history_content c ON c.hash = r.content ORDER BY r.minted_at_ms, r.seq"),
            "a.md|adopted|from outside\n\n"
            "a.md|save|mine\n\n"
            "a.md|save|mine, again\n\n"
            "a.md|external|edited elsewhere\n\n"
            "a.md|save|mine at last\n\n"
            "b.md|recovery|made\n\n");
  // A refused save records nothing of what it found.
  put("a.md", "moved again\n");
  ASSERT_FALSE(save("a.md", "stale\n", content_hash("mine at last\n")));
  EXPECT_EQ(revisions("a.md"), "adopted\nsave\nsave\nexternal\nsave\n");
}

// Saves whose derived work runs on the vault's lane: each answers with the
// page on disk and nothing derived yet; once the lane has run, history
// and the index hold what saves made in place leave, though the lane took
// the saves together.
TEST_F(Save, SavesOnTheLaneAnswerFirstAndLeaveWhatSavesInPlaceLeave) {
  auto lanes = std::make_shared<kernel::lanes::VaultLanes>();
  writes().lanes = lanes;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  lanes->post("v1", [opened] { opened.wait(); });

  put("a.md", "from outside\n");
  auto first = lane_save("a.md", "- mine\n", content_hash("from outside\n"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, content_hash("- mine\n"));
  auto second = lane_save("a.md", "- mine, again\n", *first);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(on_disk("a.md"), "- mine, again\n");
  // A refused save queues nothing.
  EXPECT_FALSE(lane_save("a.md", "stale\n", *first));
  EXPECT_EQ(revisions("a.md").find("save"), std::string::npos) << revisions("a.md");

  open.set_value();
  lanes->wait_idle("v1");
  put("a.md", "- edited elsewhere\n");
  ASSERT_TRUE(lane_save("a.md", "- mine at last\n", content_hash("- edited elsewhere\n")));
  lanes->wait_idle("v1");
  EXPECT_EQ(rows("history.db",
                 "SELECT r.path, r.revision_kind, CAST(c.bytes AS TEXT) FROM history_records r "
                 "JOIN history_content c ON c.hash = r.content ORDER BY r.minted_at_ms, r.seq"),
            "a.md|adopted|from outside\n\n"
            "a.md|save|- mine\n\n"
            "a.md|save|- mine, again\n\n"
            "a.md|external|- edited elsewhere\n\n"
            "a.md|save|- mine at last\n\n");
  EXPECT_EQ(indexed("a.md"), "mine at last\n");
}

// A save on the lane compares the page on disk with what the last save
// wrote instead of hashing it again, and takes a large page's new hash
// beside the write: a change made outside in between, even one byte that
// keeps the length, is still seen, and each answer is the bytes' hash.
TEST_F(Save, ALaneSaveSeesEveryChangeSinceTheLastSave) {
  auto lanes = std::make_shared<kernel::lanes::VaultLanes>();
  writes().lanes = lanes;
  for (const std::size_t size : {std::size_t{100}, std::size_t{300'000}}) {
    const std::string rel = "p" + std::to_string(size) + ".md";
    std::string page(size, 'a');
    page.back() = '\n';
    std::string outside = page;
    outside[size / 2] = 'b';
    put(rel, "- first\n");
    auto first = lane_save(rel, page, content_hash("- first\n"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, content_hash(page));
    put(rel, outside);
    EXPECT_FALSE(lane_save(rel, page + "x", *first)) << size;
    EXPECT_EQ(on_disk(rel), outside);
    auto second = lane_save(rel, page, content_hash(outside));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, content_hash(page));
    auto third = lane_save(rel, outside, *second);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(*third, content_hash(outside));
    EXPECT_FALSE(lane_save(rel, page, *second)) << size;
    EXPECT_EQ(on_disk(rel), outside);
  }
  lanes->wait_idle("v1");
  EXPECT_EQ(revisions("p100.md"), "adopted\nsave\nexternal\nsave\nsave\n");
}

// Bytes written outside between two saves are an outside change of a page
// history knows ("external"), whether the two saves' derived work runs in
// one job (the lane was busy) or in two.
TEST_F(Save, AnOutsideChangeBetweenTwoLaneSavesIsExternalHoweverTheirWorkIsBatched) {
  for (const bool busy : {false, true}) {
    auto lanes = std::make_shared<kernel::lanes::VaultLanes>();
    writes().lanes = lanes;
    const std::string rel = busy ? "busy.md" : "free.md";
    std::promise<void> open;
    if (busy) lanes->post("v1", [opened = open.get_future().share()] { opened.wait(); });
    put(rel, "- first\n");
    auto first = lane_save(rel, "- mine\n", content_hash("- first\n"));
    ASSERT_TRUE(first) << first.error().message();
    if (!busy) lanes->wait_idle("v1");
    put(rel, "- outside\n");
    auto second = lane_save(rel, "- mine again\n", content_hash("- outside\n"));
    ASSERT_TRUE(second) << second.error().message();
    if (busy) open.set_value();
    lanes->wait_idle("v1");
    EXPECT_EQ(revisions(rel), "adopted\nsave\nexternal\nsave\n") << rel;
  }
}

// Saves made at different moments keep them in history when their derived
// work runs later in one job: a listing pages between them, which it
// can't inside one moment.
TEST_F(Save, LaneSavesBatchedInOneJobKeepTheMomentsTheyWereMade) {
  auto lanes = std::make_shared<kernel::lanes::VaultLanes>();
  writes().lanes = lanes;
  std::promise<void> open;
  lanes->post("v1", [opened = open.get_future().share()] { opened.wait(); });
  put("a.md", "- 0\n");
  std::string hash = content_hash("- 0\n");
  for (int n = 1; n <= 3; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto saved = lane_save("a.md", fmt::format("- {}\n", n), hash);
    ASSERT_TRUE(saved) << saved.error().message();
    hash = *saved;
  }
  open.set_value();
  lanes->wait_idle("v1");
  EXPECT_EQ(revisions("a.md"), "adopted\nsave\nsave\nsave\n");
  EXPECT_EQ(rows("history.db",
                 "SELECT COUNT(DISTINCT minted_at_ms) FROM history_records "
                 "WHERE path = 'a.md' AND revision_kind = 'save'"),
            "3\n");
}

// Descriptors this process holds open on a page that is no longer in its
// folder (replaced by a rename).
int held_replaced_pages(const stdfs::path& page) {
  int held = 0;
  const std::string gone = page.string() + " (deleted)";
  for (const auto& fd : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (stdfs::read_symlink(fd.path(), ec).string() == gone) ++held;
  }
  return held;
}

// The page a lane save renames over stays open until that save's derived
// work has run (its blocks are freed then, not inside the rename the
// answer waits for); no more than a bounded number are held however many
// saves wait, and none once the lane is done.
TEST_F(Save, PagesALaneSaveReplacedAreHeldUntilItsDerivedWorkIsDone) {
  auto lanes = std::make_shared<kernel::lanes::VaultLanes>();
  writes().lanes = lanes;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  lanes->post("v1", [opened] { opened.wait(); });

  std::string hash = content_hash("- 0\n");
  put("a.md", "- 0\n");
  for (int n = 1; n <= 40; ++n) {
    auto saved = lane_save("a.md", fmt::format("- {}\n", n), hash);
    ASSERT_TRUE(saved) << saved.error().message();
    hash = *saved;
    EXPECT_EQ(held_replaced_pages(vault() / "a.md"), std::min(n, 32)) << n;
  }
  open.set_value();
  lanes->wait_idle("v1");
  EXPECT_EQ(held_replaced_pages(vault() / "a.md"), 0);
  EXPECT_EQ(on_disk("a.md"), "- 40\n");
  // Once they are closed, later saves hold theirs again.
  ASSERT_TRUE(lane_save("a.md", "- 41\n", hash));
  lanes->wait_idle("v1");
  EXPECT_EQ(held_replaced_pages(vault() / "a.md"), 0);
}

TEST_F(Save, APageDeletedOnDiskIsNotRecreated) {
  log::CaptureLog log;
  auto gone = save("notes/a.md", "x", kEmpty);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "file changed on disk since it was opened: notes/a.md");
  EXPECT_FALSE(stdfs::exists(vault() / "notes/a.md"));
  EXPECT_EQ(log.with_message("save refused: the file is gone from disk").size(), 1u);
  // Under Either a missing page is no bytes, and the hash decides.
  auto made = save("a.md", "x", kEmpty, RevisionKind::Recovery, WriteMode::Either);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(on_disk("a.md"), "x");
}

// A FIFO is no page: its empty baseline does not let a save replace it.
TEST_F(Save, AFifoAtThePathIsNotReplaced) {
  stdfs::create_directories(vault() / "notes");
  ASSERT_EQ(::mkfifo((vault() / "notes/pipe.md").c_str(), 0600), 0);
  for (WriteMode mode : {WriteMode::Replace, WriteMode::Either}) {
    auto saved = save("notes/pipe.md", "x", kEmpty, RevisionKind::Save, mode);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is_io(IoErrorKind::InvalidInput)) << saved.error().message();
  }
  EXPECT_TRUE(stdfs::is_fifo(vault() / "notes/pipe.md"));
}

TEST_F(Save, CreateModeNeverReplacesAndNamesTheTakenNote) {
  put("notes/Plan.md", "mine");
  log::CaptureLog log;
  auto taken = save("notes/Plan.md", "x", kEmpty, RevisionKind::Restore, WriteMode::Create);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "a note named Plan already exists here");
  EXPECT_EQ(on_disk("notes/Plan.md"), "mine");
  EXPECT_EQ(log.with_message("save refused: the destination name is taken").size(), 1u);

  // Another writer taking the name between the look and the move.
  writes().write_atomic = [this](const stdfs::path&, std::string_view, std::string_view,
                                 bool create_new) -> Result<void> {
    EXPECT_TRUE(create_new);
    put("notes/Late.md", "theirs");
    return std::unexpected(CommandError::io(IoError::from_errno(EEXIST)));
  };
  auto raced = save("notes/Late.md", "x", kEmpty, RevisionKind::Restore, WriteMode::Create);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().message(), "a note named Late already exists here");
}

TEST_F(Save, TheCommandMapsCausesToRevisionKinds) {
  put("a.md", "");
  auto edit = save_command({{"vaultId", "v1"},
                            {"relPath", "a.md"},
                            {"contents", bytes_json("e")},
                            {"expectedHash", kEmpty},
                            {"cause", "edit"}});
  ASSERT_TRUE(edit.ok) << edit.message();
  EXPECT_EQ(edit.value, content_hash("e"));
  auto mode = save_command({{"vaultId", "v1"},
                            {"relPath", "a.md"},
                            {"contents", bytes_json("---\nmode: outliner\n---\n")},
                            {"expectedHash", edit.value},
                            {"cause", "mode-change"}});
  ASSERT_TRUE(mode.ok) << mode.message();
  EXPECT_EQ(revisions("a.md"), "adopted\nsave\nmode-change\n");
}

TEST_F(Save, TheCommandRefusesBadArgumentsBeforeReadingAnything) {
  put("a.md", "keep");
  struct Case {
    Json contents;
    std::string_view cause;
    std::string_view reason;
  };
  const Case cases[] = {
      {Json::array({1, 256}), "edit", "invalid value: integer `256`, expected u8"},
      {Json::array({-1}), "edit", "invalid value: integer `-1`, expected u8"},
      {Json("not base64!"), "edit", "a string that is not base64"},
      {Json::object({{"x", 1}}), "edit", "expected a sequence"},
      {Json::array({65}), "autosave", "unknown variant `autosave`"},
  };
  for (const Case& c : cases) {
    auto r = save_command({{"vaultId", "v1"},
                           {"relPath", "a.md"},
                           {"contents", c.contents},
                           {"expectedHash", content_hash("keep")},
                           {"cause", c.cause}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message().find(c.reason), std::string::npos) << r.message();
  }
  EXPECT_EQ(on_disk("a.md"), "keep");
  EXPECT_EQ(revisions("a.md"), "(no store)");
}

TEST_F(Save, BytesThatAreNotTextAreWrittenAndCapturedWhileTheIndexKeepsItsRows) {
  put("a.md", "");
  auto text = save("a.md", "- kept\n", kEmpty);
  ASSERT_TRUE(text);
  EXPECT_EQ(indexed("a.md"), "kept\n");
  const std::string raw = "- \xff\xfe\n";
  auto binary = save("a.md", raw, *text);
  ASSERT_TRUE(binary) << binary.error().message();
  EXPECT_EQ(on_disk("a.md"), raw);
  EXPECT_EQ(revisions("a.md"), "adopted\nsave\nsave\n");
  EXPECT_EQ(indexed("a.md"), "kept\n");
}

TEST_F(Save, APageOverTheCaptureCeilingIsSavedAndIndexedWithoutARevision) {
  put("big.md", "");
  put("small.md", "");
  ASSERT_TRUE(save("small.md", "s", kEmpty));  // the history store now exists
  const std::string big = "- " + std::string(4'194'305 - 3, 'x') + "\n";
  ASSERT_EQ(big.size(), 4'194'305u);
  auto saved = save("big.md", big, kEmpty);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(on_disk("big.md").size(), big.size());
  EXPECT_EQ(rows("cache.db", "SELECT rel_path FROM pages WHERE rel_path = 'big.md'"), "big.md\n");
  // Only the empty page it replaced is in history.
  EXPECT_EQ(revisions("big.md"), "adopted\n");
}

TEST_F(Save, AFullDiskSetsTheVaultLatchUntilTheNextSave) {
  put("a.md", "");
  put("b.md", "");
  writes().write_atomic = [](const stdfs::path&, std::string_view, std::string_view,
                             bool) -> Result<void> {
    return std::unexpected(CommandError::io(IoError::from_errno(ENOSPC)));
  };
  auto full = save("a.md", "x", kEmpty);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().io_error()->kind(), IoErrorKind::StorageFull);
  EXPECT_TRUE(latches().is_vault_full("v1"));
  EXPECT_EQ(revisions("a.md"), "(no store)");

  writes().write_atomic = kernel::fs::write_atomic_in_vault;
  ASSERT_FALSE(save("a.md", "x", content_hash("stale")));
  EXPECT_TRUE(latches().is_vault_full("v1"));
  ASSERT_TRUE(save("b.md", "y", kEmpty));
  EXPECT_FALSE(latches().is_vault_full("v1"));
}

TEST_F(Save, AFailingReindexStillAnswersTheNewHash) {
  put("a.md", "");
  index().fail = true;
  log::CaptureLog log;
  auto saved = save("a.md", "- new\n", kEmpty);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, content_hash("- new\n"));
  auto warned = log.with_message("index update after file mutation failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("vault_id"), "v1");
}

}  // namespace
}  // namespace nolvi::features::files

/*
 * Saves editor text through the `commit_editor_snapshot` command or straight through
 * `commit::commit_snapshot`, then compares the reply with what is left on disk, in the slot and in
 * history. A save carries the hash of the text it started from, and it lands when that hash still
 * matches the page. Otherwise the text stays in the slot, and the reply's `durability` says
 * whether it is held there. Tests that make a write fail swap the `write_file` or `write_atomic`
 * hook and call the functions directly.
 */
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/recovery/recovery.hpp"
#include "client/features/recovery/recovery_fixture.hpp"

namespace nolvi::features::recovery {
namespace {

using test::RecoveryFixture;
using Json = platform::shell::Json;
namespace stdfs = std::filesystem;

class Commit : public RecoveryFixture {
 protected:
  // Leaves out `vaultId`, which `recovery()` fills in as "v1". `expected` is the hash of the text
  // the edit started from, not of the text being saved.
  Reply commit(std::string_view rel, std::string_view text, std::string_view expected,
               std::string_view cause = "edit") {
    return recovery(
        "commit_editor_snapshot",
        {{"relPath", rel}, {"contents", text}, {"expectedHash", expected}, {"cause", cause}});
  }
};

TEST_F(Commit, ALandingSaveIsCommittedWithItsRevisionAndLeavesNoSlot) {
  // Pairs the cause sent with the revision kind history should record: an "edit" is stored as
  // "save", while "mode-change" keeps its name.
  struct Case {
    const char* cause;
    const char* kind;
  };
  const Case cases[] = {{"edit", "save"}, {"mode-change", "mode-change"}};
  make("a.md", "v0");
  std::string disk = "v0";
  std::string kinds = "created\n";
  // Both rounds save over the same page, so each needs the previous round's text as its baseline:
  // "v0" becomes "v0+", then "v0++". The kinds add up the same way, ending as created, save,
  // mode-change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    const std::string text = disk + "+";
    Reply r = commit("a.md", text, files::content_hash(disk), c.cause);
    ASSERT_TRUE(r.ok) << r.value;
    // Comparing the dumps covers the whole reply, so an additional key would fail here as well.
    EXPECT_EQ(r.value.dump(),
              Json({{"kind", "committed"}, {"hash", files::content_hash(text)}}).dump());
    EXPECT_EQ(on_disk("a.md"), text);
    EXPECT_FALSE(slot_bytes("a.md"));
    kinds += std::string(c.kind) + "\n";
    EXPECT_EQ(revisions("a.md"), kinds);
    disk = text;
  }
  EXPECT_NE(indexed("a.md").find("v0++"), std::string::npos);
}

TEST_F(Commit, AStaleSaveKeepsTheTextInTheSlot) {
  make("a.md", "mine");
  // Changes the page after the baseline was taken, so the hash of "mine" no longer describes the
  // disk.
  put("a.md", "theirs");
  Reply r = commit("a.md", "edited", files::content_hash("mine"));
  // A stale save is still a successful command. The conflict is told by `kind`, and `disk_hash`
  // describes the page that was found.
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(), Json({{"kind", "stale"},
                                  {"durability", "slot"},
                                  {"disk_hash", files::content_hash("theirs")}})
                                .dump());
  EXPECT_EQ(on_disk("a.md"), "theirs");
  Reply read = recovery("read_recovery", {{"relPath", "a.md"}});
  ASSERT_TRUE(read.ok) << read.value;
  EXPECT_EQ(read.value["contents"], "edited");
  // The slot keeps the baseline the edit started from, not the hash of the page now on disk, so a
  // later replay can still see the conflict.
  EXPECT_EQ(read.value["baseline_hash"], files::content_hash("mine"));
}

TEST_F(Commit, ADeletedPageIsMissingAndItsTextAnOrphan) {
  make("Notes/a.md", "mine");
  // Removed behind the client's back, without `delete_file`, which would take the slot along with
  // the page.
  stdfs::remove(vault() / "Notes/a.md");
  Reply r = commit("Notes/a.md", "edited", files::content_hash("mine"));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(),
            Json({{"kind", "stale"}, {"durability", "slot"}, {"disk_hash", "missing"}}).dump());
  Reply listed = recovery("list_orphaned_drafts", Json::object());
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value.dump(), Json::array({{{"rel_path", "Notes/a.md"}, {"name", "a"}}}).dump());
}

TEST_F(Commit, RefusalsBeforeTheSave) {
  make("a.md", "mine");
  Reply cause = commit("a.md", "x", files::content_hash("mine"), "autosave");
  ASSERT_FALSE(cause.ok);
  EXPECT_NE(cause.message().find("`edit`"), std::string::npos) << cause.message();
  EXPECT_NE(cause.message().find("`mode-change`"), std::string::npos) << cause.message();
  // An unknown cause is refused before the slot is written, so "x" is held nowhere.
  EXPECT_FALSE(slot_bytes("a.md"));

  Reply vault = recovery("commit_editor_snapshot", {{"vaultId", "nope"},
                                                    {"relPath", "a.md"},
                                                    {"contents", "x"},
                                                    {"expectedHash", "0"},
                                                    {"cause", "edit"}});
  ASSERT_FALSE(vault.ok);
  EXPECT_EQ(vault.message(), "vault error: unknown vault: nope");
  // A mistyped vault id must not leave a store folder behind, since a folder alone makes a vault
  // known to the slot commands.
  EXPECT_FALSE(stdfs::exists(data() / "nope"));

  // A baseline that is no hash fails the command; the text is kept.
  Reply hash = commit("a.md", "x", "zz");
  ASSERT_FALSE(hash.ok);
  EXPECT_EQ(hash.message(), "invalid path: a.md: the save's baseline isn't a content hash");
  EXPECT_EQ(slot_text("a.md"), "x");
  EXPECT_EQ(on_disk("a.md"), "mine");
}

TEST_F(Commit, AFailedSlotWriteDoesNotStopTheSave) {
  make("a.md", "mine");
  put_slot("a.md", "older unsaved text");
  // From here on slot writes fail as on a full disk, while page writes still go through `writes()`
  // and work.
  store().write_file = [](const stdfs::path&, std::string_view) -> Result<void> {
    return std::unexpected(CommandError::io(IoError::from_errno(ENOSPC)));
  };
  auto landed = commit::commit_snapshot(writes(), store(), "v1", "a.md", "saved",
                                        files::content_hash("mine"), commit::EditorCause::Edit);
  ASSERT_TRUE(landed) << landed.error().message();
  // The reply says nothing of the failed slot write, because the page itself now holds the text.
  EXPECT_EQ(commit::to_json(*landed).dump(),
            Json({{"kind", "committed"}, {"hash", files::content_hash("saved")}}).dump());
  EXPECT_FALSE(slot_bytes("a.md"));  // the older slot can't outlive the save

  // One that does not land reports the text is nowhere.
  put("a.md", "theirs");
  // The baseline was right after the first save, but "theirs" has replaced that text, so this save
  // is stale while the slot still can't be written.
  auto stale = commit::commit_snapshot(writes(), store(), "v1", "a.md", "again",
                                       files::content_hash("saved"), commit::EditorCause::Edit);
  ASSERT_TRUE(stale);
  EXPECT_EQ(commit::to_json(*stale)["durability"], "none");

  // The unsaved text alone fails with the write's error and marks the disk.
  auto unsaved = replay::write_recovery(writes(), store(), "v1", "a.md", "text", "0");
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message(), CommandError::io(IoError::from_errno(ENOSPC)).message());
  EXPECT_TRUE(latches().is_data_root_full());
}

TEST_F(Commit, AFailedPageWriteIsReportedWithTheTextInTheSlot) {
  make("a.md", "mine");
  // Fails the page write alone. The slot store keeps its real `write_file`, so the text has
  // somewhere to go.
  writes().write_atomic = [](const stdfs::path&, std::string_view, std::string_view,
                             bool) -> Result<void> {
    return std::unexpected(CommandError::io(IoError::from_errno(EACCES)));
  };
  auto failed = commit::commit_snapshot(writes(), store(), "v1", "a.md", "edited",
                                        files::content_hash("mine"), commit::EditorCause::Edit);
  // The result holds a value even though the page write failed: the failure is carried in the
  // outcome as `kind` and `message_spec`, not as an error.
  ASSERT_TRUE(failed) << failed.error().message();
  const Json j = commit::to_json(*failed);
  EXPECT_EQ(j["kind"], "failed");
  EXPECT_EQ(j["durability"], "slot");
  EXPECT_EQ(j["message_spec"]["kind"], "Io") << j;
  EXPECT_EQ(slot_text("a.md"), "edited");
  EXPECT_EQ(on_disk("a.md"), "mine");
}

}  // namespace
}  // namespace nolvi::features::recovery

/*
 * Follows unsaved text from `write_recovery` through reading, replaying and clearing. Reading
 * offers the slot's text unless it equals the page or belongs to another document. Replaying
 * writes it to the page if the slot's baseline still matches the disk, and then clears the slot if
 * nobody has rewritten it meanwhile. A refused replay leaves both the page and the slot as they
 * were.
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

using Replay = RecoveryFixture;

TEST_F(Replay, WrittenTextReadsBackUntilItMatchesTheDisk) {
  make("Notes/a.md", "disk");
  const std::string base = files::content_hash("disk");
  Reply w = recovery("write_recovery",
                     {{"relPath", "Notes/a.md"}, {"contents", "unsaved"}, {"baselineHash", base}});
  ASSERT_TRUE(w.ok) << w.value;
  EXPECT_TRUE(w.value.is_null());
  // Stamped with the page's history identity.
  auto slot = slots::read_slot(store(), "v1", "Notes/a.md");
  ASSERT_TRUE(slot && *slot);
  EXPECT_EQ((*slot)->record.page_identity, identity("Notes/a.md"));
  // The comparison above would also pass if both sides were empty, so this makes sure there is an
  // identity at all.
  ASSERT_TRUE((*slot)->record.page_identity);

  Reply r = recovery("read_recovery", {{"relPath", "Notes/a.md"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(), Json({{"contents", "unsaved"}, {"baseline_hash", base}}).dump());

  // Equal to the disk: offered no more, and gone.
  put_slot("Notes/a.md", "disk");
  log::CaptureLog log;
  // The first read finds text equal to the page, removes the slot and logs `kMatchesDisk`. The
  // second finds nothing and logs `kNoSlot`. Both answer null, so the log is what tells them
  // apart.
  for (int i = 0; i < 2; ++i) {
    Reply again = recovery("read_recovery", {{"relPath", "Notes/a.md"}});
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_TRUE(again.value.is_null());
  }
  EXPECT_FALSE(slot_bytes("Notes/a.md"));
  EXPECT_EQ(log.with_message(replay::kMatchesDisk).size(), 1u);
  auto none = log.with_message(replay::kNoSlot);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].level, log::Level::Debug);
  EXPECT_EQ(none[0].target, replay::kLogTarget);
  EXPECT_EQ(none[0].field("rel_path"), "Notes/a.md");

  // A missing page is no bytes: an empty slot equals it.
  put_slot("gone.md", "");
  // The same rule holds for a replay: with nothing to restore, it answers null and drops the slot
  // instead of failing on the missing page.
  Reply gone = recovery("replay_recovery", {{"relPath", "gone.md"}});
  ASSERT_TRUE(gone.ok) << gone.value;
  EXPECT_TRUE(gone.value.is_null());
  EXPECT_FALSE(slot_bytes("gone.md"));
}

TEST_F(Replay, NoSlotOrAnotherDocumentsSlotGivesNull) {
  make("a.md", "mine");
  Reply none = recovery("replay_recovery", {{"relPath", "a.md"}});
  ASSERT_TRUE(none.ok) << none.value;
  EXPECT_TRUE(none.value.is_null());

  // An identity of 32 'f' characters stands for some other document that once had this path.
  put_slot("a.md", "theirs", std::string(32, 'f'));
  log::CaptureLog log;
  for (const char* command : {"read_recovery", "replay_recovery"}) {
    Reply r = recovery(command, {{"relPath", "a.md"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null()) << command;
  }
  // One entry from each of the two commands.
  EXPECT_EQ(log.with_message(replay::kOtherDocument).size(), 2u);
  // Another document's text is hidden from this page but not discarded, and it never reaches the
  // page.
  EXPECT_EQ(slot_text("a.md"), "theirs");
  EXPECT_EQ(on_disk("a.md"), "mine");
  // A slot without an identity is offered.
  put_slot("a.md", "theirs");
  Reply r = recovery("read_recovery", {{"relPath", "a.md"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["contents"], "theirs");
}

TEST_F(Replay, AReplayWritesThePageAsARecoveryAndClearsTheSlot) {
  make("Notes/a.md", "old");
  // The baseline is the hash of the page as it stands, which is what allows the replay to write
  // over it.
  put_slot("Notes/a.md", "restored", std::nullopt, files::content_hash("old"));
  Reply r = recovery("replay_recovery", {{"relPath", "Notes/a.md"}});
  ASSERT_TRUE(r.ok) << r.value;
  // A replay that wrote the page answers with the new text's hash, a string of 16 characters; null
  // means there was nothing to replay.
  EXPECT_EQ(r.value, files::content_hash("restored"));
  EXPECT_EQ(r.value.get<std::string>().size(), 16u);
  EXPECT_EQ(on_disk("Notes/a.md"), "restored");
  // History records the write as "recovery", apart from the "save" of an ordinary edit.
  EXPECT_EQ(revisions("Notes/a.md"), "created\nrecovery\n");
  EXPECT_FALSE(slot_bytes("Notes/a.md"));
}

TEST_F(Replay, AReplayKeepsTextWrittenWhileItRan) {
  make("a.md", "old");
  put_slot("a.md", "restored", std::nullopt, files::content_hash("old"));
  // Keeps the real function so that the hook can still do the write. The hook holds it by
  // reference, so it must live until the replay below is over.
  auto real = writes().write_atomic;
  writes().write_atomic = [&](const stdfs::path& root, std::string_view rel, std::string_view bytes,
                              bool create_new) {
    // Runs after the replay has read "restored" but before the page is written. The slot's
    // generation is then no longer the one the replay read, so the clear that follows must leave
    // the newer text alone.
    put_slot("a.md", "typed meanwhile");
    return real(root, rel, bytes, create_new);
  };
  log::CaptureLog log;
  auto hash = replay::replay_recovery(writes(), store(), "v1", "a.md");
  // Two layers: the outer one holds an error, the inner one is empty when there was nothing to
  // replay.
  ASSERT_TRUE(hash && *hash) << (hash ? "none" : hash.error().message());
  EXPECT_EQ(on_disk("a.md"), "restored");
  EXPECT_EQ(slot_text("a.md"), "typed meanwhile");
  EXPECT_EQ(log.with_message(slots::kRewritten).size(), 1u);
}

TEST_F(Replay, ARefusedReplayKeepsTheSlot) {
  make("Notes/a.md", "old");
  // `baseline` is stored with the slot, and `message` is the refusal it leads to: a valid hash
  // that isn't the page's means a conflict, while "zz" is not a hash at all.
  struct Case {
    const char* name;
    std::string baseline;
    std::string message;
  };
  const Case cases[] = {
      {"saved elsewhere", files::content_hash("older"),
       "file changed on disk since it was opened: Notes/a.md"},
      {"no hash", "zz", "invalid path: Notes/a.md: the save's baseline isn't a content hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round writes the slot anew, since the baseline under test is part of the record.
    put_slot("Notes/a.md", "restored", std::nullopt, c.baseline);
    Reply r = recovery("replay_recovery", {{"relPath", "Notes/a.md"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(on_disk("Notes/a.md"), "old");
    EXPECT_EQ(slot_text("Notes/a.md"), "restored");
  }
}

TEST_F(Replay, RefusalsNameTheVaultOrPath) {
  // `args` names its own vault, so `recovery()` does not put "v1" in its place.
  struct Case {
    const char* command;
    Json args;
    std::string message;
  };
  const Case cases[] = {
      {"write_recovery",
       {{"vaultId", "nope"}, {"relPath", "a.md"}, {"contents", "x"}, {"baselineHash", "0"}},
       "vault error: unknown vault: nope"},
      {"clear_recovery",
       {{"vaultId", "nope"}, {"relPath", "a.md"}},
       "vault error: unknown vault: nope"},
      {"read_recovery",
       {{"vaultId", "nope"}, {"relPath", "a.md"}},
       "vault error: unknown vault: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Reply r = recovery(c.command, c.args);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.message(), c.message);
  }
  // Not even the refused write may create the vault's folder.
  EXPECT_FALSE(stdfs::exists(data() / "nope"));
}

TEST_F(Replay, ClearDiscardsWhateverTheSlotHolds) {
  put_slot("a.md", "x");
  // The second round finds no slot and still succeeds, so clearing can be repeated. There is no
  // page a.md either; clearing doesn't need one.
  for (int i = 0; i < 2; ++i) {
    Reply r = recovery("clear_recovery", {{"relPath", "a.md"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());
  }
  EXPECT_FALSE(slot_bytes("a.md"));
}

}  // namespace
}  // namespace nolvi::features::recovery

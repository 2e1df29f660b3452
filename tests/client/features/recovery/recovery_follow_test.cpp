/*
 * Checks what happens to unsaved text when its page is renamed or deleted. A slot normally moves
 * with its page, but it stays behind when the destination holds other unsaved work or when history
 * refuses the destination path. The page's history identity, stamped on the slot, decides whether
 * two slots belong to one document. Text left behind shows up in the log, in some cases in the
 * activity list, and as an orphaned draft.
 */
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/recovery/recovery.hpp"
#include "client/features/recovery/recovery_fixture.hpp"
#include "client/features/slots/slots.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::recovery {
namespace {

using test::RecoveryFixture;
using Json = platform::shell::Json;
namespace stdfs = std::filesystem;

class SlotFollow : public RecoveryFixture {
 protected:
  // `name` comes without the ending: renaming a.md to "b" gives b.md.
  Reply rename(std::string_view rel, std::string_view name) {
    return command("rename_file", {{"relPath", rel}, {"newName", name}, {"quiesced", true}});
  }
  // The "unsaved_changes_found" notes recorded since `from` entries.
  std::vector<std::string> unsaved_notices(std::size_t from) {
    std::vector<std::string> out;
    const auto entries = activity::log_entries();
    for (std::size_t i = from; i < entries.size(); ++i) {
      if (const auto* l = std::get_if<activity::label::UnsavedChangesFound>(&entries[i].label)) {
        EXPECT_EQ(entries[i].source, activity::ActivitySource::Recovery);
        out.push_back(l->note);
      }
    }
    return out;
  }
  // Goes through the command so that the slot is stamped with the page's identity. `put_slot`
  // leaves the identity empty unless one is passed.
  Reply unsaved(std::string_view rel, std::string_view text) {
    return recovery("write_recovery",
                    {{"relPath", rel}, {"contents", text}, {"baselineHash", "0"}});
  }
};

TEST_F(SlotFollow, ARenameMovesTheSlotAndRewritesItsPath) {
  make("a.md", "a");
  ASSERT_TRUE(unsaved("a.md", "unsaved").ok);
  // Read before the rename, while the document is still at a.md; the moved slot must carry the
  // same identity.
  const auto stamp = identity("a.md");
  Reply r = rename("a.md", "b");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_FALSE(slot_bytes("a.md"));
  auto moved = slots::read_slot(store(), "v1", "b.md");
  ASSERT_TRUE(moved && *moved);
  // Just the path changes. Baseline, text and identity come over as they were.
  EXPECT_EQ((*moved)->record, (SlotRecord{"b.md", "0", "unsaved", stamp}));

  // A slot at the destination of the same document gives way.
  make("c.md", "c");
  ASSERT_TRUE(unsaved("c.md", "mine").ok);
  // Carrying the identity of c.md makes this an older text of the same document, so the slot
  // arriving with the rename may replace it.
  put_slot("d.md", "earlier", identity("c.md"));
  ASSERT_TRUE(rename("c.md", "d").ok);
  EXPECT_EQ(slot_text("d.md"), "mine");
  EXPECT_FALSE(slot_bytes("c.md"));
}

TEST_F(SlotFollow, UnsavedWorkAtTheDestinationIsNeverOverwritten) {
  // `theirs` is the identity on the destination's slot: one that belongs to another document, or
  // none at all.
  struct Case {
    const char* from;
    const char* to;
    std::optional<std::string> theirs;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"a", "b", std::string(32, 'f'), {}},
      // Whose work it is can't be told: it stays too, and the user hears
      // of the text left behind.
      {"c", "d", std::nullopt, {"c"}},
  };
  Json orphans = Json::array();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string from = std::string(c.from) + ".md";
    const std::string to = std::string(c.to) + ".md";
    make(from, "text");
    ASSERT_TRUE(unsaved(from, "ours").ok);
    put_slot(to, "theirs", c.theirs);
    // Taken right before the rename, so each round sees its own notices.
    const std::size_t before = activity::log_entries().size();
    log::CaptureLog log;
    ASSERT_TRUE(rename(from, c.to).ok);
    // The rename itself succeeds and the page moves; the two slots stay exactly where they were.
    EXPECT_EQ(slot_text(from), "ours");
    EXPECT_EQ(slot_text(to), "theirs");
    auto warned = log.with_message(slots::kDidNotFollow);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].field("vault_id"), "v1");
    EXPECT_EQ(unsaved_notices(before), c.notices);
    // The text left behind is offered as an orphan.
    orphans.push_back({{"rel_path", from}, {"name", c.from}});
    // The list grows by one each round: a.md first, then a.md and c.md. The slots at b.md and d.md
    // are not in it, because the renamed pages now stand there.
    Reply listed = recovery("list_orphaned_drafts", Json::object());
    EXPECT_EQ(listed.value.dump(), orphans.dump());
  }
}

TEST_F(SlotFollow, HistoryRefusingTheDestinationKeepsTheSlotAtTheSource) {
  // Leaves history with a document at b.md but no file there, so the rename works on disk while
  // history refuses the path.
  make("b.md", "another document");
  stdfs::remove(vault() / "b.md");  // its timeline stays
  const std::string from = "a rather long name of a page.md";
  make(from, "a");
  ASSERT_TRUE(unsaved(from, "ours").ok);
  const std::size_t before = activity::log_entries().size();
  log::CaptureLog log;
  ASSERT_TRUE(rename(from, "b").ok);
  EXPECT_FALSE(slot_bytes("b.md"));
  EXPECT_EQ(slot_text(from), "ours");
  auto stayed = log.with_message(features::slots::kStaysAtSource);
  ASSERT_EQ(stayed.size(), 1u);
  // Logged at Debug here, whereas a slot blocked by other unsaved work is logged at Warn.
  EXPECT_EQ(stayed[0].level, log::Level::Debug);
  EXPECT_EQ(stayed[0].target, "nolvi_client_lib::features::sync::lifecycle");
  EXPECT_EQ(stayed[0].field("local_id"), "v1");
  EXPECT_EQ(stayed[0].field("from"), from);
  EXPECT_EQ(stayed[0].field("to"), "b.md");
  // The note shortens the 28-character name to 24: its first 12 characters, an ellipsis and its
  // last 11.
  EXPECT_EQ(unsaved_notices(before), std::vector<std::string>{"a rather lon\u2026e of a page"});
}

TEST_F(SlotFollow, DeletingAPageRemovesItsSlot) {
  // Points the data home into the test's temporary folder before the delete, so that anything
  // stored by that variable stays out of the user's own home.
  nolvi::test::ScopedEnv home{{"XDG_DATA_HOME", (tmp() / "home").c_str()}};
  make("a.md", "a");
  ASSERT_TRUE(unsaved("a.md", "unsaved").ok);
  Reply r = command("delete_file", {{"relPath", "a.md"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_FALSE(slot_bytes("a.md"));
}

}  // namespace
}  // namespace nolvi::features::recovery

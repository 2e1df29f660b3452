#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/features/history/db/reads.hpp"
#include "client/features/history/history.hpp"
#include "client/support/fake_recovery_store.hpp"
#include "history_fixture.hpp"

namespace nolvi::features::history {
namespace {

using capture::PageId;
using test::HistoryFixture;
using test::id;

std::vector<DeletedPage> listed(HistoryFixture& f) {
  auto list = list_deleted_pages(f.db, "v1");
  EXPECT_TRUE(list) << list.error().message();
  return list ? *list : std::vector<DeletedPage>{};
}

void alias(HistoryFixture& f, std::uint8_t alias_id, std::uint8_t canonical) {
  auto st = f.conn().prepare("INSERT INTO history_aliases (alias, canonical) VALUES (?1, ?2)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_blob(1, id(alias_id)));
  ASSERT_TRUE(st->bind_blob(2, id(canonical)));
  ASSERT_TRUE(st->run());
}

TEST(HistoryDeletedPages, WithoutAStoreTheListIsEmpty) {
  HistoryFixture f(false);
  EXPECT_TRUE(listed(f).empty());
  EXPECT_FALSE(std::filesystem::exists(f.store()));
}

TEST(HistoryDeletedPages, OneEntryPerAliasGroupLabelledByItsLatestRetirement) {
  HistoryFixture f;
  f.page(id(3), std::nullopt, "old.md", 1000);
  f.page(id(5), std::nullopt, "new.md", 2000);
  alias(f, 5, 3);
  f.insert(f.revision(id(3), 1));
  f.insert(f.revision(id(5), 2));
  f.insert(f.revision(id(5), 3));
  // Another group retired at the same moment, with a greater id, and an
  // older one.
  f.page(id(9), std::nullopt, "other.md", 2000);
  f.insert(f.revision(id(9), 4));
  f.page(id(1), std::nullopt, "oldest.md", 10);
  f.insert(f.revision(id(1), 5));
  // A retired page without revisions is not listed.
  f.page(id(7), std::nullopt, "empty.md", 3000);

  EXPECT_EQ(listed(f), (std::vector<DeletedPage>{{"new.md", id(3), 2000, 3},
                                                 {"other.md", id(9), 2000, 1},
                                                 {"oldest.md", id(1), 10, 1}}));
}

TEST(HistoryDeletedPages, LiveGroupsAndForgottenRevisionsAreLeftOut) {
  HistoryFixture f;
  // Page 2 is retired but an alias of it is live again.
  f.page(id(2), std::nullopt, "a.md", 100);
  f.page(id(4), "a2.md");
  alias(f, 4, 2);
  f.insert(f.revision(id(2), 1));
  // Page 6's only revision precedes a forget on its plane.
  f.page(id(6), std::nullopt, "b.md", 100);
  f.insert(f.revision(id(6), 2, 1000));
  capture::NewRecord forget;
  forget.seq = 3;
  forget.kind = "forget";
  forget.page = id(6);
  forget.minted_at_ms = 2000;
  f.insert(forget);
  // A revision on another plane is not covered by that forget.
  f.page(id(8), std::nullopt, "c.md", 100);
  capture::NewRecord elsewhere = f.revision(id(8), 4, 1000);
  elsewhere.plane = id(1);
  f.insert(elsewhere);
  capture::NewRecord later_forget = forget;
  later_forget.seq = 5;
  later_forget.page = id(8);
  f.insert(later_forget);

  EXPECT_EQ(listed(f), (std::vector<DeletedPage>{{"c.md", id(8), 100, 1}}));
}

TEST(HistoryDeletedPages, TheApplicationsStoresAreUsedWhenRegistered) {
  HistoryFixture f;
  f.page(id(1), "a.md");
  platform::shell::App app({"nolvi", "0"});
  // Nothing registered: nothing happens and nothing is known.
  retire_deleted_note(app, "v1", "a.md");
  EXPECT_EQ(db::reads::page_identity_if_managed(app, "v1", "a.md"), std::nullopt);

  auto db = std::shared_ptr<db::HistoryDb>(&f.db, [](db::HistoryDb*) {});
  app.states().manage(db);
  auto slots = std::make_shared<nolvi::test::FakeRecoveryStore>();
  app.states().manage<kernel::recovery::RecoveryStore>(slots);
  EXPECT_EQ(db::reads::page_identity_if_managed(app, "v1", "a.md"),
            "01000000000000000000000000000000");
  retire_deleted_note(app, "v1", "a.md");
  EXPECT_EQ(slots->discarded, std::vector<std::string>{"a.md"});
  EXPECT_EQ(db::reads::page_identity_if_managed(app, "v1", "a.md"), std::nullopt);
}

// A listing asked while another connection retires notes one commit after
// another (a watcher catching up on a folder deleted by hand) waits for
// the writer's turns instead of failing "database is locked"; retiring
// them together leaves every one listed.
TEST(HistoryDeletedPages, AListingWaitsOutAWriterRetiringPages) {
  HistoryFixture f;
  constexpr int kPages = 200;
  std::vector<std::string> paths;
  for (int i = 0; i < kPages; ++i) {
    PageId page{};
    page[0] = static_cast<std::uint8_t>(i & 0xff);
    page[1] = static_cast<std::uint8_t>(1 + (i >> 8));
    paths.push_back("notes/" + std::to_string(i) + ".md");
    f.page(page, paths.back());
    f.insert(f.revision(page, i + 1));
  }
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < kPages / 2; ++i)
      capture::retire_after_delete(&f.db, nullptr, "v1", paths[i]);
    capture::retire_after_deletes(&f.db, nullptr, "v1",
                                  std::span<const std::string>(paths).subspan(kPages / 2));
    done = true;
  });
  int failures = 0;
  std::string failure;
  while (!done) {
    auto list = list_deleted_pages(f.db, "v1");
    if (!list) {
      ++failures;
      failure = list.error().message();
    }
  }
  writer.join();
  EXPECT_EQ(failures, 0) << failure;
  EXPECT_EQ(listed(f).size(), static_cast<std::size_t>(kPages));
}

}  // namespace
}  // namespace nolvi::features::history

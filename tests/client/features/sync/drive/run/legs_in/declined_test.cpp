// The step after the inbound leg over a real sync.db, real page files and
// a real relay on loopback: new pages, declined pages and onboard pages.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "sqlstore/read_snapshot.hpp"
#include "tests/client/features/sync/drive/run/round_fixture.hpp"

namespace nolvi::features::sync::drive {
namespace {

using testing::kLocal;
using testing::write_file;

// The smallest baseline that can be told apart by its text: one paragraph block. Most tests only
// need the row to exist.
db::Baseline text_baseline(std::string text) {
  db::Baseline b;
  b.blocks.push_back({1, "paragraph", std::move(text), std::nullopt, 0, "", ""});
  return b;
}

// Sets up rows, files and the round state st_, runs the step once through run(), then looks at
// where each page ended up: onboard_set, ingest_set, ingest or the declined table.
class NewAndDeclinedPagesTest : public testing::RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    // An ASSERT inside open_stores() only leaves that function. The wrapper ends SetUp as well, so
    // account_ isn't used below after a failed open.
    ASSERT_NO_FATAL_FAILURE(open_stores());
    start_round(kRoot, *account_->device_actor_id());
  }

  // Gives the path an id if it has none and the same id afterwards, so a case can call it again in
  // its check instead of carrying the id over.
  db::PageId page_at(std::string_view path) {
    auto page = db_->ensure_page_id(kLocal, path);
    EXPECT_TRUE(page) << page.error().message();
    return *page;
  }
  // `removed` decides whether the register is a tombstone or a live page.
  void set_register(std::string_view path, const db::PageId& page, bool removed) {
    db::RegisterChange change{std::string(path), {}, 1'000, 7, page, removed};
    ASSERT_TRUE(db_->put_page_registers(kLocal, change));
  }
  // Reads the table directly and in id order, so a result can be compared with an expected vector.
  std::vector<db::PageId> declined() {
    auto rows = db_->with_conn(kLocal, [](sqlstore::Connection& c) {
      return db::rows::collect<db::Bytes>(
          c, "SELECT page FROM sync_declined ORDER BY page", {},
          [](sqlstore::Statement& st) { return db::rows::read_required_blob(st, 0); });
    });
    EXPECT_TRUE(rows);
    return *db::SyncDb::collect_page_ids(*rows);
  }
  // Writes the row by hand, as if an earlier round had declined the page.
  void decline(const db::PageId& page) {
    ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& c) {
      return db::rows::run(c, "INSERT INTO sync_declined (page) VALUES (?1)",
                           {std::span<const std::uint8_t>(page)});
    }));
  }
  // The value tells whether the round must stop; an error is reported separately through the
  // Result.
  Result<bool> run() { return run::legs_in::run_new_and_declined_pages(*ctx_, st_, replica_); }
  std::size_t posts() { return sent("POST", "/sync").size(); }

  db::RegistryReplica replica_;
};

TEST_F(NewAndDeclinedPagesTest, RegisterAndBaselineLookups) {
  const db::PageId live = page_at("live.md");
  const db::PageId dead = page_at("dead.md");
  const db::PageId bare = page_at("bare.md");
  const db::PageId corrupt = page_at("corrupt.md");
  set_register("live.md", live, false);
  set_register("dead.md", dead, true);
  ASSERT_TRUE(db_->with_conn_write(kLocal, [](sqlstore::Connection& c) {
    // Written straight into the table because set_register() would store a well-formed register.
    // These two bytes must fail to decode.
    return db::rows::run(c, "INSERT INTO sync_page_registers (path, blob) VALUES (?1, ?2)",
                         {std::string_view("corrupt.md"),
                          std::span<const std::uint8_t>(std::vector<std::uint8_t>{9, 9})});
  }));
  ASSERT_TRUE(db_->store_baseline(kLocal, live, text_baseline("hello")));
  // This id never went through page_at(), so the registry has no path for it.
  db::PageId unknown{};
  unknown[0] = 0xee;

  struct Case {
    const char* name;
    db::PageId page;
    bool tombstoned;
    bool baseline;
  };
  // A page without a register and an id without a path both count as not tombstoned; neither is an
  // error.
  for (const Case& c : std::vector<Case>{{"live with a baseline", live, false, true},
                                         {"tombstone", dead, true, false},
                                         {"path without a register", bare, false, false},
                                         {"no path", unknown, false, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run::legs_in::page_register_tombstoned(*db_, kLocal, c.page).value(), c.tombstoned);
    EXPECT_EQ(run::legs_in::has_baseline(*db_, kLocal, c.page).value(), c.baseline);
  }
  // A register that can't be decoded gives an error naming its path. Reading it as "not
  // tombstoned" would hide the damage.
  auto bad = run::legs_in::page_register_tombstoned(*db_, kLocal, corrupt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text()->starts_with("corrupt local register for corrupt.md: "))
      << bad.error().message();
}

// Each case arranges rows, files and sets, and states where the step must leave them. All run
// through the one loop at the end.
TEST_F(NewAndDeclinedPagesTest, PagesMoveBetweenTheSetsAndTheDeclinedTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(const log::CaptureLog&)> check;
  };
  const std::vector<Case> cases = {
      {"nothing to do", [] {},
       [this](const log::CaptureLog&) {
         EXPECT_TRUE(st_.onboard_set.empty());
         EXPECT_TRUE(st_.ingest_set.empty());
         EXPECT_TRUE(st_.ingest.empty());
         EXPECT_TRUE(declined().empty());
       }},
      {"a declined page live again is onboarded; without a file it waits",
       [this] {
         const db::PageId page = page_at("back.md");
         set_register("back.md", page, false);
         decline(page);
       },
       [this](const log::CaptureLog&) {
         // The live register takes the page out of the declined table. With no file to ingest it
         // then stays in onboard_set.
         EXPECT_TRUE(declined().empty());
         EXPECT_EQ(st_.onboard_set, std::set{page_at("back.md")});
       }},
      {"a declined tombstone stays declined",
       [this] {
         const db::PageId page = page_at("gone.md");
         set_register("gone.md", page, true);
         decline(page);
       },
       [this](const log::CaptureLog&) {
         // A tombstone gives no reason to bring the page back, so neither the row nor the set
         // changes.
         EXPECT_EQ(declined(), std::vector{page_at("gone.md")});
         EXPECT_TRUE(st_.onboard_set.empty());
       }},
      {"an onboard tombstone is declined once",
       [this] {
         const db::PageId page = page_at("dead.md");
         set_register("dead.md", page, true);
         st_.onboard_set.insert(page);
       },
       [this](const log::CaptureLog&) {
         EXPECT_TRUE(st_.onboard_set.empty());
         EXPECT_EQ(declined(), std::vector{page_at("dead.md")});
         // A later round keeps it declined.
         st_.onboard_set.insert(page_at("dead.md"));
         // The second run meets a page already in the table. The one-element vector below shows
         // that declining again neither fails nor adds a row.
         ASSERT_TRUE(run());
         EXPECT_EQ(declined(), std::vector{page_at("dead.md")});
       }},
      {"an onboard page with a baseline goes to repair",
       [this] {
         const db::PageId page = page_at("based.md");
         ASSERT_TRUE(db_->store_baseline(kLocal, page, text_baseline("x")));
         st_.onboard_set.insert(page);
       },
       [this](const log::CaptureLog&) {
         EXPECT_TRUE(st_.onboard_set.empty());
         // A page with a baseline isn't new to this device, so it leaves onboarding for
         // ingest_set.
         EXPECT_EQ(st_.ingest_set, std::set{page_at("based.md")});
       }},
      {"an onboard page without a path or a file asks nothing",
       [this] {
         db::PageId orphan{};
         // The orphan has no path and nofile.md has a path but no file. Both must stay in the set
         // for a later round.
         orphan[0] = 0x42;
         st_.onboard_set.insert(orphan);
         st_.onboard_set.insert(page_at("nofile.md"));
       },
       [this](const log::CaptureLog&) {
         EXPECT_EQ(st_.onboard_set.size(), 2u);
         EXPECT_TRUE(st_.ingest.empty());
       }},
      {"an unreadable onboard file fails once and is skipped",
       [this] {
         // A directory under the page's name exists but can't be read as a file, which sets it
         // apart from a missing file.
         std::filesystem::create_directories(folder_ / "dir.md");
         st_.onboard_set.insert(page_at("dir.md"));
       },
       [this](const log::CaptureLog& capture) {
         auto warned = capture.with_message(run::legs_in::kPageReadFailed);
         ASSERT_EQ(warned.size(), 1u);
         EXPECT_EQ(warned[0].field("path"), "dir.md");
         // The failure is recorded once and the path is skipped, yet the round goes on and the
         // page keeps its place in onboard_set.
         ASSERT_EQ(st_.page_failures.size(), 1u);
         EXPECT_EQ(st_.page_failures[0].path, "dir.md");
         EXPECT_TRUE(st_.skipped_paths.contains("dir.md"));
         EXPECT_EQ(st_.onboard_set, std::set{page_at("dir.md")});
       }},
      // A round that stopped before its drain onboarded such a page leaves
      // no set behind: the store says what still waits.
      {"a registered page without a baseline or a file waits for onboarding",
       [this] {
         // Nothing is put into onboard_set here: the step has to find this page from the stored
         // rows.
         set_register("lost.md", page_at("lost.md"), false);
         // This round read the other one's file: the ingest has it.
         const db::PageId read = page_at("read.md");
         // A page that already has an ingest record must not be queued for onboarding as well.
         st_.ingest[read] = leg::IngestRecord{.page = read, .content_hash = 42};
       },
       [this](const log::CaptureLog&) {
         EXPECT_EQ(st_.onboard_set, std::set{page_at("lost.md")});
       }},
      {"an onboard page with a file is ingested",
       [this] {
         write_file(folder_, "here.md", "# Here\n");
         st_.onboard_set.insert(page_at("here.md"));
       },
       [this](const log::CaptureLog&) {
         EXPECT_TRUE(st_.onboard_set.empty());
         EXPECT_TRUE(st_.ingest.contains(page_at("here.md")));
       }},
      {"new pages are ingested unless skipped",
       [this] {
         for (const char* path : {"n1.md", "n2.md"}) {
           write_file(folder_, path, "text\n");
           // A new page needs both entries: its id in registered_pages and its path in
           // new_page_paths.
           st_.registered_pages.insert(page_at(path));
           st_.new_page_paths.emplace_back(path);
         }
         // n2.md has a file and is registered just like n1.md, so the skip is the only difference
         // between them.
         st_.skipped_paths.insert("n2.md");
       },
       [this](const log::CaptureLog&) {
         // The list is emptied of skipped paths too.
         EXPECT_TRUE(st_.new_page_paths.empty());
         EXPECT_TRUE(st_.ingest.contains(page_at("n1.md")));
         EXPECT_FALSE(st_.ingest.contains(page_at("n2.md")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the sets, failures and skipped paths of the previous case; the tables are cleared
    // separately below.
    st_ = {};
    // Each case's registry holds only its own pages.
    ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& conn) -> Result<void> {
      // The store error has to be converted because the callback returns the sync Result type.
      if (auto r = conn.exec("DELETE FROM sync_declined; DELETE FROM page_registry; DELETE FROM "
                             "sync_page_registers; DELETE FROM sync_baselines");
          !r)
        return std::unexpected(db::connection::store_error(r.error()));
      return {};
    }));
    // Runs before the count and the log capture, so both see only what the step does.
    c.arrange();
    const std::size_t before = posts();
    log::CaptureLog capture;
    auto stop = run();
    ASSERT_TRUE(stop) << stop.error().message();
    EXPECT_FALSE(*stop);
    // The case name matters here: only a name containing "with a file" may post to the relay.
    // Renaming a case can therefore switch this check on or off.
    if (std::string_view(c.name).find("with a file") == std::string_view::npos) {
      EXPECT_EQ(posts(), before);
    }
    // Called while the capture is still alive, since a check may read its events.
    c.check(capture);
  }
}

TEST_F(NewAndDeclinedPagesTest, AVaultReplacedAfterTheFirstNewPageStopsTheStep) {
  for (const char* path : {"n1.md", "n2.md"}) {
    write_file(folder_, path, "text\n");
    st_.registered_pages.insert(page_at(path));
    st_.new_page_paths.emplace_back(path);
  }
  const db::PageId onboard = page_at("later.md");
  // A tombstone waiting in onboard_set would be declined by a later pass, so an empty declined
  // table shows that the pass never ran.
  set_register("later.md", onboard, true);
  st_.onboard_set.insert(onboard);
  // Leaves progress of 1 out of 2 on display, so the test can see the stop clear it.
  state_.report_progress(kLocal, 1, 2, nullptr);
  // Moves the mark away from the round that SetUp started, which the step takes as the vault
  // having been replaced.
  state_.set_round_mark(kLocal, 3);
  auto stop = run();
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_TRUE(*stop);
  // The path list is emptied although n2.md was not ingested.
  EXPECT_TRUE(st_.new_page_paths.empty());
  // The change is noticed after a page is done and not before the first, so n1.md is in and n2.md
  // is not.
  EXPECT_TRUE(st_.ingest.contains(page_at("n1.md")));
  EXPECT_FALSE(st_.ingest.contains(page_at("n2.md")));
  EXPECT_FALSE(state_.clone_vault_entry(kLocal)->progress);
  // The passes after the new pages did not run.
  EXPECT_TRUE(declined().empty());
}

// A long stretch of new pages is bounded by the replicas it leaves
// resident, which the residency budget weighs only between stretches:
// pages edited since their birth are framed and stay resident, and the
// stretch ends once it holds 64 of them.
TEST_F(NewAndDeclinedPagesTest, AStretchOfNewPagesEndsOnceItLeavesSixtyFourReplicasResident) {
  open_history();
  inputs_->history = history_.get();
  // One more than the limit of 64, so a second stretch is needed for the last page.
  constexpr std::size_t kPages = 65;
  for (std::size_t i = 0; i < kPages; ++i) {
    const std::string path = fmt::format("n{}.md", i);
    // History holds "- a" as the page's first content while the file written next also has "- b".
    // That difference makes the page count as edited since its birth.
    history::capture::capture_with_stores(
        *history_, account_.get(), nullptr, kLocal, path, history::capture::RevisionKind::Created,
        history::capture::Provenance::observed(), {}, testing::bytes_of("- a\n"));
    write_file(folder_, path, "- a\n- b\n");
    st_.registered_pages.insert(page_at(path));
    st_.new_page_paths.push_back(path);
  }
  // The resident replicas at each boundary, after its stretch committed.
  std::vector<std::size_t> resident;
  // Called at the boundary between stretches, which makes it the place to sample how many replicas
  // are resident.
  inputs_->callbacks.serve_requests = [&] {
    auto map = state_.residency.lock();
    resident.push_back(exchange::vault_page_map(*map, kLocal).size());
  };
  // With no request waiting, the stretch can't end early for that reason, leaving the resident
  // count as the cause.
  inputs_->callbacks.requests_waiting = [] { return false; };
  auto stop = run();
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_FALSE(*stop);
  // The first stretch stops at 64 and the second adds the last page. The replicas of the first are
  // still resident, so the second sample is 65 and not 1.
  EXPECT_EQ(resident, (std::vector<std::size_t>{64, kPages}));
  ASSERT_EQ(st_.ingest.size(), kPages);
  // Seeded records show that pages of both stretches were built from their history.
  for (const auto& [page, record] : st_.ingest) EXPECT_TRUE(record.seeded);
}

// A recovery settles a whole vault's pages in one pass, their reads
// sharing read transactions a bounded number of pages long. Pages of
// every kind, interleaved over several such stretches: each lands where
// its own rows and file send it, the declines and ingests between them
// notwithstanding, and no read transaction outlives the step.
TEST_F(NewAndDeclinedPagesTest, ManyOnboardPagesEachSettleByTheirOwnRowsAndFile) {
  enum class Kind : std::uint8_t { Tombstone, Baseline, File, Waits };
  // 200 pages over four kinds give 50 of each, enough to run over several read stretches.
  constexpr std::size_t kPages = 200;
  std::map<db::PageId, Kind> kinds;
  for (std::size_t i = 0; i < kPages; ++i) {
    // Zero padding keeps the paths in numeric order, from p000.md to p199.md.
    const std::string path = fmt::format("p{:03}.md", i);
    const db::PageId page = page_at(path);
    // The kinds alternate with i: 0 is a tombstone, 1 has a baseline, 2 a file, 3 waits, and 4
    // starts over. Reads are thus interleaved with declines and ingests.
    const Kind kind = static_cast<Kind>(i % 4);
    // Tombstone and Waits both get a register and differ only in its removed flag; neither has a
    // file.
    if (kind == Kind::Tombstone || kind == Kind::Waits)
      set_register(path, page, kind == Kind::Tombstone);
    if (kind == Kind::Baseline) ASSERT_TRUE(db_->store_baseline(kLocal, page, text_baseline("b")));
    if (kind == Kind::File) write_file(folder_, path, "- here\n");
    kinds[page] = kind;
    st_.onboard_set.insert(page);
  }
  auto stop = run();
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_FALSE(*stop);
  const std::vector<db::PageId> declined_now = declined();
  const std::set<db::PageId> declined_set(declined_now.begin(), declined_now.end());
  for (const auto& [page, kind] : kinds) {
    SCOPED_TRACE(db::page_id_debug(page));
    // Together the four checks pin each page to exactly one place, so a page that lands in two or
    // in none fails.
    EXPECT_EQ(declined_set.contains(page), kind == Kind::Tombstone);
    EXPECT_EQ(st_.ingest_set.contains(page), kind == Kind::Baseline);
    EXPECT_EQ(st_.ingest.contains(page), kind == Kind::File);
    EXPECT_EQ(st_.onboard_set.contains(page), kind == Kind::Waits);
  }
  EXPECT_TRUE(st_.page_failures.empty());
  // Asks the connection itself whether a read transaction is still open. One left behind would
  // keep later reads on an old snapshot.
  auto open = db_->with_conn(kLocal, [](sqlstore::Connection& c) -> Result<bool> {
    return sqlstore::in_read_snapshot(c);
  });
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);
}

// The baseline lookups answer only whether a row is there. Over a seeded
// mix of pages (a baseline, none, a tombstoned register over either, a
// baseline that does not decode), each answer is what a fresh read of the
// row gives, read on its own or under a read batch with the pass's read
// ahead, and still after pages gain and lose their baselines in between.
TEST_F(NewAndDeclinedPagesTest, BaselineLookupsAnswerWhatAFreshReadOfTheRowGives) {
  enum class Kind : std::uint8_t { None, Stored, Corrupt };
  // The fixed seed gives the same mix on each run, since the standard defines the output of
  // mt19937.
  std::mt19937 random(4177);
  std::vector<db::PageId> pages;
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) {
    const std::string path = fmt::format("notes/p{:02}.md", i);
    const db::PageId page = page_at(path);
    const auto kind = static_cast<Kind>(random() % 3);
    // Drawn separately from the kind, so a tombstoned register can sit over a baseline, a corrupt
    // one or none.
    if (random() % 4 == 0) set_register(path, page, true);
    // A corrupt page gets a proper baseline first, because the UPDATE below needs a row to
    // overwrite.
    if (kind != Kind::None) ASSERT_TRUE(db_->store_baseline(kLocal, page, text_baseline(path)));
    if (kind == Kind::Corrupt) {
      ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& c) {
        return db::rows::run(c, "UPDATE sync_baselines SET blob = x'09' WHERE page = ?1",
                             {std::span<const std::uint8_t>(page)});
      }));
    }
    pages.push_back(page);
    paths.push_back(path);
  }
  // Selects only the page column, so a row counts as present even when its blob can't be decoded.
  const auto fresh = [&](const db::PageId& page) {
    auto row = db_->with_conn(kLocal, [&](sqlstore::Connection& c) {
      return db::rows::first_blob(c, "SELECT page FROM sync_baselines WHERE page = ?1",
                                  {std::span<const std::uint8_t>(page)});
    });
    EXPECT_TRUE(row);
    return row && row->has_value();
  };
  const auto check_all = [&](const char* when) {
    SCOPED_TRACE(when);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      auto based = run::legs_in::has_baseline(*db_, kLocal, pages[i]);
      ASSERT_TRUE(based) << based.error().message();
      EXPECT_EQ(*based, fresh(pages[i]));
      auto decoded = db_->load_decoded_baseline(kLocal, pages[i]);
      // A corrupt baseline makes the decode fail, and the comparison is left out for it. Where
      // decoding works, both lookups must agree on presence.
      if (decoded) EXPECT_EQ(*based, decoded->has_value());
    }
  };
  check_all("one by one");
  {
    // The batch lasts until the end of this block, so the lookups in it run under shared reads and
    // the last check runs without them.
    const db::SyncDb::ReadBatch reads = db_->batch_reads(kLocal);
    db_->read_ahead(kLocal, paths, 0);
    check_all("under the read ahead");
    // Pages change between the reads: the answers follow the store.
    for (std::size_t i = 0; i < pages.size(); i += 5) {
      if (fresh(pages[i])) {
        ASSERT_TRUE(db_->forget_page(kLocal, pages[i]));
      } else {
        ASSERT_TRUE(db_->store_baseline(kLocal, pages[i], text_baseline("new")));
      }
    }
    // Reads ahead again after the writes, so the following check covers a batch that has seen both
    // old and new rows.
    db_->read_ahead(kLocal, paths, 0);
    check_all("after pages changed");
  }
  // The batch is gone by now, so single reads must give the changed state too.
  check_all("one by one again");
}

}  // namespace
}  // namespace nolvi::features::sync::drive

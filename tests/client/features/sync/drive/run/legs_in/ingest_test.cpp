// Page ingest over real page files, a real sync.db and history.db, and a
// real relay on loopback where the page's snapshot comes from.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "client/base/log_capture.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/sync/db/store.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/kernel/fs/read.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/project.hpp"
#include "sync-mappings/seed.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/drive/run/round_fixture.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"
#include "tests/client/support/test_account_store.hpp"

namespace nolvi::features::sync::drive {
namespace {

using history::capture::RevisionKind;
using leg::IngestRecord;
using relay_client::testing::id;
using testing::bytes_of;
using testing::create_history;
using testing::kLocal;
using testing::write_file;

constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325;

std::uint64_t fnv(std::string_view bytes) { return base::fnv1a64(bytes); }

// Records `text` as a revision of `path` in the vault's page history, as
// the page writers do.
void capture(history::db::HistoryDb& history, kernel::account::AccountStore& account,
             std::string_view path, std::string_view text, RevisionKind kind) {
  history::capture::capture_with_stores(history, &account, nullptr, kLocal, path, kind,
                                        history::capture::Provenance::observed(), {},
                                        bytes_of(text));
}

// The vault's store commits, each noting how many pages the round had
// ingested by then, and refused by the hook when `refuse` is set.
struct CommitWatch {
  const leg::RoundState* st = nullptr;
  bool refuse = false;
  std::vector<std::size_t> at;
  static int hook(void* watch) {
    auto* w = static_cast<CommitWatch*>(watch);
    w->at.push_back(w->st->ingest.size());
    return w->refuse ? 1 : 0;
  }
};

class PageIngestTest : public testing::RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_stores());
    ASSERT_TRUE(account_->device_actor_id());
    open_history();
    start_round(kRoot, *account_->device_actor_id());
  }

  // A registered page; `fresh` puts it among the pages this round gave a
  // register, which never asks the relay.
  db::PageId add(std::string_view path, std::optional<std::string_view> text, bool fresh = true) {
    auto page = db_->ensure_page_id(kLocal, path);
    EXPECT_TRUE(page) << page.error().message();
    if (text) write_file(folder_, path, *text);
    if (fresh) st_.registered_pages.insert(*page);
    return *page;
  }

  void ingest(std::string_view path) {
    auto r = run::legs_in::ingest_page(*ctx_, st_, path, scratch_);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Whether the page's merge state is resident.
  bool resident(const db::PageId& page) {
    auto map = state_.residency.lock();
    return exchange::vault_page_map(*map, kLocal).contains(page);
  }
  // A next round: nothing ingested yet and no page resident.
  void next_round() {
    st_ = {};
    scratch_ = {};
    auto map = state_.residency.lock();
    exchange::vault_page_map(*map, kLocal).clear();
  }

  std::size_t posts() { return sent("POST", "/sync").size(); }
  std::size_t frames(const db::PageId& page) { return db_->page_frames(kLocal, page)->size(); }
  std::optional<db::Bytes> baseline(const db::PageId& page) {
    return db_->load_baseline(kLocal, page).value();
  }
  std::optional<std::int64_t> adoption(const db::PageId& page) {
    return db_->adopted_hash(kLocal, page).value();
  }

  // Device A brings the page: its snapshot of `text`, sealed for
  // `sealed_for` (the page itself unless given), stored on the relay
  // inline in a push.
  void push_snapshot(const db::PageId& page, std::string_view text,
                     std::optional<db::PageId> sealed_for = std::nullopt) {
    relay_client::RelayClient a = signed_in();
    relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
    relay_client::PageRequest& p = push.pages.emplace_back();
    p.page = page;
    p.want_snapshot = true;
    p.snapshot.emplace();
    p.snapshot->nonce.fill(4);
    p.snapshot->ciphertext = sync_protocol::seal::seal_frame(
        generation_, p.snapshot->nonce, sync_protocol::FrameKind::Snapshot, kVault,
        sealed_for.value_or(page), 0, 0, bytes_of(text));
    auto sent = relay_client::post_sync_batch(scope(a), push);
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // Device A pushes one op frame of the page and no snapshot.
  void push_frame(const db::PageId& page) {
    relay_client::RelayClient a = signed_in();
    relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
    relay_client::PageRequest& p = push.pages.emplace_back();
    p.page = page;
    p.upload.push_back(op_frame(page, 9));
    auto sent = relay_client::post_sync_batch(scope(a), push);
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // Has the vault's store connection's commits go to `watch`, or no longer
  // (nullptr).
  void watch_commits(CommitWatch* watch) {
    ASSERT_TRUE(db_->with_conn(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
      sqlite3_commit_hook(c.handle(), watch != nullptr ? &CommitWatch::hook : nullptr, watch);
      return {};
    }));
  }

  leg::IngestScratch scratch_;
};

// ---- The registered-page ingest ----

// A page new to sync whose seed comes back as its file is stored without
// its merge state being built: the page is left to a later load, unless
// its resident state holds what the store does not, which is kept.
TEST_F(PageIngestTest, APageNewToSyncIsSeededWithoutItsStateUnlessItsStateHoldsMore) {
  constexpr std::string_view kText = "# T\r\n\n- a  \n\t- b\n";
  auto seed = sync_mappings::seed::seed_baseline(kText);
  ASSERT_TRUE(seed);
  const db::Bytes encoded = sync_mappings_wire::codec::encode_baseline(*seed);
  for (const bool holds_more : {false, true}) {
    SCOPED_TRACE(holds_more);
    const std::string path = holds_more ? "notes/held.md" : "notes/bare.md";
    const db::PageId page = add(path, kText);
    if (holds_more) {
      // A confirmation noted in memory only.
      auto map = state_.residency.lock();
      auto loaded = exchange::load_resident_page(
          exchange::vault_page_map(*map, kLocal), *db_, kLocal,
          exchange::PageContext{ctx_->vault, ctx_->device_actor, ctx_->generation_key}, page);
      ASSERT_TRUE(loaded) << loaded.error().message();
      (*loaded)->through_unsaved = true;
    }
    ingest(path);
    EXPECT_TRUE(st_.ingest.at(page).seeded);
    EXPECT_EQ(baseline(page), encoded);
    EXPECT_EQ(frames(page), 0u);
    EXPECT_EQ(resident(page), holds_more);
    if (holds_more) {
      auto map = state_.residency.lock();
      EXPECT_TRUE(exchange::vault_page_map(*map, kLocal).at(page).through_unsaved);
    }
  }
}

TEST_F(PageIngestTest, TheRegisteredIngestTakesEveryPathPreparationLeft) {
  const db::PageId a = add("notes/a.md", "- a\n");
  add("notes/b.md", "- b\n");
  const db::PageId c = add("notes/c.md", "- c\n");

  // Preparation set every path aside: nothing is ingested.
  st_.skipped_paths = {"notes/a.md", "notes/b.md", "notes/c.md"};
  auto none = run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(st_.ingest.empty());
  EXPECT_TRUE(scratch_.empty());

  // The driver's leg over the round's own scratch map.
  st_.skipped_paths = {"notes/b.md"};
  auto end = inputs_->legs[static_cast<std::size_t>(leg::LegSlot::IngestRegistered)](*ctx_, st_);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, leg::LegEnd::Continue);
  EXPECT_EQ(st_.ingest.size(), 2u);
  EXPECT_TRUE(st_.ingest.contains(a));
  EXPECT_TRUE(st_.ingest.contains(c));
  EXPECT_EQ(st_.scratch,
            (leg::IngestScratch{{"notes/a.md", fnv("- a\n")}, {"notes/c.md", fnv("- c\n")}}));
}

TEST_F(PageIngestTest, AVaultReplacedBetweenTwoPagesStopsTheIngest) {
  const db::PageId a = add("notes/a.md", "- a\n");
  add("notes/b.md", "- b\n");
  state_.report_progress(kLocal, 1, 2, {});
  // The boundary after the first page is where the replacement shows.
  inputs_->callbacks.serve_requests = [this] {
    db::VaultId other{};
    other.fill(9);
    ASSERT_TRUE(db_->store_vault_id(kLocal, other));
  };
  log::CaptureLog log;
  auto stop = run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_);
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_TRUE(*stop);
  EXPECT_EQ(st_.ingest.size(), 1u);
  EXPECT_TRUE(st_.ingest.contains(a));
  EXPECT_EQ(state_.clone_vault_entry(kLocal).value().progress, std::nullopt);
  auto said = log.with_message(run::prep::kLineageReplaced);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].target, run::legs_in::kLegsInTarget);
  EXPECT_EQ(said[0].field("local_id"), kLocal);
}

// Pages found unchanged share one read transaction, which the ingest gives
// back before it serves a waiting request: one that writes the store
// through a connection of its own never finds it held.
TEST_F(PageIngestTest, ARequestServedMidIngestWritesTheStoreThroughAnotherConnection) {
  std::vector<db::PageId> pages;
  for (int i = 0; i < 4; ++i) {
    const std::string path = "notes/" + std::to_string(i) + ".md";
    pages.push_back(add(path, "- " + std::to_string(i) + "\n"));
  }
  // Seeded, then built once more and found to agree.
  for (int round = 0; round < 2; ++round) {
    next_round();
    ASSERT_TRUE(run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_));
  }
  auto path = db::connection::sync_db_path(db_->data_root(), kLocal);
  ASSERT_TRUE(path);
  int pages_seen = 0;
  int served = 0;
  inputs_->callbacks.requests_waiting = [&] { return ++pages_seen == 2; };
  inputs_->callbacks.serve_requests = [&] {
    ++served;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path->c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // No waiting: a held shared lock fails the commit at once.
    sqlite3_busy_timeout(other, 0);
    EXPECT_EQ(sqlite3_exec(other,
                           "CREATE TABLE IF NOT EXISTS served (x); INSERT INTO served "
                           "VALUES (1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);
  };
  next_round();
  auto stop = run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_);
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_FALSE(*stop);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(st_.ingest.size(), pages.size());
  for (const db::PageId& page : pages) EXPECT_FALSE(resident(page));
}

// ---- Outcomes ----

TEST_F(PageIngestTest, EachStateOfAPageHasItsOutcome) {
  // A page ingested once already has a baseline; its file then changes.
  const db::PageId based = add("notes/based.md", "- a\n");
  ingest("notes/based.md");
  const auto first_baseline = baseline(based);
  ASSERT_TRUE(first_baseline);
  ASSERT_EQ(frames(based), 0u);
  write_file(folder_, "notes/based.md", "- a\n- b\n");
  st_ = {};
  scratch_ = {};

  const db::PageId dead = add("notes/dead.md", "- gone\n");
  ASSERT_TRUE(db_->put_page_registers(kLocal, {"notes/dead.md", {}, 10, 5, dead, true}));
  const db::PageId missing = add("notes/missing.md", std::nullopt);
  const db::PageId pending = add("notes/pending.md", "- changed since\n");
  ASSERT_TRUE(db_->record_adoption(kLocal, pending, std::vector<std::uint8_t>{2, 0}, 42));
  const db::PageId asked = add("notes/asked.md", "- asked\n");
  ASSERT_TRUE(db_->record_pending_identity(kLocal, "notes/asked.md", asked));
  const db::PageId journal = add("journal/2024-05-01.md", "- today\n");
  const db::PageId remote = add("notes/remote.md", "- mine\n", false);
  write_file(folder_, "notes/unregistered.md", "- loose\n");

  struct Case {
    std::string path;
    std::optional<IngestRecord> record;
    bool in_scratch;
    std::size_t posts;  // POST /sync sent for it
    bool frames;        // new own frames stored
  };
  const std::vector<Case> cases = {
      {"notes/unregistered.md", std::nullopt, false, 0, false},
      {"notes/dead.md", IngestRecord{dead, kOffsetBasis, false, false, true}, false, 0, false},
      {"notes/missing.md", IngestRecord{missing, kOffsetBasis, false, false, false}, true, 0,
       false},
      {"notes/pending.md", IngestRecord{pending, fnv("- changed since\n"), true, false, false},
       true, 0, false},
      {"notes/asked.md", IngestRecord{asked, fnv("- asked\n"), false, false, false}, true, 0,
       false},
      {"journal/2024-05-01.md", IngestRecord{journal, fnv("- today\n"), false, true, false}, true,
       0, false},
      {"notes/remote.md", IngestRecord{remote, fnv("- mine\n"), false, true, false}, true, 1,
       false},
      {"notes/based.md", IngestRecord{based, fnv("- a\n- b\n"), false, false, false}, true, 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = posts();
    ingest(c.path);
    EXPECT_EQ(posts() - before, c.posts);
    if (!c.record) {
      EXPECT_TRUE(st_.ingest.empty());
      EXPECT_FALSE(scratch_.contains(c.path));
      continue;
    }
    ASSERT_TRUE(st_.ingest.contains(c.record->page));
    EXPECT_EQ(st_.ingest.at(c.record->page), *c.record);
    EXPECT_EQ(scratch_.contains(c.path), c.in_scratch);
    if (c.in_scratch) {
      EXPECT_EQ(scratch_.at(c.path), c.record->content_hash);
    }
    EXPECT_EQ(frames(c.record->page) > 0, c.frames);
    EXPECT_EQ(st_.unsettled_set.contains(c.record->page), c.record->seeded);
    EXPECT_EQ(st_.ingest_set.contains(c.record->page), c.record->adopted);
  }
  EXPECT_EQ(st_.ingest.size(), cases.size() - 1);
  EXPECT_TRUE(st_.page_failures.empty());
  EXPECT_TRUE(st_.skipped_paths.empty());
  // The edited page's baseline moved with its frames; the seeded pages
  // have one; the pages that stopped early have none of their own.
  EXPECT_NE(baseline(based), first_baseline);
  EXPECT_TRUE(baseline(journal));
  EXPECT_TRUE(baseline(remote));
  for (const db::PageId& page : {dead, missing, asked}) EXPECT_FALSE(baseline(page));
  EXPECT_EQ(adoption(pending), 42);
  EXPECT_FALSE(budget_.another_round);
  EXPECT_EQ(budget_.relay_calls, 1u);
}

TEST_F(PageIngestTest, APageWhoseFileAndStateStillAgreeIsRecordedWithoutItsState) {
  const db::PageId page = add("notes/a.md", "- a\n");
  ingest("notes/a.md");  // seeded
  // Built once more, found to agree; then recorded as any page is, its
  // state left alone.
  for (const bool built : {true, false, false}) {
    SCOPED_TRACE(built);
    next_round();
    ingest("notes/a.md");
    EXPECT_EQ(resident(page), built);
    EXPECT_EQ(st_.ingest.at(page), (IngestRecord{page, fnv("- a\n"), false, false, false}));
    EXPECT_EQ(scratch_, (leg::IngestScratch{{"notes/a.md", fnv("- a\n")}}));
    EXPECT_EQ(frames(page), 0u);
  }
  // The store moved under it (a re-ship floor armed): built again.
  ASSERT_TRUE(db_->set_reship_from(kLocal, page, *account_->device_actor_id(), 0));
  next_round();
  ingest("notes/a.md");
  EXPECT_TRUE(resident(page));
  // A new vault under the same id starts with nothing agreed.
  ASSERT_TRUE(state_.forget_vault(kLocal));
  next_round();
  ingest("notes/a.md");
  EXPECT_TRUE(resident(page));
}

// Whatever writes the file or the page's baseline after the two agreed,
// the next ingest builds the page's state again instead of skipping it.
TEST_F(PageIngestTest, APageChangedSinceItAgreedIsBuiltAgain) {
  const db::PageId other = add("notes/other.md", "- b\n");
  ingest("notes/other.md");
  // The other page's baseline, written over the page's by SQL of its own.
  const auto over = [&](const db::PageId& page, std::string_view sql) -> Result<void> {
    return db_->with_conn_write(kLocal, [&](sqlstore::Connection& conn) {
      return db::rows::run(
          conn, sql, {std::span<const std::uint8_t>(page), std::span<const std::uint8_t>(other)});
    });
  };
  using Change = std::function<Result<void>(const db::PageId&, const std::string&)>;
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"the file edited (a save, an outside edit, a restore)",
       [&](const db::PageId&, const std::string& path) -> Result<void> {
         write_file(folder_, path, "- a\n- edited\n");
         return {};
       }},
      {"the baseline stored through the store",
       [&](const db::PageId& page, const std::string&) -> Result<void> {
         auto taken = db_->load_decoded_baseline(kLocal, other);
         if (!taken) return std::unexpected(std::move(taken.error()));
         return db_->store_baseline(kLocal, page, **taken);
       }},
      {"the baseline rewritten in place",
       [&](const db::PageId& page, const std::string&) {
         return over(page,
                     "UPDATE sync_baselines SET blob = (SELECT blob FROM sync_baselines WHERE "
                     "page = ?2) WHERE page = ?1");
       }},
      {"the baseline replaced whole",
       [&](const db::PageId& page, const std::string&) {
         return over(page,
                     "INSERT OR REPLACE INTO sync_baselines SELECT ?1, blob FROM sync_baselines "
                     "WHERE page = ?2");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "notes/" + std::to_string(n++) + ".md";
    const db::PageId page = add(path, "- a\n");
    // Seeded, built once more and found to agree, then skipped.
    for (int round = 0; round < 3; ++round) {
      next_round();
      ingest(path);
    }
    ASSERT_FALSE(resident(page));
    auto changed = c.change(page, path);
    ASSERT_TRUE(changed) << changed.error().message();
    next_round();
    ingest(path);
    EXPECT_TRUE(resident(page));
  }
}

// An edit of a file whose page last agreed with its stored state is framed
// without projecting that state first: the frames and baseline it stores
// are those of the same edit ingested with nothing agreed, and the page
// agrees again with the next round. An edit back to a text the page held
// before is an edit all the same.
TEST_F(PageIngestTest, AnEditOfAnAgreedFileStoresWhatAnyIngestOfItStores) {
  const db::PageId agreed = add("notes/agreed.md", "- a\n");
  const db::PageId other = add("notes/other.md", "- a\n");
  for (int round = 0; round < 2; ++round) {
    next_round();
    ingest("notes/agreed.md");
    ingest("notes/other.md");
  }
  for (const char* text : {"- a\n- edited\n", "- a\n", "- b\n- a\n- c\n"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(state_.agreed_page(kLocal, agreed).value());
    // The other page's agreement no longer holds its state, so its edit is
    // compared with its projection as before.
    ASSERT_TRUE(state_.note_page_agrees(kLocal, other, {}));
    const std::size_t before = frames(agreed);
    ASSERT_EQ(frames(other), before);
    write_file(folder_, "notes/agreed.md", text);
    write_file(folder_, "notes/other.md", text);
    next_round();
    ingest("notes/agreed.md");
    ingest("notes/other.md");
    EXPECT_GT(frames(agreed), before);
    EXPECT_EQ(frames(agreed), frames(other));
    // Block ids differ from page to page; what a restore of either page
    // projects to is the edit.
    for (const db::PageId& page : {agreed, other}) {
      auto restored = replica::restore_page(*db_, kLocal, kVault, page,
                                            *account_->device_actor_id(), generation_);
      ASSERT_TRUE(restored) << restored.error().message();
      auto stored = db_->load_decoded_baseline(kLocal, page);
      ASSERT_TRUE(stored && *stored);
      auto projected = sync_mappings::project::project_page(restored->engine, (*stored)->blocks);
      ASSERT_TRUE(projected);
      EXPECT_EQ(projected->text, text);
    }
    EXPECT_EQ(st_.ingest.at(agreed).content_hash, fnv(text));
    // Built once more and found to agree: nothing framed.
    next_round();
    ingest("notes/agreed.md");
    ingest("notes/other.md");
    EXPECT_EQ(frames(agreed), frames(other));
    next_round();
    ingest("notes/agreed.md");
    EXPECT_FALSE(resident(agreed));
  }
}

// A file found agreeing once its times lie a while in the past is left
// unread while it shows the same stamp, and recorded with the hash of the
// bytes it held. Any edit after that is read and built, also one that
// keeps the file's size, in place or by a file put in its place.
TEST_F(PageIngestTest, AnAgreedFileIsLeftUnreadOnlyWhileItsSettledStampHolds) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> edit;
  } cases[] = {
      {"rewritten in place, same size",
       [&](const std::string& path) {
         FILE* f = std::fopen((folder_ / path).c_str(), "r+");
         ASSERT_NE(f, nullptr);
         std::fputs("- b\n", f);
         std::fclose(f);
       }},
      {"another file moved over it, same size",
       [&](const std::string& path) {
         write_file(folder_, path + ".new", "- c\n");
         std::filesystem::rename(folder_ / (path + ".new"), folder_ / path);
       }},
  };
  std::vector<std::pair<std::string, db::PageId>> pages;
  for (const auto& c : cases) {
    const std::string path = "notes/" + std::to_string(pages.size()) + ".md";
    pages.emplace_back(path, add(path, "- a\n"));
  }
  // Seeded, then built once more and found to agree.
  for (int round = 0; round < 2; ++round) {
    next_round();
    for (const auto& [path, page] : pages) ingest(path);
  }
  // Past the margin a write in the same clock tick could hide in.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  for (int round = 0; round < 2; ++round) {
    next_round();
    for (const auto& [path, page] : pages) {
      ingest(path);
      EXPECT_FALSE(resident(page));
      EXPECT_EQ(st_.ingest.at(page).content_hash, fnv("- a\n"));
      EXPECT_EQ(scratch_.at(path), fnv("- a\n"));
      auto stamped = state_.agreed_stamp(kLocal, page);
      ASSERT_TRUE(stamped);
      ASSERT_TRUE(*stamped) << path;
      EXPECT_EQ((*stamped)->content_hash, fnv("- a\n"));
    }
  }
  next_round();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& [path, page] = pages[i];
    cases[i].edit(path);
    auto bytes = kernel::fs::read_in_vault(folder_, path);
    ASSERT_TRUE(bytes);
    ingest(path);
    EXPECT_TRUE(resident(page));
    EXPECT_EQ(st_.ingest.at(page).content_hash, fnv(*bytes));
    EXPECT_GT(frames(page), 0u);
  }
}

// A page found agreeing is noted in the folder its file was read in,
// though that folder was put aside and another made at its name after the
// leg's first look at it (between two pages of one leg): a note naming the
// folder put aside would make a later removal of the file look like the
// file going away with its folder.
TEST_F(PageIngestTest, AnAgreedPageIsNotedInTheFolderItsFileWasReadIn) {
  const struct {
    const char* name;
    // Done between the leg's first page, in the same folder, and the page.
    std::function<void(const std::string&)> between;
  } cases[] = {
      {"nothing", {}},
      {"the file moved into a folder made at its folder's name",
       [&](const std::string& folder) {
         std::filesystem::rename(folder_ / folder, folder_ / (folder + "-aside"));
         std::filesystem::create_directory(folder_ / folder);
         std::filesystem::rename(folder_ / (folder + "-aside/b.md"), folder_ / folder / "b.md");
       }},
      {"a copy of the file in a folder made at its folder's name",
       [&](const std::string& folder) {
         std::filesystem::rename(folder_ / folder, folder_ / (folder + "-aside"));
         std::filesystem::create_directory(folder_ / folder);
         std::filesystem::copy_file(folder_ / (folder + "-aside/b.md"), folder_ / folder / "b.md");
       }},
  };
  struct Pages {
    std::string folder;
    db::PageId first, page;
  };
  std::vector<Pages> pages;
  for (const auto& c : cases) {
    const std::string folder = "notes" + std::to_string(pages.size());
    pages.push_back({folder, add(folder + "/a.md", "- a\n"), add(folder + "/b.md", "- b\n")});
  }
  // Seeded, then built once more and found to agree.
  for (int round = 0; round < 2; ++round) {
    next_round();
    for (const Pages& p : pages) {
      ingest(p.folder + "/a.md");
      ingest(p.folder + "/b.md");
    }
  }
  next_round();
  kernel::fs::EntryStats stats(folder_);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Pages& p = pages[i];
    const std::string path = p.folder + "/b.md";
    ASSERT_TRUE(run::legs_in::ingest_page(*ctx_, st_, p.folder + "/a.md", scratch_, &stats));
    if (cases[i].between) cases[i].between(p.folder);
    ASSERT_TRUE(run::legs_in::ingest_page(*ctx_, st_, path, scratch_, &stats));
    EXPECT_FALSE(resident(p.page));
    auto note = db_->on_disk_note(kLocal, p.page);
    ASSERT_TRUE(note && *note);
    auto look = kernel::fs::look_at_parent_in_vault(folder_, path);
    ASSERT_TRUE(look);
    ASSERT_FALSE(look->entry_absent);
    EXPECT_EQ((*note)->folder, std::optional(look->folder));
  }
}

TEST_F(PageIngestTest, TheRegisteredIngestKeepsTheResidencyBudgetPastPagesItSkips) {
  const db::PageId kept = add("notes/a.md", "- a\n");
  const db::PageId edited = add("notes/b.md", "- b\n");
  const auto resident = [&] {
    auto map = state_.residency.lock();
    return exchange::vault_page_map(*map, kLocal).size();
  };
  // Seeded, then built once more and found to agree.
  for (int round = 0; round < 2; ++round) {
    if (round > 0) {
      st_ = {};
      scratch_ = {};
    }
    ASSERT_TRUE(run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_));
  }
  ASSERT_EQ(resident(), 2u);
  // With no room for any replica, the page whose edit builds its replica
  // is evicted at its boundary, after a page that agreed and built none.
  *state_.residency_budget.lock() = 0;
  write_file(folder_, "notes/b.md", "- b\n- c\n");
  st_ = {};
  scratch_ = {};
  ASSERT_TRUE(run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_));
  EXPECT_EQ(resident(), 0u);
  EXPECT_EQ(frames(kept), 0u);
  EXPECT_GT(frames(edited), 0u);
  EXPECT_EQ(st_.ingest.size(), 2u);
}

// The ingest's store writes commit a stretch of pages at a time (one page,
// then two, then four, ...). A crash in the middle of a stretch leaves the
// stretches before it committed and none of its own rows; the next round
// frames the lost pages' edits again from their files, and one more round
// frames nothing.
TEST_F(PageIngestTest, ACrashInAStretchOfPagesLeavesTheStretchesBeforeItAndTheNextRoundResumes) {
  constexpr int kPages = 10;
  auto path_of = [](int n) { return "notes/" + std::to_string(100 + n) + ".md"; };
  auto text_of = [](int n) { return "- page " + std::to_string(n) + "\n"; };
  std::vector<db::PageId> pages;
  for (int n = 0; n < kPages; ++n) pages.push_back(add(path_of(n), text_of(n)));
  ASSERT_TRUE(run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_));
  for (const db::PageId& page : pages) ASSERT_EQ(frames(page), 0u);

  // Every file edited, as another editor would.
  next_round();
  for (int n = 0; n < kPages; ++n) write_file(folder_, path_of(n), text_of(n) + "- edited\n");

  // The store as a crash would leave it once the sixth page (the third of
  // the stretch of pages 3 to 6) is ingested, before that stretch commits.
  const auto store = data_.path() / "data" / std::string(kLocal) / "sync.db";
  const auto journal = std::filesystem::path(store.string() + "-journal");
  const auto image = data_.path() / "crash";
  std::filesystem::create_directories(image);
  bool taken = false;
  inputs_->clock = [&] {
    if (!taken && st_.ingest.size() == 6) {
      taken = true;
      std::filesystem::copy_file(store, image / "sync.db");
      if (std::filesystem::exists(journal))
        std::filesystem::copy_file(journal, image / "sync.db-journal");
    }
    return std::chrono::steady_clock::now();
  };
  auto done = run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_);
  inputs_->clock = [] { return std::chrono::steady_clock::now(); };
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(st_.page_failures.empty());
  // Without the crash every page's edit is stored.
  std::vector<std::size_t> framed;
  for (const db::PageId& page : pages) {
    framed.push_back(frames(page));
    EXPECT_GT(framed.back(), 0u);
  }

  // Restarted over the crash's store: its journal rolls back at the open.
  ASSERT_TRUE(db_->close_vault(kLocal));
  std::filesystem::remove(journal);
  std::filesystem::copy_file(image / "sync.db", store,
                             std::filesystem::copy_options::overwrite_existing);
  if (std::filesystem::exists(image / "sync.db-journal"))
    std::filesystem::copy_file(image / "sync.db-journal", journal);
  next_round();
  for (int n = 0; n < kPages; ++n) {
    // Pages 0 to 2 were in the stretches committed before the crash.
    EXPECT_EQ(frames(pages[static_cast<std::size_t>(n)]) > 0, n < 3) << n;
  }

  // The next round resumes: the lost edits are framed again, as many
  // frames as before, each page once.
  ASSERT_TRUE(run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_));
  EXPECT_TRUE(st_.page_failures.empty());
  for (int n = 0; n < kPages; ++n)
    EXPECT_EQ(frames(pages[static_cast<std::size_t>(n)]), framed[static_cast<std::size_t>(n)]) << n;
  next_round();
  ASSERT_TRUE(run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_));
  for (int n = 0; n < kPages; ++n)
    EXPECT_EQ(frames(pages[static_cast<std::size_t>(n)]), framed[static_cast<std::size_t>(n)]) << n;
}

// An unchanged page can still write a row (here: its file, sighted gone
// by an earlier round, is back, so the sighting is cleared). Such a page
// stays a page of the stretch it shares: when that commit fails, it is a
// failure of the round like the edited pages beside it, set aside for the
// rest of it, and the next round clears the sighting again.
TEST_F(PageIngestTest, AnUnchangedPageThatWroteARowFailsWithItsStretchsCommit) {
  const db::PageId a0 = add("a/00.md", "- a0\n");
  const db::PageId a1 = add("a/01.md", "- a1\n");
  const db::PageId back = add("n/b.md", "- b\n");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_));
    EXPECT_TRUE(st_.page_failures.empty());
    next_round();
  }
  auto note = db_->on_disk_note(kLocal, back);
  ASSERT_TRUE(note && *note);
  ASSERT_TRUE(*db_->mark_on_disk_missing(kLocal, back, (*note)->path, (*note)->state, 1'000));
  ASSERT_EQ(*db_->pages_missing_on_disk(kLocal), std::vector<db::PageId>{back});
  write_file(folder_, "a/00.md", "- a0\n- edited\n");
  write_file(folder_, "a/01.md", "- a1\n- edited\n");

  // Every commit fails: the first stretch (a/00.md) alone, then the one
  // of a/01.md and n/b.md, whose cleared sighting it holds.
  CommitWatch commits{&st_, true};
  ASSERT_NO_FATAL_FAILURE(watch_commits(&commits));
  auto done = run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_);
  ASSERT_NO_FATAL_FAILURE(watch_commits(nullptr));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(commits.at, (std::vector<std::size_t>{1, 3}));
  std::vector<std::string> failed;
  for (const auto& f : st_.page_failures) failed.push_back(f.path);
  EXPECT_EQ(failed, (std::vector<std::string>{"a/00.md", "a/01.md", "n/b.md"}));
  EXPECT_TRUE(st_.skipped_paths.contains("n/b.md"));
  EXPECT_EQ(*db_->pages_missing_on_disk(kLocal), std::vector<db::PageId>{back});
  EXPECT_EQ(frames(a0), 0u);
  EXPECT_EQ(frames(a1), 0u);

  next_round();
  ASSERT_TRUE(run::legs_in::ingest_registered_pages(*ctx_, st_, scratch_));
  EXPECT_TRUE(st_.page_failures.empty());
  EXPECT_TRUE(db_->pages_missing_on_disk(kLocal)->empty());
  EXPECT_GT(frames(a0), 0u);
  EXPECT_GT(frames(a1), 0u);
}

// ---- The relay's snapshot ----

TEST_F(PageIngestTest, ASnapshotBecomesTheBaselineAndAnEditedFileRaisesADecision) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> birth;  // a "created" first revision
    bool decision;
    // An earlier round abandoned the adoption and raised the decision:
    // taking the snapshot again asks for no other round.
    bool standing = false;
  };
  const std::string snapshot = "- a\n- b\n";
  const std::vector<Case> cases = {
      {"the same text", snapshot, std::nullopt, false},
      {"a file still holding its birth bytes", "- x\n", "- x\n", false},
      {"an edited file", "- x\n- y\n", "- x\n", true},
      {"an edited file whose decision stands", "- x\n- z\n", "- x\n", true, true},
  };
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "notes/p" + std::to_string(n++) + ".md";
    if (c.birth) capture(*history_, *account_, path, *c.birth, RevisionKind::Created);
    const db::PageId page = add(path, c.file, false);
    push_snapshot(page, snapshot);
    if (c.standing) {
      ASSERT_TRUE(state_.note_page_decision(kLocal, path, page));
    }
    budget_.another_round = false;
    ingest(path);
    ASSERT_TRUE(st_.ingest.contains(page));
    EXPECT_EQ(st_.ingest.at(page), (IngestRecord{page, fnv(c.file), true, false, false}));
    EXPECT_TRUE(st_.ingest_set.contains(page));
    EXPECT_FALSE(st_.unsettled_set.contains(page));
    EXPECT_EQ(budget_.another_round, !c.standing);
    EXPECT_EQ(frames(page), 0u);
    // The baseline is the snapshot's seed whichever way it was stored.
    auto stored = db_->load_decoded_baseline(kLocal, page);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(sync_mappings::project::render_blocks_text((*stored)->blocks), snapshot);
    if (c.decision) {
      EXPECT_EQ(adoption(page), static_cast<std::int64_t>(fnv(c.file)));
    } else {
      EXPECT_FALSE(adoption(page));
    }
  }
  EXPECT_TRUE(st_.page_failures.empty());
}

TEST_F(PageIngestTest, WhatTheRelayCannotGiveFailsThePageOrTheRound) {
  const db::PageId orphan = add("notes/a.md", "- mine\n", false);
  push_frame(orphan);
  const db::PageId foreign = add("notes/b.md", "- mine\n", false);
  push_snapshot(foreign, "- theirs\n", id(0x77));
  ingest("notes/a.md");
  ingest("notes/b.md");
  ASSERT_EQ(st_.page_failures.size(), 2u);
  EXPECT_EQ(st_.page_failures[0].path, "notes/a.md");
  EXPECT_EQ(st_.page_failures[0].detail,
            "sync error: note notes/a.md: the relay has changes for this note but not its "
            "starting point. Waiting for another device to send it");
  EXPECT_EQ(st_.page_failures[1].path, "notes/b.md");
  EXPECT_EQ(st_.page_failures[1].detail, "sync error: relay served an unreadable page snapshot");
  EXPECT_EQ(st_.skipped_paths, (std::set<std::string, std::less<>>{"notes/a.md", "notes/b.md"}));
  EXPECT_TRUE(st_.ingest.empty());
  for (const db::PageId& page : {orphan, foreign}) {
    EXPECT_FALSE(baseline(page));
    EXPECT_FALSE(adoption(page));
  }

  // A relay fault is the round's: the warning, the error, nothing skipped.
  const db::PageId busy = add("notes/c.md", "- mine\n", false);
  faults({{"rules", {{{"method", "POST"}, {"path", "/sync"}, {"status", 500}}}}});
  log::CaptureLog log;
  auto r = run::legs_in::ingest_page(*ctx_, st_, "notes/c.md", scratch_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(leg::is_round_scoped(r.error())) << r.error().message();
  EXPECT_EQ(log.with_message(run::legs_in::kRoundScopedIngest).size(), 1u);
  EXPECT_TRUE(log.with_message(run::legs_in::kPageIngestFailed).empty());
  EXPECT_EQ(st_.skipped_paths.size(), 2u);
  EXPECT_EQ(st_.page_failures.size(), 2u);
  EXPECT_FALSE(st_.ingest.contains(busy));
}

TEST_F(PageIngestTest, BytesThatAreNotUtf8SkipThePageAndTheNextOneIsIngested) {
  add("notes/x.md", "\xff\xfe bad");
  const db::PageId good = add("notes/y.md", "- fine\n");
  log::CaptureLog log;
  ingest("notes/x.md");
  ingest("notes/y.md");
  ASSERT_EQ(st_.page_failures.size(), 1u);
  EXPECT_EQ(st_.page_failures[0].detail,
            "sync error: page file notes/x.md is not utf-8: invalid utf-8 sequence of 1 bytes "
            "from index 0");
  EXPECT_EQ(st_.skipped_paths, (std::set<std::string, std::less<>>{"notes/x.md"}));
  EXPECT_EQ(log.with_message(run::legs_in::kPageIngestFailed).size(), 1u);
  EXPECT_TRUE(st_.ingest.contains(good));
  EXPECT_TRUE(baseline(good));
}

// A link anywhere on a page's path fails the page with the link's refusal,
// whether or not a file is behind it, and the next page is ingested.
TEST_F(PageIngestTest, ALinkOnThePathFailsThePage) {
  namespace fs = std::filesystem;
  write_file(folder_, "real/a.md", "- behind the link\n");
  fs::create_directory_symlink(folder_ / "real", folder_ / "linked");
  fs::create_symlink(folder_ / "real" / "a.md", folder_ / "real" / "link.md");
  fs::create_symlink(folder_ / "nowhere.md", folder_ / "real" / "dangling.md");
  const char* paths[] = {"linked/a.md", "linked/missing.md", "real/link.md", "real/dangling.md"};
  for (const char* path : paths) add(path, std::nullopt);
  const db::PageId good = add("real/a.md", std::nullopt);
  for (const char* path : paths) ingest(path);
  ingest("real/a.md");
  ASSERT_EQ(st_.page_failures.size(), std::size(paths));
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(st_.page_failures[i].path, paths[i]);
    EXPECT_NE(
        st_.page_failures[i].detail.find(std::string("symlink in path not allowed: ") + paths[i]),
        std::string::npos)
        << st_.page_failures[i].detail;
    EXPECT_TRUE(st_.skipped_paths.contains(paths[i]));
  }
  EXPECT_EQ(st_.ingest.size(), 1u);
  EXPECT_TRUE(st_.ingest.contains(good));
}

// ---- Birth bytes ----

TEST_F(PageIngestTest, APageNewToSyncSeedsFromItsBirthBytes) {
  log::CaptureLog log;
  // Adopted first: seeded from the current bytes without a word.
  capture(*history_, *account_, "notes/adopted.md", "- theirs\n", RevisionKind::Adopted);
  const db::PageId adopted = add("notes/adopted.md", "- mine\n");
  ingest("notes/adopted.md");
  EXPECT_TRUE(log.with_message(page::kNoBirth).empty());
  EXPECT_EQ(frames(adopted), 0u);

  // No history at the path: one warning, seeded from the current bytes.
  const db::PageId unknown = add("notes/unknown.md", "- mine\n");
  ingest("notes/unknown.md");
  auto warned = log.with_message(page::kNoBirth);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("path"), "notes/unknown.md");
  EXPECT_EQ(frames(unknown), 0u);

  // Edited since birth: the birth mapping first, then the edits as frames.
  capture(*history_, *account_, "notes/born.md", "- a\n", RevisionKind::Created);
  capture(*history_, *account_, "notes/born.md", "- a\n- b\n", RevisionKind::Save);
  const db::PageId born = add("notes/born.md", "- a\n- b\n");
  ingest("notes/born.md");
  EXPECT_GT(frames(born), 0u);
  EXPECT_EQ(log.with_message(page::kNoBirth).size(), 1u);
  // The page's replica, rebuilt from the store, reads as the file.
  auto restored =
      replica::restore_page(*db_, kLocal, kVault, born, ctx_->device_actor, generation_);
  ASSERT_TRUE(restored) << restored.error().message();
  auto stored = db_->load_decoded_baseline(kLocal, born);
  ASSERT_TRUE(stored && *stored);
  auto projected = sync_mappings::project::project_page(restored->engine, (*stored)->blocks);
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->text, "- a\n- b\n");

  // A round without a history store: one warning a new page, seeded from
  // the current bytes.
  inputs_->history = nullptr;
  const db::PageId bare = add("notes/bare.md", "- a\n- b\n");
  ingest("notes/bare.md");
  auto bare_lines = log.with_message(page::kNoStore);
  ASSERT_EQ(bare_lines.size(), 1u);
  EXPECT_EQ(bare_lines[0].field("path"), "notes/bare.md");
  EXPECT_EQ(frames(bare), 0u);
  EXPECT_TRUE(baseline(bare));
}

// Two devices holding the same birth bytes arrive at one heritage, byte for
// byte: one seeds it ahead of its edits, the other from a file that still
// holds them.
TEST(BirthHeritage, TwoDevicesHoldingTheSameBirthStoreOneBaseline) {
  const std::string birth = "# Plan\n\n- a\n  - b\n";
  const db::PageId page = id(0x31);
  const db::VaultId vault = id(0x01);
  sync_protocol::Key key;
  std::vector<db::Bytes> stored;
  for (std::uint64_t actor : {11u, 12u}) {
    relay::testing::TempFolder dir;
    db::SyncDb db(dir.path(), kernel::exhaustion::ExhaustionState(), false);
    history::db::HistoryDb history(dir.path(), kernel::exhaustion::ExhaustionState());
    nolvi::test::TestAccountStore account(dir.path() / "account.db",
                                          kernel::exhaustion::ExhaustionState());
    account.set_actor(actor);
    create_history(history);
    capture(history, account, "notes/plan.md", birth, RevisionKind::Created);
    ASSERT_TRUE(db.store_vault_id(kLocal, vault));
    auto restored = replica::restore_page(db, kLocal, vault, page, actor, key);
    ASSERT_TRUE(restored) << restored.error().message();
    std::optional<replica::PageReplica> slot(std::move(*restored));
    if (actor == 11) {
      ASSERT_TRUE(page::seed_from_birth_bytes(&history, db, slot, kLocal, "notes/plan.md",
                                              birth + "- c\n"));
    } else {
      ASSERT_TRUE(page::seed_from_birth_bytes(&history, db, slot, kLocal, "notes/plan.md", birth));
      ASSERT_TRUE(replica::ingest_page_edit(db, slot, key, kLocal, birth));
    }
    auto blob = db.load_baseline(kLocal, page);
    ASSERT_TRUE(blob && *blob);
    stored.push_back(**blob);
  }
  EXPECT_EQ(stored[0], stored[1]);
}

// ---- Reading birth bytes, the snapshot, the text ----

class BirthReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_.set_actor(7);
    create_history(history_);
  }
  relay::testing::TempFolder dir_;
  kernel::exhaustion::ExhaustionState exhaustion_;
  history::db::HistoryDb history_{dir_.path() / "data", exhaustion_};
  nolvi::test::TestAccountStore account_{dir_.path() / "account.db", exhaustion_};
};

TEST_F(BirthReadTest, TheFirstOwnRevisionDecides) {
  struct Case {
    std::string name;
    std::vector<std::pair<RevisionKind, std::string>> revisions;
    page::Birth::Kind kind;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"created",
       {{RevisionKind::Created, "born"}, {RevisionKind::Save, "later"}},
       page::Birth::Kind::Bytes,
       "born"},
      {"adopted", {{RevisionKind::Adopted, "theirs"}}, page::Birth::Kind::Quiet, ""},
      {"a save first", {{RevisionKind::Save, "saved"}}, page::Birth::Kind::None, ""},
      {"no revision", {}, page::Birth::Kind::None, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "p" + std::to_string(n++) + ".md";
    for (const auto& [kind, text] : c.revisions) capture(history_, account_, path, text, kind);
    auto birth = page::read_birth_bytes(history_, kLocal, path);
    ASSERT_TRUE(birth) << birth.error().message();
    EXPECT_EQ(birth->kind, c.kind);
    EXPECT_EQ(std::string(birth->bytes.begin(), birth->bytes.end()), c.bytes);
    EXPECT_EQ(page::birth_bytes_match(&history_, kLocal, path, "born"), c.name == "created");
  }
  // Read again, last page first, with every revision written: the query
  // kept with the connection answers each page for itself.
  for (int at = n - 1; at >= 0; --at) {
    const Case& c = cases[static_cast<std::size_t>(at)];
    SCOPED_TRACE(c.name + ", read again");
    auto birth = page::read_birth_bytes(history_, kLocal, "p" + std::to_string(at) + ".md");
    ASSERT_TRUE(birth) << birth.error().message();
    EXPECT_EQ(birth->kind, c.kind);
    EXPECT_EQ(std::string(birth->bytes.begin(), birth->bytes.end()), c.bytes);
  }
  EXPECT_FALSE(page::birth_bytes_match(nullptr, kLocal, "p0.md", "born"));
  // A vault without a history store has no birth.
  auto none = page::read_birth_bytes(history_, "other", "p0.md");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, page::Birth::Kind::None);
}

// The birth is the one of the page live at the path now: a page moved
// away takes its birth along, one retired from the path leaves none, and
// a page born later at a freed path answers with its own.
TEST_F(BirthReadTest, TheBirthFollowsThePageLiveAtThePath) {
  capture(history_, account_, "moved.md", "born moved", RevisionKind::Created);
  ASSERT_EQ(history::capture::follow_rename(history_, kLocal, "moved.md", "there.md"),
            history::capture::RenameOutcome::Moved);
  capture(history_, account_, "gone.md", "born gone", RevisionKind::Created);
  history::capture::retire_after_delete(&history_, nullptr, kLocal, "gone.md");
  capture(history_, account_, "reborn.md", "born first", RevisionKind::Created);
  history::capture::retire_after_delete(&history_, nullptr, kLocal, "reborn.md");
  capture(history_, account_, "reborn.md", "born again", RevisionKind::Created);

  struct Case {
    std::string path;
    page::Birth::Kind kind;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"there.md", page::Birth::Kind::Bytes, "born moved"},
      {"moved.md", page::Birth::Kind::None, ""},
      {"gone.md", page::Birth::Kind::None, ""},
      {"reborn.md", page::Birth::Kind::Bytes, "born again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto birth = page::read_birth_bytes(history_, kLocal, c.path);
    ASSERT_TRUE(birth) << birth.error().message();
    EXPECT_EQ(birth->kind, c.kind);
    EXPECT_EQ(std::string(birth->bytes.begin(), birth->bytes.end()), c.bytes);
  }
}

// A window of births read ahead answers each page as its own read would:
// a birth's bytes, a quiet no-birth, and for a page without a birth
// nothing, so that page asks the store again when it comes. Each birth is
// handed out once.
TEST_F(BirthReadTest, AWindowAnswersEachPageAsItsOwnReadWould) {
  struct Case {
    std::string path;
    std::vector<std::pair<RevisionKind, std::string>> revisions;
  };
  const std::vector<Case> cases = {
      {"created.md", {{RevisionKind::Created, "born"}, {RevisionKind::Save, "later"}}},
      {"adopted.md", {{RevisionKind::Adopted, "theirs"}}},
      {"saved.md", {{RevisionKind::Save, "saved"}}},
      {"never.md", {}},
      {"second.md", {{RevisionKind::Created, "born second"}}},
  };
  std::vector<std::string_view> paths;
  for (const Case& c : cases) {
    for (const auto& [kind, text] : c.revisions) capture(history_, account_, c.path, text, kind);
    paths.push_back(c.path);
  }
  page::BirthsAhead ahead;
  ahead.read(&history_, kLocal, paths);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(ahead.covers(c.path));
    auto own = page::read_birth_bytes(history_, kLocal, c.path);
    ASSERT_TRUE(own) << own.error().message();
    auto taken = ahead.take(c.path);
    if (own->kind == page::Birth::Kind::None) {
      EXPECT_FALSE(taken);
      continue;
    }
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->kind, own->kind);
    EXPECT_EQ(taken->bytes, own->bytes);
    EXPECT_FALSE(ahead.take(c.path)) << "handed out twice";
  }
  EXPECT_FALSE(ahead.covers("elsewhere.md"));
  // A new window forgets the last.
  ahead.read(&history_, kLocal, std::span(paths).first(1));
  EXPECT_TRUE(ahead.covers("created.md"));
  EXPECT_FALSE(ahead.covers("second.md"));
  // Without a history store, or for a vault without one, nothing is read.
  ahead.read(nullptr, kLocal, paths);
  EXPECT_FALSE(ahead.covers("created.md"));
  ahead.read(&history_, "other", paths);
  EXPECT_FALSE(ahead.take("created.md"));
}

// A window reads at most its pages and stops past its bytes; the pages
// after it are left to the next window.
TEST_F(BirthReadTest, AWindowStopsAtItsBounds) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < page::BirthsAhead::kPages + 2; ++i) {
    names.push_back("p" + std::to_string(i) + ".md");
    capture(history_, account_, names.back(), "born " + std::to_string(i), RevisionKind::Created);
  }
  const std::vector<std::string_view> paths(names.begin(), names.end());
  page::BirthsAhead ahead;
  ahead.read(&history_, kLocal, paths);
  EXPECT_TRUE(ahead.covers(names[page::BirthsAhead::kPages - 1]));
  EXPECT_FALSE(ahead.covers(names[page::BirthsAhead::kPages]));

  // Births of 3 MiB (a capture holds at most 4): the third passes the
  // window's bytes and ends it.
  const std::size_t large = 3u * 1024 * 1024;
  std::vector<std::string_view> larger;
  for (const char* name : {"large0.md", "large1.md", "large2.md"}) {
    capture(history_, account_, name, std::string(large, name[5]), RevisionKind::Created);
    larger.push_back(name);
  }
  larger.push_back(names[0]);
  ahead.read(&history_, kLocal, larger);
  EXPECT_TRUE(ahead.covers("large2.md"));
  EXPECT_FALSE(ahead.covers(names[0]));
  auto taken = ahead.take("large2.md");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->bytes.size(), large);
}

// Once read, a window holds nothing of the store: a writer takes its
// exclusive lock at once, and a page born after the window was read is
// found by its own read when seeded.
TEST_F(BirthReadTest, AWindowHoldsNoLockOnceRead) {
  capture(history_, account_, "early.md", "born early", RevisionKind::Created);
  const std::vector<std::string_view> paths = {"early.md", "late.md"};
  page::BirthsAhead ahead;
  ahead.read(&history_, kLocal, paths);

  auto path = history::db::history_db_path(dir_.path() / "data", kLocal);
  ASSERT_TRUE(path);
  auto writer = sqlstore::Connection::open(*path, sqlstore::OpenMode::Existing);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->exec("PRAGMA busy_timeout = 0"));
  EXPECT_TRUE(writer->exec("BEGIN EXCLUSIVE; COMMIT"));

  capture(history_, account_, "late.md", "born late", RevisionKind::Created);
  EXPECT_TRUE(ahead.covers("late.md"));
  EXPECT_FALSE(ahead.take("late.md"));
  auto late = page::read_birth_bytes(history_, kLocal, "late.md");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->kind, page::Birth::Kind::Bytes);
}

TEST(ServedSnapshot, OpensOnlyForItsOwnPageAndAsText) {
  sync_protocol::Key key;
  key.data()[0] = 5;
  auto engine = sync_engine::Engine::create(9);
  ASSERT_TRUE(engine);
  replica::PageReplica resident{.engine = std::move(*engine)};
  resident.vault = id(1);
  resident.page = id(2);
  resident.actor = 9;
  auto served = [&](const db::PageId& page, std::string_view text) {
    relay_client::FetchedBlob blob;
    blob.ref.nonce.fill(3);
    blob.bytes = sync_protocol::seal::seal_frame(
        key, blob.ref.nonce, sync_protocol::FrameKind::Snapshot, id(1), page, 0, 0, bytes_of(text));
    return blob;
  };
  auto opened = page::open_served_snapshot(resident, key, served(id(2), "- a\n"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(sync_mappings::project::render_blocks_text(opened->blocks), "- a\n");
  auto other = page::open_served_snapshot(resident, key, served(id(3), "- a\n"));
  ASSERT_FALSE(other);
  EXPECT_EQ(*other.error().text(), "relay served an unreadable page snapshot");
  auto binary = page::open_served_snapshot(resident, key, served(id(2), "\xc3"));
  ASSERT_FALSE(binary);
  EXPECT_EQ(*binary.error().text(),
            "page snapshot is not utf-8: incomplete utf-8 byte sequence from index 0");
  auto text = page::page_text_utf8("notes/a.md", "ok");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "ok");
}

// ---- Journal days ----

TEST_F(BirthReadTest, AnUnwrittenJournalDayDefersItsIdentity) {
  const std::filesystem::path folder = dir_.path() / "vault";
  struct Case {
    std::string path;
    std::optional<std::string> birth;
    std::optional<std::string> file;
    bool defers;
  };
  const std::vector<Case> cases = {
      {"journal/2024-05-01.md", "# May 1\n", "# May 1\n", true},
      {"journal/2024-05-02.md", "# May 2\n", "# May 2\nx", false},
      {"journal/x/2024-05-03.md", "# May 3\n", "# May 3\n", false},
      {"notes/2024-05-04.md", "# May 4\n", "# May 4\n", false},
      {"journal/2024-13-01.md", "# Never\n", "# Never\n", false},
      {"journal/2024-05-05.md", std::nullopt, "# May 5\n", false},
      {"journal/2024-05-06.md", "# May 6\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.birth) capture(history_, account_, c.path, *c.birth, RevisionKind::Created);
    if (c.file) write_file(folder, c.path, *c.file);
    log::CaptureLog log;
    EXPECT_EQ(run::prep::defers_journal_identity(&history_, folder, kLocal, c.path), c.defers);
    auto lines = log.with_message(run::prep::kDefers);
    ASSERT_EQ(lines.size(), c.defers ? 1u : 0u);
    if (c.defers) {
      EXPECT_EQ(lines[0].level, log::Level::Debug);
      EXPECT_EQ(lines[0].field("path"), c.path);
    }
  }
  // A vault without page history never defers.
  EXPECT_FALSE(run::prep::defers_journal_identity(nullptr, folder, kLocal, cases[0].path));
  // A folder where the file should be is unreadable: no deferral.
  std::filesystem::create_directories(folder / "journal" / "2024-05-07.md");
  capture(history_, account_, "journal/2024-05-07.md", "# May 7\n", RevisionKind::Created);
  EXPECT_FALSE(
      run::prep::defers_journal_identity(&history_, folder, kLocal, "journal/2024-05-07.md"));
}

}  // namespace
}  // namespace nolvi::features::sync::drive

// The page verbs against a real relay on loopback, a real sync.db and real
// page files: what stops each before the relay is asked, adopting the
// relay's lineage of a page, superseding a page with a new identity, the
// bulk forms over the vault's open decisions, and settling what the
// late-effects pass hands back.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "sync-mappings/project.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/drive/run/round_fixture.hpp"
#include "tests/client/support/sql_rows.hpp"

namespace nolvi::features::sync::onboarding {
namespace {

using drive::testing::bytes_of;
using drive::testing::kLocal;
using drive::testing::write_file;
namespace state = drive::state;

// The one path most of these tests work on, kept in a constant because the expected messages spell
// it out.
constexpr std::string_view kPath = "notes/a.md";

// Reads in binary mode, so the bytes compare with what write_file was given and no line ending is
// translated. A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Turns a result into text so that one comparison covers success and failure: a success reads
// "ok". The trace wrapper comes off first, then the error's own text is taken, which lacks the
// "sync error: " lead that message() adds. An error without such text falls back to message().
std::string text_of(const Result<void>& r) {
  if (r) return "ok";
  const std::string* text = relay_client::untraced(r.error()).text();
  return text ? *text : r.error().message();
}

// One device with an unlocked vault that is bound to a root, and a relay it talks to. A test puts
// the device's side in place with add() and the relay's side with push_snapshot(), runs a verb on
// the context from verb(), then checks the stores, the page file and the requests made since a
// noted journal position.
class PageVerbTest : public drive::testing::RoundFixture {
 protected:
  // The base fixture goes first, because the stores, key and root set below are built on its
  // members. A fatal assertion inside open_stores() would leave just that helper, so the wrapper
  // is what stops the setup here.
  void SetUp() override {
    RoundFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_stores());
    ASSERT_TRUE(account_->device_actor_id());
    open_history();
    // This is the key push_snapshot() seals with, which lets a verb open what the other device
    // stored. Tests about a missing or wrong key take it out again.
    ASSERT_TRUE(unlocked_.insert_key(kVault, generation_));
    // The root the vault is bound to on the relay, as this device holds it.
    const std::vector<std::uint8_t> wrapped{4};
    ASSERT_TRUE(db_->store_identity_root(kLocal, kRoot, wrapped, std::nullopt, 0));
  }

  // Builds a new context for one call, made of references and pointers to the fixture's members.
  // The after_read_ hook is passed on as it stands at that moment, so a test has to set it before
  // calling this.
  VerbContext verb(std::string local = std::string(kLocal)) {
    return VerbContext{.relay = *relay_client_,
                       .sync_db = *db_,
                       .unlocked = unlocked_,
                       .account = *account_,
                       .state = state_,
                       .write_lock = write_lock_,
                       .local_id = std::move(local),
                       .folder = folder_,
                       .history = history_.get(),
                       .exhaustion = nullptr,
                       .after_read = after_read_};
  }

  // Registers the page and, if text is given, writes its file. With std::nullopt the page is known
  // to the database but has no file, the state the "no file" cases need.
  db::PageId add(std::string_view path, std::optional<std::string_view> text) {
    auto page = db_->ensure_page_id(kLocal, path);
    EXPECT_TRUE(page) << page.error().message();
    if (text) write_file(folder_, path, *text);
    return *page;
  }

  // The relay's snapshot of `page`, stored inline by another device.
  void push_snapshot(const db::PageId& page, std::string_view text) {
    // A client of its own, so that the push does not go through the session of the device under
    // test.
    relay_client::RelayClient other = signed_in();
    relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
    // The reference stays good because no further page is appended to the batch.
    relay_client::PageRequest& p = push.pages.emplace_back();
    p.page = page;
    p.want_snapshot = true;
    p.snapshot.emplace();
    // The nonce is filled in before the seal reads it: the relay passes on both, and the frame
    // opens only with the nonce it was sealed under.
    p.snapshot->nonce.fill(4);
    p.snapshot->ciphertext = sync_protocol::seal::seal_frame(generation_, p.snapshot->nonce,
                                                             sync_protocol::FrameKind::Snapshot,
                                                             kVault, page, 0, 0, bytes_of(text));
    auto sent = relay_client::post_sync_batch(scope(other), push);
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // "METHOD target" of every request the relay answered after `after`.
  std::vector<std::string> requests(std::size_t after = 0) {
    // Takes a position in the journal, not a count. With five answered requests and `after` at 3,
    // the result holds the entries at index 3 and 4; a position at the end gives an empty list.
    std::vector<std::string> out;
    const auto all = journal();
    for (std::size_t i = after; i < all.size(); ++i)
      out.push_back(all[i]["method"].get<std::string>() + " " +
                    all[i]["target"].get<std::string>());
    return out;
  }

  // The database as text, for comparing the state before and after a verb. A failed read fails the
  // test as well as giving an empty string.
  std::string dump() {
    auto r = db_->with_conn(kLocal, [](sqlstore::Connection& c) -> Result<std::string> {
      return nolvi::test::sql_dump(c);
    });
    EXPECT_TRUE(r);
    return r ? *r : "";
  }

  // Rows come back as text with a newline after each, so a count of one reads "1\n".
  std::string query(std::string_view sql) { return db::test::query(*db_, kLocal, sql); }

  // Written in the shape requests() produces, so that a purge can be searched for by plain string
  // comparison.
  std::string purge_target(const db::PageId& page) {
    return "DELETE /vaults/" + sync_protocol::session::id_hex(kVault) + "/pages/" +
           sync_protocol::session::id_hex(page);
  }

  // Empty unless a test sets it. It runs once the verb has read the page file, which is the moment
  // a concurrent edit has to be simulated.
  std::function<void()> after_read_;
};

// ---- Gates ----

TEST_F(PageVerbTest, WhatStopsAVerbBeforeTheRelayIsAsked) {
  // One refusal: how to bring it about, which verb to run under which local id, and how the error
  // text begins.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool adopt;
    std::string local;
    std::string text;  // a prefix for the not-utf-8 case
  };
  const std::string local(kLocal);
  // The order matters, because the cases share one database. The two "unregistered" cases have to
  // run before the first add(kPath), whose registration is not undone between cases.
  const std::vector<Case> cases = {
      {"no identity", [] {}, true, "other", "vault is not enabled for sync"},
      {"no key", [this] { ASSERT_TRUE(unlocked_.remove_key(kVault)); }, true, local,
       "vault is locked; unlock it first"},
      {"unregistered, adopt", [] {}, true, local, "no page registered for notes/a.md"},
      {"unregistered, supersede", [] {}, false, local, "no page registered for notes/a.md"},
      {"not utf-8", [this] { add(kPath, "\xff\xfe"); }, true, local,
       "page file notes/a.md is not utf-8: "},
      {"no file, adopt", [this] { add(kPath, std::nullopt); }, true, local,
       "cannot adopt notes/a.md: no local file to merge"},
      {"no file, supersede", [this] { add(kPath, std::nullopt); }, false, local,
       "cannot supersede notes/a.md: no local file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what an earlier case may have taken: the key, which "no key" removes, and the
    // round mark, which a supersede sets. Without the reset the mark check below could pass on an
    // older value.
    ASSERT_TRUE(unlocked_.insert_key(kVault, generation_));
    state_.set_round_mark(kLocal, 0);
    c.arrange();
    const std::size_t before = journal().size();
    auto done = c.adopt ? adopt_page(verb(c.local), kPath) : supersede_page(verb(c.local), kPath);
    EXPECT_TRUE(text_of(done).starts_with(c.text)) << text_of(done);
    // An unchanged journal length shows that the refusal came from local state alone.
    EXPECT_EQ(journal().size(), before);
    // Supersede leaves its mark even when it is refused for a missing page or file, so the mark is
    // set ahead of those checks.
    if (!c.adopt) {
      EXPECT_EQ(state_.round_mark(kLocal).value(), state::kSupersedeMark);
    }
    // Removes the file the not-utf-8 case wrote, as the cases after it need a registered page
    // without one. Where there is no file, remove() just returns false.
    std::filesystem::remove(folder_ / kPath);
  }
}

// ---- Adopt ----

TEST_F(PageVerbTest, AdoptWithoutARelayLineageChangesNothing) {
  add(kPath, "- mine\n");
  // Taken after add(), so the registration is part of both dumps and a difference could come only
  // from the verb.
  const std::string before = dump();
  auto done = adopt_page(verb(), kPath);
  EXPECT_EQ(text_of(done), "cannot adopt notes/a.md: the relay holds no lineage for this page");
  EXPECT_EQ(dump(), before);
  // A refused verb has to give back whatever it counted as in flight, just as a successful one
  // does.
  EXPECT_EQ(drive::exchange::transfer_bytes_in_flight(), 0u);
}

// The relay's "- b" line does not survive here. Measured against the snapshot "- a, - b", the file
// "- a, - mine" is an edit that replaced b with mine, so the merge equals the file's text. The
// next test adds an edit the file has not seen, and that one is kept.
TEST_F(PageVerbTest, AdoptMergesTheFileIntoTheRelaysLineageAndClearsTheDecision) {
  const db::PageId page = add(kPath, "- a\n- mine\n");
  push_snapshot(page, "- a\n- b\n");
  // Recorded first so that the check at the end sees the decision go away.
  ASSERT_TRUE(state_.note_page_decision(kLocal, std::string(kPath), page));
  const std::size_t before = journal().size();

  auto done = adopt_page(verb(), kPath);
  ASSERT_TRUE(done) << done.error().message();
  // The relay's snapshot is the baseline the file's text was an edit of;
  // the edit went up as this device's frames.
  EXPECT_EQ(read_file(folder_ / kPath), "- a\n- mine\n");
  EXPECT_EQ(query("SELECT count(*) FROM sync_baselines"), "1\n");
  EXPECT_NE(query("SELECT count(*) FROM sync_frames"), "0\n");
  const auto sent = requests(before);
  // A lower bound: the lineage has to come down and the edit has to go up, and further exchanges
  // are allowed.
  EXPECT_GE(std::count(sent.begin(), sent.end(), "POST /sync"), 2);
  EXPECT_FALSE(state_.page_decisions(kLocal)->contains(std::string(kPath)));
  // The page's state is resident again, and nothing stays counted.
  EXPECT_TRUE(state_.residency.lock()->at(std::string(kLocal)).contains(page));
  EXPECT_EQ(drive::exchange::transfer_bytes_in_flight(), 0u);
}

TEST_F(PageVerbTest, AdoptTakesInAnotherDevicesEditsAndWritesTheMerge) {
  const db::PageId page = add(kPath, "- a\n- mine\n");
  // Device B brought the page: its snapshot, then one edit of its own as
  // frames on the relay.
  push_snapshot(page, "- a\n- b\n");
  // Device B keeps its own sync.db in a folder beside the first device's, so that its frames reach
  // the device under test through the relay and not through a shared store.
  db::SyncDb other(data_.path() / "other", kernel::exhaustion::ExhaustionState(), false);
  ASSERT_TRUE(other.store_vault_id("b", kVault));
  std::optional<replica::PageReplica> b =
      replica::restore_page(other, "b", kVault, page, 77, generation_).value();
  // Both calls work on the same replica. The first brings B to the snapshot's text, so the second
  // differs from it by the "- theirs" line alone.
  ASSERT_TRUE(replica::ingest_page_edit(other, b, generation_, "b", "- a\n- b\n"));
  ASSERT_TRUE(replica::ingest_page_edit(other, b, generation_, "b", "- a\n- b\n- theirs\n"));
  // Without outbound frames the push below would carry no edit, and the test would say nothing
  // about merging.
  ASSERT_TRUE(b && !b->outbound.empty());
  relay_client::RelayClient b_client = signed_in();
  relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
  relay_client::PageRequest& p = push.pages.emplace_back();
  p.page = page;
  p.upload = b->outbound;
  auto sent = relay_client::post_sync_batch(scope(b_client), push);
  ASSERT_TRUE(sent) << sent.error().message();

  auto slot = history_->slot(kLocal);
  ASSERT_TRUE(slot);
  auto opened = history::db::open_history_connection(*history_, **slot);
  ASSERT_TRUE(opened);
  // The zero here is what gives the check at the end its meaning: records found later must come
  // from the adopt.
  ASSERT_EQ(db::test::query(*opened, "SELECT count(*) FROM history_records"), "0\n");

  auto done = adopt_page(verb(), kPath);
  ASSERT_TRUE(done) << done.error().message();
  const std::string merged = read_file(folder_ / kPath);
  // Looks for the two lines separately, which leaves their order in the merged page open.
  EXPECT_NE(merged.find("- mine\n"), std::string::npos) << merged;
  EXPECT_NE(merged.find("- theirs\n"), std::string::npos) << merged;
  // The write is a revision of the page's history.
  EXPECT_NE(db::test::query(*opened, "SELECT count(*) FROM history_records"), "0\n");
}

TEST_F(PageVerbTest, AdoptKeepsAFileThatChangedAfterItWasRead) {
  const db::PageId page = add(kPath, "- a\n- mine\n");
  push_snapshot(page, "- a\n- b\n");
  // Stands for an editor saving while the verb is at work: the verb has read "- a, - mine" by
  // then. It still succeeds, but the newer file must not be written over with a merge of the older
  // text.
  after_read_ = [this] { write_file(folder_, kPath, "- newer\n"); };
  auto done = adopt_page(verb(), kPath);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_file(folder_ / kPath), "- newer\n");
}

// ---- Supersede ----

TEST_F(PageVerbTest, SupersedeGivesThePathANewPageAndPurgesTheOldOne) {
  const db::PageId old_page = add(kPath, "- mine\n");
  // The relay's text differs from the file's, so the baseline check below can tell which of the
  // two the new page started from.
  push_snapshot(old_page, "- theirs\n");
  ASSERT_TRUE(state_.note_page_decision(kLocal, std::string(kPath), old_page));
  // Kept to show that the file is not rewritten at all, not even with the same text.
  const auto written = std::filesystem::last_write_time(folder_ / kPath);
  const std::size_t before = journal().size();

  auto done = supersede_page(verb(), kPath);
  ASSERT_TRUE(done) << done.error().message();
  auto now = db_->page_id_for_path(kLocal, kPath);
  // Two things can be missing: the lookup may fail, or it may succeed and find no page for the
  // path.
  ASSERT_TRUE(now && *now);
  const db::PageId page = **now;
  EXPECT_NE(page, old_page);
  // The registry frames went up before the old page was purged.
  const auto sent = requests(before);
  const auto purge = std::find(sent.begin(), sent.end(), purge_target(old_page));
  ASSERT_NE(purge, sent.end());
  // The search ends at the purge, so getting `purge` back means that no POST /sync came before it.
  // The order matters because other devices have to learn of the new page before the old one is
  // gone.
  EXPECT_NE(std::find(sent.begin(), purge, "POST /sync"), purge);
  // The purge is noted in this table until the relay has carried it out; the next test shows the
  // row staying behind when it has to wait.
  EXPECT_EQ(query("SELECT count(*) FROM sync_pending_purges"), "0\n");
  EXPECT_EQ(db_->page_frames(kLocal, old_page)->size(), 0u);
  // The file's text is the new page's starting point, and the relay holds
  // it as the page's snapshot.
  auto baseline = db_->load_decoded_baseline(kLocal, page);
  ASSERT_TRUE(baseline && *baseline);
  EXPECT_EQ(sync_mappings::project::render_blocks_text((*baseline)->blocks), "- mine\n");
  // Asks through a second client, so the answer shows what the relay holds and not what this
  // device remembers.
  relay_client::RelayClient other = signed_in();
  auto served = relay_client::fetch_page_targeted(scope(other), kVault, page);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_TRUE(served->snapshot);
  EXPECT_EQ(read_file(folder_ / kPath), "- mine\n");
  EXPECT_EQ(std::filesystem::last_write_time(folder_ / kPath), written);
  EXPECT_EQ(state_.round_mark(kLocal).value(), state::kSupersedeMark);
  EXPECT_FALSE(state_.page_decisions(kLocal)->contains(std::string(kPath)));
  // One guard serves both lookups, so they see the same state of the map.
  auto map = state_.residency.lock();
  EXPECT_TRUE(map->at(std::string(kLocal)).contains(page));
  EXPECT_FALSE(map->at(std::string(kLocal)).contains(old_page));
}

TEST_F(PageVerbTest, SupersedeWaitsForTheRelayToAcknowledgeTheRegistry) {
  const db::PageId old_page = add(kPath, "- mine\n");
  // The relay answers the registry push and the probe without keeping
  // anything.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/sync"},
             {"nth", 1},
             {"status", 200},
             {"body", R"({"verdict":"ok"})"}},
            {{"method", "POST"},
             {"path", "/sync"},
             {"nth", 2},
             {"status", 200},
             {"body", R"({"verdict":"ok"})"}}}}});
  const std::size_t before = journal().size();
  auto done = supersede_page(verb(), kPath);
  // The verb reports an error, yet its local work stands: the old page is noted for purging and no
  // DELETE has been sent. Purging now could remove the page while the relay still lists it in the
  // registry.
  EXPECT_EQ(text_of(done),
            "the relay has not acknowledged this device's registry frames; the purge they retire "
            "waits for a later round");
  EXPECT_EQ(query("SELECT lower(hex(page)) FROM sync_pending_purges"),
            sync_protocol::session::id_hex(old_page) + "\n");
  const auto sent = requests(before);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), purge_target(old_page)), 0);
}

TEST_F(PageVerbTest, AWriteRefusalIsRecordedAgainstTheVault) {
  add(kPath, "- mine\n");
  // A key the relay does not know this vault's write capability by.
  ASSERT_TRUE(unlocked_.remove_key(kVault));
  // A valid key of the right length that merely is not this vault's, so the verb gets past its
  // local checks and the relay is the one to refuse.
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0x5a);
  ASSERT_TRUE(
      unlocked_.insert_key(kVault, sync_protocol::Key(std::span<const std::uint8_t, 32>(raw))));
  auto done = supersede_page(verb(), kPath);
  ASSERT_FALSE(done);
  // The refusal arrives wrapped with the relay's trace id, so the wrapper comes off before the
  // kind is compared.
  EXPECT_EQ(relay_client::untraced(done.error()).kind(), CommandError::Kind::WriteRefused)
      << done.error().message();
  EXPECT_TRUE(state_.clone_vault_entry(kLocal)->vault_key_mismatch);
}

// ---- Bulk ----

TEST_F(PageVerbTest, AdoptAllTriesEveryDecisionAndSumsUpTheFailures) {
  // Page b gets no snapshot, so its adopt must fail. It sits between two pages that succeed, which
  // shows that a failure does not stop the run.
  const db::PageId a = add("notes/a.md", "- a\n");
  const db::PageId b = add("notes/b.md", "- b\n");
  const db::PageId c = add("notes/c.md", "- c\n");
  push_snapshot(a, "- a0\n");
  push_snapshot(c, "- c0\n");
  for (const auto& [path, page] :
       {std::pair{"notes/a.md", a}, {"notes/b.md", b}, {"notes/c.md", c}})
    ASSERT_TRUE(state_.note_page_decision(kLocal, path, page));
  log::CaptureLog capture;

  auto done = adopt_all_pages(verb());
  // Here "sync error: " appears inside the text, because the summary quotes the page's full
  // message, while text_of() strips that lead from the summary itself.
  EXPECT_EQ(text_of(done),
            "1 of 3 notes failed to adopt; their decisions still stand (last: notes/b.md: sync "
            "error: cannot adopt notes/b.md: the relay holds no lineage for this page)");
  const auto warned =
      capture.with_message("bulk resolution failed for a page; its decision stands");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("path"), "notes/b.md");
  EXPECT_EQ(warned[0].field("verb"), "adopt");
  // Compares the whole map: the decisions for a and c are gone and the one for b is unchanged.
  EXPECT_EQ(state_.page_decisions(kLocal).value(),
            (std::map<std::string, db::PageId>{{"notes/b.md", b}}));
}

TEST_F(PageVerbTest, ABulkFailureCarriesTheRelaysTraceId) {
  add("notes/a.md", "- a\n");
  ASSERT_TRUE(state_.note_page_decision(kLocal, "notes/a.md", db::test::page(1)));
  // The rule holds for up to 50 matching requests, so that repeated tries meet the same refusal.
  faults({{"rules", {{{"method", "POST"}, {"path", "/sync"}, {"count", 50}, {"status", 400}}}}});
  auto done = supersede_all_pages(verb());
  ASSERT_FALSE(done);
  // The summary is itself wrapped as a traced error. The id is the relay's own, so the test asks
  // only that it is not empty.
  ASSERT_EQ(done.error().kind(), CommandError::Kind::Traced) << done.error().message();
  EXPECT_FALSE(done.error().text("trace_id")->empty());
  EXPECT_TRUE(
      text_of(done).starts_with("1 of 1 notes failed to supersede; their decisions still "
                                "stand (last: notes/a.md: "))
      << text_of(done);
}

TEST_F(PageVerbTest, NoDecisionsIsSuccessWithNothingSent) {
  // One position covers both calls: neither verb may send a request when there is nothing to
  // decide.
  const std::size_t before = journal().size();
  EXPECT_TRUE(adopt_all_pages(verb()));
  EXPECT_TRUE(supersede_all_pages(verb()));
  EXPECT_EQ(journal().size(), before);
}

// ---- Settling the late effects ----

TEST_F(PageVerbTest, SettlingSeatsThePagesAndRecordsTheLastFailure) {
  auto restored = [this](std::uint8_t n) {
    return replica::restore_page(*db_, kLocal, kVault, db::test::page(n), 1, generation_).value();
  };
  // A fresh state and not the fixture's, so that the entry for "v" holds just what settling puts
  // there.
  state::SyncState state;
  drive::state::PageMap pages;
  pages.emplace(db::test::page(1), restored(1));
  pages.emplace(db::test::page(2), restored(2));
  // Two failures, of which only the last has a trace id. The count in the log is 2, while the
  // message, the recorded error and the trace id come from the second.
  const std::vector<state::PageFailure> failures = {
      {"notes/a.md", "first", std::nullopt, false},
      {"(registry)", "second", std::string("trace-7"), false},
  };
  log::CaptureLog capture;
  ASSERT_TRUE(settle_late_effects(state, "v", std::move(pages), failures));
  // The pages are seated although failures were handed in with them; one does not hold up the
  // other.
  EXPECT_EQ(state.residency.lock()->at("v").size(), 2u);
  const auto warned =
      capture.with_message("late effects failed in an out-of-round verb: (registry): second");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("local_id"), "v");
  EXPECT_EQ(warned[0].field("failed"), "2");
  auto entry = state.clone_vault_entry("v").value();
  EXPECT_EQ(entry.last_error, "sync error: (registry): second");
  EXPECT_EQ(entry.last_error_trace_id, "trace-7");
  ASSERT_TRUE(entry.last_error_spec);
  EXPECT_EQ(entry.last_error_spec->name(), "page_failed");

  // Nothing failed: nothing is recorded; a poisoned map refuses.
  state::SyncState quiet;
  ASSERT_TRUE(settle_late_effects(quiet, "v", {}, {}));
  EXPECT_FALSE(quiet.clone_vault_entry("v")->last_error);
  // From here on locking the map fails. A page is passed in so that there is something to seat,
  // and the failure comes back as an error.
  quiet.residency.poison();
  drive::state::PageMap one;
  one.emplace(db::test::page(1), restored(1));
  EXPECT_EQ(text_of(settle_late_effects(quiet, "v", std::move(one), {})),
            "sync-state lock poisoned");
}

}  // namespace
}  // namespace nolvi::features::sync::onboarding

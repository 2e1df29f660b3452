/*
 * Captures page bytes into a history store, then reads back what each capture left there: records,
 * content rows, pages, health counts, pending bytes and log lines. The tests take no result from
 * the capture calls, so a refusal or failure shows up through those traces. A fixture pairs the
 * history store with an account store of actor 77; setting a root for "v1" on that account moves
 * later captures from the zero plane to the vault's own. A registry, where a test passes one,
 * links a path to its sync page. Roots, triggers and log collectors have to be in place before the
 * capture they are meant to affect.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/features/history/capture/batch.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/support/test_account_store.hpp"
#include "sync-protocol/history_frame.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history::capture {
namespace {

using history::test::bytes_of;
using history::test::HistoryFixture;
using history::test::id;

// Looked up as a whole message in the log, so the wording has to stay in step with what the
// capture code logs.
constexpr std::string_view kTooLarge =
    "history capture refused: the payload is over the per-capture ceiling";

// Starts with an actor but no root for "v1", which is the state with sync off. A test that needs
// the vault's plane calls set_root itself.
struct CaptureFixture : HistoryFixture {
  nolvi::test::TestAccountStore account{dir.path() / "account.db", exhaustion};
  CaptureFixture() { account.set_actor(77); }

  // Goes in without a page registry, so a page saved here gets no id derived from a sync page,
  // even when a root is set. Repeated calls with the default path are revisions of the same page.
  void save(std::span<const std::uint8_t> bytes, RevisionKind kind = RevisionKind::Save,
            std::string_view path = "a.md") {
    capture_with_stores(db, &account, nullptr, "v1", path, kind, Provenance::observed(), {}, bytes);
  }
  // A query that yields no value comes back as -1, which cannot be mistaken for a real count of
  // zero.
  std::int64_t count(std::string_view sql) {
    auto r = text(sql);
    return r ? std::stoll(*r) : -1;
  }
  std::int64_t records() { return count("SELECT count(*) FROM history_records"); }
  std::int64_t contents() { return count("SELECT count(*) FROM history_content"); }
  // A cause that is not in the snapshot reads as 0. This is the running count of events, not the
  // flag that says whether the cause is active now.
  std::uint64_t causes(HistoryHealthCause cause) {
    auto snap = db.health_snapshot("v1");
    auto it = snap.causes.find(cause_name(cause));
    return it == snap.causes.end() ? 0 : it->second.count;
  }
};

TEST(HistoryCapture, RecordsOneRevisionPerChangeOfBytes) {
  struct Case {
    std::string name;
    std::vector<std::string> saves;
    std::int64_t records;
    std::int64_t contents;
  };
  for (const Case& c : {
           // A save is compared with the page's latest state, not with its whole past. In A, B, A
           // the third save differs from B and adds a third record, but its bytes already have a
           // content row, so two rows serve three records.
           Case{"the same bytes twice", {"A", "A"}, 1, 1},
           Case{"back to an earlier state", {"A", "B", "A"}, 3, 2},
           Case{"empty bytes", {""}, 1, 1},
       }) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    for (const auto& s : c.saves) f.save(bytes_of(s));
    EXPECT_EQ(f.records(), c.records);
    EXPECT_EQ(f.contents(), c.contents);
  }
}

TEST(HistoryCapture, RecordsTheRowAndTalliesItsBytes) {
  CaptureFixture f;
  f.save(bytes_of("hello"));
  // The 2 is the shared value of a record that stays on this device; no root is set here, so the
  // save has nowhere else to go.
  EXPECT_EQ(f.text("SELECT revision_kind || '|' || provenance || '|' || content_state || '|' || "
                   "shared || '|' || path || '|' || own FROM history_records"),
            "save|observed|present|2|a.md|1");
  // "hello" is five bytes, and the tally follows the page's bytes. Saving the same text again must
  // leave it at 5, or unchanged saves would pile up as pending work.
  EXPECT_EQ(f.db.retention_gate("v1").pending_bytes, 5u);
  f.save(bytes_of("hello"));  // unchanged: nothing tallied
  EXPECT_EQ(f.db.retention_gate("v1").pending_bytes, 5u);
}

// The check for unchanged bytes holds within one plane. The first save lands on the zero plane;
// once a root is set, the same "A" has to be recorded again, or the vault's plane would have no
// revision of the page.
TEST(HistoryCapture, ANewPlaneRecordsUnchangedBytesAgain) {
  CaptureFixture f;
  f.save(bytes_of("A"));
  f.account.set_root("v1", id(9));
  f.save(bytes_of("A"));
  EXPECT_EQ(f.records(), 2);
  EXPECT_EQ(f.count("SELECT count(DISTINCT plane) FROM history_records"), 2);
  // Spells the plane of id(9) in hex: the byte 09, then fifteen zero bytes as thirty zeros. The
  // record there has shared 0, unlike the earlier one on the zero plane.
  EXPECT_EQ(f.text("SELECT shared FROM history_records WHERE hex(plane) = '09' || "
                   "substr(hex(zeroblob(15)), 1)"),
            "0");
}

TEST(HistoryCapture, KeepsNonUtf8BytesAndMarksThem) {
  CaptureFixture f;
  const std::vector<std::uint8_t> bad{0xff, 0xfe, 'a'};
  f.save(bad);
  f.save(bytes_of("fine"));
  // Sorting by length makes the order certain: the three invalid bytes come before the four of
  // "fine", so the flags read 0, then 1.
  EXPECT_EQ(f.text("SELECT group_concat(utf8) FROM (SELECT utf8 FROM history_content ORDER BY "
                   "length(bytes))"),
            "0,1");
}

// Save and External leave no record when the page is too large. Adopted still leaves one, without
// content, so that the page's adoption is on record.
TEST(HistoryCapture, CeilingRefusesLargerPages) {
  struct Case {
    std::string name;
    std::size_t size;
    RevisionKind kind;
    // A second oversized adoption adds no second record, yet it is counted and logged again: two
    // events give one record and two refusals.
    int events;  // captures of the same page
    std::int64_t records;
    std::string state;
    std::uint64_t refused;
  };
  for (const Case& c : {
           // The ceiling itself is allowed. With the limit at 4194304 bytes, a page of 4194304 is
           // stored and one of 4194305 is refused.
           Case{"exactly the ceiling", kMaxCaptureBytes, RevisionKind::Save, 1, 1, "present", 0},
           Case{"one byte over", kMaxCaptureBytes + 1, RevisionKind::Save, 1, 0, "", 1},
           Case{"external over", kMaxCaptureBytes + 1, RevisionKind::External, 1, 0, "", 1},
           Case{"adopted over", kMaxCaptureBytes + 1, RevisionKind::Adopted, 1, 1, "none", 1},
           Case{"adopted over twice", kMaxCaptureBytes + 1, RevisionKind::Adopted, 2, 1, "none", 2},
       }) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    log::CaptureLog log;
    const std::vector<std::uint8_t> big(c.size, 'x');
    for (int i = 0; i < c.events; ++i) f.save(big, c.kind);
    EXPECT_EQ(f.records(), c.records);
    EXPECT_EQ(f.causes(HistoryHealthCause::CaptureTooLarge), c.refused);
    const auto warned = log.with_message(kTooLarge);
    // Each refusal must give one health count and one warning. This is an ASSERT because warned[0]
    // is read right after it.
    ASSERT_EQ(warned.size(), c.refused);
    if (c.refused > 0) {
      EXPECT_EQ(warned[0].field("bytes"), std::to_string(c.size));
      EXPECT_EQ(warned[0].field("limit"), "4194304");
    }
    if (!c.state.empty()) {
      EXPECT_EQ(f.text("SELECT content_state FROM history_records"), c.state);
    }
    // A record without content must not leave a content row or pending bytes, since there is
    // nothing to store or send for it.
    if (c.state == "none") {
      EXPECT_EQ(f.text("SELECT revision_kind FROM history_records"), "adopted");
      EXPECT_EQ(f.contents(), 0);
      EXPECT_EQ(f.db.retention_gate("v1").pending_bytes, 0u);
    }
  }
}

TEST(HistoryCapture, AFailedFloorDrawRecordsUnderActorZero) {
  CaptureFixture f;
  // Dropping the floor table leaves the actor readable, so the capture gets as far as drawing its
  // seq and fails there. The bytes must still be recorded, under actor zero, which is eight zero
  // bytes or sixteen hex digits.
  f.account.exec("DROP TABLE history_seq_floor");
  f.save(bytes_of("A"));
  EXPECT_EQ(f.text("SELECT hex(actor) || '|' || shared FROM history_records"),
            "0000000000000000|2");
  auto snap = f.db.health_snapshot("v1");
  // The record alone looks like an ordinary local one, so the active health cause is what tells
  // that no proper coordinate could be drawn.
  EXPECT_TRUE(snap.causes[std::string(cause_name(HistoryHealthCause::NoCoordinate))].active);
}

TEST(HistoryCapture, AFailureInsideTheTransactionLeavesNothing) {
  CaptureFixture f;
  // The trigger lets writes to other tables through and aborts the record's own insert. Page or
  // content rows written earlier in the same transaction must then be rolled back with it.
  f.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON history_records BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  log::CaptureLog log;
  f.save(bytes_of("A"));
  EXPECT_EQ(f.count("SELECT count(*) FROM history_pages"), 0);
  EXPECT_EQ(f.contents(), 0);
  EXPECT_EQ(log.with_message("history capture after a file write failed").size(), 1u);
  // The tally must not run ahead of the commit: bytes of a capture that was rolled back do not
  // count as pending.
  EXPECT_EQ(f.db.retention_gate("v1").pending_bytes, 0u);
}

// Runs in two steps: first without a root, where the registry must not open the sync store, then
// with a root and a registered page. The order matters, because writing the registry row creates
// the store whose absence the first step checks.
TEST(HistoryCapture, ASyncedPageRecordsUnderItsDerivedId) {
  CaptureFixture f;
  sync::db::SyncDb sync_db(f.dir.path() / "data", f.exhaustion, false);
  const SyncPageRegistry registry{[&](std::string_view vault_id, std::string_view path) {
    return sync_db.page_id_for_path(vault_id, path);
  }};
  const std::filesystem::path sync_file = f.dir.path() / "data" / "v1" / "sync.db";

  // Sync off: the sync store is never looked at.
  capture_with_stores(f.db, &f.account, &registry, "v1", "off.md", RevisionKind::Save,
                      Provenance::observed(), {}, bytes_of("A"));
  EXPECT_FALSE(std::filesystem::exists(sync_file));

  f.account.set_root("v1", id(5));
  // Puts a.md into the sync store as page id(7), which the registry then finds by path.
  auto put = sync_db.with_conn_write("v1", [](sqlstore::Connection& c) -> Result<void> {
    auto st = c.prepare("INSERT INTO page_registry (path, page_id) VALUES ('a.md', ?1)");
    if (!st) return std::unexpected(sync::db::connection::store_error(st.error()));
    const auto page = id(7);
    if (auto b = st->bind_blob(1, page); !b)
      return std::unexpected(sync::db::connection::store_error(b.error()));
    if (auto r = st->run(); !r)
      return std::unexpected(sync::db::connection::store_error(r.error()));
    return {};
  });
  ASSERT_TRUE(put) << put.error().message();
  capture_with_stores(f.db, &f.account, &registry, "v1", "a.md", RevisionKind::Save,
                      Provenance::observed(), {}, bytes_of("B"));
  // The history page id comes from both the root and the sync page id. The same two inputs give
  // the same id, so it can be worked out here and compared.
  const auto want = sync_protocol::history::history_page_id(id(5), id(7));
  auto page = f.db.page_id_at_path("v1", "a.md");
  // Two layers are checked before the double dereference: the read may have failed, and it may
  // have found no page at the path.
  ASSERT_TRUE(page && *page);
  EXPECT_EQ(**page, want);
}

// A note recreated after its deletion gets a page of its own. When its bytes equal those of the
// deleted page, it could be the old note coming back, and that doubt is counted once.
TEST(HistoryCapture, ARecreatedNoteWithTheSameBytesIsAmbiguousOnce) {
  struct Case {
    std::string name;
    std::string recreated;
    std::uint64_t ambiguous;
  };
  for (const Case& c : {
           Case{"identical bytes", "A", 1},
           Case{"other bytes", "B", 0},
       }) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    f.save(bytes_of("A"));
    // Deleting retires the page but keeps its row, which is why two pages are expected below: the
    // retired one and the live one, with one record each.
    retire_after_delete(&f.db, nullptr, "v1", "a.md");
    f.save(bytes_of(c.recreated));
    f.save(bytes_of(c.recreated));  // the page is live again: no question any more
    EXPECT_EQ(f.causes(HistoryHealthCause::AmbiguousIdentity), c.ambiguous);
    EXPECT_EQ(f.count("SELECT count(*) FROM history_pages"), 2);
    EXPECT_EQ(f.records(), 2);
  }
}

TEST(HistoryCapture, AnUnreadableSyncPageIsLoggedAndTheCaptureGoesOn) {
  CaptureFixture f;
  // Without a root the registry would not be asked at all, and the failing read would never
  // happen.
  f.account.set_root("v1", id(5));
  int asked = 0;
  const SyncPageRegistry registry{
      [&](std::string_view, std::string_view) -> Result<std::optional<PageId>> {
        ++asked;
        return std::unexpected(CommandError::io(IoError(IoErrorKind::Other, "sync.db is locked")));
      }};
  log::CaptureLog log;
  capture_with_stores(f.db, &f.account, &registry, "v1", "a.md", RevisionKind::Save,
                      Provenance::observed(), {}, bytes_of("A"));
  EXPECT_EQ(asked, 1);
  const auto warned = log.with_message("history capture could not read the note's sync page");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("vault_id"), "v1");
  EXPECT_NE(warned[0].field("error").value_or("").find("sync.db is locked"), std::string::npos);
  // The sync page id only serves to pick the page's id. Failing to read it costs a warning, not
  // the revision.
  EXPECT_EQ(f.records(), 1);
  auto page = f.db.page_id_at_path("v1", "a.md");
  ASSERT_TRUE(page && *page);
  EXPECT_NE(**page, sync_protocol::history::history_page_id(id(5), id(7)));
}

TEST(HistoryCapture, SyncOffRecordsLocalOnlyRowsOnTheZeroPlane) {
  CaptureFixture f;
  f.save(bytes_of("A"));
  // A plane is 16 bytes, so the zero plane prints as 32 zeros. A record that stays here carries no
  // nonce, since it is not sealed.
  EXPECT_EQ(f.text("SELECT hex(plane) || '|' || shared || '|' || (nonce IS NULL) FROM "
                   "history_records"),
            std::string(32, '0') + "|2|1");
}

TEST(HistoryCapture, ABatchSealsEachSharedRecordWithANonceOfItsOwn) {
  struct Case {
    std::string name;
    std::vector<RevisionKind> kinds;
  };
  for (const Case& c : {
           Case{"writes made here", {RevisionKind::Save, RevisionKind::Save, RevisionKind::Save}},
           Case{"projections", {RevisionKind::Projection, RevisionKind::Projection}},
           Case{"both, interleaved",
                {RevisionKind::Save, RevisionKind::Projection, RevisionKind::Save,
                 RevisionKind::Projection}},
       }) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    f.account.set_root("v1", id(5));
    std::vector<std::string> texts;
    // The texts are complete before any page takes its bytes, so the vector cannot grow and move
    // the strings that the pages refer to.
    for (std::size_t i = 0; i < c.kinds.size(); ++i) texts.push_back("text " + std::to_string(i));
    std::vector<PageCapture> pages;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      pages.push_back({"p" + std::to_string(i) + ".md",
                       c.kinds[i],
                       Provenance::observed(),
                       {},
                       bytes_of(texts[i])});
    }
    capture_pages_with_stores(f.db, &f.account, nullptr, "v1", pages);
    // The checks below measure against the number of records, so it has to be right first;
    // otherwise a batch that stored nothing could match counts of zero.
    ASSERT_EQ(f.records(), static_cast<std::int64_t>(pages.size()));
    std::int64_t shared = 0;
    // Counts the kinds that get shared. For the interleaved case this is 2 of 4: the saves are
    // sealed and the projections stay local.
    for (RevisionKind kind : c.kinds) shared += kind == RevisionKind::Projection ? 0 : 1;
    // Every record is on the vault's plane under this device's actor;
    // other devices' writes stay here, and no two sealed records share a
    // nonce.
    EXPECT_EQ(f.count("SELECT count(*) FROM history_records WHERE plane = x'05" +
                      std::string(30, '0') + "' AND actor = x'000000000000004d'"),
              f.records());
    EXPECT_EQ(f.count("SELECT count(*) FROM history_records WHERE revision_kind = 'projection' "
                      "AND shared = 2 AND nonce IS NULL"),
              f.records() - shared);
    // Counting distinct nonces catches reuse: if two of three sealed records shared one, the
    // result would be 2 instead of 3.
    EXPECT_EQ(f.count("SELECT count(DISTINCT nonce) FROM history_records WHERE shared = 0 AND "
                      "length(nonce) = 24"),
              shared);
  }
}

// An account store whose first read of the actor or of a vault's root
// fails, as a busy account file can.
class FailsOnceAccount final : public kernel::account::AccountStore {
 public:
  // The flag picks the read that fails: the actor when true, the root when false. The wrapped
  // store is held by reference and must outlive this one.
  FailsOnceAccount(nolvi::test::TestAccountStore& inner, bool actor)
      : AccountStore(inner.exhaustion()), inner_(inner), actor_(actor) {}
  Result<kernel::account::AccountLock> lock() override { return inner_.lock(); }
  Result<std::uint64_t> device_actor_id() override {
    // The flag is tested before fail(), because fail() uses up the single failure. The other way
    // round, a read that is not meant to fail could consume it.
    if (actor_ && fail()) return std::unexpected(busy());
    return inner_.device_actor_id();
  }
  Result<std::optional<kernel::account::StoredVaultRoot>> load_vault_root(
      std::string_view vault_id) override {
    if (!actor_ && fail()) return std::unexpected(busy());
    return inner_.load_vault_root(vault_id);
  }

 private:
  // True on the first call and false from then on, since exchange returns the old value while
  // clearing it.
  bool fail() { return std::exchange(first_, false); }
  static CommandError busy() { return CommandError::io(IoError(IoErrorKind::Other, "busy")); }
  nolvi::test::TestAccountStore& inner_;
  bool actor_;
  bool first_ = true;
};

TEST(HistoryCapture, AReadThatFailsOnceInABatchCostsOnlyItsPage) {
  struct Case {
    std::string name;
    bool actor;
    std::string_view warning;
  };
  for (const Case& c : {
           Case{"the root", false, kRootUnreadable},
           Case{"the actor", true, kActorUnreadable},
       }) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    f.account.set_root("v1", id(5));
    // Made anew for each case, as one object has a single failure to give.
    FailsOnceAccount account(f.account, c.actor);
    std::vector<std::string> texts{"one", "two", "three"};
    std::vector<PageCapture> pages;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      pages.push_back({"p" + std::to_string(i) + ".md",
                       RevisionKind::Save,
                       Provenance::observed(),
                       {},
                       bytes_of(texts[i])});
    }
    log::CaptureLog log;
    capture_pages_with_stores(f.db, &account, nullptr, "v1", pages);
    // The first page stays here; the read is tried again for the next,
    // which goes on the vault's plane to be published.
    EXPECT_EQ(f.text("SELECT group_concat(path || ':' || hex(substr(plane, 1, 1)) || ':' || "
                     "shared, ',') FROM (SELECT * FROM history_records ORDER BY path)"),
              "p0.md:00:2,p1.md:05:0,p2.md:05:0");
    EXPECT_EQ(log.with_message(c.warning).size(), 1u);
  }
}

TEST(HistoryCapture, TheApplicationsStoresAreUsedWhenRegistered) {
  // The fixture is told not to create a history store, so the check that no vault folder appears
  // means something. It is declared before the app and so outlives it.
  HistoryFixture f(false);
  platform::shell::App app({"nolvi", "0"});
  log::CaptureLog log;
  // Nothing registered: the write records nothing and no store appears.
  capture_written_page(app, "v1", "a.md", RevisionKind::Save, Provenance::observed(), {},
                       bytes_of("A"));
  EXPECT_TRUE(local_actors(app).empty());
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "data" / "v1"));
  EXPECT_TRUE(log.events().empty());

  // The fixture owns the database, so the shared pointer gets a deleter that does nothing; a
  // normal one would destroy it a second time.
  app.states().manage(std::shared_ptr<db::HistoryDb>(&f.db, [](db::HistoryDb*) {}));
  auto account =
      std::make_shared<nolvi::test::TestAccountStore>(f.dir.path() / "account.db", f.exhaustion);
  account->set_actor(77);
  account->set_root("v1", id(5));
  // Registered under the base type, because states are kept by type and the test store's own type
  // would be a different entry.
  app.states().manage<kernel::account::AccountStore>(account);
  app.states().manage(std::make_shared<SyncPageRegistry>(SyncPageRegistry{
      [](std::string_view, std::string_view) -> Result<std::optional<PageId>> { return id(7); }}));
  const auto actors = local_actors(app);
  EXPECT_EQ(actors, std::vector<std::uint64_t>{77});
  // The actors were read beforehand and are handed in with the write. The registry answers id(7)
  // for whatever path it is asked, which fixes the page id expected below.
  capture_written_page(app, "v1", "a.md", RevisionKind::Save, Provenance::observed(), actors,
                       bytes_of("A"));
  auto page = f.db.page_id_at_path("v1", "a.md");
  ASSERT_TRUE(page && *page);
  EXPECT_EQ(**page, sync_protocol::history::history_page_id(id(5), id(7)));

  // An actor that cannot be read gives no actors, with a warning.
  account->available = false;
  EXPECT_TRUE(local_actors(app).empty());
  EXPECT_EQ(log.with_message(kActorUnreadable).size(), 1u);
}

}  // namespace
}  // namespace nolvi::features::history::capture

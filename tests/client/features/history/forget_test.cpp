/*
 * Exercises the erasing of deleted pages' history, from the single forget record up to the
 * commands that take ids as hex text. Most tests start from Forgetting, which fills a store and an
 * account store, call forget_pages or a command, and then read the tables back as text. They check
 * which records replace the erased revisions, under which plane, actor and time, and that a
 * refused request leaves the store as it was. Whether the vault has a root set in the account
 * store decides between a local forget and one meant for publishing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "client/features/history/bind/bind.hpp"
#include "client/features/history/commands/commands.hpp"
#include "client/features/history/history.hpp"
#include "client/support/sql_rows.hpp"
#include "client/support/test_account_store.hpp"
#include "history_fixture.hpp"

namespace nolvi::features::history {
namespace {

using capture::PageId;
using test::HistoryFixture;
using test::id;

// Later than the minted times the fixture and tests insert, so a forget stamped with it sorts
// after the revisions it covers.
constexpr std::int64_t kNow = 50'000'000;

// Binary mode keeps the bytes as they are on disk, so two reads can be compared to show that a
// call wrote nothing to the file.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes two lower-case digits per byte, high half first, so 0xab becomes "ab" and a whole id
// becomes 32 digits.
std::string hex(const PageId& page) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : page) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Answers "not configured" for any vault, as a success and not as an error. With it the commands
// still serve v1, which has rows in the store, and refuse v2 as unknown.
const kernel::cache_db::ConfiguredVaultLookup kNoneConfigured = [](std::string_view) {
  return Result<bool>(false);
};

// A store with two deleted groups and a live page, and an account store
// whose device actor is 7: sync off until a root is set.
struct Forgetting : HistoryFixture {
  // Built after the HistoryFixture base and destroyed before it, which it needs because it uses
  // the base's directory and exhaustion.
  nolvi::test::TestAccountStore account{dir.path() / "account.db", exhaustion};

  Forgetting() {
    account.set_actor(7);
    // Pages 3 and 5 are one document, deleted twice.
    page(id(3), std::nullopt, "old.md", 1000);
    page(id(5), std::nullopt, "new.md", 2000);
    // The blob literal is one byte followed by fifteen zero bytes, the same value as id(5) or
    // id(3). Page 3 is the canonical one, so the group is listed under its id.
    exec("INSERT INTO history_aliases (alias, canonical) VALUES (x'05" + std::string(30, '0') +
         "', x'03" + std::string(30, '0') + "')");
    // The revisions hold different texts, so a test can tell from the remaining content rows which
    // ones were swept.
    insert(revision_of(id(3), 1, 1000, "first"));
    insert(revision_of(id(5), 2, 2000, "second"));
    // Another deleted page, and a live one.
    page(id(8), std::nullopt, "other.md", 1500);
    insert(revision_of(id(8), 3, 1500, "other"));
    page(id(9), "live.md");
    insert(revision_of(id(9), 4, 1500, "live"));
  }

  // Replaces the scope's time with kNow to make minted times predictable. Tests build a new scope
  // for each call, after any change to the account's root.
  ForgetScope scope() {
    ForgetScope s = forget_scope(db, &account, "v1");
    s.now_ms = kNow;
    return s;
  }
  std::string rows(std::string_view sql) { return nolvi::test::sql_rows(conn(), sql); }
  // The nonce is shown only as present or not, since its bytes are not something a test can spell
  // out. The ordering keeps the text stable.
  std::string records() {
    return rows(
        "SELECT kind, hex(page), hex(plane), hex(actor), minted_at_ms, shared, nonce IS NOT NULL "
        "FROM history_records ORDER BY page, plane, minted_at_ms");
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    auto pages = list_deleted_pages(db, "v1");
    EXPECT_TRUE(pages) << pages.error().message();
    if (pages) {
      for (const auto& p : *pages) out.push_back(p.retired_path);
    }
    return out;
  }
};

TEST(HistoryForgetRecord, ItsCoordinateComesFromTheFloorOrFallsBackToLocal) {
  HistoryFixture f;
  f.page(id(1), std::nullopt, "a.md", 10);
  nolvi::test::TestAccountStore account(f.dir.path() / "account.db", f.exhaustion);
  account.set_actor(7);
  account.set_root("v1", id(4));
  const capture::CapturePlane synced = capture::capture_plane(f.db, &account, "v1", false);
  ASSERT_EQ(synced.plane, id(4));

  // The argument after the plane becomes the shared value: 0 gives the record a 24-byte nonce, 2
  // leaves it without one. The result says whether the record had to fall back to actor 0.
  auto pending = bind::mint_forget(f.conn(), id(1), synced, id(4), 0, 123);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_FALSE(*pending);
  auto local = bind::mint_forget(f.conn(), id(1), synced, id(6), 2, 124);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_FALSE(*local);
  // Without the floor the record stays on this device under actor 0.
  account.exec("DROP TABLE history_seq_floor");
  auto degraded = bind::mint_forget(f.conn(), id(1), synced, id(4), 0, 125);
  ASSERT_TRUE(degraded) << degraded.error().message();
  EXPECT_TRUE(*degraded);

  // Actor 7 gets seq 1 and then 2 although the planes differ, so both numbers come from one
  // series. The fallback record has actor 0 and seq 1, and is stored with shared 2 and no nonce
  // although 0 was asked for.
  EXPECT_EQ(nolvi::test::sql_rows(
                f.conn(),
                "SELECT kind, hex(plane), hex(actor), seq, minted_at_ms, own, shared, "
                "length(nonce), path IS NULL AND content IS NULL FROM history_records ORDER BY "
                "minted_at_ms"),
            "forget|04000000000000000000000000000000|0000000000000007|1|123|1|0|24|1\n"
            "forget|06000000000000000000000000000000|0000000000000007|2|124|1|2|NULL|1\n"
            "forget|04000000000000000000000000000000|0000000000000000|1|125|1|2|NULL|1\n");
}

TEST(HistoryForget, WithoutAStoreOrAnAccountStoreNothingIsTouched) {
  HistoryFixture none(false);
  nolvi::test::TestAccountStore account(none.dir.path() / "account.db", none.exhaustion);
  account.set_actor(7);
  const std::vector<PageId> ids{id(3)};
  auto outcome = forget_pages(none.db, "v1", ids, forget_scope(none.db, &account, "v1"));
  ASSERT_TRUE(outcome) << outcome.error().message();
  // A missing store is not reported as unavailable: there is simply nothing to forget, and asking
  // must not create the file.
  EXPECT_EQ(*outcome, (ForgetOutcome{false, 0}));
  EXPECT_FALSE(std::filesystem::exists(none.store()));

  Forgetting f;
  const auto before = file_bytes(f.store());
  auto unavailable = forget_pages(f.db, "v1", ids, forget_scope(f.db, nullptr, "v1"));
  ASSERT_TRUE(unavailable) << unavailable.error().message();
  // With a store but no account store the answer is "unavailable", and the count stays 0 although
  // page 3 could have been forgotten.
  EXPECT_EQ(*unavailable, (ForgetOutcome{true, 0}));
  EXPECT_EQ(file_bytes(f.store()), before);
}

TEST(HistoryForget, AGroupIsForgottenOnceHoweverOftenItIsNamed) {
  Forgetting f;
  // Named twice through one member, once through the other, and two ids
  // that name nothing deleted: a live page and an unknown one.
  const std::vector<PageId> ids{id(5), id(5), id(3), id(9), id(42)};
  auto outcome = forget_pages(f.db, "v1", ids, f.scope());
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The count is of ids given, not of groups or revisions: 5, 5 and 3 each name the deleted group,
  // while 9 and 42 add nothing.
  EXPECT_EQ(*outcome, (ForgetOutcome{false, 3}));

  // Both pages of the group get their own forget record, one apiece despite the repeated ids, and
  // their revisions are gone. With no root set the records are local: shared is 2 and there is no
  // nonce.
  EXPECT_EQ(f.records(),
            "forget|03000000000000000000000000000000|00000000000000000000000000000000|"
            "0000000000000007|50000000|2|0\n"
            "forget|05000000000000000000000000000000|00000000000000000000000000000000|"
            "0000000000000007|50000000|2|0\n"
            "revision|08000000000000000000000000000000|00000000000000000000000000000000|"
            "0000000000000000|1500|2|0\n"
            "revision|09000000000000000000000000000000|00000000000000000000000000000000|"
            "0000000000000000|1500|2|0\n");
  // The page rows stay, but the paths and the marked content are cleared, so the old names do not
  // survive in them.
  EXPECT_EQ(f.rows("SELECT hex(id), path, retired_path, display_path, mark_content FROM "
                   "history_pages WHERE id IN (x'03" +
                   std::string(30, '0') + "', x'05" + std::string(30, '0') + "') ORDER BY id"),
            "03000000000000000000000000000000|NULL|NULL|NULL|NULL\n"
            "05000000000000000000000000000000|NULL|NULL|NULL|NULL\n");
  // The content only the forgotten revisions held is swept.
  EXPECT_EQ(f.rows("SELECT CAST(bytes AS TEXT) FROM history_content ORDER BY 1"), "live\nother\n");
  EXPECT_EQ(f.listed(), std::vector<std::string>{"other.md"});
  // Nothing is left to forget.
  auto again = forget_pages(f.db, "v1", std::vector<PageId>{id(3)}, f.scope());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->forgotten, 0u);
}

TEST(HistoryForget, AGroupWithALivePageIsNeitherListedNorForgotten) {
  Forgetting f;
  f.page(id(6), "again.md");
  // Page 6 joins the group through page 3, so naming page 5 below must find a live page that
  // neither id shows directly.
  f.exec("INSERT INTO history_aliases (alias, canonical) VALUES (x'06" + std::string(30, '0') +
         "', x'03" + std::string(30, '0') + "')");
  EXPECT_EQ(f.listed(), std::vector<std::string>{"other.md"});
  auto outcome = forget_pages(f.db, "v1", std::vector<PageId>{id(5)}, f.scope());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (ForgetOutcome{false, 0}));
  EXPECT_EQ(f.rows("SELECT count(*) FROM history_records WHERE kind = 'forget'"), "0\n");
}

TEST(HistoryForget, WithSyncOffFormerRootsGetALocalForgetAfterTheirLatestRecord) {
  Forgetting f;
  capture::NewRecord former = f.revision_of(id(8), 5, 7000, "former");
  former.plane = id(2);
  f.insert(former);
  // Inserted last and with the higher seq but minted earlier, so the expected time proves that the
  // latest record is chosen by minted time.
  capture::NewRecord older = f.revision_of(id(8), 6, 6000, "older");
  older.plane = id(2);
  f.insert(older);

  auto outcome = forget_pages(f.db, "v1", std::vector<PageId>{id(8)}, f.scope());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->forgotten, 1u);
  // The current plane's forget is stamped kNow. The one on plane 2 is stamped one past that
  // plane's latest record, 7000 + 1 = 7001, and not with the current time.
  EXPECT_EQ(f.rows("SELECT kind, hex(plane), minted_at_ms, shared FROM history_records WHERE "
                   "page = x'08" +
                   std::string(30, '0') + "' ORDER BY plane"),
            "forget|00000000000000000000000000000000|50000000|2\n"
            "forget|02000000000000000000000000000000|7001|2\n");
}

TEST(HistoryForget, OnASyncedVaultAForgetIsPublishedOrNothingHappens) {
  Forgetting f;
  f.account.set_root("v1", id(4));
  capture::NewRecord shared = f.revision_of(id(8), 5, 1600, "shared");
  shared.plane = id(4);
  f.insert(shared);
  // The writer connection opens first, so that only the forget could
  // change the file.
  ASSERT_TRUE(forget_pages(f.db, "v1", std::vector<PageId>{id(42)}, f.scope()));
  // Without this table no number can be had for actor 7. mint_forget alone would fall back to a
  // local record, but on a synced vault forget_pages must refuse instead and leave the store
  // untouched.
  f.account.exec("ALTER TABLE history_seq_floor RENAME TO elsewhere");
  const auto before = file_bytes(f.store());
  auto unavailable = forget_pages(f.db, "v1", std::vector<PageId>{id(8)}, f.scope());
  ASSERT_TRUE(unavailable) << unavailable.error().message();
  EXPECT_EQ(*unavailable, (ForgetOutcome{true, 0}));
  EXPECT_EQ(file_bytes(f.store()), before);

  f.account.exec("ALTER TABLE elsewhere RENAME TO history_seq_floor");
  auto outcome = forget_pages(f.db, "v1", std::vector<PageId>{id(8)}, f.scope());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->forgotten, 1u);
  // The page also had a revision on the all-zero plane from before the root was set. It is erased
  // too, yet the only record left is the one on the root's plane, with shared 0 and a nonce.
  EXPECT_EQ(f.rows("SELECT kind, hex(plane), hex(actor), minted_at_ms, shared, length(nonce) "
                   "FROM history_records WHERE page = x'08" +
                   std::string(30, '0') + "' ORDER BY plane"),
            "forget|04000000000000000000000000000000|0000000000000007|50000000|0|24\n");
}

TEST(HistoryForget, TheCommandsReadEveryIdFirst) {
  Forgetting f;
  struct Case {
    std::vector<std::string> ids;
    std::string refusal;  // empty: answered
    std::uint32_t forgotten = 0;
  };
  // An id with letters in its hex form is needed to show that upper-case input is accepted.
  f.page(id(0xab), std::nullopt, "ab.md", 10);
  f.insert(f.revision_of(id(0xab), 9, 10, "ab"));
  const std::string upper = "AB" + std::string(30, '0');
  // The refused lists start with a valid id of a deleted page, so forgetting while still reading
  // would leave a record behind. They must run before the last case, which does forget, because
  // the check for refusals expects no forget record in the whole store.
  const std::vector<Case> cases = {
      {{hex(id(3)), std::string(31, '0'), hex(id(8))},
       "io error: no such revision: " + std::string(31, '0')},
      {{hex(id(8)), std::string(33, '0')}, "io error: no such revision: " + std::string(33, '0')},
      {{hex(id(8)), "0g" + std::string(30, '0')},
       "io error: no such revision: 0g" + std::string(30, '0')},
      {{}, "", 0},
      {{upper, hex(id(42))}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    auto outcome = commands::history_forget_all(f.db, &f.account, "v1", c.ids, kNoneConfigured);
    if (c.refusal.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(*outcome, c.forgotten);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.refusal);
      EXPECT_EQ(f.rows("SELECT count(*) FROM history_records WHERE kind = 'forget'"), "0\n");
    }
  }
  auto one = commands::history_forget(f.db, &f.account, "v1", hex(id(3)), kNoneConfigured);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_TRUE(*one);
  // The first call erased the group, so a repeat finds nothing to forget and answers false without
  // an error.
  one = commands::history_forget(f.db, &f.account, "v1", hex(id(3)), kNoneConfigured);
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);
  // The command turns the "unavailable" outcome into an error of its own kind. It does so even
  // here, where page 5's group has already been forgotten.
  auto unavailable = commands::history_forget(f.db, nullptr, "v1", hex(id(5)), kNoneConfigured);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().kind(), CommandError::Kind::ForgetStoreUnavailable);
  auto unknown = commands::history_forget(f.db, &f.account, "v2", hex(id(5)), kNoneConfigured);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "vault error: unknown vault: v2");
}

TEST(HistoryDeletedCommand, RowsCarryTheGroupsIdInLowerCaseHex) {
  Forgetting f;
  auto rows = commands::history_deleted(f.db, "v1", kNoneConfigured);
  ASSERT_TRUE(rows) << rows.error().message();
  // The first row mixes both pages of the group: the id is canonical page 3's, the path and time
  // come from page 5, retired last, and the 2 revisions are one from each. The live page has no
  // row.
  EXPECT_EQ(rows->dump(),
            R"([{"id":"03000000000000000000000000000000","path":"new.md","retired_at_ms":2000,)"
            R"("revisions":2},{"id":"08000000000000000000000000000000","path":"other.md",)"
            R"("retired_at_ms":1500,"revisions":1}])");
}

}  // namespace
}  // namespace nolvi::features::history

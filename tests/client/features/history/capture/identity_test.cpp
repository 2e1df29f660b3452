/*
 * Checks how a path is tied to a history page: which page a note claims, how a page's mark of last
 * content and provenance is written and read, how aliases form a group, and whether a note at a
 * reused path counts as the same one. Claims, marks and groups are mostly tested straight on the
 * fixture's connection. The reuse questions go through f.db and so can also meet a store that is
 * absent or cannot be opened. Ambiguous is their answer whenever the stored marks settle nothing.
 */
#include <functional>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/history/db/pages.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/history.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history {
namespace {

using capture::Claim;
using capture::Observation;
using capture::PageId;
using capture::PageMark;
using capture::Provenance;
using capture::ReuseAnswer;
using test::bytes_of;
using test::HistoryFixture;
using test::id;

// No case seeds or derives this id, so a claim that returns it must have called the mint.
const PageId kFresh = id(0xEE);
const capture::Mint kMint = [] { return kFresh; };

struct PageState {
  std::optional<std::string> path;
  std::optional<std::string> retired_path;
};

// Expects a row for the page, so calling it on a claimed page also proves that the claim stored
// it.
PageState state_of(HistoryFixture& f, const PageId& page) {
  auto st = f.conn().prepare("SELECT path, retired_path FROM history_pages WHERE id = ?1");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind_blob(1, page));
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return {st->column_text(0), st->column_text(1)};
}

// COUNT(*) yields a row even when nothing matches, so a page without revisions gives 0 and not a
// failed step.
std::int64_t revisions_of(HistoryFixture& f, const PageId& page) {
  auto st = f.conn().prepare("SELECT COUNT(*) FROM history_records WHERE page = ?1");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind_blob(1, page));
  EXPECT_TRUE(st->step());
  return st->column_int64(0);
}

// One claim on "a.md". An empty given leaves the store without pages, derived is an id offered by
// the caller, and the flag in want is true when the claim is ambiguous.
struct ClaimCase {
  std::string name;
  std::function<void(HistoryFixture&)> given;
  Provenance provenance;
  std::string_view bytes;
  std::optional<PageId> derived;
  Claim want;
  // The page expected live at "a.md" afterwards besides the claimed one's
  // state; the claimed page is always live there.
  std::optional<PageId> still_retired;
};

TEST(HistoryIdentity, ClaimingThePageOfAPath) {
  // Page 1, retired from a.md at time 100 while it held "old text", with one revision.
  const auto retired_old = [](HistoryFixture& f) {
    f.page(id(1), std::nullopt, "a.md", 100, "old text");
    f.insert(f.revision(id(1), 1));
  };
  // A page live at the path is taken as it is. Otherwise the page last retired from the path is
  // the candidate, provided it has a mark. A recovery, or a restore of that very page, revives it;
  // anything else mints a fresh page, flagged ambiguous if the bytes are equal. The derived id is
  // tried only when there is no candidate, and it is not taken from another path, whether it is
  // live there or was retired from it.
  const std::vector<ClaimCase> cases = {
      {"live page",
       [](HistoryFixture& f) { f.page(id(1), "a.md"); },
       Provenance::observed(),
       "x",
       std::nullopt,
       {id(1), false},
       std::nullopt},
      {"re-created with other text",
       retired_old,
       Provenance::observed(),
       "new text",
       std::nullopt,
       {kFresh, false},
       id(1)},
      {"re-created with identical bytes",
       retired_old,
       Provenance::observed(),
       "old text",
       std::nullopt,
       {kFresh, true},
       id(1)},
      {"restore of the retired page revives it",
       retired_old,
       Provenance::restore({id(1), 9, 1}),
       "old text",
       std::nullopt,
       {id(1), false},
       std::nullopt},
      {"restore of another page is judged by bytes",
       retired_old,
       Provenance::restore({id(2), 9, 1}),
       "old text",
       std::nullopt,
       {kFresh, true},
       id(1)},
      {"recovery revives",
       retired_old,
       Provenance::recovery(),
       "unsaved",
       std::nullopt,
       {id(1), false},
       std::nullopt},
      {"the page retired last is the candidate",
       [](HistoryFixture& f) {
         // Page 1 was retired later, at 200 against 100, so it wins although its id is the
         // smaller: time is compared before id.
         f.page(id(1), std::nullopt, "a.md", 200, "old text");
         f.page(id(2), std::nullopt, "a.md", 100, "old text");
       },
       Provenance::recovery(),
       "x",
       std::nullopt,
       {id(1), false},
       id(2)},
      {"on equal times the greater id",
       [](HistoryFixture& f) {
         // Both times are 100, so the id decides and 2 beats 1. The choice then does not depend on
         // the order in which rows are read.
         f.page(id(1), std::nullopt, "a.md", 100, "old text");
         f.page(id(2), std::nullopt, "a.md", 100, "old text");
       },
       Provenance::recovery(),
       "x",
       std::nullopt,
       {id(2), false},
       id(1)},
      {"a retired page without a mark is no candidate",
       [](HistoryFixture& f) { f.page(id(1), std::nullopt, "a.md", 100); },
       Provenance::recovery(),
       "x",
       std::nullopt,
       {kFresh, false},
       id(1)},
      {"derived id new to the store",
       nullptr,
       Provenance::observed(),
       "x",
       id(7),
       {id(7), false},
       std::nullopt},
      {"derived id unbound is bound",
       [](HistoryFixture& f) { f.page(id(7), std::nullopt); },
       Provenance::observed(),
       "x",
       id(7),
       {id(7), false},
       std::nullopt},
      {"derived id retired from this path without a mark is revived",
       [](HistoryFixture& f) { f.page(id(7), std::nullopt, "a.md", 100); },
       Provenance::observed(),
       "x",
       id(7),
       {id(7), false},
       std::nullopt},
      {"derived id live elsewhere gives a fresh page, ambiguous",
       [](HistoryFixture& f) { f.page(id(7), "b.md"); },
       Provenance::observed(),
       "x",
       id(7),
       {kFresh, true},
       std::nullopt},
      {"derived id retired from another path gives a fresh page",
       [](HistoryFixture& f) { f.page(id(7), std::nullopt, "b.md", 100, "x"); },
       Provenance::observed(),
       "x",
       id(7),
       {kFresh, false},
       id(7)},
      {"a candidate wins over the derived id",
       retired_old,
       Provenance::observed(),
       "new text",
       id(7),
       {kFresh, false},
       id(1)},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFixture f;
    // Some cases pass nullptr, and calling an empty std::function throws.
    if (c.given) c.given(f);
    auto claim = capture::claim_page_for_path(
        f.conn(), "a.md", Observation{c.provenance, bytes_of(c.bytes)}, c.derived, kMint);
    ASSERT_TRUE(claim) << claim.error().message();
    EXPECT_EQ(*claim, c.want);
    const PageState now = state_of(f, claim->page);
    EXPECT_EQ(now.path, "a.md");
    EXPECT_EQ(now.retired_path, std::nullopt);
    // The page passed over must not be live as well, or a later lookup by path could find two.
    if (c.still_retired) {
      const PageState old = state_of(f, *c.still_retired);
      EXPECT_EQ(old.path, std::nullopt);
    }
  }
}

// Minting leaves the old page's history where it was: both revisions still count under page 1 and
// it is still recorded as retired from a.md, with nothing carried over to the new page.
TEST(HistoryIdentity, TheRetiredPageKeepsItsRevisionsWhenAFreshPageIsMinted) {
  HistoryFixture f;
  f.page(id(1), std::nullopt, "a.md", 100, "old text");
  f.insert(f.revision(id(1), 1));
  f.insert(f.revision(id(1), 2));
  auto claim = capture::claim_page_for_path(f.conn(), "a.md",
                                            Observation{Provenance::observed(), bytes_of("new")},
                                            std::nullopt, capture::mint_page_id);
  ASSERT_TRUE(claim);
  EXPECT_NE(claim->page, id(1));
  EXPECT_EQ(revisions_of(f, id(1)), 2);
  EXPECT_EQ(state_of(f, id(1)).retired_path, "a.md");
}

// The outer result is the read itself, the inner optional is whether a mark exists. A failed read
// also returns nullopt, but it has failed the test by then and cannot pass for "no mark".
std::optional<PageMark> mark_of(HistoryFixture& f, const PageId& page) {
  auto m = capture::read_page_mark(f.conn(), page);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : std::nullopt;
}

// A recovery or restore says more than an observation does, so observing the same bytes must not
// overwrite it. Once the bytes change the statement no longer applies, and content and provenance
// are both replaced.
TEST(HistoryIdentity, AStatedContinuitySurvivesAnObservationOfTheSameBytes) {
  const auto same = capture::content_address(bytes_of("same"));
  const auto other = capture::content_address(bytes_of("other"));
  for (const Provenance& stated : {Provenance::recovery(), Provenance::restore({id(1), 5, 3})}) {
    HistoryFixture f;
    f.page(id(1), "a.md");
    ASSERT_TRUE(capture::write_page_mark(f.conn(), id(1), same, stated));
    ASSERT_TRUE(capture::write_page_mark(f.conn(), id(1), same, Provenance::observed()));
    EXPECT_EQ(mark_of(f, id(1)), (PageMark{same, stated}));
    ASSERT_TRUE(capture::write_page_mark(f.conn(), id(1), other, Provenance::observed()));
    EXPECT_EQ(mark_of(f, id(1)), (PageMark{other, Provenance::observed()}));
  }
}

TEST(HistoryIdentity, ARestoreFromAnAliasOfThePageNamesThePageItself) {
  HistoryFixture f;
  f.page(id(1), "a.md");
  f.page(id(2), std::nullopt);
  // Makes page 2 an alias of page 1; the blobs are the two ids written out, the number in the
  // first byte and zeros after it.
  f.exec(
      "INSERT INTO history_aliases (alias, canonical) VALUES (x'02000000000000000000000000000000', "
      "x'01000000000000000000000000000000')");
  const auto hash = capture::content_address(bytes_of("t"));
  // The source {2, 4, 8} is stored as {1, 4, 8}: the alias is replaced by the page being marked,
  // while actor and seq stay as given.
  ASSERT_TRUE(capture::write_page_mark(f.conn(), id(1), hash, Provenance::restore({id(2), 4, 8})));
  EXPECT_EQ(mark_of(f, id(1)), (PageMark{hash, Provenance::restore({id(1), 4, 8})}));
  // A restore from an unrelated page keeps its source.
  ASSERT_TRUE(capture::write_page_mark(f.conn(), id(1), hash, Provenance::restore({id(3), 4, 8})));
  EXPECT_EQ(mark_of(f, id(1)), (PageMark{hash, Provenance::restore({id(3), 4, 8})}));
}

TEST(HistoryIdentity, ReadingMarks) {
  struct Case {
    std::string name;
    std::string columns;             // SET clause over a page with a 32-byte observed mark
    std::optional<Provenance> want;  // none: no mark
  };
  const std::string src_page = "x'01000000000000000000000000000000'";
  // A restore needs a 16-byte source page, an 8-byte actor and a seq above 0. If a part is absent
  // or malformed, or the label is unknown, the mark reads as observed and no error is raised.
  // Content that is not 32 bytes long means there is no mark at all. The actor is big-endian:
  // x'0000000000000102' is 1 * 256 + 2 = 258.
  const std::vector<Case> cases = {
      {"observed", "", Provenance::observed()},
      {"a complete restore",
       "mark_provenance = 'restore', mark_source_page = " + src_page +
           ", mark_source_actor = x'0000000000000102', mark_source_seq = 3",
       Provenance::restore({id(1), 258, 3})},
      {"restore without a source actor",
       "mark_provenance = 'restore', mark_source_page = " + src_page + ", mark_source_seq = 3",
       Provenance::observed()},
      {"restore with a 7-byte source actor",
       "mark_provenance = 'restore', mark_source_page = " + src_page +
           ", mark_source_actor = x'00000000000001', mark_source_seq = 3",
       Provenance::observed()},
      {"restore with a 15-byte source page",
       "mark_provenance = 'restore', mark_source_page = x'010000000000000000000000000000', "
       "mark_source_actor = x'0000000000000102', mark_source_seq = 3",
       Provenance::observed()},
      {"restore with seq 0",
       "mark_provenance = 'restore', mark_source_page = " + src_page +
           ", mark_source_actor = x'0000000000000102', mark_source_seq = 0",
       Provenance::observed()},
      {"recovery", "mark_provenance = 'recovery'", Provenance::recovery()},
      {"an unknown label", "mark_provenance = 'teleported'", Provenance::observed()},
      {"a 31-byte content", "mark_content = zeroblob(31)", std::nullopt},
      {"no content", "mark_content = NULL, mark_provenance = NULL", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFixture f;
    f.page(id(9), "a.md", std::nullopt, 0, "text");
    // An empty clause would leave "SET" with nothing after it, which is not valid SQL.
    if (!c.columns.empty()) {
      // No WHERE clause is needed, as page 9 is the only row.
      f.exec("UPDATE history_pages SET " + c.columns);
    }
    auto mark = mark_of(f, id(9));
    // ASSERT leaves the test on a mismatch, so below it a mark that is present implies that c.want
    // can be dereferenced.
    ASSERT_EQ(mark.has_value(), c.want.has_value());
    if (mark) {
      EXPECT_EQ(mark->provenance, *c.want);
    }
  }
  HistoryFixture f;
  EXPECT_EQ(mark_of(f, id(9)), std::nullopt);  // no row
}

TEST(HistoryIdentity, AnIdOfTheWrongWidthIsAnErrorNamingItsLabel) {
  HistoryFixture f;
  // The table accepts a blob of any length, so the width has to be checked on reading. Here 2
  // bytes stand where 16 are expected.
  f.exec("INSERT INTO history_pages (id, path) VALUES (x'0102', 'a.md')");
  auto live = capture::page_id_for_path(f.conn(), "a.md");
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message(), "io error: history page id: expected 16 bytes, found 2");
}

TEST(HistoryIdentity, AliasGroups) {
  HistoryFixture f;
  // Pages 5 and 1 both point to page 3. The group holds the canonical page and its aliases in
  // ascending order, and is the same whichever member is asked about.
  f.exec(
      "INSERT INTO history_aliases (alias, canonical) VALUES "
      "(x'05000000000000000000000000000000', x'03000000000000000000000000000000'), "
      "(x'01000000000000000000000000000000', x'03000000000000000000000000000000')");
  const std::vector<PageId> group = {id(1), id(3), id(5)};
  for (std::uint8_t member : {1, 3, 5}) {
    auto g = capture::alias_group(f.conn(), id(member));
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, group) << int(member);
  }
  // An id with no alias rows is a group of its own, not an empty one.
  auto alone = capture::alias_group(f.conn(), id(8));
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, std::vector<PageId>{id(8)});

  // The group of the page live at a path, through the vault's store.
  f.page(id(5), "a.md");
  auto at_path = f.db.alias_group_at_path("v1", "a.md");
  ASSERT_TRUE(at_path);
  EXPECT_EQ(*at_path, group);
  // With no page live at the path there is no id to start from, so the group is empty, unlike that
  // of a lone id.
  auto nothing = f.db.alias_group_at_path("v1", "b.md");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  // One member of the wrong width fails the whole lookup. Skipping it would return a group that
  // looks complete but is not.
  f.exec(
      "INSERT INTO history_aliases (alias, canonical) VALUES "
      "(x'0900', x'03000000000000000000000000000000')");
  auto bad = capture::alias_group(f.conn(), id(3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io error: history class member: expected 16 bytes, found 2");
}

TEST(HistoryIdentity, ThePathReuseQuestion) {
  struct Case {
    std::string name;
    std::function<void(HistoryFixture&)> given;
    std::string_view bytes;
    ReuseAnswer want;
  };
  // A live page whose mark is a recovery with equal bytes answers Same. Failing that, the retired
  // candidate is compared: other bytes give Different, while equal bytes give only Ambiguous,
  // since a new note may happen to hold the same text.
  const std::vector<Case> cases = {
      {"nothing known of the path", nullptr, "x", ReuseAnswer::Ambiguous},
      {"the bytes the retired page last held",
       [](HistoryFixture& f) { f.page(id(1), std::nullopt, "a.md", 5, "old"); }, "old",
       ReuseAnswer::Ambiguous},
      {"other bytes", [](HistoryFixture& f) { f.page(id(1), std::nullopt, "a.md", 5, "old"); },
       "new", ReuseAnswer::Different},
      {"a live page recovered with these bytes",
       [](HistoryFixture& f) {
         f.page(id(1), "a.md", std::nullopt, 0, "old");
         f.exec("UPDATE history_pages SET mark_provenance = 'recovery'");
       },
       "old", ReuseAnswer::Same},
      {"a live page observed with these bytes goes on to the retired candidate",
       [](HistoryFixture& f) {
         // The live page's bytes match, but its mark is a mere observation and settles nothing.
         // The candidate's "older" is then compared with "old", which gives Different.
         f.page(id(1), "a.md", std::nullopt, 0, "old");
         f.page(id(2), std::nullopt, "a.md", 5, "older");
       },
       "old", ReuseAnswer::Different},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFixture f;
    if (c.given) c.given(f);
    log::CaptureLog log;
    EXPECT_EQ(db::pages::path_reuse_question(f.db, "v1", "a.md", bytes_of(c.bytes)), c.want);
    EXPECT_TRUE(log.with_message(db::pages::kMarkUnreadable).empty());
  }
}

TEST(HistoryIdentity, ThePathReuseQuestionWithoutAStoreOrWithALatchedOne) {
  {
    // A vault without a store is an ordinary state: the question answers without a log event and
    // without creating the store.
    HistoryFixture f(false);
    log::CaptureLog log;
    EXPECT_EQ(db::pages::path_reuse_question(f.db, "v1", "a.md", bytes_of("x")),
              ReuseAnswer::Ambiguous);
    EXPECT_TRUE(log.events().empty());
    EXPECT_FALSE(std::filesystem::exists(f.store()));
  }
  HistoryFixture f;
  f.exec("UPDATE refinery_schema_history SET checksum = '1' WHERE version = 2");
  // The altered checksum matters when the store is opened, hence the release before the first
  // question.
  f.db.release("v1");
  log::CaptureLog log;
  EXPECT_EQ(db::pages::path_reuse_question(f.db, "v1", "a.md", bytes_of("x")),
            ReuseAnswer::Ambiguous);
  // The second question meets the latch.
  EXPECT_EQ(db::pages::path_reuse_question(f.db, "v1", "a.md", bytes_of("x")),
            ReuseAnswer::Ambiguous);
  // Both questions warn, the one that fails to open the store and the one that meets the latch.
  // The fields are checked on the second, so the latched failure is known to be reported in full.
  auto warned = log.with_message(db::pages::kMarkUnreadable);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[1].field("vault_id"), "v1");
  EXPECT_EQ(warned[1].field("path"), "a.md");
  EXPECT_TRUE(warned[1].field("error")->starts_with("io error: history store unavailable: "));
}

TEST(HistoryIdentity, ThePageIdentityOfALivePath) {
  HistoryFixture f;
  PageId page{};
  // Sixteen different bytes, A0 to AF, so that a wrong byte order or a dropped byte would show in
  // the hex string.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(0xA0 + i);
  f.page(page, "a.md");
  EXPECT_EQ(db::reads::page_identity(f.db, "v1", "a.md"), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(db::reads::page_identity(f.db, "v1", "b.md"), std::nullopt);

  HistoryFixture none(false);
  log::CaptureLog log;
  EXPECT_EQ(db::reads::page_identity(none.db, "v1", "a.md"), std::nullopt);
  EXPECT_EQ(db::reads::page_identity(none.db, "..", "a.md"), std::nullopt);
  // Two calls, one event: a store that does not exist is passed over quietly, while ".." is not
  // accepted as a vault id and is logged. The caller gets nullopt either way.
  EXPECT_EQ(log.with_message(db::reads::kIdentityUnreadable).size(), 1u);
}

// Unlike path_reuse_question, this call can return an error. An absent store and an unreadable row
// still give Ambiguous; the error is kept for history that cannot be opened.
TEST(HistoryIdentity, TheIdentityMarkVerdictFailsOnlyWhenHistoryCannotBeOpened) {
  {
    HistoryFixture f(false);
    auto none = identity_mark_verdict(f.db, "v1", "a.md", bytes_of("x"));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, ReuseAnswer::Ambiguous);
    EXPECT_FALSE(std::filesystem::exists(f.store()));
  }
  HistoryFixture f;
  f.page(id(1), "a.md", std::nullopt, 0, "old");
  // The update touches every row, so it has to run before page 2 is added, or that page would be
  // marked as a recovery too.
  f.exec("UPDATE history_pages SET mark_provenance = 'recovery'");
  f.page(id(2), std::nullopt, "b.md", 5, "old");
  // The 2-byte id breaks the lookup of bad.md alone. The store still opens, so that case expects
  // Ambiguous with a warning and not an error.
  f.exec("INSERT INTO history_pages (id, path) VALUES (x'0900', 'bad.md')");
  struct Case {
    std::string_view path;
    std::string_view bytes;
    ReuseAnswer want;
    bool warned;
  };
  // Page 1 is live at a.md and recovered with "old", hence Same. Page 2 was retired from b.md
  // holding "old", so "new" is Different and "old" Ambiguous. Nothing is known of c.md.
  const std::vector<Case> cases = {
      {"a.md", "old", ReuseAnswer::Same, false},
      {"b.md", "new", ReuseAnswer::Different, false},
      {"b.md", "old", ReuseAnswer::Ambiguous, false},
      {"c.md", "old", ReuseAnswer::Ambiguous, false},
      {"bad.md", "old", ReuseAnswer::Ambiguous, true},
  };
  for (const Case& c : cases) {
    // The path alone would not tell the two b.md cases apart.
    SCOPED_TRACE(std::string(c.path) + " " + std::string(c.bytes));
    log::CaptureLog log;
    auto verdict = identity_mark_verdict(f.db, "v1", c.path, bytes_of(c.bytes));
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_EQ(*verdict, c.want);
    EXPECT_EQ(log.with_message(db::pages::kMarkUnreadable).size(), c.warned ? 1u : 0u);
  }
  auto refused = identity_mark_verdict(f.db, "..", "a.md", bytes_of("old"));
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace nolvi::features::history

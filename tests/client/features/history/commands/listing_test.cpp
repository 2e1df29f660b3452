/*
 * Runs the history listing, the origin lookup and the history probe against a fixture's store, and
 * compares row ids, cursors and messages with values worked out by hand. Most records are stamped
 * by counting back from kNow, which is also the now passed to the calls. Paging tests feed a
 * page's next_cursor into the next call; it holds the last row's id, that row's stamp and the now
 * of the first call. Where table cases write records, a case builds its own fixture, so nothing
 * carries over. The JSON text writer is checked with hand-made rows and no store.
 */
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/features/history/commands/commands.hpp"
#include "client/features/history/commands/list.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history {
namespace {

using platform::shell::Json;
using test::id;
using Rec = test::AliasedPage::Rec;

// A fixed now in milliseconds, large enough that 1050 steps of eight days back (725,760,000,000
// ms) still leave a positive stamp. Tests that want a negative stamp write one directly.
constexpr std::int64_t kNow = 10'000'000'000'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kEightDays = 8 * 86'400'000;

// The id a row of page 1 carries.
std::string rid(std::uint64_t actor, std::uint64_t seq) {
  // Records stored under the alias, page 2, are also listed with page 1's id, so expectations use
  // this helper whichever of the two pages a record was written to.
  return commands::format_revision_id(id(1), actor, seq);
}

// Answers false, not an error, for other vaults. The bodies turn that false into "unknown vault",
// while "v1" without a store gets an empty answer.
Result<bool> only_v1(std::string_view vault_id) { return vault_id == "v1"; }

struct Listing : test::AliasedPage {
  list::Sources sources() { return {db, only_v1}; }

  // Without a cursor this asks for the newest page; without a limit the listing applies its own
  // default, 200 rows. now is a parameter so that a test can call later than kNow and see whether
  // the cursor's now wins.
  Result<list::ListPage> page_of(std::optional<std::string> cursor = std::nullopt,
                                 std::optional<std::uint32_t> limit = std::nullopt,
                                 std::int64_t now = kNow, std::string_view path = "a.md") {
    return list::history_list_body(sources(), "v1", path, cursor, limit, now);
  }
  // Saves by actor 0 holding no bytes, seq 1 to `count`, eight days apart
  // (so no two share a group), the newest eight days before now.
  void saves_eight_days_apart(int count) {
    // One transaction around the inserts. Otherwise SQLite would commit after each insert, which
    // is slow for the 1050 records of the paging test.
    exec("BEGIN");
    for (int seq = 1; seq <= count; ++seq) {
      // With count 1050, seq 1050 lands 8 days before now and seq 1 lands 8400 days before it, so
      // a higher seq means a newer record.
      add({.seq = seq, .at = kNow - (count + 1 - seq) * kEightDays, .held = "none"});
    }
    exec("COMMIT");
  }
};

// Each row's id, then "=" and its label when it has one.
std::vector<std::string> ids_of(const list::ListPage& page) {
  std::vector<std::string> out;
  for (const auto& row : page.rows) out.push_back(row.id + (row.label ? "=" + *row.label : ""));
  return out;
}

// The pieces of a long listing form one JSON value only when put together in order, so they are
// joined before parsing.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) out += piece;
  return out;
}

// Parses the written text and dumps it again with the JSON library. Equal text shows that spacing,
// escapes and number forms agree with the library's, and the field checks after it show that the
// values came through.
TEST(HistoryListing, TheListingsTextIsTheJsonLibrarysCompactForm) {
  using timeline::DeviceSpec;
  using timeline::SittingSpec;
  // The base row. A case changes its own copy, so what it sets does not reach the next case.
  timeline::VersionRow plain;
  plain.id = rid(7, 3);
  plain.stamp = 1'700'000'000'123;
  plain.group = "g1";
  plain.run = "r1";
  plain.viewable = true;
  plain.devices = {{DeviceSpec::Kind::ThisDevice, {}}};
  plain.span = SittingSpec{SittingSpec::Kind::Lasted, 90'000, 0, 0};
  struct Case {
    std::string name;
    std::function<void(timeline::VersionRow&)> change;
  };
  // A hex escape takes in as many hex digits as follow it, so the spaces after \x01 and \xfe are
  // needed: the "c" and the "e" would otherwise join the escape. The pair \xc3\xa9 is valid UTF-8,
  // while \xff and \xfe cannot occur in UTF-8.
  const std::string odd = "a \"quoted\" \\ path\n\ttab \x01 caf\xc3\xa9 \xff\xfe end";
  const std::vector<Case> cases = {
      {"a plain row", [](auto&) {}},
      {"a label and a device name to escape",
       [&](auto& r) {
         r.label = odd;
         r.devices = {{DeviceSpec::Kind::Device, odd},
                      {DeviceSpec::Kind::OtherDevice, {}},
                      {DeviceSpec::Kind::External, {}}};
       }},
      {"no devices, a role, restorable",
       [](auto& r) {
         r.devices.clear();
         r.role = timeline::RowRole::Origin;
         r.restorable = true;
         r.row_class = timeline::RowClass::Restore;
         r.content = timeline::RowContent::Damaged;
         r.band = timeline::Band::JustNow;
       }},
      {"a span and a stamp below zero",
       [](auto& r) {
         // Signed fields reach the writer with a minus sign here, once in the stamp and once
         // inside the span.
         r.stamp = -5;
         r.span = SittingSpec{SittingSpec::Kind::Spanned, 0, -20, 1'700'000'000'000};
       }},
      {"no sitting", [](auto& r) { r.span.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timeline::VersionRow row = plain;
    c.change(row);
    list::ListPage page;
    // Two copies, so that the text has a separator between rows as well as the two ends of the
    // array.
    page.rows = {row, row};
    page.next_cursor = "c:1@2";
    const std::string text = joined(list::write_list_text(page));
    // parse throws on malformed text and on invalid UTF-8, so the test already fails here if the
    // writer lets a raw \xff through.
    const auto parsed = Json::parse(text);
    // Written exactly as the JSON library writes the same value.
    EXPECT_EQ(text, parsed.dump(-1, ' ', false, Json::error_handler_t::replace));
    ASSERT_EQ(parsed["rows"].size(), 2u);
    // The parsed side can no longer hold invalid bytes, so for the odd label this equality needs
    // write_row_json to have U+FFFD in its value too.
    EXPECT_EQ(parsed["rows"][0], list::write_row_json(row));
    EXPECT_EQ(parsed["rows"][0]["id"], row.id);
    EXPECT_EQ(parsed["next_cursor"], "c:1@2");
    if (row.label) {
      // Bytes that are not UTF-8 read as U+FFFD; everything else as given.
      EXPECT_EQ(parsed["rows"][1]["label"].get<std::string>(),
                "a \"quoted\" \\ path\n\ttab \x01 caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd end");
    }
  }
  // A long listing comes in several pieces that join into one value.
  list::ListPage long_page;
  // No cursor is set on this page, and it has to be written as a JSON null.
  long_page.rows.assign(1000, plain);
  const auto pieces = list::write_list_text(long_page);
  EXPECT_GT(pieces.size(), 2u);
  const auto parsed = Json::parse(joined(pieces));
  EXPECT_EQ(parsed["rows"].size(), 1000u);
  EXPECT_TRUE(parsed["next_cursor"].is_null());
}

// Asks for the same saves with different limits: none gives 200 rows, 5000 is cut to 1000, and 0
// is raised to 1.
TEST(HistoryListing, PagesOfAThousandAndFiftySaves) {
  Listing f;
  f.saves_eight_days_apart(1050);
  // A save lies (1050 + 1 - seq) steps before now, so seq 51 lies 1000 steps back. It is the last
  // of the newest 1000 rows, which run from 1050 down to 51.
  const std::int64_t stamp_of_51 = kNow - 1000 * kEightDays;

  auto first = f.page_of();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->rows.size(), 200u);
  EXPECT_EQ(first->rows.front().id, rid(0, 1050));
  // 200 rows counted down from 1050 end at 1050 - 199 = 851.
  EXPECT_EQ(first->rows.back().id, rid(0, 851));
  ASSERT_TRUE(first->next_cursor);

  auto most = f.page_of(std::nullopt, 5000);
  ASSERT_TRUE(most) << most.error().message();
  ASSERT_EQ(most->rows.size(), 1000u);
  // The cursor names the last row given, not the first one still to come. The next page starts
  // strictly below it, at seq 50.
  EXPECT_EQ(most->next_cursor, fmt::format("{}:{}@{}", rid(0, 51), stamp_of_51, kNow));

  // A later call carries the first call's now in the cursor.
  auto rest = f.page_of(most->next_cursor, 5000, kNow + 1);
  ASSERT_TRUE(rest) << rest.error().message();
  // 1050 - 1000 leaves 50 rows, and since they reach the oldest record there is no further cursor.
  ASSERT_EQ(rest->rows.size(), 50u);
  EXPECT_EQ(rest->rows.front().id, rid(0, 50));
  EXPECT_EQ(rest->rows.back().id, rid(0, 1));
  EXPECT_EQ(rest->next_cursor, std::nullopt);

  auto one = f.page_of(std::nullopt, 0);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(ids_of(*one), std::vector<std::string>{rid(0, 1050)});
  EXPECT_TRUE(one->next_cursor);
}

// The limit is a target and not a hard cap: a page runs past it until the records of one moment or
// one group are complete. A caller has to accept more rows than it asked for.
TEST(HistoryListing, APageNeverEndsInsideAMomentOrAGroup) {
  struct Case {
    std::string_view what;
    std::function<void(Listing&)> build;
    std::uint32_t limit;
    std::vector<std::string> rows;
    bool more;
  };
  const std::vector<Case> cases = {
      {"five records of one moment, the limit after the second",
       [](Listing& f) {
         // This older record is left over after the five, so the page has to stop once the moment
         // is complete and still report a cursor.
         f.add({.seq = 1, .at = kNow - 3 * kEightDays, .held = "none"});
         // Different devices, so only the moment keeps them together.
         for (std::uint64_t seq = 4; seq <= 8; ++seq) {
           // The stamps tie here, and the expected order then follows seq from 8 down to 4, the
           // reverse of insertion.
           f.add({.seq = static_cast<std::int64_t>(seq),
                  .at = kNow - kEightDays,
                  .held = "none",
                  .actors = {seq}});
         }
       },
       2,
       {rid(0, 8), rid(0, 7), rid(0, 6), rid(0, 5), rid(0, 4)},
       true},
      {"three saves a minute apart just now",
       [](Listing& f) {
         for (int seq = 1; seq <= 3; ++seq) {
           // Seq 1 to 3 land three, two and one minutes before now and form one group. With a
           // limit of 2 the third row comes along, and as nothing older is left there is no
           // cursor.
           f.add({.seq = seq, .at = kNow - (4 - seq) * kMinute, .text = std::to_string(seq)});
         }
       },
       2,
       {rid(0, 3), rid(0, 2), rid(0, 1)},
       false},
      {"a window of hidden projections",
       [](Listing& f) {
         // The visible record is the oldest, 32 days back, behind projections at 24, 16 and 8
         // days. The newest two records are both hidden, so a listing that stopped after reading
         // two records would give an empty page and miss this row.
         f.add({.actor = 5, .seq = 1, .at = kNow - 4 * kEightDays, .own = false});
         for (int seq = 2; seq <= 4; ++seq) {
           f.add({.actor = 2,
                  .seq = seq,
                  .at = kNow - (5 - seq) * kEightDays,
                  .kind = "projection",
                  .actors = {5}});
         }
       },
       2,
       {rid(5, 1)},
       false},
      {"a named version of a listed revision",
       [](Listing& f) {
         f.add({.seq = 1, .at = kNow - 2 * kEightDays, .text = "a"});
         f.add({.seq = 2, .at = kNow - kEightDays, .text = "b"});
         // The checkpoint is minted 10 ms before now but names the moment of seq 1, so it becomes
         // the label on that row and adds no third row.
         f.checkpoint(3, kNow - 10, 1, "Draft", kNow - 2 * kEightDays, "a");
       },
       5,
       {rid(0, 2), rid(0, 1) + "=Draft"},
       false},
  };
  for (const Case& c : cases) {
    Listing f;
    c.build(f);
    auto page = f.page_of(std::nullopt, c.limit);
    ASSERT_TRUE(page) << c.what << ": " << page.error().message();
    EXPECT_EQ(ids_of(*page), c.rows) << c.what;
    EXPECT_EQ(page->next_cursor.has_value(), c.more) << c.what;
  }
}

// A cursor reads as page:actor:seq:stamp@now. The table begins with texts refused with the message
// for an unknown revision and ends with unusual ones that are still answered.
TEST(HistoryListing, Cursors) {
  Listing f;
  f.page(id(9), "b.md");
  f.add({.seq = 1, .at = kNow - 2 * kEightDays, .held = "none"});
  f.add({.seq = 2, .at = kNow - kEightDays, .held = "none", .page = 2});
  // A well-formed cursor up to its now; the cases add the ending. An empty now and "-1" are
  // refused, "+7" is accepted. A now of 7 lies long before both stamps and the rows are still
  // given, so now does not limit which rows are listed.
  const std::string below_2 = fmt::format("{}:{}", rid(0, 2), kNow - kEightDays);
  // Page 2 is an alias of page 1, so a cursor written with its id has to continue the same
  // listing.
  const std::string alias_id = commands::format_revision_id(id(2), 0, 2);
  const std::string other_page = commands::format_revision_id(id(9), 0, 2);
  struct Case {
    std::string cursor;
    std::string refusal;  // empty: answered
    std::vector<std::string> rows;
  };
  // A stamp of 2^64 overflows and is refused; 2^64 - 1 is accepted and lies above both rows, so
  // seq 2 itself is given again. In "zz:0:2:5@6" it is the page id that fails, so the message
  // quotes just "zz:0:2". The cursor naming the other page is answered, but its stamp 5 lies below
  // both rows and leaves nothing to list.
  const std::vector<Case> cases = {
      {"abc", "io error: no such revision: abc", {}},
      {"abc@5", "io error: no such revision: abc@5", {}},
      {rid(0, 2) + ":x@5", "io error: no such revision: " + rid(0, 2) + ":x@5", {}},
      {below_2 + "@", "io error: no such revision: " + below_2 + "@", {}},
      {below_2 + "@-1", "io error: no such revision: " + below_2 + "@-1", {}},
      {rid(0, 2) + ":18446744073709551616@5",
       "io error: no such revision: " + rid(0, 2) + ":18446744073709551616@5",
       {}},
      {"zz:0:2:5@6", "io error: no such revision: zz:0:2", {}},
      {other_page + ":5@6", "", {}},
      {below_2 + "@+7", "", {rid(0, 1)}},
      {fmt::format("{}:{}@7", alias_id, kNow - kEightDays), "", {rid(0, 1)}},
      {rid(0, 2) + ":18446744073709551615@7", "", {rid(0, 2), rid(0, 1)}},
  };
  for (const Case& c : cases) {
    auto page = f.page_of(c.cursor);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(page) << c.cursor;
      EXPECT_EQ(page.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(page) << c.cursor << ": " << page.error().message();
    EXPECT_EQ(ids_of(*page), c.rows) << c.cursor;
    EXPECT_EQ(page->next_cursor, std::nullopt) << c.cursor;
  }
}

// A record minted by a clock that stood before 1970 has a stamp below zero;
// the cursor below it reads back, so the listing pages past it to the end.
TEST(HistoryListing, PagesGoPastStampsBelowZero) {
  Listing f;
  // Three stamps lie 24, 16 and 8 days before 1970 and one is recent, so the walk from newest to
  // oldest has to cross zero.
  f.add({.seq = 1, .at = -3 * kEightDays, .held = "none"});
  f.add({.seq = 2, .at = -2 * kEightDays, .held = "none"});
  f.add({.seq = 3, .at = -kEightDays, .held = "none"});
  f.add({.seq = 4, .at = kNow - kEightDays, .held = "none"});
  std::vector<std::string> seen;
  std::vector<std::string> cursors;
  std::optional<std::string> cursor;
  // Four rows at one per page take four calls. The bound of ten ends the loop if a cursor kept
  // leading back to the same place, and the comparison of seen rows then fails.
  for (int page = 0; page < 10; ++page) {
    auto listed = f.page_of(cursor, 1);
    ASSERT_TRUE(listed) << listed.error().message();
    for (const std::string& row : ids_of(*listed)) seen.push_back(row);
    cursor = listed->next_cursor;
    if (!cursor) break;
    cursors.push_back(*cursor);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{rid(0, 4), rid(0, 3), rid(0, 2), rid(0, 1)}));
  // Three cursors for four pages, as the last page gives none. The second one ends in
  // ":-691200000@10000000000000", with the minus sign right after the colon.
  EXPECT_EQ(cursors, (std::vector<std::string>{
                         fmt::format("{}:{}@{}", rid(0, 4), kNow - kEightDays, kNow),
                         fmt::format("{}:{}@{}", rid(0, 3), -kEightDays, kNow),
                         fmt::format("{}:{}@{}", rid(0, 2), -2 * kEightDays, kNow),
                     }));
  // Only digits follow the sign, down to the least stamp there is.
  for (std::string_view stamp : {"-", "-+5", "--5", "-9223372036854775809", "-x"}) {
    // -9223372036854775809 is one below the least 64-bit value, so it has to be refused and not
    // wrap round to a large positive stamp.
    const std::string bad = fmt::format("{}:{}@7", rid(0, 2), stamp);
    auto refused = f.page_of(bad);
    ASSERT_FALSE(refused) << stamp;
    EXPECT_EQ(refused.error().message(), "io error: no such revision: " + bad);
  }
  // The magnitude of the least 64-bit value does not fit a positive int64, so it cannot be read as
  // one and then negated. It is accepted, and no row lies below it, so the page is empty.
  auto lowest = f.page_of(fmt::format("{}:-9223372036854775808@7", rid(0, 2)));
  ASSERT_TRUE(lowest) << lowest.error().message();
  EXPECT_EQ(ids_of(*lowest), std::vector<std::string>{});
}

// A row's band depends on its distance from now. If a later page used its own now, one listing
// read in several pages could place its rows in bands that do not fit together.
TEST(HistoryListing, LaterPagesAreAgedFromTheFirstPagesNow) {
  Listing f;
  f.add({.seq = 1, .at = kNow - 4 * kMinute, .text = "a"});
  // The external kind keeps this record out of the group of seq 1; grouped rows would both come on
  // the first page despite the limit of 1.
  f.add({.seq = 2, .at = kNow - kMinute, .kind = "external", .text = "b"});
  auto first = f.page_of(std::nullopt, 1);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(ids_of(*first), std::vector<std::string>{rid(0, 2)});
  ASSERT_TRUE(first->next_cursor);

  auto second = f.page_of(first->next_cursor, 1, kNow + 3'600'000);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(ids_of(*second), std::vector<std::string>{rid(0, 1)});
  // The call is made an hour later, yet the row is aged from the cursor's now: 4 minutes, not 64.
  EXPECT_EQ(second->rows[0].band, timeline::Band::JustNow);
  // Without the cursor the same row is an hour older.
  auto fresh = f.page_of(std::nullopt, 5, kNow + 3'600'000);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->rows.back().band, timeline::Band::EarlierToday);
}

// A path bound to a page without records, a path bound to nothing and a vault without a store give
// the same empty listing, and none of them is an error.
TEST(HistoryListing, WhatAPathWithoutRowsAnswers) {
  Listing f;
  f.page(id(9), "empty.md");
  f.add({.seq = 1, .at = 1000, .held = "none", .page = 2});
  auto aliased = f.page_of();
  ASSERT_TRUE(aliased) << aliased.error().message();
  EXPECT_EQ(ids_of(*aliased), std::vector<std::string>{rid(0, 1)});

  for (std::string_view path : {"empty.md", "nowhere.md"}) {
    auto page = f.page_of(std::nullopt, std::nullopt, kNow, path);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->rows.empty()) << path;
    EXPECT_EQ(joined(list::write_list_text(*page)), R"({"rows":[],"next_cursor":null})");
  }

  test::HistoryFixture bare(false);
  auto no_store = list::history_list_body({bare.db, only_v1}, "v1", "a.md", {}, {}, kNow);
  ASSERT_TRUE(no_store) << no_store.error().message();
  EXPECT_TRUE(no_store->rows.empty());
}

// The origin row's id, class and role, or "null".
std::string origin_of(Listing& f, std::string_view path = "a.md") {
  auto row = list::history_origin_body(f.sources(), "v1", path, kNow);
  // On an error this expectation has already failed the test, so the "null" returned below avoids
  // reading a missing value and cannot hide the failure.
  EXPECT_TRUE(row) << row.error().message();
  if (!row || row->is_null()) return "null";
  return fmt::format("{} {} {}", (*row)["id"].get<std::string>(),
                     (*row)["class"].get<std::string>(), (*row)["role"].get<std::string>());
}

// The origin body and the listing's origin mark are checked side by side. They agree in these
// cases but for one: when just a named version remains, the body answers null while the listing
// still marks that row.
TEST(HistoryOrigin, WhereAPagesHistoryBegins) {
  struct Case {
    std::string_view what;
    std::function<void(Listing&)> build;
    std::string origin;
    std::vector<std::string> listed_origins;  // rows the listing marks "origin"
  };
  // Ten hours in milliseconds, which puts the saves at 10:00 UTC and after on the first day of the
  // epoch.
  const std::int64_t ten = 36'000'000;
  const std::vector<Case> cases = {
      {"saves at 10:00, 10:05 and 10:07",
       [ten](Listing& f) {
         f.add({.seq = 1, .at = ten, .text = "a"});
         f.add({.seq = 2, .at = ten + 5 * kMinute, .text = "b"});
         f.add({.seq = 3, .at = ten + 7 * kMinute, .text = "c"});
       },
       rid(0, 1) + " save origin",
       {rid(0, 1)}},
      {"the oldest revision is a hidden projection",
       [](Listing& f) {
         // This record is the oldest but hidden, so the origin moves on to actor 5's record at
         // 2000.
         f.add({.actor = 2, .seq = 1, .at = 1000, .kind = "projection", .actors = {5}});
         f.add({.actor = 5, .seq = 2, .at = 2000, .own = false});
         f.add({.actor = 5, .seq = 3, .at = 3000, .text = "y", .own = false});
       },
       rid(5, 2) + " save origin",
       {rid(5, 2)}},
      {"a named version older than every remaining revision",
       [](Listing& f) {
         // Minted at 9000 and with the highest seq, but it stands for the moment 500, before the
         // save at 1000. Neither insertion order nor mint time decides the origin.
         f.checkpoint(9, 9000, 3, "Old", 500, "gone");
         f.add({.seq = 1, .at = 1000, .text = "a"});
         f.add({.seq = 2, .at = 2000, .text = "b"});
       },
       rid(0, 9) + " checkpoint origin",
       {rid(0, 9)}},
      {"only the named version remains",
       [](Listing& f) { f.checkpoint(9, 9000, 3, "Old", 500, "gone"); },
       "null",
       {rid(0, 9)}},
      {"a named version of the oldest revision",
       [](Listing& f) {
         f.add({.seq = 1, .at = 1000});
         // The checkpoint shares the stamp 1000 with seq 1, so the save stays the origin and the
         // named version does not take its place.
         f.checkpoint(2, 5000, 1, "name", 1000, "x");
       },
       rid(0, 1) + " save origin",
       {rid(0, 1)}},
  };
  for (const Case& c : cases) {
    Listing f;
    c.build(f);
    EXPECT_EQ(origin_of(f), c.origin) << c.what;
    auto page = f.page_of();
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::string> marked;
    for (const auto& row : page->rows) {
      if (row.role == timeline::RowRole::Origin) marked.push_back(row.id);
    }
    EXPECT_EQ(marked, c.listed_origins) << c.what;
  }
}

TEST(HistoryOrigin, ProbeAndOriginFollowTheBoundPath) {
  const auto probe = [](list::Sources sources, std::string_view path) {
    auto r = list::history_page_probe_body(sources, "v1", path);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->dump() : "";
  };
  constexpr std::string_view kYes = R"({"has_history":true,"disabled_spec":null})";
  constexpr std::string_view kNo =
      R"({"has_history":false,"disabled_spec":{"kind":"no_saved_versions"}})";

  Listing f;
  f.add({.seq = 1, .at = 1000});
  EXPECT_EQ(probe(f.sources(), "a.md"), kYes);
  // An assertion, because the checks below mean nothing unless the binding has moved.
  ASSERT_EQ(capture::follow_rename(f.db, "v1", "a.md", "b.md"), capture::RenameOutcome::Moved);
  EXPECT_EQ(origin_of(f, "b.md"), rid(0, 1) + " save origin");
  EXPECT_EQ(probe(f.sources(), "b.md"), kYes);
  EXPECT_EQ(origin_of(f, "a.md"), "null");
  EXPECT_EQ(probe(f.sources(), "a.md"), kNo);

  test::HistoryFixture bare(false);
  const list::Sources without_store{bare.db, only_v1};
  EXPECT_EQ(probe(without_store, "a.md"), kNo);
  auto none = list::history_origin_body(without_store, "v1", "a.md", kNow);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->is_null());
  EXPECT_FALSE(std::filesystem::exists(bare.store()));  // nothing was created

  // Having no store does not hide an unknown vault: "v1" gets empty answers above, while "zz" is
  // refused with the same message by the three bodies.
  const std::string unknown = "vault error: unknown vault: zz";
  EXPECT_EQ(list::history_origin_body(without_store, "zz", "a.md", kNow).error().message(),
            unknown);
  EXPECT_EQ(list::history_page_probe_body(without_store, "zz", "a.md").error().message(), unknown);
  EXPECT_EQ(list::history_list_body(without_store, "zz", "a.md", {}, {}, kNow).error().message(),
            unknown);
}

}  // namespace
}  // namespace nolvi::features::history

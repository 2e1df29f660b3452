// Stored part uploads: listing, reading, flagging and deleting.

#include <gtest/gtest.h>

#include "client/base/debug_quote.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

// A session row; `rest` fills the columns after the page and kind.
void insert(SyncDb& db, std::string_view page_hex, std::string_view kind,
            std::string_view rest =
                "'tok', zeroblob(32), zeroblob(24), x'c0ffee', NULL, NULL, "
                "NULL, 0") {
  // The values are spliced in as SQL text rather than bound, so a test can store wrong lengths or
  // types, such as 'yes' for covered. Nothing is escaped: a single quote in the kind would break
  // the statement.
  auto r = exec(db,
                "INSERT INTO sync_part_sessions (page, kind, token, sha256, nonce, "
                "ciphertext, cut, floor, state, covered) VALUES (x'" +
                    std::string(page_hex) + "', '" + std::string(kind) + "', " + std::string(rest) +
                    ")");
  // A failed assertion here leaves only this helper; the calling test records the failure and runs
  // on.
  ASSERT_TRUE(r) << r.error().message();
}

// Thirty-two hex digits make the 16 bytes of a page id. Rows are inserted by this text and looked
// up by page(1) and page(2), so the two spellings must stay equal.
const std::string kPageA = "01010101010101010101010101010101";
const std::string kPageB = "02020202020202020202020202020202";

TEST(SyncDbPartSessions, ListsInPageThenKindOrder) {
  Fixture f;
  auto empty = f.db->part_session_keys("v1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Inserted in neither page nor kind order, so that a listing in insertion order would not match
  // the expected one.
  insert(*f.db, kPageB, "snapshot");
  insert(*f.db, kPageA, "snapshot");
  insert(*f.db, kPageA, "compaction");
  auto keys = f.db->part_session_keys("v1");
  ASSERT_TRUE(keys);
  // Within page 1 compaction comes before snapshot, although it was stored after it.
  const std::vector<std::pair<PageId, PartKind>> want = {{page(1), PartKind::Compaction},
                                                         {page(1), PartKind::Snapshot},
                                                         {page(2), PartKind::Snapshot}};
  EXPECT_EQ(*keys, want);
}

TEST(SyncDbPartSessions, ABadRowFailsTheWholeListing) {
  const struct {
    std::string page;
    std::string kind;
    std::string error;
  } cases[] = {
      {kPageB, "Snapshot", "sync error: stored part session has an unknown kind \"Snapshot\""},
      {kPageB, "snap\xc2\x85",
       "sync error: stored part session has an unknown kind \"snap\\u{85}\""},
      {"0303", "snapshot", "io error: page_registry.page_id is not 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Fixture f;
    // A good row goes in beside the bad one: the listing must give an error, not the one key it
    // could read.
    insert(*f.db, kPageA, "snapshot");
    insert(*f.db, c.page, c.kind);
    auto keys = f.db->part_session_keys("v1");
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(), c.error);
  }
}

TEST(SyncDbPartSessions, ReadsRowsAndRefusesMalformedOnes) {
  // In the vector bytes the first byte counts the entries, and each entry is an actor and a
  // counter. So x'01' promises an entry that never comes, x'0105' stops after actor 5, and x'00'
  // is a valid empty vector that lets the read get as far as the floor. Two cases break two
  // columns at once to fix which one is reported.
  const struct {
    const char* name;
    std::string rest;
    std::string error;  // empty: reads
  } cases[] = {
      {"sha256 checked before nonce", "'t', zeroblob(31), zeroblob(23), x'', NULL, NULL, NULL, 0",
       "sync error: stored part session has a malformed sha256"},
      {"nonce", "'t', zeroblob(32), zeroblob(23), x'', NULL, NULL, NULL, 0",
       "sync error: stored part session has a malformed nonce"},
      {"cut decoded first", "'t', zeroblob(32), zeroblob(24), x'', x'01', x'01', NULL, 0",
       "sync error: decode part session cut: Hit the end of buffer, expected more data"},
      {"floor", "'t', zeroblob(32), zeroblob(24), x'', x'00', x'0105', NULL, 0",
       "sync error: decode part session floor: Hit the end of buffer, expected more data"},
      {"covered not an integer", "'t', zeroblob(32), zeroblob(24), x'', NULL, NULL, NULL, 'yes'",
       "io error: Invalid column type Text at index: 7, name: covered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    insert(*f.db, kPageA, "compaction", c.rest);
    // A malformed row is an error, distinct from the empty optional that a missing row gives.
    auto s = f.db->part_session("v1", page(1), PartKind::Compaction);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(SyncDbPartSessions, ReadsBackWhatWasStored) {
  Fixture f;
  insert(*f.db, kPageA, "snapshot");
  // The cut and floor x'010340' hold one entry, actor 3 with counter 0x40, which is 64. The state
  // x'' is present but empty, unlike the NULL of the snapshot row.
  insert(*f.db, kPageA, "compaction",
         "'tok2', zeroblob(32), randomblob(24), x'0102', x'010340', x'010340', x'', 2");
  auto snap = f.db->part_session("v1", page(1), PartKind::Snapshot);
  // Two layers are checked: the read succeeded, and it found a row.
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((*snap)->token, "tok");
  EXPECT_EQ((*snap)->kind, PartKind::Snapshot);
  EXPECT_EQ((*snap)->ciphertext, (Bytes{0xc0, 0xff, 0xee}));
  EXPECT_FALSE((*snap)->cut || (*snap)->floor || (*snap)->state);
  EXPECT_FALSE((*snap)->covered);

  auto comp = f.db->part_session("v1", page(1), PartKind::Compaction);
  ASSERT_TRUE(comp && *comp);
  EXPECT_EQ((*comp)->page, page(1));
  EXPECT_EQ((*comp)->cut, (VersionVector{.counts = {{3, 64}}}));
  EXPECT_EQ((*comp)->state, Bytes{});
  EXPECT_TRUE((*comp)->covered);  // 2 reads as true

  // A page with no session is a successful read without a value.
  auto other = f.db->part_session("v1", page(2), PartKind::Snapshot);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
}

TEST(SyncDbPartSessions, FlagAndDelete) {
  Fixture f;
  insert(*f.db, kPageA, "snapshot");
  ASSERT_TRUE(f.db->set_part_session_covered("v1", page(1), PartKind::Snapshot, true));
  EXPECT_EQ(query(*f.db, "v1", "SELECT kind, covered FROM sync_part_sessions"), "snapshot|1\n");
  ASSERT_TRUE(f.db->set_part_session_covered("v1", page(1), PartKind::Snapshot, false));
  EXPECT_EQ(query(*f.db, "v1", "SELECT kind, covered FROM sync_part_sessions"), "snapshot|0\n");

  // Missing rows: nothing created, nothing removed.
  ASSERT_TRUE(f.db->set_part_session_covered("v1", page(1), PartKind::Compaction, true));
  // Page 2 has no row, so the delete succeeds and the snapshot of page 1 must survive it.
  ASSERT_TRUE(f.db->delete_part_session("v1", page(2), PartKind::Snapshot));
  EXPECT_EQ(query(*f.db, "v1", "SELECT kind, covered FROM sync_part_sessions"), "snapshot|0\n");

  ASSERT_TRUE(f.db->delete_part_session("v1", page(1), PartKind::Snapshot));
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_part_sessions"), "0\n");
}

TEST(DebugQuote, EscapesControlsOfBothRanges) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\", "\"a\\\"b\\\\\""},
      {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"x\xc2\x85y\xc2\x9f", "\"x\\u{85}y\\u{9f}\""},
      // Printable non-ASCII stays as it is.
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::debug_quote(in), want);
}

}  // namespace
}  // namespace nolvi::features::sync::db

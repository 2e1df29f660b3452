// A page's failures, report, adoption, identity question and pending move,
// its baseline and the digest of its stored state, and the cursor and page
// texts messages show.

#include <functional>
#include <random>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

std::string failure_rows(SyncDb& db) {
  return query(db, "v1",
               "SELECT hex(page), ifnull(reason, 'NULL'), ifnull(sentence, 'NULL') "
               "FROM sync_failures ORDER BY page");
}

const std::string kHexA = "01010101010101010101010101010101";

TEST(SyncDbFailures, ConflictRules) {
  using Call = std::function<Result<void>(SyncDb&)>;
  const Call mark = [](SyncDb& db) { return db.mark_page_failed("v1", page(1)); };
  const Call clear = [](SyncDb& db) { return db.clear_page_failure("v1", page(1)); };
  auto record = [](FailureReason reason, std::optional<std::string_view> sentence) -> Call {
    return [=](SyncDb& db) { return db.record_page_failure("v1", page(1), reason, sentence); };
  };
  const struct {
    const char* name;
    std::vector<Call> calls;
    std::string rows;
  } cases[] = {
      {"marking a new page", {mark}, kHexA + "|NULL|NULL\n"},
      {"marking keeps a recorded reason",
       {record(FailureReason::Gap, {}), mark},
       kHexA + "|gap|NULL\n"},
      {"a sentence beside the generic refusal",
       {record(FailureReason::Other, "the relay is tired")},
       kHexA + "|other|the relay is tired\n"},
      {"recording without a sentence clears the old one",
       {record(FailureReason::Other, "the relay is tired"), record(FailureReason::Quota, {})},
       kHexA + "|quota|NULL\n"},
      {"recording over a mark",
       {mark, record(FailureReason::CompactionRefused, {})},
       kHexA + "|compaction_refused|NULL\n"},
      {"clearing a page not in the set", {clear}, ""},
      {"clearing removes reason and sentence", {record(FailureReason::Other, "no"), clear}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.db->mark_page_failed("v1", page(2)));
    for (const auto& call : c.calls) {
      auto r = call(*f.db);
      ASSERT_TRUE(r) << r.error().message();
    }
    // Another page's row is never touched.
    EXPECT_EQ(failure_rows(*f.db), c.rows + "02020202020202020202020202020202|NULL|NULL\n");
  }
}

TEST(SyncDbFailures, EveryReasonIsStoredUnderItsLabel) {
  const std::pair<FailureReason, std::string> cases[] = {
      {FailureReason::Equivocation, "equivocation"},
      {FailureReason::Gap, "gap"},
      {FailureReason::Quota, "quota"},
      {FailureReason::Mismatch, "mismatch"},
      {FailureReason::Other, "other"},
      {FailureReason::CompactionRefused, "compaction_refused"},
  };
  Fixture f;
  for (const auto& [reason, label] : cases) {
    ASSERT_TRUE(f.db->record_page_failure("v1", page(1), reason, std::nullopt));
    EXPECT_EQ(query(*f.db, "v1", "SELECT reason FROM sync_failures"), label + "\n");
  }
}

TEST(SyncDbReports, StoresTheVectorWhole) {
  Fixture f;
  ASSERT_TRUE(f.db->store_report("v1", page(1), VersionVector{}));
  EXPECT_EQ(query(*f.db, "v1", "SELECT hex(last_acked) FROM sync_reports"), "00\n");
  ASSERT_TRUE(f.db->store_report("v1", page(1), VersionVector{.counts = {{3, 4}, {9, 1}}}));
  ASSERT_TRUE(f.db->store_report("v1", page(1), VersionVector{.counts = {{5, 2}}}));
  // Replaced, not merged with the earlier entries.
  EXPECT_EQ(query(*f.db, "v1", "SELECT hex(last_acked) FROM sync_reports"), "010502\n");
}

TEST(SyncDbAdoptions, ReadsTheHashWithItsBits) {
  Fixture f;
  auto none = f.db->adopted_hash("v1", page(1));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // An FNV-1a hash of 2^63 + 5, stored with the same bits.
  const std::uint64_t high = (std::uint64_t{1} << 63) + 5;
  const auto stored = static_cast<std::int64_t>(high);
  ASSERT_TRUE(exec(*f.db, "INSERT INTO sync_adoptions (page, adopted_hash) VALUES (x'" + kHexA +
                              "', " + std::to_string(stored) + ")"));
  auto hash = f.db->adopted_hash("v1", page(1));
  ASSERT_TRUE(hash && *hash);
  EXPECT_LT(**hash, 0);
  EXPECT_EQ(static_cast<std::uint64_t>(**hash), high);

  ASSERT_TRUE(exec(*f.db, "UPDATE sync_adoptions SET adopted_hash = 'abc'"));
  auto text = f.db->adopted_hash("v1", page(1));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "io error: Invalid column type Text at index: 0, name: adopted_hash");
}

TEST(SyncDbPendingIdentity, ReadsTheQuestionAndItsRuling) {
  using Answer = std::optional<std::pair<PageId, std::optional<IdentityRuling>>>;
  const struct {
    const char* row;  // page, ruled; none: no row at the path
    Answer answer;
    std::string error;
  } cases[] = {
      {nullptr, std::nullopt, ""},
      {"x'01010101010101010101010101010101', NULL", std::pair{page(1), std::nullopt}, ""},
      {"x'01010101010101010101010101010101', 'same'", std::pair{page(1), IdentityRuling::Same}, ""},
      {"x'01010101010101010101010101010101', 'new'", std::pair{page(1), IdentityRuling::New}, ""},
      {"x'01010101010101010101010101010101', 'delete'", std::pair{page(1), IdentityRuling::Delete},
       ""},
      // A label no variant has, other case included, is no ruling.
      {"x'01010101010101010101010101010101', 'Same'", std::pair{page(1), std::nullopt}, ""},
      {"x'01010101010101010101010101010101', 'undecided'", std::pair{page(1), std::nullopt}, ""},
      {"x'010101010101010101010101010101', 'same'", std::nullopt,
       "io error: page_registry.page_id is not 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row ? c.row : "no row");
    Fixture f;
    ASSERT_TRUE(exec(*f.db,
                     "INSERT INTO sync_pending_identity (path, page, ruled) VALUES "
                     "('other.md', x'02020202020202020202020202020202', 'new')"));
    if (c.row) {
      ASSERT_TRUE(
          exec(*f.db, std::string("INSERT INTO sync_pending_identity (path, page, ruled) VALUES "
                                  "('notes/a.md', ") +
                          c.row + ")"));
    }
    auto got = f.db->pending_identity("v1", "notes/a.md");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.answer);
  }
}

// The pages 1 to 200 failed; clearing a list leaves exactly the others,
// however the list falls across the statements it is cleared in.
TEST(SyncDbFailures, ClearingAListClearsEachOfItsPagesAndNoOther) {
  auto run_of = [](int first, int count) {
    std::vector<PageId> pages;
    for (int n = first; n < first + count; ++n) pages.push_back(page(static_cast<std::uint8_t>(n)));
    return pages;
  };
  auto joined = [](std::vector<PageId> a, const std::vector<PageId>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* name;
    std::vector<PageId> list;
  } cases[] = {
      {"nothing", {}},
      {"one page", {page(7)}},
      {"one statement's worth", run_of(1, 64)},
      {"one past it", run_of(1, 65)},
      {"three statements, the last short", run_of(10, 150)},
      {"every failed page", run_of(1, 200)},
      {"pages that never failed among them", joined(run_of(190, 30), run_of(1, 40))},
      {"a page twice", {page(3), page(9), page(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const PageId& failed : run_of(1, 200)) ASSERT_TRUE(f.db->mark_page_failed("v1", failed));
    auto cleared = f.db->clear_page_failures("v1", c.list);
    ASSERT_TRUE(cleared) << cleared.error().message();
    std::set<PageId> left;
    for (const PageId& failed : run_of(1, 200)) left.insert(failed);
    for (const PageId& gone : c.list) left.erase(gone);
    auto rows = f.db->failed_pages("v1");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(std::vector<PageId>(left.begin(), left.end()), *rows);
  }
}

TEST(SyncDbPendingMoves, DeletesOnlyThePagesRow) {
  Fixture f;
  ASSERT_TRUE(exec(*f.db,
                   "INSERT INTO sync_pending_moves (page, from_path, mark) VALUES "
                   "(x'" +
                       kHexA +
                       "', 'a.md', NULL), "
                       "(x'02020202020202020202020202020202', 'b.md', x'00')"));
  ASSERT_TRUE(f.db->delete_pending_move("v1", page(3)));
  EXPECT_EQ(query(*f.db, "v1", "SELECT from_path FROM sync_pending_moves ORDER BY page"),
            "a.md\nb.md\n");
  ASSERT_TRUE(f.db->delete_pending_move("v1", page(1)));
  EXPECT_EQ(query(*f.db, "v1", "SELECT from_path FROM sync_pending_moves"), "b.md\n");
}

TEST(SyncDbPageFacts, OnlyWritesThatChangeARowClearTheLatch) {
  Fixture f;
  ASSERT_TRUE(f.db->mark_page_failed("v1", page(1)));
  f.exhaustion.set_disk_full(std::nullopt, true);
  // Writes that find nothing to change, and reads, leave it set.
  ASSERT_TRUE(f.db->mark_page_failed("v1", page(1)));
  ASSERT_TRUE(f.db->clear_page_failure("v1", page(2)));
  ASSERT_TRUE(f.db->delete_pending_move("v1", page(1)));
  ASSERT_TRUE(f.db->adopted_hash("v1", page(1)));
  ASSERT_TRUE(f.db->pending_identity("v1", "a.md"));
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  ASSERT_TRUE(f.db->store_report("v1", page(1), VersionVector{}));
  EXPECT_FALSE(f.exhaustion.is_data_root_full());
}

Baseline text_baseline(std::string text) {
  Baseline b;
  b.blocks.push_back({1, "paragraph", std::move(text), std::nullopt, 0, "", ""});
  return b;
}

std::int64_t changes_of(SyncDb& db) {
  auto n = db.with_conn("v1", [](Connection& c) -> Result<std::int64_t> {
    return static_cast<std::int64_t>(c.total_changes());
  });
  EXPECT_TRUE(n);
  return n ? *n : -1;
}

TEST(SyncDbBaselines, StoringTheSameBytesAgainWritesNothing) {
  Fixture f;
  ASSERT_TRUE(f.db->store_baseline("v1", page(1), text_baseline("a")));
  const std::int64_t after_first = changes_of(*f.db);
  ASSERT_TRUE(f.db->store_baseline("v1", page(1), text_baseline("a")));
  EXPECT_EQ(changes_of(*f.db), after_first);
  // Other bytes replace the row, and its mark with it.
  ASSERT_TRUE(f.db->store_baseline("v1", page(1), text_baseline("b")));
  EXPECT_EQ(changes_of(*f.db), after_first + 2);
  auto stored = f.db->load_decoded_baseline("v1", page(1));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->blocks.at(0).text, "b");
}

// A store told that its bytes are what the row held under a mark writes
// nothing while the row keeps that mark, and stores them as any store
// does once the row was written or removed since. Either way the row ends
// holding the bytes, as a plain store leaves it.
TEST(SyncDbBaselines, AStoreOfTheBytesHeldUnderAMarkFollowsTheRowSinceThatMark) {
  const Bytes held = sync_mappings_wire::codec::encode_baseline(text_baseline("held"));
  struct Case {
    const char* name;
    std::function<void(SyncDb&)> between;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"nothing since", [](SyncDb&) {}, false},
      {"other bytes stored since",
       [](SyncDb& db) { ASSERT_TRUE(db.store_baseline("v1", page(1), text_baseline("other"))); },
       true},
      {"the same bytes stored again",
       [](SyncDb& db) { ASSERT_TRUE(db.store_baseline("v1", page(1), text_baseline("held"))); },
       false},
      {"the page forgotten", [](SyncDb& db) { ASSERT_TRUE(db.forget_page("v1", page(1))); }, true},
      // A new mark over the same bytes: the store runs, and finds them.
      {"removed and stored again",
       [](SyncDb& db) {
         ASSERT_TRUE(db.forget_page("v1", page(1)));
         ASSERT_TRUE(db.store_baseline("v1", page(1), text_baseline("held")));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_FALSE(f.db->load_marked_baseline("v1", page(1)).value());
    ASSERT_TRUE(f.db->store_encoded_baseline("v1", page(1), held));
    auto read = f.db->load_marked_baseline("v1", page(1));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->bytes, held);
    ASSERT_TRUE((*read)->mark);
    EXPECT_EQ(query(*f.db, "v1", "SELECT mark FROM sync_baseline_marks"),
              std::to_string(*(*read)->mark) + "\n");
    ASSERT_NO_FATAL_FAILURE(c.between(*f.db));
    const std::int64_t before = changes_of(*f.db);
    ASSERT_TRUE(f.db->store_encoded_baseline("v1", page(1), held, (*read)->mark));
    EXPECT_EQ(changes_of(*f.db) != before, c.writes);
    EXPECT_EQ(f.db->load_baseline("v1", page(1)).value(), held);
  }
}

const std::string kPage1 = "x'" + kHexA + "'";
const std::string kPage2 = "x'02020202020202020202020202020202'";

// Everything a pass asks of a path and its page, as text: each answer or
// its error.
std::string answers(SyncDb& db, std::string_view path) {
  std::string out;
  auto add = [&](const auto& r, auto show) {
    out += r ? show(*r) : "error " + r.error().message();
    out += "; ";
  };
  auto id = db.page_id_for_path("v1", path);
  add(id, [](const std::optional<PageId>& p) { return p ? page_id_debug(*p) : "no page"; });
  add(db.load_page_register_blob("v1", kPageRegisterSql, path), [](const std::optional<Bytes>& b) {
    return b ? "register of " + std::to_string(b->size()) + " bytes" : "no register";
  });
  add(db.pending_identity("v1", path), [](const auto& q) {
    return q ? "question of " + page_id_debug(q->first) + (q->second ? " ruled" : "") : "none";
  });
  add(db.path_in_transition("v1", path), [](bool m) { return m ? "moving" : "still"; });
  add(db.vault_id("v1"), [](const auto& v) { return v ? "identity" : "no identity"; });
  if (!id || !*id) return out;
  add(db.adopted_hash("v1", **id),
      [](const std::optional<std::int64_t>& h) { return h ? std::to_string(*h) : "not adopted"; });
  add(db.has_baseline("v1", **id), [](bool b) { return b ? "baseline" : "no baseline"; });
  add(db.page_state_digest("v1", **id), [](const PageStateDigest& d) {
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  });
  return out;
}

// "p00.md", "p01.md", ...: bytewise in the order of their numbers.
std::string numbered_path(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "p%02d.md", i);
  return name;
}

// Read ahead, every answer is the one the store gives one statement at a
// time, a damaged row's error included; a write, and a commit of another
// handle between two read batches, are seen at once.
TEST(SyncDbReadAhead, AnswersAsTheStoreDoesAndNeverOutlivesItsReadBatch) {
  Fixture f;
  std::vector<std::string> paths;
  for (int i = 0; i < 70; ++i) {
    const std::string name = numbered_path(i);
    paths.push_back(name);
    if (i % 7 == 6) continue;  // a path of the list the registry lost meanwhile
    register_row(*f.db, name, page(static_cast<std::uint8_t>(i + 1)));
    if (i % 2 == 0) register_blob(*f.db, name, Bytes(static_cast<std::size_t>(i + 1), 7));
    if (i % 3 == 0) {
      ASSERT_TRUE(
          f.db->store_baseline("v1", page(static_cast<std::uint8_t>(i + 1)), text_baseline(name)));
    }
  }
  ASSERT_TRUE(f.db->confirm_through("v1", page(1), 7, 3, {}));
  ASSERT_TRUE(f.db->with_conn_write("v1", [&](Connection& c) {
    return frame_log::insert(c, page(4), 7, 1, std::vector<std::uint8_t>{1});
  }));
  ASSERT_TRUE(exec(*f.db,
                   "INSERT INTO sync_adoptions VALUES (x'05050505050505050505050505050505', -3);"
                   "INSERT INTO sync_adoptions VALUES (x'09090909090909090909090909090909', 'x');"
                   "INSERT INTO sync_pending_identity VALUES ('p02.md', " +
                       kPage2 + ", NULL), ('p03.md', " + kPage1 +
                       ", 'same'),"
                       " ('p06.md', x'0101', NULL), ('p08.md', 5, NULL);"
                       "INSERT INTO sync_transition_intents VALUES ('p10.md', 'rename', 'p14.md');"
                       "UPDATE page_registry SET page_id = x'0c0c' WHERE path = 'p11.md';"
                       "UPDATE sync_page_registers SET blob = 'text' WHERE path = 'p12.md';"));
  std::vector<std::string> plain;
  for (const auto& p : paths) plain.push_back(answers(*f.db, p));

  {
    auto batch = f.db->batch_reads("v1");
    for (std::size_t at = 0; at < paths.size(); ++at) {
      SCOPED_TRACE(paths[at]);
      f.db->read_ahead("v1", paths, at);
      EXPECT_EQ(answers(*f.db, paths[at]), plain[at]);
    }
    // A path outside what was read is asked of the store.
    f.db->read_ahead("v1", paths, 0);
    EXPECT_EQ(answers(*f.db, "p69.md"), plain[69]);
    EXPECT_EQ(answers(*f.db, "q.md"), answers(*f.reopen(), "q.md"));
    // A write in the batch's lifetime is seen by the next answer.
    ASSERT_TRUE(f.db->store_baseline("v1", page(2), text_baseline("new")));
    ASSERT_TRUE(exec(*f.db, "DELETE FROM page_registry WHERE path = 'p00.md'"));
    EXPECT_EQ(answers(*f.db, "p00.md"), answers(*f.reopen(), "p00.md"));
    EXPECT_NE(answers(*f.db, "p01.md"), plain[1]);
    EXPECT_EQ(answers(*f.db, "p01.md"), answers(*f.reopen(), "p01.md"));
  }
  // Read ahead in one batch, then a commit of another handle, then another
  // batch: nothing of the first is served in the second.
  {
    auto batch = f.db->batch_reads("v1");
    f.db->read_ahead("v1", paths, 0);
    EXPECT_EQ(answers(*f.db, "p03.md"), plain[3]);
  }
  auto other = f.reopen();
  ASSERT_TRUE(other->store_baseline("v1", page(4), text_baseline("moved on")));
  ASSERT_TRUE(other->close_vault("v1"));
  auto batch = f.db->batch_reads("v1");
  EXPECT_NE(answers(*f.db, "p03.md"), plain[3]);
  EXPECT_EQ(answers(*f.db, "p03.md"), answers(*f.reopen(), "p03.md"));
}

// What was read ahead under one read batch answers under a later one only
// while the tables it was read from are as they were: a row of one of them
// this handle changed (each table on its own, through a trigger, or a
// table emptied whole, which SQLite does without naming the rows), a
// commit of another handle or of a plain connection, or the store closed,
// between the two batches, and every answer of the later one is the
// store's, in the range read last and in one read before it alike. Rows
// of other tables (the cursors) changed meanwhile change no answer.
TEST(SyncDbReadAhead, AnswersInALaterBatchOnlyWhatTheStoreStillHolds) {
  using Change = std::function<void(Fixture&)>;
  struct Case {
    std::string name;
    Change change;
  };
  std::vector<Case> cases = {
      {"nothing changed", [](Fixture&) {}},
      {"this handle moves its cursors",
       [](Fixture& f) {
         ASSERT_TRUE(f.db->advance_cursor("v1", 9));
         ASSERT_TRUE(f.db->set_probe_after("v1", page(5)));
       }},
  };
  // One statement of this handle on each table the answers are read from,
  // about p02.md's page.
  const std::string page3 = "x'03030303030303030303030303030303'";
  for (const auto& [what, statement] : std::initializer_list<std::pair<const char*, std::string>>{
           {"stores a frontier", "INSERT INTO sync_frontier VALUES (" + page3 + ", x'01')"},
           {"logs a frame", "INSERT INTO sync_frames VALUES (" + page3 + ", 1, 1, x'01')"},
           {"stores a checkpoint",
            "INSERT INTO sync_gc VALUES (" + page3 + ", x'01', x'02', x'03')"},
           {"confirms a frame",
            "INSERT INTO sync_confirmed VALUES (" + page3 + ", 1, 4, x'', NULL)"},
           {"records an adoption", "INSERT INTO sync_adoptions VALUES (" + page3 + ", 7)"},
           {"asks an identity question",
            "INSERT INTO sync_pending_identity VALUES ('p02.md', " + page3 + ", 'same')"},
           {"states a transition intent",
            "INSERT INTO sync_transition_intents VALUES ('p65.md', 'rename', 'p66.md')"},
           {"moves a baseline's mark alone",
            "UPDATE sync_baseline_marks SET mark = mark + 100 WHERE page = " + page3},
           {"empties a table whole", "DELETE FROM sync_identity"},
           {"drops a registry row", "DELETE FROM page_registry WHERE path = 'p02.md'"},
           {"rewrites a register",
            "UPDATE sync_page_registers SET blob = x'00' WHERE path = 'p65.md'"},
           {"empties the registers whole", "DELETE FROM sync_page_registers"},
       }) {
    cases.push_back({std::string("this handle ") + what,
                     [statement](Fixture& f) { ASSERT_TRUE(exec(*f.db, statement)); }});
  }
  for (auto& [name, change] : std::initializer_list<Case>{
           {"another handle commits",
            [](Fixture& f) {
              auto other = f.reopen();
              ASSERT_TRUE(other->store_baseline("v1", page(68), text_baseline("theirs")));
              ASSERT_TRUE(exec(*other, "DELETE FROM page_registry WHERE path = 'p02.md'"));
              ASSERT_TRUE(other->close_vault("v1"));
            }},
           {"a plain connection commits",
            [](Fixture& f) {
              Connection c = raw(f.store());
              ASSERT_TRUE(
                  c.exec("INSERT INTO sync_pending_identity VALUES ('p67.md', "
                         "x'44444444444444444444444444444444', NULL);"
                         "INSERT INTO sync_transition_intents VALUES ('p01.md', 'rename', "
                         "'p65.md')"));
            }},
           {"the store is closed and a plain connection commits",
            [](Fixture& f) {
              ASSERT_TRUE(f.db->close_vault("v1"));
              Connection c = raw(f.store());
              ASSERT_TRUE(c.exec("DELETE FROM sync_baselines"));
            }},
       }) {
    cases.push_back({name, std::move(change)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<std::string> paths;
    for (int i = 0; i < 70; ++i) {
      const std::string name = numbered_path(i);
      paths.push_back(name);
      register_row(*f.db, name, page(static_cast<std::uint8_t>(i + 1)));
      register_blob(*f.db, name, Bytes(static_cast<std::size_t>(i + 1), 7));
      ASSERT_TRUE(
          f.db->store_baseline("v1", page(static_cast<std::uint8_t>(i + 1)), text_baseline(name)));
    }
    // Both ranges read, each with its page facts.
    {
      auto batch = f.db->batch_reads("v1");
      for (std::size_t at : {0, 64}) {
        f.db->read_ahead("v1", paths, at);
        (void)answers(*f.db, paths[at]);
      }
    }
    c.change(f);
    auto batch = f.db->batch_reads("v1");
    for (std::size_t at : {64, 0, 1, 2, 63, 65, 66, 67, 68}) {
      SCOPED_TRACE(paths[at]);
      f.db->read_ahead("v1", paths, at);
      EXPECT_EQ(answers(*f.db, paths[at]), answers(*f.reopen(), paths[at]));
    }
  }
}

// What a walk by page id (the sweep's) asks of a page, as text: each
// answer or its error.
std::string page_answers(SyncDb& db, const PageId& id) {
  std::string out;
  auto baseline = db.has_baseline_ahead("v1", id);
  out +=
      baseline ? (*baseline ? "baseline" : "no baseline") : "error " + baseline.error().message();
  auto gc = db.gc_cut_floor("v1", id);
  if (!gc) return out + "; error " + gc.error().message();
  if (!*gc) return out + "; no checkpoint";
  out += "; checkpoint";
  for (const VersionVector* v : {&(*gc)->first, &(*gc)->second})
    for (const auto& [actor, counter] : v->counts) out += fmt::format(" {}:{}", actor, counter);
  return out;
}

// Seventy listed pages, ids 2, 4, ... 140, every third with a baseline and
// every fourth with a checkpoint (two of them damaged, one in a column of
// the wrong type, one that does not decode); page 3, between two listed
// ones, and page 200, past them all, have both.
std::vector<PageId> walked_pages(Fixture& f) {
  std::vector<PageId> ids;
  for (int i = 0; i < 70; ++i) {
    const PageId id = page(static_cast<std::uint8_t>(2 * i + 2));
    ids.push_back(id);
    if (i % 3 == 0) {
      EXPECT_TRUE(f.db->store_baseline("v1", id, text_baseline("p")));
    }
    if (i % 4 == 0) {
      VersionVector cut;
      cut.counts[3] = 64 + static_cast<std::uint64_t>(i);
      VersionVector floor;
      floor.counts[3] = 64;
      EXPECT_TRUE(f.db->store_gc("v1", id, cut, floor, Bytes{1}));
    }
  }
  for (std::uint8_t other : {3, 200}) {
    EXPECT_TRUE(f.db->store_baseline("v1", page(other), text_baseline("q")));
    EXPECT_TRUE(f.db->store_gc("v1", page(other), {}, {}, Bytes{}));
  }
  EXPECT_TRUE(
      exec(*f.db,
           "UPDATE sync_gc SET cut = 'text' WHERE page = x'0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a';"
           "UPDATE sync_gc SET floor = x'010380' "
           "WHERE page = x'12121212121212121212121212121212'"));
  return ids;
}

// Read ahead by page id, every answer is the one the store gives one
// statement at a time, a damaged row's error included, for a listed page,
// one between them and one past them, whatever order the pages come in; a
// write in the read batch is seen at once.
TEST(SyncDbReadAhead, AWalkByPageAnswersAsTheStoreDoes) {
  Fixture f;
  const std::vector<PageId> ids = walked_pages(f);
  std::vector<std::string> plain;
  for (const PageId& id : ids) plain.push_back(page_answers(*f.db, id));
  EXPECT_EQ(plain[4],
            "no baseline; error io error: Invalid column type Text at index: 0, name: cut");
  EXPECT_EQ(plain[8],
            "no baseline; error sync error: corrupt gc floor: Hit the end of buffer, "
            "expected more data");
  {
    auto batch = f.db->batch_reads("v1");
    for (std::size_t at = 0; at < ids.size(); ++at) {
      SCOPED_TRACE(at);
      f.db->read_ahead_pages("v1", ids, at);
      EXPECT_EQ(page_answers(*f.db, ids[at]), plain[at]);
    }
    f.db->read_ahead_pages("v1", ids, 0);
    for (std::uint8_t other : {3, 200, 1})
      EXPECT_EQ(page_answers(*f.db, page(other)), page_answers(*f.reopen(), page(other)));
    // A write in the batch's lifetime is seen by the next answer.
    ASSERT_TRUE(f.db->store_gc("v1", ids[1], {}, {}, Bytes{}));
    ASSERT_TRUE(
        exec(*f.db, "DELETE FROM sync_baselines WHERE page = x'02020202020202020202020202020202'"));
    for (std::size_t at : {0, 1}) {
      EXPECT_NE(page_answers(*f.db, ids[at]), plain[at]);
      EXPECT_EQ(page_answers(*f.db, ids[at]), page_answers(*f.reopen(), ids[at]));
      f.db->read_ahead_pages("v1", ids, at);
      EXPECT_EQ(page_answers(*f.db, ids[at]), page_answers(*f.reopen(), ids[at]));
    }
  }
  // Pages out of order: what is read covers every page of the stretch.
  std::vector<PageId> shuffled(ids.rbegin(), ids.rend());
  std::swap(shuffled[1], shuffled[40]);
  auto batch = f.db->batch_reads("v1");
  for (std::size_t at = 0; at < shuffled.size(); ++at) {
    SCOPED_TRACE(at);
    f.db->read_ahead_pages("v1", shuffled, at);
    EXPECT_EQ(page_answers(*f.db, shuffled[at]), page_answers(*f.reopen(), shuffled[at]));
  }
}

// What was read ahead by page id answers under a later read batch only
// while the tables it was read from are as they were: a checkpoint or a
// baseline this handle stored or removed, a commit of another handle or of
// a plain connection between the two batches, and every answer of the
// later one is the store's, in the range read last and in one before it.
TEST(SyncDbReadAhead, AWalkByPageAnswersInALaterBatchOnlyWhatTheStoreStillHolds) {
  using Change = std::function<void(Fixture&, const std::vector<PageId>&)>;
  const std::pair<const char*, Change> cases[] = {
      {"nothing changed", [](Fixture&, const std::vector<PageId>&) {}},
      {"this handle moves a cursor",
       [](Fixture& f, const std::vector<PageId>&) { ASSERT_TRUE(f.db->advance_cursor("v1", 9)); }},
      {"this handle stores a checkpoint",
       [](Fixture& f, const std::vector<PageId>& ids) {
         ASSERT_TRUE(f.db->store_gc("v1", ids[66], {}, {}, Bytes{}));
         ASSERT_TRUE(f.db->store_gc("v1", ids[1], {}, {}, Bytes{}));
       }},
      {"this handle removes a checkpoint",
       [](Fixture& f, const std::vector<PageId>&) {
         ASSERT_TRUE(
             exec(*f.db, "DELETE FROM sync_gc WHERE page = x'02020202020202020202020202020202'"));
       }},
      {"this handle stores a baseline",
       [](Fixture& f, const std::vector<PageId>& ids) {
         ASSERT_TRUE(f.db->store_baseline("v1", ids[1], text_baseline("new")));
         ASSERT_TRUE(f.db->store_baseline("v1", ids[65], text_baseline("new")));
       }},
      {"another handle commits",
       [](Fixture& f, const std::vector<PageId>& ids) {
         auto other = f.reopen();
         ASSERT_TRUE(other->store_gc("v1", ids[65], {}, {}, Bytes{}));
         ASSERT_TRUE(other->store_baseline("v1", ids[2], text_baseline("theirs")));
         ASSERT_TRUE(other->close_vault("v1"));
       }},
      {"a plain connection commits",
       [](Fixture& f, const std::vector<PageId>&) {
         Connection c = raw(f.store());
         ASSERT_TRUE(c.exec("DELETE FROM sync_baselines; DELETE FROM sync_gc"));
       }},
      {"the store is closed and a plain connection commits",
       [](Fixture& f, const std::vector<PageId>&) {
         ASSERT_TRUE(f.db->close_vault("v1"));
         Connection c = raw(f.store());
         ASSERT_TRUE(c.exec("DELETE FROM sync_gc"));
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    const std::vector<PageId> ids = walked_pages(f);
    {
      auto batch = f.db->batch_reads("v1");
      for (std::size_t at : {0, 64}) {
        f.db->read_ahead_pages("v1", ids, at);
        (void)page_answers(*f.db, ids[at]);
      }
    }
    change(f, ids);
    auto batch = f.db->batch_reads("v1");
    // Asked before anything is read ahead in this batch, then after.
    for (std::size_t at : {64, 0, 1, 2, 63, 65, 66, 69})
      EXPECT_EQ(page_answers(*f.db, ids[at]), page_answers(*f.reopen(), ids[at])) << at;
    for (std::size_t at : {64, 0, 1, 2, 63, 65, 66, 69}) {
      SCOPED_TRACE(at);
      f.db->read_ahead_pages("v1", ids, at);
      EXPECT_EQ(page_answers(*f.db, ids[at]), page_answers(*f.reopen(), ids[at]));
    }
  }
}

// Every row a restore of the page reads moves its digest; the same bytes
// stored again and another page's rows do not.
TEST(SyncDbPageState, TheDigestFollowsEveryRowARestoreReads) {
  Fixture f;
  ASSERT_TRUE(f.db->store_baseline("v1", page(1), text_baseline("a")));
  auto digest = [&](std::uint8_t p) {
    auto d = f.db->page_state_digest("v1", page(p));
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : PageStateDigest{};
  };
  auto frame = [&](std::uint8_t p, ActorId actor, std::uint64_t seq) {
    return f.db->with_conn_write("v1", [&](Connection& c) {
      return frame_log::insert(c, page(p), actor, seq, std::vector<std::uint8_t>{1, 2, 3});
    });
  };
  VersionVector cut;
  cut.counts[7] = 64;
  VersionVector floor;
  floor.counts[7] = 64;
  VersionVector peer;
  peer.counts[9] = 1;
  using Call = std::function<Result<void>()>;
  const struct {
    const char* name;
    Call change;
    bool moves;
  } cases[] = {
      {"the same baseline again",
       [&] { return f.db->store_baseline("v1", page(1), text_baseline("a")); }, false},
      {"another page's rows",
       [&]() -> Result<void> {
         if (auto r = f.db->store_baseline("v1", page(2), text_baseline("z")); !r) return r;
         if (auto r = frame(2, 7, 1); !r) return r;
         return f.db->store_frontier("v1", page(2), peer);
       },
       false},
      {"another baseline", [&] { return f.db->store_baseline("v1", page(1), text_baseline("b")); },
       true},
      {"an own frame", [&] { return frame(1, 7, 1); }, true},
      {"a frame of another device", [&] { return frame(1, 9, 1); }, true},
      {"a frame deleted", [&] { return exec(*f.db, "DELETE FROM sync_frames WHERE actor = 9"); },
       true},
      {"the frontier", [&] { return f.db->store_frontier("v1", page(1), peer); }, true},
      {"a confirmation", [&] { return f.db->confirm_through("v1", page(1), 7, 1, {}); }, true},
      {"a re-ship floor", [&] { return f.db->set_reship_from("v1", page(1), 7, 0); }, true},
      {"a checkpoint",
       [&] { return f.db->store_gc("v1", page(1), cut, floor, std::vector<std::uint8_t>{0}); },
       true},
      // The baseline enters the digest by its mark, not its bytes: every
      // way of writing the row moves the mark.
      {"the baseline rewritten in place",
       [&] { return exec(*f.db, "UPDATE sync_baselines SET blob = x'0a' WHERE page = " + kPage1); },
       true},
      {"the baseline replaced whole",
       [&] {
         return exec(*f.db, "INSERT OR REPLACE INTO sync_baselines VALUES (" + kPage1 + ", x'0b')");
       },
       true},
      {"the baseline deleted",
       [&] { return exec(*f.db, "DELETE FROM sync_baselines WHERE page = " + kPage1); }, true},
      {"the first baseline back through the write path",
       [&] { return f.db->store_baseline("v1", page(1), text_baseline("a")); }, true},
      {"another page's baseline moved onto it",
       [&]() -> Result<void> {
         if (auto r = exec(*f.db, "DELETE FROM sync_baselines WHERE page = " + kPage1); !r)
           return r;
         return exec(*f.db,
                     "UPDATE sync_baselines SET page = " + kPage1 + " WHERE page = " + kPage2);
       },
       true},
  };
  // Each baseline has one mark, and no mark outlives its baseline.
  const auto marks = [&] {
    return query(*f.db, "v1",
                 "SELECT (SELECT count(*) FROM sync_baselines), "
                 "(SELECT count(*) FROM sync_baseline_marks), "
                 "(SELECT count(*) FROM sync_baselines JOIN sync_baseline_marks USING (page))");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PageStateDigest before = digest(1);
    auto r = c.change();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(digest(1) != before, c.moves);
    const std::string counts = marks();
    const std::string baselines = counts.substr(0, counts.find('|'));
    EXPECT_EQ(counts, baselines + "|" + baselines + "|" + baselines + "\n");
  }
  // A page with no rows at all has a digest of its own.
  EXPECT_NE(digest(3), digest(1));
}

// One page's digest read takes its columns in fewer lookups than the
// subquery a column (`baselines::state_columns`, which the read-ahead
// reads); over a seeded mix of pages, each with or without a baseline, a
// frontier, a checkpoint (empty blobs among them), frames of several
// actors with some deleted and confirmations with and without a re-ship
// floor, every page's state and merge digests are the ones that form
// gives, and so is a page with no rows at all.
TEST(SyncDbPageState, OnePagesReadGivesTheDigestOfEveryColumnsOwnSubquery) {
  Fixture f;
  std::mt19937 random(7321);
  const auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  const auto blob = [&](int max_size) {
    const int size = std::uniform_int_distribution<int>(0, max_size)(random);
    return fmt::format("randomblob({})", size);
  };
  std::vector<PageId> pages(300);
  for (PageId& id : pages)
    for (std::uint8_t& b : id) b = static_cast<std::uint8_t>(random());
  std::string sql = "BEGIN;";
  for (std::size_t n = 0; n + 1 < pages.size(); ++n) {
    const std::string id = fmt::format("x'{:02x}'", fmt::join(pages[n], ""));
    if (chance(70)) sql += fmt::format("INSERT INTO sync_baselines VALUES ({}, {});", id, blob(40));
    if (chance(60)) sql += fmt::format("INSERT INTO sync_frontier VALUES ({}, {});", id, blob(20));
    if (chance(50)) {
      sql += fmt::format("INSERT INTO sync_gc VALUES ({}, {}, {}, {});", id, blob(12), blob(12),
                         blob(4));
    }
    // Frames of the pages go in interleaved, so a page's rows are not one
    // run of rowids.
    const int frames = std::uniform_int_distribution<int>(0, 9)(random);
    for (int seq = 1; seq <= frames; ++seq) {
      sql += fmt::format("INSERT INTO sync_frames VALUES ({}, {}, {}, {});", id, seq % 3, seq,
                         blob(8));
      const PageId& other = pages[(n * 7 + seq) % (pages.size() - 1)];
      sql += fmt::format("INSERT OR IGNORE INTO sync_frames VALUES (x'{:02x}', 5, {}, x'00');",
                         fmt::join(other, ""), n * 16 + seq);
    }
    if (chance(30))
      sql += fmt::format("DELETE FROM sync_frames WHERE page = {} AND seq % 2 = 0;", id);
    for (int actor = 0; actor < 3; ++actor) {
      if (!chance(40)) continue;
      sql += fmt::format(
          "INSERT INTO sync_confirmed (page, actor, through, advisory, reship_from) "
          "VALUES ({}, {}, {}, x'', {});",
          id, actor, actor + 1, chance(50) ? "NULL" : std::to_string(actor));
    }
  }
  // The table's newest frames removed too, pages' newest rows among them.
  sql += "DELETE FROM sync_frames WHERE rowid > (SELECT max(rowid) - 20 FROM sync_frames);";
  sql += "COMMIT;";
  ASSERT_TRUE(exec(*f.db, sql));
  const auto subquery_digests = [&](const PageId& id) {
    auto r = f.db->with_conn(
        "v1", [&](Connection& conn) -> Result<std::pair<PageStateDigest, PageStateDigest>> {
          auto st = rows::prepare_bound(conn, "SELECT " + baselines::state_columns("?1"), {id});
          if (!st) return std::unexpected(std::move(st.error()));
          auto row = (*st)->step();
          if (!row || !*row) return std::unexpected(CommandError::sync("no row"));
          return std::pair{baselines::state_digest(**st, 0), baselines::merge_digest(**st, 0)};
        });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::pair<PageStateDigest, PageStateDigest>{};
  };
  std::set<PageStateDigest> distinct;
  for (const PageId& id : pages) {
    SCOPED_TRACE(page_id_debug(id));
    const auto [state, merge] = subquery_digests(id);
    auto read_state = f.db->page_state_digest("v1", id);
    auto read_merge = f.db->page_merge_digest("v1", id);
    ASSERT_TRUE(read_state && read_merge);
    EXPECT_EQ(*read_state, state);
    EXPECT_EQ(*read_merge, merge);
    distinct.insert(state);
  }
  // The mix is a mix: pages' states differ.
  EXPECT_GT(distinct.size(), pages.size() / 2);
}

TEST(PageCursor, OrdersByActorThenSeq) {
  const PageCursor a{3, 9}, b{3, 10}, c{4, 1};
  EXPECT_LT(a, b);
  EXPECT_LT(a, c);
  EXPECT_LT(b, c);
  EXPECT_EQ(a, (PageCursor{3, 9}));
  EXPECT_EQ(b.text(), "PageCursor { actor: 3, seq: 10 }");
}

TEST(PageIdDebug, ListsTheBytesInDecimal) {
  PageId id{};
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = i * 17;
  EXPECT_EQ(page_id_debug(id),
            "PageId([0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255])");
}

}  // namespace
}  // namespace nolvi::features::sync::db

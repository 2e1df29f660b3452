/*
 * Checks how history keeps page texts in little space and gives them back exactly. The first tests
 * work on byte strings alone: delta::make and delta::apply store a text as its difference from a
 * base, while delta::pack and delta::unpack shrink a whole text. The later ones go through the
 * database, where store_content writes a text whole or against a base and content_bytes follows
 * the chain of bases back to a whole text. They also cover thinning, which must not drop a base
 * that is still needed, and a store made with an older schema. Damaged data must fail the read and
 * never come back as other bytes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/delta.hpp"
#include "client/features/history/db/open.hpp"
#include "client/features/history/db/prune.hpp"
#include "client/features/history/db/reads.hpp"
#include "sqlstore/migration.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history::db {
namespace {

using history::test::bytes_of;
using history::test::HistoryFixture;
using history::test::id;

std::vector<std::uint8_t> vec(std::string_view text) { return {text.begin(), text.end()}; }

std::string lines(int n, std::string_view word = "line") {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "- " + std::string(word) + " " + std::to_string(i) + " of a page\n";
  return out;
}

TEST(HistoryDelta, RebuildsTheTargetFromTheBase) {
  const std::string page = lines(200);
  std::string changed_line = page;
  changed_line.replace(changed_line.find("line 57"), 7, "done 57");
  // The base holds first then second and the target holds them the other way round, so the
  // difference has to copy from a place in the base before the one it copied last.
  std::string moved = lines(100, "second") + lines(100, "first");
  std::string swapped = lines(100, "first") + lines(100, "second");
  std::string inserted = page;
  inserted.insert(page.find("- line 120"), "- a new line in the middle\n");
  std::string removed = page;
  removed.erase(page.find("- line 10 "), page.find("- line 30 ") - page.find("- line 10 "));
  std::string no_final_break = page.substr(0, page.size() - 1) + " and more";
  std::string binary = page;
  // A zero byte and 0xff inside the text show that differences are made on bytes, with no end of
  // string and no encoding assumed.
  binary[300] = '\0';
  binary[301] = '\xff';
  struct Case {
    std::string name;
    std::string base;
    std::string target;
    bool stored_as_delta;
  };
  for (const Case& c : {
           Case{"one line changed", page, changed_line, true},
           Case{"blocks swapped", swapped, moved, true},
           Case{"a line inserted", page, inserted, true},
           Case{"lines removed", page, removed, true},
           Case{"the last line grown", page, no_final_break, true},
           Case{"bytes that are not text", page, binary, true},
           Case{"identical", page, page, true},
           Case{"nothing in common", lines(200, "alpha"), std::string(page.size(), 'z'), false},
           Case{"an empty base", "", page, false},
           Case{"an empty target", page, "", false},
           Case{"a short page", "a\n", "b\n", false},
       }) {
    SCOPED_TRACE(c.name);
    const auto base = vec(c.base);
    const auto target = vec(c.target);
    auto ops = delta::make(base, target);
    // No difference is offered when the texts share nothing, when either side is empty or when the
    // page is very short. The caller then has to store the text whole.
    ASSERT_EQ(ops.has_value(), c.stored_as_delta);
    if (!ops) continue;
    // A difference is worth a chain of reads only when it is much smaller than the text, here less
    // than half of it.
    EXPECT_LT(ops->size(), target.size() / 2);
    auto back = delta::apply(base, *ops, target.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, target);
  }
}

TEST(HistoryDelta, WhatAChangedLineKeepsIsCopied) {
  // Long lines, as paragraphs and task lists have: a change inside one
  // line is stored as that change, not as the whole line again.
  std::string paragraph;
  for (int i = 0; i < 40; ++i) paragraph += "A sentence " + std::to_string(i) + " of prose. ";
  const std::string prose = lines(20) + paragraph + "\n" + lines(20, "after");
  std::string tasks;
  for (int i = 0; i < 200; ++i) tasks += "- [ ] task " + std::to_string(i) + " to tick today\n";
  struct Case {
    std::string name;
    std::string base;
    std::string target;
  };
  // Replaces the first match, so each search text is chosen to occur where the change is meant to
  // be.
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.find(from), from.size(), to);
  };
  for (const Case& c : {
           Case{"a word fixed mid-paragraph", prose, replaced(prose, "sentence 17", "phrase 17")},
           Case{"a word fixed in two places", prose,
                replaced(replaced(prose, "sentence 9 ", "clause 9 "), "sentence 31", "clause 31")},
           Case{"a task ticked and dated", tasks,
                replaced(tasks, "- [ ] task 120 to tick today\n",
                         "- [x] task 120 to tick today \u2705 2026-12-30\n")},
           Case{"a paragraph split in two", prose,
                replaced(prose, "of prose. A sentence 20", "of prose.\n\nA sentence 20")},
       }) {
    SCOPED_TRACE(c.name);
    const auto base = vec(c.base);
    const auto target = vec(c.target);
    auto ops = delta::make(base, target);
    ASSERT_TRUE(ops);
    // The paragraph alone has 10 * 23 + 30 * 24 = 950 bytes on one line, so a difference that
    // repeated the changed line could not stay below 64.
    EXPECT_LT(ops->size(), 64u);
    auto back = delta::apply(base, *ops, target.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, target);
  }
}

TEST(HistoryDelta, PackedTextsUnpackOnlyWhole) {
  const auto text = vec(lines(300));
  auto packed = delta::pack(text);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), text.size() / 4);
  auto back = delta::unpack(*packed, text.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
  // Bytes that do not shrink are not packed.
  std::vector<std::uint8_t> noise(4096);
  // A fixed seed gives the same noise on every run.
  std::mt19937 random(3);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  // An empty answer tells the caller to keep the bytes as they are.
  EXPECT_FALSE(delta::pack(noise));
  auto truncated = *packed;
  truncated.resize(truncated.size() / 2);
  auto flipped = *packed;
  // Flips one bit in the middle, so the length is still right and the damage has to be found in
  // the data.
  flipped[flipped.size() / 2] ^= 0x40;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> packed;
    std::uint64_t size;
  };
  // The expected size must be met exactly, so one byte too few and one too many are both refused.
  // The last case hands over the plain text itself, which has the right length but is not in the
  // packed form.
  for (const Case& c : {
           Case{"a shorter size than it makes", *packed, text.size() - 1},
           Case{"a longer size than it makes", *packed, text.size() + 1},
           Case{"cut short", truncated, text.size()},
           Case{"a damaged byte", flipped, text.size()},
           Case{"not packed at all", text, text.size()},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(delta::unpack(c.packed, c.size));
  }
}

TEST(HistoryDelta, DamagedOperationsAreRefused) {
  const auto base = vec(lines(100));
  std::string target_text = lines(100);
  target_text.replace(target_text.find("line 50"), 7, "done 50");
  const auto target = vec(target_text);
  auto ops = delta::make(base, target);
  ASSERT_TRUE(ops);
  // An operation starts with a varint that holds the length shifted left by one, with the kind in
  // the lowest bit. 20 << 1 = 40 means copy 20 bytes, and (20 << 1) | 1 = 41 means that 20 literal
  // bytes follow.
  struct Case {
    std::string name;
    std::vector<std::uint8_t> ops;
    std::uint64_t size;
  };
  // Loses the final byte, so the operations end before they have made the whole text.
  auto truncated = *ops;
  truncated.pop_back();
  // In the copy case 0xff 0x7f reads as 127 + 127 * 128 = 16383, while the base has 10 * 19 + 90 *
  // 20 = 1990 bytes. The literal case promises 20 bytes and brings one. The empty operation is
  // refused although its length of 0 agrees with the size asked for, so operations that do nothing
  // cannot pad the data. The last case sets the continuation bit on twelve bytes, more than the
  // ten a 64-bit number can need.
  for (const Case& c : {
           Case{"a size other than the text's", *ops, target.size() + 1},
           Case{"cut short", truncated, target.size()},
           Case{"a copy past the base", {static_cast<std::uint8_t>(20 << 1), 0xff, 0x7f}, 20},
           Case{"a literal past the operations",
                {static_cast<std::uint8_t>((20 << 1) | 1), 'a'},
                20},
           Case{"an empty operation", {0, 0}, 0},
           Case{"a varint that never ends", std::vector<std::uint8_t>(12, 0xff), 5},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(delta::apply(base, c.ops, c.size));
  }
}

struct ContentFixture : HistoryFixture {
  // Stores each text against the one before it, as captures of one page
  // do, handing over the base's bytes (nothing is read back, so nothing is
  // rebuilt and kept in memory).
  std::vector<std::string> store_all(const std::vector<std::string>& texts) {
    // Empty for the first text, which is therefore stored whole and begins the chain.
    std::optional<ContentBase> base;
    for (const std::string& t : texts) {
      const auto hash = capture::content_address(bytes_of(t));
      auto r = store_content(conn(), hash, bytes_of(t), true, base);
      EXPECT_TRUE(r) << r.error().message();
      // Each text becomes the base of the next, so the depth grows by one with every text until a
      // new chain begins.
      base = ContentBase{hash, bytes_of(t), true};
    }
    return texts;
  }
  std::string read(std::string_view text) {
    auto got = content_bytes(conn(), capture::content_address(bytes_of(text)));
    EXPECT_TRUE(got) << got.error().message();
    if (!got || !*got) return "<none>";
    return std::string((*got)->begin(), (*got)->end());
  }
  std::int64_t count(std::string_view sql) {
    auto r = conn().query_text(sql);
    // A failed or empty query gives -1, so it cannot pass for a count of 0.
    return r && *r ? std::stoll(**r) : -1;
  }
};

// A page saved many times, one line changed each time. Texts rebuilt once
// are kept in memory by hash: each test has pages of its own title.
std::vector<std::string> versions(int n, std::string_view title) {
  std::vector<std::string> page;
  for (int i = 0; i < 100; ++i) page.push_back("- line " + std::to_string(i) + " of a page\n");
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    page[static_cast<std::size_t>((i * 7) % 100)] = "- version " + std::to_string(i) + " done\n";
    // The title makes the texts of one test differ from those of another, and so their hashes too.
    std::string text = "# " + std::string(title) + "\n";
    for (const auto& line : page) text += line;
    out.push_back(std::move(text));
  }
  return out;
}

TEST(HistoryContent, EveryVersionReadsBackExactlyAndTheStoreHoldsDifferences) {
  ContentFixture f;
  // Longer than one chain, so a whole text starts a second one.
  const auto texts = f.store_all(versions(600, "every version"));
  // Read in a shuffled order, so each read walks its own chain.
  std::vector<std::size_t> order(texts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (std::size_t i : order) {
    ASSERT_EQ(f.read(texts[i]), texts[i]) << "version " << i;
  }
  std::uint64_t total = 0;
  for (const auto& t : texts) total += t.size();
  // The stored bytes must come to less than a fiftieth of the texts' full length.
  EXPECT_LT(f.count("SELECT SUM(length(bytes)) FROM history_content"),
            static_cast<std::int64_t>(total / 50));
  // The size column holds the length of the rebuilt text and not that of the stored bytes, so its
  // sum equals the total of the texts.
  EXPECT_EQ(f.count("SELECT SUM(size) FROM history_content"), static_cast<std::int64_t>(total));
  // A row without a base is a whole text, and each chain starts with one.
  EXPECT_GE(f.count("SELECT count(*) FROM history_content WHERE base IS NULL"), 2);
  // Pins the depth at which a new chain begins, which bounds the number of differences one read
  // has to apply.
  EXPECT_EQ(f.count("SELECT MAX(depth) FROM history_content"), 512);
}

TEST(HistoryContent, WholeTextsAreKeptPackedWhenThatPays) {
  ContentFixture f;
  std::vector<std::uint8_t> noise(4096);
  std::mt19937 random(5);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  const std::string noisy(noise.begin(), noise.end());
  struct Case {
    std::string name;
    std::string text;
    bool packed;
  };
  for (const Case& c : {
           Case{"a page of text", lines(300, "packed"), true},
           Case{"a short page, kept as it is", "# short\n\nA few words.\n", false},
           Case{"bytes that do not shrink", noisy, false},
       }) {
    SCOPED_TRACE(c.name);
    // Called with a single text, so there is no base and the text has to be stored whole.
    f.store_all({c.text});
    // Takes the hash of the row added last, so the queries below look at this case and not at rows
    // left by earlier ones.
    const std::string hash = f.text(
                                  "SELECT hex(hash) FROM history_content ORDER BY rowid DESC "
                                  "LIMIT 1")
                                 .value_or("");
    const std::string row = " FROM history_content WHERE hex(hash) = '" + hash + "'";
    EXPECT_EQ(f.count("SELECT packed" + row), c.packed ? 1 : 0);
    EXPECT_EQ(f.count("SELECT size" + row), static_cast<std::int64_t>(c.text.size()));
    if (c.packed) {
      EXPECT_LT(f.count("SELECT length(bytes)" + row), static_cast<std::int64_t>(c.text.size()));
    } else {
      // Not packed means stored as it came, so the stored length and the size agree.
      EXPECT_EQ(f.count("SELECT length(bytes)" + row), static_cast<std::int64_t>(c.text.size()));
    }
    EXPECT_EQ(f.read(c.text), c.text);
  }
  // A text stored against a packed one reads back through it.
  const auto texts = f.store_all(versions(3, "against a packed text"));
  // The first of the three texts is the whole one at depth 0, and it must be packed for the read
  // of the third to go through a packed base.
  EXPECT_EQ(f.count("SELECT count(*) FROM history_content WHERE packed = 1 AND depth = 0 AND size "
                    "= " +
                    std::to_string(texts[0].size())),
            1);
  EXPECT_EQ(f.read(texts[2]), texts[2]);
  // A damaged packed text fails the read.
  f.exec("UPDATE history_content SET bytes = substr(bytes, 1, length(bytes) / 2) WHERE packed = 1");
  // The answer has to be an error, not half a page and not a missing text.
  EXPECT_FALSE(content_bytes(f.conn(), capture::content_address(bytes_of(lines(300, "packed")))));
}

TEST(HistoryContent, ADamagedDifferenceFailsTheReadInsteadOfAnsweringOtherBytes) {
  ContentFixture f;
  const auto texts = f.store_all(versions(3, "damaged"));
  // Flip a byte inside the literal of the last difference.
  f.exec(
      "UPDATE history_content SET bytes = CAST(replace(CAST(bytes AS TEXT), 'version 2', "
      "'version 9') AS BLOB) WHERE depth = 2");
  // "version 9" is as long as "version 2", so the operations still apply and the length still
  // agrees. The damage shows only when the rebuilt bytes are compared with the hash they were
  // asked for by.
  auto got = content_bytes(f.conn(), capture::content_address(bytes_of(texts[2])));
  EXPECT_FALSE(got);
  // A chain whose whole text is gone.
  f.exec("PRAGMA foreign_keys = OFF");
  // With foreign keys off, the whole text can be deleted while the differences still name it as
  // their base.
  f.exec("DELETE FROM history_content WHERE depth = 0");
  EXPECT_FALSE(content_bytes(f.conn(), capture::content_address(bytes_of(texts[1]))));
}

TEST(HistoryContent, ThinningKeepsTheTextsItKeepsAndLeavesNoDroppedTextAsABase) {
  ContentFixture f;
  const auto texts = f.store_all(versions(5, "thinned"));
  f.page(id(1), "p.md");
  // Gives each text a record of its own, with seq 1 to 5 and times 1000 to 1004. Thinning removes
  // records, and a text goes when no record needs it any more.
  for (std::int64_t i = 0; i < 5; ++i) {
    f.insert([&] {
      auto r = f.revision(id(1), i + 1, 1000 + i);
      r.content = capture::content_address(bytes_of(texts[static_cast<std::size_t>(i)]));
      r.content_state = "present";
      return r;
    }());
  }
  // Drop the first three: the fourth was stored against the third.
  auto report = prune::delete_records(
      f.conn(),
      {thin::Coordinate{{}, 0, 1}, thin::Coordinate{{}, 0, 2}, thin::Coordinate{{}, 0, 3}}, {0, {}},
      std::nullopt);
  ASSERT_TRUE(report) << report.error().message();
  // Reclaimed bytes are counted at the full length of the dropped texts, although the second and
  // third were stored as small differences.
  EXPECT_EQ(report->bytes_reclaimed, texts[0].size() + texts[1].size() + texts[2].size());
  EXPECT_EQ(f.count("SELECT count(*) FROM history_content"), 2);
  // The fourth text can be read only if it was stored whole before its base, the third, was
  // removed. The fifth still depends on the fourth.
  EXPECT_EQ(f.read(texts[3]), texts[3]);
  EXPECT_EQ(f.read(texts[4]), texts[4]);
  EXPECT_EQ(f.read(texts[0]), "<none>");
  // The fourth, stored whole now, is packed like any whole text.
  EXPECT_EQ(f.count("SELECT count(*) FROM history_content WHERE base IS NULL AND packed = 1"), 1);
  // Nothing left is stored against a row that is gone.
  EXPECT_EQ(f.count("SELECT count(*) FROM history_content WHERE base IS NOT NULL AND base NOT IN "
                    "(SELECT hash FROM history_content)"),
            0);
  // The retention summaries count each text at its full length.
  auto summaries = prune::load_record_summaries(f.conn());
  ASSERT_TRUE(summaries);
  std::set<std::uint64_t> lengths;
  // A set, because the five texts need not all differ in length and just the lengths that occur
  // matter here.
  for (const auto& s : *summaries) lengths.insert(s.content_len);
  EXPECT_EQ(lengths, (std::set<std::uint64_t>{texts[3].size(), texts[4].size()}));
}

TEST(HistoryContent, AStoreWrittenBeforeDifferencesOpensAndReadsTheSame) {
  test_support::TempDir dir;
  const auto path = dir.path() / "data" / "v1" / "history.db";
  std::filesystem::create_directories(path.parent_path());
  const std::string text = lines(100);
  const auto hash = capture::content_address(bytes_of(text));
  {
    auto conn = sqlstore::Connection::open(path, sqlstore::OpenMode::Create);
    ASSERT_TRUE(conn);
    // SQLite takes this setting without a full vacuum only while the database has no tables, so it
    // comes before the migrations.
    ASSERT_TRUE(conn->exec("PRAGMA auto_vacuum = INCREMENTAL"));
    // Runs the first two migrations and no more, which leaves the store as it was before texts
    // could be stored against a base.
    std::vector<sqlstore::Migration> old = {history_migrations()[0], history_migrations()[1]};
    ASSERT_TRUE(sqlstore::migrate(*conn, old, [] { return std::chrono::system_clock::now(); }));
    // Names just the columns the older schema has; there is no base, depth or packed mark to fill
    // in yet.
    auto st = conn->prepare("INSERT INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_blob(1, hash));
    ASSERT_TRUE(st->bind_blob(2, bytes_of(text)));
    ASSERT_TRUE(st->run());
    // A local-only record of actor 0 and a named version, as that schema
    // held them.
    ASSERT_TRUE(conn->exec(
        "INSERT INTO history_pages (id, path) VALUES (x'01010101010101010101010101010101', "
        "'p.md')"));
    // One statement serves both records. What a kind does not use is bound as null: the revision
    // has no checkpoint id or label, and the checkpoint has no path, revision kind, actors or
    // provenance.
    auto rec = conn->prepare(
        "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, at_ms, own, "
        "shared, path, revision_kind, actors, provenance, content, content_state, checkpoint_id, "
        "label) VALUES (zeroblob(16), zeroblob(8), ?1, ?2, x'01010101010101010101010101010101', "
        "1000, ?3, 1, 2, ?4, ?5, ?6, ?7, ?8, 'present', ?9, ?10)");
    ASSERT_TRUE(rec);
    ASSERT_TRUE(rec->bind(1, std::int64_t{41}));
    ASSERT_TRUE(rec->bind(2, std::string_view("revision")));
    ASSERT_TRUE(rec->bind_null(3));
    ASSERT_TRUE(rec->bind(4, std::string_view("p.md")));
    ASSERT_TRUE(rec->bind(5, std::string_view("save")));
    ASSERT_TRUE(rec->bind_blob(6, capture::encode_actors({})));
    ASSERT_TRUE(rec->bind(7, std::string_view("observed")));
    ASSERT_TRUE(rec->bind_blob(8, hash));
    ASSERT_TRUE(rec->bind_null(9));
    ASSERT_TRUE(rec->bind_null(10));
    ASSERT_TRUE(rec->run());
    // SQLite refuses new bindings on a statement that has run until it is reset.
    ASSERT_TRUE(rec->reset());
    // Seq 42 is the highest of actor 0, a number the draw further down depends on.
    ASSERT_TRUE(rec->bind(1, std::int64_t{42}));
    ASSERT_TRUE(rec->bind(2, std::string_view("checkpoint")));
    ASSERT_TRUE(rec->bind(3, std::int64_t{1000}));
    ASSERT_TRUE(rec->bind_null(4));
    ASSERT_TRUE(rec->bind_null(5));
    ASSERT_TRUE(rec->bind_null(6));
    ASSERT_TRUE(rec->bind_null(7));
    ASSERT_TRUE(rec->bind_blob(9, std::vector<std::uint8_t>(16, 7)));
    ASSERT_TRUE(rec->bind(10, std::string_view("kept")));
    ASSERT_TRUE(rec->run());
  }
  kernel::exhaustion::ExhaustionState exhaustion;
  HistoryDb db(dir.path() / "data", exhaustion);
  auto slot = db.slot("v1");
  ASSERT_TRUE(slot);
  // This open runs the remaining migrations on the old file, so everything below reads through the
  // new schema.
  auto conn = open_history_connection(db, **slot);
  ASSERT_TRUE(conn) << conn.error().message();
  auto got = content_bytes(*conn, hash);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), text);
  // The next text of the page is stored against the old whole one.
  std::string next = text;
  next.replace(0, 6, "- done");
  const auto next_hash = capture::content_address(bytes_of(next));
  // The base is named by hash with no bytes handed over, so its text has to be read from the row
  // the older schema wrote.
  ASSERT_TRUE(store_content(*conn, next_hash, bytes_of(next), true, ContentBase{hash, {}, false}));
  auto again = content_bytes(*conn, next_hash);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(std::string((*again)->begin(), (*again)->end()), next);
  auto base = conn->query_text("SELECT hex(base) FROM history_content WHERE size IS NOT NULL");
  ASSERT_TRUE(base && *base);
  // The old records are found through the indexes the step rebuilt: the
  // local-only draw continues above actor 0's highest seq, and the named
  // version is found by its page.
  auto drawn = draw_coordinate(*conn, nullptr, 2, std::nullopt);
  ASSERT_TRUE(drawn);
  // The highest seq there is 42, so the next is 43. A draw that missed the old records would start
  // low and could repeat a coordinate already in use.
  EXPECT_EQ(drawn->seq, 43);
  auto named = conn->query_text(
      "SELECT label FROM history_records INDEXED BY history_records_by_checkpoint WHERE page = "
      "x'01010101010101010101010101010101' AND kind = 'checkpoint'");
  ASSERT_TRUE(named && *named);
  EXPECT_EQ(**named, "kept");
  // Each look-up the narrowed indexes serve can still be answered by them
  // (a query naming an index it cannot use does not prepare).
  for (std::string_view query : {
           "SELECT 1 FROM history_records INDEXED BY history_records_by_checkpoint WHERE page = "
           "x'01010101010101010101010101010101' AND kind = 'forget'",
           "SELECT 1 FROM history_records INDEXED BY history_records_by_checkpoint WHERE page = "
           "x'01010101010101010101010101010101' AND kind = 'checkpoint' AND checkpoint_id = "
           "zeroblob(16)",
           "SELECT 1 FROM history_records INDEXED BY history_records_by_shared WHERE plane = "
           "zeroblob(16) AND shared = 0 AND actor = zeroblob(8)",
           "SELECT 1 FROM history_records INDEXED BY history_records_by_shared WHERE plane = "
           "zeroblob(16) AND shared = 1",
           "SELECT MAX(seq) FROM history_records INDEXED BY history_records_by_actor WHERE actor = "
           "x'0000000000000000'",
       }) {
    SCOPED_TRACE(query);
    // Asks whether the query runs, not whether it finds a row: no record here is of kind 'forget',
    // and an empty answer is still a success.
    EXPECT_TRUE(conn->query_text(query));
  }
}

}  // namespace
}  // namespace nolvi::features::history::db

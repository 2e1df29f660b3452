/*
 * Checks how a path and a revision id lead to stored text, to a refusal with an exact message, or
 * to a resolution outcome. Versions writes its records under page 2, an alias of the page live at
 * "a.md", so a read has to find the page from the path, follow the alias and then find the record.
 * The tests refer to records by seq, so a change of numbering in the fixture must be carried into
 * the tables. Two damaged rows are added by break_rows, after the store has been opened. A bare
 * fixture covers a vault without a store.
 */
#include <gtest/gtest.h>

#include "client/features/history/commands/commands.hpp"
#include "client/features/history/commands/read.hpp"
#include "client/features/history/timeline/timeline.hpp"
#include "client/features/history/transfer/transfer.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history {
namespace {

using capture::PageId;
using commands::format_revision_id;
using test::HistoryFixture;
using test::id;

// Reports no vault as configured. "v1" is still accepted, so it is known by other means, while
// "v2" is refused as unknown.
const kernel::cache_db::ConfiguredVaultLookup kNoConfig = [](std::string_view) -> Result<bool> {
  return false;
};

// A failed ASSERT returns from this helper alone: the test is marked as failed, but the caller
// goes on.
void alias(HistoryFixture& f, std::uint8_t alias_id, std::uint8_t canonical) {
  auto st = f.conn().prepare("INSERT INTO history_aliases (alias, canonical) VALUES (?1, ?2)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_blob(1, id(alias_id)));
  ASSERT_TRUE(st->bind_blob(2, id(canonical)));
  ASSERT_TRUE(st->run());
}

// Page 1 is live at "a.md" with page 2 as its alias (a page it absorbed);
// page 3 is live at "b.md". Every kind of record sits on page 2.
struct Versions : HistoryFixture {
  Versions() {
    page(id(1), "a.md");
    page(id(2), std::nullopt, "old.md", 10);
    alias(*this, 2, 1);
    page(id(3), "b.md");
    insert(revision_of(id(2), 1, 1000, "first\n"));
    insert(revision_of(id(2), 2, 2000, ""));
    capture::NewRecord cp;
    cp.seq = 3;
    cp.kind = "checkpoint";
    cp.page = id(2);
    cp.minted_at_ms = 3000;
    // Minted at 3000 but standing for the moment 1000, which is the value stamp_of has to give.
    cp.at_ms = 1000;
    cp.checkpoint_id = id(9);
    cp.label = "named";
    cp.content = content("first\n");
    cp.content_state = "present";
    insert(cp);
    capture::NewRecord forget;
    forget.seq = 4;
    forget.kind = "forget";
    forget.page = id(2);
    forget.minted_at_ms = 4000;
    insert(forget);
    // Copied from forget, so the page and the mint time of 4000 carry over.
    capture::NewRecord bind = forget;
    bind.seq = 5;
    bind.kind = "bind";
    bind.generation = id(7);
    bind.page_id = id(8);
    insert(bind);
    capture::NewRecord owed = revision(id(2), 6, 6000);
    // Owed bytes have a locator but no content, so a read finds the record and reports its text as
    // gone. Seq 7, which holds no bytes, gets a different message.
    owed.content_state = "owed";
    owed.blob = capture::BlobLocator{id(5), {}, 12, capture::content_address(test::bytes_of("x"))};
    insert(owed);
    insert(revision(id(2), 7, 7000));  // holds no bytes
    capture::NewRecord binary = revision(id(2), 8, 8000);
    // Neither 0xFF nor 0xFE can occur in UTF-8, so these bytes cannot be read as text.
    binary.content = content("\xff\xfe", false);
    binary.content_state = "present";
    insert(binary);
  }

  // A content row that is gone, and a content field that is not a hash:
  // neither passes the store's open check, so they are written under an
  // open connection, as a thinning pass racing a read would leave them.
  void break_rows() {
    // This read gets the store opened and checked while its rows are still sound. It has to come
    // before the damage.
    ASSERT_TRUE(content_of("a.md", 1));
    exec("PRAGMA foreign_keys = OFF");
    capture::NewRecord gone = revision_of(id(2), 9, 9000, "gone");
    gone.content = capture::content_address(test::bytes_of("never stored"));
    insert(gone);
    // Seq 10 takes its other columns from seq 1, which reads well, so the two-byte content is what
    // makes it unreadable.
    exec(
        "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
        "path, revision_kind, actors, provenance, content, content_state) SELECT plane, actor, "
        "10, kind, page, minted_at_ms, own, shared, path, revision_kind, actors, provenance, "
        "x'0102', 'present' FROM history_records WHERE seq = 1");
    // Turning enforcement back on does not check rows already written, so the damaged ones stay.
    exec("PRAGMA foreign_keys = ON");
  }

  Result<std::string> content_of(std::string_view path, std::uint64_t seq, std::uint8_t page = 2) {
    return commands::history_content(db, "v1", path, format_revision_id(id(page), 0, seq),
                                     kNoConfig);
  }
};

std::string id_text(std::uint8_t page, std::uint64_t seq) {
  return format_revision_id(id(page), 0, seq);
}

TEST(HistoryRead, EachRecordAnswersItsTextOrRefusal) {
  Versions f;
  f.break_rows();
  struct Case {
    std::string_view path;
    std::uint8_t page;
    std::uint64_t seq;
    std::string expected;  // the text, or the error's message
    bool ok;
  };
  // The refusals differ by how far a read gets: c.md has no page, so the id is unknown, while b.md
  // has a page that does not own the record. Forget and bind records exist but hold no version, so
  // they answer like a missing seq.
  const std::vector<Case> cases = {
      {"a.md", 2, 1, "first\n", true},
      {"a.md", 1, 1, "first\n", true},  // the canonical id names the same record
      {"a.md", 2, 3, "first\n", true},  // a checkpoint: the text it names
      {"a.md", 2, 2, "", true},
      {"b.md", 2, 1, "io error: revision " + id_text(2, 1) + " does not belong to b.md", false},
      {"c.md", 2, 1, "io error: no such revision: " + id_text(2, 1), false},
      {"a.md", 2, 4, "io error: no such revision: " + id_text(2, 4), false},  // forget
      {"a.md", 2, 5, "io error: no such revision: " + id_text(2, 5), false},  // bind
      {"a.md", 2, 99, "io error: no such revision: " + id_text(2, 99), false},
      {"a.md", 2, 6,
       "io error: revision " + id_text(2, 6) + " is recorded but its stored text is gone", false},
      {"a.md", 2, 7,
       "io error: revision " + id_text(2, 7) +
           " records an adoption whose contents were not "
           "retained",
       false},
      {"a.md", 2, 9,
       "io error: revision " + id_text(2, 9) + " is recorded but its stored text is gone", false},
      {"a.md", 2, 10, "io error: no such revision: " + id_text(2, 10), false},  // damaged
  };
  for (const Case& c : cases) {
    auto text = f.content_of(c.path, c.seq, c.page);
    // An assertion, since the next line reads the text or the error according to c.ok.
    ASSERT_EQ(text.has_value(), c.ok) << c.seq;
    EXPECT_EQ(c.ok ? *text : text.error().message(), c.expected) << c.seq;
  }
  // Gone, absent and damaged content must not count as an encoding refusal; the next test shows
  // what does.
  EXPECT_EQ(f.db.health_snapshot("v1").causes.count("encoding-refusal"), 0u);

  // The id text is named as the caller wrote it.
  const std::string upper = "02000000000000000000000000000000:+0:99";
  // The message keeps the "+0" as written, so it is not rebuilt from the parsed id.
  auto missing = commands::history_content(f.db, "v1", "a.md", upper, kNoConfig);
  EXPECT_EQ(missing.error().message(), "io error: no such revision: " + upper);
}

TEST(HistoryRead, BytesThatAreNotTextAreRefusedAndCounted) {
  Versions f;
  auto text = f.content_of("a.md", 8);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), CommandError::Kind::RevisionNotText);
  EXPECT_EQ(f.db.health_snapshot("v1").causes.at("encoding-refusal").count, 1u);
}

TEST(HistoryRead, WithoutAStoreEveryIdIsNoSuchRevision) {
  HistoryFixture f(false);
  // The folder exists, so a missing store afterwards means the read did not create one, not that
  // it could not.
  std::filesystem::create_directories(f.store().parent_path());
  auto text = commands::history_content(f.db, "v1", "a.md", id_text(1, 1), kNoConfig);
  EXPECT_EQ(text.error().message(), "io error: no such revision: " + id_text(1, 1));
  EXPECT_FALSE(std::filesystem::exists(f.store()));
  auto stored = transfer::stored_content(f.db, "v1", capture::ContentHash{});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::nullopt);
  // An unknown vault is refused before anything is read.
  auto unknown = commands::history_content(f.db, "v2", "a.md", id_text(1, 1), kNoConfig);
  EXPECT_EQ(unknown.error().message(), "vault error: unknown vault: v2");
}

TEST(HistoryRead, ResolutionOutcomes) {
  Versions f;
  using Outcome = read::Resolution::Outcome;
  auto outcome = [&](std::string_view path, std::uint8_t page, std::uint64_t seq) {
    auto r = read::resolve_revision(f.db, "v1", path, {id(page), 0, seq});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->outcome : Outcome::NoPage;
  };
  EXPECT_EQ(outcome("nowhere.md", 1, 1), Outcome::NoPage);
  EXPECT_EQ(outcome("b.md", 1, 1), Outcome::NotThisPage);
  // Seq 4 is the forget record: it is on the page, yet it resolves as no record.
  EXPECT_EQ(outcome("a.md", 1, 4), Outcome::NoRecord);
  EXPECT_EQ(outcome("a.md", 1, 1), Outcome::Found);
  auto found = read::resolve_revision(f.db, "v1", "a.md", {id(1), 0, 3});
  ASSERT_TRUE(found && found->record);
  EXPECT_TRUE(std::holds_alternative<db::decode::HistoryCheckpoint>(*found->record));
  EXPECT_EQ(timeline::stamp_of(*found->record), 1000);
}

}  // namespace
}  // namespace nolvi::features::history

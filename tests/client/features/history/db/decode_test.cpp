/*
 * Tests the step from stored history rows to decoded values, first on RecordRow values built by
 * hand and then on rows read through SQLite. The table-driven test takes one sound row, lets a
 * case change it, decodes it, and compares both the result and the warnings that CaptureLog
 * gathered meanwhile. The later tests insert through HistoryFixture and read back with
 * kRecordSelect, collect_record_rows and the query helpers, so they depend on the SQL column order
 * as well as on the decoder. Page and content rows go in before the records that refer to them.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/history/db/decode.hpp"
#include "client/features/history/db/reads.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history::db {
namespace {

using decode::ContentRef;
using decode::StatedContent;
using decode::Utf8;
using history::test::HistoryFixture;
using history::test::id;

// The fill matters only where a case compares bytes; the wrong-length cases use the default, since
// their length alone is at fault.
Blob blob(std::size_t n, std::uint8_t fill = 1) { return Blob(n, fill); }

// A sound revision row: present content whose row exists.
RecordRow revision_row() {
  RecordRow r;
  r.plane = blob(16, 0);
  // Eight bytes, most significant first: 1 * 256 + 2 gives the actor 258 that the sound case
  // expects.
  r.actor = {0, 0, 0, 0, 0, 0, 1, 2};
  r.seq = 42;
  r.kind = "revision";
  r.page = blob(16, 7);
  r.minted_at_ms = 1000;
  r.own = 1;
  r.shared = 2;
  r.path = "a.md";
  r.revision_kind = "save";
  // A count followed by that many variable-length numbers, seven bits per byte with the low group
  // first. Here the count is 1, and 0xAC 0x02 gives 44 + 2 * 128 = 300.
  r.actors = Blob{1, 0xAC, 0x02};
  r.provenance = "observed";
  r.content = blob(32, 9);
  r.content_state = "present";
  r.utf8 = 1;
  // content is what the record refers to, while hash and utf8 stand for the content row found for
  // it. They are set to match here; clearing hash and utf8 but leaving content imitates a content
  // row that is gone.
  r.hash = blob(32, 9);
  return r;
}

// Builds on the revision row and clears the columns that the schema lets only a revision fill.
// minted_at_ms stays 1000 while at_ms is 5000, so a test can tell which of the two times the
// decoder used.
RecordRow checkpoint_row() {
  RecordRow r = revision_row();
  r.kind = "checkpoint";
  r.path.reset();
  r.revision_kind.reset();
  r.actors.reset();
  r.provenance.reset();
  r.checkpoint_id = blob(16, 3);
  r.at_ms = 5000;
  r.label = "draft";
  return r;
}

// One change to the sound row and what decoding must then give. A null change decodes the row as
// it is.
struct DecodeCase {
  std::string name;
  std::function<void(RecordRow&)> change;
  // none: the row is skipped.
  std::function<void(const decode::HistoryRevision&)> check;
  // An empty list also means that the result must not be marked degraded.
  std::vector<std::string> degraded_fields;  // in warning order
};

TEST(HistoryDecode, Revisions) {
  // The array form of blob(32, 9), for comparison with decoded hashes. Some checks capture it by
  // reference, so it has to outlive the case list.
  const capture::ContentHash nines = [] {
    capture::ContentHash h;
    h.fill(9);
    return h;
  }();
  const std::vector<DecodeCase> cases = {
      {"a sound row",
       nullptr,
       [&](const decode::HistoryRevision& r) {
         EXPECT_EQ(r.head.actor, 258u);
         EXPECT_EQ(r.head.seq, 42);
         EXPECT_TRUE(r.head.own);
         EXPECT_EQ(std::get<capture::RevisionKind>(r.revision_kind), capture::RevisionKind::Save);
         EXPECT_EQ(r.actors, std::vector<std::uint64_t>{300});
         EXPECT_EQ(r.content, (ContentRef{ContentRef::Kind::Present, nines}));
         EXPECT_EQ(r.stated_content, StatedContent::Present);
         EXPECT_EQ(r.utf8, Utf8::Text);
         EXPECT_EQ(r.path, "a.md");
       },
       {}},
      {"a 7-byte actor", [](RecordRow& r) { r.actor = blob(7); }, nullptr, {}},
      {"a 9-byte actor", [](RecordRow& r) { r.actor = blob(9); }, nullptr, {}},
      {"a 15-byte page", [](RecordRow& r) { r.page = blob(15); }, nullptr, {}},
      {"shared 7",
       [](RecordRow& r) { r.shared = 7; },
       [](const decode::HistoryRevision& r) { EXPECT_EQ(r.head.shared, 2); },
       {"shared"}},
      {"own 2",
       [](RecordRow& r) { r.own = 2; },
       [](const decode::HistoryRevision& r) { EXPECT_FALSE(r.head.own); },
       {"own"}},
      {"kind upload",
       [](RecordRow& r) { r.revision_kind = "upload"; },
       [](const decode::HistoryRevision& r) {
         // A kind the decoder doesn't know is kept as its text in the string side of the variant,
         // so nothing is lost although the row counts as degraded. NULL, in the next case, becomes
         // an empty string.
         EXPECT_EQ(std::get<std::string>(r.revision_kind), "upload");
       },
       {"revision_kind"}},
      {"kind NULL",
       [](RecordRow& r) { r.revision_kind.reset(); },
       [](const decode::HistoryRevision& r) {
         EXPECT_EQ(std::get<std::string>(r.revision_kind), "");
       },
       {"revision_kind"}},
      {"kind mode-change",
       [](RecordRow& r) { r.revision_kind = "mode-change"; },
       [](const decode::HistoryRevision& r) {
         EXPECT_EQ(std::get<capture::RevisionKind>(r.revision_kind),
                   capture::RevisionKind::ModeChange);
       },
       {}},
      {"kind projection",
       [](RecordRow& r) { r.revision_kind = "projection"; },
       [](const decode::HistoryRevision& r) {
         EXPECT_EQ(std::get<capture::RevisionKind>(r.revision_kind),
                   capture::RevisionKind::Projection);
       },
       {}},
      {"truncated actors",
       [](RecordRow& r) {
         // The count promises two actors but one value follows, so the whole list is dropped; the
         // 5 that could be read is not kept.
         r.actors = Blob{2, 5};
       },
       [](const decode::HistoryRevision& r) { EXPECT_TRUE(r.actors.empty()); },
       {"actors"}},
      {"NULL actors",
       [](RecordRow& r) { r.actors.reset(); },
       [](const decode::HistoryRevision& r) { EXPECT_TRUE(r.actors.empty()); },
       {"actors"}},
      {"a complete restore source",
       [](RecordRow& r) {
         r.provenance = "restore";
         r.source_page = blob(16, 4);
         r.source_actor = Blob{0, 0, 0, 0, 0, 0, 0, 5};
         r.source_seq = 6;
       },
       [](const decode::HistoryRevision& r) {
         capture::PageId four;
         four.fill(4);
         // The source needs page, actor and seq together. The actor uses the same byte order as
         // the row's own actor, so seven zeros and a 5 read as 5.
         EXPECT_EQ(r.provenance, capture::Provenance::restore({four, 5, 6}));
       },
       {}},
      {"a 15-byte source page",
       [](RecordRow& r) {
         r.provenance = "restore";
         r.source_page = blob(15);
         r.source_actor = blob(8);
         r.source_seq = 6;
       },
       [](const decode::HistoryRevision& r) {
         // A source that can't be decoded turns the provenance into observed, and the warning
         // names the field "source", not the single column at fault.
         EXPECT_EQ(r.provenance, capture::Provenance::observed());
       },
       {"source"}},
      {"only source_seq NULL",
       [](RecordRow& r) {
         // source_seq is left unset, as in the base row. An incomplete source also falls back to
         // observed but, unlike a page of the wrong length, without a warning and without marking
         // the row degraded.
         r.provenance = "restore";
         r.source_page = blob(16);
         r.source_actor = blob(8);
       },
       [](const decode::HistoryRevision& r) {
         EXPECT_EQ(r.provenance, capture::Provenance::observed());
       },
       {}},
      {"an unknown provenance",
       [](RecordRow& r) { r.provenance = "teleported"; },
       [](const decode::HistoryRevision& r) {
         EXPECT_EQ(r.provenance, capture::Provenance::observed());
       },
       {}},
      {"owed with a 31-byte blob_sha",
       [](RecordRow& r) {
         // An owed record has no content of its own, so the decoder takes the hash from blob_sha
         // instead.
         r.content.reset();
         r.hash.reset();
         r.content_state = "owed";
         r.blob_sha = blob(31);
       },
       [](const decode::HistoryRevision& r) {
         EXPECT_EQ(r.content.kind, ContentRef::Kind::Damaged);
         // The stated content still says Owed while the reference says Damaged: one reports what
         // the row claims, the other what could be made of it.
         EXPECT_EQ(r.stated_content, StatedContent::Owed);
       },
       {"blob_sha"}},
      {"owed with a 32-byte blob_sha",
       [](RecordRow& r) {
         r.content.reset();
         r.hash.reset();
         r.content_state = "owed";
         r.blob_sha = blob(32, 9);
       },
       [&](const decode::HistoryRevision& r) {
         EXPECT_EQ(r.content, (ContentRef{ContentRef::Kind::Owed, nines}));
       },
       {}},
      {"present whose content row is gone",
       [](RecordRow& r) {
         r.hash.reset();
         r.utf8.reset();
       },
       [](const decode::HistoryRevision& r) {
         // The record still names its content, but without the joined row the reference becomes
         // Gone. This is a normal result, so no warning is expected.
         EXPECT_EQ(r.content.kind, ContentRef::Kind::Gone);
         EXPECT_EQ(r.utf8, Utf8::Unknown);
       },
       {}},
      {"a 31-byte content",
       [](RecordRow& r) { r.content = blob(31); },
       [](const decode::HistoryRevision& r) {
         EXPECT_EQ(r.content.kind, ContentRef::Kind::Damaged);
       },
       {"content"}},
      {"no content",
       [](RecordRow& r) {
         r.content.reset();
         r.hash.reset();
         r.content_state = "none";
       },
       [](const decode::HistoryRevision& r) {
         EXPECT_EQ(r.content.kind, ContentRef::Kind::NoBytes);
         EXPECT_EQ(r.stated_content, StatedContent::None);
       },
       {}},
      {"an unknown content state",
       [](RecordRow& r) { r.content_state = "lost"; },
       [](const decode::HistoryRevision& r) {
         // An unknown state is read as Present, and the content hash and its row are still there,
         // so the reference stays usable. Only the warning and the degraded flag show the
         // difference.
         EXPECT_EQ(r.stated_content, StatedContent::Present);
         EXPECT_EQ(r.content.kind, ContentRef::Kind::Present);
       },
       {"content_state"}},
      {"two faults at once",
       [](RecordRow& r) {
         r.shared = 9;
         // An empty blob lacks even the count, so it is a fault and not a list of no actors. The
         // expected warnings follow the decoder's order, shared before actors.
         r.actors = Blob{};
       },
       [](const decode::HistoryRevision& r) { EXPECT_TRUE(r.degraded); },
       {"shared", "actors"}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new row, so changes never carry over from one case to the next.
    RecordRow row = revision_row();
    if (c.change) c.change(row);
    // Must exist before the decode call to catch its warnings, and is made anew in each pass so
    // that the counts below belong to one case.
    log::CaptureLog log;
    auto rev = decode::decode_revision(row);
    // With no check the row must be skipped: no revision comes back, and exactly one warning names
    // the record by its seq, 42 from the base row.
    if (!c.check) {
      EXPECT_FALSE(rev);
      auto skipped = log.with_message(decode::kUnaddressable);
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].level, log::Level::Warn);
      EXPECT_EQ(skipped[0].field("seq"), "42");
      continue;
    }
    ASSERT_TRUE(rev);
    c.check(*rev);
    EXPECT_EQ(rev->degraded, !c.degraded_fields.empty());
    std::vector<std::string> fields;
    // Gathers the field names in the order they were logged. A warning without a field shows up as
    // "?", which matches no expected name.
    for (const auto& e : log.with_message(decode::kUndecodable)) {
      EXPECT_EQ(e.field("seq"), "42");
      fields.push_back(e.field("field").value_or("?"));
    }
    EXPECT_EQ(fields, c.degraded_fields);
  }
}

TEST(HistoryDecode, Checkpoints) {
  {
    auto cp = decode::decode_checkpoint(checkpoint_row());
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->named_at_ms, 5000);
    EXPECT_EQ(cp->label, "draft");
    EXPECT_FALSE(cp->degraded);
  }
  {
    RecordRow row = checkpoint_row();
    // Without at_ms the checkpoint takes its time from minted_at_ms, 1000 in the base row.
    row.at_ms.reset();
    auto cp = decode::decode_checkpoint(row);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->named_at_ms, 1000);
  }
  // A missing id and one of 15 bytes are treated alike: no checkpoint is returned and one warning
  // names checkpoint_id. The loop variable hides the id() helper inside this loop.
  for (std::optional<Blob> id : {std::optional<Blob>(), std::optional<Blob>(blob(15))}) {
    RecordRow row = checkpoint_row();
    row.checkpoint_id = id;
    log::CaptureLog log;
    EXPECT_FALSE(decode::decode_checkpoint(row));
    auto noted = log.with_message(decode::kUndecodable);
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].field("field"), "checkpoint_id");
  }
  // Each decoder takes only its own kind.
  EXPECT_FALSE(decode::decode_checkpoint(revision_row()));
  EXPECT_FALSE(decode::decode_revision(checkpoint_row()));
}

TEST(HistoryDecode, ARecordWrittenAndReadBackThroughTheStore) {
  HistoryFixture f;
  const std::string_view text = "hello";
  const auto hash = capture::content_address(history::test::bytes_of(text));
  {
    // The content row goes in first because the record inserted below refers to it by hash.
    auto st =
        f.conn().prepare("INSERT INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_blob(1, hash));
    ASSERT_TRUE(st->bind_blob(2, history::test::bytes_of(text)));
    ASSERT_TRUE(st->run());
  }
  f.page(id(1), "a.md");
  capture::NewRecord r = f.revision(id(1), 3);
  // This is 2^63 + 1, too large for SQLite's signed 64-bit integers. It survives because actors
  // are stored as eight-byte blobs, which SQLite compares byte by byte from the most significant
  // end.
  r.actor = 0x8000000000000001ull;
  r.plane = id(5);
  r.content = hash;
  r.content_state = "present";
  r.provenance = capture::Provenance::restore({id(2), 7, 8});
  r.actors = capture::encode_actors(std::vector<std::uint64_t>{1, 0x8000000000000001ull});
  f.insert(r);
  // Inserted second but with the smaller actor, so the expected order can't come from insertion
  // order.
  capture::NewRecord low = f.revision(id(1), 4);
  low.actor = 5;
  f.insert(low);

  auto st = f.conn().prepare(fmt::format("SELECT {} ORDER BY r.actor", kRecordSelect));
  ASSERT_TRUE(st);
  auto rows = collect_record_rows(*st, {});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  // An actor with the top bit set sorts after every actor without it.
  EXPECT_EQ((*rows)[0].seq, 4);
  auto rev = decode::decode_revision((*rows)[1]);
  ASSERT_TRUE(rev);
  EXPECT_FALSE(rev->degraded);
  EXPECT_EQ(rev->head.actor, 0x8000000000000001ull);
  EXPECT_EQ(rev->head.plane, id(5));
  EXPECT_EQ(rev->provenance, capture::Provenance::restore({id(2), 7, 8}));
  EXPECT_EQ(rev->actors, (std::vector<std::uint64_t>{1, 0x8000000000000001ull}));
  EXPECT_EQ(rev->content, (ContentRef{ContentRef::Kind::Present, hash}));
  EXPECT_EQ(rev->utf8, Utf8::Text);

  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // a row was found. A hash without a row is therefore a success holding nothing, as the second
  // call shows.
  auto bytes = content_bytes(f.conn(), hash);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(**bytes, Blob(text.begin(), text.end()));
  auto missing = content_bytes(f.conn(), capture::ContentHash{});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(HistoryDecode, AValueOfAnotherTypeFailsTheRead) {
  HistoryFixture f;
  f.page(id(1), "a.md");
  f.insert(f.revision(id(1), 1));
  // SQLite keeps text that doesn't look like a number as text even in an integer column, so the
  // update succeeds and the fault appears only on reading.
  f.exec("UPDATE history_records SET seq = 'one'");
  auto st = f.conn().prepare(fmt::format("SELECT {}", kRecordSelect));
  ASSERT_TRUE(st);
  auto rows = collect_record_rows(*st, {});
  ASSERT_FALSE(rows);
  // Column indexes count from zero, so seq is the third column of kRecordSelect. Moving columns in
  // that list changes this message and the one for path below.
  EXPECT_EQ(rows.error().message(), "io error: invalid column type Text at index: 2, name: seq");

  // seq has to be a number again, or the read would stop at index 2 before it reached path at
  // index 9. The byte ff can't occur in valid UTF-8, and the cast stores it as text without
  // checking it.
  f.exec("UPDATE history_records SET seq = 1, path = CAST(x'ff' AS TEXT)");
  auto again = f.conn().prepare(fmt::format("SELECT {}", kRecordSelect));
  ASSERT_TRUE(again);
  auto bad = collect_record_rows(*again, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io error: invalid UTF-8 text at index: 9, name: path");
}

TEST(HistoryDecode, BlobLocatorsAndRelayDeletes) {
  HistoryFixture f;
  f.page(id(1), "a.md");
  capture::NewRecord r = f.revision(id(1), 1);
  r.content_state = "owed";
  capture::BlobLocator loc;
  loc.blob.fill(1);
  loc.blob_nonce.fill(2);
  loc.blob_sha.fill(3);
  loc.blob_len = 77;
  r.blob = loc;
  r.actor = 9;
  f.insert(r);
  // The record is looked up by plane, actor and seq together. Asking for actor 8 instead of 9 is a
  // successful query with an empty result, not an error.
  auto found = blob_locator(f.conn(), capture::Plane{}, 9, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, loc);
  auto other = blob_locator(f.conn(), capture::Plane{}, 8, 1);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  f.exec(
      "INSERT INTO history_relay_deletes (plane, actor, seq) VALUES "
      "(zeroblob(16), x'0000000000000001', 1), (zeroblob(16), x'0000000000000001', 2), "
      "(x'01000000000000000000000000000000', x'0000000000000001', 1)");
  // Three rows were inserted, but the third is on another plane, so two are counted.
  EXPECT_EQ(relay_delete_count(f.conn(), capture::Plane{}), 2u);

  // A negative length can't describe a blob, so the locator is reported as absent although the
  // query itself succeeds.
  f.exec("UPDATE history_records SET blob_len = -1");
  auto negative = blob_locator(f.conn(), capture::Plane{}, 9, 1);
  ASSERT_TRUE(negative);
  EXPECT_FALSE(*negative);
}

TEST(HistoryDecode, TheLocalDrawContinuesActorZerosSeqsAcrossPlanes) {
  HistoryFixture f;
  f.page(id(1), "a.md");
  // The highest seq among these two records is 9, on the second plane, so the next draw must be 10
  // and not 4.
  for (auto [plane, seq] : {std::pair{id(0), 3}, std::pair{id(4), 9}}) {
    capture::NewRecord r = f.revision(id(1), seq);
    r.plane = plane;
    f.insert(r);
  }
  capture::NewRecord other = f.revision(id(1), 50);
  // Seq 50 belongs to another actor. If the draw looked at all actors it would return 51.
  other.actor = 77;
  f.insert(other);

  auto local = draw_coordinate(f.conn(), nullptr, 0, capture::SealNonce{});
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (DrawnCoordinate{0, 10, 2, std::nullopt, false}));
}

TEST(HistoryDecode, PausingAPlane) {
  HistoryFixture f(false);
  const capture::Plane plane = id(3);
  struct Step {
    PauseReason reason;
    std::int64_t at;
    std::string want_reason;
    std::int64_t want_since;
  };
  // The steps share one store, so each builds on the row left by the one before. Repeating quota
  // at 200 keeps the time 100; capped and then update replace both reason and time; a later quota
  // at 500 does not displace update.
  for (const Step& s :
       {Step{PauseReason::Quota, 100, "quota", 100}, Step{PauseReason::Quota, 200, "quota", 100},
        Step{PauseReason::Capped, 300, "capped", 300},
        Step{PauseReason::Update, 400, "update", 400},
        Step{PauseReason::Quota, 500, "update", 400}}) {
    auto r = pause_plane(f.db, "v1", plane, s.reason, s.at);
    ASSERT_TRUE(r) << r.error().message();
    // Reads through a connection of its own, so it sees what pause_plane committed to the file.
    auto conn = sqlstore::Connection::open(f.store(), sqlstore::OpenMode::Existing);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_text("SELECT reason || ' ' || since_ms FROM history_paused"),
              fmt::format("{} {}", s.want_reason, s.want_since))
        << s.at;
  }
}

}  // namespace
}  // namespace nolvi::features::history::db

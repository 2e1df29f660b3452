// The fold of relay history records into history.db: records sealed here
// under a real history key, landed on real history.db and account.db files.

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "client/base/log_capture.hpp"
#include "client/support/sql_rows.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/drive/history_lane/lane_fixture.hpp"

namespace nolvi::features::sync::drive::history_lane::testing {
namespace {

namespace frame = sync_protocol::history_frame;
using history::test::bytes_of;
using history::test::id;

// An actor other than kActor (7), so records sealed under it are another device's to the fold.
constexpr std::uint64_t kPeer = 3;

// Builds the record as it goes over the wire. It is not the fixture's member of the same name:
// f.revision(...) makes a row for the store, while a bare revision(...) in a test makes this. The
// inline content carries the flag true whatever the text is, so a test can check that the fold
// computes its own.
frame::HistoryRecord revision(const PageId& page, std::uint64_t minted, std::string_view text,
                              std::string path = "notes/a.md") {
  frame::Revision r;
  r.page = page;
  r.path = std::move(path);
  r.actors = {kPeer};
  r.content.value =
      frame::HistoryContent::Inline{sync_protocol::Bytes(text.begin(), text.end()), true};
  return {minted, r};
}

// Starts from a revision with empty text and swaps the content for a reference: length, content
// address and nonce of the blob. The blob's id is not in here; it travels beside the ciphertext,
// as the `blob` argument of seal().
frame::HistoryRecord blob_revision(const PageId& page, std::uint64_t minted,
                                   std::string_view text) {
  frame::HistoryRecord rec = revision(page, minted, "");
  frame::HistoryContent::Blob ref;
  ref.blob_len = text.size();
  ref.blob_sha = history::capture::content_address(bytes_of(text));
  ref.blob_nonce.fill(0x77);
  std::get<frame::Revision>(rec.kind).content.value = ref;
  return rec;
}

struct MergeLane : OfflineLane {
  sync_protocol::Key key;
  sync_protocol::Key other_key;
  // The sealed bytes the records borrow.
  std::deque<sync_protocol::Bytes> sealed;

  MergeLane() {
    // The two keys differ at each index, so a record sealed with other_key does not open under the
    // key the lane is given.
    for (std::size_t i = 0; i < key.size(); ++i) {
      key.data()[i] = static_cast<std::uint8_t>(0x50 + i);
      other_key.data()[i] = static_cast<std::uint8_t>(0x90 + i);
    }
  }

  // Lends the fixture's key by address, so the context must not outlive the MergeLane.
  HistoryLaneContext lane() {
    HistoryLaneContext cx = context();
    cx.history_key = &key;
    return cx;
  }

  // Takes raw plaintext, so a test can seal bytes that open under the key but do not decode.
  // Plane, actor, seq and blob id all go into the seal, and the returned record names the same
  // actor, seq and blob.
  RelayHistoryRecord seal_plain(std::uint64_t actor, std::uint64_t seq,
                                const sync_protocol::Bytes& plain,
                                std::optional<Id16> blob = std::nullopt,
                                std::uint8_t nonce_fill = 0x11, bool foreign_key = false) {
    sync_protocol::Nonce nonce{};
    nonce.fill(nonce_fill);
    // push_back on a deque leaves the elements already there in place, so the records sealed
    // earlier can go on borrowing their bytes. They are valid as long as this fixture lives.
    sealed.push_back(sync_protocol::seal::seal_history_record(foreign_key ? other_key : key, nonce,
                                                              kPlane, actor, seq, blob, plain));
    return {actor, seq, nonce, sealed.back(), blob};
  }
  RelayHistoryRecord seal(std::uint64_t actor, std::uint64_t seq, const frame::HistoryRecord& rec,
                          std::optional<Id16> blob = std::nullopt, std::uint8_t nonce_fill = 0x11) {
    return seal_plain(actor, seq, frame::encode_records(rec), blob, nonce_fill);
  }

  // Calls the real merge directly; the recording merge that the context carries is not run here,
  // so `folds` stays empty. Without a cursor argument the fold is handed none.
  Result<FoldResult> fold(const std::vector<RelayHistoryRecord>& records,
                          std::optional<std::uint64_t> cursor = std::nullopt) {
    return merge::fold_history_records(lane(), records, cursor);
  }

  std::string rows(std::string_view sql) { return nolvi::test::sql_rows(conn(), sql); }
  // One line a row, in the order actor, seq, kind, own, shared, nonce is null, content state.
  // "0000000000000003|1|revision|0|1|1|present" is actor 3's seq 1, not this device's own, with
  // shared 1 and no nonce stored.
  std::string records() {
    return rows(
        "SELECT hex(actor), seq, kind, own, shared, nonce IS NULL, content_state FROM "
        "history_records ORDER BY actor, seq");
  }
  std::string skipped() {
    return rows(
        "SELECT seq, reason, hex(nonce), hex(blob), length(ciphertext) FROM history_skipped ORDER "
        "BY seq");
  }

  // This device's pending revision holding `text`, sealed with nonce bytes
  // of `nonce_fill`, and the record publishing would send for it.
  RelayHistoryRecord own_pending(std::int64_t seq, std::string_view text, std::uint8_t shared = 0,
                                 std::uint8_t nonce_fill = 0x22) {
    page(id(1), std::nullopt);
    // The mint time follows from the seq: seq 5 is minted at 1005.
    auto r = revision_of(id(1), seq, 1000 + seq, text);
    r.plane = kPlane;
    r.actor = kActor;
    // The row goes in as pending whatever `shared` asks for, because load_pending has to find it
    // below. Only after that read is it turned into a local-only row.
    r.shared = 0;
    history::capture::SealNonce nonce{};
    nonce.fill(nonce_fill);
    r.nonce = nonce;
    insert(r);
    // What publishing would seal for the row, read while it is pending.
    auto pending = publish::load_pending(conn(), kPlane, kActor, seq, publish::kOrderBySeq, 1);
    EXPECT_TRUE(pending && pending->size() == 1);
    // A local-only row (shared 2) keeps no nonce. The update has no WHERE and touches every record
    // in the store, so call this before other records are inserted.
    if (shared == 2) exec("UPDATE history_records SET shared = 2, nonce = NULL");
    // Sealed from the pending row's own wire form and under its own nonce, so the result can stand
    // for this device's record coming back from the relay.
    return seal(kActor, static_cast<std::uint64_t>(seq), pending->front().wire, std::nullopt,
                nonce_fill);
  }
};

// kGeneration as SQLite's hex() prints it: sixteen bytes of 1, so 32 digits.
std::string generation_hex() {
  std::string out;
  for (int i = 0; i < 16; ++i) out += "01";
  return out;
}

// hex() of NULL reads as empty.
const std::string kUnreadableSkip = "1|unreadable|||NULL\n";

// ---- Records that do not land ----

TEST(HistoryLaneMerge, RecordsThatDoNotOpenOrDecodeBecomeSkippedRows) {
  const Id16 blob = id(9);
  // The record is built by a function because each case has a fresh MergeLane, which must own the
  // sealed bytes.
  struct Case {
    const char* name;
    std::function<RelayHistoryRecord(MergeLane&)> record;
    std::string skipped;
    bool paused;
  };
  // The start of the expected row: seq 1, the reason, the 24 nonce bytes of 0x11 as 48 digits, and
  // the blob id. Each case appends the ciphertext's length. An undecodable record keeps all of
  // these so that it can be told apart from an unreadable one, which keeps none.
  const std::string undecodable_blob =
      "1|undecodable|" + std::string(48, '1') + "|09" + std::string(30, '0') + "|";
  const Case cases[] = {
      {"another key",
       [](MergeLane& f) {
         return f.seal_plain(kPeer, 1, frame::encode_records(revision(id(1), 5, "t")), std::nullopt,
                             0x11, true);
       },
       kUnreadableSkip, false},
      {"a newer version",
       [&](MergeLane& f) {
         // Three bytes of plaintext and 16 of seal overhead give the 19 at the end of the expected
         // row.
         return f.seal_plain(kPeer, 1, {2, 0, 0}, blob);
       },
       undecodable_blob + "19\n", true},
      {"a byte left over",
       [&](MergeLane& f) {
         // A complete, valid record with one byte after it. It opens under the key, but decoding
         // has to use up the whole plaintext, so the extra byte makes it undecodable.
         auto plain = frame::encode_records(revision(id(1), 5, "t"));
         plain.push_back(0);
         return f.seal_plain(kPeer, 1, plain, blob);
       },
       undecodable_blob +
           std::to_string(frame::encode_records(revision(id(1), 5, "t")).size() + 1 + 16) + "\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeLane f;
    log::CaptureLog logs;
    auto done = f.fold({c.record(f)});
    // A record that cannot land does not fail the fold; the result is a value with merged false.
    ASSERT_TRUE(done) << message_of(done);
    EXPECT_FALSE(done->merged);
    EXPECT_EQ(done->paused_for_update, c.paused);
    EXPECT_EQ(f.skipped(), c.skipped);
    EXPECT_EQ(f.records(), "");
    const auto unreadable = logs.with_message(merge::kRecordUnreadable);
    const auto newer = logs.with_message(merge::kNewerBuild);
    const auto causes = f.db.health_snapshot(kVaultId).causes;
    // The two reasons take separate paths. An undecodable record pauses the history for an update,
    // stamped with the fixed clock, and logs the newer-build line. An unreadable one logs its
    // actor, seq and vault and counts as a health cause, with no pause.
    if (c.paused) {
      EXPECT_TRUE(unreadable.empty());
      EXPECT_EQ(newer.size(), 1u);
      EXPECT_EQ(f.rows("SELECT reason, since_ms FROM history_paused"),
                "update|" + std::to_string(kNowMs) + "\n");
      EXPECT_EQ(causes.count("unreadable-record"), 0u);
    } else {
      ASSERT_EQ(unreadable.size(), 1u);
      EXPECT_EQ(unreadable[0].field("actor"), "3");
      EXPECT_EQ(unreadable[0].field("seq"), "1");
      EXPECT_EQ(unreadable[0].field("local_id"), "v1");
      EXPECT_TRUE(newer.empty());
      EXPECT_EQ(f.rows("SELECT count(*) FROM history_paused"), "0\n");
      ASSERT_EQ(causes.count("unreadable-record"), 1u);
      EXPECT_EQ(causes.at("unreadable-record").count, 1u);
    }
  }
}

// Both folds use the same actor and seq. The first leaves a skipped row; when a record at that
// coordinate decodes, it lands and the skipped row goes away in the same fold.
TEST(HistoryLaneMerge, AnUndecodableRecordLandsOnceItDecodes) {
  MergeLane f;
  ASSERT_TRUE(f.fold({f.seal_plain(kPeer, 1, {2})}));
  ASSERT_EQ(f.rows("SELECT reason FROM history_skipped"), "undecodable\n");
  auto done = f.fold({f.seal(kPeer, 1, revision(id(1), 5, "now it reads"))});
  ASSERT_TRUE(done) << message_of(done);
  EXPECT_TRUE(done->merged);
  EXPECT_EQ(f.skipped(), "");
  EXPECT_EQ(f.records(), "0000000000000003|1|revision|0|1|1|present\n");
}

// ---- Landing ----

TEST(HistoryLaneMerge, EachKindLandsAsAPeerRow) {
  MergeLane f;
  // This page is live under its own path, so the revision that names elsewhere.md further down
  // must not rename it.
  f.page(id(2), "live.md");
  frame::Checkpoint cp;
  cp.page = id(1);
  cp.checkpoint_id = id(8);
  cp.at_ms = 4000;
  cp.content.value = frame::HistoryContent::None{};
  cp.label = "before the trip";
  frame::Bind bind{id(1), kGeneration, id(6)};
  // 0xff cannot occur in UTF-8, yet the sender's flag says true. The stored flag has to come out
  // as 0.
  frame::HistoryRecord binary = revision(id(1), 6, "");
  std::get<frame::Revision>(binary.kind).content.value =
      frame::HistoryContent::Inline{{0xff, 0xfe}, true};
  // Mint times run from 5 to 10 in seq order. Page id(2) is forgotten at 9 and revised at 10, so
  // the last revision is newer than the forget and still lands.
  const std::vector<RelayHistoryRecord> records = {
      f.seal(kPeer, 1, revision(id(1), 5, "hello")),
      f.seal(kPeer, 2, binary),
      f.seal(kPeer, 3, {7, cp}),
      f.seal(kPeer, 4, {8, bind}),
      f.seal(kPeer, 5, {9, frame::Forget{id(2)}}),
      f.seal(kPeer, 6, revision(id(2), 10, "x", "elsewhere.md")),
  };
  auto done = f.fold(records, 44);
  ASSERT_TRUE(done) << message_of(done);
  EXPECT_TRUE(done->merged);
  EXPECT_FALSE(done->paused_for_update);
  EXPECT_EQ(
      f.rows("SELECT seq, kind, own, shared, nonce IS NULL, minted_at_ms, path, "
             "revision_kind, hex(actors), provenance, content_state, at_ms, hex(checkpoint_id), "
             "label, hex(generation), hex(page_id) FROM history_records ORDER BY seq"),
      "1|revision|0|1|1|5|notes/a.md|save|0103|observed|present|NULL||NULL||\n"
      "2|revision|0|1|1|6|notes/a.md|save|0103|observed|present|NULL||NULL||\n"
      "3|checkpoint|0|1|1|7|NULL|NULL||NULL|none|4000|08000000000000000000000000000000|"
      "before the trip||\n"
      "4|bind|0|1|1|8|NULL|NULL||NULL|NULL|NULL||NULL|" +
          generation_hex() + "|06" + std::string(30, '0') + "\n" +
          "5|forget|0|1|1|9|NULL|NULL||NULL|NULL|NULL||NULL||\n"
          "6|revision|0|1|1|10|elsewhere.md|save|0103|observed|present|NULL||NULL||\n");
  // The texts, the flag computed from the bytes and not the sender's.
  EXPECT_EQ(f.rows("SELECT hex(bytes), utf8 FROM history_content ORDER BY bytes"),
            "68656C6C6F|1\n78|1\nFFFE|0\n");
  // The bind ties the pair of generation and page id(6) to page id(1), the page the first
  // revisions were written to.
  EXPECT_EQ(f.rows("SELECT hex(generation), hex(page_id), hex(page) FROM history_bindings"),
            generation_hex() + "|06" + std::string(30, '0') + "|01" + std::string(30, '0') + "\n");
  // A page never bound shows the path a peer named; a live one keeps its own.
  EXPECT_EQ(f.rows("SELECT hex(id), path, display_path FROM history_pages ORDER BY id"),
            "01" + std::string(30, '0') + "|NULL|notes/a.md\n" + "02" + std::string(30, '0') +
                "|live.md|NULL\n");
  EXPECT_EQ(f.rows("SELECT after FROM history_cursor"), "44\n");
}

TEST(HistoryLaneMerge, ABlobReferenceIsOwedPresentOrUnreadable) {
  MergeLane f;
  // Puts the text into the store beforehand, so the first reference's content address already has
  // its content there.
  f.content("held text");
  const std::vector<RelayHistoryRecord> records = {
      f.seal(kPeer, 1, blob_revision(id(1), 5, "held text"), id(4)),
      f.seal(kPeer, 2, blob_revision(id(1), 6, "not here yet"), id(5)),
      f.seal(kPeer, 3, blob_revision(id(1), 7, "no blob id")),
  };
  auto done = f.fold(records);
  ASSERT_TRUE(done) << message_of(done);
  // Seq 1 is present and linked to the held content (9 bytes). Seq 2 points at 12 bytes the store
  // does not have, so it lands as owed with no content. Seq 3 opens and decodes, but a reference
  // without a blob id could never be fetched, so it is skipped as unreadable.
  EXPECT_EQ(f.rows("SELECT seq, content_state, content IS NOT NULL, hex(blob), blob_len, "
                   "length(blob_sha), length(blob_nonce), blob_missing FROM history_records "
                   "ORDER BY seq"),
            "1|present|1|04" + std::string(30, '0') + "|9|32|24|0\n" + "2|owed|0|05" +
                std::string(30, '0') + "|12|32|24|0\n");
  EXPECT_EQ(f.skipped(), "3|unreadable|||NULL\n");

  // Only the blob without an id: it does not count as merged.
  MergeLane g;
  // Needs a store and a batch of its own: in the batch above, the other two records land and would
  // make merged true.
  auto alone = g.fold({g.seal(kPeer, 3, blob_revision(id(1), 7, "no blob id"))});
  ASSERT_TRUE(alone) << message_of(alone);
  EXPECT_FALSE(alone->merged);
}

TEST(HistoryLaneMerge, ARevisionOlderThanThePagesForgetIsNotLanded) {
  struct Case {
    const char* name;
    std::uint8_t forget_shared;
    std::string owed;
  };
  // The dropped revision is written down as a delete owed to the relay. While this device's forget
  // (actor 7, seq 9) is still pending, the delete names it as its gate; once the forget is shared
  // there is no gate.
  const Case cases[] = {
      {"forget pending", 0, "0000000000000003|1|0000000000000007|9\n"},
      {"forget shared", 1, "0000000000000003|1||NULL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeLane f;
    // The fixture's revision row, turned into a forget by clearing the fields that only revisions
    // carry. It is minted at 2000, the time the two incoming revisions are measured against.
    auto forget = f.revision(id(1), 9, 2000);
    forget.kind = "forget";
    forget.plane = kPlane;
    forget.actor = kActor;
    forget.shared = c.forget_shared;
    if (c.forget_shared == 0) forget.nonce = history::capture::SealNonce{};
    forget.path.reset();
    forget.revision_kind.reset();
    forget.actors.reset();
    forget.provenance.reset();
    forget.content_state.reset();
    f.page(id(1), std::nullopt);
    f.insert(forget);
    // One millisecond on either side of the forget: 1999 is dropped and 2001 lands. Merged is true
    // because of the second.
    auto done = f.fold({f.seal(kPeer, 1, revision(id(1), 1999, "too late")),
                        f.seal(kPeer, 2, revision(id(1), 2001, "after the forget"))});
    ASSERT_TRUE(done) << message_of(done);
    EXPECT_TRUE(done->merged);
    EXPECT_EQ(f.rows("SELECT hex(actor), seq FROM history_records WHERE kind = 'revision'"),
              "0000000000000003|2\n");
    EXPECT_EQ(f.rows("SELECT hex(actor), seq, hex(gate_actor), gate_seq FROM "
                     "history_relay_deletes"),
              c.owed);
  }
}

// ---- This device's own records ----

TEST(HistoryLaneMerge, FoldingTheSameRecordsTwiceLandsNothing) {
  MergeLane f;
  const std::vector<RelayHistoryRecord> records = {f.seal(kPeer, 1, revision(id(1), 5, "a")),
                                                   f.seal(kPeer, 2, revision(id(1), 6, "b"))};
  auto first = f.fold(records);
  ASSERT_TRUE(first && first->merged);
  const std::string after_first = f.records();
  // The relay may hand over the same records again, so a repeat must succeed, leave the rows alone
  // and report that nothing was merged.
  auto second = f.fold(records);
  ASSERT_TRUE(second) << message_of(second);
  EXPECT_FALSE(second->merged);
  EXPECT_EQ(f.records(), after_first);
}

TEST(HistoryLaneMerge, OwnRowsAreConfirmedOrMovedAside) {
  const std::string peer_row = "0000000000000007|5|revision|0|1|1|present\n";
  struct Case {
    const char* name;
    std::uint8_t shared;
    // The incoming record is this device's own (else another text).
    bool same_bytes;
    std::uint8_t incoming_nonce;
    std::string rows;
  };
  // When the incoming record is the row's own, the row is confirmed: shared becomes 1 and the
  // nonce is cleared. A pending row needs the same nonce for that; a local-only row has none, so
  // the same bytes are enough. Otherwise the incoming record takes seq 5 as a row that is not own,
  // and this device's row moves to seq 6 with its shared state unchanged.
  const Case cases[] = {
      {"pending, same nonce and bytes", 0, true, 0x22,
       "0000000000000007|5|revision|1|1|1|present\n"},
      {"pending, another nonce", 0, true, 0x33,
       "0000000000000007|5|revision|0|1|1|present\n0000000000000007|6|revision|1|0|0|present\n"},
      {"local only, same bytes", 2, true, 0x44, "0000000000000007|5|revision|1|1|1|present\n"},
      {"local only, another record", 2, false, 0x44,
       "0000000000000007|5|revision|0|1|1|present\n0000000000000007|6|revision|1|2|1|present\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeLane f;
    // With the floor at 5, the next seq drawn is 6, which is where a row moved aside ends up.
    f.account.exec("INSERT INTO history_seq_floor (actor, floor) VALUES (7, 5)");
    RelayHistoryRecord mine = f.own_pending(5, "my text", c.shared);
    // For the same bytes, the plaintext is taken back out of this device's sealed record and
    // sealed again under the case's nonce, so that only the nonce can differ. With 0x22 it matches
    // the pending row's nonce too.
    RelayHistoryRecord incoming =
        c.same_bytes
            ? f.seal_plain(
                  kActor, 5,
                  *sync_protocol::seal::open_history_record(
                      f.key, mine.nonce, kPlane, kActor, 5, std::nullopt,
                      sync_protocol::ByteView(mine.ciphertext.data(), mine.ciphertext.size())),
                  std::nullopt, c.incoming_nonce)
            : f.seal(kActor, 5, revision(id(1), 5, "a peer's text under my coordinate"),
                     std::nullopt, c.incoming_nonce);
    auto done = f.fold({incoming});
    ASSERT_TRUE(done) << message_of(done);
    EXPECT_TRUE(done->merged);
    EXPECT_EQ(f.records(), c.rows);
  }
}

// ---- The seq floor ----

TEST(HistoryLaneMerge, OwnSeqsRaiseTheFloorAndNeverLowerIt) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> floor;
    std::vector<std::uint64_t> own_seqs;
    bool unreadable;
    std::optional<std::int64_t> after;
  };
  // From floor 3, own seqs 5 and 9 raise it to 9; a floor of 12 stays. With no floor row at all,
  // seq 4 creates one. Seq 40 does not open, so nothing vouches for its number and the floor stays
  // at 3.
  const Case cases[] = {
      {"raised to the highest", 3, {5, 9}, false, 9},
      {"kept when higher", 12, {5, 9}, false, 12},
      {"a store that started empty", std::nullopt, {4}, false, 4},
      {"an unreadable record does not count", 3, {40}, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeLane f;
    if (c.floor) {
      f.account.exec("INSERT INTO history_seq_floor (actor, floor) VALUES (7, " +
                     std::to_string(*c.floor) + ")");
    }
    std::vector<RelayHistoryRecord> records;
    for (auto seq : c.own_seqs) {
      records.push_back(c.unreadable ? f.seal_plain(kActor, seq,
                                                    frame::encode_records(revision(id(1), 5, "t")),
                                                    std::nullopt, 0x11, true)
                                     : f.seal(kActor, seq, revision(id(1), seq, "t")));
    }
    // Seq 100 is higher than every floor expected here, so a fold that counted other actors' seqs
    // would show up at once.
    records.push_back(f.seal(kPeer, 100, revision(id(1), 5, "a peer's")));
    auto done = f.fold(records);
    ASSERT_TRUE(done) << message_of(done);
    EXPECT_EQ(f.account.floor(kActor), c.after);
  }
  // Own records this store never held land as peer rows.
  MergeLane f;
  ASSERT_TRUE(f.fold({f.seal(kActor, 4, revision(id(1), 5, "t"))}));
  EXPECT_EQ(f.records(), "0000000000000007|4|revision|0|1|1|present\n");
}

// A raise met while a round's span holds seqs drawn ahead: nothing at or
// below the raised floor is handed out afterwards, and the span's close
// never lowers the floor under it.
TEST(HistoryLaneMerge, ARaiseInsideARoundsSpanKeepsItsSeqsAboveTheRaise) {
  struct Case {
    const char* name;
    std::uint64_t own_seq;
    std::int64_t next;  // the seq drawn after the fold
  };
  // Draws of 100, 100 and 10 hand out 1 to 210 and hold 211 to 420.
  const Case cases[] = {
      {"below what was handed out", 150, 211},
      {"inside the held block", 300, 301},
      {"above the held block", 1000, 1001},
  };
  // The held seqs start at 211. Seq 150 is already behind that, so 211 comes next; 300 discards
  // the held seqs up to 300; 1000 discards the whole block.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeLane f;
    {
      // The inner block matters: the span closes at its end, and the last check below reads the
      // floor after that.
      history::capture::SeqReserveSpan draws(&f.account);
      for (std::int64_t count : {100, 100, 10}) {
        ASSERT_TRUE(history::capture::draw_floor_seqs(f.account, kActor, count));
      }
      // The stored floor already covers the held seqs, not just the 210 handed out, so a crash
      // inside the span could skip seqs but not reuse one.
      ASSERT_EQ(f.account.floor(kActor), 420);
      auto done = f.fold({f.seal(kActor, c.own_seq, revision(id(1), 5, "t"))});
      ASSERT_TRUE(done) << message_of(done);
      EXPECT_EQ(history::capture::draw_floor_seq(f.account, kActor).value_or(-1), c.next);
    }
    // Closing gives the unused seqs back, so the floor ends at the last seq handed out: in the
    // first case it drops from 420 to 211.
    EXPECT_EQ(f.account.floor(kActor), c.next);
  }
}

TEST(HistoryLaneMerge, ANumberBeyondTheStoreFailsBeforeAnythingIsWritten) {
  // 2^63, the first value that does not fit SQLite's signed 64-bit integer.
  constexpr std::uint64_t kBeyond =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  MergeLane f;
  f.account.exec("INSERT INTO history_seq_floor (actor, floor) VALUES (7, 3)");
  frame::HistoryRecord long_blob = blob_revision(id(1), 5, "t");
  std::get<frame::HistoryContent::Blob>(std::get<frame::Revision>(long_blob.kind).content.value)
      .blob_len = kBeyond;
  // In both batches a good own record comes before the bad one. If the range were checked record
  // by record while writing, seq 9 would leave a row or raise the floor from 3 to 9. The bad
  // number is a seq in the first batch and a blob length in the second.
  const std::vector<std::vector<RelayHistoryRecord>> batches = {
      {f.seal(kActor, 9, revision(id(1), 5, "t")), f.seal(kPeer, kBeyond, revision(id(1), 5, "t"))},
      {f.seal(kActor, 9, revision(id(1), 5, "t")), f.seal(kPeer, 2, long_blob, id(4))},
  };
  for (const auto& records : batches) {
    auto done = f.fold(records, 50);
    EXPECT_EQ(message_of(done), "sync error: " + std::string(merge::kBeyondRange));
    EXPECT_EQ(f.records(), "");
    EXPECT_EQ(f.rows("SELECT count(*) FROM history_cursor"), "0\n");
    EXPECT_EQ(f.account.floor(kActor), 3);
  }
}

// ---- One transaction ----

TEST(HistoryLaneMerge, AFailureBeforeCommitKeepsEverythingAsItWas) {
  MergeLane f;
  // The trigger below fires on an update, so the plane's cursor row has to exist before the fold.
  ASSERT_TRUE(sweep::write_cursor(f.conn(), kPlane, 10));
  f.exec(
      "CREATE TRIGGER no_cursor BEFORE UPDATE ON history_cursor BEGIN SELECT RAISE(ABORT, 'the "
      "disk went away'); END");
  // One record that lands and one that is skipped with a pause, so the rollback has to undo a
  // page, its content, a skipped row and the pause, not just the record.
  auto done = f.fold({f.seal(kPeer, 1, revision(id(1), 5, "a")), f.seal_plain(kPeer, 2, {2})}, 20);
  ASSERT_FALSE(done);
  EXPECT_EQ(f.records(), "");
  EXPECT_EQ(f.skipped(), "");
  EXPECT_EQ(f.rows("SELECT count(*) FROM history_pages"), "0\n");
  EXPECT_EQ(f.rows("SELECT count(*) FROM history_content"), "0\n");
  EXPECT_EQ(f.rows("SELECT count(*) FROM history_paused"), "0\n");
  EXPECT_EQ(f.rows("SELECT after FROM history_cursor"), "10\n");

  f.exec("DROP TRIGGER no_cursor");
  // With the trigger gone, a batch without records still moves the cursor, though nothing counts
  // as merged.
  auto empty = f.fold({}, 30);
  ASSERT_TRUE(empty) << message_of(empty);
  EXPECT_FALSE(empty->merged);
  EXPECT_EQ(f.rows("SELECT after FROM history_cursor"), "30\n");
}

}  // namespace
}  // namespace nolvi::features::sync::drive::history_lane::testing

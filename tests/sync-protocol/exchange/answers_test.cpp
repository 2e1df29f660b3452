/*
 * Builds batch answers in memory, writes them with write_batch_answer and compares both the text
 * and what the readers make of it. answer_cases() feeds the round trip, where equality covers
 * every member, and the text test, which picks cases by index. The round trip alone would miss a
 * change made to writer and reader together; the literal texts catch that for the members they
 * spell out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync-protocol/exchange/answers.hpp"
#include "sync-protocol/exchange/fixture.hpp"

// The batch answer's records: what the relay writes, a device reads back to
// the same answer; the lanes' planes leave out what they have nothing to
// say in, and a page result writes every member.
namespace nolvi::sync_protocol::exchange {
namespace {

using testing::id;
using testing::nonce;
using testing::nums;

// The writer puts its text into s, so s is declared first and outlives it.
std::string written(const BatchResponse& b) {
  std::string s;
  TextWriter w(s);
  write_batch_answer(w, b);
  return s;
}

// The single ciphertext byte is 0 for seq 1 and 255 otherwise, the two ends of what a byte can be
// as a number in the text.
Envelope frame(std::uint64_t seq) {
  Envelope e;
  e.vault = id(1);
  e.page = id(2);
  e.actor = 4;
  e.seq = seq;
  e.kind = FrameKind::Snapshot;
  e.nonce = nonce(3);
  e.ciphertext = {seq == 1 ? std::uint8_t{0} : std::uint8_t{255}};
  return e;
}

// An absent cut and an empty one are different values: the cases use std::nullopt for a snapshot
// and VersionVector{} for the straggler's compaction.
BlobRef blob(BlobKind kind, std::optional<VersionVector> cut) {
  return BlobRef{kind, id(7), 1'000, nonce(8), std::move(cut)};
}

// TheAnswersText refers to entries 0, 1, 3 and 4 by position, so add new cases at the end.
std::vector<std::pair<const char*, BatchResponse>> answer_cases() {
  std::vector<std::pair<const char*, BatchResponse>> out;
  out.push_back({"a bare ok", BatchResponse{}});

  BatchResponse poll;
  poll.through = 12;
  // Zero is a value here and must be written, unlike a member that was never set, which is left
  // out.
  poll.registry_seq = 0;
  // The largest 64-bit value would be rounded if it passed through a double on the way.
  poll.capture = 18446744073709551615ull;
  poll.next = id(3);
  // The second page has an empty vector, which is still written, as "server_vv":{}.
  poll.changed = {ChangedPage{id(4), VersionVector{{{1, 2}}}}, ChangedPage{id(5), {}}};
  poll.truncated = {id(4)};
  // Inside the gaps an absent next is written as null, while the answer itself leaves absent
  // members out.
  poll.snapshot_gaps = SnapshotGaps{{id(6)}, std::nullopt};
  out.push_back({"a poll's changed pages, truncation and gaps", poll});

  BatchResponse pages;
  pages.verdict = BatchVerdict::PushWithheld;
  PageResult full;
  full.page = id(2);
  // Actors 4 and 11 sort one way as numbers and the other way as decimal text, the form the keys
  // take in JSON.
  full.server_vv = VersionVector{{{4, 2}, {11, 1}}};
  full.summary.actors[4] = SummaryEntry{0, 2, {}};
  full.summary.actors[11] = SummaryEntry{1, 1, Digest{}};
  full.summary.actors[11].root.fill(0xEE);
  full.has_snapshot = true;
  full.report_acked = true;
  // A page holds one upload outcome, so Refused, Straggler and Ok are spread over three pages.
  full.upload = upload_outcome::Refused{UploadRefusalReason::Mismatch};
  full.download = {frame(1), frame(2)};
  full.compaction = CompactionOutcome::Superseded;
  full.snapshot_upload = SnapshotUploadOutcome::Refused;
  full.part_commit = PartCommitOutcome::HashMismatch;
  // A counter of 0 is kept as an entry; it is not the same as leaving the actor out.
  full.descent = DescentResult{{{4, {Digest{}, Digest{}}}}, VersionVector{{{4, 0}}}};
  full.snapshot_ref = blob(BlobKind::Snapshot, std::nullopt);
  full.compaction_ref = blob(BlobKind::Compaction, VersionVector{{{4, 1}}});
  full.page_cursor = FrameCoordinate{4, 2};
  full.advisory = VersionVector{{{4, 1}}};
  full.prune_floor = VersionVector{{{4, 1}}};
  PageResult straggler;
  straggler.page = id(3);
  straggler.upload = upload_outcome::Straggler{blob(BlobKind::Compaction, VersionVector{})};
  PageResult ok;
  ok.page = id(4);
  ok.upload = upload_outcome::Ok{};
  ok.part_commit = PartCommitOutcome::Replayed;
  ok.snapshot_upload = SnapshotUploadOutcome::Ok;
  pages.pages = {full, straggler, ok};
  out.push_back({"pages with every outcome", pages});

  BatchResponse lanes;
  AssetResponse assets;
  // The first record fills its blob and its kept slot and the second has neither, so both forms of
  // each optional member make the trip.
  assets.records = {AssetRecord{id(1),
                                {3, 4},
                                nonce(1),
                                {5},
                                AssetBlobRef{id(2), 9, nonce(2)},
                                KeptSlot{{2, 4}, AssetBlobRef{id(3), 0, nonce(3)}}},
                    AssetRecord{id(2), {1, 1}, nonce(4), {}, std::nullopt, std::nullopt}};
  assets.through = 7;
  assets.writes = {AssetWriteResult{id(1), AssetWriteOutcome::Stale},
                   AssetWriteResult{id(2), AssetWriteOutcome::Refused}};
  HistoryResponse history;
  history.records = {HistoryRow{4, 1, id(9), nonce(5), {1, 2}}, HistoryRow{4, 2, {}, nonce(6), {}}};
  history.capture = 3;
  history.next = HistoryCoordinate{4, 2};
  // The quotes and the newline in this sentence force the writer to escape and the reader to undo
  // it.
  history.writes = {HistoryWriteResult{4, 3, HistoryWriteOutcome::MissingBlob, "no \"blob\"\n"},
                    HistoryWriteResult{4, 4, HistoryWriteOutcome::Stored, std::nullopt}};
  history.deletes = history_delete_outcome::Deferred{};
  history.keys = {HistoryCoordinate{1, 1}};
  history.cut = true;
  lanes.assets = assets;
  lanes.history = history;
  out.push_back({"both planes with every member", lanes});

  // A plane that is present but empty must not read back as a missing plane.
  BatchResponse empty_planes;
  empty_planes.assets = AssetResponse{};
  empty_planes.history = HistoryResponse{};
  empty_planes.history->deletes = history_delete_outcome::Applied{};
  out.push_back({"planes with nothing to say", empty_planes});
  return out;
}

TEST(ExchangeAnswers, AnswersTheRelayWritesADeviceReadsBack) {
  for (const auto& [name, answer] : answer_cases()) {
    SCOPED_TRACE(name);
    const std::string text = written(answer);
    auto back = read_batch_answer(text);
    // Stops on a failed read, since *back below needs a value, and prints the reader's sentence
    // with the text it refused.
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    EXPECT_EQ(*back, answer) << text;
  }
}

TEST(ExchangeAnswers, TheAnswersText) {
  const auto cases = answer_cases();
  EXPECT_EQ(written(cases[0].second), R"({"verdict":"ok"})");
  EXPECT_EQ(written(cases[1].second),
            R"({"verdict":"ok","through":12,"registry_seq":0,"capture":18446744073709551615,)"
            R"("next":)" +
                nums(3, 16) + R"(,"changed":[{"page":)" + nums(4, 16) +
                R"(,"server_vv":{"1":2}},{"page":)" + nums(5, 16) +
                R"(,"server_vv":{}}],"truncated":[)" + nums(4, 16) +
                R"(],"snapshot_gaps":{"pages":[)" + nums(6, 16) + R"(],"next":null}})");
  // The empty assets plane stays as {}, and history shows its one set member without the empty
  // lists.
  EXPECT_EQ(written(cases[4].second),
            R"({"verdict":"ok","assets":{},"history":{"deletes":"applied"}})");

  // A page result: every member in its place, absent ones null.
  BatchResponse one;
  PageResult straggler;
  straggler.page = id(3);
  straggler.upload = upload_outcome::Straggler{blob(BlobKind::Compaction, VersionVector{})};
  // A summary entry is written as a list, here [1,2,root] under the key "5", with the root as 32
  // numbers.
  straggler.summary.actors[5] = SummaryEntry{1, 2, Digest{}};
  one.pages = {straggler};
  // Vectors and lists have no null form in a page result: an empty server_vv, advisory or
  // prune_floor is {} and an empty download is []. The straggler's reference sits inside upload,
  // and the page's own compaction_ref stays null.
  EXPECT_EQ(written(one), R"({"verdict":"ok","pages":[{"page":)" + nums(3, 16) +
                              R"(,"server_vv":{},"summary":{"actors":{"5":[1,2,)" + nums(0, 32) +
                              R"(]}},"has_snapshot":false,"report_acked":false,)"
                              R"("upload":{"straggler":{"compaction_ref":{"kind":"compaction",)"
                              R"("seal":)" +
                              nums(7, 16) + R"(,"total_len":1000,"nonce":)" + nums(8, 24) +
                              R"(,"cut":{}}}},"download":[],"compaction":null,)"
                              R"("snapshot_upload":null,"part_commit":null,"descent":null,)"
                              R"("snapshot_ref":null,"compaction_ref":null,"page_cursor":null,)"
                              R"("advisory":{},"prune_floor":{},"sentence":null}]})");

  // A history write's sentence is a JSON string, its escapes as the
  // relay's values write them.
  const std::string lanes = written(cases[3].second);
  // The lanes' text is long, so just the fragments of interest are searched for; the closing
  // braces in them pin which member comes last.
  EXPECT_NE(lanes.find(R"("outcome":"missing_blob","sentence":"no \"blob\"\n"})"),
            std::string::npos)
      << lanes;
  EXPECT_NE(lanes.find(R"("deletes":"deferred","keys":[{"actor":1,"seq":1}],"cut":true})"),
            std::string::npos)
      << lanes;
}

TEST(ExchangeAnswers, PageResultsReadWithTheReaderAtTheirList) {
  BatchResponse b;
  PageResult p;
  p.page = id(1);
  p.download = {frame(1)};
  // Two pages, so the reader also has to step over the comma between list elements.
  b.pages = {p, p};
  const std::string text = written(b);
  // The list and nothing after it: the answer's closing brace left off.
  const std::size_t at = text.find('[', text.find(R"("pages")"));
  // The length leaves out the text's last character, the answer's closing brace, so the piece ends
  // with the list's own bracket.
  const std::string list = text.substr(at, text.size() - 1 - at);
  wire::WireReader r(list);
  auto pages = read_page_results(r);
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_EQ(*pages, b.pages);

  // An unknown verdict is an error that quotes the value; it does not fall back to a default.
  auto refused = read_batch_answer(R"({"verdict":"nope"})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("unknown variant `nope`"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace nolvi::sync_protocol::exchange

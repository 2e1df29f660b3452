/*
 * Writes page requests and asset and history lanes as text, parses that text as JSON and hands it
 * to the relay's readers. Round trips compare the record read with the record written, and a few
 * literal texts fix member names and order. The refusal tests start from valid input or a small
 * fragment and check the exact sentence, so rewording an error or reordering a reader's checks can
 * fail them. page_cases()[1] is the full request that the refusals and the coordinate count build
 * on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync-protocol/exchange/fixture.hpp"
#include "sync-protocol/exchange/requests.hpp"

// The request's page and lane records: what the device writes, the relay
// reads back to the same record, and what does not read is refused with
// the sentence that names it.
namespace nolvi::sync_protocol::exchange {
namespace {

using testing::id;
using testing::nonce;

// The ciphertext mixes one-digit and three-digit numbers, including both ends of a byte's range.
Envelope frame(std::uint64_t actor, std::uint64_t seq) {
  Envelope e;
  e.vault = id(1);
  e.page = id(2);
  e.actor = actor;
  e.seq = seq;
  e.kind = FrameKind::Op;
  e.nonce = nonce(3);
  e.ciphertext = {0, 100, 255};
  return e;
}

// The write function is a parameter, so pages, asset lanes and history lanes share this helper.
template <class T, class W>
std::string written(const T& record, W write) {
  std::string s;
  TextWriter w(s);
  write(w, record);
  return s;
}

// Entry 1 must remain the request with every member set, because the refusal test indexes it.
std::vector<std::pair<const char*, PageRequest>> page_cases() {
  PageRequest bare;
  bare.page = id(9);

  PageRequest full;
  full.page = id(9);
  full.report = VersionVector{{{1, 4}, {10, 2}}};
  // Set but empty, which has to come back as an empty vector; the bare request writes null for the
  // same member.
  full.have = VersionVector{};
  full.continue_from = FrameCoordinate{7, 2};
  full.want_snapshot = true;
  full.want_compaction = true;
  full.upload = {frame(1, 3), frame(1, 4)};
  full.snapshot = SealedPayload{nonce(5), {1, 2}};
  full.descent = DescentRequest{VersionVector{{{1, 64}}}, VersionVector{{{1, 0}}}};
  full.compaction = CompactionPayload{VersionVector{{{1, 2}}}, nonce(6), {}};
  // The quote and the backslash in the token have to be escaped in the text and restored by the
  // parser.
  full.commit = PartCommit{"tok\"en\\"};

  PageRequest empty_vectors;
  empty_vectors.page = id(0);
  // A descent whose two vectors are empty is still a descent and must not turn into null.
  empty_vectors.descent = DescentRequest{};
  empty_vectors.compaction = CompactionPayload{VersionVector{}, nonce(0), {7}};
  return {{"nothing but the page", bare},
          {"every member", full},
          {"empty descent vectors and cut", empty_vectors}};
}

TEST(ExchangeRequests, PagesTheDeviceWritesTheRelayReadsBack) {
  for (const auto& [name, page] : page_cases()) {
    SCOPED_TRACE(name);
    const std::string text = written(page, write_page_request);
    // The reader takes a parsed value and not text, so malformed JSON never reaches it in these
    // tests.
    auto back = read_page_request(Json::parse(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, page);
  }
  PageRequest bare;
  bare.page = id(9);
  const std::string nine = "[9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9]";
  // Absent members are written as null, false or an empty list, except commit, which is left out
  // altogether.
  EXPECT_EQ(written(bare, write_page_request),
            R"({"page":)" + nine +
                R"(,"report":null,"have":null,"continue":null,"want_snapshot":false,)"
                R"("want_compaction":false,"upload":[],"snapshot":null,"descent":null,)"
                R"("compaction":null})");
}

TEST(ExchangeRequests, LanesTheDeviceWritesTheRelayReadsBack) {
  AssetLaneRequest poll;
  // Setting after to 0 differs from leaving it unset: the text below has "after":0 where an unset
  // one would be null.
  poll.after = 0;
  AssetLaneRequest walk;
  // The largest 64-bit value has to pass through the JSON value as an integer, without rounding.
  walk.capture = 18446744073709551615ull;
  walk.from = id(4);
  // The two writes carry opposite bytes_follow flags, so a reader that assumed either value would
  // fail.
  walk.writes = {AssetWrite{id(5), {3, 7}, nonce(1), {9, 9}, true},
                 AssetWrite{id(6), {0, 0}, nonce(2), {}, false}};
  for (const AssetLaneRequest& lane : {poll, walk, AssetLaneRequest{}}) {
    const std::string text = written(lane, write_asset_lane);
    // The second argument is the most writes a lane may carry; two are well below 512, so the
    // limit plays no part here.
    auto back = read_asset_lane(Json::parse(text), 512);
    ASSERT_TRUE(back) << text << ": " << back.error().sentence;
    EXPECT_EQ(*back, lane) << text;
  }
  EXPECT_EQ(written(poll, write_asset_lane),
            R"({"after":0,"capture":null,"from":null,"writes":[]})");

  HistoryLaneRequest keys;
  keys.from = FrameCoordinate{2, 3};
  keys.keys_only = true;
  HistoryLaneRequest writes;
  writes.after = 12;
  writes.writes = {HistoryRow{7, 1, id(8), nonce(1), {1}}, HistoryRow{7, 2, {}, nonce(2), {}}};
  // Equality of the lists also checks order: 9,9 comes before 0,1 and has to stay there.
  writes.deletes = {FrameCoordinate{9, 9}, FrameCoordinate{0, 1}};
  for (const HistoryLaneRequest& lane : {keys, writes, HistoryLaneRequest{}}) {
    const std::string text = written(lane, write_history_lane);
    auto back = read_history_lane(Json::parse(text));
    // The history reader's error is the sentence itself, while the asset reader's is a record that
    // also says whether the limit was passed.
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, lane) << text;
  }
  EXPECT_EQ(written(keys, write_history_lane),
            R"({"after":null,"capture":null,"from":{"actor":2,"seq":3},"writes":[],)"
            R"("deletes":[],"keys_only":true})");
}

TEST(ExchangeRequests, PagesTheRelayRefusesAndItsSentences) {
  // Starting from a request with every member valid leaves one wrong member per case, so the
  // sentence can only come from that one.
  const Json good = Json::parse(written(page_cases()[1].second, write_page_request));
  struct Case {
    const char* name;
    const char* member;
    // Because null means removal in this table, a member explicitly set to null cannot be
    // expressed as a case.
    Json value;            // null removes the member
    // The bare token case uses this: commit given as "tok" is accepted as well as the object form.
    const char* sentence;  // empty: it reads
  };
  const Case cases[] = {
      {"no page", "page", nullptr, "page must be 16 numbers from 0 to 255"},
      {"report of text", "report", "x",
       "report must be a version vector: actors in decimal keys, counters"},
      {"continue without seq", "continue", Json::parse(R"({"actor":1})"),
       R"(continue must be {"actor","seq"})"},
      {"want_snapshot a number", "want_snapshot", 1, "want_snapshot must be true or false"},
      {"snapshot a list", "snapshot", Json::array(), "snapshot must be an object"},
      {"snapshot nonce short", "snapshot", Json::parse(R"({"nonce":[1],"ciphertext":[]})"),
       "snapshot's nonce must be 24 numbers from 0 to 255"},
      {"compaction without cut", "compaction",
       Json::parse(
           R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"ciphertext":[]})"),
       "a compaction names its cut"},
      {"commit of a number", "commit", 5, R"(commit must be {"token"})"},
      {"commit as a bare token", "commit", "tok", ""},
      {"descent a list", "descent", Json::array(), R"(descent must be {"want","from"})"},
      {"upload an object", "upload", Json::object(), "upload must be a list of envelopes"},
      {"upload of a list", "upload", Json::array({Json::array()}),
       "an upload is an envelope object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one case's damage does not carry over to the next.
    Json v = good;
    if (c.value.is_null()) {
      v.erase(c.member);
    } else {
      v[c.member] = c.value;
    }
    auto r = read_page_request(v);
    if (std::string(c.sentence).empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.sentence);
    }
  }
  // Adds up vector entries: two in report, none in have, one each in the descent's want and from,
  // and one in the compaction's cut, 5 in all. The continue coordinate and the uploaded frames are
  // not counted.
  EXPECT_EQ(coordinates_of(page_cases()[1].second), 2u + 0u + 2u + 1u);
}

TEST(ExchangeRequests, LanesTheRelayRefusesAndItsSentences) {
  auto asset = [](const char* text, std::size_t most) {
    return read_asset_lane(Json::parse(text), most);
  };
  // The writes member is wrong too, yet the sentence is about after, which shows that after is
  // checked first.
  auto bad_after = asset(R"({"after":-1,"writes":"x"})", 0);
  ASSERT_FALSE(bad_after);
  EXPECT_EQ(bad_after.error().sentence, "assets.after must be a number below 2^64");
  EXPECT_FALSE(bad_after.error().over_limit);

  // A lane over its writes is refused before its writes are read, and
  // said apart from a malformed one.
  auto over = asset(R"({"writes":[1,2]})", 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().sentence, "a sync request carries at most 1 asset writes");
  EXPECT_TRUE(over.error().over_limit);
  // One write under a limit of 1 passes the count, so the limit is inclusive and the error is
  // about the element.
  auto malformed = asset(R"({"writes":[1]})", 1);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().sentence, "an asset write is an object");
  EXPECT_FALSE(malformed.error().over_limit);

  auto no_follow =
      written(AssetLaneRequest{{}, {}, {}, {AssetWrite{id(1), {1, 1}, nonce(1), {}, false}}},
              write_asset_lane);
  Json lane = Json::parse(no_follow);
  // Removes the flag instead of setting it to false: a missing bytes_follow is refused and not
  // taken as false.
  lane["writes"][0].erase("bytes_follow");
  auto follow = read_asset_lane(lane, 512);
  ASSERT_FALSE(follow);
  EXPECT_EQ(follow.error().sentence, "an asset write's bytes_follow must be true or false");

  struct Case {
    const char* text;
    const char* sentence;
  };
  // Each text holds just the member under test, and its sentence comes out although the other
  // members are missing. The write has an actor but no seq, and one sentence covers both numbers.
  const Case history[] = {
      {R"({"capture":"1"})", "history.capture must be a number below 2^64"},
      {R"({"from":{"seq":1}})", R"(history.from must be {"actor","seq"})"},
      {R"({"keys_only":0})", "history.keys_only must be true or false"},
      {R"({"writes":{}})", "history.writes must be a list"},
      {R"({"writes":[{"actor":1}]})", "a history write's actor and seq are numbers below 2^64"},
      {R"({"deletes":[{"actor":1}]})", R"(a history delete must be {"actor","seq"})"},
  };
  for (const Case& c : history) {
    SCOPED_TRACE(c.text);
    auto r = read_history_lane(Json::parse(c.text));
    // Stops before r.error() is read, which is valid only on a refusal.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.sentence);
  }
}

}  // namespace
}  // namespace nolvi::sync_protocol::exchange

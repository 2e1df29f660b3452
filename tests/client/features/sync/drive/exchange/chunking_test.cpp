// Page requests split into slices within the relay's limits: what travels
// together, what travels alone, and what is set aside as unpushable.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::drive::exchange::chunking {
namespace {

using relay_client::PageRequest;

db::PageId page_of(std::uint8_t b) {
  db::PageId p{};
  p.fill(b);
  return p;
}

// All frames come from actor 7, which is why the expected reasons below name a change as "(7, 3)".
// Zero bytes is a valid size and leaves only the per-frame cost in the estimate.
sync_protocol::Envelope frame(std::uint8_t page, std::uint64_t seq, std::size_t bytes) {
  sync_protocol::Envelope e;
  e.page = page_of(page);
  e.actor = 7;
  e.seq = seq;
  e.ciphertext.assign(bytes, page);
  return e;
}

PageRequest with_frames(std::uint8_t page, std::size_t count, std::size_t bytes = 1) {
  PageRequest r;
  r.page = page_of(page);
  for (std::size_t i = 0; i < count; ++i) r.upload.push_back(frame(page, i + 1, bytes));
  return r;
}

// A request with no frames whose report names `count` different actors, each at 1. One actor is
// one version-vector coordinate, so `count` is the number the coordinate limits see.
PageRequest with_coordinates(std::uint8_t page, std::size_t count) {
  PageRequest r;
  r.page = page_of(page);
  r.report.emplace();
  for (std::size_t i = 0; i < count; ++i) r.report->record(i + 1, 1);
  return r;
}

// A slice as "page.frames", an "L" when the request carries legs; slices
// apart by "|".
std::string describe(SliceSequence& slices) {
  std::string out;
  // Reads the sequence to its end, so the caller has nothing left to take. "1.1 2.1|3.0L" would be
  // one frame each of pages 1 and 2 together, then page 3 with legs and no frames.
  while (auto slice = slices.next()) {
    if (!out.empty()) out += "|";
    for (std::size_t i = 0; i < slice->size(); ++i) {
      const PageRequest& r = (*slice)[i];
      if (i) out += " ";
      out += std::to_string(r.page[0]) + "." + std::to_string(r.upload.size());
      if (r.report || r.have || r.descent || r.compaction || r.want_snapshot) out += "L";
    }
  }
  return out;
}

std::string failed_pages(db::SyncDb& db) {
  // The rows come back sorted by page, so this tells which pages were isolated but not in which
  // order; the order is read from the warnings.
  return db::test::query(db, "v1",
                         "SELECT substr(hex(page), 1, 2) FROM sync_failures ORDER BY page");
}

std::string repeat(const std::string& item, std::size_t n, const std::string& sep = " ") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? sep : "") + item;
  return out;
}

TEST(ChunkingSplit, SlicesKeepOrderWithinTheRelaysLimits) {
  const std::string p5 = db::page_id_debug(page_of(5));
  struct Case {
    std::string name;
    std::function<std::vector<PageRequest>()> input;
    std::string slices;
    std::string failed;                // sync_failures afterwards
    std::vector<std::string> reasons;  // warned, in order
  };
  const std::vector<Case> cases = {
      {"nothing", [] { return std::vector<PageRequest>{}; }, "", "", {}},
      {"a frame of exactly the limit passes",
       [] {
         // The frame is allowed but shares its slice with nothing: at four estimated bytes per
         // payload byte, 131,072 bytes already come to 524,288 before any per-frame or per-request
         // cost.
         return std::vector<PageRequest>{with_frames(1, 1), with_frames(2, 1, 131'072)};
       },
       "1.1|2.1",
       "",
       {}},
      {"a frame one byte over isolates its page",
       [] {
         auto big = with_frames(5, 3);
         // One oversized frame takes the whole page out, its two small frames included. Pages 1
         // and 2 then close up into a single slice.
         big.upload[2].ciphertext.assign(131'073, 0);
         return std::vector<PageRequest>{with_frames(1, 1), big, with_frames(2, 1)};
       },
       "1.1 2.1",
       "05\n",
       {"note " + p5 +
        " can't be uploaded: a change at (7, 3) is 131073 bytes, over the relay's 131072-byte "
        "limit, and it can't be resent smaller. Start a fresh synced copy of this vault"}},
      {"64 requests fill a slice and the 65th opens one",
       [] {
         // Requests are counted, not pages: all 65 are for page 1 and none are merged. Their bytes
         // stay far below the estimate's limit, so the count alone closes the slice.
         std::vector<PageRequest> in;
         for (std::uint8_t i = 0; i < 65; ++i) in.push_back(with_frames(1, 1));
         return in;
       },
       repeat("1.1", 64) + "|1.1",
       "",
       {}},
      {"2,049 frames go in pieces, each alone, the slice before closed early",
       [] {
         // A piece of n one-byte frames is estimated at 1,536 + 516n. That is 524,244 for 1,013
         // frames, within 524,288, but 524,760 for 1,014, hence 1,013 + 1,013 + 23. The last piece
         // has room to spare, yet page 3 does not join it.
         return std::vector<PageRequest>{with_frames(1, 1), with_frames(2, 2'049),
                                         with_frames(3, 1)};
       },
       "1.1|2.1013|2.1013|2.23|3.1",
       "",
       {}},
      {"a split page's legs ride its last piece",
       [] {
         auto r = with_frames(2, 2'049);
         r.report = with_coordinates(2, 3).report;
         return std::vector<PageRequest>{r};
       },
       "2.1013|2.1013|2.23L",
       "",
       {}},
      {"a slice's estimate stops at 524,288 bytes",
       [] {
         // Empty frames still cost 512 each. The first two requests need 512,000 for their frames
         // and fit; 20 more frames bring that to 522,240, and the cost of three requests on top
         // passes the limit.
         return std::vector<PageRequest>{with_frames(1, 500, 0), with_frames(2, 500, 0),
                                         with_frames(3, 20, 0)};
       },
       "1.500 2.500|3.20",
       "",
       {}},
      {"slice coordinates stop at 2,048",
       [] {
         // 1,500 + 600 = 2,100 is past 2,048, so page 2 opens a new slice; 600 + 448 = 1,048 fits,
         // so page 3 joins it.
         return std::vector<PageRequest>{with_coordinates(1, 1'500), with_coordinates(2, 600),
                                         with_coordinates(3, 448)};
       },
       "1.0L|2.0L 3.0L",
       "",
       {}},
      {"3,000 coordinates travel alone",
       [] {
         // More than a shared slice may hold but within the 4,096 one page may carry, so the page
         // is sent by itself and not isolated.
         return std::vector<PageRequest>{with_frames(1, 1), with_coordinates(2, 3'000),
                                         with_frames(3, 1)};
       },
       "1.1|2.0L|3.1",
       "",
       {}},
      {"4,097 coordinates and no frames isolate the page",
       [] {
         return std::vector<PageRequest>{with_coordinates(5, 4'097), with_frames(1, 1)};
       },
       "1.1",
       "05\n",
       {"page " + p5 +
        " cannot be pushed: its legs carry 4097 version-vector coordinates, past the relay's 4096 "
        "coordinate limit"}},
      {"isolated pages are written in input order",
       [] {
         // The two pages fail for different reasons, so the warnings must follow the input and not
         // be grouped by kind of failure. With no page left to push, the result is an empty
         // sequence and not an error.
         auto big = with_frames(6, 1);
         big.upload[0].ciphertext.assign(200'000, 0);
         return std::vector<PageRequest>{with_coordinates(5, 5'000), big};
       },
       "",
       "05\n06\n",
       {"page " + p5 +
            " cannot be pushed: its legs carry 5000 version-vector coordinates, past the relay's "
            "4096 coordinate limit",
        "note " + db::page_id_debug(page_of(6)) +
            " can't be uploaded: a change at (7, 1) is 200000 bytes, over the relay's 131072-byte "
            "limit, and it can't be resent smaller. Start a fresh synced copy of this vault"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::test::Fixture f;
    log::CaptureLog logs;
    auto slices = split_into_slices(*f.db, "v1", c.input());
    ASSERT_TRUE(slices) << slices.error().message();
    EXPECT_EQ(describe(*slices), c.slices);
    // An ended sequence stays ended: asking again gives nothing.
    EXPECT_FALSE(slices->next());
    EXPECT_EQ(failed_pages(*f.db), c.failed);
    std::vector<std::string> reasons;
    for (const auto& e : logs.with_message("page cannot be pushed; isolating it")) {
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_EQ(e.target, kLogTarget);
      reasons.push_back(e.field("reason").value_or(""));
    }
    EXPECT_EQ(reasons, c.reasons);
  }
}

TEST(ChunkingSplit, PiecesKeepEveryFrameInOrderAndChangeNothing) {
  std::vector<PageRequest> in{with_frames(2, 2'049, 7)};
  // Copied before the input is moved away. Frames are compared whole, so a dropped, repeated,
  // reordered or altered one fails the test.
  const auto want = in.front().upload;
  db::test::Fixture f;
  auto slices = split_into_slices(*f.db, "v1", std::move(in));
  ASSERT_TRUE(slices);
  std::vector<sync_protocol::Envelope> got;
  while (auto slice = slices->next()) {
    ASSERT_EQ(slice->size(), 1u);
    for (auto& e : slice->front().upload) got.push_back(std::move(e));
  }
  EXPECT_EQ(got, want);
}

TEST(ChunkingSplit, AFailedIsolationWriteStopsBeforeTheNext) {
  db::test::Fixture f;
  ASSERT_TRUE(db::test::exec(*f.db,
                             "CREATE TRIGGER refuse BEFORE INSERT ON sync_failures BEGIN SELECT "
                             "RAISE(ABORT, 'refused'); END"));
  log::CaptureLog logs;
  // Pages 5 and 6 are each one coordinate over the limit, while page 1 could be pushed. When the
  // isolation of page 5 can't be recorded, the whole split fails and no slice comes out for page 1
  // either.
  auto slices = split_into_slices(
      *f.db, "v1", {with_coordinates(5, 4'097), with_coordinates(6, 4'097), with_frames(1, 1)});
  ASSERT_FALSE(slices);
  EXPECT_NE(slices.error().message().find("refused"), std::string::npos)
      << slices.error().message();
  // The first was warned about and failed to be written; the second was
  // neither.
  EXPECT_EQ(logs.with_message("page cannot be pushed; isolating it").size(), 1u);
  ASSERT_TRUE(db::test::exec(*f.db, "DROP TRIGGER refuse"));
  EXPECT_EQ(failed_pages(*f.db), "");
}

TEST(ChunkingSplit, EstimatesSaturateAndCountEveryCoordinate) {
  PageRequest r = with_frames(1, 2, 10);
  r.have = with_coordinates(1, 3).report;
  r.descent = relay_client::DescentRequest{with_coordinates(1, 4).report.value(),
                                           with_coordinates(1, 5).report.value()};
  r.compaction =
      relay_client::CompactionPayload{with_coordinates(1, 6).report.value(), {}, {1, 2, 3}};
  r.snapshot = relay_client::SealedPayload{{}, std::vector<std::uint8_t>(100, 0)};
  const RequestMeasure m = measure(r);
  EXPECT_EQ(m.frames, 2u);
  EXPECT_EQ(m.coordinates, 18u);
  EXPECT_EQ(m.payload, 20u);  // snapshot and compaction bytes are not counted
  // 1,536 for the one request, 512 for each of two frames, 48 for each of 3 + 4 + 5 + 6
  // coordinates and 4 for each of 20 payload bytes: 3,504 in all.
  EXPECT_EQ(estimate(1, m), 1'536u + 1'024u + 48u * 18u + 80u);
  // Weighting this payload overflows 64 bits. A wrapped result could look small enough to share a
  // slice, so the estimate has to stick at the maximum.
  EXPECT_EQ(estimate(2, RequestMeasure{0, 0, std::numeric_limits<std::uint64_t>::max() / 2}),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace nolvi::features::sync::drive::exchange::chunking

// The sync request's two readers: whatever body the plain reader takes,
// the tree reader takes too, with the same records (so no body is ever
// answered otherwise than the tree reader alone answers it), and every
// body a device writes is one the plain reader takes.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/json/edits.hpp"
#include "relay/json/json.hpp"
#include "relay/sync/request.hpp"
#include "relay/sync/sync.hpp"
#include "sync-protocol/exchange/requests.hpp"
#include "sync-protocol/exchange/text.hpp"

namespace nolvi::relay::sync_request {
namespace {

namespace sp = sync_protocol;

sp::Id16 filled(std::uint8_t b) {
  sp::Id16 out{};
  out.fill(b);
  return out;
}

sp::Envelope frame(std::uint64_t seq, sp::FrameKind kind, std::size_t bytes) {
  sp::Envelope e;
  e.vault = filled(0x50);
  e.page = filled(0x0a);
  e.actor = 18'446'744'073'709'551'615ULL;
  e.seq = seq;
  e.kind = kind;
  for (std::size_t i = 0; i < e.nonce.size(); ++i) e.nonce[i] = static_cast<std::uint8_t>(i * 11);
  for (std::size_t i = 0; i < bytes; ++i) e.ciphertext.push_back(static_cast<std::uint8_t>(i * 7));
  return e;
}

sp::VersionVector vv(std::initializer_list<std::pair<const std::uint64_t, std::uint64_t>> c) {
  sp::VersionVector v;
  v.counts = c;
  return v;
}

// Every member a page request can carry, and one with none.
std::vector<exchange::PageRequest> pages() {
  exchange::PageRequest full;
  full.page = filled(0x0a);
  full.report = vv({{7, 3}, {18'446'744'073'709'551'615ULL, 0}});
  full.have = vv({});
  full.continue_from = exchange::Coordinate{7, 2};
  full.want_snapshot = true;
  full.want_compaction = true;
  full.upload = {frame(1, sp::FrameKind::Op, 0), frame(2, sp::FrameKind::Snapshot, 300),
                 frame(3, sp::FrameKind::Compaction, 1)};
  full.snapshot = exchange::SealedPayload{frame(9, sp::FrameKind::Op, 0).nonce, {1, 2, 255}};
  full.descent = exchange::DescentRequest{vv({{7, 64}}), vv({{7, 1}, {8, 0}})};
  full.compaction = exchange::CompactionPayload{vv({{7, 3}}), {}, {0}};
  full.commit = exchange::PartCommit{"a-token_0123"};
  exchange::PageRequest bare;
  bare.page = filled(0);
  return {full, bare};
}

std::string page_list(const std::vector<exchange::PageRequest>& list) {
  std::string out = "[";
  exchange::TextWriter w(out);
  w.separated(list, [&](const exchange::PageRequest& p) { exchange::write_page_request(w, p); });
  out += "]";
  return out;
}

std::string asset_lane() {
  exchange::AssetLaneRequest a;
  a.after = 4;
  a.from = filled(3);
  a.writes.push_back({filled(1), {2, 9}, {}, {4, 5}, true});
  a.writes.push_back({filled(2), {0, 0}, {}, {}, false});
  std::string out;
  exchange::TextWriter w(out);
  exchange::write_asset_lane(w, a);
  return out;
}

std::string history_lane() {
  exchange::HistoryLaneRequest h;
  h.capture = 12;
  h.from = exchange::Coordinate{5, 6};
  h.writes.push_back({5, 7, filled(8), {}, {1}});
  h.writes.push_back({5, 8, std::nullopt, {}, {}});
  h.deletes.push_back({5, 1});
  h.keys_only = true;
  std::string out;
  exchange::TextWriter w(out);
  exchange::write_history_lane(w, h);
  return out;
}

const char* const kVault = R"([80,80,80,80,80,80,80,80,80,80,80,80,80,80,80,80])";

// The bodies a device writes, as its batch writer puts them together.
std::vector<std::string> device_bodies() {
  const std::string v = std::string(R"({"vault":)") + kVault;
  const std::string list = page_list(pages());
  return {
      v + R"(,"mode":"poll","after":0,"pages":)" + list + "}",
      v + R"(,"mode":"push","registry_at":18446744073709551615,"pages":)" + list + R"(,"assets":)" +
          asset_lane() + R"(,"history":)" + history_lane() + "}",
      v + R"(,"mode":"targeted","pages":[])" + R"(,"history":)" + history_lane() + "}",
      v + R"(,"mode":"sweep_start","pages":[],"assets":)" + asset_lane() + "}",
      v + R"(,"mode":"sweep_continue","capture":3,"from":)" + kVault + R"(,"pages":[]})",
      v + R"(,"mode":"poll","after":5,"pages":[],"assets":{"after":null,"capture":null,)"
          R"("from":null,"writes":[]}})",
  };
}

// What the route would make of `text`: the plain reader's records, when it
// takes the text, are the tree reader's; whether it took it.
bool read_alike(const std::string& text, std::size_t depth = json::kDepthLimit) {
  auto plain = read_plain(text, depth);
  if (!plain) return false;
  auto tree = json::parse_strict(text, depth);
  EXPECT_TRUE(tree.has_value()) << "the tree refuses what the plain reader took: " << text;
  if (!tree) return true;
  auto said = read_said(*tree);
  EXPECT_TRUE(said.has_value()) << said.error().sentence << ": " << text;
  if (said) {
    EXPECT_TRUE(*plain == *said) << text;
  }
  return true;
}

TEST(SyncRequest, EveryDeviceBodyIsReadPlainAndAsTheTreeReadsIt) {
  for (const std::string& body : device_bodies()) {
    EXPECT_TRUE(read_alike(body)) << body;
    // White space between the tokens changes nothing.
    std::string spaced;
    for (char c : body) {
      spaced += c;
      if (c == ',' || c == ':' || c == '[' || c == '{') spaced += " \n\t\r";
    }
    EXPECT_TRUE(read_alike(" " + spaced + "\n")) << spaced;
  }
}

// Bodies the tree reader takes or refuses that the plain reader leaves to
// it: each is taken the plain way only where the tree reads it alike.
TEST(SyncRequest, DoubtfulBodiesAreLeftToTheTree) {
  const std::string v = std::string(R"({"vault":)") + kVault;
  const std::string page = R"({"page":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1])";
  struct Case {
    std::string text;
    bool plain;  // whether the plain reader takes it
  };
  const std::vector<Case> cases = {
      {v + R"(,"mode":"poll","after":1})", true},
      {v + R"(,"mode":"poll","after":1,"extra":1})", false},  // a member it does not know
      {v + R"(,"mode":"po\u006cl","after":1})", false},       // an escape
      {v + R"(,"m\u006fde":"poll","after":1})", false},
      {v + R"(,"mode":"poll","after":1,"after":1})", false},  // named twice
      {v + R"(,"mode":"poll"})", false},                      // a poll without after
      {v + R"(,"mode":"poll","after":null})", false},
      {v + R"(,"mode":"poll","after":1.0})", false},
      {v + R"(,"mode":"poll","after":-1})", false},
      {v + R"(,"mode":"poll","after":18446744073709551616})", false},
      {v + R"(,"mode":"poll","after":01})", false},
      {v + R"(,"mode":"push","after":1})", false},
      {v + R"(,"mode":"push","registry_at":2,"after":null})", true},
      {v + R"(,"mode":"push","registry_at":2,"after":"x"})", false},
      {v + R"(,"mode":"pull","after":1})", false},
      {v + R"(,"mode":null})", false},
      {R"({"mode":"poll","after":1})", false},
      {v + R"(,"mode":"sweep_continue","capture":1})", false},
      {v + R"(,"mode":"sweep_start","pages":[)" + page + "}]}", false},
      {v + R"(,"mode":"sweep_start","pages":null})", true},
      {v + R"(,"mode":"targeted","pages":{}})", false},
      {v + R"(,"mode":"targeted","assets":[]})", false},
      {v + R"(,"mode":"targeted","history":{},"assets":{}})", true},
      {v + R"(,"mode":"targeted","pages":[)" + page + "}]}", true},
      {v + R"(,"mode":"targeted","pages":[)" + page + R"(,"report":{"01":1}}]})", false},
      {v + R"(,"mode":"targeted","pages":[)" + page + R"(,"report":{"1":1,"1":2}}]})", false},
      {v + R"(,"mode":"targeted","pages":[)" + page + R"(,"report":{"1":-1}}]})", false},
      {v + R"(,"mode":"targeted","pages":[)" + page + R"(,"want_snapshot":1}]})", false},
      {v + R"(,"mode":"targeted","pages":[)" + page + R"(,"continue":{"actor":1}}]})", false},
      {v + R"(,"mode":"targeted","pages":[)" + page + R"(,"commit":"t"}]})", true},
      {v + R"(,"mode":"targeted","pages":[)" + page + R"(,"commit":{"token":"t","x":1}}]})", false},
      {v + R"(,"mode":"targeted","pages":[)" + page + R"(,"descent":{}}]})", true},
      {v + R"(,"mode":"targeted","pages":[)" + page + R"(,"snapshot":{"nonce":[1]}}]})", false},
      {v + R"(,"mode":"targeted","pages":[)" + page +
           R"(,"compaction":{"nonce":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
           R"("ciphertext":[],"cut":null}}]})",
       false},
      {v + R"(,"mode":"targeted","pages":[)" + page + R"(,"upload":[{}]}]})", false},
      {v + R"(,"mode":"targeted","pages":[)" + page + R"(,"upload":null}]})", true},
      {v + R"(,"mode":"targeted","pages":[[1]]})", false},
      {v + R"(,"mode":"targeted","history":{"keys_only":null,"writes":null}})", true},
      {v + R"(,"mode":"targeted","history":{"writes":[{"actor":1}]}})", false},
      {v + R"(,"mode":"targeted","assets":{"writes":[{"asset":[1]}]}})", false},
      {v + R"(,"mode":"targeted"} )", true},
      {v + R"(,"mode":"targeted"}x)", false},
      {v + R"(,"mode":"targeted"})" + "\xc3\xa9", false},
      {"\xEF\xBB\xBF" + v + R"(,"mode":"targeted"})", false},
      {"", false},
      {"[]", false},
      {"{}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_alike(c.text), c.plain) << c.text;
}

// The request's limits are the tree reader's to answer: a body at a limit
// is read plain, one past it left to the tree, which refuses it.
TEST(SyncRequest, BodiesPastTheLimitsAreLeftToTheTree) {
  const std::string v = std::string(R"({"vault":)") + kVault + R"(,"mode":"targeted")";
  auto page_of = [](std::size_t frames) {
    exchange::PageRequest p;
    p.page = filled(0x0a);
    for (std::size_t i = 0; i < frames; ++i) p.upload.push_back(frame(i + 1, sp::FrameKind::Op, 1));
    return p;
  };
  for (std::size_t n : {kSyncPageLimit, kSyncPageLimit + 1}) {
    const std::string body =
        v + R"(,"pages":)" + page_list(std::vector<exchange::PageRequest>(n, page_of(0))) + "}";
    EXPECT_EQ(read_alike(body), n <= kSyncPageLimit) << n << " pages";
  }
  for (std::size_t n : {kSyncFrameLimit, kSyncFrameLimit + 1}) {
    // Spread over two pages: the limit is the request's, not a page's.
    std::vector<exchange::PageRequest> two = {page_of(kSyncFrameLimit / 2),
                                              page_of(n - kSyncFrameLimit / 2)};
    EXPECT_EQ(read_alike(v + R"(,"pages":)" + page_list(two) + "}"), n <= kSyncFrameLimit)
        << n << " frames";
  }
  for (std::size_t n : {kSyncCoordinateLimit, kSyncCoordinateLimit + 1}) {
    exchange::PageRequest p = page_of(0);
    p.report.emplace();
    for (std::size_t i = 0; i < n; ++i) p.report->counts[i + 1] = i;
    EXPECT_EQ(read_alike(v + R"(,"pages":)" + page_list({p}) + "}"), n <= kSyncCoordinateLimit)
        << n << " coordinates";
  }
  for (std::size_t n : {kAssetLaneWrites, kAssetLaneWrites + 1}) {
    std::string writes;
    for (std::size_t i = 0; i < n; ++i) {
      writes += std::string(i == 0 ? "" : ",") + R"({"asset":)" + kVault +
                R"(,"revision":{"counter":1,"actor":2},"nonce":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,)"
                R"(0,0,0,0,0,0,0,0,0],"ciphertext":[],"bytes_follow":false})";
    }
    EXPECT_EQ(read_alike(v + R"(,"assets":{"writes":[)" + writes + "]}}"), n <= kAssetLaneWrites)
        << n << " asset writes";
  }
  // A nesting bound below the body's own depth leaves every body to the tree.
  const std::string deep = device_bodies()[1];
  EXPECT_TRUE(read_alike(deep, 6));
  EXPECT_FALSE(read_alike(deep, 5));
}

// A device's body with one to three bytes changed, inserted or removed at
// random, many times over: whatever the plain reader takes of them, the
// tree reads alike.
TEST(SyncRequest, EditedBodiesAreReadAlike) {
  // Digits weigh more: an edit of a number leaves the body well formed
  // but saying something else, which both readers must read alike.
  const std::string alphabet = "0123456789" + std::string(json::kEditAlphabet);
  std::mt19937 random(2718);
  int taken = 0;
  for (const std::string& body : device_bodies()) {
    for (int round = 0; round < 1500; ++round) {
      if (read_alike(json::edited(body, random, alphabet))) ++taken;
    }
  }
  // Edits of byte values and counts leave many bodies well formed.
  EXPECT_GT(taken, 500);
}

}  // namespace
}  // namespace nolvi::relay::sync_request

// Snapshot blobs handed to a real relay on loopback: how they are packed
// into containers or staged in part sessions, what each relay answer makes
// of a page, and which failures isolate a page and which stop the call.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/blobs/blobs.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "sync-protocol/blobs.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

namespace up = drive::blobs;
using Kind = up::BlobOutcome::Kind;

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  return out;
}

up::BlobUpload blob(std::uint8_t page, std::size_t size) {
  up::BlobUpload b;
  b.page = id(page);
  b.ciphertext = filled(size, page);
  b.nonce.fill(page);
  return b;
}

// The ciphertext length that gives a blob of `page` the estimate `estimate`.
std::size_t size_for_estimate(std::uint8_t page, std::uint64_t estimate) {
  return estimate - up::estimated_entry_size(blob(page, 0), up::BlobKind::Snapshot);
}

std::vector<std::pair<Id16, Kind>> kinds(const up::UploadResult& r) {
  std::vector<std::pair<Id16, Kind>> out;
  for (const auto& [page, outcome] : r.outcomes) out.emplace_back(page, outcome.kind);
  return out;
}

class BlobUploadTest : public VaultFixture {
 protected:
  std::string vault_target() const { return "/vaults/" + sync_protocol::session::id_hex(kVault); }
  std::size_t containers_sent() { return sent("POST", vault_target() + "/blobs").size(); }
  std::size_t sessions_opened() {
    std::size_t n = 0;
    for (const auto& e : journal()) {
      const std::string target = e["target"];
      n += e["method"] == "POST" && target.ends_with("/part-session") ? 1 : 0;
    }
    return n;
  }
  std::size_t parts_put() {
    std::size_t n = 0;
    for (const auto& e : journal()) n += e["method"] == "PUT" ? 1 : 0;
    return n;
  }

  up::UploadResult upload(RelayClient& c, std::vector<up::BlobUpload> list) {
    RoundRelay round(c, tally_, write_, kRoot);
    return up::upload_blob_container(round, *store_.db, "v1", kVault, up::BlobKind::Snapshot,
                                     std::move(list));
  }

  // The relay answers the next container with `body`.
  void container_answers(int status, const std::string& body) {
    faults({{"rules",
             {{{"method", "POST"},
               {"path", vault_target() + "/blobs"},
               {"status", status},
               {"body", body}}}}});
  }

  // A part session opened and recorded for `b`, its parts not yet sent.
  std::string open_session(RelayClient& c, const up::BlobUpload& b) {
    PartUpload u{b.page, b.nonce, b.ciphertext, b.cut, b.floor, b.state};
    auto token = open_part_session(scope(c), *store_.db, "v1", kVault, BlobKind::Snapshot, u);
    EXPECT_TRUE(token) << message_of(token);
    return token ? *token : std::string();
  }

  db::test::Fixture store_;
};

TEST_F(BlobUploadTest, PackingFollowsTheBudget) {
  RelayClient c = signed_in();
  struct Case {
    std::string name;
    std::vector<std::uint64_t> estimates;
    std::size_t containers;
    std::size_t staged;
  };
  const std::vector<Case> cases = {
      {"exactly the budget is packed", {up::kPackingBudget}, 1, 0},
      {"one byte over is staged", {up::kPackingBudget + 1}, 0, 1},
      {"three of 400,000 make two containers", {400'000, 400'000, 400'000}, 2, 0},
  };
  std::uint8_t page = 2;
  for (const auto& k : cases) {
    std::vector<up::BlobUpload> list;
    for (auto e : k.estimates) {
      list.push_back(blob(page, size_for_estimate(page, e)));
      ASSERT_EQ(up::estimated_entry_size(list.back(), up::BlobKind::Snapshot), e);
      ++page;
    }
    const std::size_t containers = containers_sent(), sessions = sessions_opened();
    tally_.relay_progressed = false;
    auto done = upload(c, std::move(list));
    ASSERT_FALSE(done.error) << k.name << ": " << done.error->message();
    EXPECT_EQ(containers_sent() - containers, k.containers) << k.name;
    EXPECT_EQ(sessions_opened() - sessions, k.staged) << k.name;
    ASSERT_EQ(done.outcomes.size(), k.estimates.size()) << k.name;
    for (const auto& [p, outcome] : done.outcomes) {
      EXPECT_EQ(outcome.kind, k.staged ? Kind::Staged : Kind::Stored) << k.name;
    }
    EXPECT_EQ(tally_.relay_progressed, k.staged == 0) << k.name;
  }
}

TEST_F(BlobUploadTest, StoredSessionsAreStagedAndResumed) {
  RelayClient c = signed_in();
  // A small blob whose session was opened earlier: its parts go up under
  // the stored token, with no container and no new session.
  up::BlobUpload small = blob(2, 100);
  const std::string token = open_session(c, small);
  small.session = up::StoredSession{token, false};
  // A covered session: nothing is sent at all.
  up::BlobUpload covered = blob(3, 100);
  covered.session = up::StoredSession{"covered-token", true};

  const std::size_t requests = journal().size();
  auto done = upload(c, {std::move(small), std::move(covered)});
  ASSERT_FALSE(done.error) << done.error->message();
  ASSERT_EQ(done.outcomes.size(), 2u);
  EXPECT_EQ(done.outcomes[0].second, (up::BlobOutcome{Kind::Staged, token}));
  EXPECT_EQ(done.outcomes[1].second, (up::BlobOutcome{Kind::Staged, "covered-token"}));
  EXPECT_EQ(journal().size() - requests, 1u);  // the one part
  auto row = store_.db->part_session("v1", id(2), db::PartKind::Snapshot);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->covered);
}

TEST_F(BlobUploadTest, AStaleTokenIsReopenedOnceOverTheSameBytes) {
  RelayClient c = signed_in();
  // The store records a session under a token the relay no longer knows
  // (it answers such a token 410, as it does once it let an upload expire).
  up::BlobUpload b = blob(2, 100);
  open_session(c, b);
  const std::string stale = "forgotten-token";
  b.session = up::StoredSession{stale, false};

  log::CaptureLog logs;
  const std::size_t sessions = sessions_opened();
  auto done = upload(c, {std::move(b)});
  ASSERT_FALSE(done.error) << done.error->message();
  ASSERT_EQ(done.outcomes.size(), 1u);
  EXPECT_EQ(done.outcomes[0].second.kind, Kind::Staged);
  EXPECT_NE(done.outcomes[0].second.token, stale);
  EXPECT_EQ(sessions_opened() - sessions, 1u);
  EXPECT_EQ(logs.with_message("the staged upload token is stale; re-opening a generation over "
                              "the same bytes")
                .size(),
            1u);

  // A freshly opened session whose upload expires is not re-opened.
  faults({{"rules",
           {{{"method", "PUT"},
             {"path", vault_target() + "/pages/" + sync_protocol::session::id_hex(id(4))},
             {"status", 410},
             {"body", "{}"}}}}});
  const std::size_t before = sessions_opened();
  auto refused = upload(c, {blob(4, up::kPackingBudget)});
  ASSERT_FALSE(refused.error) << refused.error->message();
  EXPECT_EQ(kinds(refused), (std::vector<std::pair<Id16, Kind>>{{id(4), Kind::Refused}}));
  EXPECT_EQ(sessions_opened() - before, 1u);
}

TEST_F(BlobUploadTest, AnOverrunContainerIsStagedAfterTheOthers) {
  RelayClient c = signed_in();
  // The estimate understates each blob by 300,000 bytes, so two blobs of
  // 600,000 share a container whose encoding over-runs the cap.
  up::BlobUpload first = blob(2, 100);
  first.session = up::StoredSession{"covered-token", true};
  std::vector<up::BlobUpload> list;
  list.push_back(std::move(first));
  list.push_back(blob(3, 600'000));
  list.push_back(blob(4, 600'000));

  log::CaptureLog logs;
  RoundRelay round(c, tally_, write_, kRoot);
  auto done = up::upload_blob_container(
      round, *store_.db, "v1", kVault, up::BlobKind::Snapshot, std::move(list),
      [](const up::BlobUpload& b, up::BlobKind k) {
        return up::estimated_entry_size(b, k) - (b.ciphertext.size() > 300'000 ? 300'000 : 0);
      });
  ASSERT_FALSE(done.error) << done.error->message();
  EXPECT_EQ(containers_sent(), 0u);
  EXPECT_EQ(kinds(done), (std::vector<std::pair<Id16, Kind>>{
                             {id(2), Kind::Staged}, {id(3), Kind::Staged}, {id(4), Kind::Staged}}));
  auto warned = logs.with_message(
      "a packed blob container over-ran the request cap; staging its blobs instead");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("cap"), "1048576");
  EXPECT_EQ(warned[0].field("blobs"), "2");
}

// The blobs of a container that over-ran the cap are staged with their own
// bytes, whole: what the relay and the store's sessions get is each blob's
// ciphertext, not what is left of it after the container was encoded.
TEST_F(BlobUploadTest, AnOverrunContainerStagesEachBlobWithItsOwnBytes) {
  RelayClient c = signed_in();
  std::vector<up::BlobUpload> list;
  list.push_back(blob(3, 600'000));
  list.push_back(blob(4, 600'000));
  RoundRelay round(c, tally_, write_, kRoot);
  auto done =
      up::upload_blob_container(round, *store_.db, "v1", kVault, up::BlobKind::Snapshot,
                                std::move(list), [](const up::BlobUpload& b, up::BlobKind k) {
                                  return up::estimated_entry_size(b, k) - 300'000;
                                });
  ASSERT_FALSE(done.error) << done.error->message();
  ASSERT_EQ(kinds(done),
            (std::vector<std::pair<Id16, Kind>>{{id(3), Kind::Staged}, {id(4), Kind::Staged}}));
  for (std::uint8_t page : {3, 4}) {
    auto row = store_.db->part_session("v1", id(page), db::PartKind::Snapshot);
    ASSERT_TRUE(row && *row) << int(page);
    EXPECT_EQ((*row)->ciphertext, filled(600'000, page)) << int(page);
  }
}

TEST_F(BlobUploadTest, TheRelaysResultsDecideEachPage) {
  RelayClient c = signed_in();
  const std::string p2 = ids(2), p3 = ids(3);
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::pair<Id16, Kind>> outcomes;
    bool stored_mark;
  };
  const std::vector<Case> cases = {
      {"an empty list refuses every page",
       R"({"blobs":[]})",
       {{id(2), Kind::Refused}, {id(3), Kind::Refused}},
       false},
      {"stored only for the other kind",
       R"({"blobs":[{"page":)" + p2 + R"(,"kind":"compaction","outcome":"stored"}]})",
       {{id(2), Kind::Refused}, {id(3), Kind::Refused}},
       true},
      {"the later of two results decides",
       R"({"blobs":[{"page":)" + p2 + R"(,"kind":"snapshot","outcome":"stored"},{"page":)" + p2 +
           R"(,"kind":"snapshot","outcome":"superseded"},{"page":)" + p3 +
           R"(,"kind":"snapshot","outcome":"refused"}]})",
       {{id(2), Kind::Superseded}, {id(3), Kind::Refused}},
       true},
  };
  for (const auto& k : cases) {
    container_answers(200, k.body);
    tally_.relay_progressed = false;
    auto done = upload(c, {blob(2, 100), blob(3, 100)});
    ASSERT_FALSE(done.error) << k.name << ": " << done.error->message();
    EXPECT_EQ(kinds(done), k.outcomes) << k.name;
    EXPECT_EQ(tally_.relay_progressed, k.stored_mark) << k.name;
  }
}

TEST_F(BlobUploadTest, FailuresIsolateOrStop) {
  // A server error on the first container stops the call before anything
  // else is sent, the staged blob included.
  RelayClient c = signed_in();
  up::BlobUpload staged = blob(9, 100);
  const std::string token = open_session(c, staged);
  staged.session = up::StoredSession{token, false};
  faults({{"rules",
           {{{"method", "POST"},
             {"path", vault_target() + "/blobs"},
             {"status", 500},
             {"count", 10}}}}});
  std::vector<up::BlobUpload> list;
  list.push_back(blob(2, 600'000));
  list.push_back(blob(3, 600'000));
  list.push_back(std::move(staged));
  const std::size_t puts = parts_put();
  auto stopped = upload(c, std::move(list));
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(stopped.outcomes.empty());
  EXPECT_EQ(parts_put(), puts);
  EXPECT_EQ(containers_sent(), 1u);
  faults({{"rules", nlohmann::json::array()}});

  // Signed out: each container fails before sending and its pages are
  // refused; the call goes on.
  RelayClient out = client(relay().url());
  auto refused = upload(out, {blob(2, 600'000), blob(3, 600'000)});
  ASSERT_FALSE(refused.error) << refused.error->message();
  EXPECT_EQ(containers_sent(), 1u);
  EXPECT_EQ(kinds(refused),
            (std::vector<std::pair<Id16, Kind>>{{id(2), Kind::Refused}, {id(3), Kind::Refused}}));
}

// A container goes to the relay as its encoding, byte for byte, and so
// does the attempt re-issued after a refusal answered before the body was
// read: each page's snapshot stored.
TEST_F(BlobUploadTest, EveryAttemptSendsTheContainersBytes) {
  RelayClient c = signed_in();
  std::vector<sync_protocol::blobs::ContainerEntry> entries;
  for (std::uint8_t page : {2, 3}) {
    const up::BlobUpload b = blob(page, 300'000 + page);
    sync_protocol::blobs::ContainerEntry e;
    e.page = b.page;
    e.kind = up::BlobKind::Snapshot;
    e.nonce = b.nonce;
    e.ciphertext = b.ciphertext;
    entries.push_back(std::move(e));
  }
  const std::string encoded = sync_protocol::merkle::digest_hex(
      sync_protocol::sha256(sync_protocol::blobs::encode_container(entries)));
  faults({{"rules",
           {{{"method", "POST"},
             {"path", vault_target() + "/blobs"},
             {"status", 503},
             {"count", 1},
             {"set_headers", {{"retry-after", "0"}}}}}}});
  auto done = upload(c, {blob(2, 300'002), blob(3, 300'003)});
  ASSERT_FALSE(done.error) << done.error->message();
  EXPECT_EQ(kinds(done),
            (std::vector<std::pair<Id16, Kind>>{{id(2), Kind::Stored}, {id(3), Kind::Stored}}));
  const auto posts = sent("POST", vault_target() + "/blobs");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["body_sha256"], encoded);
  EXPECT_EQ(posts[1]["body_size"], 1 + 1 + 2 * (16 + 1 + 24 + 1 + 3) + 300'002 + 300'003);
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing

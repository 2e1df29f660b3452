// One page's resolution pushed against a real relay on loopback: the push
// with its report, the relay's verdicts (the unusual ones scripted), the
// drain that follows and its have check.

#include <gtest/gtest.h>

#include "client/features/sync/drive/resolution/resolution.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::drive {
namespace {

using relay_client::testing::id;
using relay_client::testing::ids;
using sync_protocol::Envelope;

// The writer this device signs as. It returns below as the JSON key in the expected report,
// {"5":3}, and in the confirmed row "5|3".
constexpr db::ActorId kDevice = 5;
// Another writer, whose frames the device can get from the relay alone.
constexpr db::ActorId kPeer = 7;

// Errors pass through untraced first, and the expected texts in the tests are compared with what
// it leaves.
std::string sentence(const CommandError& e) { return relay_client::untraced(e).message(); }

// The relay's answer to a push of one page, with `extra` members in its
// page result.
std::string push_answer(std::uint8_t page, const std::string& extra) {
  // `extra` is put behind the last member, so it has to begin with a comma or be empty; otherwise
  // the body is not valid JSON. The download list is empty, so the scripted answer brings no
  // frames.
  return R"({"verdict":"ok","pages":[{"page":)" + ids(page) +
         R"(,"server_vv":{},"summary":{"actors":{}},"has_snapshot":false,"download":[])" + extra +
         "}]}";
}

// Sets a real relay on one side and a device's store on the other. A test fills each side by
// itself, runs resolve() and then reads the requests that were sent and what the store and pages_
// hold.
class ResolutionPushRelay : public relay_client::testing::VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    key_ = replica::test::key_of(0x44);
  }

  // `n` op frames of `actor` for the page, seq 1.., sealed afresh.
  std::vector<Envelope> frames(const db::PageId& page, db::ActorId actor, std::size_t n) {
    // Each frame's seq is its index plus one, so a history begins at 1 without gaps, as the counts
    // and frontiers in the tests assume.
    const auto ops = replica::test::writer_ops(actor, n);
    std::vector<Envelope> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(replica::seal_op_frame(key_, kVault, page, actor, i + 1, ops[i]));
    return out;
  }

  // Uploads through a second signed-in client, so the relay builds its state from a real push.
  // That upload also posts to /sync, so a test must count its requests after this call and not
  // before.
  void relay_holds(const db::PageId& page, const std::vector<Envelope>& all) {
    relay_client::RelayClient peer = signed_in();
    relay_client::PageRequest r;
    r.page = page;
    r.upload = all;
    auto sent = relay_client::post_sync_batch(
        scope(peer), {kVault, relay_client::batch_mode::Push{std::uint64_t{1} << 40}, {r}, {}, {}});
    ASSERT_TRUE(sent) << sentence(sent.error());
    ASSERT_EQ(sent->verdict, relay_client::BatchVerdict::Ok);
  }

  // The device holds these own frames and has not shipped them: a restore
  // queues them.
  void device_holds(const db::PageId& page, const std::vector<Envelope>& all) {
    // Writes to the frame log alone. pages_ stays empty and nothing is marked confirmed, so the
    // resolution has to learn from the store which frames are still to be pushed.
    ASSERT_TRUE(store_.db->with_conn_write("v1", [&](sqlstore::Connection& c) -> Result<void> {
      for (const Envelope& e : all) {
        if (auto ok =
                db::frame_log::insert(c, page, e.actor, e.seq, sync_protocol::encode_envelope(e));
            !ok) {
          return ok;
        }
      }
      return {};
    }));
  }

  // Each call signs in a new client and starts a new round, while store_ and pages_ carry over.
  // The registry intake is a stub that reports nothing, which keeps the tests to the one page.
  Result<void> resolve(const db::PageId& page) {
    relay_client::RelayClient c = signed_in();
    relay_client::RoundRelay round(c, tally_, write_, kRoot);
    const exchange::PageContext context{kVault, kDevice, key_};
    const exchange::push::RegistryIntake intake{
        [](std::span<const Envelope>) -> Result<registry::IntakeReport> {
          return registry::IntakeReport{};
        },
        [](registry::IntakeReport) {}};
    const resolution::ResolutionPush push{
        round, *store_.db, "v1", kVault, context, {std::uint64_t{1} << 40, 0}, 0, intake};
    return resolution::push_page_resolution(push, pages_, page);
  }

  // Leaves out the first `from` requests. Passing the count taken after the setup gives just the
  // requests of the resolution.
  std::vector<nlohmann::json> bodies(std::size_t from) {
    std::vector<nlohmann::json> out;
    auto all = sent("POST", "/sync");
    for (std::size_t i = from; i < all.size(); ++i)
      out.push_back(nlohmann::json::parse(body_of(all[i])));
    return out;
  }

  std::string query(const std::string& sql) { return db::test::query(*store_.db, "v1", sql); }

  db::test::Fixture store_;
  sync_protocol::Key key_;
  state::PageMap pages_;
};

TEST_F(ResolutionPushRelay, APageWithNothingPendingIsDrainedInOneExchangeWithoutAPush) {
  const db::PageId page = id(0x21);
  const auto theirs = frames(page, kPeer, 3);
  relay_holds(page, theirs);
  // Counted after relay_holds, whose own upload would otherwise appear as the first request.
  const std::size_t before = sent("POST", "/sync").size();

  auto done = resolve(page);
  ASSERT_TRUE(done) << sentence(done.error());
  const auto asked = bodies(before);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["mode"], "targeted");
  EXPECT_EQ(asked[0]["pages"][0]["upload"], nlohmann::json::array());
  // The drained frames have to arrive in both places: three rows in the store and a frontier of 3
  // for the peer in memory.
  EXPECT_EQ(store_.db->page_frames("v1", page)->size(), 3u);
  EXPECT_EQ(pages_.at(page).frontier.counter(kPeer), 3u);
}

TEST_F(ResolutionPushRelay, PendingFramesArePushedWithTheReportConfirmedAndThenDrained) {
  const db::PageId page = id(0x22);
  device_holds(page, frames(page, kDevice, 3));
  const std::size_t before = sent("POST", "/sync").size();

  auto done = resolve(page);
  ASSERT_TRUE(done) << sentence(done.error());
  const auto asked = bodies(before);
  ASSERT_EQ(asked.size(), 2u);
  const auto& pushed = asked[0]["pages"][0];
  EXPECT_EQ(pushed["upload"].size(), 3u);
  // The report goes out with the frames themselves and says that writer 5 is held through seq 3.
  EXPECT_EQ(pushed["report"], nlohmann::json::parse(R"({"5":3})"));
  // The push carries no have summary.
  EXPECT_TRUE(pushed["have"].is_null());
  EXPECT_EQ(asked[1]["mode"], "targeted");
  // Confirmed frames leave the outbound queue and the store records them through 3, so a later
  // resolution has nothing left to push.
  EXPECT_TRUE(pages_.at(page).outbound.empty());
  EXPECT_EQ(query("SELECT actor, through FROM sync_confirmed"), "5|3\n");
}

TEST_F(ResolutionPushRelay, WithNothingPendingTheHaveCheckStillFindsAForkedHistory) {
  // The relay holds 100 frames of this device's actor; the device's own
  // copy forked at 70 and counts all 100 as confirmed, so nothing is
  // pending.
  const db::PageId page = id(0x24);
  const auto original = frames(page, kDevice, 100);
  relay_holds(page, original);
  // The same ops sealed a second time. The frames count as different from the relay's, and that is
  // all the fork consists of.
  auto clone = frames(page, kDevice, 100);
  // Puts the relay's own frames back at seqs 1 to 69, so the two histories part at 70.
  std::copy(original.begin(), original.begin() + 69, clone.begin());
  device_holds(page, clone);
  // With 100 marked as confirmed no push takes place, so no verdict on an upload can reveal the
  // fork. Finding it is left to the check after the drain.
  ASSERT_TRUE(store_.db->confirm_through("v1", page, kDevice, 100, {}));
  const std::size_t before = sent("POST", "/sync").size();

  auto done = resolve(page);
  ASSERT_FALSE(done);
  // The range in the message, 65 to 100, contains the fork at 70 but does not begin at it.
  EXPECT_EQ(sentence(done.error()),
            "sync error: relay history diverges from its own summary for device 5 at 65..=100 (a "
            "fork, corruption or omission)");
  // The drain, then the descent.
  const auto asked = bodies(before);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0]["pages"][0]["descent"].is_null());
  EXPECT_TRUE(asked[1]["pages"][0]["descent"].is_object());
}

TEST_F(ResolutionPushRelay, TheRelaysVerdictOnThePush) {
  // A well-formed reference to a compaction that this test never uploads. The device can read it
  // but finds no record behind it.
  const std::string blob_ref = R"({"kind":"compaction","seal":)" + ids(0x66) +
                               R"(,"total_len":77,"nonce":)" + ids(6, 24) + R"(,"cut":{"5":2}})";
  // `exchanges` counts posts to /sync: 2 means the push and its drain, 1 that the resolution
  // stopped at the push's answer.
  struct Case {
    const char* name;
    std::uint8_t page;
    std::string result;  // the push result's extra members
    std::string want;    // "ok" or the error
    std::size_t exchanges;
    std::string reports;
    std::string failures;
    // Rules scripted after the push's answer.
    nlohmann::json rules = nlohmann::json::array();
  };
  // The two compaction cases differ in what they leave behind. A reference without a record is
  // counted as a failure of the page, while a server error ends the resolution with no failure
  // recorded.
  const std::vector<Case> cases = {
      {"no verdict, the report acknowledged", 0x31, R"(,"report_acked":true)", "ok", 2, "010503\n",
       ""},
      {"refused", 0x32, R"(,"upload":{"refused":{"reason":"gap"}})",
       "sync error: relay refused the resolution push for page: Gap", 1, "", ""},
      {"a straggler without a compaction ref", 0x33,
       R"(,"upload":{"straggler":{"compaction_ref":null}})",
       "sync error: relay withheld the compaction ref for page " + db::page_id_debug(id(0x33)) +
           " on a single-page push",
       1, "", ""},
      {"a straggler whose compaction cannot be adopted", 0x34,
       R"(,"upload":{"straggler":{"compaction_ref":)" + blob_ref + "}}",
       "sync error: relay auto-attached page " + db::page_id_debug(id(0x34)) +
           " a compaction ref whose slot no longer holds a record",
       1, "", "1\n"},
      {"a straggler whose compaction the relay fails to serve", 0x35,
       R"(,"upload":{"straggler":{"compaction_ref":)" + blob_ref + "}}",
       "sync error: the relay hit a server error", 1, "", "",
       nlohmann::json::array(
           {{{"method", "POST"}, {"path", "/vaults/"}, {"status", 500}, {"count", 100}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::test::Fixture fresh;
    // The helpers all work on store_.db, so each case puts an empty database there. It is swapped
    // back at the end of the case, before `fresh` is destroyed with whatever it holds then.
    std::swap(store_.db, fresh.db);
    // pages_ belongs to the fixture and would otherwise carry page state from one case, and one
    // database, into the next.
    pages_.clear();
    const db::PageId page = id(c.page);
    device_holds(page, frames(page, kDevice, 3));
    nlohmann::json rules = nlohmann::json::array({{{"method", "POST"},
                                                   {"path", "/sync"},
                                                   {"run", "after"},
                                                   {"status", 200},
                                                   {"body", push_answer(c.page, c.result)}}});
    // The extra rule matches /vaults/ and not /sync, so the push still gets its scripted answer
    // and it is the later request for the compaction that meets the 500.
    for (const auto& rule : c.rules) rules.push_back(rule);
    faults({{"rules", rules}});
    const std::size_t before = sent("POST", "/sync").size();
    auto done = resolve(page);
    const std::string got = done ? "ok" : sentence(done.error());
    // Compares the beginning only, so an expected text may stop before the end of the message.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(sent("POST", "/sync").size() - before, c.exchanges);
    EXPECT_EQ(query("SELECT hex(last_acked) FROM sync_reports"), c.reports);
    // An empty `failures` stands for a count of 0, so only a case that records one has to spell it
    // out.
    EXPECT_EQ(query("SELECT count(*) FROM sync_failures WHERE page = x'" +
                    sync_protocol::hex_lower(page) + "'"),
              c.failures.empty() ? "0\n" : c.failures);
    std::swap(store_.db, fresh.db);
    // Rules stay with the relay and not with the database, so they are cleared before the next
    // case.
    faults({{"rules", nlohmann::json::array()}});
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive

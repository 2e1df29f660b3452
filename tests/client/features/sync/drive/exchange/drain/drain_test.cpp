// The drain and the descent against a real relay on loopback: a long page
// drained pass after pass, pages past the relay's answer budget, the
// round's budget, pages that won't load, the relay's violations of the
// exchange (scripted), and a device whose own history forked from what
// the relay holds.

#include <gtest/gtest.h>

#include <httplib.h>

#include <set>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/exchange/drain/drain.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::drive::exchange::drain {
namespace {

using relay_client::testing::id;
using relay_client::testing::ids;
using sync_protocol::Envelope;

constexpr db::ActorId kDevice = 5;
constexpr db::ActorId kPeer = 7;
constexpr std::string_view kWhat = "the repair drain cursor";

std::string sentence(const CommandError& e) { return relay_client::untraced(e).message(); }

std::string bytes_json(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

std::string envelope_json(const Envelope& e) {
  return R"({"vault":)" + bytes_json(e.vault) + R"(,"page":)" + bytes_json(e.page) +
         R"(,"actor":)" + std::to_string(e.actor) + R"(,"seq":)" + std::to_string(e.seq) +
         R"(,"kind":"Op","nonce":)" + bytes_json(e.nonce) + R"(,"ciphertext":)" +
         bytes_json(e.ciphertext) + "}";
}

// A page result as a scripted relay answers it.
std::string page_json(std::uint8_t page, const std::string& extra = "",
                      const std::vector<Envelope>& download = {},
                      const std::string& server_vv = "{}") {
  std::string out = R"({"page":)" + ids(page) + R"(,"server_vv":)" + server_vv +
                    R"(,"summary":{"actors":{}},"has_snapshot":false,"download":[)";
  for (std::size_t i = 0; i < download.size(); ++i)
    out += (i ? "," : "") + envelope_json(download[i]);
  return out + "]" + extra + "}";
}

std::string answer_json(const std::vector<std::string>& pages,
                        const std::vector<std::uint8_t>& truncated = {}) {
  std::string out = R"({"verdict":"ok","pages":[)";
  for (std::size_t i = 0; i < pages.size(); ++i) out += (i ? "," : "") + pages[i];
  out += R"(],"truncated":[)";
  for (std::size_t i = 0; i < truncated.size(); ++i) out += (i ? "," : "") + ids(truncated[i]);
  return out + "]}";
}

class PageDrainRelay : public relay_client::testing::VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    key_ = replica::test::key_of(0x44);
  }

  // `n` op frames of `actor` for the page, seq 1.., sealed afresh.
  std::vector<Envelope> frames(const db::PageId& page, db::ActorId actor, std::size_t n) {
    const auto ops = replica::test::writer_ops(actor, n);
    std::vector<Envelope> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(replica::seal_op_frame(key_, kVault, page, actor, i + 1, ops[i]));
    }
    return out;
  }

  // The relay takes the frames from another client, in pushes of 2,000.
  void relay_holds(const db::PageId& page, const std::vector<Envelope>& all) {
    relay_client::RelayClient peer = signed_in();
    for (std::size_t i = 0; i < all.size(); i += 2'000) {
      relay_client::PageRequest r;
      r.page = page;
      r.upload.assign(all.begin() + static_cast<std::ptrdiff_t>(i),
                      all.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2'000, all.size())));
      auto sent = relay_client::post_sync_batch(
          scope(peer),
          {kVault, relay_client::batch_mode::Push{std::uint64_t{1} << 40}, {r}, {}, {}});
      ASSERT_TRUE(sent) << sentence(sent.error());
      ASSERT_EQ(sent->verdict, relay_client::BatchVerdict::Ok);
      ASSERT_EQ(sent->pages.size(), 1u);
      ASSERT_TRUE(sent->pages[0].upload);
      ASSERT_TRUE(std::holds_alternative<relay_client::upload_outcome::Ok>(*sent->pages[0].upload));
    }
  }

  // The device's store holds these frames of the page.
  void device_holds(const db::PageId& page, const std::vector<Envelope>& all) {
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

  void limit(const std::string& sync) {
    httplib::Client hooks(relay().url());
    auto res = hooks.Post("/_test/limits", R"({"sync":)" + sync + "}", "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  PageContext context() { return PageContext{kVault, kDevice, key_}; }

  Result<DrainState> drain(std::vector<db::PageId> pending, DrainState state = {}) {
    relay_client::RelayClient c = signed_in();
    relay_client::RoundRelay round(c, tally_, write_, kRoot);
    DrainEntries entries;
    for (const auto& page : pending) entries[page];
    return drain_pages(round, *store_.db, "v1", pages_, pair_, context(), kVault,
                       std::move(pending), std::move(entries), std::move(state), kWhat);
  }

  Result<std::vector<std::pair<db::PageId, CommandError>>> descend(
      const std::map<db::PageId, relay_client::Summary>& settled) {
    relay_client::RelayClient c = signed_in();
    relay_client::RoundRelay round(c, tally_, write_, kRoot);
    return descend_divergent_pages(round, *store_.db, "v1", kVault, context(), pair_, pages_,
                                   settled);
  }

  // The page entries of the drain's requests from the `from`th /sync on.
  std::vector<nlohmann::json> requested(std::size_t from) {
    std::vector<nlohmann::json> out;
    auto all = sent("POST", "/sync");
    for (std::size_t i = from; i < all.size(); ++i) {
      out.push_back(nlohmann::json::parse(body_of(all[i]))["pages"]);
    }
    return out;
  }

  std::string stored(const db::PageId& page) {
    return db::test::query(*store_.db, "v1",
                           "SELECT actor, seq, hex(frame) FROM sync_frames WHERE page = x'" +
                               sync_protocol::hex_lower(page) + "' ORDER BY actor, seq");
  }

  static std::string rows(const std::vector<Envelope>& all) {
    std::string out;
    for (const Envelope& e : all) {
      std::string hex = sync_protocol::hex_lower(sync_protocol::encode_envelope(e));
      for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out += std::to_string(e.actor) + "|" + std::to_string(e.seq) + "|" + hex + "\n";
    }
    return out;
  }

  db::test::Fixture store_;
  sync_protocol::Key key_;
  state::PageMap pages_;
  ResidencyPair pair_{std::uint64_t{1} << 40, 0};
};

TEST_F(PageDrainRelay, ALongPageDrainsFromNothingWithRisingCursorsAndSettlesOnTheRelaysSummary) {
  const db::PageId page = id(0x21);
  const auto all = frames(page, kPeer, 10'000);
  relay_holds(page, all);
  const std::size_t before = sent("POST", "/sync").size();

  auto drained = drain({page});
  ASSERT_TRUE(drained) << sentence(drained.error());
  EXPECT_TRUE(drained->failures.empty());
  ASSERT_TRUE(drained->settled.contains(page));

  // One page per request; the first from nothing, each later one from a
  // cursor past the one before.
  auto asked = requested(before);
  ASSERT_GE(asked.size(), 5u);
  EXPECT_TRUE(asked[0][0]["continue"].is_null());
  EXPECT_EQ(asked[0][0]["have"], nlohmann::json::object());
  std::pair<std::uint64_t, std::uint64_t> last{0, 0};
  for (std::size_t i = 1; i < asked.size(); ++i) {
    ASSERT_EQ(asked[i].size(), 1u);
    const auto& at = asked[i][0]["continue"];
    ASSERT_TRUE(at.is_object()) << i;
    const std::pair<std::uint64_t, std::uint64_t> cursor{at["actor"], at["seq"]};
    EXPECT_GT(cursor, last) << i;
    last = cursor;
  }

  EXPECT_EQ(stored(page), rows(all));
  sync_protocol::Forest forest;
  for (const Envelope& e : all) {
    ASSERT_TRUE(forest.append_leaf(e.actor, e.seq, sync_protocol::encode_envelope(e)));
  }
  EXPECT_EQ(summary_records(drained->settled.at(page)), forest.roots());
  ASSERT_TRUE(pages_.contains(page));
  EXPECT_EQ(pages_.at(page).forest, forest);
}

TEST_F(PageDrainRelay, PagesPastTheAnswerBudgetAreTruncatedAndSettleInLaterPasses) {
  const db::PageId a = id(0x31);
  const db::PageId b = id(0x32);
  const auto of_a = frames(a, kPeer, 30);
  const auto of_b = frames(b, kPeer, 30);
  relay_holds(a, of_a);
  relay_holds(b, of_b);
  limit(R"({"page_frames":20,"answer_frames":20})");
  const std::size_t before = sent("POST", "/sync").size();

  auto drained = drain({a, b});
  ASSERT_TRUE(drained) << sentence(drained.error());
  EXPECT_TRUE(drained->failures.empty());
  EXPECT_EQ(drained->settled.size(), 2u);
  EXPECT_EQ(stored(a), rows(of_a));
  EXPECT_EQ(stored(b), rows(of_b));

  // The first answer served the first page and truncated the second: the
  // next pass asks the first from its cursor and the second from nothing.
  auto asked = requested(before);
  ASSERT_GE(asked.size(), 2u);
  ASSERT_EQ(asked[1].size(), 2u);
  EXPECT_TRUE(asked[1][0]["continue"].is_object());
  EXPECT_TRUE(asked[1][1]["continue"].is_null());
  EXPECT_EQ(asked[1][1]["page"], nlohmann::json::parse(ids(0x32)));
}

TEST_F(PageDrainRelay, APageEvictedWhileItsFramesWaitToBeStoredComesBackWithThem) {
  // Each answer serves ten frames of one page, and the budget holds one
  // replica: every page leaves the map while the frames it was just
  // served wait to be stored, and comes back from the store for its next
  // ten.
  const std::vector<db::PageId> list = {id(0x61), id(0x62), id(0x63)};
  std::map<db::PageId, std::vector<Envelope>> all;
  for (const db::PageId& page : list) {
    all[page] = frames(page, kPeer, 30);
    relay_holds(page, all[page]);
  }
  limit(R"({"page_frames":10,"answer_frames":10})");
  pair_.budget = 1;

  auto drained = drain(list);
  ASSERT_TRUE(drained) << sentence(drained.error());
  EXPECT_TRUE(drained->failures.empty());
  EXPECT_EQ(drained->settled.size(), list.size());
  for (const db::PageId& page : list) {
    SCOPED_TRACE(db::page_id_debug(page));
    EXPECT_EQ(stored(page), rows(all[page]));
    pages_.erase(page);
    auto restored = load_resident_page(pages_, *store_.db, "v1", context(), page);
    ASSERT_TRUE(restored) << sentence(restored.error());
    EXPECT_EQ(summary_records(drained->settled.at(page)), (*restored)->forest.roots());
  }
}

TEST_F(PageDrainRelay, FramesWhoseCommitFailedLeaveTheMapAndTheNextDrainFetchesThemAgain) {
  const db::PageId page = id(0x71);
  const auto all = frames(page, kPeer, 30);
  relay_holds(page, all);
  limit(R"({"page_frames":10,"answer_frames":10})");
  db::test::break_commit_on(*store_.db, "sync_frames");

  auto failed = drain({page});
  ASSERT_FALSE(failed);
  EXPECT_EQ(stored(page), "");
  // A replica left resident would hold what the store lacks, and the next
  // drain would ask the relay from there.
  EXPECT_FALSE(pages_.contains(page));

  ASSERT_TRUE(db::test::exec(*store_.db, "DROP TRIGGER temp.break_commit;"));
  auto drained = drain({page});
  ASSERT_TRUE(drained) << sentence(drained.error());
  EXPECT_TRUE(drained->settled.contains(page));
  EXPECT_EQ(stored(page), rows(all));
}

TEST_F(PageDrainRelay, AnAdoptionWhoseAnswersEarlierFramesCouldNotBeStoredTakesTheirPagesOut) {
  // One answer brings a page's frames, then a compaction for another page
  // to adopt: the first page's frames are stored before the adoption reads
  // the store. When that store fails, the first page's replica, which has
  // them applied, must not stay resident ahead of the store.
  const auto served = frames(id(1), kPeer, 3);
  const std::string compaction = R"(,"compaction_ref":{"kind":"compaction","seal":)" + ids(0x66) +
                                 R"(,"total_len":77,"nonce":)" + ids(6, 24) + R"(,"cut":{"7":2}})";
  nlohmann::json rules = nlohmann::json::array();
  rules.push_back({{"method", "POST"},
                   {"path", "/sync"},
                   {"run", "after"},
                   {"status", 200},
                   {"body", answer_json({page_json(1, "", served), page_json(2, compaction)})}});
  faults({{"rules", rules}});
  db::test::break_commit_on(*store_.db, "sync_frames");

  auto drained = drain({id(1), id(2)});
  EXPECT_FALSE(drained);
  EXPECT_EQ(stored(id(1)), "");
  EXPECT_FALSE(pages_.contains(id(1)));

  faults({{"rules", nlohmann::json::array()}});
  ASSERT_TRUE(db::test::exec(*store_.db, "DROP TRIGGER temp.break_commit;"));
}

TEST_F(PageDrainRelay, AnAdoptionStoresTheHeldAnswersInTheOrderTheyCame) {
  // Page 1 comes in two answers, the second with a compaction for page 2
  // to adopt: the frames of both answers are stored before the adoption,
  // and page 1's stored frontier is the one its later answer brought.
  const auto served = frames(id(1), kPeer, 6);
  const std::vector<Envelope> first(served.begin(), served.begin() + 3);
  const std::vector<Envelope> second(served.begin() + 3, served.end());
  const std::string compaction = R"(,"compaction_ref":{"kind":"compaction","seal":)" + ids(0x66) +
                                 R"(,"total_len":77,"nonce":)" + ids(6, 24) + R"(,"cut":{"7":2}})";
  const std::string vv = R"({"7":6})";
  nlohmann::json rules = nlohmann::json::array();
  rules.push_back(
      {{"method", "POST"},
       {"path", "/sync"},
       {"run", "after"},
       {"status", 200},
       {"body", answer_json({page_json(1, R"(,"page_cursor":{"actor":7,"seq":3})", first, vv),
                             page_json(2)},
                            {2})}});
  rules.push_back(
      {{"method", "POST"},
       {"path", "/sync"},
       {"run", "after"},
       {"status", 200},
       {"body", answer_json({page_json(1, "", second, vv), page_json(2, compaction)})}});
  faults({{"rules", rules}});

  auto drained = drain({id(1), id(2)});
  faults({{"rules", nlohmann::json::array()}});
  ASSERT_TRUE(drained) << sentence(drained.error());
  EXPECT_EQ(stored(id(1)), rows(served));
  db::VersionVector want;
  want.record(kPeer, 6);
  std::string hex = sync_protocol::hex_lower(db::codec::encode_version_vector(want));
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(db::test::query(*store_.db, "v1",
                            "SELECT hex(vv) FROM sync_frontier WHERE page = x'" +
                                sync_protocol::hex_lower(id(1)) + "'"),
            hex + "\n");
}

TEST_F(PageDrainRelay, PagesAnAnswerCouldNotHoldWaitForLaterPassesAndAllSettle) {
  // Answers of four frames, eighty pages of one frame: after the first
  // pass asks about every page, each pass asks about no more than the
  // answers could hold and the rest wait; none is lost on the way.
  std::vector<db::PageId> list;
  std::map<db::PageId, std::vector<Envelope>> all;
  for (std::uint8_t n = 0; n < 80; ++n) {
    const db::PageId page = id(static_cast<std::uint8_t>(0x80 + n));
    list.push_back(page);
    all[page] = frames(page, kPeer, 1);
    relay_holds(page, all[page]);
  }
  limit(R"({"answer_frames":4})");
  const std::size_t before = sent("POST", "/sync").size();

  auto drained = drain(list);
  ASSERT_TRUE(drained) << sentence(drained.error());
  EXPECT_TRUE(drained->failures.empty());
  EXPECT_EQ(drained->settled.size(), list.size());
  for (const db::PageId& page : list) EXPECT_EQ(stored(page), rows(all[page]));

  // The first pass's requests (in slices) name every page once.
  auto asked = requested(before);
  std::set<nlohmann::json> seen;
  std::size_t first_pass = 0;
  while (first_pass < asked.size() && seen.size() < list.size()) {
    for (const auto& p : asked[first_pass]) EXPECT_TRUE(seen.insert(p["page"]).second);
    ++first_pass;
  }
  EXPECT_EQ(seen.size(), list.size());
  ASSERT_GE(asked.size(), first_pass + 10);
  for (std::size_t i = first_pass; i < asked.size(); ++i) EXPECT_LE(asked[i].size(), 32u) << i;
}

TEST_F(PageDrainRelay, TheRoundsBudgetIsCheckedAtEveryPassButNothingIsSentForNothing) {
  tally_.budget = std::chrono::steady_clock::duration::zero();
  const std::size_t before = sent("POST", "/sync").size();
  DrainState kept;
  kept.failures.emplace_back(id(9), CommandError::sync("earlier"));
  auto empty = drain({}, std::move(kept));
  ASSERT_TRUE(empty) << sentence(empty.error());
  ASSERT_EQ(empty->failures.size(), 1u);
  EXPECT_EQ(empty->failures[0].first, id(9));
  EXPECT_EQ(sent("POST", "/sync").size(), before);

  log::CaptureLog capture;
  auto spent = drain({id(1), id(2)});
  ASSERT_FALSE(spent);
  EXPECT_EQ(sentence(spent.error()),
            "sync error: this sync round ran out of time and will resume on the next one");
  EXPECT_EQ(sent("POST", "/sync").size(), before);
  bool warned = false;
  for (const auto& e : capture.events()) {
    if (e.message != "drain exceeded the round's elapsed budget") continue;
    warned = true;
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, kLogTarget);
    EXPECT_EQ(e.field("draining"), "2");
    EXPECT_EQ(e.field("what"), std::string(kWhat));
    EXPECT_TRUE(e.field("elapsed_ms"));
    EXPECT_TRUE(e.field("relay_calls"));
  }
  EXPECT_TRUE(warned);

  // The round's clock tells the time, not the steady clock.
  tally_.budget = std::chrono::hours(1);
  tally_.clock = [this] { return tally_.started + std::chrono::hours(2); };
  auto late = drain({id(1)});
  ASSERT_FALSE(late);
  EXPECT_EQ(sentence(late.error()),
            "sync error: this sync round ran out of time and will resume on the next one");
  EXPECT_EQ(sent("POST", "/sync").size(), before);
}

TEST_F(PageDrainRelay, APageWhoseStoredFrameNoLongerOpensFailsAndIsNeverAsked) {
  const db::PageId broken = id(0x41);
  const db::PageId fine = id(0x42);
  auto own = frames(broken, kDevice, 2);
  own[1].ciphertext[0] ^= 0xff;
  device_holds(broken, own);
  const std::size_t before = sent("POST", "/sync").size();

  auto drained = drain({broken, fine});
  ASSERT_TRUE(drained) << sentence(drained.error());
  ASSERT_EQ(drained->failures.size(), 1u);
  EXPECT_EQ(drained->failures[0].first, broken);
  EXPECT_TRUE(drained->settled.contains(fine));
  for (const auto& pages : requested(before)) {
    for (const auto& p : pages) EXPECT_EQ(p["page"], nlohmann::json::parse(ids(0x42)));
  }
}

TEST_F(PageDrainRelay, TheRelaysViolationsOfTheExchange) {
  const std::string p1 = db::page_id_debug(id(1));
  const std::string p3 = db::page_id_debug(id(3));
  const auto served = frames(id(1), kPeer, 3);
  // Frames left on the relay past a cursor that stays put.
  const std::string behind =
      page_json(1, R"(,"page_cursor":{"actor":1,"seq":5})", {}, R"({"1":100})");
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // the relay's answers, in order
    std::string want;                  // the drain's error, or the failures it collected
    std::function<void()> check = {};
  };
  const std::vector<Case> cases = {
      {"every page truncated",
       {answer_json({page_json(1), page_json(2)}, {1, 2})},
       "sync error: the relay isn't making progress (2 notes still waiting)"},
      {"a page answered twice",
       {answer_json({page_json(1), page_json(1), page_json(2)})},
       "sync error: relay answered page " + p1 + " twice in one drain exchange"},
      {"a page answered twice, the first copy truncated",
       {answer_json({page_json(1), page_json(1), page_json(2)}, {1})},
       "sync error: relay answered page " + p1 + " twice in one drain exchange"},
      {"a page never asked about",
       {answer_json({page_json(3)})},
       "sync error: relay answered page " + p3 + ", which this drain never asked about"},
      {"a page omitted",
       {answer_json({page_json(1, "", served)})},
       "sync error: relay omitted requested page " + db::page_id_debug(id(2)) +
           " from a drain exchange",
       [&] { EXPECT_EQ(stored(id(1)), rows(served)); }},
      {"a cursor that does not advance fails its page alone",
       {answer_json({behind, page_json(2)}), answer_json({behind})},
       "failed: " + p1 +
           ": sync error: the repair drain cursor did not advance: the relay returned PageCursor "
           "{ actor: 1, seq: 5 } at or behind PageCursor { actor: 1, seq: 5 }; settled: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::test::Fixture fresh;
    std::swap(store_.db, fresh.db);
    pages_.clear();
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& body : c.answers) {
      rules.push_back({{"method", "POST"},
                       {"path", "/sync"},
                       {"run", "after"},
                       {"status", 200},
                       {"body", body}});
    }
    faults({{"rules", rules}});
    auto drained = drain({id(1), id(2)});
    std::string got;
    if (!drained) {
      got = sentence(drained.error());
    } else {
      for (const auto& [page, error] : drained->failures) {
        got += "failed: " + db::page_id_debug(page) + ": " + sentence(error) + "; ";
      }
      got += "settled: " + std::to_string(drained->settled.size());
    }
    EXPECT_EQ(got, c.want);
    if (c.check) c.check();
    std::swap(store_.db, fresh.db);
  }
  faults({{"rules", nlohmann::json::array()}});
}

TEST_F(PageDrainRelay, ACloneThatSealedItsOwnFrameSeventyFailsThatPageAndOnlyThat) {
  // The relay holds 100 frames of this device's actor on each of two
  // pages; the clone kept the first page's history up to 69 and sealed
  // its own 70 to 100 there, and holds the second page as the relay does.
  // A third page of another device it has caught up on passes too.
  const db::PageId forked = id(0x51);
  const db::PageId same = id(0x52);
  const db::PageId theirs = id(0x53);
  const auto original = frames(forked, kDevice, 100);
  relay_holds(forked, original);
  auto clone = frames(forked, kDevice, 100);
  std::copy(original.begin(), original.begin() + 69, clone.begin());
  device_holds(forked, clone);
  const auto both = frames(same, kDevice, 100);
  relay_holds(same, both);
  device_holds(same, both);
  relay_holds(theirs, frames(theirs, kPeer, 80));

  auto drained = drain({forked, same, theirs});
  ASSERT_TRUE(drained) << sentence(drained.error());
  EXPECT_TRUE(drained->failures.empty());
  ASSERT_EQ(drained->settled.size(), 3u);

  auto failed = descend(drained->settled);
  ASSERT_TRUE(failed) << sentence(failed.error());
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].first, forked);
  EXPECT_EQ(sentence((*failed)[0].second),
            "sync error: relay history diverges from its own summary for device 5 at 65..=100 (a "
            "fork, corruption or omission)");
}

TEST_F(PageDrainRelay, TheDescentsOwnViolations) {
  // Three settled pages whose relay summary names an actor the device
  // has nothing of: each gets a leg.
  relay_client::Summary relay;
  relay.actors[9] = {0, 5, sync_protocol::Digest{}};
  const std::map<db::PageId, relay_client::Summary> settled = {
      {id(1), relay}, {id(2), relay}, {id(3), relay}};
  const std::string legs = R"(,"descent":{"leaves":{"9":[]},"bases":{"9":0}})";
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {"every leg truncated", answer_json({page_json(1), page_json(2), page_json(3)}, {1, 2, 3}),
       "sync error: the relay isn't making progress (3 notes waiting)"},
      {"a page answered twice",
       answer_json(
           {page_json(1, legs), page_json(1, legs), page_json(2, legs), page_json(3, legs)}),
       "sync error: relay answered page " + db::page_id_debug(id(1)) +
           " twice in one descent exchange"},
      {"a page omitted", answer_json({page_json(1, legs), page_json(3, legs)}),
       "sync error: relay omitted requested page " + db::page_id_debug(id(2)) +
           " from a descent exchange"},
      // The relay reaches past a device that holds nothing of its actor.
      {"answered", answer_json({page_json(1, legs), page_json(2, legs), page_json(3)}),
       "3 failed, the last: sync error: relay omitted the descent leg for a divergent page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults({{"rules",
             {{{"method", "POST"},
               {"path", "/sync"},
               {"run", "after"},
               {"status", 200},
               {"body", c.answer}}}}});
    auto failed = descend(settled);
    std::string got;
    if (!failed) {
      got = sentence(failed.error());
    } else {
      got = std::to_string(failed->size()) + " failed";
      if (!failed->empty()) got += ", the last: " + sentence(failed->back().second);
    }
    EXPECT_EQ(got, c.want);
  }
  faults({{"rules", nlohmann::json::array()}});
}

}  // namespace
}  // namespace nolvi::features::sync::drive::exchange::drain

// The push exchange against a real relay on loopback: a push withheld for
// registry news another device wrote, the news taken in and the slice sent
// again, and the verdicts and withheld answers that end the exchange.

#include <gtest/gtest.h>

#include <httplib.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::drive::exchange::push {
namespace {

using relay_client::testing::ids;
using sync_protocol::Envelope;

// `kOwn` is the actor of this device's registry replica and of the pushed slice; `kPeer` writes
// the registry frames that count as news.
constexpr db::ActorId kOwn = 100;
constexpr db::ActorId kPeer = 200;

// Prefers the error's own text and falls back to `message()` when it has none, so expected
// sentences can be compared whole.
std::string sentence(const CommandError& e) {
  const CommandError& plain = relay_client::untraced(e);
  return plain.text() ? *plain.text() : plain.message();
}

// Writes bytes as a JSON array of decimal numbers: {1, 2} gives "[1,2]" and an empty span "[]".
std::string bytes_json(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

// The kind is written as Register whatever `e.kind` says, so this suits registry frames only.
std::string envelope_json(const Envelope& e) {
  return R"({"vault":)" + bytes_json(e.vault) + R"(,"page":)" + bytes_json(e.page) +
         R"(,"actor":)" + std::to_string(e.actor) + R"(,"seq":)" + std::to_string(e.seq) +
         R"(,"kind":"Register","nonce":)" + bytes_json(e.nonce) + R"(,"ciphertext":)" +
         bytes_json(e.ciphertext) + "}";
}

// A withheld answer; with frames, the registry page's result carries them.
std::string withheld(std::optional<std::uint64_t> seq, const std::vector<Envelope>& frames) {
  // An absent seq or an empty frame list leaves its field out instead of writing null:
  // `withheld(5, {})` gives {"verdict":"push_withheld","registry_seq":5}.
  std::string body = R"({"verdict":"push_withheld")";
  if (seq) body += R"(,"registry_seq":)" + std::to_string(*seq);
  if (!frames.empty()) {
    body += R"(,"pages":[{"page":)" + ids(0) +
            R"(,"server_vv":{},"summary":{"actors":{}},"has_snapshot":false,"download":[)";
    for (std::size_t i = 0; i < frames.size(); ++i)
      body += (i ? "," : "") + envelope_json(frames[i]);
    body += "]}]";
  }
  return body + "}";
}

class PushExchangeTest : public relay_client::testing::VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    registry_.actor = kOwn;
    registry_.vault = kVault;
    registry_.vault_root = store_->dir.path() / "vault";
    std::filesystem::create_directories(registry_.vault_root);
    // Reads `store_` when it is called, not when it is set up, so a test may replace the store and
    // the intake writes to the new one.
    intake_.accept = [this](std::span<const Envelope> frames) {
      ++accepted_;
      return registry::accept_served_registry_frames(registry_, *store_->db, "v1", generation_,
                                                     frames);
    };
    // Counted apart from `accept`, because the exchange hands over a report even when a withheld
    // answer carried no frames.
    intake_.absorb = [this](registry::IntakeReport report) {
      ++absorbed_;
      news_.absorb(std::move(report));
    };
  }

  // Each seq names its own page and a later clock: seq 1 is page 0x41 at 1001, seq 2 page 0x42 at
  // 1002. The registers therefore never compete for one page.
  Envelope register_frame(std::uint64_t seq, const std::string& path) {
    db::PageId page{};
    page.fill(static_cast<std::uint8_t>(0x40 + seq));
    const db::PageRegister reg{{1'000 + seq, 0}, kPeer, false, page, path};
    return db::frames::seal_register_frame(generation_, kVault, kPeer, seq, reg).envelope;
  }

  // Another device pushes its registry frames, one push each.
  void peer_pushes(const std::vector<Envelope>& frames) {
    relay_client::RelayClient peer = signed_in();
    for (const auto& f : frames) {
      relay_client::PageRequest r;
      r.page = db::kRegistryPage;
      r.upload.push_back(f);
      // Arms the push far above any registry seq reached here, so the relay has no news to
      // withhold it for and answers Ok.
      auto sent = relay_client::post_sync_batch(
          scope(peer),
          {kVault, relay_client::batch_mode::Push{std::uint64_t{1} << 40}, {r}, {}, {}});
      ASSERT_TRUE(sent) << sentence(sent.error());
      ASSERT_EQ(sent->verdict, relay_client::BatchVerdict::Ok);
    }
  }

  // One page with one own frame.
  std::vector<relay_client::PageRequest> slice() {
    // The ciphertext is 40 filler bytes, not a real seal. Every call builds the same page id,
    // which lets a test look the page up again through a fresh slice.
    relay_client::PageRequest r;
    r.page.fill(0x31);
    Envelope e;
    e.vault = kVault;
    e.page = r.page;
    e.actor = kOwn;
    e.seq = 1;
    e.ciphertext.assign(40, 9);
    r.upload.push_back(e);
    return {r};
  }

  // `armed` is the registry seq the first send claims to know; the relay sees it as `registry_at`.
  // The client and round are new on each call, while the tally and write state belong to the
  // fixture.
  Result<PushAnswer> push(std::uint64_t armed) {
    relay_client::RelayClient c = signed_in();
    relay_client::RoundRelay round(c, tally_, write_, kRoot);
    return send_push(round, kVault, "v1", slice(), armed, intake_);
  }

  // registry_at of each push the relay was sent after `from` requests.
  std::vector<std::uint64_t> pushes_armed(std::size_t from) {
    // `from` is an index into the relay's request log. Every request from there on must carry
    // `registry_at`, since reading a missing one as a number throws.
    std::vector<std::uint64_t> out;
    auto all = sent("POST", "/sync");
    for (std::size_t i = from; i < all.size(); ++i) {
      out.push_back(nlohmann::json::parse(body_of(all[i]))["registry_at"].get<std::uint64_t>());
    }
    return out;
  }

  // Gives one "actor|seq" line per stored registry frame, and an empty string when there are none.
  std::string stored_registry_frames() {
    return db::test::query(*store_->db, "v1",
                           "SELECT actor, seq FROM sync_frames WHERE page = zeroblob(16) ORDER BY "
                           "actor, seq");
  }

  // Held by pointer so that a test can swap in an empty database between cases.
  std::unique_ptr<db::test::Fixture> store_ = std::make_unique<db::test::Fixture>();
  db::RegistryReplica registry_;
  registry::IntakeReport news_;
  RegistryIntake intake_;
  int accepted_ = 0;
  int absorbed_ = 0;
};

// The relay's registry stands at 2 when the push goes out armed at 0. The answer brings both
// frames at once, so one intake is enough and the second send, armed at 2, goes through.
TEST_F(PushExchangeTest, AWithheldPushTakesTheNewsAndIsSentAgainAtTheNewerSeq) {
  peer_pushes({register_frame(1, "a.md"), register_frame(2, "b.md")});
  // Taken after the peer's pushes, which go to the same path and would otherwise be counted as
  // this device's.
  const std::size_t before = sent("POST", "/sync").size();
  log::CaptureLog logs;
  auto answer = push(0);
  ASSERT_TRUE(answer) << sentence(answer.error());
  EXPECT_EQ(answer->answer.verdict, relay_client::BatchVerdict::Ok);
  EXPECT_EQ(answer->armed, 2u);
  EXPECT_EQ(pushes_armed(before), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(accepted_, 1);
  EXPECT_EQ(absorbed_, 1);
  EXPECT_EQ(stored_registry_frames(), "200|1\n200|2\n");
  // The replica in memory has to move along with the stored frames.
  EXPECT_EQ(registry_.version_vector.counter(kPeer), 2u);
  auto info = logs.with_message("push withheld: registry news classified mid-push");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, log::Level::Info);
  EXPECT_EQ(info[0].target, kLogTarget);
  EXPECT_EQ(info[0].field("local_id").value_or(""), "v1");
  EXPECT_EQ(info[0].field("registry_seq").value_or(""), "2");
  // Two new pages at free paths cause none of these events. The fields are still logged as "0"; an
  // absent field would read as an empty string and fail.
  for (const char* count :
       {"moves", "displacements", "refused_frames", "resurrections", "refused", "journaled"}) {
    EXPECT_EQ(info[0].field(count).value_or(""), "0") << count;
  }
  // The page went up once, with the last send.
  auto page = relay_client::find_page_result(answer->answer.pages, slice().front().page);
  ASSERT_TRUE(page);
}

TEST_F(PushExchangeTest, WithASmallAnswerBudgetEachWithheldAnswerMovesTheArmOn) {
  peer_pushes({register_frame(1, "a.md"), register_frame(2, "b.md")});
  httplib::Client hooks(relay().url());
  // With one frame to an answer the news arrives in two parts: armed at 0 the push gets frame 1,
  // armed at 1 it gets frame 2, and armed at 2 it is taken. Three sends and two intakes follow.
  auto lowered = hooks.Post("/_test/limits", R"({"sync":{"page_frames":1}})", "application/json");
  ASSERT_TRUE(lowered && lowered->status == 200) << (lowered ? lowered->body : "no answer");
  const std::size_t before = sent("POST", "/sync").size();
  auto answer = push(0);
  ASSERT_TRUE(answer) << sentence(answer.error());
  EXPECT_EQ(answer->armed, 2u);
  EXPECT_EQ(pushes_armed(before), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(accepted_, 2);
  EXPECT_EQ(stored_registry_frames(), "200|1\n200|2\n");
}

TEST_F(PushExchangeTest, ScriptedAnswersEndTheExchange) {
  const std::string not_readable =
      "the relay's list of notes can't be read with the current key, so the upload stopped. The "
      "next sync will show what to do";
  // The header stays that of a valid frame and only the ciphertext is replaced, so the envelope
  // decodes but does not open.
  Envelope junk = register_frame(1, "a.md");
  junk.ciphertext.assign(40, 1);
  struct Case {
    std::string name;
    std::string body;
    std::uint64_t armed;
    std::string error;  // empty: "ok" with `armed` back
    int absorbed;
    std::string stored;
  };
  // A withheld answer must name a seq above the armed one, or sending again would loop; 5 after 5
  // and 4 after 5 both stop. The intake runs before that check, so those cases absorb one report.
  // For the same reason the answer without a seq still leaves "200|1" stored, while the frame that
  // does not open leaves nothing.
  const std::vector<Case> cases = {
      {"ok keeps the arm", R"({"verdict":"ok"})", 5, "", 0, ""},
      {"withheld at the armed seq", withheld(5, {}), 5,
       "relay withheld a push at registry seq 5 after arming at 5: the registry it refuses against "
       "is not advancing",
       1, ""},
      {"withheld below the armed seq", withheld(4, {}), 5,
       "relay withheld a push at registry seq 4 after arming at 5: the registry it refuses against "
       "is not advancing",
       1, ""},
      {"withheld without a seq, after the news was taken",
       withheld({}, {register_frame(1, "a.md")}), 0, "relay withheld a push without a registry_seq",
       1, "200|1\n"},
      {"news that does not open", withheld(9, {junk}), 0, not_readable, 1, ""},
      {"cursor_over_advanced", R"({"verdict":"cursor_over_advanced"})", 0,
       "the relay gave an answer that doesn't fit the request (cursor_over_advanced on a push)", 0,
       ""},
      {"foreign_vault", R"({"verdict":"foreign_vault"})", 0,
       "relay reports this vault is owned by another account", 0, ""},
      {"write_refused", R"({"verdict":"write_refused"})", 0,
       sentence(CommandError::write_refused()), 0, ""},
      {"refused with a sentence", R"({"verdict":"refused","sentence":"not today"})", 0,
       sentence(relay_client::fault::unrecognised_refusal("not today")), 0, ""},
      {"refused without one", R"({"verdict":"refused"})", 0,
       sentence(relay_client::fault::unrecognised_refusal(std::nullopt)), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty database, and the replica in memory is cleared with it. A
    // version vector still counting 200|1 would claim a frame the new store does not hold.
    store_ = std::make_unique<db::test::Fixture>();
    // The old vault folder lived under the replaced store's directory, so the root has to be
    // pointed at the new one.
    registry_.vault_root = store_->dir.path() / "vault";
    std::filesystem::create_directories(registry_.vault_root);
    registry_.version_vector = {};
    registry_.forest = {};
    registry_.stash.clear();
    absorbed_ = 0;
    faults(
        {{"rules", {{{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", c.body}}}}});
    const std::size_t before = sent("POST", "/sync").size();
    auto answer = push(c.armed);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << sentence(answer.error());
      EXPECT_EQ(answer->armed, c.armed);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(sentence(answer.error()), c.error);
    }
    // None of these answers may lead to a second send, not even the withheld ones.
    EXPECT_EQ(sent("POST", "/sync").size(), before + 1);
    EXPECT_EQ(absorbed_, c.absorbed);
    EXPECT_EQ(stored_registry_frames(), c.stored);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive::exchange::push

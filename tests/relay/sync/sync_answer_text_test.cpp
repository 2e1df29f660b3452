// The batch exchange's answer as the relay writes it, on each store: the
// text is the compact form of its own JSON value (what dumping the value
// tree would give, member for member, byte for byte), and every frame it
// serves reads back as the frame stored, whatever its bytes and length.

#include <httplib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/json/json.hpp"
#include "relay/testing/postgres.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/exchange/answers.hpp"
#include "sync-protocol/exchange/text.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::relay {
namespace {

using json::Json;
namespace sp = sync_protocol;
namespace exchange = sync_protocol::exchange;

sp::Id16 filled(std::uint8_t b) {
  sp::Id16 out{};
  out.fill(b);
  return out;
}

const sp::Id16 kVault = filled(0x50);
const sp::Id16 kRoot = filled(0x01);

// Bytes travel in the JSON bodies as arrays of numbers, so the bytes 1 and 255 become [1,255].
Json byte_json(sp::ByteView b) {
  Json a = Json::array();
  for (auto x : b) a.push_back(x);
  return a;
}

// The ciphertexts the frames carry: none, one byte, every byte value in
// turn (each width and its edges), and a large one of mixed widths.
std::vector<sp::Bytes> ciphertexts() {
  sp::Bytes every;
  // Two rounds give 512 bytes, so the step from 255 back to 0, three digits to one, also falls
  // inside the array.
  for (int round = 0; round < 2; ++round) {
    for (unsigned v = 0; v < 256; ++v) every.push_back(static_cast<std::uint8_t>(v));
  }
  sp::Bytes large(70'001);
  for (std::size_t i = 0; i < large.size(); ++i) {
    // The cast keeps the low byte, so the run starts 0, 239, 222. The shifted term changes every
    // 32 bytes, which keeps the pattern from simply repeating every 256. The bytes are the same on
    // each run.
    large[i] = static_cast<std::uint8_t>((i * 7919) ^ (i >> 5));
  }
  return {{}, {9}, every, large, {255, 0, 100, 10, 99}};
}

sp::Envelope frame(const sp::Id16& page, std::uint64_t seq, const sp::Bytes& ct) {
  sp::Envelope e;
  e.vault = kVault;
  e.page = page;
  e.actor = 7;
  e.seq = seq;
  e.kind = sp::FrameKind::Op;
  for (std::size_t i = 0; i < e.nonce.size(); ++i) {
    // Seq 1 gives 37, 48, 59 and so on, wrapping past 255, so neighbouring frames get different
    // nonces with numbers of mixed widths.
    e.nonce[i] = static_cast<std::uint8_t>(seq * 37 + i * 11);
  }
  e.ciphertext = ct;
  return e;
}

// Starts a relay for each test, on Postgres when the parameter is true and on SQLite otherwise.
// SetUp creates the account, then the root, then binds the vault to that root; each step uses what
// the one before it made.
class AnswerText : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto url = testing::PostgresCluster::shared().fresh_database();
      ASSERT_TRUE(url) << url.error();
      db_ = *url;
    }
    relay_ = std::make_unique<testing::Server>(true, FrontLimits{}, db_);
    ASSERT_TRUE(relay_->started());
    c_ = std::make_unique<httplib::Client>("127.0.0.1", relay_->port());
    // The account is created with the SHA-256 of these 32 bytes, and the nolvi-account-write
    // header below carries the bytes themselves as 64 hex digits. Change the two together.
    std::vector<std::uint8_t> cap(32, 0xaa);
    auto res = c_->Post("/_test/accounts",
                        Json{{"email", "t@example.com"},
                             {"auth_hash", std::string(64, 'e')},
                             {"account_verifier", byte_json(sp::sha256(cap))},
                             {"devices", Json::array({{{"actor_id", 7}, {"label", "d"}}})}}
                            .dump(),
                        "application/json");
    ASSERT_TRUE(res && res->status == 200);
    const Json tokens = Json::parse(res->body);
    httplib::Headers account{
        {"authorization", "Bearer " + tokens["access_token"].get<std::string>()},
        {"nolvi-account-write", std::string(64, 'a')},
        {"nolvi-key-epoch", "0"},
        {"nolvi-kit-generation", "0"}};
    res = c_->Put("/roots/" + sp::hex_lower(kRoot), account,
                  Json{{"blob", {7}},
                       {"kit_wrap", Json::array()},
                       {"certificate", nullptr},
                       {"founding", nullptr}}
                      .dump(),
                  "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    // The binding request carries the account's headers as well as the vault's two, so these are
    // added to the same set.
    account.emplace("nolvi-vault-root", sp::hex_lower(kRoot));
    account.emplace("nolvi-vault-write", std::string(64, 'b'));
    res = c_->Put("/vaults/" + sp::hex_lower(kVault) + "/root", account,
                  Json{{"root", byte_json(kRoot)}, {"key_source", "derived"}}.dump(),
                  "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    // Sync requests go out under the device's token, not the account's. The device was made as
    // actor 7, the actor of the frames below.
    device_ = {
        {"authorization", "Bearer " + tokens["devices"][0]["access_token"].get<std::string>()},
        {"nolvi-vault-root", sp::hex_lower(kRoot)},
        {"nolvi-vault-write", std::string(64, 'b')}};
  }

  // The answer's text, after checking it is its own value's compact dump.
  std::string sync(const std::string& body) {
    auto res = c_->Post("/sync", device_, body, "application/json");
    if (!res || res->status != 200) {
      // ASSERT needs a function returning void, so the failure is recorded by hand and the caller
      // gets an empty text.
      ADD_FAILURE() << "sync failed: " << (res ? res->body : "no answer");
      return "";
    }
    // Parsing and dumping again must give the same bytes, so one stray space in the answer fails
    // the test.
    EXPECT_EQ(res->body, Json::parse(res->body).dump());
    return res->body;
  }

  std::string db_;
  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  std::unique_ptr<testing::Server> relay_;
  std::unique_ptr<httplib::Client> c_;
  httplib::Headers device_;
};

TEST_P(AnswerText, EveryServedFrameIsTheCompactTextOfItsValue) {
  // Two pages; the second gets every ciphertext twice over.
  const std::vector<sp::Id16> pages = {filled(0xa0), filled(0xa1)};
  const auto cts = ciphertexts();
  std::vector<std::vector<sp::Envelope>> stored(pages.size());
  for (std::size_t p = 0; p < pages.size(); ++p) {
    // Page 0 gets one round of the five ciphertexts and page 1 gets two, so they store 5 and 10
    // frames.
    for (std::size_t round = 0; round <= p; ++round) {
      for (const auto& ct : cts) {
        // The seq is the count so far plus one, so each page's frames run from 1 without gaps.
        stored[p].push_back(frame(pages[p], stored[p].size() + 1, ct));
      }
    }
  }
  std::string push = R"({"vault":)" + byte_json(kVault).dump() +
                     R"(,"mode":"push","registry_at":1099511627776,"pages":[)";
  // The writer appends to push itself, which already holds the opening of the body and has to
  // outlive it.
  exchange::TextWriter w(push);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    if (p) w.push(',');
    w.raw(R"({"page":)");
    w.bytes(pages[p]);
    w.raw(R"(,"upload":[)");
    w.separated(stored[p], [&](const sp::Envelope& e) { w.envelope(e); });
    w.raw("]}");
  }
  w.raw("]}");
  const std::string pushed = sync(push);
  auto taken = exchange::read_batch_answer(pushed);
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_EQ(taken->pages.size(), pages.size());
  // Both uploads have to be taken before the downloads are worth comparing.
  for (const auto& p : taken->pages) {
    ASSERT_TRUE(p.upload && std::holds_alternative<exchange::upload_outcome::Ok>(*p.upload))
        << pushed.substr(0, 400);
  }

  // A targeted ask from nothing, and a poll from the start: both serve the
  // frames.
  Json asked = Json::array();
  for (const auto& page : pages) {
    asked.push_back({{"page", byte_json(page)}, {"have", Json::object()}});
  }
  const std::string targeted =
      Json{{"vault", byte_json(kVault)}, {"mode", "targeted"}, {"pages", asked}}.dump();
  const std::string poll =
      Json{{"vault", byte_json(kVault)}, {"mode", "poll"}, {"after", 0}, {"pages", asked}}.dump();
  for (const std::string& body : {targeted, poll}) {
    SCOPED_TRACE(body.substr(0, 60));
    const std::string text = sync(body);
    auto answer = exchange::read_batch_answer(text);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->pages.size(), pages.size());
    // Results are compared by position, so pages must come back in the order asked and frames in
    // seq order. No cursor is followed, so a page's whole run, the large ciphertexts included, has
    // to arrive in one answer.
    for (std::size_t p = 0; p < pages.size(); ++p) {
      EXPECT_EQ(answer->pages[p].page, pages[p]);
      EXPECT_EQ(answer->pages[p].download, stored[p]);
    }
  }
}

// The last argument names each case after its store, in place of gtest's index.
INSTANTIATE_TEST_SUITE_P(Stores, AnswerText, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
}  // namespace nolvi::relay

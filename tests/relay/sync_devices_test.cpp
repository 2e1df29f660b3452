// Two devices edit 50 pages through a real nolvi-relay: each runs a merge
// engine per page, seals its ops as frames, pushes them, polls for the
// pages that changed and drains the other's frames into its engines, until
// both hold the same text.

#include <httplib.h>

#include <map>

#include <gtest/gtest.h>

#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"
#include "sync-engine/engine.hpp"
#include "sync-engine/utf8.hpp"
#include "sync-mappings-wire/op_record.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::relay {
namespace {

using json::Json;
namespace se = sync_engine;
namespace sp = sync_protocol;

// Edits flow from a device's engine into seal, which numbers and encrypts them into the outbox;
// push groups the outbox by page and sends it; pull asks which pages moved and hands each
// downloaded frame to take, which feeds the receiving engine. The version vectors in held join the
// two directions: seal draws the next sequence number from them, pull sends them as what the
// device has, and take checks each frame against them. SetUp must have created the account, the
// root and the vault binding before the first sync.
constexpr int kPages = 50;
// The block of page p has the id kBlockBase + p on both devices, so page 7 is edited through block
// 1000007.
constexpr std::uint64_t kBlockBase = 1'000'000;

sp::Id16 filled(std::uint8_t b) {
  sp::Id16 out{};
  out.fill(b);
  return out;
}

const sp::Id16 kVault = filled(0x50);
const sp::Id16 kRoot = filled(0x01);

// The page number sits in the last byte alone, and pull reads it back from there, so numbers must
// stay within 0 to 255. Page 10 is fifteen bytes of 0xa0 followed by 0x0a.
sp::Id16 page_of(int n) {
  sp::Id16 out = filled(0xa0);
  out[15] = static_cast<std::uint8_t>(n);
  return out;
}

Json bytes_json(sp::ByteView b) {
  Json a = Json::array();
  for (auto x : b) a.push_back(x);
  return a;
}

// An array shorter than N leaves zeros at the end and a longer one is cut at N; neither is
// reported.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Json& v) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N && i < v.size(); ++i) out[i] = v[i].get<std::uint8_t>();
  return out;
}

std::string cap_hex(std::uint8_t n) {
  std::array<std::uint8_t, 32> c{};
  c.fill(n);
  return sp::hex_lower(c);
}

// Hashes the same 32 bytes that cap_hex(n) spells out, so the account_verifier made from 1 is the
// digest of the value SetUp sends as nolvi-account-write.
Json digest_json(std::uint8_t n) {
  std::array<std::uint8_t, 32> c{};
  c.fill(n);
  return bytes_json(sp::sha256(c));
}

// Both devices seal and open with this one key, which is what lets each read the other's frames.
const sp::Key& key() {
  static const sp::Key k = [] {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x33);
    return sp::Key{std::span<const std::uint8_t, 32>(bytes)};
  }();
  return k;
}

struct Device {
  se::ActorId actor = 0;
  std::string token;
  std::map<int, se::Engine> engines;
  // Per page: the frames this device holds, its own included.
  std::map<int, sp::VersionVector> held;
  std::vector<std::pair<int, sp::Envelope>> outbox;
  std::uint64_t cursor = 0;

  // Creates the page's engine on first use, under this device's actor, so actor must be set before
  // the first call. The reference stays good while other pages are added, since a std::map does
  // not move its elements.
  se::Engine& engine(int page) {
    auto it = engines.find(page);
    if (it == engines.end()) {
      it = engines.emplace(page, std::move(*se::Engine::create(actor))).first;
    }
    return it->second;
  }

  // Makes one frame per op, in the order given. Sequence numbers count per page and actor: if held
  // says 3 for this actor, the next op becomes 4 and is recorded at once, so the following op gets
  // 5.
  void seal(int page, const std::vector<se::OpRecord>& ops) {
    for (const auto& op : ops) {
      const std::uint64_t seq = held[page].counter(actor) + 1;
      held[page].record(actor, seq);
      sp::Envelope e;
      e.vault = kVault;
      e.page = page_of(page);
      e.actor = actor;
      e.seq = seq;
      e.kind = sp::FrameKind::Op;
      e.nonce.fill(0);
      // The nonce is built from actor, sequence number and page, low byte first. Actor 101,
      // sequence 1, page 5 gives 101 at index 0, 1 at index 8, 5 at index 16 and zeros elsewhere.
      // The page byte matters because sequence numbers start over on each page while the key stays
      // the same.
      for (int i = 0; i < 8; ++i) {
        e.nonce[i] = static_cast<std::uint8_t>(actor >> (8 * i));
        e.nonce[8 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
      }
      e.nonce[16] = static_cast<std::uint8_t>(page);
      e.ciphertext = sp::seal::seal_frame(key(), e.nonce, e.kind, e.vault, e.page, actor, seq,
                                          sync_mappings_wire::codec::encode_op_payload(op));
      outbox.emplace_back(page, std::move(e));
    }
  }

  // A served frame opened and integrated.
  void take(int page, const Json& frame) {
    // A failed ASSERT here returns from take only, and pull goes on with the next frame. As held
    // is updated last, a frame that could not be opened or integrated leaves the counter where it
    // was, and the actor's next frame then fails the order check too.
    const auto actor_of = frame["actor"].get<std::uint64_t>();
    const auto seq = frame["seq"].get<std::uint64_t>();
    ASSERT_EQ(seq, held[page].counter(actor_of) + 1) << "frames of an actor come in order";
    std::vector<std::uint8_t> ct = frame["ciphertext"].get<std::vector<std::uint8_t>>();
    // Kind and vault are the test's own constants rather than values read from the frame; they
    // match because seal writes no others.
    auto plain = sp::seal::open_frame(key(), fixed<24>(frame["nonce"]), sp::FrameKind::Op, kVault,
                                      page_of(page), actor_of, seq, ct);
    ASSERT_TRUE(plain);
    auto op = sync_mappings_wire::codec::decode_op_payload(*plain);
    ASSERT_TRUE(op);
    ASSERT_TRUE(engine(page).receive(op->record, 1, !op->legacy));
    held[page].record(actor_of, seq);
  }
};

// The relay is declared before the client, so the client is destroyed first, while the process
// object still exists.
class TwoDevices : public ::testing::Test {
 protected:
  testing::Process relay{NOLVI_BINARY_DIR "/relay/nolvi-relay"};
  std::unique_ptr<httplib::Client> http;
  std::string owner;
  Device a, b;

  void SetUp() override {
    ASSERT_TRUE(relay.started());
    http = std::make_unique<httplib::Client>("127.0.0.1", relay.port());
    http->set_read_timeout(120);
    // The actor ids registered here must equal a.actor and b.actor below, which seal writes into
    // the frames. The tokens are taken by position: the first device in the answer is a, the
    // second b.
    Json account{{"email", "ann@example.com"},
                 {"auth_hash", std::string(64, 'a')},
                 {"account_verifier", digest_json(1)},
                 {"devices", Json::array({{{"actor_id", 101}, {"label", "a"}},
                                          {{"actor_id", 202}, {"label", "b"}}})}};
    auto made = post("/_test/accounts", account, {});
    ASSERT_EQ(made["devices"].size(), 2u);
    owner = made["access_token"].get<std::string>();
    a.actor = 101;
    a.token = made["devices"][0]["access_token"].get<std::string>();
    b.actor = 202;
    b.token = made["devices"][1]["access_token"].get<std::string>();
    httplib::Headers h{{"authorization", "Bearer " + owner},
                       {"nolvi-account-write", cap_hex(1)},
                       {"nolvi-key-epoch", "0"},
                       {"nolvi-kit-generation", "0"}};
    auto root = http->Put("/roots/" + sp::hex_lower(kRoot), h,
                          json::dump(Json{{"blob", {9}},
                                          {"kit_wrap", Json::array()},
                                          {"certificate", nullptr},
                                          {"founding", nullptr}}),
                          "application/json");
    ASSERT_TRUE(root && root->status == 200) << (root ? root->body : "no answer");
    // The same headers are sent again with two more, now that the root named by the binding
    // exists.
    h.emplace("nolvi-vault-write", cap_hex(2));
    h.emplace("nolvi-vault-root", sp::hex_lower(kRoot));
    auto bound = http->Put("/vaults/" + sp::hex_lower(kVault) + "/root", h,
                           json::dump(Json{{"root", bytes_json(kRoot)}, {"key_source", "derived"}}),
                           "application/json");
    ASSERT_TRUE(bound && bound->status == 200) << (bound ? bound->body : "no answer");
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no answer
  // the caller gets an empty object; an answer other than 200 fails the test but its body is still
  // parsed and returned.
  Json post(const std::string& path, const Json& body, const httplib::Headers& h) {
    auto r = http->Post(path, h, json::dump(body), "application/json");
    EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
    if (!r) return Json::object();
    return Json::parse(r->body);
  }

  // Takes the body by value so that the vault can be added to it. The write header must carry the
  // same value SetUp used when it bound the vault.
  Json sync(const Device& d, Json body) {
    body["vault"] = bytes_json(kVault);
    httplib::Headers h{{"authorization", "Bearer " + d.token},
                       {"nolvi-vault-root", sp::hex_lower(kRoot)},
                       {"nolvi-vault-write", cap_hex(2)}};
    Json out = post("/sync", body, h);
    EXPECT_EQ(out.value("verdict", ""), "ok") << out.dump().substr(0, 300);
    return out;
  }

  // An absent have is sent as null, while an empty vector is sent as {}. Counts become an object
  // keyed by the actor in decimal, so actor 101 at 2 gives {"101":2}.
  static Json page_request(int page, const std::optional<sp::VersionVector>& have,
                           const Json& from = nullptr) {
    Json vv = nullptr;
    if (have) {
      vv = Json::object();
      for (const auto& [actor, seq] : have->counts) vv[std::to_string(actor)] = seq;
    }
    return Json{{"page", bytes_json(page_of(page))},
                {"report", nullptr},
                {"have", vv},
                {"continue", from},
                {"want_snapshot", false},
                {"want_compaction", false},
                {"upload", Json::array()},
                {"snapshot", nullptr},
                {"descent", nullptr},
                {"compaction", nullptr}};
  }

  // Pushes the outbox, 64 pages a request at most.
  void push(Device& d) {
    std::map<int, Json> pages;
    for (auto& [page, e] : d.outbox) {
      // A page's first frame creates its request and later ones append to it, so the frames of a
      // page keep their outbox order, the rising order take insists on.
      auto [it, fresh] = pages.try_emplace(page, page_request(page, std::nullopt));
      it->second["upload"].push_back(Json{{"vault", bytes_json(e.vault)},
                                          {"page", bytes_json(e.page)},
                                          {"actor", e.actor},
                                          {"seq", e.seq},
                                          {"kind", "Op"},
                                          {"nonce", bytes_json(e.nonce)},
                                          {"ciphertext", bytes_json(e.ciphertext)}});
    }
    // The frames are already copied into the requests, so a failed send is reported by the checks
    // but not tried again.
    d.outbox.clear();
    Json slice = Json::array();
    auto send = [&] {
      Json out = sync(d, Json{{"mode", "push"}, {"registry_at", 0}, {"pages", slice}});
      for (const auto& p : out["pages"]) EXPECT_EQ(p["upload"], "ok");
      slice = Json::array();
    };
    // With 130 pages this sends 64, 64 and then the last 2 after the loop; the 50 pages here go
    // out in one request. An exact multiple of 64 leaves the slice empty, and no empty push is
    // sent.
    for (auto& [page, request] : pages) {
      slice.push_back(std::move(request));
      if (slice.size() == 64) send();
    }
    if (!slice.empty()) send();
  }

  // Polls after the device's cursor and drains every changed page.
  void pull(Device& d) {
    Json polled = sync(d, Json{{"mode", "poll"}, {"after", d.cursor}, {"pages", Json::array()}});
    ASSERT_GE(polled["through"].get<std::uint64_t>(), d.cursor);
    // The cursor moves before the pages are drained, because the drain depends on held and not on
    // the cursor.
    d.cursor = polled["through"].get<std::uint64_t>();
    for (const auto& changed : polled.value("changed", Json::array())) {
      const int page = fixed<16>(changed["page"])[15];
      Json from = nullptr;
      // Each round sends the updated held vector and the page_cursor of the round before, until
      // that cursor is null. A device's own frames must not come back: held counts them already,
      // so take would fail on them.
      for (;;) {
        Json out = sync(d, Json{{"mode", "targeted"},
                                {"pages", Json::array({page_request(page, d.held[page], from)})}});
        const Json& result = out["pages"][0];
        for (const auto& frame : result["download"]) d.take(page, frame);
        from = result["page_cursor"];
        if (from.is_null()) break;
      }
    }
  }
};

TEST_F(TwoDevices, EditFiftyPagesAndConverge) {
  for (int p = 0; p < kPages; ++p) {
    se::Engine& e = a.engine(p);
    auto created = e.commit_local(1, se::CreateBlock{kBlockBase + p, se::Parent::root(),
                                                     *se::Pos::between({}, {}, a.actor), "p"});
    ASSERT_TRUE(created);
    auto typed = e.splice(2, kBlockBase + p, 0, 0, "page " + std::to_string(p));
    ASSERT_TRUE(typed);
    // The block's creation is sealed ahead of the text typed into it, so the other device receives
    // the block first.
    std::vector<se::OpRecord> ops{*created};
    ops.insert(ops.end(), typed->begin(), typed->end());
    a.seal(p, ops);
  }
  push(a);
  pull(b);
  for (int p = 0; p < kPages; ++p) {
    ASSERT_EQ(b.engine(p).visible_text(kBlockBase + p), a.engine(p).visible_text(kBlockBase + p));
  }
  // Both edit every page at once: b at its start, a at its end.
  for (int p = 0; p < kPages; ++p) {
    auto front = b.engine(p).splice(10, kBlockBase + p, 0, 0, "b: ");
    ASSERT_TRUE(front);
    b.seal(p, *front);
    // The length is read before the splice: "page 7" has 6 characters, so " (a)" goes in at 6 and
    // the merged text becomes "b: page 7 (a)".
    const auto len = a.engine(p).visible_text(kBlockBase + p).size();
    auto back = a.engine(p).splice(10, kBlockBase + p, len, 0, " (a)");
    ASSERT_TRUE(back);
    a.seal(p, *back);
  }
  // Both devices have edited before either push, so neither edit has seen the other. With both
  // pushes done before the pulls, one pull each is enough to converge.
  push(b);
  push(a);
  pull(a);
  pull(b);
  for (int p = 0; p < kPages; ++p) {
    const std::string want = "b: page " + std::to_string(p) + " (a)";
    EXPECT_EQ(se::utf8::encode(a.engine(p).visible_text(kBlockBase + p)), want);
    EXPECT_EQ(se::utf8::encode(b.engine(p).visible_text(kBlockBase + p)), want);
    EXPECT_EQ(a.held[p], b.held[p]);
  }
  // Nothing is left for either.
  const auto through = a.cursor;
  pull(a);
  EXPECT_EQ(a.cursor, through);
}

}  // namespace
}  // namespace nolvi::relay

// Devices editing pages through a real nolvi-relay: each runs a merge
// engine per page, seals its ops as frames, pushes them, polls for the
// pages that changed (or sweeps the vault, when it is new to it) and drains
// the other's frames into its engines, until both hold the same text; a
// device checks what it drained against the relay's Merkle summaries, and
// descends into a page whose summary differs.

#include <httplib.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "build_dirs.hpp"
#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"
#include "sync-engine/engine.hpp"
#include "sync-engine/utf8.hpp"
#include "sync-mappings-wire/op_record.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/merkle.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::relay {
namespace {

using json::Json;
namespace se = sync_engine;
namespace sp = sync_protocol;

constexpr int kPages = 50;
// Page p's one block has the id kBlockBase + p, so blocks of different pages never share an id.
constexpr std::uint64_t kBlockBase = 1'000'000;

sp::Id16 filled(std::uint8_t b) {
  sp::Id16 out{};
  out.fill(b);
  return out;
}

const sp::Id16 kVault = filled(0x50);
const sp::Id16 kRoot = filled(0x01);

// The page number sits in the last byte alone, and pull, sweep and drain results are mapped back
// by reading byte 15. Numbers must stay within 0 to 255: 256 would give the same id as page 0.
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

// A shorter array leaves the rest zero and a longer one is cut at N, so a wrong length does not
// fail here but shows up later as a mismatch.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Json& v) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N && i < v.size(); ++i) out[i] = v[i].get<std::uint8_t>();
  return out;
}

// Gives 32 bytes of n in hex, so cap_hex(1) is "01" repeated 32 times.
std::string cap_hex(std::uint8_t n) {
  std::array<std::uint8_t, 32> c{};
  c.fill(n);
  return sp::hex_lower(c);
}

// The SHA-256 of the same 32 bytes that cap_hex(n) writes out. SetUp registers digest_json(1) for
// the account and then sends cap_hex(1) as its header, so the two helpers must go on agreeing.
Json digest_json(std::uint8_t n) {
  std::array<std::uint8_t, 32> c{};
  c.fill(n);
  return bytes_json(sp::sha256(c));
}

// Both devices seal and open with this one key, which is what lets each read the other's frames.
// It is built on the first call and kept.
const sp::Key& key() {
  static const sp::Key k = [] {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x33);
    return sp::Key{std::span<const std::uint8_t, 32>(bytes)};
  }();
  return k;
}

// Rebuilds the envelope behind a served frame. Its encoding becomes a Merkle leaf, so each field
// has to come out as it was pushed. Vault, page and kind are filled in from the test's side, not
// read from the frame.
sp::Envelope envelope_of(int page, const Json& frame) {
  sp::Envelope e;
  e.vault = kVault;
  e.page = page_of(page);
  e.actor = frame["actor"].get<std::uint64_t>();
  e.seq = frame["seq"].get<std::uint64_t>();
  e.kind = sp::FrameKind::Op;
  e.nonce = fixed<24>(frame["nonce"]);
  e.ciphertext = frame["ciphertext"].get<std::vector<std::uint8_t>>();
  return e;
}

// One device's state, kept per page. seal numbers and encrypts local ops into the outbox, which
// the fixture's push empties; take opens a served frame and feeds it to the engine. Both advance
// held, but take alone grows the forest, so a device's forest leaves out the frames it sealed
// itself.
struct Device {
  se::ActorId actor = 0;
  std::string token;
  std::map<int, se::Engine> engines;
  // Per page: the Merkle forest of the frames it drained.
  std::map<int, sp::Forest> forests;
  // Per page: the frames this device holds, its own included.
  std::map<int, sp::VersionVector> held;
  std::vector<std::pair<int, sp::Envelope>> outbox;
  // The "through" of the last poll, sent as "after" in the next one.
  std::uint64_t cursor = 0;

  se::Engine& engine(int page) {
    // An engine is made on first use and takes the actor as it stands then, so actor must be set
    // before any page is touched.
    auto it = engines.find(page);
    if (it == engines.end()) {
      it = engines.emplace(page, std::move(*se::Engine::create(actor))).first;
    }
    return it->second;
  }

  void seal(int page, const std::vector<se::OpRecord>& ops) {
    for (const auto& op : ops) {
      // Numbering is per page: the first op sealed on a page gets seq 1, the next 2. The number is
      // recorded at once, before any push, so the next op in the loop moves on.
      const std::uint64_t seq = held[page].counter(actor) + 1;
      held[page].record(actor, seq);
      sp::Envelope e;
      e.vault = kVault;
      e.page = page_of(page);
      e.actor = actor;
      e.seq = seq;
      e.kind = sp::FrameKind::Op;
      e.nonce.fill(0);
      // Bytes 0 to 7 hold the actor and 8 to 15 the seq, low byte first; byte 16 holds the page.
      // Actor 202, seq 3, page 5 puts 202, 3 and 5 at bytes 0, 8 and 16. The page is needed
      // because seqs restart on each page while one key seals them all, and a nonce must not
      // repeat under a key.
      for (int i = 0; i < 8; ++i) {
        e.nonce[i] = static_cast<std::uint8_t>(actor >> (8 * i));
        e.nonce[8 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
      }
      e.nonce[16] = static_cast<std::uint8_t>(page);
      // take hands the same kind, vault, page, actor and seq to open_frame, so a change to what is
      // sealed here has to be made there too.
      e.ciphertext = sp::seal::seal_frame(key(), e.nonce, e.kind, e.vault, e.page, actor, seq,
                                          sync_mappings_wire::codec::encode_op_payload(op));
      outbox.emplace_back(page, std::move(e));
    }
  }

  // A served frame opened and integrated.
  void take(int page, const Json& frame) {
    const auto actor_of = frame["actor"].get<std::uint64_t>();
    const auto seq = frame["seq"].get<std::uint64_t>();
    // A gap or a repeat stops the frame before anything changes. The failed ASSERT leaves take
    // only: the caller's loop goes on, and after a gap the actor's later frames fail here as well.
    ASSERT_EQ(seq, held[page].counter(actor_of) + 1) << "frames of an actor come in order";
    std::vector<std::uint8_t> ct = frame["ciphertext"].get<std::vector<std::uint8_t>>();
    auto plain = sp::seal::open_frame(key(), fixed<24>(frame["nonce"]), sp::FrameKind::Op, kVault,
                                      page_of(page), actor_of, seq, ct);
    ASSERT_TRUE(plain);
    auto op = sync_mappings_wire::codec::decode_op_payload(*plain);
    ASSERT_TRUE(op);
    ASSERT_TRUE(engine(page).receive(op->record, 1, !op->legacy));
    // Recorded only once the engine has the op, so held does not claim a frame that failed to open
    // or decode.
    held[page].record(actor_of, seq);
    // The leaf is the envelope with its ciphertext as served, not the decoded op, so it can be
    // compared with a relay that sees only sealed frames.
    ASSERT_TRUE(
        forests[page].append_leaf(actor_of, seq, sp::encode_envelope(envelope_of(page, frame))));
  }
};

// A page's Merkle summary: per actor its base, extent and root.
using Summary = std::map<se::ActorId, sp::RootRecord>;

Summary summary_of(const sp::Forest& f) {
  Summary out;
  for (const auto& r : f.roots()) out[r.actor] = r;
  return out;
}

Summary summary_of(const Json& relay) {
  Summary out;
  // JSON keys are text, so the actor is parsed back from decimal. Each value is an array of base,
  // end and root, in that order.
  for (const auto& [key, v] : relay["actors"].items()) {
    const se::ActorId actor = std::stoull(key);
    out[actor] = sp::RootRecord{actor, v[0].get<std::uint64_t>(), v[1].get<std::uint64_t>(),
                                fixed<32>(v[2])};
  }
  return out;
}

// Actors only one side has, or whose entries differ.
std::vector<se::ActorId> divergent_actors(const Summary& own, const Summary& relay) {
  std::vector<se::ActorId> out;
  for (const auto& [actor, r] : own) {
    auto it = relay.find(actor);
    if (it == relay.end() || !(it->second == r)) out.push_back(actor);
  }
  // Adds only actors the first loop could not have seen, so no actor is listed twice. They land at
  // the end, hence the sort.
  for (const auto& [actor, r] : relay) {
    if (!own.contains(actor)) out.push_back(actor);
  }
  std::ranges::sort(out);
  return out;
}

// The device's descent leg: per divergent actor, its own extent, and the
// larger of the two bases.
std::pair<sp::VersionVector, sp::VersionVector> descent_leg(const sp::Forest& own,
                                                            const Summary& relay) {
  sp::VersionVector want, from;
  const Summary mine = summary_of(own);
  for (se::ActorId a : divergent_actors(mine, relay)) {
    want.counts[a] = own.extent(a);
    const std::uint64_t relay_base = relay.contains(a) ? relay.at(a).base : 0;
    const std::uint64_t own_base = own.tree(a) ? own.tree(a)->base : 0;
    // The comparison can start only where both sides have leaves. With bases 0 and 64 it starts
    // after 64; a side that lacks the actor counts as base 0.
    from.counts[a] = std::max(relay_base, own_base);
  }
  return {want, from};
}

// The device's judgement of the relay's descent answer: the first range
// that shows a divergence, as its sentence, or nothing.
std::optional<std::string> judge_descent(const sp::Forest& own, const Summary& relay,
                                         const sp::VersionVector& from, const Json& descent) {
  const Summary mine = summary_of(own);
  auto extent_in = [](const Summary& s, se::ActorId a) { return s.contains(a) ? s.at(a).end : 0; };
  auto base_in = [](const Summary& s, se::ActorId a) { return s.contains(a) ? s.at(a).base : 0; };
  std::vector<std::tuple<se::ActorId, std::uint64_t, std::uint64_t>> ranges;
  for (se::ActorId a : divergent_actors(mine, relay)) {
    // Only the part both sides reach can be compared block by block. If one side lacks the actor
    // this is 0, no block is compared, and the unequal extents alone give a range.
    const std::uint64_t shared = std::min(extent_in(mine, a), extent_in(relay, a));
    const std::uint64_t w = from.counter(a);
    const std::string key = std::to_string(a);
    EXPECT_EQ(descent["bases"].value(key, std::uint64_t{0}), w) << "the relay began where asked";
    const Json& listed = descent["leaves"][key];
    // One digest covers 64 frames, rounded up: with w at 0 and 150 shared frames, 213 / 64 gives
    // 3. The test for shared > w keeps the unsigned subtraction from wrapping.
    const std::uint64_t n = shared > w ? (shared - w + 63) / 64 : 0;
    EXPECT_EQ(listed.size(), n) << "one digest a block of the shared window";
    std::vector<sp::Digest> leaves;
    if (const auto* t = own.tree(a)) {
      // Leaves are stored from the tree's base on, so seq q sits at index q - base - 1; with base
      // 0, seq 1 is at index 0. The walk stops at the shared extent so that the last, partly
      // filled block covers the same frames on both sides.
      for (std::uint64_t q = std::max(w, t->base) + 1; q <= std::min(shared, t->extent()); ++q) {
        leaves.push_back(t->leaves[q - t->base - 1]);
      }
    }
    auto local = sp::merkle::window_digests(w, leaves);
    EXPECT_TRUE(local);
    const std::uint64_t lo = std::max(base_in(mine, a), base_in(relay, a));
    const std::uint64_t hi = shared;
    // Block i covers lo + 64i + 1 up to lo + 64(i + 1), cut at hi. With lo 0 and hi 150 the blocks
    // are 1..=64, 65..=128 and 129..=150. This lines up with the digests because descent_leg
    // starts at the larger base, which is also lo.
    for (std::uint64_t i = 0; lo + 1 <= hi && lo + 64 * i + 1 <= hi; ++i) {
      // A list of the wrong length was already reported above; stopping here keeps the index in
      // range.
      if (i >= listed.size() || i >= local->size()) break;
      if (fixed<32>(listed[i]) != (*local)[i]) {
        ranges.emplace_back(a, lo + 64 * i + 1, std::min(lo + 64 * (i + 1), hi));
      }
    }
    const std::uint64_t own_extent = extent_in(mine, a), relay_extent = extent_in(relay, a);
    // Extents of 100 and 150 add the range 101..=150, whichever side is longer.
    if (own_extent != relay_extent)
      ranges.emplace_back(a, hi + 1, std::max(own_extent, relay_extent));
  }
  for (const auto& [a, first, last] : ranges) {
    const std::uint64_t local = extent_in(mine, a), far = extent_in(relay, a);
    // Frames the device has beyond the relay's extent are no divergence, since the relay may
    // simply not have them yet. With own 150 and relay 100, the range 101..=150 is passed over;
    // with own 100 and relay 150 it is reported. A differing block inside the shared part counts
    // either way.
    if (local < far || first <= std::min(local, far)) {
      return fmt::format(
          "relay history diverges from its own summary for device {} at {}..={} (a fork, "
          "corruption or omission)",
          a, first, last);
    }
  }
  return std::nullopt;
}

// Runs a relay process for each test, with one account, two devices and one bound vault. Tests
// edit through a Device's engine, seal the ops, push them, and read them on the other side through
// pull, or through sweep and drain. All of these go through sync, which goes through post.
class TwoDevices : public ::testing::Test {
 protected:
  // Declared before the client, so the client is destroyed first and the relay process outlives
  // it.
  testing::Process relay{NOLVI_BINARY_DIR "/relay/nolvi-relay"};
  std::unique_ptr<httplib::Client> http;
  std::string owner;
  Device a, b;

  void SetUp() override {
    ASSERT_TRUE(relay.started());
    http = std::make_unique<httplib::Client>("127.0.0.1", relay.port());
    http->set_read_timeout(120);
    Json account{{"email", "ann@example.com"},
                 {"auth_hash", std::string(64, 'a')},
                 {"account_verifier", digest_json(1)},
                 {"devices", Json::array({{{"actor_id", 101}, {"label", "a"}},
                                          {{"actor_id", 202}, {"label", "b"}}})}};
    auto made = post("/_test/accounts", account, {});
    ASSERT_EQ(made["devices"].size(), 2u);
    owner = made["access_token"].get<std::string>();
    // Tokens are paired with actors by position, relying on the answer listing the devices in the
    // order they were sent.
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
    // sync sends this same vault capability with each request, so the two places change together.
    h.emplace("nolvi-vault-write", cap_hex(2));
    h.emplace("nolvi-vault-root", sp::hex_lower(kRoot));
    auto bound = http->Put("/vaults/" + sp::hex_lower(kVault) + "/root", h,
                           json::dump(Json{{"root", bytes_json(kRoot)}, {"key_source", "derived"}}),
                           "application/json");
    ASSERT_TRUE(bound && bound->status == 200) << (bound ? bound->body : "no answer");
  }

  Json post(const std::string& path, const Json& body, const httplib::Headers& h) {
    auto r = http->Post(path, h, json::dump(body), "application/json");
    EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
    // With no answer at all the caller gets an empty object, as ASSERT cannot be used in a
    // function that returns a value.
    if (!r) return Json::object();
    return Json::parse(r->body);
  }

  // The body is taken by value, so adding the vault does not touch the caller's copy; sweep and
  // drain need not set it themselves. A 200 answer is not enough: the verdict must also be "ok".
  Json sync(const Device& d, Json body) {
    body["vault"] = bytes_json(kVault);
    httplib::Headers h{{"authorization", "Bearer " + d.token},
                       {"nolvi-vault-root", sp::hex_lower(kRoot)},
                       {"nolvi-vault-write", cap_hex(2)}};
    Json out = post("/sync", body, h);
    EXPECT_EQ(out.value("verdict", ""), "ok") << out.dump().substr(0, 300);
    return out;
  }

  static Json page_request(int page, const std::optional<sp::VersionVector>& have,
                           const Json& from = nullptr) {
    // No vector and an empty vector are different requests. push and descend pass none and send
    // null; drain passes an empty one, sent as {}, which says the device holds nothing and wants
    // the page from its start.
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
      // The first frame of a page creates its request and later ones join it. Frames are appended
      // in outbox order, so each page's upload stays in seq order.
      auto [it, fresh] = pages.try_emplace(page, page_request(page, std::nullopt));
      it->second["upload"].push_back(Json{{"vault", bytes_json(e.vault)},
                                          {"page", bytes_json(e.page)},
                                          {"actor", e.actor},
                                          {"seq", e.seq},
                                          {"kind", "Op"},
                                          {"nonce", bytes_json(e.nonce)},
                                          {"ciphertext", bytes_json(e.ciphertext)}});
    }
    d.outbox.clear();
    Json slice = Json::array();
    auto send = [&] {
      Json out = sync(d, Json{{"mode", "push"}, {"registry_at", 0}, {"pages", slice}});
      for (const auto& p : out["pages"]) EXPECT_EQ(p["upload"], "ok");
      slice = Json::array();
    };
    // 200 pages go out as three requests of 64 and a last one of 8, which the check after the loop
    // sends.
    for (auto& [page, request] : pages) {
      slice.push_back(std::move(request));
      if (slice.size() == 64) send();
    }
    if (!slice.empty()) send();
  }

  // Polls after the device's cursor and drains every changed page.
  void pull(Device& d) {
    // No pages are asked for here: the poll only names what changed, and the frames are fetched
    // page by page below.
    Json polled = sync(d, Json{{"mode", "poll"}, {"after", d.cursor}, {"pages", Json::array()}});
    ASSERT_GE(polled["through"].get<std::uint64_t>(), d.cursor);
    d.cursor = polled["through"].get<std::uint64_t>();
    for (const auto& changed : polled.value("changed", Json::array())) {
      const int page = fixed<16>(changed["page"])[15];
      Json from = nullptr;
      // A page may take several answers. Each ask sends the cursor of the last answer and the held
      // vector, which take has advanced meanwhile; a null cursor ends the page. A page the device
      // has not seen gets an empty vector from held[page] and is served from its start.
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

  // The page results of a whole sweep, in the order served.
  std::vector<Json> sweep(const Device& d) {
    std::vector<Json> out;
    Json body{{"mode", "sweep_start"}, {"pages", Json::array()}};
    // The cap turns a sweep that does not finish into a failure instead of a hang. An answer
    // without "next" ends it; otherwise "capture" and "next" are handed back to go on from there.
    for (int answers = 0; answers < 100; ++answers) {
      Json a = sync(d, body);
      for (const auto& p : a.value("pages", Json::array())) out.push_back(p);
      if (!a.contains("next")) return out;
      body = Json{{"mode", "sweep_continue"},
                  {"capture", a["capture"]},
                  {"from", a["next"]},
                  {"pages", Json::array()}};
    }
    ADD_FAILURE() << "the sweep never ended";
    return out;
  }

  // Drains the pages from nothing, 64 a request, each continuing at its
  // cursor, a truncated one asked again; hands each page's frames to
  // `take` and returns each page's last served summary.
  std::map<int, Json> drain(const Device& d, const std::vector<int>& pages,
                            const std::function<void(int, const Json&)>& take) {
    std::map<int, Json> settled;
    // Maps each unfinished page to the cursor to ask from, null meaning its start. Pages leave the
    // map as they settle, so the loop ends when it is empty.
    std::map<int, Json> pending;
    for (int p : pages) pending[p] = nullptr;
    for (int exchanges = 0; !pending.empty(); ++exchanges) {
      if (exchanges > 1'000) {
        ADD_FAILURE() << "the drain makes no progress";
        break;
      }
      Json slice = Json::array();
      for (const auto& [p, from] : pending) {
        // The have vector stays empty on each round, so the cursor alone carries the progress
        // within a page.
        Json request = page_request(p, sp::VersionVector{}, from);
        request["want_snapshot"] = true;
        slice.push_back(std::move(request));
        if (slice.size() == 64) break;
      }
      Json out = sync(d, Json{{"mode", "targeted"}, {"pages", slice}});
      std::set<int> truncated;
      for (const auto& t : out.value("truncated", Json::array()))
        truncated.insert(fixed<16>(t)[15]);
      for (const auto& result : out["pages"]) {
        const int p = fixed<16>(result["page"])[15];
        // A truncated page keeps its old cursor and is asked again unchanged. Its frames are not
        // handed on, since the repeat could deliver them a second time and Device::take refuses a
        // repeated seq.
        if (truncated.contains(p)) continue;
        for (const auto& frame : result["download"]) take(p, frame);
        // Only the summary that comes with the last part is kept, as that is the point where the
        // caller holds all the frames it describes.
        if (result["page_cursor"].is_null()) {
          settled[p] = result["summary"];
          pending.erase(p);
        } else {
          pending[p] = result["page_cursor"];
        }
      }
    }
    return settled;
  }

  // One descent leg for the page, answered by the relay.
  Json descend(const Device& d, int page, const sp::VersionVector& want,
               const sp::VersionVector& from) {
    auto vv = [](const sp::VersionVector& v) {
      Json o = Json::object();
      for (const auto& [actor, seq] : v.counts) o[std::to_string(actor)] = seq;
      return o;
    };
    // Nothing but the descent is asked for: with have left null, this request is not a drain.
    Json request = page_request(page, std::nullopt);
    request["descent"] = Json{{"want", vv(want)}, {"from", vv(from)}};
    Json out = sync(d, Json{{"mode", "targeted"}, {"pages", Json::array({request})}});
    return out["pages"][0]["descent"];
  }
};

TEST_F(TwoDevices, AFreshDeviceOnboardsBySweepAndTargetedDrains) {
  constexpr int kOnboard = 200;
  constexpr int kLong = 7;  // a page typed a character at a time
  for (int p = 0; p < kOnboard; ++p) {
    se::Engine& e = a.engine(p);
    auto created = e.commit_local(1, se::CreateBlock{kBlockBase + p, se::Parent::root(),
                                                     *se::Pos::between({}, {}, a.actor), "p"});
    ASSERT_TRUE(created);
    std::vector<se::OpRecord> ops{*created};
    const std::string text = p == kLong ? std::string(150, 'x') : "page " + std::to_string(p);
    // Each character is a splice of its own, so the number of frames grows with the text. The long
    // page thereby passes 128 frames and needs a third block of 64.
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto typed = e.splice(2 + i, kBlockBase + p, i, 0, text.substr(i, 1));
      ASSERT_TRUE(typed);
      ops.insert(ops.end(), typed->begin(), typed->end());
    }
    a.seal(p, ops);
  }
  push(a);

  // The fresh device sweeps: every page is one it has no baseline of.
  const std::vector<Json> swept = sweep(b);
  ASSERT_EQ(swept.size(), static_cast<std::size_t>(kOnboard));
  std::vector<int> onboard;
  for (const auto& r : swept) {
    // The sweep names pages without serving their frames, which is why a drain follows.
    EXPECT_TRUE(r["download"].empty());
    onboard.push_back(fixed<16>(r["page"])[15]);
  }
  // Page ids differ only in their last byte, so order by id is order by number.
  ASSERT_TRUE(std::ranges::is_sorted(onboard));
  const auto settled = drain(b, onboard, [&](int p, const Json& f) { b.take(p, f); });
  ASSERT_EQ(settled.size(), onboard.size());
  for (const auto& [p, summary] : settled) {
    EXPECT_EQ(summary_of(b.forests[p]), summary_of(summary)) << "page " << p;
    EXPECT_TRUE(divergent_actors(summary_of(b.forests[p]), summary_of(summary)).empty());
    EXPECT_EQ(b.engine(p).visible_text(kBlockBase + p), a.engine(p).visible_text(kBlockBase + p));
  }
  ASSERT_GT(b.forests[kLong].extent(a.actor), 128u) << "three blocks";
  // From 129 to 192 frames make exactly three blocks, the number of digests checked below.
  ASSERT_LE(b.forests[kLong].extent(a.actor), 192u);

  // One byte of a stored frame altered behind the relay's back: a device
  // drains it, its forest no longer matches the relay's summary, and the
  // descent shows the difference in the frame's block alone.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((relay.folder() / "db" / "relay.db").c_str(), &db), SQLITE_OK);
    // The running relay has this file open too, so the update waits up to ten seconds for a lock
    // instead of failing at once.
    sqlite3_busy_timeout(db, 10'000);
    sqlite3_stmt* st = nullptr;
    // substr counts from 1, so this keeps bytes 1 to 3, puts in a new fourth byte and goes on from
    // byte 5.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "UPDATE page_frames SET ciphertext = substr(ciphertext, 1, 3) || "
                                 "x'ee' || substr(ciphertext, 5) WHERE page = ?1 AND actor = ?2 "
                                 "AND seq = 100",
                                 -1, &st, nullptr),
              SQLITE_OK);
    const auto page = page_of(kLong);
    sqlite3_bind_blob(st, 1, page.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(a.actor));
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    // Had no row matched, the checks below would be comparing an unaltered page.
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // The frames go straight into a bare forest. Device::take would stop at its seq check, as b
  // already holds this page.
  sp::Forest fresh;
  const auto again = drain(b, {kLong}, [&](int, const Json& f) {
    ASSERT_TRUE(fresh.append_leaf(f["actor"].get<std::uint64_t>(), f["seq"].get<std::uint64_t>(),
                                  sp::encode_envelope(envelope_of(kLong, f))));
  });
  const Summary relay_summary = summary_of(again.at(kLong));
  // The altered byte changes the drained leaf and so the root, while the relay's summary still
  // gives the root of the frames as pushed.
  ASSERT_EQ(divergent_actors(summary_of(fresh), relay_summary), std::vector<se::ActorId>{a.actor});
  const auto [want, from] = descent_leg(fresh, relay_summary);
  const Json descent = descend(b, kLong, want, from);
  const Json& relay_digests = descent["leaves"][std::to_string(a.actor)];
  // Worked out from the whole tree with a base of 0, apart from judge_descent, so the blocks are
  // checked once by hand and once through its verdict.
  const auto own_digests = *sp::merkle::window_digests(0, fresh.tree(a.actor)->leaves);
  ASSERT_EQ(relay_digests.size(), 3u);
  ASSERT_EQ(own_digests.size(), 3u);
  EXPECT_EQ(fixed<32>(relay_digests[0]), own_digests[0]);
  EXPECT_NE(fixed<32>(relay_digests[1]), own_digests[1]) << "seq 100 lies in 65..=128";
  EXPECT_EQ(fixed<32>(relay_digests[2]), own_digests[2]);
  EXPECT_EQ(judge_descent(fresh, relay_summary, from, descent),
            fmt::format("relay history diverges from its own summary for device {} at 65..=128 (a "
                        "fork, corruption or omission)",
                        a.actor));
  // The device's own, unaltered forest matches the relay's summary: no leg.
  EXPECT_TRUE(descent_leg(b.forests[kLong], relay_summary).first.empty());
}

// First a writes each page and b drains it, so both start from the same text. Then each edits
// without having seen the other's change, and the merge has to keep both edits.
TEST_F(TwoDevices, EditFiftyPagesAndConverge) {
  for (int p = 0; p < kPages; ++p) {
    se::Engine& e = a.engine(p);
    auto created = e.commit_local(1, se::CreateBlock{kBlockBase + p, se::Parent::root(),
                                                     *se::Pos::between({}, {}, a.actor), "p"});
    ASSERT_TRUE(created);
    auto typed = e.splice(2, kBlockBase + p, 0, 0, "page " + std::to_string(p));
    ASSERT_TRUE(typed);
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
    // The offset comes from a's own text, which does not yet have b's prefix: for "page 3" it is
    // 6. After the merge the suffix must still stand at the end.
    const auto len = a.engine(p).visible_text(kBlockBase + p).size();
    auto back = a.engine(p).splice(10, kBlockBase + p, len, 0, " (a)");
    ASSERT_TRUE(back);
    a.seal(p, *back);
  }
  // Both push before either pulls, so each pull finds the other's edit waiting and one pull apiece
  // is enough.
  push(b);
  push(a);
  pull(a);
  pull(b);
  for (int p = 0; p < kPages; ++p) {
    const std::string want = "b: page " + std::to_string(p) + " (a)";
    EXPECT_EQ(se::utf8::encode(a.engine(p).visible_text(kBlockBase + p)), want);
    EXPECT_EQ(se::utf8::encode(b.engine(p).visible_text(kBlockBase + p)), want);
    // Each device reached its counts by a different road, its own frames by sealing and the
    // other's by draining, so equal vectors show that neither missed a frame.
    EXPECT_EQ(a.held[p], b.held[p]);
  }
  // Nothing is left for either.
  const auto through = a.cursor;
  // Both pushes came before a's last pull, a's own included, so the cursor is already past them
  // and a further poll must leave it where it is.
  pull(a);
  EXPECT_EQ(a.cursor, through);
}

}  // namespace
}  // namespace nolvi::relay

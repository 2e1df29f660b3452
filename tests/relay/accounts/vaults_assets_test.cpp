// Asset bytes through a relay in this process: an entry waiting for its
// bytes takes a sealed 25 MiB asset in shuffled parts, and `blob-part`
// serves it back so that it opens under the key; the commit and part
// answers byte for byte.

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::relay {
namespace {

using json::Json;
namespace sp = nolvi::sync_protocol;

// The largest part the tests send. A sealed asset of 26,214,416 bytes makes 25 full parts and a
// last one of 409,616 bytes.
constexpr std::size_t kPart = 1'032'192;

Json byte_json(std::span<const std::uint8_t> bytes) {
  Json a = Json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

Id16 id(std::uint8_t b) {
  Id16 x{};
  x.fill(b);
  return x;
}

std::string hex(const Id16& v) { return sp::hex_lower(v); }

// Tokens go into a query string, where a plus sign may be read as a space. All but the unreserved
// characters are escaped, so "a+b=" becomes "a%2Bb%3D". The loop variable is unsigned because
// isalnum is undefined for negative values.
std::string percent(std::string_view token) {
  std::string out;
  for (unsigned char ch : token) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// Writes seven bits at a time, lowest first, with the high bit set on all but the last byte: 300
// becomes AC 02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Moves at past the number, so calls can follow one another on the same answer. Input that ends
// within a number makes at() throw, which fails the test.
std::uint64_t take_varint(std::string_view in, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<std::uint8_t>(in.at(at++));
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
}

const Id16 kVault = id(0x50);
const Id16 kRoot = id(0x01);
const Id16 kAsset = id(0xa5);

// A relay with one account whose vault is bound, and requests on the
// vault's asset routes.
class AssetRelay {
 public:
  AssetRelay() : c_("127.0.0.1", relay_.port()) {
    c_.set_read_timeout(120);
    c_.set_write_timeout(120);
    // The header below sends this capability as 64 letters a, the hex of 32 bytes of 0xaa. The
    // verifier is the hash of the raw bytes, so the two must be changed together.
    std::vector<std::uint8_t> cap(32, 0xaa);
    auto verifier = sp::sha256(sp::ByteView(cap.data(), 32));
    auto res = c_.Post("/_test/accounts",
                       Json{{"email", "v@example.com"},
                            {"auth_hash", std::string(64, 'e')},
                            {"account_verifier", byte_json(verifier)}}
                           .dump(),
                       "application/json");
    EXPECT_EQ(res->status, 200);
    const std::string bearer =
        "Bearer " + Json::parse(res->body)["access_token"].get<std::string>();
    httplib::Headers account{{"authorization", bearer},
                             {"nolvi-account-write", std::string(64, 'a')},
                             {"nolvi-key-epoch", "0"},
                             {"nolvi-kit-generation", "0"}};
    res = c_.Put("/roots/" + hex(kRoot), account,
                 Json{{"blob", byte_json(Bytes(73, 7))},
                      {"kit_wrap", Json::array()},
                      {"certificate", nullptr},
                      {"founding", nullptr}}
                     .dump(),
                 "application/json");
    EXPECT_EQ(res->status, 200) << res->body;
    // Reads carry the bearer and the root but no write capability; writes_ starts as a copy and
    // adds it.
    reads_ = {{"authorization", bearer}, {"nolvi-vault-root", hex(kRoot)}};
    writes_ = reads_;
    writes_.emplace("nolvi-vault-write", std::string(64, 'b'));
    // The vault's write capability is first presented here. Later writes send the same one, so it
    // must not change after the binding.
    httplib::Headers bind = writes_;
    bind.insert(account.begin(), account.end());
    res = c_.Put("/vaults/" + hex(kVault) + "/root", bind,
                 Json{{"root", byte_json(kRoot)}, {"key_source", "derived"}}.dump(),
                 "application/json");
    EXPECT_EQ(res->status, 200) << res->body;
  }

  Store& store() { return relay_.relay().store(); }

  // Writes straight to the store, not through a route. With bytes_follow set the entry waits for
  // an upload; the tests pass false to stand for a tombstone.
  void entry(AssetRevision rev, bool bytes_follow = true) {
    ASSERT_TRUE(*store().put_asset_entry(
        AssetEntryWrite{kVault, kAsset, rev, Bytes(24, 4), Bytes{1, 2, 3}, bytes_follow}));
  }

  std::string base() const { return "/vaults/" + hex(kVault) + "/assets/" + hex(kAsset); }

  // Opens a part session and returns its token. With claimed given, the digest is taken from those
  // bytes while the length still comes from whole, so the lie comes out only when the commit
  // compares hashes.
  std::string open(AssetRevision rev, const Bytes& whole, const Bytes& nonce,
                   const Bytes* claimed = nullptr) {
    const Bytes& d = claimed ? *claimed : whole;
    auto res = c_.Post(base() + "/part-session", writes_,
                       Json{{"revision", {{"counter", rev.counter}, {"actor", rev.actor}}},
                            {"total_len", whole.size()},
                            {"sha256", byte_json(sp::sha256(sp::ByteView(d.data(), d.size())))},
                            {"nonce", byte_json(nonce)}}
                           .dump(),
                       "application/json");
    EXPECT_EQ(res->status, 200) << res->body;
    return Json::parse(res->body)["token"].get<std::string>();
  }

  // Sends len bytes of whole from offset, which must lie within it. No answer gives 0, so a
  // comparison with 200 fails without a crash.
  int part(const std::string& token, std::size_t offset, const Bytes& whole, std::size_t len) {
    auto res = c_.Put(
        base() + "/part?token=" + percent(token) + "&offset=" + std::to_string(offset), writes_,
        reinterpret_cast<const char*>(whole.data()) + offset, len, "application/octet-stream");
    return res ? res->status : 0;
  }

  // Every part of `whole`, in shuffled order.
  void send(const std::string& token, const Bytes& whole, std::uint32_t seed = 1) {
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at < whole.size(); at += kPart) offsets.push_back(at);
    // The seed is fixed, so a failing order comes back on the next run.
    std::shuffle(offsets.begin(), offsets.end(), std::mt19937(seed));
    for (std::size_t at : offsets) {
      // The last part is cut to what is left. A failed ASSERT only leaves this function, and the
      // caller goes on to its commit.
      ASSERT_EQ(part(token, at, whole, std::min(kPart, whole.size() - at)), 200) << at;
    }
  }

  // Gives the outcome's name, or the status as text when it is not 200, so that one string
  // comparison covers both.
  std::string commit(const std::string& token) {
    auto res =
        c_.Post(base() + "/commit", writes_, Json{{"token", token}}.dump(), "application/json");
    if (res->status != 200) return std::to_string(res->status);
    return Json::parse(res->body).get<std::string>();
  }

  httplib::Result blob_part(AssetRevision rev, const Id16& seal, std::uint64_t offset) {
    return c_.Get(fmt::format("{}/blob-part?counter={}&actor={}&seal={}&offset={}", base(),
                              rev.counter, rev.actor, hex(seal), offset),
                  reads_);
  }

  // The bytes of DataPart answers from offset 0 on.
  Bytes fetch(AssetRevision rev, const AssetBlobRef& ref) {
    // Asks again from the number of bytes it already has until the total is reached, so it does
    // not depend on how much the relay puts into one answer.
    Bytes got;
    while (got.size() < static_cast<std::size_t>(ref.total_len)) {
      auto res = blob_part(rev, ref.seal, got.size());
      EXPECT_EQ(res->status, 200);
      const std::string& b = res->body;
      EXPECT_EQ(b.substr(0, 2), std::string("\x01\x00", 2));
      EXPECT_EQ(b.substr(2, 16), std::string(ref.seal.begin(), ref.seal.end()));
      // The fields after the two leading bytes and the 16-byte seal are varints: offset, total and
      // length, with the bytes behind them.
      std::size_t at = 18;
      EXPECT_EQ(take_varint(b, at), got.size());
      EXPECT_EQ(take_varint(b, at), static_cast<std::uint64_t>(ref.total_len));
      const auto n = take_varint(b, at);
      // An answer may hold up to 1 MiB, more than kPart, so the pieces read need not match the
      // parts that were sent.
      EXPECT_LE(n, 1'048'576u);
      EXPECT_EQ(at + n, b.size());
      // EXPECT does not stop the loop, and an answer without bytes would have it ask for the same
      // offset forever.
      if (n == 0 || at + n != b.size()) break;
      got.insert(got.end(), b.begin() + at, b.end());
    }
    return got;
  }

 private:
  // Members are initialised in the order they are declared. The client takes its port from the
  // relay, so the relay has to stay first.
  testing::Server relay_;
  httplib::Client c_;
  httplib::Headers reads_;
  httplib::Headers writes_;
};

TEST(RelayAssets, TwentyFiveMiBGoUpInShuffledPartsAndOpenUnderTheKey) {
  AssetRelay r;
  r.entry({3, 5});
  sp::Key key;
  randombytes_buf(key.data(), key.size());
  sp::Nonce nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  Bytes plain(26'214'400);
  // The pattern repeats every 256 bytes and kPart is 4032 * 256, so full parts of the plain text
  // would look alike. The sealed bytes do not, and they are what is sent and compared, so a
  // misplaced part shows.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const Bytes sealed =
      sp::seal::seal_asset(key, nonce, true, kVault, kAsset, 3, 5, sp::ByteView(plain));
  // Sealing adds 16 bytes to the 26,214,400 of the plain text.
  ASSERT_EQ(sealed.size(), 26'214'416u);
  const std::string token = r.open({3, 5}, sealed, Bytes(nonce.begin(), nonce.end()));
  r.send(token, sealed);
  EXPECT_EQ((sealed.size() + kPart - 1) / kPart, 26u);
  EXPECT_EQ(r.commit(token), "committed");
  auto e = r.store().asset_entry(kVault, kAsset);
  // Three layers are unwrapped here: the store's result, the entry that may not exist, and the
  // blob that is there only once a commit has filled it.
  ASSERT_TRUE(*e && (*e)->blob);
  const AssetBlobRef ref = *(*e)->blob;
  EXPECT_EQ(ref.total_len, 26'214'416);
  const Bytes got = r.fetch({3, 5}, ref);
  ASSERT_TRUE(got == sealed);
  auto opened = sp::seal::open_asset(key, nonce, true, kVault, kAsset, 3, 5, sp::ByteView(got));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == plain);
  // Only the actor differs, 6 instead of 5, and the key, nonce and bytes are right, so the refusal
  // comes from the revision alone.
  EXPECT_FALSE(sp::seal::open_asset(key, nonce, true, kVault, kAsset, 3, 6, sp::ByteView(got)))
      << "bound to its revision";
}

// The cases share one relay and one asset, so each has to set up the entry it needs and cannot
// count on a fresh store.
TEST(RelayAssets, TheCommitAnswers) {
  AssetRelay r;
  const Bytes whole(3000, 9);
  const Bytes other(3000, 8);
  const Bytes nonce(24, 1);
  struct Case {
    const char* name;
    std::optional<AssetRevision> entry;  // written before the commit
    bool gap;
    bool lie;  // opened for other bytes
    const char* outcome;
  };
  const Case cases[] = {
      {"the entry moved to revision 4", AssetRevision{4, 5}, false, false, "superseded"},
      {"a tombstone", std::nullopt, false, false, "superseded"},
      {"a gap", AssetRevision{3, 5}, true, false, "missing_parts"},
      {"another digest", AssetRevision{3, 5}, false, true, "hash_mismatch"},
  };
  // No entry at all.
  std::string token = r.open({3, 5}, whole, nonce);
  // The session opens and takes parts although the asset has no entry; that is judged only at the
  // commit.
  r.send(token, whole);
  EXPECT_EQ(r.commit(token), "superseded") << "no entry";
  for (const Case& c : cases) {
    // Puts the entry back to revision 3, since the case before may have left it at 4.
    r.entry({3, 5});
    token = r.open({3, 5}, whole, nonce, c.lie ? &other : nullptr);
    // The gap case sends 2999 bytes from offset 1, so only the first byte is missing. The others
    // send all 3000 from offset 0.
    EXPECT_EQ(r.part(token, c.gap ? 1 : 0, whole, whole.size() - (c.gap ? 1 : 0)), 200);
    if (c.entry) {
      // Changes the entry between upload and commit. For the gap and the digest cases this writes
      // revision 3 again, so the entry still matches and the commit gets as far as the parts and
      // the hash.
      r.entry(*c.entry);
    } else {
      r.entry({4, 5}, false);
    }
    EXPECT_EQ(r.commit(token), c.outcome) << c.name;
  }
  r.entry({6, 5});
  token = r.open({6, 5}, whole, nonce);
  r.send(token, whole);
  EXPECT_EQ(r.commit(token), "committed");
  // A client that lost the first answer can repeat the commit and hear the same.
  EXPECT_EQ(r.commit(token), "committed") << "the same commit again";
  // The answer is still a 200 with an outcome; an error status would come back from commit as a
  // number.
  EXPECT_EQ(r.commit("bm8gc3VjaCB0b2tlbg=="), "missing_parts") << "an unknown token";
}

TEST(RelayAssets, PartAnswersByteForByte) {
  AssetRelay r;
  const Bytes two{1, 2, 3, 4, 5};
  r.entry({2, 1});
  std::string token = r.open({2, 1}, two, Bytes(24, 0x22));
  r.send(token, two);
  ASSERT_EQ(r.commit(token), "committed");
  // Taken before the entry moves to revision 3, because the kept bytes are asked for by this seal
  // later on.
  const AssetBlobRef ref2 = *(*r.store().asset_entry(kVault, kAsset))->blob;
  const std::string seal2(ref2.seal.begin(), ref2.seal.end());

  // Revision 3 waits for its bytes: revision 2's are its kept slot.
  r.entry({3, 1});
  struct Case {
    const char* name;
    AssetRevision rev;
    Id16 seal;
    std::uint64_t offset;
    int status;
    std::string body;
  };
  // The length is spelled out because of the zero at the end. Here the third byte is 0 and nothing
  // follows; in the answer built further down it is 1 and a reference comes after it.
  const std::string none("\x01\x01\x00", 3);
  // After the seal come offset, total and length: 0, 5, 5 and all five bytes, or 3, 5, 2 and the
  // last two. Offset 5 equals the total and is an error, not an empty part.
  const Case kept[] = {
      {"the kept bytes",
       {2, 1},
       ref2.seal,
       0,
       200,
       std::string("\x01\x00", 2) + seal2 + std::string("\x00\x05\x05\x01\x02\x03\x04\x05", 8)},
      {"from offset 3",
       {2, 1},
       ref2.seal,
       3,
       200,
       std::string("\x01\x00", 2) + seal2 + std::string("\x03\x05\x02\x04\x05", 5)},
      {"a wrong seal", {2, 1}, id(9), 0, 200, none},
      {"the waiting revision", {3, 1}, ref2.seal, 0, 200, none},
      {"at the total", {2, 1}, ref2.seal, 5, 400, ""},
  };
  for (const Case& c : kept) {
    auto res = r.blob_part(c.rev, c.seal, c.offset);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body) << c.name;
    }
  }

  const Bytes three{7, 7, 7};
  token = r.open({3, 1}, three, Bytes(24, 0x33));
  r.send(token, three);
  ASSERT_EQ(r.commit(token), "committed");
  const AssetBlobRef ref3 = *(*r.store().asset_entry(kVault, kAsset))->blob;
  // The answer that points to the current bytes: three leading bytes, the seal, the total as a
  // varint and the 24 nonce bytes given when the session was opened.
  std::string current("\x01\x01\x01", 3);
  current.append(ref3.seal.begin(), ref3.seal.end());
  put_varint(current, 3);
  current.append(24, '\x33');
  // Revision 2 was served from its kept slot until this commit. Now asking for it yields the
  // reference to revision 3, so a reader with an old reference learns what to fetch.
  auto old = r.blob_part({2, 1}, ref2.seal, 0);
  EXPECT_EQ(old->body, current) << "the old reference, after a new commit";
  EXPECT_EQ(r.blob_part({3, 1}, ref2.seal, 0)->body, current) << "a wrong seal";
  EXPECT_EQ(r.blob_part({3, 1}, ref3.seal, 3)->status, 400) << "at the total";
  // Skipping 18 bytes passes the two leading ones and the seal, leaving offset 1, total 3, length
  // 2 and the two bytes.
  EXPECT_EQ(r.blob_part({3, 1}, ref3.seal, 1)->body.substr(18),
            std::string("\x01\x03\x02\x07\x07", 5));
}

}  // namespace
}  // namespace nolvi::relay

// The vault label, page purges, blob reads, part sessions and blob parts
// against a real relay on loopback with a bound vault: the relay's own
// answers where it makes them, the fault script for those it never makes.

#include <gtest/gtest.h>

#include <map>

#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/relay_client/head_recorder.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

using sync_protocol::Bytes;
using sync_protocol::compact::Writer;
namespace blobs = sync_protocol::blobs;

// Sodium's length counts the closing zero byte, so the buffer is one longer than the text and is
// cut afterwards: 3 bytes need a buffer of 5 and give 4 characters. Empty input gives an empty
// string.
std::string base64(const Bytes& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A fixed pattern, so a blob can be rebuilt for comparison: seed 1 gives 1, 32, 63 and so on,
// modulo 256. Another seed gives another blob of the same length.
Bytes filled(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) % 256);
  return out;
}

// A blob-part answer carrying a part.
Bytes part_answer(const Id16& seal, std::uint64_t offset, std::uint64_t total, const Bytes& data) {
  // Writes version 1 and variant 0, then the fields in the order the client reads them. Seal,
  // offset and total are free parameters so that a test can make any one of them disagree with the
  // reference.
  Writer w(1);
  w.variant(0);
  w.fixed(seal);
  w.u64(offset);
  w.u64(total);
  w.bytes(data);
  return w.take();
}

// Adds a local database for part sessions to the bound vault, and helpers that script the relay's
// answers, read its journal and take an upload from open to commit.
class VaultBlobsTest : public VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    sessions_ = std::make_unique<db::test::Fixture>();
  }

  // The relay answers the next `count` requests of `method` below `path`
  // with `status` and the bytes `body`.
  void answer_with(std::string_view method, const std::string& path, int status, const Bytes& body,
                   int count = 1, int nth = 1) {
    // `nth` picks the matching request at which the script starts, so count 1 with nth 2 lets the
    // first through and answers the second. The body travels as base64 because it may hold bytes
    // that JSON text can't.
    faults({{"rules",
             {{{"method", method},
               {"path", path},
               {"status", status},
               {"count", count},
               {"nth", nth},
               {"body_base64", base64(body)}}}}});
  }

  std::string vault_path() const { return "/vaults/" + sync_protocol::session::id_hex(kVault); }
  std::string page_path(const Id16& page) const {
    return vault_path() + "/pages/" + sync_protocol::session::id_hex(page);
  }

  // The requests of `method` whose target begins with `prefix`.
  std::vector<nlohmann::json> sent_below(std::string_view method, const std::string& prefix) {
    // Matches a prefix because these targets carry query strings. Ending the prefix in `/part?`
    // keeps `/part-session` out of the count.
    std::vector<nlohmann::json> out;
    for (const auto& e : journal())
      if (e["method"] == method && e["target"].get<std::string>().starts_with(prefix))
        out.push_back(e);
    return out;
  }

  PartUpload upload(const Id16& page, Bytes ciphertext) {
    PartUpload u;
    u.page = page;
    // The nonce is the byte 50 throughout, which the expected request body spells out as `ids(50,
    // 24)`.
    u.nonce.fill(50);
    u.ciphertext = std::move(ciphertext);
    return u;
  }

  // Opens a session and sends every part.
  Result<std::string> send(RelayClient& c, BlobKind kind, const PartUpload& u) {
    // A failed open is returned as it is and no part is sent. Otherwise the token is handed on to
    // `put_part` and comes back as the result.
    auto token = open_part_session(scope(c), *sessions_->db, "v1", kVault, kind, u);
    if (!token) return token;
    return put_part(scope(c), *sessions_->db, "v1", kVault, kind, u, std::move(*token));
  }

  // One line per session with columns split by `|`. SQLite's `hex` gives capitals, and `quote`
  // shows a blob as X'..' and a missing value as NULL, so the two can't be confused.
  std::string session_rows() {
    return db::test::query(
        *sessions_->db, "v1",
        "SELECT kind, token, hex(sha256), covered, quote(cut), quote(floor) FROM "
        "sync_part_sessions");
  }

  // Commits a snapshot session through the batch and gives the page's
  // snapshot reference.
  BlobRef commit_snapshot(RelayClient& c, const Id16& page, const std::string& token) {
    // Commit and `want_snapshot` go in one request, so the reference that comes back describes the
    // blob just committed. On failure the result is an empty reference, which callers have to
    // check before they use it.
    BatchRequest push{kVault, batch_mode::Push{0}, {}, {}, {}};
    PageRequest& p = push.pages.emplace_back();
    p.page = page;
    p.commit = PartCommit{token};
    p.want_snapshot = true;
    auto answer = post_sync_batch(scope(c), push);
    EXPECT_TRUE(answer) << message_of(answer);
    if (!answer || answer->pages.empty() || !answer->pages[0].snapshot_ref) return {};
    EXPECT_EQ(answer->pages[0].part_commit, PartCommitOutcome::Committed);
    return *answer->pages[0].snapshot_ref;
  }

  std::unique_ptr<db::test::Fixture> sessions_;
};

// ---- The label ----

TEST_F(VaultBlobsTest, AnEmptyLabelSealsTo42BytesThatOpenUnderTheVaultKey) {
  kernel::account::UnlockedKeys keys;
  ASSERT_TRUE(keys.insert_key(kVault, generation_));
  // The client talks to the recorder, which passes requests on to the relay. That shows the names
  // of all headers sent, while the relay's journal shows their values.
  HeadRecorder recorder(relay().port());
  RelayClient c = signed_in(recorder.url());
  auto put = put_vault_meta(c, keys, kVault, kRoot, {});
  ASSERT_TRUE(put) << message_of(put);
  auto heads = recorder.heads();
  ASSERT_EQ(heads.size(), 1u);
  // Compares the whole list, so one header too many fails as surely as a missing one.
  EXPECT_EQ(names_in(heads[0]),
            (std::vector<std::string>{"authorization", "nolvi-relay", "nolvi-vault-write",
                                      "nolvi-vault-root"}));
  auto e = sent("PUT", vault_path() + "/meta");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-write"),
            sync_protocol::hex_lower(write_.span()));
  EXPECT_EQ(header_of(e[0]["headers"], "content-type"), "");
  const std::string body = body_of(e[0]);
  // 1 byte of kind, 24 of nonce, 1 of length and 16 of ciphertext make 42. The text is empty, so
  // the ciphertext is nothing but the 16-byte tag.
  ASSERT_EQ(body.size(), 42u);
  EXPECT_EQ(body[0], '\x01');
  // The length of the ciphertext: 0x10 is 16, the bytes that follow up to the end.
  EXPECT_EQ(body[25], '\x10');
  sync_protocol::seal::SealedKey sealed;
  sealed.kind = 1;
  std::copy_n(body.begin() + 1, 24, sealed.nonce.begin());
  sealed.ciphertext.assign(body.begin() + 26, body.end());
  // Opening needs the vault's id besides the key, so a label sealed for another vault wouldn't
  // pass here.
  EXPECT_EQ(sync_protocol::seal::open_vault_label(generation_, kVault, sealed), "");
}

TEST_F(VaultBlobsTest, ALabelPutComesBackAsStoredAndOpens) {
  kernel::account::UnlockedKeys keys;
  ASSERT_TRUE(keys.insert_key(kVault, generation_));
  RelayClient c = signed_in();
  auto none = get_vault_meta(c, kVault, kRoot);
  // Three outcomes are kept apart: an error, a success holding no label, and a success holding
  // bytes.
  ASSERT_TRUE(none) << message_of(none);
  EXPECT_FALSE(*none) << "a vault without a label answers 404";
  const std::string label = "Notes \xC3\xA5r";
  ASSERT_TRUE(put_vault_meta(
      c, keys, kVault, kRoot,
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size())));
  auto got = get_vault_meta(c, kVault, kRoot);
  ASSERT_TRUE(got && *got) << message_of(got);
  const Bytes& bytes = **got;
  // The label is 9 bytes in UTF-8, as the letter after the space takes two, so the stored form is
  // 26 + 9 + 16 = 51 bytes.
  ASSERT_EQ(bytes.size(), 26u + label.size() + 16);
  sync_protocol::seal::SealedKey sealed{Bytes(bytes.begin() + 26, bytes.end()), {}, bytes[0]};
  std::copy_n(bytes.begin() + 1, 24, sealed.nonce.begin());
  EXPECT_EQ(sync_protocol::seal::open_vault_label(generation_, kVault, sealed), label);

  // A 2xx without a body is an empty label, not a missing one.
  answer_with("GET", vault_path() + "/meta", 200, {});
  auto empty = get_vault_meta(c, kVault, kRoot);
  ASSERT_TRUE(empty && *empty) << message_of(empty);
  EXPECT_TRUE((*empty)->empty());
}

TEST_F(VaultBlobsTest, ALockedVaultSendsNothing) {
  // Left empty on purpose: without a key for the vault it counts as locked.
  kernel::account::UnlockedKeys keys;
  RelayClient c = signed_in();
  auto put = put_vault_meta(c, keys, kVault, kRoot, {});
  EXPECT_EQ(message_of(put), "sync error: vault is locked");
  // A poisoned key store is reported differently from a locked vault, though both stop the label
  // from being sealed.
  keys.poison();
  EXPECT_EQ(message_of(put_vault_meta(c, keys, kVault, kRoot, {})),
            "sync error: unlocked-keys lock poisoned");
  // Sealing comes before sending, so neither failure reaches the relay.
  EXPECT_TRUE(sent_below("PUT", vault_path() + "/meta").empty());
}

// ---- Purges ----

TEST_F(VaultBlobsTest, APurgeTakesThePageOutOfTheNextPoll) {
  RelayClient c = signed_in();
  // A vault never bound says so.
  auto unbound = purge_page(c, id(9), std::nullopt, write_, id(2));
  auto e = sent_below("DELETE", "/vaults/" + sync_protocol::session::id_hex(id(9)));
  // Only the request matters here, so the result isn't asserted; its message is printed if the
  // count is wrong.
  ASSERT_EQ(e.size(), 1u) << message_of(unbound);
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-root"), "unbound");

  // Pages 2 and 3 get one envelope each, from actor 7 with sequence 1, so both should be listed
  // with the vector {7: 1}.
  BatchRequest push{kVault, batch_mode::Push{0}, {}, {}, {}};
  for (std::uint8_t page : {2, 3}) {
    PageRequest& p = push.pages.emplace_back();
    p.page = id(page);
    Envelope& e = p.upload.emplace_back();
    e.vault = kVault;
    e.page = p.page;
    e.actor = 7;
    e.seq = 1;
    e.ciphertext = Bytes(20, page);
  }
  ASSERT_TRUE(post_sync_batch(scope(c), push));
  // Each poll after the last: the pages changed since, with their vectors.
  std::uint64_t through = 0;
  // Each call moves `through` forward and so uses up the changes it reports; calling it again
  // without a new change would give an empty map. If the answer has no position, the old one is
  // kept.
  auto changed = [&] {
    auto polled =
        post_sync_batch(scope(c), BatchRequest{kVault, batch_mode::Poll{through}, {}, {}, {}});
    EXPECT_TRUE(polled) << message_of(polled);
    std::map<Id16, VersionVector> pages;
    if (!polled) return pages;
    through = polled->through.value_or(through);
    for (const auto& ch : polled->changed) pages[ch.page] = ch.server_vv;
    return pages;
  };
  const VersionVector one{{{7, 1}}};
  // This poll also clears the two pushes out of the way, so that the next one can show the purge
  // alone.
  ASSERT_EQ(changed(), (std::map<Id16, VersionVector>{{id(2), one}, {id(3), one}}));
  auto purged = purge_page(c, kVault, kRoot, write_, id(2));
  ASSERT_TRUE(purged) << message_of(purged);
  auto d = sent("DELETE", page_path(id(2)));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(header_of(d[0]["headers"], "nolvi-vault-write"),
            sync_protocol::hex_lower(write_.span()));
  // The purged page comes back emptied; the other is untouched.
  EXPECT_EQ(changed(), (std::map<Id16, VersionVector>{{id(2), VersionVector{}}}));
}

// ---- Blob reads ----

TEST_F(VaultBlobsTest, TwoRefsGoAsOneBodyAndTheRelaysAnswerDecodes) {
  RelayClient c = signed_in();
  // A snapshot is pushed first because the relay picks its seal. The targeted request that follows
  // fetches that seal, which the blob read has to name.
  BatchRequest push{kVault, batch_mode::Push{0}, {}, {}, {}};
  PageRequest& p = push.pages.emplace_back();
  p.page = id(2);
  p.snapshot = SealedPayload{{}, Bytes{7, 8, 9}};
  p.snapshot->nonce.fill(4);
  ASSERT_TRUE(post_sync_batch(scope(c), push));
  BatchRequest ask{kVault, batch_mode::Targeted{}, {}, {}, {}};
  ask.pages.emplace_back().page = id(2);
  ask.pages.back().want_snapshot = true;
  auto targeted = post_sync_batch(scope(c), ask);
  ASSERT_TRUE(targeted && targeted->pages.at(0).snapshot_ref) << message_of(targeted);
  const Id16 seal = targeted->pages[0].snapshot_ref->seal;

  // The two batches above were counted as well. Clearing the tally makes the later count of 1
  // stand for the blob read alone.
  tally_ = {};
  // The second reference names a page that was never stored, to show that one missing blob doesn't
  // spoil the answer for the other.
  const std::vector<BlobReadItem> refs = {{BlobKind::Snapshot, id(2), seal},
                                          {BlobKind::Compaction, id(3), id(5)}};
  auto read = post_blob_reads(scope(c), kVault, refs);
  ASSERT_TRUE(read) << message_of(read);
  auto e = sent("POST", vault_path() + "/blobs/read");
  ASSERT_EQ(e.size(), 1u);
  // Written out byte by byte, as this seal differs from run to run; the fixed ids can use `ids`.
  std::string seal_json = "[";
  for (std::size_t i = 0; i < 16; ++i) seal_json += (i ? "," : "") + std::to_string(seal[i]);
  seal_json += "]";
  EXPECT_EQ(body_of(e[0]), R"({"refs":[{"page":)" + ids(2) + R"(,"kind":"snapshot","seal":)" +
                               seal_json + R"(},{"page":)" + ids(3) +
                               R"(,"kind":"compaction","seal":)" + ids(5) + "}]}");
  // A read must not carry the vault's write secret.
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-write"), "");
  ASSERT_EQ(read->size(), 2u);
  const auto* blob = std::get_if<blobs::BlobResult::Blob>(&(*read)[0].outcome);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->ciphertext, (Bytes{7, 8, 9}));
  EXPECT_EQ(blob->id, seal);
  EXPECT_EQ((*read)[1].page, id(3));
  EXPECT_EQ((*read)[1].kind, BlobKind::Compaction);
  // The missing blob comes back in its own place in the list as a MaybeRef outcome, not as an
  // error of the whole call.
  EXPECT_TRUE(std::holds_alternative<blobs::BlobResult::MaybeRef>((*read)[1].outcome));
  EXPECT_EQ(tally_.relay_calls, 1u);
  // With nothing to ask for, the field is still written, holding an empty list.
  EXPECT_EQ(write_blob_reads({}), R"({"refs":[]})");
}

TEST_F(VaultBlobsTest, BlobReadAnswersReadWholeOrNotAtAll) {
  // One record by hand: a count of 1, the page, variant 0 for the kind and variant 3 for the
  // deferred outcome.
  Writer one(1);
  one.count(1);
  one.fixed(id(2));
  one.variant(0);
  one.variant(3);
  const Bytes record = one.take();
  Bytes trailing = record;
  trailing.push_back(0);
  // A count of 2^63 over a body far too short for it.
  Bytes huge = {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00};
  struct Case {
    std::string name;
    int status;
    Bytes body;
    std::string outcome;  // "n results" or the error
  };
  // In the huge body nine 0x80 bytes carry 63 zero bits and the 0x01 after them sets bit 63, which
  // makes 2^63. The reader must refuse such a count instead of making room for it. A single stray
  // byte at the end also voids the whole answer, even though its record is sound.
  const std::vector<Case> cases = {
      {"no results", 200, {1, 0}, "0 results"},
      {"one deferred result", 200, record, "1 results"},
      {"a version byte alone", 200, {1}, std::string(kUnreadable)},
      {"an empty body", 200, {}, std::string(kUnreadable)},
      {"another version", 200, {2, 0}, std::string(kUnreadable)},
      {"a byte after the last record", 200, trailing, std::string(kUnreadable)},
      {"a count past the body", 200, huge, std::string(kUnreadable)},
      {"no room", 507, {}, std::string(kNoRoom)},
  };
  RelayClient c = signed_in();
  for (const auto& k : cases) {
    answer_with("POST", vault_path() + "/blobs/read", k.status, k.body);
    auto r = post_blob_reads(scope(c), kVault, {});
    // Success and failure are folded into one string, so a single column of the table can hold
    // either.
    EXPECT_EQ(r ? std::to_string(r->size()) + " results" : message_of(r), k.outcome) << k.name;
  }
}

TEST_F(VaultBlobsTest, ABlobReadCountsOneCallOverItsAttempts) {
  RelayClient c = signed_in();
  // Two scripted 503 answers use up the script, and the third attempt reaches the relay itself.
  // That makes three requests and two pauses, yet one call in the tally.
  answer_with("POST", vault_path() + "/blobs/read", 503, {}, 2);
  auto r = post_blob_reads(scope(c), kVault, {});
  ASSERT_TRUE(r) << message_of(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(sent("POST", vault_path() + "/blobs/read").size(), 3u);
  EXPECT_EQ(tally_.relay_calls, 1u);
  EXPECT_EQ(pauses_.size(), 2u);
}

// ---- Part sessions ----

TEST_F(VaultBlobsTest, AnOpenStoresTheSessionAndASecondReplacesIt) {
  RelayClient c = signed_in();
  // Both vectors and a state are set to see where each ends up: the cut goes to the relay and into
  // the row, the floor only into the row, and the state into neither the body nor the columns read
  // here.
  PartUpload u = upload(id(2), filled(10));
  u.cut = VersionVector{{{7, 3}}};
  u.floor = VersionVector{{{7, 0}}};
  u.state = Bytes{5};
  auto first = open_part_session(scope(c), *sessions_->db, "v1", kVault, BlobKind::Compaction, u);
  ASSERT_TRUE(first) << message_of(first);
  const auto digest = sync_protocol::sha256(u.ciphertext);
  // Raised to capitals to match SQLite's `hex`. The cast to unsigned char is needed because
  // `toupper` is undefined for negative values.
  const std::string digest_hex = [&] {
    std::string hex = sync_protocol::hex_lower(digest);
    for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return hex;
  }();
  // The stored vectors read as count, actor, sequence: 010703 is one entry, actor 7 at 3, and
  // 010700 is actor 7 at 0.
  EXPECT_EQ(session_rows(), "compaction|" + *first + "|" + digest_hex + "|0|X'010703'|X'010700'\n");
  auto e = sent("POST", page_path(id(2)) + "/part-session");
  ASSERT_EQ(e.size(), 1u);
  std::string sha_json = "[";
  for (std::size_t i = 0; i < digest.size(); ++i)
    sha_json += (i ? "," : "") + std::to_string(digest[i]);
  sha_json += "]";
  EXPECT_EQ(body_of(e[0]), R"({"page":)" + ids(2) +
                               R"(,"kind":"compaction","total_len":10,"sha256":)" + sha_json +
                               R"(,"nonce":)" + ids(50, 24) + R"(,"cut":{"7":3}})");
  EXPECT_EQ(tally_.relay_calls, 1u);

  // Marked as covered so that the second open can be seen to put it back to 0; otherwise the
  // column would be 0 either way.
  ASSERT_TRUE(sessions_->db->set_part_session_covered("v1", id(2), db::PartKind::Compaction, true));
  // With both left out, the row must show NULL. Values kept from the first session would describe
  // a different upload.
  u.cut.reset();
  u.floor.reset();
  auto second = open_part_session(scope(c), *sessions_->db, "v1", kVault, BlobKind::Compaction, u);
  ASSERT_TRUE(second) << message_of(second);
  EXPECT_NE(*second, *first);
  // Still a single row: the same page and kind were opened again, so the new session took the old
  // one's place.
  EXPECT_EQ(session_rows(), "compaction|" + *second + "|" + digest_hex + "|0|NULL|NULL\n");
}

TEST_F(VaultBlobsTest, AnOpenTakesOnlyATokenAnswerAndStoresWhatItTook) {
  RelayClient c = signed_in();
  const std::string path = page_path(id(2)) + "/part-session";
  struct Case {
    std::string body;
    std::string outcome;
  };
  // Spaces around the object, an unknown field and the array form are accepted. A repeated field,
  // a missing one, text after the object and a bare string are not.
  const std::vector<Case> cases = {
      {R"( {"token":"t1","other":1} )", "t1"},
      {R"(["t2"])", "t2"},
      {R"({"token":"a","token":"b"})", std::string(kUnreadable)},
      {R"({"other":1})", std::string(kUnreadable)},
      {R"({"token":"t"} x)", std::string(kUnreadable)},
      {R"("t")", std::string(kUnreadable)},
  };
  for (const auto& k : cases) {
    answer_with("POST", path, 200, Bytes(k.body.begin(), k.body.end()));
    auto t = open_part_session(scope(c), *sessions_->db, "v1", kVault, BlobKind::Snapshot,
                               upload(id(2), {1}));
    EXPECT_EQ(t ? *t : message_of(t), k.outcome) << k.body;
  }
  // The four unreadable answers came after `t2` and left its row alone, so nothing is stored until
  // a token has been read.
  EXPECT_EQ(
      session_rows(), "snapshot|t2|" + [] {
        std::string h = sync_protocol::hex_lower(sync_protocol::sha256(Bytes{1}));
        for (char& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return h;
      }() + "|0|NULL|NULL\n");
}

TEST_F(VaultBlobsTest, PartsAreCutAt1008KiB) {
  struct Case {
    std::size_t size;
    std::vector<std::string> offsets;
  };
  // A part holds 1008 * 1024 = 1032192 bytes. One byte more needs a second part at that offset,
  // holding that single byte, and an empty blob needs no part at all.
  const std::vector<Case> cases = {
      {kUploadPartSize, {"0"}},
      {kUploadPartSize + 1, {"0", "1032192"}},
      {0, {}},
  };
  RelayClient c = signed_in();
  std::uint8_t page = 2;
  for (const auto& k : cases) {
    tally_ = {};
    // A page of its own for each size keeps the requests and the session rows of the cases apart.
    const Id16 p = id(page++);
    auto token = send(c, BlobKind::Snapshot, upload(p, filled(k.size)));
    ASSERT_TRUE(token) << message_of(token);
    std::vector<std::string> offsets;
    for (const auto& e : sent_below("PUT", page_path(p) + "/part?")) {
      const std::string target = e["target"];
      // 8 is the length of `&offset=`, so what remains is the number alone.
      offsets.push_back(target.substr(target.find("&offset=") + 8));
      const std::size_t at = std::stoul(offsets.back());
      EXPECT_EQ(header_of(e["headers"], "content-type"), "application/octet-stream");
      EXPECT_EQ(e["body_size"].get<std::size_t>(), std::min(kUploadPartSize, k.size - at));
    }
    EXPECT_EQ(offsets, k.offsets) << k.size;
    // One call for the open and one for each part.
    EXPECT_EQ(tally_.relay_calls, 1u + k.offsets.size()) << k.size;
    // The session ends up covered even when no part was sent, since there was nothing left to
    // upload.
    EXPECT_EQ(db::test::query(*sessions_->db, "v1",
                              "SELECT covered FROM sync_part_sessions WHERE page = x'" +
                                  sync_protocol::session::id_hex(p) + "'"),
              "1\n")
        << k.size;
  }
}

TEST_F(VaultBlobsTest, AnExpiredUploadStopsAtThePartThatFailed) {
  RelayClient c = signed_in();
  // Two full parts and 5 bytes make three parts, so there is still one left to send when the
  // second fails.
  const PartUpload u = upload(id(2), filled(2 * kUploadPartSize + 5));
  auto token = open_part_session(scope(c), *sessions_->db, "v1", kVault, BlobKind::Snapshot, u);
  ASSERT_TRUE(token) << message_of(token);
  // Count 1 and nth 2: the first part reaches the relay, the second gets the 410.
  answer_with("PUT", page_path(id(2)) + "/part", 410, {}, 1, 2);
  auto put = put_part(scope(c), *sessions_->db, "v1", kVault, BlobKind::Snapshot, u, *token);
  EXPECT_EQ(message_of(put),
            "sync error: the relay no longer has this upload (410 upload expired)");
  EXPECT_EQ(sent_below("PUT", page_path(id(2)) + "/part?").size(), 2u);
  // The session must not count as covered after a partial upload, or a commit might be tried with
  // parts missing.
  EXPECT_EQ(db::test::query(*sessions_->db, "v1", "SELECT covered FROM sync_part_sessions"), "0\n");
}

TEST_F(VaultBlobsTest, ATokenGoesPercentEncoded) {
  // Letters, digits and `-._~` stay as they are. The rest is encoded byte by byte, so the accented
  // letter becomes two escapes.
  EXPECT_EQ(percent_encode("aZ09-._~+/= é"), "aZ09-._~%2B%2F%3D%20%C3%A9");
  RelayClient c = signed_in();
  const std::string token = "ab+cd/ef==";
  // This token is made up to hold `+`, `/` and `=`. The relay never issued it, so its own answer
  // to the part is the 410 expected below.
  answer_with("POST", page_path(id(2)) + "/part-session", 200,
              Bytes{'{', '"', 't', 'o', 'k', 'e', 'n', '"', ':', '"', 'a',
                    'b', '+', 'c', 'd', '/', 'e', 'f', '=', '=', '"', '}'});
  EXPECT_EQ(message_of(send(c, BlobKind::Snapshot, upload(id(2), {1}))),
            "sync error: the relay no longer has this upload (410 upload expired)");
  auto e = sent_below("PUT", page_path(id(2)) + "/part?");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["target"], page_path(id(2)) + "/part?token=ab%2Bcd%2Fef%3D%3D&offset=0");
}

// ---- Blob parts ----

TEST_F(VaultBlobsTest, A3MiBSnapshotComesBackAsSent) {
  RelayClient c = signed_in();
  // Upload and download are cut differently: 3145728 bytes go up as three full parts and one of
  // 49152 bytes, but come down as three parts of 1048576.
  const PartUpload u = upload(id(2), filled(3 * 1024 * 1024, 9));
  auto token = send(c, BlobKind::Snapshot, u);
  ASSERT_TRUE(token) << message_of(token);
  const BlobRef ref = commit_snapshot(c, id(2), *token);
  // Also stops the test if the commit failed, because the empty reference it gives then has no
  // such length.
  ASSERT_EQ(ref.total_len, u.ciphertext.size());
  tally_ = {};
  auto got = get_blob_part(scope(c), kVault, id(2), ref);
  ASSERT_TRUE(got) << message_of(got);
  const auto* blob = std::get_if<FetchedBlob>(&*got);
  ASSERT_NE(blob, nullptr);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of bytes.
  EXPECT_TRUE(blob->bytes == u.ciphertext);
  EXPECT_EQ(blob->ref, ref);
  EXPECT_EQ(tally_.relay_calls, 3u);
  EXPECT_TRUE(tally_.relay_progressed);
  // The count of bytes in flight is shared by all downloads, so each one has to give back what it
  // took.
  EXPECT_EQ(relay_client::in_flight_bytes.load(), 0);
  auto e = sent_below("GET", page_path(id(2)) + "/blob-part?");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1]["target"], page_path(id(2)) + "/blob-part?kind=snapshot&seal=" +
                                sync_protocol::session::id_hex(ref.seal) + "&offset=1048576");
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-write"), "");
}

TEST_F(VaultBlobsTest, EachPartIsCheckedAgainstTheReference) {
  const std::string page_text = "PageId([2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2])";
  const std::string outside =
      "sync error: relay served page " + page_text + " a part outside the cover it promised";
  // The promise each answer is held to: seal 5, a total of 4 bytes, and no cut.
  BlobRef ref{BlobKind::Snapshot, id(5), 4, {}, std::nullopt};
  ref.nonce.fill(6);
  BlobRef newer{BlobKind::Snapshot, id(7), 9, {}, VersionVector{{{7, 3}}}};
  newer.nonce.fill(8);
  // Variant 1 answers with a reference instead of a part. Then come a presence tag, the kind, the
  // seal, the total, the cut and the nonce, in the order the client reads them.
  Writer newer_answer(1);
  newer_answer.variant(1);
  newer_answer.tag(true);
  newer_answer.variant(0);
  newer_answer.fixed(newer.seal);
  newer_answer.u64(9);
  newer_answer.optional_u64_map(std::map<std::uint64_t, std::uint64_t>{{7, 3}});
  newer_answer.fixed(newer.nonce);
  Bytes trailing = part_answer(id(5), 0, 4, {1, 2, 3, 4});
  trailing.push_back(0);
  struct Case {
    std::string name;
    Bytes body;
    std::string outcome;
    bool progressed;
  };
  // `progressed` follows decoding, not success: a part that could be read counts as progress even
  // if it is then refused, while a newer reference or an unreadable body does not. With a total of
  // 4, five bytes are refused instead of being cut to length.
  const std::vector<Case> cases = {
      {"the whole blob", part_answer(id(5), 0, 4, {1, 2, 3, 4}), "4 bytes", true},
      {"another seal", part_answer(id(6), 0, 4, {1, 2, 3, 4}), outside, true},
      {"another offset", part_answer(id(5), 1, 4, {1, 2, 3, 4}), outside, true},
      {"another total", part_answer(id(5), 0, 5, {1, 2, 3, 4}), outside, true},
      {"an empty part", part_answer(id(5), 0, 4, {}),
       "sync error: the relay sent an empty part for note " + page_text +
           ", so it can't be completed",
       true},
      {"past the total", part_answer(id(5), 0, 4, {1, 2, 3, 4, 5}),
       "sync error: page " + page_text + " assembled 5 bytes against a 4 -byte cover", true},
      {"a newer reference", newer_answer.take(), "newer", false},
      {"no reference", {1, 1, 0}, "none", false},
      {"a bad presence byte", {1, 1, 2}, std::string(kUnreadable), false},
      {"a byte after the part", trailing, std::string(kUnreadable), false},
      {"variant 2", {1, 2}, std::string(kUnreadable), false},
  };
  RelayClient c = signed_in();
  for (const auto& k : cases) {
    tally_ = {};
    answer_with("GET", page_path(id(2)) + "/blob-part", 200, k.body);
    auto got = get_blob_part(scope(c), kVault, id(2), ref);
    std::string outcome = message_of(got);
    if (got) {
      if (const auto* blob = std::get_if<FetchedBlob>(&*got)) {
        outcome = std::to_string(blob->bytes.size()) + " bytes";
      } else {
        const auto& answer = std::get<NewerRef>(*got);
        // Compares the whole reference, so a wrong cut, nonce or total shows up as "another
        // reference".
        outcome = !answer.ref ? "none" : *answer.ref == newer ? "newer" : "another reference";
      }
    }
    EXPECT_EQ(outcome, k.outcome) << k.name;
    EXPECT_EQ(tally_.relay_progressed, k.progressed) << k.name;
    EXPECT_EQ(tally_.relay_calls, 1u) << k.name;
    // Checked for each case, since a refused or unreadable part has to release its bytes just as a
    // finished download does.
    EXPECT_EQ(relay_client::in_flight_bytes.load(), 0) << k.name;
  }
}

TEST_F(VaultBlobsTest, ABlobTooLargeOrEmptyAsksNothing) {
  RelayClient c = signed_in();
  // With a total of 0 the blob is already known to be empty, so the result is made without asking
  // the relay.
  BlobRef ref{BlobKind::Compaction, id(5), 0, {}, std::nullopt};
  auto empty = get_blob_part(scope(c), kVault, id(2), ref);
  ASSERT_TRUE(empty) << message_of(empty);
  ASSERT_TRUE(std::holds_alternative<FetchedBlob>(*empty));
  EXPECT_TRUE(std::get<FetchedBlob>(*empty).bytes.empty());

  // One byte over the cap: 64 * 1024 * 1024 is 67108864, so 67108865 is refused. The check uses
  // the announced length, before any memory or request is spent on it.
  ref.total_len = relay_client::kPageBlobCap + 1;
  auto large = get_blob_part(scope(c), kVault, id(2), ref);
  EXPECT_EQ(message_of(large),
            "sync error: the relay announced a blob of 67108865 bytes for page PageId([2, 2, 2, 2, "
            "2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2]), more than the 67108864 bytes a page blob may "
            "hold");
  EXPECT_TRUE(sent_below("GET", page_path(id(2))).empty());
  EXPECT_EQ(tally_.relay_calls, 0u);
  EXPECT_EQ(relay_client::in_flight_bytes.load(), 0);
}

TEST_F(VaultBlobsTest, ADownloadHoldsTwiceItsLengthWhileItRuns) {
  RelayClient c = signed_in();
  BlobRef ref{BlobKind::Snapshot, id(5), 4, {}, std::nullopt};
  // -1 can't be a real count, so it would show that the hook below never ran.
  std::int64_t seen = -1;
  // The pause between two attempts is a moment when the download is surely under way, so the hook
  // reads the counter there instead of waiting.
  c.sleep = [&](std::chrono::milliseconds) { seen = relay_client::in_flight_bytes.load(); };
  // The 503 is what brings about that pause; the second rule then delivers the whole blob.
  faults({{"rules",
           {{{"method", "GET"}, {"path", page_path(id(2))}, {"status", 503}},
            {{"method", "GET"},
             {"path", page_path(id(2))},
             {"status", 200},
             {"body_base64", base64(part_answer(id(5), 0, 4, {1, 2, 3, 4}))}}}}});
  auto got = get_blob_part(scope(c), kVault, id(2), ref);
  ASSERT_TRUE(got) << message_of(got);
  // The reference announces 4 bytes and twice that is held, so 8. The amount comes from the
  // announced length, as no part has arrived yet.
  EXPECT_EQ(seen, 8);
  EXPECT_EQ(relay_client::in_flight_bytes.load(), 0);
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing

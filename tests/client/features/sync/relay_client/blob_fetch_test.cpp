// A page's blob fetched against a real relay on loopback: the relay's own
// answers (inline, in parts, a reference it no longer holds), and the fault
// script for the moves, contradictions and deferrals it makes only under
// load or races.

#include <gtest/gtest.h>

#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "sync-protocol/compact.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

using sync_protocol::Bytes;
using sync_protocol::compact::Writer;

// Usable on either outcome, so it can be streamed into any check: error() is touched only when
// there is no value.
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? "ok" : untraced(r.error()).message();
}

std::string base64(const Bytes& bytes) {
  // The libsodium length macro counts the terminating NUL, so the buffer has room for it; the
  // resize below cuts the string back to the text itself.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  // Seed 2 gives 2, 9, 16 and so on. The pattern repeats every 251 bytes, which does not line up
  // with power-of-two part sizes, so parts joined in the wrong order would not compare equal.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  return out;
}

// One blob-read answer of one result for `page` (snapshot kind), its
// outcome written by `outcome`.
template <class F>
Bytes read_answer(const Id16& page, std::uint32_t variant, F&& outcome) {
  // The writes follow the wire order and carry no names, so none may be moved. The callers here
  // use variant 0 for an inline blob, 1 for a moved reference and 3 for a deferral; outcome must
  // write exactly the fields that belong to its variant.
  Writer w(1);
  w.count(1);
  w.fixed(page);
  w.variant(0);
  w.variant(variant);
  outcome(w);
  return w.take();
}

// The leading variant is fixed to the snapshot kind and ref.kind is not consulted, so this fits
// snapshot references only. A missing cut is written as an absent optional, not as an empty map.
void write_ref(Writer& w, const BlobRef& ref) {
  w.variant(0);
  w.fixed(ref.seal);
  w.u64(ref.total_len);
  w.optional_u64_map(ref.cut ? std::optional(ref.cut->counts) : std::nullopt);
  w.fixed(ref.nonce);
}

class BlobFetchTest : public VaultFixture {
 protected:
  std::string vault_path() const { return "/vaults/" + sync_protocol::session::id_hex(kVault); }

  // The relay answers the next `count` blob reads with `body`.
  void reads_answer(const Bytes& body, int count) {
    // The rule is used up after count reads, and later reads reach the relay's own handling. The
    // tests rely on this to mix scripted and real answers within one fetch.
    faults({{"rules",
             {{{"method", "POST"},
               {"path", vault_path() + "/blobs/read"},
               {"status", 200},
               {"count", count},
               {"body_base64", base64(body)}}}}});
  }

  // Counts since the journal began, so callers take the difference around the fetch they measure.
  std::size_t reads_sent() { return sent("POST", vault_path() + "/blobs/read").size(); }

  // Stores `bytes` as the page's snapshot on the relay (inline in the batch
  // up to 256 KiB, else through a part session) and gives its reference.
  BlobRef publish(RelayClient& c, const Id16& page, const Bytes& bytes) {
    BatchRequest push{kVault, batch_mode::Push{0}, {}, {}, {}};
    PageRequest& p = push.pages.emplace_back();
    p.page = page;
    p.want_snapshot = true;
    // 262'144 is 256 * 1024, and a blob of exactly that size still goes inline. Above it the bytes
    // travel first, and the batch carries only the token that commits them.
    if (bytes.size() <= 262'144) {
      p.snapshot = SealedPayload{{}, bytes};
      p.snapshot->nonce.fill(4);
    } else {
      PartUpload u{page, {}, bytes, {}, {}, {}};
      u.nonce.fill(4);
      auto token = open_part_session(scope(c), *sessions_.db, "v1", kVault, BlobKind::Snapshot, u);
      EXPECT_TRUE(token) << message_of(token);
      // The token from opening the session goes into the upload, and the one the upload returns
      // replaces it; the commit must carry this last one.
      token = put_part(scope(c), *sessions_.db, "v1", kVault, BlobKind::Snapshot, u, *token);
      EXPECT_TRUE(token) << message_of(token);
      p.commit = PartCommit{*token};
    }
    EXPECT_TRUE(post_sync_batch(scope(c), push));
    // The reference is taken from a second request, after the push has been accepted, so it is the
    // relay's own and not one put together here.
    BatchRequest ask{kVault, batch_mode::Targeted{}, {}, {}, {}};
    ask.pages.emplace_back().page = page;
    ask.pages.back().want_snapshot = true;
    auto answer = post_sync_batch(scope(c), ask);
    EXPECT_TRUE(answer && !answer->pages.empty() && answer->pages[0].snapshot_ref)
        << message_of(answer);
    // ASSERT macros return void and cannot be used in a function that gives a value, so the
    // failure is recorded above and an empty reference returned here.
    if (!answer || answer->pages.empty() || !answer->pages[0].snapshot_ref) return {};
    return *answer->pages[0].snapshot_ref;
  }

  db::test::Fixture sessions_;
};

TEST_F(BlobFetchTest, InlineAndPartBlobsComeBackAsStored) {
  RelayClient c = signed_in();
  struct Case {
    std::string name;
    std::size_t size;
    bool in_parts;
  };
  const std::vector<Case> cases = {{"inline", 1000, false}, {"300 KiB in parts", 300 * 1024, true}};
  // Each case gets its own page, and with it its own byte pattern, so the journal search for one
  // page cannot match requests made for the other.
  std::uint8_t page = 2;
  for (const auto& k : cases) {
    const Bytes bytes = filled(k.size, page);
    const BlobRef ref = publish(c, id(page), bytes);
    auto got = relay_client::fetch_blobs(scope(c), kVault, id(page), ref);
    // Two layers are checked: the result may be an error, and a successful result may still hold
    // no blob.
    ASSERT_TRUE(got && *got) << k.name << ": " << message_of(got);
    EXPECT_EQ((*got)->bytes, bytes) << k.name;
    EXPECT_EQ((*got)->ref, ref) << k.name;
    // The counter is shared by fetches, so bytes a finished fetch did not give back would still
    // count against later ones.
    EXPECT_EQ(relay_client::in_flight_bytes.load(), 0) << k.name;
    bool parts = false;
    for (const auto& e : journal()) {
      const std::string target = e["target"];
      parts = parts || (e["method"] == "GET" && target.find("/blob-part") != std::string::npos &&
                        target.find(sync_protocol::session::id_hex(id(page))) != std::string::npos);
    }
    EXPECT_EQ(parts, k.in_parts) << k.name;
    ++page;
  }
}

TEST_F(BlobFetchTest, AMovingReferenceIsFollowedThreeTimesNotFour) {
  RelayClient c = signed_in();
  const Bytes bytes = filled(500, 3);
  const BlobRef real = publish(c, id(2), bytes);
  BlobRef stale = real;
  // Only the seal differs from the stored blob, which is enough to make the reference out of date.
  stale.seal = id(9);
  const Bytes moved = read_answer(id(2), 1, [&](Writer& w) {
    w.tag(true);
    write_ref(w, real);
  });

  // Three scripted moves use up the allowance, and the fourth read reaches the relay with the real
  // reference and gets the bytes: 3 + 1 = 4 reads.
  reads_answer(moved, 3);
  const std::size_t before = reads_sent();
  auto followed = relay_client::fetch_blobs(scope(c), kVault, id(2), stale);
  ASSERT_TRUE(followed && *followed) << message_of(followed);
  EXPECT_EQ((*followed)->bytes, bytes);
  EXPECT_EQ(reads_sent() - before, 4u);

  // With one more move the fourth read is again answered by a move, and the fetch gives up instead
  // of following it. The 3 in the message is the number of moves followed.
  reads_answer(moved, 4);
  auto gave_up = relay_client::fetch_blobs(scope(c), kVault, id(2), stale);
  EXPECT_EQ(message_of(gave_up),
            "sync error: note " + db::page_id_debug(id(2)) +
                " changed 3 times while it was downloading; Nolvi will try again next sync");

  // Moved with nothing to move to: no blob, and no error.
  reads_answer(read_answer(id(2), 1, [](Writer& w) { w.tag(false); }), 1);
  auto gone = relay_client::fetch_blobs(scope(c), kVault, id(2), stale);
  ASSERT_TRUE(gone) << message_of(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(BlobFetchTest, AnswersThatCannotBeTakenEndTheFetch) {
  RelayClient c = signed_in();
  BlobRef ref{BlobKind::Snapshot, id(5), 4, {}, std::nullopt};
  ref.nonce.fill(6);
  const std::string page = db::page_id_debug(id(2));
  // Seal, nonce and cut repeat those of the reference, so the body is the only thing that can
  // disagree: 3 bytes where total_len says 4.
  auto inline_of = [&](Bytes body) {
    return read_answer(id(2), 0, [&](Writer& w) {
      w.fixed(ref.seal);
      w.fixed(ref.nonce);
      w.optional_u64_map(std::nullopt);
      w.bytes(body);
    });
  };
  BlobRef huge = ref;
  // One byte over the cap, 67108864 + 1. The size is judged from the reference alone, so this case
  // expects no read to be sent.
  huge.total_len = relay_client::kPageBlobCap + 1;
  struct Case {
    std::string name;
    std::optional<Bytes> answer;  // none: the relay's own
    BlobRef ref;
    std::string error;
    std::size_t reads;
  };
  const std::vector<Case> cases = {
      {"inline one byte short", inline_of({1, 2, 3}), ref,
       "sync error: relay served page " + page +
           " a blob that contradicts the ref it was issued under",
       1},
      {"a lone deferred answer", read_answer(id(2), 3, [](Writer&) {}), ref,
       "sync error: the relay cut short all 1 requested downloads, so the download isn't making "
       "progress",
       1},
      {"another page answered", read_answer(id(3), 3, [](Writer&) {}), ref,
       "sync error: relay answered " + db::page_id_debug(id(3)) + "/snapshot where " + page +
           "/snapshot was asked",
       1},
      {"more than a page blob holds", std::nullopt, huge,
       "sync error: relay offered page " + page +
           " a blob of 67108865 bytes, more than Nolvi takes",
       0},
  };
  for (const auto& k : cases) {
    if (k.answer) reads_answer(*k.answer, 1);
    // Taken afresh for each case, because the journal keeps the reads of the earlier ones.
    const std::size_t before = reads_sent();
    auto got = relay_client::fetch_blobs(scope(c), kVault, id(2), k.ref);
    EXPECT_EQ(message_of(got), k.error) << k.name;
    EXPECT_EQ(reads_sent() - before, k.reads) << k.name;
  }
}

// A vector is beyond the cut when it reaches the cut's count for each actor named there. With the
// cut {A:5, B:2}, {A:5} falls short on B, while an extra actor C does no harm. Page 3 has no
// stored cut, so even an empty vector is beyond it.
TEST(BeyondGcCut, EveryActorOfTheCutMustBeReached) {
  db::test::Fixture f;
  const VersionVector cut{{{0xA, 5}, {0xB, 2}}};
  ASSERT_TRUE(f.db->store_gc("v1", id(2), cut, VersionVector{}, Bytes{1}));
  struct Case {
    std::uint8_t page;
    VersionVector vv;
    bool beyond;
  };
  const std::vector<Case> cases = {
      {2, VersionVector{{{0xA, 5}}}, false},
      {2, VersionVector{{{0xA, 5}, {0xB, 2}, {0xC, 1}}}, true},
      {3, VersionVector{}, true},
  };
  for (const auto& k : cases) {
    auto r = replica::beyond_gc_cut(*f.db, "v1", id(k.page), k.vv);
    ASSERT_TRUE(r) << r.error().message();
    // The page is a uint8_t, which would print as a character without the cast.
    EXPECT_EQ(*r, k.beyond) << int(k.page) << " " << k.vv.counts.size();
  }
}

// The cut is optional in a reference, but a compaction cannot be used without it, so its absence
// becomes an error that names the page.
TEST(CompactionCut, AServedCompactionWithoutACutIsRefused) {
  BlobRef ref{BlobKind::Compaction, id(5), 4, {}, VersionVector{{{7, 3}}}};
  auto cut = replica::require_compaction_cut(ref, id(2));
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, (VersionVector{{{7, 3}}}));
  // Everything else in the reference stays as it was, so the missing cut alone causes the refusal.
  ref.cut.reset();
  EXPECT_EQ(message_of(replica::require_compaction_cut(ref, id(2))),
            "sync error: relay served page " + db::page_id_debug(id(2)) +
                " a compaction blob with no cut");
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing

/*
 * Runs staged history uploads and the deletion of history blobs against each store backend. An
 * upload opens a session for a key and token, declaring the blob's length and digest, stages parts
 * by offset and then commits; history_slice reads the stored bytes back. The tests start from
 * bound(), whose access goes with the upload and blob calls. Time is a plain argument to those
 * calls, so expiry is reached by passing larger numbers, without waiting.
 */
#include <algorithm>

#include "relay/store_conformance/backends.hpp"

namespace nolvi::relay::conformance {

template <class B>
class UploadsConformance : public StoreConformance<B> {};
TYPED_TEST_SUITE(UploadsConformance, Backends);

namespace {

// Length and digest are taken from `whole`, so a test that wants a false claim overwrites the
// field afterwards. The key comes before the time here, while part() takes them the other way
// round.
UploadOpen opening(const Bound& b, const Bytes& whole, std::uint8_t token, std::uint8_t key = 7,
                   std::int64_t now = 10) {
  UploadOpen o;
  o.access = b.access;
  o.plane = "history";
  o.key = id(key);
  o.total_len = static_cast<std::int64_t>(whole.size());
  o.sha256 = digest_of(whole);
  o.nonce = Bytes(24, 3);
  o.token = d(token);
  o.now = now;
  return o;
}

UploadPart part(const Bound& b, std::uint8_t token, std::int64_t offset, Bytes bytes,
                std::int64_t now = 10, std::uint8_t key = 7) {
  return UploadPart{b.access, "history", id(key), d(token), offset, std::move(bytes), now};
}

}  // namespace

TYPED_TEST(UploadsConformance, PartsInAnyOrderThenTheCommit) {
  Store& s = *this->store;
  const Bound b = bound(s);
  using K = UploadResult::Kind;
  using O = CommitOutcome;
  const Bytes whole{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(s.open_upload(opening(b, whole, 1))->kind, K::Done);
  auto commit = [&](std::uint8_t token, std::int64_t now = 10) {
    return s.commit_upload(b.access, "history", id(7), d(token), now)->outcome;
  };
  struct Case {
    const char* name;
    UploadPart p;
    K kind;
  };
  // The rows share one session and build on each other, so their order matters. The first stages
  // bytes 6 and 7, the third widens that to 4 to 7, and only then does a 9 at offset 5 clash with
  // the 6 held there. {8, 9} at offset 7 would end at 9, past the length of 8.
  const Case cases[] = {
      {"a tail", part(b, 1, 6, {7, 8}), K::Done},
      {"the same again", part(b, 1, 6, {7, 8}), K::Done},
      {"over it, agreeing and longer", part(b, 1, 4, {5, 6, 7, 8}), K::Done},
      {"over it, other bytes", part(b, 1, 5, {9}), K::PartConflict},
      {"past the whole", part(b, 1, 7, {8, 9}), K::OutOfRange},
      {"empty", part(b, 1, 0, {}), K::OutOfRange},
      {"unknown token", part(b, 2, 0, {1}), K::Gone},
      {"another key", part(b, 1, 0, {1}, 10, 8), K::Gone},
  };
  for (const Case& c : cases) EXPECT_EQ(s.put_upload_part(c.p)->kind, c.kind) << c.name;
  // Bytes 0 to 3 are still unstaged; the next part fills exactly that gap.
  EXPECT_EQ(commit(1), O::MissingParts);
  EXPECT_EQ(s.put_upload_part(part(b, 1, 0, {1, 2, 3, 4}))->kind, K::Done);
  EXPECT_EQ(commit(2), O::MissingParts) << "an unknown token";
  EXPECT_EQ(commit(1), O::Committed);
  EXPECT_EQ(commit(1), O::Replayed);
  EXPECT_EQ(s.put_upload_part(part(b, 1, 0, {1}))->kind, K::Gone) << "committed";
  auto slice = *s.history_slice(b.access, id(7), 2, 3);
  EXPECT_EQ(slice.total, 8);
  EXPECT_EQ(slice.bytes, (Bytes{3, 4, 5}));
  EXPECT_EQ(slice.nonce, Bytes(24, 3));
  // A session for the blob held with its digest commits as a replay; with
  // another digest it is refused.
  ASSERT_EQ(s.open_upload(opening(b, whole, 3))->kind, K::Done);
  // No part was staged under token 3: the blob already held is enough for the commit.
  EXPECT_EQ(commit(3), O::Replayed);
  EXPECT_EQ(s.open_upload(opening(b, Bytes{1}, 4))->kind, K::Differs);
}

TYPED_TEST(UploadsConformance, MismatchExpiryLimitsAndGc) {
  Store& s = *this->store;
  const Bound b = bound(s);
  using K = UploadResult::Kind;
  const Bytes whole{1, 2, 3};
  // The length is true and the digest is not, so the open and the part go through and the commit
  // alone can notice.
  auto lying = opening(b, whole, 1);
  lying.sha256 = digest_of(Bytes{3, 2, 1});
  ASSERT_EQ(s.open_upload(lying)->kind, K::Done);
  ASSERT_EQ(s.put_upload_part(part(b, 1, 0, whole))->kind, K::Done);
  EXPECT_EQ(s.commit_upload(b.access, "history", id(7), d(1), 10)->outcome,
            CommitOutcome::HashMismatch);
  EXPECT_EQ(s.put_upload_part(part(b, 1, 0, whole))->kind, K::Gone) << "the session is dropped";

  // A day after its last part a session is gone and stages nothing.
  ASSERT_EQ(s.open_upload(opening(b, whole, 2))->kind, K::Done);
  // An accepted part renews the session. This one comes one short of the limit after the open; the
  // next comes exactly kUploadLife after this one, which is already too late.
  EXPECT_EQ(s.put_upload_part(part(b, 2, 0, {1}, 10 + kUploadLife - 1))->kind, K::Done);
  EXPECT_EQ(s.put_upload_part(part(b, 2, 1, {2}, 10 + 2 * kUploadLife - 1))->kind, K::Gone);

  // Far enough on that session 2 has expired: it takes neither the one session allowed below nor
  // any staged bytes.
  const std::int64_t later = 10 + 3 * kUploadLife;
  auto limited = [&](std::uint8_t token, std::int64_t sessions, std::int64_t staged,
                     std::int64_t allowance) {
    auto o = opening(b, whole, token, static_cast<std::uint8_t>(20 + token), later);
    o.max_sessions = sessions;
    o.max_staged = staged;
    o.default_allowance = allowance;
    return s.open_upload(o)->kind;
  };
  EXPECT_EQ(limited(10, 1, 100, 100), K::Done);
  EXPECT_EQ(limited(11, 1, 100, 100), K::StagedCap) << "sessions";
  // Declared lengths count, as no part is staged here: 3 bytes of session 10 and 3 of this one
  // make 6, over a cap of 5 and within one of 6.
  EXPECT_EQ(limited(11, 2, 5, 100), K::StagedCap) << "staged bytes";
  EXPECT_EQ(limited(11, 2, 6, 5), K::Quota) << "staged bytes count against the allowance";
  EXPECT_EQ(limited(11, 2, 6, 6), K::Done);

  // Sessions 2, 10 and 11; the last two reach their age limit exactly now. The dry run removes
  // nothing, so the real run finds the same three.
  auto dry = *s.collect_garbage(later + kUploadLife, true);
  EXPECT_EQ(dry.uploads, 3) << "the dropped one is gone already";
  EXPECT_EQ(s.collect_garbage(later + kUploadLife, false)->uploads, 3);
  EXPECT_EQ(s.collect_garbage(later + kUploadLife, false)->uploads, 0);
}

// A blob a history record names is kept from deletion; a record of
// another vault, or one naming no blob, does not hold it.
TYPED_TEST(UploadsConformance, ANamedBlobIsNotDeleted) {
  Store& s = *this->store;
  const Bound b = bound(s);
  using K = HistoryBlobResult::Kind;
  auto put = [&](std::uint8_t blob) {
    return s.put_history_blob(HistoryBlobWrite{
        b.access, HistoryBlob{id(blob), Bytes(24, 3), Bytes{1, 2}}, kAllowanceBytes, 10});
  };
  ASSERT_EQ(put(7)->kind, K::Done);
  ASSERT_EQ(put(8)->kind, K::Done);
  EXPECT_TRUE(*s.put_history_record(HistoryRecordRef{id(50), 1, 1, id(7)}));
  EXPECT_TRUE(*s.put_history_record(HistoryRecordRef{id(50), 1, 2, std::nullopt}));
  EXPECT_FALSE(*s.put_history_record(HistoryRecordRef{id(51), 1, 1, id(8)})) << "no such vault";
  EXPECT_EQ(s.delete_history_blob(b.access, id(7), 10)->kind, K::Named);
  EXPECT_TRUE(s.history_slice(b.access, id(7), 0, 10)->nonce) << "still held";
  EXPECT_EQ(s.delete_history_blob(b.access, id(8), 10)->kind, K::Done);
  // The record names another blob now: the first one goes.
  EXPECT_TRUE(*s.put_history_record(HistoryRecordRef{id(50), 1, 1, id(8)}));
  // Blob 8 was deleted above, and the record could name it all the same. The name is checked
  // before the blob's presence, so the answer is not Done.
  EXPECT_EQ(s.delete_history_blob(b.access, id(8), 10)->kind, K::Named) << "absent, yet named";
  EXPECT_EQ(s.delete_history_blob(b.access, id(7), 10)->kind, K::Done);
  EXPECT_FALSE(s.history_slice(b.access, id(7), 0, 10)->nonce);
}

}  // namespace nolvi::relay::conformance

// Reading one page's result out of a batch answer, refusal reasons as
// messages print them, and the registry folded at a coordinate from the
// stored registry frames.

#include <gtest/gtest.h>

#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/heartbeat/heartbeat.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::drive {
namespace {

using sync_mappings_wire::RegisterMap;
using sync_protocol::Envelope;

// Gives every byte of the id the same value, so ids made from two different numbers differ at
// every position.
db::PageId page_of(std::uint8_t b) {
  db::PageId p{};
  p.fill(b);
  return p;
}

// Indexes 1 and 2 hold the same page, and only index 1 has a snapshot, so the lookup has a
// duplicate to choose between.
TEST(BatchAnswerLookups, TheFirstResultOfThePageOrTheOmission) {
  std::vector<relay_client::PageResult> results(3);
  results[0].page = page_of(1);
  results[1].page = page_of(2);
  results[1].has_snapshot = true;
  results[2].page = page_of(2);
  auto found = relay_client::find_page_result(results, page_of(2));
  ASSERT_TRUE(found);
  // The result points into `results` rather than at a copy. Comparing addresses tells index 1 from
  // its duplicate at index 2, and the pointer is good only while the vector lives.
  EXPECT_EQ(*found, &results[1]);
  // A page differing in its last byte only is another page.
  db::PageId near = page_of(1);
  // Fifteen bytes of 1 and a last byte of 2 match neither page 1 nor page 2, so a comparison that
  // stopped short of the full id would wrongly return `results[0]`.
  near[15] = 2;
  // An empty list and a filled list without the page must give the same error.
  for (const auto& [list, page] :
       std::vector<std::pair<std::vector<relay_client::PageResult>, db::PageId>>{{{}, page_of(1)},
                                                                                 {results, near}}) {
    auto missing = relay_client::find_page_result(list, page);
    ASSERT_FALSE(missing);
    // `text()` is a pointer and may be null, so this check has to come before the dereference.
    ASSERT_NE(missing.error().text(), nullptr);
    EXPECT_EQ(*missing.error().text(), "relay omitted the requested page from its batch response");
  }
}

TEST(BatchAnswerLookups, RefusalReasonsPrintByTheirDebugNames) {
  using R = relay_client::UploadRefusalReason;
  const std::vector<std::pair<R, std::string_view>> cases = {{R::Equivocation, "Equivocation"},
                                                             {R::Gap, "Gap"},
                                                             {R::Quota, "Quota"},
                                                             {R::Mismatch, "Mismatch"},
                                                             {R::Other, "Other"}};
  for (const auto& [reason, name] : cases)
    EXPECT_EQ(relay_client::refusal_debug_name(reason), name);
}

class RegistryFoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first byte is 5, while the foreign key built further down starts with 1, so the two keys
    // cannot be equal.
    for (std::size_t i = 0; i < key_.size(); ++i) key_.data()[i] = static_cast<std::uint8_t>(i + 5);
    vault_.fill(3);
  }

  // The second clock part is fixed at 0, which leaves `physical` to decide which of two registers
  // for a page is the later one.
  db::PageRegister reg(std::uint8_t page, std::string path, std::uint64_t physical,
                       db::ActorId actor, bool removed = false) {
    return db::PageRegister{{physical, 0}, actor, removed, page_of(page), std::move(path)};
  }

  // Stores the register as the actor's registry frame at `seq`.
  void store(db::ActorId actor, std::uint64_t seq, const db::PageRegister& r) {
    const Envelope e = db::frames::seal_register_frame(key_, vault_, actor, seq, r).envelope;
    ASSERT_TRUE(
        f_.db->store_registry_frame("v1", actor, seq, sync_protocol::encode_envelope(e), r));
  }

  // A frame row of the registry page with these bytes.
  void raw_row(db::ActorId actor, std::uint64_t seq, const sync_protocol::Bytes& bytes) {
    // Writes the bytes as a SQL blob literal, high digit first: {9, 9} becomes X'0909'. Nothing is
    // encoded or checked on the way, so a test can store rows that `store` could not produce.
    std::string hex;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (auto b : bytes) {
      hex.push_back(kDigits[b >> 4]);
      hex.push_back(kDigits[b & 15]);
    }
    ASSERT_TRUE(db::test::exec(*f_.db,
                               "INSERT INTO sync_frames (page, actor, seq, frame) VALUES "
                               "(zeroblob(16), " +
                                   std::to_string(actor) + ", " + std::to_string(seq) + ", X'" +
                                   hex + "')"));
  }

  Result<RegisterMap> fold(const db::VersionVector& at) {
    return heartbeat::fold_registry_at(*f_.db, "v1", vault_, key_, at);
  }

  db::test::Fixture f_;
  sync_protocol::Key key_;
  db::VaultId vault_{};
};

db::VersionVector vv(std::initializer_list<std::pair<const db::ActorId, std::uint64_t>> counts) {
  return db::VersionVector{counts};
}

TEST_F(RegistryFoldTest, FoldsTheFramesWithinTheCoordinateLastWriterWins) {
  // Page 1 is written at clocks 10, 30 and 25 (indexes 0, 1 and 3), page 2 at 20 and then removed
  // at 40 (indexes 2 and 4). The writes come from two actors, so the order by actor and seq
  // differs from the order by clock.
  const std::vector<std::tuple<db::ActorId, std::uint64_t, db::PageRegister>> frames = {
      {200, 1, reg(1, "a.md", 10, 200)},       {200, 2, reg(1, "renamed.md", 30, 200)},
      {300, 1, reg(2, "b.md", 20, 300)},       {300, 2, reg(1, "late.md", 25, 300)},
      {300, 3, reg(2, "b.md", 40, 300, true)},
  };
  for (const auto& [actor, seq, r] : frames) store(actor, seq, r);
  struct Case {
    db::VersionVector at;
    std::vector<std::size_t> kept;  // indexes into `frames`
  };
  // A frame is kept when its seq is at most its actor's count. At {200: 1, 300: 2} page 1 is
  // "late.md", as 25 beats 10; raising 200 to 2 lets "renamed.md" win with 30. The last case
  // counts past the stored frames and names an actor with none, which is not an error.
  const std::vector<Case> cases = {
      {vv({}), {}},
      {vv({{200, 1}}), {0}},
      {vv({{200, 1}, {300, 2}}), {0, 2, 3}},
      {vv({{200, 2}, {300, 2}}), {0, 1, 2, 3}},
      {vv({{200, 9}, {300, 9}, {400, 9}}), {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    // The expected map goes through the same merge as a single change does, so what the comparison
    // tests is the choice of frames and the independence from their order.
    RegisterMap want;
    for (auto i : c.kept)
      sync_mappings_wire::registry::merge_register_change(want, std::get<2>(frames[i]));
    auto got = fold(c.at);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(sync_mappings_wire::codec::register_map_digest(*got),
              sync_mappings_wire::codec::register_map_digest(want));
  }
  // Frames beyond the coordinate are never opened.
  raw_row(500, 1, {9, 9});
  // Actor 500 has no count here, so its row lies outside the coordinate. Were it read, its two
  // bytes would fail the fold as in the next test.
  EXPECT_TRUE(fold(vv({{200, 2}})));
}

TEST_F(RegistryFoldTest, UnreadableFramesWithinTheCoordinateEndTheFold) {
  sync_protocol::Key other;
  other.data()[0] = 1;
  // Seals under the same vault, page, actor and seq that the row is stored at, so the key or the
  // plaintext is the one thing wrong with the frame.
  auto sealed_with = [&](const sync_protocol::Key& key, sync_protocol::ByteView plain) {
    Envelope e;
    e.vault = vault_;
    e.actor = 200;
    e.seq = 1;
    e.kind = sync_protocol::FrameKind::Register;
    e.ciphertext = sync_protocol::seal::seal_frame(key, e.nonce, e.kind, vault_, db::kRegistryPage,
                                                   200, 1, plain);
    return sync_protocol::encode_envelope(e);
  };
  const auto good = sync_mappings_wire::codec::encode_register(reg(1, "a.md", 10, 200));
  const sync_protocol::Bytes not_register{0xff, 0x01};
  const sync_protocol::Bytes broken{9, 9};
  // Shared by the failures after the envelope has decoded, in opening or in reading the register;
  // an envelope that does not decode has its own wording.
  const std::string prefix = "stored registry frame unreadable on a coordinate fold: ";
  struct Case {
    std::string name;
    sync_protocol::Bytes frame;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a seal of another key", sealed_with(other, good), prefix + "AEAD open failed"},
      {"an envelope that does not decode", broken,
       "corrupt stored registry frame: " + sync_protocol::decode_envelope(broken).error().text()},
      {"a plaintext that is no register", sealed_with(key_, not_register),
       prefix + sync_mappings_wire::codec::decode_register(not_register).error().text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases all use actor 200 at seq 1, so the row of the case before must go first.
    ASSERT_TRUE(db::test::exec(*f_.db, "DELETE FROM sync_frames"));
    raw_row(200, 1, c.frame);
    auto got = fold(vv({{200, 1}}));
    ASSERT_FALSE(got);
    ASSERT_NE(got.error().text(), nullptr);
    EXPECT_EQ(*got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive

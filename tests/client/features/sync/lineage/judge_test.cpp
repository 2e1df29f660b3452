// The lineage judge over a real account store: one table of candidates
// against the vault's root row, and the refused lineages it reads.

#include <gtest/gtest.h>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/lineage/lineage.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::lineage {
namespace {

namespace seal = sync_protocol::seal;
using Kind = LineageVerdict::Kind;
using Subject = seal::LineageSubject;

// Gives judge_candidate a root row, a candidate and a successor key, and checks the verdict or the
// error text. The fixture opens an account store in a temporary folder, and refuse or exec puts
// refusals into it that the judge reads later. Stored refusals are expected to decide first; after
// them a candidate on the same root is weighed by epoch and generation, and one on another root by
// its certificate. certificate seals real lineage records, so the mismatches in the table come
// from opening and reading them.
RootId id(std::uint8_t n) {
  RootId r;
  r.fill(n);
  return r;
}

// Byte i is n + i, cut to eight bits, so key(0x40) runs from 0x40 to 0x5F and differs from
// key(0x50) at every position.
sync_protocol::Key key(std::uint8_t n) {
  sync_protocol::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(n + i);
  return k;
}

// The vault's row: root 0x11 at epoch 4 on generation 0xA4.
kernel::account::StoredVaultRoot own_row() {
  kernel::account::StoredVaultRoot row;
  row.root = id(0x11);
  row.wrapped_root = {1, 2, 3};
  row.generation = id(0xA4);
  row.epoch = 4;
  return row;
}

// A certificate of `head` for the retired root 0x11, sealed under the
// lineage key of `root_key`.
Certificate certificate(const sync_protocol::Key& root_key, const RootId& head,
                        std::vector<RootId> chain) {
  sync_protocol::Nonce nonce;
  nonce.fill(7);
  // The same subject goes into the certificate in the clear and into the sealed record, so the
  // failing cases differ only in key, head or chain.
  const Subject subject{Subject::Kind::Root, id(0x11)};
  return Certificate{
      subject, seal::seal_lineage_entry(sync_protocol::derive::lineage_key(root_key), nonce,
                                        seal::LineageRecord{subject, head, std::move(chain)})};
}

class LineageJudge : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = account::open_or_degrade(data_.path(), kernel::exhaustion::ExhaustionState());
    // Opening can hand back a degraded store in place of an error, so this has to be asked before
    // anything is written.
    ASSERT_FALSE(store_->degraded());
    ASSERT_TRUE(store_->device_actor_id());
    // Stored refusals carry the account's email, so it is set before a test files or reads one.
    exec("UPDATE account SET email = 'ada@example.com' WHERE id = 0");
  }
  void exec(std::string_view sql) {
    auto conn = store_->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(sql));
  }
  // Files the refusal under root 0x11, the root of own_row, which is where the judge looks for it.
  void refuse(const transition::RefusedArtifact& artifact) {
    ASSERT_TRUE(transition::refuse_lineage(*store_, "v1", id(0x11), artifact, std::nullopt));
  }
  // Leaving out the row judges against own_row; passing std::nullopt means a device that holds no
  // root for the vault.
  Result<LineageVerdict> judge(
      const Candidate& c, const std::optional<kernel::account::StoredVaultRoot>& row = own_row()) {
    return judge_candidate(*store_, row, c, successor_key_);
  }

  // Declared before the store so that it is destroyed after it, and the folder outlives the open
  // database.
  relay::testing::TempFolder data_;
  std::shared_ptr<account::Store> store_;
  const sync_protocol::Key successor_key_ = key(0x40);
};

constexpr std::string_view kOlder =
    "sync error: the relay's copy of this vault is older than this device's, so Nolvi stopped "
    "rather than move this vault backwards";
constexpr std::string_view kContradicts =
    "sync error: what the relay says about this vault's synced copy contradicts what only your "
    "account could have written. Nothing was changed";

TEST_F(LineageJudge, OneTableOfCandidates) {
  const RootId successor = id(0x22);
  struct Case {
    const char* what;
    Candidate candidate;
    std::optional<Kind> kind;  // none: the error below
    std::string_view error;
    std::vector<RootId> chain;
  };
  // The own row is at epoch 4, generation 0xA4: on the same root, epoch 3 is older, epoch 4 with
  // 0xA9 contradicts and epoch 5 is accepted. On another root the epoch is not compared, so 0 is
  // no "older" error. There the certificate must open under the successor key, have the candidate
  // as head and list 0x11 before the end: {0x11, 0x22} certifies, {0x22, 0x11} does not.
  const std::vector<Case> cases = {
      {"same root, older epoch", {id(0x11), 3, id(0xA3), {}}, {}, kOlder, {}},
      {"same root and epoch, another generation",
       {id(0x11), 4, id(0xA9), {}},
       {},
       kContradicts,
       {}},
      {"same root, epoch and generation", {id(0x11), 4, id(0xA4), {}}, Kind::Accepted, "", {}},
      {"same root, newer epoch", {id(0x11), 5, id(0xA5), {}}, Kind::Accepted, "", {}},
      {"another root without certificate", {successor, 0, id(0xB0), {}}, Kind::Uncertified, "", {}},
      {"a certificate that does not list this root",
       {successor, 0, id(0xB0), certificate(successor_key_, successor, {id(0x33), successor})},
       Kind::Uncertified,
       "",
       {}},
      {"a certificate that lists this root only last",
       {successor, 0, id(0xB0), certificate(successor_key_, successor, {successor, id(0x11)})},
       Kind::Uncertified,
       "",
       {}},
      {"a certificate of another root",
       {successor, 0, id(0xB0), certificate(successor_key_, id(0x33), {id(0x11), id(0x33)})},
       Kind::Uncertified,
       "",
       {}},
      {"a certificate under another key",
       {successor, 0, id(0xB0), certificate(key(0x50), successor, {id(0x11), successor})},
       Kind::Uncertified,
       "",
       {}},
      {"a certificate that lists this root",
       {successor, 0, id(0xB0), certificate(successor_key_, successor, {id(0x11), successor})},
       Kind::CertifiedSuccessor,
       "",
       {id(0x11), successor}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = judge(c.candidate);
    if (!c.kind) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->kind, *c.kind);
    EXPECT_EQ(v->chain, c.chain);
  }
  // The candidate that matches own_row exactly is accepted in the table; without a row there is
  // nothing to match it to.
  auto none = judge({id(0x11), 4, id(0xA4), {}}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, Kind::Uncertified) << "no root row here";
}

// A refused lineage is refused before its epoch or its certificate counts.
TEST_F(LineageJudge, ARefusedLineageIsRefusedFirst) {
  const RootId successor = id(0x22);
  refuse(transition::RefusedArtifact::lost_handover(3, id(0xA3)));
  refuse(transition::RefusedArtifact::other_root(successor));
  auto older = judge({id(0x11), 3, id(0xA3), {}});
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_EQ(older->kind, Kind::Refused);
  // The table certifies this very candidate, so only the stored refusal can turn the verdict.
  auto certified = judge(
      {successor, 0, id(0xB0), certificate(successor_key_, successor, {id(0x11), successor})});
  ASSERT_TRUE(certified);
  EXPECT_EQ(certified->kind, Kind::Refused);
  // Another generation at the same epoch is not the refused one.
  EXPECT_EQ(judge({id(0x11), 3, id(0xA8), {}}).error().message(), kOlder);
}

TEST_F(LineageJudge, AStoredRefusalThatDoesNotDecodeFailsTheJudge) {
  exec(
      "INSERT INTO refused_lineage (email, root, artifact) VALUES ('ada@example.com', "
      "x'11111111111111111111111111111111', x'05')");
  // Without the broken row the first would be accepted and the second uncertified; both fail, so
  // the refusals are decoded whichever root the candidate names.
  for (const Candidate& c :
       {Candidate{id(0x11), 5, id(0xA5), {}}, Candidate{id(0x22), 0, id(0xB0), {}}}) {
    auto v = judge(c);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(),
              "sync error: a stored refused lineage does not decode: a variant index was past the "
              "last variant");
  }
}

}  // namespace
}  // namespace nolvi::features::sync::lineage

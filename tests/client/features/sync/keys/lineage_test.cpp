// Root lineage chains over a real account.db, and the certificates sealed
// for them.

#include <gtest/gtest.h>

#include "client/features/sync/keys/keys.hpp"
#include "sync-protocol/derive.hpp"
#include "tests/client/features/sync/keys/key_fence_fixture.hpp"
#include "tests/client/support/sql_rows.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::keys::lineage {
namespace {

namespace seal = sync_protocol::seal;
using sync_protocol::Bytes;
using sync_protocol::Id16;
using sync_protocol::Key;
using Subject = seal::LineageSubject;

using keys::testing::id_of;
using keys::testing::key_of;

// Each test gets a fresh store in its own directory. The tests set the account's e-mail
// themselves, because filing a chain depends on it.
class RootLineage : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = account::open_or_degrade(dir_.path() / "data", kernel::exhaustion::ExhaustionState());
    ASSERT_FALSE(store_->degraded());
    ASSERT_TRUE(store_->device_actor_id());
  }

  // A failed ASSERT in here leaves this helper but not the calling test, which carries on with its
  // failure already recorded.
  void run(std::string_view sql) {
    auto conn = store_->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(sql));
  }
  std::string rows(std::string_view sql) {
    auto conn = store_->lock();
    EXPECT_TRUE(conn);
    return test::sql_rows(**conn, sql);
  }

  // Seals the fixture's one root key for whichever root id is given. The default wrapping key is
  // the one the tests pass to `ensure_root_lineage`; with another key the blob still decodes but
  // does not open.
  Bytes wrapped(const Id16& root, const Key& wrapping = key_of(1)) {
    sync_protocol::Nonce nonce;
    nonce.fill(7);
    return keys::encode_sealed_key(seal::seal_root_key(wrapping, nonce, root, root_key_));
  }

  // The certificate of `root` opened as `subject` would be by a holder of
  // the root key; none when it does not open so.
  std::optional<seal::LineageRecord> open(const Bytes& certificate, const Subject& subject) {
    return seal::open_lineage_entry(sync_protocol::derive::lineage_key(root_key_), subject,
                                    certificate);
  }

  // An empty vector means that no chain is stored or that reading it failed. The failures are also
  // reported through the EXPECT lines.
  std::vector<Id16> stored_chain(const Id16& root) {
    auto bytes = account::stored_root_lineage(*store_, root);
    EXPECT_TRUE(bytes) << bytes.error().message();
    if (!bytes || !*bytes) return {};
    auto chain = account::decode_lineage_chain(**bytes);
    EXPECT_TRUE(chain) << chain.error().message();
    return chain ? *chain : std::vector<Id16>{};
  }

  // Members are destroyed in reverse order, so declaring the directory first lets `store_` go
  // before the directory that holds its database.
  test::TempDir dir_;
  std::shared_ptr<account::Store> store_;
  Key root_key_ = key_of(0x50);
};

TEST_F(RootLineage, ChainsEndInTheNewRootAndKeepTheNewest64) {
  // Chains are filed under the account's e-mail, so it has to be set before the first one is
  // stored.
  run("UPDATE account SET email = 'ada@example.com'");
  std::vector<Id16> long_chain;
  // The ids run from 0x80 to 0xbf, which makes exactly 64 entries.
  for (int i = 0; i < 64; ++i) long_chain.push_back(id_of(static_cast<std::uint8_t>(0x80 + i)));
  ASSERT_TRUE(account::set_root_lineage(*store_, id_of(0x3f), long_chain));
  // Appending root 9 would make 65 entries, so the oldest, 0x80, drops out and 0x81 to 0xbf plus 9
  // remain. The predecessor 0x3f is absent because its stored chain is extended as it stands,
  // without adding the predecessor's own id.
  std::vector<Id16> long_expected(long_chain.begin() + 1, long_chain.end());
  long_expected.push_back(id_of(9));

  struct Case {
    std::string_view name;
    std::optional<Id16> predecessor;
    std::vector<Id16> chain;
  };
  // All three cases use root 9, so each must replace the chain filed by the one before. That is
  // why a single row is expected after the loop.
  const Case cases[] = {
      {"no predecessor", std::nullopt, {id_of(9)}},
      {"a predecessor without a chain of its own", id_of(2), {id_of(2), id_of(9)}},
      {"a predecessor with 64 roots behind it", id_of(0x3f), long_expected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Subject subject{Subject::Kind::Root, id_of(9)};
    auto certificate = ensure_root_lineage(key_of(1), *store_, wrapped(id_of(9)), id_of(9), subject,
                                           c.predecessor);
    ASSERT_TRUE(certificate) << certificate.error().message();
    // The result has two layers: an error, or a success that may still hold no certificate.
    ASSERT_TRUE(*certificate);
    EXPECT_EQ(stored_chain(id_of(9)), c.chain);
    auto record = open(**certificate, subject);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->head, id_of(9));
    // The chain sealed into the certificate has to equal the stored one, including the cut to 64.
    EXPECT_EQ(record->chain, c.chain);
  }
  // One row for the root, filed under the account.
  EXPECT_EQ(rows("SELECT email, hex(root) FROM root_lineage WHERE root = "
                 "x'09090909090909090909090909090909'"),
            "ada@example.com|09090909090909090909090909090909\n");
}

TEST_F(RootLineage, WithoutASignedInAccountNothingIsFiledButTheCertificateIsSealed) {
  // The subject is a vault with id 0x44 while the root is 9. The subject decides whom the
  // certificate speaks for, and the chain still follows the root.
  const Subject subject{Subject::Kind::Vault, id_of(0x44)};
  auto certificate =
      ensure_root_lineage(key_of(1), *store_, wrapped(id_of(9)), id_of(9), subject, id_of(2));
  ASSERT_TRUE(certificate) << certificate.error().message();
  ASSERT_TRUE(*certificate);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM root_lineage"), "0\n");
  auto record = open(**certificate, subject);
  ASSERT_TRUE(record);
  // This is the chain a signed-in account would get for a predecessor without a stored chain, so
  // the certificate does not depend on the filing.
  EXPECT_EQ(record->chain, (std::vector<Id16>{id_of(2), id_of(9)}));
  // A vault's certificate does not speak for a root of the same id.
  EXPECT_FALSE(open(**certificate, Subject{Subject::Kind::Root, id_of(0x44)}));
}

TEST_F(RootLineage, ARootThatDoesNotOpenGivesNoCertificateAndWritesNothing) {
  run("UPDATE account SET email = 'ada@example.com'");
  // Sealed under key 2 and opened with key 1, the blob is well formed but stays shut. That is
  // reported as success without a certificate, not as an error.
  auto none = ensure_root_lineage(key_of(1), *store_, wrapped(id_of(9), key_of(2)), id_of(9),
                                  Subject{Subject::Kind::Root, id_of(9)}, id_of(2));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  // Even with an account to file under, no chain may be stored for a root this device could not
  // open.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM root_lineage"), "0\n");

  // A blob that is no wrapped root is the decoder's error.
  auto broken = ensure_root_lineage(key_of(1), *store_, Bytes{1, 2}, id_of(9),
                                    Subject{Subject::Kind::Root, id_of(9)}, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "sync error: decode wrapped root: Hit the end of buffer, expected more data");
}

TEST_F(RootLineage, AStoredChainThatDoesNotDecodeStopsTheRun) {
  run("UPDATE account SET email = 'ada@example.com'");
  // The damaged chain is planted on the predecessor, root 2, since that is the chain the new one
  // would extend.
  run("INSERT INTO root_lineage (email, root, chain) VALUES ('ada@example.com', "
      "x'02020202020202020202020202020202', x'05aa')");
  auto r = ensure_root_lineage(key_of(1), *store_, wrapped(id_of(9)), id_of(9),
                               Subject{Subject::Kind::Root, id_of(9)}, id_of(2));
  ASSERT_FALSE(r);
  // Damage in the local database is an Io error, whereas a wrapped root that does not decode is a
  // sync error.
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Io);
  EXPECT_EQ(r.error().message(),
            "io error: a stored lineage chain does not decode: Hit the end of buffer, expected "
            "more data");
  // The one row is the planted one. The damaged chain is not treated as missing, which would have
  // filed {2, 9} for root 9 and silently lost the older history.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM root_lineage"), "1\n");
}

}  // namespace
}  // namespace nolvi::features::sync::keys::lineage

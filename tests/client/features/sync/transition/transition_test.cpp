// A lineage transition's stored bytes, its row in account.db, and the
// account's refused lineages, over a real account store.

#include "client/features/sync/transition/transition.hpp"

#include <gtest/gtest.h>

#include "client/features/sync/account/account.hpp"
#include "tests/client/support/sql_rows.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::transition {
namespace {

Id id(std::uint8_t n) {
  Id r;
  r.fill(n);
  return r;
}

// The default of 16 is the size of an id. Other counts make the 32-byte verifier, the ids cut off
// at 15 bytes and the filler.
Bytes ids(std::uint8_t n, std::size_t count = 16) { return Bytes(count, n); }

// Joins the parts without separators or lengths, so a caller writes each length prefix itself. An
// inner list such as `{2}` is the single byte 2 and not two zero bytes, because a vector prefers
// its initializer-list constructor.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Root, wrapped root and generation have different bytes, so members encoded in the wrong order
// would change the result.
RootPublish publish(std::optional<Id> predecessor = std::nullopt) {
  return RootPublish{id(0xA1), {9, 8}, id(0xB2), kernel::account::KeySource::Derived, predecessor};
}

// The publish's bytes: root, wrapped root, generation, key source, option.
Bytes publish_bytes(std::optional<std::uint8_t> predecessor = std::nullopt) {
  // The first byte is the key source, 0 for `Derived`. The second says whether a predecessor
  // follows: 0 ends the publish, and 1 is followed by its 16 bytes.
  Bytes tail = predecessor ? cat({{0, 1}, ids(*predecessor)}) : Bytes{0, 0};
  // The wrapped root varies in length and so has its length in front: `{2, 9, 8}` is two bytes, 9
  // and 8. The ids have a fixed size and no prefix.
  return cat({ids(0xA1), {2, 9, 8}, ids(0xB2), tail});
}

TEST(TransitionPayload, EachKindEncodesItsMembersInOrder) {
  std::array<std::uint8_t, 32> verifier{};
  verifier.fill(0x77);
  // `kind` is the text stored beside the payload, and `target` is the id that `target_of` must
  // pick: the third id of a handover, the second of a rejoin, and the publish's generation for the
  // others.
  struct Case {
    std::string name;
    LineageTransition transition;
    Bytes bytes;
    std::string_view kind;
    Id target;
  };
  // The first byte is the kind's index, 0 to 5, so reordering the kinds would change the meaning
  // of stored rows. The epoch is a varint with seven bits to a byte, low bits first: 300 is 2 *
  // 128 + 44, which gives `0xAC` (44 with the continuation bit) and then `0x02`. The verifier is a
  // fixed 32 bytes without a length.
  const std::vector<Case> cases = {
      {"handover", Handover{id(1), id(2), id(3), 300, {5}, verifier},
       cat({{0}, ids(1), ids(2), ids(3), {0xAC, 0x02}, {1, 5}, ids(0x77, 32)}), "handover", id(3)},
      {"enable without predecessor", Enable{publish()}, cat({{1}, publish_bytes()}), "enable",
       id(0xB2)},
      {"enable with predecessor", Enable{publish(id(0xC3))}, cat({{1}, publish_bytes(0xC3)}),
       "enable", id(0xB2)},
      {"rejoin", Rejoin{id(4), id(5)}, cat({{2}, ids(4), ids(5)}), "rejoin", id(5)},
      {"new root", NewRoot{id(6), id(7), publish(), {1, 2, 3}},
       cat({{3}, ids(6), ids(7), publish_bytes(), {3, 1, 2, 3}}), "new_root", id(0xB2)},
      {"supersede", Supersede{id(8), publish(id(0xC3)), {}},
       cat({{4}, ids(8), publish_bytes(0xC3), {0}}), "supersede", id(0xB2)},
      {"enable with certificate", CertifiedEnable{publish(), {4}},
       cat({{5}, publish_bytes(), {1, 4}}), "enable", id(0xB2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_transition(c.transition), c.bytes);
    EXPECT_EQ(kind_name(c.transition), c.kind);
    EXPECT_EQ(target_of(c.transition), c.target);
    auto back = decode_transition(c.bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.transition);
    // Bytes after the last member are ignored.
    Bytes longer = c.bytes;
    longer.push_back(0xFF);
    EXPECT_EQ(decode_transition(longer).value(), c.transition);
  }
}

TEST(TransitionPayload, BytesThatDoNotDecodeNameTheReason) {
  const std::string prefix = "io error: a stored lineage transition does not decode: ";
  // Without a predecessor the payload is 1 + 16 + 3 + 16 + 2 = 38 bytes. The key source is at
  // index 36 and the option byte at 37, which the two edits below reach by counting from the end.
  Bytes enable = cat({{1}, publish_bytes()});
  Bytes bad_option = enable;
  bad_option[bad_option.size() - 1] = 2;  // the predecessor's option byte
  Bytes bad_source = enable;
  bad_source[bad_source.size() - 2] = 1;  // a key source past "derived"
  // An empty `reason` means that just the common prefix is checked. The full text is compared for
  // input that ends too early.
  struct Case {
    std::string name;
    Bytes bytes;
    std::string reason;
  };
  // The unknown index has 40 bytes after it, so it cannot fail by running out of input. The two
  // over-long numbers are one byte past what a varint needs: five bytes hold 32 bits and ten hold
  // 64. The cut-off rejoin lacks the last byte of its second id.
  const std::vector<Case> cases = {
      {"nothing", {}, "Hit the end of buffer, expected more data"},
      {"an index past the last kind", cat({{6}, ids(1, 40)}), ""},
      {"an index of six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, ""},
      {"an option byte 2", bad_option, ""},
      {"a key source 1", bad_source, ""},
      {"a cut-off rejoin", cat({{2}, ids(4), ids(5, 15)}),
       "Hit the end of buffer, expected more data"},
      {"an epoch of eleven bytes",
       cat({{0}, ids(1), ids(2), ids(3), Bytes(10, 0x80), {0}, {0}, ids(0, 32)}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_transition(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error().message(), prefix + c.reason);
    }
  }
}

TEST(TransitionPayload, RefusedArtifacts) {
  const auto lost = RefusedArtifact::lost_handover(300, id(9));
  const auto other = RefusedArtifact::other_root(id(8));
  // Kind 0 is a lost handover, with its epoch as a varint (300 is `AC 02`) and then an id. Kind 1
  // is another root and has the id alone.
  EXPECT_EQ(encode_refused_artifact(lost), cat({{0, 0xAC, 0x02}, ids(9)}));
  EXPECT_EQ(encode_refused_artifact(other), cat({{1}, ids(8)}));
  EXPECT_EQ(decode_refused_artifact(encode_refused_artifact(lost)), lost);
  EXPECT_EQ(decode_refused_artifact(encode_refused_artifact(other)), other);

  using sync_protocol::compact::ReadError;
  struct Case {
    std::string name;
    Bytes bytes;
    ReadError error;
  };
  // This decoder reports a typed error, so the cause can be compared exactly. The unknown kind is
  // followed by a whole id, which makes the kind the one thing wrong with it.
  const std::vector<Case> cases = {
      {"a kind 2", cat({{2}, ids(1)}), ReadError::BadVariant},
      {"a cut-off id", cat({{1}, ids(1, 15)}), ReadError::Eof},
      {"an over-long kind", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, ReadError::BadVarint},
      {"an over-long epoch", cat({{0}, Bytes(10, 0xFF), {1}}), ReadError::BadVarint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_refused_artifact(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The tests have the account store alone, with no relay and no sync store. They call the
// transition functions and then read the tables with SQL, so a mistake shared by the writer and
// the reader would still show.
class TransitionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = account::open_or_degrade(dir_.path(), kernel::exhaustion::ExhaustionState());
    ASSERT_FALSE(store_->degraded());
    ASSERT_TRUE(store_->device_actor_id());
  }

  std::string rows(std::string_view sql) {
    auto conn = store_->lock();
    EXPECT_TRUE(conn);
    return conn ? test::sql_rows(**conn, sql) : "";
  }
  void exec(std::string_view sql) {
    auto conn = store_->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(sql));
  }
  std::string transition_rows() {
    // The payload is printed in hex, so a test can compare the stored bytes and not just what they
    // decode to.
    return rows(
        "SELECT local_vault_id, kind, hex(payload), relay_committed FROM pending_transition");
  }

  // Declared ahead of the store, so that the directory is destroyed after it.
  test::TempDir dir_;
  std::shared_ptr<account::Store> store_;
};

TEST_F(TransitionStore, AStoringReplacesTheVaultsTransitionAndItsCommittedMark) {
  EXPECT_EQ(pending_transition(*store_, "v1").value(), std::nullopt);
  ASSERT_TRUE(store_pending_transition(*store_, "v1", Enable{publish()}));
  // The mark is set so that the second storing has something to reset. If it outlived the
  // replacement, the new rejoin would read as already committed on the relay.
  ASSERT_TRUE(mark_relay_committed(*store_, "v1"));
  auto read = pending_transition(*store_, "v1").value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->transition, LineageTransition(Enable{publish()}));
  EXPECT_TRUE(read->relay_committed);

  ASSERT_TRUE(store_pending_transition(*store_, "v1", Rejoin{id(4), id(5)}));
  read = pending_transition(*store_, "v1").value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->transition, LineageTransition(Rejoin{id(4), id(5)}));
  EXPECT_FALSE(read->relay_committed);
  // `02` is the rejoin's index, followed by its two ids, and the last column is the committed mark
  // back at 0. There is one row for the vault, not one for each storing.
  EXPECT_EQ(transition_rows(),
            "v1|rejoin|02"
            "04040404040404040404040404040404"
            "05050505050505050505050505050505|0\n");

  // Another vault's transition is its own.
  ASSERT_TRUE(store_pending_transition(*store_, "v2", Enable{publish()}));
  // Both vaults have a row at this point, so a clearing that ignored the vault id would also
  // remove the one for `v2`.
  ASSERT_TRUE(clear_pending_transition(*store_, "v1"));
  EXPECT_EQ(pending_transition(*store_, "v1").value(), std::nullopt);
  EXPECT_TRUE(pending_transition(*store_, "v2").value());
}

TEST_F(TransitionStore, APayloadThatDoesNotDecodeFailsEveryReadAndStays) {
  // Index 6 is one past the last kind. The row is written with SQL because the encoder produces no
  // such payload.
  exec("INSERT INTO pending_transition (local_vault_id, kind, payload) VALUES ('v1', 'x', x'06')");
  // The second read fails like the first, and the row is still there afterwards. A failed read
  // thus does not drop a transition it cannot understand.
  for (int i = 0; i < 2; ++i) {
    auto r = pending_transition(*store_, "v1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message().starts_with("io error: a stored lineage transition does not decode: "));
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pending_transition"), "1\n");
}

// The store's own door for a rejoin mark is the same row.
TEST_F(TransitionStore, TheStoresRejoinMarkIsARejoinTransition) {
  // The calls go through the base class, whose own record type knows the rejoin by its kind.
  // Reading the result with `pending_transition` shows that both ways share one row and one
  // encoding.
  kernel::account::AccountStore& base = *store_;
  ASSERT_TRUE(base.record_pending_transition(
      "v1", kernel::account::PendingTransition{kernel::account::PendingTransition::Kind::Rejoin,
                                               id(3), id(4)}));
  EXPECT_EQ(pending_transition(*store_, "v1").value()->transition,
            LineageTransition(Rejoin{id(3), id(4)}));
  ASSERT_TRUE(base.clear_pending_transition("v1"));
  EXPECT_EQ(pending_transition(*store_, "v1").value(), std::nullopt);
  // Clearing what is not there is no error.
  EXPECT_TRUE(base.clear_pending_transition("v1"));
}

TEST_F(TransitionStore, ARefusalFilesTheArtifactAndReplacesOrEndsTheTransition) {
  // `refused` and `transitions` are the expected query output, where an empty string means no
  // rows. The e-mail decides just the first and the follow-up just the second, so the four cases
  // are all their combinations.
  struct Case {
    std::string name;
    std::optional<std::string> email;
    std::optional<LineageTransition> follow_up;
    std::string refused;
    std::string transitions;
  };
  const std::vector<Case> cases = {
      {"signed in, with a follow-up", "ada@example.com", Rejoin{id(1), id(2)},
       "ada@example.com|1\n", "v1|rejoin|0\n"},
      {"signed in, without", "ada@example.com", std::nullopt, "ada@example.com|1\n", ""},
      // A store no sign-in has stamped files nothing, but the mark still
      // moves on.
      {"no e-mail, with a follow-up", std::nullopt, Rejoin{id(1), id(2)}, "", "v1|rejoin|0\n"},
      {"no e-mail, without", std::nullopt, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM refused_lineage");
    // The e-mail is set or emptied in every pass, since the account row keeps the value of the
    // case before.
    exec(c.email ? "UPDATE account SET email = '" + *c.email + "' WHERE id = 0"
                 : "UPDATE account SET email = NULL WHERE id = 0");
    ASSERT_TRUE(store_pending_transition(*store_, "v1", NewRoot{id(1), id(7), publish(), {1}}));
    // The old transition is marked as committed, so the 0 expected for a follow-up shows that the
    // mark did not pass on to it.
    ASSERT_TRUE(mark_relay_committed(*store_, "v1"));
    // Twice: a refusal already filed stays one row.
    for (int i = 0; i < 2; ++i) {
      // The second call meets the follow-up, or no transition at all, in place of the `NewRoot`.
      // It must still succeed and add no second refused row.
      ASSERT_TRUE(
          refuse_lineage(*store_, "v1", id(1), RefusedArtifact::other_root(id(0xA1)), c.follow_up));
    }
    // With `GROUP BY` an empty table gives no rows. A bare `COUNT(*)` would give one row with 0
    // and not match the empty string.
    EXPECT_EQ(rows("SELECT email, COUNT(*) FROM refused_lineage GROUP BY email"), c.refused);
    EXPECT_EQ(rows("SELECT local_vault_id, kind, relay_committed FROM pending_transition"),
              c.transitions);
  }
  // The last case had no e-mail and the table was emptied at its start, so the refusal below
  // begins without earlier rows.
  EXPECT_EQ(rows("SELECT hex(root), hex(artifact) FROM refused_lineage"), "");
  exec("UPDATE account SET email = 'ada@example.com' WHERE id = 0");
  ASSERT_TRUE(
      refuse_lineage(*store_, "v1", id(1), RefusedArtifact::lost_handover(2, id(3)), std::nullopt));
  // The artifact is `00` for a lost handover, `02` for epoch 2, which fits one varint byte, and
  // then sixteen times `03` for the id.
  EXPECT_EQ(rows("SELECT hex(root), hex(artifact) FROM refused_lineage"),
            "01010101010101010101010101010101|000203030303030303030303030303030303\n");
}

}  // namespace
}  // namespace nolvi::features::sync::transition

// Following a vault's successor pointers, checking lineage certificates,
// reading the relay's copy of a root, and the refusals that mark a vault
// as needing the user. The relay's answers come from a real relay on
// loopback, scripted where a chain or a ring is needed.

#include "client/features/sync/recovery/recovery.hpp"

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/relay_client/account_fixture.hpp"

namespace nolvi::features::sync::recovery {
namespace {

namespace seal = sync_protocol::seal;
using nlohmann::json;
using relay_client::VaultIndexEntry;

// Checks the steps that recovery is built from: pointer walks along vaults and roots, lineage
// chains read out of sealed certificates, the opening of a root's relay copy, and the refusals
// recorded in sync state. The walk fixture scripts the relay's index or root records as JSON, and
// a test must do that before it walks. The certificate tests build records in memory and need no
// relay. The relay copy tests join the two, putting truly sealed keys and certificates into
// scripted records. Small byte-filled ids keep each chain readable in the expectations.
Id id(std::uint8_t n) {
  Id r;
  r.fill(n);
  return r;
}
// Distinct ids past 255: the first byte and the second.
Id id2(std::uint8_t hi, std::uint8_t lo) {
  // Zeroed first because just two bytes are set; the rest must be equal for two ids with the same
  // arguments to compare equal.
  Id r{};
  r[0] = hi;
  r[1] = lo;
  return r;
}

std::string hex(const Id& r) { return sync_protocol::session::id_hex(r); }

// Bytes count up from n, wrapping at 256, so 0x40 gives 0x40, 0x41, 0x42 and so on. Keys made from
// neighbouring numbers such as 0x40 and 0x41 still differ at each position.
sync_protocol::Key key_of(std::uint8_t n) {
  sync_protocol::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(n + i);
  return k;
}

// A fixed nonce keeps the sealed values in these tests free of randomness.
sync_protocol::Nonce nonce_of(std::uint8_t n) {
  sync_protocol::Nonce x;
  x.fill(n);
  return x;
}

// This message also covers a chain that is merely too long: the walk does not tell a real ring
// from one that runs past its limit.
constexpr std::string_view kRing =
    "sync error: the relay's record of where this vault moved goes round in a circle. Nothing "
    "was rejoined";
constexpr std::string_view kRingLog =
    "this vault's successor pointers form a ring; nothing was adopted";

// A sealed certificate for `root`'s lineage key.
Bytes certificate(const sync_protocol::Key& root_key, seal::LineageSubject subject, const Id& head,
                  std::vector<Id> chain) {
  // Sealed under a key derived from the root key, so whoever holds that root key can check the
  // certificate and another root key cannot open it.
  const sync_protocol::Key lineage = sync_protocol::derive::lineage_key(root_key);
  // Nothing here checks that the subject, head and chain fit together. Tests rely on that to seal
  // certificates that contradict the record they are put in.
  return seal::seal_lineage_entry(lineage, nonce_of(3), seal::LineageRecord{subject, head, chain});
}
seal::LineageSubject vault_subject(const Id& vault) {
  return {seal::LineageSubject::Kind::Vault, vault};
}

class RecoveryWalks : public relay_client::testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // Opening falls back to a degraded store instead of failing, so the check on the next line is
    // what stops a test from running on one. A fatal failure in SetUp keeps the test body from
    // running.
    store_ = account::open_or_degrade(data_.path(), kernel::exhaustion::ExhaustionState());
    ASSERT_FALSE(store_->degraded());
    relay_client_ = std::make_unique<relay_client::SharedRelayClient>(signed_in());
  }

  // The relay's vault index answers with `entries`.
  void index(const json& entries) {
    // The high count lets one script serve a test that walks several times. Bytes and allowance
    // play no part in a walk.
    faults({{"rules",
             {{{"method", "GET"},
               {"path", "/vaults"},
               {"count", 1000},
               {"status", 200},
               {"body", json{{"vaults", entries}, {"allowance_bytes", 1}}.dump()}}}}});
  }
  static json entry(const Id& vault, std::optional<Id> by = std::nullopt,
                    std::optional<Bytes> cert = std::nullopt) {
    // Successor and certificate are set independently, because a vault can name a successor
    // without a certificate, as vault 5 does in the first walk test.
    return {{"vault", vault},
            {"created_at", 1},
            {"bytes", 0},
            {"root", nullptr},
            {"superseded_by", by ? json(*by) : json(nullptr)},
            {"superseded_by_certificate", cert ? json(*cert) : json(nullptr)}};
  }

  // The relay's root records: each root answers with its record, any other
  // root with 404.
  void roots(const std::vector<std::pair<Id, json>>& records) {
    // One rule per root, each on its own path. An empty list scripts nothing, which is how a test
    // gets a relay with no record at all.
    json rules = json::array();
    for (const auto& [root, record] : records) {
      rules.push_back({{"method", "GET"},
                       {"path", "/roots/" + hex(root)},
                       {"count", 1000},
                       {"status", 200},
                       {"body", record.dump()}});
    }
    faults({{"rules", rules}});
  }
  static json record(const Id& root, bool retired, std::optional<Id> successor = std::nullopt,
                     std::optional<Id> generation = std::nullopt,
                     std::optional<Bytes> cert = std::nullopt) {
    // The one-byte blob is not a sealed key, so a record from here suits the walks, which do not
    // open it. sealed_record() replaces the blob for tests that do.
    return {{"root", root},
            {"blob", Bytes{1}},
            {"epoch", 1},
            {"generation", generation ? json(*generation) : json(nullptr)},
            {"retired", retired},
            {"successor", successor ? json(*successor) : json(nullptr)},
            {"successor_certificate", cert ? json(*cert) : json(nullptr)}};
  }

  // Three outcomes: an error, success with nothing to follow, and success with the vault at the
  // end of the chain. Tests must check both levels before they dereference.
  Result<std::optional<VaultFound>> vault_walk(const Id& start) {
    return follow_vault_successors(*relay_client_, *store_, start);
  }
  Result<RootWalk> root_walk(const Id& start) {
    return follow_root_successors(*relay_client_, *store_, start);
  }

  // Declared before the store so that the folder is removed after the store opened inside it is
  // gone.
  relay::testing::TempFolder data_;
  std::shared_ptr<account::Store> store_;
  std::unique_ptr<relay_client::SharedRelayClient> relay_client_;
};

TEST_F(RecoveryWalks, AVaultWalkEndsWhereThePointersEnd) {
  index(json::array({entry(id(1)), entry(id(2), id(3), Bytes{8}), entry(id(3), id(4), Bytes{9}),
                     entry(id(4)), entry(id(5), id(6))}));
  // Not superseded, or not listed at all: nowhere to go.
  EXPECT_EQ(vault_walk(id(1)).value(), std::nullopt);
  EXPECT_EQ(vault_walk(id(9)).value(), std::nullopt);
  // The successor is not listed.
  EXPECT_EQ(vault_walk(id(5)).value(), std::nullopt);

  // The walk goes 2 to 3 to 4 and stops at 4, which names no successor.
  auto found = vault_walk(id(2));
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().message());
  EXPECT_EQ((*found)->entry.vault, id(4));
  // The certificate and predecessor belong to the last hop. Vault 3 carries the certificate {9}
  // that vouches for 4; the {8} on vault 2 vouches for 3 and is not returned.
  EXPECT_EQ((*found)->certificate, Bytes{9});
  EXPECT_EQ((*found)->predecessor, id(3));
  // The index is read once a walk.
  EXPECT_EQ(sent("GET", "/vaults").size(), 4u);
}

TEST_F(RecoveryWalks, AVaultWalkRefusesARing) {
  index(json::array({entry(id(1), id(2)), entry(id(2), id(1))}));
  log::CaptureLog capture;
  auto r = vault_walk(id(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kRing);
  auto logged = capture.with_message(kRingLog);
  ASSERT_EQ(logged.size(), 1u);
  // From 1 to 2 is the first hop, and from 2 back to 1 is the second, which is refused because the
  // start counts as seen.
  EXPECT_EQ(logged[0].field("hops"), "2");
}

// The seen set, the start included, may hold 64 ids: 63 successions are
// followed and a 64th is refused as a ring.
TEST_F(RecoveryWalks, AVaultWalkFollowsSixtyThreeSuccessionsAndNoMore) {
  // The two lengths sit on either side of the limit. Length 63 links ids 0 to 63, so 64 ids with
  // the start. Length 64 adds one more id, and the set is full.
  for (int length : {63, 64}) {
    SCOPED_TRACE(length);
    json entries = json::array();
    for (int i = 0; i < length; ++i)
      entries.push_back(
          entry(id2(1, static_cast<std::uint8_t>(i)), id2(1, static_cast<std::uint8_t>(i + 1))));
    // The last vault names no successor, so both chains are straight lines. The longer one is
    // refused for its length alone, though the error speaks of a circle.
    entries.push_back(entry(id2(1, static_cast<std::uint8_t>(length))));
    index(entries);
    // A new capture for each pass, so that the log entry read at index 0 belongs to this length.
    log::CaptureLog capture;
    auto r = vault_walk(id2(1, 0));
    if (length == 63) {
      ASSERT_TRUE(r && *r);
      EXPECT_EQ((*r)->entry.vault, id2(1, 63));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), kRing);
      EXPECT_EQ(capture.with_message(kRingLog).at(0).field("hops"), "64");
    }
  }
}

// A table of record sets, each walked from root 1 and compared as one line of text.
TEST_F(RecoveryWalks, ARootWalk) {
  struct Case {
    std::string name;
    std::vector<std::pair<Id, json>> records;
    std::string expected;
  };
  // Turns a walk into a string so that one comparison covers the kind, the root reached, the
  // certificate's size and the predecessor. The record is dereferenced after the switch, which the
  // two kinds without a usable record have already left by returning.
  const auto describe = [](const Result<RootWalk>& r) -> std::string {
    if (!r) return "error: " + r.error().message();
    switch (r->kind) {
      case RootWalk::Kind::NoRecord: return "no record";
      case RootWalk::Kind::DeadEnd: return "dead end";
      case RootWalk::Kind::Found: break;
    }
    return "found " + hex(r->record->root).substr(0, 2) + " certificate " +
           (r->certificate ? std::to_string(r->certificate->size()) : "none") + " predecessor " +
           (r->predecessor ? hex(*r->predecessor).substr(0, 2) : "none");
  };
  // The generation matters for a successor but not for the start: root 1 has none in the first
  // case and is still found, while root 2 without one is a dead end. In the fourth case
  // "certificate 2" is the length of {7, 7}, taken from root 1's record, which points to root 2.
  const std::vector<Case> cases = {
      {"not retired",
       {{id(1), record(id(1), false)}},
       "found 01 certificate none predecessor none"},
      {"no record", {}, "no record"},
      {"retired without successor", {{id(1), record(id(1), true)}}, "dead end"},
      {"a successor with a generation",
       {{id(1), record(id(1), true, id(2), std::nullopt, Bytes{7, 7})},
        {id(2), record(id(2), false, std::nullopt, id(9))}},
       "found 02 certificate 2 predecessor 01"},
      {"a successor without a generation",
       {{id(1), record(id(1), true, id(2), std::nullopt, Bytes{7})}, {id(2), record(id(2), false)}},
       "dead end"},
      {"a successor the relay has no record of", {{id(1), record(id(1), true, id(2))}}, "dead end"},
      {"a ring",
       {{id(1), record(id(1), true, id(2))}, {id(2), record(id(2), true, id(1))}},
       "error: " + std::string(kRing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the script of the one before. The "no record" case depends on this, since
    // root 1 had a record in the case just ahead of it.
    roots(c.records);
    EXPECT_EQ(describe(root_walk(id(1))), c.expected);
  }
}

// ---- Certificates ----

class LineageCertificates : public ::testing::Test {
 protected:
  // The key and root that the certificates below are checked against. 0xAA is also the default
  // head in the test's `cert` helper, so a certificate is for this root unless a case says
  // otherwise.
  const sync_protocol::Key root_key_ = key_of(0x40);
  const Id root_ = id(0xAA);

  relay_client::RootRecord record_with(std::optional<Bytes> predecessor_certificate) const {
    relay_client::RootRecord r;
    r.root = root_;
    // The predecessor is set just when there is a certificate. A record without one therefore
    // leaves the vault entries as the sole source of a chain.
    if (predecessor_certificate) {
      r.predecessor = id(0x0F);
      r.predecessor_certificate = std::move(predecessor_certificate);
    }
    return r;
  }
  VaultIndexEntry superseded(const Id& vault, std::optional<Id> root, Bytes cert,
                             const Id& by = id(0xB0)) const {
    VaultIndexEntry e;
    e.vault = vault;
    e.root = root;
    // The default 0xB0 is the vault that check() asks about. An entry superseded by another id,
    // such as 0xB1, is outside the question, however good its certificate is.
    e.superseded_by = by;
    e.superseded_by_certificate = std::move(cert);
    return e;
  }
  std::string check(const relay_client::RootRecord& record,
                    const std::vector<VaultIndexEntry>& index,
                    const sync_protocol::Key& key) const {
    // Folds the result into text with three forms: "uncertified" for a lineage refusal, "none"
    // when no certificate yields a chain, and the first byte of each id in the chain, as in "0f aa
    // ". Other errors keep their message, so they cannot pass for a refusal.
    auto r = keys::lineage::certified_chain(record, key, index, id(0xB0));
    if (!r)
      return r.error().kind() == CommandError::Kind::LineageUncertified
                 ? "uncertified"
                 : "error: " + r.error().message();
    // An empty optional is a success, not a refusal: nothing was certified, but nothing
    // contradicted itself either.
    if (!*r) return "none";
    std::string out;
    for (const Id& x : **r) out += hex(x).substr(0, 2) + " ";
    return out;
  }
  std::string check(const relay_client::RootRecord& record,
                    const std::vector<VaultIndexEntry>& index) const {
    return check(record, index, root_key_);
  }
};

TEST_F(LineageCertificates, AgreedChainsAndRefusals) {
  // The subject that a record's own certificate must be sealed for: the predecessor that
  // record_with() sets.
  const seal::LineageSubject pred{seal::LineageSubject::Kind::Root, id(0x0F)};
  const auto cert = [&](seal::LineageSubject s, std::vector<Id> chain, Id head = id(0xAA)) {
    return certificate(root_key_, s, head, std::move(chain));
  };
  struct Case {
    std::string name;
    relay_client::RootRecord record;
    std::vector<VaultIndexEntry> index;
    std::string expected;
  };
  // The cases separate two outcomes. A certificate that does not apply, being for another head,
  // another subject or another successor, is passed over and gives "none". One that applies but
  // contradicts itself, the record or a second certificate gives "uncertified". A chain of one
  // holds just the head and so adds no ancestry. An entry without a root has no root for its chain
  // to miss, while root 0x0C is absent from the chain 0e aa and refuses it.
  const std::vector<Case> cases = {
      {"the record's own certificate", record_with(cert(pred, {id(0x0F), id(0xAA)})), {}, "0f aa "},
      {"no certificate", record_with(std::nullopt), {}, "none"},
      {"a chain of one", record_with(cert(pred, {id(0xAA)})), {}, "none"},
      {"an empty chain", record_with(cert(pred, {})), {}, "uncertified"},
      {"a chain not through the predecessor",
       record_with(cert(pred, {id(0x0E), id(0xAA)})),
       {},
       "uncertified"},
      {"two vault certificates that agree",
       record_with(std::nullopt),
       {superseded(id(1), id(0x0E), cert(vault_subject(id(1)), {id(0x0E), id(0xAA)})),
        superseded(id(2), std::nullopt, cert(vault_subject(id(2)), {id(0x0E), id(0xAA)}))},
       "0e aa "},
      {"two vault certificates with different chains",
       record_with(std::nullopt),
       {superseded(id(1), std::nullopt, cert(vault_subject(id(1)), {id(0x0E), id(0xAA)})),
        superseded(id(2), std::nullopt, cert(vault_subject(id(2)), {id(0x0D), id(0xAA)}))},
       "uncertified"},
      {"a vault certificate not through the vault's root",
       record_with(std::nullopt),
       {superseded(id(1), id(0x0C), cert(vault_subject(id(1)), {id(0x0E), id(0xAA)}))},
       "uncertified"},
      {"a certificate for another root, alone",
       record_with(std::nullopt),
       {superseded(id(1), std::nullopt,
                   cert(vault_subject(id(1)), {id(0x0E), id(0xBB)}, id(0xBB)))},
       "none"},
      {"a certificate for another root beside one that holds",
       record_with(cert(pred, {id(0x0F), id(0xAA)})),
       {superseded(id(1), std::nullopt,
                   cert(vault_subject(id(1)), {id(0x0D), id(0xBB)}, id(0xBB)))},
       "0f aa "},
      {"a certificate sealed for another subject",
       record_with(std::nullopt),
       {superseded(id(1), std::nullopt, cert(vault_subject(id(2)), {id(0x0E), id(0xAA)}))},
       "none"},
      {"a vault superseded by another vault",
       record_with(std::nullopt),
       {superseded(id(1), std::nullopt, cert(vault_subject(id(1)), {id(0x0E), id(0xAA)}),
                   id(0xB1))},
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.record, c.index), c.expected);
  }
  // Under another root key nothing opens.
  EXPECT_EQ(check(record_with(cert(pred, {id(0x0F), id(0xAA)})), {}, key_of(0x41)), "none");
}

// ---- The relay's copy of a root ----

class RelayCopy : public RecoveryWalks {
 protected:
  // A record of `root` whose key is sealed under this account's wrapping key.
  json sealed_record(const Id& root, const sync_protocol::Key& root_key,
                     std::optional<Id> generation) {
    // Sealed under wrapping_, the key that the tests pass to the code being checked, and for this
    // root's id. The encoded form is what goes into the record's blob.
    const Bytes blob =
        keys::encode_sealed_key(seal::seal_root_key(wrapping_, nonce_of(5), root, root_key));
    json r = record(root, false, std::nullopt, generation);
    r["blob"] = blob;
    // Epoch 6 differs from the 1 that record() sets, so a test that reads 6 back knows the value
    // came through from this record.
    r["epoch"] = 6;
    r["kit_wrap"] = Bytes{3, 3};
    return r;
  }
};

TEST_F(RelayCopy, TheVerdictReadsTheRecordAndOpensItsKey) {
  const sync_protocol::Key root_key = key_of(0x50);
  json under_another_password = sealed_record(id(3), root_key, id(0x21));
  // Root 3 has the right generation and a well-formed blob; it differs in the wrapping key alone.
  // The failure it causes is therefore about the key, not about a moved copy.
  under_another_password["blob"] =
      keys::encode_sealed_key(seal::seal_root_key(key_of(0x60), nonce_of(5), id(3), root_key));
  roots({{id(1), sealed_record(id(1), root_key, id(0x21))},
         {id(2), sealed_record(id(2), root_key, std::nullopt)},
         {id(3), under_another_password}});
  // 0x21 is the generation the caller expects, the one sealed into the script for root 1. The
  // verdict returns both the opened key and the record it came from.
  auto copy = relay_copy_verdict(*relay_client_, *store_, wrapping_, id(0x21), id(1));
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->root_key, root_key);
  EXPECT_EQ(copy->record.epoch, 6u);

  // Shared by two cases: a record that names another generation and one that names none are both
  // read as a copy that changed in the meantime.
  const std::string moved =
      "sync error: this vault's synced copy changed while it was being read. Try again";
  struct Case {
    std::string name;
    Id expected;
    Id root;
    std::string error;
  };
  // Root 4 is not scripted, so the relay has no record of it. That gets a message of its own,
  // apart from a record whose generation does not match.
  const std::vector<Case> cases = {
      {"another generation", id(0x22), id(1), moved},
      {"no generation", id(0x21), id(2), moved},
      {"no record", id(0x21), id(4),
       "sync error: the relay pointed to a synced copy it doesn't have. Nothing was changed"},
      {"a key that does not open", id(0x21), id(3), "sync error: wrong password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = relay_copy_verdict(*relay_client_, *store_, wrapping_, c.expected, c.root);
    ASSERT_FALSE(r);
    // Compares the start of the message, so text that follows it does not matter; the full message
    // is printed on failure.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

TEST_F(RelayCopy, AVerifiedRootGivesTheVaultsMaterial) {
  const sync_protocol::Key root_key = key_of(0x50);
  // Starts from a record that would pass without a predecessor, then adds one with a certificate
  // whose chain runs from 0x0F to this root.
  json with_predecessor = sealed_record(id(1), root_key, id(0x21));
  with_predecessor["predecessor"] = id(0x0F);
  with_predecessor["predecessor_certificate"] =
      certificate(root_key, {seal::LineageSubject::Kind::Root, id(0x0F)}, id(1), {id(0x0F), id(1)});
  roots({{id(1), with_predecessor}});
  VaultIndexEntry entry;
  // The entry's vault id equals the record's generation, 0x21. If the two differed, the copy would
  // be refused as moved before there was material to return.
  entry.vault = id(0x21);
  entry.root = id(1);
  auto m = fetch_verified_root(*relay_client_, *store_, wrapping_, entry, {});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->vault, id(0x21));
  EXPECT_EQ(m->root, id(1));
  // The chain runs from oldest to newest and ends at the root itself.
  EXPECT_EQ(m->chain, (std::vector<Id>{id(0x0F), id(1)}));
  EXPECT_EQ(m->identity.generation, id(0x21));
  EXPECT_EQ(m->identity.epoch, 6);
  EXPECT_EQ(m->identity.kit_wrap, (Bytes{3, 3}));
  // Both keys are derived from the root key. The data key also depends on the vault id, the
  // history key on the root key alone.
  EXPECT_EQ(m->data_key, sync_protocol::derive::generation_key(root_key, id(0x21)));
  EXPECT_EQ(m->history_key, sync_protocol::derive::history_key(root_key));
  // The data key is sealed under the account key for the vault.
  auto sealed = keys::decode_saved_vault_key(m->wrapped_dek);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(seal::open_dek(wrapping_, id(0x21), *sealed), m->data_key);

  // Certificates that contradict themselves refuse the root.
  with_predecessor["predecessor_certificate"] =
      certificate(root_key, {seal::LineageSubject::Kind::Root, id(0x0F)}, id(1), {});
  // The script holds text made when roots() was called, so changing the JSON object alone would
  // leave the relay serving the old certificate. The new one has an empty chain, which is refused
  // even though it opens under the right key.
  roots({{id(1), with_predecessor}});
  auto refused = fetch_verified_root(*relay_client_, *store_, wrapping_, entry, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::LineageUncertified);

  // An entry that names no root: nothing is asked of the relay.
  const std::size_t asked = journal().size();
  entry.root.reset();
  auto rootless = fetch_verified_root(*relay_client_, *store_, wrapping_, entry, {});
  ASSERT_FALSE(rootless);
  // The wording is that of a relay refusal with status 404, but the error is made on the device:
  // the journal has not grown.
  EXPECT_EQ(rootless.error().message(), "sync error: the relay refused the request (404 rejected)");
  EXPECT_EQ(journal().size(), asked);
}

// ---- Refusals ----

TEST(RecoveryRefusals, TheyMarkTheVaultAsNeedingTheUser) {
  // One state serves both cases, so whatever the first leaves behind is still there for the
  // second.
  drive::state::SyncState state;
  struct Case {
    std::string name;
    // Both refusals have the same signature, so the table can hold them as function pointers and
    // one loop checks them.
    CommandError (*refuse)(drive::state::SyncState&, std::string_view);
    std::string log;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a lost race", &refuse_lost_race,
       "the relay served back a lineage this device lost a race to; nothing was adopted",
       "sync error: the relay offered a copy this device already tried to set up and was "
       "turned down for, so Nolvi didn't join it. Your notes on this device haven't changed"},
      {"an uncertified identity", &refuse_uncertified_identity,
       "the relay names a new identity for this vault with no certificate this device can "
       "check; nothing was adopted",
       CommandError::lineage_uncertified().message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the outcome first. Without this, the NeedsAction left by the first case would let the
    // second pass even if its refusal set nothing.
    ASSERT_TRUE(state.set_rejoin_outcome("v1", std::nullopt));
    log::CaptureLog capture;
    EXPECT_EQ(c.refuse(state, "v1").message(), c.error);
    auto logged = capture.with_message(c.log);
    // Exactly one log entry, carrying the local id, so that a reader of the log can tell which
    // vault was refused.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("local_id"), "v1");
    // The refusal does two things: it returns the error for the caller and records the outcome on
    // the vault's entry. The returned error alone would not show that the entry was changed.
    EXPECT_EQ(state.clone_vault_entry("v1").value().rejoin_outcome,
              drive::state::RejoinOutcome::NeedsAction);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::recovery

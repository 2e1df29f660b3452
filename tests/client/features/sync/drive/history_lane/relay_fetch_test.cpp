// Fetching the texts peers' history records owe, from a real relay on
// loopback: texts uploaded there sealed under a real history key, parts
// parked across rounds, refusals from the relay's fault script; and two
// data roots of one account handing history to each other through it.

#include <gtest/gtest.h>

#include <httplib.h>

#include <functional>

#include "client/base/log_capture.hpp"
#include "client/support/sql_rows.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/drive/history_lane/lane_fixture.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::drive::history_lane::testing {
namespace {

using history::test::bytes_of;
using history::test::id;
using relay_client::testing::VaultFixture;
namespace frames = relay_client::history_blob_frame;

// Distance between the offsets at which successive frames of a long text start; the expected reads
// below are multiples of it. Sealing makes the ciphertext a little longer than its text, so a text
// of exactly n slices takes n + 1 reads, the last one fetching the short tail.
constexpr std::uint64_t kFrameSlice = 1'032'192;

// The lane's relay with the offsets of each text read noted, its deadline
// scripted, and its parts altered on the way when a test asks.
class FetchRelay final : public HistoryRelay {
 public:
  // Keeps a reference, so the wrapped relay must outlive this object.
  explicit FetchRelay(HistoryRelay& inner) : inner_(inner) {}

  // Offsets in the order asked, refused and failed reads included. It also drives the deadline, so
  // clearing it restarts that count.
  std::vector<std::uint64_t> reads;
  // Answers the deadline after this many reads.
  std::optional<std::size_t> deadline_after;
  // Changes a part in place before the fetching code sees it; an empty function leaves the parts
  // as they came.
  std::function<void(frames::Part&)> alter;

  Result<relay_client::BatchResponse> exchange_batch(
      const relay_client::BatchRequest& request) override {
    return inner_.exchange_batch(request);
  }
  bool budget_spent() const override {
    // The count runs from the last clear of `reads`, not from the start of a round: with two reads
    // already noted, a limit of 3 lets one more through. While unset, the inner relay alone
    // decides.
    return (deadline_after && reads.size() >= *deadline_after) || inner_.budget_spent();
  }
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>> put_history_blob(
      const Id16& vault, const Id16& blob, std::span<const std::uint8_t> bytes) override {
    return inner_.put_history_blob(vault, blob, bytes);
  }
  Result<relay_client::HistoryBlobAnswer<std::string>> open_history_session(
      const Id16& vault, const Id16& blob, const relay_client::HistorySessionOpen& open) override {
    return inner_.open_history_session(vault, blob, open);
  }
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>> put_history_part(
      const Id16& vault, const Id16& blob, std::string_view token, std::uint64_t offset,
      std::span<const std::uint8_t> bytes) override {
    return inner_.put_history_part(vault, blob, token, offset, bytes);
  }
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryCommitOutcome>> commit_history_blob(
      const Id16& vault, const Id16& blob, std::string_view token) override {
    return inner_.commit_history_blob(vault, blob, token);
  }
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobFrame>> get_history_frame(
      const Id16& vault, const Id16& blob, std::uint64_t offset) override {
    // Noted before the call, so a read that the fault script refuses is still in the list.
    reads.push_back(offset);
    auto answer = inner_.get_history_frame(vault, blob, offset);
    if (alter && answer) {
      // The part sits under three layers: the Result, the relay's answer and the kind of frame.
      // Refusals and other frames pass through untouched.
      if (auto* frame = std::get_if<relay_client::HistoryBlobFrame>(&*answer)) {
        if (auto* part = std::get_if<frames::Part>(frame)) alter(*part);
      }
    }
    return answer;
  }
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>> delete_history_blob(
      const Id16& vault, const Id16& blob) override {
    return inner_.delete_history_blob(vault, blob);
  }

 private:
  HistoryRelay& inner_;
};

// A fixed nonce lets upload() and owe() agree without passing it around. Both default to 0x77, and
// a test that changes one must change the other or the blob will not match its record.
sync_protocol::Nonce blob_nonce(std::uint8_t fill = 0x77) {
  sync_protocol::Nonce n{};
  n.fill(fill);
  return n;
}

class HistoryLaneFetch : public VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    for (std::size_t i = 0; i < history_key_.size(); ++i)
      history_key_.data()[i] = static_cast<std::uint8_t>(0x50 + i);
    // owe() writes its records against page 1.
    stores_.page(id(1), "a.md");
    client_.emplace(signed_in());
    // Order matters here: the relay is built on the client, and the recording wrapper refers to
    // the relay. The members are declared in the same order, so they are destroyed in reverse.
    relay_.emplace(*client_, tally_, generation_, kRoot);
    fetching_.emplace(*relay_);
  }

  // The context goes through the recording wrapper, while upload() talks to `relay_` directly, so
  // `reads` and `alter` concern fetching alone. The state is a parameter because it holds the
  // parked parts: passing a new one plays a restart.
  HistoryLaneContext lane(state::SyncState& state) {
    return HistoryLaneContext{*fetching_,
                              stores_.db,
                              stores_.account,
                              stores_.sync,
                              state,
                              std::string(kVaultId),
                              &history_key_,
                              stores_.clock,
                              kGeneration,
                              kPlane,
                              kActor,
                              false,
                              stores_.recording_fold()};
  }
  // Uses the state that lasts for the whole test, so parts parked by one call are there for the
  // next.
  Result<void> fetch() { return fetch_in(stores_.state); }
  Result<void> fetch_in(state::SyncState& state) {
    // A new budget for each call makes each call a round of its own; what carries over is the
    // database and `state`.
    TransferBudget budget{*fetching_};
    return transfer::fetch_owed(lane(state), budget);
  }

  // Seals `text` as the blob and stores it on the relay, whole or in parts.
  void upload(const Id16& blob, std::string_view text, std::uint8_t nonce_fill = 0x77) {
    // The plane, the blob id and the nonce all go into the seal, so the record made by owe() has
    // to name the same three for the text to open.
    const auto ciphertext = sync_protocol::seal::seal_history_blob(
        history_key_, blob_nonce(nonce_fill), kPlane, blob, bytes_of(text));
    // The choice goes by the sealed size, which is larger than the text.
    if (ciphertext.size() <= transfer::kLargestOneRequestBlob) {
      auto put = relay_->put_history_blob(
          kGeneration, blob,
          sync_protocol::history_frame::encode_sealed_blob(blob_nonce(nonce_fill), ciphertext));
      // Two checks: the Result says whether the exchange worked, and index 0 is the relay's
      // acceptance rather than a refusal.
      ASSERT_TRUE(put && put->index() == 0) << message_of(put);
      return;
    }
    // The session is told the hash and length of the whole ciphertext and its nonce up front, so
    // the parts that follow carry bare bytes under the returned token.
    auto token = relay_->open_history_session(
        kGeneration, blob,
        {sync_protocol::sha256(ciphertext), ciphertext.size(), blob_nonce(nonce_fill)});
    ASSERT_TRUE(token && token->index() == 0) << message_of(token);
    for (std::size_t at = 0; at < ciphertext.size(); at += transfer::kPartSize) {
      // The last part may be shorter; without the min, subspan would run past the end of the
      // ciphertext.
      const std::size_t n = std::min(transfer::kPartSize, ciphertext.size() - at);
      auto part = relay_->put_history_part(kGeneration, blob, std::get<0>(*token), at,
                                           std::span(ciphertext).subspan(at, n));
      ASSERT_TRUE(part && part->index() == 0) << message_of(part);
    }
    auto done = relay_->commit_history_blob(kGeneration, blob, std::get<0>(*token));
    ASSERT_TRUE(done && done->index() == 0) << message_of(done);
  }

  // A peer's record of page 1 owing the text `named` (by its hash and
  // length) from the blob.
  void owe(std::int64_t seq, const Id16& blob, std::string_view named, std::uint64_t blob_len = 0,
           std::uint8_t nonce_fill = 0x77) {
    auto r = stores_.revision(id(1), seq, 1000 + seq);
    r.plane = kPlane;
    // Another actor's record, not our own and already shared: the shape of a row that came from
    // the relay rather than one waiting to be published.
    r.actor = 3;
    r.own = false;
    r.shared = 1;
    r.content_state = "owed";
    // The locator describes the plain text, not the ciphertext. Nothing ties `named` to what was
    // uploaded, which lets a test name a wrong hash or a blob that does not exist. A `blob_len` of
    // 0 means the length of `named`.
    r.blob = history::capture::BlobLocator{
        blob, blob_nonce(nonce_fill), static_cast<std::int64_t>(blob_len ? blob_len : named.size()),
        history::capture::content_address(bytes_of(named))};
    stores_.insert(r);
  }

  std::string rows(std::string_view sql) { return nolvi::test::sql_rows(stores_.conn(), sql); }
  // One line per record: "1|owed|1|1" is seq 1, still owed, marked missing so that it is not asked
  // for again, with its blob id kept. "1|owed|0|1" is still waiting to be fetched.
  std::string states() {
    return rows(
        "SELECT seq, content_state, blob_missing, blob IS NOT NULL FROM history_records ORDER BY "
        "seq");
  }

  LaneStores stores_;
  sync_protocol::Key history_key_;
  std::optional<relay_client::RelayClient> client_;
  std::optional<RoundHistoryRelay> relay_;
  std::optional<FetchRelay> fetching_;
};

// ---- Texts that arrive ----

TEST_F(HistoryLaneFetch, OneReadServesEveryRecordNamingTheBlob) {
  upload(id(4), "the shared text");
  owe(1, id(4), "the shared text");
  owe(2, id(4), "the shared text");
  // A row waiting for publication that names the same blob.
  owe(3, id(4), "the shared text");
  // owe() makes shared rows, so this one is turned into a pending row after the insert.
  stores_.exec("UPDATE history_records SET shared = 0, nonce = randomblob(24) WHERE seq = 3");
  log::CaptureLog logs;
  auto done = fetch();
  ASSERT_TRUE(done) << message_of(done);
  EXPECT_EQ(fetching_->reads, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(rows("SELECT bytes, utf8 FROM history_content"), "the shared text|1\n");
  // Rows on the relay keep their blob; a pending one seals its own later.
  EXPECT_EQ(states(), "1|present|0|1\n2|present|0|1\n3|present|0|0\n");
  // All three rows must point at the one stored text. The column holds the raw hash, hence the hex
  // literal.
  EXPECT_EQ(rows("SELECT count(*) FROM history_records WHERE content = x'" +
                 sync_protocol::hex_lower(
                     history::capture::content_address(bytes_of("the shared text"))) +
                 "'"),
            "3\n");
  // Nothing is left to ask for.
  ASSERT_TRUE(fetch());
  EXPECT_EQ(fetching_->reads.size(), 1u);
  EXPECT_TRUE(logs.with_message(transfer::kTextUnreadable).empty());
  EXPECT_TRUE(logs.with_message(transfer::kFetchBudgetSpent).empty());
}

TEST_F(HistoryLaneFetch, NothingOwedAsksNothing) {
  log::CaptureLog logs;
  ASSERT_TRUE(fetch());
  EXPECT_TRUE(fetching_->reads.empty());
  EXPECT_TRUE(logs.with_message(transfer::kFetchBudgetSpent).empty());
}

TEST_F(HistoryLaneFetch, ASpentBudgetLeavesTheRestForTheNextRound) {
  upload(id(4), "one");
  owe(1, id(4), "one");
  log::CaptureLog logs;
  // The second argument starts the budget with the round's whole byte allowance already used, so
  // the step stops on bytes although the relay's deadline has not passed.
  TransferBudget spent{*fetching_, kTransferBytesPerRound};
  ASSERT_TRUE(transfer::fetch_owed(lane(stores_.state), spent));
  EXPECT_TRUE(fetching_->reads.empty());
  EXPECT_EQ(logs.with_message(transfer::kFetchBudgetSpent).size(), 1u);
  // Not marked missing, so a later round will still ask for it.
  EXPECT_EQ(states(), "1|owed|0|1\n");
}

TEST_F(HistoryLaneFetch, TheLargestTextArrivesInPartsAndALargerOneIsNotAskedFor) {
  const std::string largest(transfer::kLargestText, 'z');
  upload(id(4), largest);
  owe(1, id(4), largest);
  // One byte over the limit. Its length alone rules it out, so no read for it appears below.
  owe(2, id(5), "never uploaded", transfer::kLargestText + 1);
  log::CaptureLog logs;
  ASSERT_TRUE(fetch());
  // Four slices cover 4,128,768 bytes of a text of 4,194,304, so a fifth read brings the rest
  // together with what sealing added.
  EXPECT_EQ(fetching_->reads, (std::vector<std::uint64_t>{0, kFrameSlice, 2 * kFrameSlice,
                                                          3 * kFrameSlice, 4 * kFrameSlice}));
  EXPECT_EQ(states(), "1|present|0|1\n2|owed|1|1\n");
  EXPECT_EQ(rows("SELECT length(bytes) FROM history_content"), "4194304\n");
  const auto aside = logs.with_message(transfer::kTextUnreadable);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].field("why"), std::string(transfer::kDidNotOpen));
}

// ---- Texts set aside ----

TEST_F(HistoryLaneFetch, TextsThatDoNotCheckOutAreSetAside) {
  struct Case {
    const char* name;
    std::function<void(frames::Part&)> alter;
    std::string_view named;
    std::string_view why;
  };
  const Case cases[] = {
      {"another hash", nullptr, "a different text", transfer::kHashDiffers},
      {"a part at a wrong offset", [](frames::Part& p) { p.offset += 1; }, "the text",
       transfer::kDidNotOpen},
      {"a part under another nonce", [](frames::Part& p) { p.nonce[0] ^= 1; }, "the text",
       transfer::kDidNotOpen},
      {"a ciphertext that does not open", [](frames::Part& p) { p.bytes[0] ^= 1; }, "the text",
       transfer::kDidNotOpen},
  };
  // Each case takes a new blob id, from 11 on, so nothing stored or parked under an earlier one
  // can affect it.
  std::uint8_t blob = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stores_.exec("DELETE FROM history_records");
    fetching_->reads.clear();
    fetching_->alter = c.alter;
    upload(id(++blob), "the text");
    owe(1, id(blob), c.named);
    // The count adds up over the cases, which share one database, so the check is on the step from
    // this value.
    const auto before = stores_.db.health_snapshot(kVaultId).causes["unreadable-record"].count;
    log::CaptureLog logs;
    ASSERT_TRUE(fetch());
    EXPECT_EQ(states(), "1|owed|1|1\n");
    EXPECT_EQ(rows("SELECT count(*) FROM history_content"), "0\n");
    const auto aside = logs.with_message(transfer::kTextUnreadable);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].field("why"), std::string(c.why));
    EXPECT_EQ(stores_.db.health_snapshot(kVaultId).causes["unreadable-record"].count, before + 1);
    // Not asked for again.
    ASSERT_TRUE(fetch());
    // The missing mark keeps the record out of the second round, so the count stays at the single
    // read of the first.
    EXPECT_EQ(fetching_->reads.size(), 1u);
  }
}

TEST_F(HistoryLaneFetch, ATextTheRelayNoLongerHoldsIsReportedNotOwed) {
  upload(id(4), "gone soon");
  owe(1, id(4), "gone soon");
  auto deleted = relay_->delete_history_blob(kGeneration, id(4));
  ASSERT_TRUE(deleted && deleted->index() == 0) << message_of(deleted);
  log::CaptureLog logs;
  ASSERT_TRUE(fetch());
  // A text that is gone has its own message, apart from one that arrived but could not be used,
  // though both leave the row marked missing.
  EXPECT_EQ(logs.with_message(transfer::kTextGone).size(), 1u);
  EXPECT_TRUE(logs.with_message(transfer::kTextUnreadable).empty());
  EXPECT_EQ(states(), "1|owed|1|1\n");
  ASSERT_TRUE(fetch());
  EXPECT_EQ(fetching_->reads.size(), 1u);
}

// ---- Texts carried across rounds ----

TEST_F(HistoryLaneFetch, ATextCutShortResumesWhereItWasParked) {
  // Three slices of text need four reads, at 0, 1, 2 and 3 slices.
  const std::string text(3 * kFrameSlice, 'p');
  upload(id(4), text);
  owe(1, id(4), text);
  // The read at 0 goes through, then the deadline is reached and that slice is parked in the
  // lasting state.
  fetching_->deadline_after = 1;
  ASSERT_TRUE(fetch());
  EXPECT_EQ(states(), "1|owed|0|1\n");
  // A restart forgets what was held.
  state::SyncState fresh;
  // `reads` still holds the first round's entry, so a limit of 2 allows one more read. It starts
  // at 0 because the new state has nothing parked.
  fetching_->deadline_after = 2;
  ASSERT_TRUE(fetch_in(fresh));
  EXPECT_EQ(fetching_->reads, (std::vector<std::uint64_t>{0, 0}));
  // A part parked under a nonce the record no longer names is dropped.
  state::SyncState resealed;
  // The record names nonce 0x77, so these bytes belong to another sealing of the blob. Joining
  // them to the new ciphertext would give something that cannot open; a read at 0 shows they were
  // not used.
  ASSERT_TRUE(resealed.park_partial_fetch(kVaultId, id(4), {{1, 2, 3}, blob_nonce(0x78), 99}));
  fetching_->deadline_after = 3;
  ASSERT_TRUE(fetch_in(resealed));
  EXPECT_EQ(fetching_->reads, (std::vector<std::uint64_t>{0, 0, 0}));
  // The round that parked it goes on from there.
  fetching_->deadline_after.reset();
  fetching_->reads.clear();
  // Back to the lasting state, which still has the slice parked by the first call. The rounds run
  // on the other two states did not touch it.
  ASSERT_TRUE(fetch());
  EXPECT_EQ(fetching_->reads,
            (std::vector<std::uint64_t>{kFrameSlice, 2 * kFrameSlice, 3 * kFrameSlice}));
  EXPECT_EQ(states(), "1|present|0|1\n");
  EXPECT_EQ(rows("SELECT length(bytes) FROM history_content"), std::to_string(text.size()) + "\n");
}

TEST_F(HistoryLaneFetch, ARefusalEndsTheStepAndKeepsThePartialUnlessTheVaultIsUnbound) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    // First offset asked for in the next round: 0 when the parked slice was dropped, one slice
    // when it was kept.
    std::uint64_t resumes_at;
  };
  const Case cases[] = {
      {"unbound vault", 409, R"({"kind":"unbound_vault"})", 0},
      {"quota", 507, R"({"kind":"quota"})", kFrameSlice},
  };
  const std::string text(2 * kFrameSlice, 'r');
  upload(id(4), text);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stores_.exec("DELETE FROM history_records");
    owe(1, id(4), text);
    owe(2, id(5), "asked for after");
    // A state per case, so the second case cannot resume from what the first one parked.
    state::SyncState round;
    fetching_->reads.clear();
    // The first GET succeeds and puts a slice in hand, the second is refused, and the rule is then
    // used up, so the next round runs freely.
    faults({{"rules",
             {{{"method", "GET"},
               {"path", "/vaults/"},
               {"nth", 2},
               {"count", 1},
               {"status", c.status},
               {"body", c.body}}}}});
    // A refusal is not an error of the step: it returns success, and the second record is not
    // asked for in this round.
    ASSERT_TRUE(fetch_in(round));
    EXPECT_EQ(fetching_->reads, (std::vector<std::uint64_t>{0, kFrameSlice}));
    EXPECT_EQ(states(), "1|owed|0|1\n2|owed|0|1\n");
    fetching_->reads.clear();
    auto next = fetch_in(round);
    ASSERT_TRUE(next) << message_of(next);
    // front() on an empty vector is undefined, so stop here first. Just the first offset and
    // record 1 are checked, since record 2 names a blob that was never uploaded.
    ASSERT_FALSE(fetching_->reads.empty());
    EXPECT_EQ(fetching_->reads.front(), c.resumes_at);
    EXPECT_EQ(rows("SELECT content_state FROM history_records WHERE seq = 1"), "present\n");
  }
}

TEST_F(HistoryLaneFetch, ARelayFailureParksThePartialAndFailsTheStep) {
  const std::string text(2 * kFrameSlice, 'f');
  upload(id(4), text);
  owe(1, id(4), text);
  // A bare 404 without a kind in its body counts as a failure of the exchange, so unlike the
  // refusals above it makes the step itself fail.
  faults(
      {{"rules",
        {{{"method", "GET"}, {"path", "/vaults/"}, {"nth", 2}, {"count", 1}, {"status", 404}}}}});
  EXPECT_FALSE(fetch());
  fetching_->reads.clear();
  ASSERT_TRUE(fetch());
  // The slice read before the failure was kept: the next round starts at the second slice and then
  // reads the tail.
  EXPECT_EQ(fetching_->reads, (std::vector<std::uint64_t>{kFrameSlice, 2 * kFrameSlice}));
  EXPECT_EQ(states(), "1|present|0|1\n");
}

// ---- Two data roots of one account ----

class HistoryLaneTwoDevices : public VaultFixture {
 protected:
  static constexpr std::uint64_t kOtherActor = 8;

  void SetUp() override {
    VaultFixture::SetUp();
    // Both lanes are handed this same key, which is what lets B open what A sealed.
    for (std::size_t i = 0; i < history_key_.size(); ++i)
      history_key_.data()[i] = static_cast<std::uint8_t>(0x50 + i);
    // Must match the actor passed to lane() for `b_`, since the account and the context each carry
    // it.
    b_.account.set_actor(kOtherActor);
    a_.page(id(1), "big.md");
    client_.emplace(signed_in());
    relay_.emplace(*client_, tally_, generation_, kRoot);
  }

  // Each device brings its own database, state and clock but shares the relay. The real fold is
  // used here, so a polled record ends up as a row.
  HistoryLaneContext lane(LaneStores& stores, std::uint64_t actor) {
    return HistoryLaneContext{*relay_,
                              stores.db,
                              stores.account,
                              stores.sync,
                              stores.state,
                              std::string(kVaultId),
                              &history_key_,
                              stores.clock,
                              kGeneration,
                              kPlane,
                              actor,
                              false,
                              merge::fold_history_records};
  }

  // Polls the relay once and folds its answer: the answer.
  HistoryResponse poll_and_fold(LaneStores& stores, std::uint64_t actor, bool& stored) {
    auto poll = lane::poll_history(lane(stores, actor));
    EXPECT_TRUE(poll) << message_of(poll);
    // The poll can also answer with something other than records; then an empty response is
    // returned and `stored` is left as it was. Callers therefore start it at the value their check
    // would reject.
    if (!poll || !std::holds_alternative<HistoryResponse>(*poll)) return {};
    auto answer = std::get<HistoryResponse>(*poll);
    auto applied = lane::apply_history_answer(lane(stores, actor), answer);
    EXPECT_TRUE(applied) << message_of(applied);
    stored = applied && applied->first;
    return answer;
  }

  std::string rows(LaneStores& stores, std::string_view sql) {
    return nolvi::test::sql_rows(stores.conn(), sql);
  }

  LaneStores a_;
  LaneStores b_;
  sync_protocol::Key history_key_;
  std::optional<relay_client::RelayClient> client_;
  std::optional<RoundHistoryRelay> relay_;
};

TEST_F(HistoryLaneTwoDevices, RevisionsAndACheckpointReachTheOtherDevice) {
  // A page of 200 KiB travels as a blob; its checkpoint names a short text.
  const std::string big(200 * 1024, 'b');
  auto rev = a_.revision_of(id(1), 1, 1001, big);
  rev.plane = kPlane;
  rev.actor = kActor;
  // Not shared yet and given a nonce: a row ready to be published.
  rev.shared = 0;
  rev.nonce = history::capture::SealNonce{};
  rev.nonce->fill(1);
  a_.insert(rev);
  history::capture::NewRecord cp;
  cp.plane = kPlane;
  cp.actor = kActor;
  cp.seq = 2;
  cp.kind = "checkpoint";
  cp.page = id(1);
  cp.minted_at_ms = 1002;
  cp.at_ms = 1001;
  cp.checkpoint_id = id(9);
  cp.label = "first draft";
  cp.content = a_.content("first draft text");
  cp.content_state = "present";
  cp.shared = 0;
  cp.nonce = history::capture::SealNonce{};
  // Differs from the revision's nonce, because both are sealed under one key.
  cp.nonce->fill(2);
  a_.insert(cp);
  TransferBudget budget_a{*relay_};
  auto published = publish::publish_history(lane(a_, kActor), budget_a);
  ASSERT_TRUE(published) << message_of(published);
  // The rest depends on both records having reached the relay, so the test ends here if either did
  // not.
  ASSERT_EQ(rows(a_, "SELECT seq, shared FROM history_records ORDER BY seq"), "1|1\n2|1\n");

  bool stored = false;
  const HistoryResponse answer = poll_and_fold(b_, kOtherActor, stored);
  EXPECT_TRUE(stored);
  ASSERT_EQ(answer.records.size(), 2u);
  ASSERT_TRUE(answer.through);
  // The checkpoint's text came inside its record and is there at once; the 200 KiB revision
  // brought just a locator, and its text is owed until the fetch below.
  EXPECT_EQ(rows(b_, "SELECT seq, content_state FROM history_records ORDER BY seq"),
            "1|owed\n2|present\n");
  TransferBudget budget_b{*relay_};
  auto fetched = transfer::fetch_owed(lane(b_, kOtherActor), budget_b);
  ASSERT_TRUE(fetched) << message_of(fetched);

  const std::string texts =
      "SELECT seq, kind, content_state, hex(content), label FROM history_records ORDER BY seq";
  // Comparing the two devices' rows covers the content hashes as well, so B must have ended up
  // with the very same texts.
  EXPECT_EQ(rows(b_, texts), rows(a_, texts));
  EXPECT_EQ(rows(b_, "SELECT count(*) FROM history_records WHERE own = 0 AND shared = 1"), "2\n");
  // The 16 bytes are the checkpoint's text and the 204800 the page, 200 * 1024.
  EXPECT_EQ(rows(b_, "SELECT length(bytes) FROM history_content ORDER BY length(bytes)"),
            "16\n204800\n");
  // The cursor stands where the answer ended, so B's next poll goes on after it.
  EXPECT_EQ(rows(b_, "SELECT after FROM history_cursor"), std::to_string(*answer.through) + "\n");

  // A finds its own records already shared.
  bool stored_back = true;
  // The relay hands A its own records back; folding them must store nothing new and must not turn
  // them into a peer's rows.
  poll_and_fold(a_, kActor, stored_back);
  EXPECT_FALSE(stored_back);
  EXPECT_EQ(rows(a_, "SELECT seq, own, shared FROM history_records ORDER BY seq"),
            "1|1|1\n2|1|1\n");
}

}  // namespace
}  // namespace nolvi::features::sync::drive::history_lane::testing

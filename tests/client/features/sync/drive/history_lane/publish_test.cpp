// Publication of this device's history records against a real relay on
// loopback with the vault bound to its root: batches and their verdicts,
// holds and the probe, refusals and owed deletes, and the texts that travel
// as blobs, whole or in parts. Verdicts the relay gives only under load or
// on a full account come from its fault script.

#include <gtest/gtest.h>

#include <httplib.h>

#include <functional>
#include <ostream>

#include "client/base/log_capture.hpp"
#include "tests/client/features/sync/drive/history_lane/lane_fixture.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"
#include "tests/client/support/child_process.hpp"

namespace nolvi::features::sync::drive::history_lane::testing {
namespace {

using history::test::id;
using relay_client::testing::VaultFixture;
namespace frame = sync_protocol::history_frame;

// The lane's relay with what each push carried noted.
class CountingRelay final : public HistoryRelay {
 public:
  explicit CountingRelay(HistoryRelay& inner) : inner_(inner) {}

  std::vector<std::size_t> writes;
  // The seq of every record written, in the order they went.
  std::vector<std::uint64_t> written;
  std::vector<std::size_t> deletes;
  // The page cursor of each request (none for another mode than a poll).
  std::vector<std::optional<std::uint64_t>> page_cursors;
  std::function<bool()> spent = [] { return false; };
  // Called before each push goes out, and once its answer is back.
  std::function<void()> before_push = [] {};
  std::function<void()> after_push = [] {};

  Result<relay_client::BatchResponse> exchange_batch(
      const relay_client::BatchRequest& request) override {
    before_push();
    writes.push_back(request.history ? request.history->writes.size() : 0);
    if (request.history) {
      for (const auto& w : request.history->writes) written.push_back(w.seq);
    }
    deletes.push_back(request.history ? request.history->deletes.size() : 0);
    const auto* poll = std::get_if<relay_client::batch_mode::Poll>(&request.mode);
    page_cursors.push_back(poll ? std::optional(poll->after) : std::nullopt);
    auto answer = inner_.exchange_batch(request);
    after_push();
    return answer;
  }
  bool budget_spent() const override { return spent() || inner_.budget_spent(); }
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
    return inner_.get_history_frame(vault, blob, offset);
  }
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>> delete_history_blob(
      const Id16& vault, const Id16& blob) override {
    return inner_.delete_history_blob(vault, blob);
  }

 private:
  HistoryRelay& inner_;
};

// A text of `n` bytes.
std::string text_of(std::size_t n, char fill = 'x') { return std::string(n, fill); }

class HistoryLanePublish : public VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    for (std::size_t i = 0; i < history_key_.size(); ++i)
      history_key_.data()[i] = static_cast<std::uint8_t>(0x50 + i);
    stores_.page(id(1), "a.md");
    stores_.page(id(2), "b.md");
    connect(relay().url());
  }

  void connect(const std::string& url) {
    counting_.reset();
    relay_.reset();
    client_.emplace(signed_in(url));
    relay_.emplace(*client_, tally_, generation_, kRoot);
    counting_.emplace(*relay_);
  }

  HistoryLaneContext lane(bool probe = false) {
    return HistoryLaneContext{*counting_,
                              stores_.db,
                              stores_.account,
                              stores_.sync,
                              stores_.state,
                              std::string(kVaultId),
                              &history_key_,
                              stores_.clock,
                              kGeneration,
                              kPlane,
                              kActor,
                              probe,
                              stores_.recording_fold()};
  }

  Result<publish::PublishResult> publish(bool probe = false, std::uint64_t moved = 0) {
    TransferBudget budget{*counting_, moved};
    return publish::publish_history(lane(probe), budget);
  }

  // A pending revision of this device holding `text`; its seal nonce is
  // made of its seq.
  void pending(std::int64_t seq, std::string_view text, std::string kind = "revision",
               std::uint8_t page = 1, std::int64_t minted_at_ms = 0) {
    auto r = stores_.revision_of(id(page), seq, minted_at_ms ? minted_at_ms : 1000 + seq, text);
    r.plane = kPlane;
    r.actor = kActor;
    r.shared = 0;
    history::capture::SealNonce nonce{};
    nonce.fill(static_cast<std::uint8_t>(seq));
    r.nonce = nonce;
    if (kind == "forget") {
      r.kind = "forget";
      r.path.reset();
      r.revision_kind.reset();
      r.actors.reset();
      r.provenance.reset();
      r.content.reset();
      r.content_state.reset();
    }
    stores_.insert(r);
  }

  std::string rows(const std::string& sql) { return stores_.text(sql).value_or(""); }
  std::string states() {
    return rows(
        "SELECT group_concat(seq || ':' || shared || ':' || (nonce IS NULL), ' ') FROM (SELECT * "
        "FROM history_records ORDER BY seq)");
  }

  // The seqs of this device's records the relay holds, in order.
  std::string relay_seqs() {
    relay_client::RelayClient reader = signed_in();
    relay_client::BatchRequest poll{kVault, relay_client::batch_mode::Poll{0}, {}, {}, {}};
    poll.history.emplace();
    poll.history->after = 0;
    auto answer = relay_client::post_sync_batch(scope(reader), poll);
    if (!answer || !answer->history) return "no answer";
    std::set<std::uint64_t> seqs;
    for (const auto& r : answer->history->records) seqs.insert(r.seq);
    std::string out;
    for (std::uint64_t seq : seqs) out += (out.empty() ? "" : ",") + std::to_string(seq);
    return out;
  }

  // The relay answers the next `count` pushes with `body`.
  void answer_pushes(const std::string& body, int count = 1) {
    faults({{"rules",
             {{{"method", "POST"},
               {"path", "/sync"},
               {"count", count},
               {"status", 200},
               {"body", body}}}}});
  }

  void owe_delete(std::uint64_t actor, std::int64_t seq, std::optional<std::int64_t> gate) {
    auto st = stores_.conn().prepare(
        "INSERT INTO history_relay_deletes (plane, actor, seq, gate_actor, gate_seq) VALUES (?1, "
        "?2, ?3, ?4, ?5)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_blob(1, kPlane));
    ASSERT_TRUE(st->bind_blob(2, history::capture::actor_blob(actor)));
    ASSERT_TRUE(st->bind(3, seq));
    if (gate) {
      ASSERT_TRUE(st->bind_blob(4, history::capture::actor_blob(kActor)));
      ASSERT_TRUE(st->bind(5, *gate));
    } else {
      ASSERT_TRUE(st->bind_null(4));
      ASSERT_TRUE(st->bind_null(5));
    }
    ASSERT_TRUE(st->run());
  }

  LaneStores stores_;
  sync_protocol::Key history_key_;
  std::optional<relay_client::RelayClient> client_;
  std::optional<RoundHistoryRelay> relay_;
  std::optional<CountingRelay> counting_;
};

// ---- Batches ----

TEST_F(HistoryLanePublish, SendsNothingWithNothingPending) {
  auto done = publish();
  ASSERT_TRUE(done) << message_of(done);
  EXPECT_FALSE(done->stop);
  EXPECT_TRUE(counting_->writes.empty());
  EXPECT_TRUE(sent("POST", "/sync").empty());
}

TEST_F(HistoryLanePublish, PushesAtMost256RecordsAPush) {
  for (std::int64_t seq = 1; seq <= 600; ++seq) pending(seq, text_of(200 + seq % 7));
  auto done = publish();
  ASSERT_TRUE(done) << message_of(done);
  EXPECT_EQ(counting_->writes, (std::vector<std::size_t>{256, 256, 88}));
  EXPECT_EQ(sent("POST", "/sync").size(), 3u);
  EXPECT_EQ(rows("SELECT count(*) FROM history_records WHERE shared = 1 AND nonce IS NULL"), "600");
  // Nothing is left to send.
  ASSERT_TRUE(publish());
  EXPECT_EQ(counting_->writes.size(), 3u);
}

TEST_F(HistoryLanePublish, ACrashBetweenPushesLosesAndDuplicatesNoRecord) {
  // Texts of 10,000 bytes: about a dozen records a push, so one load of
  // pending records goes out in three pushes.
  constexpr std::int64_t kRecords = 30;
  for (std::int64_t seq = 1; seq <= kRecords; ++seq) pending(seq, text_of(10'000, 'a' + seq % 26));
  // The program dies as its third push is about to go: the relay has
  // stored the first two, and whatever was committed here is what a
  // restart finds.
  const auto crashed = nolvi::test::run_child(stores_.dir.path(), [&] {
    connect(relay().url());
    counting_->before_push = [&] {
      if (counting_->writes.size() == 2) ::_exit(42);
    };
    (void)publish();
    return 1;
  });
  ASSERT_EQ(crashed.status, 42) << crashed.err;
  EXPECT_NE(states().find(":0:0"), std::string::npos) << "records were left pending";

  connect(relay().url());
  auto resumed = publish();
  ASSERT_TRUE(resumed) << message_of(resumed);
  EXPECT_EQ(rows("SELECT count(*) FROM history_records WHERE shared = 1 AND nonce IS NULL"),
            std::to_string(kRecords));

  // The relay holds each record once, numbered once: a record sent again
  // after the crash was the same record, not a second entry.
  relay_client::RelayClient reader = signed_in();
  relay_client::BatchRequest poll{kVault, relay_client::batch_mode::Poll{0}, {}, {}, {}};
  poll.history.emplace();
  poll.history->after = 0;
  auto answer = relay_client::post_sync_batch(scope(reader), poll);
  ASSERT_TRUE(answer) << message_of(answer);
  ASSERT_TRUE(answer->history);
  std::set<std::uint64_t> seqs;
  for (const auto& r : answer->history->records) {
    EXPECT_EQ(r.actor, kActor);
    seqs.insert(r.seq);
  }
  EXPECT_EQ(answer->history->records.size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(answer->history->through, static_cast<std::uint64_t>(kRecords));
}

TEST_F(HistoryLanePublish, ALostAnswerIsResentByteForByte) {
  pending(1, "first");
  connect(relay().front_url());
  faults({{"front", {{{"action", "drop_answer"}, {"method", "POST"}, {"path", "/sync"}}}}});
  auto lost = publish();
  auto second = publish();
  ASSERT_TRUE(second) << message_of(second);
  const auto pushes = sent("POST", "/sync");
  ASSERT_GE(pushes.size(), 2u) << message_of(lost);
  EXPECT_EQ(pushes[0]["body_sha256"], pushes[1]["body_sha256"]);
  EXPECT_EQ(states(), "1:1:1");
}

TEST_F(HistoryLanePublish, WhatTheRelayStoredIsMarkedWhenALaterPushFails) {
  // Three pushes of one load; the relay refuses the third with the
  // write refusal, after storing the first two.
  constexpr std::int64_t kRecords = 30;
  for (std::int64_t seq = 1; seq <= kRecords; ++seq) pending(seq, text_of(10'000, 'a' + seq % 26));
  counting_->before_push = [&] {
    if (counting_->writes.size() == 2) answer_pushes(R"({"verdict":"write_refused"})");
  };
  auto done = publish();
  ASSERT_FALSE(done);
  EXPECT_EQ(relay_client::untraced(done.error()).message(),
            CommandError::write_refused().message());
  ASSERT_EQ(counting_->writes.size(), 3u);
  const std::size_t stored = counting_->writes[0] + counting_->writes[1];
  std::string expected;
  for (std::int64_t seq = 1; seq <= kRecords; ++seq) {
    if (!expected.empty()) expected += ' ';
    expected += std::to_string(seq) + (static_cast<std::size_t>(seq) <= stored ? ":1:1" : ":0:0");
  }
  EXPECT_EQ(states(), expected);
}

TEST_F(HistoryLanePublish, EachRecordOfSeveralLoadsIsWrittenOnce) {
  // More records than one load reads: the second load must not read the
  // first one's stored records again.
  constexpr std::uint64_t kRecords = 600;
  for (std::uint64_t seq = 1; seq <= kRecords; ++seq) {
    pending(static_cast<std::int64_t>(seq), text_of(200 + seq % 7));
  }
  // A lane that sends a record twice is stopped instead of left to loop.
  counting_->before_push = [&] {
    if (counting_->written.size() >= kRecords) answer_pushes(R"({"verdict":"write_refused"})");
  };
  auto done = publish();
  ASSERT_TRUE(done) << message_of(done);
  std::vector<std::uint64_t> expected(kRecords);
  for (std::uint64_t i = 0; i < kRecords; ++i) expected[i] = i + 1;
  EXPECT_EQ(counting_->written, expected);
  EXPECT_EQ(rows("SELECT count(*) FROM history_records WHERE shared = 1 AND nonce IS NULL"), "600");
}

// Record 1 goes out in the first push of a load of three. A retention pass
// or a forget on another thread removes it before the load's marks are
// committed, while its row still reads as never sent: right after the
// relay's answer, or later in the load.
struct RemovalCase {
  std::string name;
  bool after_answer;
  bool forget;
  friend std::ostream& operator<<(std::ostream& out, const RemovalCase& c) { return out << c.name; }
};

class HistoryLaneRemovedBeforeMark : public HistoryLanePublish,
                                     public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(HistoryLaneRemovedBeforeMark, TheRelayDeletesItToo) {
  const RemovalCase& c = GetParam();
  constexpr std::int64_t kRecords = 30;
  for (std::int64_t seq = 1; seq <= kRecords; ++seq) pending(seq, text_of(10'000, 'a' + seq % 26));
  if (c.forget) pending(kRecords + 1, "", "forget", 1, 9'000);
  const history::thin::PruneScope scope{1, kPlane};
  bool removed = false;
  auto remove = [&] {
    if (removed || counting_->writes.empty()) return;
    removed = true;
    if (c.forget) {
      auto r = history::thin::apply_forgets(stores_.conn(), std::vector{id(1)}, scope);
      ASSERT_TRUE(r) << r.error().message();
    } else {
      auto r = history::db::prune::delete_records(
          stores_.conn(), {history::thin::Coordinate{kPlane, kActor, 1}}, scope, std::nullopt);
      ASSERT_TRUE(r) << r.error().message();
    }
  };
  if (c.after_answer) {
    counting_->after_push = remove;
  } else {
    counting_->before_push = [&] {
      if (counting_->writes.size() == 1) remove();
    };
  }
  auto done = publish();
  ASSERT_TRUE(done) << message_of(done);
  ASSERT_TRUE(removed);
  ASSERT_GE(counting_->writes.size(), 3u);
  EXPECT_EQ(rows("SELECT count(*) FROM history_records WHERE seq = 1"), "0");
  // What the relay holds is what is left here; nothing stays owed.
  EXPECT_EQ(relay_seqs(), rows("SELECT group_concat(seq) FROM (SELECT seq FROM history_records "
                               "WHERE shared = 1 ORDER BY seq)"));
  EXPECT_EQ(rows("SELECT count(*) FROM history_relay_deletes"), "0");
}

INSTANTIATE_TEST_SUITE_P(Windows, HistoryLaneRemovedBeforeMark,
                         ::testing::Values(RemovalCase{"RetentionAfterTheAnswer", true, false},
                                           RemovalCase{"RetentionLaterInTheLoad", false, false},
                                           RemovalCase{"ForgetAfterTheAnswer", true, true},
                                           RemovalCase{"ForgetLaterInTheLoad", false, true}),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) {
                           return info.param.name;
                         });

TEST_F(HistoryLanePublish, ADeleteOwedAtTheMarkWaitsBehindTheForgetThatRemovedIt) {
  // Texts of 70,000 bytes go one a push: record 1 alone, then record 2
  // (page 2) with the forget of page 1.
  pending(1, text_of(70'000, 'a'));
  pending(2, text_of(70'000, 'b'), "revision", 2);
  pending(3, "", "forget", 1, 9'000);
  counting_->after_push = [&] {
    if (counting_->writes.size() != 1) return;
    // The relay stored record 1; the forget removes it here before its mark.
    auto r = history::thin::apply_forgets(stores_.conn(), std::vector{id(1)},
                                          history::thin::PruneScope{1, kPlane});
    ASSERT_TRUE(r) << r.error().message();
  };
  counting_->before_push = [&] {
    if (counting_->writes.size() != 1) return;
    // The forget's push is answered "deferred", so the forget is held here.
    answer_pushes(R"({"verdict":"ok","history":{"writes":[{"actor":7,"seq":2,"outcome":)"
                  R"("deferred"},{"actor":7,"seq":3,"outcome":"deferred"}]}})");
  };
  auto held = publish();
  ASSERT_TRUE(held) << message_of(held);
  EXPECT_EQ(counting_->writes, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(states(), "2:0:0 3:0:0");
  // Record 1's delete is owed behind the forget and stays owed: the relay
  // still holds it while the forget has not reached the relay.
  EXPECT_EQ(rows("SELECT d.seq || ':' || d.gate_seq || ':' || (d.gate_actor = f.actor) FROM "
                 "history_relay_deletes d, history_records f WHERE f.seq = 3"),
            "1:3:1");
  EXPECT_EQ(relay_seqs(), "1");

  counting_->after_push = [] {};
  counting_->before_push = [] {};
  auto done = publish();
  ASSERT_TRUE(done) << message_of(done);
  // The forget goes first, the delete in a push of its own after it.
  EXPECT_EQ(counting_->writes, (std::vector<std::size_t>{1, 2, 2, 0}));
  EXPECT_EQ(counting_->deletes, (std::vector<std::size_t>{0, 0, 0, 1}));
  EXPECT_EQ(relay_seqs(), "2,3");
  EXPECT_EQ(rows("SELECT count(*) FROM history_relay_deletes"), "0");
}

// ---- Verdicts ----

TEST_F(HistoryLanePublish, ARecordWithoutAVerdictWaitsWithItsNonce) {
  pending(1, "one");
  pending(2, "two");
  answer_pushes(
      R"({"verdict":"ok","history":{"writes":[{"actor":7,"seq":1,"outcome":"stored"}]}})");
  log::CaptureLog log;
  auto done = publish();
  ASSERT_TRUE(done) << message_of(done);
  EXPECT_EQ(counting_->writes, (std::vector<std::size_t>{2}));
  EXPECT_EQ(states(), "1:1:1 2:0:0");
  const auto warned = log.with_message(publish::kNoVerdict);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("seq"), "2");
}

TEST_F(HistoryLanePublish, AnswersThatDoNotFitAPushFailIt) {
  pending(1, "one");
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"verdict":"ok"})", "sync error: a history push was not answered on its plane"},
      {R"({"verdict":"cursor_over_advanced"})",
       "sync error: the relay gave an answer that doesn't fit a history push (CursorOverAdvanced)"},
      {R"({"verdict":"foreign_vault"})",
       "sync error: the relay gave an answer that doesn't fit a history push (ForeignVault)"},
  };
  for (const Case& c : cases) {
    answer_pushes(c.body);
    auto done = publish();
    EXPECT_EQ(message_of(done), c.error) << c.body;
  }
  answer_pushes(R"({"verdict":"write_refused"})");
  auto refused = publish();
  ASSERT_FALSE(refused);
  EXPECT_EQ(relay_client::untraced(refused.error()).message(),
            CommandError::write_refused().message());
  EXPECT_EQ(states(), "1:0:0");
}

TEST_F(HistoryLanePublish, AWithheldPushKeepsEverythingPendingAndAsksForAFollowUp) {
  pending(1, "one");
  pending(2, "two");
  owe_delete(3, 1, std::nullopt);
  answer_pushes(R"({"verdict":"push_withheld"})");
  auto done = publish();
  ASSERT_TRUE(done) << message_of(done);
  EXPECT_EQ(counting_->writes, (std::vector<std::size_t>{2}));
  EXPECT_EQ(states(), "1:0:0 2:0:0");
  auto marked = stores_.state.take_history_behind(kVaultId);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(*marked);
}

TEST_F(HistoryLanePublish, AQuotaHoldPausesThePlaneUntilAProbeIsStored) {
  pending(1, "a longer text");
  pending(2, "mid");
  pending(3, "", "forget");
  owe_delete(3, 9, std::nullopt);
  answer_pushes(R"({"verdict":"ok","history":{"writes":[{"actor":7,"seq":1,"outcome":"quota"},)"
                R"({"actor":7,"seq":2,"outcome":"quota"},{"actor":7,"seq":3,"outcome":"quota"}],)"
                R"("deletes":"deferred"}})");
  {
    log::CaptureLog log;
    ASSERT_TRUE(publish());
    EXPECT_EQ(rows("SELECT reason FROM history_paused"), "quota");
    ASSERT_EQ(log.with_message(publish::kNoRoom).size(), 1u);
    EXPECT_EQ(log.with_message(publish::kNoRoom)[0].field("reason"), "quota");
    // The deletes went with the first push; the hold sent nothing more.
    EXPECT_EQ(counting_->writes, (std::vector<std::size_t>{3}));
    EXPECT_EQ(counting_->deletes, (std::vector<std::size_t>{1}));
  }
  // Without the probe flag only the owed deletes go.
  ASSERT_TRUE(publish());
  EXPECT_EQ(counting_->writes.back(), 0u);
  EXPECT_EQ(counting_->deletes.back(), 1u);
  EXPECT_EQ(states(), "1:0:0 2:0:0 3:0:0");
  // With it, the forget goes first as the probe, and once it is stored the
  // rest follow in the same run.
  log::CaptureLog log;
  const std::size_t before = counting_->writes.size();
  ASSERT_TRUE(publish(true));
  EXPECT_EQ(std::vector<std::size_t>(counting_->writes.begin() + before, counting_->writes.end()),
            (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(log.with_message(publish::kProbeStored).size(), 1u);
  EXPECT_EQ(rows("SELECT count(*) FROM history_paused"), "0");
  EXPECT_EQ(states(), "1:1:1 2:1:1 3:1:1");
  EXPECT_EQ(rows("SELECT count(*) FROM history_relay_deletes"), "0");
}

TEST_F(HistoryLanePublish, OtherHoldsWait) {
  {
    SCOPED_TRACE("a plane paused for an update sends nothing at all");
    pending(1, "one");
    owe_delete(3, 1, std::nullopt);
    ASSERT_TRUE(history::db::pause_plane(stores_.db, kVaultId, kPlane,
                                         history::db::PauseReason::Update, 5));
    ASSERT_TRUE(publish(true));
    EXPECT_TRUE(counting_->writes.empty());
    stores_.exec("DELETE FROM history_paused");
  }
  {
    SCOPED_TRACE("a reset's undo window");
    answer_pushes(
        R"({"verdict":"ok","history":{"writes":[{"actor":7,"seq":1,"outcome":"deferred"}]}})");
    log::CaptureLog log;
    ASSERT_TRUE(publish());
    EXPECT_EQ(log.with_message(publish::kResetWindowWaits).size(), 1u);
    EXPECT_EQ(states(), "1:0:0");
    EXPECT_EQ(rows("SELECT count(*) FROM history_paused"), "0");
  }
  {
    SCOPED_TRACE("a pause with nothing pending is lifted");
    stores_.exec("UPDATE history_records SET shared = 1, nonce = NULL");
    ASSERT_TRUE(history::db::pause_plane(stores_.db, kVaultId, kPlane,
                                         history::db::PauseReason::Capped, 5));
    ASSERT_TRUE(publish());
    EXPECT_EQ(rows("SELECT count(*) FROM history_paused"), "0");
  }
}

// ---- Refusals and owed deletes ----

TEST_F(HistoryLanePublish, ARefusedForgetHandsItsDeletesToTheNextForget) {
  // Page 1: forget 1 refused, forget 2 pending. Page 2: forget 3 refused,
  // forget 4 already on the relay.
  pending(1, "", "forget", 1, 100);
  pending(2, "", "forget", 1, 200);
  pending(3, "", "forget", 2, 100);
  pending(4, "", "forget", 2, 200);
  stores_.exec("UPDATE history_records SET shared = 1, nonce = NULL WHERE seq = 4");
  owe_delete(3, 10, 1);
  owe_delete(3, 11, 3);
  answer_pushes(R"({"verdict":"ok","history":{"writes":[{"actor":7,"seq":1,"outcome":"refused",)"
                R"("sentence":"no"},{"actor":7,"seq":2,"outcome":"deferred"},)"
                R"({"actor":7,"seq":3,"outcome":"other","sentence":"odd"}]}})");
  log::CaptureLog log;
  ASSERT_TRUE(publish());
  EXPECT_EQ(log.with_message(publish::kRecordRefused).size(), 2u);
  EXPECT_EQ(states(), "1:2:1 2:0:0 3:2:1 4:1:1");
  // The delete gated on forget 3 was freed and went in the deletes push.
  EXPECT_EQ(rows("SELECT group_concat(seq || ':' || COALESCE(gate_seq, '-'), ' ') FROM "
                 "history_relay_deletes"),
            "10:2");
  EXPECT_EQ(counting_->deletes.back(), 1u);
  const auto health = stores_.db.health_snapshot(kVaultId);
  ASSERT_TRUE(health.causes.contains("publish-refused"));
  EXPECT_EQ(health.causes.at("publish-refused").count, 2u);
}

TEST_F(HistoryLanePublish, ADeleteGatedOnAForgetStoredThisRunGoesInTheSecondDeletesPush) {
  pending(1, "", "forget");
  owe_delete(3, 5, std::nullopt);
  owe_delete(3, 6, 1);
  ASSERT_TRUE(publish());
  EXPECT_EQ(counting_->writes, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(counting_->deletes, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(rows("SELECT count(*) FROM history_relay_deletes"), "0");
}

// ---- The page cursor of the lane's requests ----

// The lane reads nothing of an answer's changed pages: once the relay
// answered with its change cursor, the lane's later requests in the round
// name that cursor (the stored one when it is further), so the relay does
// not list the same pages again; the stored cursor is left for the inbound
// poll, which takes those pages in.
TEST_F(HistoryLanePublish, LaterRequestsNameTheRelaysCursorAndLeaveTheStoredOne) {
  for (std::int64_t seq = 1; seq <= 300; ++seq) pending(seq, text_of(10));
  struct Case {
    std::uint64_t stored;
    std::vector<std::uint64_t> sent;  // two pushes, then the history poll
  };
  const Case cases[] = {
      {5, {5, 40, 40}},
      {50, {50, 50, 50}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stores_.sync.advance_cursor(kVaultId, static_cast<std::int64_t>(c.stored)));
    answer_pushes(R"({"verdict":"ok","through":40,"history":{}})", 3);
    // One context, as one round's leg holds it.
    const HistoryLaneContext cx = lane();
    TransferBudget budget{*counting_, 0};
    auto done = publish::publish_history(cx, budget);
    ASSERT_TRUE(done) << message_of(done);
    auto polled = lane::poll_history(cx);
    ASSERT_TRUE(polled) << message_of(polled);
    EXPECT_EQ(counting_->page_cursors,
              std::vector<std::optional<std::uint64_t>>(c.sent.begin(), c.sent.end()))
        << "stored " << c.stored;
    counting_->page_cursors.clear();
    auto stored = stores_.sync.cursor(kVaultId);
    ASSERT_TRUE(stored) << message_of(stored);
    EXPECT_EQ(*stored, c.stored);
  }
}

// What the relay answered one round's lane is not kept for the next: a
// fresh context names the stored cursor first, even below the cursor the
// relay answered the last context with.
TEST_F(HistoryLanePublish, AFreshContextNamesTheStoredCursorFirst) {
  for (std::int64_t seq = 1; seq <= 300; ++seq) pending(seq, text_of(10));
  ASSERT_TRUE(stores_.sync.advance_cursor(kVaultId, 5));
  answer_pushes(R"({"verdict":"ok","through":40,"history":{}})", 3);
  {
    const HistoryLaneContext cx = lane();
    TransferBudget budget{*counting_, 0};
    auto done = publish::publish_history(cx, budget);
    ASSERT_TRUE(done) << message_of(done);
  }
  ASSERT_TRUE(stores_.sync.advance_cursor(kVaultId, 10));
  counting_->page_cursors.clear();
  const HistoryLaneContext fresh = lane();
  auto polled = lane::poll_history(fresh);
  ASSERT_TRUE(polled) << message_of(polled);
  EXPECT_EQ(counting_->page_cursors, (std::vector<std::optional<std::uint64_t>>{10}));
}

// A relay whose store went back during the round (restored from a backup)
// is behind the cursor it answered the lane with before. The fault script's
// first answer stands for the relay before it went back; the real relay
// behind it has changed nothing, so it is behind 40. A request naming the
// remembered cursor is sent once more naming the stored one; only a relay
// behind the stored cursor as well fails the push, and the lane's later
// requests name the stored cursor.
TEST_F(HistoryLanePublish, ARelayThatWentBackIsAskedAgainFromTheStoredCursor) {
  struct Case {
    std::uint64_t stored;
    // Two pushes, the second sent twice, then the history poll.
    std::vector<std::optional<std::uint64_t>> sent;
    const char* push_error;  // none: the publication went through
    bool poll_over_advanced;
  };
  const Case cases[] = {
      {0, {0, 40, 0, 0}, nullptr, false},
      {30,
       {30, 40, 30, 30},
       "sync error: the relay gave an answer that doesn't fit a history push (CursorOverAdvanced)",
       true},
  };
  std::int64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    for (int i = 0; i < 300; ++i) pending(++seq, text_of(10));
    if (c.stored) {
      ASSERT_TRUE(stores_.sync.advance_cursor(kVaultId, static_cast<std::int64_t>(c.stored)));
    }
    answer_pushes(R"({"verdict":"ok","through":40,"history":{}})", 1);
    counting_->page_cursors.clear();
    counting_->writes.clear();
    const HistoryLaneContext cx = lane();
    TransferBudget budget{*counting_, 0};
    auto done = publish::publish_history(cx, budget);
    if (c.push_error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(message_of(done), c.push_error);
    } else {
      ASSERT_TRUE(done) << message_of(done);
    }
    auto polled = lane::poll_history(cx);
    ASSERT_TRUE(polled) << message_of(polled);
    EXPECT_EQ(std::holds_alternative<CursorOverAdvanced>(*polled), c.poll_over_advanced);
    EXPECT_EQ(counting_->page_cursors, c.sent);
    // The second push's records went out again, whole.
    ASSERT_EQ(counting_->writes.size(), 4u);
    EXPECT_EQ(counting_->writes[1], counting_->writes[2]);
    EXPECT_GT(counting_->writes[1], 0u);
  }
}

// ---- Texts that travel as blobs ----

class HistoryLaneTransfer : public HistoryLanePublish {
 protected:
  // The ciphertext length of pending record `seq` sealed inline.
  std::size_t sealed_size(std::int64_t seq) {
    auto loaded = publish::load_pending(lane(), seq, publish::kOrderBySeq, 1);
    EXPECT_TRUE(loaded && loaded->size() == 1);
    if (!loaded || loaded->empty()) return 0;
    return transfer::seal_record(lane(), loaded->front()).ciphertext.size();
  }

  std::vector<std::uint64_t> part_offsets() {
    std::vector<std::uint64_t> out;
    for (const auto& e : journal()) {
      const std::string target = e["target"];
      if (e["method"] == "PUT" && target.find("/part?") != std::string::npos) {
        out.push_back(std::stoull(target.substr(target.rfind("offset=") + 7)));
      }
    }
    return out;
  }
  std::size_t count_targets(std::string_view method, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& e : journal()) {
      const std::string target = e["target"];
      if (e["method"] == method && target.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  // The blobs sent whole, in one request.
  std::size_t whole_puts() {
    return count_targets("PUT", "/history-blobs/") - count_targets("PUT", "/part?");
  }
};

TEST_F(HistoryLaneTransfer, ARecordOver128KiBSealedMovesItsTextToABlob) {
  pending(1, text_of(100'000));
  const std::size_t overhead = sealed_size(1) - 100'000;
  stores_.exec("DELETE FROM history_records");
  pending(1, text_of(131'072 - overhead));
  pending(2, text_of(131'073 - overhead, 'y'));
  ASSERT_EQ(sealed_size(1), 131'072u);
  ASSERT_EQ(sealed_size(2), 131'073u);
  auto done = publish();
  ASSERT_TRUE(done) << message_of(done);
  EXPECT_EQ(states(), "1:1:1 2:1:1");
  EXPECT_EQ(rows("SELECT group_concat(seq || ':' || (blob IS NOT NULL), ' ') FROM "
                 "history_records"),
            "1:0 2:1");
  // Each record is pushed alone: together they exceed a push.
  EXPECT_EQ(counting_->writes, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(whole_puts(), 1u);
  EXPECT_EQ(rows("SELECT count(*) FROM history_part_sessions"), "0");
}

TEST_F(HistoryLaneTransfer, ALoadedRecordNamesTheBlobItsRowHoldsAsTheLookUpReadsIt) {
  // Each case sets the row's four blob columns; only a whole, well-formed
  // set is a reference, and the loader must read the same one the record's
  // own look-up reads.
  struct Case {
    const char* set;
    bool reference;
  };
  const Case cases[] = {
      {"blob = NULL, blob_nonce = NULL, blob_len = NULL, blob_sha = NULL", false},
      {"blob = zeroblob(16), blob_nonce = randomblob(24), blob_len = 5, "
       "blob_sha = randomblob(32)",
       true},
      {"blob = randomblob(16), blob_nonce = randomblob(24), blob_len = 0, blob_sha = "
       "randomblob(32)",
       true},
      {"blob = randomblob(15), blob_nonce = randomblob(24), blob_len = 5, blob_sha = "
       "randomblob(32)",
       false},
      {"blob = randomblob(16), blob_nonce = NULL, blob_len = 5, blob_sha = randomblob(32)", false},
      {"blob = randomblob(16), blob_nonce = randomblob(23), blob_len = 5, blob_sha = "
       "randomblob(32)",
       false},
      {"blob = randomblob(16), blob_nonce = randomblob(24), blob_len = -1, blob_sha = "
       "randomblob(32)",
       false},
      {"blob = randomblob(16), blob_nonce = randomblob(24), blob_len = 'five', blob_sha = "
       "randomblob(32)",
       false},
      {"blob = randomblob(16), blob_nonce = randomblob(24), blob_len = 5, blob_sha = "
       "randomblob(31)",
       false},
  };
  pending(1, "a text of its own");
  pending(2, "the next record");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    stores_.exec(std::string("UPDATE history_records SET ") + c.set + " WHERE seq = 1");
    auto looked_up = history::db::blob_locator(stores_.conn(), kPlane, kActor, 1);
    ASSERT_TRUE(looked_up);
    EXPECT_EQ(looked_up->has_value(), c.reference);
    auto loaded = publish::load_pending(lane(), std::nullopt, publish::kOrderBySeq, 2);
    ASSERT_TRUE(loaded) << message_of(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ(loaded->front().blob, *looked_up);
    EXPECT_FALSE(loaded->back().blob.has_value());
    const auto& revision = std::get<frame::Revision>(loaded->front().wire.kind);
    const auto* ref = std::get_if<frame::HistoryContent::Blob>(&revision.content.value);
    ASSERT_EQ(ref != nullptr, c.reference);
    if (ref) {
      EXPECT_EQ(static_cast<std::int64_t>(ref->blob_len), (*looked_up)->blob_len);
      EXPECT_EQ(ref->blob_sha, (*looked_up)->blob_sha);
      EXPECT_EQ(ref->blob_nonce, (*looked_up)->blob_nonce);
    }
  }
}

TEST_F(HistoryLaneTransfer, ABlobOverOneRequestGoesInParts) {
  // The blob's ciphertext is the text and the 16-byte tag.
  pending(1, text_of(1'048'544 - 16));
  pending(2, text_of(1'048'545 - 16, 'y'));
  auto done = publish();
  ASSERT_TRUE(done) << message_of(done);
  EXPECT_EQ(states(), "1:1:1 2:1:1");
  EXPECT_EQ(whole_puts(), 1u);
  EXPECT_EQ(part_offsets(), (std::vector<std::uint64_t>{0, 1'032'192}));
  EXPECT_EQ(count_targets("POST", "/commit"), 1u);
}

TEST_F(HistoryLaneTransfer, AnUploadYieldsBetweenPartsAndResumes) {
  const std::size_t total = 3 * transfer::kPartSize + 1000;
  pending(1, text_of(total - 16));
  log::CaptureLog log;
  auto first = publish(false, kTransferBytesPerRound - 2 * transfer::kPartSize);
  ASSERT_TRUE(first) << message_of(first);
  EXPECT_EQ(rows("SELECT sent_through FROM history_part_sessions"), "2064384");
  const auto yielded = log.with_message(transfer::kYieldedBetweenParts);
  ASSERT_EQ(yielded.size(), 1u);
  EXPECT_EQ(yielded[0].field("sent"), "2064384");
  EXPECT_EQ(yielded[0].field("total"), std::to_string(total));
  EXPECT_TRUE(counting_->writes.empty());
  EXPECT_EQ(states(), "1:0:0");

  auto second = publish();
  ASSERT_TRUE(second) << message_of(second);
  EXPECT_EQ(part_offsets(), (std::vector<std::uint64_t>{0, 1'032'192, 2'064'384, 3'096'576}));
  EXPECT_EQ(states(), "1:1:1");
  EXPECT_EQ(rows("SELECT count(*) FROM history_part_sessions"), "0");
}

TEST_F(HistoryLaneTransfer, AnExpiredSessionIsReopenedOnce) {
  // The relay reads each part before the script answers for it, so no
  // unread body is left on the connection.
  pending(1, text_of(1'048'545 - 16));
  faults({{"rules",
           {{{"method", "PUT"},
             {"path", "/vaults/"},
             {"count", 1},
             {"run", "after"},
             {"status", 410},
             {"body", R"({"error":"upload expired"})"}}}}});
  auto once = publish();
  ASSERT_TRUE(once) << message_of(once);
  EXPECT_EQ(states(), "1:1:1");
  EXPECT_EQ(count_targets("POST", "/part-session"), 2u);

  pending(2, text_of(1'048'545 - 16, 'y'));
  faults({{"rules",
           {{{"method", "PUT"},
             {"path", "/vaults/"},
             {"count", 2},
             {"run", "after"},
             {"status", 410},
             {"body", R"({"error":"upload expired"})"}}}}});
  auto twice = publish();
  ASSERT_TRUE(twice) << message_of(twice);
  EXPECT_EQ(states(), "1:1:1 2:0:0");
}

TEST_F(HistoryLaneTransfer, CommitAndRefusalOutcomes) {
  {
    SCOPED_TRACE("missing parts: the next round sends them all again");
    pending(1, text_of(1'048'545 - 16));
    faults({{"rules",
             {{{"method", "POST"},
               {"path", "/vaults/"},
               {"nth", 2},
               {"status", 200},
               {"body", R"("missing_parts")"}}}}});
    auto done = publish();
    ASSERT_TRUE(done) << message_of(done);
    EXPECT_EQ(rows("SELECT sent_through FROM history_part_sessions"), "0");
    EXPECT_EQ(states(), "1:0:0");
    ASSERT_TRUE(publish());
    EXPECT_EQ(states(), "1:1:1");
  }
  {
    SCOPED_TRACE("a push that fails after the commit sends no blob again");
    pending(2, text_of(200'000, 'y'));
    answer_pushes(R"({"verdict":"ok"})");
    const std::size_t puts = whole_puts();
    ASSERT_FALSE(publish());
    ASSERT_TRUE(publish());
    EXPECT_EQ(whole_puts(), puts + 1);
    EXPECT_EQ(states(), "1:1:1 2:1:1");
  }
  {
    SCOPED_TRACE("a text the relay refuses stays on this device");
    pending(3, text_of(200'000, 'z'));
    faults({{"rules",
             {{{"method", "PUT"},
               {"path", "/vaults/"},
               {"count", 1},
               {"run", "after"},
               {"status", 409},
               {"body", R"({"kind":"blob_differs","sentence":"not yours"})"}}}}});
    log::CaptureLog log;
    ASSERT_TRUE(publish());
    EXPECT_EQ(log.with_message(transfer::kTextRefused).size(), 1u);
    EXPECT_EQ(states(), "1:1:1 2:1:1 3:2:1");
    // The relay had stored the text before it refused it: it is deleted.
    EXPECT_EQ(count_targets("DELETE", "/history-blobs/"), 1u);
  }
}

TEST_F(HistoryLaneTransfer, ABlobTheRelayLostOrMisreadIsSentAgain) {
  {
    SCOPED_TRACE("a blob taken as uploaded that the relay no longer holds");
    pending(1, text_of(200'000));
    answer_pushes(R"({"verdict":"ok"})");
    ASSERT_FALSE(publish());
    EXPECT_EQ(rows("SELECT count(*) FROM history_part_sessions"), "1");
    answer_pushes(
        R"({"verdict":"ok","history":{"writes":[{"actor":7,"seq":1,"outcome":"missing_blob"}]}})");
    ASSERT_TRUE(publish());
    EXPECT_EQ(states(), "1:0:0");
    EXPECT_EQ(rows("SELECT count(*) FROM history_part_sessions"), "0");
    ASSERT_TRUE(publish());
    EXPECT_EQ(whole_puts(), 2u);
    EXPECT_EQ(states(), "1:1:1");
  }
  {
    SCOPED_TRACE("a commit whose hash does not match starts one new session");
    pending(2, text_of(1'048'545 - 16, 'y'));
    // The session's opening is the first POST below /vaults/, its commit the
    // second.
    faults({{"rules",
             {{{"method", "POST"},
               {"path", "/vaults/"},
               {"nth", 2},
               {"status", 200},
               {"body", R"("hash_mismatch")"}}}}});
    auto done = publish();
    ASSERT_TRUE(done) << message_of(done);
    EXPECT_EQ(count_targets("POST", "/part-session"), 2u);
    EXPECT_EQ(part_offsets(), (std::vector<std::uint64_t>{0, 1'032'192, 0, 1'032'192}));
    EXPECT_EQ(states(), "1:1:1 2:1:1");
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive::history_lane::testing

// Owed snapshots against a real relay on loopback: built from the page's
// baseline and sealed so another device can open them, resumed from a
// staged session, refilled only into an empty slot, flushed at the packing
// budget; and the commit answers filed in the store.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/kinds.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::drive::exchange::testing {
namespace {

using relay_client::testing::id;
using relay_client::testing::message_of;
using sync_protocol::Bytes;

// Fault rules are JSON, so a binary answer body has to travel in them as base64 text.
std::string base64(const Bytes& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  // The encoded length libsodium reports includes the closing NUL, which the resize below cuts off
  // again: 4 bytes need a buffer of 9 and leave a string of 8.
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A page of one paragraph block with id 1 and an empty prefix and suffix, the least a snapshot can
// be built from here.
db::Baseline baseline_of(std::string text) {
  db::Baseline b;
  b.blocks.push_back({1, "paragraph", std::move(text), std::nullopt, 0, "", ""});
  return b;
}

// A blob-read answer of `count` results for `page` that report nothing
// about the slot (the relay deferred them).
Bytes deferred_answer(const db::PageId& page, std::size_t count) {
  sync_protocol::compact::Writer w(1);
  // The count goes ahead of the results, so a caller can make an answer that is well formed but
  // shorter than the list of refs asked about.
  w.count(count);
  for (std::size_t i = 0; i < count; ++i) {
    w.fixed(page);
    w.variant(0);
    w.variant(3);
  }
  return w.take();
}

// Runs `serve_owed_snapshots` against the fixture's relay. The store, the sync state and the key
// live as long as one test, so several `serve` calls in it behave like successive rounds of one
// process: a later call sees the uploads and marks an earlier one left.
class OwedSnapshotsTest : public relay_client::testing::VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    // Bytes 0, 1, 2 and so on: a fixed key, shared by the code under test, the staged ciphertexts
    // and `relay_snapshot`, which could not open the frames otherwise.
    for (std::size_t i = 0; i < key_.size(); ++i) key_.data()[i] = static_cast<std::uint8_t>(i);
    intake_.accept =
        [](std::span<const sync_protocol::Envelope>) -> Result<registry::IntakeReport> {
      // Answers with an error rather than a report, so registry envelopes reaching this intake are
      // not quietly accepted.
      return std::unexpected(CommandError::sync("no registry news expected"));
    };
    intake_.absorb = [](registry::IntakeReport) {};
  }

  std::string vault_target() const { return "/vaults/" + sync_protocol::session::id_hex(kVault); }
  // Counts journal entries by method and by a piece of the target. Despite its name `suffix` may
  // stand anywhere in the target, which lets a test look for a `token=` query parameter.
  std::size_t count(std::string_view method, std::string_view suffix) {
    std::size_t n = 0;
    for (const auto& e : journal()) {
      const std::string target = e["target"];
      // The whole `&&` expression is the condition of `?:`, so an entry adds 1 when both parts
      // match and 0 otherwise.
      n += e["method"] == method && target.find(suffix) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // Uploads show up as POSTs to `/blobs`. Probes go to `/blobs/read` and parts go by PUT, and the
  // counts expected below include neither.
  std::size_t containers() { return sent("POST", vault_target() + "/blobs").size(); }

  // Makes a fresh `RoundRelay` for each call while `state_` and `store_` carry over. An empty
  // `owed` leaves the call with what the store has marked or staged.
  Result<void> serve(relay_client::RelayClient& c, std::vector<db::PageId> owed) {
    relay_client::RoundRelay round(c, tally_, write_, kRoot);
    return snapshots::serve_owed_snapshots(round, *store_.db, "v1", state_, kVault, key_, armed_,
                                           owed, intake_);
  }

  // The snapshot the relay holds for `page`, opened; none when its slot is empty.
  std::optional<std::string> relay_snapshot(relay_client::RelayClient& c, const db::PageId& page) {
    relay_client::RoundRelay round(c, tally_, write_, kRoot);
    std::vector<db::PageId> pages{page};
    auto slots = snapshots::probe_blob_slots(round, kVault, blobs::BlobKind::Snapshot, pages);
    EXPECT_TRUE(slots) << message_of(slots);
    // A failed probe also ends here as none, but the expectation above has then already failed the
    // test, so an empty slot and an error are not confused.
    if (!slots || !slots->contains(page) || !(*slots)[page].record) return std::nullopt;
    const relay_client::BlobRef ref = *(*slots)[page].record;
    auto blob = relay_client::fetch_blobs(scope(c), kVault, page, ref);
    EXPECT_TRUE(blob && *blob) << message_of(blob);
    if (!blob || !*blob) return std::nullopt;
    // The nonce comes from the slot's record; kind, vault, page and the two zeros must equal those
    // used for sealing. Text coming back therefore also shows that the blob was sealed for this
    // very page.
    auto opened = sync_protocol::seal::open_frame(
        key_, ref.nonce, sync_protocol::FrameKind::Snapshot, kVault, page, 0, 0, (*blob)->bytes);
    EXPECT_TRUE(opened);
    if (!opened) return std::nullopt;
    return std::string(opened->begin(), opened->end());
  }

  // Empties the slot through the relay's test hook, behind the client's back: `state_` still says
  // the page was uploaded. The ASSERT in here leaves only this helper, so the calling test runs on
  // after a failure.
  void empty_slot(const db::PageId& page) {
    httplib::Client hooks(relay().url());
    nlohmann::json body{{"vault", std::vector<int>(16, 1)},
                        {"page", std::vector<int>(page.begin(), page.end())},
                        {"kind", "snapshot"},
                        {"empty", true}};
    auto res = hooks.Post("/_test/slots", body.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // Asks the process's own memory of uploads, not the relay or the store. It uses `find` so that
  // looking does not create an entry for the vault.
  bool uploaded(const db::PageId& page) {
    auto map = state_.owed_snapshots.lock();
    auto it = map->find("v1");
    return it != map->end() && it->second.contains(page);
  }

  db::test::Fixture store_;
  state::SyncState state_;
  sync_protocol::Key key_;
  std::uint64_t armed_ = 0;
  push::RegistryIntake intake_;
};

// Takes page 2 through the four answers that matter: never uploaded (sent), slot filled (not
// sent), probe without an answer (not sent), slot empty (sent again). The container count goes 1,
// 1, 1, 2.
TEST_F(OwedSnapshotsTest, BuildsSealsAndUploadsFromTheBaseline) {
  relay_client::RelayClient c = signed_in();
  const db::Baseline page2 = baseline_of("first page");
  ASSERT_TRUE(store_.db->store_baseline("v1", id(2), page2));
  // Page 3 has no baseline and the all-zero page is no page: neither is sent.
  auto served = serve(c, {id(2), id(3), id(0)});
  ASSERT_TRUE(served) << message_of(served);
  EXPECT_EQ(containers(), 1u);
  EXPECT_EQ(relay_snapshot(c, id(2)), sync_mappings::project::render_blocks_text(page2.blocks));
  EXPECT_EQ(relay_snapshot(c, id(3)), std::nullopt);
  EXPECT_TRUE(uploaded(id(2)));
  EXPECT_FALSE(uploaded(id(3)));

  // Owed again after this process uploaded it: the slot is probed first.
  log::CaptureLog logs;
  ASSERT_TRUE(serve(c, {id(2)}));
  EXPECT_EQ(containers(), 1u);
  EXPECT_EQ(logs.with_message("the relay owes a snapshot for a page this process uploaded one "
                              "for, but the slot holds a record — not re-uploading")
                .size(),
            1u);

  // A successful answer that says nothing about the slot must not be read as an empty slot. The
  // steps after this one need real probes, so the rule has to be used up by this serve.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", vault_target() + "/blobs/read"},
             {"status", 200},
             {"body_base64", base64(deferred_answer(id(2), 1))}}}}});
  ASSERT_TRUE(serve(c, {id(2)}));
  EXPECT_EQ(containers(), 1u);
  EXPECT_EQ(logs.with_message("the relay owes a snapshot for a page this process uploaded one "
                              "for and the probe answered nothing; the page re-asks next round")
                .size(),
            1u);

  // The upload mark for page 2 is still set, so the second container shows that the probe's empty
  // slot outweighs the mark.
  empty_slot(id(2));
  ASSERT_TRUE(serve(c, {id(2)}));
  EXPECT_EQ(containers(), 2u);
  EXPECT_EQ(relay_snapshot(c, id(2)), sync_mappings::project::render_blocks_text(page2.blocks));
}

// The snapshot is the page text of every stored block, each with its
// kind, prefix and suffix, in order; stored bytes a full decode refuses
// (here cut short in what follows the blocks) are refused, and nothing
// of the page goes to the relay.
TEST_F(OwedSnapshotsTest, TheSnapshotIsTheStoredBlocksTextAndBytesThatDoNotDecodeAreRefused) {
  relay_client::RelayClient c = signed_in();
  db::Baseline page2;
  page2.blocks = {{1, "heading:1", "Title", std::nullopt, 0, "# ", "\n\n"},
                  {2, "list:unordered", "first", std::nullopt, 0, "- ", "\n"},
                  {3, "list:unordered", "nested", 2, 1, "  - ", "\n\n"},
                  {4, "code:cpp", "int x;\n", std::nullopt, 0, "```cpp\n", "```\n"},
                  {5, "paragraph", "last words", std::nullopt, 0, "", ""}};
  // The span and the observed entry put content behind the blocks in the encoded baseline; the cut
  // below falls there.
  page2.spans.push_back({1, "# Title\n\n", "Title", "heading:1", std::nullopt});
  page2.observed[7] = sync_engine::Hlc{};
  ASSERT_TRUE(store_.db->store_baseline("v1", id(2), page2));
  auto served = serve(c, {id(2)});
  ASSERT_TRUE(served) << message_of(served);
  EXPECT_EQ(relay_snapshot(c, id(2)), sync_mappings::project::render_blocks_text(page2.blocks));

  Bytes cut = sync_mappings_wire::codec::encode_baseline(page2);
  // The blocks themselves stay whole, so a reader that stopped after them would still produce a
  // snapshot. The assertion below makes sure the full decode does refuse these bytes.
  cut.pop_back();
  ASSERT_FALSE(sync_mappings_wire::codec::decode_baseline(cut));
  ASSERT_TRUE(store_.db->store_encoded_baseline("v1", id(3), cut));
  // Page 2's container is already in the journal, so the refusal is checked against this count and
  // not against zero.
  const std::size_t before = containers();
  auto refused = serve(c, {id(3)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "sync error: corrupt page mapping for page " + db::page_id_debug(id(3)) + ": " +
                sync_mappings_wire::codec::decode_baseline(cut).error().text());
  EXPECT_EQ(containers(), before);
  EXPECT_EQ(relay_snapshot(c, id(3)), std::nullopt);
}

// What a round owes outlives it: the store's marks are served by a later
// call that names nothing, each kept until the relay holds the page's
// snapshot (a failed upload, or a page with no baseline yet, keeps it).
TEST_F(OwedSnapshotsTest, PagesMarkedOwedInTheStoreAreServedUntilTheRelayHoldsThem) {
  relay_client::RelayClient c = signed_in();
  const db::Baseline page2 = baseline_of("seeded by a round that stopped");
  ASSERT_TRUE(store_.db->store_baseline("v1", id(2), page2));
  const std::vector<db::PageId> marked{id(2), id(3)};
  ASSERT_TRUE(store_.db->owe_snapshots("v1", marked));
  // A store error reads as an empty list here, which cannot pass for the non-empty lists expected
  // below.
  auto owed = [&] { return store_.db->owed_snapshots("v1").value_or(std::vector<db::PageId>{}); };

  // The rule may answer up to eight times, so further upload attempts within the same serve meet
  // the 503 too.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", vault_target() + "/blobs"},
             {"status", 503},
             {"count", 8}}}}});
  EXPECT_FALSE(serve(c, {}));
  // Drops whatever is left of the rule, so the second serve can upload.
  faults({{"rules", nlohmann::json::array()}});
  EXPECT_EQ(relay_snapshot(c, id(2)), std::nullopt);
  EXPECT_EQ(owed(), marked);

  auto served = serve(c, {});
  ASSERT_TRUE(served) << message_of(served);
  EXPECT_EQ(relay_snapshot(c, id(2)), sync_mappings::project::render_blocks_text(page2.blocks));
  // Page 3 waits for its baseline.
  EXPECT_EQ(owed(), std::vector<db::PageId>{id(3)});
}

TEST_F(OwedSnapshotsTest, AStagedSessionIsResumedAndCommitted) {
  relay_client::RelayClient c = signed_in();
  // The baseline's text differs from the staged text, so what the relay ends up holding tells
  // whether the session was resumed or the page sealed anew.
  ASSERT_TRUE(store_.db->store_baseline("v1", id(2), baseline_of("would be sealed afresh")));
  // The staged bytes stand for a snapshot sealed by an earlier round.
  const std::string text = "sealed by an earlier round";
  relay_client::PartUpload u{id(2), {}, {}, {}, {}, {}};
  u.nonce.fill(7);
  u.ciphertext = sync_protocol::seal::seal_frame(
      key_, u.nonce, sync_protocol::FrameKind::Snapshot, kVault, id(2), 0, 0,
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Opens the session at the relay and files its row in the store, where `serve` will find it; no
  // part is sent yet.
  auto token = relay_client::open_part_session(scope(c), *store_.db, "v1", kVault,
                                               relay_client::BlobKind::Snapshot, u);
  ASSERT_TRUE(token) << message_of(token);

  auto served = serve(c, {id(2)});
  ASSERT_TRUE(served) << message_of(served);
  EXPECT_EQ(containers(), 0u);
  EXPECT_EQ(count("POST", "/part-session"), 1u);  // the earlier round's only
  EXPECT_EQ(count("PUT", "token=" + relay_client::percent_encode(*token)), 1u);
  EXPECT_EQ(relay_snapshot(c, id(2)), text);
  EXPECT_TRUE(uploaded(id(2)));
  auto row = store_.db->part_session("v1", id(2), db::PartKind::Snapshot);
  ASSERT_TRUE(row);
  // The lookup succeeded and found no row: a committed session is removed, so a later round does
  // not resume it.
  EXPECT_FALSE(*row);
}

TEST_F(OwedSnapshotsTest, MissingPartsSendEveryPartAgainUnderTheSameToken) {
  relay_client::RelayClient c = signed_in();
  relay_client::PartUpload u{id(2), {}, Bytes(2'000'000, 5), {}, {}, {}};
  u.nonce.fill(7);
  auto token = relay_client::open_part_session(scope(c), *store_.db, "v1", kVault,
                                               relay_client::BlobKind::Snapshot, u);
  ASSERT_TRUE(token) << message_of(token);
  // Marks the session as if its parts had all been sent, though none were. Settling `MissingParts`
  // has to undo this mark, or the next serve would send nothing.
  ASSERT_TRUE(store_.db->set_part_session_covered("v1", id(2), db::PartKind::Snapshot, true));
  relay_client::PageResult missing;
  missing.page = id(2);
  missing.part_commit = relay_client::PartCommitOutcome::MissingParts;
  auto settled = settle_part_commit(*store_.db, "v1", missing, blobs::BlobKind::Snapshot);
  // The outer result says the settling worked, the inner value that the page has not landed.
  ASSERT_TRUE(settled && !*settled);

  // Names no page and has no baseline to build from, so the staged row alone drives the two PUTs
  // counted below.
  auto served = serve(c, {});
  ASSERT_TRUE(served) << message_of(served);
  EXPECT_EQ(count("PUT", "token=" + relay_client::percent_encode(*token)), 2u);
  EXPECT_EQ(count("POST", "/part-session"), 1u);
}

TEST_F(OwedSnapshotsTest, ABatchFlushesOnceItReachesThePackingBudget) {
  relay_client::RelayClient c = signed_in();
  // Page 2 is staged with a ciphertext that, with page 3's snapshot, comes
  // to the budget exactly (or one byte under it); page 4 follows.
  const db::Baseline small = baseline_of("x");
  const std::string text = sync_mappings::project::render_blocks_text(small.blocks);
  sync_protocol::Nonce nonce{};
  // Sealed for real to learn the size, since pages 3 and 4 carry this same text.
  const std::size_t sealed =
      sync_protocol::seal::seal_frame(
          key_, nonce, sync_protocol::FrameKind::Snapshot, kVault, id(3), 0, 0,
          sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
          .size();
  // Pages 2 and 3 together weigh `sealed + (budget - sealed - shortfall)`. With shortfall 0 that
  // reaches the budget, so they are flushed and page 4 needs a second container; with 1 it stays a
  // byte below and page 4 joins the same batch.
  for (const auto& [shortfall, flushes] :
       std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {1, 1}}) {
    const std::size_t before = containers();
    relay_client::PartUpload u{id(2), {}, Bytes(blobs::kPackingBudget - sealed - shortfall, 5),
                               {},    {}, {}};
    auto token = relay_client::open_part_session(scope(c), *store_.db, "v1", kVault,
                                                 relay_client::BlobKind::Snapshot, u);
    ASSERT_TRUE(token) << message_of(token);
    ASSERT_TRUE(store_.db->store_baseline("v1", id(3), small));
    ASSERT_TRUE(store_.db->store_baseline("v1", id(4), small));
    empty_slot(id(3));
    empty_slot(id(4));
    // The first pass left both records at the relay and upload marks in memory. With slots and
    // marks cleared, the second pass starts from the same state.
    state_.owed_snapshots.lock()->clear();
    auto served = serve(c, {id(3), id(4)});
    ASSERT_TRUE(served) << message_of(served);
    EXPECT_EQ(containers() - before, flushes) << "shortfall " << shortfall;
  }
}

TEST_F(OwedSnapshotsTest, AProbeAnswerMustPairUpWithItsRefs) {
  relay_client::RelayClient c = signed_in();
  faults({{"rules",
           {{{"method", "POST"},
             {"path", vault_target() + "/blobs/read"},
             {"status", 200},
             {"body_base64", base64(deferred_answer(id(2), 511))}}}}});
  // The same page 512 times: the refs are counted as asked, duplicates included, and one missing
  // result fails the probe instead of giving a partial map.
  std::vector<db::PageId> pages(512, id(2));
  relay_client::RoundRelay round(c, tally_, write_, kRoot);
  auto probed = snapshots::probe_blob_slots(round, kVault, blobs::BlobKind::Snapshot, pages);
  EXPECT_EQ(message_of(probed), "sync error: relay answered 511 of 512 probed blob refs");
}

// Files one commit answer per case against a covered session row, then reads the session and
// failure tables. Success removes both rows; a hash mismatch or a superseded commit drops the
// session but records a failure; a refusal keeps the session uncovered; no answer changes nothing.
TEST(SettlePartCommit, EachAnswerFilesItsOwnEffect) {
  using O = relay_client::PartCommitOutcome;
  struct Case {
    std::string name;
    std::optional<O> answer;
    bool failed_before;
    bool landed;
    std::string session;  // the row's covered flag after, or "gone"
    std::string failure;  // the page's failures row after (its reason), or "none"
  };
  const std::vector<Case> cases = {
      {"committed", O::Committed, true, true, "gone", "none"},
      {"replayed", O::Replayed, true, true, "gone", "none"},
      {"missing_parts", O::MissingParts, false, false, "0", "none"},
      {"hash_mismatch", O::HashMismatch, false, false, "gone", "NULL"},
      {"refused", O::Refused, false, false, "0", "NULL"},
      {"superseded", O::Superseded, false, false, "gone", "compaction_refused"},
      {"absent", std::nullopt, false, false, "1", "none"},
  };
  for (const auto& k : cases) {
    db::test::Fixture f;
    const db::PageId page = id(2);
    if (k.failed_before) {
      ASSERT_TRUE(f.db->mark_page_failed("v1", page));
    }
    // The page literal must be the bytes of `id(2)` and the kind must match `BlobKind::Compaction`
    // below, or the settling would look for another row.
    ASSERT_TRUE(db::test::exec(*f.db,
                               "INSERT INTO sync_part_sessions (page, kind, token, sha256, nonce, "
                               "ciphertext, covered) VALUES (x'02020202020202020202020202020202', "
                               "'compaction', 't', zeroblob(32), zeroblob(24), x'00', 1)"));
    relay_client::PageResult result;
    result.page = page;
    result.part_commit = k.answer;
    auto landed = settle_part_commit(*f.db, "v1", result, blobs::BlobKind::Compaction);
    ASSERT_TRUE(landed) << k.name << ": " << message_of(landed);
    EXPECT_EQ(*landed, k.landed) << k.name;
    const std::string covered =
        db::test::query(*f.db, "v1", "SELECT covered FROM sync_part_sessions");
    // Query output ends a row with a newline, so "0\n" is trimmed to "0", and empty output means
    // there is no row.
    EXPECT_EQ(covered.empty() ? "gone" : covered.substr(0, covered.size() - 1), k.session)
        << k.name;
    const std::string reason = db::test::query(*f.db, "v1", "SELECT reason FROM sync_failures");
    EXPECT_EQ(reason.empty() ? "none" : reason.substr(0, reason.size() - 1), k.failure) << k.name;
  }
}

TEST(SettlePartCommit, CommitRequestsCarryOnlyTheirToken) {
  const std::vector<std::pair<db::PageId, std::string>> staged = {{id(2), "a"}, {id(3), "b"}};
  auto requests = commit_requests(staged);
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    relay_client::PageRequest want;
    want.page = staged[i].first;
    want.have = relay_client::VersionVector{};
    want.commit = relay_client::PartCommit{staged[i].second};
    EXPECT_EQ(requests[i].page, want.page);
    EXPECT_EQ(requests[i].have, want.have);
    ASSERT_TRUE(requests[i].commit);
    EXPECT_EQ(requests[i].commit->token, staged[i].second);
    // A commit request must ask for nothing else; a field added to `PageRequest` belongs in this
    // list too.
    EXPECT_FALSE(requests[i].report || requests[i].continue_from || requests[i].snapshot ||
                 requests[i].descent || requests[i].compaction || requests[i].want_snapshot ||
                 requests[i].want_compaction || !requests[i].upload.empty());
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive::exchange::testing

// The asset upload leg: the marks every transfer leaves (in-flight set,
// failure cause, the round's summary), the upload in parts against a real
// relay on loopback (geometry, resume, yield, the headers and the relay's
// faults, scripted where the relay never makes them), and the publish that
// reads the file, uploads and commits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/moving.hpp"
#include "client/features/sync/drive/assets/transfer.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/drive/asset_vault.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::drive::assets {
namespace {

namespace fsys = std::filesystem;
using db::AssetRevision;
using relay_client::testing::VaultFixture;
using ::testing::ElementsAre;
using transfer::Covered;
using transfer::Yielded;

constexpr std::string_view kLocal = asset_testing::kVault;
// The tests find log events by these three texts, so a message reworded in the transfer code has
// to be reworded here too, or the expected counts of 1 turn into 0.
constexpr std::string_view kYieldText =
    "asset upload yielded to the round budget between parts; the session is durable and the next "
    "round resumes it";
constexpr std::string_view kDropped =
    "the relay has dropped this upload's session; opening a new one";
constexpr std::string_view kNoRoomWarn =
    "the relay has no room for this asset; the asset fails with a visible cause, never the vault";
// The tests size their plaintexts from this constant but spell the expected offsets out as text:
// 1032192 is one part and 2064384 is two. A new part size means new offset strings in the cases
// below.
constexpr std::size_t kPart = transfer::kAssetPartSize;
constexpr std::size_t kTag = 16;  // a sealed asset is its plaintext and a 16-byte tag

// The pattern repeats after 251 bytes, and a part's length is no multiple of 251 (1032192 leaves
// 80), so neighbouring parts hold different bytes and a swapped or repeated part changes the
// digest. Seeds below 251 that differ give different contents at the same length.
std::string filled(std::size_t n, std::uint8_t seed = 1) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + seed) % 251);
  return out;
}

// The span borrows the string's bytes, so the string must outlive every use of it.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Breaks the in-flight set's lock the way a holder that throws does.
void poison_in_flight(state::SyncState& s) {
  // The guard is still alive when the exception leaves the block, and its destruction during
  // unwinding is what poisons the lock. Releasing the guard before the throw would leave the lock
  // usable.
  try {
    auto guard = s.assets_in_flight.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // A failed ASSERT in a helper returns from the helper, not from the test that called it.
  ASSERT_TRUE(s.assets_in_flight.poisoned());
}

// ---- Marks, the budget and the summary ----

TEST(AssetTransferMarks, TheSummaryCountsWhatTheRoundsTransfersDid) {
  struct Case {
    std::string_view name;
    lane::TransferTally tally;
    std::optional<std::vector<std::string>> fields;  // planned .. deferred; none: no summary
  };
  // Two of the columns are derived. Skipped is done minus the four outcomes, as in 2 - 1 = 1;
  // deferred is planned minus done, as in 10 - 3 = 7. Both stop at zero: the third case has one
  // finished transfer against more than four billion outcomes and shows 0 skipped, and the last
  // has 3 done of 2 planned and shows 0 deferred.
  const Case cases[] = {
      {"nothing planned", {.done = 0, .planned = 0}, std::nullopt},
      {"a budget ending after 3 of 10, all uploaded",
       {.done = 3, .planned = 10, .uploaded = 3},
       std::vector<std::string>{"10", "3", "0", "0", "0", "0", "7"}},
      {"a finished transfer of no outcome is skipped",
       {.done = 2, .planned = 2, .uploaded = 1},
       std::vector<std::string>{"2", "1", "0", "0", "0", "1", "0"}},
      {"outcomes above done never wrap",
       {.done = 1, .planned = 1, .uploaded = 1, .fetched = 1, .failed = 4'294'967'295u},
       std::vector<std::string>{"1", "1", "1", "0", "4294967295", "0", "0"}},
      {"done above planned defers nothing",
       {.done = 3, .planned = 2, .replaced = 3},
       std::vector<std::string>{"2", "0", "0", "3", "0", "0", "0"}},
  };
  state::SyncState s;
  const relay_client::RoundBudget budget;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tally goes straight into the context, with no progress sink and no bytes spent, so the
    // summary is tested without running a transfer.
    lane::ProgressContext ctx{budget, s, "v1", {}, 0, c.tally};
    log::CaptureLog capture;
    moving::log_round_transfers(ctx);
    auto events = capture.with_message("asset transfers this round");
    // A round that planned nothing logs no summary line, rather than one full of zeros.
    if (!c.fields) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].field("local_id"), "v1");
    std::vector<std::string> got;
    // The order of names here is the order of the strings in the table. A field missing from the
    // event becomes "-", so it shows up as a mismatch in its own column.
    for (std::string_view f :
         {"planned", "uploaded", "fetched", "replaced", "failed", "skipped", "deferred"})
      got.push_back(events[0].field(f).value_or("-"));
    EXPECT_EQ(got, *c.fields);
  }
}

// Either limit ends the budget, and both include their boundary: 33,554,431 bytes are within it
// and 33,554,432 (32 MiB) spend it, just as one nanosecond short of 60 seconds is within it and 60
// seconds spend it.
TEST(AssetTransferMarks, TheBudgetIsSpentAtItsBytesOrItsDuration) {
  relay_client::RoundBudget budget;
  budget.budget = std::chrono::seconds(60);
  const auto start = budget.started;
  EXPECT_FALSE(lane::budget_spent(budget, 33'554'431, start));
  EXPECT_TRUE(lane::budget_spent(budget, 33'554'432, start));
  EXPECT_FALSE(lane::budget_spent(budget, 0,
                                  start + std::chrono::seconds(60) - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(lane::budget_spent(budget, 0, start + std::chrono::seconds(60)));
  // A clock that went backwards counts as no time at all.
  EXPECT_FALSE(lane::budget_spent(budget, 0, start - std::chrono::hours(1)));
  // Without an instant, the round's own clock is read.
  auto at = start;
  // The clock captures `at` by reference, so moving the variable forward moves the round's time
  // without any waiting.
  budget.clock = [&at] { return at; };
  EXPECT_FALSE(lane::budget_spent(budget, 0));
  at += std::chrono::seconds(60);
  EXPECT_TRUE(lane::budget_spent(budget, 0));
}

TEST(AssetTransferMarks, AMarkShowsThePathInFlightUntilItFinishes) {
  state::SyncState s;
  const relay_client::RoundBudget budget;
  std::vector<lane::TransferProgress> seen;
  lane::ProgressContext ctx{budget, s, "v1",
                            [&](const lane::TransferProgress& p) { seen.push_back(p); }};
  // A mark copies the planned count into its reports but does not raise it; the caller sets it
  // before the transfers begin.
  ctx.tally.planned = 2;
  {
    // Beginning a mark puts the path in the in-flight set and sends the first report, 0 of 10,
    // before any byte moves.
    auto mark = lane::InFlightMark::begin(ctx, "assets/a.png", 10);
    ASSERT_TRUE(mark) << mark.error().message();
    EXPECT_THAT(*s.asset_progress("v1"), ElementsAre("assets/a.png"));
    // Advancing adds to the bytes but sends nothing by itself, which is why the sink sees three
    // reports and not four: one from begin, one from report and one from finish.
    mark->advance(4);
    mark->report();
    mark->finish();
    EXPECT_TRUE(s.asset_progress("v1")->empty());
  }
  EXPECT_EQ(ctx.tally.done, 1u);
  // Finishing reports the full 10 bytes but charges nothing more, so the round's budget stays at
  // the 4 bytes that advance was told about. A transfer has to advance over what it moves for the
  // budget to count it.
  EXPECT_EQ(ctx.bytes_spent, 4u);
  EXPECT_THAT(seen, ElementsAre(lane::TransferProgress{"assets/a.png", 0, 10, 0, 2},
                                lane::TransferProgress{"assets/a.png", 4, 10, 0, 2},
                                lane::TransferProgress{"assets/a.png", 10, 10, 1, 2}));

  // A mark that ends without finishing clears the path and counts nothing.
  {
    // This is the path a transfer takes when it returns early with an error or a yield: the mark's
    // destructor has to take the path out of the set, or the asset would go on showing as in
    // flight.
    auto mark = lane::InFlightMark::begin(ctx, "assets/b.png", 5);
    ASSERT_TRUE(mark);
  }
  EXPECT_TRUE(s.asset_progress("v1")->empty());
  EXPECT_EQ(ctx.tally.done, 1u);
}

TEST(AssetTransferMarks, APoisonedLockFailsTheMarkAndIsOnlyLoggedOnTheClear) {
  state::SyncState s;
  const relay_client::RoundBudget budget;
  lane::ProgressContext ctx{budget, s, "v1", {}};
  // The mark has to begin before the lock is poisoned, because begin itself needs the lock, as the
  // second half of the test shows.
  auto mark = lane::InFlightMark::begin(ctx, "assets/a.png", 10);
  ASSERT_TRUE(mark);
  poison_in_flight(s);
  log::CaptureLog capture;
  mark->finish();
  auto warned = capture.with_message(
      "could not clear an asset's in-flight mark; it will clear on the next round's snapshot");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("path"), "assets/a.png");
  EXPECT_EQ(warned[0].field("error"), "sync error: sync-state lock poisoned");
  // The transfer itself was over when the clear failed, so it still counts as done and the summary
  // stays right.
  EXPECT_EQ(ctx.tally.done, 1u);

  // At the start the same poisoned lock is an error for the caller, since no transfer has run yet
  // and nothing is lost by stopping.
  auto another = lane::InFlightMark::begin(ctx, "assets/b.png", 1);
  ASSERT_FALSE(another);
  EXPECT_EQ(another.error().message(), "sync error: sync-state lock poisoned");
}

// The error decides who pays for it. An expired upload concerns one asset, so the call succeeds
// with a cause for that row and the lane can go on; a 500 from the relay concerns the round, so
// the error comes back with its message unchanged.
TEST(AssetTransferMarks, AFailureOfOneAssetDegradesItsRowAndARoundFailureIsReturned) {
  const AssetId asset = asset_testing::id_of(3);
  log::CaptureLog capture;
  auto own = moving::degrade_failed_transfer(
      "v1", asset, "assets/a.png", CommandError::sync(std::string(relay_client::kUploadExpired)));
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, AssetCause::TransferFailed);
  auto warned = capture.with_message("asset transfer failed; the row degrades to `failed`");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("asset"), db::asset_id_debug(asset));
  EXPECT_EQ(warned[0].field("path"), "assets/a.png");
  EXPECT_EQ(warned[0].field("error"), "sync error: " + std::string(relay_client::kUploadExpired));

  const CommandError server = relay_client::RelayFault::from_status(500, false).into_error("relay");
  auto round = moving::degrade_failed_transfer("v1", asset, "assets/a.png", server);
  ASSERT_FALSE(round);
  EXPECT_EQ(round.error().message(), server.message());
  // The capture spans both calls, so a count that is still 1 shows that the returned error logged
  // no degraded row.
  EXPECT_EQ(capture.with_message("asset transfer failed; the row degrades to `failed`").size(), 1u);
}

// ---- The upload in parts and the publish, against a relay ----

class AssetUploadInParts : public VaultFixture {
 protected:
  static constexpr AssetRevision kRevision{1, 7};

  void SetUp() override {
    VaultFixture::SetUp();
    client_ = std::make_unique<relay_client::RelayClient>(signed_in());
    // The count of held bytes belongs to the exchange code and not to this fixture, so the
    // teardown compares it with this starting value instead of with zero.
    in_flight_before_ = exchange::transfer_bytes_in_flight();
  }
  void TearDown() override {
    // Whatever the outcome, the bytes a transfer held are released.
    EXPECT_EQ(exchange::transfer_bytes_in_flight(), in_flight_before_);
    VaultFixture::TearDown();
  }

  // Without a root the relay object stands for a vault not yet bound, and its requests carry
  // "unbound" in the root header in place of the id.
  relay_client::RoundRelay round(std::optional<sync_protocol::Id16> root = kRoot) {
    return relay_client::RoundRelay(*client_, tally_, write_, root);
  }

  static std::string asset_path(const AssetId& asset) {
    return "/vaults/" + sync_protocol::session::id_hex(kVault) + "/assets/" +
           sync_protocol::session::id_hex(asset);
  }

  // Entries come back in the order the relay received them, and they add up over the whole test.
  // The match is by prefix, so callers ask for "/part?" with its question mark, as "/part" alone
  // would take in "/part-session" as well.
  std::vector<nlohmann::json> sent_below(std::string_view method, const std::string& prefix) {
    std::vector<nlohmann::json> out;
    for (const auto& e : journal())
      if (e["method"] == method && e["target"].get<std::string>().starts_with(prefix))
        out.push_back(e);
    return out;
  }
  // The offsets of the parts put for `asset`, in order.
  std::vector<std::string> part_offsets(const AssetId& asset) {
    std::vector<std::string> out;
    for (const auto& e : sent_below("PUT", asset_path(asset) + "/part?")) {
      const std::string target = e["target"];
      // This takes everything after "&offset=", which is 8 characters long, so the offset must
      // stay the last query parameter: "/part?token=t&offset=0" gives "0".
      out.push_back(target.substr(target.find("&offset=") + 8));
    }
    return out;
  }
  std::size_t opens(const AssetId& asset) {
    return sent_below("POST", asset_path(asset) + "/part-session").size();
  }

  Result<transfer::AssetUploadOutcome> upload(const AssetId& asset, const std::string& plain,
                                              std::uint64_t spent = 0,
                                              std::optional<sync_protocol::Id16> root = kRoot) {
    // Each call plays one round: it builds a new relay object and a new context, while the session
    // row in the vault's store carries over and lets a later call resume. `spent` is what the
    // round has already used, so a test can place the end of the budget exactly. The mark is not
    // finished here, and its destructor clears the path.
    relay_client::RoundRelay r = round(root);
    lane::ProgressContext ctx{tally_, state_, std::string(kLocal), {}, spent};
    auto mark = lane::InFlightMark::begin(ctx, "assets/a.png", plain.size());
    EXPECT_TRUE(mark);
    return transfer::upload_asset_parts(r, *vault_.db, kLocal, kVault, generation_, asset,
                                        kRevision, span_of(plain), asset_testing::digest_of(plain),
                                        *mark);
  }

  std::optional<db::AssetSession> session_of(const AssetId& asset) {
    auto s = vault_.db->asset_session(kLocal, asset);
    EXPECT_TRUE(s) << s.error().message();
    // A failed read reports a test failure and then looks like a missing row, so a test that
    // expects no session cannot pass quietly on a store error.
    return s ? *s : std::nullopt;
  }

  // Records the asset's revision on the relay with its bytes to follow, as
  // the register push does, so that a commit can land.
  void record_asset(const AssetId& asset) {
    relay_client::BatchRequest push{
        kVault, relay_client::batch_mode::Push{0}, {}, relay_client::AssetLaneRequest{}, {}};
    // The revision has to be the one `upload` and `publish` send, or the commit finds no entry to
    // land on. The nonce and the three ciphertext bytes are filler, which the relay stores as they
    // are.
    relay_client::AssetWrite& w = push.assets->writes.emplace_back();
    w.asset = asset;
    w.revision = kRevision;
    w.nonce.fill(4);
    w.ciphertext = {1, 2, 3};
    w.bytes_follow = true;
    auto answer = relay_client::post_sync_batch(scope(*client_), push);
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_TRUE(answer->assets);
    ASSERT_EQ(answer->assets->writes.size(), 1u);
    ASSERT_EQ(answer->assets->writes[0].outcome, relay_client::AssetWriteOutcome::Stored);
  }

  asset_testing::Vault vault_;
  state::SyncState state_;
  std::unique_ptr<relay_client::RelayClient> client_;
  std::uint64_t in_flight_before_ = 0;
};

// The sizes are of the ciphertext, which is what gets cut into parts, so the plaintext is 16 bytes
// shorter. Exactly two parts' worth must end after the second part with no empty third, and one
// byte past a part must send a second part holding that single byte.
TEST_F(AssetUploadInParts, CiphertextGoesInPartsOfTheFixedSizeAndTheRowEndsCovered) {
  struct Case {
    std::string_view name;
    std::size_t ciphertext;
    std::vector<std::string> offsets;
  };
  const Case cases[] = {
      {"two whole parts", 2 * kPart, {"0", "1032192"}},
      {"one byte past a whole part", kPart + 1, {"0", "1032192"}},
      {"a small file", 100, {"0"}},
  };
  std::uint8_t n = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case keeps its session row and its journal entries apart from those of the
    // cases before it. The same number seeds the bytes.
    const AssetId asset = asset_testing::id_of(++n);
    const std::string plain = filled(c.ciphertext - kTag, n);
    auto out = upload(asset, plain);
    ASSERT_TRUE(out) << out.error().message();
    const auto session = session_of(asset);
    ASSERT_TRUE(session);
    EXPECT_EQ(*out, transfer::AssetUploadOutcome(Covered{session->token}));
    EXPECT_EQ(part_offsets(asset), c.offsets);
    EXPECT_EQ(opens(asset), 1u);
    EXPECT_TRUE(session->covered);
    // Progress is counted in ciphertext bytes, tag included, so a covered session has sent equal
    // to its total length.
    EXPECT_EQ(session->sent, static_cast<std::int64_t>(c.ciphertext));
    EXPECT_EQ(session->total_len, static_cast<std::int64_t>(c.ciphertext));
    EXPECT_EQ(session->revision, kRevision);
    EXPECT_EQ(session->plain_hash, asset_testing::digest_of(plain));
    // Sealing the same bytes again under the stored nonce has to give the promised digest. This
    // shows that the digest covers the ciphertext and that the row holds enough to rebuild it when
    // an upload resumes.
    const auto sealed =
        sync_protocol::seal::seal_asset(generation_, session->nonce, true, kVault, asset,
                                        kRevision.counter, kRevision.actor, span_of(plain));
    EXPECT_EQ(session->sha256, sync_protocol::sha256(sealed));

    const auto open = sent_below("POST", asset_path(asset) + "/part-session");
    ASSERT_EQ(open.size(), 1u);
    // The ordered type keeps the keys as they were sent. A plain json object would sort them, and
    // the check of their order below would then say nothing about the request.
    const auto body = nlohmann::ordered_json::parse(body_of(open[0]));
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("revision", "total_len", "sha256", "nonce"));
    EXPECT_EQ(body["revision"], nlohmann::ordered_json::parse(R"({"counter":1,"actor":7})"));
    EXPECT_EQ(body["total_len"], c.ciphertext);
    EXPECT_EQ(header_of(open[0]["headers"], "nolvi-vault-root"),
              sync_protocol::session::id_hex(kRoot));
    EXPECT_EQ(header_of(open[0]["headers"], "nolvi-vault-write"),
              sync_protocol::hex_lower(write_.span()));
    for (const auto& put : sent_below("PUT", asset_path(asset) + "/part?"))
      EXPECT_EQ(header_of(put["headers"], "content-type"), "application/octet-stream");
  }
}

TEST_F(AssetUploadInParts, ABudgetSpentBetweenPartsYieldsAndTheNextCallResumesWithoutAnOpen) {
  const AssetId asset = asset_testing::id_of(0x51);
  // The ciphertext is 2 * 1032192 + 500 = 2064884 bytes, so the third part, at offset 2064384,
  // holds the last 500.
  const std::string plain = filled(2 * kPart - kTag + 500, 3);  // three parts
  log::CaptureLog capture;
  // One part more and the round's bytes are spent.
  auto first = upload(asset, plain, lane::kRoundTransferBudget - kPart);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, transfer::AssetUploadOutcome(Yielded{}));
  auto yielded = capture.with_message(kYieldText);
  ASSERT_EQ(yielded.size(), 1u);
  EXPECT_EQ(yielded[0].level, log::Level::Info);
  EXPECT_EQ(yielded[0].field("sent"), "1032192");
  // Both numbers in the message count ciphertext, so the total is the file's size plus the 16-byte
  // tag.
  EXPECT_EQ(yielded[0].field("total"), std::to_string(plain.size() + kTag));
  const auto kept = session_of(asset);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->sent, static_cast<std::int64_t>(kPart));
  EXPECT_FALSE(kept->covered);

  // The next round resumes with the stored nonce and token from the second
  // part and yields again; a budget spent from the start still lets the
  // last part finish.
  auto second = upload(asset, plain, lane::kRoundTransferBudget - kPart);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, transfer::AssetUploadOutcome(Yielded{}));
  EXPECT_EQ(session_of(asset)->sent, static_cast<std::int64_t>(2 * kPart));
  // The budget is looked at between parts, not before the first one, so a call makes progress even
  // when the round is already spent. No part is left after this one, so the call ends covered
  // instead of yielding.
  auto third = upload(asset, plain, lane::kRoundTransferBudget);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third, transfer::AssetUploadOutcome(Covered{kept->token}));
  EXPECT_EQ(opens(asset), 1u);
  EXPECT_THAT(part_offsets(asset), ElementsAre("0", "1032192", "2064384"));
  const auto done = session_of(asset);
  // All three parts are slices of one ciphertext. A new nonce on resuming would produce different
  // bytes, and the assembled parts would no longer match the digest given when the session was
  // opened.
  EXPECT_EQ(done->nonce, kept->nonce);
  EXPECT_TRUE(done->covered);

  // The relay assembled exactly what the session promised.
  record_asset(asset);
  // The parts went up before the register entry was recorded. The entry matters at the commit,
  // which is why it is recorded just before it.
  auto committed = relay_client::commit_asset(round(), kVault, asset, done->token);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(*committed, relay_client::AssetCommitOutcome::Committed);
}

TEST_F(AssetUploadInParts, ARowDecidesBetweenNothingAResumeAndAFreshSession) {
  const AssetId asset = asset_testing::id_of(0x52);
  const std::string plain = filled(kPart, 9);
  ASSERT_TRUE(upload(asset, plain));
  const auto covered = session_of(asset);
  ASSERT_TRUE(covered && covered->covered);
  // The whole journal is counted, not one path, so the check below rules out a request of any
  // kind.
  const std::size_t requests = journal().size();

  // Covered for the same revision and bytes: its token, and no request.
  auto again = upload(asset, plain);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, transfer::AssetUploadOutcome(Covered{covered->token}));
  EXPECT_EQ(journal().size(), requests);

  // Other bytes of the same revision: a new nonce and token, from 0.
  const std::string other = filled(kPart, 10);
  auto fresh = upload(asset, other);
  ASSERT_TRUE(fresh) << fresh.error().message();
  const auto replaced = session_of(asset);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->nonce, covered->nonce);
  EXPECT_NE(replaced->token, covered->token);
  EXPECT_EQ(replaced->plain_hash, asset_testing::digest_of(other));
  EXPECT_EQ(opens(asset), 2u);
  // The first pair belongs to the old session and the second to the new one, which starts again at
  // 0. The 16-byte tag alone makes the second part, since the plaintext already fills the first.
  EXPECT_THAT(part_offsets(asset), ElementsAre("0", "1032192", "0", "1032192"));
}

// In the query a space becomes %20, a plus %2B and a slash %2F; a raw plus could be read as a
// space on the other side. The outcome still carries the token as the relay gave it, because
// encoding belongs to the request and not to the stored value.
TEST_F(AssetUploadInParts, TokensArePercentEncodedAndAnUnboundVaultSaysSo) {
  const AssetId asset = asset_testing::id_of(0x53);
  faults({{"rules",
           {{{"method", "POST"},
             {"path", asset_path(asset) + "/part-session"},
             {"status", 200},
             {"body", R"({"token":"a b+c/d"})"}},
            {{"method", "PUT"}, {"path", asset_path(asset) + "/part"}, {"status", 200}}}}});
  auto out = upload(asset, "bytes", 0, std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, transfer::AssetUploadOutcome(Covered{"a b+c/d"}));
  const auto puts = sent_below("PUT", asset_path(asset) + "/part?");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["target"], asset_path(asset) + "/part?token=a%20b%2Bc%2Fd&offset=0");
  EXPECT_EQ(header_of(puts[0]["headers"], "nolvi-vault-root"), "unbound");
  const auto open = sent_below("POST", asset_path(asset) + "/part-session");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(header_of(open[0]["headers"], "nolvi-vault-root"), "unbound");
}

TEST_F(AssetUploadInParts, A410OnTheOpenIsAnOrdinaryFaultAndOnAPartTheExpiry) {
  const AssetId asset = asset_testing::id_of(0x54);
  faults(
      {{"rules",
        {{{"method", "POST"}, {"path", asset_path(asset) + "/part-session"}, {"status", 410}}}}});
  auto open = upload(asset, "bytes");
  ASSERT_FALSE(open);
  // Expiry means that a session once open is gone. An open that fails had no session to lose, so
  // its 410 must not lead the caller to drop a session and open another, and no row is stored for
  // it.
  EXPECT_FALSE(batch::is_upload_expired(open.error()));
  EXPECT_THAT(open.error().message(), ::testing::HasSubstr("410"));
  EXPECT_FALSE(session_of(asset));
  EXPECT_EQ(opens(asset), 1u);  // never re-issued

  faults(
      {{"rules", {{{"method", "PUT"}, {"path", asset_path(asset) + "/part"}, {"status", 410}}}}});
  // The new rules take the place of the earlier ones, so this open succeeds and the first part is
  // what fails.
  auto part = upload(asset, "bytes");
  ASSERT_FALSE(part);
  EXPECT_TRUE(batch::is_upload_expired(part.error()));
  const auto row = session_of(asset);
  ASSERT_TRUE(row);
  // The row is written after the open and before the first part, and this function leaves it there
  // on expiry. Dropping it and opening a new session is the publish's work.
  EXPECT_EQ(row->sent, 0);
}

// ---- The publish ----

class AssetPublishTest : public AssetUploadInParts {
 protected:
  // Size and digest are what the register expects, passed separately from the file, so a test can
  // make the two disagree. The overload below takes both from the bytes for the cases where they
  // agree.
  Result<transfer::PublishOutcome> publish(const AssetId& asset, std::uint64_t size,
                                           const sync_protocol::Digest& hash) {
    relay_client::RoundRelay r = round();
    lane::ProgressContext ctx{tally_, state_, std::string(kLocal), {}};
    auto mark = lane::InFlightMark::begin(ctx, "assets/a.png", size);
    EXPECT_TRUE(mark);
    return transfer::publish_asset(r, *vault_.db, kLocal, kVault, generation_, asset, kRevision,
                                   vault_.root(), "assets/a.png", size, hash, *mark);
  }
  Result<transfer::PublishOutcome> publish(const AssetId& asset, const std::string& plain) {
    return publish(asset, plain.size(), asset_testing::digest_of(plain));
  }
};

TEST_F(AssetPublishTest, TheSizeCapAndTheFileDecideBeforeAnythingIsSent) {
  // The expected size here is 25 MiB plus one byte, and it is refused before the file is opened:
  // no file exists yet, and the answer is a refusal rather than a missing file.
  const AssetId asset = asset_testing::id_of(0x61);
  // Over the cap by its expected size: nothing read, stored or sent.
  auto over = publish(asset, 26'214'401, {});
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, transfer::PublishOutcome(transfer::Refused{AssetCause::TooLarge}));
  bool store_made = false;
  // The recursive iterator throws on a folder that does not exist, and a missing folder is a good
  // result here.
  if (fsys::exists(vault_.dir / "data"))
    for (const auto& e : fsys::recursive_directory_iterator(vault_.dir / "data"))
      store_made = store_made || e.path().filename() == "sync.db";
  EXPECT_FALSE(store_made);

  // Gone when opened.
  auto gone = publish(asset, 5, asset_testing::digest_of("bytes"));
  // A file that has gone is an outcome and not an error, so the lane can skip the upload without
  // marking the row as failed.
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, transfer::PublishOutcome(transfer::FileLeft{}));

  // Grown under the cap: read whole, and no longer the register's bytes.
  vault_.put("assets/a.png", "bytes and more");
  // The file now holds 14 bytes where the register names 5. Uploading them would put content under
  // a revision that promises a different digest.
  auto changed = publish(asset, 5, asset_testing::digest_of("bytes"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, transfer::PublishOutcome(transfer::Changed{}));

  // Grown past the cap since the scan.
  vault_.put("assets/a.png", std::string(26'214'401, 'x'));
  // The expected size of 5 passes the first check, so the cap has to be applied again to what is
  // found on disk. The answer is the size refusal, not a changed file, although the content
  // differs as well.
  auto grown = publish(asset, 5, asset_testing::digest_of("bytes"));
  ASSERT_TRUE(grown);
  EXPECT_EQ(*grown, transfer::PublishOutcome(transfer::Refused{AssetCause::TooLarge}));
  fsys::remove(vault_.at("assets/a.png"));

  // One check at the end covers the four calls, since the journal keeps what was sent during the
  // whole test.
  EXPECT_TRUE(sent_below("POST", asset_path(asset)).empty());
  EXPECT_TRUE(sent_below("PUT", asset_path(asset)).empty());
}

TEST_F(AssetPublishTest, AFileUploadsAndCommitsAndACoveredSessionCommitsWithTheFileGone) {
  const AssetId asset = asset_testing::id_of(0x62);
  const std::string plain = filled(kPart + 10, 4);
  vault_.put("assets/a.png", plain);
  record_asset(asset);
  auto published = publish(asset, plain);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(*published, transfer::PublishOutcome(transfer::Published{}));
  EXPECT_TRUE(session_of(asset));  // the lane deletes it once the row is written

  // The next round finds the session covered: the file is not needed.
  fsys::remove(vault_.at("assets/a.png"));
  // The session row outlives the commit, so a round that stopped before its row was written can
  // run the publish again. The covered row supplies the token, the file is not read, and the relay
  // answers a second commit of the same upload with the same result.
  auto again = publish(asset, plain);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, transfer::PublishOutcome(transfer::Published{}));
  EXPECT_EQ(opens(asset), 1u);
  EXPECT_EQ(sent_below("POST", asset_path(asset) + "/commit").size(), 2u);
}

TEST_F(AssetPublishTest, ASupersededEntryDropsTheSessionAndLandsNothing) {
  const AssetId asset = asset_testing::id_of(0x63);
  vault_.put("assets/a.png", "bytes");
  // No register entry names the revision on the relay.
  auto out = publish(asset, std::string("bytes"));
  ASSERT_TRUE(out) << out.error().message();
  // The parts do go up, and the commit is what the relay turns down. That is no failure of the
  // asset: the call succeeds, and the session goes because its revision has nothing to land on.
  EXPECT_EQ(*out, transfer::PublishOutcome(transfer::NotLanded{}));
  EXPECT_FALSE(session_of(asset));
}

TEST_F(AssetPublishTest, AnUploadDroppedTwiceReopensOnceAndThenFailsTheAsset) {
  const AssetId asset = asset_testing::id_of(0x64);
  vault_.put("assets/a.png", "bytes");
  // Both attempts must fail to reach the limit. The first 410 drops the session and opens a second
  // one, and the second 410 is returned; with a count of 1 the reopened upload would go through.
  faults({{"rules",
           {{{"method", "PUT"},
             {"path", asset_path(asset) + "/part"},
             {"status", 410},
             {"count", 2}}}}});
  log::CaptureLog capture;
  auto out = publish(asset, std::string("bytes"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(batch::is_upload_expired(out.error()));
  // The message marks a reopening, so it appears once although the relay dropped two sessions.
  EXPECT_EQ(capture.with_message(kDropped).size(), 1u);
  EXPECT_EQ(opens(asset), 2u);
  // The returned error goes through the same sorting as in the lane, which shows that giving up
  // after the second try costs this asset and not the round.
  auto cause = moving::degrade_failed_transfer(kLocal, asset, "assets/a.png", out.error());
  ASSERT_TRUE(cause);
  EXPECT_EQ(*cause, AssetCause::TransferFailed);
}

TEST_F(AssetPublishTest, NoRoomOnAPartOrTheCommitRefusesWithQuotaAndKeepsTheSession) {
  struct Case {
    std::string_view name;
    std::string method;
    std::string path;
    bool covered;
  };
  std::uint8_t n = 0x70;
  for (const Case& c :
       {Case{"a part", "PUT", "/part", false}, Case{"the commit", "POST", "/commit", true}}) {
    SCOPED_TRACE(c.name);
    const AssetId asset = asset_testing::id_of(++n);
    vault_.put("assets/a.png", "bytes");
    record_asset(asset);
    // Both cases run the same publish and differ in where the 507 strikes: on the part nothing is
    // covered yet, while at the commit the parts are already on the relay.
    faults({{"rules",
             {{{"method", c.method}, {"path", asset_path(asset) + c.path}, {"status", 507}}}}});
    log::CaptureLog capture;
    auto out = publish(asset, std::string("bytes"));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, transfer::PublishOutcome(transfer::Refused{AssetCause::Quota}));
    auto warned = capture.with_message(kNoRoomWarn);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].field("asset"), db::asset_id_debug(asset));
    const auto row = session_of(asset);
    ASSERT_TRUE(row);
    // Keeping the row saves work once there is room again: an uncovered session can resume its
    // parts, and a covered one needs just its commit.
    EXPECT_EQ(row->covered, c.covered);
  }
}

TEST(AssetCommitSettling, EachAnswerGivesItsOutcomeAndEndsTheSessionOrNot) {
  using O = relay_client::AssetCommitOutcome;
  struct Case {
    O answer;
    transfer::PublishOutcome outcome;
    bool kept;
  };
  // A commit that landed keeps its row, because the caller deletes it after writing the asset's
  // own row. The other answers mean this upload can no longer land, so the row goes; otherwise the
  // next round would find it covered and send the same commit again.
  const Case cases[] = {
      {O::Committed, transfer::Published{}, true},
      {O::MissingParts, transfer::Refused{AssetCause::TransferFailed}, false},
      {O::HashMismatch, transfer::Refused{AssetCause::TransferFailed}, false},
      {O::Superseded, transfer::NotLanded{}, false},
  };
  asset_testing::Vault vault;
  const AssetId asset = asset_testing::id_of(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    // The row is put in directly, already covered, so the settling is tested without a relay. It
    // is written anew for each case, and replacing is needed because the committed case leaves its
    // row behind under the same id.
    auto put = vault.db->with_conn_write(kLocal, [&](sqlstore::Connection& conn) {
      return db::rows::run(conn,
                           "INSERT OR REPLACE INTO sync_asset_sessions (asset, rev_counter, "
                           "rev_actor, token, nonce, sha256, total_len, plain_hash, sent, covered) "
                           "VALUES (?1, 1, 7, 't', zeroblob(24), zeroblob(32), 5, zeroblob(32), "
                           "21, 1)",
                           {std::span<const std::uint8_t>(asset)});
    });
    ASSERT_TRUE(put) << put.error().message();
    auto out = transfer::settle_commit(*vault.db, kLocal, asset, c.answer);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.outcome);
    EXPECT_EQ(vault.db->asset_session(kLocal, asset)->has_value(), c.kept);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive::assets

// The asset fetch in parts against a real relay on loopback: bytes the
// upload leg published come back part by part and open; the cap, the
// budget between parts, and the answers the relay never makes (scripted):
// parts that contradict the reference, an empty part, an overrun,
// unreadable answers and the relay's word that it serves other bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/assets/moving.hpp"
#include "client/features/sync/drive/assets/transfer.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/drive/asset_vault.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::drive::assets {
namespace {

using db::AssetRevision;
using relay_client::testing::VaultFixture;
using sync_protocol::Bytes;
using ::testing::ElementsAre;

// The tests publish an asset through the upload leg, fetch it back by the reference the register
// names, and read the relay's journal to see which requests were made. Where the relay would not
// give the answer a test needs, `answer_parts` scripts it. `fetch` feeds the outcome, the shared
// tally and the progress list that the tests compare. The journal and the tally run on through a
// whole test, so a test with several fetches compares against earlier values. After each test the
// count of bytes in flight must be back where it began.
constexpr std::string_view kLocal = asset_testing::kVault;
constexpr std::string_view kYieldText =
    "asset fetch yielded to the round budget between parts; the next round resumes this asset "
    "from its inclusive cursor";
constexpr std::size_t kSlice = 1'048'576;  // the relay serves parts of at most this many bytes
// The sealed blob is this much longer than its plaintext, with one tag for the whole blob rather
// than one for each part.
constexpr std::size_t kTag = 16;

// The pattern repeats every 251 bytes, which does not divide the part size, so neighbouring parts
// start at different points of it and a part put in the wrong place would show. The seed gives
// each test its own bytes.
std::string filled(std::size_t n, std::uint8_t seed = 1) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + seed) % 251);
  return out;
}

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string base64(const Bytes& bytes) {
  // The encoded length counts the closing NUL that libsodium writes, so the string is cut back to
  // its text afterwards. Ten bytes take 17 here and end as 16 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A part answer as the relay writes one: 1, variant 0, seal, offset,
// total, then the declared length and the bytes.
Bytes part_answer(const sync_protocol::Id16& seal, std::uint64_t offset, std::uint64_t total,
                  const Bytes& bytes, std::optional<std::uint64_t> declared = std::nullopt) {
  // `declared` overrides only the length field and leaves the bytes alone, so an answer can claim
  // more than it carries.
  Bytes out{1};
  sync_protocol::compact::put_varint(out, 0);
  out.insert(out.end(), seal.begin(), seal.end());
  sync_protocol::compact::put_varint(out, offset);
  sync_protocol::compact::put_varint(out, total);
  sync_protocol::compact::put_varint(out, declared.value_or(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// The relay's word that it serves other bytes, with or without them.
Bytes superseded_answer(bool with_ref) {
  // Version 1, variant 1, then a presence byte. When that is 1, a reference follows in the order
  // seal (16 bytes), total length, nonce (24 bytes).
  Bytes out{1, 1, static_cast<std::uint8_t>(with_ref ? 1 : 0)};
  if (with_ref) {
    out.insert(out.end(), 16, 0x5e);
    sync_protocol::compact::put_varint(out, 1000);
    out.insert(out.end(), 24, 0x4e);
  }
  return out;
}

class AssetFetchInParts : public VaultFixture {
 protected:
  // Counter 1 and actor 7, which reappear in the query of each part request as counter=1&actor=7.
  static constexpr AssetRevision kRevision{1, 7};

  void SetUp() override {
    VaultFixture::SetUp();
    client_ = std::make_unique<relay_client::RelayClient>(signed_in());
    // The count is read through a free function and outlives a single fixture, so the test
    // compares with the value at its start and does not assume zero.
    in_flight_before_ = exchange::transfer_bytes_in_flight();
  }
  void TearDown() override {
    // Holds for fetches that fail, yield or are replaced as well as for those that finish:
    // whatever a mark added must be gone once it is destroyed.
    EXPECT_EQ(exchange::transfer_bytes_in_flight(), in_flight_before_);
    VaultFixture::TearDown();
  }

  // Each call gives a new round over the same client and tally, so the call count keeps growing
  // across the rounds of a test.
  relay_client::RoundRelay round() {
    return relay_client::RoundRelay(*client_, tally_, write_, kRoot);
  }

  static std::string asset_path(const AssetId& asset) {
    return "/vaults/" + sync_protocol::session::id_hex(kVault) + "/assets/" +
           sync_protocol::session::id_hex(asset);
  }
  std::vector<nlohmann::json> part_gets(const AssetId& asset) {
    // The journal also holds the upload's requests, so both the method and the blob-part path are
    // matched. Scripted answers are journaled too, which lets a test count how often one was asked
    // for.
    std::vector<nlohmann::json> out;
    for (const auto& e : journal())
      if (e["method"] == "GET" &&
          e["target"].get<std::string>().starts_with(asset_path(asset) + "/blob-part?"))
        out.push_back(e);
    return out;
  }
  std::vector<std::string> offsets(const AssetId& asset) {
    std::vector<std::string> out;
    for (const auto& e : part_gets(asset)) {
      const std::string target = e["target"];
      // The 8 is the length of "&offset=". Taking the rest of the string works because the offset
      // is the last parameter of the query.
      out.push_back(target.substr(target.find("&offset=") + 8));
    }
    return out;
  }

  // Publishes `plain` as the bytes of `kRevision` the way the upload leg
  // does (entry, parts, commit) and reads the reference the register names.
  db::AssetBlobRef publish(const AssetId& asset, const std::string& plain) {
    // The register entry goes first, with `bytes_follow` set to announce that the parts come
    // later. Upload, commit and poll then build on it, so the steps can't be reordered.
    relay_client::BatchRequest push{
        kVault, relay_client::batch_mode::Push{0}, {}, relay_client::AssetLaneRequest{}, {}};
    relay_client::AssetWrite& w = push.assets->writes.emplace_back();
    w.asset = asset;
    w.revision = kRevision;
    // Arbitrary bytes: these tests never open the entry's own ciphertext and read only its blob
    // reference.
    w.ciphertext = {1, 2, 3};
    w.bytes_follow = true;
    auto pushed = relay_client::post_sync_batch(scope(*client_), push);
    EXPECT_TRUE(pushed) << pushed.error().message();

    relay_client::RoundRelay r = round();
    // The upload gets its own state and no progress callback, so `progress_` holds only what
    // fetches report. The tally is still shared, so a test that looks at it has to reset it or
    // note its value after publishing.
    state::SyncState s;
    lane::ProgressContext ctx{tally_, s, std::string(kLocal), {}};
    auto mark = lane::InFlightMark::begin(ctx, "assets/a.png", plain.size());
    auto up =
        transfer::upload_asset_parts(r, *vault_.db, kLocal, kVault, generation_, asset, kRevision,
                                     span_of(plain), asset_testing::digest_of(plain), *mark);
    EXPECT_TRUE(up && std::holds_alternative<transfer::Covered>(*up));
    // The commit below needs the token that only `Covered` carries, so any other outcome stops
    // here with an empty reference.
    if (!up || !std::holds_alternative<transfer::Covered>(*up)) return {};
    auto committed =
        relay_client::commit_asset(r, kVault, asset, std::get<transfer::Covered>(*up).token);
    EXPECT_TRUE(committed && *committed == relay_client::AssetCommitOutcome::Committed);

    relay_client::BatchRequest poll{kVault, relay_client::batch_mode::Poll{0}, {}, {}, {}};
    poll.assets.emplace();
    // Reads the register from its beginning, so the new entry is in the answer whatever came
    // before it.
    poll.assets->after = 0;
    auto answer = relay_client::post_sync_batch(scope(*client_), poll);
    EXPECT_TRUE(answer && answer->assets);
    if (answer && answer->assets) {
      for (const auto& rec : answer->assets->records) {
        if (rec.asset == asset && rec.blob) {
          return db::AssetBlobRef{rec.blob->seal, static_cast<std::int64_t>(rec.blob->total_len),
                                  rec.blob->nonce};
        }
      }
    }
    // Reached when no record of this asset carries a blob. The test fails here, where the cause is
    // plain, and the empty reference only lets the function return.
    ADD_FAILURE() << "the register names no bytes for the asset";
    return {};
  }

  Result<transfer::FetchOutcome> fetch(const AssetId& asset, const db::AssetBlobRef& ref,
                                       std::uint64_t spent = 0,
                                       const sync_protocol::Key* key = nullptr) {
    // `spent` is what the round has already used of its transfer budget, which lets a test place
    // the limit at a chosen part. Without a `key` the fetch opens with the one the upload sealed
    // under. The mark is local, so it ends with the fetch.
    relay_client::RoundRelay r = round();
    lane::ProgressContext ctx{tally_, state_, std::string(kLocal),
                              [&](const lane::TransferProgress& p) { progress_.push_back(p); },
                              spent};
    auto mark =
        lane::InFlightMark::begin(ctx, "assets/a.png", static_cast<std::uint64_t>(ref.total_len));
    EXPECT_TRUE(mark);
    return transfer::fetch_asset_parts(r, kVault, key ? *key : generation_, asset, kRevision, ref,
                                       *mark);
  }

  // Scripts every part answer for `asset` from the `nth` on.
  void answer_parts(const AssetId& asset, const Bytes& body, int nth = 1) {
    // `nth` leaves earlier requests to the real relay. The count of 10 is more than a fetch here
    // needs, so a repeated request would get the same answer and show in the journal.
    faults({{"rules",
             {{{"method", "GET"},
               {"path", asset_path(asset) + "/blob-part"},
               {"nth", nth},
               {"count", 10},
               {"status", 200},
               {"body_base64", base64(body)}}}}});
  }

  asset_testing::Vault vault_;
  state::SyncState state_;
  std::unique_ptr<relay_client::RelayClient> client_;
  std::vector<lane::TransferProgress> progress_;
  std::uint64_t in_flight_before_ = 0;
};

// A fetch that succeeds against expectation shows up as "ok" in the mismatch.
std::string message_of(const Result<transfer::FetchOutcome>& r) {
  return r ? "ok" : relay_client::untraced(r.error()).message();
}

TEST_F(AssetFetchInParts, PartsAreAskedWhereTheLastEndedAndTheBytesOpen) {
  const AssetId asset = asset_testing::id_of(0x21);
  // With the tag the blob is 2,097,668 bytes: two full parts and a last one of 516.
  const std::string plain = filled(2 * kSlice + 500, 5);  // three parts
  const db::AssetBlobRef ref = publish(asset, plain);
  ASSERT_EQ(ref.total_len, static_cast<std::int64_t>(plain.size() + kTag));
  // Publishing used the same tally, so the flag is cleared here and the check below speaks for the
  // fetch alone.
  tally_.relay_progressed = false;
  const std::uint64_t calls = tally_.relay_calls;

  auto out = fetch(asset, ref);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(std::holds_alternative<transfer::FetchedBytes>(*out));
  EXPECT_EQ(std::get<transfer::FetchedBytes>(*out).plaintext,
            std::vector<std::uint8_t>(plain.begin(), plain.end()));
  // Each offset is the number of bytes already received, so nothing is skipped or asked for twice.
  EXPECT_THAT(offsets(asset), ElementsAre("0", "1048576", "2097152"));
  EXPECT_EQ(tally_.relay_calls, calls + 3);
  EXPECT_TRUE(tally_.relay_progressed);

  const auto gets = part_gets(asset);
  EXPECT_EQ(gets[0]["target"], asset_path(asset) + "/blob-part?counter=1&actor=7&seal=" +
                                   sync_protocol::session::id_hex(ref.seal) + "&offset=0");
  // A read carries the relay version, the vault root and the bearer token, but no vault write
  // header.
  EXPECT_EQ(header_of(gets[0]["headers"], "nolvi-relay"), "2");
  EXPECT_EQ(header_of(gets[0]["headers"], "nolvi-vault-root"),
            sync_protocol::session::id_hex(kRoot));
  EXPECT_TRUE(header_of(gets[0]["headers"], "authorization").starts_with("Bearer "));
  EXPECT_EQ(header_of(gets[0]["headers"], "nolvi-vault-write"), "");
  // Each part is reported as it lands.
  std::vector<std::uint64_t> seen;
  // The first report, 0, comes before any part has landed. The last is the ciphertext length, tag
  // included, not the plaintext's.
  for (const auto& p : progress_) seen.push_back(p.transferred);
  EXPECT_THAT(seen, ElementsAre(0, kSlice, 2 * kSlice, ref.total_len));

  // Under another key the tag does not verify.
  sync_protocol::Key other;
  for (std::size_t i = 0; i < other.size(); ++i) other.data()[i] = 9;
  // The parts arrive as before and only the opening fails. The single tag covers the whole blob,
  // so a wrong key can't be noticed part by part.
  auto wrong = fetch(asset, ref, 0, &other);
  EXPECT_EQ(message_of(wrong), "sync error: asset " + db::asset_id_debug(asset) +
                                   " did not open at the revision its register entry names");
}

TEST_F(AssetFetchInParts, TheCiphertextCapIsTheAssetCapAndItsTag) {
  const AssetId asset = asset_testing::id_of(0x22);
  // The cap applies to the plaintext: 26,214,400 bytes, to which the tag adds 16 for the
  // 26,214,416 asserted below.
  const std::string plain = filled(scan::kAssetSizeCap, 6);
  db::AssetBlobRef ref = publish(asset, plain);
  ASSERT_EQ(ref.total_len, 26'214'416);
  auto at_cap = fetch(asset, ref);
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  ASSERT_TRUE(std::holds_alternative<transfer::FetchedBytes>(*at_cap));
  EXPECT_EQ(std::get<transfer::FetchedBytes>(*at_cap).plaintext.size(), plain.size());
  const std::size_t asked = part_gets(asset).size();
  // The plaintext cap is exactly 25 parts, so the 16 bytes of the tag need a 26th request of their
  // own.
  EXPECT_EQ(asked, 26u);

  // Only the length the reference claims is raised, by one byte. The refusal must come from that
  // claim before anything is requested, which the unchanged journal and call count show.
  ref.total_len = 26'214'417;
  const std::uint64_t calls = tally_.relay_calls;
  auto over = fetch(asset, ref);
  EXPECT_EQ(message_of(over), "sync error: asset " + db::asset_id_debug(asset) +
                                  " is offered at 26214417 bytes, past the ciphertext cap of "
                                  "26214416");
  EXPECT_EQ(part_gets(asset).size(), asked);
  EXPECT_EQ(tally_.relay_calls, calls);

  // No bytes at all: nothing asked, and nothing that could open.
  ref.total_len = 0;
  auto empty = fetch(asset, ref);
  EXPECT_EQ(message_of(empty), "sync error: asset " + db::asset_id_debug(asset) +
                                   " did not open at the revision its register entry names");
  EXPECT_EQ(part_gets(asset).size(), asked);
}

TEST_F(AssetFetchInParts, AnswersTheRelayNeverMakesFailOrReplaceTheFetch) {
  const sync_protocol::Id16 seal = relay_client::testing::id(0x33);
  // Nothing is published under this reference. Ten bytes are fewer than a tag, so this blob could
  // never open, and each case has to be decided from the relay's answer alone.
  const db::AssetBlobRef ref{seal, 10, {}};
  const Bytes ten(10, 0xaa);
  const std::string unreadable(relay_client::testing::kUnreadable);
  struct Case {
    std::string_view name;
    Bytes answer;
    // "contradicts", "empty" and "overrun" are short forms. Their full messages name the asset,
    // whose id is known only inside the loop, so they are spelled out there.
    std::string failure;  // empty: Replaced
  };
  // Raised before each use, so each case has its own asset id, starting at 0x41. Script rules and
  // journal counts go by the asset's path, so the cases don't disturb each other.
  std::uint8_t n = 0x40;
  const auto contradicts = [](const AssetId& a) {
    return "sync error: relay served asset " + db::asset_id_debug(a) +
           " a part that contradicts the ref it was issued under";
  };
  // Each answer departs from a valid one in a single respect, so the failure can be traced to it.
  // The fetch asks for offset 0 of a 10-byte blob, and `ten` would be the whole of it in one part.
  const std::vector<Case> cases = {
      {"another seal", part_answer(relay_client::testing::id(0x34), 0, 10, ten), "contradicts"},
      {"another offset", part_answer(seal, 1, 10, ten), "contradicts"},
      {"another total", part_answer(seal, 0, 11, ten), "contradicts"},
      {"an empty part", part_answer(seal, 0, 10, {}), "empty"},
      {"an overrun", part_answer(seal, 0, 10, Bytes(11, 0xaa)), "overrun"},
      {"version 2",
       [&] {
         // Everything after the version byte stays valid, so the version alone must cause the
         // refusal.
         Bytes b = part_answer(seal, 0, 10, ten);
         b[0] = 2;
         return b;
       }(),
       unreadable},
      {"a trailing byte",
       [&] {
         // The answer is complete before this byte, so the decoder must also insist that nothing
         // is left over.
         Bytes b = part_answer(seal, 0, 10, ten);
         b.push_back(0);
         return b;
       }(),
       unreadable},
      {"a length of 2^40 over 10 bytes", part_answer(seal, 0, 10, ten, std::uint64_t{1} << 40),
       unreadable},
      {"an unknown variant", Bytes{1, 2}, unreadable},
      {"a presence byte of 2", Bytes{1, 1, 2}, unreadable},
      {"superseded with a reference", superseded_answer(true), ""},
      {"superseded without one", superseded_answer(false), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AssetId asset = asset_testing::id_of(++n);
    answer_parts(asset, c.answer);
    auto out = fetch(asset, ref);
    std::string expected = c.failure;
    if (c.failure == "contradicts") expected = contradicts(asset);
    if (c.failure == "empty")
      expected = "sync error: relay served asset " + db::asset_id_debug(asset) +
                 " an empty part; the read cannot progress";
    // This answer's total says 10, as the reference does, so it passes that comparison. Only the
    // 11 bytes it carries give it away.
    if (c.failure == "overrun")
      expected = "sync error: assembled asset " + db::asset_id_debug(asset) +
                 " overruns the length its ref declared";
    // A replaced blob is an ordinary outcome and not an error, so it is compared as a value
    // instead of a message.
    if (expected.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, transfer::FetchOutcome(transfer::Replaced{}));
    } else {
      EXPECT_EQ(message_of(out), expected);
    }
    // None of these is asked again.
    EXPECT_EQ(part_gets(asset).size(), 1u);
  }
}

TEST_F(AssetFetchInParts, ARelayThatServesOtherBytesAfterSomePartsReplacesTheFetch) {
  const AssetId asset = asset_testing::id_of(0x23);
  // With the tag this makes two parts, the second of 116 bytes.
  const db::AssetBlobRef ref = publish(asset, filled(kSlice + 100, 7));
  // The first part comes from the real relay and only the second request meets the script, so the
  // fetch already holds bytes when it learns that the blob was replaced.
  answer_parts(asset, superseded_answer(false), 2);
  auto out = fetch(asset, ref);
  ASSERT_TRUE(out) << out.error().message();
  // The part already received is given up: the outcome carries no bytes.
  EXPECT_EQ(*out, transfer::FetchOutcome(transfer::Replaced{}));
  EXPECT_THAT(offsets(asset), ElementsAre("0", "1048576"));
}

TEST_F(AssetFetchInParts, ASpentBudgetYieldsBetweenPartsButNotAfterTheLast) {
  const AssetId asset = asset_testing::id_of(0x24);
  const std::string plain = filled(2 * kSlice + 500, 8);
  const db::AssetBlobRef ref = publish(asset, plain);
  const auto total = static_cast<std::uint64_t>(ref.total_len);

  log::CaptureLog capture;
  // Leaves room for exactly one full part. The first part brings the total to the budget itself,
  // not past it, so reaching the limit already counts as spent.
  auto yielded = fetch(asset, ref, lane::kRoundTransferBudget - kSlice);
  ASSERT_TRUE(yielded) << yielded.error().message();
  EXPECT_EQ(*yielded, transfer::FetchOutcome(transfer::Yielded{}));
  auto events = capture.with_message(kYieldText);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].field("asset"), db::asset_id_debug(asset));
  // The event gives the bytes held when the fetch stopped, here one full part of 1,048,576.
  EXPECT_EQ(events[0].field("assembled"), std::to_string(kSlice));
  EXPECT_EQ(events[0].field("total"), std::to_string(total));
  EXPECT_THAT(offsets(asset), ElementsAre("0"));

  // Spent by the part that completes the blob: it opens.
  auto last = fetch(asset, ref, lane::kRoundTransferBudget - total);
  ASSERT_TRUE(last) << last.error().message();
  ASSERT_TRUE(std::holds_alternative<transfer::FetchedBytes>(*last));
  // Still the single event from the first fetch, so the second one did not yield.
  EXPECT_EQ(capture.with_message(kYieldText).size(), 1u);
  // The next fetch starts again from byte 0.
  EXPECT_THAT(offsets(asset), ElementsAre("0", "0", "1048576", "2097152"));
}

}  // namespace
}  // namespace nolvi::features::sync::drive::assets

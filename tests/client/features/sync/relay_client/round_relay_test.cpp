// The history blob operations of a round's relay handle and the asset
// commit, against a real relay on loopback with a vault bound to a root:
// the relay's own answers where it makes them, the fault script for those
// it never makes, and the client's recorded pauses in place of sleeps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "client/base/log_capture.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "client/features/sync/relay_client/wire_records.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/relay_client/head_recorder.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

using sync_protocol::Bytes;
using ::testing::ElementsAre;

// The whole sentence is compared, not a substring, so a change to the client's wording for an
// expired part upload must be made here too.
constexpr std::string_view kExpired =
    "sync error: the relay no longer has this upload (410 upload expired)";

// The bytes repeat with period 251, which shares no factor with a part size of 1032192. That
// offset shifts the pattern by 80 places, so parts stored in the wrong order would not compare
// equal. With seed 1 the first bytes are 1, 32, 63, and no value exceeds 250.
Bytes filled(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
  return out;
}

// Gives the compact array form, such as [7,7,7], with no spaces, and [] for empty input. Request
// bodies are compared as text, so one space here would fail those checks.
std::string json_bytes(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

// A blob small enough for one request, framed as the relay stores it:
// 0x01, the nonce, the ciphertext's varint length, the ciphertext.
Bytes one_request_blob(const Nonce& nonce, const Bytes& ciphertext) {
  // The 1 is an element of the initializer list, not a size: the vector starts as the single byte
  // 0x01.
  Bytes out{1};
  out.insert(out.end(), nonce.begin(), nonce.end());
  std::uint64_t n = ciphertext.size();
  // The length goes out seven bits at a time, low bits first, with the top bit set while more
  // follow. 1000 becomes 0xE8 0x07 and 3 becomes 0x03. The body runs before the test so that an
  // empty ciphertext still writes its one zero byte.
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    out.push_back(n ? b | 0x80 : b);
  } while (n);
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

// Shared helpers for the round tests. Each handle made here counts into the fixture's tally_, so a
// test reads or resets the counts through that member, even while a handle is already in use.
class RoundRelayTest : public VaultFixture {
 protected:
  // A null root is a case of its own: the handle then announces the vault as unbound instead of
  // naming a root.
  RoundRelay round(RelayClient& c, std::optional<Id16> root = kRoot) {
    return RoundRelay(c, tally_, write_, root);
  }

  // Also serves as a prefix: the part-session, part and commit requests extend this path, so a
  // journal search or a fault rule on it covers all of a blob's operations.
  static std::string blob_path(const Id16& blob) {
    return "/vaults/" + sync_protocol::session::id_hex(kVault) + "/history-blobs/" +
           sync_protocol::session::id_hex(blob);
  }
  static std::string asset_path(const Id16& asset) {
    return "/vaults/" + sync_protocol::session::id_hex(kVault) + "/assets/" +
           sync_protocol::session::id_hex(asset);
  }

  // The requests of `method` whose target begins with `prefix`.
  std::vector<nlohmann::json> sent_below(std::string_view method, const std::string& prefix) {
    // Keeps the journal's order, which lets a test check the sequence of part offsets. The prefix
    // match lets a target carry a query string.
    std::vector<nlohmann::json> out;
    for (const auto& e : journal())
      if (e["method"] == method && e["target"].get<std::string>().starts_with(prefix))
        out.push_back(e);
    return out;
  }
  std::size_t requests_below(const std::string& prefix) {
    // Counts requests of any method. The journal keeps growing through a test, so a test that
    // reuses one path must subtract the count it took beforehand.
    std::size_t n = 0;
    for (const auto& e : journal())
      if (e["target"].get<std::string>().starts_with(prefix)) ++n;
    return n;
  }

  // Opens an upload session for `sealed` through the relay.
  std::string open_session(RoundRelay& r, const Id16& blob, const Bytes& sealed,
                           const Nonce& nonce) {
    // The relay is told the hash and length of the sealed bytes up front, before any part is sent.
    auto opened =
        r.open_history_session(kVault, blob, {sync_protocol::sha256(sealed), sealed.size(), nonce});
    EXPECT_TRUE(opened) << message_of(opened);
    // An answer holds its value at index 0 and a refusal at index 1. Both an error and a refusal
    // give an empty token here, and the caller has to assert that it is not empty, because ASSERT
    // macros cannot return from a function with a result.
    if (!opened || opened->index() != 0) return "";
    return std::get<0>(*opened);
  }
};

// ---- One blob in parts, end to end ----

TEST_F(RoundRelayTest, A3MiBBlobGoesUpInPartsAndComesBackInFrames) {
  // The recorder stands between client and relay and is built from the relay's port, the digits
  // after the last colon of its URL. The relay's journal gives targets and bodies, the recorder
  // the request heads with their header order.
  HeadRecorder recorder(std::stoi(relay().url().substr(relay().url().rfind(':') + 1)));
  RelayClient c = signed_in(recorder.url());
  RoundRelay r = round(c);
  const Id16 blob = id(0x51);
  Nonce nonce;
  nonce.fill(7);
  // 3 MiB is 3145728 bytes, more than three whole parts, so the upload also takes a short last
  // part.
  const Bytes sealed = filled(3 * 1024 * 1024, 5);

  const std::string token = open_session(r, blob, sealed, nonce);
  ASSERT_FALSE(token.empty());
  // Opening a session stores nothing yet, so it must not mark the round as having progressed.
  EXPECT_FALSE(tally_.relay_progressed);
  auto opened = sent_below("POST", blob_path(blob) + "/part-session");
  ASSERT_EQ(opened.size(), 1u);
  // Compared as text, which fixes the order of the members and the absence of spaces as well as
  // the values.
  EXPECT_EQ(body_of(opened[0]), R"({"total_len":3145728,"sha256":)" +
                                    json_bytes(sync_protocol::sha256(sealed)) + R"(,"nonce":)" +
                                    json_bytes(nonce) + "}");

  for (std::size_t at = 0; at < sealed.size(); at += kUploadPartSize) {
    // The minimum cuts the last part to what is left: at offset 3096576 that is 49152 bytes
    // instead of 1032192.
    const auto part = std::span(sealed).subspan(at, std::min(kUploadPartSize, sealed.size() - at));
    auto put = r.put_history_part(kVault, blob, token, at, part);
    ASSERT_TRUE(put) << message_of(put);
    ASSERT_EQ(put->index(), 0u);
  }
  std::vector<std::string> offsets;
  for (const auto& e : sent_below("PUT", blob_path(blob) + "/part?")) {
    const std::string target = e["target"];
    // Takes everything after the marker, so this relies on the offset being the last item of the
    // query. The 8 is the length of "&offset=".
    offsets.push_back(target.substr(target.find("&offset=") + 8));
  }
  // The last part holds the 48 KiB past three whole ones.
  EXPECT_THAT(offsets, ElementsAre("0", "1032192", "2064384", "3096576"));

  // Cleared after the parts, so that the flag seen below can only come from the commit.
  tally_.relay_progressed = false;
  auto committed = r.commit_history_blob(kVault, blob, token);
  ASSERT_TRUE(committed) << message_of(committed);
  EXPECT_EQ(*committed, (HistoryBlobAnswer<HistoryCommitOutcome>(
                            std::in_place_index<0>, history_commit_outcome::Committed{})));
  EXPECT_TRUE(tally_.relay_progressed);

  Bytes back;
  // The next offset is the number of bytes in hand, so the size of a frame is left to the relay.
  // The assertions on the offset and on non-empty bytes stop the test at a frame that overlaps,
  // leaves a gap or would make this loop run without end.
  while (back.size() < sealed.size()) {
    auto frame = r.get_history_frame(kVault, blob, back.size());
    ASSERT_TRUE(frame) << message_of(frame);
    ASSERT_EQ(frame->index(), 0u);
    const auto* part = std::get_if<history_blob_frame::Part>(&std::get<0>(*frame));
    ASSERT_NE(part, nullptr);
    ASSERT_EQ(part->offset, back.size());
    // Each frame repeats the whole blob's length and nonce, so a reader can start from any one of
    // them.
    EXPECT_EQ(part->total, sealed.size());
    EXPECT_EQ(part->nonce, nonce);
    ASSERT_FALSE(part->bytes.empty());
    back.insert(back.end(), part->bytes.begin(), part->bytes.end());
  }
  EXPECT_EQ(back, sealed);

  auto deleted = r.delete_history_blob(kVault, blob);
  ASSERT_TRUE(deleted) << message_of(deleted);
  EXPECT_EQ(deleted->index(), 0u);
  // Cleared again, since what follows must show that reading a deleted blob leaves the flag alone.
  // The deletion itself makes no claim about progress here.
  tally_.relay_progressed = false;
  auto gone = r.get_history_frame(kVault, blob, 0);
  // A deleted blob is a successful answer holding Gone, not an error, so the caller can tell it
  // from a failed read.
  ASSERT_TRUE(gone) << message_of(gone);
  EXPECT_EQ(*gone, (HistoryBlobAnswer<HistoryBlobFrame>(std::in_place_index<0>,
                                                        history_blob_frame::Gone{})));
  EXPECT_FALSE(tally_.relay_progressed);

  // Header order after "nolvi-client": a write carries the capability, a
  // frame read does not.
  const std::vector<std::string> heads = recorder.heads();
  // Returns the first head with the given start, or an empty string when none matches. An empty
  // head then fails the name check after it instead of reading out of bounds.
  auto head_of = [&](std::string_view start) {
    for (const auto& h : heads)
      if (h.starts_with(start)) return h;
    return std::string();
  };
  EXPECT_THAT(names_in(head_of("PUT " + blob_path(blob) + "/part?")),
              ElementsAre("authorization", "nolvi-relay", "nolvi-vault-root", "nolvi-vault-write",
                          "content-type"));
  EXPECT_THAT(names_in(head_of("POST " + blob_path(blob) + "/commit")),
              ElementsAre("authorization", "nolvi-relay", "nolvi-vault-root", "nolvi-vault-write",
                          "content-type"));
  EXPECT_THAT(names_in(head_of("GET " + blob_path(blob) + "?offset=0")),
              ElementsAre("authorization", "nolvi-relay", "nolvi-vault-root"));
  // A deletion carries the write capability like the other writes, but no content type.
  EXPECT_THAT(names_in(head_of("DELETE " + blob_path(blob))),
              ElementsAre("authorization", "nolvi-relay", "nolvi-vault-root", "nolvi-vault-write"));
  // One opening, four parts, one commit, four frames, one deletion and the read that found the
  // blob gone: 12 calls. The frame count is fixed, so a relay that cuts 3 MiB into another number
  // of frames fails here.
  const std::size_t calls = 1 + offsets.size() + 1 + 4 + 1 + 1;
  EXPECT_EQ(tally_.relay_calls, calls);
}

TEST_F(RoundRelayTest, ASmallBlobStoredWholeReadsBackInOneFrame) {
  RelayClient c = signed_in();
  RoundRelay r = round(c);
  Nonce nonce;
  nonce.fill(3);
  const Bytes text = filled(1000);
  // The framing is taken apart by the relay: the read below gives back the nonce on its own and
  // 1000 bytes of ciphertext, without the leading version byte or the length.
  auto put = r.put_history_blob(kVault, id(0x52), one_request_blob(nonce, text));
  ASSERT_TRUE(put) << message_of(put);
  EXPECT_EQ(put->index(), 0u);
  EXPECT_TRUE(tally_.relay_progressed);
  auto e = sent_below("PUT", blob_path(id(0x52)));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(header_of(e[0]["headers"], "content-type"), "application/octet-stream");
  auto frame = r.get_history_frame(kVault, id(0x52), 0);
  ASSERT_TRUE(frame) << message_of(frame);
  EXPECT_EQ(*frame, (HistoryBlobAnswer<HistoryBlobFrame>(
                        std::in_place_index<0>, history_blob_frame::Part{0, 1000, nonce, text})));
}

// ---- What goes on the wire ----

TEST_F(RoundRelayTest, ATokenIsPercentEncodedAndNoRootReadsUnbound) {
  RelayClient c = signed_in();
  RoundRelay r = round(c, std::nullopt);
  // The script answers in the relay's place, since no session with this token exists. Only the
  // request's form matters here.
  faults({{"rules", {{{"method", "PUT"}, {"path", blob_path(id(0x53))}, {"status", 200}}}}});
  // The token holds a slash and a plus. Left raw, a plus in a query can be read as a space, and
  // the relay would look up a different token.
  auto put = r.put_history_part(kVault, id(0x53), "a/b+c", 7, Bytes{1, 2});
  ASSERT_TRUE(put) << message_of(put);
  auto e = sent_below("PUT", blob_path(id(0x53)));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["target"], blob_path(id(0x53)) + "/part?token=a%2Fb%2Bc&offset=7");
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-root"), "unbound");
  // Having no root does not drop the write capability; the two headers are independent of each
  // other.
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-write"),
            sync_protocol::hex_lower(write_.span()));
}

// ---- Answers: one rule for every blob operation ----

enum class Op { PutBlob, Open, PutPart, Commit, Frame, Delete };

// Each case scripts the first answer to one operation, then checks four things: the result, the
// requests sent, the calls counted and the progress flag.
TEST_F(RoundRelayTest, EveryAnswerFollowsTheHistoryBlobRule) {
  struct Case {
    std::string name;
    Op op;
    nlohmann::json rule;  // answers the operation's first request
    // What the call gives: "ok", "refusal <kind>", "kind <CommandError kind>"
    // or the error's sentence.
    std::string result;
    // Requests on the wire, not calls: a call that is re-issued sends two and still counts as one.
    std::size_t requests;
    // Set only for the store that succeeds after its re-issue. A commit with missing parts and a
    // frame that is gone both read well, yet leave it false.
    bool progressed = false;
  };
  // The same refusal body is sent under 409, 507 and 410. It is read as a refusal for the first
  // two, while for 410 the status alone decides.
  const std::string quota = R"({"kind":"quota","sentence":"full"})";
  // Neighbouring cases differ in one respect to show what decides. A 409 with a known kind is a
  // value, with an unknown kind a fault, and with an epoch a root mismatch. The two bytes of a
  // gone frame read well alone but not when padded over the limit.
  const std::vector<Case> cases = {
      {"a part's 410 is the expired upload, whatever its body",
       Op::PutPart,
       {{"status", 410}, {"body", quota}},
       std::string(kExpired),
       1},
      {"a part's 410 comes before the version check",
       Op::PutPart,
       {{"status", 410}, {"drop_headers", {"nolvi-relay"}}},
       std::string(kExpired),
       1},
      {"another operation's 410 is the ordinary status fault",
       Op::PutBlob,
       {{"status", 410}, {"body", quota}},
       "sync error: the relay's copy of this vault was replaced (410 gone)",
       1},
      {"a 409 refusal is a value, sent once",
       Op::PutBlob,
       {{"status", 409}, {"body", quota}},
       "refusal quota",
       1},
      {"a 507 refusal is a value",
       Op::Commit,
       {{"status", 507}, {"body", quota}},
       "refusal quota",
       1},
      {"a 507 without a refusal is final",
       Op::Commit,
       {{"status", 507}, {"body", "no room"}},
       "kind VaultLimitReached",
       1},
      {"a 409 of an unknown kind is final",
       Op::Delete,
       {{"status", 409}, {"body", R"({"kind":"weird"})"}},
       "sync error: the relay refused the request (409 equivocation)",
       1},
      {"a 409 root mismatch is its error",
       Op::Frame,
       {{"status", 409}, {"body", R"({"epoch":3,"current":)" + ids(9) + "}"}},
       "kind RootMismatch",
       1},
      {"a store's 503 is re-issued after its Retry-After",
       Op::PutBlob,
       {{"status", 503}, {"set_headers", {{"retry-after", "3"}}}},
       "ok",
       2,
       true},
      {"an opening's 503 is sent once",
       Op::Open,
       {{"status", 503}},
       "sync error: the relay hit a server error, try again shortly",
       1},
      {"missing parts is an outcome without progress",
       Op::Commit,
       {{"status", 200}, {"body", R"("missing_parts")"}},
       "ok",
       1},
      {"a commit answered other does not read",
       Op::Commit,
       {{"status", 200}, {"body", R"("other")"}},
       std::string(kUnreadable),
       1},
      {"a frame over its limit does not read",
       Op::Frame,
       {{"status", 200}, {"body", "\x01\x01"}, {"pad_to", 2'461'985}},
       std::string(kUnreadable),
       1},
      {"a gone frame is no progress", Op::Frame, {{"status", 200}, {"body", "\x01\x01"}}, "ok", 1},
  };
  RelayClient c = signed_in();
  const Id16 blob = id(0x54);
  Nonce nonce;
  nonce.fill(1);
  // Has to be properly framed, because the re-issued store passes the one scripted 503 and reaches
  // the real relay, which must accept it. Its length byte is 3.
  const Bytes small = one_request_blob(nonce, Bytes{9, 9, 9});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one fixture, so counts and pauses left by the case before would otherwise be
    // added to this one's.
    tally_ = {};
    pauses_.clear();
    nlohmann::json rule = k.rule;
    // The path is the blob's own, without a suffix, so one rule serves whichever operation the
    // case names.
    rule["path"] = blob_path(blob);
    faults({{"rules", {rule}}});
    // The cases share one blob, and the journal still holds the requests of earlier cases, so only
    // the difference belongs to this one.
    const std::size_t before = requests_below(blob_path(blob));
    RoundRelay r = round(c);
    std::string result;
    // Generic because each operation answers with its own value type. What they share is the
    // shape: an error, a refusal at index 1 or a value at index 0.
    auto judge = [&](const auto& answer) {
      if (!answer) {
        const CommandError& e = untraced(answer.error());
        // Sync errors are told apart by their sentence, the other kinds by their name, which is
        // why the table mixes both forms.
        if (e.kind() == CommandError::Kind::Sync) return e.message();
        return "kind " + std::string(e.variant_name());
      }
      // The name is looked up by the enumerator's number, so the table of names must stay in the
      // order of the enum.
      if (answer->index() == 1)
        return "refusal " +
               std::string(
                   relay_wire::Names<HistoryBlobRefusalKind>::names[static_cast<std::size_t>(
                       std::get<1>(*answer).kind)]);
      return std::string("ok");
    };
    // The token "t" belongs to no session. That is enough, since the scripted answer settles each
    // part and commit before the relay would look it up.
    switch (k.op) {
      case Op::PutBlob: result = judge(r.put_history_blob(kVault, blob, small)); break;
      case Op::Open:
        result = judge(r.open_history_session(kVault, blob, {{}, 2'000'000, nonce}));
        break;
      case Op::PutPart: result = judge(r.put_history_part(kVault, blob, "t", 0, small)); break;
      case Op::Commit: result = judge(r.commit_history_blob(kVault, blob, "t")); break;
      case Op::Frame: result = judge(r.get_history_frame(kVault, blob, 0)); break;
      case Op::Delete: result = judge(r.delete_history_blob(kVault, blob)); break;
    }
    EXPECT_EQ(result, k.result);
    EXPECT_EQ(requests_below(blob_path(blob)) - before, k.requests);
    // The tally counts the call, not its requests, so this stays 1 for the store that was sent
    // twice.
    EXPECT_EQ(tally_.relay_calls, 1u);
    EXPECT_EQ(tally_.relay_progressed, k.progressed);
    // The header's 3 seconds are 3000 of the 3035 milliseconds waited. Only the re-issued case
    // sends two requests, so only there is a pause expected.
    if (k.requests == 2) {
      EXPECT_THAT(pauses_, ElementsAre(3035));
    }
  }
}

// ---- Counting ----

TEST_F(RoundRelayTest, EveryCallCountsOnceWhateverItSent) {
  RelayClient c = signed_in();
  // Without a token each call fails before anything is sent, which separates counting a call from
  // sending a request.
  c.access_token.reset();
  RoundRelay r = round(c);
  const Id16 blob = id(0x55);
  // Wrapping each call to return its message gives one element type for operations whose answers
  // differ. The asset commit is included, since it counts through the same handle.
  const std::vector<std::function<std::string()>> calls = {
      [&] { return message_of(r.put_history_blob(kVault, blob, Bytes{1})); },
      [&] { return message_of(r.open_history_session(kVault, blob, {})); },
      [&] { return message_of(r.put_history_part(kVault, blob, "t", 0, Bytes{1})); },
      [&] { return message_of(r.commit_history_blob(kVault, blob, "t")); },
      [&] { return message_of(r.get_history_frame(kVault, blob, 0)); },
      [&] { return message_of(r.delete_history_blob(kVault, blob)); },
      [&] { return message_of(commit_asset(r, kVault, blob, "t")); },
  };
  const std::size_t before = journal().size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i](), "sync error: you're not signed in. Sign in first") << i;
    EXPECT_EQ(tally_.relay_calls, i + 1) << i;
  }
  // An unchanged journal shows that the seven failures came from the client and none from the
  // relay.
  EXPECT_EQ(journal().size(), before);

  RelayClient s = signed_in();
  // A second handle is needed because the first is tied to the client without a token.
  RoundRelay signed_round = round(s);
  tally_ = {};
  // Four scripted 503s use up all the tries of a deletion: four requests with three growing pauses
  // between them, and then the error. A fifth try would reach the real relay and change the
  // result.
  faults({{"rules", {{{"path", blob_path(blob)}, {"status", 503}, {"count", 4}}}}});
  EXPECT_EQ(message_of(signed_round.delete_history_blob(kVault, blob)),
            "sync error: the relay hit a server error, try again shortly");
  EXPECT_EQ(requests_below(blob_path(blob)), 4u);
  EXPECT_EQ(tally_.relay_calls, 1u);
  // The pauses were not cleared beforehand, so this also shows that the seven calls that failed
  // unsent never waited.
  EXPECT_THAT(pauses_, ElementsAre(135, 235, 335));
}

TEST_F(RoundRelayTest, TheBudgetIsSpentOnceItsTimeHasPassed) {
  RelayClient c = signed_in();
  RoundRelay r = round(c);
  // A fresh tally sets no limit that has already run out.
  EXPECT_FALSE(r.budget_spent());
  tally_.budget = std::chrono::hours(1);
  EXPECT_FALSE(r.budget_spent());
  tally_.started = std::chrono::steady_clock::now() - std::chrono::hours(1);
  EXPECT_TRUE(r.budget_spent());
  // A zero budget is spent at once, even if the clock has not moved since the start. The
  // comparison therefore has to include equality.
  tally_.budget = std::chrono::steady_clock::duration::zero();
  tally_.started = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.budget_spent());

  // The round's own clock decides, not the steady clock: two hours have
  // passed by the steady clock, none by the round's.
  auto at = std::chrono::steady_clock::now() - std::chrono::hours(2);
  // The clock reads the local variable by reference, so moving that variable moves the round's
  // time without waiting.
  tally_.clock = [&at] { return at; };
  tally_.started = at;
  tally_.budget = std::chrono::hours(1);
  EXPECT_FALSE(r.budget_spent());
  // Now exactly one hour has passed against a budget of one hour, which already counts as spent.
  at += std::chrono::hours(1);
  EXPECT_TRUE(r.budget_spent());
}

TEST_F(RoundRelayTest, TheBatchExchangeGoesThroughTheRound) {
  RelayClient c = signed_in();
  RoundRelay r = round(c);
  // A poll carrying no lane requests is the smallest exchange, enough to show that a batch sent
  // through the handle is counted like its other calls.
  BatchRequest poll{kVault, batch_mode::Poll{0}, {}, {}, {}};
  auto answer = r.exchange_batch(poll);
  ASSERT_TRUE(answer) << message_of(answer);
  EXPECT_EQ(answer->verdict, BatchVerdict::Ok);
  EXPECT_EQ(tally_.relay_calls, 1u);
  EXPECT_EQ(sent_below("POST", "/sync").size(), 1u);
}

// ---- The asset commit ----

class AssetCommitTest : public RoundRelayTest {
 protected:
  // Must match the counter 1 and actor 7 written in the session's JSON below. A commit succeeds
  // only when a recorded entry names the session's revision.
  static constexpr db::AssetRevision kRevision{1, 7};

  // Opens an upload session of the relay's for `sealed` under `asset`.
  std::string open_asset(const Id16& asset, const Bytes& sealed) {
    // Speaks to the relay over plain HTTP instead of through the handle, so the commit remains the
    // only step made by the code under test.
    httplib::Client http(relay().url());
    httplib::Headers h = {{"authorization", "Bearer " + tokens_.access},
                          {"nolvi-relay", "2"},
                          {"nolvi-vault-root", sync_protocol::session::id_hex(kRoot)},
                          {"nolvi-vault-write", sync_protocol::hex_lower(write_.span())}};
    // The 24 nonce bytes of value 4 are the same as those given to the recorded entry.
    const std::string body = R"({"revision":{"counter":1,"actor":7},"nonce":)" + ids(4, 24) +
                             R"(,"sha256":)" + json_bytes(sync_protocol::sha256(sealed)) +
                             R"(,"total_len":)" + std::to_string(sealed.size()) + "}";
    auto res = http.Post(asset_path(asset) + "/part-session", h, body, "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    if (!res) return "";
    auto token = relay_wire::read_asset_session_response(res->body);
    EXPECT_TRUE(token) << token.error();
    if (!token) return "";
    // All of the bytes go up as one part at offset 0, so the caller's blob has to fit in a single
    // part; the tests use 5000 bytes.
    auto part =
        http.Put(asset_path(asset) + "/part?token=" + percent_encode(token->token) + "&offset=0", h,
                 std::string(sealed.begin(), sealed.end()), "application/octet-stream");
    EXPECT_TRUE(part && part->status == 200) << (part ? part->body : "no answer");
    return token->token;
  }

  // Records the asset's revision with its bytes to follow, as the asset
  // lane's push does.
  void record_asset(RelayClient& c, const Id16& asset) {
    BatchRequest push{kVault, batch_mode::Push{0}, {}, AssetLaneRequest{}, {}};
    // The reference points into the vector, so nothing may be added to the list while it is being
    // filled in.
    AssetWrite& w = push.assets->writes.emplace_back();
    w.asset = asset;
    w.revision = kRevision;
    w.nonce.fill(4);
    w.ciphertext = {1, 2, 3};
    // Marks the entry as waiting for its upload. Without it the three inline bytes would not
    // announce that a session's bytes are still to come.
    w.bytes_follow = true;
    auto answer = post_sync_batch(scope(c), push);
    // A failed assertion here leaves only this helper, not the test that called it; the test is
    // still marked as failed.
    ASSERT_TRUE(answer) << message_of(answer);
    ASSERT_TRUE(answer->assets);
    ASSERT_EQ(answer->assets->writes.size(), 1u);
    ASSERT_EQ(answer->assets->writes[0].outcome, AssetWriteOutcome::Stored);
  }
};

TEST_F(AssetCommitTest, TheRelaysOutcomesComeBackAndOnlyCommittedIsProgress) {
  RelayClient c = signed_in();
  RoundRelay r = round(c);
  const Bytes sealed = filled(5000);

  // No entry names the session's revision: the relay drops it.
  const std::string orphan = open_asset(id(0x61), sealed);
  // Cleared after the setup, so the flag and the count below describe the commit alone.
  tally_ = {};
  auto superseded = commit_asset(r, kVault, id(0x61), orphan);
  ASSERT_TRUE(superseded) << message_of(superseded);
  EXPECT_EQ(*superseded, AssetCommitOutcome::Superseded);
  EXPECT_FALSE(tally_.relay_progressed);

  // Recorded before the session is opened, which is the one difference from the superseded case
  // above: here an entry names the revision when the commit arrives.
  record_asset(c, id(0x62));
  const std::string token = open_asset(id(0x62), sealed);
  tally_ = {};
  auto committed = commit_asset(r, kVault, id(0x62), token);
  ASSERT_TRUE(committed) << message_of(committed);
  EXPECT_EQ(*committed, AssetCommitOutcome::Committed);
  EXPECT_TRUE(tally_.relay_progressed);
  EXPECT_EQ(tally_.relay_calls, 1u);
  auto e = sent_below("POST", asset_path(id(0x62)) + "/commit");
  ASSERT_EQ(e.size(), 1u);
  // The token is placed in the expected text unescaped, which holds as long as the relay's tokens
  // contain nothing that JSON would escape.
  EXPECT_EQ(body_of(e[0]), R"({"token":")" + token + R"("})");
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-root"), sync_protocol::session::id_hex(kRoot));
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-write"),
            sync_protocol::hex_lower(write_.span()));
  EXPECT_EQ(header_of(e[0]["headers"], "content-type"), "application/json; charset=utf-8");
}

TEST_F(AssetCommitTest, AnswersReadAsStringOrObjectAndStatusesAsUploadFaults) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string result;  // the outcome's name, "kind <kind>" or the error's sentence
    // True only where the outcome is committed; a superseded upload is an equally valid answer but
    // no progress.
    bool progressed = false;
  };
  // The outcome may come as a bare string or as an object of one member whose value is null, with
  // spaces around it allowed. A second member, an unknown name or trailing text makes the whole
  // answer unreadable.
  const std::vector<Case> cases = {
      {"a string", 200, R"("superseded")", "superseded"},
      {"an object of the name and null", 200, R"( {"committed":null} )", "committed", true},
      {"a name the commit does not know", 200, R"("replayed")", std::string(kUnreadable)},
      {"an object of two members", 200, R"({"committed":null,"x":1})", std::string(kUnreadable)},
      {"trailing text", 200, R"("committed" x)", std::string(kUnreadable)},
      {"a 409 that is no root mismatch", 409, R"({"kind":"quota"})",
       "sync error: the relay refused the request (409 equivocation)"},
      {"a root mismatch", 409, R"({"epoch":1})", "kind RootMismatch"},
      {"no room", 507, "", std::string(kNoRoom)},
  };
  // Indexed by the outcome's number, so the order must follow the enum.
  static constexpr std::array<std::string_view, 4> kNames{"committed", "missing_parts",
                                                          "hash_mismatch", "superseded"};
  RelayClient c = signed_in();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tally_ = {};
    faults(
        {{"rules",
          {{{"path", asset_path(id(0x63)) + "/commit"}, {"status", k.status}, {"body", k.body}}}}});
    // Has to exist before the commit runs, or the line logged for a 507 would be missed.
    log::CaptureLog capture;
    RoundRelay r = round(c);
    auto outcome = commit_asset(r, kVault, id(0x63), "t");
    std::string result;
    // The error named in the second condition stays in scope for the last branch too, which is
    // where the root mismatch gets its name. A full relay is judged by its sentence, like a Sync
    // error.
    if (outcome) {
      result = std::string(kNames[static_cast<std::size_t>(*outcome)]);
    } else if (const CommandError& e = untraced(outcome.error());
               e.kind() == CommandError::Kind::Sync ||
               e.kind() == CommandError::Kind::RelayStorageFull) {
      result = e.message();
    } else {
      result = "kind " + std::string(e.variant_name());
    }
    EXPECT_EQ(result, k.result);
    EXPECT_EQ(tally_.relay_progressed, k.progressed);
    EXPECT_EQ(tally_.relay_calls, 1u);
    // A relay without room is logged once at info level, with the status as a text field.
    if (k.status == 507) {
      auto room = capture.with_message("the relay has no room for an upload");
      ASSERT_EQ(room.size(), 1u);
      EXPECT_EQ(room[0].level, log::Level::Info);
      EXPECT_EQ(room[0].field("status"), "507");
    }
  }
  // The asset's id is used by this test alone, so no earlier count is subtracted. One request per
  // case shows that none of these answers leads to a second try.
  EXPECT_EQ(sent_below("POST", asset_path(id(0x63)) + "/commit").size(), cases.size());
}

// ---- The answers' records ----

class BlobsResponseRecords : public RoundRelayTest {};

TEST_F(BlobsResponseRecords, APostedContainerOfThreeReadsOneResultEach) {
  std::vector<sync_protocol::blobs::ContainerEntry> entries(3);
  // Page, nonce and length differ between the entries, with lengths of 100, 101 and 102, so a
  // result matched to the wrong entry would show.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].page = id(static_cast<std::uint8_t>(0x70 + i));
    entries[i].kind = BlobKind::Snapshot;
    entries[i].nonce.fill(static_cast<std::uint8_t>(i));
    entries[i].ciphertext = filled(100 + i);
  }
  const Bytes container = sync_protocol::blobs::encode_container(entries);
  httplib::Client http(relay().url());
  httplib::Headers h = {{"authorization", "Bearer " + tokens_.access},
                        {"nolvi-relay", "2"},
                        {"nolvi-vault-root", sync_protocol::session::id_hex(kRoot)},
                        {"nolvi-vault-write", sync_protocol::hex_lower(write_.span())}};
  auto res = http.Post("/vaults/" + sync_protocol::session::id_hex(kVault) + "/blobs", h,
                       std::string(container.begin(), container.end()), "application/octet-stream");
  ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  auto answer = relay_wire::read_blobs_response(res->body);
  ASSERT_TRUE(answer) << answer.error();
  // The relay answers in the order of the container: pages 0x70, 0x71 and 0x72, one result for
  // each.
  EXPECT_THAT(answer->blobs,
              ElementsAre(BlobResult{id(0x70), BlobKind::Snapshot, BlobOutcome::Stored},
                          BlobResult{id(0x71), BlobKind::Snapshot, BlobOutcome::Stored},
                          BlobResult{id(0x72), BlobKind::Snapshot, BlobOutcome::Stored}));
}

// Runs on text alone, without a relay. A record may be an object with members in any order,
// unknown ones skipped, or an array by position. Variant names are matched exactly, so
// "Compaction" is refused where "compaction" reads.
TEST(BlobsResponseReading, TheRecordsReadLikeEveryRelayRecord) {
  struct Case {
    std::string text;
    std::string error;  // empty: it reads
    // Compared only when the text reads. The empty default covers both an absent list and an empty
    // one, which give the same result.
    std::vector<BlobResult> blobs = {};
  };
  const std::string page = ids(5);
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"blobs":[]})", ""},
      {R"({"blobs":[[)" + page + R"(,"compaction","refused"]]})",
       "",
       {BlobResult{id(5), BlobKind::Compaction, BlobOutcome::Refused}}},
      {R"({"blobs":[{"outcome":"superseded","later":[1],"kind":"snapshot","page":)" + page + "}]}",
       "",
       {BlobResult{id(5), BlobKind::Snapshot, BlobOutcome::Superseded}}},
      {R"({"blobs":[[)" + page + R"(,"snapshot"]]})",
       "invalid length 2, expected struct BlobResult with 3 elements"},
      {R"({"blobs":[{"page":)" + page + R"(,"kind":"Compaction","outcome":"stored"}]})",
       "unknown variant `Compaction`"},
      {R"({"blobs":[{"kind":"snapshot"}]})", "missing field `page`"},
      {R"({"blobs":[{"page":)" + page + R"(,"kind":"snapshot","outcome":"lost"}]})",
       "unknown variant `lost`"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto read = relay_wire::read_blobs_response(k.text);
    if (k.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->blobs, k.blobs);
    } else {
      ASSERT_FALSE(read);
      // Matches a part of the message, so the reader may add details such as a position around it.
      EXPECT_THAT(read.error(), ::testing::HasSubstr(k.error));
    }
  }
}

// The same reading rules on a record of one member: unknown members are skipped and the
// one-element array form is accepted, while a number fails both as the token and as the whole
// record.
TEST(BlobsResponseReading, AnAssetSessionAnswerIsItsTokenAlone) {
  auto extra = relay_wire::read_asset_session_response(R"({"later":[1,2],"token":"abc"})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->token, "abc");
  EXPECT_EQ(relay_wire::read_asset_session_response(R"(["abc"])")->token, "abc");
  auto missing = relay_wire::read_asset_session_response("{}");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("missing field `token`"));
  auto number = relay_wire::read_asset_session_response(R"({"token":5})");
  ASSERT_FALSE(number);
  EXPECT_THAT(number.error(), ::testing::HasSubstr("invalid type: "));
  auto wrong = relay_wire::read_asset_session_response("5");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error(), ::testing::HasSubstr("struct AssetSessionResponse"));
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing

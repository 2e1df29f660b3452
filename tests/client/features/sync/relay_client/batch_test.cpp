// The batch exchange against a real relay on loopback: a vault bound over
// plain HTTP, its own answers where it makes them, and the fault script
// for the answers it never makes.

#include <gtest/gtest.h>

#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/relay_client/head_recorder.hpp"
#include "tests/client/features/sync/relay_client/record_members.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

constexpr std::string_view kUnreadable =
    "sync error: the relay answered, but its response couldn't be read. Check that the relay and "
    "the app are compatible versions";

// A page result as the relay writes one, with `extra` members.
std::string page_json(std::uint8_t page, std::string_view extra = "",
                      std::string_view server_vv = "{}") {
  // The extra text goes straight after has_snapshot, so it must be empty or start with a comma, as
  // in `,"upload":"ok"`. The default server_vv of {} stands for a page without frames on the
  // relay, while {"7":3} means actor 7 has frames up to 3.
  return R"({"page":)" + ids(page) + R"(,"server_vv":)" + std::string(server_vv) +
         R"(,"summary":{"actors":{}},"has_snapshot":false)" + std::string(extra) + "}";
}

// Starts with a comma so that it can be passed to page_json as extra text. The one-byte ciphertext
// would never open, which is fine here: the batch exchange reads the shape of a frame and doesn't
// decrypt it.
std::string download_json(std::uint8_t page) {
  return R"(,"download":[{"vault":)" + ids(1) + R"(,"page":)" + ids(page) +
         R"(,"actor":7,"seq":1,"kind":"Op","nonce":)" + ids(0, 24) + R"(,"ciphertext":[1]}])";
}

PageRequest ask(const Id16& page) {
  PageRequest p;
  p.page = page;
  return p;
}

// Folds success and failure into one string, so that a table can hold both kinds of outcome in one
// column. No error message in these tests reads "ok".
std::string message_of(const Result<BatchResponse>& r) {
  return r ? "ok" : untraced(r.error()).message();
}

// Adds the pieces the batch tests share on top of the fixture's bound vault, session and tally.
// Requests come from poll, scripted answers from answer_next and sealed frames from frame. The
// tally lasts for a whole test, so a test that judges several exchanges has to reset it or count
// on.
class BatchTest : public VaultFixture {
 protected:
  // Polls with no pages and with neither the history nor the asset lane; tests add what they need.
  // An after of 0 starts from the beginning.
  static BatchRequest poll(std::uint64_t after = 0) {
    return BatchRequest{kVault, batch_mode::Poll{after}, {}, {}, {}};
  }

  // The relay answers the next batch with `body` (status 200 unless given).
  void answer_next(const std::string& body, int status = 200) {
    // The rule matches only POST /sync, so other requests in the same test, such as a blob read,
    // still reach the relay's own handling.
    faults(
        {{"rules", {{{"method", "POST"}, {"path", "/sync"}, {"status", status}, {"body", body}}}}});
  }

  std::size_t batches_sent() { return sent("POST", "/sync").size(); }

  // Seals one Op frame of `page` as a device does.
  Envelope frame(const Id16& page, std::uint64_t actor, std::uint64_t seq,
                 const std::vector<std::uint8_t>& plaintext) {
    Envelope e;
    e.vault = kVault;
    e.page = page;
    e.actor = actor;
    e.seq = seq;
    e.kind = sync_protocol::FrameKind::Op;
    e.nonce.fill(static_cast<std::uint8_t>(seq + page[0]));
    // Vault, page, actor and seq go into the sealing next to the nonce and the kind. A reader has
    // to pass the same values to open_frame, and the end-to-end test takes them from the envelope
    // that came down.
    e.ciphertext = sync_protocol::seal::seal_frame(generation_, e.nonce, e.kind, kVault, page,
                                                   actor, seq, plaintext);
    return e;
  }
};

// ---- The request ----

TEST_F(BatchTest, SendsItsHeadersInOrderAndTheBodyAsWritten) {
  // The client talks to the recorder, which passes the request on to the relay. The recorder
  // supplies the order of the headers as sent, and the relay's log below supplies their values and
  // the body.
  HeadRecorder recorder(relay().port());
  RelayClient c = signed_in(recorder.url());
  BatchRequest request = poll();
  request.pages.push_back(ask(id(2)));
  auto a = post_sync_batch(scope(c), request);
  ASSERT_TRUE(a) << message_of(a);
  auto heads = recorder.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(names_in(heads[0]),
            (std::vector<std::string>{"authorization", "nolvi-relay", "nolvi-vault-root",
                                      "nolvi-vault-write", "content-type"}));
  auto e = sent("POST", "/sync");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(header_of(e[0]["headers"], "authorization"), "Bearer " + tokens_.access);
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-relay"), "2");
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-root"), sync_protocol::session::id_hex(kRoot));
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-write"),
            sync_protocol::hex_lower(write_.span()));
  EXPECT_EQ(header_of(e[0]["headers"], "content-type"), "application/json; charset=utf-8");
  // The expected bytes come from the same writer the client uses. This shows that the body reaches
  // the relay unchanged, not that the writer's format is right; the tests that talk to the relay's
  // own handling cover that.
  std::string written;
  write_batch_request(request, written);
  EXPECT_EQ(body_of(e[0]), written);
  EXPECT_EQ(tally_.relay_calls, 1u);
}

TEST_F(BatchTest, AScopeWithoutARootSaysUnbound) {
  RelayClient c = signed_in();
  // The result is left unjudged, because only the request matters here: a missing root is stated
  // as the word "unbound", not by leaving the header out.
  auto a = post_sync_batch(scope(c, std::nullopt), poll());
  auto e = sent("POST", "/sync");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-root"), "unbound");
}

TEST_F(BatchTest, WithoutASessionNothingIsSentButTheCallCounts) {
  RelayClient c = client(relay().url());
  auto a = post_sync_batch(scope(c), poll());
  EXPECT_EQ(message_of(a), "sync error: you're not signed in. Sign in first");
  // The tally counts calls, not requests. It goes up even though the session check stops this one
  // before anything is sent.
  EXPECT_EQ(tally_.relay_calls, 1u);
  EXPECT_EQ(batches_sent(), 0u);
}

// ---- The answer ----

TEST_F(BatchTest, ReadsOrRefusesEachAnswer) {
  const std::string ok = R"({"verdict":"ok"})";
  // An outcome is either "ok" or the full error message, as message_of returns it.
  struct Case {
    std::string name;
    std::string body;
    std::size_t pad_to;
    std::string outcome;
  };
  // What the table fixes: the verdict is required and must be a known one, a repeated member is
  // refused, and only white space may follow the object. Unknown members are skipped at the top
  // and inside page results. A null is not the same as an absent member, so a null advisory is
  // refused. A blob reference may lack its cut but not its nonce, and a straggler may lack its
  // reference.
  const std::vector<Case> cases = {
      {"only a verdict", ok, 0, "ok"},
      {"no verdict", R"({"through":1})", 0, std::string(kUnreadable)},
      {"a repeated member", R"({"verdict":"ok","through":1,"through":2})", 0,
       std::string(kUnreadable)},
      {"text after the object", ok + " {}", 0, std::string(kUnreadable)},
      {"an extra member", R"({"verdict":"ok","extra":[1,2,3]})", 0, "ok"},
      {"an unknown verdict", R"({"verdict":"maybe"})", 0, std::string(kUnreadable)},
      {"white space up to the limit", ok, kBatchAnswerLimit, "ok"},
      {"one byte over the limit", ok, kBatchAnswerLimit + 1, std::string(kUnreadable)},
      {"upload refused as a bare string",
       R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"upload":"refused")") + "]}", 0,
       std::string(kUnreadable)},
      {"a null advisory",
       R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"advisory":null)") + "]}", 0,
       std::string(kUnreadable)},
      {"a pending compaction",
       R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"compaction":"pending")") + "]}", 0,
       std::string(kUnreadable)},
      {"a blob ref without nonce",
       R"({"verdict":"ok","pages":[)" +
           page_json(
               2, R"(,"snapshot_ref":{"kind":"snapshot","seal":)" + ids(5) + R"(,"total_len":1})") +
           "]}",
       0, std::string(kUnreadable)},
      {"a two-item summary entry",
       R"({"verdict":"ok","pages":[{"page":)" + ids(2) +
           R"(,"server_vv":{},"summary":{"actors":{"7":[1,)" + ids(3, 32) +
           R"(]}},"has_snapshot":false}]})",
       0, std::string(kUnreadable)},
      {"a blob ref without cut",
       R"({"verdict":"ok","pages":[)" +
           page_json(2, R"(,"snapshot_ref":{"kind":"snapshot","seal":)" + ids(5) +
                            R"(,"total_len":1,"nonce":)" + ids(6, 24) + "}") +
           "]}",
       0, "ok"},
      {"a straggler without its ref",
       R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"upload":{"straggler":{}})") + "]}", 0,
       "ok"},
      {"an extra member in a page result",
       R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"extra":[1,2,3])") + "]}", 0, "ok"},
  };
  RelayClient c = signed_in();
  for (const auto& k : cases) {
    nlohmann::json rule = {
        {"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", k.body}};
    // Set only for the two cases that test the limit. The same small valid object passes at
    // kBatchAnswerLimit bytes and fails at one byte more, so the limit is inclusive and size is
    // the only difference.
    if (k.pad_to != 0) rule["pad_to"] = k.pad_to;
    faults({{"rules", {rule}}});
    auto a = post_sync_batch(scope(c), poll());
    EXPECT_EQ(message_of(a), k.outcome) << k.name;
    // An answer that holds nothing but its verdict must leave each list empty and each optional
    // member unset, so that callers can tell "not sent" from "sent as zero".
    if (k.name == "only a verdict" && a) {
      EXPECT_TRUE(a->changed.empty() && a->pages.empty() && a->truncated.empty() &&
                  a->snapshot_gaps.pages.empty());
      EXPECT_FALSE(a->through || a->capture || a->registry_seq || a->next ||
                   a->snapshot_gaps.next || a->assets || a->history || a->sentence);
    }
  }
  // Terminal: none of them was sent twice.
  EXPECT_EQ(batches_sent(), cases.size());
}

TEST_F(BatchTest, RaisesProgressOnlyForAnswersThatMovedSomething) {
  // Starts with a comma and leaves the outer object open: it follows a verdict, and the caller
  // adds the closing brace.
  const std::string stored_asset =
      R"(,"assets":{"writes":[{"asset":)" + ids(4) + R"(,"outcome":"stored"}]})";
  struct Case {
    std::string name;
    std::string body;
    bool progressed;
  };
  // Frames that came down count under any verdict tested here, while the relay's word on uploads
  // and asset writes counts only under an ok verdict. Even then the outcome must have changed
  // something: stored, committed and ok do, while stale, superseded, replayed and straggler don't.
  // An empty list of records is no progress either.
  const std::vector<Case> cases = {
      {"nothing", R"({"verdict":"ok","pages":[)" + page_json(2) + "]}", false},
      {"a download under refused",
       R"({"verdict":"refused","sentence":"no","pages":[)" + page_json(2, download_json(2)) + "]}",
       true},
      {"an upload ok under refused",
       R"({"verdict":"refused","sentence":"no","pages":[)" + page_json(2, R"(,"upload":"ok")") +
           "]}",
       false},
      {"an upload ok", R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"upload":"ok")") + "]}",
       true},
      {"a straggler",
       R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"upload":{"straggler":{}})") + "]}",
       false},
      {"a stored asset write", R"({"verdict":"ok")" + stored_asset + "}", true},
      {"a stale asset write",
       R"({"verdict":"ok","assets":{"writes":[{"asset":)" + ids(4) + R"(,"outcome":"stale"}]}})",
       false},
      {"an asset record",
       R"({"verdict":"ok","assets":{"records":[{"asset":)" + ids(4) +
           R"(,"revision":{"counter":1,"actor":7},"nonce":)" + ids(0, 24) +
           R"(,"ciphertext":[1]}]}})",
       true},
      {"empty asset records", R"({"verdict":"ok","assets":{"records":[]}})", false},
      {"a stored asset write under push_withheld",
       R"({"verdict":"push_withheld")" + stored_asset + "}", false},
      {"a snapshot upload ok",
       R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"snapshot_upload":"ok")") + "]}", true},
      {"a stored compaction",
       R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"compaction":"stored")") + "]}", true},
      {"a superseded compaction",
       R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"compaction":"superseded")") + "]}",
       false},
      {"a committed part",
       R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"part_commit":"committed")") + "]}", true},
      {"a replayed part",
       R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"part_commit":"replayed")") + "]}", false},
  };
  RelayClient c = signed_in();
  for (const auto& k : cases) {
    // Each case needs a fresh tally. The flag is never lowered, so one case that progressed would
    // hide a wrong result in the cases after it.
    tally_ = RoundTally{};
    answer_next(k.body);
    auto a = post_sync_batch(scope(c), poll());
    // The refused and push_withheld answers get through here as well. post_sync_batch hands over
    // any answer it can read, and turning a verdict into an error is left to check_batch_answer.
    ASSERT_TRUE(a) << k.name << ": " << message_of(a);
    EXPECT_EQ(tally_.relay_progressed, k.progressed) << k.name;
  }
  // Nothing lowers it.
  tally_.relay_progressed = true;
  // The first case reports nothing moved, so a flag that is still true afterwards can only be the
  // one set above.
  answer_next(cases[0].body);
  ASSERT_TRUE(post_sync_batch(scope(c), poll()));
  EXPECT_TRUE(tally_.relay_progressed);
}

// ---- Failures ----

TEST_F(BatchTest, ResendsAfterTheRelaysPauseButNotAfterAServerError) {
  RelayClient c = signed_in();
  // The rule is spent on the first request, so the repeat gets the relay's own answer and
  // succeeds.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/sync"},
             {"status", 429},
             {"body", "{}"},
             {"set_headers", {{"retry-after", "3"}}}}}}});
  auto a = post_sync_batch(scope(c), poll());
  // The relay's header asks for 3 seconds, which is 3000 ms. The remaining 35 ms are the jitter,
  // and they are exact only because the fixture's clock is fixed.
  EXPECT_EQ(message_of(a), "ok");
  // Three seconds and the fixed clock's jitter.
  EXPECT_EQ(pauses_, (std::vector<long>{3035}));
  // Two requests but one call: the repeat happens inside post_sync_batch, and the tally counts
  // from the caller's side.
  EXPECT_EQ(batches_sent(), 2u);
  EXPECT_EQ(tally_.relay_calls, 1u);

  answer_next("{}", 500);
  auto b = post_sync_batch(scope(c), poll());
  EXPECT_EQ(message_of(b), "sync error: the relay hit a server error, try again shortly");
  // The 500 adds one request to the two above. A repeat after it would make this 4.
  EXPECT_EQ(batches_sent(), 3u);
  EXPECT_EQ(tally_.relay_calls, 2u);
}

TEST_F(BatchTest, AnotherRootStopsBeforeWriting) {
  RelayClient c = signed_in();
  // No answer is scripted. The scope names a root other than the one this vault is bound to, and
  // the relay itself turns the request down. The single request shows that a mismatch isn't tried
  // again.
  auto a = post_sync_batch(scope(c, id(0x77)), poll());
  ASSERT_FALSE(a);
  EXPECT_EQ(untraced(a.error()).kind(), CommandError::Kind::RootMismatch);
  EXPECT_EQ(untraced(a.error()).message(),
            "this vault's synced copy has changed, so Nolvi stopped before writing anything to it");
  EXPECT_EQ(batches_sent(), 1u);
}

TEST_F(BatchTest, VerdictsBecomeTheirErrors) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The sentence of a refusal is shown to the user as it is, so it has to say something: a
  // missing, empty or blank one makes the answer unreadable. In the raw string the \t and \n are
  // JSON escapes, so they become white space only when the answer is parsed. A sentence over 256
  // bytes is cut; of the 300 bytes of the letter c, 256 remain.
  const std::vector<Case> cases = {
      {R"({"verdict":"cursor_over_advanced"})",
       "sync error: relay returned cursor_over_advanced to a non-poll request"},
      {R"({"verdict":"foreign_vault"})",
       "sync error: relay reports this vault is owned by another account"},
      {R"({"verdict":"push_withheld"})",
       "sync error: relay returned push_withheld to a non-push request"},
      {R"({"verdict":"refused","sentence":"too many pages"})", "too many pages"},
      {R"({"verdict":"refused"})", std::string(kUnreadable)},
      {R"({"verdict":"refused","sentence":""})", std::string(kUnreadable)},
      {R"({"verdict":"refused","sentence":" \t\n "})", std::string(kUnreadable)},
      // 300 bytes whose 256th falls inside a two-byte character: the cut
      // keeps whole characters only.
      {R"({"verdict":"refused","sentence":")" + std::string(255, 'a') + "\u00e9" +
           std::string(43, 'b') + R"("})",
       std::string(255, 'a')},
      {R"({"verdict":"refused","sentence":")" + std::string(300, 'c') + R"("})",
       std::string(256, 'c')},
      {R"({"verdict":"write_refused"})", "The synced copy can't be read with your key"},
  };
  RelayClient c = signed_in();
  for (const auto& k : cases) {
    answer_next(k.body);
    auto a = post_sync_batch(scope(c), poll());
    // Reading has to succeed first for each of these, since the error under test must come from
    // the check of the verdict, not from the exchange.
    ASSERT_TRUE(a) << k.body;
    auto checked = relay_client::check_batch_answer(*a);
    ASSERT_FALSE(checked) << k.body;
    EXPECT_EQ(checked.error().message(), k.error) << k.body;
  }
}

// ---- The targeted fetch ----

struct FetchRecord {
  // One entry for each call of the fetcher, in order, so a test can tell both whether a blob was
  // asked for and which one.
  std::vector<std::pair<Id16, BlobRef>> asked;
  // The returned function keeps a pointer to this record, so the record has to outlive it. It
  // answers without the relay: the reference comes back unchanged with two fixed bytes, which fits
  // the total_len of 2 used in the test below.
  FetchBlobs fetcher() {
    return [this](const RelayScope&, const Id16&, const Id16& page,
                  const BlobRef& ref) -> Result<std::optional<FetchedBlob>> {
      asked.emplace_back(page, ref);
      return FetchedBlob{ref, {9, 9}};
    };
  }
};

TEST_F(BatchTest, TargetedFetchJudgesThePageFromItsResult) {
  // A reference with values that can be told apart: seal 5, length 2, a nonce of sixes and a cut
  // at frame 3 of actor 7. The BlobRef built further down must match it in each member.
  const std::string ref = R"({"kind":"snapshot","seal":)" + ids(5) + R"(,"total_len":2,"nonce":)" +
                          ids(6, 24) + R"(,"cut":{"7":3}})";
  struct Case {
    std::string name;
    std::string body;
    std::string outcome;  // "has", "absent" or the error
    bool fetched;
  };
  // A page listed in truncated counts as absent even if its result names frames, as the first case
  // has both. Otherwise a non-empty server_vv decides. A page that the answer leaves out is an
  // error and not "absent", because the relay then said nothing about it. Verdicts are already
  // checked inside the fetch, so cursor_over_advanced arrives as an error.
  const std::vector<Case> cases = {
      {"a page in truncated",
       R"({"verdict":"ok","pages":[)" + page_json(2, "", R"({"7":3})") + R"(],"truncated":[)" +
           ids(2) + "]}",
       "absent", false},
      {"a page with frames", R"({"verdict":"ok","pages":[)" + page_json(2, "", R"({"7":3})") + "]}",
       "has", false},
      {"a page without frames", R"({"verdict":"ok","pages":[)" + page_json(2) + "]}", "absent",
       false},
      {"cursor_over_advanced", R"({"verdict":"cursor_over_advanced"})",
       "sync error: relay returned cursor_over_advanced to a non-poll request", false},
      {"another page only", R"({"verdict":"ok","pages":[)" + page_json(3) + "]}",
       "sync error: relay omitted the requested page from its batch response", false},
      {"a snapshot reference",
       R"({"verdict":"ok","pages":[)" + page_json(2, R"(,"snapshot_ref":)" + ref, R"({"7":3})") +
           "]}",
       "has", true},
  };
  RelayClient c = signed_in();
  for (const auto& k : cases) {
    // A new record for each case, so the number of fetches belongs to this case alone.
    FetchRecord record;
    answer_next(k.body);
    auto t = fetch_page_targeted(scope(c), kVault, id(2), record.fetcher());
    const std::string outcome =
        t ? (t->relay_has_page ? "has" : "absent") : untraced(t.error()).message();
    EXPECT_EQ(outcome, k.outcome) << k.name;
    // Only the case with a snapshot reference may cause a fetch. The cases that have frames but no
    // reference must not ask for a blob.
    EXPECT_EQ(record.asked.size(), k.fetched ? 1u : 0u) << k.name;
    if (k.fetched && t) {
      BlobRef want{BlobKind::Snapshot, id(5), 2, {}, VersionVector{{{7, 3}}}};
      want.nonce.fill(6);
      EXPECT_EQ(record.asked.at(0).first, id(2));
      EXPECT_EQ(record.asked.at(0).second, want);
      ASSERT_TRUE(t->snapshot);
      EXPECT_EQ(t->snapshot->bytes, (std::vector<std::uint8_t>{9, 9}));
    }
  }
  // The relay's own answer about a page it never saw, and what was asked:
  // one page alone, snapshot wanted.
  faults({{"rules", nlohmann::json::array()}});
  FetchRecord record;
  auto unseen = fetch_page_targeted(scope(c), kVault, id(2), record.fetcher());
  ASSERT_TRUE(unseen) << untraced(unseen.error()).message();
  EXPECT_FALSE(unseen->relay_has_page);
  auto e = sent("POST", "/sync");
  // The log holds the requests of the whole test, so the last entry is the one just sent.
  ASSERT_FALSE(e.empty());
  // The expected request is built by hand and compared as bytes. Any other page, lane or flag
  // added to the targeted request would fail here.
  BatchRequest asked{kVault, batch_mode::Targeted{}, {}, {}, {}};
  asked.pages.push_back(ask(id(2)));
  asked.pages.back().want_snapshot = true;
  std::string body;
  write_batch_request(asked, body);
  EXPECT_EQ(body_of(e.back()), body);

  // The build's own blob fetch asks the relay, which holds no blob under
  // that reference and names no newer one: nothing to take.
  answer_next(cases.back().body);
  // Without a fetcher argument the default one runs. The scripted answer covers only /sync, so the
  // blob read itself goes to the relay. A blob that isn't there leaves the snapshot empty and
  // doesn't fail the fetch.
  auto built_in = fetch_page_targeted(scope(c), kVault, id(2));
  ASSERT_TRUE(built_in) << untraced(built_in.error()).message();
  EXPECT_FALSE(built_in->snapshot);
  // One read and no repeat: the relay's word that it lacks the blob is final.
  EXPECT_EQ(
      sent("POST", "/vaults/" + sync_protocol::session::id_hex(kVault) + "/blobs/read").size(), 1u);
}

// ---- End to end ----

TEST_F(BatchTest, FramesPushedByOneDeviceComeDownToAnotherByteForByte) {
  RelayClient a = signed_in();
  std::vector<Envelope> pushed;
  BatchRequest push{kVault, batch_mode::Push{0}, {}, {}, {}};
  // Two pages with three frames each. The plaintexts are 10, 20 and 30 bytes long and filled with
  // the page's byte, so each of the six frames differs from the others in length or content. The
  // copies in pushed keep the order of pages and then of seq, which the comparison after the
  // download relies on.
  for (std::uint8_t page : {0x21, 0x22}) {
    PageRequest& p = push.pages.emplace_back();
    p.page = id(page);
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
      p.upload.push_back(frame(id(page), 7, seq, std::vector<std::uint8_t>(seq * 10, page)));
      pushed.push_back(p.upload.back());
    }
  }
  auto up = post_sync_batch(scope(a), push);
  ASSERT_TRUE(up) << message_of(up);
  ASSERT_TRUE(relay_client::check_batch_answer(*up));
  ASSERT_EQ(up->pages.size(), 2u);
  // An ok verdict on the batch doesn't settle the pages: each one reports its own upload outcome
  // and has to be checked separately.
  for (const auto& p : up->pages) {
    ASSERT_TRUE(p.upload);
    EXPECT_TRUE(std::holds_alternative<upload_outcome::Ok>(*p.upload));
  }
  EXPECT_TRUE(tally_.relay_progressed);

  // Device B: its own session, its own round.
  httplib::Client http(relay().url());
  auto login = http.Post(
      "/auth/login", nlohmann::json{{"email", kEmail}, {"auth_hash", std::string(64, 'a')}}.dump(),
      "application/json");
  ASSERT_TRUE(login && login->status == 200) << (login ? login->body : "no answer");
  // B gets a token from its own login, but shares the write capability and the root with A. Both
  // are needed to work on the same vault.
  RelayClient b = client(relay().url());
  b.access_token = sync_protocol::SecretText(
      nlohmann::json::parse(login->body)["access_token"].get<std::string>());
  // A separate tally keeps A's push out of the count, so the 2 expected below are B's poll and B's
  // fetch.
  RoundTally b_tally;
  RelayScope b_scope{b, b_tally, write_, kRoot};

  auto listed = post_sync_batch(b_scope, poll());
  ASSERT_TRUE(listed) << message_of(listed);
  ASSERT_EQ(listed->changed.size(), 2u);
  // The second request goes on from where the first one ended, and names the changed pages to get
  // their frames.
  BatchRequest fetch = poll(listed->through.value_or(0));
  for (const auto& changed : listed->changed) {
    // Actor 7 at 3 says that frames 1 to 3 of this page are on the relay.
    EXPECT_EQ(changed.server_vv, (VersionVector{{{7, 3}}}));
    fetch.pages.push_back(ask(changed.page));
    // An empty vector states that B holds no frames of the page, so the relay sends them from the
    // first one on.
    fetch.pages.back().have = VersionVector{};
  }
  auto down = post_sync_batch(b_scope, fetch);
  ASSERT_TRUE(down) << message_of(down);
  std::vector<Envelope> downloaded;
  for (const auto& p : down->pages)
    downloaded.insert(downloaded.end(), p.download.begin(), p.download.end());
  // Compares whole envelopes in order, so a changed nonce, a swapped frame or a reordered page
  // fails here even if each frame would still open.
  EXPECT_EQ(downloaded, pushed);
  EXPECT_TRUE(b_tally.relay_progressed);
  EXPECT_EQ(b_tally.relay_calls, 2u);
  for (const auto& e : downloaded) {
    auto opened = sync_protocol::seal::open_frame(generation_, e.nonce, e.kind, kVault, e.page,
                                                  e.actor, e.seq, e.ciphertext);
    ASSERT_TRUE(opened);
    // The expected text is worked out again from the coordinates that came down: seq 2 of page
    // 0x21 must open to 20 bytes of 0x21.
    EXPECT_EQ(*opened, std::vector<std::uint8_t>(e.seq * 10, e.page[0]));
  }

  // The page itself, asked alone: the relay holds it and has no snapshot.
  FetchRecord record;
  auto t = fetch_page_targeted(b_scope, kVault, id(0x21), record.fetcher());
  ASSERT_TRUE(t) << untraced(t.error()).message();
  EXPECT_TRUE(t->relay_has_page);
  EXPECT_FALSE(t->snapshot);
  // The relay named no snapshot for this page, so the fetcher must not have been called.
  EXPECT_TRUE(record.asked.empty());
}

// The relay's own poll answer, fetched as it wrote it: every member it
// names is one the records declare, and the answer reads whole.
TEST_F(BatchTest, TheRelaysPollAnswerReadsWithEveryMemberDeclared) {
  RelayClient a = signed_in();
  BatchRequest push{kVault, batch_mode::Push{0}, {}, {}, {}};
  PageRequest& p = push.pages.emplace_back();
  p.page = id(0x31);
  p.upload.push_back(frame(id(0x31), 7, 1, std::vector<std::uint8_t>(12, 0x31)));
  auto up = post_sync_batch(scope(a), push);
  ASSERT_TRUE(up) << message_of(up);

  // Sends the request without the relay client, because the client returns only the parsed answer
  // and this test needs the text as the relay wrote it. The headers therefore have to be given by
  // hand, with the same values that the client sends.
  auto send = [&](const BatchRequest& request) {
    std::string body;
    write_batch_request(request, body);
    httplib::Client http(relay().url());
    httplib::Headers headers = {{"authorization", "Bearer " + tokens_.access},
                                {"nolvi-relay", "2"},
                                {"nolvi-vault-root", sync_protocol::session::id_hex(kRoot)},
                                {"nolvi-vault-write", sync_protocol::hex_lower(write_.span())}};
    auto res = http.Post("/sync", headers, body, "application/json; charset=utf-8");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? res->body : std::string();
  };
  BatchRequest fetch = poll();
  fetch.pages.push_back(ask(id(0x31)));
  fetch.pages.back().have = VersionVector{};
  // Asks for the descent as well, so that the relay can answer with that member and its names get
  // checked too.
  fetch.pages.back().descent = DescentRequest{VersionVector{{{7, 1}}}, VersionVector{}};
  const std::string text = send(fetch);
  auto json = nlohmann::json::parse(text);
  // The reader skips members it doesn't know, so a member that the relay renamed or added would go
  // unnoticed by reading alone. This check looks at the names in the JSON and fails on one that
  // the record doesn't declare. It's repeated for each nested record, since each has its own set
  // of names.
  expect_declared_members<BatchResponse>(json, "the batch answer");
  ASSERT_TRUE(json.contains("pages")) << text;
  ASSERT_EQ(json["pages"].size(), 1u);
  auto& page = json["pages"][0];
  expect_declared_members<PageResult>(page, "the page result");
  expect_declared_members<Summary>(page["summary"], "the summary");
  // On a JSON value that can be changed, looking up a missing key gives null, and a loop over null
  // runs zero times. A missing download list therefore passes here, and the size check after the
  // reading is what catches it.
  for (const auto& e : page["download"]) expect_declared_members<Envelope>(e, "an envelope");
  for (const auto& c : json["changed"]) expect_declared_members<ChangedPage>(c, "a changed page");
  // This member and the descent below may be absent or null, so they are checked only when they
  // hold an object.
  if (json.contains("snapshot_gaps") && json["snapshot_gaps"].is_object())
    expect_declared_members<SnapshotGaps>(json["snapshot_gaps"], "the snapshot gaps");
  if (page.contains("descent") && page["descent"].is_object())
    expect_declared_members<DescentResult>(page["descent"], "the descent");

  // Reads the very text checked above, so both halves of the test speak about the same answer.
  auto read = relay_wire::read_batch_response(text);
  ASSERT_TRUE(read) << read.error() << "\n" << text;
  ASSERT_EQ(read->pages.size(), 1u);
  EXPECT_EQ(read->pages[0].page, id(0x31));
  EXPECT_EQ(read->pages[0].server_vv, (VersionVector{{{7, 1}}}));
  ASSERT_EQ(read->pages[0].download.size(), 1u);
  EXPECT_EQ(read->pages[0].download[0], p.upload[0]);
  EXPECT_EQ(read->pages[0].summary.actors.at(7).end, 1u);
}

// The relay's own history and asset lanes: what one round writes the next
// reads back whole, every member declared, and a history blob comes down
// in the relay's frames.
TEST_F(BatchTest, TheRelaysLaneAnswersAndHistoryFramesReadWhole) {
  RelayClient a = signed_in();
  httplib::Client http(relay().url());
  const httplib::Headers headers = {{"authorization", "Bearer " + tokens_.access},
                                    {"nolvi-relay", "2"},
                                    {"nolvi-vault-root", sync_protocol::session::id_hex(kRoot)},
                                    {"nolvi-vault-write", sync_protocol::hex_lower(write_.span())}};
  // The path is shared by the upload and the two downloads, which add the blob's id to it.
  const std::string blobs = "/vaults/" + sync_protocol::session::id_hex(kVault) + "/history-blobs/";

  // A history blob held by the relay, sent whole.
  Nonce blob_nonce;
  blob_nonce.fill(0x42);
  std::vector<std::uint8_t> sealed(3000);
  // The pattern repeats only after 256 bytes, because 7 and 256 have no common factor. Byte 1000,
  // for example, is 7000 mod 256 = 88. A part read from a slightly wrong offset would not match.
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<std::uint8_t>(i * 7);
  sync_protocol::compact::Writer blob(1);
  blob.fixed(blob_nonce);
  blob.bytes(sealed);
  const std::string blob_body(blob.buffer().begin(), blob.buffer().end());
  // The blob has to be on the relay before the batch is sent, because the first history write
  // below names it. A write that names a blob the relay doesn't hold is turned down.
  auto put = http.Put(blobs + sync_protocol::session::id_hex(id(0x61)), headers, blob_body,
                      "application/octet-stream");
  ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");

  BatchRequest push = poll();
  push.history.emplace();
  // Three writes that differ in their blob: one names the blob just stored, one names none, and
  // one names id(0x62), which nobody uploaded.
  HistoryWrite named{7, 1, id(0x61), {}, {1, 2, 3}};
  named.nonce.fill(1);
  HistoryWrite plain{7, 2, std::nullopt, {}, {4}};
  plain.nonce.fill(2);
  HistoryWrite missing{7, 3, id(0x62), {}, {5}};
  missing.nonce.fill(3);
  push.history->writes = {named, plain, missing};
  // No frame was written at 9, 9. Deleting something that isn't there still has to count as
  // applied.
  push.history->deletes = {FrameCoordinate{9, 9}};
  push.assets.emplace();
  AssetWrite asset{id(0x71), db::AssetRevision{1, 7}, {}, {6, 6}, false};
  asset.nonce.fill(4);
  push.assets->writes = {asset};

  auto send = [&](const BatchRequest& request) {
    std::string body;
    write_batch_request(request, body);
    auto res = http.Post("/sync", headers, body, "application/json; charset=utf-8");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? res->body : std::string();
  };
  // Checks the names in the raw JSON first and then reads the same text. Lists that the relay left
  // out are taken as empty. If the reading fails, the caller gets an empty answer, so its own
  // ASSERT on the lanes ends the test before anything is taken from them.
  auto declared = [&](const std::string& text) {
    auto json = nlohmann::json::parse(text);
    expect_declared_members<BatchResponse>(json, "the batch answer");
    if (json.contains("history")) {
      const auto& h = json["history"];
      expect_declared_members<HistoryResponse>(h, "the history answer");
      for (const auto& r : h.value("records", nlohmann::json::array()))
        expect_declared_members<HistoryRow>(r, "a history row");
      for (const auto& w : h.value("writes", nlohmann::json::array()))
        expect_declared_members<HistoryWriteResult>(w, "a history write result");
      for (const auto& k : h.value("keys", nlohmann::json::array()))
        expect_declared_members<HistoryCoordinate>(k, "a history key");
    }
    if (json.contains("assets")) {
      const auto& as = json["assets"];
      expect_declared_members<AssetResponse>(as, "the asset answer");
      for (const auto& r : as.value("records", nlohmann::json::array()))
        expect_declared_members<AssetRecord>(r, "an asset record");
      for (const auto& w : as.value("writes", nlohmann::json::array()))
        expect_declared_members<AssetWriteResult>(w, "an asset write result");
    }
    auto read = relay_wire::read_batch_response(text);
    EXPECT_TRUE(read) << (read ? "" : read.error()) << "\n" << text;
    return read ? *read : BatchResponse{};
  };

  const BatchResponse pushed = declared(send(push));
  ASSERT_TRUE(pushed.history && pushed.assets);
  // The results stand in the order of the writes, so index 2 is the write with the missing blob,
  // and its seq of 3 confirms that. One refused write doesn't undo the two beside it.
  ASSERT_EQ(pushed.history->writes.size(), 3u);
  EXPECT_EQ(pushed.history->writes[0].outcome, HistoryWriteOutcome::Stored);
  EXPECT_EQ(pushed.history->writes[1].outcome, HistoryWriteOutcome::Stored);
  EXPECT_EQ(pushed.history->writes[2].outcome, HistoryWriteOutcome::MissingBlob);
  EXPECT_EQ(pushed.history->writes[2].seq, 3u);
  ASSERT_TRUE(pushed.history->deletes);
  EXPECT_TRUE(std::holds_alternative<history_delete_outcome::Applied>(*pushed.history->deletes));
  ASSERT_EQ(pushed.assets->writes.size(), 1u);
  EXPECT_EQ(pushed.assets->writes[0].asset, id(0x71));

  // Another round polls both lanes from the start.
  BatchRequest next = poll();
  next.history.emplace();
  // Both lanes are read from the start, each with its own position, apart from the poll's own
  // after.
  next.history->after = 0;
  next.assets.emplace();
  next.assets->after = 0;
  const BatchResponse polled = declared(send(next));
  ASSERT_TRUE(polled.history && polled.assets);
  // Only the two stored writes come back, whole and in order of seq. The one with the missing blob
  // must leave no trace.
  EXPECT_EQ(polled.history->records, (std::vector<HistoryRow>{named, plain}));
  EXPECT_TRUE(polled.history->through);
  ASSERT_EQ(pushed.assets->writes[0].outcome, AssetWriteOutcome::Stored);
  ASSERT_EQ(polled.assets->records.size(), 1u);
  // The last two members weren't set by the write and must come back empty.
  EXPECT_EQ(polled.assets->records[0],
            (AssetRecord{asset.asset, asset.revision, asset.nonce, asset.ciphertext, {}, {}}));

  // A keys-only sweep lists the coordinates.
  BatchRequest sweep = poll();
  sweep.history.emplace();
  // In this mode the answer lists actor and seq in keys, without contents. The two pairs are the
  // same rows that the poll above returned.
  sweep.history->keys_only = true;
  const BatchResponse keys = declared(send(sweep));
  ASSERT_TRUE(keys.history);
  EXPECT_EQ(keys.history->keys, (std::vector<HistoryCoordinate>{{7, 1}, {7, 2}}));

  // The blob comes down in the relay's frames; an unknown blob is gone.
  auto get = [&](const Id16& b, std::uint64_t offset) {
    auto res = http.Get(
        blobs + sync_protocol::session::id_hex(b) + "?offset=" + std::to_string(offset), headers);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    const std::string body = res ? res->body : std::string();
    return decode_history_blob_frame(
        sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  };
  // Starting at 1000 of 3000 bytes, the frame must carry the remaining 2000, while total still
  // names the full size. The nonce comes along even though the part doesn't start at the
  // beginning.
  auto frame = get(id(0x61), 1000);
  ASSERT_TRUE(frame);
  const auto& part = std::get<history_blob_frame::Part>(*frame);
  EXPECT_EQ(part.offset, 1000u);
  EXPECT_EQ(part.total, sealed.size());
  EXPECT_EQ(part.nonce, blob_nonce);
  EXPECT_EQ(part.bytes, std::vector<std::uint8_t>(sealed.begin() + 1000, sealed.end()));
  // Nothing was ever stored under id(0x63). It must decode as Gone, a valid frame, and not as an
  // error or an empty part.
  auto gone = get(id(0x63), 0);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(std::holds_alternative<history_blob_frame::Gone>(*gone));
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing

// The batch request's exact bytes, and the page results of an answer read
// member by member.

#include <gtest/gtest.h>

#include "client/features/sync/relay_client/batch.hpp"

namespace nolvi::features::sync::relay_client {
namespace {

// Every byte holds the same value, so id(2) has the JSON form ids(2, 16) and the expected texts
// can be built from the number alone.
Id16 id(std::uint8_t n) {
  Id16 r;
  r.fill(n);
  return r;
}

// Gives a JSON array of count equal numbers: ids(5, 3) is [5,5,5], and a count of 0 gives [].
// std::to_string writes the byte as a decimal number, not as a character. The same helper serves
// ids (16), nonces (24) and digests (32), and a wrong count makes a value of the wrong length.
std::string ids(std::uint8_t n, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(n);
  return out + "]";
}

// The pair's first type is const because that is the map's value_type, which lets the list go
// straight to the map constructor. The map sorts by actor and keeps the first of two equal keys.
VersionVector vv(std::initializer_list<std::pair<const std::uint64_t, std::uint64_t>> e) {
  return VersionVector{std::map<std::uint64_t, std::uint64_t>(e)};
}

// The writer fills a string it is handed, so each call starts from an empty one and the result is
// the body of this request alone.
std::string body_of(const BatchRequest& r) {
  std::string out;
  write_batch_request(r, out);
  return out;
}

// The texts of id(1), the vault, and id(2), the page. They must stay above kBarePage, which is
// built from kP when the file's constants are initialised in order.
const std::string kV = ids(1, 16);
const std::string kP = ids(2, 16);
// A page request with nothing in it.
const std::string kBarePage =
    R"({"page":)" + kP +
    R"(,"report":null,"have":null,"continue":null,"want_snapshot":false,)"
    R"("want_compaction":false,"upload":[],"snapshot":null,"descent":null,)"
    R"("compaction":null})";

// Compares whole bodies, so a changed member order, an added blank or a null in place of a
// left-out member fails the test. The bare page and the full page show both forms of each optional
// member.
TEST(BatchRequestBody, IsWrittenMemberByMemberInItsFixedOrder) {
  PageRequest bare;
  bare.page = id(2);

  PageRequest full;
  full.page = id(2);
  // Actors are written in numeric order, 7 before 12; sorting the keys as text would put "12"
  // first.
  full.report = vv({{7, 3}, {12, 1}});
  // An empty vector that is set is written as {}, while the unset one in the bare page is written
  // as null. The two must stay distinct on the wire.
  full.have = VersionVector{};
  full.continue_from = FrameCoordinate{7, 2};
  full.want_snapshot = true;
  Envelope e;
  e.vault = id(1);
  e.page = id(2);
  e.actor = 7;
  e.seq = 3;
  e.kind = sync_protocol::FrameKind::Register;
  e.nonce.fill(255);
  // The values sit at the edges between one, two and three digits, so a number writer that drops
  // or pads a digit shows up here.
  e.ciphertext = {0, 9, 10, 99, 100, 255};
  full.upload = {e};
  // A zeroed nonce is still written out as 24 numbers and an empty ciphertext as [], because the
  // payload itself is present.
  full.snapshot = SealedPayload{{}, {}};
  full.descent = DescentRequest{vv({{1, 1}}), VersionVector{}};
  full.compaction = CompactionPayload{vv({{7, 3}}), {}, {5}};
  // The quote inside the token has to come out escaped, as tok\"en. Unlike the other optional
  // members, an unset commit is left out altogether instead of being written as null; kBarePage
  // has no such member.
  full.commit = PartCommit{"tok\"en"};

  // A lane that is present but empty, which is written with null members and an empty writes list.
  // A lane that is not set at all leaves no member in the body, as the cases without lanes show.
  AssetLaneRequest no_writes;
  HistoryLaneRequest history;
  // Zero is a set value and must be written as 0; the asset lane below leaves its own after unset
  // and gets null.
  history.after = 0;
  history.from = FrameCoordinate{1, 2};
  history.writes = {HistoryWrite{7, 1, std::nullopt, {}, {}}};
  history.deletes = {FrameCoordinate{3, 4}};
  history.keys_only = true;
  AssetLaneRequest assets;
  assets.capture = 5;
  assets.from = id(3);
  assets.writes = {AssetWrite{id(4), db::AssetRevision{2, 7}, {}, {1}, true}};

  const std::string n24 = ids(0, 24);
  const std::string ff24 = ids(255, 24);
  struct Case {
    std::string name;
    BatchRequest request;
    std::string body;
  };
  // The initialisers run vault, mode, pages, asset lane, history lane. The mode decides which
  // members stand between "mode" and "pages": Poll adds after, Push adds registry_at,
  // SweepContinue adds capture and then from, and the other two add nothing.
  const std::vector<Case> cases = {
      {"no pages", BatchRequest{id(1), batch_mode::Poll{0}, {}, {}, {}},
       R"({"vault":)" + kV + R"(,"mode":"poll","after":0,"pages":[]})"},
      {"a bare page", BatchRequest{id(1), batch_mode::Push{9}, {bare}, {}, {}},
       R"({"vault":)" + kV + R"(,"mode":"push","registry_at":9,"pages":[)" + kBarePage + "]}"},
      {"every page member", BatchRequest{id(1), batch_mode::Targeted{}, {full}, {}, {}},
       R"({"vault":)" + kV + R"(,"mode":"targeted","pages":[{"page":)" + kP +
           R"(,"report":{"7":3,"12":1},"have":{},"continue":{"actor":7,"seq":2},)"
           R"("want_snapshot":true,"want_compaction":false,"upload":[{"vault":)" +
           kV + R"(,"page":)" + kP + R"(,"actor":7,"seq":3,"kind":"Register","nonce":)" + ff24 +
           R"(,"ciphertext":[0,9,10,99,100,255]}],"snapshot":{"nonce":)" + n24 +
           R"(,"ciphertext":[]},"descent":{"want":{"1":1},"from":{}},"compaction":{"cut":{"7":3},)"
           R"("nonce":)" +
           n24 + R"(,"ciphertext":[5]},"commit":{"token":"tok\"en"}}]})"},
      {"sweep start", BatchRequest{id(1), batch_mode::SweepStart{}, {}, {}, {}},
       R"({"vault":)" + kV + R"(,"mode":"sweep_start","pages":[]})"},
      {"sweep continue: capture before from",
       BatchRequest{id(1), batch_mode::SweepContinue{44, id(2)}, {}, {}, {}},
       R"({"vault":)" + kV + R"(,"mode":"sweep_continue","capture":44,"from":)" + kP +
           R"(,"pages":[]})"},
      {"an asset lane without writes", BatchRequest{id(1), batch_mode::Poll{3}, {}, no_writes, {}},
       R"({"vault":)" + kV +
           R"(,"mode":"poll","after":3,"pages":[],"assets":{"after":null,"capture":null,)"
           R"("from":null,"writes":[]}})"},
      {"both lanes", BatchRequest{id(1), batch_mode::Poll{3}, {}, assets, history},
       R"({"vault":)" + kV +
           R"(,"mode":"poll","after":3,"pages":[],"assets":{"after":null,)"
           R"("capture":5,"from":)" +
           ids(3, 16) + R"(,"writes":[{"asset":)" + ids(4, 16) +
           R"(,"revision":{"counter":2,"actor":7},"nonce":)" + n24 +
           R"(,"ciphertext":[1],"bytes_follow":true}]},"history":{"after":0,"capture":null,)"
           R"("from":{"actor":1,"seq":2},"writes":[{"actor":7,"seq":1,"blob":null,"nonce":)" +
           n24 + R"(,"ciphertext":[]}],"deletes":[{"actor":3,"seq":4}],"keys_only":true}})"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which body differed.
  for (const auto& c : cases) EXPECT_EQ(body_of(c.request), c.body) << c.name;
}

TEST(BatchRequestBody, WritesEveryFrameKindWithItsCapitalisation) {
  using K = sync_protocol::FrameKind;
  for (auto [kind, text] :
       {std::pair{K::Op, "\"Op\""}, std::pair{K::Snapshot, "\"Snapshot\""},
        std::pair{K::Register, "\"Register\""}, std::pair{K::Compaction, "\"Compaction\""}}) {
    BatchRequest r;
    // One default page with one default envelope is enough, since only the kind is looked at.
    r.pages.emplace_back().upload.emplace_back().kind = kind;
    // The searched text includes both quotes of the value, so a longer name that merely begins
    // with Op would not match.
    EXPECT_NE(body_of(r).find(std::string(R"("kind":)") + text), std::string::npos) << text;
  }
}

// ---- Reading page results ----

std::string page_json(std::string_view extra) {
  // The extra text lands just before the closing brace, so it must be empty or begin with a comma.
  // The four members written here are already taken: an extra that names one of them repeats it,
  // which is how the repeated member case is made.
  return R"({"page":)" + ids(2, 16) +
         R"(,"server_vv":{},"summary":{"actors":{}},"has_snapshot":false)" + std::string(extra) +
         "}";
}

// The page text is placed into the answer as it stands, so malformed page text reaches the reader
// unchanged and its failure comes back as the error string.
std::expected<BatchResponse, std::string> answer_with(std::string_view page) {
  return relay_wire::read_batch_response(R"({"verdict":"ok","pages":[)" + std::string(page) + "]}");
}

// The members stand in a different order from page_json's, with page last, so the reader may not
// depend on their order.
TEST(PageResults, ReadEveryMemberOfAFullResult) {
  const std::string blob_ref = R"({"kind":"compaction","seal":)" + ids(5, 16) +
                               R"(,"total_len":77,"nonce":)" + ids(6, 24) + R"(,"cut":{"3":4}})";
  // The cursor is written seq first and actor second, yet must read as PageCursor{3, 10}: members
  // are matched by name, not by place.
  const std::string text =
      R"({"sentence":"why","prune_floor":{"9":1},"advisory":{"7":2},)"
      R"("page_cursor":{"seq":10,"actor":3},"compaction_ref":)" +
      blob_ref + R"(,"snapshot_ref":null,"descent":{"leaves":{"7":[)" + ids(8, 32) +
      R"(]}},"part_commit":"replayed","snapshot_upload":"refused","compaction":"superseded",)"
      R"("download":[{"vault":)" +
      ids(1, 16) + R"(,"page":)" + ids(2, 16) + R"(,"actor":7,"seq":1,"kind":"Op","nonce":)" +
      ids(0, 24) +
      R"(,"ciphertext":[1,2]}],"upload":{"refused":{"reason":"quota"}},)"
      R"("report_acked":true,"has_snapshot":true,"summary":{"actors":{"7":[1,2,)" +
      ids(9, 32) + R"(]}},"server_vv":{"7":2},"page":)" + ids(2, 16) + "}";
  auto a = answer_with(text);
  // A fatal check, because everything below dereferences the answer.
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->pages.size(), 1u);
  const PageResult& p = a->pages[0];
  EXPECT_EQ(p.page, id(2));
  EXPECT_EQ(p.server_vv, vv({{7, 2}}));
  ASSERT_EQ(p.summary.actors.size(), 1u);
  sync_protocol::Digest nines;
  nines.fill(9);
  // A summary entry is an array without names, so its three items are matched by position: 1, 2,
  // then the 32-byte digest.
  EXPECT_EQ(p.summary.actors.at(7), (SummaryEntry{1, 2, nines}));
  EXPECT_TRUE(p.has_snapshot);
  EXPECT_TRUE(p.report_acked);
  ASSERT_TRUE(p.upload);
  // Checked before std::get, which would throw on another variant.
  ASSERT_TRUE(std::holds_alternative<upload_outcome::Refused>(*p.upload));
  EXPECT_EQ(std::get<upload_outcome::Refused>(*p.upload).reason, UploadRefusalReason::Quota);
  ASSERT_EQ(p.download.size(), 1u);
  EXPECT_EQ(p.download[0].ciphertext, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(p.compaction, CompactionOutcome::Superseded);
  EXPECT_EQ(p.snapshot_upload, SnapshotUploadOutcome::Refused);
  EXPECT_EQ(p.part_commit, PartCommitOutcome::Replayed);
  ASSERT_TRUE(p.descent);
  EXPECT_EQ(p.descent->leaves.at(7).size(), 1u);
  // The text gives this descent no bases member, and that reads as an empty collection rather than
  // an error.
  EXPECT_TRUE(p.descent->bases.empty());
  // An explicit null reads the same as a missing ref.
  EXPECT_FALSE(p.snapshot_ref);
  ASSERT_TRUE(p.compaction_ref);
  EXPECT_EQ(p.compaction_ref->kind, BlobKind::Compaction);
  EXPECT_EQ(p.compaction_ref->total_len, 77u);
  EXPECT_EQ(p.compaction_ref->cut, vv({{3, 4}}));
  EXPECT_EQ(p.page_cursor, (db::PageCursor{3, 10}));
  EXPECT_EQ(p.advisory, vv({{7, 2}}));
  EXPECT_EQ(p.prune_floor, vv({{9, 1}}));
  EXPECT_EQ(p.sentence, "why");
}

// Each case adds one text to a result that reads by itself, so the added text alone decides the
// outcome. Null is accepted for a ref or a compaction outcome but not for advisory, where absence
// already means empty. Unknown members are skipped, while unknown values of known members fail.
TEST(PageResults, DecodeOrFailMemberByMember) {
  // A ref may come without its cut, but its nonce is required; these two texts differ in the nonce
  // alone.
  const std::string ref_no_cut = R"({"kind":"snapshot","seal":)" + ids(5, 16) +
                                 R"(,"total_len":7,"nonce":)" + ids(6, 24) + "}";
  const std::string ref_no_nonce =
      R"({"kind":"snapshot","seal":)" + ids(5, 16) + R"(,"total_len":7})";
  struct Case {
    std::string name;
    std::string extra;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"the bare result", "", true},
      {"upload ok", R"(,"upload":"ok")", true},
      {"upload refused with a reason", R"(,"upload":{"refused":{"reason":"gap"}})", true},
      {"a straggler without its ref", R"(,"upload":{"straggler":{}})", true},
      {"a straggler with a ref", R"(,"upload":{"straggler":{"compaction_ref":null}})", true},
      {"upload refused as a bare string", R"(,"upload":"refused")", false},
      {"upload refused without a reason", R"(,"upload":{"refused":{}})", false},
      {"an unknown refusal reason", R"(,"upload":{"refused":{"reason":"late"}})", false},
      {"two upload variants", R"(,"upload":{"refused":{"reason":"gap"},"straggler":{}})", false},
      {"a null snapshot ref", R"(,"snapshot_ref":null)", true},
      {"a blob ref without cut", R"(,"snapshot_ref":)" + ref_no_cut, true},
      {"a blob ref without nonce", R"(,"snapshot_ref":)" + ref_no_nonce, false},
      {"a null advisory", R"(,"advisory":null)", false},
      {"a pending compaction", R"(,"compaction":"pending")", false},
      {"a null compaction", R"(,"compaction":null)", true},
      {"an unknown member", R"(,"extra":[1,2,3])", true},
      {"a three-item summary entry", "", true},
      {"a page cursor without seq", R"(,"page_cursor":{"actor":1})", false},
      {"a descent without leaves", R"(,"descent":{"bases":{}})", false},
      {"a repeated member", R"(,"has_snapshot":true)", false},
      {"an actor key with a leading zero", R"(,"advisory":{"07":1})", false},
      {"a counter written as a fraction", R"(,"advisory":{"7":1.0})", false},
      {"an envelope kind in lower case",
       R"(,"download":[{"vault":)" + ids(1, 16) + R"(,"page":)" + ids(2, 16) +
           R"(,"actor":1,"seq":1,"kind":"op","nonce":)" + ids(0, 24) + R"(,"ciphertext":[]}])",
       false},
      {"a byte over 255",
       R"(,"download":[{"vault":)" + ids(1, 16) + R"(,"page":)" + ids(2, 16) +
           R"(,"actor":1,"seq":1,"kind":"Op","nonce":)" + ids(0, 24) + R"(,"ciphertext":[256]}])",
       false},
      {"an id of 15 bytes",
       R"(,"snapshot_ref":{"kind":"snapshot","seal":)" + ids(5, 15) + R"(,"total_len":7,"nonce":)" +
           ids(6, 24) + "}",
       false},
  };
  for (const auto& c : cases) {
    auto a = answer_with(page_json(c.extra));
    // Only success or failure is compared. The reader's error text is printed for diagnosis, so
    // its wording can change without breaking this test.
    EXPECT_EQ(a.has_value(), c.reads) << c.name << ": " << (a ? "read" : a.error());
  }

  const std::string digest = ids(9, 32);
  // An entry must have exactly three items: with one number missing or a fourth item added it does
  // not read.
  for (auto [entry, reads] :
       {std::pair{"[1,2," + digest + "]", true}, std::pair{"[1," + digest + "]", false},
        std::pair{"[1,2," + digest + ",4]", false}}) {
    // The answer is spelled out here because page_json already writes an empty summary, and a
    // second one would fail as a repeated member.
    auto a = relay_wire::read_batch_response(R"({"verdict":"ok","pages":[{"page":)" + ids(2, 16) +
                                             R"(,"server_vv":{},"summary":{"actors":{"7":)" +
                                             entry + R"(}},"has_snapshot":false}]})");
    EXPECT_EQ(a.has_value(), reads) << entry;
  }
}

// Guards what callers see when the relay leaves the optional members out: flags are false,
// optionals unset, and lists and vectors empty.
TEST(PageResults, TheBareResultReadsWithEveryDefault) {
  auto a = answer_with(page_json(""));
  ASSERT_TRUE(a) << a.error();
  const PageResult& p = a->pages.at(0);
  EXPECT_FALSE(p.report_acked);
  EXPECT_FALSE(p.upload || p.compaction || p.snapshot_upload || p.part_commit || p.descent ||
               p.snapshot_ref || p.compaction_ref || p.page_cursor || p.sentence);
  EXPECT_TRUE(p.download.empty() && p.advisory.empty() && p.prune_floor.empty());
}

// Uses a refused verdict without pages, so the cases exercise the JSON reading itself. Strings
// must be valid UTF-8 after unescaping, and numbers must fit their field.
TEST(BatchAnswerText, ReadsStringsAndNumbersAsJsonWritesThem) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> sentence;  // none: does not read
  };
  const std::vector<Case> cases = {
      {"escapes", R"({"verdict":"refused","sentence":"a\"b\\c\/\n\u00e9\ud83d\ude00"})",
       "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80"},
      {"raw UTF-8", "{\"verdict\":\"refused\",\"sentence\":\"\xc3\xa9\"}", "\xc3\xa9"},
      {"a lone surrogate", R"({"verdict":"refused","sentence":"\ud83d"})", std::nullopt},
      {"invalid UTF-8", "{\"verdict\":\"refused\",\"sentence\":\"\xc3\"}", std::nullopt},
      {"a control character", "{\"verdict\":\"refused\",\"sentence\":\"a\nb\"}", std::nullopt},
      {"blanks everywhere", " {\n \"verdict\" : \"refused\" ,\t\"sentence\" : \"s\" }\r\n", "s"},
      {"a skipped deep value", R"({"verdict":"refused","sentence":"s","x":[[[{"a":[1e5,-2]}]]]})",
       "s"},
      {"a through past 64 bits", R"({"verdict":"refused","through":18446744073709551616})",
       std::nullopt},
      {"a negative through", R"({"verdict":"refused","through":-1})", std::nullopt},
      {"a repeated unknown member", R"({"verdict":"refused","x":1,"x":2})", std::nullopt},
      {"nesting past the limit",
       R"({"verdict":"refused","x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = relay_wire::read_batch_response(c.text);
    // Fatal, so the first mismatch ends the loop. Past this line an answer that was read implies
    // that c.sentence is set, which makes the dereference below valid.
    ASSERT_EQ(a.has_value(), c.sentence.has_value()) << c.name << ": " << (a ? "" : a.error());
    if (a && a->sentence) {
      EXPECT_EQ(*a->sentence, *c.sentence) << c.name;
    }
  }
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client

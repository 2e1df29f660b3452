/*
 * Pins the JSON text of the batch exchange character for character and reads it back. TextWriter
 * appends to a string the test owns, which is compared with text written out by hand or built in a
 * plainer way. The reading functions then get that text, parsed or, for an answer, as it stands,
 * and must return the values that were written. frame_cases() feeds both the single-frame test and
 * the request-and-answer test, so a case added there runs through both. Refusal sentences are
 * pinned whole, so rewording one in a reader breaks a test here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sync-protocol/exchange/answers.hpp"
#include "sync-protocol/exchange/fixture.hpp"
#include "sync-protocol/exchange/requests.hpp"
#include "sync-protocol/exchange/text.hpp"
#include "sync-protocol/exchange/values.hpp"

// The batch exchange's text: what the device writes in a request's upload
// list and the relay writes in an answer's download list is one text, and
// the relay's request reading and the device's answer reading take it back
// to the same frame.
namespace nolvi::sync_protocol::exchange {
namespace {

using testing::nums;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Gives vault, page and nonce different bytes (fill, fill + 1 and fill + 2), so that two members
// written in each other's place change the text. The casts wrap at 256, which makes 253 the
// largest fill that keeps the three rising: 253, 254, 255.
Envelope frame(std::uint8_t fill, ActorId actor, std::uint64_t seq, FrameKind kind, Bytes ct) {
  Envelope e;
  e.vault.fill(fill);
  e.page.fill(static_cast<std::uint8_t>(fill + 1));
  e.actor = actor;
  e.seq = seq;
  e.kind = kind;
  e.nonce.fill(static_cast<std::uint8_t>(fill + 2));
  e.ciphertext = std::move(ct);
  return e;
}

// Every byte value once, then again: the widths 1, 2 and 3 and their edges.
Bytes every_byte() {
  Bytes b;
  for (int round = 0; round < 2; ++round)
    for (unsigned v = 0; v < 256; ++v) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

struct FrameCase {
  const char* name;
  Envelope envelope;
  std::string text;  // pinned where not empty
};

// The expected texts put no brackets around nums(), so what it returns has to bring its own. The
// last two cases pin no text and are held to the length and to reading back.
std::vector<FrameCase> frame_cases() {
  return {
      {"op, smallest numbers, no ciphertext", frame(0, 0, 1, FrameKind::Op, {}),
       R"({"vault":)" + nums(0, 16) + R"(,"page":)" + nums(1, 16) +
           R"(,"actor":0,"seq":1,"kind":"Op","nonce":)" + nums(2, 24) + R"(,"ciphertext":[]})"},
      {"snapshot, digit-width edges",
       frame(9, 10, 99, FrameKind::Snapshot, {0, 9, 10, 99, 100, 255}),
       R"({"vault":)" + nums(9, 16) + R"(,"page":)" + nums(10, 16) +
           R"(,"actor":10,"seq":99,"kind":"Snapshot","nonce":)" + nums(11, 24) +
           R"(,"ciphertext":[0,9,10,99,100,255]})"},
      {"register, numbers at 2^64-1", frame(253, kMax, kMax, FrameKind::Register, {7}),
       R"({"vault":)" + nums(253, 16) + R"(,"page":)" + nums(254, 16) +
           R"(,"actor":18446744073709551615,"seq":18446744073709551615,"kind":"Register","nonce":)" +
           nums(255, 24) + R"(,"ciphertext":[7]})"},
      {"compaction, every byte value", frame(100, 5, 2, FrameKind::Compaction, every_byte()), ""},
      {"op, a large frame", frame(3, 7, 300, FrameKind::Op, Bytes(70'000, 0xAB)), ""},
  };
}

TEST(ExchangeText, FramesWriteTheirTextAndReadBackOnTheOtherSide) {
  const auto cases = frame_cases();
  // The device's upload list and the relay's download list: one text.
  std::string list = R"({"upload":[)";
  // Goes on after the opening text already in list. The tree is parsed from list while w still
  // exists, so the writer must have its output in the string after each call and cannot hold it
  // back until it is destroyed.
  TextWriter w(list);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string one = "prefix";  // written after what the buffer holds
    TextWriter(one).envelope(cases[i].envelope);
    const std::string text = one.substr(6);
    if (!cases[i].text.empty()) {
      EXPECT_EQ(text, cases[i].text);
    }
    EXPECT_EQ(envelope_text_length(cases[i].envelope), static_cast<std::int64_t>(text.size()));
    auto back = read_envelope(Json::parse(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, cases[i].envelope);

    if (i) w.push(',');
    w.envelope(cases[i].envelope);
  }
  w.raw("]}");
  const Json tree = Json::parse(list);
  ASSERT_EQ(tree["upload"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto back = read_envelope(tree["upload"][i]);
    ASSERT_TRUE(back) << cases[i].name << ": " << back.error();
    EXPECT_EQ(*back, cases[i].envelope) << cases[i].name;
  }
}

// A byte array's text is counted eight bytes at a time and written four
// characters a byte: every length up to past a few words, with the width
// edges (9/10, 99/100, 127/128) in every position of a word, against the
// plain decimal list.
TEST(ExchangeText, ByteArraysOfEveryLengthAndWidthEdge) {
  auto plain = [](const Bytes& b) {
    std::string t = "[";
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i) t += ',';
      t += std::to_string(b[i]);
    }
    return t + "]";
  };
  const std::uint8_t edges[] = {0, 9, 10, 99, 100, 127, 128, 255};
  std::vector<Bytes> arrays;
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t e = 0; e < std::size(edges); ++e) {
      Bytes b(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Since 3 and 8 share no factor, the eight places of a word take all eight edges: with e =
        // 0 the first word is 0, 99, 128, 9, 100, 255, 10, 127. Eight places further on, i * 3 has
        // grown by 24 and comes round to the same edge, so without i / 8 each word would repeat
        // the first; with it the second word starts at 9.
        b[i] = edges[(e + i * 3 + i / 8) % std::size(edges)];
      }
      arrays.push_back(std::move(b));
    }
  }
  // Four words and one byte of a single value, so all numbers in a word have the same width. For
  // 255 the text is 99 digits, 32 commas and 2 brackets, 133 characters.
  for (std::uint8_t v : edges) arrays.push_back(Bytes(33, v));
  for (const Bytes& b : arrays) {
    SCOPED_TRACE(plain(b));
    std::string out = "x";  // written after what the buffer holds
    TextWriter(out).bytes(b);
    EXPECT_EQ(out, "x" + plain(b));
    EXPECT_EQ(bytes_text_length(b), static_cast<std::int64_t>(out.size()) - 1);
  }
}

TEST(ExchangeText, FramesGoUpInARequestAndComeDownInAnAnswer) {
  const auto cases = frame_cases();
  // The request and the answer name a page filled with 1, while the frames carry pages filled with
  // 1, 10, 254, 101 and 4. Both readings must therefore accept a frame whose page differs from
  // that of the entry around it.
  PageRequest up;
  up.page.fill(1);
  PageResult down;
  down.page.fill(1);
  for (const FrameCase& c : cases) {
    up.upload.push_back(c.envelope);
    down.download.push_back(c.envelope);
  }
  // The device writes its request; the relay reads the page back.
  std::string request;
  TextWriter rw(request);
  write_page_request(rw, up);
  auto asked = read_page_request(Json::parse(request));
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(*asked, up);

  // The relay writes its answer; the device reads the page back.
  BatchResponse answer;
  answer.pages.push_back(down);
  std::string text;
  TextWriter aw(text);
  write_batch_answer(aw, answer);
  auto back = read_batch_answer(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->pages.size(), 1u);
  EXPECT_EQ(back->pages[0].download, up.upload);

  // Both lists hold each frame's one text, in order.
  std::string frames;
  TextWriter fw(frames);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i) fw.push(',');
    fw.envelope(cases[i].envelope);
  }
  // Searching the raw text asks more than equal values would: the frames must stand there
  // character for character. The brackets at both ends rule out a further frame before or after
  // them.
  EXPECT_NE(request.find(R"("upload":[)" + frames + "]"), std::string::npos);
  EXPECT_NE(text.find(R"("download":[)" + frames + "]"), std::string::npos);
}

// Starts from one good envelope and spoils one member at a time, so that the sentence returned can
// be traced to that member. A wrong count and a number out of range share one sentence, as do a
// missing seq and a negative actor.
TEST(ExchangeText, EnvelopesTheRelayRefusesAndItsSentences) {
  const std::string good = [] {
    std::string s;
    TextWriter(s).envelope(frame(1, 2, 3, FrameKind::Op, {4, 5}));
    return s;
  }();
  struct Case {
    const char* name;
    const char* member;
    Json value;  // null removes the member
    const char* sentence;
  };
  const Case cases[] = {
      {"vault too short", "vault", Json::array({1, 2, 3}),
       "an envelope's vault must be 16 numbers from 0 to 255"},
      {"page byte past 255", "page", Json(std::vector<int>(16, 256)),
       "an envelope's page must be 16 numbers from 0 to 255"},
      {"seq missing", "seq", nullptr, "an envelope's actor and seq are numbers below 2^64"},
      {"actor negative", "actor", -1, "an envelope's actor and seq are numbers below 2^64"},
      {"kind in lower case", "kind", "op",
       R"(kind must be "Op", "Snapshot", "Register" or "Compaction")"},
      {"kind a number", "kind", 0, R"(kind must be "Op", "Snapshot", "Register" or "Compaction")"},
      {"nonce of 23", "nonce", Json(std::vector<int>(23, 0)),
       "an envelope's nonce must be 24 numbers from 0 to 255"},
      {"ciphertext of text", "ciphertext", "AAEC",
       "an envelope's ciphertext must be numbers from 0 to 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json v = Json::parse(good);
    if (c.value.is_null()) {
      v.erase(c.member);
    } else {
      v[c.member] = c.value;
    }
    auto r = read_envelope(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.sentence);
  }
  auto list = read_envelope(Json::array());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "an upload is an envelope object");
}

TEST(ExchangeText, VersionVectorsCoordinatesAndRevisions) {
  struct Case {
    const char* name;
    VersionVector vector;
    const char* text;
  };
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"actors in ascending order, not by their text", {{{10, 1}, {9, 2}}}, R"({"9":2,"10":1})"},
      {"actor 0 and the largest numbers",
       {{{0, kMax}, {kMax, 0}}},
       R"({"0":18446744073709551615,"18446744073709551615":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s;
    TextWriter(s).vector(c.vector);
    EXPECT_EQ(s, c.text);
    auto back = read_vector(Json::parse(s), "have");
    ASSERT_TRUE(back) << back.error();
    // The result has two layers: the outer one says whether the reading succeeded, the inner one
    // whether there was a vector at all. An empty object is a vector without entries, unlike JSON
    // null, which reads without a fault as no vector.
    ASSERT_TRUE(*back);
    EXPECT_EQ((*back)->counts, c.vector.counts);
  }
  std::string s;
  TextWriter w(s);
  w.coordinate(7, 42);
  w.revision(3, 5);
  // Without a value nothing is written, not even the member's name, which is why the comma belongs
  // to the text passed in. The call with 9 is the one that shows in the result.
  w.number_member(R"(,"through":)", std::nullopt);
  w.number_member(R"(,"through":)", 9);
  EXPECT_EQ(s, R"({"actor":7,"seq":42}{"counter":3,"actor":5},"through":9)");
}

// A record without a blob still has the member, written as null. read_sealed hands back the nonce
// and the ciphertext, so actor, seq and blob are checked by the text alone.
TEST(ExchangeText, HistoryRecordsAsBothEndsWriteThem) {
  Id16 blob{};
  blob.fill(4);
  const Bytes nonce(24, 1);
  struct Case {
    const char* name;
    std::optional<Id16> blob;
    Bytes ciphertext;
    std::string text;
  };
  const Case cases[] = {
      {"without a blob",
       std::nullopt,
       {},
       R"({"actor":3,"seq":18446744073709551615,"blob":null,"nonce":)" + nums(1, 24) +
           R"(,"ciphertext":[]})"},
      {"with a blob",
       blob,
       {200, 0},
       R"({"actor":3,"seq":18446744073709551615,"blob":)" + nums(4, 16) + R"(,"nonce":)" +
           nums(1, 24) + R"(,"ciphertext":[200,0]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s;
    TextWriter(s).history_record(3, kMax, c.blob, nonce, c.ciphertext);
    EXPECT_EQ(s, c.text);
    const Json tree = Json::parse(s);
    Bytes n, ct;
    auto sealed = read_sealed(tree, "a history write's", n, ct);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(n, nonce);
    EXPECT_EQ(ct, c.ciphertext);
  }
  Json short_nonce = Json::parse(R"({"nonce":[1,2],"ciphertext":[]})");
  Bytes n, ct;
  auto r = read_sealed(short_nonce, "a history write's", n, ct);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a history write's nonce must be 24 numbers from 0 to 255");
}

TEST(ExchangeText, VectorKeysTheRelayRefuses) {
  // "01" and "+1" would be second spellings of actor 1, and 18446744073709551616 is 2^64, one past
  // the largest actor. The counter stored under each key is a good one, so the key alone causes
  // the refusal.
  const char* keys[] = {"", "01", "-1", "+1", "1.0", "18446744073709551616", "x"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(actor_key(key));
    Json v = Json::object();
    v[key] = 1;
    auto r = read_vector(v, "report");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "report must be a version vector: actors in decimal keys, counters");
  }
  EXPECT_EQ(actor_key("0"), 0u);
  EXPECT_EQ(actor_key("18446744073709551615"), kMax);
  auto counter = read_vector(Json::parse(R"({"1":-1})"), "have");
  EXPECT_FALSE(counter);
  auto none = read_vector(Json(), "have");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ExchangeText, TextIsEscaped) {
  struct Case {
    std::string in;
    const char* out;
  };
  // Characters below 0x20 take the six-character form, a newline too, which JSON would also allow
  // in a shorter one. 0x7f and the UTF-8 bytes above it go through as they are.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\n\x01\x1f", 3), R"("\u000a\u0001\u001f")"},
      {"caf\xc3\xa9 \x7f", "\"caf\xc3\xa9 \x7f\""},
  };
  for (const Case& c : cases) {
    std::string s;
    TextWriter(s).text(c.in);
    EXPECT_EQ(s, c.out);
    EXPECT_EQ(Json::parse(s).get<std::string>(), c.in);
  }
}

}  // namespace
}  // namespace nolvi::sync_protocol::exchange

/*
 * Pins down the JSON form of a capture record and the ids given to captures. Records are written,
 * compared with the exact text, read back and compared with the original, so neither side can
 * drift alone; broken texts are given to the reader by themselves. The id tests swap the random
 * source for functions with known bytes, which makes the resulting characters and the number of
 * draws predictable.
 */
#include <gtest/gtest.h>

#include "client/features/capture/capture.hpp"

namespace nolvi::features::capture {
namespace {

std::string written(const CaptureRecord& r) {
  std::string out;
  EXPECT_TRUE(write_capture_record(r, out));
  return out;
}

TEST(CaptureRecord, AnIdAloneWritesEveryStringAsNullAndReadsBack) {
  CaptureRecord r;
  r.id = "k3";
  const std::string json = written(r);
  // The plain strings appear even when unset, as null, whereas attachments, placed and
  // decodeFailures are left out.
  EXPECT_EQ(json, R"({"id":"k3","url":null,"title":null,"note":null,"body":null,)"
                  R"("bodyFormat":"text","capturedAt":null})");
  auto back = read_capture_record(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  // An empty list and an empty map read as none at all.
  auto empties = read_capture_record(R"({"id":"k3","attachments":[],"decodeFailures":{}})");
  ASSERT_TRUE(empties) << empties.error();
  EXPECT_EQ(*empties, r);
}

TEST(CaptureRecord, PartsAreWrittenOnlyWhenPresentWithKeysAscending) {
  CaptureRecord r;
  r.id = "a1";
  r.url = "https://x.org/é";
  r.body = "line\n\t\"q\" \\ \x01 ü";
  r.body_format = BodyFormat::Markdown;
  r.attachments = {{"a1/0.png", std::nullopt}, {"a1/1.jpg", "Pic é"}};
  // An empty entry is written as null and not skipped, so the entries after it keep their
  // position.
  r.placed = Placed{"v1", {std::nullopt, "assets/p.jpg"}};
  // Index 10 is put in before 2 but must be written after it. The order is by number; sorted as
  // text, "10" would come first.
  r.decode_failures[10] = DecodeFailures{3, 5, 6, true, 1};
  r.decode_failures[2] = DecodeFailures{1, 7, 8, false, 0};
  const std::string json = written(r);
  EXPECT_EQ(json,
            R"({"id":"a1","url":"https://x.org/é","title":null,"note":null,)"
            R"("body":"line\n\t\"q\" \\ \u0001 ü","bodyFormat":"markdown","capturedAt":null,)"
            R"("attachments":[{"file":"a1/0.png","name":null},{"file":"a1/1.jpg","name":"Pic é"}],)"
            R"("placed":{"vaultId":"v1","assets":[null,"assets/p.jpg"]},)"
            R"("decodeFailures":{"2":{"tries":1,"firstMs":7,"lastMs":8,"unanswered":false,)"
            R"("deathsPastTheBound":0},"10":{"tries":3,"firstMs":5,"lastMs":6,"unanswered":true,)"
            R"("deathsPastTheBound":1}}})");
  auto back = read_capture_record(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(CaptureRecord, AGuardWithoutItsOptionalFieldsReadsFalseAndZero) {
  // The unknown key "extra" is passed over and does not make the record fail.
  auto r = read_capture_record(
      R"({"id":"k3","decodeFailures":{"0":{"tries":2,"firstMs":1,"lastMs":9}},"extra":[1,2]})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->decode_failures.count(0), 1u);
  EXPECT_EQ(r->decode_failures.at(0), (DecodeFailures{2, 1, 9, false, 0}));
}

TEST(CaptureRecord, BrokenRecordsAreRefused) {
  // Among the less obvious ones: "1" and "01" are different keys but the same index, and
  // 4294967296 is 2^32, one more than 32 bits can hold. A null is fine for the url but not for the
  // body format.
  const char* cases[] = {
      R"({"url":null})",                         // no id
      R"({"id":"k3","id":"k3"})",                // a field twice
      R"({"id":"k3","body":"a","body":"a"})",    //
      R"({"id":"k3","bodyFormat":"Markdown"})",  // only the written forms
      R"({"id":"k3","bodyFormat":null})",        //
      R"({"id":"k3","url":5})",                  // wrong type
      R"({"id":"k3","decodeFailures":{"-1":{"tries":1,"firstMs":1,"lastMs":1}}})",
      R"({"id":"k3","decodeFailures":{"x":{"tries":1,"firstMs":1,"lastMs":1}}})",
      R"({"id":"k3","decodeFailures":{"1":{"tries":1,"firstMs":1,"lastMs":1},)"
      R"("01":{"tries":1,"firstMs":1,"lastMs":1}}})",                    // one index twice
      R"({"id":"k3","decodeFailures":{"0":{"firstMs":1,"lastMs":1}}})",  // no tries
      R"({"id":"k3","decodeFailures":{"0":{"tries":4294967296,"firstMs":1,"lastMs":1}}})",
      R"({"id":"k3","decodeFailures":{"0":{"tries":1,"firstMs":-1,"lastMs":1}}})",
      R"({"id":"k3","attachments":[{"name":"n"}]})",  // no file
      R"({"id":"k3","placed":{"vaultId":"v"}})",      // no assets
      R"({"id":"k3","placed":{"vaultId":"v","assets":[1]}})",
      R"({"id":"k3"}x)",  // trailing characters
      R"(["k3"])",
  };
  for (const char* text : cases) EXPECT_FALSE(read_capture_record(text)) << text;
  // White space after the object is fine.
  EXPECT_TRUE(read_capture_record("{\"id\":\"k3\"} \n"));
}

TEST(CaptureRecord, ATextThatIsNotUtf8CannotBeWritten) {
  CaptureRecord r;
  r.id = "k3";
  // The last byte opens a two-byte UTF-8 sequence that never continues.
  r.title = std::string("bad \xC3");
  std::string out = "kept";
  EXPECT_FALSE(write_capture_record(r, out));
  // A failed write must leave the caller's string as it was, with no half-written record in it.
  EXPECT_EQ(out, "kept");
}

TEST(CaptureId, TwelveBase36CharactersWhateverIsSkipped) {
  // The + turns the lambdas below into plain function pointers, which cannot capture, so the
  // counter has to be static. It is reset because a static keeps its value when the test is
  // repeated in one process.
  static int calls = 0;
  calls = 0;
  // Every even byte is skipped; odd positions give 37 % 36 = 1, 39 % 36 = 3...
  auto half_skipped = +[](std::uint8_t* out, std::size_t n) {
    ++calls;
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<std::uint8_t>(i % 2 == 0 ? 252 + i % 4 : 36 + i);
    return true;
  };
  // The twelve odd positions 1 to 23 give the values 1, 3, 5 up to 23, that is "1" to "n". One
  // call is enough only if a draw asks for at least 24 bytes.
  EXPECT_EQ(mint_capture_id(half_skipped), "13579bdfhjln");
  EXPECT_EQ(calls, 1);
  // A draw that is mostly skipped takes further draws.
  calls = 0;
  auto mostly_skipped = +[](std::uint8_t* out, std::size_t n) {
    ++calls;
    for (std::size_t i = 0; i < n; ++i) out[i] = i < 5 ? static_cast<std::uint8_t>(35) : 255;
    return true;
  };
  EXPECT_EQ(mint_capture_id(mostly_skipped), "zzzzzzzzzzzz");
  // Five usable bytes in each draw make 5 + 5 + 2, so the third draw completes the twelve.
  EXPECT_EQ(calls, 3);
  // A random source that fails gives no id at all, not a shorter one.
  EXPECT_FALSE(mint_capture_id(+[](std::uint8_t*, std::size_t) { return false; }));
  for (int i = 0; i < 50; ++i) {
    // Without an argument the default source is used, so only length, alphabet and use as an
    // anchor can be checked.
    auto id = mint_capture_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 12u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_TRUE(capture_anchor(*id));
  }
}

}  // namespace
}  // namespace nolvi::features::capture

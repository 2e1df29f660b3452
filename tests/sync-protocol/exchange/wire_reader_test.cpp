// The wire reader's byte arrays: the common form read element after
// element, and every other form read the general way, with the same bytes,
// the same stop and the same fault at the same offset wherever in the
// array the other form begins.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sync-protocol/exchange/text.hpp"
#include "sync-protocol/exchange/wire_reader.hpp"

namespace nolvi::sync_protocol::exchange::wire {
namespace {

// The bytes read, or the fault; after a value that reads, the next member
// of an outer object shows where the reader stopped.
template <class T>
std::string read_in_object(const std::string& value) {
  const std::string text = R"({"a":)" + value + R"(,"b":7})";
  WireReader r(text);
  T bytes{};
  std::uint64_t b = 0;
  const bool ok = r.object([&](std::string_view key) {
    if (key == "a") return read_value(r, bytes);
    return r.u64(b);
  });
  if (!ok || !r.finish()) return r.error();
  if (b != 7) return "the member after the array did not read";
  std::string out;
  for (const std::uint8_t v : bytes) out += std::to_string(v) + " ";
  return out;
}

// A run of the common form long enough to be read element after element
// before the case's own tail.
const std::string kRun = "10,200,3,45,255,0,99,";

TEST(WireReaderBytes, OtherFormsReadAsTheGeneralReadingDoes) {
  struct Case {
    std::string value;
    std::string read;  // the bytes, or the fault at its offset in {"a":...}
  };
  const std::vector<Case> cases = {
      {"[]", ""},
      {"[ ]", ""},
      {"[0]", "0 "},
      {"[255]", "255 "},
      {"[" + kRun + "1]", "10 200 3 45 255 0 99 1 "},
      {"[" + kRun + " 1 , 2\n]", "10 200 3 45 255 0 99 1 2 "},
      {"[ " + kRun + "1 ]", "10 200 3 45 255 0 99 1 "},
      {"[" + kRun + "256]", "invalid value: integer `256`, expected u8 at byte 27"},
      {"[" + kRun + "256,1]", "invalid value: integer `256`, expected u8 at byte 27"},
      {"[" + kRun + "999]", "invalid value: integer `999`, expected u8 at byte 27"},
      {"[" + kRun + "1000]", "invalid value: integer `1000`, expected u8 at byte 27"},
      {"[" + kRun + "01]", "invalid value: integer `0`, expected u8 at byte 27"},
      {"[" + kRun + "00,1]", "invalid value: integer `0`, expected u8 at byte 27"},
      {"[" + kRun + "1e2]", "invalid type: floating point `1e2`, expected u64 at byte 27"},
      {"[" + kRun + "1E2]", "invalid type: floating point `1E2`, expected u64 at byte 27"},
      {"[" + kRun + "1.0]", "invalid type: floating point `1.0`, expected u64 at byte 27"},
      {"[" + kRun + "-1]", "invalid value: integer `-1`, expected u64 at byte 27"},
      {"[" + kRun + "18446744073709551616]",
       "invalid value: number `18446744073709551616` is out of range, expected u64 at byte 27"},
      {"[" + kRun + "\"1\"]", "invalid type: string \"1\", expected u8 at byte 27"},
      {"[" + kRun + "[1]]", "invalid type: sequence, expected u8 at byte 27"},
      {"[" + kRun + "null]", "invalid type: null, expected u8 at byte 27"},
      {"[" + kRun + "]", "expected value at byte 27"},
      {"[" + kRun + ",1]", "expected value at byte 27"},
      {"[" + kRun + "1;2]", "expected \",\" or \"]\" at byte 28"},
      {"[" + kRun + "1}", "expected \",\" or \"]\" at byte 28"},
      {"[1,2", "invalid type: string \"b\", expected u8 at byte 10"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_in_object<std::vector<std::uint8_t>>(c.value), c.read) << c.value;
}

TEST(WireReaderBytes, TextEndingInsideTheArray) {
  // The array cut at every offset: the fault of a text that ends, and
  // never bytes read past the end.
  const std::string whole = "[" + kRun + "7]";
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    WireReader r(std::string_view(whole).substr(0, cut));
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(r.bytes(out)) << cut;
    EXPECT_TRUE(r.failed()) << cut;
  }
  WireReader r(std::string_view(whole).substr(0, whole.size() - 1));
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(r.bytes(out));
  EXPECT_EQ(r.error(), "expected \",\" or \"]\" at byte 23");
}

TEST(WireReaderBytes, FixedArraysOfTheCommonFormAndOthers) {
  using Four = std::array<std::uint8_t, 4>;
  struct Case {
    std::string value;
    std::string read;
  };
  const std::vector<Case> cases = {
      {"[1,2,3,255]", "1 2 3 255 "},
      {"[1, 2,3 ,255]", "1 2 3 255 "},
      {"[1,2,3]", "invalid length 3, expected an array of length 4 at byte 12"},
      {"[1,2,3,4,5]", "invalid length 5, expected an array of length 4 at byte 16"},
      {"[1,2,3,256]", "invalid value: integer `256`, expected u8 at byte 12"},
      {"[1,2,3,01]", "expected \",\" or \"]\" at byte 13"},
      {"[1,2,3,4", "invalid type: string \"b\", expected u64 at byte 14"},
      {"[1,2,3,-4]", "invalid value: integer `-4`, expected u64 at byte 12"},
      {"[1,2,3,4.5]", "invalid type: floating point `4.5`, expected u64 at byte 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_in_object<Four>(c.value), c.read) << c.value;
}

// Another form wherever it falls: after leads of every length, so that it
// starts at every offset of any fixed run of characters a reading of the
// common form may take at once, each case's bytes are the lead's and its
// own, its fault the same at its offset moved by the lead.
TEST(WireReaderBytes, OtherFormsAfterLeadsOfEveryLength) {
  struct Case {
    std::string tail;
    std::string read;    // the tail's bytes, or the fault without its offset
    std::size_t at = 0;  // a fault's offset in the tail
  };
  const std::string run16 = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,";
  const std::vector<Case> cases = {
      {"1]", "1 "},
      {" 1 , 2\n]", "1 2 "},
      {"255,0,7] ", "255 0 7 "},
      {" 3,200,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,255]",
       "3 200 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 255 "},
      {"256]", "invalid value: integer `256`, expected u8"},
      {"9999,1]", "invalid value: integer `9999`, expected u8"},
      {"1234567890123456,1]", "invalid value: integer `1234567890123456`, expected u8"},
      {"01]", "invalid value: integer `0`, expected u8"},
      {"1e2]", "invalid type: floating point `1e2`, expected u64"},
      {"-1]", "invalid value: integer `-1`, expected u64"},
      {"\"1\"]", "invalid type: string \"1\", expected u8"},
      {"]", "expected value"},
      {"1;2]", "expected \",\" or \"]\"", 1},
      {"1\xC3\xA9]", "expected \",\" or \"]\"", 1},
      {run16 + "256]", "invalid value: integer `256`, expected u8", run16.size()},
  };
  const std::vector<std::string> elements = {"7", "42", "255", "100", "0", "19"};
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string lead;
    std::string lead_read;
    for (std::size_t i = 0; i < n; ++i) {
      lead += elements[i % elements.size()] + ",";
      lead_read += elements[i % elements.size()] + " ";
    }
    for (const auto& c : cases) {
      if (n == 0 && c.tail == "]") continue;  // "[]" is an empty array
      const bool fault = !c.read.empty() && !std::isdigit(static_cast<unsigned char>(c.read[0]));
      // "{\"a\":[" comes before the lead.
      const std::string want = fault ? c.read + " at byte " + std::to_string(6 + lead.size() + c.at)
                                     : lead_read + c.read;
      EXPECT_EQ(read_in_object<std::vector<std::uint8_t>>("[" + lead + c.tail), want)
          << n << " " << c.tail;
    }
  }
}

// Arrays the exchange's writer wrote read back whole, of every length up
// to a few blocks and of a frame's, wherever their last element ends.
TEST(WireReaderBytes, WrittenArraysReadBack) {
  std::mt19937 rng(199);
  for (std::size_t n : {0, 1, 2, 3, 5, 8, 13, 15, 16, 17, 31, 32, 33, 47, 64, 100, 5000}) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string text;
    TextWriter w(text);
    w.bytes(bytes);
    for (const std::string after : {"", ",", ",\"next\":1}"}) {
      const std::string body = text + after;
      WireReader r(body);
      std::vector<std::uint8_t> out;
      ASSERT_TRUE(r.bytes(out)) << n << " " << r.error();
      EXPECT_EQ(out, bytes) << n;
      EXPECT_EQ(r.peek(), after.empty() ? '\0' : after[0]) << n;
    }
  }
}

}  // namespace
}  // namespace nolvi::sync_protocol::exchange::wire

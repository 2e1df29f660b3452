#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync-protocol/compact.hpp"

namespace nolvi::sync_protocol::compact {
namespace {

// One sequence of calls, written to any of the writers.
struct Script {
  const char* name;
  std::vector<std::uint64_t> varints;
  std::vector<std::string> texts;
  Bytes raw;  // written as a byte string and as a fixed array
  bool with_empty_view = false;
};

template <class W>
void play(W& w, const Script& s) {
  for (std::uint64_t v : s.varints) w.u64(v);
  for (const std::string& t : s.texts) {
    w.tag(!t.empty());
    w.text(t);
  }
  w.bytes(s.raw);
  w.fixed(s.raw);
  w.boolean(true);
  w.variant(3);
  w.count(s.texts.size());
  w.u32(0xFFFFFFFFu);
  w.u8(0xAB);
  if (s.with_empty_view) {
    w.bytes(ByteView{});  // no address behind it
    w.fixed(ByteView{});
    w.text(std::string_view{});
  }
}

const std::vector<Script>& scripts() {
  static const std::vector<Script> all = {
      {"nothing but the fixed fields", {}, {}, {}, false},
      {"varints of every width",
       {0, 1, 127, 128, 16383, 16384, (1ull << 21) - 1, 1ull << 35, 1ull << 56, UINT64_MAX},
       {},
       {},
       false},
      {"texts short, empty, and past one length byte",
       {},
       {"a", "", std::string(127, 'x'), std::string(128, 'y'), std::string(20'000, 'z'),
        "caf\xC3\xA9"},
       {},
       false},
      {"bytes and empty views", {42}, {"t"}, Bytes{0, 1, 2, 0xFF, 0x80}, true},
      {"a large byte string", {}, {}, Bytes(70'000, 0x5A), false},
  };
  return all;
}

// The writer sized ahead writes the growing writer's bytes whatever size
// it is given: none, short of the measure, the measure, or far past it; and
// the measure counts exactly what the growing writer appends.
TEST(SizedWriter, WritesTheWritersBytesWhateverTheSizeGiven) {
  for (const Script& s : scripts()) {
    Writer reference(0x07);
    play(reference, s);
    Measure measure;
    play(measure, s);
    EXPECT_EQ(1 + measure.size(), reference.buffer().size()) << s.name;
    const std::size_t exact = measure.size();
    for (std::size_t given : {std::size_t{0}, exact / 2, exact > 0 ? exact - 1 : 0, exact,
                              exact + 1, 3 * exact + 100}) {
      SizedWriter w(0x07, given);
      play(w, s);
      EXPECT_EQ(w.take(), reference.buffer()) << s.name << ", sized " << given;
    }
  }
}

// What the writer sized ahead writes reads back field for field.
TEST(SizedWriter, ReadsBackAsWritten) {
  const Script& s = scripts()[2];
  Measure measure;
  play(measure, s);
  SizedWriter w(0x01, measure.size());
  play(w, s);
  const Bytes bytes = w.take();
  Reader r(bytes);
  EXPECT_EQ(*r.u8(), 0x01);
  for (const std::string& t : s.texts) {
    EXPECT_EQ(*r.tag(), !t.empty());
    EXPECT_EQ(*r.text(), t);
  }
}

}  // namespace
}  // namespace nolvi::sync_protocol::compact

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

// The measure counts exactly the bytes the writer appends, for fields of
// every width, empty views included; a buffer reserved to it is not
// outgrown.
TEST(Measure, CountsWhatTheWriterAppends) {
  for (const Script& s : scripts()) {
    Measure measure;
    play(measure, s);
    Writer w(0x07);
    w.buffer().reserve(1 + measure.size());
    const std::uint8_t* const reserved = w.buffer().data();
    play(w, s);
    EXPECT_EQ(1 + measure.size(), w.buffer().size()) << s.name;
    EXPECT_EQ(w.buffer().data(), reserved) << s.name;
    Writer unreserved(0x07);
    play(unreserved, s);
    EXPECT_EQ(w.buffer(), unreserved.buffer()) << s.name;
  }
}

}  // namespace
}  // namespace nolvi::sync_protocol::compact

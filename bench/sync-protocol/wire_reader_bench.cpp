// Reading byte arrays as the relay and a device read every body: random
// bytes of 32 bytes to 64 KiB written by the exchange's own text writer and
// read back with WireReader::bytes, and the fixed arrays of an envelope
// (two 16-byte ids and a 24-byte nonce) with WireReader::fixed. Throughput
// is counted in bytes read. A string read by the same reader is the
// control.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sync-protocol/exchange/text.hpp"
#include "sync-protocol/exchange/wire_reader.hpp"

namespace {

using nolvi::sync_protocol::exchange::TextWriter;
using nolvi::sync_protocol::exchange::wire::WireReader;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Arrays followed by the rest of a body, as in a frame's member: enough
// different ones (2 MiB of bytes at least) that the branch predictor cannot
// learn the digits of one array read over and over.
std::vector<std::string> array_texts(std::size_t n) {
  const std::size_t count = std::max<std::size_t>(8, (std::size_t{2} << 20) / n);
  std::vector<std::string> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    TextWriter w(out[i]);
    w.bytes(random_bytes(n, static_cast<std::uint32_t>(n * 7919 + i)));
    w.raw(R"(,"next":1})");
  }
  return out;
}

void BM_Bytes(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> texts = array_texts(n);
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  for (auto _ : state) {
    WireReader r(texts[i]);
    if (++i == texts.size()) i = 0;
    if (!r.bytes(out) || out.size() != n) state.SkipWithError("the array does not read");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Bytes)->Arg(32)->Arg(1024)->Arg(5 * 1024)->Arg(64 * 1024);

// An envelope's fixed arrays, one after another in an outer array, over
// texts that differ for the same reason.
void BM_Fixed(benchmark::State& state) {
  constexpr int kEnvelopes = 256;
  constexpr int kTexts = 64;
  std::vector<std::string> texts(kTexts);
  std::uint32_t seed = 0;
  for (auto& text : texts) {
    TextWriter w(text);
    w.push('[');
    for (int i = 0; i < kEnvelopes; ++i) {
      if (i > 0) w.push(',');
      w.bytes(random_bytes(16, seed++));
      w.push(',');
      w.bytes(random_bytes(16, seed++));
      w.push(',');
      w.bytes(random_bytes(24, seed++));
    }
    w.push(']');
  }
  std::array<std::uint8_t, 16> id{};
  std::array<std::uint8_t, 24> nonce{};
  std::size_t t = 0;
  for (auto _ : state) {
    WireReader r(texts[t]);
    if (++t == texts.size()) t = 0;
    int k = 0;
    const bool ok = r.array([&] {
      const bool read = (k % 3 == 2) ? r.fixed(nonce) : r.fixed(id);
      ++k;
      return read;
    });
    if (!ok || !r.finish()) state.SkipWithError("the arrays do not read");
    benchmark::DoNotOptimize(id.data());
    benchmark::DoNotOptimize(nonce.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEnvelopes * 56));
}
BENCHMARK(BM_Fixed);

// A control beside the arrays: a page's worth of plain string, read by the
// string reader, which the byte arrays' reading does not share.
void BM_StringControl(benchmark::State& state) {
  std::string text;
  TextWriter w(text);
  std::string page;
  for (int i = 0; i < 5 * 1024 / 16; ++i) page += "a line of text. ";
  w.text(page);
  std::string out;
  for (auto _ : state) {
    WireReader r(text);
    if (!r.string(out)) state.SkipWithError("the string does not read");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_StringControl);

}  // namespace

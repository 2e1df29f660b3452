// The byte forms sync writes for every page, each over data already in the
// processor's caches, as a page's ingest or projection writes what it has
// just built: a page's baseline written whole, a next baseline written over
// the stored one's blocks, a page text sealed as a snapshot frame, and a
// blob container of 64 sealed snapshots. Eight pages of about 5 KB are
// cycled, so the figures are the encoders' own work rather than the memory
// misses of a thousand pages (restore_bench's codec cases have those).
// Controls: the same baselines read back whole, and the sealed frames
// opened, neither of which the writers' code reaches. Figures: nanoseconds
// a page (a container for the container case); run under
// `valgrind --tool=callgrind` for instruction counts.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/seed.hpp"
#include "sync-protocol/blobs.hpp"
#include "sync-protocol/seal.hpp"

namespace {

namespace codec = nolvi::sync_mappings_wire::codec;
namespace sp = nolvi::sync_protocol;
using nolvi::sync_mappings_wire::Baseline;

constexpr int kPages = 8;

// About 5 KB of headings, nested items, tasks and prose, the same on every
// run; the words hold a few two-byte characters.
std::string page_text(int n) {
  static constexpr const char* kWords[] = {"plan", "review", "draft", "café",   "naïve",
                                           "ship", "notes",  "idea",  "agenda", "größe"};
  std::uint64_t state = static_cast<std::uint64_t>(n) * 7919 + 11;
  auto below = [&](std::uint32_t k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33) % k;
  };
  auto words = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + std::string(kWords[below(10)]);
    return out;
  };
  std::string out = "# Page " + std::to_string(n) + "\n\n";
  while (out.size() < 5000) {
    switch (below(6)) {
      case 0: out += "## " + words(3) + "\n\n"; break;
      case 1: out += "- " + words(8) + "\n  - " + words(6) + "\n"; break;
      case 2: out += "- [ ] " + words(5) + "\n"; break;
      default: out += words(24) + "\n\n"; break;
    }
  }
  return out;
}

struct Pages {
  std::vector<std::string> texts;
  std::vector<Baseline> baselines;
  std::vector<sp::Bytes> stored;
  std::vector<sp::Bytes> spans;
  bool ready = false;
};

const Pages& pages() {
  static const Pages p = [] {
    Pages out;
    for (int i = 0; i < kPages; ++i) {
      out.texts.push_back(page_text(i));
      auto seeded = nolvi::sync_mappings::seed::seed_baseline(out.texts.back());
      if (!seeded) return out;
      seeded->observed = {{7, {1'700'000'000'000, 3}}, {9, {1'700'000'000'500, 0}}};
      out.stored.push_back(codec::encode_baseline(*seeded));
      out.spans.push_back(nolvi::sync_mappings_wire::spans_over(seeded->blocks, seeded->spans));
      out.baselines.push_back(std::move(*seeded));
    }
    out.ready = true;
    return out;
  }();
  return p;
}

template <class One>
void cycled(benchmark::State& state, One one) {
  const Pages& p = pages();
  if (!p.ready) {
    state.SkipWithError("a page did not seed");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    if (!one(p, i)) state.SkipWithError("a page failed");
    if (++i == kPages) i = 0;
  }
}

void BM_CodecEncodeBaseline(benchmark::State& state) {
  cycled(state, [](const Pages& p, int i) {
    sp::Bytes out = codec::encode_baseline(p.baselines[i]);
    benchmark::DoNotOptimize(out.data());
    return out.size() == p.stored[i].size();
  });
}
BENCHMARK(BM_CodecEncodeBaseline);

void BM_CodecEncodeBaselineOver(benchmark::State& state) {
  cycled(state, [](const Pages& p, int i) {
    auto out = codec::encode_baseline_over(p.stored[i], p.spans[i], p.baselines[i].observed);
    benchmark::DoNotOptimize(out);
    return out.has_value();
  });
}
BENCHMARK(BM_CodecEncodeBaselineOver);

// Control: reading a baseline back.
void BM_CodecDecodeBaseline(benchmark::State& state) {
  cycled(state, [](const Pages& p, int i) {
    auto out = codec::decode_baseline(p.stored[i]);
    benchmark::DoNotOptimize(out);
    return out.has_value();
  });
}
BENCHMARK(BM_CodecDecodeBaseline);

const sp::Key& bench_key() {
  static const std::array<std::uint8_t, 32> bytes = [] {
    std::array<std::uint8_t, 32> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
  }();
  static const sp::Key key{std::span<const std::uint8_t, 32>(bytes)};
  return key;
}

sp::ByteView view(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void BM_CodecSealFrame(benchmark::State& state) {
  sp::Nonce nonce{};
  const sp::VaultId vault{2};
  cycled(state, [&](const Pages& p, int i) {
    nonce[0] = static_cast<std::uint8_t>(i);
    sp::Bytes out =
        sp::seal::seal_frame(bench_key(), nonce, sp::FrameKind::Snapshot, vault,
                             sp::PageId{static_cast<std::uint8_t>(i)}, 0, 0, view(p.texts[i]));
    benchmark::DoNotOptimize(out.data());
    return out.size() == p.texts[i].size() + sp::seal::TAG_BYTES;
  });
}
BENCHMARK(BM_CodecSealFrame);

// Control: opening the frames sealed above.
void BM_CodecOpenFrame(benchmark::State& state) {
  const sp::VaultId vault{2};
  std::vector<sp::Bytes> sealed;
  for (int i = 0; i < kPages; ++i) {
    sealed.push_back(sp::seal::seal_frame(
        bench_key(), sp::Nonce{static_cast<std::uint8_t>(i)}, sp::FrameKind::Snapshot, vault,
        sp::PageId{static_cast<std::uint8_t>(i)}, 0, 0, view(pages().texts[i])));
  }
  cycled(state, [&](const Pages&, int i) {
    auto out = sp::seal::open_frame(bench_key(), sp::Nonce{static_cast<std::uint8_t>(i)},
                                    sp::FrameKind::Snapshot, vault,
                                    sp::PageId{static_cast<std::uint8_t>(i)}, 0, 0, sealed[i]);
    benchmark::DoNotOptimize(out);
    return out.has_value();
  });
}
BENCHMARK(BM_CodecOpenFrame);

// A container of 64 sealed 16 KB snapshots, as an owed-snapshot serve
// posts them.
void BM_CodecEncodeContainer(benchmark::State& state) {
  std::vector<sp::blobs::ContainerEntry> entries(64);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].page[0] = static_cast<std::uint8_t>(i);
    entries[i].nonce[1] = static_cast<std::uint8_t>(i);
    entries[i].ciphertext.assign(16 * 1024, static_cast<std::uint8_t>(i));
  }
  for (auto _ : state) {
    sp::Bytes out = sp::blobs::encode_container(entries);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CodecEncodeContainer);

}  // namespace

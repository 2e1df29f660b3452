#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/photograph.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/platform/image/image.hpp"

// Pasting pictures: the optimisation of a 6000 × 4000 photograph (decode,
// scale to the 3840 × 2160 budget with Lanczos 3, re-encode at quality 75),
// against decoding it alone; and the store's reuse scan over an assets
// folder of 10,000 attachments, against an empty folder.
namespace {

namespace paste = nolvi::features::files::paste;
namespace image = nolvi::platform::image;
namespace stdfs = std::filesystem;

const paste::Bytes& photo() { return bench_support::photograph(); }

void BM_OptimiseJpeg6000x4000(benchmark::State& state) {
  const auto policy = paste::PastePolicy::with(true, false);
  for (auto _ : state) {
    auto out = paste::prepare_image(photo(), "jpg", policy);
    if (!out || out->notices.size() != 1) state.SkipWithError("not scaled");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OptimiseJpeg6000x4000)->Unit(benchmark::kMillisecond);

void BM_DecodeJpeg6000x4000Baseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(image::decode(photo(), 100'000'000));
}
BENCHMARK(BM_DecodeJpeg6000x4000Baseline)->Unit(benchmark::kMillisecond);

stdfs::path make_vault(int attachments, bool same_size) {
  std::string pattern = (stdfs::temp_directory_path() / "nolvi-bench-paste-XXXXXX").string();
  stdfs::path root(::mkdtemp(pattern.data()));
  stdfs::create_directories(root / "assets");
  for (int i = 0; i < attachments; ++i) {
    // Same-size files all have to be read and hashed; others cost a stat.
    std::string content = "attachment " + std::to_string(i);
    content.resize(same_size ? 4096 : 4097 + i, 'x');
    std::ofstream(root / "assets" / ("file-" + std::to_string(i) + ".png"), std::ios::binary)
        << content;
  }
  return root;
}

// Each round stores a new 4096-byte picture and removes it again, so the
// scan always meets the same folder.
void reuse_scan(benchmark::State& state, int attachments, bool same_size) {
  const stdfs::path root = make_vault(attachments, same_size);
  paste::Bytes picture(4096, 0xAB);
  for (auto _ : state) {
    auto stored = paste::store_asset(root, {picture, {}, "png"}, "new");
    if (!stored || stored->asset.reused) {
      state.SkipWithError("stored wrongly");
      break;
    }
    state.PauseTiming();
    stdfs::remove(root / stored->asset.rel);
    state.ResumeTiming();
  }
  stdfs::remove_all(root);
}

void BM_StoreScan10000OtherSizes(benchmark::State& state) { reuse_scan(state, 10'000, false); }
BENCHMARK(BM_StoreScan10000OtherSizes)->Unit(benchmark::kMillisecond);

void BM_StoreScan10000SameSize(benchmark::State& state) { reuse_scan(state, 10'000, true); }
BENCHMARK(BM_StoreScan10000SameSize)->Unit(benchmark::kMillisecond);

void BM_StoreEmptyFolderBaseline(benchmark::State& state) { reuse_scan(state, 0, false); }
BENCHMARK(BM_StoreEmptyFolderBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/quiet_run.hpp"
#include "client/features/sync/drive/assets/assets.hpp"

// The asset scan over a vault of 10,000 images of 100,000 bytes each
// (1 GB) in 100 folders, beside `sha256sum` over the same files.
//
// First scan: a new sync store, so every file is walked, read and hashed
// and 10,000 rows are written in one transaction. Rescan: the same store
// again with nothing changed, so files are only walked and compared by
// size and modified time. sha256sum: `find | xargs -0 sha256sum` over the
// vault, the plain cost of hashing the bytes. All three read from a warm
// page cache (the files were just written). Figures: seconds of each, and
// the first scan's time as a ratio of sha256sum's.
namespace {

namespace fsys = std::filesystem;
namespace assets = nolvi::features::sync::drive::assets;
namespace db = nolvi::features::sync::db;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10'000;
constexpr std::size_t kFileBytes = 100'000;

fsys::path make_vault(const fsys::path& parent) {
  std::string pattern = (parent / "nolvi-bench-scan-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const fsys::path root = fsys::path(pattern) / "vault";
  std::string bytes(kFileBytes, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15;
  for (int i = 0; i < kFiles; ++i) {
    for (char& c : bytes) {  // xorshift: distinct bytes per file
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    const fsys::path folder = root / ("folder-" + std::to_string(i % 100));
    fsys::create_directories(folder);
    std::ofstream(folder / ("image-" + std::to_string(i) + ".png"), std::ios::binary) << bytes;
  }
  return root;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_AssetScan10kImagesAgainstSha256sum(benchmark::State& state) {
  const fsys::path root = make_vault(fsys::temp_directory_path());
  const fsys::path base = root.parent_path();
  const std::string hash_all = "find '" + root.string() + "' -type f -print0 | xargs -0 sha256sum";
  if (root.empty() || !bench_support::quiet_run({"sh", "-c", hash_all}, 0)) {
    state.SkipWithError("could not make the vault or run sha256sum");
    return;
  }
  nolvi::kernel::fs::FileWriteLock lock;
  double first = 0;
  double rescan = 0;
  double theirs = 0;
  int n = 0;
  for (auto _ : state) {
    const fsys::path data = base / ("data-" + std::to_string(n));
    nolvi::kernel::exhaustion::ExhaustionState exhaustion;
    db::SyncDb store(data, exhaustion, false);
    auto t0 = Clock::now();
    auto rows = assets::scan::scan_assets(store, lock, "v1", root);
    first += seconds_since(t0);
    if (!rows || rows->size() != kFiles) {
      state.SkipWithError("the first scan failed");
      return;
    }
    t0 = Clock::now();
    auto again = assets::scan::scan_assets(store, lock, "v1", root);
    rescan += seconds_since(t0);
    if (!again || *again != *rows) {
      state.SkipWithError("the rescan changed rows");
      return;
    }
    t0 = Clock::now();
    bench_support::quiet_run({"sh", "-c", hash_all}, 0);
    theirs += seconds_since(t0);
    ++n;
  }
  fsys::remove_all(base);
  state.counters["first_scan_s"] = first / n;
  state.counters["rescan_s"] = rescan / n;
  state.counters["sha256sum_s"] = theirs / n;
  state.counters["first_vs_sha256sum"] = first / theirs;
}
BENCHMARK(BM_AssetScan10kImagesAgainstSha256sum)->Unit(benchmark::kSecond)->Iterations(3);

// The streamed hash that asset projection and settlement run over a file
// at an asset path (64 KiB chunks through SHA-256), over one file of 1 GiB,
// beside `sha256sum` of the same file. The file is sparse: both read the
// same zero pages from memory, so the figures compare hashing and reading
// rather than the disk. Figures: seconds of each and the ratio.
void BM_StreamedHash1GiBAgainstSha256sum(benchmark::State& state) {
  std::string pattern = (fsys::temp_directory_path() / "nolvi-bench-hash-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("could not make a folder");
    return;
  }
  const fsys::path root(pattern);
  const std::string rel = "big.png";
  const int fd = ::open((root / rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, std::int64_t{1} << 30) != 0) {
    state.SkipWithError("could not make the file");
    return;
  }
  ::close(fd);
  const std::string theirs_cmd = "sha256sum '" + (root / rel).string() + "'";
  double ours = 0;
  double theirs = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto hashed = assets::hash_file_at(root, rel);
    ours += seconds_since(t0);
    if (!hashed || hashed->hashed.size != (std::uint64_t{1} << 30)) {
      state.SkipWithError("the streamed hash failed");
      break;
    }
    t0 = Clock::now();
    if (!bench_support::quiet_run({"sh", "-c", theirs_cmd}, 0)) {
      state.SkipWithError("sha256sum failed");
      break;
    }
    theirs += seconds_since(t0);
    ++n;
  }
  fsys::remove_all(root);
  if (n == 0) return;
  state.counters["streamed_s"] = ours / n;
  state.counters["sha256sum_s"] = theirs / n;
  state.counters["streamed_vs_sha256sum"] = ours / theirs;
}
BENCHMARK(BM_StreamedHash1GiBAgainstSha256sum)->Unit(benchmark::kSecond)->Iterations(5);

}  // namespace

// An HTML export as its two commands run it, on a 10,000-block page that
// embeds 50 images (64 KiB each) from a real vault folder: the preflight
// (page parse, every image read once, the estimate) and the job (collect,
// build the document with the images inlined, write it). The page has no
// code or math, so the job asks the front end nothing and does not wait.
// Beside them, in the same run, the `cmark-gfm` command renders the same
// markdown; the counters give each median (p50) and the ratios to it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/quiet_run.hpp"
#include "client/features/export/job/job.hpp"

namespace {

namespace pe = nolvi::features::page_export;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kImages = 50;

std::string page_with_images() {
  std::string page;
  int blocks = 0;
  // Each pass adds one line and one to blocks, so i and blocks stay equal and the page ends at
  // 10,000 lines.
  for (int i = 0; blocks < 10'000; ++i) {
    const std::string n = std::to_string(i);
    // Images fall at i = 0, 200, up to 9,800, so all 50 fit in the page. As 200 is a multiple of
    // 5, an image only ever replaces a heading, and each child bullet keeps the item it belongs
    // to.
    if (i % 200 == 0 && i / 200 < kImages) {
      page += "![[img/pic-" + std::to_string(i / 200) + ".png]]\n";
      ++blocks;
      continue;
    }
    switch (i % 5) {
      case 0: page += "# Section " + n + "\n"; break;
      case 1: page += "- item **" + n + "** with *emphasis* and [[Other " + n + "]]\n"; break;
      // The two-space indent nests this bullet under the item written by the pass just before, so
      // the order of cases 1 and 2 matters.
      case 2: page += "  - child " + n + " #tag\n"; break;
      case 3: page += "- [ ] task " + n + "\n"; break;
      case 4: page += "A paragraph of plain prose number " + n + " & more.\n"; break;
    }
    ++blocks;
  }
  return page;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes the vector by value because it sorts it, leaving the caller's in run order. It must not be
// empty. For 21 values it returns index 10, the middle one; for an even count it returns the upper
// of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ExportPreflightAndJob10kBlocks50Images(benchmark::State& state) {
  const stdfs::path root =
      stdfs::temp_directory_path() / ("nolvi-export-job-bench-" + std::to_string(getpid()));
  stdfs::create_directories(root / "img");
  stdfs::create_directories(root / "out");
  const std::string page = page_with_images();
  std::ofstream(root / "Big.md", std::ios::binary) << page;
  for (int i = 0; i < kImages; ++i) {
    // Each file is filled with its own index as the byte, so no two images have the same content.
    // They carry a .png name but no real picture.
    std::string bytes(65'536, static_cast<char>(i));
    std::ofstream(root / "img" / ("pic-" + std::to_string(i) + ".png"), std::ios::binary) << bytes;
  }
  if (!bench_support::quiet_run({"cmark-gfm", (root / "Big.md").string()}, 0)) {
    state.SkipWithError("the cmark-gfm command is missing (scripts/bootstrap bench)");
    return;
  }

  // These objects live across all iterations, which is why each iteration registers its job under
  // a fresh id.
  pe::ExportJobs jobs;
  pe::AwaitingArtifacts awaiting;
  nolvi::features::activity::Registry activities;
  // The callback drops the message it is given and reports success at once, so no front end adds
  // to the job's time.
  pe::job::Env env{
      jobs,
      awaiting,
      activities,
      nullptr,
      [](const nolvi::platform::shell::Json&) -> std::expected<void, std::string> { return {}; },
      nullptr};
  const std::string dest = (root / "out" / "Big.html").string();
  pe::ExportOptions options;
  // Turns every capability on. The cast relies on the enum's values running from 0 with one for
  // each entry of kCapabilityNames.
  for (std::size_t c = 0; c < pe::kCapabilityNames.size(); ++c) {
    options.capabilities.push_back(static_cast<pe::Capability>(c));
  }

  std::vector<double> preflights, exports, cmarks;
  std::uint64_t written = 0;
  int n = 0;
  for (auto _ : state) {
    // Started before the page is read from disk, so the preflight figure includes that read as
    // well as registering the job.
    auto t0 = Clock::now();
    pe::preflight::Sources src;
    src.root = root;
    src.rel_path = "Big.md";
    std::ifstream in(root / "Big.md", std::ios::binary);
    src.page_bytes.assign(std::istreambuf_iterator<char>(in), {});
    src.collapsed_keys = [] { return nolvi::Result<std::vector<std::string>>{}; };
    src.resolve_embed = [](const std::string&, const std::optional<std::string>&) {
      return nolvi::Result<nolvi::features::derived::embeds::EmbedResolution>{};
    };
    // The list succeeds but is empty, so it offers no page for the [[Other n]] links.
    src.page_list = [] {
      using nolvi::kernel::cache_db::PageNames;
      return nolvi::Result<std::shared_ptr<const PageNames>>{
          std::make_shared<const PageNames>(std::vector<nolvi::kernel::cache_db::PageRef>{})};
    };
    auto prepared = pe::preflight::prepare(src);
    // run is given only the id, so the snapshot has to be moved into jobs under that id first.
    const std::string id = "job" + std::to_string(n++);
    (void)jobs.register_job(id, std::move(prepared->snapshot));
    preflights.push_back(seconds_since(t0));

    t0 = Clock::now();
    auto reply = pe::job::run(env, id, dest, options);
    exports.push_back(seconds_since(t0));
    // The export time is already stored here but the command's is not, so leaving now makes the
    // two vectors differ in length, and the check after the loop then reports no counters. The
    // folder is still removed.
    if (!reply) {
      state.SkipWithError(reply.error().message().c_str());
      break;
    }
    written = (*reply)["bytes_written"].get<std::uint64_t>();

    t0 = Clock::now();
    bench_support::quiet_run({"cmark-gfm", (root / "Big.md").string()}, 0);
    cmarks.push_back(seconds_since(t0));
  }
  stdfs::remove_all(root);
  if (exports.empty() || cmarks.size() != exports.size()) return;
  state.counters["preflight_p50_ms"] = median(preflights) * 1e3;
  state.counters["export_p50_ms"] = median(exports) * 1e3;
  state.counters["cmark_p50_ms"] = median(cmarks) * 1e3;
  // A ratio of two medians, not the median of the ratios per run, so a single slow run on either
  // side hardly moves it.
  state.counters["preflight_ratio"] = median(preflights) / median(cmarks);
  state.counters["export_ratio"] = median(exports) / median(cmarks);
  state.counters["html_MB"] = static_cast<double>(written) / 1e6;
}
// An odd count gives the median a true middle run.
BENCHMARK(BM_ExportPreflightAndJob10kBlocks50Images)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace

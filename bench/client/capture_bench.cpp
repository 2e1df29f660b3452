#include <benchmark/benchmark.h>

#include <string>

#include "client/features/capture/capture.hpp"

// Composing a web clip with a 64 KiB markdown body. In the slow case every
// block is a paragraph that reads back as a task once it is a bullet
// ("[ ] ..."), so the first pass fails for all of them and the second
// flattens them all; the baseline's list items pass the first pass.
namespace {

using nolvi::features::capture::BodyFormat;
using nolvi::features::capture::CaptureRecord;
using nolvi::features::capture::compose_capture;
using nolvi::features::capture::PageStyle;

constexpr std::size_t kBodyBytes = 64 * 1024;
// Fewer blocks than the 400-child cut, so every block is converted and checked.
constexpr std::size_t kBlocks = 380;

CaptureRecord clip(std::string_view marker) {
  CaptureRecord r;
  r.id = "k3";
  r.url = "https://example.org/article";
  r.title = "Article";
  r.body_format = BodyFormat::Markdown;
  const std::size_t line = kBodyBytes / kBlocks;
  std::string body;
  for (std::size_t i = 0; body.size() + line <= kBodyBytes && i < kBlocks; ++i) {
    std::string l =
        std::string(marker) + "item " + std::to_string(i) + " with [a link](https://x.org/p q) ";
    while (l.size() + 1 < line) l += "word ";
    l.resize(line - 1);
    body += l;
    body += '\n';
  }
  r.body = body;
  return r;
}

void run(benchmark::State& state, const CaptureRecord& r, std::string_view want_prefix) {
  auto first = compose_capture(r, PageStyle{}, {});
  if (!first || first->children.size() != kBlocks ||
      !first->children.front().content.starts_with(want_prefix)) {
    state.SkipWithError("the body did not take the expected pass");
    return;
  }
  for (auto _ : state) {
    auto blocks = compose_capture(r, PageStyle{}, {});
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.body->size()));
}

void BM_ComposeMarkdownBodyAllFailFirstPass(benchmark::State& state) {
  run(state, clip("[ ] "), "\\[ ] item 0");
}
BENCHMARK(BM_ComposeMarkdownBodyAllFailFirstPass)->Unit(benchmark::kMillisecond);

void BM_ComposeMarkdownBodyFirstPassHolds(benchmark::State& state) {
  run(state, clip("- "), "item 0");
}
BENCHMARK(BM_ComposeMarkdownBodyFirstPassHolds)->Unit(benchmark::kMillisecond);

}  // namespace

// Rebuilding page engines from their stored baselines, as a restore does for
// every page that is not resident: 1,000 pages of about 5 KB (headings,
// nested lists, a task, a quote, some non-ASCII words) each seeded into a
// fresh engine from its stored bytes and kept, then all of them dropped, as
// eviction drops them. Reports the processor time and
// the heap allocations a page takes, the build and the teardown apart.
//
// Beside it, the first seed of the same pages from their text: the baseline
// alone, as a first upload seeds a page it finds agreeing, and the engine
// with its baseline and layout, as a seat of a relay snapshot does. The
// markdown parse of the same texts runs as a case of its own: it is the
// larger part of a seed, and a control for the seeds' own code.
//
// And the baseline's byte form alone, over the same pages' seeded
// baselines: writing one, reading it whole, reading its blocks owned and in
// place, and writing a next baseline over the stored one's blocks, as the
// stores and the page writes do once or twice a page.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "markdown/parse.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/kinds.hpp"
#include "sync-mappings/seed.hpp"

namespace {
// Every allocation of this process, counted so that a case can report its
// own.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Kept out of line, so that the compiler does not pair an inlined malloc
// with the matching free and warn about a mismatch that is not one.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace nolvi::sync_engine;
using namespace nolvi::sync_mappings;
namespace codec = nolvi::sync_mappings_wire::codec;

namespace {

constexpr int PAGES = 1000;

struct Lcg {
  std::uint64_t state;
  std::uint32_t below(std::uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33) % n;
  }
};

constexpr const char* WORDS[] = {"plan",   "review", "draft",  "budget", "meeting", "notes",
                                 "design", "ship",   "follow", "idea",   "summary", "agenda",
                                 "café",   "naïve",  "größe",  "report", "weekly",  "backlog"};

std::string words(Lcg& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += WORDS[rng.below(sizeof WORDS / sizeof *WORDS)];
  }
  return out;
}

// A page of about 5 KB, the same on every run.
std::string page(int n) {
  Lcg rng{static_cast<std::uint64_t>(n) * 7919 + 1};
  std::string out = "# Page " + std::to_string(n) + "\n\n";
  while (out.size() < 5000) {
    const std::uint32_t pick = rng.below(10);
    if (pick == 0) {
      out += "## " + words(rng, 3) + "\n\n";
    } else if (pick < 5) {
      out += "- " + words(rng, 8) + "\n";
      if (pick == 4) out += "  - " + words(rng, 6) + "\n";
    } else if (pick == 5) {
      out += "- [ ] " + words(rng, 5) + "\n";
    } else if (pick == 6) {
      out += "> " + words(rng, 12) + "\n\n";
    } else {
      out += words(rng, 20) + "\n\n";
    }
  }
  return out;
}

double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_RebuildFromBaseline(benchmark::State& state) {
  std::vector<nolvi::sync_protocol::Bytes> stored;
  stored.reserve(PAGES);
  for (int i = 0; i < PAGES; ++i) {
    Engine e = std::move(*Engine::create(7));
    stored.push_back(codec::encode_baseline(*seed::seed_page(e, page(i))));
  }
  std::vector<Engine> engines;
  engines.reserve(PAGES);
  double build_ms = 0, drop_ms = 0;
  std::uint64_t build_allocs = 0, rounds = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    const double start = thread_ms();
    for (const auto& bytes : stored) {
      Engine e = std::move(*Engine::create(7));
      if (!seed::seed_stored(e, bytes)) state.SkipWithError("seed failed");
      engines.push_back(std::move(e));
    }
    const double built = thread_ms();
    build_allocs += g_allocations.load(std::memory_order_relaxed) - before;
    engines.clear();
    const double dropped = thread_ms();
    build_ms += built - start;
    drop_ms += dropped - built;
    ++rounds;
    state.SetIterationTime((dropped - start) / 1000);
  }
  const double pages = static_cast<double>(rounds) * PAGES;
  state.counters["build_us_per_page"] = build_ms * 1000 / pages;
  state.counters["drop_us_per_page"] = drop_ms * 1000 / pages;
  state.counters["allocs_per_page"] = static_cast<double>(build_allocs) / pages;
}

BENCHMARK(BM_RebuildFromBaseline)
    ->UseManualTime()
    ->MinWarmUpTime(0.3)
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);

// A page shaped as the synthetic vault's (bench/cache_db/synthetic_vault.hpp)
// are: a title, section headings, items nested two levels deep (so indented
// by four spaces, which has the parser read the page through cmark-gfm), a
// wikilink now and then, one task with a date.
std::string nested_page(int n) {
  Lcg rng{static_cast<std::uint64_t>(n) * 7919 + 1};
  std::string out = "# Page " + std::to_string(n) + "\n";
  std::uint32_t depth = 0;
  for (int b = 1; b < 49; ++b) {
    if (b % 16 == 1) {
      out += "## " + words(rng, 2) + "\n";
      depth = 0;
      continue;
    }
    depth = rng.below(std::min<std::uint32_t>(depth + 2, 3));
    out += std::string(depth * 2, ' ') + "- " + words(rng, 6);
    if (b % 9 == 2) out += " [[Page " + std::to_string(rng.below(10000)) + "]]";
    out += "\n";
  }
  return out + "- [ ] " + words(rng, 4) + " \xF0\x9F\x93\x85 2025-03-1" +
         std::to_string(rng.below(10)) + "\n";
}

// A page shaped as notes people keep: sections of outlines nested up to
// three levels below the top (one level is `unit`: four spaces or a tab),
// items with a continuation line, ordered items and tasks, a paragraph now
// and then, and in one section in eight a fenced block or a table. About
// 4 KB.
std::string notes_page(int n, const std::string& unit) {
  Lcg rng{static_cast<std::uint64_t>(n) * 104729 + 7};
  std::string out = "# Notes " + std::to_string(n) + "\n\n";
  while (out.size() < 4000) {
    out += "## " + words(rng, 2) + "\n\n";
    const std::uint32_t section = rng.below(16);
    if (section == 0) {
      out += "```\n" + words(rng, 5) + "\n" + words(rng, 4) + "\n```\n\n";
    } else if (section == 1) {
      out += "| a | b |\n|---|---|\n| " + words(rng, 1) + " | " + words(rng, 1) + " |\n\n";
    } else if (section < 4) {
      out += words(rng, 14) + "\n" + words(rng, 12) + "\n\n";
    }
    std::uint32_t depth = 0;
    const std::uint32_t items = 4 + rng.below(10);
    for (std::uint32_t i = 0; i < items; ++i) {
      // A list opens at the top level; each item then goes one level deeper at most.
      depth = i == 0 ? 0 : rng.below(std::min<std::uint32_t>(depth + 2, 4));
      std::string indent;
      for (std::uint32_t d = 0; d < depth; ++d) indent += unit;
      const std::uint32_t kind = rng.below(10);
      if (kind == 0) {
        out += indent + "- [ ] " + words(rng, 4) + " \xF0\x9F\x93\x85 2025-04-0" +
               std::to_string(1 + rng.below(9)) + "\n";
      } else if (kind == 1) {
        out += indent + std::to_string(1 + i) + ". " + words(rng, 6) + "\n";
      } else if (kind == 2 && i > 0) {
        out += indent + unit + words(rng, 7) + "\n";  // the item's next line
      } else {
        out += indent + "- " + words(rng, 7);
        if (kind == 3) out += " [[Page " + std::to_string(rng.below(1000)) + "]]";
        out += "\n";
      }
    }
    out += "\n";
  }
  return out;
}
std::string spaced_notes_page(int n) { return notes_page(n, "    "); }
std::string tabbed_notes_page(int n) { return notes_page(n, "\t"); }

// Runs `one(i)` for each of PAGES pages, timed on the thread's processor,
// and reports the microseconds and heap allocations a page.
template <class One>
void timed_pages(benchmark::State& state, One one) {
  double ms = 0;
  std::uint64_t allocs = 0, rounds = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    const double start = thread_ms();
    for (int i = 0; i < PAGES; ++i) {
      if (!one(i)) state.SkipWithError("a page failed");
    }
    const double took = thread_ms() - start;
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
    ms += took;
    ++rounds;
    state.SetIterationTime(took / 1000);
  }
  const double pages = static_cast<double>(rounds) * PAGES;
  state.counters["us_per_page"] = ms * 1000 / pages;
  state.counters["allocs_per_page"] = static_cast<double>(allocs) / pages;
}

// Runs `one` over the texts of PAGES pages made by `make`, as `timed_pages`
// times them.
template <class One>
void over_pages(benchmark::State& state, std::string (*make)(int), One one) {
  std::vector<std::string> texts;
  texts.reserve(PAGES);
  for (int i = 0; i < PAGES; ++i) texts.push_back(make(i));
  timed_pages(state, [&](int i) { return one(texts[i]); });
}

std::string (*const MAKERS[])(int) = {page, nested_page, spaced_notes_page, tabbed_notes_page};

// A first upload's seed of a page it finds agreeing: the baseline, and
// whether it comes back as the text. Argument 0: the 5 KB pages; 1: the
// nested ones; 2 and 3: the notes, indented by spaces and by tabs.
void BM_SeedBaselineFromText(benchmark::State& state) {
  over_pages(state, MAKERS[state.range(0)], [](const std::string& text) {
    auto seeded = seed::seed_baseline(text);
    return seeded && seed::seed_comes_back(*seeded, text);
  });
}

// A seat's seed: the engine, its baseline and the layout.
void BM_SeedPageWithLayout(benchmark::State& state) {
  over_pages(state, MAKERS[state.range(0)], [](const std::string& text) {
    Engine e = std::move(*Engine::create(7));
    std::optional<project::Layout> layout;
    auto seeded = seed::seed_page(e, text, layout);
    return seeded && layout.has_value();
  });
}

// The control: the parse alone.
void BM_ParsePageText(benchmark::State& state) {
  nolvi::markdown::MarkdownPage parsed;
  over_pages(state, MAKERS[state.range(0)], [&](const std::string& text) {
    nolvi::markdown::parse::parse_page(text, parsed);
    return !parsed.blocks.empty();
  });
}

// The codec's cases, each over the PAGES pages' baselines as
// `seed_baseline` makes them from the texts of the argument's maker.
template <class One>
void over_baselines(benchmark::State& state, One one) {
  std::vector<nolvi::sync_mappings_wire::Baseline> baselines;
  std::vector<nolvi::sync_protocol::Bytes> stored;
  std::vector<nolvi::sync_protocol::Bytes> spans;
  for (int i = 0; i < PAGES; ++i) {
    auto seeded = seed::seed_baseline(MAKERS[state.range(0)](i));
    if (!seeded) {
      state.SkipWithError("seed failed");
      return;
    }
    stored.push_back(codec::encode_baseline(*seeded));
    spans.push_back(nolvi::sync_mappings_wire::spans_over(seeded->blocks, seeded->spans));
    baselines.push_back(std::move(*seeded));
  }
  timed_pages(state, [&](int i) { return one(baselines[i], stored[i], spans[i]); });
}

using nolvi::sync_mappings_wire::Baseline;
using nolvi::sync_protocol::Bytes;

void BM_EncodeBaseline(benchmark::State& state) {
  over_baselines(state, [](const Baseline& b, const Bytes&, const Bytes&) {
    return !codec::encode_baseline(b).empty();
  });
}
void BM_DecodeBaseline(benchmark::State& state) {
  over_baselines(state, [](const Baseline&, const Bytes& stored, const Bytes&) {
    return codec::decode_baseline(stored).has_value();
  });
}
void BM_DecodeBaselineBlocks(benchmark::State& state) {
  over_baselines(state, [](const Baseline&, const Bytes& stored, const Bytes&) {
    return codec::decode_baseline_blocks(stored).has_value();
  });
}
void BM_DecodeBaselineBlockViews(benchmark::State& state) {
  over_baselines(state, [](const Baseline&, const Bytes& stored, const Bytes&) {
    return codec::decode_baseline_block_views(stored).has_value();
  });
}
void BM_EncodeBaselineOver(benchmark::State& state) {
  over_baselines(state, [](const Baseline& b, const Bytes& stored, const Bytes& spans) {
    return codec::encode_baseline_over(stored, spans, b.observed).has_value();
  });
}

#define OVER_PAGES                                                                       \
  Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->MinWarmUpTime(0.3)->MinTime(1)->Unit( \
      benchmark::kMillisecond)
BENCHMARK(BM_SeedBaselineFromText)->OVER_PAGES;
BENCHMARK(BM_SeedPageWithLayout)->OVER_PAGES;
BENCHMARK(BM_ParsePageText)->OVER_PAGES;
BENCHMARK(BM_EncodeBaseline)->OVER_PAGES;
BENCHMARK(BM_DecodeBaseline)->OVER_PAGES;
BENCHMARK(BM_DecodeBaselineBlocks)->OVER_PAGES;
BENCHMARK(BM_DecodeBaselineBlockViews)->OVER_PAGES;
BENCHMARK(BM_EncodeBaselineOver)->OVER_PAGES;

}  // namespace

// The clean-up of a two-hour dictation before it becomes a transcript:
// 20,000 segments of 360 ms as the engine would deliver them, screened by
// the hallucination guard over the recording's 72,000 loudness windows,
// then through spoken punctuation (English) with its sanitising. The
// segments mix plain speech, spoken commands, numbers, annotations and
// stock phrases over quiet stretches.
//
// The yardstick is the markdown parser reading the same words once, as
// one note of one bullet a segment: what indexing the transcript costs
// once it is in a note. Clean-up reads every text at least twice (as a
// bullet and as a paragraph) to keep it plain, so "ratio" (clean-up time
// over the parse) shows what the rest adds. The "_cpu" counters are the
// thread's processor time, steadier than the clock on a busy machine;
// "ms_per_hour" is the clean-up's processor time per hour of audio.

#include <time.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "client/features/voice/transcribe/transcribe.hpp"
#include "markdown/parse.hpp"

namespace {

namespace transcribe = nolvi::features::voice::transcribe;

constexpr std::size_t kSegments = 20'000;
constexpr std::uint64_t kSegmentMs = 360;
constexpr std::uint64_t kHours = 2;

constexpr std::array<std::string_view, 16> kSpoken = {
    "so the plan for next week comma we meet on tuesday full stop",
    "the budget for Project Atlas grew by 3 comma 5 percent",
    "new paragraph",
    "what about the garden question mark",
    "thank you",
    "[Music]",
    "we took a period of time to think it over period.",
    "let me read the list semicolon apples comma pears comma plums",
    "# not a heading but a number sign",
    "see [[Meeting Notes]] for the rest",
    "new line and then the second point exclamation mark",
    "you",
    "I think that's right",
    "(laughs) [BLANK_AUDIO].",
    "it ends here ^abc123",
    "and that is all for today full stop",
};

struct Fixture {
  std::vector<transcribe::TranscriptSegment> segments;
  std::vector<bool> quiet;
  std::string note;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture made;
    made.segments.reserve(kSegments);
    for (std::size_t i = 0; i < kSegments; ++i) {
      transcribe::TranscriptSegment s;
      s.text = std::string(kSpoken[i % kSpoken.size()]);
      s.no_speech = (i % 7 == 0) ? 0.7F : 0.05F;
      s.confidence = 0.8F;
      s.start_ms = i * kSegmentMs;
      s.end_ms = s.start_ms + kSegmentMs;
      made.segments.push_back(std::move(s));
      made.note += "- ";
      made.note += kSpoken[i % kSpoken.size()];
      made.note += '\n';
    }
    // Every fifth second is quiet.
    const std::size_t windows = kHours * 3600 * 10;
    made.quiet.resize(windows);
    for (std::size_t w = 0; w < windows; ++w) made.quiet[w] = (w / 10) % 5 == 4;
    return made;
  }();
  return f;
}

std::vector<transcribe::TranscriptSegment> clean_up(const Fixture& f) {
  std::vector<transcribe::TranscriptSegment> screened;
  screened.reserve(f.segments.size());
  for (const auto& s : f.segments)
    if (auto kept = transcribe::guard::screen_segment(s, f.quiet)) screened.push_back(*kept);
  return transcribe::dictation::apply_spoken_punctuation(screened, "en-GB", true);
}

// Wall and thread processor seconds since `start`.
struct Stopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = thread_cpu();

  static double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  void add_to(double& wall_total, double& cpu_total) const {
    wall_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    cpu_total += thread_cpu() - cpu;
  }
};

void BM_CleanUpTwoHourTranscript(benchmark::State& state) {
  const Fixture& f = fixture();
  double ours = 0, ours_cpu = 0;
  double parse = 0, parse_cpu = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    Stopwatch cleaning;
    auto out = clean_up(f);
    cleaning.add_to(ours, ours_cpu);
    kept = out.size();
    benchmark::DoNotOptimize(out);
    Stopwatch parsing;
    auto page = nolvi::markdown::parse::parse_page(f.note);
    parsing.add_to(parse, parse_cpu);
    benchmark::DoNotOptimize(page);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["cleanup_ms"] = ours / n * 1e3;
  state.counters["parse_ms"] = parse / n * 1e3;
  state.counters["ratio"] = ours / parse;
  state.counters["cleanup_cpu_ms"] = ours_cpu / n * 1e3;
  state.counters["parse_cpu_ms"] = parse_cpu / n * 1e3;
  state.counters["cpu_ratio"] = ours_cpu / parse_cpu;
  state.counters["ms_per_hour"] = ours_cpu / n * 1e3 / kHours;
  state.counters["segments_out"] = static_cast<double>(kept);
}
BENCHMARK(BM_CleanUpTwoHourTranscript)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

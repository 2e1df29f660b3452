#include "markdown/commonmark.hpp"
#include "markdown/parse.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

// A page of about 5 MB and 100,000 blocks mixing every kind of line and
// region the parser meets: nested lists, tasks with metadata, headings,
// quotes, paragraphs, fenced code, tables and blank lines.
std::string big_page(std::size_t size = 5'000'000) {
  std::string text;
  text.reserve(size + size / 16);
  text += "---\nmode: outliner\n---\n";
  const std::string filler = "lorem ipsum dolor sit amet [[Some Page]] #tag $x^2$ and **more** ";
  for (int i = 0; text.size() < size || i % 20 != 0; ++i) {
    switch (i % 20) {
      case 0: text += "# Section " + std::to_string(i) + "\n"; break;
      case 1: text += "- item " + filler + "\n"; break;
      case 2: text += "  - child " + filler + "\n"; break;
      case 3:
        text += "    - [ ] task 📅 2025-03-01 ⏳ 2025-02-28 ^t" + std::to_string(i) + "\n";
        break;
      case 4: text += "- [x] done " + filler + "\n"; break;
      case 5: text += "> quote " + filler + "\n"; break;
      case 6: text += "\n"; break;
      case 7: text += "Paragraph text " + filler + filler + "\n"; break;
      case 8: text += "```js\nlet x = 1;\n```\n"; break;
      case 9: text += "\n"; break;
      case 10: text += "| a | b |\n|---|---|\n| 1 | 2 |\n"; break;
      case 11: text += "\n"; break;
      case 12: text += "1. ordered " + filler + "\n"; break;
      case 13: text += "2. ordered " + filler + "\n"; break;
      case 14: text += "   - nested under ordered " + filler + "\n"; break;
      case 15: text += "***\n"; break;
      case 16: text += "Another paragraph " + filler + "\n"; break;
      case 17: text += "\n"; break;
      case 18: text += "- tail item " + filler + "\n"; break;
      case 19: text += "\n"; break;
    }
  }
  return text;
}

void BM_ParseBigPage(benchmark::State& state) {
  static const std::string text = big_page();
  std::size_t blocks = 0;
  for (auto _ : state) {
    auto page = nolvi::markdown::parse::parse_page(text);
    blocks = page.blocks.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["blocks"] = static_cast<double>(blocks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBigPage)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The CommonMark layer alone, to see its share of the parse.
void BM_BlockEvents(benchmark::State& state) {
  static const std::string text = big_page();
  for (auto _ : state) {
    auto ev = nolvi::markdown::commonmark::block_events(text);
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_BlockEvents)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One long paragraph of single dollars that never close, and of unmatched
// backticks: each opener's search for a closer must not rescan the rest.
void BM_ParseUnclosedDelimiters192K(benchmark::State& state) {
  std::string page = "$$ ";
  while (page.size() < 96 * 1024) page += "$a ";
  while (page.size() < 192 * 1024) page += "`b ";
  page += "\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(nolvi::markdown::parse::parse_page(page).blocks.size());
  }
}
BENCHMARK(BM_ParseUnclosedDelimiters192K)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Side by side with the `cmark-gfm` command (Debian's cmark-gfm package,
// "scripts/bootstrap bench"), which parses the same text with the table
// extension and renders it to HTML: the parser should cost at most 1.25
// times its time and no more peak memory.

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct CommandRun {
  double seconds = 0;
  double peak_kb = 0;      // the child's maximum resident set
  double cpu_seconds = 0;  // user and system time: steadier than the clock on a busy machine
};

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs "cmark-gfm [-e table] <path>" with its output thrown away.
std::optional<CommandRun> spawn_cmark(const std::string& path, bool tables) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string prog = "cmark-gfm", ext = "-e", table = "table";
  std::vector<char*> argv = {prog.data()};
  if (tables) {
    argv.push_back(ext.data());
    argv.push_back(table.data());
  }
  argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "cmark-gfm", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  auto seconds = [](timeval tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return CommandRun{seconds_since(t0), static_cast<double>(ru.ru_maxrss),
                    seconds(ru.ru_utime) + seconds(ru.ru_stime)};
}

// A command's peak resident size, as wait4 reports it, counts the process
// it was started from as it stood before the exec: spawned from this
// process, grown by the pages it holds, the command would be charged for
// them. Commands are started instead by a small launcher, forked before
// the benchmarks run, which reports each run back over a pipe.
class Launcher {
 public:
  Launcher() {
    int ask[2], tell[2];
    if (pipe(ask) != 0 || pipe(tell) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ask[1]);
      close(tell[0]);
      serve(ask[0], tell[1]);
      _exit(0);
    }
    close(ask[0]);
    close(tell[1]);
    ask_ = ask[1];
    tell_ = tell[0];
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  ~Launcher() {
    if (pid_ <= 0) return;
    close(ask_);
    close(tell_);
    waitpid(pid_, nullptr, 0);
  }

  std::optional<CommandRun> run(const std::string& path, bool tables) {
    if (pid_ <= 0) return std::nullopt;
    Request req{tables, {}};
    if (path.size() >= sizeof req.path) return std::nullopt;
    path.copy(req.path, path.size());
    Reply reply{};
    if (write(ask_, &req, sizeof req) != static_cast<ssize_t>(sizeof req) ||
        read(tell_, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply) || !reply.ok) {
      return std::nullopt;
    }
    return reply.run;
  }

 private:
  struct Request {
    bool tables;
    char path[256];
  };
  struct Reply {
    bool ok;
    CommandRun run;
  };

  static void serve(int ask, int tell) {
    Request req{};
    while (read(ask, &req, sizeof req) == static_cast<ssize_t>(sizeof req)) {
      auto run = spawn_cmark(req.path, req.tables);
      Reply reply{run.has_value(), run.value_or(CommandRun{})};
      if (write(tell, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) return;
    }
  }

  pid_t pid_ = -1;
  int ask_ = -1;
  int tell_ = -1;
};

Launcher& launcher() {
  static Launcher l;
  return l;
}
// Started while this process is still small.
[[maybe_unused]] Launcher& early_launcher = launcher();

std::optional<CommandRun> run_cmark(const std::string& path, bool tables) {
  return launcher().run(path, tables);
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string_view(key).size());
  }
  return -1;
}

// One parse in a forked child, the way a fresh process meets a page: what
// earlier runs left in the allocator is handed back first, so the time
// includes fetching memory from the system, and the peak mark is reset so
// the growth of the peak is what the parse added (the text itself, already
// in memory, is not counted; the page's copy of it is).
CommandRun parse_in_child(const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    long before = status_kb("VmRSS:");
    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    auto t0 = std::chrono::steady_clock::now();
    {
      auto page = nolvi::markdown::parse::parse_page(text);
      benchmark::DoNotOptimize(page);
    }
    CommandRun run{seconds_since(t0), static_cast<double>(status_kb("VmHWM:") - before),
                   cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0};
    [[maybe_unused]] auto n = write(fds[1], &run, sizeof run);
    _exit(0);
  }
  close(fds[1]);
  CommandRun run{};
  if (read(fds[0], &run, sizeof run) != static_cast<ssize_t>(sizeof run)) run = {};
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return run;
}

double parse_peak_kb(const std::string& text) { return parse_in_child(text).peak_kb; }

std::string write_temp(const std::string& text) {
  char path[] = "/tmp/nolvi-parse-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return path;
}

// Each round times the parse warm (in this process, its allocator already
// grown) and fresh (in a forked child), and the command without and with
// the table extension. The ratios are against the plain command, and
// against the command with tables where it is run: its table extension
// takes time in the square of a row's width, so pages of wide rows leave
// it out.
void against_cmark(benchmark::State& state, const std::string& text, bool table_command = true) {
  std::string path = write_temp(text);
  std::string empty = write_temp("");
  auto baseline = run_cmark(empty, false);
  if (path.empty() || !baseline || !run_cmark(path, false)) {
    state.SkipWithError("the cmark-gfm command is missing (scripts/bootstrap bench)");
    return;
  }
  double warm = 0, fresh = 0, plain = 0, tables = 0;
  double our_peak = 0, plain_peak = 0, tables_peak = 0;
  double warm_cpu = 0, fresh_cpu = 0, plain_cpu = 0, tables_cpu = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    auto t0 = std::chrono::steady_clock::now();
    {
      auto page = nolvi::markdown::parse::parse_page(text);
      benchmark::DoNotOptimize(page);
    }
    double s = seconds_since(t0);
    warm_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    warm += s;
    state.SetIterationTime(s);
    CommandRun ours = parse_in_child(text);
    fresh += ours.seconds;
    fresh_cpu += ours.cpu_seconds;
    our_peak = std::max(our_peak, ours.peak_kb);
    auto p = run_cmark(path, false);
    auto t = table_command ? run_cmark(path, true) : std::nullopt;
    plain += p ? p->seconds : 0;
    tables += t ? t->seconds : 0;
    // The command's start-up on an empty input is not the parse's.
    plain_cpu += p ? p->cpu_seconds - baseline->cpu_seconds : 0;
    tables_cpu += t ? t->cpu_seconds - baseline->cpu_seconds : 0;
    plain_peak = std::max(plain_peak, p ? p->peak_kb : 0);
    tables_peak = std::max(tables_peak, t ? t->peak_kb : 0);
  }
  // The command's resident size on an empty input is not the parse's.
  plain_peak -= baseline->peak_kb;
  tables_peak -= baseline->peak_kb;
  auto n = static_cast<double>(state.iterations());
  state.counters["ours_warm_ms"] = warm / n * 1e3;
  state.counters["ours_fresh_ms"] = fresh / n * 1e3;
  state.counters["cmark_ms"] = plain / n * 1e3;
  state.counters["warm_ratio"] = warm / plain;
  state.counters["fresh_ratio"] = fresh / plain;
  state.counters["ours_peak_MB"] = our_peak / 1024;
  state.counters["cmark_peak_MB"] = plain_peak / 1024;
  state.counters["peak_ratio"] = our_peak / plain_peak;
  state.counters["ours_warm_cpu_ms"] = warm_cpu / n * 1e3;
  state.counters["ours_fresh_cpu_ms"] = fresh_cpu / n * 1e3;
  state.counters["cmark_cpu_ms"] = plain_cpu / n * 1e3;
  state.counters["warm_cpu_ratio"] = warm_cpu / plain_cpu;
  state.counters["fresh_cpu_ratio"] = fresh_cpu / plain_cpu;
  if (table_command) {
    state.counters["cmark_table_ms"] = tables / n * 1e3;
    state.counters["cmark_table_peak_MB"] = tables_peak / 1024;
    state.counters["cmark_table_cpu_ms"] = tables_cpu / n * 1e3;
    state.counters["warm_table_ratio"] = warm / tables;
    state.counters["warm_cpu_table_ratio"] = warm_cpu / tables_cpu;
    state.counters["peak_table_ratio"] = our_peak / tables_peak;
  }
  // Constant across sizes when the cost is linear in the page.
  const double mb = static_cast<double>(text.size()) / 1e6;
  state.counters["ours_cpu_us_per_MB"] = warm_cpu / n * 1e6 / mb;
  state.counters["cmark_cpu_us_per_MB"] = plain_cpu / n * 1e6 / mb;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  std::remove(path.c_str());
  std::remove(empty.c_str());
}

void BM_ParseVsCmarkGfm5MB(benchmark::State& state) {
  static const std::string text = big_page();
  against_cmark(state, text);
}
BENCHMARK(BM_ParseVsCmarkGfm5MB)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_ParseVsCmarkGfm20MB(benchmark::State& state) {
  static const std::string text = big_page(20'000'000);
  against_cmark(state, text);
}
BENCHMARK(BM_ParseVsCmarkGfm20MB)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

// A page of about 5 MB of plain prose: paragraphs of `lines` lines of
// `words` words each with no markup, a blank line between them. Every byte
// is paragraph text, so what the parser spends per line and per byte of
// text shows alone.
std::string plain_paragraphs(std::size_t lines, std::size_t words, std::size_t size = 5'000'000) {
  static const char* const vocabulary[] = {
      "the",  "quick",   "brown",   "fox",     "jumps",  "over",   "lazy", "dog",      "and",
      "then", "some",    "other",   "words",   "appear", "in",     "a",    "sentence", "which",
      "is",   "written", "plainly", "without", "any",    "markup", "at",   "all"};
  constexpr std::size_t n = sizeof vocabulary / sizeof vocabulary[0];
  std::string text;
  text.reserve(size + 4096);
  for (std::size_t i = 0; text.size() < size; ++i) {
    for (std::size_t line = 0; line < lines; ++line) {
      for (std::size_t k = 0; k < words; ++k) {
        if (k > 0) text += ' ';
        text += vocabulary[(i * 7 + line * 3 + k) % n];
      }
      text += ".\n";
    }
    text += '\n';
  }
  return text;
}

// Paragraphs of four lines of twelve words (lines of about 65 bytes), of
// one line of seventy words (one line a paragraph, as soft-wrapped writing
// has it) and of fifty lines of four words.
void BM_PlainParagraphsVsCmarkGfm5MB(benchmark::State& state) {
  const std::string text = plain_paragraphs(static_cast<std::size_t>(state.range(0)),
                                            static_cast<std::size_t>(state.range(1)));
  against_cmark(state, text);
}
BENCHMARK(BM_PlainParagraphsVsCmarkGfm5MB)
    ->Args({4, 12})
    ->Args({1, 70})
    ->Args({50, 4})
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

// One table of 20,000 columns filling 2 MB: its cost must stay that of a
// page of text of the same size, not grow with the square of its width.
void BM_ParseWideTable2MB(benchmark::State& state) {
  static const std::string text = [] {
    std::string head = "|", delim = "|", row = "|";
    for (int i = 0; i < 20'000; ++i) {
      head += " h |";
      delim += "---|";
      row += " 1 |";
    }
    std::string t = head + "\n" + delim + "\n";
    while (t.size() < 2'000'000) t += row + "\n";
    return t;
  }();
  for (auto _ : state) {
    auto page = nolvi::markdown::parse::parse_page(text);
    benchmark::DoNotOptimize(page);
  }
  state.counters["peak_MB"] = parse_peak_kb(text) / 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWideTable2MB)->Unit(benchmark::kMillisecond);

// Pages that are one pipe table of about `size` bytes: a header and
// delimiter row of `columns` cells over rows of `row_cells` cells each
// (cells past the table's columns are read and left out). Cells differ, as
// written tables do.
std::string table_page(std::size_t size, int columns, int row_cells) {
  std::string head = "|", delim = "|";
  for (int i = 0; i < columns; ++i) {
    head += " h" + std::to_string(i) + " |";
    delim += i % 3 == 1 ? ":--:|" : "---|";
  }
  std::string t = head + "\n" + delim + "\n";
  t.reserve(size + size / 8);
  for (int r = 0; t.size() < size; ++r) {
    t += "|";
    for (int i = 0; i < row_cells; ++i) t += " " + std::to_string((r * 7 + i) % 1000) + " |";
    t += "\n";
  }
  return t;
}

// A narrow delimiter row under rows of 20,000 cells: the shape that cost
// time in the square of the rows' width.
void BM_TableNarrowDelimiterWideRowsVsCmarkGfm(benchmark::State& state) {
  const std::string text = table_page(static_cast<std::size_t>(state.range(0)), 2, 20'000);
  against_cmark(state, text, false);
}
// One table of 20,000 columns.
void BM_TableWideVsCmarkGfm(benchmark::State& state) {
  const std::string text = table_page(static_cast<std::size_t>(state.range(0)), 20'000, 20'000);
  against_cmark(state, text, false);
}
// One table of 10 columns and many rows, against the command with its table
// extension too.
void BM_TableLongVsCmarkGfm(benchmark::State& state) {
  const std::string text = table_page(static_cast<std::size_t>(state.range(0)), 10, 10);
  against_cmark(state, text, true);
}
// Doubling sizes, so that linear cost shows as the same time per MB.
void table_sizes(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  for (std::int64_t size : {600'000, 1'200'000, 2'400'000, 4'800'000}) b->Arg(size);
}
BENCHMARK(BM_TableNarrowDelimiterWideRowsVsCmarkGfm)->Apply(table_sizes);
BENCHMARK(BM_TableWideVsCmarkGfm)->Apply(table_sizes);
BENCHMARK(BM_TableLongVsCmarkGfm)->Apply(table_sizes);

}  // namespace

/*
 * Times a page replica's ingest, restore and drain calls, taking a steady clock sample around each
 * single call and handing the samples to report_percentiles. Each benchmark works on its own store
 * in a temporary folder, and what it stores beforehand stays out of the samples. Synthetic ops
 * come from an in-memory engine and are sealed into frames, which go either straight into the
 * store or into a drain answer. The restore benchmarks share one loop and differ only in the fill
 * they pass to it. All of them use the same key, vault and page, since frames sealed in one place
 * are opened in another.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/features/sync/replica/replica.hpp"
#include "percentiles.hpp"
#include "sync-mappings-wire/snapshot.hpp"

// A synced page's replica: ingesting a one-line edit of a 2,000-block page
// (projection, matching, sealing, and one synchronous-FULL transaction for
// the frames and the baseline); restoring a page from 10,000 stored frames,
// a compacted page from its checkpoint and the 63 frames above it, and a
// note of about 5 KB from its baseline and the frames of three edits (the
// page a round over many changed pages restores again and again); and
// applying a drain answer of 2,048 served frames, each stored by its own
// autocommit insert, on disk (/tmp) and on tmpfs (/dev/shm). Figures: p50
// and p99 of single calls, wall-clock.
namespace {

namespace db = nolvi::features::sync::db;
namespace replica = nolvi::features::sync::replica;
namespace engine = nolvi::sync_engine;
using Clock = std::chrono::steady_clock;

// The replicas here are restored as kOwn, while the drain answer's frames carry kOther, so they
// arrive as another writer's work with their own sequence from 1.
constexpr engine::ActorId kOwn = 5;
constexpr engine::ActorId kOther = 7;
const db::VaultId kVault{0xa0};
const db::PageId kPage{1};

// The bytes are fixed because fills, restores and ingests each call this for themselves: a key
// that differed between calls would leave the stored frames unreadable.
replica::Key frame_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(9);
  return replica::Key{std::span<const std::uint8_t, 32>(bytes)};
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Owns a temporary folder for one benchmark. Declare it before the SyncDb that lives in it: locals
// are destroyed in reverse order, so the store closes before its folder is removed.
struct Root {
  std::filesystem::path path;
  explicit Root(const std::filesystem::path& parent) {
    std::string pattern = (parent / "nolvi-bench-replica-XXXXXX").string();
    // mkdtemp replaces the X's in pattern itself, so the path is taken only after the call. On
    // failure it stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Root() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// `n` ops of one writer, each needing only the ones before it: blocks of
// 64 characters typed one at a time.
std::vector<engine::OpRecord> writer_ops(engine::ActorId actor, std::size_t n) {
  engine::Engine writer = std::move(*engine::Engine::create(actor));
  std::vector<engine::OpRecord> ops;
  std::optional<engine::Pos> last;
  engine::BlockId block = 0;
  // Starting at 64, a full block, makes the first pass create a block before any character is
  // typed.
  std::uint64_t typed = 64;
  for (std::uint64_t now = 1; ops.size() < n; ++now) {
    if (typed == 64) {
      auto pos = engine::Pos::between(last, std::nullopt, actor);
      last = *pos;
      // The time makes the id unique. A block takes 65 ticks, one to create it and 64 to type, so
      // for actor 5 the ids run 5000001, 5000066 and so on.
      block = actor * 1'000'000 + now;
      ops.push_back(
          *writer.commit_local(now, engine::CreateBlock{block, engine::Parent::root(), *pos, "p"}));
      typed = 0;
      continue;
    }
    auto chars = writer.splice(now, block, typed++, 0, "x");
    ops.insert(ops.end(), chars->begin(), chars->end());
  }
  // splice may return several ops, so the loop can overshoot n; the extra ones are cut from the
  // end, which no kept op depends on.
  ops.resize(n);
  return ops;
}

// The own writer's frames first..last (seq = index + 1), stored in one
// transaction.
bool store_frames(db::SyncDb& sync, const std::vector<engine::OpRecord>& ops, std::size_t first,
                  std::size_t last) {
  const replica::Key key = frame_key();
  return sync
      .with_conn_write("v1",
                       [&](nolvi::sqlstore::Connection& conn) -> nolvi::Result<void> {
                         auto tx = nolvi::sqlstore::Transaction::begin(conn);
                         if (!tx) return std::unexpected(db::connection::store_error(tx.error()));
                         // Sequences count from 1 and both ends are included: first 9985 and last
                         // 10047 store ops[9984] to ops[10046], 63 frames.
                         for (std::size_t seq = first; seq <= last; ++seq) {
                           const auto frame = nolvi::sync_protocol::encode_envelope(
                               replica::seal_op_frame(key, kVault, kPage, kOwn, seq, ops[seq - 1]));
                           if (auto r = db::frame_log::insert(conn, kPage, kOwn, seq, frame); !r) {
                             return r;
                           }
                         }
                         if (auto r = tx->commit(); !r) {
                           return std::unexpected(db::connection::store_error(r.error()));
                         }
                         return {};
                       })
      .has_value();
}

void BM_IngestOneLineEditOf2000Blocks(benchmark::State& state) {
  Root root(std::filesystem::temp_directory_path());
  db::SyncDb sync(root.path, {}, false);
  const replica::Key key = frame_key();
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) lines.push_back("- item " + std::to_string(i) + " of the list\n");
  const auto page_text = [&] {
    std::string text;
    for (const auto& l : lines) text += l;
    return text;
  };
  auto restored = replica::restore_page(sync, "v1", kVault, kPage, kOwn, key);
  std::optional<replica::PageReplica> slot;
  if (restored) slot.emplace(std::move(*restored));
  // The first ingest brings in all 2,000 lines and is not sampled, so the loop measures edits of a
  // page already held.
  if (!slot || !replica::ingest_page_edit(sync, slot, key, "v1", page_text())) {
    state.SkipWithError("the page could not be seeded");
    return;
  }
  std::vector<double> ms;
  std::size_t round = 0;
  for (auto _ : state) {
    std::string& line = lines[(round++ * 7919) % lines.size()];
    // Inserted before the newline, so the edit changes one line and adds none.
    line.insert(line.size() - 1, "!");
    // Built before the clock starts: joining the lines is not part of the sample, though the
    // framework's own time includes it.
    const std::string text = page_text();
    const auto start = Clock::now();
    auto r = replica::ingest_page_edit(sync, slot, key, "v1", text);
    ms.push_back(ms_since(start));
    if (!r) {
      state.SkipWithError("an edit failed");
      break;
    }
  }
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
}

// Restores the page `state.iterations()` times from what `fill` stored.
template <class Fill>
void restore(benchmark::State& state, Fill fill) {
  Root root(std::filesystem::temp_directory_path());
  db::SyncDb sync(root.path, {}, false);
  if (!fill(sync)) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  const replica::Key key = frame_key();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = replica::restore_page(sync, "v1", kVault, kPage, kOwn, key);
    ms.push_back(ms_since(start));
    if (!r) {
      state.SkipWithError("a restore failed");
      break;
    }
    benchmark::DoNotOptimize(r->next_seq);
  }
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
}

void BM_Restore10000Frames(benchmark::State& state) {
  const auto ops = writer_ops(kOwn, 10'000);
  restore(state, [&](db::SyncDb& sync) { return store_frames(sync, ops, 1, ops.size()); });
}

// A note of about 5 KB in paragraphs; edit n (from 1) marks paragraph n,
// as another editor rewriting one paragraph a time would.
std::string note_text(int edit) {
  std::string text = "# Page 7\n";
  for (int p = 0; text.size() < 5000; ++p) {
    // The edit != 0 test keeps the unedited text from marking paragraph 0. Only the current edit's
    // mark is present, so going from edit 1 to edit 2 also takes the mark off paragraph 1.
    text += "\nParagraph " + std::to_string(p) + " of page 7" +
            (edit != 0 && p == edit ? " (changed in edit " + std::to_string(edit) + ")" : "") +
            ": a few words that make a note look like one, with a [[link]], a #tag and a "
            "sentence or two more, so that the paragraph reads as ordinary prose.\n";
  }
  return text;
}

void BM_RestoreNoteAfterThreeEdits(benchmark::State& state) {
  restore(state, [](db::SyncDb& sync) {
    const replica::Key key = frame_key();
    auto restored = replica::restore_page(sync, "v1", kVault, kPage, kOwn, key);
    if (!restored) return false;
    std::optional<replica::PageReplica> slot(std::move(*restored));
    // Edit 0 is the unmarked note, which seeds the page; edits 1 to 3 follow, four ingests in all.
    for (int edit = 0; edit <= 3; ++edit) {
      if (!slot || !replica::ingest_page_edit(sync, slot, key, "v1", note_text(edit))) return false;
    }
    return true;
  });
}

void BM_RestoreCompactedWith63FramesAbove(benchmark::State& state) {
  // 9,984 is 156 times 64, and the 63 frames above it end at 10,047, one short of the next
  // multiple.
  constexpr std::size_t kCut = 9'984;  // a multiple of 64: cut and floor alike
  const auto ops = writer_ops(kOwn, kCut + 63);
  restore(state, [&](db::SyncDb& sync) {
    // Replays ops 1 to kCut so that the snapshot holds their result. Their frames are never
    // stored, so the restore can get them only from the checkpoint.
    engine::Engine at_cut = std::move(*engine::Engine::create(kOwn));
    for (std::size_t i = 0; i < kCut; ++i) {
      if (!at_cut.receive(ops[i], 1, true)) return false;
    }
    const db::VersionVector cut{{{kOwn, kCut}}};
    return sync.store_gc("v1", kPage, cut, cut,
                         nolvi::sync_mappings_wire::codec::encode_snapshot(at_cut.snapshot()))
               .has_value() &&
           store_frames(sync, ops, kCut + 1, ops.size());
  });
}

void apply_answer(benchmark::State& state, const std::filesystem::path& parent) {
  Root root(parent);
  db::SyncDb sync(root.path, {}, false);
  const replica::Key key = frame_key();
  const auto ops = writer_ops(kOther, 2'048);
  replica::drain::PageAnswer answer;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    answer.download.push_back(replica::seal_op_frame(key, kVault, kPage, kOther, i + 1, ops[i]));
  }
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh page each time: served frames already held would be skipped.
    auto cleared = sync.with_conn_write("v1", [](nolvi::sqlstore::Connection& conn) {
      // Frames and frontier go together, and the page is restored only afterwards, so the replica
      // starts without the answer's frames. If the first delete fails, its error is returned and
      // the second is not run.
      auto frames = db::rows::run(conn, "DELETE FROM sync_frames", {});
      return frames ? db::rows::run(conn, "DELETE FROM sync_frontier", {}) : frames;
    });
    auto restored = replica::restore_page(sync, "v1", kVault, kPage, kOwn, key);
    if (!cleared || !restored) {
      state.SkipWithError("the page could not be reset");
      break;
    }
    std::optional<replica::PageReplica> slot(std::move(*restored));
    replica::drain::PageDrainState drain_state;
    state.ResumeTiming();
    const auto start = Clock::now();
    auto r = replica::drain::apply_page_answer({}, sync, slot, key, "v1", drain_state, answer,
                                               "the repair drain cursor");
    ms.push_back(ms_since(start));
    // Both an error and a false result count as failure, so a call that did not apply the answer
    // ends the run.
    if (!r || !*r) {
      state.SkipWithError("the answer was not applied");
      break;
    }
  }
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
}

void BM_ApplyAnswerOf2048FramesOnDisk(benchmark::State& state) {
  apply_answer(state, std::filesystem::temp_directory_path());
}
void BM_ApplyAnswerOf2048FramesOnTmpfs(benchmark::State& state) { apply_answer(state, "/dev/shm"); }

// The iteration count is fixed, which sets the number of samples. Real time is used because
// waiting for a disk flush costs no CPU time.
BENCHMARK(BM_IngestOneLineEditOf2000Blocks)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->UseRealTime();
BENCHMARK(BM_Restore10000Frames)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_RestoreCompactedWith63FramesAbove)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->UseRealTime();
BENCHMARK(BM_RestoreNoteAfterThreeEdits)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2000)
    ->UseRealTime();
BENCHMARK(BM_ApplyAnswerOf2048FramesOnDisk)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_ApplyAnswerOf2048FramesOnTmpfs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

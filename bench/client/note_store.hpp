#pragma once

// A sync store of notes for the restore benchmarks: `pages` notes of about
// 5 KB (a heading then paragraphs, as the changed-pages program writes
// them), each ingested as its first text and then `edits` edits, so that
// each holds its baseline and the frames of those edits, on the machine's
// disk (the temporary folder). Also the thread's processor clock the
// benchmarks time with, and their timing loop over it.
//
//   nolvi::bench::NoteStore store("restore", vault, 256, 1, 0x5e, 9);
//   if (store.filled) replica::restore_page(*store.sync, "v1", vault, store.page(0), ...);

#include <time.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/features/sync/replica/replica.hpp"
#include "sync_fill.hpp"

namespace nolvi::bench {

// The calling thread's processor time, in microseconds.
inline double thread_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Times `run` (false when it failed, which skips with `failure`) once an
// iteration by the thread's processor clock, and counts its cost a page
// over `pages` pages a run.
template <typename Run>
void time_runs(benchmark::State& state, long pages, const char* failure, Run&& run) {
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const double start = thread_us();
    const bool ok = run();
    const double took = thread_us() - start;
    if (!ok) {
      state.SkipWithError(failure);
      break;
    }
    total += took;
    ++runs;
    state.SetIterationTime(took / 1e6);
  }
  if (runs > 0) state.counters["us_a_page"] = total / static_cast<double>(runs * pages);
}

// Note `n` of about 5 KB; edit e (from 1) rewrites paragraph e.
inline std::string note_text(int n, int edit) {
  std::string text = "# Page " + std::to_string(n) + "\n";
  for (int p = 0; text.size() < 5000; ++p) {
    text += "\nParagraph " + std::to_string(p) + " of page " + std::to_string(n) +
            (edit != 0 && p == edit ? " (changed in edit " + std::to_string(edit) + ")" : "") +
            ": a few words that make a note look like one, with a [[link]], a #tag and a "
            "sentence or two more, so that the paragraph reads as ordinary prose.\n";
  }
  return text;
}

struct NoteStore {
  static constexpr features::sync::db::ActorId kOwn = 5;
  SyncRoot root;
  features::sync::db::VaultId vault;
  std::uint8_t id_tag;
  features::sync::replica::Key key;
  std::optional<features::sync::db::SyncDb> sync;
  bool filled = false;

  NoteStore(std::string_view tag, const features::sync::db::VaultId& vault_id, int pages, int edits,
            std::uint8_t page_tag, std::uint8_t key_fill)
      : root(tag), vault(vault_id), id_tag(page_tag), key(key_of(key_fill)) {
    namespace replica = features::sync::replica;
    if (root.path.empty()) return;
    sync.emplace(root.path, kernel::exhaustion::ExhaustionState{}, false);
    for (int n = 0; n < pages; ++n) {
      auto restored = replica::restore_page(*sync, "v1", vault, page(n), kOwn, key);
      if (!restored) return;
      std::optional<replica::PageReplica> slot(std::move(*restored));
      for (int edit = 0; edit <= edits; ++edit) {
        if (!slot || !replica::ingest_page_edit(*sync, slot, key, "v1", note_text(n, edit))) return;
      }
    }
    filled = true;
  }

  features::sync::db::PageId page(int n) const {
    features::sync::db::PageId id{};
    id[0] = id_tag;
    id[14] = static_cast<std::uint8_t>(n >> 8);
    id[15] = static_cast<std::uint8_t>(n);
    return id;
  }

  static features::sync::replica::Key key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return features::sync::replica::Key{std::span<const std::uint8_t, 32>(bytes)};
  }
};

}  // namespace nolvi::bench

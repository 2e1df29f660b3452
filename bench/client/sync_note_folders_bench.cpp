#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/kernel/fs/parent_looks.hpp"
#include "client/kernel/fs/vault_parent.hpp"
#include "client/kernel/fs/vault_path.hpp"

// The looks a projection's commit takes for the on-disk notes of the pages
// it found agreeing: which folder holds each page file, over the synthetic
// vault's layout (10,000 pages in 50 folders, bench/cache_db), in page path
// order, 64 pages a commit. /0 looks at each page on its own, opening its
// folders from the root every time; /1 keeps each commit's folders open
// from one page to the next (`kernel::fs::ParentLooks`), checking them
// again at every page. The control, /2, takes each page's metadata through
// the folders opened once for the pass (`kernel::fs::EntryStats`, which
// neither form touches).
namespace {

namespace fs = nolvi::kernel::fs;

constexpr int kFolders = 50;
constexpr int kPages = 10000;
constexpr std::size_t kCommit = 64;

struct Vault {
  std::filesystem::path root;
  std::vector<std::string> paths;

  Vault() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nolvi-bench-note-folders-XXXXXX").string();
    root = std::filesystem::path(::mkdtemp(pattern.data()));
    for (int f = 0; f < kFolders; ++f) {
      char folder[16];
      std::snprintf(folder, sizeof folder, "folder-%02d", f);
      std::filesystem::create_directory(root / folder);
    }
    for (int i = 0; i < kPages; ++i) {
      char rel[48];
      std::snprintf(rel, sizeof rel, "folder-%02d/page-%05d.md", i % kFolders, i);
      std::ofstream(root / rel) << "# page " << i << "\n";
      paths.emplace_back(rel);
    }
    std::sort(paths.begin(), paths.end());
  }
  ~Vault() { std::filesystem::remove_all(root); }
};

Vault& vault() {
  static Vault v;
  return v;
}

void BM_NoteFolderLooks(benchmark::State& state) {
  Vault& v = vault();
  const long form = state.range(0);
  for (auto _ : state) {
    std::size_t found = 0;
    for (std::size_t at = 0; at < v.paths.size(); at += kCommit) {
      const std::size_t end = std::min(v.paths.size(), at + kCommit);
      if (form == 0) {
        for (std::size_t n = at; n < end; ++n) {
          auto look = fs::look_at_parent_in_vault(v.root, v.paths[n]);
          found += look && !look->entry_absent ? 1 : 0;
        }
      } else if (form == 1) {
        fs::ParentLooks looks(v.root);
        for (std::size_t n = at; n < end; ++n) {
          auto look = looks.look(v.paths[n]);
          found += look && !look->entry_absent ? 1 : 0;
        }
      } else {
        fs::EntryStats stats(v.root);
        for (std::size_t n = at; n < end; ++n) found += stats.lstat(v.paths[n]) ? 1 : 0;
      }
    }
    if (found != v.paths.size()) state.SkipWithError("a page was not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(v.paths.size()));
}
BENCHMARK(BM_NoteFolderLooks)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

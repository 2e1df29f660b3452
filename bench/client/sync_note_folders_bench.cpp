#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/client/sync_fill.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/state/state.hpp"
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
// neither form touches). /3 is /1 for a call of one page (the ingest's
// note of a page found unchanged), a ParentLooks made for each page.
//
// BM_CommitAgreements is the whole read of those agreements, as the
// projection's commit makes it for 64 pages at a time over a store of
// 10,000 pages whose files (2 KB each) stand in the vault's root: /0 with
// each page's file bytes, whose digest the read takes; /1 with the digest
// the caller took already (a page found current through the ingest's
// framing). The control, /2, reads the same pages' state digests alone,
// under the same read batches.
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
      } else if (form == 3) {
        for (std::size_t n = at; n < end; ++n) {
          fs::ParentLooks looks(v.root);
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
BENCHMARK(BM_NoteFolderLooks)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

namespace sync = nolvi::features::sync;

struct Store {
  nolvi::bench::SyncRoot root{"agreements"};
  std::filesystem::path vault;
  std::optional<sync::db::SyncDb> db;
  std::vector<sync::drive::exchange::AgreedFile> texts;
  std::vector<sync::drive::exchange::AgreedFile> digests;

  Store() {
    if (!nolvi::bench::fill_sync_store(root.path, kPages, 0)) return;
    vault = root.path / "vault";
    std::filesystem::create_directories(vault);
    db.emplace(root.path, nolvi::kernel::exhaustion::ExhaustionState{}, false);
    auto paths = db->registry_paths("v1");
    if (!paths) return;
    std::sort(paths->begin(), paths->end());
    sync::drive::state::SyncState scratch;
    for (const std::string& path : *paths) {
      auto page = db->page_id_for_path("v1", path);
      if (!page || !*page) return;
      std::string text = "# " + path + "\n";
      while (text.size() < 2000) text += "- plan review draft budget meeting notes design ship\n";
      std::ofstream(vault / path) << text;
      const auto digest = sync::drive::exchange::file_agreement(text, {}).file;
      digests.push_back({**page, path, {}, digest});
      texts.push_back({**page, path, std::move(text), std::nullopt});
    }
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_CommitAgreements(benchmark::State& state) {
  Store& s = store();
  if (s.texts.size() != static_cast<std::size_t>(kPages)) {
    state.SkipWithError("the store was not filled");
    return;
  }
  const long form = state.range(0);
  const auto& files = form == 1 ? s.digests : s.texts;
  sync::drive::state::SyncState memory;
  for (auto _ : state) {
    std::size_t agreed = 0;
    for (std::size_t at = 0; at < files.size(); at += kCommit) {
      const std::size_t end = std::min(files.size(), at + kCommit);
      auto reads = s.db->batch_reads("v1");
      if (form == 2) {
        for (std::size_t n = at; n < end; ++n)
          agreed += s.db->page_state_digest("v1", files[n].page) ? 1 : 0;
        continue;
      }
      auto read = sync::drive::exchange::read_agreements(memory, *s.db, "v1", s.vault,
                                                         std::span(files).subspan(at, end - at));
      agreed += read.agreed.size();
    }
    if (agreed != files.size()) state.SkipWithError("a page did not agree");
    benchmark::DoNotOptimize(agreed);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(files.size()));
}
BENCHMARK(BM_CommitAgreements)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

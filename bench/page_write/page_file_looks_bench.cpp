#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/base/path_text.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/staged_write.hpp"
#include "client/kernel/fs/vault_parent.hpp"
#include "client/kernel/fs/vault_path.hpp"

// The looks a sync write of one changed page makes at its file, as the
// projection leg stages and installs it: under the lock, the page read and
// checked against the hash the caller read and the folder opened for the
// staged file; a stretch later, the same check again and the look that
// the folder is still the path's. Two forms of the same looks, measured
// in one run: `ThroughRoot` makes each from the vault root (the path's
// checks, the read from the root, a walk to the folder for the staging
// and another for the look), `ThroughFolder` opens the page's folder once
// a check and goes on through it. The staged file's own work (its
// creation, bytes, flush and move into place) is the same in both and is
// left out: on ext4 the inode allocation of a stream of temporary files
// alone moves by more than the looks cost. The vault holds 1,000 pages of
// about 5 KB in 7 x 23 folders below $TMPDIR, as the changed-pages bench's;
// every call looks at one of them. Figures: processor time a page.
namespace {

namespace fs = nolvi::kernel::fs;
namespace stdfs = std::filesystem;

constexpr int kPages = 1'000;

std::string page_rel(int i) {
  return "area" + std::to_string(i % 7) + "/topic" + std::to_string(i % 23) + "/Page " +
         std::to_string(i) + ".md";
}

std::string page_text(int i) {
  std::string text = "# Page " + std::to_string(i) + "\n";
  for (int p = 0; text.size() < 5'000; ++p)
    text += "\nParagraph " + std::to_string(p) + " of page " + std::to_string(i) +
            ": a few words that make a note look like one.\n";
  return text;
}

struct Vault {
  stdfs::path root;
  std::vector<std::string> texts;
  Vault() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (stdfs::path(tmp ? tmp : "/tmp") / "nolvi-bench-page-write-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root = stdfs::path(pattern) / "vault";
    for (int i = 0; i < kPages; ++i) {
      stdfs::create_directories(root / stdfs::path(page_rel(i)).parent_path());
      texts.push_back(page_text(i));
      std::ofstream(root / page_rel(i), std::ios::binary) << texts.back();
    }
  }
  ~Vault() {
    if (!root.empty()) stdfs::remove_all(root.parent_path());
  }
};

Vault& vault() {
  static Vault v;
  return v;
}

// The page's check under the lock: whether the file still holds what was
// read (by hash), the folder to go on in when `folder` is asked for.
bool check(bool by_folder, const stdfs::path& root, const std::string& rel, std::uint64_t hash,
           std::optional<fs::PageFolder>* folder) {
  if (by_folder) {
    auto opened = fs::open_page_folder_in_vault(root, rel);
    if (!opened) return false;
    auto read = fs::read_in_page_folder(*opened, rel);
    if (!read || nolvi::base::fnv1a64(*read) != hash) return false;
    if (folder != nullptr) *folder = std::move(*opened);
    return true;
  }
  if (!fs::resolve_vault_path(root, rel)) return false;
  auto read = fs::read_in_vault(root, rel);
  return read && nolvi::base::fnv1a64(*read) == hash;
}

void page_file_looks(benchmark::State& state, bool by_folder) {
  Vault& v = vault();
  if (v.root.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  int at = 0;
  for (auto _ : state) {
    const int i = at++ % kPages;
    const std::string rel = page_rel(i);
    const std::uint64_t hash = nolvi::base::fnv1a64(v.texts[i]);
    std::optional<fs::PageFolder> folder;
    if (!check(by_folder, v.root, rel, hash, &folder)) {
      state.SkipWithError("the staging's check failed");
      return;
    }
    if (!folder) {
      auto parent = fs::open_parent_in_vault(v.root, rel, true);
      if (!parent) {
        state.SkipWithError("the staging's folder would not open");
        return;
      }
      folder = fs::PageFolder{std::move(parent->first), std::move(parent->second)};
    }
    // A staged write of no file: only its folder is looked at.
    const fs::StagedWrite staged(std::move(folder->dir), std::move(folder->name), fs::UniqueFd(),
                                 ".nolvi-write-absent");
    std::optional<fs::PageFolder> now;
    if (!check(by_folder, v.root, rel, hash, by_folder ? &now : nullptr) ||
        !(by_folder ? staged.still_in(*now) : staged.still_at(v.root, rel))) {
      state.SkipWithError("the install's look failed");
      return;
    }
  }
}

void BM_PageFileLooksThroughRoot(benchmark::State& state) { page_file_looks(state, false); }
void BM_PageFileLooksThroughFolder(benchmark::State& state) { page_file_looks(state, true); }

BENCHMARK(BM_PageFileLooksThroughRoot)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_PageFileLooksThroughFolder)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

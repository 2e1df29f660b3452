#pragma once

// The vault folder of the page write benches that time file flushes: made
// fresh below $TMPDIR (on the ordinary disk there, never tmpfs) under a
// name that says which bench made it, and removed with all it holds; with
// the 5 KB text each page is written with.
//
//   BenchVault& v = bench_vault("nolvi-bench-staged-flush");
//   if (v.root.empty()) ... the folder could not be made ...

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nolvi::bench {

struct BenchVault {
  std::filesystem::path root;
  std::string text = std::string(5 * 1024, 'x');

  explicit BenchVault(std::string_view name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (std::filesystem::path(tmp ? tmp : "/tmp") / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
  }
  ~BenchVault() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  BenchVault(const BenchVault&) = delete;
  BenchVault& operator=(const BenchVault&) = delete;
};

}  // namespace nolvi::bench

#pragma once

// What the page-write benchmarks share: a vault "v1" under a fresh
// temporary folder with the states page writes borrow (configuration,
// write lock, disk-full latches, cache and history stores under "data"),
// and markdown-like pages whose head changes from write to write.
//
//   nolvi::bench::PageVault vault("save");
//   std::string page = nolvi::bench::markdown_page(100 * 1000);
//   nolvi::bench::stamp_head(page, ++n);   // every write differs

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/features/derived/derived.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/kernel/fs/atomic_write.hpp"

namespace nolvi::bench {

struct PageVault {
  std::filesystem::path root;
  platform::shell::App app{{"nolvi", "0.0.0"}};
  features::files::PageWrites writes;

  // `name` goes into the temporary folder's name.
  explicit PageVault(const std::string& name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("nolvi-bench-" + name + "-XXXXXX")).string();
    root = std::filesystem::path(::mkdtemp(pattern.data()));
    std::filesystem::create_directories(root / "vault");
    std::ofstream(root / "config.toml") << "version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"V\"\n"
                                           "path = \""
                                        << (root / "vault").string() << "\"\n";
    auto state = kernel::config::AppState::load_from(root / "config.toml");
    app.states().manage(std::make_shared<kernel::config::AppState>(std::move(*state)));
    app.states().manage(std::make_shared<kernel::fs::FileWriteLock>());
    auto latches = std::make_shared<kernel::exhaustion::ExhaustionState>();
    app.states().manage(latches);
    app.states().manage(std::make_shared<kernel::cache_db::CacheDb>(
        root / "data", *latches, features::derived::index_writer()));
    app.states().manage(
        std::make_shared<features::history::db::HistoryDb>(root / "data", *latches));
    writes = std::move(*features::files::page_writes(app));
  }
  ~PageVault() { std::filesystem::remove_all(root); }
  PageVault(const PageVault&) = delete;
  PageVault& operator=(const PageVault&) = delete;

  // Puts `page` at "page.md" of the vault.
  bool put(const std::string& page) {
    return kernel::fs::write_atomic_in_vault(root / "vault", "page.md", page, false).has_value();
  }
};

// Markdown-like lines up to `size` bytes.
inline std::string markdown_page(std::size_t size) {
  std::string page;
  page.reserve(size);
  for (std::size_t line = 0; page.size() < size; ++line) {
    page += "- item " + std::to_string(line) + " with some words of a note\n";
  }
  page.resize(size);
  return page;
}

// Writes a distinct head over the page's first bytes.
inline void stamp_head(std::string& page, long n) {
  char head[24];
  const int len = std::snprintf(head, sizeof head, "- edit %08ld\n", n);
  page.replace(0, static_cast<std::size_t>(len), head, static_cast<std::size_t>(len));
}

}  // namespace nolvi::bench

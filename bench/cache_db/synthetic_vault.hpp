#pragma once

// The large vault the cache benchmarks run over: 10,000 pages of 50 blocks
// each (headings, nested lists, one task a page), 5 wikilinks and 2 tags a
// page, in 50 folders, generated the same way on every run from a word
// list. Each benchmark asks for a vault by name; it is written once into a
// temporary folder and removed when the process ends. The views' growth is
// measured over vaults of 1,000 and 50,000 pages made the same way.
//
//   const auto& v = cache_bench::vault("search", extra_words);
//   cache_bench::rebuild_store(v);          // v.store() holds its index
//   auto p95 = cache_bench::percentile(micros, 0.95);

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/features/derived/derived.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::cache_bench {

inline constexpr int kPages = 10'000;
inline constexpr int kBlocksPerPage = 50;
inline constexpr int kLinksPerPage = 5;
inline constexpr int kTagsPerPage = 2;
// The vault sizes the views' growth is measured at.
inline constexpr int kSizes[] = {1'000, 10'000, 50'000};

// A small linear congruential generator: the same vault on every machine.
struct Lcg {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

inline constexpr std::string_view kWords[] = {
    "plan",   "review", "draft",   "budget", "meeting", "notes",  "design", "ship",
    "follow", "idea",   "summary", "agenda", "client",  "report", "weekly", "backlog"};

inline std::string words(Lcg& rng, std::span<const std::string_view> vocabulary, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += vocabulary[rng.below(static_cast<std::uint32_t>(vocabulary.size()))];
  }
  return out;
}

// One page of 50 blocks: a title, three section headings, 45 list items
// nested up to three levels (five of them carrying a wikilink to one of the
// vault's `pages` pages, two a tag) and one task.
inline std::string sized_page_text(int i, std::span<const std::string_view> vocabulary, int pages) {
  Lcg rng{static_cast<std::uint64_t>(i) * 7919 + 1};
  std::string out = "# Page " + std::to_string(i) + "\n";
  int links = 0, tags = 0, depth = 0;
  for (int b = 1; b < kBlocksPerPage; ++b) {
    if (b == kBlocksPerPage - 1) {
      out += "- [ ] " + words(rng, vocabulary, 4) + " 📅 2025-0" + std::to_string(1 + rng.below(9)) +
             "-1" + std::to_string(rng.below(10)) + "\n";
      continue;
    }
    if (b % 16 == 1) {
      out += "## " + words(rng, vocabulary, 2) + "\n";
      depth = 0;
      continue;
    }
    // One level deeper at most, so no item reads as indented code.
    depth = static_cast<int>(rng.below(static_cast<std::uint32_t>(std::min(depth + 2, 3))));
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + "- " + words(rng, vocabulary, 6);
    if (links < kLinksPerPage && b % 9 == 2) {
      out += " [[Page " + std::to_string(rng.below(static_cast<std::uint32_t>(pages))) + "]]";
      ++links;
    } else if (tags < kTagsPerPage && b % 13 == 5) {
      out +=
          " #" + std::string(vocabulary[rng.below(static_cast<std::uint32_t>(vocabulary.size()))]);
      ++tags;
    }
    out += "\n";
  }
  return out;
}

inline std::string page_text(int i, std::span<const std::string_view> vocabulary = kWords) {
  return sized_page_text(i, vocabulary, kPages);
}

inline std::string page_path(int i) {
  return "folder" + std::to_string(i % 50) + "/page-" + std::to_string(i) + ".md";
}

struct Vault {
  std::filesystem::path dir;  // holds "vault" and the data root "data"
  std::uint64_t bytes = 0;
  std::filesystem::path root() const { return dir / "vault"; }
  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path store() const { return dir / "data/v1/cache.db"; }
};

using PageText = std::string (*)(int, std::span<const std::string_view>);

template <int Pages>
std::string page_text_of(int i, std::span<const std::string_view> vocabulary) {
  return sized_page_text(i, vocabulary, Pages);
}

// The page text of a vault of `pages` pages: 1,000, 10,000 or 50,000.
inline PageText page_text_for(int pages) {
  switch (pages) {
    case 1'000: return &page_text_of<1'000>;
    case 50'000: return &page_text_of<50'000>;
    default: return &page_text_of<10'000>;
  }
}

// The vault named `name`, written on first use from `vocabulary`, page i
// (of `pages`) at `path_of(i)` holding `text_of(i, vocabulary)`.
inline const Vault& vault(const std::string& name,
                          std::span<const std::string_view> vocabulary = kWords,
                          std::string (*path_of)(int) = page_path, PageText text_of = page_text,
                          int pages = kPages) {
  static std::map<std::string, std::unique_ptr<Vault>> made;
  auto& slot = made[name];
  if (slot) return *slot;
  slot = std::make_unique<Vault>();
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("nolvi-bench-" + name + "-XXXXXX")).string();
  slot->dir = ::mkdtemp(pattern.data());
  for (int i = 0; i < pages; ++i) {
    const std::string text = text_of(i, vocabulary);
    const std::filesystem::path file = slot->root() / path_of(i);
    std::filesystem::create_directories(file.parent_path());
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    slot->bytes += text.size();
  }
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      for (const auto& [n, v] : made) std::filesystem::remove_all(v->dir, ec);
    });
    return true;
  }();
  (void)cleanup;
  return *slot;
}

inline sqlstore::Connection fresh_store(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  auto conn = kernel::cache_db::open_at(path);
  if (!conn) std::abort();
  return std::move(*conn);
}

// Fills the vault's store from its notes, afresh.
inline void rebuild_store(const Vault& v) {
  sqlstore::Connection conn = fresh_store(v.store());
  if (!features::derived::rebuild(conn, v.root())) std::abort();
}

// The vault `name` of `pages` pages (its name gets the size), its store
// built once a process.
inline const Vault& indexed_vault(const std::string& name, std::string (*path_of)(int), int pages,
                                  PageText text_of = nullptr) {
  const std::string sized = name + "-" + std::to_string(pages);
  const Vault& made =
      vault(sized, kWords, path_of, text_of ? text_of : page_text_for(pages), pages);
  static std::vector<std::string> built;
  if (std::find(built.begin(), built.end(), sized) == built.end()) {
    rebuild_store(made);
    built.push_back(sized);
  }
  return made;
}

// "folder<i % 50>/Page <i>.md": the page every "[[Page i]]" names.
inline std::string titled_path(int i) {
  return "folder" + std::to_string(i % 50) + "/Page " + std::to_string(i) + ".md";
}

// What a whole command body needs besides the vault: a configuration that
// lists it as "v1", the application, its cache and the reconcile guard.
struct Configured {
  explicit Configured(const Vault& v)
      : state(load(v)), cache(v.data(), exhaustion, features::derived::index_writer()) {}

  static Result<kernel::config::AppState> load(const Vault& v) {
    const std::filesystem::path config = v.dir / "config.toml";
    FILE* f = std::fopen(config.c_str(), "wb");
    const std::string text = "version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"Bench\"\npath = \"" +
                             v.root().string() + "\"\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return kernel::config::AppState::load_from(config);
  }

  Result<kernel::config::AppState> state;
  platform::shell::App app{{"nolvi", "0.0.0"}};
  kernel::exhaustion::ExhaustionState exhaustion;
  kernel::cache_db::CacheDb cache;
  features::derived::IndexState index;
};

inline double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// A 32-bit FNV-1a hash of a reply's bytes (exact as a benchmark counter):
// equal hashes before and after a change show the replies kept.
inline double reply_hash(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<double>(h);
}

// The value below which the fraction `q` of the sorted samples lies.
inline double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
}

}  // namespace nolvi::cache_bench

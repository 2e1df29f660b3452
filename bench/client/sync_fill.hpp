#pragma once

// A vault's sync store filled for the sync-store benchmarks: `pages` pages
// with their registry rows, frontiers and 2,000-byte baselines, and
// `frames_per_page` frames of 200 bytes each (actors 0 to 2) per page.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::bench {

// A fresh folder under the temporary folder (or under `parent`).
inline std::filesystem::path make_sync_root(
    std::string_view tag,
    const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
  std::string pattern = (parent / ("nolvi-bench-sync-" + std::string(tag) + "-XXXXXX")).string();
  return std::filesystem::path(::mkdtemp(pattern.data()));
}

// A fresh folder (make_sync_root) for a benchmark's stores, removed with
// everything in it when it goes; declared before the stores it holds, so
// that they are closed first.
struct SyncRoot {
  std::filesystem::path path;
  explicit SyncRoot(std::string_view tag) : path(make_sync_root(tag)) {}
  SyncRoot(const SyncRoot&) = delete;
  SyncRoot& operator=(const SyncRoot&) = delete;
  ~SyncRoot() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// Page id `n` of a run that asks for a fresh page id each time: its
// number in the first eight bytes, `tag` in the last.
inline features::sync::db::PageId numbered_page(std::uint64_t n, std::uint8_t tag) {
  features::sync::db::PageId p{};
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  p[15] = tag;
  return p;
}

// Creates <root>/v1/sync.db with `pages` pages of `frames_per_page` frames.
inline bool fill_sync_store(const std::filesystem::path& root, long pages, long frames_per_page) {
  namespace db = features::sync::db;
  db::SyncDb sync(root, {}, false);
  auto filled = sync.with_conn_write("v1", [&](sqlstore::Connection& conn) -> Result<void> {
    if (pages == 0) return {};
    const std::string sql =
        "BEGIN;"
        "CREATE TEMP TABLE p AS WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < " +
        std::to_string(pages - 1) +
        ") SELECT i, randomblob(16) AS page FROM n;"
        "INSERT INTO page_registry SELECT 'page-' || i || '.md', page FROM p;"
        "INSERT INTO sync_frontier SELECT page, randomblob(40) FROM p;"
        "INSERT INTO sync_baselines SELECT page, randomblob(2000) FROM p;"
        "WITH RECURSIVE s(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM s WHERE j < " +
        std::to_string(frames_per_page) +
        ") INSERT INTO sync_frames SELECT page, i % 3, j, randomblob(200) FROM p, s;"
        "COMMIT;";
    if (auto r = conn.exec(sql); !r) return std::unexpected(db::connection::store_error(r.error()));
    return {};
  });
  return filled.has_value();
}

}  // namespace nolvi::bench

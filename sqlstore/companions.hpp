#pragma once

// The files SQLite may keep beside a store, which belong to it and go
// wherever the store goes (deleted with it, set aside with it): the
// rollback journal, and the write-ahead log with its shared-memory index.
//
//   for (const auto& companion : companion_paths(dir / "cache.db")) ...
//   // dir/cache.db-journal, dir/cache.db-wal, dir/cache.db-shm

#include <array>
#include <filesystem>

namespace nolvi::sqlstore {

// The store's path plus "-journal", "-wal" and "-shm", in that order.
std::array<std::filesystem::path, 3> companion_paths(const std::filesystem::path& store);

}  // namespace nolvi::sqlstore

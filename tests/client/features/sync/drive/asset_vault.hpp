#pragma once

// What the asset lane's tests share: a vault folder beside a data root with
// its sync store, the locks the lane holds, and the small helpers that name
// bytes and identities.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "client/features/sync/drive/assets/assets.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/kernel/temp_dir.hpp"

namespace nolvi::features::sync::drive::assets::asset_testing {

inline constexpr std::string_view kVault = "v1";
inline constexpr std::int64_t kStampSecs = 1'741'010'709;  // 2025-03-03 14:05:09 UTC

inline std::int64_t fixed_clock() { return kStampSecs; }

inline sync_protocol::Digest digest_of(std::string_view bytes) {
  return sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

inline AssetId id_of(std::uint8_t b) {
  AssetId id{};
  id.fill(b);
  return id;
}

// A row that records a hashed file at `path`, with or without the register
// having caught up.
inline AssetRow local_row(const AssetId& asset, std::string_view path, std::string_view bytes) {
  AssetRow row;
  row.asset = asset;
  row.path = std::string(path);
  row.local = db::AssetLocal{static_cast<std::int64_t>(bytes.size()), 1, digest_of(bytes)};
  return row;
}

// A register entry for `bytes` at `path`.
inline db::AssetRegister register_at(std::string_view path, std::string_view bytes,
                                     db::AssetRevision rev, bool tombstone = false) {
  db::AssetRegister reg;
  reg.revision = rev;
  reg.path = std::string(path);
  reg.hash = digest_of(bytes);
  reg.size = static_cast<std::int64_t>(bytes.size());
  reg.tombstone = tombstone;
  return reg;
}

// A vault folder and a data root with its sync store.
struct Vault {
  test_support::TempDir dir;
  kernel::exhaustion::ExhaustionState exhaustion;
  std::unique_ptr<db::SyncDb> db;
  kernel::fs::FileWriteLock lock;

  Vault() : db(std::make_unique<db::SyncDb>(dir / "data", exhaustion, false)) {
    std::filesystem::create_directories(root());
  }
  std::filesystem::path root() const { return dir / "vault"; }
  std::filesystem::path at(std::string_view rel) const { return root() / std::string(rel); }
  void put(std::string_view rel, std::string_view bytes) {
    test_support::write_file(at(rel), bytes);
  }
  // Sets a file's modified time (both times), in seconds and nanoseconds.
  void touch(std::string_view rel, std::int64_t secs, long nanos = 0) {
    const struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
  }
  void put_row(const AssetRow& row) { ASSERT_TRUE(db->put_asset(kVault, row)); }
};

}  // namespace nolvi::features::sync::drive::assets::asset_testing

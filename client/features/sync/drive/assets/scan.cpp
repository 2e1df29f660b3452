#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>
#include <sodium.h>

#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/scan.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/walk.hpp"

namespace nolvi::features::sync::drive::assets::scan {

namespace {

using sync_protocol::Digest;

// Every attachment below the vault folder, in the order the file system
// lists them; hidden entries and their subtrees are skipped, links never
// followed. A file that cannot be looked at after its folder was listed
// fails the walk, even one no longer there: the listing cannot tell a file
// removed from one moved (its folder renamed, say), and a file taken for
// gone gives up its local half, so its move would reach the other devices
// as a new file beside the old one. The next round sees the move whole.
Result<std::vector<WalkedFile>> walk_vault(const std::filesystem::path& root,
                                           kernel::fs::DirReader& reader) {
  std::vector<WalkedFile> found;
  std::optional<CommandError> fault;
  auto walked = kernel::fs::walk_tree(
      root,
      [&](const kernel::fs::WalkEntry& entry) {
        if (fault || entry.name.starts_with('.')) return kernel::fs::Descend::Skip;
        if (entry.type != kernel::fs::EntryType::File) return kernel::fs::Descend::Into;
        auto rel = kernel::fs::vault_rel_of(entry.rel);
        if (!rel || classify_asset_path(*rel) != AssetPathVerdict::Counts) {
          return kernel::fs::Descend::Skip;
        }
        struct stat st {};
        if (::lstat(entry.path.c_str(), &st) != 0) {
          fault = CommandError::io(IoError::from_errno(errno, fmt::format("stat {}", *rel)));
          return kernel::fs::Descend::Skip;
        }
        if (!S_ISREG(st.st_mode)) return kernel::fs::Descend::Skip;  // replaced since the listing
        found.push_back({std::move(*rel), static_cast<std::uint64_t>(st.st_size),
                         mtime_to_unix_ms(st.st_mtim)});
        return kernel::fs::Descend::Into;
      },
      reader);
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (fault) return std::unexpected(std::move(*fault));
  return found;
}

// Drops the local half and what only makes sense beside it.
void lose_local_half(AssetRow& row) {
  row.local.reset();
  row.materialized.reset();
  row.held_hash.reset();
  row.cause.reset();
}

// The bytes the owner of a path should hold there, when known.
std::optional<Digest> expected_hash(const AssetRow& owner) {
  if (owner.reg && !owner.reg->tombstone) return owner.reg->hash;
  if (owner.local) return owner.local->hash;
  return std::nullopt;
}

// Whether a claimant recorded exactly this file as the owner's bytes.
bool file_is_owners(const std::vector<const AssetRow*>& claimants, const WalkedFile& file,
                    const std::optional<Digest>& expected) {
  return std::ranges::any_of(claimants, [&](const AssetRow* row) {
    if (!row->local || row->local->size != static_cast<std::int64_t>(file.size) ||
        row->local->mtime_ms != file.mtime_ms) {
      return false;
    }
    return row->local->hash ? expected && *row->local->hash == *expected : !expected;
  });
}

AssetId fresh_asset_id() {
  AssetId id{};
  randombytes_buf(id.data(), id.size());
  return id;
}

// The local half a read leaves, with its cause; none for a vanished file.
void record_read(AssetRow& row, const WalkedFile& file, const AssetReadOutcome& outcome) {
  if (const auto* hashed = std::get_if<Hashed>(&outcome)) {
    row.local = db::AssetLocal{static_cast<std::int64_t>(file.size), file.mtime_ms, hashed->digest};
    row.cause.reset();
  } else if (const auto* excluded = std::get_if<Excluded>(&outcome)) {
    row.local = db::AssetLocal{static_cast<std::int64_t>(file.size), file.mtime_ms, std::nullopt};
    row.cause = excluded->cause;
  }
}

class Scan {
 public:
  Scan(db::SyncDb& db, kernel::fs::FileWriteLock& lock, std::string_view vault_id,
       const std::filesystem::path& root, const ScanOptions& options)
      : db_(db), lock_(lock), vault_id_(vault_id), root_(root), options_(options) {}

  Result<std::vector<AssetRow>> run() {
    auto walked = walk_vault(
        root_, options_.folders != nullptr ? *options_.folders : kernel::fs::system_dir_reader());
    if (!walked) return std::unexpected(std::move(walked.error()));
    candidates_ = std::move(*walked);
    auto loaded = db_.asset_rows(vault_id_);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    for (AssetRow& row : *loaded) rows_.emplace(row.asset, std::move(row));

    if (auto settled = settle_owners(); !settled)
      return std::unexpected(std::move(settled.error()));
    if (auto cleared = delete_orphans(); !cleared)
      return std::unexpected(std::move(cleared.error()));
    if (auto known = read_known_files(); !known) return std::unexpected(std::move(known.error()));
    if (auto fresh = place_fresh_files(); !fresh) return std::unexpected(std::move(fresh.error()));
    drop_gone_files();
    if (auto fallen = fall_back_to_register_paths(); !fallen)
      return std::unexpected(std::move(fallen.error()));
    if (auto written = write(); !written) return std::unexpected(std::move(written.error()));

    std::vector<AssetRow> out;
    out.reserve(rows_.size());
    for (auto& [asset, row] : rows_) out.push_back(std::move(row));
    return out;
  }

 private:
  void mark(const AssetId& asset) { dirty_.push_back(asset); }

  // Each claimed path's owner is its claimant greatest in identity order;
  // on a contested path a file that is not the owner's bytes is moved
  // aside, and every claimant but the owner gives up its local half.
  Result<void> settle_owners() {
    std::map<std::string, std::vector<AssetId>> claims;
    for (const auto& [asset, row] : rows_) {
      const bool local_hash = row.local && row.local->hash;
      if (row.reg && row.reg->tombstone && !local_hash) continue;
      claims[row.path].push_back(asset);
    }
    std::map<std::string, std::size_t> at_path;
    for (std::size_t i = 0; i < candidates_.size(); ++i) at_path.emplace(candidates_[i].path, i);

    for (const auto& [path, claimants] : claims) {
      const AssetId owner = *std::ranges::max_element(
          claimants, {}, [&](const AssetId& a) { return rows_.at(a).identity_key(); });
      owners_[path] = owner;
      if (claimants.size() == 1) continue;
      log::warn(kLogTarget,
                "more than one live identity claims one asset path; the highest revision owns it",
                {{"local_id", vault_id_},
                 {"path", path},
                 {"owner", db::asset_id_debug(owner)},
                 {"claimants", claimants.size()}});
      bool moved = false;
      if (auto it = at_path.find(path); it != at_path.end()) {
        WalkedFile& file = candidates_[it->second];
        std::vector<const AssetRow*> rows;
        for (const AssetId& a : claimants) rows.push_back(&rows_.at(a));
        if (!file_is_owners(rows, file, expected_hash(rows_.at(owner)))) {
          Result<std::string> copy;
          {
            // Held around the move only: no save lands on either name.
            auto held = lock_.lock();
            if (!held) return std::unexpected(std::move(held.error()));
            copy = preserve_conflict_copy(db_, vault_id_, root_, path, {}, options_.clock);
          }
          if (!copy) return std::unexpected(std::move(copy.error()));
          log::info(kLogTarget,
                    "the losing occupant of a contested asset path was preserved as a conflict "
                    "copy",
                    {{"local_id", vault_id_}, {"path", path}, {"preserved", *copy}});
          file.path = std::move(*copy);
          moved = true;
        }
      }
      for (const AssetId& a : claimants) {
        AssetRow& row = rows_.at(a);
        if (!row.local || (a == owner && !moved)) continue;
        lose_local_half(row);
        mark(a);
      }
    }
    return {};
  }

  // A row that holds neither half and owns no path describes nothing.
  Result<void> delete_orphans() {
    for (auto it = rows_.begin(); it != rows_.end();) {
      const AssetRow& row = it->second;
      const auto owner = owners_.find(row.path);
      if (row.reg || row.local || (owner != owners_.end() && owner->second == row.asset)) {
        ++it;
        continue;
      }
      const AssetId asset = row.asset;
      auto deleted = db_.with_conn_write(vault_id_, [&](sqlstore::Connection& conn) {
        return db::rows::run(conn, "DELETE FROM sync_assets WHERE asset = ?1",
                             {std::span<const std::uint8_t>(asset)});
      });
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      std::erase(dirty_, asset);
      it = rows_.erase(it);
    }
    return {};
  }

  // Files at an owned path are read again only when their size or time
  // moved; the rest wait as fresh files.
  Result<void> read_known_files() {
    for (const WalkedFile& file : candidates_) {
      const auto owner = owners_.find(file.path);
      if (owner == owners_.end()) {
        fresh_.push_back({file, Vanished{}});
        continue;
      }
      seen_.insert(owner->second);
      AssetRow& row = rows_.at(owner->second);
      if (row.local && row.local->size == static_cast<std::int64_t>(file.size) &&
          row.local->mtime_ms == file.mtime_ms) {
        continue;
      }
      auto outcome = read_and_hash(root_, file, options_.open);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (std::holds_alternative<Vanished>(*outcome)) continue;
      record_read(row, file, *outcome);
      mark(row.asset);
    }
    return {};
  }

  // New files take over a vanished identity with the same bytes when
  // exactly one of each exists; anything else gets a new identity.
  Result<void> place_fresh_files() {
    std::vector<AssetId> vanished;
    for (const auto& [asset, row] : rows_) {
      if (row.local && !seen_.contains(asset)) vanished.push_back(asset);
    }
    std::map<Digest, std::size_t> fresh_counts;
    for (auto& [file, outcome] : fresh_) {
      auto read = read_and_hash(root_, file, options_.open);
      if (!read) return std::unexpected(std::move(read.error()));
      outcome = *read;
      if (const auto* hashed = std::get_if<Hashed>(&outcome)) ++fresh_counts[hashed->digest];
    }
    std::erase_if(fresh_, [](const auto& f) { return std::holds_alternative<Vanished>(f.second); });
    std::map<Digest, std::vector<AssetId>> vanished_by_hash;
    for (const AssetId& asset : vanished) {
      const AssetRow& row = rows_.at(asset);
      if (row.local->hash) vanished_by_hash[*row.local->hash].push_back(asset);
    }
    gone_ = std::move(vanished);

    for (const auto& [file, outcome] : fresh_) {
      if (const auto* hashed = std::get_if<Hashed>(&outcome)) {
        const auto group = vanished_by_hash.find(hashed->digest);
        const std::size_t n = group == vanished_by_hash.end() ? 0 : group->second.size();
        const std::size_t m = fresh_counts[hashed->digest];
        if (n == 1 && m == 1 && !seen_.contains(group->second.front())) {
          AssetRow& row = rows_.at(group->second.front());
          row.path = file.path;
          record_read(row, file, outcome);
          seen_.insert(row.asset);
          mark(row.asset);
          continue;
        }
        if (n > 0 && (n >= 2 || m >= 2)) {
          log::info(
              kLogTarget,
              "equal-hash rename ambiguity; reading it as delete plus create rather than "
              "guessing an identity",
              {{"local_id", vault_id_}, {"path", file.path}, {"appeared", m}, {"disappeared", n}});
        }
      }
      AssetRow row;
      row.asset = fresh_asset_id();
      row.path = file.path;
      record_read(row, file, outcome);
      seen_.insert(row.asset);
      mark(row.asset);
      rows_.emplace(row.asset, std::move(row));
    }
    return {};
  }

  // Identities whose file is gone and did not turn up elsewhere.
  void drop_gone_files() {
    for (const AssetId& asset : gone_) {
      if (seen_.contains(asset)) continue;
      AssetRow& row = rows_.at(asset);
      row.local.reset();
      row.held_hash.reset();
      row.cause.reset();
      mark(asset);
    }
  }

  // A rename that lost its file before it was published claims the
  // register's path again, unless a delete intent names the identity.
  Result<void> fall_back_to_register_paths() {
    auto intents = db_.asset_intents(vault_id_);
    if (!intents) return std::unexpected(std::move(intents.error()));
    std::set<AssetId> intended;
    for (const db::AssetIntent& intent : *intents) intended.insert(intent.asset);
    for (auto& [asset, row] : rows_) {
      if (row.local || !row.reg || row.reg->tombstone || row.path == row.reg->path ||
          intended.contains(asset)) {
        continue;
      }
      log::info(kLogTarget,
                "an unpublishable rename lost its file; the row's path claim falls back to the "
                "register's",
                {{"local_id", vault_id_},
                 {"asset", db::asset_id_debug(asset)},
                 {"from", row.path},
                 {"to", row.reg->path}});
      row.path = row.reg->path;
      mark(asset);
    }
    return {};
  }

  Result<void> write() {
    if (dirty_.empty()) return {};
    std::vector<const AssetRow*> batch;
    std::set<AssetId> written;
    for (const AssetId& asset : dirty_) {
      auto it = rows_.find(asset);
      if (it == rows_.end() || !written.insert(asset).second) continue;
      batch.push_back(&it->second);
    }
    return db_.put_assets(vault_id_, batch);
  }

  db::SyncDb& db_;
  kernel::fs::FileWriteLock& lock_;
  std::string vault_id_;
  std::filesystem::path root_;
  const ScanOptions& options_;

  std::vector<WalkedFile> candidates_;
  std::map<AssetId, AssetRow> rows_;
  std::map<std::string, AssetId> owners_;
  std::set<AssetId> seen_;
  std::vector<AssetId> dirty_;
  std::vector<std::pair<WalkedFile, AssetReadOutcome>> fresh_;
  std::vector<AssetId> gone_;
};

}  // namespace

Result<std::vector<AssetRow>> scan_assets(db::SyncDb& db, kernel::fs::FileWriteLock& write_lock,
                                          std::string_view vault_id,
                                          const std::filesystem::path& root,
                                          const ScanOptions& options) {
  return Scan(db, write_lock, vault_id, root, options).run();
}

}  // namespace nolvi::features::sync::drive::assets::scan

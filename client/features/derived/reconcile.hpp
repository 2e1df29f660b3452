#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/fs/walk.hpp"
#include "sqlstore/connection.hpp"

// The passes that keep a vault's index rows equal to the notes on disk
// when the program can't know what changed: the full rebuild of a fresh
// store, the whole-vault reconcile by content hash, and the reconcile of
// given paths.
//
//   auto report = derived::reconcile(conn, vault_root);     // its own transaction
//
// The cache handle reaches these writers through `index_writer()`, which
// start-up hands it. Every store failure is the cache store's Io error, so
// the handle's recovering call can find corruption in it. Vault files are
// opened below the vault root without following links.
namespace nolvi::features::derived {

// What reconciling one path came to.
struct ReconcileOutcome {
  enum class Kind : std::uint8_t {
    // Nothing written: the hash matched, the file can't be read, or it is
    // gone and was never indexed.
    Unchanged,
    // (Re)indexed from the file, whose hash `hash` is.
    Indexed,
    // Gone (or not a path of the vault); its rows and view state removed.
    Removed,
    // Not UTF-8: nothing written; `hash` is that of the bytes.
    NotUtf8,
  };
  Kind kind = Kind::Unchanged;
  std::uint64_t hash = 0;
  bool operator==(const ReconcileOutcome&) const = default;
};

struct ReconcileReport {
  std::vector<std::pair<std::string, std::uint64_t>> indexed;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::uint64_t>> not_utf8;
  // The index held no page when the reconcile began (a new or rebuilt
  // store): it knows of no page that went while it was missing.
  bool fresh = false;

  // True when rows were indexed or removed.
  bool wrote() const { return !indexed.empty() || !removed.empty(); }
  void record(std::string rel_path, const ReconcileOutcome& outcome);
};

using ReconcileScope = kernel::cache_db::ReconcileScope;

// rel_path -> content_hash of every page.
Result<std::unordered_map<std::string, std::string>> stored_hashes(sqlstore::Connection& conn);

// Removes the page's index rows and its collapsed blocks.
Result<void> forget_page(sqlstore::Connection& conn, std::string_view rel_path);

// Brings one path's rows in line with its file. `paths` checks the path
// below `root` (one for a pass over many); `stored` is the hash the index
// holds for it, if any; `reads` counts the file read.
Result<ReconcileOutcome> reconcile_file(sqlstore::Connection& conn,
                                        const std::filesystem::path& root,
                                        kernel::fs::VaultPathChecks& paths,
                                        std::string_view rel_path,
                                        const std::optional<std::string>& stored,
                                        std::atomic<std::uint64_t>& reads);

// Fills the store from every note of the vault, in one transaction. Meant
// for a freshly created store: it clears the full-text index, links,
// blocks and pages first.
Result<void> rebuild(sqlstore::Connection& conn, const std::filesystem::path& root,
                     kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// Compares every note with the index by content hash in one transaction:
// what differs is re-indexed, what vanished is forgotten.
Result<ReconcileReport> reconcile(sqlstore::Connection& conn, const std::filesystem::path& root,
                                  kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// `reconcile` for the whole vault, or the same pass over the given paths
// only (nothing else is examined or forgotten); true when it wrote.
Result<bool> reconcile_paths(sqlstore::Connection& conn, const std::filesystem::path& root,
                             const ReconcileScope& scope,
                             kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// These writers as the cache handle calls them.
std::shared_ptr<const kernel::cache_db::IndexWriter> index_writer();

}  // namespace nolvi::features::derived

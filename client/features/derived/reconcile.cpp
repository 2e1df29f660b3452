/*
 * Brings the index rows of a vault's store in line with its note files: by clearing and refilling
 * everything, by comparing every listed file with its stored content hash, or by doing so for
 * given paths only. The three operations share one frame: store verdict, transaction, term writer,
 * file work, term finish, second verdict, commit. An error on the way returns before the commit.
 * Both reconciles leave the decision on a single file to `reconcile_file`, while the rebuild
 * compares no hashes. A stateless writer object offers these functions to the cache handle.
 */
#include <fcntl.h>

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/derived/indexer.hpp"
#include "client/features/derived/reconcile.hpp"
#include "client/features/files/paths.hpp"
#include "client/kernel/cache_db/search_rank.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/read_storm/read_storm.hpp"
#include "client/kernel/witness/witness.hpp"

namespace nolvi::features::derived {
namespace {

using kernel::cache_db::to_command_error;

constexpr std::string_view kTarget = "nolvi_client_lib::features::derived";

// The store's verdict on the vault, read before writing and again before
// committing.
Result<void> store_verdict(sqlstore::Connection& conn, const std::filesystem::path& root) {
  auto store = kernel::witness::connection_store(conn);
  return kernel::witness::store_verdict(*store, root);
}

Result<sqlstore::Transaction> begin(sqlstore::Connection& conn) {
  auto tx = sqlstore::Transaction::begin(conn);
  if (!tx) return std::unexpected(to_command_error(tx.error()));
  return std::move(*tx);
}

// The verdict comes last before the commit because reading the files may have taken a while. A
// refusal returns with `tx` uncommitted and still owned by the caller.
Result<void> commit_checked(sqlstore::Connection& conn, const std::filesystem::path& root,
                            sqlstore::Transaction& tx) {
  if (auto verdict = store_verdict(conn, root); !verdict) return verdict;
  if (auto done = tx.commit(); !done) return std::unexpected(to_command_error(done.error()));
  return {};
}

// Counts an operation's reads of vault files and hands them to the
// read-storm check when the operation ends, however it ends.
class ReadAccounting {
 public:
  // `work_units` is the number of files or paths the operation sets out to handle, the figure its
  // reads are held against.
  ReadAccounting(std::string_view operation, const std::filesystem::path& root,
                 std::size_t work_units) {
    report_.seam = std::string(operation);
    report_.root = root;
    report_.expected = work_units;
  }
  // A copy would report the same operation a second time from its own destructor.
  ReadAccounting(const ReadAccounting&) = delete;
  ReadAccounting& operator=(const ReadAccounting&) = delete;
  ~ReadAccounting() { kernel::read_storm::report_if_excessive(report_); }
  std::atomic<std::uint64_t>& reads() { return *report_.reads; }

 private:
  kernel::read_storm::ReadStormReport report_;
};

// The term rows of the pages one transaction indexes, written together at
// its end.
Result<kernel::cache_db::BlockTerms> batch_terms(sqlstore::Connection& conn) {
  auto terms = kernel::cache_db::BlockTerms::open(conn, kernel::cache_db::BlockTerms::Mode::Batch);
  if (!terms) return std::unexpected(to_command_error(terms.error()));
  return std::move(*terms);
}

// The derived writers as the cache handle sees them.
class DerivedIndex final : public kernel::cache_db::IndexWriter {
 public:
  // The `derived::` qualifier is needed in these overrides: inside the class the bare name finds
  // the member itself, so the call would recurse instead of reaching the free function.
  Result<void> index_page(sqlstore::Connection& conn, std::string_view rel_path,
                          std::string_view text) const override {
    return derived::index_page(conn, rel_path, text);
  }
  Result<void> remove_page(sqlstore::Connection& conn, std::string_view rel_path) const override {
    return derived::remove_page(conn, rel_path);
  }
  Result<void> rebuild(sqlstore::Connection& conn,
                       const std::filesystem::path& root) const override {
    return derived::rebuild(conn, root);
  }
  Result<bool> reconcile_paths(sqlstore::Connection& conn, const std::filesystem::path& root,
                               const ReconcileScope& scope) const override {
    return derived::reconcile_paths(conn, root, scope);
  }
};

}  // namespace

// An unchanged file leaves no entry. The hash goes along where content was read, for indexed and
// non-UTF-8 files; a removed page has only its path.
void ReconcileReport::record(std::string rel_path, const ReconcileOutcome& outcome) {
  switch (outcome.kind) {
    case ReconcileOutcome::Kind::Unchanged: return;
    case ReconcileOutcome::Kind::Indexed:
      indexed.emplace_back(std::move(rel_path), outcome.hash);
      return;
    case ReconcileOutcome::Kind::Removed: removed.push_back(std::move(rel_path)); return;
    case ReconcileOutcome::Kind::NotUtf8:
      not_utf8.emplace_back(std::move(rel_path), outcome.hash);
      return;
  }
}

Result<std::unordered_map<std::string, std::string>> stored_hashes(sqlstore::Connection& conn) {
  auto st = conn.prepare("SELECT rel_path, content_hash FROM pages");
  if (!st) return std::unexpected(to_command_error(st.error()));
  std::unordered_map<std::string, std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(to_command_error(row.error()));
    if (!*row) return out;
    // A NULL hash becomes an empty string, which never equals the sixteen hex digits
    // `reconcile_file` compares with, so such a page counts as changed.
    out.emplace(st->column_text(0).value_or(""), st->column_text(1).value_or(""));
  }
}

namespace {

// rel_path -> content_hash of those of `paths` the index holds.
Result<std::unordered_map<std::string, std::string>> stored_hashes_of(
    sqlstore::Connection& conn, std::span<const std::string> paths) {
  auto st = conn.prepare_cached("SELECT content_hash FROM pages WHERE rel_path = ?1");
  if (!st) return std::unexpected(to_command_error(st.error()));
  std::unordered_map<std::string, std::string> out;
  for (const std::string& path : paths) {
    // A path given twice is queried once; one the index doesn't hold gets no entry, which callers
    // read as "not indexed".
    if (out.contains(path)) continue;
    if (auto bound = (*st)->bind(1, path); !bound) {
      return std::unexpected(to_command_error(bound.error()));
    }
    auto row = (*st)->step();
    if (!row) return std::unexpected(to_command_error(row.error()));
    if (*row) out.emplace(path, (*st)->column_text(0).value_or(""));
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before the next path.
    if (auto reset = (*st)->reset(); !reset) {
      return std::unexpected(to_command_error(reset.error()));
    }
  }
  return out;
}

}  // namespace

Result<void> forget_page(sqlstore::Connection& conn, std::string_view rel_path) {
  return kernel::cache_db::forget_page(conn, *index_writer(), rel_path);
}

// Runs on the caller's transaction. `stored` is the hash the index holds for the path, or none if
// it isn't indexed. Trouble with the file itself becomes an outcome, so one bad file doesn't stop
// the run; only failures of the index come back as errors.
Result<ReconcileOutcome> reconcile_file(sqlstore::Connection& conn,
                                        const std::filesystem::path& root,
                                        kernel::fs::VaultPathChecks& paths,
                                        std::string_view rel_path,
                                        const std::optional<std::string>& stored,
                                        std::atomic<std::uint64_t>& reads) {
  // Counted before the path check, so a refused path counts as well. Relaxed order is enough, as
  // the counter guards no other data.
  reads.fetch_add(1, std::memory_order_relaxed);
  // The rows are dropped whether or not a hash was known; `stored` only decides if the outcome is
  // reported as a removal.
  auto gone = [&]() -> Result<ReconcileOutcome> {
    if (auto forgotten = forget_page(conn, rel_path); !forgotten) {
      return std::unexpected(std::move(forgotten.error()));
    }
    return ReconcileOutcome{stored ? ReconcileOutcome::Kind::Removed
                                   : ReconcileOutcome::Kind::Unchanged};
  };
  // A path that can't be a file of this vault is as good as gone.
  if (!paths.resolve(rel_path)) return gone();
  auto bytes = kernel::fs::read_in_vault(root, rel_path);
  if (!bytes) {
    // Only a missing file counts as gone. With any other error, such as denied permission, the
    // file may still exist, so its index rows are kept.
    if (bytes.error().is_io(IoErrorKind::NotFound)) return gone();
    log::warn(kTarget, "skipping unreadable file during reconcile",
              {{"path", rel_path}, {"error", bytes.error().message()}});
    return ReconcileOutcome{};
  }
  // Taken over the raw bytes, ahead of the UTF-8 check, so that a file failing the check can still
  // be reported with its hash.
  const std::uint64_t hash = base::fnv1a64(*bytes);
  // The stored form is zero-padded to sixteen digits: a hash of 0xab compares as
  // "00000000000000ab". A match ends here without a write.
  if (stored && *stored == fmt::format("{:016x}", hash)) return ReconcileOutcome{};
  // `index_page` requires UTF-8. Rows from the file's earlier content stay, and so does their
  // hash, so the file is examined again on the next run.
  if (!base::is_valid_utf8(*bytes)) {
    log::warn(kTarget, "skipping non-UTF-8 file during reconcile", {{"path", rel_path}});
    return ReconcileOutcome{ReconcileOutcome::Kind::NotUtf8, hash};
  }
  if (auto indexed = index_page(conn, rel_path, *bytes); !indexed) {
    return std::unexpected(std::move(indexed.error()));
  }
  return ReconcileOutcome{ReconcileOutcome::Kind::Indexed, hash};
}

// Clearing and refilling share one transaction, so a failure in between never commits a
// half-filled index.
Result<void> rebuild(sqlstore::Connection& conn, const std::filesystem::path& root,
                     kernel::fs::DirReader& reader) {
  if (auto verdict = store_verdict(conn, root); !verdict) return verdict;
  auto tx = begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Links first: their rows refer to the blocks, so clearing the blocks
  // under them would break the foreign key on a store that holds any.
  for (std::string_view sql : {"INSERT INTO blocks_fts(blocks_fts) VALUES('delete-all')",
                               "DELETE FROM links", "DELETE FROM blocks", "DELETE FROM pages"}) {
    if (auto done = conn.exec(sql); !done) return std::unexpected(to_command_error(done.error()));
  }
  // The term rows must be cleared before the Rebuild-mode writer opens, since that mode takes
  // every block as new.
  if (auto done = kernel::cache_db::clear_block_terms(conn); !done) {
    return std::unexpected(to_command_error(done.error()));
  }
  // Every block is new: the term rows are kept and written in order once.
  auto terms =
      kernel::cache_db::BlockTerms::open(conn, kernel::cache_db::BlockTerms::Mode::Rebuild);
  if (!terms) return std::unexpected(to_command_error(terms.error()));
  auto notes = files::collect_note_paths(root, reader);
  if (!notes) return std::unexpected(std::move(notes.error()));
  ReadAccounting accounting("index rebuild", root, notes->size());
  for (const files::NoteRef& note : *notes) {
    accounting.reads().fetch_add(1, std::memory_order_relaxed);
    auto bytes = kernel::fs::read_in_vault(root, note.rel_path);
    // The old rows are already cleared, so a file skipped here, or below for its encoding, has no
    // index rows after the commit. A reconcile would have kept them.
    if (!bytes) {
      log::warn(kTarget, "skipping unreadable file during index rebuild",
                {{"path", note.rel_path}, {"error", bytes.error().message()}});
      continue;
    }
    if (!base::is_valid_utf8(*bytes)) {
      log::warn(kTarget, "skipping non-UTF-8 file during index rebuild", {{"path", note.rel_path}});
      continue;
    }
    if (auto indexed = index_page(conn, note.rel_path, *bytes); !indexed) return indexed;
  }
  // Must come before the commit, so that the kept term rows are written in the same transaction as
  // their blocks.
  if (auto done = terms->finish(); !done) return std::unexpected(to_command_error(done.error()));
  return commit_checked(conn, root, *tx);
}

Result<ReconcileReport> reconcile(sqlstore::Connection& conn, const std::filesystem::path& root,
                                  kernel::fs::DirReader& reader) {
  if (auto verdict = store_verdict(conn, root); !verdict) {
    return std::unexpected(std::move(verdict.error()));
  }
  auto tx = begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto hashes = stored_hashes(conn);
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  auto notes = files::collect_note_paths(root, reader);
  if (!notes) return std::unexpected(std::move(notes.error()));
  ReadAccounting accounting("index reconcile", root, notes->size());
  // Opened before the first page is indexed or forgotten and finished after the last one, as it
  // gathers the term rows of the whole batch.
  auto terms = batch_terms(conn);
  if (!terms) return std::unexpected(std::move(terms.error()));

  ReconcileReport report;
  // Has to be read before the loop, which takes entries out of the map.
  report.fresh = hashes->empty();
  kernel::fs::VaultPathChecks paths(root);
  for (const files::NoteRef& note : *notes) {
    std::optional<std::string> stored;
    // Extracting rather than finding is what makes the later pass work: whatever remains in
    // `hashes` belongs to no listed file.
    if (auto entry = hashes->extract(note.rel_path)) stored = std::move(entry.mapped());
    auto outcome = reconcile_file(conn, root, paths, note.rel_path, stored, accounting.reads());
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    report.record(note.rel_path, *outcome);
  }
  // Indexed pages whose file was not listed. Sorted, so the report reads
  // the same from run to run.
  std::vector<std::string> vanished;
  vanished.reserve(hashes->size());
  // Map keys are const, so the path is copied here, not moved.
  for (auto& [path, hash] : *hashes) vanished.push_back(path);
  std::sort(vanished.begin(), vanished.end());
  for (std::string& path : vanished) {
    if (auto forgotten = forget_page(conn, path); !forgotten) {
      return std::unexpected(std::move(forgotten.error()));
    }
    report.removed.push_back(std::move(path));
  }
  if (auto done = terms->finish(); !done) return std::unexpected(to_command_error(done.error()));
  if (auto committed = commit_checked(conn, root, *tx); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return report;
}

// Returns whether the run wrote anything, as the report tells it. Pages outside the scope are left
// alone.
Result<bool> reconcile_paths(sqlstore::Connection& conn, const std::filesystem::path& root,
                             const ReconcileScope& scope, kernel::fs::DirReader& reader) {
  // Comes first for two reasons: `scope.paths` is dereferenced further down, and `reconcile`
  // begins a transaction of its own, which SQLite doesn't allow inside another.
  if (scope.is_all()) {
    auto report = reconcile(conn, root, reader);
    if (!report) return std::unexpected(std::move(report.error()));
    return report->wrote();
  }
  if (auto verdict = store_verdict(conn, root); !verdict) {
    return std::unexpected(std::move(verdict.error()));
  }
  auto tx = begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Only the scope's own rows: a few paths of a large vault must not cost a
  // read of every page's row.
  auto hashes = stored_hashes_of(conn, *scope.paths);
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  ReadAccounting accounting("index path reconcile", root, scope.paths->size());
  auto terms = batch_terms(conn);
  if (!terms) return std::unexpected(std::move(terms.error()));

  // Every path is looked up in the hashes as loaded at the start, so one
  // given twice is reconciled twice against the same stored hash.
  ReconcileReport report;
  kernel::fs::VaultPathChecks paths(root);
  for (const std::string& path : *scope.paths) {
    std::optional<std::string> stored;
    if (auto it = hashes->find(path); it != hashes->end()) stored = it->second;
    // No separate pass for vanished pages is needed: a given path whose file is missing is
    // forgotten inside this call.
    auto outcome = reconcile_file(conn, root, paths, path, stored, accounting.reads());
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    report.record(path, *outcome);
  }
  if (auto done = terms->finish(); !done) return std::unexpected(to_command_error(done.error()));
  if (auto committed = commit_checked(conn, root, *tx); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return report.wrote();
}

// One writer, made on the first call and shared by every caller; the language guarantees that
// concurrent first calls still make just one.
std::shared_ptr<const kernel::cache_db::IndexWriter> index_writer() {
  static const auto writer = std::make_shared<const DerivedIndex>();
  return writer;
}

}  // namespace nolvi::features::derived

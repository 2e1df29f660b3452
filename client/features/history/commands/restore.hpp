#pragma once

// Bringing stored versions back into the vault: over the note they belong
// to (`history_restore`), as the note of a deleted page
// (`history_restore_deleted`, `history_restore_all`), or as a new note
// beside it (`history_copy_to_note`). Each write is recorded in history
// like any other, a restore naming the version it came from, so that a
// restore can itself be undone from history.
//
//   auto writer = source.writer_for(app);   // the page writers
//   auto reply = restore::restore_version(db, *writer, vault_id, "notes/a.md", id_text, lookup);
//   auto hash = restore::restore_deleted_page(db, *writer, vault_id, page_hex, "notes/a.md");
//
// The note files are written by the page writers, which record every
// write through history themselves; history reaches them through
// `PageWriter`, registered at start-up by their owner.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/decode.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::features::history::restore {

// What these commands need of the page writers.
struct PageWriter {
  // Taken around the restore's look at the note and its write.
  std::shared_ptr<kernel::fs::FileWriteLock> lock;
  // The vault's folder; "unknown vault: <id>" for an id not configured.
  std::function<Result<std::filesystem::path>(std::string_view vault_id)> vault_root;
  // The note's file under the vault folder: the vault path rules, and
  // "not a note: <rel>" unless the extension is "md" in any case.
  std::function<Result<std::filesystem::path>(const std::filesystem::path& root,
                                              std::string_view rel_path)>
      note_path;
  // With the lock held: `bytes` over the note only while it exists and its
  // bytes hash to `baseline`, recorded as a restore of `source`. The hash
  // of the bytes written, or none when the note was gone or had moved.
  std::function<Result<std::optional<std::uint64_t>>(
      std::string_view vault_id, std::string_view rel_path, std::string_view bytes,
      const std::filesystem::path& root, const std::filesystem::path& file, std::uint64_t baseline,
      const capture::RestoreSource& source)>
      replace_held;
  // After the lock is released: the note's index rows and a retention
  // pass. Never fails.
  std::function<void(std::string_view vault_id, const std::filesystem::path& root,
                     std::string_view rel_path, std::string_view bytes)>
      settle;
  // A new note where nothing is, recorded as a restore of `source`, taking
  // the lock itself and settling afterwards: its content hash as text.
  // NoteNameTaken when a file is there, StaleWrite when bytes appeared
  // during the write.
  std::function<Result<std::string>(std::string_view vault_id, std::string_view rel_path,
                                    std::string_view bytes, const capture::RestoreSource& source)>
      create_restored;
  // A new note where nothing is, with its own first revision, settled: its
  // {"rel_path", "name"}. Io of kind already exists when the name is taken.
  std::function<Result<platform::shell::Json>(std::string_view vault_id,
                                              const std::filesystem::path& root,
                                              std::string_view rel_path, std::string_view text)>
      create_copy;
};

// Registered by the page writers' owner: the writer over the
// application's states, or the refusal naming what is missing.
struct PageWriterSource {
  std::function<std::expected<PageWriter, std::string>(platform::shell::App& app)> writer_for;
};

// The newest revision of `page`'s alias group (latest shown, then the
// larger actor, then the larger seq); none when the group has none or the
// vault has no history.db (none is created).
Result<std::optional<db::decode::HistoryRevision>> newest_revision(db::HistoryDb& db,
                                                                   std::string_view vault_id,
                                                                   const capture::PageId& page);

// The reply of `history_restore`: the restored text (none when it is not
// UTF-8; the bytes are written either way) and the content hash written.
struct RestoreReply {
  std::optional<std::string> content;
  std::string content_hash;
  friend bool operator==(const RestoreReply&, const RestoreReply&) = default;
};
// {"content", "content_hash"}.
platform::shell::Json to_json(const RestoreReply& reply);

// Makes the version the note's content. Refused, with nothing written,
// unless history holds the note as it is now (RestoreUnrecorded) and the
// note on disk is still that content (StaleWrite); a missing note is never
// made again.
Result<RestoreReply> restore_version(db::HistoryDb& db, const PageWriter& writer,
                                     std::string_view vault_id, std::string_view rel_path,
                                     std::string_view revision_id,
                                     const kernel::cache_db::ConfiguredVaultLookup& lookup);

// Writes the newest stored content of the page `page_id` names (32
// hexadecimal digits) as a new note at `rel_path`: its content hash.
Result<std::string> restore_deleted_page(db::HistoryDb& db, const PageWriter& writer,
                                         std::string_view vault_id, std::string_view page_id,
                                         std::string_view rel_path);

// One page to bring back, and where.
struct RestoreTarget {
  std::string page_id;
  std::string rel_path;
};
// What `restore_all` did, page by page in request order.
struct RestoreAllReport {
  std::uint32_t restored = 0;
  std::vector<std::string> occupied;  // the paths a note already held
  std::vector<std::pair<std::string, CommandError>> failed;
};
// {"restored", "occupied", "failed": [{"rel_path", "reason_spec"}]}.
platform::shell::Json to_json(const RestoreAllReport& report);
// Each target in turn; one that fails never stops the others.
Result<RestoreAllReport> restore_all(db::HistoryDb& db, const PageWriter& writer,
                                     std::string_view vault_id,
                                     const std::vector<RestoreTarget>& targets,
                                     const kernel::cache_db::ConfiguredVaultLookup& lookup);

// How many numbered names a copy tries after "<stem> copy.md".
inline constexpr int kMaxCopyNumber = 9999;
// The `attempt`th name for a copy of the note at `rel_path`: the note's
// folder, its name less a trailing ".md", then " copy.md" (attempt 0) or
// " copy-<n>.md".
std::string copy_name(std::string_view rel_path, int attempt);
// Writes the version as a new note beside the note: its {"rel_path",
// "name"}.
Result<platform::shell::Json> copy_to_note(db::HistoryDb& db, const PageWriter& writer,
                                           std::string_view vault_id, std::string_view rel_path,
                                           std::string_view revision_id,
                                           const kernel::cache_db::ConfiguredVaultLookup& lookup);

}  // namespace nolvi::features::history::restore

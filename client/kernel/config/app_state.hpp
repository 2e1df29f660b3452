#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/kernel/config/document.hpp"
#include "client/kernel/config/section.hpp"

// The loaded configuration file and the two ways its owners use it: reading
// a section as a typed record, and committing an edit of their own section,
// which rewrites the file as a whole while keeping everything else in it.
namespace nolvi::kernel::config {

inline constexpr std::string_view kTarget = "nolvi_client_lib::kernel::config";

// The largest configuration file read; a bigger one is refused as a Config
// error (a real one is a few kilobytes).
inline constexpr std::size_t kMaxConfigBytes = 4u << 20;

// The layout version of the file that this build reads and writes.
inline constexpr std::int64_t kSupportedVersion = 1;

class AppState {
 public:
  // Resolves the file's location (`NOLVI_CONFIG`, else the platform
  // folder), creates its folder, removes what interrupted writes left there
  // and loads the file. Loading never creates or writes the file itself.
  static Result<AppState> load();
  // The same for a known location.
  static Result<AppState> load_from(std::filesystem::path path);
  // Resolves and loads the file as `load` does, for a run that must change
  // nothing on disk: no folder is created and no temporary file removed. A
  // missing file (or folder) reads as an empty configuration.
  static Result<AppState> load_read_only();
  static Result<AppState> load_read_only_from(std::filesystem::path path);

  const std::filesystem::path& config_path() const { return path_; }

 private:
  friend Result<base::PoisonMutex<Document>::Guard> lock_config(AppState& state);
  AppState(std::filesystem::path path, Document document)
      : path_(std::move(path)),
        document_(std::make_unique<base::PoisonMutex<Document>>(std::move(document))) {}

  std::filesystem::path path_;
  std::unique_ptr<base::PoisonMutex<Document>> document_;
};

using ConfigGuard = base::PoisonMutex<Document>::Guard;

// The file at `path` as a document; no file (or unreadable metadata) gives
// an empty one. Fails with Io when the content can't be read, and with Config
// when it is not a regular file, is larger than kMaxConfigBytes, or is not
// UTF-8 or not TOML.
Result<Document> load_document(const std::filesystem::path& path);
// Refuses a file whose integer `version` is newer than this build's.
Result<void> read_version(const Document& doc);
// Adds `version = 1` in memory when the key is missing.
void write_default_version(Document& doc);

// The held document lock, or Config "config lock poisoned" when a holder
// left by an exception.
Result<ConfigGuard> lock_config(AppState& state);

// The current text of the document, rendered under the lock.
Result<std::string> render_current(AppState& state);

// Turns a reader's refusal of `text` into the Config error, in the form of a
// parse failure.
CommandError read_failure(std::string_view text, const ReadError& error);

// One section read from a rendered document's text; faults are placed in
// that text.
template <SectionRecord S>
Result<S> read_section_text(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        read_failure(text, ReadError{std::string(e.description()), e.source().begin}));
  }
  auto record = S::read(root.get(S::key));
  if (!record) return std::unexpected(read_failure(text, record.error()));
  return std::move(*record);
}

// A snapshot of one section: the document is rendered under the lock and
// read after the lock is released.
template <SectionRecord S>
Result<S> read_section(AppState& state) {
  auto text = render_current(state);
  if (!text) return std::unexpected(std::move(text.error()));
  return read_section_text<S>(*text);
}

// An owner's change to its own section, applied to a copy of the document.
// An owner that finds a value of the wrong kind fails with its own error and
// nothing is written.
using Edit = std::function<Result<void>(Document&)>;

// Applies `edit` and writes the whole document as the file, atomically. On
// success the edited copy becomes the document; on failure the document and
// the file stay as they were. The file is read again first: the edit applies
// to what is on disk, and a file that no longer reads is not overwritten. A
// file that is a symbolic link is written through to its target.
Result<void> commit_document(AppState& state, const Edit& edit,
                             std::source_location caller = std::source_location::current());

// The top-level table `key` of a document being edited, for its owner to
// change: created as a standard table (a `[key]` header) by its first write
// when missing. A key holding anything else, an inline table included,
// fails with "`{key}` is not a table".
Result<TableRef> standard_table(Document& doc, std::string_view key);

// The watcher's reload after an outside edit of the file: on success the
// file's document replaces the one in memory; on failure the old one stays
// and the error is returned for the watcher to report.
Result<void> reload(AppState& state);

}  // namespace nolvi::kernel::config

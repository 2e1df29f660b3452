#pragma once

// The failures of the SQLite layer, as plain values. An error carries the
// SQLite result code (extended, as the library reported it) when SQLite
// caused it, and the operating system's errno when one is known, so that the
// classifiers below and the application above can tell a damaged file from
// a full disk, a lock held elsewhere or a read-only mount.
//
//   auto conn = sqlstore::Connection::open(path, sqlstore::OpenMode::Create);
//   if (!conn && sqlstore::is_corruption(conn.error())) ...
//
// The application turns these into its own error type at its boundary.

#include <cstdint>
#include <expected>
#include <string>

namespace nolvi::sqlstore {

class StoreError {
 public:
  enum class Kind {
    // SQLite failed; sqlite_code() holds its result code.
    Sqlite,
    // A file-system call failed; os_errno() holds the errno.
    Os,
    // The migration ledger of the store named by store() has rows that
    // cannot be read.
    UnreadableHistory,
    // The migration step failed; sqlite_code() is set when SQLite caused it.
    Migration,
    // Anything else, with a message of its own.
    Other,
  };

  // What the migration step found, for a Migration error.
  enum class MigrationIssue {
    // A migration failed to apply, or the ledger could not be used.
    Failed,
    // An applied migration differs from the one this program ships.
    Divergent,
    // A version is recorded without its migration (a newer program wrote
    // it), or one is missing below the highest applied: migration_version().
    MissingVersion,
  };

  static StoreError sqlite(int code, std::string message, int os_errno = 0);
  static StoreError os(int os_errno, std::string context);
  static StoreError unreadable_history(std::string store);
  static StoreError migration(std::string message, int sqlite_code = 0);
  static StoreError migration_mismatch(MigrationIssue issue, std::int64_t version,
                                       std::string message);
  static StoreError other(std::string message);

  Kind kind() const { return kind_; }
  // The extended result code, or 0 when SQLite did not cause the failure.
  int sqlite_code() const { return sqlite_code_; }
  // The primary result code (the low 8 bits), or 0.
  int primary_code() const { return sqlite_code_ & 0xff; }
  bool has_sqlite_code() const { return sqlite_code_ != 0; }
  // The errno behind the failure, or 0.
  int os_errno() const { return os_errno_; }
  // The message as given: SQLite's text, the context of an OS failure, the
  // store name of an unreadable history.
  const std::string& message() const { return message_; }
  // The store named by an unreadable history.
  const std::string& store() const { return message_; }

  MigrationIssue migration_issue() const { return issue_; }
  // The version a Divergent or MissingVersion error is about.
  std::int64_t migration_version() const { return version_; }

  // The sentence for logs and for the application's error text.
  std::string text() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(Kind kind, int sqlite_code, int os_errno, std::string message)
      : kind_(kind), sqlite_code_(sqlite_code), os_errno_(os_errno), message_(std::move(message)) {}

  Kind kind_;
  int sqlite_code_;
  int os_errno_;
  std::string message_;
  MigrationIssue issue_ = MigrationIssue::Failed;
  std::int64_t version_ = 0;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Damage that deleting and recreating the file cures: the primary code is
// SQLITE_CORRUPT or SQLITE_NOTADB.
bool is_corruption(const StoreError& error);

// A full disk: the primary code SQLITE_FULL, or a file-system failure with
// the errno ENOSPC or EDQUOT.
bool is_disk_full(const StoreError& error);

// An SQLite error with SQLITE_CORRUPT and `message`, for damage the layer
// finds itself (a failed integrity check).
StoreError corrupt_store_error(std::string message);

}  // namespace nolvi::sqlstore

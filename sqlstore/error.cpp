/*
 * Builds the layer's error values and turns them back into sentences and verdicts. Each factory
 * fills the fields its kind uses and leaves the others at 0, so the classifiers can test a code
 * without first asking whether there is one. The text depends on the kind, while the checks for
 * damage and a full disk go mainly by SQLite's primary code.
 */
#include "sqlstore/error.hpp"

#include <sqlite3.h>
#include <string.h>

#include <cerrno>

#include <fmt/format.h>

namespace nolvi::sqlstore {

StoreError StoreError::sqlite(int code, std::string message, int os_errno) {
  return StoreError(Kind::Sqlite, code, os_errno, std::move(message));
}
StoreError StoreError::os(int os_errno, std::string context) {
  return StoreError(Kind::Os, 0, os_errno, std::move(context));
}
StoreError StoreError::unreadable_history(std::string store) {
  return StoreError(Kind::UnreadableHistory, 0, 0, std::move(store));
}
StoreError StoreError::migration(std::string message, int sqlite_code) {
  return StoreError(Kind::Migration, sqlite_code, 0, std::move(message));
}
StoreError StoreError::migration_mismatch(MigrationIssue issue, std::int64_t version,
                                          std::string message) {
  // The constructor presets issue_ to Failed and version_ to 0; both are replaced here.
  StoreError error(Kind::Migration, 0, 0, std::move(message));
  error.issue_ = issue;
  error.version_ = version;
  return error;
}
StoreError StoreError::other(std::string message) {
  return StoreError(Kind::Other, 0, 0, std::move(message));
}

std::string StoreError::text() const {
  switch (kind_) {
    case Kind::Os: {
      char buf[256];
      // This is the GNU strerror_r: the text it returns may lie outside buf, so the pointer is
      // printed, not the buffer.
      const char* what = ::strerror_r(os_errno_, buf, sizeof buf);
      if (message_.empty()) return fmt::format("{} (os error {})", what, os_errno_);
      return fmt::format("{}: {} (os error {})", message_, what, os_errno_);
    }
    case Kind::UnreadableHistory:
      return fmt::format("{}'s recorded migration history cannot be read", message_);
    case Kind::Sqlite:
      if (message_.empty()) return sqlite3_errstr(sqlite_code_);
      return message_;
    case Kind::Migration:
    case Kind::Other: break;
  }
  return message_;
}

// Goes by the code, not the kind, so a migration error that carries SQLite's code counts too.
// Extended codes match by their low byte: 267 & 0xff is 11, SQLITE_CORRUPT.
bool is_corruption(const StoreError& error) {
  return error.primary_code() == SQLITE_CORRUPT || error.primary_code() == SQLITE_NOTADB;
}

bool is_disk_full(const StoreError& error) {
  if (error.primary_code() == SQLITE_FULL) return true;
  // The errno SQLite saw travels beside its own code, which already says
  // whether the disk was full; only a failure of our own file calls is
  // judged by its errno.
  return error.kind() == StoreError::Kind::Os &&
         (error.os_errno() == ENOSPC || error.os_errno() == EDQUOT);
}

StoreError corrupt_store_error(std::string message) {
  return StoreError::sqlite(SQLITE_CORRUPT, std::move(message));
}

}  // namespace nolvi::sqlstore

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/error/command_error.hpp"
#include "client/error/io_error.hpp"

namespace nolvi {

// A failure reported by SQLite, as it travels inside an io error so that a
// walk of the chain of causes can read its result code (a full disk shows
// as the primary code SQLITE_FULL).
class SqliteFailure final : public ErrorValue {
 public:
  SqliteFailure(int code, std::string message) : code_(code), message_(std::move(message)) {}

  // The extended result code as SQLite gave it.
  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }
  const std::string& message() const { return message_; }

  std::string text() const override { return message_; }
  std::string debug() const override;
  std::unique_ptr<ErrorValue> clone() const override {
    return std::make_unique<SqliteFailure>(*this);
  }

 private:
  int code_;
  std::string message_;
};

// Whether the io error that `error` carries (through Traced wrappers and
// the marks that wrap another error) holds an SQLite failure whose primary
// code is SQLITE_BUSY or SQLITE_LOCKED: another connection held the store.
bool holds_sqlite_contention(const CommandError& error);

// The migration step's refusal of a store whose recorded history does not
// fit this program: an applied migration that differs from the shipped one,
// or a recorded (or expected) version that is missing. Kept as a value in
// the chain of causes so a caller can tell a store from a newer build
// (a missing version above every shipped one) from a divergent one.
class MigrationMismatch final : public ErrorValue {
 public:
  enum class Issue { Divergent, MissingVersion };
  MigrationMismatch(Issue issue, std::int64_t version, std::string message)
      : issue_(issue), version_(version), message_(std::move(message)) {}

  Issue issue() const { return issue_; }
  std::int64_t version() const { return version_; }

  std::string text() const override { return message_; }
  std::string debug() const override;
  std::unique_ptr<ErrorValue> clone() const override {
    return std::make_unique<MigrationMismatch>(*this);
  }

 private:
  Issue issue_;
  std::int64_t version_;
  std::string message_;
};

}  // namespace nolvi

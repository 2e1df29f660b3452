/*
 * Renders the store-failure values for debugging and decides whether an error stems from SQLite
 * contention. The decision follows the chain of causes to an io error and inspects the value
 * inside; the two functions call each other when that value wraps a further error.
 */
#include "client/kernel/sqlite_failure.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "client/base/debug_quote.hpp"

namespace nolvi {

std::string SqliteFailure::debug() const {
  return fmt::format("SqliteFailure {{ code: {}, message: {} }}", code_,
                     base::debug_quote(message_));
}

namespace {

bool value_holds_contention(const ErrorValue& value) {
  if (const auto* sqlite = dynamic_cast<const SqliteFailure*>(&value)) {
    // The primary code also matches extended codes: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff
    // gives 5, SQLITE_BUSY.
    return sqlite->primary_code() == SQLITE_BUSY || sqlite->primary_code() == SQLITE_LOCKED;
  }
  if (const CommandError* cause = value.cause()) return holds_sqlite_contention(*cause);
  return false;
}

}  // namespace

bool holds_sqlite_contention(const CommandError& error) {
  for (const CommandError* link = &error; link != nullptr; link = link->source()) {
    if (const IoError* io = link->io_error()) {
      const ErrorValue* inner = io->inner();
      // The first io error settles the answer; links behind it are not consulted.
      return inner != nullptr && value_holds_contention(*inner);
    }
  }
  return false;
}

}  // namespace nolvi

namespace nolvi {

std::string MigrationMismatch::debug() const {
  return fmt::format("MigrationMismatch {{ issue: {}, version: {}, message: {} }}",
                     issue_ == Issue::Divergent ? "Divergent" : "MissingVersion", version_,
                     base::debug_quote(message_));
}

}  // namespace nolvi

#include "client/kernel/sqlite_failure.hpp"

#include <fmt/format.h>

#include "client/base/debug_quote.hpp"

namespace nolvi {

std::string SqliteFailure::debug() const {
  return fmt::format("SqliteFailure {{ code: {}, message: {} }}", code_,
                     base::debug_quote(message_));
}

}  // namespace nolvi

namespace nolvi {

std::string MigrationMismatch::debug() const {
  return fmt::format("MigrationMismatch {{ issue: {}, version: {}, message: {} }}",
                     issue_ == Issue::Divergent ? "Divergent" : "MissingVersion", version_,
                     base::debug_quote(message_));
}

}  // namespace nolvi

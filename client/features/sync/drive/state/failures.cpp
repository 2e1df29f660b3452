/*
 * Builds the records of failed pages and of a vault's last error, and turns the latter into JSON.
 * An error met on a page becomes a PageFailure, which from_page_failure maps to an error spec. The
 * factories fill only the fields their kind uses, and to_json writes just those between the kind's
 * name and the failure flag.
 */
#include "client/features/sync/drive/state/state.hpp"

namespace nolvi::features::sync::drive::state {

namespace {

std::optional<std::string> trace_of(const CommandError& error) {
  // Only the outermost error is looked at; a Traced error wrapped in another kind gives no id.
  if (error.kind() != CommandError::Kind::Traced) return std::nullopt;
  const std::string* id = error.text("trace_id");
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

}  // namespace

PageFailure PageFailure::from_error(std::string path, const CommandError& error) {
  const bool refused_name =
      error.kind() == CommandError::Kind::Io && error.is_io(IoErrorKind::InvalidFilename);
  return PageFailure{std::move(path), error.message(), trace_of(error), refused_name};
}

PageFailure PageFailure::from_message(std::string path, std::string detail,
                                      const CommandError& error) {
  return PageFailure{std::move(path), std::move(detail), trace_of(error), false};
}

SyncErrorSpec SyncErrorSpec::page_failed(std::string path, std::string detail) {
  SyncErrorSpec s;
  s.kind = Kind::PageFailed;
  s.path = std::move(path);
  s.detail = std::move(detail);
  return s;
}

SyncErrorSpec SyncErrorSpec::name_unstorable(std::string path) {
  SyncErrorSpec s;
  s.kind = Kind::NameUnstorable;
  s.path = std::move(path);
  return s;
}

SyncErrorSpec SyncErrorSpec::round_failed(CommandErrorSpec error) {
  SyncErrorSpec s;
  s.kind = Kind::RoundFailed;
  s.error = std::move(error);
  return s;
}

SyncErrorSpec SyncErrorSpec::internal(std::string detail) {
  SyncErrorSpec s;
  s.kind = Kind::Internal;
  s.detail = std::move(detail);
  return s;
}

SyncErrorSpec SyncErrorSpec::of_kind(Kind kind) {
  SyncErrorSpec s;
  s.kind = kind;
  return s;
}

SyncErrorSpec SyncErrorSpec::from_page_failure(const PageFailure& failure) {
  // A refused name drops the detail. The trace id is left behind either way, as the spec has no
  // field for it.
  if (failure.name_unstorable) return name_unstorable(failure.path);
  return page_failed(failure.path, failure.detail);
}

std::string_view SyncErrorSpec::name() const {
  switch (kind) {
    case Kind::PageFailed: return "page_failed";
    case Kind::NameUnstorable: return "name_unstorable";
    case Kind::RoundFailed: return "round_failed";
    case Kind::Internal: return "internal";
    case Kind::StoreNewerBuild: return "store_newer_build";
    case Kind::StoreDivergent: return "store_divergent";
    case Kind::StoreCorrupt: return "store_corrupt";
  }
  // Reached only by a value outside the enum. A new kind needs its own case above, or it would be
  // reported as internal.
  return "internal";
}

bool SyncErrorSpec::is_failure() const {
  switch (kind) {
    case Kind::NameUnstorable:
    case Kind::StoreNewerBuild: return false;
    // A round failure without its error counts as unexpected. A kind added later falls to the
    // default and counts too.
    case Kind::RoundFailed: return !error || error->is_failure();
    default: return true;
  }
}

nlohmann::ordered_json SyncErrorSpec::to_json() const {
  nlohmann::ordered_json out;
  out["kind"] = name();
  switch (kind) {
    case Kind::PageFailed:
      out["path"] = path;
      out["detail"] = detail;
      break;
    case Kind::NameUnstorable: out["path"] = path; break;
    case Kind::RoundFailed:
      // Without an error the key is still written, with a null value.
      out["error"] = error ? error->plain_json() : nlohmann::ordered_json();
      break;
    case Kind::Internal: out["detail"] = detail; break;
    default: break;
  }
  out["failure"] = is_failure();
  return out;
}

}  // namespace nolvi::features::sync::drive::state

#pragma once

// Deleting notes: each goes to the desktop's trash and is retired
// everywhere (sync's delete intent and register, its history binding and
// recovery slot, its index rows), one at a time or many in one call that
// goes on past failures.
//
//   auto done = files::delete_note(writes, vault_id, "Notes/Old.md");
//   auto failed = files::delete_notes(writes, vault_id, {"a.md", "b.md"});  // failures

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/lifecycle/lifecycle.hpp"

namespace nolvi::features::files {

// A path a bulk deletion did not delete, and why. {"rel_path",
// "reason_spec"} with the error's serialised description.
struct PathFailure {
  std::string rel_path;
  CommandError reason;
};
nlohmann::ordered_json to_json(const PathFailure& failure);

// Moves the regular file at the page path to the trash and retires it
// everywhere: sync's delete intent first (with `transition`) and register
// after, its history binding and recovery slot, its index rows. Anything
// but a regular file is InvalidPath "{rel} is not a file on this device";
// a trash that refuses is Trash. Takes `FileWriteLock` itself.
Result<void> mutate_and_reindex(PageWrites& writes, std::string_view vault_id,
                                const std::filesystem::path& root, std::string_view rel_path,
                                lifecycle::Transition* transition);
// One note, failing as a whole.
Result<void> delete_note(PageWrites& writes, std::string_view vault_id, std::string_view rel_path);
// The most paths one bulk deletion takes.
inline constexpr std::size_t kMaxBulkDeletePaths = 10'000;

// Several notes in the given order, going on past failures: the paths that
// were not deleted, in that order, and one warning line for all of them.
// Fails only when nothing could be tried: more than kMaxBulkDeletePaths
// paths (InvalidPath, before anything is done), an unknown vault, a sync
// store that can't be read.
Result<std::vector<PathFailure>> delete_notes(PageWrites& writes, std::string_view vault_id,
                                              const std::vector<std::string>& rel_paths);

}  // namespace nolvi::features::files

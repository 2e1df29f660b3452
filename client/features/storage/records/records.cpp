/*
 * Converts the storage records to JSON and reads the delete scope back, leaving the form of notes,
 * failures and device origins to the modules that own them.
 */
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "client/features/history/commands/list.hpp"
#include "client/features/storage/storage.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::storage {

namespace {

// Positions carry meaning: index 0 is Everywhere for both writer and reader. Swapping the words
// would turn a "local-only" request into a delete everywhere.
constexpr std::array<std::string_view, 2> kScopes = {"everywhere", "local-only"};

}  // namespace

Json write_last_synced_from(const LastSyncedFrom& origin) {
  return history::list::write_device_spec_json(origin);
}

Json write_delete_scope(DeleteScope scope) {
  return kScopes[scope == DeleteScope::Everywhere ? 0 : 1];
}

std::expected<DeleteScope, std::string> read_delete_scope(const Json& value) {
  // Unknown input comes back as an error, never as a default scope.
  auto index = platform::shell::args::read_variant(value, kScopes);
  if (!index) return std::unexpected(std::move(index.error()));
  return *index == 0 ? DeleteScope::Everywhere : DeleteScope::LocalOnly;
}

Json write_note_refs(std::span<const files::NoteRef> notes) {
  Json out = Json::array();
  for (const files::NoteRef& note : notes) out.push_back(files::to_json(note));
  return out;
}

Json write_path_failures(std::span<const files::PathFailure> failures) {
  Json out = Json::array();
  for (const files::PathFailure& failure : failures) out.push_back(files::to_json(failure));
  return out;
}

}  // namespace nolvi::features::storage

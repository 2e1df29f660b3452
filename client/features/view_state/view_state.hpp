#pragma once

// The front end's view state kept in a vault's cache store: which blocks
// of a note are collapsed and where playback of an audio file last stood.
// Each command checks the vault (its store folder exists or the
// configuration lists it) and the page path (the text rules of
// `fs::resolve_vault_path`; the file need not exist) and runs one plain
// statement; nothing here repairs a damaged store.
//
//   auto keys = collapsed(cache, lookup, "v1", "notes/a.md");   // ["k1", ...]
//
// Page export reads the collapsed keys through `collapsed` too.

#include <cstdint>
#include <span>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::features::view_state {

using kernel::cache_db::CacheDb;
using kernel::cache_db::ConfiguredVaultLookup;

// The reply of get_collapsed: the note's block keys as a JSON array.
Result<platform::shell::Json> collapsed(CacheDb& cache, const ConfiguredVaultLookup& lookup,
                                        std::string_view vault_id, std::string_view rel_path);
Result<void> set_collapsed(CacheDb& cache, const ConfiguredVaultLookup& lookup,
                           std::string_view vault_id, std::string_view rel_path,
                           std::string_view block_key, bool collapsed);
// The reply of voice_position_get: the position or null.
Result<platform::shell::Json> position(CacheDb& cache, const ConfiguredVaultLookup& lookup,
                                       std::string_view vault_id, std::string_view rel_path);
Result<void> set_position(CacheDb& cache, const ConfiguredVaultLookup& lookup,
                          std::string_view vault_id, std::string_view rel_path,
                          std::uint64_t position_ms);

// get_collapsed, set_collapsed, voice_position_get, voice_position_set.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::view_state

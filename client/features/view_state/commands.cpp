/*
 * Answers four front-end calls that read and write collapsed blocks and playback positions in the
 * cache store. Each handler first calls common, which gathers the shared arguments and states or
 * rejects the call itself, then reads its own extra arguments and hands everything to the matching
 * public function. That function runs require_known before it touches the store, so a direct C++
 * caller gets the same checks as a command.
 */
#include "client/features/view_state/view_state.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::view_state {

namespace args = platform::shell::args;
using platform::shell::Json;

namespace {

// The vault must be known and the key a page path by the rules every page
// path follows, so that no row is kept under a name no page can have.
Result<void> require_known(CacheDb& cache, const ConfiguredVaultLookup& lookup,
                           std::string_view vault_id, std::string_view rel_path) {
  // The vault is checked first, so when both the vault and the path are bad the caller gets the
  // vault's error.
  if (auto known = cache.require_known_vault(vault_id, lookup); !known) return known;
  return kernel::fs::check_page_path(rel_path);
}

// The arguments every one of these commands shares, and the two states.
struct Common {
  std::string vault_id;
  std::string rel_path;
  // Shared ownership keeps the store alive until the handler that holds this struct is done.
  std::shared_ptr<CacheDb> cache;
  ConfiguredVaultLookup lookup;
};

// An empty result means the call has already been rejected, so a handler must return at once and
// send no second reply. The comma expressions below do both: reject runs first, then std::nullopt
// becomes the return value. Arguments are read in order and the first failure ends it; without
// vaultId, relPath is never looked at.
std::optional<Common> common(platform::shell::Invocation& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return call.reply.reject(vault_id.error()), std::nullopt;
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return call.reply.reject(rel_path.error()), std::nullopt;
  auto store = args::state<CacheDb>(call, "store");
  if (!store) return call.reply.reject(store.error()), std::nullopt;
  auto state = args::state<kernel::config::AppState>(call, "state");
  if (!state) return call.reply.reject(state.error()), std::nullopt;
  return Common{std::move(*vault_id), std::move(*rel_path), *store,
                kernel::cache_db::configured_vaults(**state)};
}

void get_collapsed_command(platform::shell::Invocation&& call) {
  auto c = common(call);
  if (!c) return;
  platform::shell::answer(call.reply, collapsed(*c->cache, c->lookup, c->vault_id, c->rel_path));
}

void set_collapsed_command(platform::shell::Invocation&& call) {
  auto c = common(call);
  if (!c) return;
  auto block_key = args::required<std::string>(call, "blockKey");
  if (!block_key) return void(call.reply.reject(block_key.error()));
  auto flag = args::required<bool>(call, "collapsed");
  if (!flag) return void(call.reply.reject(flag.error()));
  platform::shell::answer(
      call.reply, set_collapsed(*c->cache, c->lookup, c->vault_id, c->rel_path, *block_key, *flag));
}

void position_get_command(platform::shell::Invocation&& call) {
  auto c = common(call);
  if (!c) return;
  platform::shell::answer(call.reply, position(*c->cache, c->lookup, c->vault_id, c->rel_path));
}

void position_set_command(platform::shell::Invocation&& call) {
  auto c = common(call);
  if (!c) return;
  auto ms = args::required<std::uint64_t>(call, "positionMs");
  if (!ms) return void(call.reply.reject(ms.error()));
  platform::shell::answer(call.reply,
                          set_position(*c->cache, c->lookup, c->vault_id, c->rel_path, *ms));
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"get_collapsed", &get_collapsed_command},
    {"set_collapsed", &set_collapsed_command},
    {"voice_position_get", &position_get_command},
    {"voice_position_set", &position_set_command},
};

}  // namespace

Result<Json> collapsed(CacheDb& cache, const ConfiguredVaultLookup& lookup,
                       std::string_view vault_id, std::string_view rel_path) {
  if (auto known = require_known(cache, lookup, vault_id, rel_path); !known) {
    // The value type changes from void to Json here, so the error is moved into a new result
    // instead of returning known as it stands.
    return std::unexpected(std::move(known.error()));
  }
  auto keys = cache.collapsed_keys(vault_id, rel_path);
  if (!keys) return std::unexpected(std::move(keys.error()));
  Json out = Json::array();
  // A page with no collapsed blocks gives [] and not null, because out starts as an array.
  for (std::string& k : *keys) out.push_back(std::move(k));
  return out;
}

Result<void> set_collapsed(CacheDb& cache, const ConfiguredVaultLookup& lookup,
                           std::string_view vault_id, std::string_view rel_path,
                           std::string_view block_key, bool collapsed) {
  if (auto known = require_known(cache, lookup, vault_id, rel_path); !known) return known;
  return cache.set_collapsed(vault_id, rel_path, block_key, collapsed);
}

Result<Json> position(CacheDb& cache, const ConfiguredVaultLookup& lookup,
                      std::string_view vault_id, std::string_view rel_path) {
  if (auto known = require_known(cache, lookup, vault_id, rel_path); !known) {
    return std::unexpected(std::move(known.error()));
  }
  auto at = cache.playback_position(vault_id, rel_path);
  if (!at) return std::unexpected(std::move(at.error()));
  // There are two layers: the Result holds a failed read, the optional inside it the case of no
  // position. That second case replies null while a stored 0 replies 0, so the front end can tell
  // them apart.
  if (!*at) return Json(nullptr);
  return Json(**at);
}

Result<void> set_position(CacheDb& cache, const ConfiguredVaultLookup& lookup,
                          std::string_view vault_id, std::string_view rel_path,
                          std::uint64_t position_ms) {
  if (auto known = require_known(cache, lookup, vault_id, rel_path); !known) return known;
  return cache.set_playback_position(vault_id, rel_path, position_ms);
}

// The span points into the table above, which has static storage, so it stays valid after the
// call.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::view_state

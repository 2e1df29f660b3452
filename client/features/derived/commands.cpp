#include "client/features/derived/derived.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

// The index's query commands and the rescan. Each query looks the vault up,
// runs the reconcile guard and then its body as a recovering call on the
// vault's store; the synchronous ones on the thread that received them.
namespace nolvi::features::derived {
namespace {

namespace args = platform::shell::args;
namespace cache_db = kernel::cache_db;
using platform::shell::Invocation;

// The states every one of these commands borrows.
struct States {
  std::shared_ptr<kernel::config::AppState> state;
  std::shared_ptr<cache_db::CacheDb> cache;
  std::shared_ptr<IndexState> index;
};

std::optional<States> states(Invocation& call) {
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return std::nullopt;
  auto cache = args::state_or_reject<cache_db::CacheDb>(call, "cache");
  if (!cache) return std::nullopt;
  auto index = args::state_or_reject<IndexState>(call, "indexState");
  if (!index) return std::nullopt;
  return States{std::move(state), std::move(cache), std::move(index)};
}

std::optional<std::string> text_arg(Invocation& call, std::string_view key) {
  auto value = args::required<std::string>(call, key);
  if (!value) return call.reply.reject(value.error()), std::nullopt;
  return std::move(*value);
}

// Reads "vaultId" (and "query" when `with_query`), then answers the body's
// outcome on the reconciled vault as JSON.
template <class Body>
void answer_query(Invocation&& call, bool with_query, Body body) {
  auto vault_id = text_arg(call, "vaultId");
  if (!vault_id) return;
  std::optional<std::string> query;
  if (with_query && !(query = text_arg(call, "query"))) return;
  auto s = states(call);
  if (!s) return;
  auto outcome = [&]() -> Result<platform::shell::Json> {
    auto root = reconciled_vault_root(*call.app, *s->state, *s->cache, *s->index, *vault_id);
    if (!root) return std::unexpected(std::move(root.error()));
    auto value = s->cache->with_conn_recovering(
        *vault_id, *root, [&](sqlstore::Connection& c) { return body(c, query.value_or("")); });
    if (!value) return std::unexpected(std::move(value.error()));
    return cache_db::to_json(*value);
  }();
  platform::shell::answer(call.reply, std::move(outcome));
}

void search_command(Invocation&& call) {
  answer_query(std::move(call), true, &cache_db::run_search);
}

void list_pages_command(Invocation&& call) {
  answer_query(std::move(call), false,
               [](sqlstore::Connection& c, std::string_view) { return list_page_titles(c); });
}

void suggest_pages_command(Invocation&& call) {
  answer_query(std::move(call), true, &cache_db::rank_page_suggestions);
}

void list_tags_command(Invocation&& call) {
  answer_query(std::move(call), false,
               [](sqlstore::Connection& c, std::string_view) { return cache_db::tag_counts(c); });
}

void suggest_tags_command(Invocation&& call) {
  answer_query(std::move(call), true, &cache_db::rank_tag_suggestions);
}

void rescan_vault_command(Invocation&& call) {
  auto vault_id = text_arg(call, "vaultId");
  if (!vault_id) return;
  auto s = states(call);
  if (!s) return;
  auto done = platform::shell::run_blocking(
      call, [&] { return rescan_vault(*call.app, *s->state, *s->cache, *s->index, *vault_id); });
  platform::shell::answer(call.reply, done);
}

// The asynchronous listings: the work runs on the blocking pool, the
// store's lock held only for the queries inside it.
void vault_tasks_command(Invocation&& call) {
  auto vault_id = text_arg(call, "vaultId");
  if (!vault_id) return;
  auto s = states(call);
  if (!s) return;
  auto groups = platform::shell::run_blocking(call, [&]() -> Result<platform::shell::Json> {
    auto out = tasks::vault_tasks(*call.app, *s->state, *s->cache, *s->index, *vault_id);
    if (!out) return std::unexpected(std::move(out.error()));
    return tasks::to_json(*out);
  });
  platform::shell::answer(call.reply, std::move(groups));
}

void vault_agenda_command(Invocation&& call) {
  auto vault_id = text_arg(call, "vaultId");
  if (!vault_id) return;
  auto offset = args::required<std::int32_t>(call, "utcOffsetMinutes");
  if (!offset) return void(call.reply.reject(offset.error()));
  auto s = states(call);
  if (!s) return;
  auto reply = platform::shell::run_blocking(call, [&]() -> Result<platform::shell::Json> {
    auto out = agenda::build_agenda(*call.app, *s->state, *s->cache, *s->index, *vault_id, *offset,
                                    features::tasks::unix_now());
    if (!out) return std::unexpected(std::move(out.error()));
    return agenda::to_json(*out);
  });
  platform::shell::answer(call.reply, std::move(reply));
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"search", &search_command},
    {"list_pages", &list_pages_command},
    {"suggest_pages", &suggest_pages_command},
    {"list_tags", &list_tags_command},
    {"suggest_tags", &suggest_tags_command},
    {"rescan_vault", &rescan_vault_command},
    {"vault_tasks", &vault_tasks_command},
    {"vault_agenda", &vault_agenda_command},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::derived

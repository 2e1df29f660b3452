/*
 * Binds command names to handlers that turn a front-end call into a feature call and a reply. A
 * handler reads its arguments first, then borrows the shared states or page writers, and returns
 * at the first one that fails, leaving the reply to the helper that rejected it. The work then
 * runs either on the receiving thread, through `answer_query` or `answer_link`, or on the blocking
 * pool, through `run_blocking`. Its outcome, value or error, goes to `answer` as the last step.
 * The shell reaches the handlers only through the table that `commands` returns.
 */
#include "client/features/derived/derived.hpp"
#include "client/features/files/writes.hpp"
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
using platform::shell::App;
using platform::shell::Invocation;

// The states every one of these commands borrows.
struct States {
  // Shared ownership keeps each object alive until the handler is done with it, even if its other
  // owners let go meanwhile.
  std::shared_ptr<kernel::config::AppState> state;
  std::shared_ptr<cache_db::CacheDb> cache;
  std::shared_ptr<IndexState> index;
};

// Looks the three up in a fixed order and stops at the first that is absent; the caller then
// returns without answering, as the lookup does the rejecting.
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
  // The comma runs the rejection first and then yields the empty optional, so an empty result
  // means the call is already answered and must not be answered again.
  if (!value) return call.reply.reject(value.error()), std::nullopt;
  return std::move(*value);
}

// A query's answer as the reply's value; a search's, the longest, written
// as text at once.
template <class T>
platform::shell::Json reply_of(const T& value) {
  return cache_db::to_json(value);
}
// A plain overload beats the template when the argument is exactly `SearchResults`, so search
// results take this path without the caller choosing it.
platform::shell::JsonText reply_of(const cache_db::SearchResults& results) {
  return platform::shell::JsonText{{cache_db::to_json_text(results)}};
}

// Reads "vaultId" (and "query" when `with_query`), then answers the body's
// outcome on the reconciled vault as JSON.
template <class Body>
void answer_query(Invocation&& call, bool with_query, Body body) {
  // The order of these reads decides which error the front end sees when several things are wrong:
  // the vault id's, then the query's, then a state's.
  auto vault_id = text_arg(call, "vaultId");
  if (!vault_id) return;
  std::optional<std::string> query;
  if (with_query && !(query = text_arg(call, "query"))) return;
  auto s = states(call);
  if (!s) return;
  // The body gets an empty query when none was asked for. That string is a temporary that ends
  // once the body has returned, so a body must not return a view into it.
  auto value =
      query_reconciled(*call.app, *s->state, *s->cache, *s->index, *vault_id,
                       [&](sqlstore::Connection& c) { return body(c, query.value_or("")); });
  using Reply = decltype(reply_of(*value));
  // The reply type follows from the `reply_of` overload chosen, JSON text for a search and a JSON
  // value otherwise; an error passes through unconverted.
  auto outcome = [&]() -> Result<Reply> {
    if (!value) return std::unexpected(std::move(value.error()));
    return reply_of(*value);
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

// Bypasses `answer_query`, which would put the reconcile guard in front and the work on the
// receiving thread; a rescan runs on the blocking pool instead.
void rescan_vault_command(Invocation&& call) {
  auto vault_id = text_arg(call, "vaultId");
  if (!vault_id) return;
  auto s = states(call);
  if (!s) return;
  // The lambda borrows this function's locals by reference, as do those in the handlers below that
  // use `run_blocking`, so its work must be over before the handler returns.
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
  // `to_json` is called inside the lambda too, so turning a long listing into JSON also stays off
  // the receiving thread.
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
    // The clock is read when the work runs, not when the command arrived, so time spent waiting
    // for the pool doesn't make it stale.
    auto out = agenda::build_agenda(*call.app, *s->state, *s->cache, *s->index, *vault_id, *offset,
                                    features::tasks::unix_now());
    if (!out) return std::unexpected(std::move(out.error()));
    return agenda::to_json(std::move(*out));
  });
  platform::shell::answer(call.reply, std::move(reply));
}

// The link commands: their text arguments in order, the states (and, for
// those that follow links and so may write a note, the page writers), then
// the body on the receiving thread, answered in its JSON form.
struct LinkCall {
  App& app;
  States states;
  // In the order of the keys given to `answer_link`: with "vaultId", "page", "anchor", `args[2]`
  // is the anchor. Reordering the keys means renumbering the body's indexes.
  std::vector<std::string> args;
  // Engaged only when `answer_link` was called with `follows` true. A body that dereferences it
  // must be passed that way, or it reads an empty optional.
  std::optional<files::PageWrites> writes;
};

template <class Body>
void answer_link(Invocation&& call, std::initializer_list<std::string_view> keys, bool follows,
                 Body body) {
  std::vector<std::string> texts;
  for (std::string_view key : keys) {
    auto text = text_arg(call, key);
    if (!text) return;
    texts.push_back(std::move(*text));
  }
  auto s = states(call);
  if (!s) return;
  LinkCall link{*call.app, std::move(*s), std::move(texts), std::nullopt};
  if (follows) {
    // Only the presence of this state is checked, its value being dropped; the check comes first,
    // so a call lacking it ends before any writers are made.
    if (!args::state_or_reject<kernel::exhaustion::ExhaustionState>(call, "exhaustion")) return;
    if (!(link.writes = files::writes_or_reject(call))) return;
  }
  auto outcome = body(link);
  // Text that is already JSON goes out as it is; other results pass through the `to_json` found
  // for their type. The test wants this exact result type, so a body that returns text has to
  // declare it.
  if constexpr (std::is_same_v<decltype(outcome), Result<platform::shell::JsonText>>) {
    platform::shell::answer(call.reply, std::move(outcome));
  } else {
    platform::shell::answer(call.reply, std::move(outcome),
                            [](const auto& v) { return to_json(v); });
  }
}

void resolve_link_command(Invocation&& call) {
  answer_link(std::move(call), {"vaultId", "target"}, false, [](LinkCall& c) {
    return resolve_link(c.app, *c.states.state, *c.states.cache, *c.states.index, c.args[0],
                        c.args[1]);
  });
}

void follow_link_command(Invocation&& call) {
  answer_link(std::move(call), {"vaultId", "target"}, true, [](LinkCall& c) {
    return follow_link(c.app, *c.states.state, *c.states.cache, *c.states.index, *c.writes,
                       c.args[0], c.args[1]);
  });
}

void references_command(Invocation&& call) {
  answer_link(std::move(call), {"vaultId", "relPath"}, false, [](LinkCall& c) {
    return references(c.app, *c.states.state, *c.states.cache, *c.states.index, c.args[0],
                      c.args[1]);
  });
}

void follow_block_ref_command(Invocation&& call) {
  answer_link(std::move(call), {"vaultId", "page", "anchor"}, true, [](LinkCall& c) {
    return follow_block_ref(c.app, *c.states.state, *c.states.cache, *c.states.index, *c.writes,
                            c.args[0], c.args[1], c.args[2]);
  });
}

void unresolved_links_command(Invocation&& call) {
  // The listing can run to tens of megabytes: it is answered as text
  // written hit by hit, never as one JSON value.
  answer_link(
      std::move(call), {"vaultId"}, false, [](LinkCall& c) -> Result<platform::shell::JsonText> {
        auto hits =
            unresolved_links(c.app, *c.states.state, *c.states.cache, *c.states.index, c.args[0]);
        if (!hits) return std::unexpected(std::move(hits.error()));
        return platform::shell::JsonText{to_json_text(std::move(*hits))};
      });
}

void tag_notes_command(Invocation&& call) {
  auto vault_id = text_arg(call, "vaultId");
  if (!vault_id) return;
  auto tag = text_arg(call, "tag");
  if (!tag) return;
  auto s = states(call);
  if (!s) return;
  auto notes = platform::shell::run_blocking(call, [&]() -> Result<platform::shell::JsonText> {
    auto out = tag_notes::tag_notes(*call.app, *s->state, *s->cache, *s->index, *vault_id, *tag);
    if (!out) return std::unexpected(std::move(out.error()));
    // Written as text inside the lambda, so `answer` receives a finished reply and has no large
    // JSON value to walk.
    return platform::shell::JsonText{{tag_notes::to_json_text(*out)}};
  });
  platform::shell::answer(call.reply, std::move(notes));
}

// Embeds and block anchors: asynchronous, their file and store work on
// the blocking pool.
void resolve_embed_command(Invocation&& call) {
  auto vault_id = text_arg(call, "vaultId");
  if (!vault_id) return;
  auto target = text_arg(call, "target");
  if (!target) return;
  auto source = text_arg(call, "sourceRel");
  if (!source) return;
  // Two layers: the outer one fails when the argument can't be read, the inner one is empty when
  // none was given. Only the first rejects the call; an embed without an anchor goes on.
  auto anchor = args::optional<std::string>(call, "anchor");
  if (!anchor) return void(call.reply.reject(anchor.error()));
  auto s = states(call);
  if (!s) return;
  auto reply = platform::shell::run_blocking(call, [&]() -> Result<platform::shell::Json> {
    auto out = resolve_embed(*call.app, *s->state, *s->cache, *s->index, *vault_id, *target,
                             *source, *anchor, embeds::kCommandDepth);
    if (!out) return std::unexpected(std::move(out.error()));
    return embeds::to_json(*out);
  });
  platform::shell::answer(call.reply, std::move(reply));
}

// Borrows no `States`: the page writers bring the app, the state and the cache that minting uses.
void mint_block_anchor_command(Invocation&& call) {
  auto vault_id = text_arg(call, "vaultId");
  if (!vault_id) return;
  auto rel_path = text_arg(call, "relPath");
  if (!rel_path) return;
  auto block_index = args::required<std::uint32_t>(call, "blockIndex");
  if (!block_index) return void(call.reply.reject(block_index.error()));
  auto writes = files::writes_or_reject(call);
  if (!writes) return;
  auto id = platform::shell::run_blocking(call, [&]() -> Result<platform::shell::Json> {
    // No source of random bytes is passed, so the declared default, `base::secure_random`, is
    // used.
    auto out = mint_block_anchor(*writes, *vault_id, *rel_path, *block_index);
    if (!out) return std::unexpected(std::move(out.error()));
    return platform::shell::Json(std::move(*out));
  });
  platform::shell::answer(call.reply, std::move(id));
}

void link_target_command(Invocation&& call) {
  auto vault_id = text_arg(call, "vaultId");
  if (!vault_id) return;
  auto rel_path = text_arg(call, "relPath");
  if (!rel_path) return;
  auto s = states(call);
  if (!s) return;
  auto target = platform::shell::run_blocking(call, [&]() -> Result<platform::shell::Json> {
    auto out = link_target(*call.app, *s->state, *s->cache, *s->index, *vault_id, *rel_path);
    if (!out) return std::unexpected(std::move(out.error()));
    return to_json(*out);
  });
  platform::shell::answer(call.reply, std::move(target));
}

// "filters": an object with the three flags, each a required boolean;
// other members are ignored.
std::expected<GraphFilters, std::string> read_filters(const platform::shell::Json& value) {
  if (!value.is_object()) return std::unexpected(args::invalid_type(value, "struct GraphFilters"));
  GraphFilters filters;
  // Each key is paired with the address of its flag, and the order decides which missing one is
  // named. For {"include_tags": true, "orphans_only": false} the second pass fails with "missing
  // field `include_unresolved`".
  for (auto [key, slot] : {std::pair{"include_tags", &filters.include_tags},
                           std::pair{"include_unresolved", &filters.include_unresolved},
                           std::pair{"orphans_only", &filters.orphans_only}}) {
    auto found = value.find(key);
    if (found == value.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    auto flag = args::ArgReader<bool>::read(*found);
    if (!flag) return std::unexpected(std::move(flag.error()));
    *slot = *flag;
  }
  // Reached only when the loop has set all three flags, so callers don't see a partly filled
  // struct.
  return filters;
}

void graph_snapshot_command(Invocation&& call) {
  auto vault_id = text_arg(call, "vaultId");
  if (!vault_id) return;
  auto raw = args::required<platform::shell::Json>(call, "filters");
  if (!raw) return void(call.reply.reject(raw.error()));
  // `read_filters` returns a bare message; the refusal below ties it to the command and the
  // argument name.
  auto filters = read_filters(*raw);
  if (!filters)
    return void(call.reply.reject(args::refusal(call.command, "filters", filters.error())));
  auto s = states(call);
  if (!s) return;
  auto graph = platform::shell::run_blocking(call, [&]() -> Result<platform::shell::JsonText> {
    auto out = graph_snapshot(*call.app, *s->state, *s->cache, *s->index, *vault_id, *filters);
    if (!out) return std::unexpected(std::move(out.error()));
    return platform::shell::JsonText{{to_json_text(*out)}};
  });
  platform::shell::answer(call.reply, std::move(graph));
}

// The strings are what callers use, so renaming one breaks them while renaming a function doesn't.
// A new handler can be reached only once it has an entry here.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"search", &search_command},
    {"list_pages", &list_pages_command},
    {"suggest_pages", &suggest_pages_command},
    {"list_tags", &list_tags_command},
    {"suggest_tags", &suggest_tags_command},
    {"rescan_vault", &rescan_vault_command},
    {"vault_tasks", &vault_tasks_command},
    {"vault_agenda", &vault_agenda_command},
    {"resolve_link", &resolve_link_command},
    {"follow_link", &follow_link_command},
    {"references", &references_command},
    {"follow_block_ref", &follow_block_ref_command},
    {"unresolved_links", &unresolved_links_command},
    {"tag_notes", &tag_notes_command},
    {"resolve_embed", &resolve_embed_command},
    {"mint_block_anchor", &mint_block_anchor_command},
    {"link_target", &link_target_command},
    {"graph_snapshot", &graph_snapshot_command},
};

}  // namespace

// The span points at a table with static storage, so it stays valid for the whole run.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::derived

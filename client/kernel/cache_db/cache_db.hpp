#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/error/voice_reason_description.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "sqlstore/store.hpp"

namespace nolvi::kernel::config {
class AppState;
}  // namespace nolvi::kernel::config

namespace nolvi::markdown {
struct Block;
}  // namespace nolvi::markdown

// The per-vault cache store "cache.db": its schema migrations, where a
// vault's store folder is, and opening the store through the shared opener
// with the cache's fault policy (a damaged cache is deleted and created
// afresh: everything in it can be rebuilt or is disposable). Store failures
// come out as CommandError::Io holding an io error of kind other whose
// inner value is the SqliteFailure (or UnreadableHistory), so the
// corruption and disk-full tests can look through them.
//
//   auto dir = cache_db::vault_store_dir(data_root, vault_id);
//   if (!dir) return std::unexpected(dir.error());
//   auto conn = cache_db::open_at(*dir / cache_db::kStoreName);
//
// The other stores (history, sync, account) open through the same opener
// with their own spec; they use `store_env` and `to_command_error` from
// here, and `quarantine_file` for their damaged files.
//
// `CacheDb` is the one handle of every vault's cache store, registered at
// start-up: one connection per vault, opened on first use, and one lock
// over all of them. A call runs an operation on the vault's connection:
//
//   auto hits = cache.with_conn_recovering(vault_id, root, [&](sqlstore::Connection& c) {
//     return query(c);                                  // Result<T>
//   });
//   bool changed = false;
//   cache.with_conn_recovering(vault_id, root, write, Access::Write, &changed);
//
// The recovering call meets corruption by deleting the store, creating it
// afresh, rebuilding the index from the vault's notes and running the
// operation once more; the plain call (`with_conn`) never repairs. The
// index writers themselves (page indexer, rebuild, reconcile) live with the
// derived indexes above this layer and reach the handle as an `IndexWriter`.
namespace nolvi::kernel::cache_db {

inline constexpr std::string_view kStoreName = "cache.db";
inline constexpr std::string_view kLogTarget = "nolvi_client_lib::kernel::cache_db";

// The five migrations of the cache schema, in version order. Their texts
// are frozen: a schema change is a new version.
const std::vector<sqlstore::Migration>& migrations();

// The cache store's spec: its name, migrations and delete-and-recreate
// policy. Tests shorten the busy timeout.
sqlstore::StoreSpec store_spec(std::chrono::milliseconds busy_timeout = sqlstore::kBusyTimeout);

// The opener's view of the application: log events under `log_target`
// (each store passes its module's own), paths logged redacted, moves
// without replacement and with the file layer's retries.
sqlstore::Env store_env(std::string_view log_target);

CommandError to_command_error(const sqlstore::StoreError& error);

// The Io case whose inner error is (or, through a store-damage mark, holds)
// an SQLite failure with SQLITE_CORRUPT or SQLITE_NOTADB.
bool is_corruption(const CommandError& error);
// Whether the chain of causes holds UnreadableHistory.
bool is_ledger_unreadable(const CommandError& error);

// ---- Store folders ----

// True when `id` can name a vault's store folder: one storable folder name
// other than ".", ".." and "inbox" (in any letter case).
bool is_store_folder_name(std::string_view id);

// The vault's store folder: the data root joined with the id. The id must
// be one storable folder name other than ".", "..", and "inbox" (the
// capture inbox lives beside the store folders); else Vault "unknown
// vault: <id>".
Result<std::filesystem::path> vault_store_dir(const std::filesystem::path& data_root,
                                              std::string_view vault_id);
// The store folder joined with "cache.db".
Result<std::filesystem::path> cache_db_path(const std::filesystem::path& data_root,
                                            std::string_view vault_id);

// Answers whether the configuration lists a vault with exactly this id; a
// failure to read the list is returned as it is.
using ConfiguredVaultLookup = std::function<Result<bool>(std::string_view vault_id)>;

// The lookup over the configuration's vault list; `state` must outlive it.
ConfiguredVaultLookup configured_vaults(config::AppState& state);

// The folder of the configured vault `vault_id` (compared byte for byte),
// a path written relative taken from the configuration file's folder; the
// list's Config error, or Vault "unknown vault: {id}" for an id that is not
// listed or can't name a store folder.
Result<std::filesystem::path> configured_vault_path(config::AppState& state,
                                                    std::string_view vault_id);

// Success when the store folder exists as a folder or the configuration
// lists the id; else Vault "unknown vault: <id>".
Result<void> require_known_vault(const std::filesystem::path& store_dir, std::string_view vault_id,
                                 const ConfiguredVaultLookup& is_configured);

// ---- Opening ----

// Opens the store, creating its folder (owner-only) and file as needed.
Result<sqlstore::Connection> open_at(const std::filesystem::path& path,
                                     const sqlstore::StoreSpec& spec = store_spec());
// Opens or creates the file in a folder that must exist: nothing when the
// folder is missing or the file vanished under the fault policy.
Result<std::optional<sqlstore::Connection>> open_store_in_existing_dir(
    const std::filesystem::path& path, const sqlstore::StoreSpec& spec = store_spec());
// Opens only an existing store: nothing when there is none; creates nothing.
Result<std::optional<sqlstore::Connection>> open_existing_store(
    const std::filesystem::path& path, const sqlstore::StoreSpec& spec = store_spec());
// `wanted` read-only connections beside `conn`, on the file it reads, for
// a read that runs in parts at once (each helper on one thread at a time);
// opened on first use and closed with `conn`. Nothing when they can't be
// had: a store without a file of its own, a file that can't be opened
// again, a path that names another file now. A helper sees the store as
// committed, so a read that needs it to see what `conn` sees holds a read
// transaction of its own on `conn` (no commit lands while it reads) and
// no write. A span given earlier is void once more are asked for.
std::optional<std::span<sqlstore::Connection>> reading_helpers(sqlstore::Connection& conn,
                                                               std::size_t wanted);
// A transaction begun on `conn` when it is in none (nothing when it is, or
// when BEGIN fails): a read in it sees one state of the store, and so do
// the helpers while it is held, once `conn` has read.
std::optional<sqlstore::Transaction> hold_store(sqlstore::Connection& conn);
// Calls `run(i)` once for each part number i below `parts`, part 0 on this
// thread and the others each on a thread of its own, and returns when all
// are done. A part whose thread can't be started runs here after part 0.
// `run` must not throw.
template <class Run>
void in_parts(std::size_t parts, Run&& run) {
  std::vector<std::size_t> here = {0};
  std::vector<std::jthread> running;
  running.reserve(parts > 0 ? parts - 1 : 0);
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      running.emplace_back([&run, i] { run(i); });
    } catch (...) {
      here.push_back(i);
    }
  }
  for (std::size_t i : here) run(i);
}
// The cache's fault policy on its own (see sqlstore::settle_fault).
Result<std::optional<sqlstore::Connection>> settle_fault(
    const std::filesystem::path& path, sqlstore::StoreFault fault,
    const sqlstore::StoreSpec& spec = store_spec());

// Moves a damaged store file (and its journal and log) aside; see
// sqlstore::quarantine_file.
Result<std::filesystem::path> quarantine_file(std::string_view store_name,
                                              const std::filesystem::path& path,
                                              std::string_view reason);

// ---- The index writers ----

// Which notes a path reconcile looks at: the whole vault, or the given
// vault-relative paths (in their order, repeats included).
struct ReconcileScope {
  std::optional<std::vector<std::string>> paths;

  static ReconcileScope all() { return {}; }
  static ReconcileScope of(std::vector<std::string> paths) { return {std::move(paths)}; }
  bool is_all() const { return !paths.has_value(); }
};

// The writers of the page index, handed to the handle at start-up. Each
// runs on the connection it is given; failures are the cache store's Io
// errors, so corruption met inside them is seen as such.
class IndexWriter {
 public:
  virtual ~IndexWriter() = default;
  // Replaces every index row of `rel_path` with rows from `text`, on the
  // caller's transaction.
  virtual Result<void> index_page(sqlstore::Connection& conn, std::string_view rel_path,
                                  std::string_view text) const = 0;
  // Removes every index row of `rel_path`, on the caller's transaction.
  virtual Result<void> remove_page(sqlstore::Connection& conn, std::string_view rel_path) const = 0;
  // Fills a freshly created store from the vault's notes, in a transaction
  // of its own.
  virtual Result<void> rebuild(sqlstore::Connection& conn,
                               const std::filesystem::path& root) const = 0;
  // Brings the index of the scope's notes in line with the files, in a
  // transaction of its own; true when it wrote.
  virtual Result<bool> reconcile_paths(sqlstore::Connection& conn,
                                       const std::filesystem::path& root,
                                       const ReconcileScope& scope) const = 0;
};

// ---- Queries answered from the index ----
//
// The bodies of the front end's search and pickers. Each runs on the
// vault's connection (inside a recovering call), reads only the index and
// matches text in memory: texts are trimmed of Unicode white space and
// lower-cased by the full mapping, never compared with SQL patterns.

// Walks a statement's rows, handing each to `take` (which may refuse a row
// with a Result); the first failure ends the walk, a step's as the cache's
// store error.
template <class Take>
Result<void> each_row(sqlstore::Statement& st, Take&& take) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(to_command_error(row.error()));
    if (!*row) return {};
    if constexpr (std::is_void_v<std::invoke_result_t<Take&, sqlstore::Statement&>>) {
      take(st);
    } else if (auto taken = take(st); !taken) {
      return taken;
    }
  }
}

// Reads the current row's text columns into the given strings; a NULL or
// unreadable one is the store's invalid-column error.
Result<void> read_text_columns(const sqlstore::Statement& row,
                               std::initializer_list<std::pair<int, std::string*>> columns);

// A template page: its path starts with "templates/", byte for byte.
bool is_template_path(std::string_view rel_path);

struct PageRef {
  std::string rel_path;
  std::string title;
  friend bool operator==(const PageRef&, const PageRef&) = default;
};

// One run of a snippet: never empty; `highlight` marks a matched term.
struct SnippetRun {
  std::string text;
  bool highlight = false;
  friend bool operator==(const SnippetRun&, const SnippetRun&) = default;
};

struct BlockHit {
  std::string rel_path;
  std::string title;
  std::uint32_t seq = 0;
  std::string block_type;
  std::vector<SnippetRun> snippet;
  friend bool operator==(const BlockHit&, const BlockHit&) = default;
};

inline constexpr std::size_t kSearchPageLimit = 20;
inline constexpr std::size_t kSearchBlockLimit = 50;
inline constexpr std::size_t kSuggestionLimit = 20;

struct SearchResults {
  std::vector<PageRef> pages;    // path or title holds the query; by rel_path
  std::vector<BlockHit> blocks;  // full-text matches, best first
  bool truncated = false;        // more blocks matched than were kept
};

// The snippet's text split at the engine's markers (U+E000 opens a matched
// term, U+E001 closes it), which never reach the runs.
std::vector<SnippetRun> split_snippet(std::string_view snippet);

// The full-text expression of a query: each white-space separated word as
// one quoted FTS5 string (inner quotes doubled), the last one a prefix,
// joined so that every word must occur. Empty for a blank query.
std::string fts_expression(std::string_view query);

// Pages whose lower-cased path or title holds the whole trimmed query, and
// the blocks the full-text index finds for it. A full-text failure other
// than corruption (a query the engine refuses) answers no blocks.
Result<SearchResults> run_search(sqlstore::Connection& conn, std::string_view query);

// Every page by rel_path, template pages included.
Result<std::vector<PageRef>> list_page_titles(sqlstore::Connection& conn);

struct PageSuggestion {
  std::string rel_path;
  std::string title;
  std::string insert_target;  // the link text naming this page
  friend bool operator==(const PageSuggestion&, const PageSuggestion&) = default;
};

struct PageSuggestions {
  std::vector<PageSuggestion> hits;
  bool truncated = false;
};

// How many pages share each title key (the title trimmed and lower-cased).
using TitleCounts = std::unordered_map<std::string, std::size_t>;
TitleCounts title_counts(const std::vector<PageRef>& pages);
// The page's title when no other page shares its title key; else its path
// form.
std::string insert_target(const TitleCounts& counts, const PageRef& page);
// The path without a final ".md" (case-sensitive); any other path as it is.
std::string path_form(std::string_view rel_path);

// Pages whose lower-cased title starts with the query, then those that hold
// it; each group by path length, then path. A blank query suggests every
// page in path order. At most 20.
Result<PageSuggestions> rank_page_suggestions(sqlstore::Connection& conn, std::string_view query);

struct TagCount {
  std::string name;
  std::uint32_t count = 0;
  friend bool operator==(const TagCount&, const TagCount&) = default;
};

struct TagSuggestions {
  std::vector<TagCount> hits;
  bool truncated = false;
};

// Every tag used outside template pages, with its number of uses, by name.
Result<std::vector<TagCount>> tag_counts(sqlstore::Connection& conn);

// Tags that start with the query, then those that hold it; each group by
// count (most used first), then name. A blank query gives the most used
// tags. At most 20.
Result<TagSuggestions> rank_tag_suggestions(sqlstore::Connection& conn, std::string_view query);

// ---- The outline skeleton ----

// One block of a page's outline: a list item (bullet, ordered or task) or a
// block with a heading level (an ATX heading, or a list item that opens
// with a heading marker). Context trails are derived from these alone.
struct OutlineRow {
  std::string content;
  std::int64_t depth = 0;
  std::uint32_t seq = 0;
  std::optional<std::uint8_t> heading_level;
  bool is_list_item = false;
  bool is_task = false;
  // The block's row id, kept by the reads that leave the text for later
  // (`add_outline_skeleton`); 0 from the others.
  std::int64_t block_id = 0;
  friend bool operator==(const OutlineRow&, const OutlineRow&) = default;
};

// Finds a page's rows by a string_view without building a string.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// rel_path -> the page's outline rows in ascending seq. Built once per
// request and owned by it.
using OutlineMap =
    std::unordered_map<std::string, std::vector<OutlineRow>, PathHash, std::equal_to<>>;

// The outline skeleton of the whole vault in one query; the first failure
// is the store error, never a partial map.
Result<OutlineMap> load_outline_rows(sqlstore::Connection& conn);

// A block whose trail a reply shows: its page (row id in `pages`, and
// path; the path must outlive the call) and its place on it.
struct TrailStart {
  std::int64_t page_id = 0;
  std::string_view rel_path;
  std::uint32_t seq = 0;
  std::int64_t depth = 0;
};

// Adds to `map`, in one query, the outline rows the trails of the given
// blocks (several a page allowed) can climb through: on each page the rows
// above its last named block that a climb from no deeper than its deepest
// one can land on (list items shallower, headings no deeper). A climb
// from any of them, or from any block of the page above and no deeper,
// finds what it would find in the page's whole outline. For a reply that
// shows trails on some pages of a large vault; a page already in `map`
// must not be named.
Result<void> add_outline_rows(sqlstore::Connection& conn, std::span<const TrailStart> starts,
                              OutlineMap& map);

// The same rows, read from the outline index alone: each row's kind,
// level, depth, seq and `block_id`, its text left empty. A reply whose
// trails land on few of the rows a climb passes fetches just those texts
// with `fill_outline_texts`.
Result<void> add_outline_skeleton(sqlstore::Connection& conn, std::span<const TrailStart> starts,
                                  OutlineMap& map);

// Reads the text of each given row (made by `add_outline_skeleton`) from
// its block, in one query.
Result<void> fill_outline_texts(sqlstore::Connection& conn, std::span<OutlineRow* const> rows);

// The replies' JSON forms, members in their fixed order.
nlohmann::ordered_json to_json(const PageRef& page);  // {"rel_path", "title"}
// {"rel_path", "title", "seq", "block_type", "snippet": [{"text", "highlight"}]}.
nlohmann::ordered_json to_json(const BlockHit& hit);
nlohmann::ordered_json to_json(const SearchResults& results);
nlohmann::ordered_json to_json(const std::vector<PageRef>& pages);
nlohmann::ordered_json to_json(const PageSuggestions& suggestions);
nlohmann::ordered_json to_json(const std::vector<TagCount>& tags);
nlohmann::ordered_json to_json(const TagSuggestions& suggestions);

// ---- Link resolution ----
//
// A wikilink names a page by text; which page answers is decided at read
// time against the current pages, never stored. The page-name list is
// loaded once per request and every link of the request is resolved
// against it:
//
//   auto pages = cache_db::load_page_names(conn);
//   cache_db::LinkTargets targets(*pages);
//   const PageRef* page = targets.pick(markdown::normalize_page("Plan"));

// Every page as (rel_path, title), templates included: the page list
// links resolve against.
Result<std::vector<PageRef>> load_page_names(sqlstore::Connection& conn);

// The page-name match rule over one page list. A normalised target with a
// "/" is compared with each page's path (one final ".md" dropped, trimmed
// and lower-cased), any other with its title (trimmed and lower-cased).
// Of the pages that match, the shortest rel_path wins, then the bytewise
// smaller one. The list must outlive this.
class LinkTargets {
 public:
  explicit LinkTargets(const std::vector<PageRef>& pages);
  // The chosen page for an already normalised target, or null.
  const PageRef* pick(std::string_view normalised_target) const;

 private:
  using Keyed = std::unordered_map<std::string, const PageRef*, PathHash, std::equal_to<>>;
  Keyed by_title_;
  Keyed by_path_;
};

// A page list with its name maps, built once and shared read-only (the
// maps point into the list, so it is neither copied nor moved).
class PageNames {
 public:
  explicit PageNames(std::vector<PageRef> pages) : pages_(std::move(pages)), targets_(pages_) {}
  PageNames(const PageNames&) = delete;
  PageNames& operator=(const PageNames&) = delete;

  const std::vector<PageRef>& pages() const { return pages_; }
  const LinkTargets& targets() const { return targets_; }

 private:
  std::vector<PageRef> pages_;
  LinkTargets targets_;
};

// The rule for one target, in one pass over the list; callers resolving
// many build a `LinkTargets`.
std::optional<PageRef> pick_link_target(std::string_view normalised_target,
                                        const std::vector<PageRef>& pages);

// The stored targets that resolve to `page` (one of `pages`): its title
// key and its path key, each only where the rule picks this page for it.
// At most two, none repeated.
std::vector<std::string> keys_naming(const PageRef& page, const std::vector<PageRef>& pages);

// One wikilink of a non-template page, with the block that carries it.
struct WikilinkRow {
  std::string target;   // the normalised match key
  std::string display;  // as indexed; empty when the row has none
  std::string rel_path;
  std::string title;
  std::uint32_t seq = 0;
  std::string block_type;
  std::string content;
  std::optional<std::string> anchor;  // the ^id the link names
  std::int64_t depth = 0;
  std::int64_t page_id = 0;  // the source page's row id
  std::int64_t link_id = 0;  // the link's row id
};

// Where each row goes in the order the wikilink rows are listed in: by
// source path (bytes), block position, then link row id, the order the
// indexer stored the links of one block in. `order[i]` is the index in
// `rows` of the i-th row; nothing when the rows are in that order already.
std::optional<std::vector<std::size_t>> wikilink_order(std::span<const WikilinkRow* const> rows);

// Every wikilink row by (source path, block position, then the store's
// order of the links of one block), template pages left out; the first
// failure is the store error, never a partial list.
Result<std::vector<WikilinkRow>> load_wikilink_rows(sqlstore::Connection& conn);
// The same, only the rows whose stored target is one of `targets` (at most
// two): through the target index, for the links to one page.
Result<std::vector<WikilinkRow>> load_wikilink_rows(sqlstore::Connection& conn,
                                                    std::span<const std::string> targets);
// The rows of the links no page answers, in two steps so that they can be
// read in parts: the unresolved links found from the index alone (each
// distinct target resolved once against `targets`), then the rows of a
// stretch of them (any run of `ids`, ordered as above on its own), so
// only the unresolved links' blocks are read.
struct UnresolvedLinks {
  std::vector<std::int64_t> ids;                                       // their row ids, ascending
  std::unordered_set<std::string, PathHash, std::equal_to<>> targets;  // their stored targets
  bool walk = false;  // most links stay unresolved: walk the table
};
Result<UnresolvedLinks> find_unresolved_links(sqlstore::Connection& conn,
                                              const LinkTargets& targets);
Result<std::vector<WikilinkRow>> load_unresolved_wikilink_rows(sqlstore::Connection& conn,
                                                               const UnresolvedLinks& links,
                                                               std::span<const std::int64_t> ids);

// A block reference looked up: the chosen page, and the block's position
// when the page has the anchor.
struct BlockRefHit {
  PageRef page;
  std::optional<std::uint32_t> seq;
};

// The page the normalised target names and the block on it carrying
// `anchor` (compared exactly); none when no page answers.
Result<std::optional<BlockRefHit>> find_block_ref(sqlstore::Connection& conn,
                                                  std::string_view normalised_page,
                                                  std::string_view anchor);

// One link row as the link graph reads it.
struct GraphLinkRow {
  std::string source;   // the linking page's rel_path
  bool is_tag = false;  // a tag row; every other kind is a wikilink
  std::string target;   // the normalised match key
  friend bool operator==(const GraphLinkRow&, const GraphLinkRow&) = default;
};

// Every link row by (source path, kind, target), template pages included;
// the first failure is the store error, never a partial list.
Result<std::vector<GraphLinkRow>> load_graph_link_rows(sqlstore::Connection& conn);

// The same rows for a whole graph, read without sorting them or their
// pages' paths: each names its source page by position in `pages` (every
// page, templates included, by rel_path) and its target by position in
// `targets`, where a target's text is kept once for each kind that links
// to it (a vault's links mostly share a few thousand targets, so the graph
// resolves each once).
struct GraphRows {
  struct Link {
    std::uint32_t source = 0;  // index into `pages`
    bool is_tag = false;
    std::uint32_t target = 0;  // index into `targets`
  };
  std::vector<PageRef> pages;
  std::vector<std::string> targets;
  std::vector<Link> links;
  bool read_in_parts = false;  // the wikilink rows came in ranges at once
};
// A vault of `from_pages` pages or more has its wikilink rows read in
// `parts` ranges of targets at once, each on a read-only connection beside
// `conn` (reading_helpers), when the read holds the store itself; the rows
// are those of one pass, which reads them whenever a range can't be read.
struct GraphReadSplit {
  std::size_t parts = 1;
  std::size_t from_pages = 2'000;
};
// `with_pages`, when given, is called once on this thread with the page
// list (the returned rows' `pages`): while the ranges are read when they
// are, after the rows otherwise. Whatever it keeps of the list's elements
// stays valid in the returned rows. What it throws is thrown from here.
using WithGraphPages = std::function<void(const std::vector<PageRef>&)>;
Result<GraphRows> load_graph_rows(sqlstore::Connection& conn, GraphReadSplit split = {},
                                  const WithGraphPages& with_pages = {});

// One block of a parsed page as block references see it.
struct PageBlockRow {
  std::uint32_t seq = 0;  // counted from 0 in document order
  std::string_view block_type;
  std::string content;
  std::optional<std::string> anchor;  // the trailing " ^id", if any
  friend bool operator==(const PageBlockRow&, const PageBlockRow&) = default;
};
std::vector<PageBlockRow> page_block_rows(std::span<const markdown::Block> blocks);
// [{"seq", "block_type", "content", "anchor"}, ...].
nlohmann::ordered_json to_json(const std::vector<PageBlockRow>& rows);

// ---- Transcription jobs ----

// Where a recording's transcription stands; the tokens are the ones the
// table's check admits.
class TranscriptPhase {
 public:
  enum Value : std::uint8_t { Pending, Running, Failed, Unavailable, NoSpeech, AwaitingCommit };

  constexpr TranscriptPhase(Value v) : value_(v) {}    // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  std::string_view token() const;
  // The phase whose token is exactly `text` (bytes, letter case included).
  static std::optional<TranscriptPhase> from_token(std::string_view text);

 private:
  Value value_;
};

// A transcription job row; its recording's path travels beside it.
struct TranscriptJob {
  TranscriptPhase phase = TranscriptPhase::Pending;
  std::optional<VoiceReasonSpec> reason;
  std::optional<std::uint32_t> progress;
  bool captured_here = false;
  bool guard_off = false;

  friend bool operator==(const TranscriptJob&, const TranscriptJob&) = default;
};

// ---- The handle ----

inline constexpr std::string_view kPoisonedMessage = "cache-db lock poisoned";
inline constexpr std::string_view kCorruptMessage = "cache DB corrupt; recreating and reindexing";
inline constexpr std::string_view kIndexUpdateFailed = "index update after file mutation failed";

// Whether an operation only reads or may write. A write's outcome is fed to
// the data root's disk-full mark when it failed or changed rows.
enum class Access : std::uint8_t { Read, Write };

class CacheDb {
 public:
  using Operation = std::function<Result<void>(sqlstore::Connection&)>;

  CacheDb(std::filesystem::path data_root, exhaustion::ExhaustionState exhaustion,
          std::shared_ptr<const IndexWriter> index, sqlstore::StoreSpec spec = store_spec());

  const std::filesystem::path& data_root() const { return data_root_; }
  const IndexWriter& index() const { return *index_; }
  // The disk-full record: a caller that writes through a read call (the
  // whole-vault reconcile, which alone knows whether it wrote) feeds it.
  const exhaustion::ExhaustionState& exhaustion() const { return exhaustion_; }

  // Runs `op` (a function of the connection giving a Result) on the vault's
  // connection, opening (and creating) the store on first use. An attempt
  // that fails with corruption is followed by one recovery, all under the
  // lock: the store is deleted, created afresh and rebuilt from the notes
  // under `root`, and `op` runs once more; that second outcome stands.
  // `changed` (when given) tells whether any attempt changed rows.
  template <class F>
  auto with_conn_recovering(std::string_view vault_id, const std::filesystem::path& root, F&& op,
                            Access access = Access::Read, bool* changed = nullptr) {
    return erase(std::forward<F>(op), [&](const Operation& run) {
      return run_call(vault_id, &root, run, access, Opening::Create, changed);
    });
  }

  // The same without any repair: the outcome as it comes.
  template <class F>
  auto with_conn(std::string_view vault_id, F&& op, Access access = Access::Read,
                 bool* changed = nullptr) {
    return erase(std::forward<F>(op), [&](const Operation& run) {
      return run_call(vault_id, nullptr, run, access, Opening::Create, changed);
    });
  }

  // What commands check before a plain call: the id names a store folder
  // that exists, or a configured vault; else Vault "unknown vault: <id>".
  Result<void> require_known_vault(std::string_view vault_id,
                                   const ConfiguredVaultLookup& is_configured) const;

  // ---- View state (plain calls; commands check the vault first) ----

  // The collapsed block keys of a note, in the store's order.
  Result<std::vector<std::string>> collapsed_keys(std::string_view vault_id,
                                                  std::string_view rel_path);
  // Collapses (inserts) or expands (deletes) one block; repeats change
  // nothing. Paths compare exactly.
  Result<void> set_collapsed(std::string_view vault_id, std::string_view rel_path,
                             std::string_view block_key, bool collapsed);
  // The playback position of an audio file; a negative stored value reads
  // as 0; none when never set.
  Result<std::optional<std::uint64_t>> playback_position(std::string_view vault_id,
                                                         std::string_view rel_path);
  // Stores the position, limited to the largest value the column holds.
  Result<void> set_playback_position(std::string_view vault_id, std::string_view rel_path,
                                     std::uint64_t position_ms);

  // ---- Capture witness (plain calls, no known-vault check) ----

  // Records that a capture was filed into `day`, now. An id already
  // recorded keeps its first time and day.
  Result<void> record_capture_witness(std::string_view vault_id, std::string_view capture_id,
                                      std::string_view day);
  Result<std::optional<std::string>> capture_witness_day(std::string_view vault_id,
                                                         std::string_view capture_id);
  // The latest filing time, none for an empty table.
  Result<std::optional<std::int64_t>> latest_capture_filed_ms(std::string_view vault_id);

  // ---- Transcription jobs (plain calls) ----

  // None when there is no row or its phase is not a known token. A stored
  // reason that can't be read is dropped with a warning; progress outside
  // 0..2^32-1 reads as none.
  Result<std::optional<TranscriptJob>> transcript_job(std::string_view vault_id,
                                                      std::string_view path);
  // Inserts the row or replaces every column of it.
  Result<void> put_transcript_job(std::string_view vault_id, std::string_view path,
                                  const TranscriptJob& job);
  Result<void> delete_transcript_job(std::string_view vault_id, std::string_view path);
  // Sets the progress of a running job; other phases are left alone.
  Result<void> set_running_progress(std::string_view vault_id, std::string_view path,
                                    std::uint32_t step);
  // Sets or clears the reason of a running job; other phases are left alone.
  Result<void> set_running_reason(std::string_view vault_id, std::string_view path,
                                  const std::optional<VoiceReasonSpec>& reason);
  // The pending and running rows, oldest first, each with its path; a row
  // whose phase is no known token is left out.
  Result<std::vector<std::pair<std::string, TranscriptJob>>> unfinished_transcript_jobs(
      std::string_view vault_id);

  // Closes the vault's connection and deletes its store with its journal and log.
  Result<void> discard_store(std::string_view vault_id);
  // Closes the vault's cached connection; the store stays. The next call
  // opens it again, at wherever its folder now is.
  Result<void> close_vault(std::string_view vault_id);

  // Every page as (rel_path, title), templates included, with its name
  // maps, by a recovering call of its own: the list embeds (and page
  // export) match targets against. The caller has looked the vault up and
  // run the reconcile guard; `root` is what a recreated store is rebuilt
  // from. The list read last is handed out again while the store file's
  // data version, which moves with every change committed to it by any
  // connection, is the one it was read at, and the vault's connection is
  // the one it was read through.
  Result<std::shared_ptr<const PageNames>> page_names(std::string_view vault_id,
                                                      const std::filesystem::path& root);

  // The path reconcile as a recovering call that never creates a store: a
  // vault without one (or whose store folder is gone by the recovery) is
  // left alone and the call succeeds. A present but empty list of paths
  // succeeds at once.
  Result<void> reconcile_paths(std::string_view vault_id, const std::filesystem::path& root,
                               const ReconcileScope& scope);

  // ---- Index upkeep after the program's own file mutations ----

  // Re-indexes one page in a transaction of its own.
  Result<void> index_page_in_transaction(sqlstore::Connection& conn, std::string_view rel_path,
                                         std::string_view text) const;
  // Re-indexes one page; true when rows changed (always, for a page that
  // was indexed: its rows are written afresh).
  Result<bool> reindex_page(std::string_view vault_id, const std::filesystem::path& root,
                            std::string_view rel_path, std::string_view text);
  // A new journal day page; a failure is logged, not returned.
  void reindex_for_journal(std::string_view vault_id, const std::filesystem::path& root,
                           std::string_view rel_path, std::string_view text);
  // A note moved or renamed: its rows and collapsed blocks follow it. The
  // text is none when the moved file can't be read as UTF-8. A failure is
  // logged, not returned.
  void reindex_moved_note(std::string_view vault_id, const std::filesystem::path& root,
                          std::string_view old_path, std::string_view new_path,
                          const std::optional<std::string>& text);
  // A folder moved: each pair as one note move, as far as the shorter of the
  // two lists reaches; each pair commits alone and the first failure stops
  // the walk. A failure is logged, not returned.
  void reindex_moved_paths(std::string_view vault_id, const std::filesystem::path& root,
                           const std::vector<std::pair<std::string, std::string>>& moves,
                           const std::vector<std::optional<std::string>>& texts);
  // Deleted notes lose their rows and collapsed blocks, each path in its own
  // transaction; the first failure stops the walk. Logged, not returned.
  void remove_deleted_paths(std::string_view vault_id, const std::filesystem::path& root,
                            const std::vector<std::string>& paths);

 private:
  enum class Opening : std::uint8_t {
    // Open the store, creating folder and file as needed.
    Create,
    // Only an existing store; the recovery may create the file in its
    // existing folder. No store is a success without running anything.
    ExistingOnly,
  };
  using Connections = std::unordered_map<std::string, sqlstore::Connection>;

  // Wraps a typed operation into an Operation and hands its value back.
  template <class F, class Call>
  static auto erase(F&& op, Call&& call) {
    using R = std::invoke_result_t<F&, sqlstore::Connection&>;
    std::optional<R> out;
    Result<void> done = call(Operation([&](sqlstore::Connection& conn) -> Result<void> {
      out.emplace(op(conn));
      if (!out->has_value()) return std::unexpected(out->error());
      return {};
    }));
    if (!done) return R(std::unexpected(std::move(done.error())));
    if (!out)
      return R(std::unexpected(
          CommandError::io(IoError(IoErrorKind::Other, "the cache operation was not run"))));
    return std::move(*out);
  }

  // `root` null: a plain call. Returns success without running `op` only
  // for an absent store under Opening::ExistingOnly.
  Result<void> run_call(std::string_view vault_id, const std::filesystem::path* root,
                        const Operation& op, Access access, Opening opening, bool* changed);
  // The vault's connection from the map, opening it when missing; none for
  // an absent store when `existing_only`.
  Result<sqlstore::Connection*> connection(Connections& conns, std::string_view vault_id,
                                           Opening opening, bool recovering);
  Result<void> discard_locked(Connections& conns, std::string_view vault_id);
  void log_update_failure(std::string_view vault_id, const Result<void>& result) const;

  std::filesystem::path data_root_;
  exhaustion::ExhaustionState exhaustion_;
  std::shared_ptr<const IndexWriter> index_;
  sqlstore::StoreSpec spec_;
  base::PoisonMutex<Connections> connections_;
  // The page list last read per vault and the data version it was read at;
  // touched only under the connections' lock, and dropped whenever the
  // vault's connection is opened, replaced or closed.
  struct KeptNames {
    std::uint32_t data_version = 0;
    std::shared_ptr<const PageNames> names;
  };
  std::unordered_map<std::string, KeptNames> kept_names_;
};

// Inside the caller's transaction, the move of one note: the old rows go,
// the new path is indexed from `text` (none: unreadable as text, so no rows
// under the new path either), the collapsed blocks follow.
Result<void> move_page(sqlstore::Connection& conn, const IndexWriter& index,
                       std::string_view old_path, std::string_view new_path,
                       const std::optional<std::string>& text);
// Inside the caller's transaction: collapsed blocks stored under the new
// path are dropped, then those of the old path move to it.
Result<void> follow_view_state(sqlstore::Connection& conn, std::string_view old_path,
                               std::string_view new_path);
// Inside the caller's transaction: the note's index rows and its collapsed
// blocks go (a note that is gone keeps no view state).
Result<void> forget_page(sqlstore::Connection& conn, const IndexWriter& index,
                         std::string_view rel_path);
// A deleted note in a transaction of its own: its index rows and its
// collapsed blocks go.
Result<void> remove_path_in_transaction(sqlstore::Connection& conn, const IndexWriter& index,
                                        std::string_view rel_path);

}  // namespace nolvi::kernel::cache_db

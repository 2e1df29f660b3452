#pragma once

// A wikilink names a page by text; which page answers is decided at read
// time against the current pages, never stored. The page-name list is
// loaded once per request and every link of the request is resolved
// against it:
//
//   auto pages = cache_db::load_page_names(conn);
//   cache_db::LinkTargets targets(*pages);
//   const PageRef* page = targets.pick(markdown::normalize_page("Plan"));
//
// Also here: the wikilink rows of the index with the blocks that carry
// them, block references, and the blocks of a parsed page as block
// references see them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/kernel/cache_db/queries.hpp"
#include "client/kernel/cache_db/store.hpp"

namespace nolvi::markdown {
struct Block;
}  // namespace nolvi::markdown

namespace nolvi::kernel::cache_db {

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

}  // namespace nolvi::kernel::cache_db

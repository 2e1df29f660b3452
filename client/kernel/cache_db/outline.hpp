#pragma once

// The outline skeleton of a vault's pages, read from the page index in its
// cache store: the list items and headed blocks that context trails climb
// through, for the whole vault at once or only for the pages a reply shows.
//
//   auto outline = cache_db::load_outline_rows(conn);  // rel_path -> rows
//   cache_db::add_outline_rows(conn, starts, map);      // only what trails reach

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/kernel/cache_db/store.hpp"

namespace nolvi::kernel::cache_db {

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

}  // namespace nolvi::kernel::cache_db

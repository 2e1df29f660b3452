#pragma once

// The link rows of a vault's page index as the link graph reads them:
// sorted rows by source page, kind and target, or a whole graph's rows
// read unsorted, pages and targets named by position, in ranges at once
// on a large vault.
//
//   auto rows = cache_db::load_graph_rows(conn, cache_db::GraphReadSplit{.parts = 4});
//   for (const auto& link : rows->links) use(rows->pages[link.source], rows->targets[link.target]);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/kernel/cache_db/queries.hpp"
#include "client/kernel/cache_db/store.hpp"

namespace nolvi::kernel::cache_db {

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
// A vault of `from_pages` pages or more has its link rows read on
// read-only connections beside `conn` (reading_helpers), the wikilinks in
// `parts` ranges of targets, all at once and beside the page list read on
// `conn`, when the read holds the store in a read transaction, its own or
// its caller's (never inside a write); the rows are those of one pass,
// which reads them whenever a range can't be read.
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

}  // namespace nolvi::kernel::cache_db

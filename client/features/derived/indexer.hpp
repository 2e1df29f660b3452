#pragma once

#include <cstdint>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/kernel/cache_db/queries.hpp"
#include "sqlstore/connection.hpp"

// The page indexer: the one writer of the index rows of a vault's cache
// store (`pages`, `blocks`, `links`, `blocks_fts`). Its calls run on the
// caller's transaction.
//
//   derived::index_page(conn, "notes/Plan.md", text);
namespace nolvi::features::derived {

// Replaces every index row of `rel_path` with rows derived from `text`
// (known to be UTF-8), on the caller's transaction.
Result<void> index_page(sqlstore::Connection& conn, std::string_view rel_path,
                        std::string_view text);
// Removes every index row of `rel_path` (full-text entries, links, blocks,
// then the page, as the foreign keys require); a path without rows is left
// alone.
Result<void> remove_page(sqlstore::Connection& conn, std::string_view rel_path);
// Every page as (rel_path, title), by rel_path.
using kernel::cache_db::list_page_titles;

namespace links {

// Writes the link and tag rows of one block (neither rule, code nor raw)
// of the page with row id `page_id`.
Result<void> index_block_refs(sqlstore::Connection& conn, std::int64_t page_id,
                              std::int64_t block_id, std::string_view content);

}  // namespace links

}  // namespace nolvi::features::derived

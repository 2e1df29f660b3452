#pragma once

// The cache store's term rows as text, for tests that compare them with
// what the full-text index lists: one line a row, "term|freq|length|block",
// in the tables' order, as sql_rows writes a query's rows.
//
//   EXPECT_EQ(term_rows(conn), sql_rows(conn, "SELECT term, freq, ... ORDER BY 1, 2, 3, 4"));

#include <fmt/format.h>

#include <string>

#include <gtest/gtest.h>

#include "client/kernel/cache_db/search_rank.hpp"

namespace nolvi::test {

inline std::string term_rows(sqlstore::Connection& conn) {
  auto rows = kernel::cache_db::read_term_rows(conn);
  EXPECT_TRUE(rows.has_value()) << rows.error().text();
  if (!rows) return {};
  std::string out;
  for (const auto& row : *rows) {
    out += fmt::format("{}|{}|{}|{}\n", row.term, row.freq, row.length, row.block_id);
  }
  return out;
}

}  // namespace nolvi::test

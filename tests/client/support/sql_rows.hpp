#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sqlstore/connection.hpp"

namespace nolvi::test {

// Every row of a query, one line each with its columns joined by "|" (NULL
// written as "NULL").
inline std::string sql_rows(sqlstore::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return {};
  std::string out;
  for (;;) {
    auto more = st->step();
    EXPECT_TRUE(more.has_value()) << sql << ": " << more.error().text();
    if (!more || !*more) break;
    int n = sqlite3_column_count(st->handle());
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += "|";
      out += st->column_text(i).value_or("NULL");
    }
    out += "\n";
  }
  return out;
}

}  // namespace nolvi::test

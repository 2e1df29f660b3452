#pragma once

#include <sqlite3.h>

#include <fmt/format.h>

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

// A store's whole content as SQLite's .dump lists it: the schema, then every
// row of every table in its stored order, each value written out in full
// (text quoted, blobs in hex, reals to the last digit). Two stores answer
// the same text exactly when they hold the same.
inline std::string sql_dump(sqlstore::Connection& conn) {
  std::string out = sql_rows(conn, "PRAGMA user_version");
  out += sql_rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  const std::string tables =
      sql_rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::size_t start = 0;
  while (start < tables.size()) {
    const std::size_t end = tables.find('\n', start);
    const std::string table = tables.substr(start, end - start);
    start = end + 1;
    out += "-- " + table + "\n";
    auto st = conn.prepare("SELECT * FROM \"" + table + "\"");
    EXPECT_TRUE(st.has_value()) << table;
    if (!st) continue;
    for (;;) {
      auto more = st->step();
      EXPECT_TRUE(more.has_value()) << table;
      if (!more || !*more) break;
      sqlite3_stmt* raw = st->handle();
      for (int i = 0; i < sqlite3_column_count(raw); ++i) {
        if (i > 0) out += ",";
        switch (sqlite3_column_type(raw, i)) {
          case SQLITE_NULL: out += "NULL"; break;
          case SQLITE_INTEGER: out += std::to_string(sqlite3_column_int64(raw, i)); break;
          case SQLITE_FLOAT: out += fmt::format("{:.17g}", sqlite3_column_double(raw, i)); break;
          case SQLITE_TEXT:
            out += "'";
            out.append(reinterpret_cast<const char*>(sqlite3_column_text(raw, i)),
                       static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
            out += "'";
            break;
          default: {
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(raw, i));
            out += "X'";
            for (int b = 0; b < sqlite3_column_bytes(raw, i); ++b) {
              out += fmt::format("{:02X}", bytes[b]);
            }
            out += "'";
          }
        }
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace nolvi::test

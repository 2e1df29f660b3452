#pragma once
// Small pieces the relay benchmarks share: numbered 16-byte ids (a tag
// byte, then the number in the last three bytes), and a statement run on
// a bare SQLite connection that throws on failure, for the benchmarks'
// floors of the same rows in SQLite alone.
//
//   const auto page = bench::relay::numbered_id(0xb0, 17);
//   bench::relay::exec_or_throw(db, "BEGIN");

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "relay/store/common.hpp"

namespace bench::relay {

inline nolvi::relay::Id16 numbered_id(std::uint8_t tag, int n) {
  nolvi::relay::Id16 id{};
  id[0] = tag;
  id[13] = static_cast<std::uint8_t>(n >> 16);
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

inline void exec_or_throw(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(e);
  }
}

}  // namespace bench::relay

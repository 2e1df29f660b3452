#include "relay/store/sqlite_schema.hpp"

namespace nolvi::relay::sqlite_schema {
namespace {

constexpr const char* kV1 = R"sql(CREATE TABLE relay_meta (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

}  // namespace

std::vector<sqlstore::Migration> migrations() {
  return {*sqlstore::Migration::parse("V1__relay_meta", kV1)};
}

}  // namespace nolvi::relay::sqlite_schema

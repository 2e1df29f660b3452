#pragma once

// A cache store in a temporary folder that the real page indexer fills, for
// the tests of what is read back from the index.
//
//   class MyTest : public test::IndexedStore {};
//   page("Plans.md", "- [ ] task\n");        // then query *conn_

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "client/features/derived/derived.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::derived::test {

class IndexedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = kernel::cache_db::open_at(dir_ / "cache.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    conn_.emplace(std::move(*opened));
  }

  void page(std::string_view rel_path, std::string_view text) {
    auto done = index_page(*conn_, rel_path, text);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  test_support::TempDir dir_;
  std::optional<sqlstore::Connection> conn_;
};

}  // namespace nolvi::features::derived::test

#include "client/features/view_state/view_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/features/derived/derived.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::view_state {
namespace {

// The view state of one configured vault, kept in a store under a
// temporary data root.
class ViewState : public ::testing::Test {
 protected:
  test::TempDir data;
  kernel::exhaustion::ExhaustionState exhaustion;
  std::shared_ptr<CacheDb> cache =
      std::make_shared<CacheDb>(data.path(), exhaustion, derived::index_writer());
  ConfiguredVaultLookup lookup = [](std::string_view id) -> Result<bool> { return id == "v1"; };
};

// A key no page can have is refused like a page path, and nothing is kept
// under it; a page path, whether or not the file exists, is kept.
TEST_F(ViewState, KeysMustBePagePaths) {
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "a/";
  const std::string keys[] = {"../x.md", std::string("a\0.md", 5), "/etc/x.md", "a//b.md", "",
                              huge};
  for (const std::string& rel : keys) {
    SCOPED_TRACE(rel.substr(0, 16));
    for (const Result<void>& r : {set_collapsed(*cache, lookup, "v1", rel, "k", true),
                                  set_position(*cache, lookup, "v1", rel, 5)}) {
      ASSERT_FALSE(r.has_value());
      ASSERT_NE(r.error().io_error(), nullptr);
      EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::InvalidFilename);
      EXPECT_LT(r.error().message().size(), 400u);
    }
    EXPECT_FALSE(collapsed(*cache, lookup, "v1", rel).has_value());
    EXPECT_FALSE(position(*cache, lookup, "v1", rel).has_value());
  }
  ASSERT_TRUE(set_collapsed(*cache, lookup, "v1", "notes/a.md", "k", true));
  ASSERT_TRUE(set_position(*cache, lookup, "v1", "assets/r.ogg", 7));
  EXPECT_EQ(*collapsed(*cache, lookup, "v1", "notes/a.md"), platform::shell::Json::array({"k"}));
  EXPECT_EQ(*position(*cache, lookup, "v1", "assets/r.ogg"), 7);
  // The vault is still checked first.
  EXPECT_EQ(set_collapsed(*cache, lookup, "v2", "../x.md", "k", true).error().message(),
            "vault error: unknown vault: v2");
}

}  // namespace
}  // namespace nolvi::features::view_state

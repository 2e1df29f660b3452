#include "markdown/normalize.hpp"

#include <gtest/gtest.h>

namespace nolvi::markdown {
namespace {

TEST(NormalizePage, TrimsUnicodeWhiteSpaceAndLowersByTheFullMapping) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {" Project Plan ", "project plan"},
      // No-break space and ideographic space are White_Space; the inner one
      // stays.
      {"\u00a0Plan\u3000A\u2003", "plan\u3000a"},
      {"Work/Alpha", "work/alpha"},
      // A final capital sigma lowers to the final form, an inner one to the
      // ordinary form.
      {"ΟΔΟΣ", "οδος"},
      {"ΣΟΦΙΑ", "σοφια"},
      // Dotted capital I lowers to i and a combining dot.
      {"\u0130stanbul", "i\u0307stanbul"},
      {"  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_page(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nolvi::markdown

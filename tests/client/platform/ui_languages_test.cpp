/*
 * Sets four locale variables in a forked child for each case and compares the list from
 * preferred_ui_languages there, passing the verdict back as the exit status.
 */
#include "client/platform/ui_languages.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/support/child_process.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::platform {
namespace {

// An empty optional means the variable is unset, an empty string that it is set to nothing.
struct Env {
  std::optional<std::string> language, lc_all, lc_messages, lang;
};

// Each case in its own process: the environment is process-wide.
TEST(PreferredUiLanguages, FromTheLocaleEnvironment) {
  struct Case {
    Env env;
    std::vector<std::string> expected;
  };
  // In the second case the gap in LANGUAGE is dropped, the empty LC_ALL yields to LC_MESSAGES, and
  // LANG is not reached. In the third, C and POSIX are passed over everywhere, leaving fr and then
  // LANG.
  const Case cases[] = {
      {{"pt_BR:fr_CA:en_US", {}, {}, {}}, {"pt_BR", "fr_CA", "en_US"}},
      {{"pt_BR::fr", "", "de_DE.UTF-8", "es_ES.UTF-8"}, {"pt_BR", "fr", "de_DE.UTF-8"}},
      {{"C:fr:POSIX", "C", "POSIX", "es_ES.UTF-8"}, {"fr", "es_ES.UTF-8"}},
      {{{}, "de_AT", {}, "fr_FR"}, {"de_AT"}},
      {{"", {}, {}, {}}, {}},
      {{{}, {}, {}, {}}, {}},
  };
  test::TempDir tmp;
  for (const Case& c : cases) {
    auto result = test::run_child(tmp.path(), [&] {
      auto put = [](const char* name, const std::optional<std::string>& v) {
        if (v)
          ::setenv(name, v->c_str(), 1);
        else
          ::unsetenv(name);
      };
      put("LANGUAGE", c.env.language);
      put("LC_ALL", c.env.lc_all);
      put("LC_MESSAGES", c.env.lc_messages);
      put("LANG", c.env.lang);
      // A failed expectation in the child would stay in its copy of memory.
      return preferred_ui_languages() == c.expected ? 0 : 1;
    });
    EXPECT_EQ(result.status, 0) << ::testing::PrintToString(c.expected);
  }
}

}  // namespace
}  // namespace nolvi::platform

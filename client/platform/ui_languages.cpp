/*
 * Collects language names from the locale environment into a list in order of preference, without
 * parsing or checking them. Duplicates stay in, and the list is empty when no variable names a
 * language.
 */
#include "client/platform/ui_languages.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace nolvi::platform {
namespace {

// "C" and "POSIX" are the locale without a language.
bool names_a_language(std::string_view value) {
  return !value.empty() && value != "C" && value != "POSIX";
}

}  // namespace

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> out;
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      std::string_view item = rest.substr(0, rest.find(':'));
      if (names_a_language(item)) out.emplace_back(item);
      // The extra one drops the colon, and the minimum covers the last item, which has none:
      // "de:en" loses 3 characters, then min(2, 3) = 2.
      rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && names_a_language(value)) {
      out.emplace_back(value);
      break;
    }
  }
  return out;
}

}  // namespace nolvi::platform

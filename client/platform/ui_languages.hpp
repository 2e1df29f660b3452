#pragma once

#include <string>
#include <vector>

// The user's preferred interface languages, as the system reports them.
// Linux has no list of preferred interface languages like Windows; the
// locale environment stands in for one. Every call reads the environment
// afresh. What the names mean is the caller's business (kernel/locale).
namespace nolvi::platform {

// The entries of `LANGUAGE` (separated by ':'), then the first of `LC_ALL`,
// `LC_MESSAGES` and `LANG` that counts, in that order. A value that is
// unset, empty, "C" or "POSIX" names no language and is skipped, in the
// list and among the three variables alike.
std::vector<std::string> preferred_ui_languages();

}  // namespace nolvi::platform

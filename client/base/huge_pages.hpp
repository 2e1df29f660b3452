#pragma once

// Huge pages for large buffers about to be filled, as the client's own
// layers name it: the helper itself lives in the text library, where the
// page parser can reach it too.

#include "text/huge_pages.hpp"

namespace nolvi::base {

using text::advise_huge_pages;

}  // namespace nolvi::base

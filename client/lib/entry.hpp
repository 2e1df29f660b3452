#pragma once

#include <string>
#include <vector>

namespace nolvi::lib {

enum class Mode { ClipperHost, Doctor, Desktop };

// Picks the mode from the whole argument list (program name first).
Mode select_mode(const std::vector<std::string>& args);

// The process entry: picks the mode from the command line and runs it.
// Returns the process exit status (the desktop mode does not return).
int main_entry(int argc, char** argv);

}  // namespace nolvi::lib

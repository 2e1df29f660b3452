#pragma once

namespace nolvi::lib {

// The process entry: picks the mode from the command line and runs it.
// Returns the process exit status.
int main_entry(int argc, char** argv);

}  // namespace nolvi::lib

#include "client/lib/entry.hpp"

#include <cstdio>

namespace nolvi::lib {

int main_entry(int, char**) {
  std::printf("nolvi %s\n", NOLVI_VERSION);
  return 0;
}

}  // namespace nolvi::lib

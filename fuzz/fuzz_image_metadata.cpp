// Metadata removal over any bytes: the PNG, JPEG and WebP walkers give a
// rewritten container or "unreadable", never a crash; what they write reads
// again, and a second pass finds nothing more to take away.
#include <cstdlib>

#include "client/features/files/paste/metadata.hpp"

using namespace nolvi::features::files::paste::metadata;

namespace {

using Walker = std::optional<Stripped> (*)(ByteView);

void check(Walker walker, ByteView input, bool reinserts) {
  auto first = walker(input);
  if (!first || first->removed == 0) return;
  if (first->bytes.empty()) std::abort();
  auto second = walker(first->bytes);
  if (!second) std::abort();
  // The JPEG walker puts the orientation back in a fresh APP1 that a
  // second pass removes and writes again, byte for byte.
  if (second->removed != 0 && !(reinserts && second->bytes == first->bytes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  check(strip_png, input, false);
  check(strip_jpeg, input, true);
  check(strip_webp, input, false);
  return 0;
}

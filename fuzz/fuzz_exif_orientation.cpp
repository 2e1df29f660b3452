// The EXIF Orientation reader and the header reader over any bytes: every
// offset stays inside the input, and a header read never claims a zero side.
#include <cstdlib>

#include "client/platform/image/image.hpp"

using namespace nolvi::platform::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  (void)read_exif_orientation(input);
  if (auto header = read_header(input); header && (header->width == 0 || header->height == 0)) {
    std::abort();
  }
  return 0;
}

#pragma once

// Asking the system for huge pages over a large buffer about to be filled.
//
// Buffers of several mebibytes about to be filled (a long call line, a
// large page read from disk, the bytes read out of a call, the block list
// of a large page being parsed) come fresh from the system, and filling
// them takes a page fault for every 4 KiB page of them: thousands for one
// large page, a large share of the time its save or parse takes. Asking
// for huge pages over the buffer turns each 2 MiB of it into one fault
// where the system has them to give. Call it on the buffer's room before
// its bytes are written; it only advises, and does nothing to a buffer
// smaller than a huge page or on a system without them.

#include <cstddef>

namespace nolvi::text {

void advise_huge_pages(void* data, std::size_t size);

}  // namespace nolvi::text

// Relay answers as the relay client reads them: every top-level record
// reader, the history frame decoder and the relay origin check end in a
// value or an error.
#include <cstdint>
#include <string_view>

#include "fuzz/relay_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nolvi::fuzzing::read_relay_records(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

// Writes the generated whisper model of the test suite to the path given,
// for end-to-end tests that serve it as a download:
//
//   nolvi-tiny-model /tmp/x/tiny.bin

#include <cstdio>
#include <filesystem>

#include "tests/client/features/voice/transcribe/engine/tiny_model.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: nolvi-tiny-model PATH\n", stderr);
    return 2;
  }
  nolvi::test_support::write_tiny_model(std::filesystem::path(argv[1]));
  return 0;
}

#include "client/lib/socket_location.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace nolvi::lib {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001B3ull;
  }
  return h;
}

std::optional<std::filesystem::path> runtime_dir() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

std::filesystem::path command_socket_path(const std::filesystem::path& data_root,
                                          const std::filesystem::path& state_dir,
                                          const std::optional<std::filesystem::path>& runtime) {
  std::string name = fmt::format("nolvi-{:016x}.sock", fnv1a64(data_root.native()));
  return (runtime ? *runtime / "nolvi" : state_dir) / name;
}

}  // namespace nolvi::lib

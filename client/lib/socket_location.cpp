#include "client/lib/socket_location.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "client/kernel/fs/names.hpp"

namespace nolvi::lib {

std::optional<std::filesystem::path> runtime_dir() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

std::filesystem::path command_socket_path(const std::filesystem::path& data_root,
                                          const std::filesystem::path& state_dir,
                                          const std::optional<std::filesystem::path>& runtime) {
  std::string name = fmt::format("nolvi-{:016x}.sock", base::fnv1a64(data_root.native()));
  return (runtime ? *runtime : state_dir) / "nolvi" / name;
}

}  // namespace nolvi::lib

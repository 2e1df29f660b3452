#include "client/kernel/config/location.hpp"

#include "client/platform/known_folders.hpp"

namespace nolvi::kernel::config {

paths::LocationSources config_file_sources() {
  return {paths::env_override("NOLVI_CONFIG"), platform::local_app_data()};
}

Result<std::filesystem::path> resolve_config_file(const paths::LocationSources& sources) {
  if (sources.override_path) return *sources.override_path;
  if (sources.platform) return *sources.platform / "nolvi" / "config.toml";
  return std::unexpected(CommandError::config("no config directory"));
}

}  // namespace nolvi::kernel::config

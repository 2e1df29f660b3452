#include "client/features/watch/watch.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::watch::batch {

void reload_config(platform::shell::App&) {}

void trigger_capture_drain(platform::shell::App&, const std::optional<std::string>&,
                           const std::optional<std::filesystem::path>&) {}

void drain_inbox_task(platform::shell::App&, const std::string&, const std::filesystem::path&) {}

}  // namespace nolvi::features::watch::batch

#include "client/features/lifecycle/lifecycle.hpp"

namespace nolvi::features::lifecycle {

Result<std::unique_ptr<Transition>> record_in_app_transition(
    const platform::shell::StateRegistry& states, std::string_view vault_id,
    const std::filesystem::path& root) {
  auto source = states.try_get<TransitionSource>();
  if (!source) return std::unique_ptr<Transition>();
  return source->begin(vault_id, root);
}

}  // namespace nolvi::features::lifecycle

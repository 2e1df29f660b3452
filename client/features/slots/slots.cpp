#include "client/features/slots/slots.hpp"

#include "client/features/history/capture/capture.hpp"

namespace nolvi::features::slots {

void follow_rename(history::db::HistoryDb* history, kernel::recovery::RecoveryStore*,
                   std::string_view vault_id, std::string_view from, std::string_view to) {
  if (history != nullptr) history::capture::follow_rename(*history, vault_id, from, to);
}

void follow_rename(history::db::HistoryDb* history, kernel::recovery::RecoveryStore*,
                   std::string_view vault_id,
                   std::span<const history::capture::RenamedPath> renames) {
  if (history != nullptr) history::capture::follow_renames(*history, vault_id, renames);
}

}  // namespace nolvi::features::slots

// A vault's sync store that won't open, told apart by what the user can do.

#include "client/features/sync/db/store.hpp"
#include "client/features/sync/seat/seat.hpp"

namespace nolvi::features::sync::seat {

CommandError classify_presence(CommandError error) {
  for (const CommandError* link = &error; link != nullptr; link = link->source()) {
    const IoError* io = link->io_error();
    if (io == nullptr) continue;
    switch (db::store_open_verdict(*io)) {
      case db::StoreOpenVerdict::NewerBuild: return CommandError::sync_data_newer_build();
      case db::StoreOpenVerdict::Divergent: return CommandError::sync_data_divergent();
      case db::StoreOpenVerdict::Other: break;
    }
  }
  return error;
}

}  // namespace nolvi::features::sync::seat

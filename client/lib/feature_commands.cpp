/*
 * Joins the command lists of the separate features into one vector, so that the dispatcher needs
 * to know none of them by name. Each element is a span, a view that owns nothing: building the
 * vector copies no binding, and the arrays behind the spans must live for as long as anyone reads
 * them. Nothing is checked here. Names are matched against the command table when the dispatcher
 * binds the lists, on the first call of handler_of, so a wrong or doubled name shows up as a crash
 * at that point and not while this vector is being built.
 */
#include "client/lib/feature_commands.hpp"

#include "client/features/activity/activity.hpp"
#include "client/features/appearance/appearance.hpp"
#include "client/features/assets/assets.hpp"
#include "client/features/clipboard/clipboard.hpp"
#include "client/features/clipper/clipper.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/diagnostics/diagnostics.hpp"
#include "client/features/editor/editor.hpp"
#include "client/features/explorer/explorer.hpp"
#include "client/features/export/export.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/features/files/dropped/dropped.hpp"
#include "client/features/files/files.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/features/history/commands/commands.hpp"
#include "client/features/keybindings/keybindings.hpp"
#include "client/features/modules/modules.hpp"
#include "client/features/notifications/notifications.hpp"
#include "client/features/recovery/recovery.hpp"
#include "client/features/session/session.hpp"
#include "client/features/storage/storage.hpp"
#include "client/features/sync/account/status/status.hpp"
#include "client/features/sync/asset_status/asset_status.hpp"
#include "client/features/sync/commands/channel.hpp"
#include "client/features/sync/commands/vaults.hpp"
#include "client/features/sync/devices/devices.hpp"
#include "client/features/sync/lifecycle/lifecycle.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "client/features/sync/recovery/requests/requests.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/sync/status/status.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/features/tasks/tasks.hpp"
#include "client/features/updates/updates.hpp"
#include "client/features/vault_commands/vault_commands.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/view_state/view_state.hpp"
#include "client/features/voice/player/player.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/features/voice/voice.hpp"

namespace nolvi::lib {

// One line per feature that answers commands.
std::vector<std::span<const platform::shell::CommandBinding>> feature_commands() {
  // A new feature needs its include above and its line here. Without the line its handlers are
  // never bound from this list, and handler_of gives null for its commands unless the dispatcher
  // has its own. Listing the same non-empty list twice crashes at binding, since its commands
  // already have handlers by then; for the same reason the order of the lines picks no winner
  // between two features. One namespace may give several lists, each needing a line: files has two
  // and sync::commands three. The export feature's namespace is page_export, unlike its folder.
  return {
      features::appearance::commands(),
      features::files::paste::commands(),
      features::diagnostics::commands(),
      features::modules::commands(),
      features::keybindings::commands(),
      features::editor::commands(),
      features::history::commands::commands(),
      features::view_state::commands(),
      features::clipboard::commands(),
      features::files::dropped::commands(),
      features::derived::commands(),
      features::files::commands(),
      features::files::operation_commands(),
      features::vaults::commands(),
      features::vault_commands::commands(),  // the vault list, creating and reopening
      features::tasks::commands(),
      features::files::capture::commands(),
      features::clipper::commands(),
      features::explorer::commands(),
      features::page_export::commands(),
      features::assets::commands(),
      features::voice::commands(),
      features::voice::recorder::commands(),
      features::voice::player::commands(),
      features::voice::transcribe::engine::commands(),
      features::voice::transcribe::commands(),
      features::activity::commands(),
      features::notifications::commands(),
      features::session::commands(),
      features::storage::commands(),
      features::recovery::commands(),
      features::sync::account::status::commands(),
      features::sync::lifecycle::commands(),
      features::sync::devices::commands(),
      features::sync::reachability::commands(),
      features::sync::scheduler::commands(),
      features::sync::commands::commands(),  // the account commands
      features::sync::commands::kit_and_reset_commands(),
      features::sync::commands::vault_commands(),
      features::sync::status::commands(),
      features::sync::transfer::commands(),
      features::sync::recovery::requests::commands(),
      features::sync::asset_status::commands(),
      features::updates::commands(),
  };
}

}  // namespace nolvi::lib

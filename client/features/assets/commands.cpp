/*
 * Connects the attachment command names to the functions that do the work. run_void reads the text
 * arguments, then the application state, and rejects the call at the first one it cannot get; only
 * after that does the work go to the blocking pool, and its result is answered on call.reply.
 * image_rendition_command follows the same steps on its own, because it also takes a number and
 * answers a value instead of null.
 */
#include <optional>
#include <string>
#include <utility>

#include "client/features/assets/assets.hpp"
#include "client/features/clipboard/clipboard.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/paths.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::assets {

namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

// The texts a command names, read before anything runs; none once the call
// is refused.
std::optional<std::vector<std::string>> texts(Invocation& call,
                                              std::initializer_list<std::string_view> keys) {
  // The values keep the order of `keys`; the handlers' a[0], a[1] and a[2] depend on it.
  std::vector<std::string> out;
  for (std::string_view key : keys) {
    auto value = args::required<std::string>(call, key);
    if (!value) {
      // The refusal is sent here, so a caller that gets none must return without answering again.
      call.reply.reject(value.error());
      return std::nullopt;
    }
    out.push_back(std::move(*value));
  }
  return out;
}

// Runs `body` on the blocking pool with the application state and answers
// null or the error.
template <class Body>
void run_void(Invocation&& call, std::initializer_list<std::string_view> keys, Body body) {
  // The work borrows `a`, `state` and the handler's captures by reference, so these must stay
  // alive until it has finished.
  auto a = texts(call, keys);
  if (!a) return;
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto done =
      platform::shell::run_blocking(call, [&]() -> Result<void> { return body(*state, *a); });
  platform::shell::answer(call.reply, done);
}

void delete_asset_command(Invocation&& call) {
  // Taken from `call` before it is handed on as an rvalue. It may be null, which is why it is
  // tested before use below.
  auto exhaustion = call.app == nullptr
                        ? nullptr
                        : call.app->states().try_get<kernel::exhaustion::ExhaustionState>();
  run_void(std::move(call), {"vaultId", "relPath"},
           [&](kernel::config::AppState& state, const std::vector<std::string>& a) {
             auto root = vaults::resolve_vault_root(state, a[0]);
             if (!root) return Result<void>(std::unexpected(std::move(root.error())));
             // The path of a trashed sidecar, if there is one, is dropped: the command answers
             // null either way.
             auto deleted =
                 asset_files::delete_asset_at(*root, a[1], &asset_files::asset_mentioned_in_notes);
             if (deleted) return Result<void>();
             // A disk-full failure marks the vault; a success changes nothing there.
             if (exhaustion) exhaustion->observe_result(std::string_view(a[0]), deleted);
             // The error is moved out last, because observe_result above still needs to see it
             // whole.
             return Result<void>(std::unexpected(std::move(deleted.error())));
           });
}

void copy_asset_image_command(Invocation&& call) {
  auto board = clipboard::app_board(call.app);
  run_void(std::move(call), {"vaultId", "relPath"},
           [&](kernel::config::AppState& state, const std::vector<std::string>& a) {
             return copy_asset_image(state, *board, a[0], a[1]);
           });
}

void share_asset_command(Invocation&& call) {
  run_void(std::move(call), {"vaultId", "relPath"},
           [](kernel::config::AppState& state, const std::vector<std::string>& a) {
             return share_asset(state, a[0], a[1]);
           });
}

// `dest` is passed on as the text that came in; save_asset_as decides through destination_of
// whether it is a path or a URL.
void save_asset_as_command(Invocation&& call) {
  run_void(std::move(call), {"vaultId", "relPath", "dest"},
           [](kernel::config::AppState& state, const std::vector<std::string>& a) {
             return save_asset_as(state, a[0], a[1], a[2]);
           });
}

void image_rendition_command(Invocation&& call) {
  auto a = texts(call, {"vaultId", "relPath"});
  if (!a) return;
  // Any 32-bit unsigned value passes at this level; no range is applied here.
  auto ceiling = args::required<std::uint32_t>(call, "ceiling");
  if (!ceiling) return void(call.reply.reject(ceiling.error()));
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto url = platform::shell::run_blocking(call, [&]() -> Result<Json> {
    auto made =
        rendition::image_rendition(*state, kernel::paths::data_dir(), (*a)[0], (*a)[1], *ceiling);
    if (!made) return std::unexpected(std::move(made.error()));
    // Null is a successful answer, meaning that there is no rendition for this image. Failures are
    // answered as errors instead.
    return *made ? Json(**made) : Json(nullptr);
  });
  platform::shell::answer(call.reply, std::move(url));
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"delete_asset", &delete_asset_command},       {"copy_asset_image", &copy_asset_image_command},
    {"share_asset", &share_asset_command},         {"save_asset_as", &save_asset_as_command},
    {"image_rendition", &image_rendition_command},
};

}  // namespace

// The table has static storage, so the span stays valid for as long as the program runs.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::assets

/*
 * Carries a paste from the page's arguments to its reply and gives the dispatcher the table of
 * commands. The handler unpacks the arguments, then runs the slow part on the blocking pool: type
 * check, settings, signature check, vault lookup, preparation and storing, in that order. The
 * first failure ends the paste and becomes the reply. Notices go to the activity feed only once
 * the picture is stored, just before the reply is resolved.
 */
#include "client/features/files/paste/handlers.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::files::paste {

namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

namespace {

// Steps 1 to 7 of a paste, on the blocking pool: the picture checked,
// prepared and stored.
Result<StoredAsset> paste(kernel::config::AppState& state,
                          const kernel::exhaustion::ExhaustionState* exhaustion,
                          const std::string& vault_id, Bytes bytes, const std::string& mime,
                          bool invert, const std::optional<std::string>& base) {
  // The order of these checks decides which error the page sees when several apply: an unsupported
  // type is reported before unreadable settings, and both before an unknown vault.
  const auto extension = extension_for_mime(mime);
  if (!extension) return std::unexpected(CommandError::image_unsupported());
  auto policy = PastePolicy::load(state, invert);
  if (!policy) return std::unexpected(std::move(policy.error()));
  if (!bytes_match_mime(mime, bytes)) return std::unexpected(CommandError::image_unsupported());
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::string stem = asset_stem(base);
  // Preparation and storing share one result so that the disk-full record observes the failure of
  // either. The earlier returns, for a bad type, settings or vault, never reach it.
  auto stored = [&]() -> Result<StoredAsset> {
    auto prepared = prepare_image(std::move(bytes), *extension, *policy);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return store_asset(*root, std::move(*prepared), stem);
  }();
  if (exhaustion != nullptr) exhaustion->observe_result(vault_id, stored);
  return stored;
}

}  // namespace

// Each failed argument rejects the call and returns at once, so the reply is answered a single
// time, with the first problem found.
void handlers::paste_image(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto bytes = args::required<std::vector<std::uint8_t>>(call, "bytes");
  if (!bytes) return void(call.reply.reject(bytes.error()));
  auto mime = args::required<std::string>(call, "mime");
  if (!mime) return void(call.reply.reject(mime.error()));
  auto invert = args::required<bool>(call, "invertOptimize");
  if (!invert) return void(call.reply.reject(invert.error()));
  auto base = args::optional<std::string>(call, "base");
  if (!base) return void(call.reply.reject(base.error()));
  auto state = app_state(call);
  if (!state) return void(call.reply.reject(state.error()));
  // A build without the disk-full record still pastes; it only has no
  // latch to feed.
  auto exhaustion =
      call.app ? call.app->states().try_get<kernel::exhaustion::ExhaustionState>() : nullptr;

  // The strings and the bytes are moved into the closure, which therefore doesn't lean on this
  // frame for them. It is mutable so that the picture can be moved on into the preparation instead
  // of copied.
  auto stored = platform::shell::run_blocking(
      call, [state = *state, exhaustion, vault_id = std::move(*vault_id), bytes = std::move(*bytes),
             mime = std::move(*mime), invert = *invert, base = std::move(*base)]() mutable {
        return paste(*state, exhaustion.get(), vault_id, std::move(bytes), mime, invert, base);
      });
  if (!stored) return platform::shell::answer(call.reply, stored.error());
  if (call.app != nullptr) post_notices(*call.app, stored->notices);
  call.reply.resolve(Json{{"rel", stored->asset.rel}, {"reused", stored->asset.reused}});
}

namespace {

// The array has static storage, so the span handed out by commands() stays valid for the life of
// the process.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"get_images_config", &handlers::get_images_config},
    {"set_images_config", &handlers::set_images_config},
    {"paste_image", &handlers::paste_image},
    {"hold_clipboard_image", &handlers::hold_clipboard_image},
    {"commit_paste_hold", &handlers::commit_paste_hold},
    {"release_paste_hold", &handlers::release_paste_hold},
    {"pasted_asset_name", &handlers::pasted_asset_name},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::files::paste

/*
 * Sends a staging file to the trash without reporting failure to the caller: if the move fails, a
 * warning is logged and the file is left for recovery to find.
 */
#include "client/base/log.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/platform/trash/trash.hpp"

namespace nolvi::features::voice::recorder {
namespace {
constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::recorder";
}  // namespace

void discard_unopened_staging(const std::filesystem::path& staging) {
  auto trashed = platform::trash::move_to_trash(staging);
  if (!trashed) {
    log::warn(kTarget, "an unopened recording's staging file stays for recovery",
              {{"error", trashed.error().message()}});
  }
}

}  // namespace nolvi::features::voice::recorder

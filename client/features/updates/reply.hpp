#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/features/appearance/appearance.hpp"
#include "client/features/updates/check.hpp"
#include "client/features/updates/config.hpp"
#include "client/features/updates/notes.hpp"
#include "client/features/updates/status.hpp"
#include "client/platform/shell/invocation.hpp"

// The whole update picture as the front end reads it.
//
//   auto reply = updates::status_reply(inputs, *state);
namespace nolvi::features::updates {

// The product site's page `path` for the interface language: "{site}/{path}",
// or "{site}/{code}/{path}" for another language than English.
std::string site_url(std::string_view site, appearance::UiLanguage language, std::string_view path);

// Everything get_update_status reads, gathered before the reply is built.
struct StatusInputs {
  const CurrentRelease* release = nullptr;
  appearance::UiLanguage language = appearance::UiLanguage::English;
  std::optional<clock::CheckRecord> record;
  config::UpdatesConfig config;
  std::optional<UpdateVersion> seen;
  std::uint64_t today = 0;
  bool check_runs = false;
};
// The whole update picture as the front end reads it.
platform::shell::Json status_reply(const StatusInputs& in, const UpdatesState& updates);

}  // namespace nolvi::features::updates

#pragma once

// What a note deletion asks before it moves a file under "assets/" to the
// Trash: whether a note of the vault mentions its name, as the attachment
// deletion asks. The attachments feature builds on this one, so it
// registers the question at start-up; without it the question is not
// asked.
//
//   app.states().manage(std::make_shared<files::AttachmentMentions>(
//       files::AttachmentMentions{&mentions::asset_mentioned_in_notes}));

#include <filesystem>
#include <functional>
#include <string_view>

#include "client/error/command_error.hpp"

namespace nolvi::features::files {

struct AttachmentMentions {
  std::function<Result<bool>(const std::filesystem::path& root, std::string_view name)> mentioned;
};

}  // namespace nolvi::features::files

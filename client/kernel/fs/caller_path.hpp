#pragma once

#include <filesystem>
#include <string_view>

#include "client/error/command_error.hpp"

// Paths of the user's file system that a caller hands in (a vault folder to
// open or create, a destination to export to), checked before anything acts
// on them. The system calls read a path up to its first NUL byte, so a text
// holding one would silently name a shorter path; a relative text would be
// taken from the program's working folder, which the caller neither sees
// nor chose; an overlong one would cost a walk of its whole length before
// the system refused it.
//
//   auto folder = fs::absolute_caller_path(args.path);  // InvalidPath, or the path
namespace nolvi::kernel::fs {

// The text as a path, or an `InvalidPath` refusal: a NUL byte ("a path
// can't contain a NUL character"), PATH_MAX bytes or more ("path too long:
// {}"), or not absolute ("not an absolute path: {}"), checked in that order.
// The refusals repeat at most the first `base::kEchoLimit` bytes of the text.
Result<std::filesystem::path> absolute_caller_path(std::string_view text);

}  // namespace nolvi::kernel::fs

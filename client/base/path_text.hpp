#pragma once
// How paths and other byte strings become text for logs and replies: the
// lossy UTF-8 reading (ill-formed sequences become U+FFFD), the validity
// check, FNV-1a 64 and the "path#" redaction that logs use in place of a
// path. Below everything else in the client, so logging can redact paths.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace nolvi::base {

// "path#" and the FNV-1a 64 hash of the path text in 16 lowercase hex digits.
std::string redacted_path(const std::filesystem::path& path);

// FNV-1a, 64 bits, over the bytes.
std::uint64_t fnv1a64(std::string_view bytes);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// A source file's name as the compiler gave it (`std::source_location`),
// relative to the repository root when it lies below it, so log lines don't
// carry the path of the build machine's checkout.
std::string_view source_relative_path(std::string_view file_name);

}  // namespace nolvi::base

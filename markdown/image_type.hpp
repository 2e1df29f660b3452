#pragma once

// The image types accepted from outside, named by their leading bytes and
// never by a file name.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace nolvi::markdown::files {

// "image/png", "image/jpeg", "image/gif" or "image/webp", tried in that order.
std::optional<std::string_view> sniff_image_mime(std::span<const std::byte> bytes);
std::optional<std::string_view> sniff_image_mime(std::string_view bytes);
// True when `mime` is exactly one of the four names and the bytes carry its signature.
bool has_image_signature(std::string_view mime, std::span<const std::byte> bytes);
bool has_image_signature(std::string_view mime, std::string_view bytes);

}  // namespace nolvi::markdown::files

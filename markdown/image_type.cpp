/*
 * Tells an image's type from its leading bytes. sniff_image_mime() tries the known names in turn
 * against has_image_signature(), which holds the signatures, and the byte-span overloads view the
 * same memory as text and forward to the text ones.
 */
#include "markdown/image_type.hpp"

#include <array>

namespace nolvi::markdown::files {

namespace {

// A name added here also needs a branch in has_image_signature(), or it will not match. Sniffing
// returns views of these literals, not of the input.
constexpr std::array<std::string_view, 4> kTypes = {"image/png", "image/jpeg", "image/gif",
                                                    "image/webp"};

std::string_view as_text(std::span<const std::byte> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

bool has_image_signature(std::string_view mime, std::string_view b) {
  if (mime == "image/png") return b.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8));
  if (mime == "image/jpeg") return b.starts_with("\xFF\xD8\xFF");
  if (mime == "image/gif") return b.starts_with("GIF87a") || b.starts_with("GIF89a");
  // Bytes 4 to 7, the RIFF size, are not compared. The length test comes first because substr(8,
  // 4) throws on input shorter than 8 bytes.
  if (mime == "image/webp")
    return b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP";
  return false;
}

bool has_image_signature(std::string_view mime, std::span<const std::byte> bytes) {
  return has_image_signature(mime, as_text(bytes));
}

std::optional<std::string_view> sniff_image_mime(std::string_view bytes) {
  for (std::string_view t : kTypes) {
    if (has_image_signature(t, bytes)) return t;
  }
  return std::nullopt;
}

std::optional<std::string_view> sniff_image_mime(std::span<const std::byte> bytes) {
  return sniff_image_mime(as_text(bytes));
}

}  // namespace nolvi::markdown::files

#pragma once

// RFC 4648 base64, the one encoder of the program: data URLs and rendition
// names in attachments, raw byte answers on the command channel.
//
//   std::string text = base::base64(bytes, base::kBase64Standard, /*pad=*/true);

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nolvi::base {

inline constexpr std::string_view kBase64Standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kBase64UrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The bytes in `alphabet`, with or without "=" padding.
std::string base64(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad);

}  // namespace nolvi::base

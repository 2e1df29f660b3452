#pragma once
// RFC 4648 Base64 in its two alphabets: the standard one with "=" padding
// (data addresses, digests in a security policy) and the URL-safe one,
// usually without padding (names made of digests).
//
//   std::string url = "data:image/png;base64," + base::base64(bytes);
//   std::string name = base::base64(digest, base::kBase64UrlSafe, false);

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nolvi::base {

inline constexpr std::string_view kBase64Standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kBase64UrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64(std::span<const std::uint8_t> bytes, std::string_view alphabet = kBase64Standard,
                   bool pad = true);
std::string base64(std::string_view bytes, std::string_view alphabet = kBase64Standard,
                   bool pad = true);

}  // namespace nolvi::base

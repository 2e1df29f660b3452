#pragma once
// RFC 4648 Base64 in its two alphabets: the standard one with "=" padding
// (data addresses, digests in a security policy, byte arguments and answers
// of the command channel) and the URL-safe one, usually without padding
// (names made of digests).
//
//   std::string url = "data:image/png;base64," + base::base64(bytes);
//   std::string name = base::base64(digest, base::kBase64UrlSafe, false);
//   std::optional<std::vector<std::uint8_t>> page = base::unbase64(text);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolvi::base {

inline constexpr std::string_view kBase64Standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kBase64UrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64(std::span<const std::uint8_t> bytes, std::string_view alphabet = kBase64Standard,
                   bool pad = true);
std::string base64(std::string_view bytes, std::string_view alphabet = kBase64Standard,
                   bool pad = true);

// The bytes of a text in the standard alphabet with its padding, as
// `base64` writes it: a length that is a multiple of four, "=" only at the
// end and only as much as the last group needs, no white space, and unused
// bits of the last group zero (so each byte string has one text). Anything
// else gives none.
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text);

}  // namespace nolvi::base

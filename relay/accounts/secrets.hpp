#pragma once

// The secrets of sign-in and how the relay keeps them: passwords (the
// client's auth hash) only as Argon2id strings with a salt per account,
// tokens and one-time codes only as SHA-256 digests.

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/store/store.hpp"

namespace nolvi::relay::secrets {

struct Argon2Cost {
  std::uint32_t memory_kib = 19'456;
  std::uint32_t time = 2;
  std::uint32_t parallelism = 1;
};

// The encoded Argon2id string ("$argon2id$v=19$m=...") of the password
// bytes under a fresh 32-byte salt; empty when hashing failed.
std::string hash_password(std::string_view password, const Argon2Cost& cost);
// Whether the password matches the encoded string.
bool check_password(std::string_view encoded, std::string_view password);

// 32 random bytes in standard base64.
std::string new_token();
// 8 random decimal digits.
std::string new_code();
// A random code for an invitation: 20 characters of base32.
std::string new_invitation();
Digest32 digest(std::string_view text);
Instance new_instance();

}  // namespace nolvi::relay::secrets

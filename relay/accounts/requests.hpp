#pragma once

// What the account routes share in reading a request and shaping an
// answer: member readers that answer 400 with a sentence, the typed
// refusals, and the answers of a busy bucket or a failing store. Internal
// to the accounts folder; other steps go through accounts.hpp.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/json/json.hpp"
#include "relay/server/server.hpp"

namespace nolvi::relay::requests {

// A member that is not what it must be answers 400 with a sentence.
template <class T>
using Read = std::expected<T, Answer>;

Answer bad(std::string_view why);
// 403 {"kind": kind[, "sentence": …]}.
Answer refusal(std::string_view kind, std::optional<std::string> sentence = std::nullopt);
Answer unauthorized();
Answer busy(int wait);
Answer store_trouble();

// Whether the text is exactly 64 lowercase hexadecimal digits.
bool is_hex64(std::string_view v);
// The SHA-256 of a capability given as 64 lowercase hexadecimal digits (the
// capability's bytes are wiped); nothing when the text is not that.
std::optional<std::array<std::uint8_t, 32>> capability_digest(std::string_view hex);
Read<std::string> read_email(const json::Json& body);
Read<std::string> read_hex64(const json::Json& body, const char* name);
Read<std::string> read_text(const json::Json& body, const char* name);
// A JSON array of numbers 0 to 255.
Read<std::vector<std::uint8_t>> read_bytes(const json::Json& body, const char* name);
// An id: a JSON array of exactly 16 numbers 0 to 255.
Read<std::array<std::uint8_t, 16>> read_id(const json::Json& body, const char* name);
// "account_verifier": 32 numbers, or absent or null.
Read<std::optional<std::vector<std::uint8_t>>> read_verifier(const json::Json& body);
// A device as POST /devices names it: "actor_id" below 2^64 and a "label"
// of at most 256 bytes.
struct DeviceFields {
  std::uint64_t actor = 0;
  std::string label;
};
Read<DeviceFields> read_device(const json::Json& body);
// An unsigned decimal without sign or leading zero, at most 2^64 - 1.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace nolvi::relay::requests

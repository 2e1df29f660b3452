#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "client/features/updates/version.hpp"

// The minisign signatures update files are checked with.
//
//   auto key = minisign::read_public_key(key_base64);
//   auto ok = minisign::verify(*key, signature_base64, bytes, version);
namespace nolvi::features::updates {

namespace minisign {

// A minisign public key: its 8-byte id and its Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};
// The key of a public-key file given as base64 text.
std::expected<PublicKey, std::string> read_public_key(std::string_view key_base64);
// Checks a signature file given as base64 text over `data`: the key id,
// the signature (over the data, or over its BLAKE2b-512 for a prehashed
// one), the global signature over the signature and the trusted comment,
// and a tab-separated "version:X.Y.Z" field of that comment equal to
// `version`. The error says which check failed.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view signature_base64,
                                        std::span<const std::uint8_t> data,
                                        const UpdateVersion& version);

}  // namespace minisign

}  // namespace nolvi::features::updates

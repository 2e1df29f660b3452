#pragma once
// Byte types shared by the sync's wire formats.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nolvi::sync_protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Id16 = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 24>;
using Digest = std::array<std::uint8_t, 32>;

using VaultId = Id16;
using PageId = Id16;

// Debug form of an optional byte in messages: None, or Some(7).
std::string option_text(std::optional<std::uint8_t> value);

}  // namespace nolvi::sync_protocol

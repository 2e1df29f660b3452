#pragma once
// Asset entries: the register that describes one attachment, and the
// 256-byte text cut used to bound texts sent to the relay.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sync-protocol/bytes.hpp"
#include "sync-protocol/frame_error.hpp"

namespace nolvi::sync_protocol::assets {

inline constexpr std::uint8_t ASSET_ENTRY_VERSION = 2;

// The coordinate of one asset register entry: the revision's counter and
// the actor that wrote it.
struct AssetRevision {
  std::uint64_t counter = 0;
  std::uint64_t actor = 0;
  friend auto operator<=>(const AssetRevision&, const AssetRevision&) = default;
};

struct AssetEntry {
  std::string path;  // the attachment's path in the vault
  Digest digest{};
  std::optional<Digest> second_digest;
  std::uint64_t size = 0;
  std::uint8_t flag = 0;
  friend bool operator==(const AssetEntry&, const AssetEntry&) = default;
};

Bytes encode_asset_entry(const AssetEntry& entry);

// Fails with "asset entry frame does not decode" or "unsupported asset entry
// version Some(n) (expected 2)". Bytes after the flag are ignored.
std::expected<AssetEntry, FrameError> decode_asset_entry(ByteView bytes);

// The longest prefix of at most 256 bytes that ends on a character boundary.
std::string truncate_256(std::string_view text);

}  // namespace nolvi::sync_protocol::assets

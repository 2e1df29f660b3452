/*
 * Writes and reads the record of one attachment, and cuts texts to 256 bytes. The record names no
 * fields, so reader and writer must keep the same order.
 */
#include "sync-protocol/assets.hpp"

#include "sync-protocol/compact.hpp"
#include "sync-protocol/reading.hpp"

namespace nolvi::sync_protocol::assets {
namespace {

compact::ReadResult<AssetEntry> read_entry(compact::Reader& r) {
  NOLVI_READ(path, r.text());
  NOLVI_READ(digest, r.fixed<32>());
  NOLVI_READ(has_second, r.tag());
  std::optional<Digest> second;
  if (has_second) {
    NOLVI_READ(d, r.fixed<32>());
    second = d;
  }
  NOLVI_READ(size, r.u64());
  NOLVI_READ(flag, r.u8());
  return AssetEntry{std::move(path), digest, second, size, flag};
}

}  // namespace

Bytes encode_asset_entry(const AssetEntry& entry) {
  compact::Writer w(ASSET_ENTRY_VERSION);
  w.text(entry.path);
  w.fixed(entry.digest);
  w.tag(entry.second_digest.has_value());
  if (entry.second_digest) w.fixed(*entry.second_digest);
  w.u64(entry.size);
  w.u8(entry.flag);
  return w.take();
}

std::expected<AssetEntry, FrameError> decode_asset_entry(ByteView bytes) {
  return decode_versioned(bytes, "asset entry", ASSET_ENTRY_VERSION, read_entry);
}

std::string truncate_256(std::string_view text) {
  if (text.size() <= 256) return std::string(text);
  // `text[i]` is the first byte left out; while it is a continuation byte, the cut moves left.
  // With a three-byte character at bytes 254 to 256, `i` stops at 254.
  std::size_t i = 256;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return std::string(text.substr(0, i));
}

}  // namespace nolvi::sync_protocol::assets

#pragma once

// What the vault routes share about part-upload sessions and page blobs:
// session tokens, the open and part readers, the binary answers, and the
// page-blob routes (each page's snapshot and compaction slot, filled
// inline by a batch, by a blob container or by a part session, and read
// in batches or part by part). Internal to the accounts folder; other
// steps go through accounts.hpp.
//
//   PageBlobs blobs(server, store, limits);
//   blobs.post_container(call, vault);   // POST /vaults/{v}/blobs

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/accounts/requests.hpp"
#include "relay/server/server.hpp"
#include "relay/store/store.hpp"

namespace nolvi::relay::uploads {

using requests::Read;

// A session's token: 32 random bytes in standard base64, kept by the
// store only as its digest (SHA-256 of the token's text).
std::string new_token();
Digest32 token_digest(std::string_view token);

// What an upload open reads besides the plane's own members: total_len,
// sha256 and nonce.
struct OpenBody {
  std::uint64_t total_len = 0;
  Digest32 sha256{};
  Bytes nonce;
};
Read<OpenBody> read_open(const json::Json& body);

// The token and offset of a part, the offset at most `cap`.
Read<std::pair<std::string, std::int64_t>> read_part_query(const Call& c, std::int64_t cap);

// The answer of an asset or page-blob session write: 200 {}, the guard's
// verdict, 507 over the staged limits or the allowance, 410 a session no
// longer kept, 400 a part outside the whole, 409 other bytes.
Answer session_answer(const UploadResult& r);

void put_varint(std::string& out, std::uint64_t v);
// A part read's answer for the seal asked: 01, 0, the seal, the offset,
// the whole's length, then the slice's length and bytes.
std::string part_slice(const Id16& seal, std::uint64_t offset, std::int64_t total,
                       std::span<const std::uint8_t> bytes);
// A part read's answer when the seal asked is not the one held: 01, 1,
// then 1 and what `put_current(out)` writes of the current blob, or 0
// when there is none.
template <class F>
std::string part_elsewhere(bool has_current, F&& put_current) {
  std::string out(1, '\x01');
  put_varint(out, 1);
  out.push_back(has_current ? '\x01' : '\x00');
  if (has_current) put_current(out);
  return out;
}
Answer octets(std::string body);

// The limits the test hooks may lower, owned by the vault routes.
struct Limits {
  const std::atomic<std::int64_t>& allowance;
  const std::atomic<std::int64_t>& sessions;
  const std::atomic<std::int64_t>& staged;
};

// A blob container, version 1: the byte 01, a count, then per entry the
// page (16 bytes), the kind (0 snapshot, 1 compaction), the nonce (24
// bytes), an optional cut (a tag, a count, actor and counter varints) and
// the ciphertext (a varint length and the bytes), nothing after. Seals
// are left zero. Nothing when the bytes are not that.
std::optional<std::vector<SlotEntry>> decode_container(std::string_view bytes);

// The blob-read answer: 01, the count, then per read its page, kind, tag
// and the tag's fields.
std::string encode_reads(const std::vector<SlotRead>& reads);

// A container is at most this long; a page-blob part carries at most this
// many bytes.
inline constexpr std::size_t kContainerLimit = 1'048'576;
inline constexpr std::int64_t kSlotPartSlice = 1'048'576;

class PageBlobs {
 public:
  PageBlobs(Server& server, Store& store, Limits limits)
      : server_(server), store_(store), limits_(limits) {}

  // POST /vaults/{v}/pages/{p}/part-session, PUT …/part, GET …/blob-part.
  Answer open_session(const Call& c, const Id16& vault, const Id16& page);
  Answer put_part(const Call& c, const Id16& vault, const Id16& page);
  Answer get_part(const Call& c, const Id16& vault, const Id16& page);
  // POST /vaults/{v}/blobs (raw) and /vaults/{v}/blobs/read.
  Answer post_container(const Call& c, const Id16& vault);
  Answer read(const Call& c, const Id16& vault);
  // The test hook POST /_test/slots.
  Answer force(const Call& c);

 private:
  Read<VaultAccess> access(const Call& c, const Id16& vault, bool write);
  Answer store_failed(const StoreFailure& f);

  Server& server_;
  Store& store_;
  Limits limits_;
};

}  // namespace nolvi::relay::uploads

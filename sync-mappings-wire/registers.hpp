#pragma once
// Page registers (one per page path, merged last-writer-wins), the register
// map and its digest, and version vectors with the frontier digest and
// per-actor totals of a vault attestation.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>

#include "sync-engine/ids.hpp"
#include "sync-mappings-wire/codec_error.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/heartbeat/frame.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::sync_mappings_wire {

using sync_engine::ActorId;
using sync_engine::Hlc;
using sync_protocol::Bytes;
using sync_protocol::ByteView;
using sync_protocol::Digest;
using sync_protocol::PageId;
using sync_protocol::VaultId;
using sync_protocol::VersionVector;

struct PageRegister {
  Hlc stamp;             // the hybrid clock at which it was written
  ActorId actor = 0;     // breaks ties between equal stamps
  bool removed = false;  // the page is deleted
  PageId page{};
  std::string path;  // the page's vault-relative path
  friend bool operator==(const PageRegister&, const PageRegister&) = default;
};

// Keyed by the register's own page id, bytewise ascending.
using RegisterMap = std::map<PageId, PageRegister>;

// Page id -> version vector.
using FrontierMap = std::map<PageId, VersionVector>;

inline constexpr std::uint8_t REGISTER_FORMAT = 0x01;
inline constexpr std::uint8_t REGISTER_KIND = 0x01;

namespace codec {

Bytes encode_register(const PageRegister& reg);
// encode_register(reg).size(), without building the bytes (what a
// weighing of every register in memory asks).
std::size_t encoded_register_size(const PageRegister& reg);
// Bytes after the path are ignored.
std::expected<PageRegister, CodecError> decode_register(ByteView bytes);

// Appends the vector: a varint count, then actor and counter varints per
// entry in ascending actor order.
void encode_version_vector(const VersionVector& vv, Bytes& out);
// Reads from the start of `bytes`; a repeated actor keeps the counter read
// last; bytes after the last pair are ignored. The error's reason text is
// sync_protocol::compact::to_text.
std::expected<VersionVector, sync_protocol::compact::ReadError> decode_version_vector(
    ByteView bytes);

// Ids of the registers whose page is not removed.
std::set<PageId> unflagged_ids(const RegisterMap& map);

// SHA-256 over the entry count and, per entry, the key and the register body.
Digest register_map_digest(const RegisterMap& map);

// The pages an attestation covers: the registry page (all-zero id) always,
// other pages only when in `live`, with this device's own counter replaced
// by its confirmed count (or left out without one); pages left without
// entries drop out.
FrontierMap attested_frontiers(const FrontierMap& frontiers, const std::set<PageId>& live,
                               const std::map<PageId, std::uint64_t>& confirmed, ActorId own);

// SHA-256 over the count of pages with a non-empty vector and, per page in
// ascending order, its id and vector encoding.
Digest frontier_digest(const FrontierMap& pages);

void build_attestation(sync_protocol::heartbeat::AttestationRecord& record, const VaultId& vault,
                       const FrontierMap& pages,
                       const sync_protocol::heartbeat::Counts& side_counts,
                       const Digest& side_digest, bool flagged, std::uint64_t flag_value);

void attest(sync_protocol::heartbeat::AttestationRecord& record, const VaultId& vault,
            const FrontierMap& frontiers, const std::set<PageId>& live,
            const std::map<PageId, std::uint64_t>& confirmed, ActorId own,
            const sync_protocol::heartbeat::Counts& side_counts, const Digest& side_digest);

}  // namespace codec

namespace registry {
// Stores `incoming` under its page when it wins last-writer-wins against
// the stored register (stamp, then actor); drops it otherwise, and always
// when a stamp half is at the numeric bound.
void merge_register_change(RegisterMap& map, PageRegister incoming);
}  // namespace registry

}  // namespace nolvi::sync_mappings_wire

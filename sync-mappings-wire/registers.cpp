/*
 * Lays out page registers and version vectors as bytes, hashes whole maps of them, and fills a
 * heartbeat attestation from the results. The register codec and the register map digest share one
 * body layout, and the vector encoder and the frontier digest share another, so changing either
 * layout also changes a digest. An attestation first narrows the frontiers to the pages it covers,
 * then sums and hashes that narrowed map.
 */
#include "sync-mappings-wire/registers.hpp"

#include <algorithm>
#include <limits>

#include "sync-protocol/bounds.hpp"
#include "sync-protocol/reading.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::sync_mappings_wire {
namespace {

namespace compact = sync_protocol::compact;

// The register body: everything after the format and kind bytes.
void write_register_body(compact::Writer& w, const PageRegister& reg) {
  // read_register_body reads in this order and encoded_register_size adds up the same fields, so
  // the three must change together.
  w.u64(reg.stamp.physical);
  w.u64(reg.stamp.logical);
  w.u64(reg.actor);
  w.boolean(reg.removed);
  w.fixed(reg.page);
  w.text(reg.path);
}

compact::ReadResult<PageRegister> read_register_body(compact::Reader& r) {
  NOLVI_READ(physical, r.u64());
  NOLVI_READ(logical, r.u64());
  NOLVI_READ(actor, r.u64());
  NOLVI_READ(removed, r.boolean());
  NOLVI_READ(page, r.fixed<16>());
  NOLVI_READ(path, r.text());
  return PageRegister{Hlc{physical, logical}, actor, removed, page, std::move(path)};
}

}  // namespace

namespace codec {

Bytes encode_register(const PageRegister& reg) {
  compact::Writer w(REGISTER_FORMAT);
  w.u8(REGISTER_KIND);
  write_register_body(w, reg);
  return w.take();
}

// If each of the four varints takes one byte and the path has 10 bytes, the sum is 2 + 3 + 1 + 16
// + 1 + 10 = 33.
std::size_t encoded_register_size(const PageRegister& reg) {
  using compact::varint_size;
  // The format and kind bytes, then the body as write_register_body lays
  // it out: three varints, the removed flag, the page id and the path.
  return 2 + varint_size(reg.stamp.physical) + varint_size(reg.stamp.logical) +
         varint_size(reg.actor) + 1 + reg.page.size() + varint_size(reg.path.size()) +
         reg.path.size();
}

std::expected<PageRegister, CodecError> decode_register(ByteView bytes) {
  if (bytes.empty()) return std::unexpected(CodecError::unsupported(std::nullopt));
  if (bytes[0] != REGISTER_FORMAT) return std::unexpected(CodecError::unsupported(bytes[0]));
  // A lone format byte reports no byte at all, because the missing one is the kind.
  if (bytes.size() == 1) return std::unexpected(CodecError::unsupported(std::nullopt));
  if (bytes[1] != REGISTER_KIND) return std::unexpected(CodecError::unsupported(bytes[1]));
  compact::Reader r(bytes.subspan(2));
  auto reg = read_register_body(r);
  if (!reg) return std::unexpected(CodecError::malformed());
  return std::move(*reg);
}

void encode_version_vector(const VersionVector& vv, Bytes& out) {
  compact::put_varint(out, vv.counts.size());
  for (const auto& [actor, counter] : vv.counts) {
    compact::put_varint(out, actor);
    compact::put_varint(out, counter);
  }
}

std::expected<VersionVector, compact::ReadError> decode_version_vector(ByteView bytes) {
  compact::Reader r(bytes);
  NOLVI_READ(count, r.count());
  VersionVector vv;
  for (std::uint64_t i = 0; i < count; ++i) {
    NOLVI_READ(actor, r.u64());
    NOLVI_READ(counter, r.u64());
    // A repeated actor collapses into one entry, so the vector can end up with fewer entries than
    // `count`.
    vv.counts.insert_or_assign(actor, counter);
  }
  return vv;
}

std::set<PageId> unflagged_ids(const RegisterMap& map) {
  std::vector<PageId> ids;
  ids.reserve(map.size());
  for (const auto& [key, reg] : map) {
    if (!reg.removed) ids.push_back(reg.page);
  }
  // The ids come from the registers and not from the map keys, so their order and uniqueness are
  // established here before the set is built from the sorted range.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return std::set<PageId>(ids.begin(), ids.end());
}

Digest register_map_digest(const RegisterMap& map) {
  compact::Writer w;
  // The count and the map's key order fix the hashed bytes, so equal maps give equal digests in
  // whatever order their registers were merged.
  w.count(map.size());
  for (const auto& [key, reg] : map) {
    w.fixed(key);
    write_register_body(w, reg);
  }
  return sync_protocol::sha256(w.buffer());
}

FrontierMap attested_frontiers(const FrontierMap& frontiers, const std::set<PageId>& live,
                               const std::map<PageId, std::uint64_t>& confirmed, ActorId own) {
  static constexpr PageId registry_page{};
  FrontierMap out;
  for (const auto& [page, vv] : frontiers) {
    VersionVector copy = vv;
    // The registry page skips both the `live` filter and the replacement of the own counter; its
    // vector is copied as it stands.
    if (page != registry_page) {
      if (!live.contains(page)) continue;
      // Erasing first means a missing or zero confirmed count leaves no own entry. With own at 9
      // and a confirmed count of 7 the copy carries 7; without a confirmed count it carries none.
      copy.counts.erase(own);
      auto it = confirmed.find(page);
      if (it != confirmed.end() && it->second != 0) copy.counts[own] = it->second;
    }
    if (!copy.empty()) out.emplace_hint(out.end(), page, std::move(copy));
  }
  return out;
}

Digest frontier_digest(const FrontierMap& pages) {
  std::uint64_t listed = 0;
  // This pass and the loop below must skip the same pages, or the count would disagree with the
  // entries that follow it.
  for (const auto& [page, vv] : pages) listed += vv.empty() ? 0 : 1;
  Bytes buf;
  compact::put_varint(buf, listed);
  for (const auto& [page, vv] : pages) {
    if (vv.empty()) continue;
    buf.insert(buf.end(), page.begin(), page.end());
    encode_version_vector(vv, buf);
  }
  return sync_protocol::sha256(buf);
}

void build_attestation(sync_protocol::heartbeat::AttestationRecord& record, const VaultId& vault,
                       const FrontierMap& pages,
                       const sync_protocol::heartbeat::Counts& side_counts,
                       const Digest& side_digest, bool flagged, std::uint64_t flag_value) {
  sync_protocol::heartbeat::Counts totals;
  for (const auto& [page, vv] : pages) {
    for (const auto& [actor, counter] : vv.counts) {
      auto& total = totals[actor];
      // The builtin stores the wrapped sum and reports the overflow, and the total is then pinned
      // at the maximum. For example, a total of max - 2 plus 5 wraps to 2 and is set to max.
      if (__builtin_add_overflow(total, counter, &total))
        total = std::numeric_limits<std::uint64_t>::max();
    }
  }
  record.vault = vault;
  record.totals = std::move(totals);
  record.side_counts = side_counts;
  record.side_digest = side_digest;
  record.frontier_digest = frontier_digest(pages);
  record.flagged = flagged;
  // A value passed without the flag is replaced by 0, so it does not reach the record.
  record.flag_value = flagged ? flag_value : 0;
}

void attest(sync_protocol::heartbeat::AttestationRecord& record, const VaultId& vault,
            const FrontierMap& frontiers, const std::set<PageId>& live,
            const std::map<PageId, std::uint64_t>& confirmed, ActorId own,
            const sync_protocol::heartbeat::Counts& side_counts, const Digest& side_digest) {
  // Totals and frontier digest are both computed from this filtered map, so they describe the same
  // pages.
  FrontierMap pages = attested_frontiers(frontiers, live, confirmed, own);
  build_attestation(record, vault, pages, side_counts, side_digest, false, 0);
}

}  // namespace codec

namespace registry {

void merge_register_change(RegisterMap& map, PageRegister incoming) {
  using sync_protocol::NUMERIC_BOUND;
  // This comes before the lookup, so an out-of-range stamp cannot create an entry for a new page
  // either.
  if (incoming.stamp.physical >= NUMERIC_BOUND || incoming.stamp.logical >= NUMERIC_BOUND) return;
  auto it = map.find(incoming.page);
  if (it == map.end()) {
    PageId key = incoming.page;
    map.emplace(key, std::move(incoming));
    return;
  }
  const PageRegister& stored = it->second;
  // With equal stamps, actor 4 replaces a register stored by actor 3, but not the reverse. When
  // stamp and actor both match, the stored one stays, so merging the same register again changes
  // nothing.
  const bool wins = incoming.stamp > stored.stamp ||
                    (incoming.stamp == stored.stamp && incoming.actor > stored.actor);
  if (wins) it->second = std::move(incoming);
}

}  // namespace registry
}  // namespace nolvi::sync_mappings_wire

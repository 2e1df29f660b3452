#pragma once

// Page blobs: each page's snapshot and compaction slot.
//
// A slot holds one sealed blob: a seal (16 random bytes drawn for every
// blob stored), its nonce, an optional cut and its bytes. One rule stores
// a blob however it came (inline in a batch, in a container, by a part
// session's commit): a snapshot is stored unless the slot's cut strictly
// covers its cut; a compaction needs a cut the page's version vector
// covers (else refused), is superseded when the slot's cut strictly covers
// it or it does not cover the prune floor (the frames under the floor live
// only in the slot's blob), and otherwise (an equal cut too) replaces the
// slot, raises the page's
// prune floor to the cut rounded down to a whole 64-leaf window per actor
// (never falling), deletes the frames at or below the floor and the
// windows under it, and takes a change number. A blob the allowance has no
// room for is refused; a replaced blob goes at once.
//
//   auto reads = store.read_slots(access, {SlotName{page, SlotKind::Snapshot, seal}});

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "relay/store/common.hpp"
#include "relay/store/frames.hpp"
#include "relay/store/vaults.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::relay {

// A page blob is at most this long.
inline constexpr std::int64_t kPageBlobCap = 64LL * 1024 * 1024;

enum class SlotKind { Snapshot = 0, Compaction = 1 };

using Nonce24 = std::array<std::uint8_t, 24>;

// The relay's reference to a stored blob.
struct SlotRef {
  SlotKind kind = SlotKind::Snapshot;
  Id16 seal{};
  std::int64_t total_len = 0;
  std::optional<VersionVector> cut;
  Nonce24 nonce{};
  friend bool operator==(const SlotRef&, const SlotRef&) = default;
};

// A blob to store, with the seal it takes if it is stored.
struct SlotBlob {
  std::optional<VersionVector> cut;
  Nonce24 nonce{};
  Bytes ciphertext;
  Id16 seal{};
};

enum class SlotOutcome { Stored, Superseded, Refused };

enum class PartCommitOutcome {
  Committed,
  Superseded,
  MissingParts,
  HashMismatch,
  Refused,
  Replayed
};

// A part session's commit asked in a batch: the token's digest, and the
// seal the blob takes.
struct SlotCommit {
  Digest32 token{};
  Id16 seal{};
};

// A blob container's entries, stored in order by the rule.
struct SlotEntry {
  Id16 page{};
  SlotKind kind = SlotKind::Snapshot;
  SlotBlob blob;
};

struct SlotWrite {
  VaultAccess access;
  std::vector<SlotEntry> entries;
  std::int64_t default_allowance = kAllowanceBytes;
  std::int64_t now = 0;
};

struct SlotWriteResult {
  enum class Kind { Done, Guard };
  Kind kind = Kind::Done;
  VaultVerdict verdict;
  std::vector<SlotOutcome> outcomes;  // one an entry, in order
};

// A blob read names a blob by its page, kind and seal.
struct SlotName {
  Id16 page{};
  SlotKind kind = SlotKind::Snapshot;
  Id16 seal{};
};

// Blob reads: a blob the slot holds under the named seal travels whole
// when it is at most `inline_cap` bytes and the answer's blobs stay within
// `budget`; a larger one answers its reference. Once a blob does not fit,
// it and every later read are deferred, the first read never.
inline constexpr std::int64_t kBlobReadInline = 262'144;
inline constexpr std::int64_t kBlobReadBudget = 4 * 1024 * 1024;
inline constexpr std::size_t kBlobReadRefs = 512;

struct SlotRead {
  enum class Tag { Blob = 0, Other = 1, Large = 2, Deferred = 3 };
  Tag tag = Tag::Deferred;
  Id16 page{};
  SlotKind kind = SlotKind::Snapshot;
  // Blob: the blob's reference and bytes; Other: the slot's reference, if
  // it holds one; Large: the blob's reference.
  std::optional<SlotRef> ref;
  Bytes ciphertext;
};

struct SlotReads {
  VaultVerdict verdict;
  std::vector<SlotRead> reads;
};

// A part of a page blob: `named` while the slot holds the seal, with the
// total and the bytes from the offset (none at or past the total); else
// the slot's current reference, if any.
struct SlotPart {
  VaultVerdict verdict;
  bool named = false;
  std::int64_t total = 0;
  Bytes bytes;
  std::optional<SlotRef> current;
};

}  // namespace nolvi::relay

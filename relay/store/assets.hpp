#pragma once

// The rows and answers of the asset register and asset bytes.
//
// One entry per (vault, asset): its revision, its sealed entry (opaque
// here), whether bytes follow, the bytes committed to it and, beside an
// entry still waiting for its bytes, the kept slot of the last revision
// whose bytes landed. Every change gives the entry the vault's next asset
// number. Committed bytes are stored once under a fresh seal; bytes that
// neither an entry nor a kept slot names go in the same transaction.
//
//   auto entry = store.asset_entry(vault, asset);

#include <cstdint>
#include <optional>
#include <vector>

#include "relay/store/common.hpp"
#include "relay/store/vaults.hpp"

namespace nolvi::relay {

// An asset's sealed bytes are at most this long: 25 MiB and the tag.
inline constexpr std::int64_t kAssetBytesCap = 26'214'416;

struct AssetRevision {
  std::uint64_t counter = 0;
  std::uint64_t actor = 0;
  bool operator==(const AssetRevision&) const = default;
};

struct AssetBlobRef {
  Id16 seal{};
  std::int64_t total_len = 0;
  Bytes nonce;  // 24 bytes
  bool operator==(const AssetBlobRef&) const = default;
};

struct KeptSlot {
  AssetRevision revision;
  AssetBlobRef blob;
  bool operator==(const KeptSlot&) const = default;
};

struct AssetEntry {
  Id16 asset{};
  AssetRevision revision;
  Bytes nonce;
  Bytes ciphertext;
  bool bytes_follow = false;
  std::optional<AssetBlobRef> blob;
  std::optional<KeptSlot> kept;
  std::int64_t number = 0;  // in the vault's asset change sequence
};

// An entry written at a revision: a new revision whose bytes follow keeps
// the bytes the entry had (or its kept slot) as the kept slot; one whose
// bytes do not follow (a tombstone) keeps nothing. The same revision again
// keeps what it has.
struct AssetEntryWrite {
  Id16 vault{};
  Id16 asset{};
  AssetRevision revision;
  Bytes nonce;
  Bytes ciphertext;
  bool bytes_follow = false;
};

// The commit of an asset's part-upload session, its bytes to be stored
// under `seal`.
struct AssetCommit {
  VaultAccess access;
  Id16 asset{};
  Digest32 token{};
  Id16 seal{};
  std::int64_t default_allowance = kAllowanceBytes;
  std::int64_t now = 0;
};

enum class AssetCommitOutcome { Committed, MissingParts, HashMismatch, Superseded };

struct AssetCommitResult {
  enum class Kind { Done, Guard, Quota };
  Kind kind = Kind::Done;
  VaultVerdict verdict;
  AssetCommitOutcome outcome = AssetCommitOutcome::Committed;
};

// A read of asset bytes by the revision and seal that name them.
struct AssetPartRead {
  VaultAccess access;
  Id16 asset{};
  AssetRevision revision;
  Id16 seal{};
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

struct AssetPart {
  VaultVerdict verdict;
  // The entry's bytes or its kept slot's are named: `total` and the bytes
  // from the offset (none when the offset is at or past the total).
  // Otherwise `current` is the entry's bytes, if it has any.
  bool named = false;
  std::int64_t total = 0;
  Bytes bytes;
  std::optional<AssetBlobRef> current;
};

}  // namespace nolvi::relay

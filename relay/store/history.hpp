#pragma once

// The rows and answers of a vault's history blobs: their writes, slices,
// deletes and the history records that name them.
//
//   auto slice = store.history_slice(access, blob, offset, limit);

#include <cstdint>
#include <optional>

#include "relay/store/common.hpp"
#include "relay/store/vaults.hpp"

namespace nolvi::relay {

// A history blob's sealed text is at most this long.
inline constexpr std::int64_t kHistoryBlobCap = 4'194'320;

// A history blob as it is stored: its seal's nonce and ciphertext.
struct HistoryBlob {
  Id16 blob{};
  Bytes nonce;  // 24 bytes
  Bytes ciphertext;
};

// A write to a vault's history blobs: through the vault guard, refused in
// a reset window, and counted against the account's allowance (its own,
// else `default_allowance`).
struct HistoryBlobWrite {
  VaultAccess access;
  HistoryBlob blob;
  std::int64_t default_allowance = kAllowanceBytes;
  std::int64_t now = 0;
};

struct HistoryBlobResult {
  enum class Kind {
    Done,
    // The vault guard refused: `verdict`.
    Guard,
    ResetWindow,
    // Held already with other bytes.
    Differs,
    // The allowance would be passed.
    Quota,
    // A delete: a history record of the vault names the blob.
    Named,
  };
  Kind kind = Kind::Done;
  VaultVerdict verdict;
};

// A history record of a vault as far as it names a history blob.
struct HistoryRecordRef {
  Id16 vault{};
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  std::optional<Id16> blob;
};

// A slice of a held blob, at most `limit` bytes from `offset`.
struct HistorySlice {
  VaultVerdict verdict;
  // Nothing when the vault holds no such blob.
  std::optional<Bytes> nonce;
  std::int64_t total = 0;
  Bytes bytes;
};

}  // namespace nolvi::relay

#pragma once

// Part-upload sessions.
//
// A large blob is staged in parts under a session opened for (plane,
// vault, key) with the whole's length, digest and nonce, and known by its
// token's digest. Parts come in any order and again (the same bytes over a
// held range are taken, other bytes refused); the commit stores the whole
// when every byte is held and the digest matches.
//
//   auto opened = store.open_upload(UploadOpen{...});

#include <cstdint>
#include <optional>
#include <string>

#include "relay/store/assets.hpp"
#include "relay/store/common.hpp"
#include "relay/store/vaults.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::relay {

// A session ends this long after its last part.
inline constexpr std::int64_t kUploadLife = 24 * 3600;
inline constexpr std::int64_t kUploadSessions = 16;
inline constexpr std::int64_t kStagedBytes = 512LL * 1024 * 1024;

struct UploadOpen {
  VaultAccess access;
  std::string plane;  // "history" or "asset"
  Id16 key{};
  std::int64_t total_len = 0;
  Digest32 sha256{};
  Bytes nonce;
  Digest32 token{};  // the token's digest
  std::int64_t default_allowance = kAllowanceBytes;
  std::int64_t max_sessions = kUploadSessions;
  std::int64_t max_staged = kStagedBytes;
  std::int64_t now = 0;
  // The asset revision the bytes are for.
  AssetRevision revision;
  // A page blob's cut (planes "snapshot" and "compaction").
  std::optional<sync_protocol::VersionVector> cut;
};

struct UploadPart {
  VaultAccess access;
  std::string plane;
  Id16 key{};
  Digest32 token{};
  std::int64_t offset = 0;
  Bytes bytes;
  std::int64_t now = 0;
};

struct UploadResult {
  enum class Kind {
    Done,
    Guard,
    ResetWindow,
    // Open: the blob is held with another digest; another open would pass
    // the sessions or the staged bytes of the account; the allowance.
    Differs,
    StagedCap,
    Quota,
    // Part: no such session (unknown, expired or committed); the part
    // runs past the whole; other bytes over a held range.
    Gone,
    OutOfRange,
    PartConflict,
  };
  Kind kind = Kind::Done;
  VaultVerdict verdict;
};

enum class CommitOutcome { Committed, MissingParts, HashMismatch, Refused, Replayed };

struct CommitResult {
  UploadResult::Kind kind = UploadResult::Kind::Done;  // Done, Guard or ResetWindow
  VaultVerdict verdict;
  CommitOutcome outcome = CommitOutcome::Committed;
};

}  // namespace nolvi::relay

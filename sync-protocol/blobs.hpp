#pragma once
// Blob containers (several sealed snapshots or compactions uploaded in one
// request) and the relay's answer to a request for several blobs.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "sync-protocol/bytes.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/frame_error.hpp"

namespace nolvi::sync_protocol::blobs {

inline constexpr std::uint8_t CONTAINER_VERSION = 1;
inline constexpr std::uint8_t RESULTS_VERSION = 1;
// Results reserved ahead of decoding: about 1 MiB of in-memory records.
inline constexpr std::size_t RESULTS_RESERVE_CAP = 8'738;

using Frontier = std::map<std::uint64_t, std::uint64_t>;

enum class BlobKind : std::uint8_t { Snapshot = 0, Compaction = 1 };

// "snapshot" or "compaction", as relay query strings write the kinds.
std::string_view kind_text(BlobKind kind);

struct ContainerEntry {
  Id16 page{};
  BlobKind kind = BlobKind::Snapshot;
  Nonce nonce{};
  std::optional<Frontier> frontier;
  Bytes ciphertext;
  friend bool operator==(const ContainerEntry&, const ContainerEntry&) = default;
};

Bytes encode_container(std::span<const ContainerEntry> entries);

struct BlobRef {
  BlobKind kind = BlobKind::Snapshot;
  Id16 id{};
  std::uint64_t number = 0;
  std::optional<Frontier> frontier;
  Nonce nonce{};
  friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

struct BlobResult {
  // Outcome 0: the blob itself.
  struct Blob {
    Id16 id{};
    Nonce nonce{};
    std::optional<Frontier> frontier;
    Bytes ciphertext;
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  // Outcome 1: an optional reference.
  struct MaybeRef {
    std::optional<BlobRef> ref;
    friend bool operator==(const MaybeRef&, const MaybeRef&) = default;
  };
  // Outcome 2: a reference.
  struct Ref {
    BlobRef ref;
    friend bool operator==(const Ref&, const Ref&) = default;
  };
  // Outcome 3: no fields.
  struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
  };

  Id16 page{};
  BlobKind kind = BlobKind::Snapshot;
  std::variant<Blob, MaybeRef, Ref, Nothing> outcome = Nothing{};
  friend bool operator==(const BlobResult&, const BlobResult&) = default;
};

// Reads the relay's answer: the byte 01, a count, then the results. Bytes
// after the last result are ignored.
std::expected<std::vector<BlobResult>, FrameError> decode_results(ByteView bytes);
// The same, and `used` is set to how many bytes the answer took, its
// version byte included, for a reader that allows nothing after it.
std::expected<std::vector<BlobResult>, FrameError> decode_results(ByteView bytes,
                                                                  std::size_t& used);

// A reference in the record encoding: kind, seal, total length, optional
// cut, nonce. Other records that carry a reference read it with these.
compact::ReadResult<BlobRef> read_ref(compact::Reader& r);
// A presence byte (0 or 1; any other is BadTag), then the reference when 1.
compact::ReadResult<std::optional<BlobRef>> read_optional_ref(compact::Reader& r);

}  // namespace nolvi::sync_protocol::blobs

#pragma once
// History records: how page history travels between devices through the
// relay, sealed under the vault's history key.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync-protocol/bytes.hpp"
#include "sync-protocol/frame_error.hpp"

namespace nolvi::sync_protocol::history_frame {

inline constexpr std::uint8_t RECORD_VERSION = 1;
inline constexpr std::uint8_t SEALED_BLOB_VERSION = 1;

// The page history's revision kinds that travel; "projection" and unknown
// kinds have no index and are never published.
enum class RevisionKind : std::uint8_t {
  Save = 0,
  External = 1,
  Restore = 2,
  ModeChange = 3,
  Adopted = 4,
  Created = 5,
  Recovery = 6,
};

// "save", "external", "restore", "mode-change", "adopted", "created",
// "recovery": the texts of the history store's revision_kind column.
std::string_view revision_kind_text(RevisionKind kind);
std::optional<RevisionKind> revision_kind_from_text(std::string_view text);

// Where a revision's content came from.
struct Provenance {
  enum class Kind : std::uint8_t { Observed = 0, Restore = 1, Recovery = 2 };
  Kind kind = Kind::Observed;
  // Restore only: the history record whose content was restored.
  Id16 source_page{};
  std::uint64_t source_actor = 0;
  std::uint64_t source_seq = 0;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

// "observed", "restore", "recovery": the history store's provenance texts.
std::string_view provenance_text(Provenance::Kind kind);

struct HistoryContent {
  struct Inline {
    Bytes bytes;
    bool utf8 = false;
    friend bool operator==(const Inline&, const Inline&) = default;
  };
  // The bytes travel separately as a sealed history blob.
  struct Blob {
    std::uint64_t blob_len = 0;
    Digest blob_sha{};
    bool utf8 = false;
    Nonce blob_nonce{};
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  std::variant<Inline, Blob, None> value = None{};
  friend bool operator==(const HistoryContent&, const HistoryContent&) = default;
};

struct Revision {
  Id16 page{};
  std::string path;
  RevisionKind revision_kind = RevisionKind::Save;
  std::vector<std::uint64_t> actors;
  Provenance provenance;
  HistoryContent content;
  friend bool operator==(const Revision&, const Revision&) = default;
};

struct Bind {
  Id16 page{};
  Id16 generation{};
  Id16 page_id{};
  friend bool operator==(const Bind&, const Bind&) = default;
};

struct Checkpoint {
  Id16 page{};
  Id16 checkpoint_id{};
  std::uint64_t at_ms = 0;
  HistoryContent content;
  std::optional<std::string> label;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

struct Forget {
  Id16 page{};
  friend bool operator==(const Forget&, const Forget&) = default;
};

struct HistoryRecord {
  std::uint64_t minted_at_ms = 0;  // the minting device's wall clock
  std::variant<Revision, Bind, Checkpoint, Forget> kind;
  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

Bytes encode_records(const HistoryRecord& record);

// Fails with "history record frame does not decode" or "unsupported history
// record version ...". Bytes after the record are ignored.
std::expected<HistoryRecord, FrameError> decode_records(ByteView bytes);
// The same, but a byte left after the record makes the frame malformed: a
// record that travels alone must fill its plaintext exactly.
std::expected<HistoryRecord, FrameError> decode_whole_record(ByteView bytes);

// A sealed history blob as uploaded: the byte 01, the nonce, the ciphertext
// as a byte string.
Bytes encode_sealed_blob(const Nonce& nonce, ByteView ciphertext);

struct SealedBlob {
  Nonce nonce{};
  Bytes ciphertext;
  friend bool operator==(const SealedBlob&, const SealedBlob&) = default;
};
std::expected<SealedBlob, FrameError> decode_sealed_blob(ByteView bytes);

}  // namespace nolvi::sync_protocol::history_frame

namespace nolvi::sync_protocol::history {

// A page's history identity: the first 16 bytes of SHA-256 over the
// history-page label, `first` and `second`.
Id16 history_page_id(const Id16& first, const Id16& second);

}  // namespace nolvi::sync_protocol::history

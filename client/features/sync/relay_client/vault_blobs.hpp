#pragma once

// The vault-scoped relay operations outside the batch exchange: the sealed
// vault label, the purge of one page, batched blob reads, the fetch of a
// page's blob under its reference, and the part sessions that move a
// page's large snapshot and compaction blobs in parts. They run on the sync worker inside a round's
// hold of the relay client, through the same request pipeline as the batch:
//
//   relay_client::put_vault_meta(*guard, unlocked, vault, bound_root, label);
//   auto results = relay_client::post_blob_reads(scope, vault, refs);
//   auto token =
//       relay_client::open_part_session(scope, db, "work", vault, BlobKind::Snapshot, upload);
//   token = relay_client::put_part(scope, db, "work", vault, BlobKind::Snapshot, upload, *token);
//   auto blob = relay_client::get_blob_part(scope, vault, page, ref);
//   auto whole = relay_client::fetch_blobs(scope, vault, page, ref);  // follows newer refs
//
// The answers of the history blob operations (a session's token, a
// commit's outcome, a refusal's body, a read's binary frame) have their
// readers here too:
//
//   auto frame = relay_client::decode_history_blob_frame(bytes);  // Part or Gone
//
// Opening a part session is the one relay operation that writes sync.db:
// the session row is stored as soon as the relay gives its token, so a
// round that crosses a restart resumes it over the same sealed bytes.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/relay_client/batch.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "sync-protocol/blobs.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::relay_client {

// ---- A page's blob -------------------------------------------------------------

// The largest page blob the relay keeps (64 MiB). A download whose
// reference announces more is refused before anything is reserved for it.
inline constexpr std::uint64_t kPageBlobCap = 67'108'864;

// Bytes held by the process's sync transfers in flight. The round's
// residency budget counts them with the resident pages when it decides
// whether to evict; a download adds twice its blob's length while it
// assembles the blob and takes exactly that back on every way out.
inline std::atomic<std::int64_t> in_flight_bytes{0};

// How often one page's blob may move on while it downloads.
inline constexpr unsigned kChangeLimit = 3;
// Blob-read items sent in one request.
inline constexpr std::size_t kBlobReadBatch = 512;

// Fetches one page's blob under its reference: asks the relay's blob
// reads, takes an inline blob that agrees with the reference, downloads
// one served in parts, and follows the page to a newer reference up to
// kChangeLimit times. None when the relay says the blob is gone with no
// successor. A reference announcing more than kPageBlobCap is refused
// before anything is read.
Result<std::optional<FetchedBlob>> fetch_blobs(const RelayScope& scope, const Id16& vault,
                                               const Id16& page, const BlobRef& ref);

// The relay's words, as errors carry them, that the vault's copy was
// replaced and that an upload session expired.
inline constexpr std::string_view kVaultReplaced =
    "the relay's copy of this vault was replaced (410 gone)";
inline constexpr std::string_view kUploadExpired =
    "the relay no longer has this upload (410 upload expired)";

// ---- The vault label and page purge -------------------------------------------

// "PUT /vaults/{vault}/meta": the label sealed under the vault key (looked
// up here; "vault is locked" before any request without it), with a fresh
// nonce, as 0x01, the nonce, the ciphertext's varint length and the
// ciphertext. The key's copy and the capability text are wiped on every
// way out.
Result<void> put_vault_meta(RelayClient& client, kernel::account::UnlockedKeys& keys,
                            const Id16& vault, const std::optional<Id16>& bound_root,
                            std::span<const std::uint8_t> label);

// A sealed key's bytes: format byte, nonce, varint length, ciphertext.
sync_protocol::Bytes encode_sealed_key(const sync_protocol::seal::SealedKey& sealed);

// The sealed label as stored (not opened), or none when the relay has
// none (404).
Result<std::optional<std::vector<std::uint8_t>>> get_vault_meta(
    RelayClient& client, const Id16& vault, const std::optional<Id16>& bound_root);

// "DELETE /vaults/{vault}/pages/{page}".
Result<void> purge_page(RelayClient& client, const Id16& vault,
                        const std::optional<Id16>& bound_root,
                        const sync_protocol::Key& write_capability, const Id16& page);

// ---- Blob reads -----------------------------------------------------------------

// One blob asked for by its page, kind and seal.
struct BlobReadItem {
  BlobKind kind = BlobKind::Snapshot;
  Id16 page{};
  Id16 seal{};
};

// The largest blob-read answer read.
inline constexpr std::size_t kBlobReadAnswerLimit = 4'722'720;

// {"refs":[{"page":[...],"kind":"...","seal":[...]},...]}, items in order.
std::string write_blob_reads(std::span<const BlobReadItem> refs);

// "POST /vaults/{vault}/blobs/read": the relay's results in its order,
// whole or not at all (a byte after the last record is unreadable too).
// Counts one relay call in the scope's tally before anything else.
Result<std::vector<sync_protocol::blobs::BlobResult>> post_blob_reads(
    const RelayScope& scope, const Id16& vault, std::span<const BlobReadItem> refs);

// ---- Part sessions ----------------------------------------------------------------

// Uploads go in parts of 1008 KiB, the last holding the rest.
inline constexpr std::size_t kUploadPartSize = 1'032'192;
inline constexpr std::size_t kPartSessionAnswerLimit = 1'048'576;
inline constexpr std::size_t kBlobPartAnswerLimit = 2'461'984;

// A sealed blob to upload. A resumed or re-opened session carries the very
// bytes and nonce stored with it: sealing afresh would orphan every part
// the relay already holds.
struct PartUpload {
  Id16 page{};
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
  std::optional<VersionVector> cut;
  std::optional<VersionVector> floor;
  std::optional<std::vector<std::uint8_t>> state;
};

// "POST /vaults/{vault}/pages/{page}/part-session", sent once: the relay's
// token, after the session row (covered 0) replaced any earlier one of the
// page and kind in `vault_id`'s sync.db. A failed store write leaves the
// relay's session unrecorded.
Result<std::string> open_part_session(const RelayScope& scope, db::SyncDb& store,
                                      std::string_view vault_id, const Id16& vault, BlobKind kind,
                                      const PartUpload& upload);

// Sends every part from offset 0, each only after the one before was
// taken, then marks the session covered. A 410 is "the relay no longer has
// this upload (410 upload expired)"; the first failing part ends it with
// nothing later sent and nothing marked. Gives the token back.
Result<std::string> put_part(const RelayScope& scope, db::SyncDb& store, std::string_view vault_id,
                             const Id16& vault, BlobKind kind, const PartUpload& upload,
                             std::string token);

// ---- Blob parts ------------------------------------------------------------------

// One blob-part answer as the relay encodes it: 0x01, then variant 0 (a
// part: seal, offset, total and its bytes, viewed in place in the answer)
// or variant 1 (the newer reference, or none); nothing may follow.
struct BlobPart {
  Id16 seal{};
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  sync_protocol::ByteView bytes;
};
struct NewerRef {
  std::optional<BlobRef> ref;
  friend bool operator==(const NewerRef&, const NewerRef&) = default;
};
using BlobPartAnswer = std::variant<BlobPart, NewerRef>;
std::optional<BlobPartAnswer> decode_blob_part_answer(sync_protocol::ByteView bytes);

// A reference in the record encoding as the relay client holds one.
BlobRef client_ref(const sync_protocol::blobs::BlobRef& r);

// Downloads the blob under `blob` part by part: the assembled blob, or the
// relay's newer reference exactly as it came (the caller decides what it
// means). A length of 0 asks nothing; one over the relay's 64 MiB cap is
// refused before anything is reserved or asked.
Result<std::variant<FetchedBlob, NewerRef>> get_blob_part(const RelayScope& scope,
                                                          const Id16& vault, const Id16& page,
                                                          const BlobRef& blob);

// ---- History blob answers ----------------------------------------------------------
//
// The answers of the history blob operations: the upload token of a part
// session, the outcome of its commit, the body of a refusal (409 or 507),
// and the binary frame of a blob read.

struct HistorySessionResponse {
  std::string token;
  friend bool operator==(const HistorySessionResponse&, const HistorySessionResponse&) = default;
};

namespace history_commit_outcome {
struct Committed {
  friend bool operator==(const Committed&, const Committed&) = default;
};
struct MissingParts {
  friend bool operator==(const MissingParts&, const MissingParts&) = default;
};
struct HashMismatch {
  friend bool operator==(const HashMismatch&, const HashMismatch&) = default;
};
struct Refused {
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Replayed {
  friend bool operator==(const Replayed&, const Replayed&) = default;
};
struct Other {
  std::string sentence;
  friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace history_commit_outcome
using HistoryCommitOutcome =
    std::variant<history_commit_outcome::Committed, history_commit_outcome::MissingParts,
                 history_commit_outcome::HashMismatch, history_commit_outcome::Refused,
                 history_commit_outcome::Replayed, history_commit_outcome::Other>;

enum class HistoryBlobRefusalKind : std::uint8_t {
  UnboundVault,
  BlobNamed,
  BlobDiffers,
  PartConflict,
  Quota,
  Capped,
  StagedCap,
  ResetWindow,
  Other,
};
struct HistoryBlobRefusal {
  HistoryBlobRefusalKind kind = HistoryBlobRefusalKind::Other;
  std::optional<std::string> sentence;
  friend bool operator==(const HistoryBlobRefusal&, const HistoryBlobRefusal&) = default;
};

namespace relay_wire {
// Each whole answer body, or the reader's text.
std::expected<HistorySessionResponse, std::string> read_history_session_response(
    std::string_view body);
std::expected<HistoryCommitOutcome, std::string> read_history_commit_outcome(std::string_view body);
std::expected<HistoryBlobRefusal, std::string> read_history_blob_refusal(std::string_view body);
}  // namespace relay_wire

// One frame of a history blob read: 0x01, a varint tag (at most 32 bits),
// then for tag 0 a part (offset and total as varints, the blob's 24-byte
// nonce, the slice as a varint length and its bytes) and for tag 1 the
// relay's word that it no longer holds the blob.
namespace history_blob_frame {
struct Part {
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  Nonce nonce{};
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Part&, const Part&) = default;
};
struct Gone {
  friend bool operator==(const Gone&, const Gone&) = default;
};
}  // namespace history_blob_frame
using HistoryBlobFrame = std::variant<history_blob_frame::Part, history_blob_frame::Gone>;

// None for any other version or tag, a field cut short, a varint longer
// than its width, or a byte after the frame. A declared slice length is
// held against the bytes that are left before anything is reserved.
std::optional<HistoryBlobFrame> decode_history_blob_frame(sync_protocol::ByteView bytes);

// ---- Blob container and asset upload answers ----------------------------------------
//
// A container of several snapshots and compactions posted in one request
// is answered with one result a blob, in the relay's order:
//
//   auto answer = relay_wire::read_blobs_response(body);  // {} reads as no results
//
// Opening an asset upload session answers its token; committing the
// session answers what became of the uploaded parts.

struct BlobResult {
  Id16 page{};
  BlobKind kind = BlobKind::Snapshot;
  BlobOutcome outcome = BlobOutcome::Stored;
  friend bool operator==(const BlobResult&, const BlobResult&) = default;
};
struct BlobsResponse {
  std::vector<BlobResult> blobs;
};

struct AssetSessionResponse {
  std::string token;
  friend bool operator==(const AssetSessionResponse&, const AssetSessionResponse&) = default;
};

enum class AssetCommitOutcome : std::uint8_t { Committed, MissingParts, HashMismatch, Superseded };

namespace relay_wire {
// The "blobs" member with the reader at its value: the results in answer
// order; the first that fails fails them all with the reader's text.
std::expected<std::vector<BlobResult>, std::string> read_blob_results(WireReader& blobs);
std::expected<BlobsResponse, std::string> read_blobs_response(std::string_view body);
std::expected<AssetSessionResponse, std::string> read_asset_session_response(std::string_view body);
// The outcome's name as a string, or an object whose one member is the
// name with the value null; white space around it and nothing else.
std::expected<AssetCommitOutcome, std::string> read_asset_commit_outcome(std::string_view body);
}  // namespace relay_wire

// ---- Helpers ------------------------------------------------------------------------

// The session's "authorization" value in a text that wipes itself.
Result<sync_protocol::SecretText> bearer_secret(const RelayClient& client);

// What a call on the scope's vault sends besides its own request: the
// session's "authorization", the bound root's hex, and, for a call that
// writes, the vault write capability's hex. Asking for it counts the call
// in the round's tally first, so a call that fails before it sends anything
// still counts. The texts wipe themselves when the call ends.
struct VaultCallAuth {
  sync_protocol::SecretText authorization;
  std::string root;
  std::optional<sync_protocol::SecretText> write;
};
enum class VaultWrite : std::uint8_t { Without, With };
Result<VaultCallAuth> vault_call_auth(const RelayScope& scope, VaultWrite write);

// How the blob operations judge an answer that is not 2xx: a RootMismatch
// 409 and a recognised 403 refusal are their errors; 408, 429 and 503 the
// upload status fault, passing (with the relay's Retry-After); every other
// status the upload status fault (507: no room), final. None for 2xx.
std::optional<RelayFailure> upload_answer_failure(RelayClient& client, Answer& answer);

// Letters, digits, "-", ".", "_" and "~" as they are; every other byte
// "%XX" in uppercase hexadecimal.
std::string percent_encode(std::string_view text);

namespace codec {
// The stored form of an optional version vector: none stays none. The
// label names the value as the decoder's errors do, though this encoding
// cannot fail.
std::optional<sync_protocol::Bytes> encode_labelled_version_vector(
    const std::optional<VersionVector>& vv, std::string_view label);
}  // namespace codec

// The request members a part-session open writes.
void ser_part_kind_field(BodyWriter& body, BlobKind kind);
void ser_sha256_field(BodyWriter& body, const std::array<std::uint8_t, 32>& digest);
void ser_nonce_field(BodyWriter& body, const Nonce& nonce);

}  // namespace nolvi::features::sync::relay_client

#pragma once
// Sealing with XChaCha20-Poly1305 and the associated data that binds every
// sealed payload to its place: a payload moved to another vault, page,
// actor, sequence number or purpose does not open.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync-protocol/bytes.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::sync_protocol::seal {

inline constexpr std::size_t TAG_BYTES = 16;

// A frontier as the compaction digest reads it: actor to count.
using Frontier = std::map<ActorId, std::uint64_t>;

// ---- primitives -----------------------------------------------------------

// The sealed payload: ciphertext then tag, 16 bytes longer than `plaintext`.
Bytes seal(const Key& key, const Nonce& nonce, ByteView ad, ByteView plaintext);

// The plaintext, or nothing when the payload is shorter than a tag or the
// tag does not verify; nothing is decrypted before the tag has verified.
std::optional<Bytes> open(const Key& key, const Nonce& nonce, ByteView ad, ByteView sealed);

// Opens a payload that must hold exactly one 32-byte key. The plaintext
// buffer is wiped whatever the outcome.
std::optional<Key> open_key(const Key& key, const Nonce& nonce, ByteView ad, ByteView sealed);
// Opens into a buffer that wipes itself, for plaintexts that are secrets.
std::optional<SecretBytes> open_secret(const Key& key, const Nonce& nonce, ByteView ad,
                                       ByteView sealed);

// ---- associated data --------------------------------------------------------

// Frame layouts of Op, Snapshot and Register frames.
// None for a kind that is not sealed as a frame (a compaction).
std::optional<Bytes> frame_ad(FrameKind kind, const VaultId& vault, const PageId& page,
                              ActorId actor, std::uint64_t seq);
Bytes compaction_ad(const VaultId& vault, const PageId& page, const Digest& frontier_digest);
Bytes dek_ad(const VaultId& vault);
Bytes root_key_ad(const Id16& root);
Bytes recovery_root_ad(const Id16& id);
Bytes vault_label_ad(const Id16& id);
Bytes root_lineage_ad(const Id16& root);
Bytes vault_lineage_ad(const VaultId& vault);
Bytes handover_ad(const Id16& id, std::uint64_t counter);
Bytes recovery_seed_ad(std::uint64_t counter);
Bytes attestation_ad(ActorId actor);
Bytes history_blob_ad(const Id16& plane, const Id16& blob);
Bytes history_record_ad(const Id16& plane, ActorId actor, std::uint64_t seq,
                        const std::optional<Id16>& blob);
// `bytes` picks the asset-bytes layout, else the asset-register layout.
Bytes asset_ad(bool bytes, const Id16& first, const Id16& second, std::uint64_t first_number,
               std::uint64_t second_number);

// SHA-256 over the non-zero entries of a compaction's frontier, ascending by
// actor, each as actor and count in 8 bytes big-endian.
Digest frontier_digest(const Frontier& frontier);

// ---- frames and compactions ------------------------------------------------

// Only Op, Snapshot and Register frames are sealed this way.
Bytes seal_frame(const Key& key, const Nonce& nonce, FrameKind kind, const VaultId& vault,
                 const PageId& page, ActorId actor, std::uint64_t seq, ByteView plaintext);
std::optional<Bytes> open_frame(const Key& key, const Nonce& nonce, FrameKind kind,
                                const VaultId& vault, const PageId& page, ActorId actor,
                                std::uint64_t seq, ByteView sealed);

Bytes seal_compaction(const Key& key, const Nonce& nonce, const VaultId& vault, const PageId& page,
                      const Frontier& frontier, ByteView payload);
std::optional<Bytes> open_compaction(const Key& key, const Nonce& nonce, const VaultId& vault,
                                     const PageId& page, const Frontier& frontier, ByteView sealed);

// ---- sealed keys -----------------------------------------------------------

// A 32-byte key sealed under another key. Kind 1: sealed under the root-key,
// recovery-root or vault-label associated data; kind 2: a wrapped
// data-encryption key.
struct SealedKey {
  Bytes ciphertext;  // 48 bytes for a 32-byte key
  Nonce nonce{};
  std::uint8_t kind = 0;
  friend bool operator==(const SealedKey&, const SealedKey&) = default;
};

inline constexpr std::uint8_t SEALED_KEY_ROOT = 1;
inline constexpr std::uint8_t SEALED_KEY_DEK = 2;

SealedKey seal_root_key(const Key& wrapping, const Nonce& nonce, const Id16& root, const Key& key);
std::optional<Key> open_root_key(const Key& wrapping, const Id16& root, const SealedKey& sealed);
SealedKey seal_dek(const Key& wrapping, const Nonce& nonce, const VaultId& vault, const Key& key);
std::optional<Key> open_dek(const Key& wrapping, const VaultId& vault, const SealedKey& sealed);
SealedKey seal_recovery_root(const Key& wrapping, const Nonce& nonce, const Id16& id,
                             const Key& key);
std::optional<Key> open_recovery_root(const Key& wrapping, const Id16& id, const SealedKey& sealed);
// A vault's display label, sealed as a kind-1 record; opening requires kind 1
// and UTF-8 text.
SealedKey seal_vault_label(const Key& key, const Nonce& nonce, const Id16& id,
                           std::string_view label);
std::optional<std::string> open_vault_label(const Key& key, const Id16& id,
                                            const SealedKey& sealed);

// ---- side records ------------------------------------------------------------

Bytes seal_handover(const Key& key, const Nonce& nonce, const Id16& id, std::uint64_t counter,
                    ByteView payload);
// Hand-overs and recovery seeds carry key material: they open into a buffer
// that wipes itself.
std::optional<SecretBytes> open_handover(const Key& key, const Nonce& nonce, const Id16& id,
                                         std::uint64_t counter, ByteView sealed);
Bytes seal_recovery_seed(const Key& key, const Nonce& nonce, std::uint64_t counter,
                         ByteView payload);
std::optional<SecretBytes> open_recovery_seed(const Key& key, const Nonce& nonce,
                                              std::uint64_t counter, ByteView sealed);
Bytes seal_attestation(const Key& key, const Nonce& nonce, ActorId actor, ByteView payload);
std::optional<Bytes> open_attestation(const Key& key, const Nonce& nonce, ActorId actor,
                                      ByteView sealed);
Bytes seal_history_blob(const Key& key, const Nonce& nonce, const Id16& plane, const Id16& blob,
                        ByteView payload);
std::optional<Bytes> open_history_blob(const Key& key, const Nonce& nonce, const Id16& plane,
                                       const Id16& blob, ByteView sealed);
Bytes seal_history_record(const Key& key, const Nonce& nonce, const Id16& plane, ActorId actor,
                          std::uint64_t seq, const std::optional<Id16>& blob, ByteView payload);
std::optional<Bytes> open_history_record(const Key& key, const Nonce& nonce, const Id16& plane,
                                         ActorId actor, std::uint64_t seq,
                                         const std::optional<Id16>& blob, ByteView sealed);
Bytes seal_asset(const Key& key, const Nonce& nonce, bool bytes, const Id16& first,
                 const Id16& second, std::uint64_t first_number, std::uint64_t second_number,
                 ByteView payload);
std::optional<Bytes> open_asset(const Key& key, const Nonce& nonce, bool bytes, const Id16& first,
                                const Id16& second, std::uint64_t first_number,
                                std::uint64_t second_number, ByteView sealed);

// ---- lineage -----------------------------------------------------------------

// How a vault root or a vault came to its current root.
struct LineageSubject {
  enum class Kind : std::uint8_t { Root = 0, Vault = 1 };
  Kind kind = Kind::Root;
  Id16 id{};
  friend bool operator==(const LineageSubject&, const LineageSubject&) = default;
};

struct LineageRecord {
  LineageSubject subject;
  Id16 head{};
  std::vector<Id16> chain;  // in order of succession, ending with `head`
  friend bool operator==(const LineageRecord&, const LineageRecord&) = default;
};

inline constexpr std::uint8_t LINEAGE_VERSION = 1;
inline constexpr std::size_t LINEAGE_CHAIN_MAX = 64;

// The stored form: version byte 1, nonce, ciphertext as a byte string.
Bytes seal_lineage_entry(const Key& key, const Nonce& nonce, const LineageRecord& record);

// The record, when the stored bytes open under the expected subject and the
// chain holds 1 to 64 distinct ids ending with the head.
std::optional<LineageRecord> open_lineage_entry(const Key& key, const LineageSubject& expected,
                                                ByteView stored);
// The same without the chain's checks: a record whose chain is empty,
// too long, repeats an id or does not end with the head still opens, for
// callers that refuse such a certificate rather than pass over it.
std::optional<LineageRecord> open_lineage_entry_unchecked(const Key& key,
                                                          const LineageSubject& expected,
                                                          ByteView stored);

}  // namespace nolvi::sync_protocol::seal

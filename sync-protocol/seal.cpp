/*
 * Encrypts and authenticates the sync's payloads with XChaCha20-Poly1305, binding each to the
 * place it belongs. The *_ad functions build associated data from a purpose label, a format byte
 * and fixed-width fields. That data is not stored with the ciphertext: the opener rebuilds it from
 * what it expects, and any difference makes opening fail. The seal_* and open_* pairs build it and
 * pass it to seal and to open, open_secret or open_key, depending on how the plaintext must be
 * held. Openers answer bad input with nothing, while faults on the sealing side abort the process.
 */
#include "sync-protocol/seal.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "sync-engine/utf8.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/labels.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::sync_protocol::seal {
namespace {

// The library is handed bare pointers and reads or writes these lengths, so a type of a smaller
// size would make it run past the buffer.
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == TAG_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == std::tuple_size_v<Nonce>);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == Key::size());

[[noreturn]] void internal_fault(const char* what) {
  std::fprintf(stderr, "nolvi: %s\n", what);
  std::abort();
}

// The static runs sodium_init once, even with several threads arriving together. It returns 0 on
// first use and 1 when the library was already set up, so only a negative result is a failure.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) internal_fault("libsodium failed to initialise");
}

// Writes the highest byte first whatever the machine's byte order: 258 becomes six zero bytes,
// then 01 02.
void put_be64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Every layout: the purpose's label, the format byte, then its fields.
class Ad {
 public:
  explicit Ad(std::string_view label) {
    // Room for the longest field set, that of compaction: two 16-byte ids and a 32-byte digest
    // make 64.
    bytes_.reserve(label.size() + 1 + 64);
    bytes_.insert(bytes_.end(), label.begin(), label.end());
    bytes_.push_back(labels::ad::FORMAT);
  }
  // Fields go in without lengths or separators. That is unambiguous because their widths are fixed
  // and the label decides which fields follow, so a layout with other fields needs a label of its
  // own.
  Ad& id(const Id16& id) {
    bytes_.insert(bytes_.end(), id.begin(), id.end());
    return *this;
  }
  Ad& digest(const Digest& d) {
    bytes_.insert(bytes_.end(), d.begin(), d.end());
    return *this;
  }
  Ad& u64(std::uint64_t v) {
    put_be64(bytes_, v);
    return *this;
  }
  Ad& byte(std::uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

std::optional<std::string_view> frame_label(FrameKind kind) {
  switch (kind) {
    case FrameKind::Op: return labels::ad::OP_FRAME;
    case FrameKind::Snapshot: return labels::ad::SNAPSHOT_FRAME;
    case FrameKind::Register: return labels::ad::REGISTER_FRAME;
    case FrameKind::Compaction: break;
  }
  return std::nullopt;
}

ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

SealedKey seal_key_as(std::uint8_t kind, const Key& wrapping, const Nonce& nonce, ByteView ad,
                      ByteView key) {
  return SealedKey{seal(wrapping, nonce, ad, key), nonce, kind};
}

// The kind is only a first filter before decryption; the label and fields in the associated data
// are what bind a key to its use.
std::optional<Key> open_key_as(std::uint8_t kind, const Key& wrapping, ByteView ad,
                               const SealedKey& sealed) {
  if (sealed.kind != kind) return std::nullopt;
  return open_key(wrapping, sealed.nonce, ad, sealed.ciphertext);
}

}  // namespace

// Returns the ciphertext with the 16-byte tag at its end, so an empty plaintext still gives 16
// bytes. The caller must bring a nonce not used before under this key: repeating one exposes how
// the two plaintexts relate and undermines the tag.
Bytes seal(const Key& key, const Nonce& nonce, ByteView ad, ByteView plaintext) {
  ensure_sodium();
  Bytes out(plaintext.size() + TAG_BYTES);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(),
                                                 plaintext.size(), ad.data(), ad.size(), nullptr,
                                                 nonce.data(), key.data()) != 0) {
    internal_fault("XChaCha20-Poly1305 sealing failed");
  }
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// A wrong key, nonce or associated data and altered bytes all give the same empty answer; no
// plaintext is returned unless the tag verifies.
std::optional<Bytes> open(const Key& key, const Nonce& nonce, ByteView ad, ByteView sealed) {
  ensure_sodium();
  // Without this the subtraction below would wrap to a huge size.
  if (sealed.size() < TAG_BYTES) return std::nullopt;
  Bytes out(sealed.size() - TAG_BYTES);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data(),
                                                 sealed.size(), ad.data(), ad.size(), nonce.data(),
                                                 key.data()) != 0) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Works like open, but decrypts straight into a SecretBytes, so the plaintext is not left behind
// in an ordinary buffer that is freed unwiped.
std::optional<SecretBytes> open_secret(const Key& key, const Nonce& nonce, ByteView ad,
                                       ByteView sealed) {
  ensure_sodium();
  if (sealed.size() < TAG_BYTES) return std::nullopt;
  SecretBytes plain(Bytes(sealed.size() - TAG_BYTES));
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.span().data(), &written, nullptr,
                                                 sealed.data(), sealed.size(), ad.data(), ad.size(),
                                                 nonce.data(), key.data()) != 0) {
    return std::nullopt;  // `plain` wipes itself
  }
  plain.truncate(static_cast<std::size_t>(written));
  return plain;
}

std::optional<Key> open_key(const Key& key, const Nonce& nonce, ByteView ad, ByteView sealed) {
  auto plain = open_secret(key, nonce, ad, sealed);
  // The length is checked even after the tag passed, because the fixed span below takes 32 bytes
  // without checking.
  if (!plain || plain->size() != Key::size()) return std::nullopt;  // `plain` wipes itself
  return Key{std::span<const std::uint8_t, 32>(plain->span().data(), 32)};
}

// A frame opens only at its own place: one sealed as seq 7 fails when asked for as seq 8, on
// another page or under another kind.
std::optional<Bytes> frame_ad(FrameKind kind, const VaultId& vault, const PageId& page,
                              ActorId actor, std::uint64_t seq) {
  // Compactions have a layout of their own; a received envelope can name
  // that kind, so this is an answer, not a crash.
  auto label = frame_label(kind);
  if (!label) return std::nullopt;
  return Ad(*label).id(vault).id(page).u64(actor).u64(seq).take();
}

Bytes compaction_ad(const VaultId& vault, const PageId& page, const Digest& frontier_digest) {
  return Ad(labels::ad::COMPACTION).id(vault).id(page).digest(frontier_digest).take();
}
Bytes dek_ad(const VaultId& vault) { return Ad(labels::ad::DATA_ENCRYPTION_KEY).id(vault).take(); }
Bytes root_key_ad(const Id16& root) { return Ad(labels::ad::ROOT_KEY).id(root).take(); }
Bytes recovery_root_ad(const Id16& id) { return Ad(labels::ad::RECOVERY_ROOT).id(id).take(); }
Bytes vault_label_ad(const Id16& id) { return Ad(labels::ad::VAULT_LABEL).id(id).take(); }
Bytes root_lineage_ad(const Id16& root) { return Ad(labels::ad::ROOT_LINEAGE).id(root).take(); }
Bytes vault_lineage_ad(const VaultId& vault) {
  return Ad(labels::ad::VAULT_LINEAGE).id(vault).take();
}
Bytes handover_ad(const Id16& id, std::uint64_t counter) {
  return Ad(labels::ad::HANDOVER).id(id).u64(counter).take();
}
Bytes recovery_seed_ad(std::uint64_t counter) {
  return Ad(labels::ad::RECOVERY_SEED).u64(counter).take();
}
Bytes attestation_ad(ActorId actor) { return Ad(labels::ad::ATTESTATION).u64(actor).take(); }
Bytes history_blob_ad(const Id16& plane, const Id16& blob) {
  return Ad(labels::ad::HISTORY_BLOB).id(plane).id(blob).take();
}
// The flag byte tells a missing blob from one whose id is all zeros. An id is written in both
// cases, so the layout keeps its length.
Bytes history_record_ad(const Id16& plane, ActorId actor, std::uint64_t seq,
                        const std::optional<Id16>& blob) {
  return Ad(labels::ad::HISTORY_RECORD)
      .id(plane)
      .u64(actor)
      .u64(seq)
      .byte(blob ? 1 : 0)
      .id(blob.value_or(Id16{}))
      .take();
}
// The field layout is the same for both uses, so the label chosen here is what keeps asset bytes
// from opening as a register.
Bytes asset_ad(bool bytes, const Id16& first, const Id16& second, std::uint64_t first_number,
               std::uint64_t second_number) {
  return Ad(bytes ? labels::ad::ASSET_BYTES : labels::ad::ASSET_REGISTER)
      .id(first)
      .id(second)
      .u64(first_number)
      .u64(second_number)
      .take();
}

// Hashes each actor and count as 16 bytes in the frontier's iteration order, which must therefore
// be the same on both sides.
Digest frontier_digest(const Frontier& frontier) {
  Sha256 hash;
  Bytes entry;
  entry.reserve(16);
  for (const auto& [actor, count] : frontier) {
    // A count of 0 means the same as no entry, so {1: 5, 2: 0} and {1: 5} give one digest.
    if (count == 0) continue;
    entry.clear();
    put_be64(entry, actor);
    put_be64(entry, count);
    hash.update(entry);
  }
  return hash.finish();
}

Bytes seal_frame(const Key& key, const Nonce& nonce, FrameKind kind, const VaultId& vault,
                 const PageId& page, ActorId actor, std::uint64_t seq, ByteView plaintext) {
  auto ad = frame_ad(kind, vault, page, actor, seq);
  // Only this program seals, so sealing a compaction as a frame is a bug here.
  if (!ad) internal_fault("a compaction was sealed as a frame");
  return seal(key, nonce, *ad, plaintext);
}

std::optional<Bytes> open_frame(const Key& key, const Nonce& nonce, FrameKind kind,
                                const VaultId& vault, const PageId& page, ActorId actor,
                                std::uint64_t seq, ByteView sealed) {
  auto ad = frame_ad(kind, vault, page, actor, seq);
  if (!ad) return std::nullopt;
  return open(key, nonce, *ad, sealed);
}

// The frontier itself is not part of the output; whoever opens the result must already have an
// equal one.
Bytes seal_compaction(const Key& key, const Nonce& nonce, const VaultId& vault, const PageId& page,
                      const Frontier& frontier, ByteView payload) {
  return seal(key, nonce, compaction_ad(vault, page, frontier_digest(frontier)), payload);
}

std::optional<Bytes> open_compaction(const Key& key, const Nonce& nonce, const VaultId& vault,
                                     const PageId& page, const Frontier& frontier,
                                     ByteView sealed) {
  return open(key, nonce, compaction_ad(vault, page, frontier_digest(frontier)), sealed);
}

SealedKey seal_root_key(const Key& wrapping, const Nonce& nonce, const Id16& root, const Key& key) {
  return seal_key_as(SEALED_KEY_ROOT, wrapping, nonce, root_key_ad(root), key.span());
}
std::optional<Key> open_root_key(const Key& wrapping, const Id16& root, const SealedKey& sealed) {
  return open_key_as(SEALED_KEY_ROOT, wrapping, root_key_ad(root), sealed);
}
SealedKey seal_dek(const Key& wrapping, const Nonce& nonce, const VaultId& vault, const Key& key) {
  return seal_key_as(SEALED_KEY_DEK, wrapping, nonce, dek_ad(vault), key.span());
}
std::optional<Key> open_dek(const Key& wrapping, const VaultId& vault, const SealedKey& sealed) {
  return open_key_as(SEALED_KEY_DEK, wrapping, dek_ad(vault), sealed);
}
// Shares SEALED_KEY_ROOT with seal_root_key but uses its own label, so neither opener accepts the
// other's output.
SealedKey seal_recovery_root(const Key& wrapping, const Nonce& nonce, const Id16& id,
                             const Key& key) {
  return seal_key_as(SEALED_KEY_ROOT, wrapping, nonce, recovery_root_ad(id), key.span());
}
std::optional<Key> open_recovery_root(const Key& wrapping, const Id16& id,
                                      const SealedKey& sealed) {
  return open_key_as(SEALED_KEY_ROOT, wrapping, recovery_root_ad(id), sealed);
}

// Borrows the SealedKey container for text of any length, marked with the root kind. That is why
// opening goes through open and not open_key, which insists on 32 bytes.
SealedKey seal_vault_label(const Key& key, const Nonce& nonce, const Id16& id,
                           std::string_view label) {
  return SealedKey{seal(key, nonce, vault_label_ad(id), view_of(label)), nonce, SEALED_KEY_ROOT};
}
std::optional<std::string> open_vault_label(const Key& key, const Id16& id,
                                            const SealedKey& sealed) {
  if (sealed.kind != SEALED_KEY_ROOT) return std::nullopt;
  auto plain = open(key, sealed.nonce, vault_label_ad(id), sealed.ciphertext);
  if (!plain) return std::nullopt;
  std::string label(plain->begin(), plain->end());
  // The tag proves the bytes are unchanged, not that they are text.
  if (!sync_engine::utf8::is_valid(label)) return std::nullopt;
  return label;
}

Bytes seal_handover(const Key& key, const Nonce& nonce, const Id16& id, std::uint64_t counter,
                    ByteView payload) {
  return seal(key, nonce, handover_ad(id, counter), payload);
}
// The plaintext comes back as SecretBytes, which wipes itself. The counter is the caller's
// expectation: a payload sealed under counter 3 does not open when 4 is asked for.
std::optional<SecretBytes> open_handover(const Key& key, const Nonce& nonce, const Id16& id,
                                         std::uint64_t counter, ByteView sealed) {
  return open_secret(key, nonce, handover_ad(id, counter), sealed);
}
Bytes seal_recovery_seed(const Key& key, const Nonce& nonce, std::uint64_t counter,
                         ByteView payload) {
  return seal(key, nonce, recovery_seed_ad(counter), payload);
}
std::optional<SecretBytes> open_recovery_seed(const Key& key, const Nonce& nonce,
                                              std::uint64_t counter, ByteView sealed) {
  return open_secret(key, nonce, recovery_seed_ad(counter), sealed);
}
Bytes seal_attestation(const Key& key, const Nonce& nonce, ActorId actor, ByteView payload) {
  return seal(key, nonce, attestation_ad(actor), payload);
}
std::optional<Bytes> open_attestation(const Key& key, const Nonce& nonce, ActorId actor,
                                      ByteView sealed) {
  return open(key, nonce, attestation_ad(actor), sealed);
}
Bytes seal_history_blob(const Key& key, const Nonce& nonce, const Id16& plane, const Id16& blob,
                        ByteView payload) {
  return seal(key, nonce, history_blob_ad(plane, blob), payload);
}
std::optional<Bytes> open_history_blob(const Key& key, const Nonce& nonce, const Id16& plane,
                                       const Id16& blob, ByteView sealed) {
  return open(key, nonce, history_blob_ad(plane, blob), sealed);
}
Bytes seal_history_record(const Key& key, const Nonce& nonce, const Id16& plane, ActorId actor,
                          std::uint64_t seq, const std::optional<Id16>& blob, ByteView payload) {
  return seal(key, nonce, history_record_ad(plane, actor, seq, blob), payload);
}
// `blob` must be given just as at sealing: a record sealed with a blob id does not open when none
// is named, and the reverse.
std::optional<Bytes> open_history_record(const Key& key, const Nonce& nonce, const Id16& plane,
                                         ActorId actor, std::uint64_t seq,
                                         const std::optional<Id16>& blob, ByteView sealed) {
  return open(key, nonce, history_record_ad(plane, actor, seq, blob), sealed);
}
Bytes seal_asset(const Key& key, const Nonce& nonce, bool bytes, const Id16& first,
                 const Id16& second, std::uint64_t first_number, std::uint64_t second_number,
                 ByteView payload) {
  return seal(key, nonce, asset_ad(bytes, first, second, first_number, second_number), payload);
}
std::optional<Bytes> open_asset(const Key& key, const Nonce& nonce, bool bytes, const Id16& first,
                                const Id16& second, std::uint64_t first_number,
                                std::uint64_t second_number, ByteView sealed) {
  return open(key, nonce, asset_ad(bytes, first, second, first_number, second_number), sealed);
}

// Produces an entry of version, nonce and sealed record. The chain is written as given, so the
// caller must pass one that keeps the rules open_lineage_entry checks, or the entry will be
// refused there.
Bytes seal_lineage_entry(const Key& key, const Nonce& nonce, const LineageRecord& record) {
  compact::Writer plain;
  plain.variant(static_cast<std::uint32_t>(record.subject.kind));
  plain.fixed(record.subject.id);
  plain.fixed(record.head);
  plain.count(record.chain.size());
  for (const auto& id : record.chain) plain.fixed(id);
  Bytes ad = record.subject.kind == LineageSubject::Kind::Root
                 ? root_lineage_ad(record.subject.id)
                 : vault_lineage_ad(record.subject.id);
  compact::Writer stored(LINEAGE_VERSION);
  stored.fixed(nonce);
  stored.bytes(seal(key, nonce, ad, plain.buffer()));
  return stored.take();
}

// Opens an entry and checks that it belongs to `expected`, but not whether the chain is well
// formed. A caller that needs that uses open_lineage_entry.
std::optional<LineageRecord> open_lineage_entry_unchecked(const Key& key,
                                                          const LineageSubject& expected,
                                                          ByteView stored) {
  if (stored.empty()) return std::nullopt;
  compact::Reader in(stored);
  auto version = in.u8();
  auto nonce = in.fixed<24>();
  auto sealed = in.bytes_view();
  // The reads are tested before their values are used, and a foreign version stops here, before
  // any decryption.
  if (!version || !nonce || !sealed || *version != LINEAGE_VERSION) return std::nullopt;

  Bytes ad = expected.kind == LineageSubject::Kind::Root ? root_lineage_ad(expected.id)
                                                         : vault_lineage_ad(expected.id);
  auto plain = open(key, *nonce, ad, *sealed);
  if (!plain) return std::nullopt;

  compact::Reader body(*plain);
  auto kind = body.variant(2);
  auto id = body.fixed<16>();
  auto head = body.fixed<16>();
  auto chain = body.id16_list();
  if (!kind || !id || !head || !chain) return std::nullopt;

  LineageRecord record{{static_cast<LineageSubject::Kind>(*kind), *id}, *head, std::move(*chain)};
  // The subject is held twice, in the associated data and in the plaintext. The tag vouches for
  // the first; this makes sure the record's own copy agrees.
  if (record.subject != expected) return std::nullopt;
  return record;
}

// Adds the chain rules: from 1 to LINEAGE_CHAIN_MAX ids, no id twice, and the head last. With head
// C the chain A, B, C passes, while A, B or C, B, C does not.
std::optional<LineageRecord> open_lineage_entry(const Key& key, const LineageSubject& expected,
                                                ByteView stored) {
  auto opened = open_lineage_entry_unchecked(key, expected, stored);
  if (!opened) return std::nullopt;
  LineageRecord record = std::move(*opened);
  if (record.chain.empty() || record.chain.size() > LINEAGE_CHAIN_MAX) return std::nullopt;
  if (record.chain.back() != record.head) return std::nullopt;
  std::set<Id16> seen(record.chain.begin(), record.chain.end());
  if (seen.size() != record.chain.size()) return std::nullopt;
  return record;
}

}  // namespace nolvi::sync_protocol::seal

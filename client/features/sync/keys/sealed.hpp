#pragma once

// The sealed blobs that keep keys at rest and the checks that open them.
// One byte layout serves all three: a format byte, a 24-byte nonce, then
// the XChaCha20-Poly1305 ciphertext with its varint length (bytes after it
// are ignored).
//
//   format 1  a root key sealed under the account key (`wrapped_root`) or
//             under the recovery-kit key (`kit_wrap`), and this device's
//             wrap of the recovery-kit seed (`wrapped_seed`)
//   format 2  a vault's data key sealed under the account key (`wrapped_dek`)
//
//   auto sealed = keys::decode_saved_vault_key(stored);
//   if (!sealed) return std::unexpected(sealed.error());
//   auto seed = keys::open_device_recovery_kit(account_key, generation, wrap);
//
// Every opened key comes back in a buffer that wipes itself; a failed
// open wipes what it decrypted. The key modules above (kit_wrap.hpp,
// lineage.hpp, fenced.hpp, held.hpp, kit_rotation.hpp, and keys.hpp for a
// vault's own keys) all stand on this one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/kernel/account/account_store.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::keys {

using sync_protocol::Bytes;
using sync_protocol::ByteView;
using sync_protocol::Key;
using sync_protocol::seal::SealedKey;

// The blob's bytes: format byte, nonce, varint length, ciphertext. The
// relay client writes the sealed vault label in the same form.
using relay_client::encode_sealed_key;

// A 24-byte nonce from `random`: every seal takes a fresh one, never an
// old one again. Sync "the secure random source failed".
Result<sync_protocol::Nonce> fresh_nonce(base::RandomFill random = &base::secure_random);

// A wrapped root (format 1). Sync "decode wrapped root: <why>" when the
// bytes do not decode; a complete blob of another format: Sync "this
// vault's saved key is in a format this version can't read. A newer Nolvi
// wrote it, or it's damaged".
Result<SealedKey> decode_sealed_key_blob(ByteView bytes);
// A wrapped data key (format 2): "decode wrapped DEK: <why>", or the same
// sentence as above followed by "; update the app". The format is judged
// only once the whole blob decoded.
Result<SealedKey> decode_saved_vault_key(ByteView bytes);

// This device's wrap of a recovery-kit seed for kit generation `n`, under
// the account key with a fresh nonce.
Result<Bytes> seal_with_random_nonce(const Key& account_key, std::int64_t n, const Key& seed,
                                     base::RandomFill random = &base::secure_random);
// The seed of a kit wrap sealed for generation `n`; Sync "decode wrapped
// kit seed: <why>", or Sync "this device's recovery kit will not open
// under its password" for another format or a key or generation that
// does not open it.
Result<Key> open_device_recovery_kit(const Key& account_key, std::int64_t n, ByteView bytes);

// The root key of a sealed root; a key that does not open it: Sync "wrong
// password".
Result<Key> open_wrapped_with_key(const Key& account_key, const sync_protocol::Id16& root,
                                  ByteView bytes);

// `root_key` sealed under the account key for `root` with a fresh nonce,
// in the wrapped-root form (format 1).
Result<Bytes> seal_root_for_account(const Key& account_key, const sync_protocol::Id16& root,
                                    const Key& root_key);

// A vault's data key staged for a password change, with the vault's id.
struct StagedWrap {
  sync_protocol::VaultId vault_id{};
  Bytes wrapped;
};

// Whether `key` opens every staged wrap and, when the account's kit row
// holds a staged seed re-wrap, that too (for the next kit generation).
// A wrap that does not decode is an error; one that does not open: false.
Result<bool> key_opens_staged_wraps(const Key& key, std::span<const StagedWrap> wraps,
                                    kernel::account::AccountStore& store);

}  // namespace nolvi::features::sync::keys

namespace nolvi::features::sync::keys::kit {

// None when the account has no kit row; else the seed its `wrapped_seed`
// opens to under `account_key`, or why it does not.
Result<std::optional<sync_protocol::Key>> check_device_kit_opens(
    const sync_protocol::Key& account_key, kernel::account::AccountStore& store);

}  // namespace nolvi::features::sync::keys::kit

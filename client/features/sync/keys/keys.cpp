/*
 * Turns the stored byte strings that hold keys into usable keys, and seals new ones. A blob is
 * first split into kind byte, nonce and ciphertext. The typed openers then check the kind before
 * handing the parts to the seal functions, together with the account key and the root id, vault id
 * or kit generation. Sealing draws a fresh nonce before it encodes. The later functions read the
 * recovery kit row from the account store and test keys against it, using the committed generation
 * or the one after it for a staged seed.
 */
#include "client/features/sync/keys/sealed.hpp"

#include <string>

#include "client/features/sync/account/account.hpp"
#include "sync-protocol/compact.hpp"

namespace nolvi::features::sync::keys {
namespace {

namespace compact = sync_protocol::compact;
namespace seal = sync_protocol::seal;

// Ends without a full stop because decode_saved_vault_key appends "; update the app" to it.
constexpr std::string_view kUnreadableFormat =
    "this vault's saved key is in a format this version can't read. A newer Nolvi wrote it, or "
    "it's damaged";
// One text covers a wrong kind, a failed opening and a seed of the wrong length, so callers can't
// tell these apart.
constexpr std::string_view kKitWillNotOpen =
    "this device's recovery kit will not open under its password";

// Kind byte, nonce and ciphertext, whatever the kind.
compact::ReadResult<SealedKey> decode(ByteView bytes) {
  compact::Reader in(bytes);
  SealedKey out;
  // The reads must keep this order, since each one starts where the last stopped. The kind is
  // returned unjudged: callers compare it with the kind they expect.
  auto kind = in.u8();
  if (!kind) return std::unexpected(kind.error());
  auto nonce = in.fixed<24>();
  if (!nonce) return std::unexpected(nonce.error());
  auto ciphertext = in.bytes();
  if (!ciphertext) return std::unexpected(ciphertext.error());
  out.kind = *kind;
  out.nonce = *nonce;
  out.ciphertext = std::move(*ciphertext);
  return out;
}

CommandError decode_error(std::string_view what, compact::ReadError e) {
  return CommandError::sync(std::string(what) + std::string(compact::to_text(e)));
}

// Stored generations are signed, while the seal functions take unsigned ones. Sealing and opening
// both convert here, so they agree on the number; -1 would become 2^64 - 1.
std::uint64_t generation(std::int64_t n) { return static_cast<std::uint64_t>(n); }

}  // namespace

Result<SealedKey> decode_sealed_key_blob(ByteView bytes) {
  auto sealed = decode(bytes);
  if (!sealed) return std::unexpected(decode_error("decode wrapped root: ", sealed.error()));
  // A blob that parses but holds another kind gets the format message, not a decode error.
  if (sealed->kind != seal::SEALED_KEY_ROOT) {
    return std::unexpected(CommandError::sync(std::string(kUnreadableFormat)));
  }
  return std::move(*sealed);
}

Result<SealedKey> decode_saved_vault_key(ByteView bytes) {
  auto sealed = decode(bytes);
  if (!sealed) return std::unexpected(decode_error("decode wrapped DEK: ", sealed.error()));
  if (sealed->kind != seal::SEALED_KEY_DEK) {
    return std::unexpected(CommandError::sync(std::string(kUnreadableFormat) + "; update the app"));
  }
  return std::move(*sealed);
}

Result<sync_protocol::Nonce> fresh_nonce(base::RandomFill random) {
  sync_protocol::Nonce nonce{};
  // The nonce is still all zeros if the fill fails, so it must not be returned then: sealing twice
  // under one key would repeat it.
  if (!random(nonce.data(), nonce.size())) {
    return std::unexpected(CommandError::sync("the secure random source failed"));
  }
  return nonce;
}

Result<Bytes> seal_with_random_nonce(const Key& account_key, std::int64_t n, const Key& seed,
                                     base::RandomFill random) {
  auto nonce = fresh_nonce(random);
  if (!nonce) return std::unexpected(nonce.error());
  SealedKey sealed;
  // Must match the kind open_device_recovery_kit accepts, or the new kit could not be opened
  // again.
  sealed.kind = 1;
  sealed.nonce = *nonce;
  // The generation goes into the sealing, so the caller has to store n beside the blob and pass
  // the same n when opening.
  sealed.ciphertext = seal::seal_recovery_seed(account_key, sealed.nonce, generation(n),
                                               ByteView(seed.data(), seed.size()));
  return encode_sealed_key(sealed);
}

Result<Key> open_device_recovery_kit(const Key& account_key, std::int64_t n, ByteView bytes) {
  auto sealed = decode(bytes);
  if (!sealed) return std::unexpected(decode_error("decode wrapped kit seed: ", sealed.error()));
  if (sealed->kind != 1) return std::unexpected(CommandError::sync(std::string(kKitWillNotOpen)));
  // The opened plaintext wipes itself whatever happens to it.
  auto seed =
      seal::open_recovery_seed(account_key, sealed->nonce, generation(n), sealed->ciphertext);
  // The length has to be checked before the fixed 32-byte span below is built, because a shorter
  // plaintext would be read past its end.
  if (!seed || seed->span().size() != Key::size()) {
    return std::unexpected(CommandError::sync(std::string(kKitWillNotOpen)));
  }
  return Key(std::span<const std::uint8_t, 32>(seed->span().data(), 32));
}

Result<Key> open_wrapped_with_key(const Key& account_key, const sync_protocol::Id16& root,
                                  ByteView bytes) {
  auto sealed = decode_sealed_key_blob(bytes);
  if (!sealed) return std::unexpected(sealed.error());
  auto key = seal::open_root_key(account_key, root, *sealed);
  // The cause of a failed opening is not passed on; a blob that decoded but did not open is
  // reported as a wrong password.
  if (!key) return std::unexpected(CommandError::sync("wrong password"));
  return std::move(*key);
}

Result<Bytes> seal_root_for_account(const Key& account_key, const sync_protocol::Id16& root,
                                    const Key& root_key) {
  auto nonce = fresh_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  return encode_sealed_key(seal::seal_root_key(account_key, *nonce, root, root_key));
}

// True means the key opens every staged wrap and the staged kit seed, if there is one. False means
// something did not open; an error means a wrap could not be decoded or the kit row could not be
// read. With no wraps and no staged seed the answer is true.
Result<bool> key_opens_staged_wraps(const Key& key, std::span<const StagedWrap> wraps,
                                    kernel::account::AccountStore& store) {
  for (const StagedWrap& wrap : wraps) {
    auto sealed = decode_saved_vault_key(wrap.wrapped);
    if (!sealed) return std::unexpected(sealed.error());
    // The opened key is a Secret: it is wiped as it goes out of scope here.
    if (!seal::open_dek(key, wrap.vault_id, *sealed)) return false;
  }
  auto kit = account::load_recovery_kit(store);
  if (!kit) return std::unexpected(kit.error());
  if (!*kit || !(*kit)->new_wrapped_seed) return true;
  // A staged seed is sealed for the generation after the committed one: a row at 4 is tried with
  // 5. Failure here becomes false, not an error.
  return open_device_recovery_kit(key, (*kit)->kit_generation + 1, *(*kit)->new_wrapped_seed)
      .has_value();
}

}  // namespace nolvi::features::sync::keys

namespace nolvi::features::sync::keys::kit {

std::optional<sync_protocol::seal::SealedKey> decode_kit_wrap(sync_protocol::ByteView bytes) {
  // No kind is checked here, and the reason for a decode failure is dropped.
  auto sealed = keys::decode(bytes);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

Result<std::optional<sync_protocol::Key>> check_device_kit_opens(
    const sync_protocol::Key& account_key, kernel::account::AccountStore& store) {
  auto kit = account::load_recovery_kit(store);
  if (!kit) return std::unexpected(kit.error());
  // An empty optional means the account has no kit row, which callers treat as a normal state and
  // not as a failure.
  if (!*kit) return std::optional<sync_protocol::Key>();
  // Tests the committed seed at its own generation; a staged new_wrapped_seed is ignored.
  auto seed =
      keys::open_device_recovery_kit(account_key, (*kit)->kit_generation, (*kit)->wrapped_seed);
  if (!seed) return std::unexpected(seed.error());
  return std::optional<sync_protocol::Key>(std::move(*seed));
}

}  // namespace nolvi::features::sync::keys::kit

#pragma once

// The recovery kit as the user meets it: giving the account its first kit
// (or taking on the one another device set up), acknowledging a kit the
// user has kept, the kit's words and its text file, and taking the kit
// back after a password reset to open every vault root again under the new
// master password.
//
//   // the worker's SetUpRecoveryKit
//   auto done = keys::kit::set_up(account_key, ctx);
//   // the words for display, or the text file where the user chose
//   auto words = keys::kit::reveal(account_key, store);
//   auto saved = keys::kit::save(account_key, store, "/home/me/kit.txt");
//   // after a reset: the kit's words open the roots again
//   auto counts = keys::kit::reset_with_words(words, signed_in, ctx);
//
// The seed, its words and every kit text buffer live in buffers that wipe
// themselves; the seed never reaches a store or a log line in the clear.
// Every function runs on the sync worker thread; those given the shared
// relay client take its lock themselves, one relay step a hold.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/keys/kit_rotation.hpp"
#include "client/features/sync/keys/kit_wrap.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::keys::kit {

using kernel::account::AccountStore;
using sync_protocol::SecretBytes;
using sync_protocol::SecretText;
// The account store, the relay client behind its lock, the sync store
// (for the cached roots) and the configuration with its vaults.
using Context = keys::kit_rotation::Context;

// ---- Publication and the post-reset re-wrap ----

// Whether the device's seed is on the relay, or another device's kit won
// the account's slot and was taken on at `generation`.
struct KitSeedPublish {
  bool adopted_instead = false;
  std::uint64_t generation = 0;
  friend bool operator==(const KitSeedPublish&, const KitSeedPublish&) = default;
};

// Publishes the device's kit seed; when the relay holds a newer kit
// (KitGenerationStale) adopts that kit instead. A refused adoption is the
// adoption's error. The caller holds the relay-client lock.
Result<KitSeedPublish> publish_or_adopt_kit_seed(const Key& account_key, AccountStore& store,
                                                 relay_client::RelayClient& relay);

// The relay's kit generation, 0 when it holds no kit (caller holds the lock).
Result<std::uint64_t> relay_kit_generation(relay_client::RelayClient& relay);
// The relay's kit generation plus 1 (1 when it holds none), under the lock.
Result<std::uint64_t> next_kit_generation(relay_client::SharedRelayClient& relay);

// Seals `seed` under the new account key for the next kit generation,
// stores it as the device's unpublished kit row and publishes it. Without
// an account e-mail nothing is staged (warned).
Result<void> stage_rewrapped_kit_seed(const Key& account_key, const Key& seed, AccountStore& store,
                                      relay_client::SharedRelayClient& relay,
                                      const Key& account_write);

// Roots the kit opened and re-published under the new password; roots
// whose kit wrap another kit made.
struct RewrapCounts {
  std::uint32_t reopened = 0;
  std::uint32_t unopenable = 0;
  friend bool operator==(const RewrapCounts&, const RewrapCounts&) = default;
};

// After a reset: every root of the relay's vault index whose kit wrap opens
// under the kit of `seed` is sealed under `account_key` and published again
// (the roots this device holds get the new wraps in both stores, and their
// vaults' saved keys are sealed under the new key); then the seed is staged
// and published under the new key.
Result<RewrapCounts> rewrap_roots_after_reset(const Key& seed, const Key& account_key,
                                              const Context& ctx);

// ---- Set-up, acknowledgement and seed publication ----

// The account's first recovery kit, minted on this device: a fresh seed
// sealed for kit generation 0 under `wrapping_key` and stored pending and
// unpublished for `email` (normalised). The seed is wiped on every path.
Result<void> mint_first_kit(kernel::account::AccountStore& store, std::string_view email,
                            const sync_protocol::Key& wrapping_key);

// Gives the account its first kit, or takes on the kit the relay already
// holds; Sync "this account already has a recovery kit. Replace it
// instead" when the device holds a kit row. The cover sweep follows.
Result<void> set_up(const Key& account_key, const Context& ctx);
// Clears the kit's pending flag; Sync "this account has no recovery kit".
Result<void> acknowledge(AccountStore& store);
// The device kit wrap of a fresh random seed for kit generation 0.
Result<Bytes> mint_seed_wrap(const Key& account_key,
                             base::RandomFill random = &base::secure_random);
// One publication of the device's seed under the account-write capability.
Result<void> publish_seed(relay_client::SharedRelayClient& relay, AccountStore& store,
                          const Key& account_key);
// The same within the session: refreshed first when about to expire, and
// once more after a 401.
Result<void> publish_seed_refreshing(relay_client::SharedRelayClient& relay, AccountStore& store,
                                     const Key& account_key);
// After a publication refused as stale: the winner's kit taken on, or
// KitSeedRefused when there is none to take.
Result<void> adopt_after_stale(const Key& account_key, const Context& ctx);

// ---- The kit text and the requests that read or write it ----

inline constexpr std::string_view kKitHeader = "nolvi-recovery-kit v";
inline constexpr unsigned kKitTextVersion = 1;

// "nolvi-recovery-kit v1\n" then the seed's 24 words, a line each.
SecretBytes write_kit_text(const Key& seed);
// The words of a kit text, as lenient as a hand-edited file needs (CR LF,
// white space around words, blank lines, lines after the 24th word);
// NotARecoveryKit for anything else.
Result<Key> read_kit_text(std::span<const std::uint8_t> bytes);

// The 24 words of the device's kit; Sync "this account has no recovery
// kit" without a kit row.
Result<std::vector<SecretText>> reveal(const Key& account_key, AccountStore& store);
// Writes the kit text to `dest` (a path or a file URL): a 0600 file put in
// place whole, never a destination inside the state directory.
Result<void> save(const Key& account_key, AccountStore& store, std::string_view dest);

// The signed-in account's key, asked for once the kit has been read.
using SignedIn = std::function<Result<Key>()>;

// Re-wraps the account's roots with the kit's seed under the key of the
// signed-in account, within the session (once more after a 401).
Result<RewrapCounts> restore_with_seed(const Key& seed, const SignedIn& signed_in,
                                       const Context& ctx);
// The kit as typed words; NotARecoveryKit unless they are 24 kit words.
Result<RewrapCounts> reset_with_words(std::span<const SecretText> words, const SignedIn& signed_in,
                                      const Context& ctx);
// The kit as its text file at `src` (a path or a file URL).
Result<RewrapCounts> reset_with_file(std::string_view src, const SignedIn& signed_in,
                                     const Context& ctx);

}  // namespace nolvi::features::sync::keys::kit

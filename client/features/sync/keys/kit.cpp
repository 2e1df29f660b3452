// The recovery-kit key, the kit wraps of vault roots, and taking on the
// relay's kit record when another device moved the kit.

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::keys::kit {
namespace {

namespace seal = sync_protocol::seal;
using account::StoredRecoveryKit;

// A refused relay record: logged with its case, the local row kept.
CommandError refused(std::string_view message, log::Fields fields) {
  // The returned error is the same for every refusal and carries neither message nor fields, so
  // this log line is what tells the cases apart.
  log::warn(kLogTarget, message, fields);
  return CommandError::kit_seed_refused();
}

}  // namespace

// Opens the device's seed and derives the kit key from it. Root wraps are sealed under that
// derived key, not under the seed itself. No kit row gives an empty optional; a kit that will not
// open gives an error.
Result<std::optional<Key>> account_kit_key(const Key& wrapping_key,
                                           kernel::account::AccountStore& store) {
  auto seed = check_device_kit_opens(wrapping_key, store);
  if (!seed) return std::unexpected(seed.error());
  if (!*seed) return std::optional<Key>();
  return std::optional<Key>(sync_protocol::derive::kit_seed_key(**seed));
}

// Each call draws a new nonce, so wrapping the same root twice gives different bytes. Wraps
// therefore have to be compared by the key they open to, as kit_wrap_matches does.
Result<Bytes> seal_kit_root_wrap(const Key& kit_key, const Id16& root, const Key& root_key,
                                 base::RandomFill random) {
  auto nonce = keys::fresh_nonce(random);
  if (!nonce) return std::unexpected(nonce.error());
  return keys::encode_sealed_key(seal::seal_recovery_root(kit_key, *nonce, root, root_key));
}

Result<Bytes> wrap_root_for_kit(const Key& wrapping_key, kernel::account::AccountStore& store,
                                const Id16& root, const Key& root_key) {
  auto kit_key = account_kit_key(wrapping_key, store);
  if (!kit_key) return std::unexpected(kit_key.error());
  // Empty bytes with a successful result mean there is no kit to wrap for. Callers must not take
  // them for a sealed blob.
  if (!*kit_key) return Bytes{};
  return seal_kit_root_wrap(**kit_key, root, root_key);
}

Result<Bytes> fresh_kit_wrap(const Key& wrapping_key, kernel::account::AccountStore& store,
                             const Id16& root, ByteView wrapped_root) {
  auto kit_key = account_kit_key(wrapping_key, store);
  if (!kit_key) return std::unexpected(kit_key.error());
  // Checked before the root is opened, so an account without a kit gets empty bytes even when
  // wrapped_root would not open under this key.
  if (!*kit_key) return Bytes{};
  auto root_key = keys::open_wrapped_with_key(wrapping_key, root, wrapped_root);
  if (!root_key) return std::unexpected(root_key.error());
  return seal_kit_root_wrap(**kit_key, root, *root_key);
}

// Tells whether the relay's kit wrap holds the same root key as the password wrap. A kit wrap that
// can't be decoded or opened is just a mismatch, answered with false. Failure to open the device's
// own kit or the password wrap is an error, because then there is nothing to compare against.
Result<bool> kit_wrap_matches(const Key& wrapping_key, kernel::account::AccountStore& store,
                              const Id16& root, ByteView kit_wrap, ByteView wrapped_root) {
  auto kit_key = account_kit_key(wrapping_key, store);
  if (!kit_key) return std::unexpected(kit_key.error());
  if (!*kit_key) return false;
  auto sealed = decode_kit_wrap(kit_wrap);
  if (!sealed) return false;
  auto by_kit = seal::open_recovery_root(**kit_key, root, *sealed);
  if (!by_kit) return false;
  auto by_password = keys::open_wrapped_with_key(wrapping_key, root, wrapped_root);
  if (!by_password) return std::unexpected(by_password.error());
  // The two blobs are sealed under different keys, so only the opened root keys can be compared.
  if (*by_kit == *by_password) return true;
  log::warn(kLogTarget,
            "the relay's recovery-kit wrap for this root opens to a different key; "
            "recomputing it");
  return false;
}

// A row whose seed does not open gives the same result as no row. compare_seed then reports
// NoLocalSeed, and adopt_relay_kit treats the relay's kit as a replacement.
std::optional<Key> open_local_seed(const std::optional<StoredRecoveryKit>& row,
                                   const Key& wrapping_key) {
  if (!row) return std::nullopt;
  auto seed = keys::open_device_recovery_kit(wrapping_key, row->kit_generation, row->wrapped_seed);
  if (!seed) return std::nullopt;
  return std::move(*seed);
}

SeedComparison compare_seed(const std::optional<Key>& local, const Key& relay) {
  if (!local) return SeedComparison::NoLocalSeed;
  return *local == relay ? SeedComparison::Same : SeedComparison::Different;
}

// Compares the sealed bytes, not the seed. The same seed sealed again with another nonce does not
// match, and adopt_relay_kit then stores the new blob.
bool same_record_published(const std::optional<StoredRecoveryKit>& row, ByteView relay_blob,
                           std::uint64_t relay_generation) {
  return row && row->seed_published &&
         static_cast<std::uint64_t>(row->kit_generation) == relay_generation &&
         std::ranges::equal(row->wrapped_seed, relay_blob);
}

// Weighs the relay's kit record against the device's row and stores it only after all checks pass.
// Each refusal or early return comes before the single store call, so the local row stays as it
// was.
Result<KitAdoption> adopt_relay_kit(const Key& wrapping_key, kernel::account::AccountStore& store,
                                    relay_client::RelayClient& relay) {
  using Kind = KitAdoption::Kind;
  auto staged = account::load_recovery_kit(store);
  if (!staged) return std::unexpected(staged.error());
  // This device's own password change is in flight: its kit stays.
  if (*staged && (*staged)->new_wrapped_seed &&
      keys::open_device_recovery_kit(wrapping_key, (*staged)->kit_generation + 1,
                                     *(*staged)->new_wrapped_seed)) {
    // Reached only when the staged seed opens under wrapping_key at the next generation. One that
    // does not open doesn't hold up adoption.
    return KitAdoption{Kind::KeptLocal};
  }

  auto row = account::load_recovery_kit(store);
  if (!row) return std::unexpected(row.error());
  auto email = account::load_email(store);
  if (!email) return std::unexpected(email.error());
  // The stored row needs the e-mail, so without one the relay is not even asked.
  if (!*email) return KitAdoption{Kind::NothingToAdopt};
  auto record = relay_client::get_kit_seed(relay);
  if (!record) return std::unexpected(record.error());
  if (!*record) return KitAdoption{Kind::NothingToAdopt};
  const std::uint64_t generation = (*record)->kit_generation;

  // Only an older generation is refused here. With a row at 5, a served 4 stops, while a served 5
  // goes on to the seed comparison below.
  if (*row && generation < static_cast<std::uint64_t>((*row)->kit_generation)) {
    return std::unexpected(refused(
        "the relay served a recovery-kit record older than this device's; keeping the local one",
        {{"event", "kit_seed_rolled_back"},
         {"served", generation},
         {"held", (*row)->kit_generation}}));
  }
  // Opening the record under wrapping_key at the generation the relay claims comes before any
  // write, so a kit this password can't open never replaces the local one.
  auto relay_seed = keys::open_device_recovery_kit(
      wrapping_key, static_cast<std::int64_t>(generation), (*record)->blob);
  if (!relay_seed) {
    return std::unexpected(refused(
        "the relay's recovery-kit record does not open under this account's master password; "
        "keeping the local one",
        {{"event", "kit_seed_unopenable"}, {"generation", generation}}));
  }
  const SeedComparison seeds = compare_seed(open_local_seed(*row, wrapping_key), *relay_seed);
  // At an equal generation, a different seed is refused only if the local one was already
  // published. An unpublished local kit gives way: if two devices each mint a kit for generation
  // 0, the one whose seed did not reach the relay adopts the other's.
  if (*row && (*row)->seed_published && seeds == SeedComparison::Different &&
      static_cast<std::uint64_t>((*row)->kit_generation) == generation) {
    return std::unexpected(refused(
        "the relay served a different recovery kit at the generation this device committed; "
        "keeping the local one",
        {{"event", "kit_seed_contradicted"}, {"generation", generation}}));
  }
  // Nothing would change in the row, so the write is skipped.
  if (same_record_published(*row, (*record)->blob, generation)) return KitAdoption{Kind::KeptLocal};

  // NoLocalSeed counts as replaced too. A new seed moves the rotation on and sets the kit pending:
  // rotation 2 becomes 3. The same seed at a later generation keeps rotation 2 and whatever
  // pending flag the row had.
  const bool replaced = seeds != SeedComparison::Same;
  const std::int64_t rotation = *row ? (*row)->kit_rotation : 0;
  // Built from scratch, so a field not set below takes its default and not the old row's value.
  StoredRecoveryKit adopted;
  adopted.email = **email;
  adopted.wrapped_seed = (*record)->blob;
  adopted.kit_generation = static_cast<std::int64_t>(generation);
  adopted.kit_rotation = replaced ? rotation + 1 : rotation;
  adopted.kit_pending = replaced || (*row && (*row)->kit_pending);
  adopted.seed_published = true;
  if (auto stored = account::store_recovery_kit(store, adopted); !stored) {
    return std::unexpected(stored.error());
  }
  if (replaced) {
    log::info(kLogTarget, "the adopted recovery-kit record replaces this device's kit",
              {{"generation", generation}});
  }
  return KitAdoption{Kind::Adopted, replaced, generation};
}

}  // namespace nolvi::features::sync::keys::kit

namespace nolvi::features::sync::keys {

Result<void> load_or_init_recovery_kit(kernel::account::AccountStore& store,
                                       relay_client::RelayClient& relay,
                                       const sync_protocol::Key& account_write) {
  auto row = account::load_recovery_kit(store);
  if (!row) return std::unexpected(row.error());
  // A device with a row never takes the relay's kit here; it leaves a staged seed alone or
  // publishes its own.
  if (*row) {
    // A password change's staged re-wrap settles the seed itself.
    if ((*row)->new_wrapped_seed) return {};
    return keys::fenced::publish_kit_seed(store, relay, account_write);
  }
  auto email = account::load_email(store);
  if (!email) return std::unexpected(email.error());
  if (!*email) return {};
  auto record = relay_client::get_kit_seed(relay);
  if (!record) return std::unexpected(record.error());
  // No e-mail or no relay record is a success that leaves the device without a kit row, so callers
  // can't assume one exists afterwards.
  if (!*record) return {};
  // The record is stored unopened, since no wrapping key is passed in. Whether it opens under the
  // password shows only when a later call such as check_device_kit_opens tries it.
  account::StoredRecoveryKit taken;
  taken.email = **email;
  taken.wrapped_seed = std::move((*record)->blob);
  taken.kit_generation = static_cast<std::int64_t>((*record)->kit_generation);
  // The blob came from the relay, so it counts as published; same_record_published can then
  // recognise it when the relay serves it again.
  taken.seed_published = true;
  return account::store_recovery_kit(store, taken);
}

}  // namespace nolvi::features::sync::keys

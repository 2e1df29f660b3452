// Fenced key writes: every relay write of key material declares the key
// epoch and kit generation this device believes in, and the relay's
// refusals become a small set of errors. Two devices race only through
// the relay; its refusals are the whole coordination.

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::sync::keys::fenced {
namespace {

namespace seal = sync_protocol::seal;
using relay_client::FencedOutcome;
using Kind = CommandError::Kind;

constexpr std::string_view kFencedOut =
    "a wrap write is fenced out by another device's master-password change";
constexpr std::string_view kNamedNoPredecessor =
    "the relay refused a root publish that named no predecessor";

const CommandError& innermost(const CommandError& error) {
  const CommandError* e = &error;
  while (e->kind() == Kind::Traced) e = e->source();
  return *e;
}

bool kit_moved(const CommandError& error) {
  const Kind kind = innermost(error).kind();
  return kind == Kind::KitWrapRequired || kind == Kind::KitGenerationStale;
}

// Declares the kit generation (the stored one unless given) and the stored
// key epoch, in that order, for the write that follows.
Result<void> declare(kernel::account::AccountStore& store, relay_client::RelayClient& relay,
                     std::optional<std::uint64_t> kit_generation) {
  if (!kit_generation) {
    auto stored = account::kit_generation(store);
    if (!stored) return std::unexpected(stored.error());
    kit_generation = static_cast<std::uint64_t>(*stored);
  }
  auto epoch = account::load_key_epoch(store);
  if (!epoch) return std::unexpected(epoch.error());
  relay.kit_generation = *kit_generation;
  relay.key_epoch = static_cast<std::uint64_t>(epoch->value_or(0));
  return {};
}

// The relay has no kit seed for the account: the row's word that it does
// is wrong, so the next fenced write publishes the seed first.
void mark_seed_unpublished(kernel::account::AccountStore& store) {
  auto row = account::load_recovery_kit(store);
  if (!row || !*row || !(*row)->seed_published) return;
  account::StoredRecoveryKit unpublished = **row;
  unpublished.seed_published = false;
  if (auto stored = account::store_recovery_kit(store, unpublished); !stored) {
    log::warn(kLogTarget,
              "could not mark the recovery-kit seed unpublished after the relay refused a wrap "
              "for it",
              {{"error", stored.error().message()}});
  }
}

// Turns a fenced write's outcome into its answer or the fence's error.
template <class T>
Result<T> judge(kernel::account::AccountStore& store, relay_client::RelayClient& relay,
                Result<FencedOutcome<T>> outcome) {
  if (!outcome) {
    if (innermost(outcome.error()).kind() == Kind::KitSeedRequired) mark_seed_unpublished(store);
    return std::unexpected(std::move(outcome.error()));
  }
  if (auto* done = std::get_if<relay_client::Done<T>>(&*outcome)) return std::move(done->payload);
  if (const auto* changing = std::get_if<relay_client::KeyEpochChanging>(&*outcome)) {
    log::info(kLogTarget, kFencedOut, {{"key_epoch", changing->key_epoch}});
    return std::unexpected(CommandError::key_epoch_changing());
  }
  if (const auto* none = std::get_if<relay_client::NoChangeDeclared>(&*outcome)) {
    log::warn(kLogTarget, "the relay refused a wrap write as though it were a password flip",
              {{"key_epoch", none->key_epoch}});
    return std::unexpected(CommandError::key_epoch_stale());
  }
  const std::uint64_t current =
      std::get<relay_client::KeyEpochConflict>(*outcome).current_key_epoch;
  // A failed status read says nothing about a change: the epoch moved.
  auto status = relay_client::get_key_epoch(relay);
  if (status && status->changing) {
    log::info(kLogTarget, kFencedOut, {{"key_epoch", current}});
    return std::unexpected(CommandError::key_epoch_changing());
  }
  log::warn(kLogTarget, "the relay refused a wrap write under a superseded account key epoch",
            {{"key_epoch", current}});
  return std::unexpected(CommandError::key_epoch_stale());
}

// Runs `publish` with a kit wrap of `root_key` under the account's kit,
// declaring the stored kit generation; when the relay says the kit moved
// and the relay's kit is adopted, runs `publish` once more under the
// adopted kit and generation. The answer and the kit wrap that was sent.
template <class T, class Publish>
Result<std::pair<T, Bytes>> publish_with_kit_retry(kernel::account::AccountStore& store,
                                                   relay_client::RelayClient& relay,
                                                   const Key& wrapping_key,
                                                   const Key& account_write, const Id16& root,
                                                   const Key& root_key, Publish&& publish) {
  if (auto synced = keys::load_or_init_recovery_kit(store, relay, account_write); !synced) {
    return std::unexpected(synced.error());
  }
  auto kit_wrap = keys::kit::wrap_root_for_kit(wrapping_key, store, root, root_key);
  if (!kit_wrap) return std::unexpected(kit_wrap.error());
  auto generation = account::kit_generation(store);
  if (!generation) return std::unexpected(generation.error());
  Result<T> published = publish(static_cast<std::uint64_t>(*generation), ByteView(*kit_wrap));
  if (published) return std::pair<T, Bytes>(std::move(*published), std::move(*kit_wrap));
  if (!kit_moved(published.error())) return std::unexpected(std::move(published.error()));

  auto adoption = keys::kit::adopt_relay_kit(wrapping_key, store, relay);
  if (!adoption) return std::unexpected(adoption.error());
  if (adoption->kind != keys::kit::KitAdoption::Kind::Adopted) {
    return std::unexpected(std::move(published.error()));
  }
  log::info(kLogTarget,
            "this account's recovery-kit record moved elsewhere; re-wrapping the vault's key and "
            "publishing again",
            {{"generation", adoption->generation}});
  auto adopted_wrap = keys::kit::wrap_root_for_kit(wrapping_key, store, root, root_key);
  if (!adopted_wrap) return std::unexpected(adopted_wrap.error());
  auto again = publish(adoption->generation, ByteView(*adopted_wrap));
  if (!again) return std::unexpected(std::move(again.error()));
  return std::pair<T, Bytes>(std::move(*again), std::move(*adopted_wrap));
}

}  // namespace

std::string bind_answer_text(const relay_client::BindAnswer& answer) {
  if (const auto* bound = std::get_if<relay_client::AlreadyBound>(&answer)) {
    return "AlreadyBound(" + sync_protocol::session::id_hex(bound->root) + ")";
  }
  if (const auto* has = std::get_if<relay_client::RootHasCurrent>(&answer)) {
    return has->current
               ? "RootHasCurrent(Some(" + sync_protocol::session::id_hex(*has->current) + "))"
               : std::string("RootHasCurrent(None)");
  }
  return "Bound";
}

CommandError kit_error_needs_unlock(CommandError error) {
  if (!kit_moved(error)) return error;
  return relay_client::strip_error_context(CommandError::kit_wrap_needs_unlock(), error);
}

Result<Bytes> seal_with_fresh_nonce(const Key& key, const sync_protocol::VaultId& vault,
                                    const Key& data_key, base::RandomFill random) {
  auto nonce = keys::fresh_nonce(random);
  if (!nonce) return std::unexpected(nonce.error());
  return keys::encode_sealed_key(seal::seal_dek(key, *nonce, vault, data_key));
}

Result<WrappedGenerationKey> wrap_generation_key(const Key& wrapping_key,
                                                 const sync_protocol::VaultId& vault,
                                                 const Key& root_key, base::RandomFill random) {
  WrappedGenerationKey out{sync_protocol::derive::generation_key(root_key, vault), {}};
  // On failure `out` goes, and its key is wiped with it.
  auto wrapped = seal_with_fresh_nonce(wrapping_key, vault, out.generation_key, random);
  if (!wrapped) return std::unexpected(wrapped.error());
  out.wrapped = std::move(*wrapped);
  return out;
}

Result<Bytes> kit_wrap_for_root(const Key& wrapping_key, kernel::account::AccountStore& store,
                                const Id16& root, ByteView existing_kit_wrap,
                                ByteView wrapped_root) {
  if (!existing_kit_wrap.empty()) {
    auto matches =
        keys::kit::kit_wrap_matches(wrapping_key, store, root, existing_kit_wrap, wrapped_root);
    if (!matches) return std::unexpected(matches.error());
    if (*matches) return Bytes(existing_kit_wrap.begin(), existing_kit_wrap.end());
  }
  return keys::kit::fresh_kit_wrap(wrapping_key, store, root, wrapped_root);
}

Result<Bytes> kit_wrap_for_rewrapped_root(const Key& seed_key, const Key& root_key_owner,
                                          kernel::account::AccountStore& store, const Id16& root,
                                          ByteView new_wrapped_root) {
  auto kit_key = keys::kit::account_kit_key(seed_key, store);
  if (!kit_key) return std::unexpected(kit_key.error());
  if (!*kit_key) return Bytes{};
  auto root_key = keys::open_wrapped_with_key(root_key_owner, root, new_wrapped_root);
  if (!root_key) return std::unexpected(root_key.error());
  return keys::kit::seal_kit_root_wrap(**kit_key, root, *root_key);
}

Result<relay_client::BindAnswer> bind_vault_root(kernel::account::AccountStore& store,
                                                 relay_client::RelayClient& relay,
                                                 const Key& account_write, const Binding& binding) {
  if (auto synced = keys::load_or_init_recovery_kit(store, relay, account_write); !synced) {
    return std::unexpected(synced.error());
  }
  if (auto declared = declare(store, relay, std::nullopt); !declared) {
    return std::unexpected(declared.error());
  }
  return judge(store, relay,
               relay_client::bind_root(relay, binding.vault, binding.root, binding.vault_write,
                                       account_write));
}

Result<FencedOutcome<std::monostate>> publish_root_without_predecessor(
    relay_client::RelayClient& relay, const Id16& root, ByteView wrapped_root, ByteView kit_wrap,
    const Key& account_write) {
  using Outcome = FencedOutcome<std::monostate>;
  auto written =
      relay_client::put_root(relay, root, wrapped_root, kit_wrap, std::nullopt, account_write);
  if (!written) return std::unexpected(std::move(written.error()));
  if (const auto* done = std::get_if<relay_client::Done<relay_client::RootWrite>>(&*written)) {
    if (!std::holds_alternative<relay_client::RootStored>(done->payload)) {
      return std::unexpected(CommandError::sync(std::string(kNamedNoPredecessor)));
    }
    return Outcome(relay_client::Done<std::monostate>{});
  }
  return std::visit(
      [](const auto& statement) -> Outcome {
        using S = std::decay_t<decltype(statement)>;
        if constexpr (std::is_same_v<S, relay_client::Done<relay_client::RootWrite>>) {
          return relay_client::Done<std::monostate>{};
        } else {
          return statement;
        }
      },
      *written);
}

Result<Bytes> publish_with_kit_wrap(kernel::account::AccountStore& store,
                                    relay_client::RelayClient& relay, const Key& wrapping_key,
                                    const Key& account_write, const Id16& root, const Key& root_key,
                                    ByteView wrapped_root) {
  auto published = publish_with_kit_retry<std::monostate>(
      store, relay, wrapping_key, account_write, root, root_key,
      [&](std::uint64_t generation, ByteView kit_wrap) -> Result<std::monostate> {
        auto r = republish_root_under_kit(store, relay, generation, root, wrapped_root,
                                          account_write, kit_wrap);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::monostate{};
      });
  if (!published) return std::unexpected(std::move(published.error()));
  return std::move(published->second);
}

Result<SuccessorPublish> put_successor_root(kernel::account::AccountStore& store,
                                            relay_client::RelayClient& relay,
                                            const Key& wrapping_key, const Key& account_write,
                                            const Id16& root, const Key& root_key,
                                            ByteView wrapped_root,
                                            const relay_client::PredecessorLink& link) {
  auto published = publish_with_kit_retry<relay_client::RootWrite>(
      store, relay, wrapping_key, account_write, root, root_key,
      [&](std::uint64_t generation, ByteView kit_wrap) {
        return put_successor_root_once(store, relay, generation, root, wrapped_root, kit_wrap, link,
                                       account_write);
      });
  if (!published) return std::unexpected(std::move(published.error()));
  return SuccessorPublish{std::move(published->first), std::move(published->second)};
}

Result<relay_client::RootWrite> put_successor_root_once(
    kernel::account::AccountStore& store, relay_client::RelayClient& relay,
    std::uint64_t kit_generation, const Id16& root, ByteView wrapped_root, ByteView kit_wrap,
    const relay_client::PredecessorLink& link, const Key& account_write) {
  if (auto declared = declare(store, relay, kit_generation); !declared) {
    return std::unexpected(declared.error());
  }
  return judge(store, relay,
               relay_client::put_root(relay, root, wrapped_root, kit_wrap, link, account_write));
}

Result<void> put_root_for_round(kernel::account::AccountStore& store,
                                relay_client::RelayClient& relay, const Key& account_write,
                                const Id16& root, ByteView wrapped_root, ByteView kit_wrap) {
  if (auto synced = keys::load_or_init_recovery_kit(store, relay, account_write); !synced) {
    return std::unexpected(synced.error());
  }
  if (auto declared = declare(store, relay, std::nullopt); !declared) {
    return std::unexpected(declared.error());
  }
  auto published =
      judge(store, relay,
            publish_root_without_predecessor(relay, root, wrapped_root, kit_wrap, account_write));
  if (!published) return std::unexpected(std::move(published.error()));
  return {};
}

Result<relay_client::BindAnswer> bind_root_for_round(kernel::account::AccountStore& store,
                                                     relay_client::RelayClient& relay,
                                                     const Key& account_write,
                                                     const Binding& binding) {
  return bind_vault_root(store, relay, account_write, binding);
}

Result<void> republish_root_under_kit(kernel::account::AccountStore& store,
                                      relay_client::RelayClient& relay,
                                      std::uint64_t kit_generation, const Id16& root,
                                      ByteView wrapped_root, const Key& account_write,
                                      ByteView kit_wrap) {
  if (auto declared = declare(store, relay, kit_generation); !declared) {
    return std::unexpected(declared.error());
  }
  auto published =
      judge(store, relay,
            publish_root_without_predecessor(relay, root, wrapped_root, kit_wrap, account_write));
  if (!published) return std::unexpected(std::move(published.error()));
  return {};
}

Result<VaultKeySet> publish_new_vault_root(kernel::account::AccountStore& store,
                                           relay_client::RelayClient& relay,
                                           const Key& wrapping_key, const VaultKeyRecord& record,
                                           base::RandomFill random) {
  auto sealed = keys::decode_sealed_key_blob(record.wrapped_root);
  if (!sealed) return std::unexpected(sealed.error());
  auto root_key = seal::open_root_key(wrapping_key, record.root, *sealed);
  if (!root_key) return std::unexpected(CommandError::sync("wrong password"));
  auto generation = wrap_generation_key(wrapping_key, record.vault, *root_key, random);
  if (!generation) return std::unexpected(generation.error());
  auto account_write = relay_client::account_write_capability(relay.relay, wrapping_key);
  if (!account_write) return std::unexpected(account_write.error());

  auto kit_wrap = publish_with_kit_wrap(store, relay, wrapping_key, *account_write, record.root,
                                        *root_key, record.wrapped_root);
  if (!kit_wrap) return std::unexpected(kit_wrap.error());

  const Binding binding{record.vault, record.root,
                        sync_protocol::derive::write_capability(generation->generation_key)};
  auto answer = bind_vault_root(store, relay, *account_write, binding);
  if (!answer) return std::unexpected(answer.error());
  if (const auto* bound = std::get_if<relay_client::AlreadyBound>(&*answer)) {
    return std::unexpected(CommandError::sync(
        "the relay says this new vault already belongs to another synced copy (" +
        sync_protocol::session::id_hex(bound->root) + "). Sync wasn't turned on"));
  }
  if (std::holds_alternative<relay_client::RootHasCurrent>(*answer)) {
    return std::unexpected(CommandError::sync(
        "the relay says this new vault already has a history. Sync wasn't turned on"));
  }
  return VaultKeySet{record.wrapped_root,
                     std::move(generation->wrapped),
                     std::move(*kit_wrap),
                     record.root,
                     record.vault,
                     std::move(generation->generation_key),
                     sync_protocol::derive::history_key(*root_key)};
}

Result<Bytes> restore_vault_root(relay_client::SharedRelayClient& relay, const Key& wrapping_key,
                                 kernel::account::AccountStore& store, const Id16& root,
                                 const Key& root_key, ByteView wrapped_root,
                                 const sync_protocol::VaultId& vault) {
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
  relay_client::RelayClient& client = *guard;
  auto account_write = relay_client::account_write_capability(client.relay, wrapping_key);
  if (!account_write) return std::unexpected(account_write.error());

  auto kit_wrap = publish_with_kit_wrap(store, client, wrapping_key, *account_write, root, root_key,
                                        wrapped_root);
  if (!kit_wrap) return std::unexpected(kit_wrap.error());

  Binding binding{vault, root, {}};
  {
    const Key generation_key = sync_protocol::derive::generation_key(root_key, vault);
    binding.vault_write = sync_protocol::derive::write_capability(generation_key);
  }
  auto answer = bind_vault_root(store, client, *account_write, binding);
  if (!answer) return std::unexpected(answer.error());
  if (!std::holds_alternative<relay_client::Bound>(*answer)) {
    return std::unexpected(CommandError::sync("the relay wouldn't restore this vault (" +
                                              bind_answer_text(*answer) +
                                              "). It may already have been restored from "
                                              "another device"));
  }
  return std::move(*kit_wrap);
}

Result<void> publish_kit_seed(kernel::account::AccountStore& store,
                              relay_client::RelayClient& relay, const Key& account_write) {
  auto row = account::load_recovery_kit(store);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->seed_published) return {};
  auto epoch = account::load_key_epoch(store);
  if (!epoch) return std::unexpected(epoch.error());
  relay.key_epoch = static_cast<std::uint64_t>(epoch->value_or(0));
  auto put =
      relay_client::put_kit_seed(relay, (*row)->wrapped_seed,
                                 static_cast<std::uint64_t>((*row)->kit_generation), account_write);
  if (!put) return std::unexpected(std::move(put.error()));
  if (std::holds_alternative<relay_client::KeyEpochChanging>(*put)) {
    return std::unexpected(CommandError::key_epoch_changing());
  }
  if (!std::holds_alternative<relay_client::Done<std::monostate>>(*put)) {
    return std::unexpected(CommandError::key_epoch_stale());
  }
  account::StoredRecoveryKit published = **row;
  published.seed_published = true;
  return account::store_recovery_kit(store, published);
}

}  // namespace nolvi::features::sync::keys::fenced

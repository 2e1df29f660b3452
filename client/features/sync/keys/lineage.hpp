#pragma once

// The chain of roots a new root succeeds, kept per account, and the
// certificate sealed under the new root's lineage key; with it, taking up a
// root publish that an earlier run left unfinished, and checking the chain
// a bound root's record certifies.
//
//   auto cert = keys::lineage::ensure_root_lineage(wrapping_key, store, wrapped_root, root,
//                                                  subject, predecessor);
//   auto resumed = keys::lineage::resume_root_publish(relay, sync, account, "v1", account_key);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::db {
class SyncDb;
}  // namespace nolvi::features::sync::db

namespace nolvi::features::sync::keys::lineage {

// The most roots a chain keeps; older ones are dropped.
inline constexpr std::size_t kChainLimit = 64;

// Records the lineage of a new root and seals its certificate: the chain is
// the predecessor's stored chain (or [predecessor], or nothing) with `root`
// appended, its newest 64 kept and stored for `root`; the certificate
// speaks for `subject` under the new root's lineage key. None, with nothing
// written, when `wrapped_root` does not open under `wrapping_key` (callers
// report "wrong password").
Result<std::optional<sync_protocol::Bytes>> ensure_root_lineage(
    const sync_protocol::Key& wrapping_key, kernel::account::AccountStore& store,
    sync_protocol::ByteView wrapped_root, const sync_protocol::Id16& root,
    const sync_protocol::seal::LineageSubject& subject,
    const std::optional<sync_protocol::Id16>& predecessor,
    base::RandomFill random = &base::secure_random);

}  // namespace nolvi::features::sync::keys::lineage

namespace nolvi::features::sync::keys::lineage {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::keys::lineage";

// What taking up an unfinished root publish came to.
struct RootPublishResume {
  enum class Kind : std::uint8_t {
    // Nothing was pending, or the publish finished and its marker went, or
    // the marker was discarded (the root no longer opens, or the relay
    // refused the binding).
    Settled,
    // The relay refused the publish for its write capability; the marker
    // went.
    FoundingRefused,
    // Another device's root holds the predecessor link (`answer`); nothing
    // was recorded and the marker stays.
    PredecessorTaken,
  };
  Kind kind = Kind::Settled;
  std::optional<relay_client::RootWrite> answer;  // PredecessorTaken
};

// Takes up the vault's pending "enable" transition: publishes and binds its
// root under the key fence, records it in the sync store and account.db and
// ends the marker. A sync store of another identity is set aside
// ("sync.db.replaced-<secs>"), never deleted. The caller holds the
// relay-client lock. A failure other than those above leaves the marker.
Result<RootPublishResume> resume_root_publish(relay_client::RelayClient& relay, db::SyncDb& sync,
                                              kernel::account::AccountStore& account,
                                              std::string_view local_vault_id,
                                              const sync_protocol::Key& account_key,
                                              base::RandomFill random = &base::secure_random);

// A fenced write's error: WriteRefused (through trace wrappers) ends the
// marker and gives FoundingRefused; any other error is the result.
Result<RootPublishResume> discard_if_capability_refused(kernel::account::AccountStore& account,
                                                        std::string_view local_vault_id,
                                                        CommandError error);
// Bound lets the caller go on (none); any other answer ends the marker and
// gives Settled.
Result<std::optional<RootPublishResume>> discard_unless_bound(
    kernel::account::AccountStore& account, std::string_view local_vault_id,
    const relay_client::BindAnswer& verdict);

// Caches the root in the vault's sync store, key source "derived"; an empty
// kit wrap is stored as none.
Result<void> store_identity_root(db::SyncDb& sync, std::string_view local_vault_id,
                                 const sync_protocol::Id16& root,
                                 sync_protocol::ByteView wrapped_root,
                                 sync_protocol::ByteView kit_wrap, std::int64_t epoch);

// The lineage chain a root's record certifies, checked against the relay's
// vault index: the root's own predecessor certificate, then every
// certificate of a vault the index says was superseded by `relay_vault`,
// each opened under the lineage key of `root_key`. A certificate that does
// not open, or speaks for another root, is passed over. An opened one with
// an empty chain, one whose next-to-last entry is not the root or vault it
// came from, and two that disagree, fail with LineageUncertified. None
// when nothing opened or the chain has fewer than two entries.
Result<std::optional<std::vector<sync_protocol::Id16>>> certified_chain(
    const relay_client::RootRecord& record, const sync_protocol::Key& root_key,
    std::span<const relay_client::VaultIndexEntry> index, const sync_protocol::Id16& relay_vault);

}  // namespace nolvi::features::sync::keys::lineage

// The relay half of a password change: each plan row's root under the
// new password, every other root of the account the relay lists, then the
// flip of the password itself. Re-wrap first, flip last: a failure before
// the flip leaves the relay's credential at the current password.

#include <fmt/format.h>

#include <set>

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/password_change/password_change.hpp"
#include "client/features/sync/password_change/steps.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::sync::password_change {
namespace {

using account::session::with_relay;
using sync_protocol::Bytes;
using sync_protocol::Id16;
using sync_protocol::Key;

// The fence's answer to a plan row's root write.
Result<void> judge_row_write(Result<relay_client::FencedOutcome<std::monostate>> written) {
  // Any outcome other than done or changing counts as stale, the error on which
  // change_master_password declares its lease again and sweeps once more.
  if (!written) return std::unexpected(std::move(written.error()));
  if (std::holds_alternative<relay_client::Done<std::monostate>>(*written)) return {};
  if (std::holds_alternative<relay_client::KeyEpochChanging>(*written)) {
    return std::unexpected(CommandError::key_epoch_changing());
  }
  return std::unexpected(CommandError::key_epoch_stale());
}

Result<void> publish_rows(const Sweep& s) {
  // Rows can share a root. If two vaults do, the first row writes it and the second is only marked
  // as put. The set lasts for one call; across calls put_done does the skipping.
  std::set<Id16> published;
  for (auto& row : s.plan) {
    if (row.put_done) continue;
    auto written = with_relay<void>(s.relay, [&](relay_client::RelayClient& c) -> Result<void> {
      auto generation = account::kit_generation(s.account);
      if (!generation) return std::unexpected(generation.error());
      // The lease epoch and the kit generation are set on the client before the write, within the
      // same with_relay call. The generation is read afresh for each row.
      c.key_epoch = s.key_epoch;
      c.kit_generation = static_cast<std::uint64_t>(*generation);
      // A row with no root to write still succeeds and is marked below, since settle_at_sign_in
      // treats an unmarked row as a flip not reached.
      if (!row.root || !row.new_wrapped_root || published.contains(*row.root)) return {};
      auto kit_wrap = keys::fenced::kit_wrap_for_rewrapped_root(
          s.current.wrapping_key, s.next.wrapping_key, s.account, *row.root, *row.new_wrapped_root);
      if (!kit_wrap) return std::unexpected(kit_wrap.error());
      auto r = judge_row_write(keys::fenced::publish_root_without_predecessor(
          c, *row.root, *row.new_wrapped_root, *kit_wrap, s.current_account_write));
      if (r) published.insert(*row.root);
      return r;
    });
    if (!written) return written;
    // The mark is stored only after the relay took the write, so a crash in between repeats the
    // write instead of losing it. The flag in memory then lets a rerun with the same plan skip the
    // row.
    if (auto r = account::mark_put_done(s.account, row.local_vault_id); !r) return r;
    row.put_done = true;
  }
  return {};
}

// Every root of the account that the relay lists: re-wrapped under the
// new password when the current password or the kit opens it.
Result<void> sweep_relay_roots(const Sweep& s) {
  auto index = with_relay<relay_client::VaultsResponse>(
      s.relay, [](relay_client::RelayClient& c) { return relay_client::list_vaults(c); });
  if (!index) return std::unexpected(index.error());

  // Several vaults may list one root, so these two sets keep each root from being fetched and
  // handled again. Roots already under the new password go into the second set too and are counted
  // apart.
  std::set<Id16> rewrapped;
  std::set<Id16> left;
  std::size_t already_new = 0;
  // The kit key is read once, when a root first needs it; one that cannot
  // be read is not tried again.
  bool kit_read = false;
  std::optional<Key> kit_key;
  auto take_kit_key = [&]() -> const std::optional<Key>& {
    if (!kit_read) {
      kit_read = true;
      if (auto k = keys::kit::account_kit_key(s.current.wrapping_key, s.account); k && *k) {
        kit_key = std::move(**k);
      }
    }
    return kit_key;
  };

  for (const auto& entry : index->vaults) {
    if (!entry.root) continue;
    const Id16 root = *entry.root;
    if (rewrapped.contains(root) || left.contains(root)) continue;
    auto record = with_relay<std::optional<relay_client::RootRecord>>(
        s.relay, [&](relay_client::RelayClient& c) { return relay_client::get_root(c, root); });
    if (!record) return std::unexpected(record.error());
    if (!*record) continue;

    std::optional<Key> root_key;
    // The current password is tried first, then the new one, then the kit. Roots that publish_rows
    // has just written, or that an earlier run rewrapped, open under the new password and are left
    // as they are, which makes the sweep repeatable.
    if (auto opened = keys::open_wrapped_with_key(s.current.wrapping_key, root, (*record)->blob)) {
      root_key = std::move(*opened);
    } else if (keys::sealed_root_opens(s.next.wrapping_key, root, (*record)->blob)) {
      ++already_new;
      left.insert(root);
      continue;
    } else if (const auto& kit = take_kit_key()) {
      if (auto opened = keys::kit::open_kit_wrap(*kit, root, (*record)->kit_wrap)) {
        root_key = std::move(*opened);
      }
    }
    // A root that nothing opens does not stop the change; it is only counted for the warning.
    // Read, seal and publish errors do stop it, and so keep the flip from being sent.
    if (!root_key) {
      left.insert(root);
      continue;
    }
    auto sealed = keys::seal_root_for_account(s.next.wrapping_key, root, *root_key);
    if (!sealed) return std::unexpected(sealed.error());
    auto published = with_relay<Bytes>(s.relay, [&](relay_client::RelayClient& c) {
      return keys::fenced::publish_with_kit_wrap(s.account, c, s.current.wrapping_key,
                                                 s.current_account_write, root, *root_key, *sealed);
    });
    if (!published) return std::unexpected(published.error());
    rewrapped.insert(root);
  }
  // With three roots left of which one already opens under the new password, two are reported.
  const std::size_t unopenable = left.size() - already_new;
  if (unopenable != 0) {
    log::warn(kLogTarget,
              fmt::format("the master-password change left {} of this account's vault keys as "
                          "they were: neither password nor the recovery kit opens them",
                          unopenable),
              {{"unopenable", unopenable}});
  }
  return {};
}

Result<void> flip(const Sweep& s) {
  relay_client::PasswordFlip body;
  body.retune = s.retune;
  // The staged seed travels with the flip, so finding it at the relay later is what tells
  // relay_shows_flip that the flip was taken.
  if (s.staged) {
    body.kit_seed = relay_client::KitSeedRecord{
        s.staged->wrapped_seed, static_cast<std::uint64_t>(s.staged->kit_generation)};
  }
  {
    // The relay gets only the SHA-256 digest of the new account-write key. The block ends the
    // key's life before the request is made.
    const Key next_write = steps::account_write_key(s.next.wrapping_key, s.origin);
    const auto digest = sync_protocol::sha256(next_write.span());
    std::copy(digest.begin(), digest.end(), body.account_verifier.begin());
  }
  return with_relay<void>(s.relay, [&](relay_client::RelayClient& c) {
    // The epoch is set again because publish_rows sets it only for rows still to be put, and a
    // resumed plan may have none.
    c.key_epoch = s.key_epoch;
    return relay_client::change_password(c, s.current.auth_hash, s.next.auth_hash, body);
  });
}

}  // namespace

Result<void> sweep_and_flip(const Sweep& sweep) {
  if (auto r = publish_rows(sweep); !r) return r;
  if (auto r = sweep_relay_roots(sweep); !r) return r;
  return flip(sweep);
}

Result<void> sweep_and_flip_refreshing(const Sweep& sweep) {
  // A rerun goes through all three steps again, including a fresh vault list, before it sends the
  // flip.
  return account::session::retry_after_refresh<void>(sweep.relay, sweep.account,
                                                     [&] { return sweep_and_flip(sweep); });
}

}  // namespace nolvi::features::sync::password_change

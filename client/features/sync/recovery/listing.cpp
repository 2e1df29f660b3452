// The remote vault listing of the recovery picker: the account's relay
// vaults that this device does not have open, with their labels, sizes
// and held closed copies, and the account's relay usage.

#include <limits>

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/kernel/config/app_state.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::recovery {
namespace {

using platform::shell::Json;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The test subtracts before anything is added, because the unsigned sum would wrap to a small
// number. With a = kMax - 1 and b = 5, a exceeds kMax - 5 and the result is kMax. A sum of exactly
// kMax still goes through the addition.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// used × 10 ≥ allowance × 9, without overflow: both sides in 128 bits.
bool near_limit(std::uint64_t used, std::uint64_t allowance) {
  // With an allowance of 100, a use of 90 compares 900 with 900 and is near the limit, while 89
  // compares 890 with 900 and is not. An allowance of zero makes both sides zero for an empty
  // account, which then counts as near.
  return static_cast<unsigned __int128>(used) * 10 >= static_cast<unsigned __int128>(allowance) * 9;
}

std::uint64_t created_ms(std::uint64_t seconds) {
  // kMax / 1000 is the largest number of seconds whose product still fits; one second more would
  // wrap to an early time, so it becomes kMax instead.
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

// The closed vaults' folders by id, as configured.
Result<std::map<std::string, LastFolder, std::less<>>> closed_folders(
    kernel::config::AppState& state) {
  auto closed = kernel::config::closed_vaults(state);
  if (!closed) return std::unexpected(std::move(closed.error()));
  const std::filesystem::path base = state.config_path().parent_path();
  std::map<std::string, LastFolder, std::less<>> out;
  for (const auto& c : *closed) {
    // A relative path in the configuration is taken from the configuration file's folder, the same
    // base that `display_path` then strips off again.
    const std::filesystem::path path = kernel::config::absolutize_root(c.path, base);
    // If an id occurs twice among the closed vaults, try_emplace keeps the first folder and
    // ignores the later one.
    out.try_emplace(c.id, LastFolder{path.string(), display_path(path, base)});
  }
  return out;
}

Json state_json(const RemoteVault& v) {
  if (!v.closed_here) return Json{{"kind", "OnRelay"}};
  const ClosedHere& c = *v.closed_here;
  Json out{{"kind", "ClosedHere"},
           {"store_id", c.store_id},
           {"held_vault", sync_protocol::session::id_hex(c.held_vault)}};
  // The key is written in both cases, so a reader of ClosedHere finds either an object or null and
  // need not test for a missing key.
  if (c.last_folder) {
    out["last_folder"] =
        Json{{"path", c.last_folder->path}, {"display_path", c.last_folder->display_path}};
  } else {
    out["last_folder"] = nullptr;
  }
  return out;
}

}  // namespace

// Gives the part of `path` below `base`, or the whole path when it lies elsewhere. With base
// "/home/u/cfg", "/home/u/cfg/notes/a" becomes "notes/a". The comparison goes by component, so
// "/home/u/cfg2" does not pass as lying inside. Normalizing works on the text alone and follows no
// links.
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& base) {
  const std::filesystem::path p = path.lexically_normal();
  const std::filesystem::path b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *bi) return path.string();
  }
  std::string out;
  for (; pi != p.end(); ++pi) {
    // A path that ends in a separator has an empty last component, which would leave a stray "/"
    // at the end.
    if (pi->empty()) continue;
    if (!out.empty()) out += '/';
    // On this system "\" is a character of a name, never a separator.
    out += pi->string();
  }
  // When the path is the base itself nothing is left over, and the full path is shown rather than
  // a blank.
  return out.empty() ? path.string() : out;
}

platform::shell::Json to_json(const RemoteVaultList& list) {
  Json vaults = Json::array();
  for (const RemoteVault& v : list.vaults) {
    Json row{{"vault", sync_protocol::session::id_hex(v.vault)}};
    row["label"] = v.label ? Json(*v.label) : Json(nullptr);
    row["created_ms"] = v.created_ms;
    row["bytes"] = v.bytes;
    row["state"] = state_json(v);
    row["recover_refused"] =
        v.recover_refused ? Json(v.recover_refused->plain_json()) : Json(nullptr);
    vaults.push_back(std::move(row));
  }
  return Json{{"vaults", std::move(vaults)},
              {"usage", Json{{"used_bytes", list.used_bytes},
                             {"allowance_bytes", list.allowance_bytes},
                             {"near_limit", list.near_limit}}}};
}

// A store that could not be read is missing from the scan's lookups, so it might be a copy of the
// vault being recovered without anyone seeing it. The first failure is the one reported, by the
// configured vault's name when it has one and otherwise by the folder id.
Result<void> refuse_if_store_unreadable(const held::HeldScan& scan,
                                        kernel::config::AppState& state) {
  if (scan.failures.empty()) return {};
  const std::string& folder = scan.failures.front().first;
  auto vaults = configured_vaults(state);
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  for (const auto& v : *vaults) {
    if (v.id == folder && !v.name.empty())
      return std::unexpected(CommandError::recover_other_vault_unreadable(v.name));
  }
  return std::unexpected(CommandError::recover_other_vault_unreadable(folder));
}

Result<std::optional<std::string>> read_relay_label(relay_client::SharedRelayClient& relay,
                                                    AccountStore& store,
                                                    const sync_protocol::Key& wrapping_key,
                                                    const relay_client::VaultIndexEntry& entry) {
  // Three cases give an empty label without an error: the entry has no root, the relay holds no
  // label for it, or the root's record is gone. An error means a call or a decryption failed, and
  // `list_remote_vaults` then stops reading labels.
  if (!entry.root) return std::nullopt;
  auto sealed = account::session::with_session_refresh<std::optional<Bytes>>(
      relay, store, [&](relay_client::RelayClient& c) {
        return relay_client::get_vault_meta(c, entry.vault, entry.root);
      });
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (!*sealed) return std::nullopt;
  auto record = account::session::with_session_refresh<std::optional<relay_client::RootRecord>>(
      relay, store,
      [&](relay_client::RelayClient& c) { return relay_client::get_root(c, *entry.root); });
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::nullopt;
  // The keys unfold in steps: the account's wrapping key opens the root key, the root key and the
  // vault id give the generation key, and that one opens the label. The root the record itself
  // names goes into the first step.
  auto root_key = keys::open_wrapped_with_key(wrapping_key, (*record)->root, (*record)->blob);
  if (!root_key) return std::unexpected(std::move(root_key.error()));
  const sync_protocol::Key generation =
      sync_protocol::derive::generation_key(*root_key, entry.vault);
  auto decoded = keys::decode_sealed_key_blob(**sealed);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto label = sync_protocol::seal::open_vault_label(generation, entry.vault, *decoded);
  if (!label) {
    return std::unexpected(CommandError::sync("the vault's label would not open"));
  }
  return std::move(*label);
}

Result<RemoteVaultList> list_remote_vaults(relay_client::SharedRelayClient& relay, db::SyncDb& db,
                                           AccountStore& store, kernel::config::AppState& state,
                                           credential::SessionKeys& session_keys) {
  auto listed = list_relay_vaults(relay, store);
  if (!listed) return std::unexpected(std::move(listed.error()));

  RemoteVaultList out;
  // The sum runs over the relay's full list, before the loop below leaves out vaults that are open
  // here, so the usage is the account's and not that of the rows shown.
  for (const auto& e : listed->vaults) out.used_bytes = saturating_add(out.used_bytes, e.bytes);
  out.allowance_bytes = listed->allowance_bytes;
  out.near_limit = near_limit(out.used_bytes, out.allowance_bytes);

  auto scan = held::scan_store_base(db, store, state);
  if (!scan) return std::unexpected(std::move(scan.error()));
  std::optional<CommandErrorSpec> refused;
  // An unreadable store does not fail the listing. The refusal is kept as data and copied into
  // each row, so the picker can still show the vaults and say why they can't be recovered.
  if (auto r = refuse_if_store_unreadable(*scan, state); !r) refused = r.error().spec();

  auto closed = closed_folders(state);
  if (!closed) return std::unexpected(std::move(closed.error()));

  // Signed out or locked: the vaults are listed by id.
  std::optional<sync_protocol::Key> wrapping;
  if (auto key = seat::require_signed_in(session_keys, state); key)
    wrapping.emplace(std::move(*key));

  std::set<Id> roots_listed;
  for (const relay_client::VaultIndexEntry& e : listed->vaults) {
    // A local store can match by its vault id or by its root, so both are looked up. A match with
    // an open vault in either lookup hides the entry.
    const held::Lookup by_vault = held::held_store_by_vault(*scan, e.vault);
    const held::Lookup by_root = e.root ? held::held_store_by_root(*scan, *e.root) : held::Lookup{};
    if (by_vault.open_here || by_root.open_here) continue;
    // Entries with the same root make one row, the first in the relay's order. An entry skipped as
    // open has not claimed its root, because the insertion comes after that test.
    if (e.root && !roots_listed.insert(*e.root).second) continue;

    RemoteVault v;
    v.vault = e.vault;
    v.created_ms = created_ms(e.created_at);
    v.bytes = e.bytes;
    v.recover_refused = refused;
    // A match by vault id wins over one by root. With a match by root, `held_vault` may differ
    // from the row's own vault id.
    const auto& found = by_vault.store ? by_vault.store : by_root.store;
    if (found) {
      ClosedHere c{found->folder, found->vault, std::nullopt};
      if (auto it = closed->find(found->folder); it != closed->end()) c.last_folder = it->second;
      v.closed_here = std::move(c);
    }
    if (wrapping) {
      auto label = read_relay_label(relay, store, *wrapping, e);
      if (label) {
        v.label = std::move(*label);
      } else {
        log::debug(kLogTarget, "a label read failed; the picker shows the rest by id",
                   {{"error", label.error().message()}});
        // Dropping the key ends label reading for the remaining rows, so a relay that stops
        // answering costs one failed read and not one for each vault.
        wrapping.reset();
      }
    }
    out.vaults.push_back(std::move(v));
  }
  return out;
}

}  // namespace nolvi::features::sync::recovery

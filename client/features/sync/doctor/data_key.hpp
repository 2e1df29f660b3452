#pragma once

// The doctor's trial of a vault's wrapped data key. Some read-only checks
// of a vault's sync state need the vault's data key, which its sync store
// keeps sealed under the wrapping key of the account's password. The trial
// derives the password keys of each candidate KDF version in turn and
// tries each wrapping key on the sealed data key; the first that opens
// wins, and later versions are never derived.
//
//   auto versions = doctor::candidate_versions(recorded_kdf_version);
//   auto dek = doctor::find_data_key(std::move(versions), email, password,
//                                    vault_id, wrapped_dek);
//   if (!dek) ...  // "locked: the password given didn't unlock the vault key"
//
// Each candidate costs one full Argon2id run. The trial never fails and
// writes no log line: a failed derivation or a key that does not open only
// moves it on to the next version. It takes no lock and touches no shared
// state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::doctor {

// The KDF versions to try, in order: the version recorded for the account
// when the parameter table holds it (else version 1), then every other
// version of the table in table order.
std::vector<std::uint8_t> candidate_versions(std::optional<std::uint8_t> recorded);

// How one candidate's keys are derived; the doctor uses
// credential::derive_wrapping_keys.
using DeriveKeys = std::function<Result<credential::WrappingKeys>(
    std::string_view email, std::string_view password, std::uint8_t version)>;

// The data key that the first version in `versions` opens, or none. Every
// per-version key is wiped before the next version is tried.
std::optional<sync_protocol::Key> find_data_key(std::vector<std::uint8_t> versions,
                                                std::string_view email, std::string_view password,
                                                const sync_protocol::VaultId& vault,
                                                const sync_protocol::seal::SealedKey& wrapped);
// The same with another derivation (tests count and order the derivations
// through it).
std::optional<sync_protocol::Key> find_data_key(std::vector<std::uint8_t> versions,
                                                std::string_view email, std::string_view password,
                                                const sync_protocol::VaultId& vault,
                                                const sync_protocol::seal::SealedKey& wrapped,
                                                const DeriveKeys& derive);

}  // namespace nolvi::features::sync::doctor

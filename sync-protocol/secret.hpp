#pragma once

// The secret types under the names the sync protocol's seals, derivations
// and kits use for them: the protocol's keys and secret texts are the wiped
// types of secret/, not types of its own.
//
//   sync_protocol::Key key = sync_protocol::history_key(root);  // a secret::Key

#include "secret/secret.hpp"

namespace nolvi::sync_protocol {

using secret::BasicSecretText;
using secret::Key;
using secret::Secret;
using secret::SecretBytes;
using secret::SecretText;
using secret::wipe_string;

}  // namespace nolvi::sync_protocol

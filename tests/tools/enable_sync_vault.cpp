// Turns sync on for one vault of a device that has signed in through the
// program, as enabling it from the front end does: a root minted for the
// vault, published and bound at the relay, and recorded in the device's
// account store and the vault's sync store. End-to-end tests of two
// devices use it while the program is stopped; the program's next sign-in
// seats the keys and its rounds sync the vault.
//
//   nolvi-enable-sync-vault DATA VAULT_ID RELAY_URL EMAIL PASSWORD
//
// The access token is fetched afresh with the refresh token the sign-in
// left in account.db. Prints nothing and exits 0 on success.

#include <iostream>
#include <string>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/client/client.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/kernel/account/unlocked_keys.hpp"

using namespace nolvi;
using namespace nolvi::features::sync;

namespace {

int fail(const std::string& what) {
  std::cerr << "nolvi-enable-sync-vault: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return fail("usage: DATA VAULT_ID RELAY_URL EMAIL PASSWORD");
  const std::filesystem::path data = argv[1];
  const std::string vault_id = argv[2];
  const std::string relay_url = argv[3];
  const std::string email = argv[4];
  const sync_protocol::SecretText password(argv[5]);

  kernel::exhaustion::ExhaustionState exhaustion;
  auto account = account::open_or_degrade(data, exhaustion);
  db::SyncDb sync(data, exhaustion, false);
  client::SharedRelayClient relay(
      client::RelayClient(relay_url, client::new_relay_transport("nolvi-enable-sync-vault")));

  auto origin = credential::relay_origin(relay_url);
  if (!origin) return fail(origin.error().message());
  auto keys = commands::derive_keys(email, password, *origin);
  if (!keys) return fail(keys.error().message());
  if (auto fresh = client::refresh(relay, *account); !fresh) {
    return fail("the session could not be refreshed: " + fresh.error().message());
  }
  kernel::account::UnlockedKeys unlocked;
  if (auto on =
          keys::unlock_vault_key(relay, sync, *account, unlocked, vault_id, keys->wrapping_key);
      !on) {
    return fail(on.error().message());
  }
  return 0;
}
